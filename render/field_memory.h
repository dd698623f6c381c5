// Whether a field fits in the memory this process can have, worked out before any work so that a
// field too large for the machine is refused with what it would need, not half-way through.
#pragma once

#include <cstdint>
#include <string>

#include "field/field_memory.h"
#include "field/plume.h"
#include "field/transform_splat.h"

// Empty when the field fits, else the reason: what its passes take on `threads` threads
// (FieldPassBytes), the accumulator of pictures held back with `each`, a bit a cell for the
// cells without data, and `held_bytes` the caller keeps beside them.
std::string CheckFieldFits(FieldSize size, bool each, double held_bytes = 0.0,
                           Precision precision = Precision::kDouble,
                           int threads = DefaultTransformThreads());
