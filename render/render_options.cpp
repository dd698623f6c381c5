#include "render/render_options.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "field/plume_field.h"
#include "outputs/output_file.h"

#ifndef PLUMEFIELD_VERSION
#define PLUMEFIELD_VERSION "unknown"
#endif

namespace {

constexpr const char* kHelp =
    "Runs passes 0 to N-1 of the plume field over each height map and writes the sum of the\n"
    "passes as a picture or a GeoTIFF. A map is a picture (PNG, JPEG, BMP or TGA: its blue\n"
    "channel is the height, pure black pixels of a map without alpha are masked as in the\n"
    "program) or any elevation raster GDAL reads (GeoTIFF, SRTM .hgt, ESRI ASCII grid, VRT\n"
    "mosaic, ...: its elevations become heights).\n"
    "\n"
    "  --passes N        how many passes to run (default 1)\n"
    "  --size full       the field is the whole map, whatever its size (default)\n"
    "  --size N          the field is the map's top-left NxN (512 gives the window's pictures)\n"
    "  --depth 8         8-bit grey, exactly the levels the window's right half shows (default)\n"
    "  --depth 16        16-bit grey, normalised the same way onto 0...65535\n"
    "  --depth float     the field's own values, not normalised (OUTPUT ends in .tif or .tiff)\n"
    "  --colour          8-bit RGB through a perceptual colour ramp instead of grey\n"
    "  --heights blue    a picture's blue channel, levels k/255 (the default for pictures)\n"
    "  --heights elevation\n"
    "                    elevations z become levels (the default for rasters; a picture's\n"
    "                    blue or grey at its full depth, 65536 levels in a 16-bit PNG)\n"
    "  --band N          the raster's band N (default 1)\n"
    "  --range LOW:HIGH  LOW and HIGH become levels 0 and 1, clamped (default: the field's\n"
    "                    own lowest and highest elevation)\n"
    "  --sea-level Z     cells above Z are land, below it sea: Z becomes height 0\n"
    "  --each            a picture after every pass: out.png becomes out-0.png, out-1.png, ...\n"
    "                    (none after the last pass that changes the field)\n"
    "  --edges truncate  targets between -1 and 0 land on row and column 0, as the window has\n"
    "                    it (default)\n"
    "  --edges drop      such targets are dropped like every other target outside the field\n"
    "  --precision double\n"
    "                    the transforms in 64-bit arithmetic: within 1e-12 of the field's\n"
    "                    maximum (default)\n"
    "  --precision single\n"
    "                    the transforms in 32-bit arithmetic, for about half the memory and\n"
    "                    time: within 1e-5 of the maximum\n"
    "  --threads N       how many threads the run takes (under mpirun: each process);\n"
    "                    default one a core (shared among the processes on one machine)\n"
    "  --in-place        under mpirun: the transforms in place, for the least memory a process\n"
    "                    can take, at up to three times the time (default: in place only where\n"
    "                    the memory a process can have holds no second buffer)\n"
    "  --out-dir DIR     many maps: each written to DIR/<map name>.png (.tif for float); DIR\n"
    "                    is made if it does not exist\n"
    "  --version         the program's version\n"
    "  --help            this text\n"
    "\n"
    "OUTPUT is a PNG (.png; 8 or 16 bits, or --colour) or a GeoTIFF (.tif or .tiff; any depth,\n"
    "placed where the map lies). Cells of a raster without data add nothing and are without\n"
    "data in the output. Every output records how it was made in its metadata.\n"
    "\n"
    "Exit status: 0 on success, 1 when a map or an output cannot be used (the other maps are\n"
    "still written), 2 for bad usage. Every output is written whole or not at all, and never\n"
    "replaces an input.\n";

int BadUsage(const std::string& why) {
  std::fprintf(stderr, "plumefield-render: %s\n%s", why.c_str(), kRenderUsage);
  return 2;
}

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
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
  char* end = nullptr;
  errno = 0;
  value = std::strtod(text.c_str(), &end);
  return errno == 0 && end == text.c_str() + text.size() && std::isfinite(value);
}

bool EndsWith(const std::string& text, const std::string& end) {
  if (text.size() < end.size()) return false;
  for (size_t i = 0; i < end.size(); ++i) {
    const char c = text[text.size() - end.size() + i];
    if ((c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) != end[i]) return false;
  }
  return true;
}

// The extension of the name's last part, without its dot; empty when it has none.
std::string ExtensionOf(const std::string& name) {
  const std::string last = NameOf(name);
  const size_t dot = last.find_last_of('.');
  return dot == std::string::npos || dot == 0 ? std::string() : last.substr(dot + 1);
}

}  // namespace

int ParseRenderOptions(int argc, char** argv, RenderOptions& options) {
  std::vector<std::string> positional;
  bool out_dir_given = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i], value;
    if (arg == "--help" || arg == "-h") {
      std::fputs(kRenderUsage, stdout);
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("plumefield-render %s\n", PLUMEFIELD_VERSION);
      return 0;
    }
    if (arg == "--") {
      for (++i; i < argc; ++i) positional.emplace_back(argv[i]);
      break;
    }
    if (arg.rfind("--", 0) != 0) {
      positional.push_back(arg);
      continue;
    }
    const size_t equals = arg.find('=');
    const bool takes_value = arg == "--passes" || arg == "--depth" || arg == "--size" ||
                             arg == "--out-dir" || arg == "--edges" || arg == "--heights" ||
                             arg == "--band" || arg == "--range" || arg == "--sea-level" ||
                             arg == "--precision" || arg == "--threads";
    if (equals != std::string::npos) {
      value = arg.substr(equals + 1);
      arg.resize(equals);
    } else if (takes_value) {
      if (i + 1 >= argc) return BadUsage(arg + " needs a value");
      value = argv[++i];
    }
    if (arg == "--passes") {
      if (!ParseCount(value, 1, 1000000, options.passes)) {
        return BadUsage("--passes takes a whole number from 1 to 1000000, not '" + value + "'");
      }
    } else if (arg == "--depth") {
      if (value != "8" && value != "16" && value != "float") {
        return BadUsage("--depth is 8, 16 or float, not '" + value + "'");
      }
      options.depth = value;
    } else if (arg == "--size") {
      // Rasters may be larger than any picture: the memory a field needs decides, not a side.
      options.full_size = value == "full";
      if (!options.full_size && !ParseCount(value, 1, kMaxFieldSide, options.size)) {
        return BadUsage("--size takes a whole number from 1 to " + std::to_string(kMaxFieldSide) +
                        " or 'full', not '" + value + "'");
      }
    } else if (arg == "--edges") {
      if (value != "truncate" && value != "drop") {
        return BadUsage("--edges is truncate or drop, not '" + value + "'");
      }
      options.edges = value == "drop" ? EdgeRule::kDrop : EdgeRule::kTruncate;
    } else if (arg == "--precision") {
      if (value != "double" && value != "single") {
        return BadUsage("--precision is double or single, not '" + value + "'");
      }
      options.precision = value == "single" ? Precision::kSingle : Precision::kDouble;
    } else if (arg == "--threads") {
      if (!ParseCount(value, 1, 1024, options.threads)) {
        return BadUsage("--threads takes a whole number from 1 to 1024, not '" + value + "'");
      }
    } else if (arg == "--heights") {
      if (value != "blue" && value != "elevation") {
        return BadUsage("--heights is blue or elevation, not '" + value + "'");
      }
      options.heights = value;
    } else if (arg == "--band") {
      if (!ParseCount(value, 1, 65535, options.band)) {
        return BadUsage("--band takes a band number from 1, not '" + value + "'");
      }
    } else if (arg == "--range") {
      const size_t colon = value.find(':', 1);  // past a leading minus sign
      ElevationRule& rule = options.elevation;
      if (colon == std::string::npos || !ParseNumber(value.substr(0, colon), rule.low) ||
          !ParseNumber(value.substr(colon + 1), rule.high) || !(rule.low < rule.high)) {
        return BadUsage("--range takes LOW:HIGH, two elevations with LOW below HIGH, not '" +
                        value + "'");
      }
      rule.has_range = true;
    } else if (arg == "--sea-level") {
      if (!ParseNumber(value, options.elevation.sea_level)) {
        return BadUsage("--sea-level takes an elevation, not '" + value + "'");
      }
      options.elevation.has_sea_level = true;
    } else if (arg == "--colour" && equals == std::string::npos) {
      options.colour = true;
    } else if (arg == "--in-place" && equals == std::string::npos) {
      options.in_place = true;
    } else if (arg == "--each" && equals == std::string::npos) {
      options.each = true;
    } else if (arg == "--out-dir") {
      if (value.empty()) return BadUsage("--out-dir needs a folder");
      options.out_dir = value;
      out_dir_given = true;
    } else {
      return BadUsage("unknown option " + arg);
    }
  }
  const bool shapes_elevations =
      options.band > 0 || options.elevation.has_range || options.elevation.has_sea_level;
  if (options.heights == "blue" && shapes_elevations) {
    return BadUsage(
        "--band, --range and --sea-level shape elevations; --heights blue reads a "
        "picture's blue channel");
  }
  if (options.colour && options.depth != "8") {
    return BadUsage("--colour writes 8-bit RGB; it takes no --depth " + options.depth);
  }
  if (out_dir_given) {
    if (positional.empty()) return BadUsage("give at least one MAP after the options");
    options.maps = positional;
    return -1;
  }
  if (positional.size() != 2) return BadUsage("give one MAP and one OUTPUT (or --out-dir DIR)");
  options.maps = {positional[0]};
  options.output = positional[1];
  // The output is the kind its name says: a name saying another kind is refused before any work.
  const std::string extension = ExtensionOf(options.output);
  const bool tiff_name = NamesTiff(options.output);
  if (!tiff_name && !extension.empty() && !EndsWith(options.output, ".png")) {
    return BadUsage("OUTPUT " + NameOf(options.output) + " names a ." + extension +
                    " file; the outputs are PNG (.png: --depth 8 or 16, --colour) and GeoTIFF "
                    "(.tif or .tiff: every depth)");
  }
  if (options.depth == "float" && !tiff_name) {
    return BadUsage("--depth float writes a GeoTIFF: name OUTPUT .tif or .tiff");
  }
  return -1;
}

std::string MapStem(const std::string& map) {
  const std::string name = NameOf(map);
  const size_t dot = name.find_last_of('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

std::string PassOutputName(const std::string& name, int64_t pass, int64_t passes) {
  const std::string last = std::to_string(passes - 1);
  std::string number = std::to_string(pass);
  number.insert(0, last.size() - number.size(), '0');
  const size_t slash = name.find_last_of('/');
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = name.find_last_of('.');
  if (dot == std::string::npos || dot <= start) return name + "-" + number;
  return name.substr(0, dot) + "-" + number + name.substr(dot);
}

bool NamesTiff(const std::string& name) {
  return EndsWith(name, ".tif") || EndsWith(name, ".tiff");
}

std::vector<std::string> OutputNames(const RenderOptions& options, const std::string& map) {
  std::string name = options.output;
  if (!options.out_dir.empty()) {
    std::string folder = options.out_dir;
    if (folder.back() != '/') folder += '/';
    name = folder + MapStem(map) + (options.depth == "float" ? ".tif" : ".png");
  }
  if (!options.each) return {name};
  // No picture can follow a pass that cannot run; the numbers keep the width of the last asked for.
  std::vector<std::string> names;
  const int64_t runnable = PassesThatCanRun(options.passes);
  for (int64_t pass = 0; pass < runnable; ++pass) {
    names.push_back(PassOutputName(name, pass, options.passes));
  }
  return names;
}
