// Run by the build: measures the fastest FFT plans for the passes once and writes them beside
// the programs, which read them at start instead of planning for seconds themselves.
//
//   plumefield-plan OUTPUT.wisdom
#include <cstdio>
#include <string>

#include "field/transform_splat.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: plumefield-plan OUTPUT.wisdom\n");
    return 2;
  }
  const std::string error = SaveTransformWisdom(argv[1]);
  if (!error.empty()) {
    std::fprintf(stderr, "plumefield-plan: cannot write %s: %s\n", argv[1], error.c_str());
    return 1;
  }
  return 0;
}
