#!/usr/bin/env bash
# Installs what is missing, builds the release configuration (interface, then native) and starts
# morvast.
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh

jobs=$(nproc 2>/dev/null || echo 2)
build=build/release

if [ -f ui/package.json ]; then
  scripts/build_ui.sh
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" -j "$jobs"

if [ -x "$build/app/morvast" ]; then
  exec "$build/app/morvast" "$@"
fi
echo "morvast: the engine and its tools are built; the application window does not exist yet, so there is nothing to start."
