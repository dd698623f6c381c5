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

void BuildPlumeKernel(KernelState& state, Grid& kernel) {
  CentreKernel(state);
  const int64_t columns = KernelColumns(state), rows = KernelRows(state);
  for (int64_t y = 0; y < rows; ++y) {
    for (int64_t x = 0; x < columns; ++x) kernel.at(x, y) = PlumeKernelValue(state, x, y);
  }
}

KernelSpan ReachableKernelCells(const KernelState& state, FieldSize size) {
  const double centre = state.kernel_centre_x;
  const int64_t reach = KernelReach(size);
  KernelSpan span;
  span.rows = std::min<int64_t>(KernelRows(state), reach);
  // Columns counted in 64 bits around the centre. Past pass 65 the columns near the centre stop
  // being distinct doubles; the span still keeps these 2·reach + 1, and what the kernel adds
  // beyond them there is below 1e-40 of any picture. Past pass 79 the centre leaves the 64-bit
  // column numbers and no column is near it any more.
  if (std::isfinite(centre) && centre < 9.0e18) {
    const int64_t first = TruncateToInt64(std::ceil(centre)) - reach;
    span.x0 = std::max<int64_t>(0, first);
    span.columns =
        std::max<int64_t>(0, std::min(KernelColumns(state) - 1, first + 2 * reach) - span.x0 + 1);
  }
  return span;
}

KernelWindow BuildKernelWindow(const KernelState& state, FieldSize size) {
  const KernelSpan span = ReachableKernelCells(state, size);
  KernelWindow window{span.x0, MakeGrid(span.columns, span.rows)};
  for (int64_t i = 0; i < span.columns; ++i) {
    for (int64_t ky = 0; ky < span.rows; ++ky) {
      window.values.at(i, ky) = PlumeKernelValue(state, span.x0 + i, ky);
    }
  }
  return window;
}

std::unique_ptr<Image> MakeKernelImage(const KernelState& state) {
  const int64_t columns = KernelColumns(state);
  const int width = static_cast<int>(std::min<int64_t>(columns, kFieldSide));
  const int height = static_cast<int>(std::min<int64_t>(KernelRows(state), kFieldSide));
  const double centre = state.kernel_centre_x;
  double high = 0.0;
  for (double column : {std::floor(centre), std::ceil(centre)}) {
    const int64_t x = std::clamp<int64_t>(TruncateToInt64(column), 0, columns - 1);
    high = std::max(high, PlumeKernelValue(state, x, 0));
  }
  // Column and row factors: two exponentials per column and row instead of one per pixel. Row 0
  // is exact; below it a value may differ from the single exponential in its last place, which
  // moves a level only where the value sits on a level's boundary.
  std::vector<double> column_factors(static_cast<size_t>(width));
  std::vector<double> row_factors(static_cast<size_t>(height));
  for (int x = 0; x < width; ++x) {
    const double a = (static_cast<double>(x) - centre) / centre;
    column_factors[x] = std::exp(-(a * a) * kFalloff) * state.kernel_amplitude;
  }
  for (int y = 0; y < height; ++y) {
    const double b = static_cast<double>(y) / state.kernel_height;
    row_factors[y] = std::exp(-(b * b) * kFalloff);
  }
  auto image = CreateBlankImage(width, height);  // opaque black
  PixelBuffer& frame = LockImageFrame(*image);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const double v = column_factors[x] * row_factors[y];
      const auto g = static_cast<uint32_t>(GreyLevel(v, 0.0, high, true));
      WritePixel(frame, x, y, 0xFF000000u | g << 16 | g << 8 | g);
    }
  }
  UnlockImageFrame(*image);
  return image;
}

namespace {

// The cells [x0, x0 + columns) × [0, rows) of the kernel, held in `values` from column x0 on.
struct KernelCells {
  const Grid& values;
  int64_t x0, columns, rows;
};

void SplatCells(Grid& accumulator, const KernelCells& cells, const KernelState& state, int64_t px,
                int64_t py, double v) {
  if (v == 0.0 || std::isnan(v)) return;
  const double s = v > 0.0 ? 1.0 : -1.0;
  const double w = v > 0.0 ? kPositiveWeight * std::fabs(v) : std::fabs(v);
  const double x0 = static_cast<double>(px), y0 = static_cast<double>(py);
  const double width = static_cast<double>(accumulator.width);
  const double height = static_cast<double>(accumulator.height);
  for (int64_t ky = 0; ky < cells.rows; ++ky) {
    for (int64_t kx = cells.x0; kx < cells.x0 + cells.columns; ++kx) {
      const double u = static_cast<double>(kx) - state.kernel_centre_x;
      const double tx = x0 + (u + static_cast<double>(ky)) * s;
      const double ty = y0 + (static_cast<double>(ky) - u) * s;
      // Truncation toward zero: a target in (−1, 0) lands on 0, so the test is on the real value.
      if (tx > -1.0 && tx < width && ty > -1.0 && ty < height) {
        accumulator.at(static_cast<int64_t>(tx), static_cast<int64_t>(ty)) +=
            cells.values.at(kx - cells.x0, ky) * w;
      }
    }
  }
}

void SplatRows(const Grid& heights, const KernelCells& cells, const KernelState& state,
               Grid& accumulator, const ProgressOutput& progress) {
  // The deadline wraps with the 32-bit clock; the comparison stays a plain signed one.
  int32_t deadline = static_cast<int32_t>(static_cast<uint32_t>(progress.milliseconds()) + 1000u);
  for (int64_t y = 0; y < heights.height; ++y) {
    for (int64_t x = 0; x < heights.width; ++x) {
      SplatCells(accumulator, cells, state, x, y, heights.at(x, y));
    }
    if (progress.milliseconds() >= deadline) {
      deadline = static_cast<int32_t>(static_cast<uint32_t>(deadline) + 1000u);
      progress.print_line(FloatToText(static_cast<float>(y) / static_cast<float>(heights.height)));
    }
  }
}

}  // namespace

void SplatPoint(Grid& accumulator, const Grid& kernel, const KernelState& state, int64_t px,
                int64_t py, double v) {
  SplatCells(accumulator, {kernel, 0, KernelColumns(state), KernelRows(state)}, state, px, py, v);
}

void SplatField(const Grid& heights, const Grid& kernel, const KernelState& state,
                Grid& accumulator, const ProgressOutput& progress) {
  SplatRows(heights, {kernel, 0, KernelColumns(state), KernelRows(state)}, state, accumulator,
            progress);
}

void SplatFieldWindow(const Grid& heights, const KernelWindow& window, const KernelState& state,
                      Grid& accumulator, const ProgressOutput& progress) {
  SplatRows(heights, {window.values, window.x0, window.values.width, window.values.height}, state,
            accumulator, progress);
}
