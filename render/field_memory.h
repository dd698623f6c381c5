// Whether a field fits in the memory this process can have, worked out before any work so that a
// field too large for the machine is refused with what it would need, not half-way through.
#pragma once

#include <cstdint>
#include <string>

#include "field/plume.h"
#include "field/transform_splat.h"

// The machine's memory (8 GiB where it cannot be told).
int64_t MachineMemory();

// The memory this process can have: the machine's, or less where a limit is set.
int64_t MemoryLimit();

// "1.5 GiB".
std::string InBinaryUnits(double bytes);

// The bytes of a field's passes: the heights and the accumulator, the transform buffers, the
// cells without data (see CheckFieldFits).
double FieldPassBytes(FieldSize size, bool each, Precision precision = Precision::kDouble);

// Empty when the field fits, else the reason: the heights and the accumulator, the transform
// buffers of its passes in their precision (two when they are summed, with the two signs' sum;
// three for one pass at a time, and the accumulator of pictures held back), a bit a cell for the
// cells without data, and `held_bytes` the caller keeps beside them.
std::string CheckFieldFits(FieldSize size, bool each, double held_bytes = 0.0,
                           Precision precision = Precision::kDouble);
