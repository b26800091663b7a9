#!/usr/bin/env bash
# Installs what is missing, builds the release program (the CMake build builds the interface in
# ui/ first, then the native program) and starts morvast with the arguments given. Only the
# program is built here; CI builds every target of the same configuration.
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh
scripts/build_release.sh morvast
exec build/release/app/morvast "$@"
