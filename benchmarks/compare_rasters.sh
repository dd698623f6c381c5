#!/usr/bin/env bash
# Whole-process figures of plumefield-render on elevation rasters, side by side in one run
# (medians of RUNS runs, taken in turn):
#   - a 3601 x 3601 int16 DEFLATE GeoTIFF (tools/make_dem.py), 9 passes, float GeoTIFF out;
#   - the same 9 passes on the same field from a PNG (the DEM made 8-bit grey), PNG out;
#   - gdal_translate -ot Float32 -co COMPRESS=DEFLATE -co PREDICTOR=3 -co TILED=YES reading that
#     DEM and writing it: the I/O floor.
# The goal: the GeoTIFF run takes at most the PNG run plus 1.3 times the floor. And the peak
# memory of both renderer runs: reading through GDAL may add at most 8 bytes a cell.
# Needs gdal-bin, python3-rasterio and hyperfine.
#
#   benchmarks/compare_rasters.sh [BUILD_DIR]        RUNS (default 5), SIDE (default 3601)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(cd "${1:-$here/../build}" && pwd)"
render="$build/plumefield-render"
runs="${RUNS:-5}"
side="${SIDE:-3601}"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

/usr/bin/python3 "$here/../tools/make_dem.py" "$scratch/dem.tif" "$side" >/dev/null
gdal_translate -q -of PNG -ot Byte -scale -a_nodata none "$scratch/dem.tif" "$scratch/dem.png"

hyperfine -N -w 1 -r "$runs" --export-json "$scratch/times.json" \
  -n png "$render --passes 9 $scratch/dem.png $scratch/png-field.png" \
  -n geotiff "$render --passes 9 --depth float $scratch/dem.tif $scratch/tif-field.tif" \
  -n gdal_translate "gdal_translate -q -ot Float32 -co COMPRESS=DEFLATE -co PREDICTOR=3 -co TILED=YES $scratch/dem.tif $scratch/translated.tif" \
  >/dev/null

peak_kib() {  # command… ; the peak resident memory in KiB
  /usr/bin/time -f '%M' -o "$scratch/peak.txt" "$@" >/dev/null
  cat "$scratch/peak.txt"
}
png_peak=$(peak_kib "$render" --passes 9 "$scratch/dem.png" "$scratch/png-field.png")
tif_peak=$(peak_kib "$render" --passes 9 --depth float "$scratch/dem.tif" "$scratch/tif-field.tif")

/usr/bin/python3 - "$scratch/times.json" "$side" "$png_peak" "$tif_peak" <<'EOF'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
times = {r["command"]: r["median"] for r in results}
cpu = {r["command"]: r["user"] + r["system"] for r in results}  # means: steadier on a busy machine
side, png_peak, tif_peak = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
png, tif, floor = times["png"], times["geotiff"], times["gdal_translate"]
print(f"{side}x{side} DEM, 9 passes, medians:")
print(f"  PNG in, PNG out          {png:6.2f} s")
print(f"  GeoTIFF in, float out    {tif:6.2f} s")
print(f"  gdal_translate (floor)   {floor:6.2f} s")
print(f"  GeoTIFF beyond the PNG run: {tif - png:5.2f} s = {(tif - png) / floor:.2f} x the floor "
      f"(goal at most 1.30); budget {png + 1.3 * floor:.2f} s")
print(f"  CPU (user + system, means): PNG {cpu['png']:.2f} s, GeoTIFF {cpu['geotiff']:.2f} s, "
      f"floor {cpu['gdal_translate']:.2f} s: {(cpu['geotiff'] - cpu['png']) / cpu['gdal_translate']:.2f} x")
cells = side * side
print(f"  peak memory: PNG {png_peak / 1024:.0f} MiB, GeoTIFF {tif_peak / 1024:.0f} MiB: "
      f"{(tif_peak - png_peak) * 1024 / cells:+.1f} bytes a cell (goal at most +8)")
EOF
