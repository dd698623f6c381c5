#include "field/transform_splat.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <variant>
#include <vector>

#include "field/transform_grid.h"
#include "field/transform_passes.h"

using namespace transform_grid;

std::mutex& transform_grid::PlannerMutex() {
  static std::mutex mutex;
  return mutex;
}

namespace {

// FFTW's parallel loops, run on the program's pool instead of threads of FFTW's own: job i is
// work(jobs + i · size).
void RunFftwLoop(void* (*work)(char*), char* jobs, size_t size, int count, void*) {
  InParallel(0, count, count, [&](int64_t begin, int64_t end) {
    for (int64_t job = begin; job < end; ++job) work(jobs + size * static_cast<size_t>(job));
  });
}

}  // namespace

void transform_grid::StartFftwThreads() {
  static std::once_flag once;
  std::call_once(once, [] {
    FftwOf<double>::InitThreads();
    FftwOf<float>::InitThreads();
    FftwOf<double>::HandLoopsTo(RunFftwLoop);
    FftwOf<float>::HandLoopsTo(RunFftwLoop);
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

// What FFTW holds of measured plans beside the build's, in one precision (under the planner's
// mutex): the build's wisdom as it was read, so that an estimated run can plan without the rest.
template <typename Real>
struct WisdomHeld {
  std::vector<std::string> build;
  bool more = false;  // wisdom read from elsewhere or measured in this process
};

template <typename Real>
WisdomHeld<Real>& HeldWisdom() {
  static auto* held = new WisdomHeld<Real>;
  return *held;
}

std::atomic<Planning> planning_now{Planning::kEstimate};
std::atomic<int64_t> plans_measured{0};

template <typename Real>
std::string WisdomText() {
  char* text = FftwOf<Real>::ExportWisdomText();
  if (!text) return {};
  std::string copy = text;
  std::free(text);
  return copy;
}

// Runs plan() while FFTW holds the build's wisdom alone, so that an estimated plan is the same
// whatever else was read or measured before it; FFTW holds all of it again afterwards.
template <typename Real, typename Plan>
void WithBuildWisdomOnly(const Plan& plan) {
  WisdomHeld<Real>& held = HeldWisdom<Real>();
  if (!held.more) return plan();
  const std::string all = WisdomText<Real>();
  FftwOf<Real>::ForgetWisdom();
  for (const std::string& text : held.build) FftwOf<Real>::ImportWisdomText(text.c_str());
  plan();
  FftwOf<Real>::ForgetWisdom();
  FftwOf<Real>::ImportWisdomText(all.c_str());
}

// FFTW's estimate of a large grid on several threads buffers its columns through copies, which
// cost it 4.6 times what its plan without buffering takes (7290² on 8 threads); without
// buffering, the estimate took about what the measured plans without buffering take, and
// measuring those is short (half a second at 7290²). On one thread the buffered estimate is the
// faster one (by up to 30%), and it is kept, unmeasured. Each falls back to FFTW's whole choice
// where no plan is found without buffering.
unsigned EstimatedFlags(int threads) {
  return threads > 1 ? FFTW_ESTIMATE | FFTW_NO_BUFFERING : FFTW_ESTIMATE;
}
constexpr unsigned kMeasured = FFTW_MEASURE | FFTW_NO_BUFFERING;

// A measured plan's budget: FFTW tries the candidates it can within it, for each of the two plans
// of a shape, and keeps the best it found in time.
constexpr double kMeasureSeconds = 1.0;

template <typename Real>
Plans<Real> EstimatedPlans(const Layout& layout, int threads, Real* buffer) {
  Plans<Real> plans = MakePlans(layout, threads, buffer, FFTW_MEASURE | FFTW_WISDOM_ONLY);
  if (!plans.forward) plans = MakePlans(layout, threads, buffer, EstimatedFlags(threads));
  if (!plans.forward) plans = MakePlans(layout, threads, buffer, FFTW_ESTIMATE);
  return plans;
}

template <typename Real>
void DestroyPlans(Plans<Real>& plans) {
  if (plans.forward) FftwOf<Real>::Destroy(plans.forward);
  if (plans.inverse) FftwOf<Real>::Destroy(plans.inverse);
  plans = {};
}

// make(flags) measured within the budget. A search that runs out of time still leaves wisdom:
// what it measured of the parts, and that the whole ran out of time. With it the next process
// gets the same plan (the best found in time, at worst the estimate) at once, instead of
// searching for the whole budget again on every run of this size. What it adds to the wisdom is
// counted, to be kept.
template <typename Real, typename Make>
auto MeasuredWithinBudget(const Make& make, unsigned flags) {
  const std::string before = WisdomText<Real>();
  FftwOf<Real>::TimeLimit(kMeasureSeconds);
  auto plan = make(flags);
  FftwOf<Real>::TimeLimit(FFTW_NO_TIMELIMIT);
  if (WisdomText<Real>() != before) {
    ++plans_measured;
    HeldWisdom<Real>().more = true;
  }
  return plan;
}

template <typename Real>
Plans<Real> MeasuredPlans(const Layout& layout, int threads, Real* buffer) {
  using F = FftwOf<Real>;
  Plans<Real> plans;
  // Measuring writes into the buffer it measures on: a buffer of its own, given back at once.
  // Its pages are only touched when a plan is measured, not when the wisdom has it.
  auto* scratch = static_cast<Real*>(F::Allocate(sizeof(Real) * layout.reals()));
  if (scratch) {
    plans = MakePlans(layout, threads, scratch, FFTW_MEASURE | FFTW_WISDOM_ONLY);
    if (!plans.forward) plans = MakePlans(layout, threads, scratch, kMeasured | FFTW_WISDOM_ONLY);
    if (!plans.forward) {
      plans = MeasuredWithinBudget<Real>(
          [&](unsigned flags) { return MakePlans(layout, threads, scratch, flags); }, kMeasured);
    }
    F::Free(scratch);
  } else if (buffer) {
    plans = MakePlans(layout, threads, buffer, FFTW_MEASURE | FFTW_WISDOM_ONLY);
    if (!plans.forward) plans = MakePlans(layout, threads, buffer, kMeasured | FFTW_WISDOM_ONLY);
  }
  return plans;
}

}  // namespace

template <typename Real>
typename FftwOf<Real>::Plan transform_grid::PlanAsThisProcessPlans(
    const std::function<typename FftwOf<Real>::Plan(unsigned)>& make) {
  using F = FftwOf<Real>;
  typename F::Plan plan = nullptr;
  if (planning_now.load() == Planning::kMeasure) {
    plan = make(FFTW_MEASURE | FFTW_WISDOM_ONLY);
    if (!plan) plan = MeasuredWithinBudget<Real>(make, FFTW_MEASURE);
  }
  if (!plan) WithBuildWisdomOnly<Real>([&] { plan = make(FFTW_ESTIMATE); });
  return plan;
}
template fftw_plan transform_grid::PlanAsThisProcessPlans<double>(
    const std::function<fftw_plan(unsigned)>&);
template fftwf_plan transform_grid::PlanAsThisProcessPlans<float>(
    const std::function<fftwf_plan(unsigned)>&);

namespace {

// The plans of one shape and thread count, made once per run for each way of planning and shared
// by every buffer of that shape (FFTW's buffers are all aligned alike, so a plan runs on any of
// them). Estimated plans are those the build measured where its wisdom has them, else FFTW's
// estimate; planning them never writes into `buffer`. Measured ones come from the wisdom, or are
// measured on a buffer of their own. Without a buffer (planning ahead of the grid's buffers),
// null where no plan could be made; with one, throws std::bad_alloc instead.
template <typename Real>
const Plans<Real>* PlansFor(const Layout& layout, int threads, Real* buffer) {
  // Kept for the whole run, never destroyed: plans may be in use until the process ends.
  static auto* cache = new std::map<std::tuple<int64_t, int64_t, int, Planning>, Plans<Real>>;
  std::lock_guard<std::mutex> lock(PlannerMutex());
  StartFftwThreads();
  const Planning planning = planning_now.load();
  const auto key = std::make_tuple(layout.px, layout.py, threads, planning);
  auto found = cache->find(key);
  if (found != cache->end()) return &found->second;
  Plans<Real> plans;
  if (planning == Planning::kMeasure && threads > 1) plans = MeasuredPlans(layout, threads, buffer);
  if (!plans.forward && buffer) {
    WithBuildWisdomOnly<Real>([&] { plans = EstimatedPlans(layout, threads, buffer); });
  }
  if (!plans.forward) {
    if (buffer) throw std::bad_alloc();
    return nullptr;
  }
  return &cache->emplace(key, plans).first->second;
}

template <typename Real>
void ExecuteForward(const Plans<Real>& plans, Real* buffer) {
  FftwOf<Real>::ExecuteForward(plans.forward, buffer,
                               reinterpret_cast<typename FftwOf<Real>::Complex*>(buffer));
}

template <typename Real>
void ExecuteInverse(const Plans<Real>& plans, Real* buffer) {
  FftwOf<Real>::ExecuteInverse(plans.inverse,
                               reinterpret_cast<typename FftwOf<Real>::Complex*>(buffer), buffer);
}

template <typename Real>
Buffer<Real> AllocateGrid(const Layout& layout) {
  return AllocateBuffer<Real>(layout.reals());
}

// The whole of every grid on this process: the table of what a layout provides for the passes
// (transform_passes.h). The transforms run in place, in the one work buffer, which is made when
// first used.
template <typename Real>
struct WholeGrid : GridShare {
  static constexpr bool in_place = true;
  Grid* accumulator = nullptr;
  Buffer<Real> work;
  const Plans<Real>* plans = nullptr;

  WholeGrid(const TransformShape& whole, int thread_count) {
    shape = whole;
    layout = LayoutOf(whole);
    rows = {0, layout.px};
    spectrum_slab = WholeSpectrum(layout);
    reals = layout.reals();
    columns = {0, whole.field.width};
    threads = thread_count;
    // Measured plans are made before the grid's buffers, on one of their own.
    if (planning_now.load() == Planning::kMeasure) plans = PlansFor<Real>(layout, threads, nullptr);
  }

  Real* RealBuffer() {
    if (!work) work = AllocateGrid<Real>(layout);
    return work.get();
  }
  Real* SpectrumBuffer() { return RealBuffer(); }
  void Forward(Real* real, Real*) {
    if (!plans) plans = PlansFor(layout, threads, real);
    ExecuteForward(*plans, real);
  }
  void Inverse(Real* spectrum, Real*) {
    if (!plans) plans = PlansFor(layout, threads, spectrum);
    ExecuteInverse(*plans, spectrum);
  }
  void AgreeOnMemory(bool had) const {
    if (!had) throw std::bad_alloc();
  }
  double Sum(double value) const { return value; }
  void SumEach(std::vector<double>&) const {}
  double Max(double value) const { return value; }
  bool Any(bool value) const { return value; }

  template <typename Pack>
  void CarryHeights(const Grid& heights, Real* grid, const Pack& pack) const {
    for (int64_t x = 0; x < heights.width; ++x) {
      pack(x, &heights.cells[static_cast<size_t>(x * heights.height)], grid + x * layout.row);
    }
  }

  template <typename Take>
  bool CarryTargets(const Real* grid, bool fold, bool reflected, const Take& take) const {
    bool changed = false;
    std::mutex changed_mutex;
    InParallel(0, shape.field.width, threads, [&](int64_t begin, int64_t end) {
      bool part = false;
      for (int64_t x = begin; x < end; ++x) {
        for (int64_t tx = (x == 0 && fold) ? -1 : x; tx <= x; ++tx) {
          const Real* row = grid + TargetIndex(tx, layout.px, reflected) * layout.row;
          part |= take(x, TargetColumnOf(row, layout.py, reflected));
        }
      }
      std::lock_guard<std::mutex> lock(changed_mutex);
      changed |= part;
    });
    return changed;
  }

  Grid& Accumulator() { return *accumulator; }
  Grid& AccumulatorAsIs() { return *accumulator; }
};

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

namespace {

// Widens `reach` to the offset (x, y), floored.
void TakeOffset(PassReach& reach, bool& any, double x, double y) {
  const int64_t dx = static_cast<int64_t>(std::floor(x)), dy = static_cast<int64_t>(std::floor(y));
  if (!any) {
    reach = {dx, dx, dy, dy};
    any = true;
    return;
  }
  reach.lowest_x = std::min(reach.lowest_x, dx);
  reach.highest_x = std::max(reach.highest_x, dx);
  reach.lowest_y = std::min(reach.lowest_y, dy);
  reach.highest_y = std::max(reach.highest_y, dy);
}

// The offsets of one pass in one direction, into `reach`.
void TakeKernelReach(PassReach& reach, bool& any, FieldSize field, const KernelState& state,
                     const Direction& direction) {
  const KernelSpan span = ReachableKernelCells(state, field, direction);
  if (span.empty()) return;
  // The offset is linear in u and ky, and the floor keeps its order: the corners of the span
  // bound every cell's.
  const double first_u = static_cast<double>(span.x0) - state.kernel_centre_x;
  const double last_u = static_cast<double>(span.x0 + span.columns - 1) - state.kernel_centre_x;
  for (double u : {first_u, last_u}) {
    for (double ky : {0.0, static_cast<double>(span.rows - 1)}) {
      for (double sign : {1.0, -1.0}) {
        const CellOffset r = KernelCellOffset(direction, u, ky, sign);
        TakeOffset(reach, any, r.x, r.y);
      }
    }
  }
}

// No offset beyond ±W (±H) can reach a target −1 … W − 1 from a source 0 … W − 1.
PassReach ClampedToField(PassReach reach, FieldSize field) {
  reach.lowest_x = std::max(reach.lowest_x, -field.width - 1);
  reach.highest_x = std::min(reach.highest_x, field.width + 1);
  reach.lowest_y = std::max(reach.lowest_y, -field.height - 1);
  reach.highest_y = std::min(reach.highest_y, field.height + 1);
  return reach;
}

}  // namespace

PassReach PassReachOf(FieldSize field, const std::vector<KernelState>& states,
                      const std::vector<Direction>& directions) {
  PassReach reach;
  bool any = false;
  for (const KernelState& state : states) {
    for (const Direction& direction : directions) {
      TakeKernelReach(reach, any, field, state, direction);
    }
  }
  if (!any) return {};
  return ClampedToField(reach, field);
}

PassReach KernelReachOf(FieldSize field, const KernelState& state, const Direction& direction) {
  PassReach reach;
  bool any = false;
  TakeKernelReach(reach, any, field, state, direction);
  if (!any) return {};
  return ClampedToField(reach, field);
}

int64_t LeastPeriod(const AxisSpan& span) {
  const int64_t lowest = std::min<int64_t>(span.lowest, 0) - 1;
  const int64_t highest = std::max<int64_t>(span.highest, 0) + 1;
  return std::max({span.last_source + highest - span.first_target + 1,
                   span.last_target - (span.first_source + lowest) + 1, highest - lowest + 1});
}

namespace {

// The period along one axis of `length` cells for offsets lowest … highest: every source and
// every target −1 … length − 1.
int64_t PeriodFor(int64_t length, int64_t lowest, int64_t highest) {
  return SmoothLengthAtLeast(LeastPeriod({0, length - 1, -1, length - 1, lowest, highest}));
}

}  // namespace

TransformShape TransformShapeFor(FieldSize field, const std::vector<KernelState>& states,
                                 const std::vector<Direction>& directions) {
  const TransformShape whole = TransformShapeFor(field);
  const PassReach reach = PassReachOf(field, states, directions);
  if (reach.empty()) return whole;
  return {field, std::min(whole.period_x, PeriodFor(field.width, reach.lowest_x, reach.highest_x)),
          std::min(whole.period_y, PeriodFor(field.height, reach.lowest_y, reach.highest_y))};
}

TransformShape TransformShapeForPasses(FieldSize field, int64_t count, const Wind& wind) {
  return TransformShapeFor(field, PassStates(field, count, wind), DirectionsOf(wind));
}

int64_t TransformBufferBytes(const TransformShape& shape, Precision precision) {
  const size_t real = precision == Precision::kSingle ? sizeof(float) : sizeof(double);
  return static_cast<int64_t>(LayoutOf(shape).reals() * real);
}

int DefaultTransformThreads() {
  // The cores this process may run on (taskset, a container's cpuset), not the machine's: a
  // thread more than there are cores to run it holds up every loop it has a piece of.
  unsigned cores = std::thread::hardware_concurrency();
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0 && CPU_COUNT(&allowed) > 0) {
    cores = static_cast<unsigned>(CPU_COUNT(&allowed));
  }
  return static_cast<int>(std::clamp(cores, 1u, 8u));
}

namespace {

template <typename Real>
bool ImportWisdom(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  std::ostringstream text;
  text << file.rdbuf();
  std::lock_guard<std::mutex> lock(PlannerMutex());
  StartFftwThreads();
  if (FftwOf<Real>::ImportWisdomText(text.str().c_str()) == 0) return false;
  HeldWisdom<Real>().build.push_back(text.str());
  return true;
}

template <typename Real>
bool AddWisdom(const std::string& text) {
  std::lock_guard<std::mutex> lock(PlannerMutex());
  StartFftwThreads();
  // FFTW takes all of a text or, where any of it is not its wisdom, none of it.
  if (FftwOf<Real>::ImportWisdomText(text.c_str()) == 0) return false;
  HeldWisdom<Real>().more = true;
  return true;
}

template <typename Real>
std::string HeldWisdomText() {
  std::lock_guard<std::mutex> lock(PlannerMutex());
  StartFftwThreads();
  return WisdomText<Real>();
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

bool AddTransformWisdom(const std::string& text, Precision precision) {
  return precision == Precision::kSingle ? AddWisdom<float>(text) : AddWisdom<double>(text);
}

std::string TransformWisdom(Precision precision) {
  return precision == Precision::kSingle ? HeldWisdomText<float>() : HeldWisdomText<double>();
}

void SetTransformPlanning(Planning planning) {
  planning_now = planning;
}

Planning TransformPlanning() {
  return planning_now.load();
}

int64_t TransformPlansMeasured() {
  return plans_measured.load();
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
  floor.plans = PlansFor(floor.layout, threads, floor.buffer.get());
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
        ExecuteForward(*f.plans, f.buffer.get());
        ExecuteInverse(*f.plans, f.buffer.get());
      },
      floor.floor);
}

// ---- One pass at a time ------------------------------------------------------------------------

namespace {

template <typename Real>
struct SpectraOf {
  WholeGrid<Real> where;  // its work buffer: a pass's offset kernel, its spectrum, its targets
  PassSpectra<Real> spectra;
};

template <typename Real>
SpectraOf<Real> MakeSpectraOf(const Grid& heights, const TransformShape& shape, int threads,
                              double least_norms) {
  SpectraOf<Real> s{WholeGrid<Real>(shape, threads), {}};
  s.where.least_norms = least_norms;
  s.where.RealBuffer();  // the work buffer first, as the passes will hold it
  s.spectra = TakeHeightSpectra<Real>(s.where, heights);
  return s;
}

}  // namespace

struct HeightSpectra {
  std::variant<SpectraOf<double>, SpectraOf<float>> spectra;
};

void HeightSpectraDeleter::operator()(HeightSpectra* spectra) const {
  delete spectra;
}

HeightSpectraPtr MakeHeightSpectra(const Grid& heights, const TransformShape& shape, int threads,
                                   Precision precision, double least_norms) {
  if (precision == Precision::kSingle) {
    return HeightSpectraPtr(
        new HeightSpectra{MakeSpectraOf<float>(heights, shape, threads, least_norms)});
  }
  return HeightSpectraPtr(
      new HeightSpectra{MakeSpectraOf<double>(heights, shape, threads, least_norms)});
}

TransformShape HeightSpectraShape(const HeightSpectra& spectra) {
  return std::visit([](const auto& s) { return s.where.shape; }, spectra.spectra);
}

bool SplatFieldByTransform(HeightSpectra& spectra, const KernelState& state, EdgeRule edges,
                           Grid& accumulator, const Wind& wind) {
  return std::visit(
      [&](auto& s) {
        s.where.accumulator = &accumulator;
        return AddPass(s.where, s.spectra, state, edges, wind);
      },
      spectra.spectra);
}

// ---- Many passes summed ------------------------------------------------------------------------

struct KernelSum {
  TransformShape shape;
  std::variant<SummedKernels<double>, SummedKernels<float>> kernels;
};

bool CanSumTogether(const KernelState& a, const KernelState& b) {
  return CentreIsWhole(a) == CentreIsWhole(b);
}

KernelSumPtr SumKernelTransforms(const TransformShape& shape,
                                 const std::vector<KernelState>& states, int threads,
                                 Precision precision, const Wind& wind) {
  auto sum = std::make_shared<KernelSum>();
  sum->shape = shape;
  if (precision == Precision::kSingle) {
    WholeGrid<float> where(shape, threads);
    sum->kernels = SumKernels<float>(where, states, wind);
  } else {
    WholeGrid<double> where(shape, threads);
    sum->kernels = SumKernels<double>(where, states, wind);
  }
  return sum;
}

bool AddKernelSum(const KernelSum& sum, const Grid& heights, EdgeRule edges, Grid& accumulator,
                  int threads) {
  return std::visit(
      [&](const auto& kernels) {
        using Real = typename std::remove_reference_t<decltype(*kernels.spectrum.get())>;
        WholeGrid<Real> where(sum.shape, threads);
        where.accumulator = &accumulator;
        return AddSummed<Real>(where, kernels, heights, edges);
      },
      sum.kernels);
}

namespace {

template <typename Real>
void AddSummedGroupsIn(const TransformShape& shape, const std::vector<KernelState>& states,
                       const Grid& heights, EdgeRule edges, const Wind& wind, Grid& accumulator,
                       int threads, const KernelSumSource& sum_of,
                       const std::function<void(bool whole, bool changed)>& group_done,
                       const std::function<void()>& step, double least_norms) {
  // One grid for every group (sum_of makes theirs alike).
  WholeGrid<Real> where(shape, threads);
  where.accumulator = &accumulator;
  where.least_norms = least_norms;
  auto kernels_of = [&](const std::vector<KernelState>& group, const Wind& part) {
    const KernelSumPtr sum = sum_of(group, part);
    // The group's kernels, kept alive by the sum they belong to.
    return std::shared_ptr<const SummedKernels<Real>>(sum,
                                                      &std::get<SummedKernels<Real>>(sum->kernels));
  };
  RunSummedGroups<Real>(where, states, heights, edges, wind, kernels_of, group_done, step);
}

}  // namespace

void AddSummedPasses(const TransformShape& shape, const std::vector<KernelState>& states,
                     const Grid& heights, EdgeRule edges, const Wind& wind, Grid& accumulator,
                     int threads, Precision precision, const KernelSumSource& sum_of,
                     const std::function<void(bool whole, bool changed)>& group_done,
                     const std::function<void()>& step, double least_norms) {
  if (precision == Precision::kSingle) {
    AddSummedGroupsIn<float>(shape, states, heights, edges, wind, accumulator, threads, sum_of,
                             group_done, step, least_norms);
  } else {
    AddSummedGroupsIn<double>(shape, states, heights, edges, wind, accumulator, threads, sum_of,
                              group_done, step, least_norms);
  }
}
