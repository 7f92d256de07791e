#!/usr/bin/env bash
# Builds the extension with AddressSanitizer and UndefinedBehaviorSanitizer into
# its own virtual environment (.venv-asan) and runs the whole test suite under it.
# Any sanitizer report stops the run with a non-zero exit.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/setup.sh"   # system packages and the test dependencies' wheels
cd "$root"

if [ ! -x .venv-asan/bin/python ]; then
    python3 -m venv .venv-asan
fi
flags="-g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined"
echo "Building the instrumented extension into .venv-asan ..."
.venv-asan/bin/python -m pip install --quiet --disable-pip-version-check \
    -Ccmake.build-type=Debug \
    "-Ccmake.define.TARVOK_EXTRA_FLAGS=$flags" \
    -Cbuild-dir=build/asan \
    ".[test]"

# The interpreter does not link the C++ runtime itself; preloading it beside the
# sanitizer runtime lets the sanitizer find the real exception-throwing routine.
export LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
export ASAN_OPTIONS=detect_leaks=0:halt_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# The instrumented build runs several times slower; the suite is the same.
exec .venv-asan/bin/python -m pytest -p no:cacheprovider "$@"
