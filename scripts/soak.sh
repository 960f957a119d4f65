#!/usr/bin/env bash
# Soak: eight peers in two rooms (one encrypted) through the reference room
# server for MINUTES (default 30), sending voice, messages and socket data with
# reconnects forced; prints the drift of RSS and open file descriptors from
# minute 2 to the end, the CPU and RSS per peer and the voice heard per peer
# per minute, and fails on a peer gone silent (bench/soak.py has the scenario).
#
#   scripts/soak.sh [MINUTES] [bench/soak.py options]
#       against the module in build/test (scripts/test.sh builds it);
#   scripts/soak.sh --leak-check [MINUTES] [options]
#       against the AddressSanitizer build of the module in build/asan (CI
#       configures it), with LeakSanitizer on: any leak fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

leak_check=false
if [ "${1:-}" = "--leak-check" ]; then
  leak_check=true
  shift
fi
minutes=${1:-30}
shift || true
PY=${PYTHON:-python3}

if ! $leak_check; then
  build=${VORN_TEST_BUILD_DIR:-build/test}
  [ -f "$build/build.ninja" ] || { echo "no build in $build: run scripts/test.sh first" >&2; exit 2; }
  cmake --build "$build" --target vorn_voice >/dev/null
  PYTHONPATH="$PWD/$build/python" exec "$PY" bench/soak.py --minutes "$minutes" "$@"
fi

build=build/asan
[ -f "$build/build.ninja" ] || { echo "no sanitizer build in $build (see .ci/run)" >&2; exit 2; }
cmake --build "$build" --target vorn_voice >/dev/null
# The interpreter itself, not a wrapper script that would run under the
# preloaded runtime too.
python=$("$PY" -c 'import sys; print(sys.executable)')
# Python's own objects go through malloc too, so that a leaked Python
# object that holds native memory is seen as a leak; what the interpreter
# itself keeps until exit is suppressed (scripts/lsan_python.supp says what).
# The interpreter is not built with the sanitizer, so its runtime must come
# first, and the C++ runtime with it: the runtime wraps the throwing of C++
# exceptions and finds the real one only in a library loaded from the start.
LD_PRELOAD="$("${CXX:-g++}" -print-file-name=libasan.so) $("${CXX:-g++}" -print-file-name=libstdc++.so)" \
PYTHONMALLOC=malloc \
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:exitcode=23 \
LSAN_OPTIONS="suppressions=$PWD/scripts/lsan_python.supp:print_suppressions=0" \
UBSAN_OPTIONS=print_stacktrace=1 \
PYTHONPATH="$PWD/$build/python" \
  "$python" bench/soak.py --minutes "$minutes" "$@"
