// A field written as the renderer's outputs: PNG (grey levels, or colour through the field's
// ramp, 8 or 16 bits) or GeoTIFF (grey levels, colour, or the accumulator's own values), placed
// where the map lies, with no data where the map has none, and with the output's record of how it
// was made. A PNG of a georeferenced map gets its world file and CRS beside it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "field/grid.h"
#include "outputs/output_file.h"
#include "outputs/picture_file.h"
#include "rasters/raster.h"

struct OutputForm {
  std::string depth = "8";                    // "8", "16" or "float"
  bool colour = false;                        // RGB through the ramp (8 bits)
  bool tiff = false;                          // a TIFF, as the output's name says; else a PNG
  bool plain_tiff = false;                    // uncompressed strips instead of DEFLATE tiles
  std::string format = "GTiff";               // a TIFF's: "GTiff", or "COG" (cloud-optimised)
  std::vector<std::string> creation_options;  // GDAL's, NAME=VALUE, over the defaults
  // 8 and 16 bits: the cells without data take this level, the output's no-data value, instead
  // of a mask or alpha.
  bool has_no_data_level = false;
  int no_data_level = 0;
};

// The level a sample of a cell with data takes when its own would be the output's no-data level:
// the next one up, or down from the top (`top`, the depth's largest level), as GDAL's utilities
// make room for a no-data value; every other level as it is.
int LevelOffNoData(int level, int no_data, int top);

// What GDAL refuses of a GeoTIFF output's creation options, checked before any work for every
// layout the form may write (with and without cells lacking data): empty, or the refusal.
CreationRefusal CheckTiffCreation(const OutputForm& form);

// The range pictures are normalised over: 0 and every cell that holds data.
struct FieldRange {
  double low = 0.0, high = 0.0;
};
FieldRange OutputRange(const Grid& accumulator, const std::vector<bool>& no_data);

// Where the field lies and which of its cells hold no data (indexed like the grid's cells; empty
// when all do).
struct FieldPlace {
  const std::vector<bool>& no_data;
  const GeoProfile& profile;
};

// Whether an output would replace one of the maps, which are never overwritten.
using IsInput = std::function<bool(const OutputTarget& target)>;

// Hears of the rows as they are made, a block at a time: the share done, 0 to 1. False stops the
// writing: the output fails and is not put in place.
using RowsDone = std::function<bool(double done)>;

// A field's values a block of rows at a time: read(first, count, values) fills rows first …
// first + count − 1, `width` values each, top row first, NaN where a cell holds no data (the
// field's own values are never NaN). The rows are asked for in any order.
struct FieldRowsSource {
  int64_t width = 0, height = 0;
  bool has_no_data = false;  // some cells hold no data: the output marks them
  std::function<void(int64_t first, int64_t count, double* values)> read;
  // A GeoTIFF's record as it stands once every row has been read, where it depends on them (a
  // field computed block by block as it is written knows its range only then); empty: the
  // record given.
  LateItems late_record;
};

// The rows of a whole grid, no data where `no_data` says (indexed like its cells, or empty).
// Holds references to both.
FieldRowsSource RowsOfGrid(const Grid& grid, const std::vector<bool>& no_data);

// Writes one output from its rows, and the files beside a PNG. Returns an empty string, or what
// failed (a file beside the picture named in it).
std::string WriteFieldRows(const OutputTarget& target, const FieldRowsSource& source,
                           const OutputForm& form, const FieldRange& range,
                           const GeoProfile& profile, const TextItems& record, int threads,
                           const IsInput& is_input, const RowsDone& rows_done = {});

// The same of a whole grid.
std::string WriteFieldOutput(const OutputTarget& target, const Grid& accumulator,
                             const OutputForm& form, const FieldRange& range,
                             const FieldPlace& place, const TextItems& record, int threads,
                             const IsInput& is_input, const RowsDone& rows_done = {});

// The world file GIS tools look for beside a picture: out.png → out.pgw; a name without an
// extension takes .wld.
std::string WorldFileName(const std::string& picture);
