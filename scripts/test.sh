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

# The runs above use the best kernel this processor has; the searches and the
# clustering are checked again with each other one it can run forced
# (KORVANE_SIMD), so that every kernel's whole path meets the brute-force answers.
kernel_status=0
for kernel in $("$PY" -c 'import korvaneLib as k; c = k.FPSearchEngineBase; print(*[n for n in c._supported_simd_kernels() if n != c._simd_kernel()])'); do
    echo "== Search and clustering tests with the $kernel kernel forced"
    (cd "$ROOT" && KORVANE_SIMD="$kernel" "$PY" -m pytest -q -p no:cacheprovider tests/python/test_search.py \
        tests/python/test_many_writes.py tests/python/test_metrics.py tests/python/test_clustering.py) || kernel_status=$?
done

# The documentation site, strictly: a broken link, a docstring griffe cannot
# read or a tutorial whose code fails stops the build.
echo "== Documentation site (mkdocs build --strict)"
docs_status=0
(cd "$ROOT" && "$PY" -m mkdocs build --strict --quiet -d "$ROOT/build/site") || docs_status=$?

if [ "$cpp_status" -ne 0 ] || [ "$py_status" -ne 0 ] || [ "$kernel_status" -ne 0 ] || [ "$docs_status" -ne 0 ]; then
    echo "FAILED: C++ tests exit $cpp_status, Python tests exit $py_status, forced kernels exit $kernel_status," \
        "documentation site exit $docs_status" >&2
    exit 1
fi
