#!/usr/bin/env bash
# A raster's field in blocks against the whole field, side by side in one run (12 passes, float
# GeoTIFF out, one run each: these runs take minutes):
#   - a SIDE x SIDE int16 DEFLATE GeoTIFF DEM (tools/make_dem.py, default 12000): whole, in
#     blocks of BLOCK cells (default 6144), and under `ulimit -v LIMIT GiB` (default 7, where
#     the whole 12000² field does not fit) in the blocks the renderer chooses: the time, the peak resident memory, and the
#     largest difference between each blocked field and the whole one (of the maximum; the cells
#     without data alike);
#   - a 40000 x 30000 int16 DEFLATE DEM (that DEM tiled, cut to size) under `ulimit -v 8 GiB`,
#     the blocks chosen by the renderer: whether it renders, its time per cell against the whole
#     run of the SIDE² DEM.
# The goals: the blocked SIDE² run within 1.2x of the whole run with the same values; the large
# DEM rendered, at most 1.3x the whole run's time per cell. The files go under SCRATCH (default
# /tmp; about 8 GB for the large DEM and its field) and are removed at the end.
# Needs gdal-bin and python3-rasterio.
#
#   benchmarks/compare_blocks.sh [BUILD_DIR]  SIDE, BLOCK, LIMIT, LARGE (0 leaves it out), SCRATCH
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(cd "${1:-$here/../build}" && pwd)"
render="$build/plumefield-render"
side="${SIDE:-12000}"
block="${BLOCK:-6144}"
large="${LARGE:-1}"
limit="${LIMIT:-7}"
scratch="$(mktemp -d "${SCRATCH:-/tmp}/plumefield-blocks-XXXXXX")"
trap 'rm -rf "$scratch"' EXIT

/usr/bin/python3 "$here/../tools/make_dem.py" "$scratch/dem.tif" "$side" >/dev/null

# Seconds and peak KiB of a command, into $seconds and $peak.
measure() {
  /usr/bin/time -f '%e %M' -o "$scratch/time.txt" "$@" >/dev/null
  read -r seconds peak <"$scratch/time.txt"
}

measure "$render" -q --passes 12 --depth float "$scratch/dem.tif" "$scratch/whole.tif"
whole_s=$seconds whole_kib=$peak
measure "$render" -q --passes 12 --depth float --block "$block" "$scratch/dem.tif" \
  "$scratch/blocked.tif"
blocked_s=$seconds blocked_kib=$peak
(
  ulimit -v $((limit * 1024 * 1024))
  exec /usr/bin/time -f '%e %M' -o "$scratch/time.txt" "$render" -q --passes 12 --depth float \
    "$scratch/dem.tif" "$scratch/chosen.tif"
)
read -r chosen_s chosen_kib <"$scratch/time.txt"

large_s=0 large_kib=0 large_rc=-1
if [ "$large" != 0 ]; then
  {
    echo '<VRTDataset rasterXSize="40000" rasterYSize="30000">'
    echo '  <VRTRasterBand dataType="Int16" band="1"><NoDataValue>-32768</NoDataValue>'
    for ty in $(seq 0 $(((30000 + side - 1) / side - 1))); do
      for tx in $(seq 0 $(((40000 + side - 1) / side - 1))); do
        echo "    <SimpleSource><SourceFilename relativeToVRT=\"1\">dem.tif</SourceFilename>"
        echo "      <SourceBand>1</SourceBand><SrcRect xOff=\"0\" yOff=\"0\" xSize=\"$side\" ySize=\"$side\"/>"
        echo "      <DstRect xOff=\"$((tx * side))\" yOff=\"$((ty * side))\" xSize=\"$side\" ySize=\"$side\"/></SimpleSource>"
      done
    done
    echo '  </VRTRasterBand>'
    echo '</VRTDataset>'
  } >"$scratch/large.vrt"
  gdal_translate -q -co COMPRESS=DEFLATE -co TILED=YES -co BIGTIFF=YES -co NUM_THREADS=ALL_CPUS \
    "$scratch/large.vrt" "$scratch/large.tif"
  set +e
  (
    ulimit -v $((8 * 1024 * 1024))
    /usr/bin/time -f '%e %M' -o "$scratch/time.txt" "$render" -q --passes 12 --depth float \
      "$scratch/large.tif" "$scratch/large-field.tif"
  )
  large_rc=$?
  set -e
  read -r large_s large_kib <"$scratch/time.txt"
  rm -f "$scratch/large.tif" "$scratch/large-field.tif"
fi

/usr/bin/python3 - "$scratch" "$side" "$block" "$whole_s" "$whole_kib" "$blocked_s" \
  "$blocked_kib" "$large_rc" "$large_s" "$large_kib" "$chosen_s" "$chosen_kib" "$limit" <<'EOF'
import sys

import numpy as np
import rasterio

scratch, side, block = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
whole_s, whole_kib, blocked_s, blocked_kib = map(float, sys.argv[4:8])
large_rc, large_s, large_kib = int(sys.argv[8]), float(sys.argv[9]), float(sys.argv[10])
chosen_s, chosen_kib, limit = float(sys.argv[11]), float(sys.argv[12]), sys.argv[13]
with rasterio.open(f"{scratch}/whole.tif") as a:
    x = a.read(1).astype(np.float64)
print(f"{side}² int16 DEM, 12 passes, float GeoTIFF out")
print(f"  whole:               {whole_s:7.1f} s, peak {whole_kib / 1024:7.0f} MiB")
for name, seconds, kib, label in [
    ("blocked", blocked_s, blocked_kib, f"in blocks of {block}"),
    ("chosen", chosen_s, chosen_kib, f"in the renderer's blocks under ulimit -v {limit} GiB"),
]:
    with rasterio.open(f"{scratch}/{name}.tif") as b:
        y = b.read(1).astype(np.float64)
    same_no_data = bool(np.array_equal(np.isnan(x), np.isnan(y)))
    worst = float(np.nanmax(np.abs(x - y)) / np.nanmax(np.abs(x)))
    zeros = bool(np.array_equal(x == 0, y == 0))
    print(f"  {label}: {seconds:7.1f} s, peak {kib / 1024:7.0f} MiB"
          f"  ({seconds / whole_s:.2f}x the time; goal at most 1.2x)")
    print(f"    largest difference {worst:.1e} of the maximum, no data alike: {same_no_data},"
          f" exact zeros alike: {zeros}")
if large_rc >= 0:
    per_cell = large_s / (40000 * 30000) / (whole_s / (side * side))
    print(f"40000 x 30000 int16 DEFLATE DEM under ulimit -v 8 GiB: exit code {large_rc},"
          f" {large_s:.1f} s, peak {large_kib / 1024:.0f} MiB, {per_cell:.2f}x the whole"
          f" {side}² run's time per cell (goal at most 1.3x)")
EOF
