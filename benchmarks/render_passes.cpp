// The renderer's passes alone, without its reading and writing: the map's heights read once as
// plumefield-render reads them, then, RUNS times, the field made and its passes run exactly as
// the renderer runs them (the build's costs and plans, one kernel-sum cache for the process as a
// batch shares it). Prints each run's seconds, one a line; benchmarks/python_field.py holds the
// Python module's call to these.
//
//   build/benchmarks/render_passes MAP PASSES RUNS [each]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "field/plume_field.h"
#include "field/transform_splat.h"
#include "render/map_heights.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: render_passes MAP PASSES RUNS [each]\n");
    return 2;
  }
  const std::string path = argv[1];
  const int64_t passes = std::atoll(argv[2]);
  const int runs = std::atoi(argv[3]);
  const bool each = argc > 4 && std::string(argv[4]) == "each";
  LoadTransformWisdom(PLUMEFIELD_WISDOM);
  const SplatCosts costs = LoadSplatCosts(PLUMEFIELD_COSTS);
  const int threads = DefaultTransformThreads();

  MapReading reading;
  OpenedMap map;
  MapHeights heights;
  std::string error = OpenMap(path, reading, 1, map);
  if (error.empty())
    error = ReadMapHeights(map, {map.width, map.height}, reading, threads, heights);
  if (!error.empty()) {
    std::fprintf(stderr, "render_passes: %s: %s\n", path.c_str(), error.c_str());
    return 1;
  }
  auto sums = MakeKernelSumCache();
  for (int run = 0; run < runs; ++run) {
    const auto start = std::chrono::steady_clock::now();
    {
      // The heights in a grid of their own, made as the renderer makes it from the map; the
      // field freed at the end, as the renderer frees it.
      Grid grid = MakeGrid(heights.heights.width, heights.heights.height);
      std::copy(heights.heights.cells.begin(), heights.heights.cells.end(), grid.cells.begin());
      PlumeField field = MakePlumeField(std::move(grid), costs, threads);
      RunFieldPasses(field, passes, each, each ? nullptr : sums.get());
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("%.6f\n", took.count());
  }
  return 0;
}
