#!/usr/bin/env bash
# Installs what is missing, builds the release configuration (the CMake build builds the interface
# in ui/ first, then the native program) and starts morvast.
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh

jobs=$(nproc 2>/dev/null || echo 2)
build=build/release

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" -j "$jobs"

exec "$build/app/morvast" "$@"
