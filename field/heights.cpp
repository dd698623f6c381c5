#include "field/heights.h"

#include <algorithm>
#include <cmath>

double ReshapeLevel(double level) {
  return 2.0 * std::pow(level, kReshapeExponent) - 1.0;
}

double SeaLevelLevel() {
  return std::pow(0.5, 1.0 / kReshapeExponent);
}

bool ValidRange(const Grid& elevations, double& low, double& high) {
  bool any = false;
  low = high = 0.0;
  for (double z : elevations.cells) {
    if (std::isnan(z)) continue;
    if (!any || z < low) low = z;
    if (!any || z > high) high = z;
    any = true;
  }
  return any;
}

namespace {

// (z − low) / (high − low), for low < high. Elevations more than the largest double apart (a span
// from −1e308 to 1e308) are taken at half their size, which is exact, so that the span does not
// overflow into a level of 0 or NaN.
double Fraction(double z, double low, double high) {
  const double span = high - low;
  if (std::isfinite(span)) return (z - low) / span;
  return (0.5 * z - 0.5 * low) / (0.5 * high - 0.5 * low);
}

}  // namespace

double LevelOfElevation(double z, double zmin, double zmax, const ElevationRule& rule) {
  if (!rule.has_sea_level) {
    if (!(zmax > zmin)) return 0.0;
    return std::clamp(Fraction(z, zmin, zmax), 0.0, 1.0);
  }
  const double v0 = SeaLevelLevel(), sea = rule.sea_level;
  if (z == sea) return v0;
  if (z < sea) {
    if (!(sea > zmin)) return 0.0;  // the whole sea side lies below zmin
    return std::clamp(v0 * Fraction(z, zmin, sea), 0.0, v0);
  }
  if (!(zmax > sea)) return 1.0;  // the whole land side lies above zmax
  return std::clamp(v0 + (1.0 - v0) * Fraction(z, sea, zmax), v0, 1.0);
}

double HeightOfElevation(double z, double zmin, double zmax, const ElevationRule& rule) {
  if (std::isnan(z)) return z;
  if (rule.has_sea_level && z == rule.sea_level) return 0.0;
  return ReshapeLevel(LevelOfElevation(z, zmin, zmax, rule));
}

bool ElevationsToHeights(Grid& grid, const ElevationRule& rule) {
  double zmin = 0.0, zmax = 0.0;
  if (!ValidRange(grid, zmin, zmax)) return false;
  if (rule.has_range) {
    zmin = rule.low;
    zmax = rule.high;
  }
  for (double& z : grid.cells) z = HeightOfElevation(z, zmin, zmax, rule);
  return true;
}
