// Time of one pass at every depth 0…40, side by side with the floor of a pass (one forward and
// one inverse real transform of the pass's grid, with the same plans and threads), for the
// window's 512 × 512 field of the default map and for whole fields of 1024², 2048² and 4096².
//
//   build/benchmarks/pass_benchmark [--benchmark_filter=Pass/1024]
//
// Each pass row carries `x_floor`, its median time over the floor's median measured just before
// it, and the form the pass took. BM_Summed runs N passes summed into one transform, as the
// renderer does when only the last picture is wanted; `per_pass_x_floor` is its time over N
// floors. BM_Turn is the window's arrow key without its window: on the default map with passes
// 0 … N − 1 run as the window runs them, the field turned by 15° and those passes run again for
// their sum, in turn to 150° and back to 135°, from the first turn of a fresh field on.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "field/grid.h"
#include "field/plume.h"
#include "field/plume_field.h"
#include "field/transform_splat.h"
#include "maps/field_pictures.h"

namespace {

using Clock = std::chrono::steady_clock;

const ProgressOutput kSilent;

// The plans and costs the build measured, as the programs use them.
[[maybe_unused]] const bool kWisdom = LoadTransformWisdom(PLUMEFIELD_WISDOM);
const SplatCosts kCosts = LoadSplatCosts(PLUMEFIELD_COSTS);

// The default map for the window's size; a terrain of land and sea for the whole fields.
Grid HeightsOfSide(int64_t side) {
  Grid heights = MakeGrid(side, side);
  if (side == kFieldSide) {
    ImageLoad map = LoadImageFile(PLUMEFIELD_MAP);
    if (!map.image) throw std::runtime_error(map.error);
    GridFromImage(*map.image, heights);
  } else {
    for (int64_t x = 0; x < side; ++x) {
      for (int64_t y = 0; y < side; ++y) {
        heights.at(x, y) = 0.5 + 0.45 * std::sin(x * 0.011) * std::cos(y * 0.007 + 0.4);
      }
    }
  }
  ReshapeHeights(heights);
  return heights;
}

// One field per size, its transforms taken, kept for the whole run.
PlumeField& FieldOfSide(int64_t side) {
  static std::map<int64_t, std::unique_ptr<PlumeField>> fields;
  if (!fields.count(side)) {
    fields.clear();  // one large field at a time
    auto field = std::make_unique<PlumeField>(MakePlumeField(HeightsOfSide(side), kCosts));
    PrepareTransforms(*field);
    fields[side] = std::move(field);
  }
  return *fields[side];
}

double MedianSeconds(std::vector<double> seconds) {
  std::sort(seconds.begin(), seconds.end());
  return seconds[seconds.size() / 2];
}

double FloorSeconds(int64_t side, int runs) {
  auto floor = MakeTransformFloor(TransformShapeFor({side, side}), DefaultTransformThreads());
  RunTransformFloor(*floor);
  std::vector<double> seconds;
  for (int run = 0; run < runs; ++run) {
    const auto start = Clock::now();
    RunTransformFloor(*floor);
    seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  return MedianSeconds(seconds);
}

int RunsFor(int64_t side) {
  return side <= 1024 ? 9 : side <= 2048 ? 5 : 3;
}

void BM_Floor(benchmark::State& bench) {
  const int64_t side = bench.range(0);
  auto floor = MakeTransformFloor(TransformShapeFor({side, side}), DefaultTransformThreads());
  for (auto _ : bench) RunTransformFloor(*floor);
}

// One pass as the window and `--each` run it: the cheaper form, into the accumulator. The floor is
// timed in turn with it, iteration by iteration, so that both see the same machine.
void BM_Pass(benchmark::State& bench) {
  const int64_t side = bench.range(0), pass = bench.range(1);
  PlumeField& field = FieldOfSide(side);
  const KernelState state = KernelStateForPass(pass);
  auto floor = MakeTransformFloor(TransformShapeFor({side, side}), DefaultTransformThreads());
  RunTransformFloor(*floor);
  std::vector<double> seconds, floors;
  SplatMethod method = SplatMethod::kDirect;
  for (auto _ : bench) {
    auto start = Clock::now();
    RunTransformFloor(*floor);
    floors.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    start = Clock::now();
    method = SplatFieldAuto(field, state, kSilent).method;
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    bench.SetIterationTime(elapsed);
    seconds.push_back(elapsed);
  }
  bench.counters["floor_ms"] = MedianSeconds(floors) * 1e3;
  bench.counters["x_floor"] = MedianSeconds(seconds) / MedianSeconds(floors);
  bench.SetLabel(method == SplatMethod::kDirect ? "direct" : "transform");
}

// N passes summed, as the renderer runs them for one picture.
void BM_Summed(benchmark::State& bench) {
  const int64_t side = bench.range(0), passes = bench.range(1);
  PlumeField& field = FieldOfSide(side);
  field.spectra.reset();  // the summed form does not use them; their memory goes
  const std::vector<KernelState> states = PassStates({side, side}, passes);
  const std::vector<SplatMethod> methods = ChooseSummedMethods(field, states);
  const double floor = FloorSeconds(side, RunsFor(side));
  std::vector<double> seconds;
  for (auto _ : bench) {
    const auto start = Clock::now();
    RunPasses(field, states, methods, nullptr);
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    bench.SetIterationTime(elapsed);
    seconds.push_back(elapsed);
  }
  bench.counters["per_pass_x_floor"] =
      MedianSeconds(seconds) / (floor * static_cast<double>(passes));
  int64_t summed = 0;
  for (SplatMethod method : methods) summed += method == SplatMethod::kSummed;
  bench.SetLabel(std::to_string(summed) + " summed");
}

// The window's turn at pass N − 1 shown: a field of its own, passes 0 … N − 1 one at a time as the
// window runs them, then every iteration one turn (150° and 135° in turn), timed whole.
void BM_Turn(benchmark::State& bench) {
  const int64_t passes = bench.range(0);
  PlumeField field = MakePlumeField(HeightsOfSide(kFieldSide), kCosts);
  PrepareTransforms(field);
  for (int64_t pass = 0; pass < passes; ++pass) SplatFieldAuto(field, KernelStateForPass(pass));
  std::vector<double> seconds;
  bool turned = false;
  for (auto _ : bench) {
    turned = !turned;
    const auto start = Clock::now();
    TurnPlumeField(field, WindToward(turned ? 150.0 : 135.0));
    RunFieldPasses(field, passes, false, nullptr);
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    bench.SetIterationTime(elapsed);
    seconds.push_back(elapsed);
  }
  bench.counters["median_ms"] = MedianSeconds(seconds) * 1e3;
}

void PassArguments(benchmark::internal::Benchmark* bench) {
  for (int64_t side : {512, 1024, 2048, 4096}) {
    for (int64_t pass = 0; pass <= 40; ++pass) bench->Args({side, pass});
  }
}

}  // namespace

BENCHMARK(BM_Floor)->Arg(512)->Arg(1024)->Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pass)
    ->Apply(PassArguments)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Summed)
    ->ArgsProduct({{512, 1024, 2048, 4096}, {9, 41}})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Turn)->DenseRange(1, 13)->UseManualTime()->Iterations(9)->Unit(
    benchmark::kMillisecond);
BENCHMARK_MAIN();
