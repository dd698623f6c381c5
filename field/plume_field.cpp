#include "field/plume_field.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <utility>

namespace {

// The window's transform grid, on which the build measures.
constexpr double kMeasuredCells = 1024.0 * 1024.0;

double CellsOf(const TransformShape& shape) {
  return static_cast<double>(shape.period_x) * static_cast<double>(shape.period_y);
}

// A real transform costs about n·log n; the measurements were taken at n = 1024².
double TransformSeconds(const SplatCosts& costs, const TransformShape& shape, int threads) {
  const double n = CellsOf(shape);
  const double per_cell = (threads > 1 ? costs.transform : costs.transform_one_thread) /
                          (kMeasuredCells * std::log2(kMeasuredCells));
  return per_cell * n * std::log2(n);
}

double OverheadSeconds(const SplatCosts& costs, const TransformShape& shape, int threads) {
  const double one_thread = threads > 1 ? 1.0 : costs.transform_one_thread / costs.transform;
  return costs.pass_overhead * one_thread * CellsOf(shape) / kMeasuredCells;
}

double ReachableCellCount(const KernelState& state, FieldSize size) {
  const KernelSpan span = ReachableKernelCells(state, size);
  return static_cast<double>(span.columns) * static_cast<double>(span.rows);
}

}  // namespace

SplatCosts LoadSplatCosts(const std::string& path) {
  SplatCosts costs;
  std::ifstream in(path);
  std::string name;
  double value = 0.0;
  const std::map<std::string, double*> fields = {
      {"direct_step", &costs.direct_step},
      {"direct_step_large", &costs.direct_step_large},
      {"transform", &costs.transform},
      {"transform_one_thread", &costs.transform_one_thread},
      {"pass_overhead", &costs.pass_overhead},
      {"kernel_cell", &costs.kernel_cell},
  };
  while (in >> name >> value) {
    const auto field = fields.find(name);
    if (field != fields.end() && std::isfinite(value) && value > 0.0) *field->second = value;
  }
  return costs;
}

std::string SaveSplatCosts(const std::string& path, const SplatCosts& costs) {
  std::ofstream out(path);
  out.precision(6);
  out << "direct_step " << costs.direct_step << "\n"
      << "direct_step_large " << costs.direct_step_large << "\n"
      << "transform " << costs.transform << "\n"
      << "transform_one_thread " << costs.transform_one_thread << "\n"
      << "pass_overhead " << costs.pass_overhead << "\n"
      << "kernel_cell " << costs.kernel_cell << "\n";
  out.close();
  if (!out) return "the file cannot be written";
  return {};
}

int64_t CountSources(const Grid& heights) {
  int64_t sources = 0;
  for (double v : heights.cells) sources += v != 0.0 && !std::isnan(v);
  return sources;
}

PlumeField MakePlumeField(Grid heights, const SplatCosts& costs, int threads) {
  PlumeField field;
  field.sources = CountSources(heights);
  field.accumulator = MakeGrid(heights.width, heights.height);
  field.heights = std::move(heights);
  field.threads = threads;
  field.costs = costs;
  return field;
}

void PrepareTransforms(PlumeField& field) {
  if (!field.spectra) field.spectra = MakeHeightSpectra(field.heights, field.threads);
}

// A direct step costs more once the accumulator no longer fits the caches: between the two
// measured fields the cost is taken on a line in the logarithm of the field's cells.
double DirectStepSeconds(const SplatCosts& costs, FieldSize size) {
  const double small = 512.0 * 512.0, large = 2048.0 * 2048.0;
  const double cells = std::clamp(static_cast<double>(size.width * size.height), small, large);
  const double t = std::log(cells / small) / std::log(large / small);
  return std::exp((1.0 - t) * std::log(costs.direct_step) + t * std::log(costs.direct_step_large));
}

double DirectSeconds(const PlumeField& field, const KernelState& state) {
  const FieldSize size = SizeOf(field.heights);
  return static_cast<double>(field.sources) * ReachableCellCount(state, size) *
         DirectStepSeconds(field.costs, size);
}

double TransformPassSeconds(const PlumeField& field, const KernelState& state) {
  const TransformShape shape = TransformShapeFor(SizeOf(field.heights));
  return 2.0 * TransformSeconds(field.costs, shape, field.threads) +
         OverheadSeconds(field.costs, shape, field.threads) +
         ReachableCellCount(state, shape.field) * field.costs.kernel_cell;
}

SplatMethod SplatFieldAuto(PlumeField& field, const KernelState& state,
                           const ProgressOutput& progress) {
  const FieldSize size = SizeOf(field.heights);
  if (ReachableKernelCells(state, size).empty()) return SplatMethod::kDirect;  // adds nothing
  if (DirectSeconds(field, state) < TransformPassSeconds(field, state)) {
    SplatFieldByDirectSums(field.heights, BuildReachableKernel(state, size), state,
                           field.accumulator, progress);
    return SplatMethod::kDirect;
  }
  PrepareTransforms(field);
  SplatFieldByTransform(*field.spectra, state, field.accumulator);
  return SplatMethod::kTransform;
}

std::vector<KernelState> PassStates(FieldSize size, int64_t count) {
  std::vector<KernelState> states;
  KernelState state;
  for (int64_t pass = 0; pass < count; ++pass) {
    CentreKernel(state);
    if (ReachableKernelCells(state, size).empty()) break;
    states.push_back(state);
    GrowKernelState(state);
  }
  return states;
}

std::vector<SplatMethod> ChooseSummedMethods(const PlumeField& field,
                                             const std::vector<KernelState>& states) {
  const TransformShape shape = TransformShapeFor(SizeOf(field.heights));
  // Two forward and two inverse transforms with their products and read-outs, once for all the
  // summed passes; each summed pass adds only its kernel cells onto the grid.
  const double shared = 4.0 * TransformSeconds(field.costs, shape, field.threads) +
                        2.0 * OverheadSeconds(field.costs, shape, field.threads) +
                        TransformSeconds(field.costs, shape, field.threads);
  std::vector<SplatMethod> methods(states.size(), SplatMethod::kDirect);
  double saved = 0.0;
  for (size_t i = 0; i < states.size(); ++i) {
    const double direct = DirectSeconds(field, states[i]);
    if (!CanSumKernel(states[i])) {
      if (direct >= TransformPassSeconds(field, states[i])) methods[i] = SplatMethod::kTransform;
      continue;
    }
    const double summed = ReachableCellCount(states[i], shape.field) * field.costs.kernel_cell;
    if (direct > summed) {
      methods[i] = SplatMethod::kSummed;
      saved += direct - summed;
    }
  }
  if (saved <= shared) {
    for (SplatMethod& method : methods) {
      if (method == SplatMethod::kSummed) method = SplatMethod::kDirect;
    }
  }
  return methods;
}

struct KernelSumCache {
  std::mutex mutex;
  // Keyed by the field size and the passes summed, each by its kernel state.
  std::map<std::pair<std::pair<int64_t, int64_t>, std::vector<std::array<double, 4>>>, KernelSumPtr>
      sums;
};

void KernelSumCacheDeleter::operator()(KernelSumCache* cache) const {
  delete cache;
}

std::unique_ptr<KernelSumCache, KernelSumCacheDeleter> MakeKernelSumCache() {
  return std::unique_ptr<KernelSumCache, KernelSumCacheDeleter>(new KernelSumCache);
}

namespace {

KernelSumPtr SummedKernel(KernelSumCache* cache, FieldSize size,
                          const std::vector<KernelState>& states, int threads) {
  const TransformShape shape = TransformShapeFor(size);
  if (!cache) return SumKernelTransforms(shape, states, threads);
  std::vector<std::array<double, 4>> passes;
  for (const KernelState& s : states) {
    passes.push_back({s.kernel_width, s.kernel_height, s.kernel_centre_x, s.kernel_amplitude});
  }
  // Held while the sum is made, so that a second thread asking for the same one waits for it
  // rather than making it again.
  std::lock_guard<std::mutex> lock(cache->mutex);
  auto key = std::make_pair(std::make_pair(size.width, size.height), std::move(passes));
  auto found = cache->sums.find(key);
  if (found != cache->sums.end()) return found->second;
  // One sum kept at a time: a batch goes through its maps size by size in the order given, and
  // every sum is as large as one of the field's transform buffers.
  cache->sums.clear();
  KernelSumPtr sum = SumKernelTransforms(shape, states, threads);
  cache->sums.emplace(std::move(key), sum);
  return sum;
}

}  // namespace

void RunPasses(PlumeField& field, const std::vector<KernelState>& states,
               const std::vector<SplatMethod>& methods, KernelSumCache* cache,
               const std::function<void(size_t)>& pass_done) {
  const FieldSize size = SizeOf(field.heights);
  const ProgressOutput quiet;
  std::vector<KernelState> summed;
  std::vector<size_t> summed_passes;
  for (size_t i = 0; i < states.size(); ++i) {
    if (methods[i] == SplatMethod::kSummed) {
      summed.push_back(states[i]);
      summed_passes.push_back(i);
      continue;
    }
    if (methods[i] == SplatMethod::kDirect) {
      SplatFieldByDirectSums(field.heights, BuildReachableKernel(states[i], size), states[i],
                             field.accumulator, quiet);
    } else {
      PrepareTransforms(field);
      SplatFieldByTransform(*field.spectra, states[i], field.accumulator);
    }
    if (pass_done) pass_done(i);
  }
  if (summed.empty()) return;
  // The heights' own transforms are not needed for summed passes; their memory goes first.
  field.spectra.reset();
  const KernelSumPtr sum = SummedKernel(cache, size, summed, field.threads);
  AddKernelSum(*sum, field.heights, field.accumulator, field.threads);
  if (pass_done) {
    for (size_t pass : summed_passes) pass_done(pass);
  }
}

int64_t RunFieldPasses(PlumeField& field, int64_t count, bool each, KernelSumCache* cache,
                       const PassObserver& observer) {
  const std::vector<KernelState> states = PassStates(SizeOf(field.heights), count);
  const double total = static_cast<double>(std::max<size_t>(1, states.size()));
  auto step = [&](double done) {
    if (observer.step && !observer.step(done)) throw RunStopped();
  };
  if (each) {
    for (size_t i = 0; i < states.size(); ++i) {
      step(static_cast<double>(i) / total);
      SplatFieldAuto(field, states[i]);
      if (observer.pass_done) observer.pass_done(static_cast<int64_t>(i), true);
    }
  } else {
    const std::vector<SplatMethod> methods = ChooseSummedMethods(field, states);
    RunPasses(field, states, methods, cache, [&](size_t pass) {
      if (methods[pass] != SplatMethod::kSummed && observer.pass_done) {
        observer.pass_done(static_cast<int64_t>(pass), true);
      }
      step(static_cast<double>(pass + 1) / total);
    });
  }
  step(1.0);
  return static_cast<int64_t>(states.size());
}
