// The options of a run: what to run, on which maps, and where each picture goes. Every option is
// a row of one table (RenderOptionTable), from which the programs build their command line and
// its help, and the Python module its keywords: a new option is a new row.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "field/heights.h"
#include "field/plume.h"
#include "field/transform_splat.h"

struct RenderOptions {
  int64_t passes = 1;
  std::string depth = "8";  // "8", "16" or "float"
  bool full_size = true;    // the field is the whole map ...
  int64_t size = 512;       // ... or its top-left size × size
  bool each = false;        // a picture after every pass
  EdgeRule edges = EdgeRule::kTruncate;
  std::string out_dir;  // many maps, each written into this folder
  std::vector<std::string> maps;
  std::string output;   // one map, written here
  std::string heights;  // "blue", "elevation", or empty: by the map's kind
  int64_t band = 0;     // 0: the default band
  ElevationRule elevation;
  bool colour = false;                       // RGB through the field's colour ramp instead of grey
  Precision precision = Precision::kDouble;  // of the transforms
  int64_t threads = 0;    // of the whole run (under MPI: of each process); 0: one a core
  std::string plan;       // FFT plans: "measure", "estimate", or empty for PLUMEFIELD_PLAN's
  bool in_place = false;  // under MPI: the transforms in place, for the least memory
  // A raster's field in blocks of block × block_height cells (block_height 0: square blocks); 0:
  // where it must be, in the shape that fits.
  int64_t block = 0, block_height = 0;
  // GeoTIFF outputs: GDAL's creation options as given ("NAME=VALUE", over the renderer's own
  // defaults), and the format: empty (a GeoTIFF where the output's name says so), "GTiff" or
  // "COG" (a cloud-optimised GeoTIFF).
  std::vector<std::string> creation_options;
  std::string format;
  // 8- and 16-bit outputs: this level marks the cells without data instead of a mask or alpha.
  bool has_dst_nodata = false;
  int64_t dst_nodata = 0;
  // The directions of the field: bearings in degrees clockwise from north on the ground, toward
  // which land's plumes point, with their weights (135°, the window's, unless given); and the
  // options that gave them (direction, directions, weights, rose), in order.
  std::vector<double> bearings{135.0};
  std::vector<double> weights{1.0};
  std::vector<std::string> wind_options;
  bool weights_given = false;
};

// The most directions a run takes.
inline constexpr size_t kMostDirections = 3600;

// A bearing in degrees: a finite number, or one of the 16 compass points N NNE NE … NNW (any
// case). False where it is neither.
bool ParseBearing(const std::string& text, double& bearing);

// The bearings and weights of a rose file: lines "bearing weight" (spaces, tabs or a comma
// between), an optional header line of words, # comments and blank lines. Empty on success, else
// the reason, naming the file and the line.
std::string ReadRoseFile(const std::string& path, std::vector<double>& bearings,
                         std::vector<double>& weights);

// The largest side --size takes: GDAL's own limit on a raster's side.
inline constexpr int64_t kMaxFieldSide = 2147483647;

// How a caller gives an option's value, which tells the Python module what to take: a flag (no
// value), a whole number, a finite number, one word of a few, two numbers LOW:HIGH, a name (a
// folder), a whole number or a word (--size), or NAME=VALUE, given as often as there are names
// (--co).
// A bearing (--direction) is a number or a compass point; bearings (--directions) FROM:TO:STEP or
// a list of numbers, and numbers (--weights) a list.
enum class OptionKind {
  kFlag,
  kCount,
  kNumber,
  kChoice,
  kRange,
  kText,
  kCountOrWord,
  kNameValues,
  kBearing,
  kBearings,
  kNumbers
};

// One line of the help: the option as it is written ("--size N"), and what it does.
struct OptionHelp {
  const char* usage;
  const char* text;
};

struct RenderOptionRow {
  const char* name;  // the long option without its dashes: "sea-level" (Python: sea_level)
  OptionKind kind;
  std::vector<OptionHelp> help;  // one line for each of its forms
  // Sets the option from its text (empty for a flag); returns an empty string, or what is wrong
  // with the text, to follow the option's name ("takes a whole number from 1 to 1000000, not
  // 'x'").
  std::string (*set)(RenderOptions& options, const std::string& text);
  bool mpi_only = false;  // a run under mpirun takes it, a run on one process refuses it
  // Python's keyword, where it is not the name with - as _: GDAL's short names (--co, --of)
  // spelled out.
  const char* keyword = nullptr;
};

const std::vector<RenderOptionRow>& RenderOptionTable();

// The table's row for `name`, or null.
const RenderOptionRow* FindRenderOption(const std::string& name);

// The table's row for a Python keyword, or null.
const RenderOptionRow* FindRenderKeyword(const std::string& keyword);

// How messages name options and the output: the command line's "--depth" and "OUTPUT", or
// Python's "depth" and "output".
enum class OptionSpelling { kCommandLine, kPython };
std::string SpelledOption(const std::string& name, OptionSpelling spelling);

// What is wrong with options whose values are each fine (a flag that takes another's depth, an
// output named for another kind of file, no output at all); empty when they can run.
std::string CheckRenderOptions(const RenderOptions& options,
                               OptionSpelling spelling = OptionSpelling::kCommandLine);

// The pictures one map gives, in pass order (one, or one per pass that can run with --each).
std::vector<std::string> OutputNames(const RenderOptions& options, const std::string& map);

// "out.png" becomes "out-07.png" for pass 7 of 12 (the number padded to the width of the last).
std::string PassOutputName(const std::string& name, int64_t pass, int64_t passes);

// The map's file name without its folder and its last extension.
std::string MapStem(const std::string& map);

// Whether an output's name makes it a TIFF (.tif, .tiff); every other output is a PNG.
bool NamesTiff(const std::string& name);

// Whether the run's outputs are GeoTIFFs: named so, or in --out-dir for --depth float or --of.
bool WritesTiff(const RenderOptions& options);

// The GDAL format of the run's GeoTIFFs: "GTiff" (the default) or "COG".
std::string TiffFormat(const RenderOptions& options);
