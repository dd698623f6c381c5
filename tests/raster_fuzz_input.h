// One input of the raster fuzzer, shared with the replay test: its first byte picks the file's
// name, and so what GDAL takes it for (a GeoTIFF, an SRTM tile, an ESRI ASCII grid, a VRT, a
// zipped tile); the rest is the file. It is read as the renderer reads a map, as elevations, and
// what comes of it is checked: heights where there is data, NaN and a no-data mark where there is
// none, or a refusal with its reason. Anything else aborts.
#pragma once

#include <cstdint>
#include <span>
#include <string>

// The names the first byte picks from, in order.
inline constexpr const char* kFuzzedRasterNames[] = {"map.tif", "N00E000.hgt", "map.asc", "map.vrt",
                                                     "N00E000.hgt.zip"};

// The field read is at most the raster's top-left side × side, as --size reads it: a header may
// declare any size, and the renderer's memory check (not part of this path) refuses what the
// machine cannot hold.
inline constexpr int64_t kFuzzedFieldSide = 256;

// Returns an empty string when heights were read, else the reason the raster was refused.
std::string ReadFuzzedRaster(std::span<const uint8_t> input);
