#!/usr/bin/env bash
# Whole-process times of plumefield-render against the direct sums (passes 0…8) and against the
# same passes written with scipy's fftconvolve (passes 0…11), medians of RUNS runs, and whether
# their pictures agree. Needs a build with -DPLUMEFIELD_BUILD_BENCHMARKS=ON and python3-scipy.
#
#   benchmarks/compare_render.sh [BUILD_DIR] [MAP]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="${1:-$here/../build}"
map="${2:-$here/../assets/map.png}"
runs="${RUNS:-3}"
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
  /usr/bin/python3 -c "
import sys, numpy as np
from PIL import Image
a, b = (np.asarray(Image.open(p), dtype=int) for p in sys.argv[1:])
print(f'{int((a != b).sum())} pixels differ, by at most {int(abs(a - b).max())}')" "$1" "$2"
}

compare() {  # name passes reference-command-prefix…
  local name=$1 passes=$2
  shift 2
  local ours theirs
  ours=$(median_seconds "$build/plumefield-render" --passes "$passes" "$map" "$scratch/ours.png")
  theirs=$(median_seconds "$@" "$passes" "$map" "$scratch/theirs.png")
  printf '%-28s passes 0-%-3d plumefield-render %7.3f s   %s %8.3f s   %6.1fx   (%s)\n' \
    "$name" "$((passes - 1))" "$ours" "$name" "$theirs" "$(echo "$theirs / $ours" | bc -l)" \
    "$(levels_differ "$scratch/ours.png" "$scratch/theirs.png")"
}

compare "direct sums" 9 "$build/benchmarks/direct_render"
compare "scipy fftconvolve" 12 /usr/bin/python3 "$here/scipy_render.py"
