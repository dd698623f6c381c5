#!/usr/bin/env bash
# The renderer's default number of threads against every --threads N, whole process, on an idle
# machine and beside BUSY other busy processes (each a loop that keeps one core busy): medians of
# RUNS runs, taken in turn (every count once a round), and each count's ratio to the best count
# of the same conditions. The map is an int16 DEM of SIDE² (tools/make_dem.py), PASSES passes,
# float GeoTIFF out, with the plans the run would have by default (kept in a cache folder of its
# own, measured once before the rounds).
#
#   benchmarks/compare_threads.sh [BUILD_DIR]      # SIDE=3601 PASSES=9 RUNS=5 BUSY="0 1"
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(cd "${1:-$here/../build}" && pwd)"
render="$build/plumefield-render"
side="${SIDE:-3601}"
passes="${PASSES:-9}"
runs="${RUNS:-5}"
busy_counts="${BUSY:-0 1}"
cores="$(nproc)"
scratch="$(mktemp -d)"
busy_pids=()
stop_busy() {
  for pid in "${busy_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${busy_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  busy_pids=()
}
trap 'stop_busy; rm -rf "$scratch"' EXIT
export XDG_CACHE_HOME="$scratch/cache"

/usr/bin/python3 "$here/../tools/make_dem.py" "$scratch/dem.tif" "$side" >/dev/null
run() {  # threads (0: the default)
  local args=(-q --passes "$passes" --depth float)
  [[ $1 -gt 0 ]] && args+=(--threads "$1")
  "$render" "${args[@]}" "$scratch/dem.tif" "$scratch/out.tif"
}
for ((t = 0; t <= cores; t++)); do run "$t"; done  # plans measured and kept, files warm

counts=(0)
for ((t = 1; t <= cores; t++)); do counts+=("$t"); done
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg); $cores cores; ${side}² int16 DEM, $passes passes"
for busy in $busy_counts; do
  for ((b = 0; b < busy; b++)); do
    (while :; do :; done) &
    busy_pids+=("$!")
  done
  declare -A times=()
  for ((r = 0; r < runs; r++)); do
    for t in "${counts[@]}"; do
      start=$(date +%s.%N)
      run "$t"
      end=$(date +%s.%N)
      times[$t]+="$(echo "$end - $start" | bc -l) "
    done
  done
  stop_busy
  /usr/bin/python3 - "$busy" "${counts[@]}" <<PY
import statistics, sys
busy, counts = sys.argv[1], sys.argv[2:]
times = {$(for t in "${counts[@]}"; do printf '"%s": [%s], ' "$t" "$(echo ${times[$t]} | tr ' ' ',')"; done)}
medians = {t: statistics.median(times[t]) for t in counts}
best = min(medians[t] for t in counts if t != "0")
print(f"\n{busy} busy process(es) beside the renderer: median of {len(times['0'])} runs")
print("| threads | seconds | x best --threads N |")
print("|---|---|---|")
for t in counts:
    name = "default" if t == "0" else t
    print(f"| {name} | {medians[t]:.2f} | {medians[t] / best:.2f} |")
PY
  unset times
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
