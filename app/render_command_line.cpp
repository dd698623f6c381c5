/*
 * Builds plumefield-render's command line from the option table. Each row becomes a CLI11 flag or
 * option whose callback hands the text to the row's setter, and the same rows, wrapped at a fixed
 * column and width, make the help. CLI11 consumes the table's options, --progress and --quiet. The
 * leftover arguments are then sorted by hand into help, version, unknown options and names. Only
 * the first refusal is reported, after every argument has been read, before CheckRenderOptions
 * judges the whole.
 */
#include "app/render_command_line.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "maps/load_map.h"

#ifndef PLUMEFIELD_VERSION
#define PLUMEFIELD_VERSION "unknown"
#endif

namespace {

constexpr const char* kAbout =
    "Runs passes 0 to N-1 of the plume field over each height map and writes the sum of the\n"
    "passes as a picture or a GeoTIFF. A map is a picture (PNG, JPEG, BMP or TGA: its blue\n"
    "channel is the height, pure black pixels of a map without alpha are masked as in the\n"
    "program) or any elevation raster GDAL reads (GeoTIFF, SRTM .hgt, ESRI ASCII grid, VRT\n"
    "mosaic, ...: its elevations become heights).\n"
    "\n";

constexpr const char* kAfterOptions =
    "  --progress        where stderr is not a terminal, the progress as GDAL's utilities print\n"
    "                    it: 0...10...20...30...40...50...60...70...80...90...100 - done. (on a\n"
    "                    terminal the bar is drawn whether it is given or not)\n"
    "  -q, --quiet       nothing but errors on stderr: no bar, no progress, no notes\n"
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

constexpr size_t kHelpColumn = 20;  // where the options' texts start
constexpr size_t kHelpWidth = 90;

// The help's lines for one form of an option: its usage, and its text wrapped at kHelpWidth.
std::string HelpLines(const OptionHelp& help) {
  // With its two-space indent, a usage of up to 17 characters fits before column 20 and is padded
  // to it: "  --passes N" is 12 long and gets 8 spaces. A longer usage ends its line, and the text
  // starts on the next line at column 20.
  std::string lines = "  " + std::string(help.usage);
  const std::string indent(kHelpColumn, ' ');
  if (lines.size() + 1 > kHelpColumn) {
    lines += "\n" + indent;
  } else {
    lines.append(kHelpColumn - lines.size(), ' ');
  }
  size_t column = kHelpColumn;
  const std::string text = help.text;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(at, end - at);
    // The first word on a line gets no space and is never moved, so a word longer than the 70
    // columns left runs past kHelpWidth. Each later word goes to a new line when it and its space
    // would pass column 90.
    if (column > kHelpColumn && column + 1 + word.size() > kHelpWidth) {
      lines += "\n" + indent;
      column = kHelpColumn;
    } else if (column > kHelpColumn) {
      lines += ' ';
      ++column;
    }
    lines += word;
    column += word.size();
    at = end + 1;
  }
  return lines + "\n";
}

std::string Help() {
  std::string help = std::string(kRenderUsage) + kAbout;
  for (const RenderOptionRow& row : RenderOptionTable()) {
    for (const OptionHelp& form : row.help) help += HelpLines(form);
  }
  return help + kAfterOptions;
}

// What --help and --version print must reach the user, or the exit code says it did not.
int Printed() {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    Complain("plumefield-render",
             std::string("cannot write to standard output: ") + std::strerror(errno));
    return 1;
  }
  return 0;
}

}  // namespace

int RenderBadUsage(const std::string& why) {
  std::fprintf(stderr, "plumefield-render: %s\n%s", why.c_str(), kRenderUsage);
  return 2;
}

int ParseRenderCommandLine(int argc, char** argv, RenderOptions& options, RenderTalk& talk) {
  CLI::App app;
  app.set_help_flag();  // --help and -h are taken as they come, below
  // Arguments that are no option of the table stay in order, for the maps and OUTPUT, and an
  // unknown option among them is refused by name.
  app.allow_extras();
  std::string refused;  // the first value refused, with its option's name
  for (const RenderOptionRow& row : RenderOptionTable()) {
    const std::string name = std::string("--") + row.name;
    // A setter returns an error text, empty when it takes the value. Only the first error is kept,
    // with the option's name, and parsing goes on.
    auto set = [&options, &refused, &row, name](const std::string& text) {
      const std::string error = row.set(options, text);
      if (!error.empty() && refused.empty()) refused = name + " " + error;
    };
    if (row.kind == OptionKind::kFlag) {
      app.add_flag_callback(name, [set] { set(""); })->disable_flag_override();
    } else if (row.kind == OptionKind::kNameValues) {
      // One NAME=VALUE each time it is given, every time kept.
      app.add_option_function<std::vector<std::string>>(name,
                                                        [set](const std::vector<std::string>& all) {
                                                          for (const std::string& one : all) {
                                                            set(one);
                                                          }
                                                        })
          ->expected(1)
          ->allow_extra_args(false)
          ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    } else {
      // A repeated single-value option gives its setter only the last value.
      app.add_option_function<std::string>(name, set)->multi_option_policy(
          CLI::MultiOptionPolicy::TakeLast);
    }
  }
  app.add_flag("--progress", talk.progress)->disable_flag_override();
  app.add_flag("-q,--quiet", talk.quiet)->disable_flag_override();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ArgumentMismatch& error) {
    // "--passes: 1 required TEXT missing", or "each was given a disallowed flag override"
    const std::string what = error.what();
    // "--passes: 1 required TEXT missing" starts with "--" and becomes "--passes needs a value";
    // the other message becomes "--each takes no value", named by its first word.
    if (what.rfind("--", 0) == 0)
      return RenderBadUsage(what.substr(0, what.find(':')) + " needs a value");
    return RenderBadUsage("--" + what.substr(0, what.find(' ')) + " takes no value");
  } catch (const CLI::ParseError& error) {
    return RenderBadUsage(error.what());
  }
  std::vector<std::string> positional;
  bool after_dashes = false;
  // These are the arguments CLI11 left, in order; help is handled here because set_help_flag()
  // with no name removed CLI11's own. After a "--", every argument is a name.
  for (const std::string& arg : app.remaining()) {
    if (!after_dashes && arg == "--") {
      after_dashes = true;
    } else if (!after_dashes && (arg == "--help" || arg == "-h")) {
      std::fputs(Help().c_str(), stdout);
      return Printed();
    } else if (!after_dashes && arg == "--version") {
      std::printf("plumefield-render %s\n", PLUMEFIELD_VERSION);
      return Printed();
    } else if (!after_dashes && arg.rfind("--", 0) == 0) {
      if (refused.empty()) refused = "unknown option " + arg.substr(0, arg.find('='));
    } else {
      positional.push_back(arg);
    }
  }
  // A refused value wins over an unknown option even when it came later, since values are refused
  // during CLI11's parse, before the loop above.
  if (!refused.empty()) return RenderBadUsage(refused);
  // With --out-dir every name is a map; without it there must be exactly a MAP and then an OUTPUT.
  if (!options.out_dir.empty()) {
    if (positional.empty()) return RenderBadUsage("give at least one MAP after the options");
    options.maps = positional;
  } else {
    if (positional.size() != 2) {
      return RenderBadUsage("give one MAP and one OUTPUT (or --out-dir DIR)");
    }
    options.maps = {positional[0]};
    options.output = positional[1];
  }
  const std::string error = CheckRenderOptions(options);
  if (!error.empty()) return RenderBadUsage(error);
  return -1;
}
