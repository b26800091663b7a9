#!/usr/bin/env bash
# Configures and builds the release configuration, the one step that ./run.sh and CI share so that
# what users run is what CI builds. With no argument it builds every target, tests and benchmarks
# included; given target names (./run.sh gives the program's) it builds only those.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc 2>/dev/null || echo 2)
build=build/release

# Once configured, the build regenerates itself when a CMake file changes: configuring again on
# every start would cost the seconds a second ./run.sh should not.
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
fi
targets=()
for target in "$@"; do targets+=(--target "$target"); done
cmake --build "$build" -j "$jobs" "${targets[@]}"
