#!/usr/bin/env bash
# Writes the image fuzzer's seed corpus: one small valid file of every kind the loader reads.
# Run once; the files are committed under tests/fuzz_corpus/. Needs ImageMagick 6 and python3.
set -euo pipefail
out="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tests/fuzz_corpus}"
mkdir -p "$out"
im=(/usr/bin/convert -define "png:exclude-chunks=date,time" -strip)

# A colour picture with a pure-black patch (the mask rule) and a grey one.
colour=(-size 16x12 -seed 7 plasma:fractal -alpha off -depth 8 -fill black -draw "rectangle 3,3 6,5")
grey=(-size 12x16 gradient:white-black -alpha off -depth 8 -fill black -draw "rectangle 2,9 5,12")
# The same with an alpha channel: a transparent band across the middle.
alpha=(-alpha set -region 16x4+0+4 -channel A -evaluate set 0 +channel +region)

for bits in 1 2 4 8 16; do
  "${im[@]}" "${grey[@]}" -depth "$bits" -define png:bit-depth="$bits" \
    -define png:color-type=0 "$out/png_grey$bits.png"
done
"${im[@]}" "${colour[@]}" -colors 20 -define png:color-type=3 "$out/png_palette.png"
"${im[@]}" "${colour[@]}" -transparent black +dither -colors 20 PNG8:"$out/png_palette_trns.png"
"${im[@]}" "${grey[@]}" "${alpha[@]}" -define png:color-type=4 "$out/png_grey_alpha.png"
"${im[@]}" "${colour[@]}" "${alpha[@]}" -define png:color-type=6 "$out/png_rgba.png"
# RGB with one transparent colour (a tRNS chunk): the black patch.
"${im[@]}" "${colour[@]}" -transparent black -define png:color-type=2 "$out/png_rgb_trns.png"
"${im[@]}" "${colour[@]}" -define png:color-type=2 -interlace PNG "$out/png_rgb_interlaced.png"

"${im[@]}" "${grey[@]}" -colorspace Gray -quality 80 "$out/jpeg_grey.jpg"
"${im[@]}" "${colour[@]}" -quality 80 "$out/jpeg_colour.jpg"
"${im[@]}" "${colour[@]}" -quality 80 -interlace JPEG "$out/jpeg_progressive.jpg"
"${im[@]}" "${colour[@]}" -quality 80 -colorspace CMYK "$out/jpeg_cmyk.jpg"

"${im[@]}" "${colour[@]}" -colors 20 -type Palette -compress None BMP3:"$out/bmp_palette8.bmp"
"${im[@]}" "${colour[@]}" -type TrueColor BMP3:"$out/bmp_rgb24.bmp"
"${im[@]}" "${colour[@]}" "${alpha[@]}" -type TrueColorAlpha BMP:"$out/bmp_rgba32.bmp"
"${im[@]}" "${colour[@]}" -type TrueColor BMP2:"$out/bmp_os2_rgb24.bmp"

"${im[@]}" "${colour[@]}" -type TrueColor -compress None "$out/tga_rgb.tga"
"${im[@]}" "${colour[@]}" -type TrueColor -compress RLE "$out/tga_rgb_rle.tga"
"${im[@]}" "${colour[@]}" "${alpha[@]}" -compress RLE "$out/tga_rgba_rle.tga"
"${im[@]}" "${grey[@]}" -type Grayscale -compress None "$out/tga_grey.tga"
"${im[@]}" "${colour[@]}" -colors 20 -type Palette -compress None "$out/tga_palette.tga"
"${im[@]}" "${colour[@]}" -type TrueColor -orient TopLeft -compress None "$out/tga_rgb_top_down.tga"

"${im[@]}" "${grey[@]}" -type Palette -compress RLE BMP3:"$out/bmp_rle8_grey.bmp"
"${im[@]}" "${colour[@]}" -colors 20 -type Palette -compress RLE BMP:"$out/bmp_rle8.bmp"
"${im[@]}" "${colour[@]}" -colors 12 -type Palette -compress None BMP3:"$out/bmp_palette4.bmp"
"${im[@]}" "${colour[@]}" -colors 2 -type Palette -compress None BMP3:"$out/bmp_palette1.bmp"
"${im[@]}" "${colour[@]}" -type TrueColor -define bmp:subtype=RGB565 BMP:"$out/bmp_rgb565.bmp"
"${im[@]}" "${colour[@]}" "${alpha[@]}" -define bmp:subtype=ARGB1555 BMP:"$out/bmp_argb1555.bmp"
"${im[@]}" "${colour[@]}" "${alpha[@]}" -define bmp:subtype=ARGB4444 BMP:"$out/bmp_argb4444.bmp"
"${im[@]}" "${colour[@]}" -type TrueColor -depth 5 "$out/tga_rgb16.tga"
"${im[@]}" "${colour[@]}" "${alpha[@]}" -depth 5 "$out/tga_rgba16.tga"
"${im[@]}" "${colour[@]}" -colors 20 -type Palette -depth 5 "$out/tga_palette16.tga"

# Layouts ImageMagick does not write, put together byte by byte.
python3 - "$out" <<'PYTHON'
import struct
import sys

out = sys.argv[1]


def bmp(name, width, height, bits, method, colours, data, masks=()):
    pixels_at = 54 + 4 * len(masks) + 4 * len(colours)
    header = struct.pack("<2sIHHIIiiHHIIiiII", b"BM", pixels_at + len(data), 0, 0, pixels_at, 40,
                         width, height, 1, bits, method, len(data), 2835, 2835, len(colours), 0)
    body = b"".join(struct.pack("<I", m) for m in masks)
    body += b"".join(struct.pack("<I", c) for c in colours)
    open(f"{out}/{name}", "wb").write(header + body + bytes(data))


def tga(name, kind, width, height, bits, descriptor, pixels, first=0, entries=0, entry_bits=0,
        colour_map=b""):
    header = struct.pack("<BBBHHBHHHHBB", 0, 1 if entry_bits else 0, kind, first, entries,
                         entry_bits, 0, 0, width, height, bits, descriptor)
    open(f"{out}/{name}", "wb").write(header + colour_map + bytes(pixels))


table = [0x202020, 0xFF8010, 0x10A0FF, 0x80FF40, 0xC040C0, 0x000000]
# RLE4: runs of two nibbles, absolute runs (odd lengths padded), a delta, early end of line and of
# the picture.
rle4 = [8, 0x12, 0, 0,
        0, 5, 0x12, 0x34, 0x50, 0, 2, 0x21, 0, 0,
        3, 0x44, 0, 2, 2, 1, 3, 0x15, 0, 0,
        0, 3, 0x21, 0x30, 0, 1]
bmp("bmp_rle4.bmp", 8, 5, 4, 2, table, rle4)
bmp("bmp_rle8_delta.bmp", 6, 4, 8, 1, table,
    [3, 1, 0, 2, 2, 1, 2, 4, 0, 0, 0, 3, 1, 2, 3, 0, 3, 5, 0, 1])
bmp("bmp_index_past_table.bmp", 4, 2, 8, 0, table[:2], [0, 1, 7, 200, 1, 0, 9, 1])
bmp("bmp_bitfields32_10bit.bmp", 2, 2, 32, 3, [],
    struct.pack("<4I", 0x3FF00000, 0x000FFC00, 0x000003FF, 0x15555555),
    (0x3FF00000, 0x000FFC00, 0x000003FF))


def word(r, g, b, top):
    return struct.pack("<H", top << 15 | r << 10 | g << 5 | b)


colours5 = [(31, 16, 1), (2, 10, 31), (16, 1, 2)]
for entry_bits, descriptor in ((15, 0), (16, 1), (24, 0), (32, 8)):
    if entry_bits in (15, 16):
        entries = b"".join(word(*c, i % 2) for i, c in enumerate(colours5))
    else:
        alphas = [0xFF, 0x80, 0x00] if entry_bits == 32 else [None] * 3
        entries = b"".join(bytes([c[2] * 8, c[1] * 8, c[0] * 8] + ([a] if a is not None else []))
                           for c, a in zip(colours5, alphas))
    tga(f"tga_map_first5_{entry_bits}.tga", 1, 4, 2, 8, descriptor, [5, 6, 7, 2, 7, 6, 5, 200],
        5, 3, entry_bits, entries)
tga("tga_map_16bit_index.tga", 1, 3, 1, 16, 0, [0x2C, 1, 0x2D, 1, 5, 0], 300, 2, 24,
    bytes([10, 20, 30, 40, 50, 60]))
tga("tga_grey_alpha16.tga", 3, 3, 2, 16, 8, [90, 255, 0, 255, 200, 0, 30, 128, 0, 0, 255, 255])
tga("tga_rgb15.tga", 2, 2, 2, 15, 0, word(31, 16, 1, 1) + word(2, 10, 31, 0) * 3)
# Runs across rows, right to left, top row first; the last run holds more than is left.
tga("tga_rle_across_rows.tga", 10, 3, 3, 24, 0x30,
    [0x83, 1, 2, 3, 0x01, 4, 5, 6, 7, 8, 9, 0x84, 10, 11, 12])
PYTHON
