#include "field/grid.h"

#include "platform/large_pages.h"

#include <algorithm>
#include <cmath>

Grid MakeGrid(int64_t width, int64_t height) {
  Grid grid;
  grid.width = width;
  grid.height = height;
  AssignLarge(grid.cells, static_cast<size_t>(width * height), 0.0);
  return grid;
}

void GridFromImage(Image& image, Grid& grid) {
  const PixelBuffer& frame = LockImageFrame(image);
  // In tiles, so that neither the row-major picture nor the x-major grid is walked across.
  constexpr int64_t kTile = 32;
  for (int64_t y0 = 0; y0 < grid.height; y0 += kTile) {
    for (int64_t x0 = 0; x0 < grid.width; x0 += kTile) {
      for (int64_t x = x0; x < std::min(x0 + kTile, grid.width); ++x) {
        for (int64_t y = y0; y < std::min(y0 + kTile, grid.height); ++y) {
          grid.at(x, y) =
              (ReadPixel(frame, static_cast<int>(x), static_cast<int>(y)) & 0xFF) / 255.0;
        }
      }
    }
  }
  UnlockImageFrame(image);
}

void ReshapeHeights(Grid& grid) {
  // Heights read from a picture are k / 255: their 256 reshaped values are worked out once, the
  // same way, instead of one power per cell (a second for a large map).
  double reshaped[256];
  for (int k = 0; k < 256; ++k) reshaped[k] = 2.0 * std::pow(k / 255.0, kReshapeExponent) - 1.0;
  for (double& v : grid.cells) {
    const double level = v * 255.0;
    const int k = level >= 0.0 && level <= 255.0 ? static_cast<int>(level + 0.5) : -1;
    v = k >= 0 && k / 255.0 == v ? reshaped[k] : 2.0 * std::pow(v, kReshapeExponent) - 1.0;
  }
}

void GridRange(const Grid& grid, double& low, double& high) {
  // Without NaNs the order of the visits cannot matter, so the cells are visited as stored;
  // a NaN (which `!(v >= low)` lets through) is handled in the order y outer, x inner.
  bool has_nan = false;
  double seen_low = low, seen_high = high;
  for (double v : grid.cells) {
    has_nan |= std::isnan(v);
    if (!(v >= seen_low)) seen_low = v;
    if (v > seen_high) seen_high = v;
  }
  if (!has_nan) {
    low = seen_low;
    high = seen_high;
    return;
  }
  for (int64_t y = 0; y < grid.height; ++y) {
    for (int64_t x = 0; x < grid.width; ++x) {
      const double v = grid.at(x, y);
      if (!(v >= low)) low = v;
      if (v > high) high = v;
    }
  }
}

void GridToImage(const Grid& grid, Image& image, bool normalise) {
  double low = 0.0, high = 0.0;
  GridRange(grid, low, high);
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
