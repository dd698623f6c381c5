// Run by the build: measures the fastest FFT plans for the window's passes (and for two common
// whole-field sizes) once and writes them beside the programs, which read them at start instead
// of planning for seconds themselves; then times the direct sums and the transforms with those
// plans, so that the programs choose between the two from this machine's own figures.
//
//   plumefield-plan OUTPUT.wisdom OUTPUT.costs
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "field/plume_field.h"
#include "field/transform_splat.h"

namespace {

using Clock = std::chrono::steady_clock;

// The median of `runs` timings of `body`, in seconds.
template <typename Body>
double MedianSeconds(int runs, const Body& body) {
  std::vector<double> seconds;
  for (int run = 0; run < runs; ++run) {
    const auto start = Clock::now();
    body();
    seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::sort(seconds.begin(), seconds.end());
  return seconds[seconds.size() / 2];
}

Grid RandomHeights(int64_t side = kFieldSide) {
  std::mt19937_64 random(1);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  Grid heights = MakeGrid(side, side);
  for (double& v : heights.cells) v = unit(random);
  return heights;
}

SplatCosts MeasureCosts() {
  const TransformShape shape = TransformShapeFor({kFieldSide, kFieldSide});
  const int threads = DefaultTransformThreads();
  SplatCosts costs;
  for (int t : {threads, 1}) {
    auto floor = MakeTransformFloor(shape, t);
    RunTransformFloor(*floor);
    const double one = MedianSeconds(9, [&] { RunTransformFloor(*floor); }) / 2.0;
    (t == 1 ? costs.transform_one_thread : costs.transform) = one;
  }
  if (threads == 1) costs.transform_one_thread = costs.transform;

  PlumeField field = MakePlumeField(RandomHeights(), costs, threads);
  PrepareTransforms(field);
  const KernelState deep = KernelStateForPass(20);
  const double pass = MedianSeconds(7, [&] {
    SplatFieldByTransform(*field.spectra, deep, EdgeRule::kTruncate, field.accumulator);
  });
  const KernelSpan deep_span = ReachableKernelCells(deep, {kFieldSide, kFieldSide});
  const double deep_cells = static_cast<double>(deep_span.columns * deep_span.rows);

  // Summing passes 10 to 20: their kernel cells and one forward transform.
  std::vector<KernelState> states;
  double cells = 0.0;
  for (int i = 10; i <= 20; ++i) {
    states.push_back(KernelStateForPass(i));
    const KernelSpan span = ReachableKernelCells(states.back(), {kFieldSide, kFieldSide});
    cells += static_cast<double>(span.columns * span.rows);
  }
  const double summed = MedianSeconds(5, [&] { SumKernelTransforms(shape, states, threads); });
  costs.kernel_cell = std::max(1e-11, (summed - costs.transform) / cells);
  costs.pass_overhead =
      std::max(1e-5, pass - 2.0 * costs.transform - deep_cells * costs.kernel_cell);

  const KernelState small = KernelStateForPass(3);
  const ReachableKernel window = BuildReachableKernel(small, {kFieldSide, kFieldSide});
  const ProgressOutput quiet;
  const double direct = MedianSeconds(
      5, [&] { SplatFieldByDirectSums(field.heights, window, small, field.accumulator, quiet); });
  const double steps =
      static_cast<double>(field.sources) * static_cast<double>(window.values.cells.size());
  costs.direct_step = direct / steps;

  // A small kernel over a field far beyond the caches.
  PlumeField large = MakePlumeField(RandomHeights(4 * kFieldSide), costs, threads);
  const KernelState second = KernelStateForPass(1);
  const ReachableKernel large_window = BuildReachableKernel(second, SizeOf(large.heights));
  const double large_direct = MedianSeconds(3, [&] {
    SplatFieldByDirectSums(large.heights, large_window, second, large.accumulator, quiet);
  });
  costs.direct_step_large = large_direct / (static_cast<double>(large.sources) *
                                            static_cast<double>(large_window.values.cells.size()));
  return costs;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: plumefield-plan OUTPUT.wisdom OUTPUT.costs\n");
    return 2;
  }
  // The window's field, and the whole fields of 1024² and 2048² the renderer is often given;
  // other sizes plan roughly, at once.
  std::vector<TransformShape> shapes;
  for (int64_t side : {kFieldSide, 2 * kFieldSide, 4 * kFieldSide}) {
    shapes.push_back(TransformShapeFor({side, side}));
  }
  std::string error = SaveTransformWisdom(argv[1], shapes, {DefaultTransformThreads(), 1});
  if (!error.empty()) {
    std::fprintf(stderr, "plumefield-plan: cannot write %s: %s\n", argv[1], error.c_str());
    return 1;
  }
  LoadTransformWisdom(argv[1]);
  const SplatCosts costs = MeasureCosts();
  error = SaveSplatCosts(argv[2], costs);
  if (!error.empty()) {
    std::fprintf(stderr, "plumefield-plan: cannot write %s: %s\n", argv[2], error.c_str());
    return 1;
  }
  std::printf(
      "plumefield-plan: direct step %.3g ns (%.3g ns on 2048²), transform %.3g ms (%.3g ms on one "
      "thread), pass overhead %.3g ms, kernel cell %.3g ns\n",
      costs.direct_step * 1e9, costs.direct_step_large * 1e9, costs.transform * 1e3,
      costs.transform_one_thread * 1e3, costs.pass_overhead * 1e3, costs.kernel_cell * 1e9);
  return 0;
}
