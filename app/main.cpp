/*
 * Entry point of the windowed plumefield program. It reads the arguments left to right, keeping
 * the last bearing given and at most one map name. It then finds the program's folder, picks the
 * default map beside it when none was named, and hands the map path, the folder and the bearing to
 * RunProgram. Usage errors print a reason and the usage and exit with 2. --help and --version
 * print and exit at once, so arguments before them are checked but later ones are not.
 */
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "maps/load_map.h"
#include "rasters/raster.h"
#include "render/render_options.h"
#include "window/run_program.h"

#ifndef PLUMEFIELD_VERSION
#define PLUMEFIELD_VERSION "unknown"
#endif

namespace {

constexpr const char* kUsage = "usage: plumefield [--direction DEG] [MAP]\n";

constexpr const char* kHelp =
    "Shows a height map and its plume field side by side in a 1024x512 window: on the left the\n"
    "map's top-left 512x512 with the current kernel over its corner, on the right the normalised\n"
    "sum of every pass so far. Pass 0 runs at start; the title names the pass shown, its kernel's\n"
    "size and the direction: plumefield - pass 7, kernel 50 x 128, toward 135 deg.\n"
    "\n"
    "  MAP              the height map, at least 512x512, its top-left 512x512 used: a PNG, JPEG,\n"
    "                   BMP or TGA picture by its blue channel (pure black pixels of a picture\n"
    "                   without alpha masked), or any raster plumefield-render reads (GeoTIFF,\n"
    "                   .hgt, ...) by its elevations, the lowest of them level 0 and the\n"
    "                   highest level 1, shown as the grey picture of its heights\n"
    "                   (default: map.png beside the program)\n"
    "  --direction DEG  the bearing land's plumes point toward, in degrees clockwise from north\n"
    "                   (the map's up; on the ground for a raster stored bottom-up or turned),\n"
    "                   sea's the other way: any finite number, taken modulo 360, or a compass\n"
    "                   point N, NNE, NE, ... NNW (default 135: toward the lower right)\n"
    "  --version        the program's version\n"
    "  --help           this text\n"
    "\n"
    "Keys:\n"
    "  space         one more pass\n"
    "  Left, Right   turn the direction by 15 degrees, counter-clockwise or clockwise, and show\n"
    "                the passes shown so far again, toward the new direction (the kernel over\n"
    "                the map's corner is the kernel before it is turned)\n"
    "  Escape, held  quit: hold it until the window closes (the program looks at the key 20\n"
    "                times a second, and not at all while a pass runs)\n"
    "  window close  quit\n"
    "\n"
    "Exit status: 0 when the window is closed, 1 when the map or the window cannot be had, 2 for\n"
    "bad usage.\n";

// Prints the reason and then the usage line on stderr; the 2 it returns becomes main's exit status
// for bad usage.
int BadUsage(const std::string& why) {
  std::fprintf(stderr, "plumefield: %s\n%s", why.c_str(), kUsage);
  return 2;
}

// What --help and --version print must reach the user, or the exit code says it did not.
int Printed() {
  // Flushing makes a write that failed inside the stdio buffer show up here, for example on a
  // closed pipe or a full disk, where the earlier printf calls would not report it.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    Complain("plumefield", std::string("cannot write to standard output: ") + std::strerror(errno));
    return 1;
  }
  return 0;
}

}  // namespace

// Without a MAP the program reads map.png beside itself, wherever it was started from; a MAP
// named on the command line is taken as given, relative to the directory it was started in.
// The measured transforms and pass costs are always read from beside the program.
int main(int argc, char** argv) {
  std::vector<std::string> maps;
  double bearing = kDefaultBearing;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Both "--direction 90" and "--direction=90" are accepted; a later --direction replaces the
    // bearing set by an earlier one.
    if (arg == "--direction" || arg.starts_with("--direction=")) {
      std::string value;
      // "--direction" has 11 characters, so a longer argument is the "=" form: "--direction=90"
      // has size 14, and substr(12) gives "90". "--direction=" alone gives an empty value for
      // ParseBearing to judge.
      if (arg.size() > 11) {
        value = arg.substr(12);
      } else if (i + 1 < argc) {
        value = argv[++i];
      } else {
        return BadUsage("--direction needs a value: a bearing in degrees");
      }
      if (!ParseBearing(value, bearing)) {
        return BadUsage("--direction " + value +
                        ": not a bearing (a finite number of degrees, or a compass point N, NNE, "
                        "NE, ... NNW)");
      }
      continue;
    }
    // Arguments act in order: "--bogus --help" exits 2 for the unknown option, while "--help
    // --bogus" prints the help and exits 0.
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      std::fputs(kHelp, stdout);
      return Printed();
    }
    if (arg == "--version") {
      std::printf("plumefield %s\n", PLUMEFIELD_VERSION);
      return Printed();
    }
    if (arg == "--") {  // what follows is a MAP, even a name starting with '-'
      maps.insert(maps.end(), argv + i + 1, argv + argc);
      break;
    }
    // A lone "-" is taken as a map name, since only longer arguments starting with '-' count as
    // options.
    if (arg.size() > 1 && arg[0] == '-') return BadUsage("unknown option " + arg);
    maps.push_back(arg);
  }
  if (maps.size() > 1) {
    return BadUsage("one MAP at most, not " + std::to_string(maps.size()));
  }
  if (!maps.empty() && maps[0].empty()) return BadUsage("MAP is an empty name");

  // The folder ends with a slash, so folder + kDefaultMapName needs no separator; it is passed to
  // RunProgram even when a map was named.
  const std::string folder = ProgramFolder();
  if (folder.empty()) {
    Complain("plumefield",
             std::string("cannot find the program's own folder: ") + std::strerror(errno));
    return 1;
  }
  SetRastersOwnTheProcess();
  return RunProgram(maps.empty() ? folder + kDefaultMapName : maps[0], folder, bearing);
}
