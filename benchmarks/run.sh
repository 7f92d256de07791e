#!/usr/bin/env bash
# Side-by-side benchmark of tarvok against PyTorch, JAX, NumPy, scikit-learn and
# ONNX Runtime. Not part of CI. Usage (from anywhere):
#
#   bash benchmarks/run.sh            # full run: 1 and 2 threads, 7 rounds
#   bash benchmarks/run.sh --quick    # fewer rounds and steps
#   bash benchmarks/run.sh --help     # every option
#
# Sets up benchmarks/.venv on first use (the peers are large: torch alone is
# several hundred MB) and rebuilds tarvok into it whenever the engine's sources
# change. Results go to benchmarks/RESULTS.md and benchmarks/results.json.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
venv="$here/.venv"
py="$venv/bin/python"
pip_quiet=(--quiet --disable-pip-version-check)
# shellcheck source-path=SCRIPTDIR source=../scripts/lib/build.sh
source "$root/scripts/lib/build.sh"

ensure_eigen
ensure_venv "$venv"

# Peers are installed one group at a time so that one that cannot be had here
# leaves the others usable; the benchmark skips whatever fails to import.
# torch is pinned exactly: that release is the CPU build lying on this machine's
# disk, and a looser version pin would pull a multi-GB CUDA build instead.
peer_groups=(
    "numpy scikit-learn threadpoolctl"
    "torch==2.13.0"
    "torch==2.13.0 skorch"
    # tabm's ensembles: the peers of ensembles.py --problems E32 --peers.
    "torch==2.13.0 tabm"
    "jax jaxlib"
    "onnx onnxruntime"
)
peers_stamp="$venv/.peers-stamp"
peers_wanted=$(printf '%s\n' "${peer_groups[@]}" | sha256sum | cut -d' ' -f1)
if [ ! -f "$peers_stamp" ] || [ "$(cat "$peers_stamp")" != "$peers_wanted" ]; then
    echo "Installing the peer engines into benchmarks/.venv (a few minutes the first time) ..."
    for group in "${peer_groups[@]}"; do
        read -ra packages <<< "$group"
        if ! "$py" -m pip install "${pip_quiet[@]}" "${packages[@]}"; then
            echo "warning: could not install '$group'; the benchmark will skip it" >&2
        fi
    done
    echo "$peers_wanted" > "$peers_stamp"
fi

# Rebuilt only when something that goes into the build has changed (see
# scripts/lib/build.sh). The build tree is kept apart from the project's own so
# the two never collide. tarvok itself is always replaced, but nothing it depends
# on: NumPy stays the one the peers were installed with.
install_if_changed "$venv" "" --force-reinstall --no-deps -Cbuild-dir="$here/.build/{wheel_tag}"

exec "$py" "$here/bench.py" "$@"
