// A raster's field in blocks, for fields larger than the memory a run may have: each block's
// passes run on the block and the border their kernels reach from (overlap-save), its heights read
// through GDAL's windows, and its cells written into the output as the writer asks for its rows.
// The cells of a block are those of the whole field: what looks at the whole field (the elevations'
// range, the norms the round-off cut is measured against, the range of the output's levels) is
// found over every block first.
#pragma once

#include <cstdint>
#include <string>

#include "field/plume.h"
#include "field/transform_splat.h"

// How a field is cut: blocks of side × side cells (the last ones along each axis shorter), each
// run on the window of the block and `border` cells around it, clipped to the field and of one
// size for every block (moved inward at the field's edges), so that their summed kernels are one.
struct BlockPlan {
  FieldSize field;
  int64_t side = 0;
  int64_t border = 0;  // the farthest offset a kernel cell of the passes lands at, and one more
  FieldSize window;
  int64_t across = 0, down = 0;
  int64_t count() const { return across * down; }
};

// The border follows the reach of the passes along every direction of the wind.
BlockPlan PlanBlocks(FieldSize field, int64_t passes, int64_t side, const Wind& wind = {});

// Whether the plan's window is smaller than the field: otherwise blocks are the whole field.
bool CutsTheField(const BlockPlan& plan);

// The bytes a blocked run of the plan takes beside what the process holds: one window's field and
// its passes (MapFieldBytes), the heights read for it, and the row of blocks the output is written
// from.
double BlockRunBytes(const BlockPlan& plan, int64_t passes, Precision precision, int threads,
                     const Wind& wind = {});

// The largest side of blocks (a multiple of 256, the output's tiles) whose run takes no more than
// `available` bytes and cuts the field; 0 when no side does (the passes reach too far for any).
int64_t BlockSideThatFits(FieldSize field, int64_t passes, Precision precision, int threads,
                          double available, const Wind& wind = {});
