#!/usr/bin/env bash
# Regenerates the small pictures the decoder tests read. Every picture holds a
# few pixels of known colours; decode_test.cc states the same values.
# Needs ImageMagick (convert) and Python 3 with PIL.
set -euo pipefail
cd "$(dirname "$0")"
PY=/usr/bin/python3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

"$PY" - "$tmp" <<'EOF'
import random, struct, sys, zlib
from PIL import Image

tmp = sys.argv[1]

# 4x2: red, green, blue, white / black, gray, half-transparent red, transparent.
QUAD = [(255, 0, 0, 255), (0, 255, 0, 255), (0, 0, 255, 255), (255, 255, 255, 255),
        (0, 0, 0, 255), (128, 128, 128, 255), (255, 0, 0, 128), (0, 0, 0, 0)]
quad = Image.new("RGBA", (4, 2))
quad.putdata(QUAD)
quad.save("png_rgba8.png")
quad.save(f"{tmp}/quad.png")

g = Image.new("L", (4, 1)); g.putdata([0, 85, 170, 255]); g.save("png_gray.png")
b = Image.new("1", (8, 1)); b.putdata([255, 0, 255, 255, 0, 0, 255, 0]); b.save("png_gray1.png")
la = Image.new("LA", (2, 1)); la.putdata([(50, 255), (200, 100)]); la.save("png_gray_alpha.png")
p = Image.new("P", (3, 1)); p.putpalette([255, 0, 0, 0, 255, 0, 0, 0, 255]); p.putdata([0, 1, 2])
p.save("png_palette_trns.png", transparency=bytes([255, 128, 0]))
g16 = Image.new("I;16", (2, 1)); g16.putdata([0x1234, 0xfedc]); g16.save("png_gray16.png")

# Raw samples ImageMagick turns into 16-bit and interlaced files below.
with open(f"{tmp}/rgba16.raw", "wb") as f:
    f.write(struct.pack(">8H", 65535, 0, 4660, 65535, 1000, 2000, 3000, 32768))
with open(f"{tmp}/tile16.raw", "wb") as f:  # 20x20: R = 3000x, G = 3000y, B = 65535 - 100xy
    for y in range(20):
        for x in range(20):
            f.write(struct.pack(">3H", 3000 * x, 3000 * y, 65535 - 100 * x * y))
with open(f"{tmp}/gray16.raw", "wb") as f:
    f.write(struct.pack(">2H", 0x1234, 0xfedc))
inter = Image.new("RGB", (9, 9))  # R = 28x, G = 28y, B = 255 - 14(x+y)
inter.putdata([(28 * x, 28 * y, 255 - 14 * (x + y)) for y in range(9) for x in range(9)])
inter.save(f"{tmp}/inter.png")

# JPEG: two flat 8x8 blocks side by side, no chroma subsampling.
def halves(mode, left, right):
    im = Image.new(mode, (16, 8))
    im.putdata([left if x < 8 else right for y in range(8) for x in range(16)])
    return im
halves("RGB", (200, 30, 40), (20, 90, 220)).save("jpeg_rgb.jpg", quality=100, subsampling=0)
halves("RGB", (200, 30, 40), (20, 90, 220)).save("jpeg_progressive.jpg", quality=100,
                                                  subsampling=0, progressive=True)
halves("L", 60, 190).save("jpeg_gray.jpg", quality=100)
halves("CMYK", (0, 255, 255, 0), (0, 0, 0, 128)).save("jpeg_cmyk.jpg", quality=100)
rnd = random.Random(7)
noise = Image.new("RGB", (32, 32))
noise.putdata([tuple(rnd.randrange(256) for _ in range(3)) for _ in range(32 * 32)])
noise.save(f"{tmp}/noise.jpg", quality=90)
data = open(f"{tmp}/noise.jpg", "rb").read()
open("jpeg_truncated.jpg", "wb").write(data[: len(data) * 6 // 10])

# GIF: palette red, green, blue, white; index 1 transparent.
gp = Image.new("P", (3, 2)); gp.putpalette([255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255])
gp.putdata([0, 1, 2, 2, 1, 0])
gp.save("gif_transparent.gif", transparency=1)
gp.save(f"{tmp}/plain.gif")
# The same frame moved to (2, 2) on a 4x3 screen: only its first row's first
# two pixels land on the screen.
raw = bytearray(open(f"{tmp}/plain.gif", "rb").read())
struct.pack_into("<HH", raw, 6, 4, 3)
pos = 13 + (3 * (2 << (raw[10] & 7)) if raw[10] & 0x80 else 0)
while raw[pos] == 0x21:  # skip extensions
    pos += 2
    while raw[pos]:
        pos += raw[pos] + 1
    pos += 1
assert raw[pos] == 0x2C
struct.pack_into("<HH", raw, pos + 1, 2, 2)
open("gif_offset.gif", "wb").write(raw)
gi = Image.new("P", (16, 20))  # PIL interlaces only from 16 pixels up
gi.putpalette([255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255])
gi.putdata([y % 4 for y in range(20) for x in range(16)])
gi.save("gif_interlaced.gif", interlace=True)

# BMP: 3x2 with padded rows.
b24 = Image.new("RGB", (3, 2))
b24.putdata([(255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 255), (0, 0, 0), (10, 20, 30)])
b24.save("bmp_24.bmp")
b24.save(f"{tmp}/rgb6.png")
b.save("bmp_1.bmp")  # 1-bit with a two-colour palette

# TIFF, general path: palette and CMYK.
halves("CMYK", (0, 255, 255, 0), (0, 0, 0, 128)).resize((2, 1), Image.NEAREST).save(
    "tiff_cmyk.tif")

# Damaged PNGs: cut inside the compressed data; garbage after the signature.
good = open(f"{tmp}/inter.png", "rb").read()
idat = good.index(b"IDAT")
open("png_truncated.png", "wb").write(good[: idat + 4 + 20])
open("png_garbage.png", "wb").write(good[:8] + bytes(rnd.randrange(256) for _ in range(120)))
EOF

convert "$tmp/inter.png" -interlace PNG PNG24:png_interlaced.png
convert -size 2x1 -depth 16 -endian MSB "rgba:$tmp/rgba16.raw" PNG64:png_rgba16.png
convert "$tmp/quad.png" -define bmp:format=bmp4 BMP:bmp_32.bmp

convert "$tmp/rgb6.png" -define tiff:endian=lsb -compress none -define tiff:rows-per-strip=1 \
  TIFF:tiff_rgb_le.tif
convert "$tmp/quad.png" -define tiff:endian=msb -compress zip -define tiff:alpha=unassociated \
  TIFF:tiff_rgba_be.tif
convert "$tmp/quad.png" -define tiff:endian=lsb -compress lzw -define tiff:alpha=associated \
  TIFF:tiff_assoc.tif
convert -size 20x20 -depth 16 -endian MSB "rgb:$tmp/tile16.raw" -define tiff:endian=msb -compress zip \
  -define tiff:tile-geometry=16x16 TIFF:tiff_tiled16_be.tif
convert -size 2x1 -depth 16 -endian MSB "gray:$tmp/gray16.raw" -define tiff:endian=lsb -compress none \
  TIFF:tiff_gray16_le.tif
# Three colours at two bits a sample keep the colour map small.
convert "$tmp/rgb6.png" -crop 3x1+0+0 -type Palette -depth 2 -compress none TIFF:tiff_palette.tif

ls -l
