#!/usr/bin/env bash
# Prepares this checkout on a fresh Debian machine: installs Eigen from the system
# packages when it is missing, creates the virtual environment .venv, and builds
# and installs tarvok into it with the optional dependencies EXTRAS (default: the
# test dependencies and the distributed extra, Dask, dask-ml and Ray, for the
# cluster tests). A rebuild is skipped when nothing that goes into the build has
# changed since the last install, and extras asked for later are added to the
# environment without building again (see scripts/lib/build.sh).
#   bash scripts/setup.sh [EXTRAS]      e.g. sklearn, or test,distributed
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source-path=SCRIPTDIR source=lib/build.sh
source "$root/scripts/lib/build.sh"

ensure_eigen
ensure_venv "$root/.venv"
install_if_changed "$root/.venv" "${1:-test,distributed}"
