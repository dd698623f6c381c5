#include "render/render_blocks.h"

#include <algorithm>

#include "field/plume_field.h"
#include "render/field_memory.h"

BlockPlan PlanBlocks(FieldSize field, int64_t passes, int64_t side, const Wind& wind) {
  BlockPlan plan;
  plan.field = field;
  plan.side = std::max<int64_t>(1, side);
  const PassReach reach = PassReachOf(field, PassStates(field, passes, wind), DirectionsOf(wind));
  // A target takes sources from `highest` cells before it to `−lowest` after it, along each axis.
  plan.border =
      reach.empty()
          ? 1
          : std::max({reach.highest_x, -reach.lowest_x, reach.highest_y, -reach.lowest_y}) + 1;
  plan.window = {std::min(field.width, plan.side + 2 * plan.border),
                 std::min(field.height, plan.side + 2 * plan.border)};
  plan.across = (field.width + plan.side - 1) / plan.side;
  plan.down = (field.height + plan.side - 1) / plan.side;
  return plan;
}

bool CutsTheField(const BlockPlan& plan) {
  return plan.count() > 1 &&
         (plan.window.width < plan.field.width || plan.window.height < plan.field.height);
}

double BlockRunBytes(const BlockPlan& plan, int64_t passes, Precision precision, int threads,
                     const Wind& wind) {
  const double strip = static_cast<double>(plan.field.width) *
                       static_cast<double>(std::min(plan.side, plan.field.height));
  // The window's field; its elevations as they are read (8 MiB of rows at a time, GDAL's own
  // blocks aside) and the blocks' cells kept back as doubles, a row of blocks of them.
  return MapFieldBytes(plan.window, passes, false, precision, threads, wind) + 8.0 * strip +
         16.0 * 1024 * 1024;
}

int64_t BlockSideThatFits(FieldSize field, int64_t passes, Precision precision, int threads,
                          double available, const Wind& wind) {
  const int64_t longest = std::max(field.width, field.height);
  int64_t best = 0;
  for (int64_t side = 256; side < longest; side += 256) {
    const BlockPlan plan = PlanBlocks(field, passes, side, wind);
    if (!CutsTheField(plan)) break;
    if (BlockRunBytes(plan, passes, precision, threads, wind) > available) break;
    best = side;
  }
  return best;
}
