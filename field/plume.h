// The plume kernel and the splatting of heights into the accumulator.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "field/grid.h"
#include "platform/console.h"

struct KernelState {
  double kernel_width = 1.0;
  double kernel_height = 1.0;
  double kernel_centre_x = 0.0;
  double kernel_amplitude = 1.0;
};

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

// The kernel value at column x, row y of the current kernel; `kernel_centre_x` must be set.
double PlumeKernelValue(const KernelState& state, int64_t x, int64_t y);

// kernel_centre_x ← kernel_width / 2: the axis of this pass's kernel.
void CentreKernel(KernelState& state);

// Sets kernel_centre_x and fills the Int(kernel_width) × Int(kernel_height) kernel grid.
void BuildPlumeKernel(KernelState& state, Grid& kernel);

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

// The reachable cells with the values BuildPlumeKernel gives them: `values.at(kx − x0, ky)` is
// kernel[kx, ky]. Needs kernel_centre_x set.
struct KernelWindow {
  int64_t x0 = 0;
  Grid values;
};
KernelWindow BuildKernelWindow(const KernelState& state, FieldSize size);

// The part of the kernel the window can show (its top-left 512 × 512 at most), normalised as the
// whole kernel would be: by its largest value, which lies in row 0 at the column nearest
// kernel_centre_x. Needs kernel_centre_x set.
std::unique_ptr<Image> MakeKernelImage(const KernelState& state);

// Where the progress lines of a long pass go, and the clock that paces them; tests replace both.
struct ProgressOutput {
  std::function<int32_t()> milliseconds = Milliseconds;
  std::function<void(std::string_view)> print_line = PrintLine;
};

// Adds the kernel, turned by 45 degrees and weighted by v, from source cell (px, py).
void SplatPoint(Grid& accumulator, const Grid& kernel, const KernelState& state, int64_t px,
                int64_t py, double v);

// One whole pass over the heights, every source cell and every kernel cell, printing a progress
// line after a row whenever a second has passed. The accumulator has the heights' extents; targets
// outside it are dropped.
void SplatField(const Grid& heights, const Grid& kernel, const KernelState& state,
                Grid& accumulator, const ProgressOutput& progress = {});

// The same pass over the window's cells only: the same sums in the same order, since every cell
// outside the window is dropped by the bounds test.
void SplatFieldWindow(const Grid& heights, const KernelWindow& window, const KernelState& state,
                      Grid& accumulator, const ProgressOutput& progress = {});
