# Shared by scripts/run and scripts/test: installs missing Debian packages and builds into build/.
# Sourced, not run.

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build"

RUN_PACKAGES=(cmake g++ make pkg-config libsdl2-dev libepoxy-dev libgl1-mesa-dri libpng-dev
  libjpeg-dev libfftw3-dev libtiff-dev libgdal-dev)
# clang and its runtime libraries build the image loader's fuzzer; gcc brings its own sanitizers.
# valgrind checks that the loader reads no uninitialised memory.
TEST_PACKAGES=(libgtest-dev xvfb xdotool imagemagick libx11-dev libxtst-dev libxdamage-dev clang
  libclang-rt-14-dev valgrind)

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
