#!/usr/bin/env bash
# Installs whatever the project needs and is missing, then builds and installs
# korvaneLib into the project's virtual environment (.venv). Safe to run again.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

# System packages: HDF5 (C, C++ and high-level libraries), GoogleTest, a C++ compiler.
# hdf5-helpers (the h5cc compiler wrappers) is optional: CMake falls back to
# Debian's paths where a release does not ship it separately.
DEB_PACKAGES=(libhdf5-dev libgtest-dev g++ pkg-config)
OPTIONAL_DEB_PACKAGES=(hdf5-helpers)
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
missing=()
for p in "${DEB_PACKAGES[@]}" "${OPTIONAL_DEB_PACKAGES[@]}"; do
    installed "$p" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO="sudo"
    $SUDO apt-get update -qq
    wanted=()
    for p in "${missing[@]}"; do
        # Optional packages only where this release has them.
        if [[ " ${OPTIONAL_DEB_PACKAGES[*]} " == *" $p "* ]] && ! apt-cache show "$p" >/dev/null 2>&1; then
            continue
        fi
        wanted+=("$p")
    done
    if [ "${#wanted[@]}" -gt 0 ]; then
        echo "== installing Debian packages: ${wanted[*]}"
        DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${wanted[@]}" >/dev/null
    fi
fi

# Python 3.10: the pyenv shim refuses unless a version is selected, so look for
# the interpreter itself.
find_python310() {
    local root cand
    if command -v pyenv >/dev/null 2>&1; then
        root="$(pyenv root)"
    else
        root="${PYENV_ROOT:-$HOME/.pyenv}"
    fi
    for cand in "$root"/versions/3.10.*/bin/python3.10; do
        [ -x "$cand" ] && { echo "$cand"; return 0; }
    done
    for cand in /usr/bin/python3.10 /usr/local/bin/python3.10; do
        [ -x "$cand" ] && { echo "$cand"; return 0; }
    done
    return 1
}

if [ ! -x "$VENV/bin/python" ]; then
    PY310="$(find_python310)" || { echo "error: no CPython 3.10 interpreter found" >&2; exit 1; }
    echo "== creating virtual environment $VENV from $PY310"
    "$PY310" -m venv "$VENV"
fi

# Build and test dependencies; pip skips what is already there.
"$PY" -m pip install -q --disable-pip-version-check -r "$ROOT/scripts/requirements-dev.txt"

# Build and install the extension module (no isolation: the build tools are in the venv).
echo "== building korvaneLib"
"$PY" -m pip install -q --disable-pip-version-check --no-build-isolation \
    --config-settings=build-dir="$ROOT/build/python" "$ROOT"
