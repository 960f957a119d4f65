#!/usr/bin/env bash
# Builds the documentation (docs/) into build/docs with warnings as errors,
# the API reference from the module of the test build (scripts/test.sh makes
# it; VORN_TEST_BUILD_DIR as there).
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-python3}
BUILD=${VORN_TEST_BUILD_DIR:-build/test}
VORN_MODULE_DIR="$PWD/$BUILD/python" "$PY" -m sphinx -E -W --keep-going -q -b html docs build/docs
echo "documentation: build/docs/index.html"
