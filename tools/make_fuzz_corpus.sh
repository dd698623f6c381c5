#!/usr/bin/env bash
# Writes the image fuzzer's seed corpus: one small valid file of every kind the loader reads.
# Run once; the files are committed under tests/fuzz_corpus/. Needs ImageMagick 6.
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
