# shellcheck shell=bash
# Building tarvok into a virtual environment, shared by scripts/setup.sh,
# scripts/sanitize.sh, scripts/check_wheel.sh and benchmarks/run.sh. Sourced, not
# run; the callers set -euo pipefail. Every function works from any directory.

tarvok_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

# Everything that ends up in the built package: the native sources and the build
# description, the Python package, the type stubs (under src/), and the
# README, which becomes the package's long description.
tarvok_build_inputs=(CMakeLists.txt pyproject.toml README.md src tarvok)

# Installs Eigen's headers from the Debian packages when they are missing.
ensure_eigen() {
    if [ -f /usr/include/eigen3/Eigen/Core ]; then
        return 0
    fi
    echo "Installing Eigen (libeigen3-dev) ..."
    local sudo_cmd=()
    if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
    "${sudo_cmd[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq libeigen3-dev >/dev/null
}

# ensure_venv DIR: creates the virtual environment DIR unless it already has an
# interpreter.
ensure_venv() {
    if [ ! -x "$1/bin/python" ]; then
        echo "Creating the virtual environment ${1#"$tarvok_root"/} ..."
        python3 -m venv "$1"
    fi
}

# build_stamp [WORD...]: one hash over the contents and names of the build inputs
# and the given words (the pip arguments of an install), so a change to any of
# them asks for a new build. Bytecode caches are left out: importing
# tarvok from the checkout writes them, and that must not look like an edit.
build_stamp() {
    local inputs=() input
    for input in "${tarvok_build_inputs[@]}"; do
        if [ -e "$tarvok_root/$input" ]; then inputs+=("$input"); fi
    done
    {
        printf '%s\n' "$@"
        (cd "$tarvok_root" \
            && find "${inputs[@]}" -name __pycache__ -prune -o -type f -print0 \
            | LC_ALL=C sort -z | xargs -0 sha256sum)
    } | sha256sum | cut -d' ' -f1
}

# install_if_changed VENV EXTRAS [PIP_ARG...]: builds tarvok from this checkout
# and installs it into VENV, with the optional dependencies EXTRAS (a
# comma-separated list, or "" for none) and the extra pip arguments given.
# The build is skipped when the build stamp recorded in VENV matches and the
# extension module is still installed there. The module is only looked up, never
# imported, so this also holds for builds that cannot load without a preloaded
# runtime, such as the sanitizer build. Extras are not part of the stamp: asking
# for one the environment lacks installs its dependencies beside the tarvok that
# is there, without building it again (the demo needs fewer than the tests).
install_if_changed() {
    local venv=$1 extras=$2
    shift 2
    local stamp_file="$venv/.tarvok-build-stamp" stamp target="$tarvok_root"
    stamp=$(build_stamp "$@")
    if [ -f "$stamp_file" ] && [ "$(cat "$stamp_file")" = "$stamp" ] \
            && "$venv/bin/python" -I -c \
                "import importlib.util, sys; sys.exit(importlib.util.find_spec('tarvok_core') is None)" \
                2>/dev/null; then
        install_extras "$venv" "$extras"
        return 0
    fi
    if [ -n "$extras" ]; then target="${tarvok_root}[$extras]"; fi
    echo "Building and installing tarvok into ${venv#"$tarvok_root"/} (a few minutes) ..."
    # Stale until the install succeeds, so an interrupted build is retried.
    rm -f "$stamp_file"
    "$venv/bin/python" -m pip install --quiet --disable-pip-version-check "$@" "$target"
    echo "$stamp" > "$stamp_file"
    record_extras "$venv" "$extras"
}

# The extras installed into VENV so far, one a line.
installed_extras() {
    cat "$1/.tarvok-extras" 2>/dev/null || true
}

# record_extras VENV EXTRAS: adds EXTRAS (comma-separated) to VENV's record.
record_extras() {
    local venv=$1 extras=$2
    { installed_extras "$venv"; tr ',' '\n' <<< "$extras"; } \
        | sed '/^$/d' | LC_ALL=C sort -u > "$venv/.tarvok-extras.new"
    mv "$venv/.tarvok-extras.new" "$venv/.tarvok-extras"
}

# install_extras VENV EXTRAS: installs the dependencies of those of EXTRAS that VENV
# lacks. pip takes tarvok[...] as satisfied by the installed tarvok and adds only
# what the extras require; nothing is built.
install_extras() {
    local venv=$1 extras=$2 missing=() extra
    local -a wanted
    IFS=',' read -r -a wanted <<< "$extras"
    for extra in ${wanted[@]+"${wanted[@]}"}; do
        if [ -n "$extra" ] && ! installed_extras "$venv" | grep -qxF "$extra"; then
            missing+=("$extra")
        fi
    done
    if [ ${#missing[@]} -eq 0 ]; then return 0; fi
    local list
    list=$(IFS=','; echo "${missing[*]}")
    echo "Installing the $list extra(s) of tarvok into ${venv#"$tarvok_root"/} ..."
    "$venv/bin/python" -m pip install --quiet --disable-pip-version-check "tarvok[$list]"
    record_extras "$venv" "$list"
}
