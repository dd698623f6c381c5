// Elevation rasters in and georeferenced pictures out, through GDAL.
//
// GDAL lives in a module of its own, plumefield-gdal.so beside the programs, loaded the first
// time a raster is met: loading GDAL and the hundred libraries behind it takes a tenth of a
// second, which a picture never pays. Without the module every call below says so.
//
// Implements:
//  - OpenRaster: a local raster file, opened read-only. GDAL reads files only: a name GDAL would
//    take for something else (/vsicurl/ and every other /vsi name) is refused, and so are files
//    that are not regular (a pipe would hang the read), the map's and those beside it; a VRT's
//    sources are held to the same rules before GDAL opens it (archives of local files allowed),
//    every file an open dataset uses after, and no VRT runs code. GDAL's drivers of web services
//    and databases are not offered. None of it changes GDAL's state for the rest of the process.
//  - ReadRasterRows: rows of the band as 64-bit values, scale and offset applied, NaN where the
//    band has no data (its no-data value, NaN, outside its mask, or an infinite value).
//  - ReadGeoProfile: where GDAL places a picture (its world file, its .aux.xml).
//  - WriteGeoTiff: a GeoTIFF, DEFLATE-compressed and tiled (or plain strips), or a cloud-optimised
//    one (GDAL's COG driver, copying a dataset made in memory), with the map's georeferencing and
//    the output's record in its GDAL metadata, and GDAL's creation options over those defaults.
//  - CheckGeoTiffCreation: whether GDAL takes a GeoTIFF's creation options, before any work.
//  - PamXml and WorldFileText: what goes beside a PNG so that GIS tools place it.
//
// GDAL's own messages never reach the terminal: a failure comes back as one line, GDAL's
// reason for it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rasters/text_items.h"

// A ground control point: the cell position (pixel, line, from the top-left corner) of a point
// whose place in the GCPs' CRS is known.
struct GroundControlPoint {
  std::string id, info;
  double pixel = 0, line = 0;
  double x = 0, y = 0, z = 0;
};

// What a cell of a raster in a geographic CRS measures on the ground at the raster's centre, in
// metres: `across` one column step, `down` one row step; `latitude` in degrees, north positive.
struct GroundCell {
  bool known = false;  // only for a geographic CRS with a geotransform
  double across = 0, down = 0, latitude = 0;
};

// Where a raster lies: GDAL's geotransform (x0, dx per column, dx per row, y0, dy per column,
// dy per row, at the top-left corner of the top-left cell) and its CRS, or its ground control
// points and theirs.
struct GeoProfile {
  bool has_geotransform = false;
  std::array<double, 6> geotransform{};
  std::string crs_wkt;           // empty when the raster has none
  std::string crs_axis_mapping;  // GDAL's data-to-CRS axis order, e.g. "2,1"
  std::vector<GroundControlPoint> gcps;
  std::string gcp_crs_wkt;
  GroundCell ground_cell;
};

// Which of GDAL's drivers may open a file: the raster formats, or the picture ones (PNG, JPEG,
// BMP, TGA) for a picture read at its full depth.
enum class RasterKind { kRaster, kPicture };

struct RasterRequest {
  std::string path;
  RasterKind kind = RasterKind::kRaster;
  int band = 0;  // 1-based; 0 is band 1 of a raster, the blue (or grey) band of a picture
};

struct RasterFile;  // the open dataset, inside the module
struct RasterFileDeleter {
  void operator()(RasterFile* file) const;
};
using RasterFilePtr = std::unique_ptr<RasterFile, RasterFileDeleter>;

struct RasterOpen {
  RasterFilePtr file;  // null when the raster cannot be used
  int64_t width = 0, height = 0;
  int band = 0;            // the band read
  int64_t block_rows = 1;  // rows of the band's blocks: reads are fastest in whole blocks
  std::string driver;      // GDAL's name of the format, e.g. "GTiff"
  GeoProfile profile;
  bool recognised = true;  // false when no driver took the file: it is not a raster at all
  std::string error;       // why it cannot be used
};

RasterOpen OpenRaster(const RasterRequest& request);

// Rows first_row … first_row + rows − 1 of the band's columns first_column … first_column +
// width − 1 into `out`, row-major. `threads` may decode blocks side by side. Returns an empty
// string, or the reason.
std::string ReadRasterRows(RasterFile& file, int64_t first_row, int64_t rows, int64_t first_column,
                           int64_t width, int threads, double* out);

// The georeferencing GDAL gives a picture from the files beside it; an empty profile when there
// is none or GDAL cannot say.
GeoProfile ReadGeoProfile(const std::string& picture);

enum class RasterSample { kByte, kUInt16, kFloat32 };

struct GeoTiffLayout {
  int64_t width = 0, height = 0;
  RasterSample sample = RasterSample::kFloat32;
  int colours = 1;       // 1 grey, 3 RGB
  bool no_data = false;  // some cells hold no value: NaN declared as no data (float), a mask
                         // (grey) or an alpha band (colour)
  bool plain = false;    // uncompressed strips instead of DEFLATE tiles
  // Instead of a mask or an alpha band, the level the cells without data hold, declared as every
  // band's no-data value.
  bool has_no_data_level = false;
  int no_data_level = 0;
  std::string format = "GTiff";  // or "COG", a cloud-optimised GeoTIFF
  // GDAL's creation options (NAME=VALUE), each over the default of its name, if any; TFW is the
  // caller's to honour (a world file beside the output), never GDAL's.
  std::vector<std::string> creation_options;
};

// Fills row y: width × colours samples of the layout's type, pixel-interleaved, and, when the
// layout has no-data cells, `valid` (width bytes, 0 where the cell holds no value). False stops
// the file, which then fails.
using GeoTiffRowSource = std::function<bool(int64_t y, void* samples, uint8_t* valid)>;

// Hears how far a cloud-optimised GeoTIFF's copy has come (0 to 1), after its rows are all in;
// false stops it, and the file fails.
using CopyProgress = std::function<bool(double done)>;

// The items of a GeoTIFF that are known only once its rows are all in (a field computed block by
// block as it is written knows its range then); they take the place of those of the same name.
using LateItems = std::function<TextItems()>;

// Writes into `fd` (seekable or not, as WriteOutput gives it). `items` go into the GDAL metadata
// (and "software" into the TIFF's Software tag), and `late` ones over them once the rows are in.
// Returns an empty string, or the reason.
std::string WriteGeoTiff(int fd, bool seekable, const GeoTiffLayout& layout,
                         const GeoProfile& profile, const TextItems& items, int threads,
                         const GeoTiffRowSource& rows, const CopyProgress& copied = {},
                         const LateItems& late = {});

// What GDAL refuses of a layout's creation options, before anything is written: the first option
// its driver does not know or whose value it does not take, by its driver's list of options
// (`option` is then that one, as given), or else what GDAL says when it makes a small GeoTIFF of
// the layout in memory with them all (`option` empty: together). An empty reason when GDAL takes
// them, also when GDAL's module cannot be loaded (writing then says why).
struct CreationRefusal {
  std::string option;
  std::string reason;
  bool other_format_knows = false;  // the option is one of the other format's (GTiff, COG)
};
CreationRefusal CheckGeoTiffCreation(const GeoTiffLayout& layout);

// The .aux.xml that gives a PNG its CRS, as GDAL reads it. Empty string, or the reason.
std::string PamXml(const GeoProfile& profile, std::string& xml);

// The six lines of a world file (.pgw): pixel sizes, rotations and the centre of the top-left
// cell, exact to the last digit.
std::string WorldFileText(const GeoProfile& profile);

// The most GDAL's block cache holds, in bytes (0 when GDAL's module is not loaded).
int64_t RasterCacheBytes();

// Whether GDAL's module has been loaded (or tried) already.
bool RastersLoaded();

// The address space loading the module took: GDAL and the libraries behind it (0 until then).
int64_t RastersMappedBytes();

// Whether GDAL's module can be loaded; `why` says why not.
bool RastersAvailable(std::string* why = nullptr);

// The module's file, when it is not plumefield-gdal.so beside the running program (tests whose
// programs live elsewhere). Call before any other function here.
void SetRasterModulePath(const std::string& path);

// For a program of ours, which owns its process: GDAL's messages from the threads it starts
// itself are dropped and its block cache bounded, process-wide. Without it (a library inside
// another program: Python, QGIS) GDAL's process-wide state is left as the host has it. Call
// before any other function here.
void SetRastersOwnTheProcess();
