#!/bin/sh
# Redraws the extension's toolbar and store icons from the program's icon
# (needs librsvg2-bin).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
for size in 16 32 48 128; do
    rsvg-convert -w $size -h $size "$root/resources/zafrela.svg" -o "$root/browser-extension/icons/zafrela-$size.png"
done
