#include "rasters/raster.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "rasters/raster_backend.h"

namespace {

struct Module {
  std::once_flag once;
  std::string path;  // empty: beside the running program
  bool owns_process = false;
  std::atomic<bool> tried{false};
  int64_t mapped = 0;
  const RasterBackend* backend = nullptr;
  std::string why_not;
};

Module& TheModule() {
  static Module* module = new Module;  // never unloaded: GDAL's threads may outlive main
  return *module;
}

std::string BesideTheProgram() {
  std::error_code failed;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", failed);
  return failed ? kRasterModuleName : (program.parent_path() / kRasterModuleName).string();
}

// The address space the process has mapped.
int64_t MappedBytes() {
  FILE* statm = std::fopen("/proc/self/statm", "r");
  long pages = 0;
  if (statm) {
    if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
    std::fclose(statm);
  }
  return static_cast<int64_t>(pages) * sysconf(_SC_PAGESIZE);
}

const RasterBackend* Backend() {
  Module& module = TheModule();
  std::call_once(module.once, [&module] {
    module.tried = true;
    const std::string path = module.path.empty() ? BesideTheProgram() : module.path;
    const int64_t before = MappedBytes();
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    module.mapped = MappedBytes() - before;
    if (!handle) {
      const char* error = dlerror();
      module.why_not = "rasters are read through GDAL, whose module " + path +
                       " cannot be loaded (" + (error ? error : "unknown reason") + ")";
      return;
    }
    using Entry = const RasterBackend* (*)();
    auto entry = reinterpret_cast<Entry>(dlsym(handle, kRasterBackendSymbol));
    const RasterBackend* backend = entry ? entry() : nullptr;
    if (!backend || backend->version != kRasterBackendVersion) {
      module.why_not = "the GDAL module " + path + " belongs to another build of the program";
      return;
    }
    backend->set_up(module.owns_process);
    module.backend = backend;
  });
  return module.backend;
}

}  // namespace

void SetRasterModulePath(const std::string& path) {
  TheModule().path = path;
}

void SetRastersOwnTheProcess() {
  TheModule().owns_process = true;
}

bool RastersLoaded() {
  return TheModule().tried;
}

int64_t RastersMappedBytes() {
  Module& module = TheModule();
  return module.tried ? module.mapped : 0;
}

int64_t RasterCacheBytes() {
  const RasterBackend* backend = TheModule().backend;
  return backend ? backend->cache_bytes() : 0;
}

bool RastersAvailable(std::string* why) {
  const bool available = Backend() != nullptr;
  if (!available && why) *why = TheModule().why_not;
  return available;
}

void RasterFileDeleter::operator()(RasterFile* file) const {
  if (file) Backend()->close_raster(file);
}

RasterOpen OpenRaster(const RasterRequest& request) {
  const RasterBackend* backend = Backend();
  if (!backend) {
    RasterOpen refused;
    refused.error = TheModule().why_not;
    return refused;
  }
  return backend->open_raster(request);
}

std::string ReadRasterRows(RasterFile& file, int64_t first_row, int64_t rows, int64_t first_column,
                           int64_t width, int threads, double* out) {
  return Backend()->read_rows(file, first_row, rows, first_column, width, threads, out);
}

GeoProfile ReadGeoProfile(const std::string& picture) {
  const RasterBackend* backend = Backend();
  return backend ? backend->read_geo_profile(picture) : GeoProfile{};
}

std::string WriteGeoTiff(int fd, bool seekable, const GeoTiffLayout& layout,
                         const GeoProfile& profile, const TextItems& items, int threads,
                         const GeoTiffRowSource& rows, const CopyProgress& copied,
                         const LateItems& late) {
  const RasterBackend* backend = Backend();
  if (!backend) return TheModule().why_not;
  return backend->write_geotiff(fd, seekable, layout, profile, items, threads, rows, copied, late);
}

CreationRefusal CheckGeoTiffCreation(const GeoTiffLayout& layout) {
  const RasterBackend* backend = Backend();
  return backend ? backend->check_geotiff(layout) : CreationRefusal{};
}

std::string PamXml(const GeoProfile& profile, std::string& xml) {
  const RasterBackend* backend = Backend();
  if (!backend) return TheModule().why_not;
  return backend->pam_xml(profile, xml);
}

std::string WorldFileText(const GeoProfile& profile) {
  const auto& t = profile.geotransform;
  // A world file places the centre of the top-left cell; GDAL's geotransform its corner.
  const double lines[6] = {
      t[1], t[4], t[2], t[5], t[0] + 0.5 * t[1] + 0.5 * t[2], t[3] + 0.5 * t[4] + 0.5 * t[5]};
  std::string text;
  for (double value : lines) {
    char line[40];
    std::snprintf(line, sizeof line, "%.17g\n", value);
    text += line;
  }
  return text;
}
