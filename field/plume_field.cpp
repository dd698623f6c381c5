#include "field/plume_field.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <tuple>
#include <utility>

namespace {

// The window's transform grid, on which the build measures.
constexpr double kMeasuredCells = 1024.0 * 1024.0;

double CellsOf(const TransformShape& shape) {
  return static_cast<double>(shape.period_x) * static_cast<double>(shape.period_y);
}

// What single precision takes of double's time for a transform (and, as memory goes, for the
// loops around it).
double PrecisionShare(const SplatCosts& costs, Precision precision) {
  return precision == Precision::kSingle ? costs.transform_single / costs.transform : 1.0;
}

// A real transform costs about n·log n; the measurements were taken at n = 1024².
double TransformSeconds(const SplatCosts& costs, const TransformShape& shape, int threads,
                        Precision precision) {
  const double n = CellsOf(shape);
  const double per_cell = (threads > 1 ? costs.transform : costs.transform_one_thread) /
                          (kMeasuredCells * std::log2(kMeasuredCells));
  return per_cell * n * std::log2(n) * PrecisionShare(costs, precision);
}

double OverheadSeconds(const SplatCosts& costs, const TransformShape& shape, int threads,
                       Precision precision) {
  const double one_thread = threads > 1 ? 1.0 : costs.transform_one_thread / costs.transform;
  return costs.pass_overhead * one_thread * CellsOf(shape) / kMeasuredCells *
         PrecisionShare(costs, precision);
}

// The kernel cells a pass fills onto the transforms' grid: every direction's, and for a wind off
// the diagonals those of the negative sign's own kernels as well.
double FilledCellCount(const KernelState& state, FieldSize size, const Wind& wind) {
  return ReachableCellsOfWind(state, size, wind) * (BlowsAlongDiagonals(wind) ? 1.0 : 2.0);
}

// The forward transforms of kernels a pass takes: one, and one more for the negative sign's own.
double KernelTransforms(const Wind& wind) {
  return BlowsAlongDiagonals(wind) ? 1.0 : 2.0;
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
      {"transform_single", &costs.transform_single},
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
      << "transform_single " << costs.transform_single << "\n"
      << "pass_overhead " << costs.pass_overhead << "\n"
      << "kernel_cell " << costs.kernel_cell << "\n";
  out.close();
  if (!out) return "the file cannot be written";
  return {};
}

double SumOfWeights(const Grid& heights) {
  double weights = 0.0;
  for (double v : heights.cells) {
    if (v > 0.0) weights += kPositiveWeight * v;
    if (v < 0.0) weights -= v;
  }
  return weights;
}

// A pass adds to a cell at most its amplitude (no kernel value is larger) times the sum of the
// weights, times the number of kernel columns that one column number stands for once they are no
// longer distinct doubles, and nothing changes a cell by less than half its last place. A cell
// still at 0 can change.
bool PassesCannotChangeAnyCell(const std::vector<KernelState>& states, double weights,
                               double least) {
  double most = 0.0;
  for (const KernelState& state : states) {
    const double c = state.kernel_centre_x;
    const double spacing = std::nextafter(c, HUGE_VAL) - c;
    most += state.kernel_amplitude * weights * (std::max(1.0, spacing) + 1.0);
  }
  return most == 0.0 || least > most * 0x1p54;
}

double HeightNorms(const Grid& heights) {
  const HeightScale scale = HeightScaleOf(heights);
  double positive = 0.0, negative = 0.0;
  for (double v : heights.cells) {
    if (!(v != 0.0) || std::isnan(v)) continue;
    const double w = v > 0.0 ? kPositiveWeight * v * scale.up : -v * scale.up;
    (v > 0.0 ? positive : negative) += w * w;
  }
  return (std::sqrt(positive) + std::sqrt(negative)) * scale.down;
}

int64_t CountSources(const Grid& heights) {
  int64_t sources = 0;
  for (double v : heights.cells) sources += v != 0.0 && !std::isnan(v);
  return sources;
}

PlumeField MakePlumeField(Grid heights, const SplatCosts& costs, int threads, Wind wind) {
  PlumeField field;
  field.wind = std::move(wind);
  field.sources = CountSources(heights);
  field.scale = HeightScaleOf(heights);
  field.accumulator = MakeGrid(heights.width, heights.height);
  field.heights = std::move(heights);
  field.threads = threads;
  field.costs = costs;
  return field;
}

TransformShape PassesShape(const PlumeField& field, const std::vector<KernelState>& states) {
  const FieldSize size = SizeOf(field.heights);
  if (field.period_x > 0 && field.period_y > 0) return {size, field.period_x, field.period_y};
  return TransformShapeFor(size, states, DirectionsOf(field.wind));
}

TransformShape OnePassShape(const PlumeField& field) {
  if (field.served.empty() && !(field.period_x > 0 && field.period_y > 0)) {
    return TransformShapeFor(SizeOf(field.heights));
  }
  return PassesShape(field, field.served);
}

void PrepareTransforms(PlumeField& field) {
  if (!field.spectra) {
    field.spectra = MakeHeightSpectra(field.heights, OnePassShape(field), field.threads,
                                      field.precision, field.least_norms);
  }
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
  return static_cast<double>(field.sources) * ReachableCellsOfWind(state, size, field.wind) *
         DirectStepSeconds(field.costs, size);
}

double TransformPassSeconds(const PlumeField& field, const KernelState& state) {
  const TransformShape shape = OnePassShape(field);
  return (1.0 + KernelTransforms(field.wind)) *
             TransformSeconds(field.costs, shape, field.threads, field.precision) +
         OverheadSeconds(field.costs, shape, field.threads, field.precision) +
         FilledCellCount(state, shape.field, field.wind) * field.costs.kernel_cell;
}

namespace {

// A pass by transforms on a grid that reaches as far as it: the passes served grow by it where
// their grid does not (the next pass after a turn, whose passes ran for their sum alone), and
// heights' transforms taken on a grid too small for it are taken again.
bool SplatOnePassByTransform(PlumeField& field, const KernelState& state) {
  const TransformShape reach =
      TransformShapeFor(SizeOf(field.heights), {state}, DirectionsOf(field.wind));
  auto reaches = [&](const TransformShape& shape) {
    return shape.period_x >= reach.period_x && shape.period_y >= reach.period_y;
  };
  if (!field.served.empty() && !reaches(OnePassShape(field))) field.served.push_back(state);
  if (field.spectra && !reaches(HeightSpectraShape(*field.spectra))) field.spectra.reset();
  PrepareTransforms(field);
  return SplatFieldByTransform(*field.spectra, state, field.edges, field.accumulator, field.wind);
}

}  // namespace

PassOutcome SplatFieldAuto(PlumeField& field, const KernelState& state,
                           const ProgressOutput& progress) {
  const FieldSize size = SizeOf(field.heights);
  if (ReachableKernelCells(state, size, field.wind).empty()) return {SplatMethod::kDirect, false};
  if (DirectSeconds(field, state) < TransformPassSeconds(field, state)) {
    const bool changed = SplatWindByDirectSums(field.heights, state, field.wind, field.accumulator,
                                               progress, field.edges, field.scale);
    return {SplatMethod::kDirect, changed};
  }
  return {SplatMethod::kTransform, SplatOnePassByTransform(field, state)};
}

std::vector<KernelState> PassStates(FieldSize size, int64_t count, const Wind& wind) {
  std::vector<KernelState> states;
  KernelState state;
  for (int64_t pass = 0; pass < count; ++pass) {
    CentreKernel(state);
    if (ReachableKernelCells(state, size, wind).empty()) break;
    states.push_back(state);
    GrowKernelState(state);
  }
  return states;
}

int64_t PassesThatCanRun(int64_t count) {
  return static_cast<int64_t>(PassStates({1, 1}, count).size());
}

std::vector<SplatMethod> ChooseSummedMethods(const PlumeField& field,
                                             const std::vector<KernelState>& states) {
  // The summed passes' grid is the reach of those summed, at most all of them: counted at all.
  const TransformShape shape = PassesShape(field, states);
  const double transform = TransformSeconds(field.costs, shape, field.threads, field.precision);
  // Two forward and two inverse transforms with their products and read-outs, once for all the
  // summed passes, and the forward transform of their kernels; each summed pass adds only its
  // kernel cells onto the grid. The passes with a whole centre are summed apart, and mostly not
  // run at all (RunPasses): they are summed whenever their direct sums cost more than their cells.
  const double shared = (4.0 + KernelTransforms(field.wind)) * transform +
                        2.0 * OverheadSeconds(field.costs, shape, field.threads, field.precision);
  std::vector<SplatMethod> methods(states.size(), SplatMethod::kDirect);
  double saved = 0.0;
  for (size_t i = 0; i < states.size(); ++i) {
    const double direct = DirectSeconds(field, states[i]);
    const double summed =
        FilledCellCount(states[i], shape.field, field.wind) * field.costs.kernel_cell;
    if (direct > summed) {
      methods[i] = SplatMethod::kSummed;
      if (!CentreIsWhole(states[i])) {
        saved += direct - summed;
      }
    }
  }
  if (saved <= shared) {
    for (size_t i = 0; i < states.size(); ++i) {
      if (methods[i] != SplatMethod::kSummed) continue;
      if (CentreIsWhole(states[i])) continue;
      methods[i] = DirectSeconds(field, states[i]) < TransformPassSeconds(field, states[i])
                       ? SplatMethod::kDirect
                       : SplatMethod::kTransform;
    }
  }
  return methods;
}

struct KernelSumCache {
  std::mutex mutex;
  // Keyed by the field size, its grid's periods, precision and planning (a sum transformed by
  // measured plans is not the estimated one to the last bit), the passes summed, each by its
  // kernel state, and the directions they were summed for, each by its components and share.
  using Key = std::pair<std::tuple<int64_t, int64_t, int64_t, int64_t, Precision, Planning>,
                        std::vector<std::array<double, 4>>>;
  std::map<Key, KernelSumPtr> sums;
};

void KernelSumCacheDeleter::operator()(KernelSumCache* cache) const {
  delete cache;
}

std::unique_ptr<KernelSumCache, KernelSumCacheDeleter> MakeKernelSumCache() {
  return std::unique_ptr<KernelSumCache, KernelSumCacheDeleter>(new KernelSumCache);
}

namespace {

KernelSumPtr SummedKernel(KernelSumCache* cache, const TransformShape& shape,
                          const std::vector<KernelState>& states, int threads, Precision precision,
                          const Wind& wind) {
  const FieldSize size = shape.field;
  if (!cache) return SumKernelTransforms(shape, states, threads, precision, wind);
  std::vector<std::array<double, 4>> passes;
  for (const KernelState& s : states) {
    passes.push_back({s.kernel_width, s.kernel_height, s.kernel_centre_x, s.kernel_amplitude});
  }
  for (const DirectionShare& d : wind.directions) {
    passes.push_back({d.direction.a, d.direction.b, d.share, -1.0});  // no kernel state has −1
  }
  // Held while the sum is made, so that a second thread asking for the same one waits for it
  // rather than making it again.
  std::lock_guard<std::mutex> lock(cache->mutex);
  auto key = std::make_pair(std::make_tuple(size.width, size.height, shape.period_x, shape.period_y,
                                            precision, TransformPlanning()),
                            std::move(passes));
  auto found = cache->sums.find(key);
  if (found != cache->sums.end()) return found->second;
  // The sums of one field size kept at a time (those of the passes off the whole numbers, and
  // of the whole centres when they are needed): a batch goes through its maps size by size in the
  // order given, and every sum is as large as one of the field's transform buffers.
  if (!cache->sums.empty() && cache->sums.begin()->first.first != key.first) cache->sums.clear();
  KernelSumPtr sum = SumKernelTransforms(shape, states, threads, precision, wind);
  cache->sums.emplace(std::move(key), sum);
  return sum;
}

}  // namespace

void RunPasses(PlumeField& field, const std::vector<KernelState>& states,
               const std::vector<SplatMethod>& methods, KernelSumCache* cache,
               const std::function<void(size_t pass, bool changed)>& pass_done,
               const std::function<void()>& between_steps) {
  std::vector<KernelState> summed;
  std::vector<size_t> summed_passes;
  for (size_t i = 0; i < states.size(); ++i) {
    if (methods[i] == SplatMethod::kSummed) {
      summed.push_back(states[i]);
      summed_passes.push_back(i);
      continue;
    }
    bool changed = false;
    if (methods[i] == SplatMethod::kDirect) {
      changed = SplatWindByDirectSums(field.heights, states[i], field.wind, field.accumulator, {},
                                      field.edges, field.scale);
    } else {
      changed = SplatOnePassByTransform(field, states[i]);
    }
    if (pass_done) pass_done(i, changed);
    if (between_steps) between_steps();
  }
  if (summed.empty()) return;
  // The heights' own transforms are not needed for summed passes; their memory goes first.
  field.spectra.reset();
  const TransformShape shape = PassesShape(field, summed);
  AddSummedPasses(
      shape, summed, field.heights, field.edges, field.wind, field.accumulator, field.threads,
      field.precision,
      [&](const std::vector<KernelState>& group, const Wind& part) {
        return SummedKernel(cache, shape, group, field.threads, field.precision, part);
      },
      [&](bool whole, bool changed) {
        if (!pass_done) return;
        for (size_t k = 0; k < summed.size(); ++k) {
          if (CentreIsWhole(summed[k]) == whole) pass_done(summed_passes[k], changed);
        }
      },
      between_steps, field.least_norms);
}

namespace {

thread_local const std::function<void()>* pass_check = nullptr;

}  // namespace

PassCheckScope::PassCheckScope(std::function<void()> check)
    : check_(std::move(check)), outer_(pass_check) {
  pass_check = &check_;
}

PassCheckScope::~PassCheckScope() {
  pass_check = outer_;
}

void CheckBetweenTransforms() {
  if (pass_check && *pass_check) (*pass_check)();
}

int64_t RunFieldPasses(PlumeField& field, int64_t count, bool each, KernelSumCache* cache,
                       const PassObserver& observer) {
  const std::vector<KernelState> states = PassStates(SizeOf(field.heights), count, field.wind);
  // Progress counts a pass run on its own as one step, and the summed passes as the six
  // transforms they share.
  // Passes run on their own share one grid, of the reach of them all: heights' spectra taken on
  // another are taken again.
  auto serve = [&](std::vector<KernelState> served) {
    const TransformShape before = OnePassShape(field);
    field.served = std::move(served);
    const TransformShape after = OnePassShape(field);
    if (before.period_x != after.period_x || before.period_y != after.period_y) {
      field.spectra.reset();
    }
  };
  serve(states);
  const std::vector<SplatMethod> methods =
      each ? std::vector<SplatMethod>(states.size(), SplatMethod::kTransform)
           : ChooseSummedMethods(field, states);
  if (!each) {
    std::vector<KernelState> alone;
    for (size_t i = 0; i < states.size(); ++i) {
      if (methods[i] == SplatMethod::kTransform) alone.push_back(states[i]);
    }
    if (!alone.empty()) serve(std::move(alone));
  }
  const auto summed = std::count(methods.begin(), methods.end(), SplatMethod::kSummed);
  const double total = static_cast<double>(states.size() - summed) + (summed > 0 ? 2.0 : 0.0);
  double done = 0.0;
  // Asked again between the transforms within a step, at the share the step began with.
  auto ask = [&] {
    if (observer.step && !observer.step(std::min(1.0, done / std::max(1.0, total)))) {
      throw RunStopped();
    }
  };
  auto step = [&] {
    done += 1.0;
    ask();
  };
  ask();
  const PassCheckScope check(ask);
  auto pass_done = [&](size_t pass, bool changed) {
    if (methods[pass] != SplatMethod::kSummed && observer.pass_done) {
      observer.pass_done(static_cast<int64_t>(pass), changed);
    }
  };
  if (each) {
    for (size_t i = 0; i < states.size(); ++i) {
      const PassOutcome outcome = SplatFieldAuto(field, states[i]);
      pass_done(i, outcome.changed);
      step();
    }
  } else {
    RunPasses(field, states, methods, cache, pass_done, step);
  }
  if (std::any_of(field.accumulator.cells.begin(), field.accumulator.cells.end(),
                  [](double v) { return std::isinf(v); })) {
    throw FieldOutOfRange();
  }
  return static_cast<int64_t>(states.size());
}
