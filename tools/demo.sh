#!/usr/bin/env bash
# Installs the packages, builds the release program in build/release and runs
# it on the bundled sample picture; the results land in out/.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

bash tools/install-deps.sh

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build/release --target lumastamp

lumastamp=build/release/lumastamp
mkdir -p out
input=samples/chelsea.png
# Read the PNG directly once the program can; until then hand it a BMP made
# by Pillow.
if ! "$lumastamp" info "$input" >/dev/null 2>&1; then
  input=out/chelsea.bmp
  /usr/bin/python3 -c 'import sys; from PIL import Image; Image.open(sys.argv[1]).convert("RGB").save(sys.argv[2])' \
    samples/chelsea.png "$input"
fi

output=out/chelsea-256.bmp
"$lumastamp" convert "$input" "$output" --param BitsPerSample=8 --param SamplesPerPixel=1
"$lumastamp" info "$output"

echo
echo "demo: 256-colour palette picture written to $PWD/$output (program: $PWD/$lumastamp)"
