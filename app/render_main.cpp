// plumefield-render: the program's passes without a window, written to a grey PNG.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/load_map.h"
#include "field/grid.h"
#include "field/plume.h"
#include "field/transform_splat.h"

namespace {

constexpr const char* kUsage =
    "usage: plumefield-render [--passes N] [--depth 8|16] MAP OUTPUT.png\n";

constexpr const char* kHelp =
    "Runs passes 0 to N-1 of the plume field over the height map MAP (PNG, JPEG, BMP or TGA, at\n"
    "least 512x512; its blue channel is the height, pure black pixels of a map without alpha are\n"
    "masked as in the program) and writes the normalised sum of the passes to OUTPUT.png as a\n"
    "512x512 grey picture.\n"
    "\n"
    "  --passes N    how many passes to run (default 1)\n"
    "  --depth 8     8-bit grey, exactly the levels the program's right half shows (default)\n"
    "  --depth 16    16-bit grey, normalised the same way onto 0...65535\n"
    "  --help        this text\n"
    "\n"
    "Exit status: 0 on success, 1 when MAP or OUTPUT cannot be used, 2 for bad usage.\n"
    "OUTPUT is written whole or not at all, and is never the input.\n";

struct Options {
  int passes = 1;
  int depth = 8;
  std::string map, output;
};

int BadUsage(const std::string& why) {
  std::fprintf(stderr, "plumefield-render: %s\n%s", why.c_str(), kUsage);
  return 2;
}

bool ParseCount(const std::string& text, int low, int high, int& value) {
  if (text.empty() || text.size() > 9 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  value = std::stoi(text);
  return value >= low && value <= high;
}

// Returns -1 when parsing succeeded, else the exit code.
int ParseOptions(int argc, char** argv, Options& options) {
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i], value;
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      std::fputs(kHelp, stdout);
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
    if (equals != std::string::npos) {
      value = arg.substr(equals + 1);
      arg.resize(equals);
    } else if (arg == "--passes" || arg == "--depth") {
      if (i + 1 >= argc) return BadUsage(arg + " needs a value");
      value = argv[++i];
    }
    if (arg == "--passes") {
      if (!ParseCount(value, 1, 1000000, options.passes)) {
        return BadUsage("--passes takes a whole number from 1 to 1000000, not '" + value + "'");
      }
    } else if (arg == "--depth") {
      if (value != "8" && value != "16") return BadUsage("--depth is 8 or 16, not '" + value + "'");
      options.depth = std::stoi(value);
    } else {
      return BadUsage("unknown option " + arg);
    }
  }
  if (positional.size() != 2) return BadUsage("give one MAP and one OUTPUT.png");
  options.map = positional[0];
  options.output = positional[1];
  return -1;
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat first {
  }, second{};
  return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

void ShowProgress(int done, int total) {
  constexpr int kBarWidth = 40;
  const int filled = static_cast<int>(static_cast<int64_t>(done) * kBarWidth / total);
  std::fprintf(stderr, "\rpass %d of %d [%s%s]", done, total, std::string(filled, '#').c_str(),
               std::string(kBarWidth - filled, ' ').c_str());
  if (done == total) std::fputc('\n', stderr);
  std::fflush(stderr);
}

int Fail(const std::string& what, const std::string& path, const std::string& why) {
  std::fprintf(stderr, "plumefield-render: cannot %s %s: %s\n", what.c_str(),
               AbsolutePath(path).c_str(), why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  const int parsed = ParseOptions(argc, argv, options);
  if (parsed >= 0) return parsed;

  ImageLoad map = LoadMapFile(options.map);
  if (!map.image) return Fail("use", options.map, map.error);
  if (SameFile(options.map, options.output)) {
    return Fail("write", options.output, "it is the input map, which is never overwritten");
  }

  Grid heights = MakeGrid(kFieldSide, kFieldSide);
  Grid accumulator = MakeGrid(kFieldSide, kFieldSide);
  GridFromImage(*map.image, heights);
  ReshapeHeights(heights);
  map.image.reset();

  LoadTransformWisdom(ProgramFolder() + kWisdomName);
  const bool show_progress = isatty(STDERR_FILENO);
  const ProgressOutput quiet{Milliseconds, [](std::string_view) {}};
  TransformSplatterPtr splatter;
  KernelState state;
  try {
    for (int pass = 0; pass < options.passes; ++pass) {
      CentreKernel(state);
      SplatFieldAuto(splatter, heights, state, accumulator, quiet);
      GrowKernelState(state);
      if (show_progress) ShowProgress(pass + 1, options.passes);
    }
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "plumefield-render: not enough memory for the passes\n");
    return 1;
  }

  double low = 0.0, high = 0.0;
  GridRange(accumulator, low, high);
  const int top = options.depth == 16 ? 65535 : 255;
  std::vector<uint16_t> samples(size_t{kFieldSide} * kFieldSide);
  for (int y = 0; y < kFieldSide; ++y) {
    for (int x = 0; x < kFieldSide; ++x) {
      samples[size_t(y) * kFieldSide + x] =
          static_cast<uint16_t>(GreyLevel(accumulator.at(x, y), low, high - low, true, top));
    }
  }
  // Written beside the output and renamed over it, so a failed write leaves no half file.
  const std::string partial = options.output + ".partial-" + std::to_string(getpid());
  std::string error = SaveGreyPng(partial, kFieldSide, kFieldSide, options.depth, samples);
  if (error.empty() && std::rename(partial.c_str(), options.output.c_str()) != 0) {
    error = std::string("it cannot be written (") + std::strerror(errno) + ")";
  }
  if (!error.empty()) {
    std::remove(partial.c_str());
    return Fail("write", options.output, error);
  }
  return 0;
}
