#!/usr/bin/env bash
# The peak memory of whole renderer processes on large DEMs (float GeoTIFF out): the maximum
# resident set of the process as /usr/bin/time -v reports it (everything the process held at its
# peak: the field, GDAL's cache and blocks, the libraries), in MiB and in bytes a cell:
#   1. a 8192² int16 DEM (tools/make_dem.py) at 9 passes;
#   2. a 16384² int16 DEM at 12 passes (the 8192² DEM resampled by gdal_translate, bilinear:
#      make_dem.py's spectral synthesis would itself need more than this machine's 24 GiB).
# With REFERENCE=OTHER_BUILD_DIR the same runs of that build follow each run of this one, in
# turn, for a figure side by side.
#
#   benchmarks/peak_memory.sh [BUILD_DIR]      PARTS (default "1 2")
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(cd "${1:-$here/../build}" && pwd)"
parts="${PARTS:-1 2}"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

# Peak resident KiB and seconds of one renderer run.
peak() {
  local render="$1/plumefield-render"
  shift
  /usr/bin/time -f '%M %e' -o "$scratch/time" "$render" "$@" >/dev/null 2>"$scratch/err" || {
    echo "failed: $(cat "$scratch/err")" >&2
    return 1
  }
  cat "$scratch/time"
}

report() {  # label, cells, build, renderer arguments…
  local label="$1" cells="$2" dir="$3"
  shift 3
  read -r kib seconds < <(peak "$dir" "$@")
  awk -v l="$label" -v k="$kib" -v c="$cells" -v s="$seconds" -v load="$(cut -d' ' -f1 /proc/loadavg)" \
    'BEGIN { printf "%-34s peak %8.0f MiB (%5.2f GiB), %5.1f bytes a cell, %6.1f s (load %s)\n",
             l, k / 1024, k / 1048576, k * 1024 / c, s, load }'
}

run() {  # label, side, passes, DEM
  local label="$1" side="$2" passes="$3" dem="$4"
  local cells=$((side * side))
  report "$label" "$cells" "$build" --passes "$passes" --depth float "$dem" "$scratch/out.tif"
  if [[ -n "${REFERENCE:-}" ]]; then
    report "  reference ($REFERENCE)" "$cells" "$REFERENCE" --passes "$passes" --depth float \
      "$dem" "$scratch/out.tif"
  fi
  rm -f "$scratch/out.tif"
}

/usr/bin/python3 "$here/../tools/make_dem.py" "$scratch/dem8192.tif" 8192 >/dev/null
if [[ " $parts " == *" 1 "* ]]; then
  run "8192² DEM, 9 passes" 8192 9 "$scratch/dem8192.tif"
fi
if [[ " $parts " == *" 2 "* ]]; then
  gdal_translate -q -r bilinear -outsize 16384 16384 -co TILED=YES -co COMPRESS=DEFLATE \
    -co PREDICTOR=2 "$scratch/dem8192.tif" "$scratch/dem16384.tif"
  rm -f "$scratch/dem8192.tif"
  run "16384² DEM, 12 passes" 16384 12 "$scratch/dem16384.tif"
fi
