#!/usr/bin/env bash
# Installs what is missing, builds the test configuration (sanitizers and test hooks on) and runs
# every test: ctest (the end-to-end tests of the real window under Xvfb included), then the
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
# The real window under Xvfb depends on timing a loaded machine cannot promise: one retry.
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 900 -L e2e \
  --repeat until-pass:2 || status=1
if [ -f ui/package.json ]; then
  (cd ui && npm test) || status=1
fi
exit $status
