// The colours of a field's levels for --colour: level 0 (the lowest value) is dark blue, 255 (the
// highest) yellow, through a ramp of even lightness (viridis).
#pragma once

#include <cstdint>

extern const uint8_t kFieldRamp[256][3];  // red, green, blue of each level
