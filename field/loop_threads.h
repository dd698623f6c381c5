// The threads that share the loops around the transforms: filling grids, pointwise products and
// read-outs. Kept for the whole run, since starting a thread for every loop would cost a tenth of
// a millisecond a pass.
#pragma once

#include <cstdint>
#include <functional>

using ParallelBody = std::function<void(int64_t begin, int64_t end)>;

// Runs body(begin, end) over [begin, end) in `parts` contiguous pieces at once, one of them on this
// thread; the pieces must not share what they write. Where no thread can be had, the rest runs
// here too.
void InParallel(int64_t begin, int64_t end, int parts, const ParallelBody& body);
