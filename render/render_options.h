// plumefield-render's command line: what to run, on which maps, and where each picture goes.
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
  bool in_place = false;  // under MPI: the transforms in place, for the least memory
};

// The largest side --size takes: GDAL's own limit on a raster's side.
inline constexpr int64_t kMaxFieldSide = 2147483647;

inline constexpr const char* kRenderUsage =
    "usage: plumefield-render [options] MAP OUTPUT\n"
    "       plumefield-render [options] --out-dir DIR MAP...\n";

// Returns -1 when the options are complete, else the exit code (0 after --help or --version,
// 2 for bad usage, with its line printed on stderr).
int ParseRenderOptions(int argc, char** argv, RenderOptions& options);

// The pictures one map gives, in pass order (one, or one per pass that can run with --each).
std::vector<std::string> OutputNames(const RenderOptions& options, const std::string& map);

// "out.png" becomes "out-07.png" for pass 7 of 12 (the number padded to the width of the last).
std::string PassOutputName(const std::string& name, int64_t pass, int64_t passes);

// The map's file name without its folder and its last extension.
std::string MapStem(const std::string& map);

// Whether an output's name makes it a TIFF (.tif, .tiff); every other output is a PNG.
bool NamesTiff(const std::string& name);
