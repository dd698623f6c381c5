// The accumulator the programs must reach on given heights: passes by the direct sums where they
// are affordable, else one pass at a time by the transforms the field library's own tests hold to
// the direct sums. For the tests that run the programs on maps.
#pragma once

#include "field/grid.h"

Grid ExpectedAccumulator(const Grid& heights, int passes);
