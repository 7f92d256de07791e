#!/usr/bin/env bash
# Prepares this checkout on a fresh Debian machine: installs Eigen from the system
# packages when it is missing, creates the virtual environment .venv, and builds
# and installs tarvok into it with the test dependencies and the distributed extra
# (Dask, dask-ml and Ray, for the cluster tests). A rebuild is skipped when
# nothing that goes into the build has changed since the last install (see
# scripts/lib/build.sh).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source-path=SCRIPTDIR source=lib/build.sh
source "$root/scripts/lib/build.sh"

ensure_eigen
ensure_venv "$root/.venv"
install_if_changed "$root/.venv" test,distributed
