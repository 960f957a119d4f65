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

ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS" --timeout 300

# The Python suites run against the module just built, not an installed copy.
export PYTHONPATH="$PWD/$BUILD/python${PYTHONPATH:+:$PYTHONPATH}"
suites=(tests/python)
if [ -d devserver/tests ]; then suites+=(devserver/tests); fi
"$PY" -m pytest -q "${suites[@]}" "$@"
