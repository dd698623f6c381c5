#!/usr/bin/env bash
# The renderer across MPI processes and in single precision, side by side with one process in one
# run (medians of RUNS runs where a figure is timed):
#   1. a pass: one process of 2 threads against 2 processes of 1 thread (into a second buffer,
#      and in place), and single precision against double on one process of 2 threads
#      (build/benchmarks/mpi_pass_benchmark: passes run one at a time on a terrain);
#   2. memory: the peak of every process of plumefield-render (9 passes, float GeoTIFF out) on
#      DEMs of 2048², 4096² and 8192² for 1, 2 and 4 processes, both ways, against one process;
#   3. a 12000² DEM under a limit of 6 GiB a process (ulimit -v): one process is refused, 4
#      processes render it, and single precision lowers what each takes.
# Needs a build with the benchmarks (-DPLUMEFIELD_BUILD_BENCHMARKS=ON), Open MPI and
# python3-rasterio.
#
#   benchmarks/compare_mpi.sh [BUILD_DIR]      PARTS (default "1 2 3"), RUNS (default 3),
#                                              SIDES (default "1024 2048 4096")
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(cd "${1:-$here/../build}" && pwd)"
render="$build/plumefield-render"
bench="$build/benchmarks/mpi_pass_benchmark"
parts="${PARTS:-1 2 3}"
runs="${RUNS:-3}"
sides="${SIDES:-1024 2048 4096}"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
mpirun=(mpirun --oversubscribe)
[[ $(id -u) -eq 0 ]] && mpirun+=(--allow-run-as-root)

median() { sort -g | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }

# The seconds a pass of one benchmark run, `runs` times; prints the median.
pass_seconds() {
  for ((run = 0; run < runs; ++run)); do
    "$@" | sed -n 's/.*: \([0-9.]*\) s a pass.*/\1/p'
  done | median
}

if [[ " $parts " == *" 1 "* ]]; then
  echo "1. One pass, run one at a time, on a terrain (medians of $runs)"
  printf '%-6s %14s %16s %16s %14s %14s\n' side "1 x 2 threads" "2 x 1, 2nd buf" "2 x 1, in place" \
    "single, 1 x 2" "single/double"
  for side in $sides; do
    one=$(pass_seconds "$bench" "$side" 12 --one-process --threads 2)
    two=$(pass_seconds "${mpirun[@]}" -np 2 "$bench" "$side" 12 --threads 1)
    in_place=$(pass_seconds "${mpirun[@]}" -np 2 "$bench" "$side" 12 --threads 1 --in-place)
    single=$(pass_seconds "$bench" "$side" 12 --one-process --threads 2 --precision single)
    awk -v s="$side" -v a="$one" -v b="$two" -v c="$in_place" -v d="$single" 'BEGIN {
      printf "%-6s %12.1f ms %10.1f ms %3.2fx %10.1f ms %3.2fx %10.1f ms %13.2fx\n",
             s, a * 1e3, b * 1e3, b / a, c * 1e3, c / a, d * 1e3, d / a }'
  done
  echo
fi

# The largest peak resident memory of the processes of a command, in MiB.
largest_peak() {
  local log="$scratch/peaks"
  rm -f "$log"
  "$@" >/dev/null 2>&1
  sort -n "$log" | tail -n 1 | awk '{printf "%.0f", $1 / 1024}'
}
peak_of_each() {  # processes, options…: every process under /usr/bin/time, its peak in the log
  local processes="$1"
  shift
  "${mpirun[@]}" -np "$processes" /usr/bin/time -a -o "$scratch/peaks" -f '%M' \
    "$build/plumefield-render-mpi" "$@"
}

if [[ " $parts " == *" 2 "* ]]; then
  echo "2. Peak memory of every process, 9 passes, float GeoTIFF out (MiB; the largest process)"
  printf '%-6s %8s %5s %22s %22s\n' side "1 proc" N "a second buffer" "in place"
  for side in 2048 4096 8192; do
    /usr/bin/python3 "$here/../tools/make_dem.py" "$scratch/dem.tif" "$side" >/dev/null
    one=$(largest_peak /usr/bin/time -o "$scratch/peaks" -f '%M' "$render" --passes 9 --depth float \
      "$scratch/dem.tif" "$scratch/out.tif")
    for processes in 1 2 4; do
      fast=$(largest_peak peak_of_each "$processes" --passes 9 --depth float "$scratch/dem.tif" \
        "$scratch/out.tif")
      lean=$(largest_peak peak_of_each "$processes" --passes 9 --depth float --in-place \
        "$scratch/dem.tif" "$scratch/out.tif")
      awk -v s="$side" -v o="$one" -v n="$processes" -v f="$fast" -v l="$lean" 'BEGIN {
        share = o / n
        printf "%-6s %8d %5d %8d (%4.2f share) %8d (%4.2f share)\n", s, o, n, f, f / share, l, l / share }'
    done
  done
  rm -f "$scratch/dem.tif"
  echo
fi

if [[ " $parts " == *" 3 "* ]]; then
  echo "3. A 12000² DEM, 9 passes, under ulimit -v 6 GiB a process"
  /usr/bin/python3 "$here/../tools/make_dem.py" "$scratch/dem.tif" 12000 >/dev/null
  limit=$((6 * 1024 * 1024))
  (
    ulimit -v "$limit"
    if "$render" --passes 9 --depth float "$scratch/dem.tif" "$scratch/one.tif" 2>"$scratch/err"; then
      echo "one process:     rendered (not expected)"
    else
      echo "one process:     $(cat "$scratch/err")"
    fi
    for precision in double single; do
      start=$(date +%s.%N)
      peak=$(largest_peak peak_of_each 4 --passes 9 --depth float --precision "$precision" \
        "$scratch/dem.tif" "$scratch/four-$precision.tif")
      end=$(date +%s.%N)
      awk -v p="$precision" -v m="$peak" -v a="$start" -v b="$end" 'BEGIN { t = b - a
        printf "4 processes, %s: %d MiB on the largest, %.1f s\n", p, m, t }'
      echo "$peak" >"$scratch/peak-$precision"
    done
    awk -v d="$(cat "$scratch/peak-double")" -v s="$(cat "$scratch/peak-single")" 'BEGIN {
      printf "single precision takes %.0f%% less a process\n", (1 - s / d) * 100 }'
  )
  /usr/bin/python3 - "$scratch/four-double.tif" "$scratch/four-single.tif" <<'EOF'
import sys, warnings
import numpy as np
import rasterio
warnings.filterwarnings("ignore")
d = rasterio.open(sys.argv[1]).read(1).astype(np.float64)
s = rasterio.open(sys.argv[2]).read(1).astype(np.float64)
print(f"single against double: worst {np.nanmax(np.abs(d - s)) / np.nanmax(d):.1e} of the maximum")
EOF
fi
