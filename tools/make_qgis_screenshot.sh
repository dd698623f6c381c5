#!/usr/bin/env bash
# Makes docs/qgis-toolbox.png: QGIS's desktop under Xvfb with the plug-in installed in a profile of
# its own, a coastal DEM (tools/make_dem.py) and its field made by plumefield:field through
# qgis_process, and the Processing toolbox open on the provider (tools/qgis_toolbox_screenshot.py).
#
#     tools/make_qgis_screenshot.sh [BUILD]     # BUILD defaults to build/, its Python module used
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$(cd "${1:-$ROOT/build}" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

export PYTHONPATH="$BUILD/python" QGIS_CUSTOM_CONFIG_PATH="$work"
plugins="$work/profiles/default/python/plugins"
mkdir -p "$plugins"
cp -R "$ROOT/qgis/plumefield_provider" "$plugins/"
QT_QPA_PLATFORM=offscreen qgis_process.bin plugins enable plumefield_provider >/dev/null 2>&1

/usr/bin/python3 "$ROOT/tools/make_dem.py" "$work/coast.tif" 1201
QT_QPA_PLATFORM=offscreen qgis_process.bin run plumefield:field -- INPUT="$work/coast.tif" \
  PASSES=12 SEA_LEVEL=0 OUTPUT_KIND=colour OUTPUT="$work/field.tif" >/dev/null 2>&1

PLUMEFIELD_SCREENSHOT="$ROOT/docs/qgis-toolbox.png" xvfb-run -a -s "-screen 0 1400x860x24" \
  qgis --profiles-path "$work" --nologo --noversioncheck --hide-browser \
  --code "$ROOT/tools/qgis_toolbox_screenshot.py" "$work/coast.tif" "$work/field.tif" \
  >/dev/null 2>&1
echo "docs/qgis-toolbox.png: $(identify -format '%wx%h' "$ROOT/docs/qgis-toolbox.png")"
