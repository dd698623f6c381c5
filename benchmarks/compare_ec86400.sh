#!/usr/bin/env bash
# The renderer against itself at ec86400, whole process, float GeoTIFF out, on the 3601² int16 DEM
# of tools/make_dem.py at 9 and 12 passes: medians of RUNS runs taken in turn, the ratio of this
# build to ec86400's, and the two fields compared value by value. ec86400 is built (Release, with
# the plans its build measures) in a scratch worktree the first time, and kept there.
#
#   benchmarks/compare_ec86400.sh [BUILD_DIR]     # RUNS=5 PASSES="9 12" SIDE=3601
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(cd "${1:-$here/../build}" && pwd)"
runs="${RUNS:-5}"
side="${SIDE:-3601}"
passes_list="${PASSES:-9 12}"
old_tree="${OLD_TREE:-/tmp/pf-ec86400}"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

if [[ ! -x "$old_tree/build/plumefield-render" || ! -f "$old_tree/build/plumefield.wisdom" ]]; then
  [[ -d "$old_tree" ]] || git -C "$here/.." worktree add --detach "$old_tree" ec86400 >/dev/null
  cmake -S "$old_tree" -B "$old_tree/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$old_tree/build" -j"$(nproc)" --target plumefield-render plumefield-gdal \
    plumefield-plan >/dev/null
  (cd "$old_tree/build" && ./plumefield-plan plumefield.wisdom plumefield.costs \
    plumefield-single.wisdom >/dev/null)
fi
old="$old_tree/build/plumefield-render"
new="$build/plumefield-render"
# This build's plans as a user has them after the first run of the size: measured and kept.
export XDG_CACHE_HOME="$scratch/cache"

/usr/bin/python3 "$here/../tools/make_dem.py" "$scratch/dem.tif" "$side" >/dev/null
seconds() {  # program passes output
  local start end
  start=$(date +%s.%N)
  "$1" --passes "$2" --depth float "$scratch/dem.tif" "$3" 2>/dev/null
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) cores; ${side}² int16 DEM"
echo "| passes | ec86400 s | this build s (first run) | this build s | ratio |"
echo "|---|---|---|---|---|"
for passes in $passes_list; do
  first=$(seconds "$new" "$passes" "$scratch/new.tif")  # measures the plans of the size
  seconds "$old" "$passes" "$scratch/old.tif" >/dev/null
  old_times=() new_times=()
  for ((r = 0; r < runs; r++)); do
    old_times+=("$(seconds "$old" "$passes" "$scratch/old.tif")")
    new_times+=("$(seconds "$new" "$passes" "$scratch/new.tif")")
  done
  /usr/bin/python3 - "$passes" "$first" "$scratch/old.tif" "$scratch/new.tif" \
    "${old_times[*]}" "${new_times[*]}" <<'PY'
import statistics, sys
import numpy as np
import rasterio
passes, first, old_path, new_path = sys.argv[1:5]
old_t = statistics.median(map(float, sys.argv[5].split()))
new_t = statistics.median(map(float, sys.argv[6].split()))
with rasterio.open(old_path) as a, rasterio.open(new_path) as b:
    x, y = a.read(1, masked=True).astype(np.float64), b.read(1, masked=True).astype(np.float64)
same_mask = bool((np.ma.getmaskarray(x) == np.ma.getmaskarray(y)).all())
top = float(np.abs(x).max())
diff = float(np.abs(x - y).max()) / top if top else 0.0
print(f"| {passes} | {old_t:.2f} | {float(first):.2f} | {new_t:.2f} | {new_t / old_t:.2f} |"
      f"  (values: largest difference {diff:.1e} of the maximum, masks {'equal' if same_mask else 'DIFFER'})")
PY
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
