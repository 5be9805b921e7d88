#!/usr/bin/env bash
# Installs the Debian 12 packages of the sets named on the command line:
#   run    what the program needs to run: its libraries, Qt's platform
#          plugins and the fonts the notice is drawn with
#   build  adds what building needs: compilers, CMake, headers, help2man for
#          the manual page and dpkg-dev for the Debian package
#   test   adds the test and benchmark tools: GoogleTest, Google Benchmark,
#          the independent decoders the tests compare against, and the
#          checkers of the installed files
# e.g. `tools/install-deps.sh run build`. Other words are extra packages
# (tools/fuzz.sh asks for clang). With no set named, run and build.
# Asks apt only when something is missing, so reruns are fast.
set -euo pipefail

run=(
  libqt6core6 libqt6gui6 libqt6widgets6 qt6-qpa-plugins qt6-translations-l10n
  libjpeg62-turbo libpng16-16 zlib1g libdeflate0 libopenjp2-7
  libwebp7 libwebpmux3 libwebpdemux2 libheif1 libraw20
  fonts-liberation2 fonts-wqy-zenhei
)
build=(
  cmake ninja-build g++ pkg-config
  qt6-base-dev libjpeg62-turbo-dev libpng-dev zlib1g-dev libdeflate-dev libopenjp2-7-dev
  libwebp-dev libheif-dev libraw-dev
  qt6-l10n-tools help2man dpkg-dev file
)
test=(
  libgtest-dev googletest libbenchmark-dev
  python3-pil python3-numpy python3-pydicom libtiff-tools imagemagick libimage-exiftool-perl
  libjpeg-turbo-progs giflib-tools graphicsmagick hyperfine
  desktop-file-utils man-db zsh libopenjp2-tools
  webp libheif-examples libraw-bin
)

packages=()
named=0
for word in "$@"; do
  case $word in
    run) packages+=("${run[@]}"); named=1 ;;
    build) packages+=("${build[@]}"); named=1 ;;
    test) packages+=("${test[@]}"); named=1 ;;
    *) packages+=("$word") ;;
  esac
done
[ "$named" = 1 ] || packages+=("${run[@]}" "${build[@]}")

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
