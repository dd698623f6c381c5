// Time of one pass at each depth: the transform form, the direct form over the kernel window,
// and the choice SplatFieldAuto makes, on the default map's heights.
//
//   build/benchmarks/pass_benchmark [--benchmark_filter=Transform]
#include <benchmark/benchmark.h>

#include <string>

#include "field/grid.h"
#include "field/plume.h"
#include "field/transform_splat.h"

namespace {

const ProgressOutput kSilent{[] { return 0; }, [](std::string_view) {}};

// The plans the build measured, as the programs use them.
[[maybe_unused]] const bool kWisdom = LoadTransformWisdom(PLUMEFIELD_WISDOM);

const Grid& MapHeights() {
  static const Grid heights = [] {
    ImageLoad map = LoadImageFile(PLUMEFIELD_MAP);
    if (!map.image) throw std::runtime_error(map.error);
    Grid grid = MakeGrid(kFieldSide, kFieldSide);
    GridFromImage(*map.image, grid);
    ReshapeHeights(grid);
    return grid;
  }();
  return heights;
}

KernelState StateForPass(int64_t pass) {
  KernelState state;
  for (int64_t i = 0; i < pass; ++i) GrowKernelState(state);
  return state;
}

// Everything a pass does after the key press: kernel window, kernel picture, splat, result picture.
void WholePass(benchmark::State& bench, bool force_transform) {
  const Grid& heights = MapHeights();
  TransformSplatterPtr splatter = MakeTransformSplatter(heights);
  Grid accumulator = MakeGrid(kFieldSide, kFieldSide);
  auto result_image = CreateBlankImage(kFieldSide, kFieldSide);
  const KernelState start = StateForPass(bench.range(0));
  for (auto _ : bench) {
    KernelState state = start;
    CentreKernel(state);
    const auto kernel_image = MakeKernelImage(state);
    if (force_transform) {
      SplatFieldByTransform(*splatter, state, accumulator);
    } else {
      SplatFieldAuto(splatter, heights, state, accumulator, kSilent);
    }
    GridToImage(accumulator, *result_image, true);
    benchmark::DoNotOptimize(accumulator.cells.data());
  }
  KernelState labelled = start;
  CentreKernel(labelled);
  const bool direct = ChooseSplatMethod(CountSources(heights), ReachableKernelCells(labelled)) ==
                      SplatMethod::kDirect;
  bench.SetLabel(force_transform || !direct ? "transform" : "direct");
}

void BM_PassAuto(benchmark::State& bench) {
  WholePass(bench, false);
}
void BM_PassTransform(benchmark::State& bench) {
  WholePass(bench, true);
}

void BM_SplatDirect(benchmark::State& bench) {
  const Grid& heights = MapHeights();
  Grid accumulator = MakeGrid(kFieldSide, kFieldSide);
  KernelState state = StateForPass(bench.range(0));
  CentreKernel(state);
  const KernelWindow window = BuildKernelWindow(state);
  for (auto _ : bench) SplatFieldWindow(heights, window, state, accumulator, kSilent);
}

}  // namespace

BENCHMARK(BM_PassAuto)->DenseRange(0, 40)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PassTransform)->DenseRange(0, 40, 4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SplatDirect)->DenseRange(0, 7)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_MAIN();
