#include "field/transform_splat.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <tuple>
#include <variant>
#include <vector>

#include "field/transform_grid.h"

using namespace transform_grid;

std::mutex& transform_grid::PlannerMutex() {
  static std::mutex mutex;
  return mutex;
}

void transform_grid::StartFftwThreads() {
  static std::once_flag once;
  std::call_once(once, [] {
    FftwOf<double>::InitThreads();
    FftwOf<float>::InitThreads();
  });
}

namespace {

template <typename Real>
void Clear(const Layout& layout, Real* buffer) {
  std::memset(buffer, 0, sizeof(Real) * layout.reals());
}

// ---- Plans -------------------------------------------------------------------------------------

template <typename Real>
struct Plans {
  typename FftwOf<Real>::Plan forward = nullptr;  // in place, real grid to its spectrum
  typename FftwOf<Real>::Plan inverse = nullptr;  // in place, spectrum to real grid (unnormalised)
};

template <typename Real>
Plans<Real> MakePlans(const Layout& layout, int threads, Real* buffer, unsigned flags) {
  using F = FftwOf<Real>;
  F::Threads(threads);
  auto* spectrum = reinterpret_cast<typename F::Complex*>(buffer);
  const int n0 = static_cast<int>(layout.px), n1 = static_cast<int>(layout.py);
  Plans<Real> plans;
  plans.forward = F::Forward2d(n0, n1, buffer, spectrum, flags);
  plans.inverse = F::Inverse2d(n0, n1, spectrum, buffer, flags);
  if (!plans.forward || !plans.inverse) {
    if (plans.forward) F::Destroy(plans.forward);
    if (plans.inverse) F::Destroy(plans.inverse);
    return {};
  }
  return plans;
}

// The plans of one shape and thread count, made once per run and shared by every buffer of that
// shape (FFTW's buffers are all aligned alike, so a plan runs on any of them). `buffer` is only
// needed for planning: measured plans come from the build's wisdom, never from measuring here,
// so planning never writes into it.
template <typename Real>
const Plans<Real>& PlansFor(const Layout& layout, int threads, Real* buffer) {
  // Kept for the whole run, never destroyed: plans may be in use until the process ends.
  static auto* cache = new std::map<std::tuple<int64_t, int64_t, int>, Plans<Real>>;
  std::lock_guard<std::mutex> lock(PlannerMutex());
  StartFftwThreads();
  const auto key = std::make_tuple(layout.px, layout.py, threads);
  auto found = cache->find(key);
  if (found != cache->end()) return found->second;
  Plans<Real> plans = MakePlans(layout, threads, buffer, FFTW_MEASURE | FFTW_WISDOM_ONLY);
  if (!plans.forward) plans = MakePlans(layout, threads, buffer, FFTW_ESTIMATE);
  if (!plans.forward) throw std::bad_alloc();
  return cache->emplace(key, plans).first->second;
}

template <typename Real>
void Forward(const Plans<Real>& plans, Real* buffer) {
  FftwOf<Real>::ExecuteForward(plans.forward, buffer,
                               reinterpret_cast<typename FftwOf<Real>::Complex*>(buffer));
}

template <typename Real>
void Inverse(const Plans<Real>& plans, Real* buffer) {
  FftwOf<Real>::ExecuteInverse(plans.inverse,
                               reinterpret_cast<typename FftwOf<Real>::Complex*>(buffer), buffer);
}

template <typename Real>
Buffer<Real> AllocateGrid(const Layout& layout) {
  return AllocateBuffer<Real>(layout.reals());
}

// Fills the real grid with the weighted heights of one sign (1.5·v for v > 0, |v| for v < 0) and
// returns the ℓ2 norm of what it wrote.
template <typename Real>
double FillHeights(const Layout& layout, const Grid& heights, int sign, Real* grid) {
  Clear(layout, grid);
  double squares = 0.0;
  for (int64_t x = 0; x < heights.width; ++x) {
    Real* row = grid + x * layout.row;
    const double* column = &heights.cells[static_cast<size_t>(x * heights.height)];
    for (int64_t y = 0; y < heights.height; ++y) {
      const double weight = SignedWeight(column[y], sign);
      if (weight == 0.0) continue;
      row[y] = static_cast<Real>(weight);
      squares += weight * weight;
    }
  }
  return std::sqrt(squares);
}

// Visits the targets −1…W−1 × −1…H−1 of a real grid, row and column −1 folded onto 0 when `fold`
// and dropped otherwise: visit(cell x, y of the field, value) for every value a target cell takes,
// the part of the grid's columns from `begin` to `end` on each thread (`part` gathers what a thread
// found, `gather` takes each part). With `reflected`, the value for target t is read at −t − 1 (the
// sums of a correlation).
template <typename Real, typename Part, typename Visit, typename Gather>
void VisitTargets(const Layout& layout, const Real* grid, double scale, bool fold, bool reflected,
                  int64_t width, int64_t height, int threads, const Visit& visit,
                  const Gather& gather) {
  auto index = [&](int64_t t, int64_t period) {
    return reflected ? Wrap(-t - 1, period) : Wrap(t, period);
  };
  std::mutex gather_mutex;
  InParallel(0, width, threads, [&](int64_t begin, int64_t end) {
    Part part{};
    for (int64_t x = begin; x < end; ++x) {
      for (int64_t tx = (x == 0 && fold) ? -1 : x; tx <= x; ++tx) {
        const Real* column = grid + index(tx, layout.px) * layout.row;
        if (fold) visit(part, x, 0, static_cast<double>(column[index(-1, layout.py)]) * scale);
        if (!reflected) {
          for (int64_t ty = 0; ty < height; ++ty) {
            visit(part, x, ty, static_cast<double>(column[ty]) * scale);
          }
        } else {
          const Real* backwards = column + layout.py - 1;  // target ty at py − 1 − ty
          for (int64_t ty = 0; ty < height; ++ty) {
            visit(part, x, ty, static_cast<double>(backwards[-ty]) * scale);
          }
        }
      }
    }
    std::lock_guard<std::mutex> lock(gather_mutex);
    gather(part);
  });
}

// The largest value a target takes; 0 where the precision's cut does not need it.
template <typename Real>
double LargestTarget(const Layout& layout, const Real* grid, double scale, bool fold,
                     bool reflected, int64_t width, int64_t height, int threads) {
  if (!NoiseCut<Real>::kNeedsLargest) return 0.0;
  double largest = 0.0;
  VisitTargets<Real, double>(
      layout, grid, scale, fold, reflected, width, height, threads,
      [](double& part, int64_t, int64_t, double value) { part = std::max(part, value); },
      [&](double part) { largest = std::max(largest, part); });
  return largest;
}

// Cells of the field, x-major, that the targets are added into: the accumulator itself, or the
// two signs' sum of the summed passes before its round-off is cut.
template <typename Out>
struct FieldCells {
  Out* cells;
  int64_t width, height;
};

// Adds the targets into the field's cells (see VisitTargets). Values at or below `noise` are
// round-off on cells nothing reached. Returns whether any cell changed.
template <typename Real, typename Out>
bool AddTargets(const Layout& layout, const Real* grid, double scale, double noise, bool fold,
                bool reflected, FieldCells<Out> out, int threads) {
  bool changed = false;
  VisitTargets<Real, bool>(
      layout, grid, scale, fold, reflected, out.width, out.height, threads,
      [&](bool& part_changed, int64_t x, int64_t y, double value) {
        if (!(value > noise)) return;
        Out& cell = out.cells[x * out.height + y];
        const Out before = cell;
        cell += static_cast<Out>(value);
        part_changed |= cell != before;
      },
      [&](bool part_changed) { changed |= part_changed; });
  return changed;
}

RowSlab AllRows(const Layout& layout) {
  return {0, layout.px};
}

}  // namespace

// ---- Shapes, wisdom and the floor --------------------------------------------------------------

int64_t SmoothLengthAtLeast(int64_t n) {
  for (int64_t m = std::max<int64_t>(2, n + (n & 1));; m += 2) {
    int64_t rest = m;
    for (int64_t p : {2, 3, 5, 7}) {
      while (rest % p == 0) rest /= p;
    }
    if (rest == 1) return m;
  }
}

TransformShape TransformShapeFor(FieldSize field) {
  return {field, SmoothLengthAtLeast(2 * field.width), SmoothLengthAtLeast(2 * field.height)};
}

int64_t TransformBufferBytes(const TransformShape& shape, Precision precision) {
  const size_t real = precision == Precision::kSingle ? sizeof(float) : sizeof(double);
  return static_cast<int64_t>(LayoutOf(shape).reals() * real);
}

int DefaultTransformThreads() {
  return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
}

namespace {

template <typename Real>
bool ImportWisdom(const std::string& path) {
  std::lock_guard<std::mutex> lock(PlannerMutex());
  StartFftwThreads();
  return FftwOf<Real>::ImportWisdom(path.c_str()) != 0;
}

template <typename Real>
std::string ExportWisdom(const std::string& path, const std::vector<TransformShape>& shapes,
                         const std::vector<int>& thread_counts) {
  std::lock_guard<std::mutex> lock(PlannerMutex());
  StartFftwThreads();
  for (const TransformShape& shape : shapes) {
    const Layout layout = LayoutOf(shape);
    Buffer<Real> buffer = AllocateGrid<Real>(layout);
    for (int threads : thread_counts) {
      Plans<Real> plans = MakePlans(layout, threads, buffer.get(), FFTW_MEASURE);
      if (!plans.forward) return "the transforms cannot be planned";
      FftwOf<Real>::Destroy(plans.forward);
      FftwOf<Real>::Destroy(plans.inverse);
    }
  }
  if (!FftwOf<Real>::ExportWisdom(path.c_str())) return "the file cannot be written";
  return {};
}

}  // namespace

bool LoadTransformWisdom(const std::string& path, Precision precision) {
  return precision == Precision::kSingle ? ImportWisdom<float>(path) : ImportWisdom<double>(path);
}

std::string SaveTransformWisdom(const std::string& path, const std::vector<TransformShape>& shapes,
                                const std::vector<int>& thread_counts, Precision precision) {
  return precision == Precision::kSingle ? ExportWisdom<float>(path, shapes, thread_counts)
                                         : ExportWisdom<double>(path, shapes, thread_counts);
}

namespace {

template <typename Real>
struct FloorOf {
  Layout layout;
  Buffer<Real> buffer;
  const Plans<Real>* plans = nullptr;
};

template <typename Real>
FloorOf<Real> MakeFloorOf(const TransformShape& shape, int threads) {
  FloorOf<Real> floor;
  floor.layout = LayoutOf(shape);
  floor.buffer = AllocateGrid<Real>(floor.layout);
  floor.plans = &PlansFor(floor.layout, threads, floor.buffer.get());
  Clear(floor.layout, floor.buffer.get());
  return floor;
}

}  // namespace

struct TransformFloor {
  std::variant<FloorOf<double>, FloorOf<float>> floor;
};

void TransformFloorDeleter::operator()(TransformFloor* floor) const {
  delete floor;
}

std::unique_ptr<TransformFloor, TransformFloorDeleter> MakeTransformFloor(
    const TransformShape& shape, int threads, Precision precision) {
  std::unique_ptr<TransformFloor, TransformFloorDeleter> floor(new TransformFloor);
  if (precision == Precision::kSingle) {
    floor->floor = MakeFloorOf<float>(shape, threads);
  } else {
    floor->floor = MakeFloorOf<double>(shape, threads);
  }
  return floor;
}

void RunTransformFloor(TransformFloor& floor) {
  std::visit(
      [](auto& f) {
        Forward(*f.plans, f.buffer.get());
        Inverse(*f.plans, f.buffer.get());
      },
      floor.floor);
}

// ---- One pass at a time ------------------------------------------------------------------------

namespace {

template <typename Real>
struct SpectraOf {
  TransformShape shape;
  Layout layout;
  int threads = 1;
  const Plans<Real>* plans = nullptr;
  Buffer<Real> work;        // a pass's offset kernel, its spectrum, then the pass's targets
  Buffer<Real> sum;         // A + B, with A the positive heights' spectrum and B the negative
  Buffer<Real> difference;  // A − B; B is taken with the one-cell shift of the reflection
  UnitShift shift;          // that shift
  double positive_norm = 0.0, negative_norm = 0.0;
};

template <typename Real>
SpectraOf<Real> MakeSpectraOf(const Grid& heights, int threads) {
  SpectraOf<Real> s;
  s.shape = TransformShapeFor(SizeOf(heights));
  s.layout = LayoutOf(s.shape);
  s.threads = threads;
  s.work = AllocateGrid<Real>(s.layout);
  s.sum = AllocateGrid<Real>(s.layout);
  s.difference = AllocateGrid<Real>(s.layout);
  s.plans = &PlansFor(s.layout, threads, s.work.get());
  const Layout& l = s.layout;
  s.shift = UnitShiftOf(l);
  Real* a = s.sum.get();
  Real* b = s.work.get();
  s.positive_norm = FillHeights(l, heights, 1, a);
  Forward(*s.plans, a);
  s.negative_norm = FillHeights(l, heights, -1, b);
  Forward(*s.plans, b);
  CombineHeightSpectra(WholeSpectrum(l), s.shift, a, b, s.difference.get(), threads);
  return s;
}

template <typename Real>
bool SplatPass(SpectraOf<Real>& s, const KernelState& state, EdgeRule edges, Grid& accumulator) {
  const Layout& l = s.layout;
  Real* work = s.work.get();
  const double squares = AddOffsetKernel(s.shape, l, state, AllRows(l), work, s.threads, true);
  if (squares == 0.0) return false;  // nothing of this kernel reaches the field
  Forward(*s.plans, work);
  MultiplyPassSpectrum(WholeSpectrum(l), s.shift, CentreIsWhole(state), work, s.sum.get(),
                       s.difference.get(), s.threads);
  Inverse(*s.plans, work);
  const double scale = 1.0 / (static_cast<double>(l.px) * static_cast<double>(l.py));
  const bool fold = Folds(state, edges);
  const int64_t width = accumulator.width, height = accumulator.height;
  const double noise =
      NoiseCut<Real>::Of((s.positive_norm + s.negative_norm) * std::sqrt(squares),
                         LargestTarget(l, work, scale, fold, false, width, height, s.threads));
  return AddTargets(l, work, scale, noise, fold, false,
                    FieldCells<double>{accumulator.cells.data(), width, height}, s.threads);
}

}  // namespace

struct HeightSpectra {
  std::variant<SpectraOf<double>, SpectraOf<float>> spectra;
};

void HeightSpectraDeleter::operator()(HeightSpectra* spectra) const {
  delete spectra;
}

HeightSpectraPtr MakeHeightSpectra(const Grid& heights, int threads, Precision precision) {
  HeightSpectraPtr spectra(new HeightSpectra);
  if (precision == Precision::kSingle) {
    spectra->spectra = MakeSpectraOf<float>(heights, threads);
  } else {
    spectra->spectra = MakeSpectraOf<double>(heights, threads);
  }
  return spectra;
}

bool SplatFieldByTransform(HeightSpectra& spectra, const KernelState& state, EdgeRule edges,
                           Grid& accumulator) {
  return std::visit([&](auto& s) { return SplatPass(s, state, edges, accumulator); },
                    spectra.spectra);
}

// ---- Many passes summed ------------------------------------------------------------------------

namespace {

template <typename Real>
struct KernelSumOf {
  Layout layout;
  Buffer<Real> spectrum;
};

}  // namespace

struct KernelSum {
  TransformShape shape;
  std::variant<KernelSumOf<double>, KernelSumOf<float>> kernel;
  bool whole_centres = false;  // the passes' reflection: −d for whole centres, else −d − 1
  UnitShift shift;             // with whole centres: the cell their reflection lies further
  double norm = 0.0;           // the sum of the passes' ℓ2 norms: a bound on the summed kernel's
};

bool CanSumTogether(const KernelState& a, const KernelState& b) {
  return CentreIsWhole(a) == CentreIsWhole(b);
}

namespace {

template <typename Real>
KernelSumOf<Real> SumKernels(KernelSum& sum, const std::vector<KernelState>& states, int threads) {
  KernelSumOf<Real> of;
  of.layout = LayoutOf(sum.shape);
  of.spectrum = AllocateGrid<Real>(of.layout);
  const Plans<Real>& plans = PlansFor(of.layout, threads, of.spectrum.get());
  Clear(of.layout, of.spectrum.get());
  for (const KernelState& state : states) {
    sum.norm += std::sqrt(AddOffsetKernel(sum.shape, of.layout, state, AllRows(of.layout),
                                          of.spectrum.get(), threads, false));
  }
  if (sum.norm > 0.0) Forward(plans, of.spectrum.get());
  if (sum.whole_centres) sum.shift = UnitShiftOf(of.layout);
  return of;
}

template <typename Real>
bool AddSum(const KernelSum& sum, const KernelSumOf<Real>& of, const Grid& heights, EdgeRule edges,
            Grid& accumulator, int threads) {
  const Layout& l = of.layout;
  Buffer<Real> buffer = AllocateGrid<Real>(l);
  Real* work = buffer.get();
  const Plans<Real>& plans = PlansFor(l, threads, work);
  const double scale = 1.0 / (static_cast<double>(l.px) * static_cast<double>(l.py));
  // The two signs' sums meet here before the round-off is cut, as in a single pass: a cell is
  // left alone only when the two together stay below the noise. They are kept in the
  // transforms' precision.
  std::vector<Real> both;
  AssignLarge(both, accumulator.cells.size(), Real(0));
  double norms = 0.0;
  const bool fold = edges == EdgeRule::kTruncate && !sum.whole_centres;
  for (int sign : {1, -1}) {
    const double norm = FillHeights(l, heights, sign, work);
    if (norm == 0.0) continue;
    norms += norm;
    Forward(plans, work);
    MultiplyKernelSum(WholeSpectrum(l), sum.shift, sign, sign < 0 && sum.whole_centres, work,
                      of.spectrum.get(), threads);
    Inverse(plans, work);
    AddTargets(l, work, scale, -HUGE_VAL, fold, sign < 0,
               FieldCells<Real>{both.data(), accumulator.width, accumulator.height}, threads);
  }
  double largest = 0.0;
  if (NoiseCut<Real>::kNeedsLargest) {
    for (const Real value : both) largest = std::max(largest, static_cast<double>(value));
  }
  const double noise = NoiseCut<Real>::Of(norms * sum.norm, largest);
  bool changed = false;
  for (size_t i = 0; i < both.size(); ++i) {
    const double value = both[i];
    if (!(value > noise)) continue;
    const double before = accumulator.cells[i];
    accumulator.cells[i] += value;
    changed |= accumulator.cells[i] != before;
  }
  return changed;
}

}  // namespace

KernelSumPtr SumKernelTransforms(const TransformShape& shape,
                                 const std::vector<KernelState>& states, int threads,
                                 Precision precision) {
  auto sum = std::make_shared<KernelSum>();
  sum->shape = shape;
  sum->whole_centres = !states.empty() && CentreIsWhole(states.front());
  if (precision == Precision::kSingle) {
    sum->kernel = SumKernels<float>(*sum, states, threads);
  } else {
    sum->kernel = SumKernels<double>(*sum, states, threads);
  }
  return sum;
}

bool AddKernelSum(const KernelSum& sum, const Grid& heights, EdgeRule edges, Grid& accumulator,
                  int threads) {
  if (sum.norm == 0.0) return false;
  return std::visit(
      [&](const auto& of) { return AddSum(sum, of, heights, edges, accumulator, threads); },
      sum.kernel);
}
