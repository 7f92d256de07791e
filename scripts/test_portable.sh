#!/usr/bin/env bash
# Builds the engine without tuning for this machine's CPU (TARVOK_NATIVE=OFF, the
# baseline x86-64 instruction set, as a wheel for other machines is built) into its
# own virtual environment (.venv-portable) and runs the kernel, op, layer and
# runtime tests there. The kernels choose their tile sizes and size boundaries by
# the vector width the build targets, so this takes the other side of each branch
# that the tuned build in test.sh takes.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source-path=SCRIPTDIR source=lib/build.sh
source "$root/scripts/lib/build.sh"
cd "$root"

ensure_eigen
ensure_venv "$root/.venv-portable"
install_if_changed "$root/.venv-portable" test \
    -Ccmake.define.TARVOK_NATIVE=OFF \
    -Cbuild-dir=build/portable
exec .venv-portable/bin/python -m pytest -p no:cacheprovider \
    tests/autograd tests/layers tests/lowering tests/inference tests/training "$@"
