#!/usr/bin/env bash
# Builds the extension with AddressSanitizer and UndefinedBehaviorSanitizer into
# its own virtual environment (.venv-asan) and runs the whole test suite under it.
# Any sanitizer report stops the run with a non-zero exit. Like setup.sh, it only
# rebuilds when something that goes into the build has changed.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source-path=SCRIPTDIR source=lib/build.sh
source "$root/scripts/lib/build.sh"
cd "$root"

ensure_eigen
ensure_venv "$root/.venv-asan"
flags="-g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined"
install_if_changed "$root/.venv-asan" test \
    -Ccmake.build-type=Debug \
    "-Ccmake.define.TARVOK_EXTRA_FLAGS=$flags" \
    -Cbuild-dir=build/asan

# The interpreter does not link the C++ runtime itself; preloading it beside the
# sanitizer runtime lets the sanitizer find the real exception-throwing routine.
LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
export LD_PRELOAD
export ASAN_OPTIONS=detect_leaks=0:halt_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# The instrumented build runs several times slower; the suite is the same.
exec .venv-asan/bin/python -m pytest -p no:cacheprovider "$@"
