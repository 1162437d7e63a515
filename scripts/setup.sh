#!/usr/bin/env bash
# Installs whatever the project needs and is missing, then builds and installs
# korvaneLib into the project's virtual environment (.venv). Safe to run again.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

# The interpreter: $KORVANE_PYTHON if given, else CPython 3.10 where it is
# there, else the system's python3 (3.9 or later; Debian 12 has 3.11, 13 has
# 3.13). An existing .venv is kept whatever it was made from.
MIN_PYTHON=(3 9)

# The pyenv shim refuses unless a version is selected, so look for the
# interpreter itself.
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

BASE_PY=""
if [ ! -x "$PY" ]; then
    if [ -n "${KORVANE_PYTHON:-}" ]; then
        BASE_PY="$KORVANE_PYTHON"
    else
        BASE_PY="$(find_python310)" || BASE_PY=""
    fi
fi

# System packages: HDF5 (C, C++ and high-level libraries), GoogleTest, a C++
# compiler; with the system's python3 also its headers and venv module, which
# Debian packages apart from the interpreter.
# hdf5-helpers (the h5cc compiler wrappers) is optional: CMake falls back to
# Debian's paths where a release does not ship it separately.
# chromium and chromium-driver: the headless browser that the search page's
# test (tests/python/test_server_page.py) drives through selenium.
DEB_PACKAGES=(libhdf5-dev libgtest-dev g++ pkg-config chromium chromium-driver)
if [ ! -x "$PY" ] && [ -z "$BASE_PY" ]; then
    DEB_PACKAGES+=(python3 python3-dev python3-venv)
fi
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

if [ ! -x "$PY" ]; then
    if [ -z "$BASE_PY" ]; then
        BASE_PY="$(command -v python3)" || { echo "error: no python3 interpreter found" >&2; exit 1; }
        echo "== no CPython 3.10 found; using the system's $("$BASE_PY" -c 'import platform; print("Python", platform.python_version())') ($BASE_PY)"
    fi
    if ! "$BASE_PY" -c "import sys; sys.exit(sys.version_info[:2] < (${MIN_PYTHON[0]}, ${MIN_PYTHON[1]}))"; then
        echo "error: $BASE_PY is older than Python ${MIN_PYTHON[0]}.${MIN_PYTHON[1]}" >&2
        exit 1
    fi
    echo "== creating virtual environment $VENV from $BASE_PY"
    "$BASE_PY" -m venv "$VENV"
fi

# Build and test dependencies; pip skips what is already there.
"$PY" -m pip install -q --disable-pip-version-check -r "$ROOT/scripts/requirements-dev.txt" \
    -r "$ROOT/docs/requirements.txt"

# Build and install the extension module (no isolation: the build tools are in
# the venv), in a build directory of its own for each interpreter version.
PY_TAG="$("$PY" -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
echo "== building korvaneLib for Python $PY_TAG"
"$PY" -m pip install -q --disable-pip-version-check --no-build-isolation \
    --config-settings=build-dir="$ROOT/build/python-$PY_TAG" "$ROOT"
