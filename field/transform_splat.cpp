#include "field/transform_splat.h"

#include "field/large_pages.h"
#include "field/loop_threads.h"

#include <fftw3.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <tuple>
#include <vector>

namespace {

// Round-off of the transforms relative to the ℓ2 norms of the two factors, with a wide margin
// over what random maps show (about 1e-16). A cell whose value stays below it received nothing:
// without the cut the transforms would leave ±1e-18 dust on cells that no source reaches. It is
// far below what the picture or the 1e-12 agreement with the direct sums can see.
constexpr double kNoiseFactor = 1e-13;

struct FftwFree {
  void operator()(double* pointer) const { fftw_free(pointer); }
};
using FftwBuffer = std::unique_ptr<double[], FftwFree>;

// The cells of one buffer: a real grid of period_x rows of period_y values, each row padded to
// 2·(period_y/2 + 1) so that its transform (period_x × (period_y/2 + 1) complex values) fits in
// place.
struct Layout {
  int64_t px = 0, py = 0;
  int64_t half = 0;  // complex values per spectrum row
  int64_t row = 0;   // doubles per row, real or complex
  size_t doubles() const { return static_cast<size_t>(px * row); }
};

Layout LayoutOf(const TransformShape& shape) {
  Layout layout;
  layout.px = shape.period_x;
  layout.py = shape.period_y;
  layout.half = shape.period_y / 2 + 1;
  layout.row = 2 * layout.half;
  return layout;
}

FftwBuffer AllocateBuffer(const Layout& layout) {
  auto* pointer = static_cast<double*>(fftw_malloc(sizeof(double) * layout.doubles()));
  if (!pointer) throw std::bad_alloc();
  PreferLargePages(pointer, sizeof(double) * layout.doubles());
  return FftwBuffer(pointer);
}

void Clear(const Layout& layout, double* buffer) {
  std::memset(buffer, 0, sizeof(double) * layout.doubles());
}

int64_t Wrap(int64_t index, int64_t period) {
  return index < 0 ? index + period : index;
}

// ---- Plans -------------------------------------------------------------------------------------

struct Plans {
  fftw_plan forward = nullptr;  // in place, real grid to its spectrum
  fftw_plan inverse = nullptr;  // in place, spectrum to real grid (unnormalised)
};

// FFTW's planner is not thread-safe and the thread count of new plans is one global setting, so
// planning and wisdom are serialised here. Executing a plan on other buffers is thread-safe.
std::mutex& PlannerMutex() {
  static std::mutex mutex;
  return mutex;
}

void StartFftwThreads() {
  static std::once_flag once;
  std::call_once(once, [] { fftw_init_threads(); });
}

Plans MakePlans(const Layout& layout, int threads, double* buffer, unsigned flags) {
  fftw_plan_with_nthreads(threads);
  auto* spectrum = reinterpret_cast<fftw_complex*>(buffer);
  const int n0 = static_cast<int>(layout.px), n1 = static_cast<int>(layout.py);
  Plans plans;
  plans.forward = fftw_plan_dft_r2c_2d(n0, n1, buffer, spectrum, flags);
  plans.inverse = fftw_plan_dft_c2r_2d(n0, n1, spectrum, buffer, flags);
  if (!plans.forward || !plans.inverse) {
    if (plans.forward) fftw_destroy_plan(plans.forward);
    if (plans.inverse) fftw_destroy_plan(plans.inverse);
    return {};
  }
  return plans;
}

// The plans of one shape and thread count, made once per run and shared by every buffer of that
// shape (FFTW's buffers are all aligned alike, so a plan runs on any of them). `buffer` is only
// needed for planning: measured plans come from the build's wisdom, never from measuring here,
// so planning never writes into it.
const Plans& PlansFor(const Layout& layout, int threads, double* buffer) {
  // Kept for the whole run, never destroyed: plans may be in use until the process ends.
  static auto* cache = new std::map<std::tuple<int64_t, int64_t, int>, Plans>;
  std::lock_guard<std::mutex> lock(PlannerMutex());
  StartFftwThreads();
  const auto key = std::make_tuple(layout.px, layout.py, threads);
  auto found = cache->find(key);
  if (found != cache->end()) return found->second;
  Plans plans = MakePlans(layout, threads, buffer, FFTW_MEASURE | FFTW_WISDOM_ONLY);
  if (!plans.forward) plans = MakePlans(layout, threads, buffer, FFTW_ESTIMATE);
  if (!plans.forward) throw std::bad_alloc();
  return cache->emplace(key, plans).first->second;
}

void Forward(const Plans& plans, double* buffer) {
  fftw_execute_dft_r2c(plans.forward, buffer, reinterpret_cast<fftw_complex*>(buffer));
}

void Inverse(const Plans& plans, double* buffer) {
  fftw_execute_dft_c2r(plans.inverse, reinterpret_cast<fftw_complex*>(buffer), buffer);
}

// ---- Offset kernels ----------------------------------------------------------------------------

// With a centre off the whole numbers, no offset is a whole number: targets in (−1, 0) exist (and
// fold onto 0 when they are truncated toward zero), and the reflection of offset d is −d − 1. With
// a whole centre no target falls between cells and the reflection is −d.
bool CentreIsWhole(const KernelState& state) {
  return state.kernel_centre_x == std::floor(state.kernel_centre_x);
}

// Whether row and column −1 of a pass's targets land on row and column 0.
bool Folds(const KernelState& state, EdgeRule edges) {
  return edges == EdgeRule::kTruncate && !CentreIsWhole(state);
}

// The offsets that can reach a target from some source, for either sign: 2W along x, 2H along y.
struct OffsetBox {
  int64_t lowest_x, highest_x, lowest_y, highest_y;
};

OffsetBox OffsetBoxFor(FieldSize field, bool whole_centre) {
  const int64_t shift = whole_centre ? 0 : 1;
  return {-field.width + 1 - shift, field.width - shift, -field.height + 1 - shift,
          field.height - shift};
}

// Adds the pass's reachable kernel cells into the real grid at their offsets, wrapped onto the
// period, and returns the sum of their squares. With `clear`, the grid is zeroed first, row by
// row as it is filled, while each row is in the cache.
double AddOffsetKernel(const TransformShape& shape, const Layout& layout, const KernelState& state,
                       double* grid, int threads, bool clear) {
  const double centre = state.kernel_centre_x;
  const KernelSpan span = ReachableKernelCells(state, shape.field);
  if (span.empty()) {
    if (clear) Clear(layout, grid);
    return 0.0;
  }
  const OffsetBox box = OffsetBoxFor(shape.field, CentreIsWhole(state));

  // The kernel is a product of a column factor and a row factor. Taking them apart costs a few
  // units in the last place against the direct form's single exponential, far below the
  // transforms' own round-off, and saves an exponential per cell.
  const size_t columns = static_cast<size_t>(span.columns);
  std::vector<double> column_factors(columns), row_factors(static_cast<size_t>(span.rows));
  for (size_t i = 0; i < columns; ++i) {
    const double a = (static_cast<double>(span.x0 + static_cast<int64_t>(i)) - centre) / centre;
    column_factors[i] = std::exp(-(a * a) * kFalloff) * state.kernel_amplitude;
  }
  for (int64_t ky = 0; ky < span.rows; ++ky) {
    const double b = static_cast<double>(ky) / state.kernel_height;
    row_factors[static_cast<size_t>(ky)] = std::exp(-(b * b) * kFalloff);
  }

  // Along one kernel column both offsets grow by one per row: ⌊u + ky⌋ = ⌊u⌋ + ky and
  // ⌊ky − u⌋ = ⌊−u⌋ + ky (exact: every value here is a small multiple of the centre's last
  // place). Column i thus runs diagonally from (start_x[i], start_x[i] + lean[i]); start_x only
  // grows with i and lean only shrinks, so the columns that cross one row of the grid are a
  // contiguous range, found by bisection, and the grid is filled row by row, in cache order.
  std::vector<int64_t> start_x(columns), lean(columns);
  for (size_t i = 0; i < columns; ++i) {
    const double u = static_cast<double>(span.x0 + static_cast<int64_t>(i)) - centre;
    start_x[i] = static_cast<int64_t>(std::floor(u));
    lean[i] = static_cast<int64_t>(std::floor(-u)) - start_x[i];
  }
  // Where the centre is fine enough for every column to be its own double (every pass before the
  // 66th), the columns step exactly: one row further and two cells less lean each.
  bool progression = true;
  for (size_t i = 1; i < columns && progression; ++i) {
    progression = start_x[i] == start_x[i - 1] + 1 && lean[i] == lean[i - 1] - 2;
  }
  const int64_t first_row = std::max(box.lowest_x, start_x.front());
  const int64_t end_row = std::min(box.highest_x, start_x.back() + span.rows - 1) + 1;
  double squares = 0.0;
  std::mutex squares_mutex;
  // Every row of the period when clearing, else only those the kernel reaches; rows are numbered
  // by their offset, from the lowest the box holds.
  const int64_t from = clear ? box.lowest_x : first_row;
  const int64_t to = clear ? box.lowest_x + layout.px : end_row;
  InParallel(from, to, threads, [&](int64_t begin, int64_t end) {
    double part_squares = 0.0;
    for (int64_t dx = begin; dx < end; ++dx) {
      double* row = grid + Wrap(dx, layout.px) * layout.row;
      if (clear) std::memset(row, 0, sizeof(double) * static_cast<size_t>(layout.row));
      if (dx < first_row || dx >= end_row) continue;
      // Rows 0 … span.rows − 1 of the column: start_x[i] ∈ [dx − rows + 1, dx].
      const auto row_first = std::lower_bound(start_x.begin(), start_x.end(), dx - span.rows + 1);
      const auto row_end = std::upper_bound(start_x.begin(), start_x.end(), dx);
      // Offsets along y inside the box: lean[i] ∈ [lowest_y − dx, highest_y − dx], descending.
      const auto lean_first =
          std::lower_bound(lean.begin(), lean.end(), box.highest_y - dx, std::greater<int64_t>());
      const auto lean_end =
          std::upper_bound(lean.begin(), lean.end(), box.lowest_y - dx, std::greater<int64_t>());
      const size_t first =
          static_cast<size_t>(std::max(row_first - start_x.begin(), lean_first - lean.begin()));
      const size_t last =
          static_cast<size_t>(std::min(row_end - start_x.begin(), lean_end - lean.begin()));
      if (first >= last) continue;
      if (progression) {
        // Column i + 1 starts one row further and leans two cells less: walk both by pointer.
        const double* column = column_factors.data() + first;
        const double* down = row_factors.data() + (dx - start_x[first]);
        int64_t dy = dx + lean[first];
        for (size_t n = 0; n < last - first; ++n, dy -= 2) {
          const double k = column[n] * *(down - n);
          row[dy >= 0 ? dy : dy + layout.py] += k;
          part_squares += k * k;
        }
        continue;
      }
      for (size_t i = first; i < last; ++i) {
        const double k = column_factors[i] * row_factors[static_cast<size_t>(dx - start_x[i])];
        row[Wrap(dx + lean[i], layout.py)] += k;
        part_squares += k * k;
      }
    }
    std::lock_guard<std::mutex> lock(squares_mutex);
    squares += part_squares;
  });
  return squares;
}

// Fills the real grid with the weighted heights of one sign (1.5·v for v > 0, |v| for v < 0) and
// returns the ℓ2 norm of what it wrote.
double FillHeights(const Layout& layout, const Grid& heights, int sign, double* grid) {
  Clear(layout, grid);
  double squares = 0.0;
  for (int64_t x = 0; x < heights.width; ++x) {
    double* row = grid + x * layout.row;
    const double* column = &heights.cells[static_cast<size_t>(x * heights.height)];
    for (int64_t y = 0; y < heights.height; ++y) {
      const double v = column[y];
      if (std::isnan(v) || v * sign <= 0.0) continue;
      const double weight = v > 0.0 ? kPositiveWeight * v : -v;
      row[y] = weight;
      squares += weight * weight;
    }
  }
  return std::sqrt(squares);
}

// Adds the targets −1…W−1 × −1…H−1 of a real grid into the accumulator, row and column −1 folded
// onto 0 when `fold` and dropped otherwise. With `reflected`, the value for target t is read at
// −t − 1 (the sums of a correlation). Values at or below `noise` are round-off on cells nothing
// reached. Returns whether any cell of the accumulator changed.
bool AddTargets(const Layout& layout, const double* grid, double scale, double noise, bool fold,
                bool reflected, Grid& accumulator, int threads) {
  const int64_t width = accumulator.width, height = accumulator.height;
  auto index = [&](int64_t t, int64_t period) {
    return reflected ? Wrap(-t - 1, period) : Wrap(t, period);
  };
  std::atomic<bool> changed{false};
  InParallel(0, width, threads, [&](int64_t begin, int64_t end) {
    bool part_changed = false;
    auto add = [&](double& cell, double value) {
      if (!(value > noise)) return;
      const double before = cell;
      cell += value;
      part_changed |= cell != before;
    };
    for (int64_t x = begin; x < end; ++x) {
      double* out = &accumulator.at(x, 0);
      for (int64_t tx = (x == 0 && fold) ? -1 : x; tx <= x; ++tx) {
        const double* column = grid + index(tx, layout.px) * layout.row;
        if (fold) add(out[0], column[index(-1, layout.py)] * scale);
        if (!reflected) {
          for (int64_t ty = 0; ty < height; ++ty) add(out[ty], column[ty] * scale);
        } else {
          const double* backwards = column + layout.py - 1;  // target ty at py − 1 − ty
          for (int64_t ty = 0; ty < height; ++ty) add(out[ty], backwards[-ty] * scale);
        }
      }
    }
    if (part_changed) changed = true;
  });
  return changed;
}

// The phase that moves a grid by one cell toward the origin along both axes,
// e^(2πi(i/px + j/py)) at spectrum cell (i, j), as one factor per axis.
struct UnitShift {
  std::vector<double> x_re, x_im, y_re, y_im;
};

UnitShift UnitShiftOf(const Layout& l) {
  UnitShift shift;
  for (int64_t i = 0; i < l.px; ++i) {
    shift.x_re.push_back(std::cos(2.0 * M_PI * static_cast<double>(i) / l.px));
    shift.x_im.push_back(std::sin(2.0 * M_PI * static_cast<double>(i) / l.px));
  }
  for (int64_t j = 0; j < l.half; ++j) {
    shift.y_re.push_back(std::cos(2.0 * M_PI * static_cast<double>(j) / l.py));
    shift.y_im.push_back(std::sin(2.0 * M_PI * static_cast<double>(j) / l.py));
  }
  return shift;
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

int64_t TransformBufferBytes(const TransformShape& shape) {
  return static_cast<int64_t>(LayoutOf(shape).doubles() * sizeof(double));
}

int DefaultTransformThreads() {
  return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
}

bool LoadTransformWisdom(const std::string& path) {
  std::lock_guard<std::mutex> lock(PlannerMutex());
  StartFftwThreads();
  return fftw_import_wisdom_from_filename(path.c_str()) != 0;
}

std::string SaveTransformWisdom(const std::string& path, const std::vector<TransformShape>& shapes,
                                const std::vector<int>& thread_counts) {
  std::lock_guard<std::mutex> lock(PlannerMutex());
  StartFftwThreads();
  for (const TransformShape& shape : shapes) {
    const Layout layout = LayoutOf(shape);
    FftwBuffer buffer = AllocateBuffer(layout);
    for (int threads : thread_counts) {
      Plans plans = MakePlans(layout, threads, buffer.get(), FFTW_MEASURE);
      if (!plans.forward) return "the transforms cannot be planned";
      fftw_destroy_plan(plans.forward);
      fftw_destroy_plan(plans.inverse);
    }
  }
  if (!fftw_export_wisdom_to_filename(path.c_str())) return "the file cannot be written";
  return {};
}

struct TransformFloor {
  Layout layout;
  FftwBuffer buffer;
  const Plans* plans = nullptr;
};

void TransformFloorDeleter::operator()(TransformFloor* floor) const {
  delete floor;
}

std::unique_ptr<TransformFloor, TransformFloorDeleter> MakeTransformFloor(
    const TransformShape& shape, int threads) {
  std::unique_ptr<TransformFloor, TransformFloorDeleter> floor(new TransformFloor);
  floor->layout = LayoutOf(shape);
  floor->buffer = AllocateBuffer(floor->layout);
  floor->plans = &PlansFor(floor->layout, threads, floor->buffer.get());
  Clear(floor->layout, floor->buffer.get());
  return floor;
}

void RunTransformFloor(TransformFloor& floor) {
  Forward(*floor.plans, floor.buffer.get());
  Inverse(*floor.plans, floor.buffer.get());
}

// ---- One pass at a time ------------------------------------------------------------------------

struct HeightSpectra {
  TransformShape shape;
  Layout layout;
  int threads = 1;
  const Plans* plans = nullptr;
  FftwBuffer work;        // a pass's offset kernel, its spectrum, then the pass's targets
  FftwBuffer sum;         // A + B, with A the positive heights' spectrum and B the negative
  FftwBuffer difference;  // A − B; B is taken with the one-cell shift of the reflection
  UnitShift shift;        // that shift
  double positive_norm = 0.0, negative_norm = 0.0;
};

void HeightSpectraDeleter::operator()(HeightSpectra* spectra) const {
  delete spectra;
}

HeightSpectraPtr MakeHeightSpectra(const Grid& heights, int threads) {
  HeightSpectraPtr spectra(new HeightSpectra);
  HeightSpectra& s = *spectra;
  s.shape = TransformShapeFor(SizeOf(heights));
  s.layout = LayoutOf(s.shape);
  s.threads = threads;
  s.work = AllocateBuffer(s.layout);
  s.sum = AllocateBuffer(s.layout);
  s.difference = AllocateBuffer(s.layout);
  s.plans = &PlansFor(s.layout, threads, s.work.get());
  const Layout& l = s.layout;
  // The reflection's transform is the conjugate times the unit shift.
  s.shift = UnitShiftOf(l);

  double* a = s.sum.get();
  double* b = s.work.get();
  s.positive_norm = FillHeights(l, heights, 1, a);
  Forward(*s.plans, a);
  s.negative_norm = FillHeights(l, heights, -1, b);
  Forward(*s.plans, b);
  double* d = s.difference.get();
  const UnitShift& p = s.shift;
  InParallel(0, l.px, threads, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) {
      for (int64_t j = 0; j < l.half; ++j) {
        const size_t at = static_cast<size_t>(i * l.row + 2 * j);
        const double pr = p.x_re[i] * p.y_re[j] - p.x_im[i] * p.y_im[j];
        const double pi = p.x_re[i] * p.y_im[j] + p.x_im[i] * p.y_re[j];
        const double br = b[at] * pr - b[at + 1] * pi, bi = b[at] * pi + b[at + 1] * pr;
        const double ar = a[at], ai = a[at + 1];
        a[at] = ar + br;
        a[at + 1] = ai + bi;
        d[at] = ar - br;
        d[at + 1] = ai - bi;
      }
    }
  });
  return spectra;
}

bool SplatFieldByTransform(HeightSpectra& s, const KernelState& state, EdgeRule edges,
                           Grid& accumulator) {
  const Layout& l = s.layout;
  double* work = s.work.get();
  const double squares = AddOffsetKernel(s.shape, l, state, work, s.threads, true);
  if (squares == 0.0) return false;  // nothing of this kernel reaches the field
  Forward(*s.plans, work);

  // Spectrum of the pass: A·K + B·conj(K) with the reflection's shift in B, written with S = A + B
  // and D = A − B as (kr·Sr − ki·Di) + i(kr·Si + ki·Dr). In real arithmetic: std::complex products
  // go through a library call each, for the sake of infinities that cannot occur here.
  const bool whole_centre = CentreIsWhole(state);
  const double* sum = s.sum.get();
  const double* difference = s.difference.get();
  const UnitShift& p = s.shift;
  InParallel(0, l.px, s.threads, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) {
      for (int64_t j = 0; j < l.half; ++j) {
        const size_t at = static_cast<size_t>(i * l.row + 2 * j);
        const double kr = work[at], ki = work[at + 1];
        const double sr = sum[at], si = sum[at + 1], dr = difference[at], di = difference[at + 1];
        if (!whole_centre) {
          work[at] = kr * sr - ki * di;
          work[at + 1] = kr * si + ki * dr;
        } else {
          // No shift in the reflection: take it back out of B (passes 66 to 79 only).
          const double ar = (sr + dr) * 0.5, ai = (si + di) * 0.5;
          const double sbr = (sr - dr) * 0.5, sbi = (si - di) * 0.5;
          const double pr = p.x_re[i] * p.y_re[j] - p.x_im[i] * p.y_im[j];
          const double pi = p.x_re[i] * p.y_im[j] + p.x_im[i] * p.y_re[j];
          const double br = sbr * pr + sbi * pi, bi = sbi * pr - sbr * pi;
          work[at] = (ar * kr - ai * ki) + (br * kr + bi * ki);
          work[at + 1] = (ar * ki + ai * kr) + (bi * kr - br * ki);
        }
      }
    }
  });
  Inverse(*s.plans, work);

  const double scale = 1.0 / (static_cast<double>(l.px) * static_cast<double>(l.py));
  const double noise = kNoiseFactor * (s.positive_norm + s.negative_norm) * std::sqrt(squares);
  return AddTargets(l, work, scale, noise, Folds(state, edges), false, accumulator, s.threads);
}

// ---- Many passes summed ------------------------------------------------------------------------

struct KernelSum {
  TransformShape shape;
  Layout layout;
  FftwBuffer spectrum;
  bool whole_centres = false;  // the passes' reflection: −d for whole centres, else −d − 1
  UnitShift shift;             // with whole centres: the cell their reflection lies further
  double norm = 0.0;           // the sum of the passes' ℓ2 norms: a bound on the summed kernel's
};

bool CanSumTogether(const KernelState& a, const KernelState& b) {
  return CentreIsWhole(a) == CentreIsWhole(b);
}

KernelSumPtr SumKernelTransforms(const TransformShape& shape,
                                 const std::vector<KernelState>& states, int threads) {
  auto sum = std::make_shared<KernelSum>();
  sum->shape = shape;
  sum->layout = LayoutOf(shape);
  sum->spectrum = AllocateBuffer(sum->layout);
  const Plans& plans = PlansFor(sum->layout, threads, sum->spectrum.get());
  Clear(sum->layout, sum->spectrum.get());
  sum->whole_centres = !states.empty() && CentreIsWhole(states.front());
  for (const KernelState& state : states) {
    sum->norm +=
        std::sqrt(AddOffsetKernel(shape, sum->layout, state, sum->spectrum.get(), threads, false));
  }
  if (sum->norm > 0.0) Forward(plans, sum->spectrum.get());
  if (sum->whole_centres) sum->shift = UnitShiftOf(sum->layout);
  return sum;
}

bool AddKernelSum(const KernelSum& sum, const Grid& heights, EdgeRule edges, Grid& accumulator,
                  int threads) {
  if (sum.norm == 0.0) return false;
  const Layout& l = sum.layout;
  FftwBuffer buffer = AllocateBuffer(l);
  double* work = buffer.get();
  const Plans& plans = PlansFor(l, threads, work);
  const double* kernel = sum.spectrum.get();
  const UnitShift& p = sum.shift;
  const double scale = 1.0 / (static_cast<double>(l.px) * static_cast<double>(l.py));
  // The two signs' sums meet here before the round-off is cut, as in a single pass: a cell is
  // left alone only when the two together stay below the noise.
  Grid both = MakeGrid(accumulator.width, accumulator.height);
  double norms = 0.0;
  // Positive heights: a convolution with the kernel. Negative heights: their correlation with the
  // kernel, conj(N)·K, read at −t − 1 — the convolution with the reflected kernel, without a second
  // spectrum of the kernel. A whole centre's reflection lies one cell further: its shift.
  const bool fold = edges == EdgeRule::kTruncate && !sum.whole_centres;
  for (int sign : {1, -1}) {
    const double norm = FillHeights(l, heights, sign, work);
    if (norm == 0.0) continue;
    norms += norm;
    Forward(plans, work);
    const bool shifted = sign < 0 && sum.whole_centres;
    InParallel(0, l.px, threads, [&](int64_t begin, int64_t end) {
      for (int64_t i = begin; i < end; ++i) {
        for (int64_t j = 0; j < l.half; ++j) {
          const size_t at = static_cast<size_t>(i * l.row + 2 * j);
          const double hr = work[at], hi = sign > 0 ? work[at + 1] : -work[at + 1];
          double kr = kernel[at], ki = kernel[at + 1];
          if (shifted) {
            const double pr = p.x_re[i] * p.y_re[j] - p.x_im[i] * p.y_im[j];
            const double pi = p.x_re[i] * p.y_im[j] + p.x_im[i] * p.y_re[j];
            const double shifted_r = kr * pr - ki * pi;
            ki = kr * pi + ki * pr;
            kr = shifted_r;
          }
          work[at] = hr * kr - hi * ki;
          work[at + 1] = hr * ki + hi * kr;
        }
      }
    });
    Inverse(plans, work);
    AddTargets(l, work, scale, -HUGE_VAL, fold, sign < 0, both, threads);
  }
  const double noise = kNoiseFactor * norms * sum.norm;
  bool changed = false;
  for (size_t i = 0; i < both.cells.size(); ++i) {
    if (!(both.cells[i] > noise)) continue;
    const double before = accumulator.cells[i];
    accumulator.cells[i] += both.cells[i];
    changed |= accumulator.cells[i] != before;
  }
  return changed;
}
