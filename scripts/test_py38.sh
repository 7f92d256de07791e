#!/usr/bin/env bash
# Builds the engine for CPython 3.8, the oldest version it supports, into its own
# virtual environment (.venv-py38) and runs the engine's tests there. The
# scikit-learn estimators need Python 3.9 or later; their tests skip themselves
# because scikit-learn is not installed here, and so do the packaging checks that
# need the estimators or the pinned tools.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source-path=SCRIPTDIR source=lib/build.sh
source "$root/scripts/lib/build.sh"
cd "$root"

# pyenv's shims exist for every installed version but run only the selected ones,
# so each candidate is asked for its version.
python38=""
for candidate in "${TARVOK_PYTHON38:-}" "$HOME"/.pyenv/versions/3.8*/bin/python3.8 \
        "$(command -v python3.8 || true)"; do
    if [ -n "$candidate" ] && "$candidate" -c \
            'import sys; sys.exit(sys.version_info[:2] != (3, 8))' 2>/dev/null; then
        python38=$candidate
        break
    fi
done
if [ -z "$python38" ]; then
    echo "test_py38.sh: no CPython 3.8 interpreter found (set TARVOK_PYTHON38)" >&2
    exit 1
fi

ensure_eigen
venv="$root/.venv-py38"
if [ ! -x "$venv/bin/python" ]; then
    echo "Creating the virtual environment .venv-py38 ..."
    "$python38" -m venv "$venv"
fi
if ! "$venv/bin/python" -c "import pytest, hypothesis" 2>/dev/null; then
    "$venv/bin/python" -m pip install --quiet --disable-pip-version-check pytest hypothesis
fi
install_if_changed "$venv" "" --config-settings=build-dir=build/py38

# The engine's own test folders; the estimators' and the packaging checks need
# scikit-learn or newer interpreters.
exec "$venv/bin/python" -m pytest -p no:cacheprovider -q \
    tests/autograd tests/data tests/layers tests/models tests/objectives \
    tests/optimizers tests/robustness tests/training tests/estimators "$@"
