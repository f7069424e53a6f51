#!/usr/bin/env bash
# Installs everything the build, the tests and the fuzz targets need, from Debian packages
# (curl, python3 and chromium drive the gateway's end-to-end tests).
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  libssl-dev libsodium-dev libbz2-dev libasio-dev libcli11-dev node-llhttp
  libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev
  clang libclang-rt-14-dev
  curl python3 chromium
)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "setup: installing ${missing[*]}" >&2
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq "${missing[@]}"
