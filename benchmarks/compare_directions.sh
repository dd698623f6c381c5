#!/usr/bin/env bash
# A rose of 24 directions (--directions 0:360:15) against one direction (the default, 135°), side
# by side in one run, whole processes: RUNS rounds, each running every command once in turn, so
# that whatever else the machine does slows them alike; medians, and the load after each round.
# The summed passes (one float GeoTIFF) and every pass's picture (--each, into a folder), on a map
# of SIDE² made by tools/make_map.py, 12 passes. Also one direction off the diagonals (37.5°),
# whose negative heights meet a kernel spectrum of their own.
#
#   benchmarks/compare_directions.sh [BUILD_DIR]      RUNS (default 5), SIDE (default 2048)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(cd "${1:-$here/../build}" && pwd)"
runs="${RUNS:-5}"
side="${SIDE:-2048}"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
/usr/bin/python3 "$here/../tools/make_map.py" "$scratch/map.png" "$side" "$side" >/dev/null
mkdir -p "$scratch/each"
/usr/bin/python3 - "$build/plumefield-render" "$scratch" "$side" "$runs" <<'PY'
import statistics, subprocess, sys, time
render, scratch, side, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
common = [render, "--passes", "12", "--depth", "float"]
commands = {
    "one": common + [f"{scratch}/map.png", f"{scratch}/one.tif"],
    "37.5": common + ["--direction", "37.5", f"{scratch}/map.png", f"{scratch}/off.tif"],
    "rose": common + ["--directions", "0:360:15", f"{scratch}/map.png", f"{scratch}/rose.tif"],
    "one each": common + ["--each", f"{scratch}/map.png", f"{scratch}/each/one.tif"],
    "rose each": common + ["--each", "--directions", "0:360:15", f"{scratch}/map.png",
                           f"{scratch}/each/rose.tif"],
}
times = {name: [] for name in commands}
loads = []
for _ in range(runs):
    for name, command in commands.items():
        start = time.perf_counter()
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
        times[name].append(time.perf_counter() - start)
    with open("/proc/loadavg") as f:
        loads.append(f.read().split()[0])
t = {name: statistics.median(seconds) for name, seconds in times.items()}
print(f"{side}x{side} map, 12 passes, float GeoTIFF out, medians of {runs} rounds:")
print(f"  one direction (135)  {t['one']:6.3f} s")
print(f"  37.5                 {t['37.5']:6.3f} s: {t['37.5'] / t['one']:.2f}x one direction")
print(f"  rose of 24, summed   {t['rose']:6.3f} s: {t['rose'] / t['one']:.2f}x one direction")
print(f"  one direction, each  {t['one each']:6.3f} s")
print(f"  rose of 24, each     {t['rose each']:6.3f} s: {t['rose each'] / t['one each']:.2f}x one"
      f" direction each, {t['rose each'] / t['one']:.2f}x one direction summed")
print(f"  load (1 minute) after each round: {' '.join(loads)}")
PY
