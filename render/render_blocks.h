// A raster's field in blocks, for fields larger than the memory a run may have: each block's
// passes run on the block and the border their kernels reach from (overlap-save), its heights read
// through GDAL's windows, and its cells written into the output as the writer asks for its rows.
// The cells of a block are those of the whole field: what looks at the whole field (the elevations'
// range, the norms the round-off cut is measured against, the range of the output's levels) is
// found over every block first.
#pragma once

#include <cstdint>
#include <string>

#include "field/grid.h"
#include "field/plume.h"
#include "field/transform_splat.h"

// One axis of a blocked field: blocks of `block` cells (the last one shorter), each run on a
// window of `window` cells that holds the block and the sources around it that reach it (`before`
// it and `after` it), moved inward at the field's edges so that every window is of one size and
// their summed kernels are one. Along an axis the field is not cut along, the one window is the
// field's length.
struct BlockAxis {
  int64_t length = 0;  // the field's
  int64_t block = 0;
  // A target takes sources from `before` cells before it (the reach's highest offset, and a cell
  // more, so that the row or column a window folds onto its first is never one it keeps) to
  // `after` cells after it (the reach's lowest offset, negated).
  int64_t before = 0, after = 0;
  int64_t lowest = 0, highest = 0;  // the reach's offsets along the axis
  int64_t window = 0;
  int64_t count = 0;   // blocks along the axis
  int64_t period = 0;  // of the windows' grid along the axis (LeastPeriod over every block)
};

// Block i along an axis: its cells first … first + cells − 1, the field's cell its window starts
// at, and the sources that reach its cells, first_source … end_source − 1 (the window's other
// cells are left out of its heights, so that no wrapped-around value of theirs reaches a kept
// target: the grid then needs to hold no more than the window).
struct BlockSpan {
  int64_t first = 0, cells = 0;
  int64_t window_first = 0;
  int64_t first_source = 0, end_source = 0;
};
BlockSpan SpanOfBlock(const BlockAxis& axis, int64_t i);

// How a field is cut: blocks of block.width × block.height cells.
struct BlockPlan {
  FieldSize field;
  BlockAxis x, y;
  FieldSize block() const { return {x.block, y.block}; }
  FieldSize window() const { return {x.window, y.window}; }
  // The grid every block's passes run on.
  TransformShape grid() const { return {window(), x.period, y.period}; }
  int64_t count() const { return x.count * y.count; }
  // The farthest a block's sources lie from it, for the lines that name it.
  int64_t border() const;
};

// The border follows the reach of the passes along every direction of the wind, on each side of
// each axis; a row or column −1 folds onto the field's first under `edges` truncation.
BlockPlan PlanBlocks(FieldSize field, int64_t passes, FieldSize block, const Wind& wind = {},
                     EdgeRule edges = EdgeRule::kTruncate);

// Whether the plan's window is smaller than the field: otherwise blocks are the whole field.
bool CutsTheField(const BlockPlan& plan);

// The bytes a blocked run of the plan takes beside what the process holds: one window's field and
// its passes on the plan's grid (MapFieldBytes), the heights read for it, and the row of blocks
// the output is written from (`kept_bytes` a cell: 4 for a float output, 8 for levels, whose
// second round needs the doubles).
double BlockRunBytes(const BlockPlan& plan, int64_t passes, Precision precision, int threads,
                     const Wind& wind = {}, double kept_bytes = 8.0);

// The shape of blocks that takes the fewest transform cells for the field's (the grid's cells,
// times their logarithm, over every block) among those whose run takes no more than `available`
// bytes and cuts the field: full-width strips where they fit (no border along x), else
// rectangles; {0, 0} when none does (the passes reach too far for any).
FieldSize BlockShapeThatFits(FieldSize field, int64_t passes, Precision precision, int threads,
                             double available, const Wind& wind = {},
                             EdgeRule edges = EdgeRule::kTruncate, double kept_bytes = 8.0);

// The heights of a block's window: its cells that do not reach the block set to 0 (a window of
// plan.window(), x-major, as read from the field at the span's windows).
void LeaveOutWhatDoesNotReach(const BlockSpan& x, const BlockSpan& y, Grid& heights);
