#!/usr/bin/env bash
# Installs every Debian package that building, running and testing morvast needs.
# Idempotent and quiet when nothing is missing; never asks a question.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config python3
  libgtest-dev libgmock-dev libbenchmark-dev
  librust-blake3-dev b3sum libsodium-dev libsimdjson-dev
  libcurl4-openssl-dev libcpp-httplib-dev libbrotli-dev libspdlog-dev
  libicu-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev webkit2gtk-driver
  openssl minisign
  curl  # the download benchmark's peer
  python3-cryptography  # an independent Ed25519 signer for the sidecar tests
  time
  clang libclang-rt-14-dev
  xvfb xauth dbus x11-utils  # x11-utils: CI looks for the release window with xwininfo
  libgl1-mesa-dri libegl-mesa0  # software GL, for WebGL 2 in the window under Xvfb
  nodejs
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# Node's own package may or may not ship npm; install Debian's only when npm is absent.
if ! command -v npm >/dev/null 2>&1; then
  missing+=(npm)
fi

if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo -n); fi
  echo "deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
fi
