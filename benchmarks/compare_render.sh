#!/usr/bin/env bash
# Whole-process figures of plumefield-render, each side by side with what it is measured against
# in the same run (medians of RUNS runs; pictures compared level by level):
#   1. start-up: passes 0…8 on the default map against the direct sums of the same passes;
#   2. per pass, at every size (512² and whole maps of 1024², 2048², 4096²), against the same two
#      convolutions per pass written with scipy's fftconvolve;
#   3. many maps: 100 maps of 512², 9 passes each, in one call against 100 calls;
#   4. peak memory of whole fields of 4096² and 8192², beyond the decoded map;
#   5. deep passes on a 3601² tile: 66, 79 and 1,000,000 passes against the first 60, and the
#      float fields they give compared value by value.
# Needs a build with -DPLUMEFIELD_BUILD_BENCHMARKS=ON, python3-scipy and python3-pil. PARTS picks
# some of them (e.g. PARTS="1 3"); SIZES the sizes of part 2.
#
#   benchmarks/compare_render.sh [BUILD_DIR]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(cd "${1:-$here/../build}" && pwd)"
render="$build/plumefield-render"
python=/usr/bin/python3
runs="${RUNS:-3}"
parts="${PARTS:-1 2 3 4 5}"
sizes="${SIZES:-512 1024 2048 4096}"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

median_seconds() {  # command… ; prints the median wall time of $runs runs
  local times=()
  for ((i = 0; i < runs; i++)); do
    local start end
    start=$(date +%s.%N)
    "$@" >/dev/null
    end=$(date +%s.%N)
    times+=("$(echo "$end - $start" | bc -l)")
  done
  printf '%s\n' "${times[@]}" | sort -g | awk '{t[NR] = $1} END {print t[int((NR + 1) / 2)]}'
}

levels_differ() {  # a.png b.png: pixels that differ, and by how much at most
  "$python" -c "
import sys, numpy as np
from PIL import Image
a, b = (np.asarray(Image.open(p), dtype=int) for p in sys.argv[1:])
print(f'{int((a != b).sum())} of {a.size} pixels differ, by at most {int(abs(a - b).max())}')" "$1" "$2"
}

values_differ() {  # a.tif b.tif: float fields compared value by value
  "$python" -c "
import sys, numpy as np
from osgeo import gdal
a, b = (gdal.Open(p).ReadAsArray().astype(np.float64) for p in sys.argv[1:])
d = np.abs(a - b)
print('the same values' if not d.any() else f'{int((d > 0).sum())} values differ, by at most {d.max() / np.abs(a).max():.2g} of the maximum')" "$1" "$2"
}

map_of_side() {  # side: a made map of that size (the default map for 512)
  if [[ $1 == 512 ]]; then
    echo "$here/../assets/map.png"
  else
    [[ -f $scratch/map$1.png ]] || "$python" "$here/../tools/make_map.py" "$scratch/map$1.png" "$1" "$1" "$1" >/dev/null
    echo "$scratch/map$1.png"
  fi
}

peak_kib() {  # command… ; prints the peak resident memory in KiB
  /usr/bin/time -f '%M' -o "$scratch/time.txt" "$@" >/dev/null
  cat "$scratch/time.txt"
}

if [[ " $parts " == *" 1 "* ]]; then
  map="$(map_of_side 512)"
  ours=$(median_seconds "$render" --passes 9 "$map" "$scratch/ours.png")
  saved_runs=$runs
  runs=1
  theirs=$(median_seconds "$build/benchmarks/direct_render" 9 "$map" "$scratch/theirs.png")
  runs=$saved_runs
  printf 'start-up   passes 0-8, 512²: plumefield-render %.3f s, direct sums %.1f s: %.0fx (%s)\n' \
    "$ours" "$theirs" "$(echo "$theirs / $ours" | bc -l)" \
    "$(levels_differ "$scratch/ours.png" "$scratch/theirs.png")"
fi

if [[ " $parts " == *" 2 "* ]]; then
  for side in $sizes; do
    map="$(map_of_side "$side")"
    passes=9
    ((side < 2048)) || passes=4  # scipy takes minutes a pass at 4096²
    ours=$(median_seconds "$render" --size full --passes "$passes" "$map" "$scratch/ours.png")
    saved_runs=$runs
    ((side < 2048)) || runs=1
    theirs=$(median_seconds "$python" "$here/scipy_render.py" --size full "$passes" "$map" \
      "$scratch/theirs.png")
    runs=$saved_runs
    printf 'per pass   %5d²: plumefield-render %8.1f ms, scipy fftconvolve %9.1f ms: %5.1fx (%s)\n' \
      "$side" "$(echo "$ours * 1000 / $passes" | bc -l)" "$(echo "$theirs * 1000 / $passes" | bc -l)" \
      "$(echo "$theirs / $ours" | bc -l)" "$(levels_differ "$scratch/ours.png" "$scratch/theirs.png")"
  done
fi

if [[ " $parts " == *" 3 "* ]]; then
  mkdir -p "$scratch/maps" "$scratch/one" "$scratch/each"
  "$python" - "$(map_of_side 512)" "$scratch/maps" <<'EOF'
import sys
import numpy as np
from PIL import Image
base = np.asarray(Image.open(sys.argv[1]))
for i in range(100):  # the default map, rolled and turned: 100 different maps
    Image.fromarray(np.ascontiguousarray(np.rot90(np.roll(base, 5 * i, axis=i % 2), i % 4))).save(
        f"{sys.argv[2]}/tile{i:03d}.png")
EOF
  one=$(median_seconds "$render" --passes 9 --out-dir "$scratch/one" "$scratch"/maps/*.png)
  each_call() {
    for map in "$scratch"/maps/*.png; do
      "$render" --passes 9 "$map" "$scratch/each/$(basename "$map")"
    done
  }
  many=$(median_seconds each_call)
  same=$(cd "$scratch/one" && for f in *.png; do cmp -s "$f" "../each/$f" || echo "$f"; done | wc -l)
  printf 'many maps  100 x 512², 9 passes: one call %.2f s, 100 calls %.2f s: %.1fx (%s pictures differ)\n' \
    "$one" "$many" "$(echo "$many / $one" | bc -l)" "$same"
fi

if [[ " $parts " == *" 4 "* ]]; then
  for side in 4096 8192; do
    map="$(map_of_side "$side")"
    for mode in "--passes 9" "--passes 3 --each"; do
      # shellcheck disable=SC2086
      peak=$(peak_kib "$render" --size full $mode "$map" "$scratch/memory.png")
      printf 'memory     %d², %-17s peak %6.0f MiB; the decoded map %4.0f MiB; %5.1f bytes a cell beyond it\n' \
        "$side" "$mode" "$(echo "$peak / 1024" | bc -l)" "$(echo "$side * $side * 4 / 1048576" | bc -l)" \
        "$(echo "($peak * 1024 - $side * $side * 4) / ($side * $side)" | bc -l)"
    done
  done
fi

if [[ " $parts " == *" 5 "* ]]; then
  map="$(map_of_side 3601)"
  base=$(median_seconds "$render" --passes 60 --depth float "$map" "$scratch/deep60.tif")
  for passes in 66 79 1000000; do
    deep=$(median_seconds "$render" --passes "$passes" --depth float "$map" "$scratch/deep.tif")
    same=$(values_differ "$scratch/deep60.tif" "$scratch/deep.tif")
    printf 'deep       3601², %7d passes %6.2f s against 60 passes %6.2f s: %.2fx (%s)\n' \
      "$passes" "$deep" "$base" "$(echo "$deep / $base" | bc -l)" "$same"
  done
fi
