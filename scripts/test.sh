#!/usr/bin/env bash
# Sets up everything (scripts/setup.sh), then runs the C++ unit tests (CTest)
# and the Python tests (pytest). Fails if either suite fails.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
bash "$ROOT/scripts/setup.sh"

echo "== C++ unit tests"
cmake -S "$ROOT" -B "$ROOT/build/cpp" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DKORVANE_BUILD_PYTHON=OFF -DKORVANE_BUILD_TESTS=ON ${KORVANE_CMAKE_ARGS:-} >/dev/null
cmake --build "$ROOT/build/cpp" -j "$(nproc)"
cpp_status=0
(cd "$ROOT/build/cpp" && ctest --output-on-failure) || cpp_status=$?

echo "== Python tests"
py_status=0
(cd "$ROOT" && "$PY" -m pytest tests/python "$@") || py_status=$?

if [ "$cpp_status" -ne 0 ] || [ "$py_status" -ne 0 ]; then
    echo "FAILED: C++ tests exit $cpp_status, Python tests exit $py_status" >&2
    exit 1
fi
