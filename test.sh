#!/usr/bin/env bash
# Installs what is missing, builds the test configuration (sanitizers and test hooks on) and runs
# every test: ctest (the end-to-end tests of the real window under Xvfb included) and the
# interface's unit tests. The CMake build builds the interface in ui/. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh

jobs=$(nproc 2>/dev/null || echo 2)
build=build/test

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG="-g -O1" \
  -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DMORVAST_SANITIZE=ON -DMORVAST_TEST_HOOKS=ON
cmake --build "$build" -j "$jobs"

status=0
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 900 -LE e2e || status=1
# The interface's unit tests run beside the real windows, which mostly wait (e2e/harness.py lets
# only a few start at once); their output follows.
ui_log=$(mktemp)
trap 'rm -f "$ui_log"' EXIT
ui_tests=""
if [ -f ui/package.json ]; then
  (cd ui && npm test) >"$ui_log" 2>&1 &
  ui_tests=$!
fi
# The real window under Xvfb depends on timing a loaded machine cannot promise: one retry.
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 900 -L e2e \
  --repeat until-pass:2 || status=1
if [ -n "$ui_tests" ]; then
  wait "$ui_tests" || status=1
  cat "$ui_log"
fi
exit $status
