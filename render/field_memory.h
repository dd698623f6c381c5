// Whether a map's field fits in the memory this process can have, worked out before any work so
// that a field too large for the machine is refused with what it would need, not half-way through.
#pragma once

#include <cstdint>
#include <string>

#include "field/field_memory.h"
#include "field/plume.h"
#include "field/transform_splat.h"

// The bytes a map's field takes on one process: what passes 0 … count − 1 in the wind take on
// `threads` threads (FieldPassBytes, on the grid of their reach, or on `grid` where its periods
// are set: the grid the caller fixes, a block's), the accumulator of pictures held back with
// `each`, and a bit a cell for the cells without data.
double MapFieldBytes(FieldSize size, int64_t count, bool each, Precision precision, int threads,
                     const Wind& wind = {}, const TransformShape& grid = {});

// Empty when the field fits (MapFieldBytes and `held_bytes` the caller keeps beside it), else the
// reason.
std::string CheckFieldFits(FieldSize size, int64_t count, bool each, double held_bytes = 0.0,
                           Precision precision = Precision::kDouble,
                           int threads = DefaultTransformThreads(), const Wind& wind = {});
