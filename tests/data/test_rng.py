"""The engine generator (MT19937) and set_seed, seen through dense-layer weights."""

import ast
import subprocess
import sys

import numpy as np
import pytest
from support.mt19937 import MT19937, dense_weights, draws

import tarvok_core as tc


def test_reference_generator_matches_the_published_mt19937_values():
    # For the default seed 5489 the first output and the 10000th output are the
    # values every conforming std::mt19937 must produce.
    values = draws(5489, 10000)
    assert values[0] == 3499211612
    assert values[-1] == 4123659995


def test_first_draw_after_seeding_with_5489_is_the_reference_value():
    tc.set_seed(5489)
    w = tc.DenseLayer(1, 1).get_weights()
    # limit = sqrt(6/2); u = (3499211612 >> 8) * 2^-24 = 13668795 / 16777216
    limit = np.sqrt(np.float32(3.0))
    u = np.float32(3499211612 >> 8) * np.float32(2.0**-24)
    assert w[0, 0] == np.float32(u * np.float32(2 * limit)) - limit


def test_ten_thousandth_draw_sets_the_last_weight_of_a_100_by_100_layer():
    tc.set_seed(5489)
    w = tc.DenseLayer(100, 100).get_weights()
    np.testing.assert_array_equal(w, dense_weights(MT19937(5489), 100, 100))
    limit = np.sqrt(np.float32(6.0) / np.float32(200.0))
    u = np.float32(4123659995 >> 8) * np.float32(2.0**-24)
    assert w[99, 99] == np.float32(u * np.float32(limit - (-limit))) + (-limit)


@pytest.mark.parametrize("seed", [0, 7, 5489, 4294967295])
@pytest.mark.parametrize("shape", [(3, 2), (1, 5), (4, 4)])
def test_dense_weights_are_the_seeded_stream_bit_for_bit(seed, shape):
    tc.set_seed(seed)
    np.testing.assert_array_equal(
        tc.DenseLayer(*shape).get_weights(), dense_weights(MT19937(seed), *shape)
    )


def test_layers_share_one_stream_in_construction_order():
    tc.set_seed(21)
    first = tc.DenseLayer(2, 3).get_weights()
    empty = tc.DenseLayer(0, 4)  # no weights, so no draws
    second = tc.DenseLayer(3, 1).get_weights()
    rng = MT19937(21)
    np.testing.assert_array_equal(first, dense_weights(rng, 2, 3))
    assert empty.get_weights().shape == (0, 4)
    np.testing.assert_array_equal(second, dense_weights(rng, 3, 1))


def test_reseeding_repeats_and_not_reseeding_continues():
    tc.set_seed(7)
    a = tc.DenseLayer(4, 3).get_weights()
    b = tc.DenseLayer(4, 3).get_weights()
    tc.set_seed(7)
    c = tc.DenseLayer(4, 3).get_weights()
    np.testing.assert_array_equal(a, c)
    assert not np.array_equal(a, b)


@pytest.mark.parametrize("bad_seed", [-1, 4294967296, 1.5, "3", None])
def test_rejected_seed_raises_type_error_and_leaves_the_generator_alone(bad_seed):
    tc.set_seed(33)
    with pytest.raises(TypeError):
        tc.set_seed(bad_seed)
    np.testing.assert_array_equal(
        tc.DenseLayer(2, 2).get_weights(), dense_weights(MT19937(33), 2, 2)
    )


def test_seed_by_keyword():
    tc.set_seed(seed=99)
    np.testing.assert_array_equal(
        tc.DenseLayer(1, 3).get_weights(), dense_weights(MT19937(99), 1, 3)
    )


def _first_weights_in_fresh_process(prelude):
    code = (
        "import tarvok_core as tc\n"
        + prelude
        + "print(repr(tc.DenseLayer(4, 4).get_weights().tolist()))\n"
    )
    out = subprocess.run(
        [sys.executable, "-c", code], check=True, stdout=subprocess.PIPE, text=True
    ).stdout
    return np.array(ast.literal_eval(out), dtype=np.float32)


def test_set_seed_as_first_use_of_the_generator_gives_the_seed_sequence():
    np.testing.assert_array_equal(
        _first_weights_in_fresh_process("tc.set_seed(5489)\n"), dense_weights(MT19937(5489), 4, 4)
    )


def test_unseeded_processes_start_from_different_states():
    # 16 draws from two independently seeded generators agree only by accident.
    assert not np.array_equal(
        _first_weights_in_fresh_process(""), _first_weights_in_fresh_process("")
    )
