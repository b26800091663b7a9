#!/usr/bin/env bash
# Builds the web interface into ui/dist, installing its npm packages first when the lock file
# changed since the last install.
set -euo pipefail
cd "$(dirname "$0")/../ui"
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund
fi
npm run build
