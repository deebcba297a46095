#!/usr/bin/env bash
# Regenerates the pictures whose hashes are pinned as goldens (ImageMagick 6).
# The pinned hashes change whenever these files do: regenerate only on purpose.
set -euo pipefail
cd "$(dirname "$0")"
# Shapes on a transparent margin, and the same placed on a larger transparent canvas.
convert -size 120x90 xc:none \
  -fill '#d04020' -draw "rectangle 10,12 70,60" \
  -fill '#2060c0' -draw "circle 80,50 104,62" \
  -fill '#30a040' -draw "polygon 20,80 60,66 100,84" \
  -depth 8 PNG32:scene_alpha.png
convert scene_alpha.png -background none -gravity center -extent 200x160 PNG32:scene_alpha_on_canvas.png
# The shapes on white; the same re-encoded as JPEG, and placed on a larger white canvas.
convert scene_alpha.png -background white -flatten PNG24:scene.png
convert scene.png -quality 92 scene.jpg
convert scene.png -background white -gravity center -extent 200x160 PNG24:scene_on_white.png
# A layered document: the merged picture first, then two layers.
convert -size 60x50 xc:none -fill '#d04020' -draw "rectangle 5,5 40,35" PNG32:layer_a.png
convert -size 60x50 xc:none -fill '#2060c0' -draw "circle 35,30 50,40" PNG32:layer_b.png
convert scene_alpha.png layer_a.png layer_b.png scene_layers.psd
rm -f layer_a.png layer_b.png
