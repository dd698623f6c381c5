#include "field/grid.h"

#include <cmath>

Grid MakeGrid(int64_t width, int64_t height) {
  Grid grid;
  grid.width = width;
  grid.height = height;
  grid.cells.assign(static_cast<size_t>(width * height), 0.0);
  return grid;
}

void GridFromImage(Image& image, Grid& grid) {
  const PixelBuffer& frame = LockImageFrame(image);
  for (int y = 0; y < kFieldSide; ++y) {
    for (int x = 0; x < kFieldSide; ++x) grid.at(x, y) = (ReadPixel(frame, x, y) & 0xFF) / 255.0;
  }
  UnlockImageFrame(image);
}

void ReshapeHeights(Grid& grid) {
  for (double& v : grid.cells) v = 2.0 * std::pow(v, kReshapeExponent) - 1.0;
}

void GridRange(const Grid& grid, double& low, double& high) {
  for (int64_t y = 0; y < grid.height; ++y) {
    for (int64_t x = 0; x < grid.width; ++x) {
      const double v = grid.at(x, y);
      if (!(v >= low)) low = v;
      if (v > high) high = v;
    }
  }
}

int GreyLevel(double value, double low, double range, bool normalise, int top) {
  if (range == 0.0) return 0;
  const double level = normalise ? (value - low) / range * static_cast<double>(top) : value + 0.5;
  // Clamping before the conversion keeps huge or NaN values defined; the result is the same
  // truncation toward zero, clamped into 0…255.
  if (!(level > 0.0)) return 0;
  if (level >= top) return top;
  return static_cast<int>(level);
}

void GridToImage(const Grid& grid, Image& image, bool normalise) {
  double low = 0.0, high = 0.0;
  GridRange(grid, low, high);
  const double range = high - low;
  PixelBuffer& frame = LockImageFrame(image);
  for (int64_t y = 0; y < grid.height; ++y) {
    for (int64_t x = 0; x < grid.width; ++x) {
      const uint32_t g = static_cast<uint32_t>(GreyLevel(grid.at(x, y), low, range, normalise));
      WritePixel(frame, static_cast<int>(x), static_cast<int>(y),
                 0xFF000000u | g << 16 | g << 8 | g);
    }
  }
  UnlockImageFrame(image);
}
