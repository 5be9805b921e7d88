#!/usr/bin/env bash
# Renders the icon's PNG sizes from data/icons/lumastamp.svg. The PNGs are
# kept in the repository so building needs no SVG renderer; rerun this
# (needs librsvg2-bin) after changing the drawing.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../data/icons"
for size in 16 24 32 48 64 128 256; do
  rsvg-convert -w "$size" -h "$size" lumastamp.svg -o "lumastamp-$size.png"
done
