#!/usr/bin/env bash
# A rose of 24 directions (--directions 0:360:15) against one direction (the default, 135°), side
# by side in one run, whole processes, medians of RUNS runs taken in turn with hyperfine: the
# summed passes (one float GeoTIFF) and every pass's picture (--each, into a folder), on a map
# of SIDE² made by tools/make_map.py, 12 passes. Also one direction off the diagonals (37.5°),
# whose negative heights meet a kernel spectrum of their own.
#
#   benchmarks/compare_directions.sh [BUILD_DIR]      RUNS (default 5), SIDE (default 2048)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(cd "${1:-$here/../build}" && pwd)"
render="$build/plumefield-render"
runs="${RUNS:-5}"
side="${SIDE:-2048}"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
/usr/bin/python3 "$here/../tools/make_map.py" "$scratch/map.png" "$side" "$side" >/dev/null
mkdir -p "$scratch/each"
common="--passes 12 --depth float"
hyperfine -N -r "$runs" --export-json "$scratch/times.json" \
  -n "one" "$render $common $scratch/map.png $scratch/one.tif" \
  -n "37.5" "$render $common --direction 37.5 $scratch/map.png $scratch/off.tif" \
  -n "rose" "$render $common --directions 0:360:15 $scratch/map.png $scratch/rose.tif" \
  -n "one each" "$render $common --each $scratch/map.png $scratch/each/one.tif" \
  -n "rose each" "$render $common --each --directions 0:360:15 $scratch/map.png $scratch/each/rose.tif" \
  >/dev/null
/usr/bin/python3 - "$scratch/times.json" "$side" <<'PY'
import json, sys
t = {r["command"]: r["median"] for r in json.load(open(sys.argv[1]))["results"]}
side = sys.argv[2]
print(f"{side}x{side} map, 12 passes, float GeoTIFF out, medians:")
print(f"  one direction (135)  {t['one']:6.3f} s")
print(f"  37.5                 {t['37.5']:6.3f} s: {t['37.5'] / t['one']:.2f}x one direction")
print(f"  rose of 24, summed   {t['rose']:6.3f} s: {t['rose'] / t['one']:.2f}x one direction")
print(f"  one direction, each  {t['one each']:6.3f} s")
print(f"  rose of 24, each     {t['rose each']:6.3f} s: {t['rose each'] / t['one each']:.2f}x one direction each,"
      f" {t['rose each'] / t['one']:.2f}x one direction summed")
PY
