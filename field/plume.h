// The plume kernel, the part of it that can reach a field, and the direct sums of a pass.
#pragma once

#include <cstdint>
#include <functional>

#include "field/grid.h"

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

// The extents of a field: its sources and targets are the cells 0 ≤ x < width, 0 ≤ y < height.
struct FieldSize {
  int64_t width = kFieldSide;
  int64_t height = kFieldSide;
};
inline FieldSize SizeOf(const Grid& grid) {
  return {grid.width, grid.height};
}

// How far a kernel cell can send a value and still reach the field: a target lies within
// (width + height) / 2 cells of its source along the kernel's own axes, so only the rows below
// the reach and the columns within it of kernel_centre_x can matter (513 for the window's
// 512 × 512).
inline int64_t KernelReach(FieldSize size) {
  return (size.width + size.height) / 2 + 1;
}

// The kernel cells that can reach the field, whatever the pass: columns x0 … x0 + columns − 1
// (at most 2·reach + 1 of them) and rows 0 … rows − 1 (at most reach), where the whole kernel
// grows without bound. Needs kernel_centre_x set.
struct KernelSpan {
  int64_t x0 = 0, columns = 0, rows = 0;
  bool empty() const { return columns == 0 || rows == 0; }
};
KernelSpan ReachableKernelCells(const KernelState& state, FieldSize size);

// The reachable cells with the values the kernel gives them: `values.at(kx − x0, ky)` is
// kernel[kx, ky], the one-sided Gaussian e^(−(a² + b²)·S) · kernel_amplitude with
// a = (kx − kernel_centre_x) / kernel_centre_x and b = ky / kernel_height. Needs kernel_centre_x
// set.
struct ReachableKernel {
  int64_t x0 = 0;
  Grid values;
};
ReachableKernel BuildReachableKernel(const KernelState& state, FieldSize size);

// The clock that paces the progress of a long pass and where each step goes: the share of the
// source rows done, as a single-precision number. Without them a pass reports nothing; the window
// prints the steps as lines on the console.
struct ProgressOutput {
  std::function<int32_t()> milliseconds = [] { return 0; };
  std::function<void(float rows_done)> report = [](float) {};
};

// One pass by the direct sums: every source cell, in rows, adds every reachable kernel cell,
// turned by 45 degrees and weighted by its height, into the accumulator (the heights' extents);
// targets outside it are dropped and targets in (−1, 0) follow the edge rule. Progress is reported
// after a row whenever a second has passed. Cells outside the reachable kernel would all be
// dropped by the bounds test, so these are the sums over the whole kernel, in the same order.
// Returns whether any cell changed.
bool SplatFieldByDirectSums(const Grid& heights, const ReachableKernel& kernel,
                            const KernelState& state, Grid& accumulator,
                            const ProgressOutput& progress = {},
                            EdgeRule edges = EdgeRule::kTruncate);
