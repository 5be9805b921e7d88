#!/usr/bin/env bash
# Installs the packages, builds the release program in build/release and
# stamps the bundled sample picture; the result lands in out/.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

bash tools/install-deps.sh run build

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build/release --target lumastamp

lumastamp=build/release/lumastamp
mkdir -p out
output=out/chelsea-stamped.png
# The main job: the copyright notice in the margin of a frame. --overwrite
# lets the demo be rerun over its own earlier output.
"$lumastamp" stamp samples/chelsea.png -o "$output" --frame --overwrite

echo
echo "demo: stamped picture written to $PWD/$output (program: $PWD/$lumastamp)"
