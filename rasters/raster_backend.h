// The table of functions plumefield-gdal.so gives the programs (rasters/raster.cpp loads it; the
// module's rasters/raster_gdal.cpp fills it). Both sides are built together, from this one header.
#pragma once

#include "rasters/raster.h"

struct RasterBackend {
  int version;                        // kRasterBackendVersion of the module's build
  void (*set_up)(bool owns_process);  // once, before any other call
  RasterOpen (*open_raster)(const RasterRequest& request);
  void (*close_raster)(RasterFile* file);
  std::string (*read_rows)(RasterFile& file, int64_t first_row, int64_t rows, int64_t first_column,
                           int64_t width, int threads, double* out);
  GeoProfile (*read_geo_profile)(const std::string& picture);
  std::string (*write_geotiff)(int fd, bool seekable, const GeoTiffLayout& layout,
                               const GeoProfile& profile, const TextItems& items, int threads,
                               const GeoTiffRowSource& rows, const CopyProgress& copied,
                               const LateItems& late);
  CreationRefusal (*check_geotiff)(const GeoTiffLayout& layout);
  std::string (*pam_xml)(const GeoProfile& profile, std::string& xml);
  int64_t (*cache_bytes)();
};

inline constexpr int kRasterBackendVersion = 7;
inline constexpr const char* kRasterBackendSymbol = "PlumefieldRasterBackend";
inline constexpr const char* kRasterModuleName = "plumefield-gdal.so";

extern "C" const RasterBackend* PlumefieldRasterBackend();
