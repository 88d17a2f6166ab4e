#!/bin/sh
# Rebuilds zafrela.ico from zafrela.svg (needs librsvg2-bin and imagemagick).
set -eu
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for size in 256 128 64 48 32 16; do
    rsvg-convert -w $size -h $size zafrela.svg -o "$tmp/$size.png"
done
convert "$tmp/256.png" "$tmp/128.png" "$tmp/64.png" "$tmp/48.png" "$tmp/32.png" "$tmp/16.png" zafrela.ico
