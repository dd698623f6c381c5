#include "field/grid.h"

#include "field/large_pages.h"

#include <algorithm>
#include <cmath>

Grid MakeGrid(int64_t width, int64_t height) {
  Grid grid;
  grid.width = width;
  grid.height = height;
  AssignLarge(grid.cells, static_cast<size_t>(width * height), 0.0);
  return grid;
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
