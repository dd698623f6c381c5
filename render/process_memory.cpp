#include "render/process_memory.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>

#include "rasters/raster.h"
#include "render/field_memory.h"

namespace {

// What the libraries take of the heap while a map is worked on, beside its data: zlib's and
// libpng's buffers, FFTW's plans, PROJ's database for a CRS, GDAL's tile buffers. Measured: a
// 1×1 GeoTIFF written takes 2 MiB beyond what is mapped as the run starts, a 4000×3000 DEM at 9
// passes on one thread 20 MiB beyond that and its field.
constexpr double kLibrariesHeap = 16.0 * (1 << 20);

int64_t StackBytes() {
  pthread_attr_t attributes;
  size_t stack = size_t{8} << 20, guard = 4096;
  if (pthread_getattr_default_np(&attributes) == 0) {
    pthread_attr_getstacksize(&attributes, &stack);
    pthread_attr_getguardsize(&attributes, &guard);
    pthread_attr_destroy(&attributes);
  }
  return static_cast<int64_t>(stack + guard);
}

}  // namespace

int64_t AddressSpaceInUse() {
  std::ifstream statm("/proc/self/statm");
  int64_t pages = 0;
  statm >> pages;
  return pages * static_cast<int64_t>(sysconf(_SC_PAGESIZE));
}

bool AddressSpaceLimited() {
  return MemoryLimit() < MachineMemory();
}

int64_t ThreadBytes() {
  return StackBytes() + ThreadHeapBytes();
}

double AddressSpaceOfTheRun() {
  return AddressSpaceLimited() ? static_cast<double>(AddressSpaceInUse()) : 0.0;
}

double AddressSpaceOfGdal(bool& counted) {
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  RastersAvailable();
  if (counted || !AddressSpaceLimited()) return 0.0;
  counted = true;
  return static_cast<double>(RastersMappedBytes());
}

double BytesBesideTheField(const MapNeeds& needs) {
  // GDAL keeps a raster's blocks as it reads them and a GeoTIFF's until it writes them: at most
  // its cache, about four bytes a cell.
  const double cache =
      needs.gdal ? std::min(static_cast<double>(RasterCacheBytes()), 4.0 * needs.cells) : 0.0;
  if (!AddressSpaceLimited()) return cache;
  // The passes' threads are the field's (FieldPassBytes); GDAL's own take what is left
  // (GdalThreadsThatFit).
  return cache + kLibrariesHeap;
}

double GdalThreadBytes(int threads) {
  if (!AddressSpaceLimited()) return 0.0;
  // Each keeps a block or two of its own beside its stack and heap.
  return static_cast<double>(threads) * (static_cast<double>(ThreadBytes()) + 2.0 * (1 << 20));
}

int GdalThreadsThatFit(int wanted, double beside) {
  if (wanted <= 1 || !AddressSpaceLimited()) return std::max(1, wanted);
  const double each = GdalThreadBytes(1);
  const double room =
      static_cast<double>(MemoryLimit() - AddressSpaceInUse()) - kLibrariesHeap - beside;
  const double fit = room / each;
  return fit >= 2.0 ? std::min(wanted, static_cast<int>(fit)) : 1;
}
