#include "field/plume.h"

#include <cmath>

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

void BuildPlumeKernel(KernelState& state, Grid& kernel) {
  state.kernel_centre_x = state.kernel_width / 2.0;
  const int64_t columns = KernelColumns(state), rows = KernelRows(state);
  for (int64_t y = 0; y < rows; ++y) {
    for (int64_t x = 0; x < columns; ++x) kernel.at(x, y) = PlumeKernelValue(state, x, y);
  }
}

void SplatPoint(Grid& accumulator, const Grid& kernel, const KernelState& state, int64_t px,
                int64_t py, double v) {
  if (v == 0.0 || std::isnan(v)) return;
  const double s = v > 0.0 ? 1.0 : -1.0;
  const double w = v > 0.0 ? kPositiveWeight * std::fabs(v) : std::fabs(v);
  const int64_t columns = KernelColumns(state), rows = KernelRows(state);
  const double x0 = static_cast<double>(px), y0 = static_cast<double>(py);
  for (int64_t ky = 0; ky < rows; ++ky) {
    for (int64_t kx = 0; kx < columns; ++kx) {
      const double u = static_cast<double>(kx) - state.kernel_centre_x;
      const double tx = x0 + (u + static_cast<double>(ky)) * s;
      const double ty = y0 + (static_cast<double>(ky) - u) * s;
      // Truncation toward zero: a target in (−1, 0) lands on 0, so the test is on the real value.
      if (tx > -1.0 && tx < kFieldSide && ty > -1.0 && ty < kFieldSide) {
        accumulator.at(static_cast<int64_t>(tx), static_cast<int64_t>(ty)) += kernel.at(kx, ky) * w;
      }
    }
  }
}

void SplatField(const Grid& heights, const Grid& kernel, const KernelState& state,
                Grid& accumulator, const ProgressOutput& progress) {
  // The deadline wraps with the 32-bit clock; the comparison stays a plain signed one.
  int32_t deadline = static_cast<int32_t>(static_cast<uint32_t>(progress.milliseconds()) + 1000u);
  for (int y = 0; y < kFieldSide; ++y) {
    for (int x = 0; x < kFieldSide; ++x)
      SplatPoint(accumulator, kernel, state, x, y, heights.at(x, y));
    if (progress.milliseconds() >= deadline) {
      deadline = static_cast<int32_t>(static_cast<uint32_t>(deadline) + 1000u);
      progress.print_line(FloatToText(static_cast<float>(y) / 512.0f));
    }
  }
}
