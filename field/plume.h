// The plume kernel, the part of it that can reach a field, and the direct sums of a pass.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>

#include "field/grid.h"
#include "field/kernel_offset.h"

struct KernelState {
  double kernel_width = 1.0;
  double kernel_height = 1.0;
  double kernel_centre_x = 0.0;
  double kernel_amplitude = 1.0;
};

// What becomes of a target in (−1, 0) along either axis: truncated toward zero onto row or
// column 0, as the window has it, or dropped like every other target outside the field
// (truncation toward −∞), so that plumes do not pile up on the top row and left column.
enum class EdgeRule { kTruncate, kDrop };

// Falloff: the single-precision 6.90776 widened, close to ln 1000.
inline constexpr double kFalloff = 6.907760143280029;
inline constexpr double kPositiveWeight = 1.5;

// Truncation toward zero into 64 bits, saturating where the value leaves them (deep passes).
inline int64_t TruncateToInt64(double value) {
  if (!(value > -9223372036854775808.0)) return value < 0 ? INT64_MIN : 0;  // NaN gives 0
  if (value >= 9223372036854775808.0) return INT64_MAX;
  return static_cast<int64_t>(value);
}

// Kernel columns and rows, Int(kernel_width) × Int(kernel_height).
inline int64_t KernelColumns(const KernelState& state) {
  return TruncateToInt64(state.kernel_width);
}
inline int64_t KernelRows(const KernelState& state) {
  return TruncateToInt64(state.kernel_height);
}

// After every pass: wider (×1.75), longer (×2) and weaker (×2/7).
void GrowKernelState(KernelState& state);

// The kernel state of pass `pass` (counted from 0), centred.
KernelState KernelStateForPass(int64_t pass);

// The kernel value at column x, row y of the current kernel; `kernel_centre_x` must be set.
double PlumeKernelValue(const KernelState& state, int64_t x, int64_t y);

// kernel_centre_x ← kernel_width / 2: the axis of this pass's kernel.
void CentreKernel(KernelState& state);

// Whether kernel_centre_x is a whole number (passes 66 to 79). Off the whole numbers no offset of
// the window's stencil is a whole number: targets in (−1, 0) exist (and fold onto 0 when they are
// truncated toward zero), and the reflection of offset d is −d − 1. With a whole centre no target
// falls between cells and the reflection is −d.
inline bool CentreIsWhole(const KernelState& state) {
  return state.kernel_centre_x == std::floor(state.kernel_centre_x);
}

// The extents of a field: its sources and targets are the cells 0 ≤ x < width, 0 ≤ y < height.
struct FieldSize {
  int64_t width = kFieldSide;
  int64_t height = kFieldSide;
};
inline FieldSize SizeOf(const Grid& grid) {
  return {grid.width, grid.height};
}

// The field's columns first … first + count − 1: one process's share of a field shared among
// MPI processes, or the whole field on one.
struct ColumnSpan {
  int64_t first = 0, count = 0;
};

// The columns of process `rank` of `ranks`: as even a share as there is, in rank order.
inline ColumnSpan ProcessColumns(int64_t width, int ranks, int rank) {
  const int64_t first = width * rank / ranks;
  return {first, width * (rank + 1) / ranks - first};
}

// The kernel cells that can reach the field, whatever the pass: columns x0 … x0 + columns − 1
// (those within the reach of kernel_centre_x, at most 2·reach + 1 of them) and rows
// 0 … rows − 1 (at most the reach; KernelReachOf), where the whole kernel grows without bound.
// Needs kernel_centre_x set.
struct KernelSpan {
  int64_t x0 = 0, columns = 0, rows = 0;
  bool empty() const { return columns == 0 || rows == 0; }
};
KernelSpan ReachableKernelCells(const KernelState& state, FieldSize size,
                                const Direction& direction = kTowardLowerRight);

// The reachable cells with the values the kernel gives them: `values.at(kx − x0, ky)` is
// kernel[kx, ky], the one-sided Gaussian e^(−(a² + b²)·S) · kernel_amplitude with
// a = (kx − kernel_centre_x) / kernel_centre_x and b = ky / kernel_height. Needs kernel_centre_x
// set.
struct ReachableKernel {
  int64_t x0 = 0;
  Grid values;
};
ReachableKernel BuildReachableKernel(const KernelState& state, FieldSize size,
                                     const Direction& direction = kTowardLowerRight);

// Heights far from 1 in size are scaled by a power of two before a pass and what the pass adds
// is scaled back by its inverse. The field is linear in the heights and scaling by a power of
// two is exact, so the field is the same; but the transforms' sums and norms (the squares of
// heights of 1e154 pass the largest double) and the weights of heights near the largest double
// stay within range, and so do 32-bit transforms. Heights within 2^±32 are not scaled.
struct HeightScale {
  double up = 1.0, down = 1.0;  // 2^k and 2^−k
};
// The scale for heights whose largest size (not NaN) is `largest`.
HeightScale HeightScaleFor(double largest);
// The largest size of a height, NaN cells aside (0 for none).
double LargestHeight(const Grid& heights);
inline HeightScale HeightScaleOf(const Grid& heights) {
  return HeightScaleFor(LargestHeight(heights));
}

// The clock that paces the progress of a long pass and where each step goes: the share of the
// source rows done, as a single-precision number. Without them a pass reports nothing; the window
// prints the steps as lines on the console.
struct ProgressOutput {
  std::function<int32_t()> milliseconds = [] { return 0; };
  std::function<void(float rows_done)> report = [](float) {};
};

// One pass by the direct sums: every source cell, in rows, adds every reachable kernel cell,
// turned toward the direction and weighted by its height, into the accumulator (the heights'
// extents); targets outside it are dropped and targets in (−1, 0) follow the edge rule. Progress is
// reported after a row whenever a second has passed. Cells outside the reachable kernel would all
// be dropped by the bounds test, so these are the sums over the whole kernel, in the same order.
// Returns whether any cell changed.
bool SplatFieldByDirectSums(const Grid& heights, const ReachableKernel& kernel,
                            const KernelState& state, Grid& accumulator,
                            const ProgressOutput& progress = {},
                            EdgeRule edges = EdgeRule::kTruncate,
                            const Direction& direction = kTowardLowerRight);
// The same with the heights' scale (HeightScaleOf(heights)) already known.
bool SplatFieldByDirectSums(const Grid& heights, const ReachableKernel& kernel,
                            const KernelState& state, Grid& accumulator,
                            const ProgressOutput& progress, EdgeRule edges,
                            const Direction& direction, const HeightScale& scale);

// One pass by the direct sums for every direction of the wind, in turn, each direction's kernel
// values times its share.
bool SplatWindByDirectSums(const Grid& heights, const KernelState& state, const Wind& wind,
                           Grid& accumulator, const ProgressOutput& progress, EdgeRule edges,
                           const HeightScale& scale);

// The kernel cells that can reach the field in some direction of the wind (the union of their
// spans), and how many cells the directions' spans hold together (what filling them all costs).
KernelSpan ReachableKernelCells(const KernelState& state, FieldSize size, const Wind& wind);
double ReachableCellsOfWind(const KernelState& state, FieldSize size, const Wind& wind);
