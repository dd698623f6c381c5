// The height grid, the reshaping of heights, and the grey levels of a grid's values.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

// W × H doubles, zero at creation, indexed [x, y] and stored x-major (all y of one x together).
struct Grid {
  int64_t width = 0;
  int64_t height = 0;
  std::vector<double> cells;

  double& at(int64_t x, int64_t y) { return cells[static_cast<size_t>(x * height + y)]; }
  double at(int64_t x, int64_t y) const { return cells[static_cast<size_t>(x * height + y)]; }
};

// Throws std::bad_alloc when the cells cannot be had.
Grid MakeGrid(int64_t width, int64_t height);

// The window's field: sources, targets and the height grid are all this square there. The field
// library itself takes the field's size from its grids.
inline constexpr int kFieldSide = 512;

// v ← 2·v^p − 1: blue levels up to 179 become negative, 180 and above positive.
void ReshapeHeights(Grid& grid);
inline constexpr double kReshapeExponent = 1.9900483443739245;

// Widens low/high to cover every element; the caller's start values take part.
void GridRange(const Grid& grid, double& low, double& high);

// The ends of a grid's range as its grey levels take them: to 2^-40 of its larger end (far below
// the 1e-12 of the maximum every form of the passes keeps to), high down and low up toward 0.
// Cells that are equal in exact arithmetic but a few last places apart in round-off (a flat
// map's whole top row holds the largest value) then all take the top level, and the range is
// the same, whichever way, or across however many processes, the field was computed.
inline void RangeForLevels(double& low, double& high) {
  const double larger = std::max(std::fabs(low), std::fabs(high));
  if (!(larger > 0.0) || !std::isfinite(larger)) return;
  int exponent = 0;
  std::frexp(larger, &exponent);
  const double step = std::ldexp(1.0, exponent - 40);
  if (!(step > 0.0)) return;
  high = std::floor(high / step) * step;
  low = std::ceil(low / step) * step;
}

// The grey level of one element, given the grid's range (low ≤ 0 ≤ high): normalised onto
// 0…top, or rounded as it stands; truncated toward zero, clamped into 0…top.
inline int GreyLevel(double value, double low, double range, bool normalise, int top = 255) {
  if (range == 0.0) return 0;
  const double level = normalise ? (value - low) / range * static_cast<double>(top) : value + 0.5;
  // Clamping before the conversion keeps huge or NaN values defined; the result is the same
  // truncation toward zero, clamped into 0…top.
  if (!(level > 0.0)) return 0;
  if (level >= top) return top;
  return static_cast<int>(level);
}
