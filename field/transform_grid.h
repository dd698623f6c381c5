// The pieces of a pass by transforms that do not depend on where the grid lives: the periodic
// grid's layout, the offset kernel written into rows of it, the spectra's pointwise products and
// the round-off cut, in 64-bit or 32-bit arithmetic. One process holds the whole grid
// (transform_splat.cpp); under MPI each holds a slab of its rows (distributed_field.cpp).
//
// Implements, each for Real = double and Real = float:
//  - FftwOf<Real>: FFTW's buffers and plans in that precision.
//  - AddOffsetKernel: a pass's reachable kernel cells added at their offsets (kernel_offset.h)
//    into a slab of rows, by the diagonal walk where the stencil allows it, else cell by cell;
//    AddKernelsByRows: several kernels (a wind's directions) in one sweep over the rows.
//  - SpectrumSlab and the products: CombineHeightSpectra (A + B and A − B, the reflection's shift
//    in B), MultiplyPassSpectrum (one pass against those), MultiplyKernelSum (the heights of one
//    sign against the summed kernels).
//  - NoiseCut: the round-off below which a cell received nothing.
#pragma once

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "field/kernel_offset.h"
#include "field/large_pages.h"
#include "field/plume.h"
#include "field/thread_pool.h"
#include "field/transform_splat.h"

namespace transform_grid {

// ---- FFTW in either precision ----------------------------------------------------------------

template <typename Real>
struct FftwOf;

template <>
struct FftwOf<double> {
  using Plan = fftw_plan;
  using Complex = fftw_complex;
  static void* Allocate(size_t bytes) { return fftw_malloc(bytes); }
  static void Free(void* pointer) { fftw_free(pointer); }
  static Plan Forward2d(int n0, int n1, double* in, Complex* out, unsigned flags) {
    return fftw_plan_dft_r2c_2d(n0, n1, in, out, flags);
  }
  static Plan Inverse2d(int n0, int n1, Complex* in, double* out, unsigned flags) {
    return fftw_plan_dft_c2r_2d(n0, n1, in, out, flags);
  }
  static void ExecuteForward(Plan plan, double* in, Complex* out) {
    fftw_execute_dft_r2c(plan, in, out);
  }
  static void ExecuteInverse(Plan plan, Complex* in, double* out) {
    fftw_execute_dft_c2r(plan, in, out);
  }
  static void Destroy(Plan plan) { fftw_destroy_plan(plan); }
  static void Threads(int threads) { fftw_plan_with_nthreads(threads); }
  static void InitThreads() { fftw_init_threads(); }
  static void HandLoopsTo(void (*loop)(void* (*)(char*), char*, size_t, int, void*)) {
    fftw_threads_set_callback(loop, nullptr);
  }
  static int ImportWisdom(const char* path) { return fftw_import_wisdom_from_filename(path); }
  static int ExportWisdom(const char* path) { return fftw_export_wisdom_to_filename(path); }
  static int ImportWisdomText(const char* text) { return fftw_import_wisdom_from_string(text); }
  static char* ExportWisdomText() { return fftw_export_wisdom_to_string(); }
  static void ForgetWisdom() { fftw_forget_wisdom(); }
  static void TimeLimit(double seconds) { fftw_set_timelimit(seconds); }
  // `count` rows of n reals, `real_step` apart, to rows of n / 2 + 1 complex values `step` apart;
  // and back.
  static Plan Rows(int n, int count, double* in, int real_step, Complex* out, int step,
                   unsigned flags) {
    return fftw_plan_many_dft_r2c(1, &n, count, in, nullptr, 1, real_step, out, nullptr, 1, step,
                                  flags);
  }
  static Plan RowsBack(int n, int count, Complex* in, int step, double* out, int real_step,
                       unsigned flags) {
    return fftw_plan_many_dft_c2r(1, &n, count, in, nullptr, 1, step, out, nullptr, 1, real_step,
                                  flags);
  }
  // `count` rows of n complex values one after another, in place, forward (sign −1) or back.
  static Plan Lines(int n, int count, Complex* data, int sign, unsigned flags) {
    return fftw_plan_many_dft(1, &n, count, data, nullptr, 1, n, data, nullptr, 1, n, sign, flags);
  }
  static void ExecuteLines(Plan plan, Complex* data) { fftw_execute_dft(plan, data, data); }
};

template <>
struct FftwOf<float> {
  using Plan = fftwf_plan;
  using Complex = fftwf_complex;
  static void* Allocate(size_t bytes) { return fftwf_malloc(bytes); }
  static void Free(void* pointer) { fftwf_free(pointer); }
  static Plan Forward2d(int n0, int n1, float* in, Complex* out, unsigned flags) {
    return fftwf_plan_dft_r2c_2d(n0, n1, in, out, flags);
  }
  static Plan Inverse2d(int n0, int n1, Complex* in, float* out, unsigned flags) {
    return fftwf_plan_dft_c2r_2d(n0, n1, in, out, flags);
  }
  static void ExecuteForward(Plan plan, float* in, Complex* out) {
    fftwf_execute_dft_r2c(plan, in, out);
  }
  static void ExecuteInverse(Plan plan, Complex* in, float* out) {
    fftwf_execute_dft_c2r(plan, in, out);
  }
  static void Destroy(Plan plan) { fftwf_destroy_plan(plan); }
  static void Threads(int threads) { fftwf_plan_with_nthreads(threads); }
  static void InitThreads() { fftwf_init_threads(); }
  static void HandLoopsTo(void (*loop)(void* (*)(char*), char*, size_t, int, void*)) {
    fftwf_threads_set_callback(loop, nullptr);
  }
  static int ImportWisdom(const char* path) { return fftwf_import_wisdom_from_filename(path); }
  static int ExportWisdom(const char* path) { return fftwf_export_wisdom_to_filename(path); }
  static int ImportWisdomText(const char* text) { return fftwf_import_wisdom_from_string(text); }
  static char* ExportWisdomText() { return fftwf_export_wisdom_to_string(); }
  static void ForgetWisdom() { fftwf_forget_wisdom(); }
  static void TimeLimit(double seconds) { fftwf_set_timelimit(seconds); }
  // `count` rows of n reals, `real_step` apart, to rows of n / 2 + 1 complex values `step` apart;
  // and back.
  static Plan Rows(int n, int count, float* in, int real_step, Complex* out, int step,
                   unsigned flags) {
    return fftwf_plan_many_dft_r2c(1, &n, count, in, nullptr, 1, real_step, out, nullptr, 1, step,
                                   flags);
  }
  static Plan RowsBack(int n, int count, Complex* in, int step, float* out, int real_step,
                       unsigned flags) {
    return fftwf_plan_many_dft_c2r(1, &n, count, in, nullptr, 1, step, out, nullptr, 1, real_step,
                                   flags);
  }
  // `count` rows of n complex values one after another, in place, forward (sign −1) or back.
  static Plan Lines(int n, int count, Complex* data, int sign, unsigned flags) {
    return fftwf_plan_many_dft(1, &n, count, data, nullptr, 1, n, data, nullptr, 1, n, sign, flags);
  }
  static void ExecuteLines(Plan plan, Complex* data) { fftwf_execute_dft(plan, data, data); }
};

template <typename Real>
struct FftwFree {
  void operator()(Real* pointer) const { FftwOf<Real>::Free(pointer); }
};
template <typename Real>
using Buffer = std::unique_ptr<Real[], FftwFree<Real>>;

// `count` values, aligned as FFTW wants them. Throws std::bad_alloc.
template <typename Real>
Buffer<Real> AllocateBuffer(size_t count) {
  auto* pointer =
      static_cast<Real*>(FftwOf<Real>::Allocate(sizeof(Real) * std::max<size_t>(1, count)));
  if (!pointer) throw std::bad_alloc();
  PreferLargePages(pointer, sizeof(Real) * count);
  return Buffer<Real>(pointer);
}

// FFTW's planner is not thread-safe and the thread count of new plans is one global setting, so
// planning and wisdom are serialised. Executing a plan on other buffers is thread-safe.
std::mutex& PlannerMutex();

// A plan made as this process plans its transforms (SetTransformPlanning), by make(flags), which
// makes it with those of FFTW's flags on buffers it may write into: a measured plan comes from
// the wisdom, or is measured within the same budget as the grids' plans and kept with them; an
// estimated one from the build's wisdom and FFTW's estimate alone. Null where make gives none.
// Call with the planner's mutex held.
template <typename Real>
typename FftwOf<Real>::Plan PlanAsThisProcessPlans(
    const std::function<typename FftwOf<Real>::Plan(unsigned)>& make);

// FFTW's threading in both precisions, set up once: its parallel loops run on the program's pool
// (thread_pool.h), so that FFTW starts no threads of its own. Call with the planner's mutex held.
void StartFftwThreads();

// ---- The periodic grid ------------------------------------------------------------------------

// A real grid of period_x rows of period_y values, each row padded to 2·(period_y/2 + 1) so that
// its transform (period_x × (period_y/2 + 1) complex values) fits in place.
struct Layout {
  int64_t px = 0, py = 0;
  int64_t half = 0;  // complex values per spectrum row
  int64_t row = 0;   // reals per row, real or complex
  size_t reals() const { return static_cast<size_t>(px * row); }
};

inline Layout LayoutOf(const TransformShape& shape) {
  Layout layout;
  layout.px = shape.period_x;
  layout.py = shape.period_y;
  layout.half = shape.period_y / 2 + 1;
  layout.row = 2 * layout.half;
  return layout;
}

inline int64_t Wrap(int64_t index, int64_t period) {
  return index < 0 ? index + period : index;
}

// The rows of the real grid one buffer holds: all of them, or a process's slab.
struct RowSlab {
  int64_t first = 0, rows = 0;
};

// Whether row and column −1 of a pass's targets land on row and column 0: under truncation toward
// zero, where the window's stencil puts no offset on a whole number (CentreIsWhole).
// The diagonals' stencils at a whole centre (passes 66 to 79) put every offset on a whole number:
// nothing lands between cells, and −1 is outside like every other target. Every other direction
// turns the offsets off the whole numbers (TargetIndexOf), and row and column −1 fold.
inline bool WholeStencil(const KernelState& state, bool diagonals) {
  return diagonals && CentreIsWhole(state);
}
inline bool Folds(const KernelState& state, EdgeRule edges, bool diagonals = true) {
  return edges == EdgeRule::kTruncate && !WholeStencil(state, diagonals);
}

// The offsets that can reach a target from some source, for either sign: 2W along x, 2H along y.
struct OffsetBox {
  int64_t lowest_x, highest_x, lowest_y, highest_y;
};

inline OffsetBox OffsetBoxFor(FieldSize field, bool whole_centre) {
  const int64_t shift = whole_centre ? 0 : 1;
  return {-field.width + 1 - shift, field.width - shift, -field.height + 1 - shift,
          field.height - shift};
}

// The round-off below which a cell of a pass received nothing: without the cut the transforms
// would leave dust on cells that no source reaches. It is measured against the ℓ2 norms of the
// two factors (`norms`, their product), with a wide margin over what random maps show: about
// 1e-16 of it in 64 bits, 1e-8 in 32. In 64 bits that is far below what a picture or the 1e-12
// agreement with the direct sums can see. In 32 bits it would cut real values of the first,
// small kernels on dense fields (their norms dwarf what they add to any one cell), so the cut is
// also held to 1e-6 of the pass's own largest value (`largest`): no cell loses more than that,
// and a cell no source reaches may keep dust of about 1e-8 of the norms.
template <typename Real>
struct NoiseCut;
template <>
struct NoiseCut<double> {
  static constexpr bool kNeedsLargest = false;
  static double Of(double norms, double) { return 1e-13 * norms; }
};
template <>
struct NoiseCut<float> {
  static constexpr bool kNeedsLargest = true;
  static double Of(double norms, double largest) { return std::min(1e-7 * norms, 1e-6 * largest); }
};

// ---- The offset kernel -----------------------------------------------------------------------

// The reachable kernel cells of a pass, as the column and row factors whose products they are.
// Taking them apart costs a few units in the last place against the direct form's single
// exponential, far below the transforms' own round-off, and saves an exponential per cell.
struct KernelFactors {
  KernelSpan span;
  std::vector<double> columns, rows;
};

inline KernelFactors FactorsOf(const KernelState& state, FieldSize field,
                               const Direction& direction, double share = 1.0) {
  KernelFactors f;
  f.span = ReachableKernelCells(state, field, direction);
  const double centre = state.kernel_centre_x;
  for (int64_t i = 0; i < f.span.columns; ++i) {
    const double a = (static_cast<double>(f.span.x0 + i) - centre) / centre;
    const double column = std::exp(-(a * a) * kFalloff) * state.kernel_amplitude;
    f.columns.push_back(share == 1.0 ? column : column * share);
  }
  for (int64_t ky = 0; ky < f.span.rows; ++ky) {
    const double b = static_cast<double>(ky) / state.kernel_height;
    f.rows.push_back(std::exp(-(b * b) * kFalloff));
  }
  return f;
}

// The offset box of a pass's targets for a stencil: offsets on whole cells reach no row or
// column −1.
inline OffsetBox OffsetBoxOf(FieldSize field, const KernelState& state,
                             const Direction& direction) {
  return OffsetBoxFor(field, WholeStencil(state, IsDiagonalFamily(direction)));
}

// The offset box of one pass's kernel in one direction: its stencil's, cut to the offsets its
// cells land at. A grid may be shorter than the stencil's box (a block's holds its window and no
// more), never than the kernel's reach: from the cut box's lowest offset on, each of its rows
// holds one offset of the kernel.
inline OffsetBox KernelBoxOf(FieldSize field, const KernelState& state,
                             const Direction& direction) {
  OffsetBox box = OffsetBoxOf(field, state, direction);
  const PassReach reach = KernelReachOf(field, state, direction);
  if (reach.empty()) return box;
  box.lowest_x = std::max(box.lowest_x, reach.lowest_x);
  box.highest_x = std::min(box.highest_x, reach.highest_x);
  box.lowest_y = std::max(box.lowest_y, reach.lowest_y);
  box.highest_y = std::min(box.highest_y, reach.highest_y);
  return box;
}

// How the kernel is filled: by the diagonal walk where the stencil allows it, else cell by cell.
enum class KernelFill { kFastest, kCellByCell };

// One kernel prepared for the grid's rows: where each of its columns lands along x, worked out
// once, so that a block of rows of the grid takes all of the kernel's cells that land on it at
// once. Rows of the grid hold one offset each, of the box [lowest_x, lowest_x + px).
//
// The window's stencil (IsDiagonalStencil), positive sign, is walked diagonally: along one kernel
// column both offsets grow by one per row, ⌊u + ky⌋ = ⌊u⌋ + ky and ⌊ky − u⌋ = ⌊−u⌋ + ky (exact:
// every value here is a small multiple of the centre's last place). Column i thus runs diagonally
// from its offset at row 0, (start_x[i], start_x[i] + lean[i]); start_x only grows with i and lean
// only shrinks, so the columns that cross one row of the grid are a contiguous range, found by
// bisection, and the rows are filled one by one, in cache order.
//
// Any other stencil, either sign, works out every cell's offset on its own (KernelCellOffset,
// floored): along one kernel column the offset along x is monotone in the row, so the rows of a
// kernel column that land on a block of rows of the grid are a run, found from an estimate and a
// short walk on the offsets themselves, and walked once; along the columns both ends of a
// column's offsets along x move one way (with u·b·s), so the columns that reach a block are a run
// of them, found by bisection.
struct PreparedKernel {
  KernelFactors f;
  OffsetBox box{};
  Direction direction;
  double s = 1.0;         // the sign of the sources
  bool diagonal = false;  // walked diagonally
  // The rows of the grid (offsets along x) any cell lands on: first_dx … last_dx.
  int64_t first_dx = 1, last_dx = 0;
  // The diagonal walk's columns.
  std::vector<int64_t> start_x, lean;
  bool progression = true;  // each column one row further and two cells less lean than the last
  // Any stencil's columns: u, and the least and greatest offset along x of their rows.
  std::vector<double> u_of;
  std::vector<int64_t> lowest, highest;
};

inline PreparedKernel PrepareKernel(const TransformShape& shape, const KernelState& state,
                                    const Direction& direction, int sign,
                                    KernelFill fill = KernelFill::kFastest, double share = 1.0) {
  PreparedKernel k;
  k.f = FactorsOf(state, shape.field, direction, share);
  k.direction = direction;
  k.s = static_cast<double>(sign);
  if (k.f.span.empty()) return k;
  k.box = KernelBoxOf(shape.field, state, direction);
  const size_t columns = static_cast<size_t>(k.f.span.columns);
  const int64_t rows = k.f.span.rows;
  if (fill == KernelFill::kFastest && IsDiagonalStencil(direction) && sign > 0) {
    k.diagonal = true;
    k.start_x.resize(columns);
    k.lean.resize(columns);
    for (size_t i = 0; i < columns; ++i) {
      const double u =
          static_cast<double>(k.f.span.x0 + static_cast<int64_t>(i)) - state.kernel_centre_x;
      const CellOffset first = KernelCellOffset(kTowardLowerRight, u, 0.0, 1.0);
      k.start_x[i] = static_cast<int64_t>(std::floor(first.x));
      k.lean[i] = static_cast<int64_t>(std::floor(first.y)) - k.start_x[i];
    }
    // Where the centre is fine enough for every column to be its own double (every pass before
    // the 66th), the columns step exactly.
    for (size_t i = 1; i < columns && k.progression; ++i) {
      k.progression = k.start_x[i] == k.start_x[i - 1] + 1 && k.lean[i] == k.lean[i - 1] - 2;
    }
    k.first_dx = std::max(k.box.lowest_x, k.start_x.front());
    k.last_dx = std::min(k.box.highest_x, k.start_x.back() + rows - 1);
    return k;
  }
  k.u_of.resize(columns);
  k.lowest.resize(columns);
  k.highest.resize(columns);
  auto offset_x = [&](double u, int64_t ky) {
    return std::floor(KernelCellOffset(direction, u, static_cast<double>(ky), k.s).x);
  };
  int64_t least = INT64_MAX, most = INT64_MIN;
  for (size_t i = 0; i < columns; ++i) {
    const double u =
        static_cast<double>(k.f.span.x0 + static_cast<int64_t>(i)) - state.kernel_centre_x;
    k.u_of[i] = u;
    const double first = offset_x(u, 0), last = offset_x(u, rows - 1);
    k.lowest[i] = static_cast<int64_t>(std::max(std::min(first, last), -9e18));
    k.highest[i] = static_cast<int64_t>(std::min(std::max(first, last), 9e18));
    least = std::min(least, k.lowest[i]);
    most = std::max(most, k.highest[i]);
  }
  k.first_dx = std::max(k.box.lowest_x, least);
  k.last_dx = std::min(k.box.highest_x, most);
  return k;
}

// Kernel cells of the positive sign with an offset component on a whole number (a 0 along an
// axis, mostly): along that axis their negative sign's offset is −d, not the reflection −d − 1.
struct WholeCell {
  int64_t dx, dy;
  bool whole_x, whole_y;
  double k;
};
struct WholeCells {
  std::vector<WholeCell> cells;
};

// Adds the cells of kernel `k` that land on rows begin … end − 1 of the grid (`rows`, the values
// of row `begin` on) and returns the sum of their squares. Each cell of the grid takes the
// kernel's values in the order of its columns and, within each, of its rows. Whole cells go to
// `whole`, if given, in that order.
template <typename Real>
double AddKernelToRows(const PreparedKernel& k, const Layout& layout, int64_t begin, int64_t end,
                       Real* rows, std::vector<WholeCell>* whole) {
  double squares = 0.0;
  const KernelFactors& f = k.f;
  const int64_t kernel_rows = f.span.rows;
  const OffsetBox& box = k.box;
  // Rows below `wrap` hold the offsets dx = at, the others dx = at − px.
  const int64_t wrap = box.lowest_x + layout.px;
  if (k.diagonal) {
    const std::vector<int64_t>& start_x = k.start_x;
    const std::vector<int64_t>& lean = k.lean;
    for (int64_t at = begin; at < end; ++at) {
      const int64_t dx = at < wrap ? at : at - layout.px;
      if (dx < k.first_dx || dx > k.last_dx) continue;
      Real* const row = rows + (at - begin) * layout.row;
      // Rows 0 … rows − 1 of the column: start_x[i] ∈ [dx − rows + 1, dx].
      const auto row_first = std::lower_bound(start_x.begin(), start_x.end(), dx - kernel_rows + 1);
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
      if (k.progression) {
        // Column i + 1 starts one row further and leans two cells less: walk both by pointer.
        const double* column = f.columns.data() + first;
        const double* down = f.rows.data() + (dx - start_x[first]);
        int64_t dy = dx + lean[first];
        for (size_t n = 0; n < last - first; ++n, dy -= 2) {
          const double value = column[n] * *(down - n);
          row[dy >= 0 ? dy : dy + layout.py] += static_cast<Real>(value);
          squares += value * value;
        }
        continue;
      }
      for (size_t i = first; i < last; ++i) {
        const double value = f.columns[i] * f.rows[static_cast<size_t>(dx - start_x[i])];
        row[Wrap(dx + lean[i], layout.py)] += static_cast<Real>(value);
        squares += value * value;
      }
    }
    return squares;
  }
  // A copy of the direction, which no store into the grid can change: its terms stay in registers.
  const Direction direction = k.direction;
  const double s = k.s;
  const int64_t columns = f.span.columns;
  const std::vector<int64_t>& lowest = k.lowest;
  const std::vector<int64_t>& highest = k.highest;
  auto offset_x = [&](double u, int64_t ky) {
    return std::floor(KernelCellOffset(direction, u, static_cast<double>(ky), s).x);
  };
  // How the offset along x moves as the row grows: up, down, or not at all.
  const double climb = direction.a * s;
  const bool rising = direction.b * s >= 0.0;
  // The rows of the block as at most two runs of offsets, lowest … highest, either side of `wrap`.
  struct Run {
    int64_t lowest, highest;
    Real* values;  // the row of offset `lowest`
  };
  Run runs[2];
  int run_count = 0;
  if (begin < std::min(end, wrap)) {
    runs[run_count++] = {begin, std::min(end, wrap) - 1, rows};
  }
  if (std::max(begin, wrap) < end) {
    const int64_t first = std::max(begin, wrap);
    runs[run_count++] = {first - layout.px, end - 1 - layout.px,
                         rows + (first - begin) * layout.row};
  }
  for (int r = 0; r < run_count; ++r) {
    const int64_t low = std::max(runs[r].lowest, k.first_dx);
    const int64_t high = std::min(runs[r].highest, k.last_dx);
    if (low > high) continue;
    Real* const base = runs[r].values + (low - runs[r].lowest) * layout.row;
    const double d_low = static_cast<double>(low), d_high = static_cast<double>(high);
    // The columns that reach these rows: a run of them, found by bisection, with one to spare on
    // either side.
    int64_t first = 0, last = columns;
    if (rising) {
      first = std::lower_bound(highest.begin(), highest.end(), low) - highest.begin();
      last = std::upper_bound(lowest.begin(), lowest.end(), high) - lowest.begin();
    } else {
      // Descending: lowest[i] ≤ high from `first` on, highest[i] ≥ low before `last`.
      first = std::lower_bound(lowest.begin(), lowest.end(), high, std::greater<int64_t>()) -
              lowest.begin();
      last = std::upper_bound(highest.begin(), highest.end(), low, std::greater<int64_t>()) -
             highest.begin();
    }
    for (int64_t i = std::max<int64_t>(0, first - 1); i < std::min(columns, last + 1); ++i) {
      if (high < lowest[static_cast<size_t>(i)] || low > highest[static_cast<size_t>(i)]) continue;
      const double u = k.u_of[static_cast<size_t>(i)];
      int64_t ky = 0;
      if (climb != 0.0) {
        // The real row where the offset crosses into the first of these rows of the grid (the
        // lowest where it climbs, the highest where it falls), a little before it.
        const double d = climb > 0.0 ? d_low : d_high;
        const double cross = climb > 0.0 ? d : d + 1.0;
        const double estimate = (cross * s - u * direction.b) / direction.a;
        ky = static_cast<int64_t>(
            std::clamp(std::floor(estimate) - 1.0, 0.0, static_cast<double>(kernel_rows - 1)));
        if (climb > 0.0) {
          while (ky > 0 && offset_x(u, ky) >= d) --ky;
          while (ky < kernel_rows && offset_x(u, ky) < d) ++ky;
        } else {
          while (ky > 0 && offset_x(u, ky) <= d) --ky;
          while (ky < kernel_rows && offset_x(u, ky) > d) ++ky;
        }
      }
      const double column = f.columns[static_cast<size_t>(i)];
      for (; ky < kernel_rows; ++ky) {
        const CellOffset o = KernelCellOffset(direction, u, static_cast<double>(ky), s);
        const double dx = std::floor(o.x);
        // The offset along x is monotone in the row: past these rows, the column is done.
        if (!(dx >= d_low && dx <= d_high)) break;
        const double dy = std::floor(o.y);
        if (dy < box.lowest_y || dy > box.highest_y) continue;
        const double value = column * f.rows[static_cast<size_t>(ky)];
        Real* const row = base + (static_cast<int64_t>(dx) - low) * layout.row;
        row[Wrap(static_cast<int64_t>(dy), layout.py)] += static_cast<Real>(value);
        squares += value * value;
        if (whole && (o.x == dx || o.y == dy)) {
          whole->push_back(
              {static_cast<int64_t>(dx), static_cast<int64_t>(dy), o.x == dx, o.y == dy, value});
        }
      }
    }
  }
  return squares;
}

// Adds the cells of every kernel onto the slab's rows of the real grid (cleared first with
// `clear`, a block of rows at a time, just before it is filled) and returns the sum of each
// kernel's squares. The rows are taken in blocks, each thread taking the next block as it
// finishes one, and every block is filled whole by one thread, kernel after kernel in the order
// given: each cell of the grid takes its values in the order of the kernels, as one fill after
// another would add them, whatever the threads. The squares and the whole cells (to `whole`, if
// given) are gathered block by block in the order of the rows, the same in every run.
template <typename Real>
std::vector<double> AddKernelsByRows(const Layout& layout,
                                     const std::vector<PreparedKernel>& kernels, RowSlab slab,
                                     Real* grid, int threads, bool clear,
                                     WholeCells* whole = nullptr) {
  const size_t count = kernels.size();
  struct Block {
    std::vector<double> squares;
    std::vector<WholeCell> whole;
  };
  // Blocks of about kBlockBytes, which a core's own cache holds while a kernel's columns cross
  // it, and at least a few a thread.
  constexpr int64_t kBlockBytes = int64_t{512} << 10;
  const int64_t row_bytes = static_cast<int64_t>(sizeof(Real)) * layout.row;
  const int64_t blocks_wanted = threads > 1 ? int64_t{4} * threads : 1;
  const int64_t block_rows =
      std::clamp<int64_t>(kBlockBytes / row_bytes, 1,
                          std::max<int64_t>(1, (slab.rows + blocks_wanted - 1) / blocks_wanted));
  const int64_t block_count = (slab.rows + block_rows - 1) / block_rows;
  std::vector<Block> blocks(static_cast<size_t>(block_count));
  ForEachTask(block_count, threads, [&](int64_t b) {
    Block& block = blocks[static_cast<size_t>(b)];
    block.squares.assign(count, 0.0);
    const int64_t begin = slab.first + b * block_rows;
    const int64_t end = std::min(slab.first + slab.rows, begin + block_rows);
    Real* const rows = grid + (begin - slab.first) * layout.row;
    if (clear) std::memset(rows, 0, sizeof(Real) * static_cast<size_t>((end - begin) * layout.row));
    for (size_t i = 0; i < count; ++i) {
      block.squares[i] +=
          AddKernelToRows(kernels[i], layout, begin, end, rows, whole ? &block.whole : nullptr);
    }
  });
  std::vector<double> squares(count, 0.0);
  for (Block& block : blocks) {
    for (size_t i = 0; i < count; ++i) squares[i] += block.squares[i];
    if (whole) whole->cells.insert(whole->cells.end(), block.whole.begin(), block.whole.end());
  }
  return squares;
}

// Adds the pass's reachable kernel cells for sources of one sign, times `share`, into the slab's
// rows of the real grid at their offsets (KernelCellOffset, floored), wrapped onto the period, and
// returns the sum of their squares. With `clear`, the slab is zeroed first, row by row as it is
// filled, while each row is in the cache.
template <typename Real>
double AddOffsetKernel(const TransformShape& shape, const Layout& layout, const KernelState& state,
                       const Direction& direction, int sign, RowSlab slab, Real* grid, int threads,
                       bool clear, KernelFill fill = KernelFill::kFastest, double share = 1.0,
                       WholeCells* whole = nullptr) {
  const std::vector<PreparedKernel> kernels = {
      PrepareKernel(shape, state, direction, sign, fill, share)};
  return AddKernelsByRows(layout, kernels, slab, grid, threads, clear, whole).front();
}

// The weight a height of one sign adds (1.5·v for v > 0, |v| for v < 0), 0 for the other sign
// and for no data.
inline double SignedWeight(double v, int sign) {
  if (std::isnan(v) || v * sign <= 0.0) return 0.0;
  return v > 0.0 ? kPositiveWeight * v : -v;
}

// ---- Spectra ----------------------------------------------------------------------------------

// The spectrum cells a buffer holds, and where cell (i, j) of the whole spectrum (i along x, of
// period_x; j along y, of period_y/2 + 1) lies in it: one process holds every row i; under MPI a
// process holds rows j of the transposed spectrum.
struct SpectrumSlab {
  int64_t rows = 0;         // rows as stored
  int64_t columns = 0;      // complex values per stored row
  int64_t row_stride = 0;   // reals per stored row
  int64_t first_row = 0;    // the whole spectrum's index of the first stored row
  bool transposed = false;  // stored rows run along y (j), their columns along x (i)
};

inline SpectrumSlab WholeSpectrum(const Layout& layout) {
  return {layout.px, layout.half, layout.row, 0, false};
}

// The phase that moves a grid by one cell toward the origin along both axes,
// e^(2πi(i/px + j/py)) at spectrum cell (i, j), as one factor per axis.
struct UnitShift {
  std::vector<double> x_re, x_im, y_re, y_im;
};

inline UnitShift UnitShiftOf(const Layout& l) {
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

// Calls cell(at, i, j) for every stored spectrum cell: `at` the index of its real part.
template <typename Cell>
void ForEachSpectrumCell(const SpectrumSlab& slab, int threads, const Cell& cell) {
  InParallel(0, slab.rows, threads, [&](int64_t begin, int64_t end) {
    for (int64_t r = begin; r < end; ++r) {
      for (int64_t c = 0; c < slab.columns; ++c) {
        const size_t at = static_cast<size_t>(r * slab.row_stride + 2 * c);
        const int64_t row = slab.first_row + r;
        if (slab.transposed) {
          cell(at, c, row);
        } else {
          cell(at, row, c);
        }
      }
    }
  });
}

inline void ShiftAt(const UnitShift& p, int64_t i, int64_t j, double& re, double& im) {
  re = p.x_re[i] * p.y_re[j] - p.x_im[i] * p.y_im[j];
  im = p.x_re[i] * p.y_im[j] + p.x_im[i] * p.y_re[j];
}

// a ← A + B and d ← A − B, with b (the negative heights' spectrum) moved by the reflection's
// unit shift first. The reflection's transform is the conjugate times that shift.
template <typename Real>
void CombineHeightSpectra(const SpectrumSlab& slab, const UnitShift& p, Real* a, const Real* b,
                          Real* d, int threads) {
  ForEachSpectrumCell(slab, threads, [&](size_t at, int64_t i, int64_t j) {
    double pr, pi;
    ShiftAt(p, i, j, pr, pi);
    const Real br = static_cast<Real>(b[at] * pr - b[at + 1] * pi);
    const Real bi = static_cast<Real>(b[at] * pi + b[at + 1] * pr);
    const Real ar = a[at], ai = a[at + 1];
    a[at] = ar + br;
    a[at + 1] = ai + bi;
    d[at] = ar - br;
    d[at + 1] = ai - bi;
  });
}

// Spectrum of one pass: A·K + B·conj(K) with the reflection's shift in B, written with S = A + B
// and D = A − B as (kr·Sr − ki·Di) + i(kr·Si + ki·Dr). In real arithmetic: std::complex products
// go through a library call each, for the sake of infinities that cannot occur here.
template <typename Real>
void MultiplyPassSpectrum(const SpectrumSlab& slab, const UnitShift& p, bool whole_centre,
                          Real* work, const Real* sum, const Real* difference, int threads) {
  ForEachSpectrumCell(slab, threads, [&](size_t at, int64_t i, int64_t j) {
    const Real kr = work[at], ki = work[at + 1];
    const Real sr = sum[at], si = sum[at + 1], dr = difference[at], di = difference[at + 1];
    if (!whole_centre) {
      work[at] = kr * sr - ki * di;
      work[at + 1] = kr * si + ki * dr;
      return;
    }
    // No shift in the reflection: take it back out of B (passes 66 to 79 only).
    double pr, pi;
    ShiftAt(p, i, j, pr, pi);
    const Real ar = (sr + dr) * Real(0.5), ai = (si + di) * Real(0.5);
    const Real sbr = (sr - dr) * Real(0.5), sbi = (si - di) * Real(0.5);
    const Real br = static_cast<Real>(sbr * pr + sbi * pi);
    const Real bi = static_cast<Real>(sbi * pr - sbr * pi);
    work[at] = (ar * kr - ai * ki) + (br * kr + bi * ki);
    work[at + 1] = (ar * ki + ai * kr) + (bi * kr - br * ki);
  });
}

// Spectrum of one pass whose negative heights meet a kernel of their own (a direction off the
// diagonals, whose offsets do not reflect): A·K₊ + B·K₋, with A = (S + D)/2 and B the negative
// heights' spectrum, (S − D)/2 with the reflection's shift taken back out. `work` holds K₊.
template <typename Real>
void MultiplyPassSpectra(const SpectrumSlab& slab, const UnitShift& p, Real* work,
                         const Real* minus, const Real* sum, const Real* difference, int threads) {
  ForEachSpectrumCell(slab, threads, [&](size_t at, int64_t i, int64_t j) {
    const Real kr = work[at], ki = work[at + 1], mr = minus[at], mi = minus[at + 1];
    const Real sr = sum[at], si = sum[at + 1], dr = difference[at], di = difference[at + 1];
    double pr, pi;
    ShiftAt(p, i, j, pr, pi);
    const Real ar = (sr + dr) * Real(0.5), ai = (si + di) * Real(0.5);
    const Real sbr = (sr - dr) * Real(0.5), sbi = (si - di) * Real(0.5);
    const Real br = static_cast<Real>(sbr * pr + sbi * pi);
    const Real bi = static_cast<Real>(sbi * pr - sbr * pi);
    work[at] = (ar * kr - ai * ki) + (br * mr - bi * mi);
    work[at + 1] = (ar * ki + ai * kr) + (br * mi + bi * mr);
  });
}

// The heights of one sign against the summed kernels. Positive heights: a convolution, H·K.
// Negative heights: their correlation conj(H)·K, read at −t − 1 — the convolution with the
// reflected kernel, without a second spectrum of the kernel. A whole centre's reflection lies one
// cell further: its shift.
template <typename Real>
void MultiplyKernelSum(const SpectrumSlab& slab, const UnitShift& p, int sign, bool shifted,
                       Real* work, const Real* kernel, int threads) {
  ForEachSpectrumCell(slab, threads, [&](size_t at, int64_t i, int64_t j) {
    const Real hr = work[at], hi = sign > 0 ? work[at + 1] : -work[at + 1];
    Real kr = kernel[at], ki = kernel[at + 1];
    if (shifted) {
      double pr, pi;
      ShiftAt(p, i, j, pr, pi);
      const Real shifted_r = static_cast<Real>(kr * pr - ki * pi);
      ki = static_cast<Real>(kr * pi + ki * pr);
      kr = shifted_r;
    }
    work[at] = hr * kr - hi * ki;
    work[at + 1] = hr * ki + hi * kr;
  });
}

}  // namespace transform_grid
