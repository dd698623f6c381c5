#!/usr/bin/env bash
# plumefield-render against SAGA, the peer a terrain user runs for a directional exposure field,
# side by side in one run on the same int16 DEMs of 30 m cells (tools/make_dem.py's relief,
# placed in UTM zone 33N), whole processes, medians of RUNS runs taken in turn:
#   - one direction: SAGA's Wind Effect (saga_cmd ta_morphometry 15, DIR_CONST 135, its default
#     search distance of 300 km) against `plumefield-render --passes 12 --depth float`, at every
#     side of SIDES;
#   - a direction average, at the first side only: SAGA's Wind Exposition Index (ta_morphometry
#     27, STEP 15, MAXDIST 31 km: 24 directions) against a rose of 24 directions
#     (`--directions 0:345:15`), where this renderer offers one.
# The two compute different indices of the same family: this compares the cost of the same job,
# not values. Needs saga, gdal-bin, python3-rasterio and hyperfine.
#
# Both take every core by default (SAGA's tools run on OpenMP): on a machine where other work
# runs, SAGA's threads lose more to it than ours (28 s against 6.2 s for the same 2048² run).
# CORES=N gives each N cores (saga_cmd -c=N, --threads N), for a comparison core for core.
#
#   benchmarks/compare_saga.sh [BUILD_DIR]        RUNS (default 3), SIDES (default "1024 2048"),
#                                                 EXPOSITION=0 to leave the direction average out,
#                                                 CORES (default: all)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(cd "${1:-$here/../build}" && pwd)"
render="$build/plumefield-render"
runs="${RUNS:-3}"
read -r -a sides <<<"${SIDES:-1024 2048}"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

# A DEM of SIDE² cells of 30 m in UTM, from the coastal relief of tools/make_dem.py.
make_dem() {
  local side="$1" out="$2"
  /usr/bin/python3 "$here/../tools/make_dem.py" "$scratch/geographic.tif" "$side" >/dev/null
  gdal_translate -q -a_srs EPSG:32633 -a_ullr 500000 5300000 $((500000 + 30 * side)) \
    $((5300000 - 30 * side)) "$scratch/geographic.tif" "$out"
}

saga=(saga_cmd -f=q)
threads=()
if [[ -n "${CORES:-}" ]]; then
  saga+=("-c=$CORES")
  threads=(--threads "$CORES")
fi
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) cores; cores each: ${CORES:-all}"

rose=0
"$render" --help | grep -q -- '--directions' && rose=1

for i in "${!sides[@]}"; do
  side="${sides[$i]}"
  dem="$scratch/dem-$side.tif"
  make_dem "$side" "$dem"
  commands=(
    -n "saga wind effect" "${saga[*]} ta_morphometry 15 -DEM $dem -EFFECT $scratch/effect.sdat -DIR_CONST 135"
    -n "plumefield 135" "$render ${threads[*]} --passes 12 --depth float $dem $scratch/field.tif"
  )
  if ((i == 0)) && [[ "${EXPOSITION:-1}" != 0 ]]; then
    commands+=(-n "saga wind exposition" "${saga[*]} ta_morphometry 27 -DEM $dem -EXPOSITION $scratch/exposition.sdat -STEP 15 -MAXDIST 31")
    ((rose)) && commands+=(-n "plumefield rose" "$render ${threads[*]} --passes 12 --depth float --directions 0:345:15 $dem $scratch/rose.tif")
  fi
  hyperfine -N -r "$runs" --export-json "$scratch/times-$side.json" "${commands[@]}" \
    >/dev/null
  /usr/bin/python3 - "$scratch/times-$side.json" "$side" <<'EOF'
import json, sys
times = {r["command"]: r["median"] for r in json.load(open(sys.argv[1]))["results"]}
side = sys.argv[2]
saga, ours = times["saga wind effect"], times["plumefield 135"]
print(f"{side}x{side} int16 DEM of 30 m cells, 12 passes, float GeoTIFF out, medians:")
print(f"  one direction: SAGA Wind Effect {saga:7.2f} s, plumefield {ours:6.3f} s: {saga / ours:5.1f}x")
if "saga wind exposition" in times:
    exposition = times["saga wind exposition"]
    line = f"  24 directions: SAGA Wind Exposition {exposition:7.2f} s"
    if "plumefield rose" in times:
        rose = times["plumefield rose"]
        line += f", plumefield rose {rose:6.3f} s: {exposition / rose:5.1f}x"
        line += f" (the rose against one direction: {rose / ours:.2f}x)"
    print(line)
EOF
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
