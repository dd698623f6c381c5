#include "maps/field_pictures.h"

#include <algorithm>
#include <cmath>
#include <vector>

void GridFromImage(Image& image, Grid& grid, int64_t first_column) {
  const PixelBuffer& frame = LockImageFrame(image);
  // In tiles, so that neither the row-major picture nor the x-major grid is walked across.
  constexpr int64_t kTile = 32;
  for (int64_t y0 = 0; y0 < grid.height; y0 += kTile) {
    for (int64_t x0 = 0; x0 < grid.width; x0 += kTile) {
      for (int64_t x = x0; x < std::min(x0 + kTile, grid.width); ++x) {
        for (int64_t y = y0; y < std::min(y0 + kTile, grid.height); ++y) {
          grid.at(x, y) =
              (ReadPixel(frame, static_cast<int>(first_column + x), static_cast<int>(y)) & 0xFF) /
              255.0;
        }
      }
    }
  }
  UnlockImageFrame(image);
}

std::unique_ptr<Image> HeightsPicture(const Grid& heights) {
  auto picture =
      CreateBlankImage(static_cast<int>(heights.width), static_cast<int>(heights.height));
  PixelBuffer& frame = LockImageFrame(*picture);
  for (int64_t y = 0; y < heights.height; ++y) {
    for (int64_t x = 0; x < heights.width; ++x) {
      const double h = heights.at(x, y);
      uint32_t pixel = 0;  // no data: transparent black
      if (!std::isnan(h)) {
        // The inverse of the reshape h = 2·v^p − 1, clamped against heights the rules never give.
        const double level =
            std::pow(std::clamp((h + 1.0) / 2.0, 0.0, 1.0), 1.0 / kReshapeExponent);
        const auto g = static_cast<uint32_t>(std::lround(level * 255.0));
        pixel = 0xFF000000u | g << 16 | g << 8 | g;
      }
      WritePixel(frame, static_cast<int>(x), static_cast<int>(y), pixel);
    }
  }
  UnlockImageFrame(*picture);
  return picture;
}

void GridToImage(const Grid& grid, Image& image, bool normalise) {
  double low = 0.0, high = 0.0;
  GridRange(grid, low, high);
  if (normalise) RangeForLevels(low, high);
  const double range = high - low;
  PixelBuffer& frame = LockImageFrame(image);
  // In tiles, so that neither the x-major grid nor the row-major picture is walked across.
  constexpr int64_t kTile = 32;
  for (int64_t y0 = 0; y0 < grid.height; y0 += kTile) {
    for (int64_t x0 = 0; x0 < grid.width; x0 += kTile) {
      for (int64_t x = x0; x < std::min(x0 + kTile, grid.width); ++x) {
        for (int64_t y = y0; y < std::min(y0 + kTile, grid.height); ++y) {
          const auto g = static_cast<uint32_t>(GreyLevel(grid.at(x, y), low, range, normalise));
          WritePixel(frame, static_cast<int>(x), static_cast<int>(y),
                     0xFF000000u | g << 16 | g << 8 | g);
        }
      }
    }
  }
  UnlockImageFrame(image);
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
