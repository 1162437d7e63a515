#!/usr/bin/env bash
# Runs the C++ tests and the Python tests against AddressSanitizer and UBSan
# builds (after scripts/setup.sh). Slower than scripts/test.sh; run by hand.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
bash "$ROOT/scripts/setup.sh"

cmake -S "$ROOT" -B "$ROOT/build/asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVANE_SANITIZE=ON \
    -DKORVANE_BUILD_TESTS=ON -DKORVANE_BUILD_PYTHON=ON -DPython_EXECUTABLE="$PY" \
    -Dpybind11_DIR="$("$PY" -c 'import pybind11; print(pybind11.get_cmake_dir())')" >/dev/null
cmake --build "$ROOT/build/asan" -j "$(nproc)"
"$ROOT/build/asan/korvane_cpp_tests"
# The interpreter itself is not instrumented: preload the runtimes, and leave
# leak checking to the C++ tests (CPython keeps memory until exit). The page's
# browser test is left out: the preloaded runtimes would reach the browser and
# its driver, which are not built for them.
LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)" \
ASAN_OPTIONS=detect_leaks=0 PYTHONPATH="$ROOT/build/asan" \
    "$PY" -m pytest -q -p no:cacheprovider "$ROOT/tests/python" \
    --ignore="$ROOT/tests/python/test_server_page.py" "$@"
