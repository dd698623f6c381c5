#include "field/plume.h"

#include <algorithm>
#include <cmath>
#include <vector>

void GrowKernelState(KernelState& state) {
  state.kernel_width *= 1.75;
  state.kernel_height *= 2.0;
  state.kernel_amplitude *= 0.2857142857142857;
}

double PlumeKernelValue(const KernelState& state, int64_t x, int64_t y) {
  const double a = (static_cast<double>(x) - state.kernel_centre_x) / state.kernel_centre_x;
  const double b = static_cast<double>(y) / state.kernel_height;
  return std::exp(-(a * a + b * b) * kFalloff) * state.kernel_amplitude;
}

void CentreKernel(KernelState& state) {
  state.kernel_centre_x = state.kernel_width / 2.0;
}

KernelState KernelStateForPass(int64_t pass) {
  KernelState state;
  for (int64_t i = 0; i < pass; ++i) GrowKernelState(state);
  CentreKernel(state);
  return state;
}

KernelSpan ReachableKernelCells(const KernelState& state, FieldSize size,
                                const Direction& direction) {
  const double centre = state.kernel_centre_x;
  const KernelReach reach = KernelReachOf(size.width, size.height, direction);
  KernelSpan span;
  span.rows = std::min<int64_t>(KernelRows(state), reach.rows);
  // Columns counted in 64 bits around the centre. Past pass 65 the columns near the centre stop
  // being distinct doubles; the span still keeps these 2·reach + 1, and what the kernel adds
  // beyond them there is below 1e-40 of any picture. Past pass 79 the centre leaves the 64-bit
  // column numbers and no column is near it any more.
  if (std::isfinite(centre) && centre < 9.0e18) {
    const int64_t first = TruncateToInt64(std::ceil(centre)) - reach.columns;
    span.x0 = std::max<int64_t>(0, first);
    span.columns = std::max<int64_t>(
        0, std::min(KernelColumns(state) - 1, first + 2 * reach.columns) - span.x0 + 1);
  }
  return span;
}

ReachableKernel BuildReachableKernel(const KernelState& state, FieldSize size,
                                     const Direction& direction) {
  const KernelSpan span = ReachableKernelCells(state, size, direction);
  ReachableKernel kernel{span.x0, MakeGrid(span.columns, span.rows)};
  for (int64_t i = 0; i < span.columns; ++i) {
    for (int64_t ky = 0; ky < span.rows; ++ky) {
      kernel.values.at(i, ky) = PlumeKernelValue(state, span.x0 + i, ky);
    }
  }
  return kernel;
}

HeightScale HeightScaleFor(double largest) {
  if (!(largest > 0x1p32 || (largest > 0.0 && largest < 0x1p-32)) || !std::isfinite(largest)) {
    return {};
  }
  int exponent = 0;
  std::frexp(largest, &exponent);  // largest = f·2^exponent, f in [1/2, 1)
  // Both factors stay normal doubles: the scaled largest lies in [1/2, 2).
  const int k = std::clamp(-exponent, -1023, 1023);
  return {std::ldexp(1.0, k), std::ldexp(1.0, -k)};
}

double LargestHeight(const Grid& heights) {
  double largest = 0.0;
  for (double v : heights.cells) largest = std::max(largest, std::fabs(v));  // NaN is passed over
  return largest;
}

namespace {

// The lowest target a truncation keeps: −1 exclusive toward zero, 0 inclusive toward −∞ (for
// t ≥ 0 both give the same cell).
bool Kept(double t, double extent, EdgeRule edges) {
  return (edges == EdgeRule::kTruncate ? t > -1.0 : t >= 0.0) && t < extent;
}

// The direct sums of one source. With kDiagonal the direction is the window's, written as a
// constant so that the offsets cost what they always did; with kScaled the heights are scaled
// (HeightScale) and what they add scaled back.
template <bool kDiagonal, bool kScaled>
bool SplatCells(Grid& accumulator, const ReachableKernel& kernel, const KernelState& state,
                int64_t px, int64_t py, double v, EdgeRule edges, const Direction& given,
                const HeightScale& scale) {
  if (v == 0.0 || std::isnan(v)) return false;
  if constexpr (kScaled) v *= scale.up;
  const Direction direction = kDiagonal ? kTowardLowerRight : given;
  bool changed = false;
  const double s = v > 0.0 ? 1.0 : -1.0;
  const double w = v > 0.0 ? kPositiveWeight * std::fabs(v) : std::fabs(v);
  const double x0 = static_cast<double>(px), y0 = static_cast<double>(py);
  const double width = static_cast<double>(accumulator.width);
  const double height = static_cast<double>(accumulator.height);
  (void)x0, (void)y0, (void)width, (void)height;
  const int64_t columns = kernel.values.width, rows = kernel.values.height;
  const bool truncate = edges == EdgeRule::kTruncate;
  for (int64_t ky = 0; ky < rows; ++ky) {
    for (int64_t kx = kernel.x0; kx < kernel.x0 + columns; ++kx) {
      const double u = static_cast<double>(kx) - state.kernel_centre_x;
      const CellOffset offset = KernelCellOffset(direction, u, static_cast<double>(ky), s);
      int64_t ix = 0, iy = 0;
      if constexpr (kDiagonal) {
        // Every value here is exact, so the source plus the offset is the source plus its floor;
        // the test is on the real value: truncated toward zero, a target in (−1, 0) lands on 0.
        const double tx = x0 + offset.x, ty = y0 + offset.y;
        if (!Kept(tx, width, edges) || !Kept(ty, height, edges)) continue;
        ix = static_cast<int64_t>(tx);
        iy = static_cast<int64_t>(ty);
      } else {
        // The offset is floored on its own, one stencil for every source (TargetIndexOf).
        if (!TargetIndexOf(px, offset.x, accumulator.width, truncate, ix) ||
            !TargetIndexOf(py, offset.y, accumulator.height, truncate, iy)) {
          continue;
        }
      }
      {
        double& cell = accumulator.at(ix, iy);
        const double before = cell;
        if constexpr (kScaled) {
          cell += kernel.values.at(kx - kernel.x0, ky) * w * scale.down;
        } else {
          cell += kernel.values.at(kx - kernel.x0, ky) * w;
        }
        changed |= cell != before;
      }
    }
  }
  return changed;
}

template <bool kDiagonal, bool kScaled>
bool SplatRows(const Grid& heights, const ReachableKernel& kernel, const KernelState& state,
               Grid& accumulator, const ProgressOutput& progress, EdgeRule edges,
               const Direction& direction, const HeightScale& scale) {
  bool changed = false;
  // The deadline wraps with the 32-bit clock; the comparison stays a plain signed one.
  int32_t deadline = static_cast<int32_t>(static_cast<uint32_t>(progress.milliseconds()) + 1000u);
  for (int64_t y = 0; y < heights.height; ++y) {
    for (int64_t x = 0; x < heights.width; ++x) {
      changed |= SplatCells<kDiagonal, kScaled>(accumulator, kernel, state, x, y, heights.at(x, y),
                                                edges, direction, scale);
    }
    if (progress.milliseconds() >= deadline) {
      deadline = static_cast<int32_t>(static_cast<uint32_t>(deadline) + 1000u);
      progress.report(static_cast<float>(y) / static_cast<float>(heights.height));
    }
  }
  return changed;
}

}  // namespace

bool SplatFieldByDirectSums(const Grid& heights, const ReachableKernel& kernel,
                            const KernelState& state, Grid& accumulator,
                            const ProgressOutput& progress, EdgeRule edges,
                            const Direction& direction) {
  return SplatFieldByDirectSums(heights, kernel, state, accumulator, progress, edges, direction,
                                HeightScaleOf(heights));
}

bool SplatFieldByDirectSums(const Grid& heights, const ReachableKernel& kernel,
                            const KernelState& state, Grid& accumulator,
                            const ProgressOutput& progress, EdgeRule edges,
                            const Direction& direction, const HeightScale& scale) {
  const bool diagonal = IsDiagonalStencil(direction), scaled = scale.up != 1.0;
  auto rows = diagonal ? (scaled ? SplatRows<true, true> : SplatRows<true, false>)
                       : (scaled ? SplatRows<false, true> : SplatRows<false, false>);
  return rows(heights, kernel, state, accumulator, progress, edges, direction, scale);
}

bool SplatWindByDirectSums(const Grid& heights, const KernelState& state, const Wind& wind,
                           Grid& accumulator, const ProgressOutput& progress, EdgeRule edges,
                           const HeightScale& scale) {
  bool changed = false;
  for (const DirectionShare& d : wind.directions) {
    ReachableKernel kernel = BuildReachableKernel(state, SizeOf(heights), d.direction);
    if (d.share != 1.0) {
      for (double& k : kernel.values.cells) k *= d.share;
    }
    changed |= SplatFieldByDirectSums(heights, kernel, state, accumulator, progress, edges,
                                      d.direction, scale);
  }
  return changed;
}

KernelSpan ReachableKernelCells(const KernelState& state, FieldSize size, const Wind& wind) {
  KernelSpan widest;
  for (const DirectionShare& d : wind.directions) {
    const KernelSpan span = ReachableKernelCells(state, size, d.direction);
    if (span.empty()) continue;
    if (widest.empty()) {
      widest = span;
      continue;
    }
    const int64_t end = std::max(widest.x0 + widest.columns, span.x0 + span.columns);
    widest.x0 = std::min(widest.x0, span.x0);
    widest.columns = end - widest.x0;
    widest.rows = std::max(widest.rows, span.rows);
  }
  return widest;
}

double ReachableCellsOfWind(const KernelState& state, FieldSize size, const Wind& wind) {
  double cells = 0.0;
  for (const DirectionShare& d : wind.directions) {
    const KernelSpan span = ReachableKernelCells(state, size, d.direction);
    cells += static_cast<double>(span.columns) * static_cast<double>(span.rows);
  }
  return cells;
}
