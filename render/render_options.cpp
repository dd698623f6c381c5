/*
 * Parses and checks the renderer's options. One static table lists each option's name, kind and
 * help lines, plus a setter that parses its text into RenderOptions. A setter returns an empty
 * string, or the reason for a refusal ending with Not's quote of the text. CheckRenderOptions then
 * checks the options together, spelling names for the command line or as Python keywords through
 * SpelledOption. OutputNames derives the file names, numbering one per pass through PassOutputName
 * under --each. Each wind option appends to wind_options, so that two of them are refused only
 * once all options are known.
 */
#include "render/render_options.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "field/plume_field.h"

namespace {

// Only plain digits are accepted, so a sign or a space is refused, and at most 12 of them, which
// keeps stoll within int64. `value` is written before the range test, so it holds the number even
// when the test then fails.
bool ParseCount(const std::string& text, int64_t low, int64_t high, int64_t& value) {
  if (text.empty() || text.size() > 12 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  value = std::stoll(text);
  return value >= low && value <= high;
}

// A finite number, the whole text of it.
bool ParseNumber(const std::string& text, double& value) {
  // strtod would skip leading spaces, so they are refused here. The end test refuses trailing
  // text. errno catches "1e400", which is out of range, and isfinite refuses "inf" and "nan",
  // which strtod accepts.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
  char* end = nullptr;
  errno = 0;
  value = std::strtod(text.c_str(), &end);
  return errno == 0 && end == text.c_str() + text.size() && std::isfinite(value);
}

// Only the text's ASCII capitals are lowered, so `end` must be given in lower case: "OUT.PNG" ends
// with ".png".
bool EndsWith(const std::string& text, const std::string& end) {
  if (text.size() < end.size()) return false;
  for (size_t i = 0; i < end.size(); ++i) {
    const char c = text[text.size() - end.size() + i];
    if ((c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) != end[i]) return false;
  }
  return true;
}

// Converting to unsigned char keeps tolower defined for bytes above 127.
bool EqualNoCase(const std::string& text, const std::string& other) {
  if (text.size() != other.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) !=
        std::tolower(static_cast<unsigned char>(other[i]))) {
      return false;
    }
  }
  return true;
}

std::string Not(const std::string& text) {
  return ", not '" + text + "'";
}

std::string SetPasses(RenderOptions& options, const std::string& text) {
  if (ParseCount(text, 1, 1000000, options.passes)) return {};
  return "takes a whole number from 1 to 1000000" + Not(text);
}

// full_size is set before the number is parsed. Any text but "full" clears it, so a later --size N
// overrides an earlier --size full.
std::string SetSize(RenderOptions& options, const std::string& text) {
  // Rasters may be larger than any picture: the memory a field needs decides, not a side.
  options.full_size = text == "full";
  if (options.full_size || ParseCount(text, 1, kMaxFieldSide, options.size)) return {};
  return "takes a whole number from 1 to " + std::to_string(kMaxFieldSide) + " or 'full'" +
         Not(text);
}

std::string SetDepth(RenderOptions& options, const std::string& text) {
  if (text != "8" && text != "16" && text != "float") return "is 8, 16 or float" + Not(text);
  options.depth = text;
  return {};
}

std::string SetColour(RenderOptions& options, const std::string&) {
  options.colour = true;
  return {};
}

std::string SetHeights(RenderOptions& options, const std::string& text) {
  if (text != "blue" && text != "elevation") return "is blue or elevation" + Not(text);
  options.heights = text;
  return {};
}

std::string SetBand(RenderOptions& options, const std::string& text) {
  // band 0 is never accepted here. MapReadingOf and CheckRenderOptions read band > 0 as "a band
  // was given".
  if (ParseCount(text, 1, 65535, options.band)) return {};
  return "takes a band number from 1" + Not(text);
}

std::string SetRange(RenderOptions& options, const std::string& text) {
  // The search starts at 1, so a leading minus is not taken for the separator: "-10:500" gives LOW
  // -10 and HIGH 500. Equal ends are refused, so "5:5" fails.
  const size_t colon = text.find(':', 1);  // past a leading minus sign
  ElevationRule& rule = options.elevation;
  if (colon == std::string::npos || !ParseNumber(text.substr(0, colon), rule.low) ||
      !ParseNumber(text.substr(colon + 1), rule.high) || !(rule.low < rule.high)) {
    return "takes LOW:HIGH, two elevations with LOW below HIGH" + Not(text);
  }
  rule.has_range = true;
  return {};
}

std::string SetSeaLevel(RenderOptions& options, const std::string& text) {
  if (!ParseNumber(text, options.elevation.sea_level)) return "takes an elevation" + Not(text);
  options.elevation.has_sea_level = true;
  return {};
}

std::string SetEach(RenderOptions& options, const std::string&) {
  options.each = true;
  return {};
}

std::string SetEdges(RenderOptions& options, const std::string& text) {
  if (text != "truncate" && text != "drop") return "is truncate or drop" + Not(text);
  // Any accepted text other than "drop" is truncate.
  options.edges = text == "drop" ? EdgeRule::kDrop : EdgeRule::kTruncate;
  return {};
}

std::string SetPrecision(RenderOptions& options, const std::string& text) {
  if (text != "double" && text != "single") return "is double or single" + Not(text);
  options.precision = text == "single" ? Precision::kSingle : Precision::kDouble;
  return {};
}

std::string SetThreads(RenderOptions& options, const std::string& text) {
  if (ParseCount(text, 1, 1024, options.threads)) return {};
  return "takes a whole number from 1 to 1024" + Not(text);
}

std::string SetPlan(RenderOptions& options, const std::string& text) {
  if (text != "measure" && text != "estimate") return "is measure or estimate" + Not(text);
  options.plan = text;
  return {};
}

std::string SetBlock(RenderOptions& options, const std::string& text) {
  // Without an 'x', only `block` is set and block_height stays 0. "512x256" sets block 512 and
  // block_height 256, each from 16 up.
  const size_t by = text.find('x');
  options.block_height = 0;
  if (by == std::string::npos
          ? ParseCount(text, 16, kMaxFieldSide, options.block)
          : ParseCount(text.substr(0, by), 16, kMaxFieldSide, options.block) &&
                ParseCount(text.substr(by + 1), 16, kMaxFieldSide, options.block_height)) {
    return {};
  }
  // Either part may have been written before a later part failed, so both are cleared.
  options.block = options.block_height = 0;
  return "takes a whole number of cells, or WIDTHxHEIGHT, each from 16 to " +
         std::to_string(kMaxFieldSide) + Not(text);
}

std::string SetInPlace(RenderOptions& options, const std::string&) {
  options.in_place = true;
  return {};
}

std::string SetFormat(RenderOptions& options, const std::string& text) {
  // The stored spelling is the table's, so "cog" is kept as "COG".
  for (const char* format : {"GTiff", "COG"}) {
    if (EqualNoCase(text, format)) {
      options.format = format;
      return {};
    }
  }
  return "is GTiff or COG" + Not(text) + " (an output named .png is a PNG)";
}

// NAME=VALUE, a name as GDAL spells its options; whether GDAL knows it is GDAL's to say.
std::string AddCreationOption(RenderOptions& options, const std::string& text) {
  // find_first_not_of stops at the '=' at the latest, because '=' is not in the set. Only a
  // character outside the set before the '=' refuses the text, and the value is free:
  // "COMPRESS=ZSTD" passes, "-X=1" does not.
  const size_t equals = text.find('=');
  if (equals == 0 || equals == std::string::npos ||
      text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_") <
          equals) {
    return "takes NAME=VALUE, one of GDAL's creation options" + Not(text);
  }
  options.creation_options.push_back(text);
  return {};
}

std::string SetDstNoData(RenderOptions& options, const std::string& text) {
  // 65535 is the limit for any depth. The 255 limit at 8 bits waits for CheckRenderOptions, when
  // the depth is known.
  if (!ParseCount(text, 0, 65535, options.dst_nodata)) {
    return "takes a level from 0 to 65535 (255 at 8 bits)" + Not(text);
  }
  options.has_dst_nodata = true;
  return {};
}

std::string SetOutDir(RenderOptions& options, const std::string& text) {
  if (text.empty()) return "needs a folder";
  options.out_dir = text;
  return {};
}

std::string SetDirection(RenderOptions& options, const std::string& text) {
  double bearing = 0.0;
  if (!ParseBearing(text, bearing)) {
    return "takes a bearing in degrees clockwise from north or a compass point (N, NNE, NE, "
           "... NNW)" +
           Not(text);
  }
  // One bearing of weight 1 replaces any earlier list.
  options.bearings = {bearing};
  options.weights = {1.0};
  options.wind_options.push_back("direction");
  return {};
}

// Numbers between commas: "0,45,90".
bool ParseNumberList(const std::string& text, std::vector<double>& values) {
  // ParseNumber refuses an empty item, so "0,,90" and "0,90," are refused. At the last item
  // `comma` is npos, and substr takes the rest.
  values.clear();
  size_t from = 0;
  while (true) {
    const size_t comma = text.find(',', from);
    double value = 0.0;
    if (!ParseNumber(text.substr(from, comma - from), value)) return false;
    values.push_back(value);
    if (comma == std::string::npos) return true;
    from = comma + 1;
  }
}

std::string SetDirections(RenderOptions& options, const std::string& text) {
  std::vector<double> bearings;
  // Without a colon, the text is a plain list such as "0,45,90".
  const size_t first = text.find(':', 1);  // past a leading minus sign
  if (first == std::string::npos) {
    if (!ParseNumberList(text, bearings)) {
      return "takes FROM:TO:STEP, bearings FROM, FROM+STEP, ... up to TO" + Not(text);
    }
  } else {
    // The search starts two past the first colon, so a minus sign right after it belongs to TO.
    const size_t second = text.find(':', first + 2);
    double from = 0.0, to = 0.0, step = 0.0;
    if (second == std::string::npos || !ParseNumber(text.substr(0, first), from) ||
        !ParseNumber(text.substr(first + 1, second - first - 1), to) ||
        !ParseNumber(text.substr(second + 1), step)) {
      return "takes FROM:TO:STEP, bearings FROM, FROM+STEP, ... up to TO" + Not(text);
    }
    // !(step > 0) refuses 0 as well as negative steps.
    if (!(step > 0.0)) return "takes a STEP above 0" + Not(text);
    if (to < from) return "takes a TO no lower than FROM" + Not(text);
    // Bearings past a turn repeat the first turn's: more than a turn of 3600 steps or more gives
    // more than 3600 directions, and longer ranges are not walked at all.
    if ((to - from) / step > 1e6) {
      return "gives more than " + std::to_string(kMostDirections) + " directions" + Not(text);
    }
    // FROM + k·STEP up to TO, with TO itself where rounding lands a hair past it.
    for (double k = 0.0;; k += 1.0) {
      const double bearing = from + k * step;
      // The tolerance of a billionth of a step keeps TO when from + k·step rounds to just above
      // it.
      if (bearing > to + 1e-9 * step) break;
      bearings.push_back(bearing);
    }
    // Bearings equal modulo 360 are taken once: 0:360:15 is 24 directions.
    std::vector<double> once;
    std::set<int64_t> turned;  // in billionths of a degree, so that rounding does not part them
    for (double bearing : bearings) {
      // fmod keeps the sign: -90 gives -90, then 270.
      double t = std::fmod(bearing, 360.0);
      if (t < 0.0) t += 360.0;
      int64_t key = std::llround(t * 1e9);
      // A bearing just under a full turn can round to 360e9. It is folded to 0, so it counts as
      // the same direction as 0.
      if (key >= 360000000000) key -= 360000000000;
      if (turned.insert(key).second) once.push_back(bearing);
      // The walk stops once past kMostDirections, and the size test below refuses the list.
      if (once.size() > kMostDirections) break;
    }
    bearings = once;
  }
  if (bearings.size() > kMostDirections) {
    return "gives more than " + std::to_string(kMostDirections) + " directions" + Not(text);
  }
  options.bearings = bearings;
  // Weights given earlier keep their own count, which CheckRenderOptions compares with the
  // bearings. Otherwise every bearing weighs 1.
  if (!options.weights_given) options.weights.assign(bearings.size(), 1.0);
  options.wind_options.push_back("directions");
  return {};
}

std::string SetWeights(RenderOptions& options, const std::string& text) {
  std::vector<double> weights;
  if (!ParseNumberList(text, weights)) return "takes numbers between commas" + Not(text);
  for (double w : weights) {
    if (w < 0.0) return "takes weights of 0 or more" + Not(text);
  }
  // Weights that are all 0 are refused, because they would leave no direction with any weight.
  if (std::all_of(weights.begin(), weights.end(), [](double w) { return w == 0.0; })) {
    return "takes weights that are not all 0" + Not(text);
  }
  options.weights = weights;
  options.weights_given = true;
  return {};
}

std::string SetRose(RenderOptions& options, const std::string& text) {
  if (text.empty()) return "needs a file";
  std::vector<double> bearings, weights;
  // The file is read into local vectors, so on an error the options keep their earlier bearings
  // and weights.
  const std::string error = ReadRoseFile(text, bearings, weights);
  if (!error.empty()) return error;
  options.bearings = bearings;
  options.weights = weights;
  options.wind_options.push_back("rose");
  return {};
}

// The extension of the name's last part, without its dot; empty when it has none.
std::string ExtensionOf(const std::string& name) {
  // std::filesystem gives a name such as ".png" no extension, and "a.tar.gz" the extension "gz".
  const std::string extension = std::filesystem::path(name).extension().string();
  return extension.empty() ? extension : extension.substr(1);
}

}  // namespace

// The table is built once, on the first call. Where a row has a keyword after the setter,
// SpelledOption uses it instead of the name with underscores.
const std::vector<RenderOptionRow>& RenderOptionTable() {
  using K = OptionKind;
  static const std::vector<RenderOptionRow> table = {
      {"passes", K::kCount, {{"--passes N", "how many passes to run (default 1)"}}, SetPasses},
      {"size",
       K::kCountOrWord,
       {{"--size full", "the field is the whole map, whatever its size (default)"},
        {"--size N", "the field is the map's top-left NxN (512 gives the window's pictures)"}},
       SetSize},
      {"depth",
       K::kChoice,
       {{"--depth 8", "8-bit grey, exactly the levels the window's right half shows (default)"},
        {"--depth 16", "16-bit grey, normalised the same way onto 0...65535"},
        {"--depth float", "the field's own values, not normalised (OUTPUT ends in .tif or .tiff)"}},
       SetDepth},
      {"colour",
       K::kFlag,
       {{"--colour", "8-bit RGB through a perceptual colour ramp instead of grey"}},
       SetColour},
      {"of",
       K::kChoice,
       {{"--of GTiff", "a GeoTIFF output is a tiled GeoTIFF (default)"},
        {"--of COG",
         "a GeoTIFF output is cloud-optimised (GDAL's COG driver: tiles and overviews laid out "
         "for reading over HTTP)"}},
       SetFormat,
       false,
       "output_format"},
      {"co",
       K::kNameValues,
       {{"--co NAME=VALUE",
         "a creation option of GDAL's GeoTIFF driver (of its COG driver with --of COG), over "
         "the defaults (DEFLATE level 4, 256x256 tiles, the samples' predictor, BigTIFF where "
         "needed): COMPRESS=ZSTD, ZSTD_LEVEL=9, BLOCKXSIZE=512, ...; as often as needed"}},
       AddCreationOption,
       false,
       "creation_options"},
      {"dst-nodata",
       K::kCount,
       {{"--dst-nodata V",
         "8- and 16-bit outputs: cells without data take level V, the output's no-data value, "
         "instead of a mask or alpha; a cell with data at level V takes V+1 (V-1 at the top)"}},
       SetDstNoData},
      {"heights",
       K::kChoice,
       {{"--heights blue", "a picture's blue channel, levels k/255 (the default for pictures)"},
        {"--heights elevation",
         "elevations z become levels (the default for rasters; a picture's blue or grey at its "
         "full depth, 65536 levels in a 16-bit PNG)"}},
       SetHeights},
      {"band", K::kCount, {{"--band N", "the raster's band N (default 1)"}}, SetBand},
      {"range",
       K::kRange,
       {{"--range LOW:HIGH",
         "LOW and HIGH become levels 0 and 1, clamped (default: the field's own lowest and "
         "highest elevation)"}},
       SetRange},
      {"sea-level",
       K::kNumber,
       {{"--sea-level Z", "cells above Z are land, below it sea: Z becomes height 0"}},
       SetSeaLevel},
      {"each",
       K::kFlag,
       {{"--each",
         "a picture after every pass: out.png becomes out-0.png, out-1.png, ... (none after the "
         "last pass that changes the field)"}},
       SetEach},
      {"edges",
       K::kChoice,
       {{"--edges truncate",
         "targets between -1 and 0 land on row and column 0, as the window has it (default)"},
        {"--edges drop", "such targets are dropped like every other target outside the field"}},
       SetEdges},
      {"precision",
       K::kChoice,
       {{"--precision double",
         "the transforms in 64-bit arithmetic: within 1e-12 of the field's maximum (default)"},
        {"--precision single",
         "the transforms in 32-bit arithmetic, for about 40% less memory and less time: within "
         "1e-5 of the maximum"}},
       SetPrecision},
      {"threads",
       K::kCount,
       {{"--threads N",
         "how many threads the run takes (under mpirun: each process); default one a core it may "
         "run on (taskset, a container's cpuset), at "
         "most 8 (shared among the processes on one machine)"}},
       SetThreads},
      {"plan",
       K::kChoice,
       {{"--plan measure",
         "FFT plans for a size the build did not measure are measured the first time it is met "
         "(about a second) and kept in ~/.cache/plumefield for later runs (default, or "
         "PLUMEFIELD_PLAN)"},
        {"--plan estimate",
         "FFTW's estimated plans alone, nothing read or kept: the same field every run, for a "
         "run that must be reproducible or quick"}},
       SetPlan},
      {"block",
       K::kCountOrWord,
       {{"--block N",
         "a raster's field in blocks of N×N cells, each with the border its passes reach from, "
         "read and written through GDAL's windows: the same field in about a block's memory "
         "(default: in blocks only where the whole field does not fit, in the shape that fits "
         "with the least work; GeoTIFF outputs, not with --each)"},
        {"--block WxH",
         "blocks of W×H cells: strips of the raster's width where W is at least its width"}},
       SetBlock},
      {"in-place",
       K::kFlag,
       {{"--in-place",
         "under mpirun: the transforms in place, for the least memory a process can take, at up "
         "to three times the time (default: in place only where the memory a process can have "
         "holds no second buffer)"}},
       SetInPlace,
       true},
      {"direction",
       K::kBearing,
       {{"--direction DEG",
         "the plumes of land point toward this bearing on the ground, in degrees clockwise from "
         "north, or a compass point N NNE NE ... NNW; the sea's the other way (default 135, "
         "toward the lower right)"}},
       SetDirection},
      {"directions",
       K::kBearings,
       {{"--directions FROM:TO:STEP",
         "the mean of the fields of bearings FROM, FROM+STEP, ... up to TO (0:360:15 is 24 "
         "directions, bearings equal modulo 360 taken once), summed before the one transform"}},
       SetDirections},
      {"weights",
       K::kNumbers,
       {{"--weights W,W,...",
         "the weights of a list of --directions (0,90,180), one each, 0 or more (default "
         "equal)"}},
       SetWeights},
      {"rose",
       K::kText,
       {{"--rose FILE",
         "the weighted mean of the fields of a wind rose: lines 'bearing weight' (or a CSV of "
         "the two columns with an optional header), # comments"}},
       SetRose},
      {"out-dir",
       K::kText,
       {{"--out-dir DIR",
         "many maps: each written to DIR/<map name>.png (.tif for float or with --of); DIR is made "
         "if it does not exist"}},
       SetOutDir},
  };
  return table;
}

// Names are matched without their "--". Null when unknown.
const RenderOptionRow* FindRenderOption(const std::string& name) {
  for (const RenderOptionRow& row : RenderOptionTable()) {
    if (name == row.name) return &row;
  }
  return nullptr;
}

// Each row's Python spelling is compared: "out_dir" finds "out-dir", and "output_format" finds
// "of".
const RenderOptionRow* FindRenderKeyword(const std::string& keyword) {
  for (const RenderOptionRow& row : RenderOptionTable()) {
    if (keyword == SpelledOption(row.name, OptionSpelling::kPython)) return &row;
  }
  return nullptr;
}

// Without a keyword in the row, each dash becomes an underscore: "dst-nodata" gives "dst_nodata".
// An unknown name is spelled the same way.
std::string SpelledOption(const std::string& name, OptionSpelling spelling) {
  if (spelling == OptionSpelling::kCommandLine) return "--" + name;
  const RenderOptionRow* row = FindRenderOption(name);
  if (row && row->keyword) return row->keyword;
  std::string python = name;
  for (char& c : python) c = c == '-' ? '_' : c;
  return python;
}

// Only the first conflict found is returned, so the order of the tests decides which line is seen.
// Empty when none is found.
std::string CheckRenderOptions(const RenderOptions& options, OptionSpelling spelling) {
  auto option = [spelling](const char* name) { return SpelledOption(name, spelling); };
  const std::string output = spelling == OptionSpelling::kCommandLine ? "OUTPUT" : "output";
  const bool shapes_elevations =
      options.band > 0 || options.elevation.has_range || options.elevation.has_sea_level;
  if (options.heights == "blue" && shapes_elevations) {
    return option("band") + ", " + option("range") + " and " + option("sea-level") +
           " shape elevations; " + option("heights") + " blue reads a picture's blue channel";
  }
  if (options.colour && options.depth != "8") {
    return option("colour") + " writes 8-bit RGB; it takes no " + option("depth") + " " +
           options.depth;
  }
  if (options.has_dst_nodata) {
    if (options.depth == "float") {
      return option("dst-nodata") + " is a level of an 8- or 16-bit output; " + option("depth") +
             " float marks the cells without data with NaN";
    }
    // Every depth but "16" is 8-bit here, since float was refused above. Example: 300 at depth 8
    // is refused with "from 0 to 255 at 8 bits".
    const int64_t top = options.depth == "16" ? 65535 : 255;
    if (options.dst_nodata > top) {
      return option("dst-nodata") + " is a level of the output, from 0 to " + std::to_string(top) +
             " at " + (top == 255 ? "8" : "16") + " bits" + Not(std::to_string(options.dst_nodata));
    }
  }
  const std::string map = spelling == OptionSpelling::kCommandLine ? "MAP" : "map";
  for (const std::string& name : options.maps) {
    if (name.empty()) return map + " is an empty name: name the file to read";
  }
  // There is one entry for each wind option given, so --direction given twice is refused too, as
  // "not --direction and --direction".
  if (options.wind_options.size() > 1) {
    return "give one of " + option("direction") + ", " + option("directions") + " and " +
           option("rose") + ", not " + option(options.wind_options[0].c_str()) + " and " +
           option(options.wind_options[1].c_str());
  }
  if (options.weights_given) {
    if (options.wind_options.empty() || options.wind_options[0] != "directions") {
      return option("weights") + " gives the weights of a list of " + option("directions");
    }
    // The counts are compared only after every option is set, so --weights may come before or
    // after --directions.
    if (options.weights.size() != options.bearings.size()) {
      return option("weights") + " gives " + std::to_string(options.weights.size()) +
             " weights for " + std::to_string(options.bearings.size()) + " " + option("directions");
    }
  }
  if (!options.out_dir.empty()) {
    // With --out-dir, each map's name is derived in OutputNames, so any number of maps from one up
    // is taken.
    if (options.maps.empty()) return "give at least one map";
  } else {
    if (options.output.empty()) {
      return output + " is an empty name: name the file to write (or give " + option("out-dir") +
             ")";
    }
    if (options.maps.size() != 1)
      return "one map for one " + output + " (or give " + option("out-dir") + ")";
    // The output is the kind its name says: a name saying another kind is refused before any
    // work.
    const std::string extension = ExtensionOf(options.output);
    const std::string name = std::filesystem::path(options.output).filename().string();
    const bool tiff_name = NamesTiff(options.output);
    // A name with no extension passes. Since it names no TIFF, WritesTiff counts it as a PNG.
    if (!tiff_name && !extension.empty() && !EndsWith(options.output, ".png")) {
      return output + " " + name + " names a ." + extension +
             " file; the outputs are PNG (.png: " + option("depth") + " 8 or 16, " +
             option("colour") + ") and GeoTIFF (.tif or .tiff: every depth)";
    }
    if (options.depth == "float" && !tiff_name) {
      return option("depth") + " float writes a GeoTIFF: name " + output + " .tif or .tiff";
    }
    if (!options.format.empty() && !tiff_name) {
      return option("of") + " " + options.format + " writes a GeoTIFF: name " + output +
             " .tif or .tiff";
    }
  }
  // The test is WritesTiff, so under --out-dir only float or --of gives GeoTIFFs, and any --co is
  // refused otherwise.
  if (!options.creation_options.empty() && !WritesTiff(options)) {
    const std::string given = option("co") + " " + options.creation_options.front();
    if (!options.out_dir.empty()) {
      return given + " is a GeoTIFF's creation option, and " + option("out-dir") +
             " writes PNGs here (" + option("of") + " GTiff writes GeoTIFFs)";
    }
    return given + " is a GeoTIFF's creation option, and " + output + " " +
           std::filesystem::path(options.output).filename().string() + " is a PNG";
  }
  if (options.block > 0) {
    // Each pass's picture would need every block once for every pass.
    if (options.each)
      return option("block") + " renders the sum of the passes; it takes no " + option("each");
    if (!WritesTiff(options)) {
      return option("block") + " writes its field into a GeoTIFF through GDAL's windows: name " +
             output + " .tif or .tiff";
    }
  }
  return {};
}

std::string MapStem(const std::string& map) {
  return std::filesystem::path(map).stem().string();
}

// The pass number is padded to the width of the last one. For "out.png" with 12 passes, pass 3
// gives "out-03.png". With 1 pass it gives "out-0.png". `pass` must be below `passes`.
std::string PassOutputName(const std::string& name, int64_t pass, int64_t passes) {
  const std::string last = std::to_string(passes - 1);
  std::string number = std::to_string(pass);
  number.insert(0, last.size() - number.size(), '0');
  const std::filesystem::path path(name);
  return (path.parent_path() / (path.stem().string() + "-" + number + path.extension().string()))
      .string();
}

bool NamesTiff(const std::string& name) {
  return EndsWith(name, ".tif") || EndsWith(name, ".tiff");
}

bool WritesTiff(const RenderOptions& options) {
  // With --out-dir there is no output name to look at: float or any --of decides.
  if (options.out_dir.empty()) return NamesTiff(options.output);
  return options.depth == "float" || !options.format.empty();
}

std::string TiffFormat(const RenderOptions& options) {
  return options.format.empty() ? "GTiff" : options.format;
}

std::vector<std::string> OutputNames(const RenderOptions& options, const std::string& map) {
  std::string name = options.output;
  if (!options.out_dir.empty()) {
    name = (std::filesystem::path(options.out_dir) /
            (MapStem(map) + (WritesTiff(options) ? ".tif" : ".png")))
               .string();
  }
  // Without --each there is one name, even when several passes run.
  if (!options.each) return {name};
  // No picture can follow a pass that cannot run; the numbers keep the width of the last asked for.
  std::vector<std::string> names;
  // PassesThatCanRun limits how many names are made, while the padding still follows
  // options.passes.
  const int64_t runnable = PassesThatCanRun(options.passes);
  for (int64_t pass = 0; pass < runnable; ++pass) {
    names.push_back(PassOutputName(name, pass, options.passes));
  }
  return names;
}

bool ParseBearing(const std::string& text, double& bearing) {
  static const char* const kPoints[16] = {"N", "NNE", "NE", "ENE", "E", "ESE", "SE", "SSE",
                                          "S", "SSW", "SW", "WSW", "W", "WNW", "NW", "NNW"};
  // Compass points ignore case and go in steps of 22.5°: "ese" is 4·22.5 + 22.5 = 112.5. Any other
  // finite number is kept as given, not reduced modulo 360.
  for (int i = 0; i < 16; ++i) {
    if (EqualNoCase(text, kPoints[i])) {
      bearing = 22.5 * i;
      return true;
    }
  }
  return ParseNumber(text, bearing);
}

// Appends to `bearings` and `weights` without clearing them. SetRose passes empty vectors.
std::string ReadRoseFile(const std::string& path, std::vector<double>& bearings,
                         std::vector<double>& weights) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) {
    return path + ": " + (std::filesystem::exists(path, error) ? "is not a file" : "no such file");
  }
  std::ifstream in(path);
  if (!in) return path + ": cannot be read";
  std::string line;
  int64_t number = 0;
  bool any_line = false;
  while (std::getline(in, line)) {
    ++number;
    // A '#' starts a comment anywhere on a line. The '\r' of a CRLF line is dropped after the
    // comment is cut off.
    const size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Commas, semicolons and tabs become spaces, so "90,2.5", "90;2.5" and "90 2.5" read alike.
    for (char& c : line) c = c == ',' || c == ';' || c == '\t' ? ' ' : c;
    std::istringstream words(line);
    std::vector<std::string> fields;
    for (std::string word; words >> word;) fields.push_back(word);
    if (fields.empty()) continue;
    const std::string where = path + " line " + std::to_string(number) + ": ";
    const bool first = !any_line;
    any_line = true;
    double bearing = 0.0, weight = 0.0;
    const bool numbers = fields.size() >= 1 && ParseNumber(fields[0], bearing);
    // Only the first line that holds words may be a header, and only with two fields whose first
    // is not a number.
    if (!numbers && first && fields.size() == 2) continue;  // a header: "bearing,weight"
    if (fields.size() != 2) {
      return where + "takes a bearing and a weight, not " + std::to_string(fields.size()) +
             " values";
    }
    if (!numbers) return where + "the bearing '" + fields[0] + "' is not a number";
    if (!ParseNumber(fields[1], weight)) {
      return where + "the weight '" + fields[1] + "' is not a number";
    }
    if (weight < 0.0) return where + "the weight " + fields[1] + " is negative";
    // The test comes before the push, so a file may hold exactly kMostDirections lines and no
    // more.
    if (bearings.size() == kMostDirections) {
      return where + "more than " + std::to_string(kMostDirections) + " directions";
    }
    bearings.push_back(bearing);
    weights.push_back(weight);
  }
  // bad() tells a failed read apart from the end of the file.
  if (in.bad()) return path + ": cannot be read";
  if (bearings.empty()) return path + ": holds no bearing and weight";
  // Each weight is already known to be 0 or more, so this refuses a rose whose weights are all 0.
  if (std::all_of(weights.begin(), weights.end(), [](double w) { return w == 0.0; })) {
    return path + ": every weight is 0";
  }
  return {};
}
