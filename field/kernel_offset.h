// Where a kernel cell lands: the offset of kernel cell (kx, ky) from its source, for the sign of
// the source's height and the direction the kernel points, and what follows from it (how far a
// kernel can reach). Every form of a pass (the direct sums, the kernels the transforms are filled
// with, on one process or across processes) takes its offsets from here.
//
// In the grid's image axes (x right, y down) the kernel's long axis is e = (a, b) and its cross
// axis (b, −a), both √2 long. Kernel cell (kx, ky), u = kx − kernel_centre_x, of a source of sign
// s lies at the real offset ((u·b + ky·a)·s, (ky·b − u·a)·s); its target is the source plus that
// offset, each component floored (a target in (−1, 0) is row or column −1, which the edge rule
// folds onto 0 or drops).
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

struct Direction {
  double a = 1.0, b = 1.0;
};

// 135°, the window's: land's plumes toward the lower right, sea's toward the upper left.
inline constexpr Direction kTowardLowerRight{1.0, 1.0};

// The direction of a bearing in degrees, clockwise from north (the map's up), toward which
// land's plumes point: exact at the multiples of 45° (with √2 the double M_SQRT2), elsewhere
// a = √2·cos t, b = √2·sin t with t = (β − 90)·π/180. β is taken modulo 360; it must be finite.
Direction DirectionToward(double bearing);

struct CellOffset {
  double x = 0.0, y = 0.0;
};

// The real offset of a kernel cell, u = kx − kernel_centre_x, from a source of sign s (+1 or −1).
// For the window's direction (a = b = 1) this is ((u + ky)·s, (ky − u)·s), computed exactly so.
inline CellOffset KernelCellOffset(const Direction& e, double u, double ky, double s) {
  return {(u * e.b + ky * e.a) * s, (ky * e.b - u * e.a) * s};
}

// The directions of a field and the share each takes of it: the field is Σ share_i · F_i, the
// weighted mean of the directions' fields (one direction: share 1, its field alone).
struct DirectionShare {
  Direction direction;
  double share = 1.0;
  double bearing = 135.0;  // in the grid's axes, as the direction was made from
};
inline std::vector<DirectionShare> TowardLowerRightOnly() {
  std::vector<DirectionShare> directions(1);
  return directions;  // the defaults: 135°, all of the field
}
struct Wind {
  std::vector<DirectionShare> directions = TowardLowerRightOnly();
};

// The wind's directions alone (what a grid's reach follows).
inline std::vector<Direction> DirectionsOf(const Wind& wind) {
  std::vector<Direction> directions;
  for (const DirectionShare& d : wind.directions) directions.push_back(d.direction);
  return directions;
}

// One direction: a bearing in the grid's axes (DirectionToward), all of the field.
Wind WindToward(double bearing);

// Bearings (in the grid's axes, finite) with weights ≥ 0, not all 0: each direction's share is
// its weight over their sum; bearings equal modulo 360 are one direction with their weights
// added, and directions of weight 0 are left out. Empty where the weights are all 0.
Wind WindOf(const std::vector<double>& bearings, const std::vector<double>& weights);

// Whether every direction of the wind is on a diagonal of the grid (|a| = |b| = 1: 45°, 135°,
// 225°, 315°), whose stencils share the window's whole steps (IsDiagonalFamily).
inline bool IsDiagonalFamily(const Direction& e) {
  return std::fabs(e.a) == 1.0 && std::fabs(e.b) == 1.0;
}
inline bool BlowsAlongDiagonals(const Wind& wind) {
  for (const DirectionShare& d : wind.directions) {
    if (!IsDiagonalFamily(d.direction)) return false;
  }
  return true;
}

// Whether every offset is a whole step along both diagonals: kernel column u runs from
// (⌊u⌋, ⌊−u⌋) one cell further along both axes each row, and the offsets of the negative sign are
// the point reflection of the positive ones (−d − 1 between cells, −d on them). The transforms'
// diagonal fill and their reflection of the kernel's spectrum hold for this stencil.
inline bool IsDiagonalStencil(const Direction& e) {
  return e.a == 1.0 && e.b == 1.0;
}

// Kernel rows 0 … rows − 1 and columns with |u| below `columns` can reach a field of width W and
// height H: a target lies within W of its source along x and H along y, so along the kernel's
// axes (√2 long) ky ≤ (|a|·W + |b|·H)/2 and |u| ≤ (|b|·W + |a|·H)/2, with one cell more for the
// rounding of the offsets (513 both ways for the window's 512 × 512).
struct KernelReach {
  int64_t rows = 0, columns = 0;
};
inline KernelReach KernelReachOf(int64_t width, int64_t height, const Direction& e) {
  const double w = static_cast<double>(width), h = static_cast<double>(height);
  const double along = std::floor((std::fabs(e.a) * w + std::fabs(e.b) * h) / 2.0);
  const double across = std::floor((std::fabs(e.b) * w + std::fabs(e.a) * h) / 2.0);
  return {static_cast<int64_t>(along) + 1, static_cast<int64_t>(across) + 1};
}

// The target index of a source at `p` along one axis for a real offset `o`: p + ⌊o⌋, and whether
// it is kept on a field of `extent` cells. Index −1 lands on 0 under truncation where the offset
// is not a whole number (the real target lies in (−1, 0), which truncation toward zero sends to
// 0); a whole offset onto −1 is outside, as every other target is.
inline bool TargetIndexOf(int64_t p, double o, int64_t extent, bool truncate, int64_t& index) {
  const double whole = std::floor(o);
  if (!(whole > -9.0e18 && whole < 9.0e18)) return false;
  index = p + static_cast<int64_t>(whole);
  if (index == -1 && truncate && whole != o) index = 0;
  return index >= 0 && index < extent;
}
