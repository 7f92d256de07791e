"""Code that may crash, hang, leak or take signals runs in a child interpreter,
so that the test process survives to report it."""

import json
import subprocess
import sys
import textwrap


def run_python(code, *args, env=None, timeout=120, flags=()):
    """Runs the dedented `code` with `args` in a fresh interpreter (started with
    the interpreter options `flags`, such as -O) and returns the JSON report on the
    last line of its output. The child must exit 0."""
    result = subprocess.run(
        [sys.executable, *flags, "-c", textwrap.dedent(code)] + [str(a) for a in args],
        capture_output=True,
        text=True,
        env=env,
        timeout=timeout,
    )
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout.strip().splitlines()[-1])
