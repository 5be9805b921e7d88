#!/usr/bin/env bash
# Installs every Debian 12 package the build, the tests, the demo and the
# benchmarks need. Asks apt only when something is missing, so reruns are fast.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  qt6-base-dev qt6-qpa-plugins qt6-translations-l10n qt6-l10n-tools
  libjpeg62-turbo-dev libpng-dev zlib1g-dev libdeflate-dev libopenjp2-7-dev
  fonts-liberation2 fonts-wqy-zenhei
  libgtest-dev googletest libbenchmark-dev
  python3-pil python3-numpy python3-pydicom libtiff-tools imagemagick hyperfine
  libimage-exiftool-perl libjpeg-turbo-progs graphicsmagick giflib-tools libgif-dev
)
# Callers may ask for more, e.g. the fuzzing compiler.
packages+=("$@")

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages present"
  exit 0
fi

SUDO=
[ "$(id -u)" = 0 ] || SUDO=sudo
echo "install-deps: installing ${missing[*]}"
$SUDO apt-get update
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
