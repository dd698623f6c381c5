/*
 * Turns bearings into the directions kernels point along and weights into shares of a wind.
 * DirectionToward reduces a bearing modulo 360 and takes the exact table entry at multiples of
 * 45°, trigonometry elsewhere. WindToward gives one bearing the whole field; WindOf merges
 * bearings equal modulo 360, drops weights that are not positive, and divides each weight by their
 * sum.
 */
#include "field/kernel_offset.h"

#include <algorithm>

Direction DirectionToward(double bearing) {
  double turned = std::fmod(bearing, 360.0);
  if (turned < 0.0) turned += 360.0;
  if (turned >= 360.0) turned -= 360.0;  // a tiny negative bearing lifted onto 360
  static const Direction kEighths[8] = {{0.0, -M_SQRT2}, {1.0, -1.0},    {M_SQRT2, 0.0},
                                        {1.0, 1.0},      {0.0, M_SQRT2}, {-1.0, 1.0},
                                        {-M_SQRT2, 0.0}, {-1.0, -1.0}};
  const double eighth = turned / 45.0;
  // A whole eighth picks the table, so 135 gives eighth 3 and exactly (1, 1), with no cosine
  // round-off.
  if (eighth == std::floor(eighth)) return kEighths[static_cast<int>(eighth)];
  const double t = (turned - 90.0) * (M_PI / 180.0);
  return {M_SQRT2 * std::cos(t), M_SQRT2 * std::sin(t)};
}

Wind WindToward(double bearing) {
  Wind wind;
  wind.directions = {{DirectionToward(bearing), 1.0, bearing}};
  return wind;
}

Wind WindOf(const std::vector<double>& bearings, const std::vector<double>& weights) {
  struct Taken {
    double turned, bearing, weight;
  };
  std::vector<Taken> taken;
  for (size_t i = 0; i < bearings.size() && i < weights.size(); ++i) {
    // The negated test also skips NaN weights.
    if (!(weights[i] > 0.0)) continue;
    double turned = std::fmod(bearings[i], 360.0);
    if (turned < 0.0) turned += 360.0;
    if (turned >= 360.0) turned -= 360.0;
    // Bearings 370 and 10 both reduce to 10 and become one direction; the first raw bearing is
    // kept.
    auto same = std::find_if(taken.begin(), taken.end(),
                             [&](const Taken& t) { return t.turned == turned; });
    if (same != taken.end()) {
      same->weight += weights[i];
    } else {
      taken.push_back({turned, bearings[i], weights[i]});
    }
  }
  double total = 0.0;
  for (const Taken& t : taken) total += t.weight;
  Wind wind;
  wind.directions.clear();
  for (const Taken& t : taken) {
    // A single direction keeps a share of exactly 1: its field alone, bit for bit.
    const double share = taken.size() == 1 ? 1.0 : t.weight / total;
    wind.directions.push_back({DirectionToward(t.bearing), share, t.bearing});
  }
  return wind;
}
