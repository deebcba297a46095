#!/bin/sh
# Regenerates the Photoshop fixtures of psd_test.cc. Not run by the build: the
# files are committed. Needs the Debian packages gimp, imagemagick and
# python3-psd-tools (which brings python3-pil).
#
#   gimp_*.psd  GIMP 2.10 (PackBits channels, layer folders, hidden layers)
#   im_*.ps[db] ImageMagick 6 (raw/PackBits/deflate, grey, CMYK, large document)
#   pt_*.psd    psd-tools: flat pictures with deflate-compressed merged data
#   zip_*.psd   GIMP documents whose layer channels psd-tools re-compressed
#   gen_*.psd   generate.py, byte by byte, for what no tool here writes
set -eu
cd "$(dirname "$0")"
convert=/usr/bin/convert
python=/usr/bin/python3

# --- GIMP ------------------------------------------------------------------
# Layers bottom first: A (visible), B (hidden), folder F holding C and D, E
# (transparent). GIMP inserts at the top, so they are added in that order.
gimp_home=$(mktemp -d)
HOME=$gimp_home gimp -i -b - >/dev/null 2>&1 <<'SCM'
(define (add-layer img parent name w h x y)
  (let ((l (car (gimp-layer-new img w h RGBA-IMAGE name 100 LAYER-MODE-NORMAL))))
    (gimp-image-insert-layer img l parent 0)
    (gimp-layer-set-offsets l x y)
    (gimp-drawable-fill l FILL-TRANSPARENT)
    l))
(define (fill-rect img l r g b x y w h)
  (gimp-image-select-rectangle img CHANNEL-OP-REPLACE x y w h)
  (gimp-context-set-foreground (list r g b))
  (gimp-drawable-edit-fill l FILL-FOREGROUND)
  (gimp-selection-none img))
(define (tree-document deep)
  (let* ((img (car (gimp-image-new 8 6 RGB)))
         (a (add-layer img 0 "A" 5 4 0 0))
         (b (add-layer img 0 "B" 3 2 1 1))
         (f (car (gimp-layer-group-new img))))
    (gimp-item-set-name f "F")
    (gimp-image-insert-layer img f 0 0)
    (let* ((c (add-layer img f "C" 4 3 2 1))
           (d (add-layer img f "D" 2 2 5 3))
           (e (add-layer img 0 "E" 3 2 0 4)))
      (if deep (gimp-image-convert-precision img PRECISION-U16-GAMMA))
      (fill-rect img a 255 0 0 0 0 5 4)
      (fill-rect img b 0 0 255 1 1 3 2)
      (gimp-item-set-visible b FALSE)
      (fill-rect img c 0 255 0 2 1 2 3)
      (fill-rect img d 10 20 30 5 3 2 2)
      (list img a))))
(gimp-context-set-antialias FALSE)
(gimp-context-set-feather FALSE)
(let ((doc (tree-document #f)))
  (file-psd-save RUN-NONINTERACTIVE (car doc) (cadr doc) "gimp_tree.psd" "gimp_tree.psd" 1 0))
(let ((doc (tree-document #t)))
  (file-psd-save RUN-NONINTERACTIVE (car doc) (cadr doc) "gimp_tree16.psd" "gimp_tree16.psd" 1 0))
; 16-bit ramp with a patch hanging over the canvas's left and bottom edges.
(let* ((img (car (gimp-image-new 8 6 RGB)))
       (ramp (add-layer img 0 "Ramp" 8 6 0 0))
       (patch (add-layer img 0 "Patch" 3 3 -1 4)))
  (gimp-image-convert-precision img PRECISION-U16-GAMMA)
  (gimp-context-set-foreground '(250 10 0))
  (gimp-context-set-background '(5 40 240))
  (gimp-drawable-edit-gradient-fill ramp GRADIENT-LINEAR 0 FALSE 1 0 FALSE 0 0 8 6)
  (fill-rect img patch 12 34 56 0 4 2 2)
  (file-psd-save RUN-NONINTERACTIVE img ramp "gimp_ramp16.psd" "gimp_ramp16.psd" 1 0))
(gimp-quit 0)
SCM
rm -rf "$gimp_home"

# --- ImageMagick --------------------------------------------------------------
# The first picture is the merged one, the others become layers placed by -repage.
$convert -size 8x6 xc:'rgb(200,100,50)' -fill 'rgb(0,0,255)' -draw 'rectangle 2,1 4,3' \
  \( -size 3x2 xc:'rgb(10,200,30)' -repage +1+2 \) \
  \( -size 4x3 xc:'rgba(255,0,0,0.5)' -repage +5+4 \) \
  -depth 8 -compress RLE im_rgb8.psd
$convert -size 8x6 gradient:'rgb(0,10,20)-rgb(65,200,255)' \
  \( -size 3x2 gradient:'rgb(1,2,3)-rgb(250,240,230)' -repage +2+1 \) \
  -depth 16 -compress None im_rgb16_raw.psd
$convert -size 8x6 gradient:black-white -colorspace Gray \
  \( -size 3x2 xc:gray50 -repage +1+2 \) -colorspace Gray -depth 8 -compress RLE im_gray8.psd
$convert -size 8x6 gradient:gray10-gray90 -colorspace Gray -alpha set -channel A -fx 'i/w' +channel \
  -depth 16 -compress None im_graya16.psd
$convert -size 8x6 xc:'rgb(200,100,50)' \( -size 3x2 xc:'rgba(10,200,30,0.5)' -repage +1+2 \) \
  -colorspace CMYK -depth 8 -compress RLE im_cmyk8.psd
$convert -size 8x6 xc:'rgb(30,60,90)' \( -size 2x2 xc:'rgb(1,2,3)' -repage +3+3 \) \
  -depth 8 -compress RLE psb:im_layers.psb
$convert -size 8x6 xc:'rgb(200,100,50)' \( -size 3x2 xc:'rgba(10,200,30,0.7)' -repage +1+2 \) \
  -depth 8 -compress Zip im_zip8.psd

# --- psd-tools ------------------------------------------------------------------
$python - <<'PY'
from PIL import Image
from psd_tools import PSDImage
from psd_tools.constants import Compression

# Flat RGBA pictures without a layer section: merged data deflated.
im = Image.new('RGBA', (8, 6))
for x in range(8):
    for y in range(6):
        im.putpixel((x, y), (x * 30, y * 40, 77, 255 - x * 10))
PSDImage.frompil(im, compression=Compression.ZIP).save('pt_zip.psd')
PSDImage.frompil(im, compression=Compression.ZIP_WITH_PREDICTION).save('pt_zip_pred.psd')

# GIMP documents with every layer channel re-compressed.
def recompress(src, dst, compression):
    psd = PSDImage.open(src)
    header = psd._record.header
    info = psd._record.layer_and_mask_information.layer_info
    for rec, channels in zip(info.layer_records, info.channel_image_data):
        w, h = rec.right - rec.left, rec.bottom - rec.top
        for ch, data in zip(rec.channel_info, channels):
            raw = data.get_data(w, h, header.depth, header.version)
            data.compression = compression
            data.set_data(raw, w, h, header.depth, header.version)
            ch.length = len(data.data) + 2
    psd.save(dst)

recompress('gimp_tree.psd', 'zip_pred_tree8.psd', Compression.ZIP_WITH_PREDICTION)
recompress('gimp_ramp16.psd', 'zip_pred_ramp16.psd', Compression.ZIP_WITH_PREDICTION)
recompress('gimp_ramp16.psd', 'zip_ramp16.psd', Compression.ZIP)
PY

# --- byte by byte -------------------------------------------------------------------
$python generate.py
