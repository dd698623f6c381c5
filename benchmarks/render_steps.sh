#!/usr/bin/env bash
# Where a whole run goes on an int16 DEM of SIDE² (tools/make_dem.py; 3601², an SRTM tile's size),
# float GeoTIFF out, at each of PASSES: the steps of build/benchmarks/render_steps against their
# floors, and reading and writing the same DEM as gdal_translate does (the DEM to a float GeoTIFF
# with the renderer's own creation options, one thread) beside it. Medians of RUNS.
#
#   benchmarks/render_steps.sh [BUILD_DIR]        # SIDE=3601 PASSES="9 12" RUNS=3
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(cd "${1:-$here/../build}" && pwd)"
side="${SIDE:-3601}"
passes_list="${PASSES:-9 12}"
runs="${RUNS:-3}"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

/usr/bin/python3 "$here/../tools/make_dem.py" "$scratch/dem.tif" "$side" >/dev/null
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) cores; ${side}² int16 DEM"
times=()
for ((r = 0; r < runs; r++)); do
  start=$(date +%s.%N)
  gdal_translate -q -ot Float32 -co TILED=YES -co BLOCKXSIZE=256 -co BLOCKYSIZE=256 \
    -co COMPRESS=DEFLATE -co ZLEVEL=4 -co PREDICTOR=3 "$scratch/dem.tif" "$scratch/copy.tif"
  end=$(date +%s.%N)
  times+=("$(echo "$end - $start" | bc -l)")
done
printf 'gdal_translate to a float GeoTIFF (reading and writing, one thread): %s s\n' \
  "$(printf '%s\n' "${times[@]}" | sort -g | awk '{t[NR] = $1} END {print t[int((NR + 1) / 2)]}')"
for passes in $passes_list; do
  echo
  echo "$passes passes:"
  "$build/benchmarks/render_steps" "$scratch/dem.tif" "$passes" "$runs"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
