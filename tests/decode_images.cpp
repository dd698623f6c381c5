// Decodes every picture it is given, or every file in the folders it is given, the way the
// program loads its map, and prints what came of each: scripts/test runs it under valgrind over
// the test fixtures, the fuzz seeds and the fuzzer's finds, and it times one decode.
//
//   decode_images [--verbose] PATH...    one line per file with --verbose, else a summary
//
// Exit code 0 when every path could be listed, 2 for bad usage or a path that does not exist.
// A refused picture is not a failure here; what valgrind finds on the way is.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "maps/image.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  bool verbose = false;
  std::vector<fs::path> files;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--verbose") {
      verbose = true;
      continue;
    }
    std::error_code error;
    if (fs::is_directory(argument, error)) {
      for (const fs::directory_entry& entry : fs::recursive_directory_iterator(argument, error)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
    } else if (fs::exists(argument, error)) {
      files.push_back(argument);
    } else {
      std::fprintf(stderr, "decode_images: %s does not exist\n", argument.c_str());
      return 2;
    }
  }
  if (files.empty()) {
    std::fprintf(stderr, "usage: decode_images [--verbose] PATH...\n");
    return 2;
  }

  int pictures = 0, refused = 0;
  uint32_t all_pixels = 0;
  for (const fs::path& file : files) {
    const auto start = std::chrono::steady_clock::now();
    const ImageLoad load = LoadImageFile(file.string());
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (load.image) {
      ++pictures;
      // The sums go into the output, so memcheck reports any pixel that was never written.
      uint32_t sum = 0;
      for (uint32_t pixel : load.image->frame.pixels) sum += pixel;
      all_pixels += sum;
      if (verbose) {
        std::printf("%s: %d\u00d7%d, %.3f s, sum %08X\n", file.c_str(), load.image->frame.width,
                    load.image->frame.height, seconds, sum);
      }
    } else {
      ++refused;
      if (verbose) std::printf("%s: refused, %s\n", file.c_str(), load.error.c_str());
    }
  }
  std::printf("%zu files: %d pictures, %d refused; pixel sum %08X\n", files.size(), pictures,
              refused, all_pixels);
  return 0;
}
