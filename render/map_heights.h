// A map's heights for the renderer: a picture's blue channel exactly as the window reads it, or
// elevations read through GDAL (any raster, or a picture at its full depth) and turned into
// heights by the elevation rules (field/heights.h). Cells without data become NaN heights, which
// add nothing, and are remembered so that the outputs leave them without data too.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "field/grid.h"
#include "field/heights.h"
#include "field/plume.h"
#include "maps/image.h"
#include "rasters/raster.h"

enum class HeightsSource {
  kByKind,     // pictures by their blue channel, other rasters as elevations
  kBlue,       // pictures only
  kElevation,  // every map, a picture at its full depth
};

struct MapReading {
  HeightsSource heights = HeightsSource::kByKind;
  int band = 0;  // 0: band 1 of a raster, the blue band of a picture
  ElevationRule rule;
  bool shapes_elevations = false;  // --band, --range or --sea-level was given
};

// How the heights were made, for the outputs' record.
struct HeightsFacts {
  bool elevation = false;     // else a picture's blue levels k / 255
  int band = 0;               // the band read, for elevations
  double zmin = 0, zmax = 0;  // the elevations that became levels 0 and 1
  bool has_sea_level = false;
  double sea_level = 0;
};

// A map opened far enough to know its size and where it lies.
struct OpenedMap {
  std::string path;
  bool elevation = false;  // read through GDAL
  ImageLoad picture;       // a picture read by its blue channel, decoded whole
  RasterOpen raster;       // or a raster, or a picture at its full depth, not yet read
  int64_t width = 0, height = 0;
  GeoProfile profile;
};

// Opens the map, which must be at least min_side × min_side. Empty string, or the reason.
std::string OpenMap(const std::string& path, const MapReading& reading, int64_t min_side,
                    OpenedMap& map);

struct MapHeights {
  Grid heights;               // reshaped, NaN where the map has no data
  std::vector<bool> no_data;  // indexed like the grid's cells; empty when every cell has data
  HeightsFacts facts;
};

// The columns of the field one process reads, when several share it: its heights are those of the
// map's columns first … first + count − 1 of the field, and the processes agree on the range of
// the elevations over all their cells through `agree_range`, which widens (has, low, high) — has:
// whether any cell holds a value — to cover every process's cells. By default one process reads
// every column.
struct HeightColumns {
  int64_t first = 0, count = -1;  // −1: every column of the field
  std::function<void(bool& has, double& low, double& high)> agree_range;
  // A block of a field read in blocks: its rows first_row … first_row + size.height − 1 of the
  // map (size being the block's), the raster left open for the next block.
  int64_t first_row = 0;
  bool keep_open = false;
};

// Hears of a raster's rows as they are read, a block at a time: the share read, 0 to 1. False
// stops the reading.
using RowsRead = std::function<bool(double done)>;

// The heights of the map's top-left size.width × size.height (or of those columns of it), the
// map's own memory freed as soon as it has been read. Empty string, or the reason. Throws
// std::bad_alloc.
std::string ReadMapHeights(OpenedMap& map, FieldSize size, const MapReading& reading, int threads,
                           MapHeights& out, const HeightColumns& columns = {},
                           const RowsRead& rows_read = {});

// A picture's heights as the window and the renderer read them: the blue channel of its
// heights.width × heights.height from column `first_column`, after the mask rule, reshaped.
void PictureHeights(Image& picture, Grid& heights, int64_t first_column = 0);

// The map the window shows, read as the renderer reads a map by default: a picture by its blue
// channel (kept for showing), or any other raster by its elevations under the default rule (shown
// as the grey picture of its heights, HeightsPicture). Either must be at least size.width ×
// size.height; the heights are those of its top-left size. Empty string, or the reason (the
// loader's or the renderer's words). Throws std::bad_alloc.
struct ShownMap {
  std::unique_ptr<Image> picture;
  Grid heights;
  bool elevation = false;  // read through GDAL
  GeoProfile profile;      // where it lies, for a raster that says so
};
std::string ReadShownMap(const std::string& path, FieldSize size, ShownMap& map);
