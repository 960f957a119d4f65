#!/usr/bin/env bash
# Runs every test: the C++ suites (ctest) and the Python suites (pytest), built
# from this tree into build/test (ccache makes rebuilds cheap). Benchmarks are
# built too, but not run.
set -euo pipefail
cd "$(dirname "$0")/.."

PY=${PYTHON:-python3}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
BUILD=${VORN_TEST_BUILD_DIR:-build/test}
JOBS=${VORN_JOBS:-$(nproc)}

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPython_EXECUTABLE="$(command -v "$PY")" \
  -DVORN_BUILD_PYTHON=ON -DVORN_BUILD_TESTS=ON -DVORN_BUILD_BENCH=ON -DVORN_WERROR=ON >/dev/null
cmake --build "$BUILD" -j "$JOBS"

# Results as JUnit reports, for scripts/check_skips.py (CI fails on a skip
# that names no condition of the machine itself).
RESULTS="$PWD/$BUILD/test-results"
rm -rf "$RESULTS" && mkdir -p "$RESULTS"
ctest --test-dir "$BUILD" --show-only=json-v1 >"$RESULTS/ctest-tests.json"
ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS" --timeout 300 --output-junit "$RESULTS/ctest.xml"

# The Python suites run against the module just built, not an installed copy.
export PYTHONPATH="$PWD/$BUILD/python${PYTHONPATH:+:$PYTHONPATH}"
suites=(tests/python)
if [ -d devserver/tests ]; then suites+=(devserver/tests); fi
"$PY" -m pytest -q -rs --junitxml="$RESULTS/pytest.xml" "${suites[@]}" "$@"

# The type stubs against the module just built, and the examples against the
# stubs.
export MYPYPATH="$PWD/$BUILD/python" MYPY_CACHE_DIR="$PWD/$BUILD/mypy-cache"
"$PY" -m mypy.stubtest vorn_voice --allowlist src/bindings/stubtest_allowlist.txt
"$PY" -m mypy --strict examples
