#!/usr/bin/env bash
# Prepares this checkout on a fresh Debian machine: installs Eigen from the system
# packages when it is missing, creates the virtual environment .venv, and builds
# and installs tarvok into it. A rebuild is skipped when nothing that goes into
# the build has changed since the last install.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

if [ ! -f /usr/include/eigen3/Eigen/Core ]; then
    echo "Installing Eigen (libeigen3-dev) ..."
    sudo_cmd=""
    if [ "$(id -u)" -ne 0 ]; then sudo_cmd="sudo"; fi
    $sudo_cmd apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq libeigen3-dev >/dev/null
fi

if [ ! -x .venv/bin/python ]; then
    echo "Creating the virtual environment .venv ..."
    python3 -m venv .venv
fi

extras=test
stamp_file=.venv/.tarvok-build-stamp
build_inputs=$(ls -d CMakeLists.txt pyproject.toml autograd core layers bindings tarvok stubs 2>/dev/null || true)
stamp=$( { echo "$extras"; find $build_inputs -type f | LC_ALL=C sort | xargs sha256sum; } \
        | sha256sum | cut -d' ' -f1)
if [ ! -f "$stamp_file" ] || [ "$(cat "$stamp_file")" != "$stamp" ]; then
    echo "Building and installing tarvok into .venv (about a minute) ..."
    .venv/bin/python -m pip install --quiet --disable-pip-version-check ".[$extras]"
    echo "$stamp" > "$stamp_file"
fi
