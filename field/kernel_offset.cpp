#include "field/kernel_offset.h"

Direction DirectionToward(double bearing) {
  double turned = std::fmod(bearing, 360.0);
  if (turned < 0.0) turned += 360.0;
  if (turned >= 360.0) turned -= 360.0;  // a tiny negative bearing lifted onto 360
  static const Direction kEighths[8] = {{0.0, -M_SQRT2}, {1.0, -1.0},    {M_SQRT2, 0.0},
                                        {1.0, 1.0},      {0.0, M_SQRT2}, {-1.0, 1.0},
                                        {-M_SQRT2, 0.0}, {-1.0, -1.0}};
  const double eighth = turned / 45.0;
  if (eighth == std::floor(eighth)) return kEighths[static_cast<int>(eighth)];
  const double t = (turned - 90.0) * (M_PI / 180.0);
  return {M_SQRT2 * std::cos(t), M_SQRT2 * std::sin(t)};
}
