// The passes by transforms, written once over where a field's grids live: the whole of every grid
// on one process (transform_splat.cpp), or a slab of each under MPI, every process holding its
// share of the field's columns (distributed_field.cpp). The math of a pass is here alone: the
// heights of each sign weighted and scaled, the kernels at their offsets, the spectra's products,
// the targets with their fold and their reflection, and the round-off cut (made on the two signs
// together). What differs between the two layouts is a small table, the `Where` type:
//
//   GridShare              where this process's share of the grids lies (below)
//   in_place               whether the transforms run in place
//   Real* RealBuffer(), Real* SpectrumBuffer()
//                          the work buffer: a real grid and its spectrum, one buffer in place
//   Forward(real, spectrum), Inverse(spectrum, real)
//   AgreeOnMemory(had)     throws (on every process) where some could not have its memory
//   Sum(x), SumEach(values), Max(x), Any(b)
//                          over the processes; the identity on one
//   CarryHeights(heights, grid, pack)
//                          pack(x, column of heights, values) for every field column x, in order,
//                          on the process that holds it; the values land in row x of `grid`
//   CarryTargets(grid, fold, reflected, take)
//                          take(x, TargetColumn) for every target column, on the process that
//                          holds field column x (column −1 comes to 0, just before it, where it
//                          folds); returns whether any take changed a cell (on some process)
//   Grid& Accumulator()    this process's columns of the accumulator, made when first asked for
//   Grid& AccumulatorAsIs()  the same as it stands (empty until made)
//
// The passes take a wind: one direction or several, each direction's kernel times its share,
// all added onto the one grid before its transform. On the diagonals (BlowsAlongDiagonals) the
// offsets of the negative sign are the point reflection of the positive ones, and the negative
// heights meet the reflection of the kernel's spectrum. Every other direction floors offsets
// that do not reflect so (a component on a whole number, such as the 0 of a row or column along
// an axis): the negative sign's kernel is filled on its own (AddOffsetKernel, sign −1) and meets
// the negative heights' spectrum as a spectrum of its own. Row and column −1 fold onto 0 under
// truncation except for the diagonals at a whole centre (WholeStencil), which are run apart.
//
// Every function here is collective under MPI: each process calls it in the same order. So is
// CheckBetweenTransforms, which they call between their transforms and kernel fills, where a run
// may stop.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <type_traits>
#include <vector>

#include "field/grid.h"
#include "field/large_pages.h"
#include "field/plume.h"
#include "field/plume_field.h"
#include "field/thread_pool.h"
#include "field/transform_grid.h"

namespace transform_grid {

// This process's share of a field's transform grids: the half of a layout's table that says where
// things lie.
struct GridShare {
  TransformShape shape;
  Layout layout;
  RowSlab rows;                // of the real grid
  SpectrumSlab spectrum_slab;  // of the spectrum
  size_t reals = 0;            // one transform buffer here
  ColumnSpan columns;          // of the field: its heights, accumulator and the signs' sum
  // The row of the real grid that holds the field's column 0: column x lies in row x + field_row,
  // its targets −1 … H − 1 with it. The grid is periodic, so where the field lies in it changes
  // no sum; processes that each hold a slab of rows place it so that each holds its own columns.
  int64_t field_row = 0;
  int threads = 1;
  // The least ℓ2 norms of the heights (unscaled) the round-off cut is measured against: a block
  // of a larger field takes that field's, so that its cut is the whole field's.
  double least_norms = 0.0;
};

// Clears this process's share of a transform grid, on the passes' threads and a slice at a time
// with a checkpoint after each: the first touch of a fresh buffer of hundreds of megabytes takes
// a second or more where large pages cannot be had. The slices are counted from the whole grid,
// so that every process reaches as many checkpoints.
template <typename Real, typename Where>
void ClearGrid(Where& where, Real* grid) {
  constexpr int64_t kSliceReals = int64_t{8} << 20;
  const int64_t slices = std::max<int64_t>(
      1, (static_cast<int64_t>(where.layout.reals()) + kSliceReals - 1) / kSliceReals);
  const int64_t reals = static_cast<int64_t>(where.reals);
  const int64_t slice = (reals + slices - 1) / slices;
  for (int64_t i = 0; i < slices; ++i) {
    const int64_t first = std::min(reals, i * slice), last = std::min(reals, first + slice);
    InParallel(first, last, where.threads, [&](int64_t begin, int64_t end) {
      std::memset(grid + begin, 0, sizeof(Real) * static_cast<size_t>(end - begin));
    });
    CheckBetweenTransforms();
  }
}

// ---- Heights in ------------------------------------------------------------------------------

// The scale of the heights over every process's columns (HeightScale).
template <typename Where>
HeightScale HeightScaleIn(Where& where, const Grid& heights) {
  return HeightScaleFor(where.Max(LargestHeight(heights)));
}

// The real grid's rows held here, cleared, with the weighted and scaled heights of one sign in
// rows 0 … W − 1; returns the ℓ2 norm of those heights over every process, summed column by
// column in order.
template <typename Real, typename Where>
double FillHeights(Where& where, const Grid& heights, int sign, const HeightScale& scale,
                   Real* grid) {
  ClearGrid(where, grid);
  const int64_t height = heights.height;
  double squares = 0.0;
  where.CarryHeights(heights, grid, [&](int64_t, const double* column, Real* values) {
    for (int64_t y = 0; y < height; ++y) {
      const double weight = SignedWeight(column[y] * scale.up, sign);
      values[y] = static_cast<Real>(weight);
      squares += weight * weight;
    }
  });
  return std::sqrt(where.Sum(squares));
}

// ---- Targets out -----------------------------------------------------------------------------

// The targets −1…W−1 × −1…H−1 of a pass lie in rows −1…W−1 of the real grid, wrapped onto the
// period; read at −t − 1 when `reflected` (the sums of a correlation).
inline int64_t TargetIndex(int64_t t, int64_t period, bool reflected) {
  return reflected ? Wrap(-t - 1, period) : Wrap(t, period);
}

// One target column as it reaches the process that holds its field column: rows 0 … H − 1 from
// `first`, `step` apart, and row −1 (where it folds) in `folded`.
template <typename Real>
struct TargetColumn {
  const Real* first = nullptr;
  ptrdiff_t step = 1;
  Real folded = 0;
};

// A target column read straight from the row of the real grid that holds it.
template <typename Real>
TargetColumn<Real> TargetColumnOf(const Real* row, int64_t period_y, bool reflected) {
  if (!reflected) return {row, 1, row[TargetIndex(-1, period_y, false)]};
  return {row + period_y - 1, -1, row[TargetIndex(-1, period_y, true)]};
}

// Adds one target column into the cells of field column `out`: the folded row onto row 0 first,
// then rows 0 … H − 1. Values (times `scale`) at or below `noise` are round-off on cells nothing
// reached; the others are added times `down` (the heights' scale taken back). Returns whether
// any cell changed.
template <typename Real, typename Out>
bool AddTargetColumn(const TargetColumn<Real>& column, int64_t height, bool fold, double scale,
                     double noise, double down, Out* out) {
  bool changed = false;
  auto add = [&](Out& cell, double value) {
    if (!(value > noise)) return;
    const Out before = cell;
    cell += static_cast<Out>(value * down);
    changed |= cell != before;
  };
  if (fold) add(out[0], static_cast<double>(column.folded) * scale);
  const Real* value = column.first;
  for (int64_t ty = 0; ty < height; ++ty, value += column.step) {
    add(out[ty], static_cast<double>(*value) * scale);
  }
  return changed;
}

// Adds every target of the real grid into this process's cells of the field (x-major, the
// columns held here); see AddTargetColumn. Returns whether any cell changed, on any process.
template <typename Real, typename Out, typename Where>
bool AddTargets(Where& where, const Real* grid, double scale, double noise, double down, bool fold,
                bool reflected, Out* cells) {
  const int64_t height = where.shape.field.height, first = where.columns.first;
  return where.CarryTargets(grid, fold, reflected,
                            [&](int64_t x, const TargetColumn<Real>& column) {
                              return AddTargetColumn(column, height, fold, scale, noise, down,
                                                     cells + (x - first) * height);
                            });
}

// The largest value a target takes (times `scale`), over every process; 0 where the precision's
// cut does not need it.
template <typename Real, typename Where>
double LargestTarget(Where& where, const Real* grid, double scale, bool fold, bool reflected) {
  if (!NoiseCut<Real>::kNeedsLargest) return 0.0;
  const Layout& l = where.layout;
  const RowSlab rows = where.rows;
  const int64_t width = where.shape.field.width, height = where.shape.field.height;
  const int64_t from = fold ? -1 : 0;
  double largest = 0.0;
  std::mutex largest_mutex;
  InParallel(from, width, where.threads, [&](int64_t begin, int64_t end) {
    double part = 0.0;
    for (int64_t tx = begin; tx < end; ++tx) {
      const int64_t at = TargetIndex(tx + where.field_row, l.px, reflected) - rows.first;
      if (at < 0 || at >= rows.rows) continue;
      const Real* row = grid + at * l.row;
      for (int64_t ty = from; ty < height; ++ty) {
        part = std::max(part, static_cast<double>(row[TargetIndex(ty, l.py, reflected)]) * scale);
      }
    }
    std::lock_guard<std::mutex> lock(largest_mutex);
    largest = std::max(largest, part);
  });
  return where.Max(largest);
}

// 1 / (period_x · period_y): FFTW's transforms leave their sums unnormalised.
inline double InverseScale(const Layout& l) {
  return 1.0 / (static_cast<double>(l.px) * static_cast<double>(l.py));
}

// A buffer of this process's share, or the layout's failure on every process.
template <typename Real, typename Where>
Buffer<Real> AgreedBuffer(Where& where) {
  Buffer<Real> buffer;
  bool had = true;
  try {
    buffer = AllocateBuffer<Real>(where.reals);
  } catch (const std::bad_alloc&) {
    had = false;
  }
  where.AgreeOnMemory(had);
  return buffer;
}

// ---- One pass at a time ----------------------------------------------------------------------

// The heights' spectra a pass meets: S = A + B and D = A − B, A the positive heights' spectrum
// and B the negative heights' taken with the one-cell shift of the reflection
// (CombineHeightSpectra).
template <typename Real>
struct PassSpectra {
  Buffer<Real> sum, difference;
  Buffer<Real> minus;  // the negative sign's kernel spectrum, made for a wind off the diagonals
  UnitShift shift;
  double norms = 0.0;  // the ℓ2 norms of the two signs' weighted heights, added
  HeightScale scale;
};

template <typename Real, typename Where>
PassSpectra<Real> TakeHeightSpectra(Where& where, const Grid& heights) {
  PassSpectra<Real> p;
  p.sum = AgreedBuffer<Real>(where);
  p.difference = AgreedBuffer<Real>(where);
  p.shift = UnitShiftOf(where.layout);
  p.scale = HeightScaleIn(where, heights);
  Real* const work = where.RealBuffer();
  Real* const a = where.in_place ? p.sum.get() : work;
  const double positive = FillHeights(where, heights, 1, p.scale, a);
  where.Forward(a, p.sum.get());
  CheckBetweenTransforms();
  const double negative = FillHeights(where, heights, -1, p.scale, work);
  where.Forward(work, where.SpectrumBuffer());
  CheckBetweenTransforms();
  CombineHeightSpectra(where.spectrum_slab, p.shift, p.sum.get(), where.SpectrumBuffer(),
                       p.difference.get(), where.threads);
  p.norms = std::max(positive + negative, where.least_norms * p.scale.up);
  return p;
}

// The parts of a wind a pass runs apart: at a whole centre the diagonals' stencils are whole
// (no fold; WholeStencil) and the other directions' are not.
inline std::vector<Wind> PartsOfWind(const Wind& wind, bool whole_centre) {
  if (!whole_centre || BlowsAlongDiagonals(wind)) return {wind};
  Wind diagonals, others;
  diagonals.directions.clear();
  others.directions.clear();
  for (const DirectionShare& d : wind.directions) {
    (IsDiagonalFamily(d.direction) ? diagonals : others).directions.push_back(d);
  }
  if (diagonals.directions.empty()) return {others};
  return {diagonals, others};
}

// Adds the kernels of every direction of the wind for sources of one sign onto the slab's rows
// (cleared first with `clear`), each times its share, in one sweep over the rows (each block of
// rows takes every direction's cells while it is in the cache, direction after direction, as one
// fill after another would add them); returns the sum of their ℓ2 norms over every process, a bound
// on the norm of their sum (one direction: its norm).
template <typename Real, typename Where>
double AddWindKernels(Where& where, const KernelState& state, const Wind& wind, int sign,
                      Real* real, bool clear, WholeCells* whole = nullptr) {
  std::vector<PreparedKernel> kernels(wind.directions.size());
  ForEachTask(static_cast<int64_t>(kernels.size()), where.threads, [&](int64_t i) {
    const DirectionShare& d = wind.directions[static_cast<size_t>(i)];
    kernels[static_cast<size_t>(i)] =
        PrepareKernel(where.shape, state, d.direction, sign, KernelFill::kFastest, d.share);
  });
  std::vector<double> squares =
      AddKernelsByRows(where.layout, kernels, where.rows, real, where.threads, clear, whole);
  where.SumEach(squares);
  double norms = 0.0;
  for (double square : squares) norms += std::sqrt(square);
  return norms;
}

// One part of a pass (PartsOfWind).
template <typename Real, typename Where>
bool AddPassPart(Where& where, PassSpectra<Real>& p, const KernelState& state, const Wind& wind,
                 EdgeRule edges) {
  const bool diagonals = BlowsAlongDiagonals(wind);
  Real* const real = where.RealBuffer();
  double minus_norm = 0.0;
  if (!diagonals) {
    if (!p.minus) p.minus = AgreedBuffer<Real>(where);
    Real* const minus_real = where.in_place ? p.minus.get() : real;
    minus_norm = AddWindKernels(where, state, wind, -1, minus_real, true);
    if (minus_norm > 0.0) where.Forward(minus_real, p.minus.get());
    CheckBetweenTransforms();
  }
  const double norm = AddWindKernels(where, state, wind, 1, real, true);
  if (norm == 0.0 && minus_norm == 0.0) return false;  // nothing of these kernels reaches the field
  CheckBetweenTransforms();
  Real* const spectrum = where.SpectrumBuffer();
  where.Forward(real, spectrum);
  CheckBetweenTransforms();
  if (diagonals) {
    MultiplyPassSpectrum(where.spectrum_slab, p.shift, CentreIsWhole(state), spectrum, p.sum.get(),
                         p.difference.get(), where.threads);
  } else {
    if (minus_norm == 0.0) {
      std::memset(p.minus.get(), 0, sizeof(Real) * where.reals);
    }
    MultiplyPassSpectra(where.spectrum_slab, p.shift, spectrum, p.minus.get(), p.sum.get(),
                        p.difference.get(), where.threads);
  }
  where.Inverse(spectrum, real);
  CheckBetweenTransforms();
  const double scale = InverseScale(where.layout);
  const bool fold = Folds(state, edges, diagonals);
  const double noise = NoiseCut<Real>::Of(p.norms * std::max(norm, minus_norm),
                                          LargestTarget(where, real, scale, fold, false));
  return AddTargets(where, static_cast<const Real*>(real), scale, noise, p.scale.down, fold, false,
                    where.Accumulator().cells.data());
}

// Adds one pass (kernel_centre_x set) in every direction of the wind into the accumulator.
// Returns whether it changed any cell.
template <typename Real, typename Where>
bool AddPass(Where& where, PassSpectra<Real>& p, const KernelState& state, EdgeRule edges,
             const Wind& wind = {}) {
  bool changed = false;
  for (const Wind& part : PartsOfWind(wind, CentreIsWhole(state))) {
    changed |= AddPassPart(where, p, state, part, edges);
  }
  return changed;
}

// ---- Many passes summed ----------------------------------------------------------------------

// The spectrum of the offset kernels of several passes added together. Passes whose
// kernel_centre_x is a whole number (the 66th to the 79th) reflect differently from the others:
// they are summed among themselves.
template <typename Real>
struct SummedKernels {
  Buffer<Real> spectrum;
  Buffer<Real> minus;          // the negative sign's, for a wind off the diagonals
  bool whole_centres = false;  // diagonals at whole centres: reflection −d and no fold, else −d − 1
  UnitShift shift;             // with whole centres: the cell their reflection lies further
  double norm = 0.0;           // the sum of the passes' ℓ2 norms: a bound on the summed kernel's
};

// `wind` is one part of the run's wind for these passes (PartsOfWind).
template <typename Real, typename Where>
SummedKernels<Real> SumKernels(Where& where, const std::vector<KernelState>& states,
                               const Wind& wind = {}) {
  SummedKernels<Real> k;
  const bool diagonals = BlowsAlongDiagonals(wind);
  k.spectrum = AgreedBuffer<Real>(where);
  k.whole_centres = !states.empty() && WholeStencil(states.front(), diagonals);
  // Where one process holds the whole grid, the negative sign's kernels are the reflection of the
  // positive ones but for their cells on whole numbers: its spectrum is the reflection's (the
  // conjugate times the unit shift) and that of the few cells moved, without a second fill.
  if (!diagonals && where.rows.first == 0 && where.rows.rows == where.layout.px) {
    WholeCells whole;
    Real* const real = where.in_place ? k.spectrum.get() : where.RealBuffer();
    ClearGrid(where, real);
    for (const KernelState& state : states) {
      k.norm += AddWindKernels(where, state, wind, 1, real, false, &whole);
      CheckBetweenTransforms();
    }
    if (k.norm > 0.0) where.Forward(real, k.spectrum.get());
    CheckBetweenTransforms();
    k.minus = AgreedBuffer<Real>(where);
    const Layout& l = where.layout;
    Real* const moved = where.in_place ? k.minus.get() : where.RealBuffer();
    ClearGrid(where, moved);
    const OffsetBox box = OffsetBoxFor(where.shape.field, false);
    for (const WholeCell& c : whole.cells) {
      moved[Wrap(-c.dx - 1, l.px) * l.row + Wrap(-c.dy - 1, l.py)] -= static_cast<Real>(c.k);
      const int64_t nx = c.whole_x ? -c.dx : -c.dx - 1, ny = c.whole_y ? -c.dy : -c.dy - 1;
      if (nx < box.lowest_x || nx > box.highest_x || ny < box.lowest_y || ny > box.highest_y) {
        continue;
      }
      moved[Wrap(nx, l.px) * l.row + Wrap(ny, l.py)] += static_cast<Real>(c.k);
    }
    if (whole.cells.empty()) {
      std::memset(k.minus.get(), 0, sizeof(Real) * where.reals);
    } else {
      where.Forward(moved, k.minus.get());
    }
    const UnitShift shift = UnitShiftOf(l);
    Real* const minus = k.minus.get();
    const Real* const plus = k.spectrum.get();
    ForEachSpectrumCell(where.spectrum_slab, where.threads, [&](size_t at, int64_t i, int64_t j) {
      double pr, pi;
      ShiftAt(shift, i, j, pr, pi);
      const double kr = plus[at], ki = -static_cast<double>(plus[at + 1]);  // the conjugate
      minus[at] += static_cast<Real>(kr * pr - ki * pi);
      minus[at + 1] += static_cast<Real>(kr * pi + ki * pr);
    });
    return k;
  }
  for (const int sign : {1, -1}) {
    if (sign < 0 && diagonals) break;
    if (sign < 0) k.minus = AgreedBuffer<Real>(where);
    Real* const target = sign > 0 ? k.spectrum.get() : k.minus.get();
    Real* const real = where.in_place ? target : where.RealBuffer();
    ClearGrid(where, real);
    double norm = 0.0;
    for (const KernelState& state : states) {
      norm += AddWindKernels(where, state, wind, sign, real, false);
      CheckBetweenTransforms();
    }
    if (norm > 0.0) where.Forward(real, target);
    CheckBetweenTransforms();
    if (sign < 0 && norm == 0.0) std::memset(target, 0, sizeof(Real) * where.reals);
    k.norm = std::max(k.norm, norm);
  }
  if (k.whole_centres) k.shift = UnitShiftOf(where.layout);
  return k;
}

// Whether every cell of this process's columns of the accumulator, as it stands, is +0.0 (none
// made yet counts), on every process.
template <typename Where>
bool AccumulatorHoldsNothing(Where& where) {
  const std::vector<double>& cells = where.AccumulatorAsIs().cells;
  bool nothing = true;
  std::mutex nothing_mutex;
  InParallel(0, static_cast<int64_t>(cells.size()), where.threads, [&](int64_t begin, int64_t end) {
    bool part = true;
    for (int64_t i = begin; i < end && part; ++i) {
      const double v = cells[static_cast<size_t>(i)];
      part = v == 0.0 && !std::signbit(v);
    }
    std::lock_guard<std::mutex> lock(nothing_mutex);
    nothing = nothing && part;
  });
  return !where.Any(!nothing);
}

// Adds the summed passes into the accumulator: the heights of each sign meet the summed kernels
// in a forward and an inverse transform, positive heights by a convolution, negative ones by the
// correlation read reflected. The two signs' targets are added up in the transforms' precision
// before the round-off is cut, as in a single pass: a cell is left alone only when the two
// together stay below it. In double precision, where the accumulator holds nothing yet (the
// renderer's field: every pass summed), they are added up in the accumulator itself, and each
// cell then becomes 0 + its value as it would have been added; else in a buffer of this process's
// columns. `heights_done`, where given, is called once the heights have been read for the last
// time. Returns whether any cell changed.
template <typename Real, typename Where>
bool AddSummed(Where& where, const SummedKernels<Real>& k, const Grid& heights, EdgeRule edges,
               const std::function<void()>& heights_done = {}) {
  if (k.norm == 0.0) return false;
  const HeightScale scale = HeightScaleIn(where, heights);
  const double inverse = InverseScale(where.layout);
  const bool fold = edges == EdgeRule::kTruncate && !k.whole_centres;
  const bool own_minus = static_cast<bool>(k.minus);
  const int64_t cells = where.columns.count * where.shape.field.height;
  bool in_accumulator = false;
  if constexpr (std::is_same_v<Real, double>) in_accumulator = AccumulatorHoldsNothing(where);
  double norms = 0.0;
  std::vector<Real> both_buffer;
  Real* both = nullptr;  // this process's columns, of which there may be none
  bool made = false;
  for (int sign : {1, -1}) {
    Real* const real = where.RealBuffer();
    Real* const spectrum = where.SpectrumBuffer();
    const double norm = FillHeights(where, heights, sign, scale, real);
    if (sign < 0 && heights_done) heights_done();
    CheckBetweenTransforms();
    if (norm == 0.0) continue;
    norms += norm;
    where.Forward(real, spectrum);
    CheckBetweenTransforms();
    if (sign < 0 && own_minus) {
      // The negative sign's own kernels: a convolution like the positive one's.
      MultiplyKernelSum(where.spectrum_slab, k.shift, 1, false, spectrum, k.minus.get(),
                        where.threads);
    } else {
      MultiplyKernelSum(where.spectrum_slab, k.shift, sign, sign < 0 && k.whole_centres, spectrum,
                        k.spectrum.get(), where.threads);
    }
    where.Inverse(spectrum, real);
    CheckBetweenTransforms();
    if (!made) {
      made = true;
      if constexpr (std::is_same_v<Real, double>) {
        if (in_accumulator) both = where.Accumulator().cells.data();
      }
      if (!in_accumulator) {
        bool had = true;
        try {
          AssignLarge(both_buffer, static_cast<size_t>(std::max<int64_t>(1, cells)), Real(0));
        } catch (const std::bad_alloc&) {
          had = false;
        }
        where.AgreeOnMemory(had);
        both = both_buffer.data();
      }
    }
    AddTargets(where, static_cast<const Real*>(real), inverse, -HUGE_VAL, 1.0, fold,
               sign < 0 && !own_minus, both);
    CheckBetweenTransforms();
  }
  double largest = 0.0;
  if (NoiseCut<Real>::kNeedsLargest) {
    for (int64_t i = 0; i < cells && made; ++i) {
      largest = std::max(largest, static_cast<double>(both[static_cast<size_t>(i)]));
    }
    largest = where.Max(largest);
  }
  const double noise =
      NoiseCut<Real>::Of(std::max(norms, where.least_norms * scale.up) * k.norm, largest);
  Grid& accumulator = where.Accumulator();
  bool changed = false;
  for (int64_t i = 0; i < cells && made; ++i) {
    const double value = both[static_cast<size_t>(i)];
    double& cell = accumulator.cells[static_cast<size_t>(i)];
    if (in_accumulator) {
      // The cell held +0.0 before its sums took its place.
      cell = value > noise ? 0.0 + value * scale.down : 0.0;
      changed |= cell != 0.0;
      continue;
    }
    if (!(value > noise)) continue;
    const double before = cell;
    cell += value * scale.down;
    changed |= cell != before;
  }
  return where.Any(changed);
}

// Whether passes far down can change no cell of the field (PassesCannotChangeAnyCell), over every
// process's cells.
template <typename Where>
bool SummedCannotChangeAnyCell(Where& where, const std::vector<KernelState>& states,
                               const Grid& heights) {
  double least = HUGE_VAL;
  for (double v : where.AccumulatorAsIs().cells) least = std::min(least, v);
  return PassesCannotChangeAnyCell(states, where.Sum(SumOfWeights(heights)), -where.Max(-least));
}

// Summed passes group by group: those off the whole numbers, then those with a whole centre (the
// 66th to the 79th), which reflect otherwise; these last mostly cannot change any cell and are not
// run. sum_of(group, part) gives a group's summed kernels for a part of the wind (PartsOfWind) (a
// pointer to a SummedKernels<Real>), group_done(whole, changed) follows every group, step() follows
// a group's summing and its meeting with the heights (or its skipping), heights_done as in
// AddSummed.
template <typename Real, typename Where, typename SumOf>
void RunSummedGroups(Where& where, const std::vector<KernelState>& states, const Grid& heights,
                     EdgeRule edges, const Wind& wind, const SumOf& sum_of,
                     const std::function<void(bool whole, bool changed)>& group_done,
                     const std::function<void()>& step,
                     const std::function<void()>& heights_done = {}) {
  const bool any_whole = std::any_of(states.begin(), states.end(), CentreIsWhole);
  for (const bool whole : {false, true}) {
    std::vector<KernelState> group;
    for (const KernelState& state : states) {
      if (CentreIsWhole(state) == whole) group.push_back(state);
    }
    if (group.empty()) continue;
    bool changed = false;
    if (!whole || !SummedCannotChangeAnyCell(where, group, heights)) {
      const std::vector<Wind> parts = PartsOfWind(wind, whole);
      for (size_t i = 0; i < parts.size(); ++i) {
        const auto sum = sum_of(group, parts[i]);
        if (step && i == 0) step();
        const bool last = (whole || !any_whole) && i + 1 == parts.size();
        changed |= AddSummed<Real>(where, *sum, heights, edges,
                                   last ? heights_done : std::function<void()>());
      }
    }
    if (group_done) group_done(whole, changed);
    if (step) step();
  }
}

}  // namespace transform_grid
