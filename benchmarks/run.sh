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

if [ ! -f /usr/include/eigen3/Eigen/Core ]; then
    echo "Installing Eigen (libeigen3-dev) ..."
    sudo_cmd=""
    if [ "$(id -u)" -ne 0 ]; then sudo_cmd="sudo"; fi
    $sudo_cmd apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq libeigen3-dev >/dev/null
fi

if [ ! -x "$py" ]; then
    echo "Creating the virtual environment benchmarks/.venv ..."
    python3 -m venv "$venv"
fi

# Peers are installed one group at a time so that one that cannot be had here
# leaves the others usable; the benchmark skips whatever fails to import.
# torch is pinned exactly: that release is the CPU build lying on this machine's
# disk, and a looser version pin would pull a multi-GB CUDA build instead.
peer_groups=(
    "numpy scikit-learn threadpoolctl"
    "torch==2.13.0"
    "jax jaxlib"
    "onnx onnxruntime"
)
peers_stamp="$venv/.peers-stamp"
peers_wanted=$(printf '%s\n' "${peer_groups[@]}" | sha256sum | cut -d' ' -f1)
if [ ! -f "$peers_stamp" ] || [ "$(cat "$peers_stamp")" != "$peers_wanted" ]; then
    echo "Installing the peer engines into benchmarks/.venv (a few minutes the first time) ..."
    for group in "${peer_groups[@]}"; do
        # shellcheck disable=SC2086
        if ! "$py" -m pip install "${pip_quiet[@]}" $group; then
            echo "warning: could not install '$group'; the benchmark will skip it" >&2
        fi
    done
    echo "$peers_wanted" > "$peers_stamp"
fi

# Rebuild tarvok only when something that goes into its build has changed. The
# build tree is kept apart from the project's own so the two never collide.
stamp_file="$venv/.tarvok-build-stamp"
build_inputs=$(cd "$root" && ls -d CMakeLists.txt pyproject.toml autograd core layers bindings tarvok 2>/dev/null || true)
stamp=$(cd "$root" && find $build_inputs -type f | LC_ALL=C sort | xargs sha256sum | sha256sum | cut -d' ' -f1)
if [ ! -f "$stamp_file" ] || [ "$(cat "$stamp_file")" != "$stamp" ] \
        || ! "$py" -c "import tarvok_core" 2>/dev/null; then
    echo "Building and installing tarvok from $root into benchmarks/.venv ..."
    "$py" -m pip install "${pip_quiet[@]}" --force-reinstall --no-deps \
        -Cbuild-dir="$here/.build/{wheel_tag}" "$root"
    echo "$stamp" > "$stamp_file"
fi

exec "$py" "$here/bench.py" "$@"
