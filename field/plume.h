// The plume kernel and the splatting of heights into the accumulator.
#pragma once

#include <cstdint>
#include <functional>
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

// Kernel columns and rows, Int(kernel_width) × Int(kernel_height).
inline int64_t KernelColumns(const KernelState& state) {
  return static_cast<int64_t>(state.kernel_width);
}
inline int64_t KernelRows(const KernelState& state) {
  return static_cast<int64_t>(state.kernel_height);
}

// After every pass: wider (×1.75), longer (×2) and weaker (×2/7).
void GrowKernelState(KernelState& state);

// The kernel value at column x, row y of the current kernel; `kernel_centre_x` must be set.
double PlumeKernelValue(const KernelState& state, int64_t x, int64_t y);

// Sets kernel_centre_x and fills the Int(kernel_width) × Int(kernel_height) kernel grid.
void BuildPlumeKernel(KernelState& state, Grid& kernel);

// Where the progress lines of a long pass go, and the clock that paces them; tests replace both.
struct ProgressOutput {
  std::function<int32_t()> milliseconds = Milliseconds;
  std::function<void(std::string_view)> print_line = PrintLine;
};

// Adds the kernel, turned by 45 degrees and weighted by v, from source cell (px, py).
void SplatPoint(Grid& accumulator, const Grid& kernel, const KernelState& state, int64_t px,
                int64_t py, double v);

// One whole pass over the 512 × 512 heights, every source cell and every kernel cell, printing a
// progress line after a row whenever a second has passed.
void SplatField(const Grid& heights, const Grid& kernel, const KernelState& state,
                Grid& accumulator, const ProgressOutput& progress = {});
