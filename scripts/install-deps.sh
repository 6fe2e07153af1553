#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the benchmarks and the
# example host use. Quick when everything is already there.
set -euo pipefail

PACKAGES=(
  cmake g++ make pkg-config
  qtbase5-dev
  libfastrtps-dev libfastcdr-dev
  libasio-dev
  libzip-dev zipcmp zipmerge ziptool
  libexpat1-dev
  libxlsxwriter-dev python3-openpyxl
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  iproute2 util-linux
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  echo "installing: ${missing[*]}"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${PACKAGES[@]}"
fi
