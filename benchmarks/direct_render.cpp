// The reference for plumefield-render: the same passes by the direct sums over every kernel
// cell, written the same way. Only for timing and cross-checking; far too slow past pass 8.
//
//   build/benchmarks/direct_render PASSES MAP OUTPUT.png
#include <cstdio>
#include <string>
#include <vector>

#include "field/grid.h"
#include "field/plume.h"
#include "maps/field_pictures.h"
#include "maps/load_map.h"
#include "outputs/picture_file.h"
#include "tests/reference_field.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: direct_render PASSES MAP OUTPUT.png\n");
    return 2;
  }
  const int passes = std::stoi(argv[1]);
  ImageLoad map = LoadMapFile(argv[2]);
  if (!map.image) {
    std::fprintf(stderr, "direct_render: %s: %s\n", argv[2], map.error.c_str());
    return 1;
  }
  Grid heights = MakeGrid(kFieldSide, kFieldSide), accumulator = MakeGrid(kFieldSide, kFieldSide);
  GridFromImage(*map.image, heights);
  ReshapeHeights(heights);
  KernelState state;
  for (int pass = 0; pass < passes; ++pass) {
    Grid kernel = MakeGrid(KernelColumns(state), KernelRows(state));
    BuildPlumeKernel(state, kernel);
    SplatField(heights, kernel, state, accumulator);
    GrowKernelState(state);
  }
  auto image = CreateBlankImage(kFieldSide, kFieldSide);
  GridToImage(accumulator, *image, true);
  std::vector<uint16_t> samples;
  for (uint32_t pixel : image->frame.pixels) samples.push_back(pixel & 0xFF);
  const std::string error = SaveGreyPng(argv[3], kFieldSide, kFieldSide, 8, samples);
  if (!error.empty()) std::fprintf(stderr, "direct_render: %s: %s\n", argv[3], error.c_str());
  return error.empty() ? 0 : 1;
}
