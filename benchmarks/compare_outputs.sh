#!/usr/bin/env bash
# Whole-process figures of plumefield-render's GeoTIFF outputs in GDAL's conventions, side by side
# in one run (medians of RUNS runs, taken in turn), on a SIDE x SIDE int16 DEM (tools/make_dem.py),
# 9 passes:
#   - float out with the defaults (DEFLATE level 4, 256x256 tiles, predictor 3): the reference;
#   - --co COMPRESS=ZSTD, and --of COG (DEFLATE level 4, the COG driver's 512x512 tiles, overviews);
#   - the floor of a COG: gdal_translate -of COG -co COMPRESS=DEFLATE -co LEVEL=4 -co PREDICTOR=YES
#     copying the reference's output, which is what a COG costs beyond a GeoTIFF made first;
#   - 8-bit grey out with its mask, and with --dst-nodata 0 instead;
#   - on an 8x8 DEM, the check of the creation options before any work (--co ZLEVEL=4, the
#     default given again; --of COG) against the same run without it.
# And the peak memory and the file of the reference and the COG.
# Needs gdal-bin and hyperfine.
#
#   benchmarks/compare_outputs.sh [BUILD_DIR]        RUNS (default 5), SIDE (default 3601)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(cd "${1:-$here/../build}" && pwd)"
render="$build/plumefield-render"
runs="${RUNS:-5}"
side="${SIDE:-3601}"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

/usr/bin/python3 "$here/../tools/make_dem.py" "$scratch/dem.tif" "$side" >/dev/null
gdal_translate -q -srcwin 0 0 8 8 "$scratch/dem.tif" "$scratch/tiny.tif"
"$render" --passes 9 --depth float "$scratch/dem.tif" "$scratch/reference.tif"

d="$scratch/dem.tif"
hyperfine -N -w 1 -r "$runs" --export-json "$scratch/times.json" \
  -n float "$render --passes 9 --depth float $d $scratch/float.tif" \
  -n zstd "$render --passes 9 --depth float --co COMPRESS=ZSTD $d $scratch/zstd.tif" \
  -n cog "$render --passes 9 --depth float --of COG $d $scratch/cog.tif" \
  -n cog_floor "gdal_translate -q -of COG -co COMPRESS=DEFLATE -co LEVEL=4 -co PREDICTOR=YES -co NUM_THREADS=$(nproc) $scratch/reference.tif $scratch/translated.tif" \
  -n grey_mask "$render --passes 9 $d $scratch/grey.tif" \
  -n grey_nodata "$render --passes 9 --dst-nodata 0 $d $scratch/nodata.tif" \
  -n tiny "$render --depth float $scratch/tiny.tif $scratch/tiny-plain.tif" \
  -n tiny_checked "$render --depth float --co ZLEVEL=4 $scratch/tiny.tif $scratch/tiny-co.tif" \
  -n tiny_cog "$render --depth float --of COG $scratch/tiny.tif $scratch/tiny-cog.tif" \
  >/dev/null

peak_kib() {  # command… ; the peak resident memory in KiB
  /usr/bin/time -f '%M' -o "$scratch/peak.txt" "$@" >/dev/null
  cat "$scratch/peak.txt"
}
float_peak=$(peak_kib "$render" --passes 9 --depth float "$d" "$scratch/float.tif")
cog_peak=$(peak_kib "$render" --passes 9 --depth float --of COG "$d" "$scratch/cog.tif")

/usr/bin/python3 - "$scratch" "$side" "$float_peak" "$cog_peak" <<'EOF'
import json, os, sys
scratch, side, float_peak, cog_peak = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
t = {r["command"]: r["median"] for r in json.load(open(f"{scratch}/times.json"))["results"]}
size = lambda name: os.path.getsize(f"{scratch}/{name}") / 2**20
print(f"{side}x{side} DEM, 9 passes, medians:")
print(f"  float, defaults        {t['float']:6.2f} s  {size('float.tif'):7.1f} MiB")
print(f"  float, COMPRESS=ZSTD   {t['zstd']:6.2f} s  {size('zstd.tif'):7.1f} MiB  "
      f"({t['zstd'] / t['float']:.2f} x the time)")
print(f"  float, --of COG        {t['cog']:6.2f} s  {size('cog.tif'):7.1f} MiB  "
      f"({t['cog'] / t['float']:.2f} x the time)")
print(f"  gdal_translate -of COG {t['cog_floor']:6.2f} s  of the float output: the COG beyond "
      f"the GeoTIFF took {(t['cog'] - t['float']) / t['cog_floor']:.2f} x it")
print(f"  8-bit, mask            {t['grey_mask']:6.2f} s  {size('grey.tif'):7.1f} MiB")
print(f"  8-bit, --dst-nodata 0  {t['grey_nodata']:6.2f} s  {size('nodata.tif'):7.1f} MiB  "
      f"({t['grey_nodata'] / t['grey_mask']:.2f} x the time)")
print(f"  8x8: the check of --co {1000 * (t['tiny_checked'] - t['tiny']):+.0f} ms, of --of COG "
      f"{1000 * (t['tiny_cog'] - t['tiny']):+.0f} ms (the run without: {1000 * t['tiny']:.0f} ms)")
cells = side * side
print(f"  peak memory: float {float_peak / 1024:.0f} MiB, COG {cog_peak / 1024:.0f} MiB: "
      f"{(cog_peak - float_peak) * 1024 / cells:+.1f} bytes a cell")
EOF
