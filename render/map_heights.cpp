#include "render/map_heights.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "field/field_memory.h"
#include "field/thread_pool.h"
#include "field/transform_splat.h"
#include "maps/field_pictures.h"
#include "maps/load_map.h"
#include "render/process_memory.h"

namespace {

std::string Dimensions(int64_t width, int64_t height) {
  return std::to_string(width) + "\u00d7" + std::to_string(height);
}

// The first bytes of a regular, non-empty file; false for anything else, whose reason the
// picture loader gives in its own words.
bool ReadHead(const std::string& path, std::vector<uint8_t>& head) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size == 0) return false;
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  head.resize(64);
  ssize_t got;
  do {
    got = read(fd, head.data(), head.size());
  } while (got < 0 && errno == EINTR);
  close(fd);
  if (got <= 0) return false;
  head.resize(static_cast<size_t>(got));
  return true;
}

bool Exists(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

// Whether a file beside the picture may place it (a world file or GDAL's .aux.xml): only then is
// GDAL loaded for a picture read by its blue channel.
bool MayBeGeoreferenced(const std::string& path) {
  if (Exists(path + ".aux.xml")) return true;
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  const std::string stem = path.substr(0, dot + 1), extension = path.substr(dot + 1);
  if (extension.empty()) return false;
  for (const std::string& world :
       {std::string("wld"), extension.substr(0, 1) + extension.back() + "w", extension + "w"}) {
    std::string upper = world;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (Exists(stem + world) || Exists(stem + upper)) return true;
  }
  return false;
}

std::string TooSmall(const char* what, int64_t width, int64_t height, int64_t min_side) {
  return std::string("the ") + what + " is " + Dimensions(width, height) +
         ", it must be at least " + Dimensions(min_side, min_side);
}

std::string OpenThroughGdal(const std::string& path, RasterKind kind, const MapReading& reading,
                            int64_t min_side, OpenedMap& map) {
  map.raster = OpenRaster(RasterRequest{path, kind, reading.band});
  if (!map.raster.file) return map.raster.error;
  map.elevation = true;
  map.width = map.raster.width;
  map.height = map.raster.height;
  map.profile = map.raster.profile;
  if (map.width < min_side || map.height < min_side) {
    const char* what = kind == RasterKind::kPicture ? "picture" : "raster";
    return TooSmall(what, map.width, map.height, min_side);
  }
  return {};
}

// Every cell of the grid, elevations to heights, on up to `threads` threads. Elevations that are
// all whole numbers within a moderate span (every int16 or uint16 DEM, and most others) take
// their heights from a table of the values between the lowest and the highest, each worked out
// by the same rule: one power a value instead of one a cell, and the same heights.
void ToHeights(Grid& grid, double zmin, double zmax, const ElevationRule& rule, int threads,
               double lowest, double highest) {
  const size_t cells = grid.cells.size();
  std::vector<double> table;
  if (highest - lowest < double{1 << 20} && lowest == std::floor(lowest) &&
      std::all_of(grid.cells.begin(), grid.cells.end(),
                  [](double z) { return std::isnan(z) || z == std::floor(z); })) {
    table.resize(static_cast<size_t>(highest - lowest) + 1);
    for (size_t i = 0; i < table.size(); ++i) {
      table[i] = HeightOfElevation(lowest + static_cast<double>(i), zmin, zmax, rule);
    }
  }
  const int64_t parts = std::clamp<int64_t>(threads, 1, static_cast<int64_t>(cells / 65536 + 1));
  InParallel(
      0, static_cast<int64_t>(cells), static_cast<int>(parts), [&](int64_t begin, int64_t end) {
        for (size_t i = static_cast<size_t>(begin); i < static_cast<size_t>(end); ++i) {
          const double z = grid.cells[i];
          grid.cells[i] = table.empty() || std::isnan(z) ? HeightOfElevation(z, zmin, zmax, rule)
                                                         : table[static_cast<size_t>(z - lowest)];
        }
      });
}

// The elevations of the map's columns into `grid` (width × the field's height).
std::string ReadElevationColumns(OpenedMap& map, int64_t first_column, int64_t first_row,
                                 bool keep_open, int threads, Grid& grid,
                                 const RowsRead& rows_read) {
  const int64_t width = grid.width, height = grid.height;
  // Whole rows of the raster's blocks, about 8 MiB of them at a time.
  const int64_t block = map.raster.block_rows;
  int64_t rows = std::max<int64_t>(1, (int64_t{1} << 20) / std::max<int64_t>(1, width));
  rows = std::min(height, std::max(block, rows / block * block));
  std::vector<double> values(static_cast<size_t>(rows * width));
  constexpr int64_t kTile = 32;  // neither the row-major rows nor the x-major grid walked across
  for (int64_t y0 = 0; y0 < height && width > 0; y0 += rows) {
    const int64_t count = std::min(rows, height - y0);
    if (rows_read && !rows_read(static_cast<double>(y0) / static_cast<double>(height))) {
      return "the run was stopped";
    }
    const std::string error = ReadRasterRows(*map.raster.file, first_row + y0, count, first_column,
                                             width, GdalThreadsThatFit(threads), values.data());
    if (!error.empty()) return error;
    for (int64_t x0 = 0; x0 < width; x0 += kTile) {
      for (int64_t r0 = 0; r0 < count; r0 += kTile) {
        for (int64_t x = x0; x < std::min(x0 + kTile, width); ++x) {
          double* column = &grid.at(x, y0);
          for (int64_t r = r0; r < std::min(r0 + kTile, count); ++r) {
            column[r] = values[static_cast<size_t>(r * width + x)];
          }
        }
      }
    }
  }
  if (!keep_open) map.raster.file.reset();
  return {};
}

// The elevations, read, become heights by the rule over the range of every cell that holds a
// value (on every process that shares the field).
std::string ElevationsToMapHeights(const OpenedMap& map, FieldSize size, const MapReading& reading,
                                   int threads, bool has, double lowest, double highest, Grid grid,
                                   MapHeights& out) {
  if (!has) {
    return size.width == map.width && size.height == map.height
               ? "no cell holds a value: every one is no data"
               : "no cell of its top-left " + Dimensions(size.width, size.height) +
                     " holds a value: every one is no data";
  }
  const double zmin = reading.rule.has_range ? reading.rule.low : lowest;
  const double zmax = reading.rule.has_range ? reading.rule.high : highest;
  ToHeights(grid, zmin, zmax, reading.rule, threads, lowest, highest);
  if (std::any_of(grid.cells.begin(), grid.cells.end(), [](double h) { return std::isnan(h); })) {
    out.no_data.resize(grid.cells.size());
    for (size_t i = 0; i < grid.cells.size(); ++i) out.no_data[i] = std::isnan(grid.cells[i]);
  }
  out.heights = std::move(grid);
  out.facts = HeightsFacts{
      true, map.raster.band, zmin, zmax, reading.rule.has_sea_level, reading.rule.sea_level};
  return {};
}

}  // namespace

void PictureHeights(Image& picture, Grid& heights, int64_t first_column) {
  GridFromImage(picture, heights, first_column);
  ReshapeHeights(heights);
}

std::string ReadShownMap(const std::string& path, FieldSize size, ShownMap& map) {
  map = ShownMap{};
  const MapReading reading;  // by kind, the default elevation rule
  OpenedMap opened;
  std::string error = OpenMap(path, reading, std::max(size.width, size.height), opened);
  if (!error.empty()) return error;
  map.elevation = opened.elevation;
  map.profile = opened.profile;
  if (!opened.elevation) {
    map.heights = MakeGrid(size.width, size.height);
    PictureHeights(*opened.picture.image, map.heights);
    map.picture = std::move(opened.picture.image);
    return {};
  }
  MapHeights heights;
  error = ReadMapHeights(opened, size, reading, DefaultTransformThreads(), heights);
  if (!error.empty()) return error;
  map.picture = HeightsPicture(heights.heights);
  map.heights = std::move(heights.heights);
  return {};
}

std::string OpenMap(const std::string& path, const MapReading& reading, int64_t min_side,
                    OpenedMap& map) {
  map = OpenedMap{};
  map.path = path;
  if (AbsolutePath(path).rfind("/vsi", 0) == 0) {
    return "it names one of GDAL's virtual file systems (network, archives, streams), not a "
           "file: give the path of a local file";
  }
  std::vector<uint8_t> head;
  const PictureKind kind = ReadHead(path, head) ? PictureKindOf(head) : PictureKind::kNone;
  // An empty head: the loader says what is wrong with the file.
  const bool signed_picture =
      head.empty() || (kind != PictureKind::kNone && kind != PictureKind::kTga);
  std::string gdal_missing;
  if (!signed_picture && RastersAvailable(&gdal_missing)) {
    // TGA has no signature: a raster that happens to pass for one (a raw .hgt tile) is a raster.
    const std::string error = OpenThroughGdal(path, RasterKind::kRaster, reading, min_side, map);
    if (map.raster.recognised) {
      if (!error.empty()) return error;
      if (reading.heights == HeightsSource::kBlue) {
        return "it is a raster (" + map.raster.driver +
               "), not a picture: --heights blue reads the blue channel of PNG, JPEG, BMP and "
               "TGA pictures";
      }
      return {};
    }
    if (kind != PictureKind::kTga) {
      return "it is neither a picture this program reads (PNG, JPEG, BMP or TGA) nor a raster "
             "GDAL reads";
    }
    map = OpenedMap{};
    map.path = path;
  } else if (!signed_picture && kind != PictureKind::kTga) {
    return gdal_missing;
  }
  if (reading.heights == HeightsSource::kElevation) {
    return OpenThroughGdal(path, RasterKind::kPicture, reading, min_side, map);
  }
  if (reading.shapes_elevations) {
    return "it is a picture, whose heights are its blue channel: --band, --range and --sea-level "
           "shape elevations, which --heights elevation reads from a picture at its full depth";
  }
  map.picture = LoadMapFile(path, min_side, min_side);
  if (!map.picture.image) return map.picture.error;
  map.width = map.picture.image->frame.width;
  map.height = map.picture.image->frame.height;
  if (MayBeGeoreferenced(path)) map.profile = ReadGeoProfile(path);
  return {};
}

std::string ReadMapHeights(OpenedMap& map, FieldSize size, const MapReading& reading, int threads,
                           MapHeights& out, const HeightColumns& columns,
                           const RowsRead& rows_read) {
  out = MapHeights{};
  const int64_t width = columns.count < 0 ? size.width : columns.count;
  // The processes that share a field agree on the elevations' range once, whatever happens on
  // each: a process that failed takes part with nothing, and its reason comes out after.
  std::string error;
  bool has = false;
  double lowest = 0.0, highest = 0.0;
  Grid grid;
  try {
    grid = MakeGrid(width, size.height);
    if (map.elevation) {
      error = ReadElevationColumns(map, columns.first, columns.first_row, columns.keep_open,
                                   threads, grid, rows_read);
      if (error.empty()) has = ValidRange(grid, lowest, highest);
    } else {
      PictureHeights(*map.picture.image, grid, columns.first);
      map.picture.image.reset();
    }
  } catch (const std::bad_alloc&) {
    error = NotEnoughMemoryLine(size);
  }
  if (columns.agree_range) columns.agree_range(has, lowest, highest);
  if (!error.empty()) return error;
  if (!map.elevation) {
    out.heights = std::move(grid);
    return {};
  }
  return ElevationsToMapHeights(map, size, reading, threads, has, lowest, highest, std::move(grid),
                                out);
}
