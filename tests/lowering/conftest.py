import pytest

import tarvok_core as tc


@pytest.fixture
def threads():
    """Puts the engine's thread count back after a test that sets it."""
    before = tc.get_num_threads()
    yield
    tc.set_num_threads(before)
