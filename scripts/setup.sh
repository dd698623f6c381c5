# Shared by scripts/run and scripts/test: installs missing Debian packages and builds into build/.
# Sourced, not run.

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build"

# python3-dev, python3-pybind11 and python3-numpy build the Python module for Debian's python3;
# Open MPI and FFTW's MPI transforms the renderer across processes (plumefield-render-mpi).
RUN_PACKAGES=(cmake g++ make pkg-config libcli11-dev libsdl2-dev libepoxy-dev libx11-dev libgl1-mesa-dri libpng-dev
  libjpeg-dev libfftw3-dev libgdal-dev python3-dev python3-pybind11 python3-numpy
  openmpi-bin libopenmpi-dev libfftw3-mpi-dev)
# Debian's QGIS and its Python: the plug-in's home (scripts/install-qgis-plugin) and its tests.
QGIS_PACKAGES=(qgis python3-qgis)
# clang and its runtime libraries build the image loader's fuzzer; gcc brings its own sanitizers.
# valgrind checks that the loader reads no uninitialised memory. The Python module's tests run with
# pytest, and check it against scipy, rasterio and Pillow (matplotlib draws the README's figure),
# and on DataArrays through xarray, rioxarray and dask, which the module's users need not have.
TEST_PACKAGES=(libgtest-dev xvfb xdotool imagemagick libx11-dev libxtst-dev libxdamage-dev clang
  libclang-rt-14-dev valgrind python3-pytest python3-scipy python3-rasterio python3-matplotlib
  python3-pil python3-xarray python3-rioxarray python3-dask "${QGIS_PACKAGES[@]}")

install_missing() {
  local missing=() package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$package")
  done
  ((${#missing[@]})) || return 0
  local sudo=()
  [[ $(id -u) -eq 0 ]] || sudo=(sudo)
  echo "Installing ${missing[*]}"
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}"
}

build() {
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release "$@"
  cmake --build "$BUILD" -j"$(nproc)"
}

# The Python module installed for the python3 it was built for (Debian's /usr/bin/python3 unless
# the build was told otherwise), so that `import plumefield` works from any folder: into that
# python3's site-packages under /usr/local as root, else into the user's own site-packages.
# Debian's python3 refuses `pip install` into the system, so the build installs it itself.
install_python_module() {
  local python
  python="$(sed -n 's/^Python_EXECUTABLE:[A-Z]*=//p' "$BUILD/CMakeCache.txt")"
  if [[ -z $python || ! -f "$BUILD/python/plumefield/__init__.py" ]]; then
    echo "The Python module was not built (no python3 with its headers and pybind11)"
    return 1
  fi
  local site
  if [[ $(id -u) -eq 0 ]]; then
    site="$("$python" -c 'import sysconfig; print(sysconfig.get_path("platlib"))')"
  else
    site="$("$python" -m site --user-site)"
  fi
  cmake --install "$BUILD" --component python --prefix "$site" >/dev/null &&
    echo "The Python module plumefield is in $site/plumefield, for $python"
}
