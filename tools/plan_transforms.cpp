// Run by the build: measures the fastest FFT plans for the window's passes (and for two common
// whole-field sizes) once and writes them beside the programs, which read them at start instead
// of planning for seconds themselves; then times the direct sums and the transforms with those
// plans, so that the programs choose between the two from this machine's own figures.
//
//   plumefield-plan OUTPUT.wisdom OUTPUT.costs OUTPUT-single.wisdom
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <utility>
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

// The median of the differences between two bodies timed in turn, `runs` times: whatever else
// the machine does slows both alike.
template <typename Body, typename Reference>
double MedianBeyond(int runs, const Body& body, const Reference& reference) {
  std::vector<double> seconds;
  for (int run = 0; run < runs; ++run) {
    const double beyond = MedianSeconds(1, body) - MedianSeconds(1, reference);
    seconds.push_back(beyond);
  }
  std::sort(seconds.begin(), seconds.end());
  return seconds[seconds.size() / 2];
}

double ReachableCells(const KernelState& state) {
  const KernelSpan span = ReachableKernelCells(state, {kFieldSide, kFieldSide});
  return static_cast<double>(span.columns) * static_cast<double>(span.rows);
}

// Every term is timed on its own, by the code the passes run, against a reference timed in turn
// with it that runs the same code without the term; never as what is left of a whole pass once
// the other terms, measured apart, are taken away (such a remainder carries all their errors and
// can come out below zero). A term that still comes out at nothing or less keeps its default,
// and says so.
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
  {
    auto single = MakeTransformFloor(shape, threads, Precision::kSingle);
    RunTransformFloor(*single);
    costs.transform_single = MedianSeconds(9, [&] { RunTransformFloor(*single); }) / 2.0;
  }
  auto floor = MakeTransformFloor(shape, threads);
  auto run_floor = [&] { RunTransformFloor(*floor); };

  // A kernel cell as a summed pass adds it (a summed pass costs its cells alone): the kernels of
  // passes 10 to 60 (most of them the whole reachable part, 1027 × 513 cells) added onto one grid
  // and transformed, against the one cell of pass 0 made the same way. In a pass by transforms a
  // cell costs several times less, filled into a row it has just cleared, while the row is in the
  // cache; there the cells are a small part of the whole.
  std::vector<KernelState> states;
  double cells = 0.0;
  for (int i = 10; i <= 60; ++i) {
    states.push_back(KernelStateForPass(i));
    cells += ReachableCells(states.back());
  }
  const std::vector<KernelState> first = {KernelStateForPass(0)};
  const double summed = MedianBeyond(
      7, [&] { SumKernelTransforms(shape, states, threads); },
      [&] { SumKernelTransforms(shape, first, threads); });
  costs.kernel_cell = summed / (cells - ReachableCells(first.front()));

  // What a pass does besides its two transforms (clearing its grid, the product with the
  // heights' spectra, the read-out into the accumulator): a pass whose kernel has 40 cells
  // against the transforms alone.
  PlumeField field = MakePlumeField(RandomHeights(), costs, threads);
  PrepareTransforms(field);
  const KernelState small = KernelStateForPass(3);
  const double beyond = MedianBeyond(
      15,
      [&] { SplatFieldByTransform(*field.spectra, small, EdgeRule::kTruncate, field.accumulator); },
      run_floor);
  costs.pass_overhead = beyond - ReachableCells(small) * costs.kernel_cell;

  const ReachableKernel reachable = BuildReachableKernel(small, {kFieldSide, kFieldSide});
  const ProgressOutput quiet;
  const double direct = MedianSeconds(5, [&] {
    SplatFieldByDirectSums(field.heights, reachable, small, field.accumulator, quiet);
  });
  const double steps =
      static_cast<double>(field.sources) * static_cast<double>(reachable.values.cells.size());
  costs.direct_step = direct / steps;

  // A small kernel over a field far beyond the caches.
  PlumeField large = MakePlumeField(RandomHeights(4 * kFieldSide), costs, threads);
  const KernelState second = KernelStateForPass(1);
  const ReachableKernel large_reachable = BuildReachableKernel(second, SizeOf(large.heights));
  const double large_direct = MedianSeconds(3, [&] {
    SplatFieldByDirectSums(large.heights, large_reachable, second, large.accumulator, quiet);
  });
  costs.direct_step_large =
      large_direct / (static_cast<double>(large.sources) *
                      static_cast<double>(large_reachable.values.cells.size()));

  const SplatCosts defaults;
  const std::pair<const char*, double SplatCosts::*> terms[] = {
      {"direct step", &SplatCosts::direct_step},
      {"direct step on 2048²", &SplatCosts::direct_step_large},
      {"transform", &SplatCosts::transform},
      {"transform on one thread", &SplatCosts::transform_one_thread},
      {"transform in single precision", &SplatCosts::transform_single},
      {"pass overhead", &SplatCosts::pass_overhead},
      {"kernel cell", &SplatCosts::kernel_cell}};
  for (const auto& [name, term] : terms) {
    if (costs.*term > 0.0) continue;
    std::fprintf(stderr,
                 "plumefield-plan: the %s came out at %.3g s here; the default %.3g s is kept\n",
                 name, costs.*term, defaults.*term);
    costs.*term = defaults.*term;
  }
  return costs;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr,
                 "usage: plumefield-plan OUTPUT.wisdom OUTPUT.costs OUTPUT-single.wisdom\n");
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
  // The same plans in single precision, in a file of their own.
  error = SaveTransformWisdom(argv[3], shapes, {DefaultTransformThreads(), 1}, Precision::kSingle);
  if (!error.empty()) {
    std::fprintf(stderr, "plumefield-plan: cannot write %s: %s\n", argv[3], error.c_str());
    return 1;
  }
  LoadTransformWisdom(argv[3], Precision::kSingle);
  const SplatCosts costs = MeasureCosts();
  error = SaveSplatCosts(argv[2], costs);
  if (!error.empty()) {
    std::fprintf(stderr, "plumefield-plan: cannot write %s: %s\n", argv[2], error.c_str());
    return 1;
  }
  std::printf(
      "plumefield-plan: direct step %.3g ns (%.3g ns on 2048²), transform %.3g ms (%.3g ms on one "
      "thread, %.3g ms in single precision), pass overhead %.3g ms, kernel cell %.3g ns\n",
      costs.direct_step * 1e9, costs.direct_step_large * 1e9, costs.transform * 1e3,
      costs.transform_one_thread * 1e3, costs.transform_single * 1e3, costs.pass_overhead * 1e3,
      costs.kernel_cell * 1e9);
  return 0;
}
