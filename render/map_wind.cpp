#include "render/map_wind.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// Metres to three figures, whole ones from 100 m.
std::string Metres(double metres) {
  char text[32];
  std::snprintf(text, sizeof text, metres >= 100.0 ? "%.0f m" : "%.3g m", metres);
  return text;
}

bool NorthUp(const GeoProfile& p) {
  const auto& g = p.geotransform;
  return !p.has_geotransform || (g[2] == 0.0 && g[4] == 0.0 && g[1] > 0.0 && g[5] < 0.0);
}

}  // namespace

double BearingOnGrid(double bearing, const GeoProfile& profile) {
  if (NorthUp(profile)) return bearing;
  const auto& g = profile.geotransform;
  if (g[2] == 0.0 && g[4] == 0.0 && g[1] > 0.0 && g[5] > 0.0) return 180.0 - bearing;
  // A column step and a row step on the ground (east, north), each made one long: the grid's
  // axes, whatever its cells measure.
  const double cx = std::hypot(g[1], g[4]), rx = std::hypot(g[2], g[5]);
  if (!(cx > 0.0) || !(rx > 0.0) || !std::isfinite(cx) || !std::isfinite(rx)) return bearing;
  const double ce = g[1] / cx, cn = g[4] / cx, re = g[2] / rx, rn = g[5] / rx;
  const double det = ce * rn - re * cn;
  if (!(std::fabs(det) > 1e-12)) return bearing;
  const double t = bearing * (M_PI / 180.0);
  const double east = std::sin(t), north = std::cos(t);
  // Columns i and rows j with i·column + j·row = (east, north).
  const double i = (east * rn - re * north) / det, j = (ce * north - east * cn) / det;
  double turned = std::atan2(i, -j) * (180.0 / M_PI);
  // Whole degrees that the arithmetic left a hair off stay whole: the rule is exact on them.
  const double whole = std::round(turned);
  if (std::fabs(turned - whole) < 1e-9) turned = whole;
  return turned;
}

Wind MapWind(const RenderOptions& options, const GeoProfile& profile) {
  std::vector<double> bearings;
  for (double b : options.bearings) bearings.push_back(BearingOnGrid(b, profile));
  return WindOf(bearings, options.weights);
}

std::string UnsquareCellsLine(const std::string& map, const GeoProfile& profile) {
  if (!profile.has_geotransform) return {};
  const GroundCell& ground = profile.ground_cell;
  const auto& g = profile.geotransform;
  const double across = ground.known ? ground.across : std::hypot(g[1], g[4]);
  const double down = ground.known ? ground.down : std::hypot(g[2], g[5]);
  if (!(std::fabs(across - down) > kSquareCellTolerance * std::max(across, down))) return {};
  char what[128];
  if (ground.known) {
    std::snprintf(what, sizeof what, "%s × %s at %.1f°%c", Metres(across).c_str(),
                  Metres(down).c_str(), std::fabs(ground.latitude),
                  ground.latitude < 0 ? 'S' : 'N');
  } else {
    std::snprintf(what, sizeof what, "%.4g × %.4g in the units of its coordinates", across, down);
  }
  return map + ": its cells are not square on the ground (a cell is " + what +
         "): the directions are taken in the grid's axes";
}
