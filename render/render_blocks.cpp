#include "render/render_blocks.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "field/plume_field.h"
#include "render/field_memory.h"

namespace {

// The reach of the passes over the whole field, along both axes.
PassReach ReachOfPasses(FieldSize field, int64_t passes, const Wind& wind) {
  return PassReachOf(field, PassStates(field, passes, wind), DirectionsOf(wind));
}

BlockAxis PlanAxis(int64_t length, int64_t block, int64_t lowest, int64_t highest, bool truncate) {
  BlockAxis axis;
  axis.length = length;
  axis.block = std::clamp<int64_t>(block, 1, std::max<int64_t>(1, length));
  axis.lowest = lowest;
  axis.highest = highest;
  axis.before = std::max<int64_t>(highest, 0) + 1;
  axis.after = std::max<int64_t>(-lowest, 0);
  axis.window = std::min(length, axis.block + axis.before + axis.after);
  axis.count = (length + axis.block - 1) / axis.block;
  // The grid holds the whole window, whatever of it is left out.
  int64_t least = axis.window;
  for (int64_t i = 0; i < axis.count; ++i) {
    const BlockSpan s = SpanOfBlock(axis, i);
    const bool folds = truncate && s.first == 0;
    least = std::max(
        least, LeastPeriod({s.first_source - s.window_first, s.end_source - 1 - s.window_first,
                            s.first - s.window_first - (folds ? 1 : 0),
                            s.first + s.cells - 1 - s.window_first, lowest, highest}));
  }
  // Twice the window serves whatever the reach (TransformShapeFor).
  axis.period = std::min(SmoothLengthAtLeast(2 * axis.window), SmoothLengthAtLeast(least));
  return axis;
}

// Transform cells of a run of the plan: each block's grid, times its logarithm, as a transform
// costs.
double TransformCells(const BlockAxis& x, const BlockAxis& y) {
  const double cells = static_cast<double>(x.period) * static_cast<double>(y.period);
  return static_cast<double>(x.count * y.count) * cells * std::log2(std::max(2.0, cells));
}

// The ways to cut one axis: not at all, and for each smooth period shorter than the uncut axis's,
// the longest block whose windows' grid has that period, from blocks of 64 cells on.
std::vector<BlockAxis> WaysToCut(int64_t length, int64_t lowest, int64_t highest, bool truncate) {
  std::vector<BlockAxis> ways{PlanAxis(length, length, lowest, highest, truncate)};
  const int64_t whole = ways.front().period;
  const BlockAxis least = PlanAxis(length, 64, lowest, highest, truncate);
  for (int64_t period = least.period; period < whole; period = SmoothLengthAtLeast(period + 1)) {
    // The interior windows' grid is about their window: block + before + after.
    int64_t block = std::max<int64_t>(64, period - least.before - least.after - 2);
    BlockAxis axis = PlanAxis(length, block, lowest, highest, truncate);
    while (axis.period > period && block > 64)
      axis = PlanAxis(length, --block, lowest, highest, truncate);
    if (axis.period > period) continue;
    for (;;) {
      const BlockAxis longer = PlanAxis(length, block + 1, lowest, highest, truncate);
      if (longer.period > period || longer.count == 1) break;
      axis = longer;
      ++block;
    }
    if (axis.count > 1 && (ways.size() == 1 || ways.back().block != axis.block)) {
      ways.push_back(axis);
    }
  }
  return ways;
}

}  // namespace

BlockSpan SpanOfBlock(const BlockAxis& axis, int64_t i) {
  BlockSpan s;
  s.first = i * axis.block;
  s.cells = std::min(axis.block, axis.length - s.first);
  s.window_first = std::clamp(s.first - axis.before, int64_t{0}, axis.length - axis.window);
  s.first_source = std::max<int64_t>(0, s.first - axis.before);
  s.end_source = std::min(axis.length, s.first + s.cells + axis.after);
  return s;
}

int64_t BlockPlan::border() const {
  return std::max({x.before, x.after, y.before, y.after});
}

BlockPlan PlanBlocks(FieldSize field, int64_t passes, FieldSize block, const Wind& wind,
                     EdgeRule edges) {
  const PassReach reach = ReachOfPasses(field, passes, wind);
  const bool truncate = edges == EdgeRule::kTruncate;
  BlockPlan plan;
  plan.field = field;
  plan.x = reach.empty()
               ? PlanAxis(field.width, block.width, 0, 0, truncate)
               : PlanAxis(field.width, block.width, reach.lowest_x, reach.highest_x, truncate);
  plan.y = reach.empty()
               ? PlanAxis(field.height, block.height, 0, 0, truncate)
               : PlanAxis(field.height, block.height, reach.lowest_y, reach.highest_y, truncate);
  return plan;
}

bool CutsTheField(const BlockPlan& plan) {
  return plan.count() > 1 &&
         (plan.x.window < plan.field.width || plan.y.window < plan.field.height);
}

double BlockRunBytes(const BlockPlan& plan, int64_t passes, Precision precision, int threads,
                     const Wind& wind, double kept_bytes) {
  const double strip = static_cast<double>(plan.field.width) *
                       static_cast<double>(std::min(plan.y.block, plan.field.height));
  // The window's field on the plan's grid; its elevations as they are read (8 MiB of rows at a
  // time, GDAL's own blocks aside) and the blocks' cells kept back, a row of blocks of them.
  return MapFieldBytes(plan.window(), passes, false, precision, threads, wind, plan.grid()) +
         kept_bytes * strip + 16.0 * 1024 * 1024;
}

FieldSize BlockShapeThatFits(FieldSize field, int64_t passes, Precision precision, int threads,
                             double available, const Wind& wind, EdgeRule edges,
                             double kept_bytes) {
  const PassReach reach = ReachOfPasses(field, passes, wind);
  const bool truncate = edges == EdgeRule::kTruncate;
  const PassReach r = reach.empty() ? PassReach{0, 0, 0, 0} : reach;
  const std::vector<BlockAxis> xs = WaysToCut(field.width, r.lowest_x, r.highest_x, truncate);
  const std::vector<BlockAxis> ys = WaysToCut(field.height, r.lowest_y, r.highest_y, truncate);
  auto fits = [&](const BlockAxis& x, const BlockAxis& y) {
    BlockPlan plan;
    plan.field = field;
    plan.x = x;
    plan.y = y;
    return CutsTheField(plan) &&
           BlockRunBytes(plan, passes, precision, threads, wind, kept_bytes) <= available;
  };
  // The ways along y from the shortest period to the longest, the uncut axis last: a run's memory
  // grows with the period, so for each way along x the ways along y that fit are those before the
  // first that does not, found by bisection (the uncut pair, which cuts nothing, is last).
  std::vector<BlockAxis> ys_by_period(ys.begin() + 1, ys.end());
  ys_by_period.push_back(ys.front());
  FieldSize best{0, 0};
  double least = HUGE_VAL;
  for (const BlockAxis& x : xs) {
    int64_t low = 0, high = static_cast<int64_t>(ys_by_period.size());  // fits below `low`
    while (low < high) {
      const int64_t mid = (low + high) / 2;
      if (fits(x, ys_by_period[static_cast<size_t>(mid)])) {
        low = mid + 1;
      } else {
        high = mid;
      }
    }
    for (int64_t i = 0; i < low; ++i) {
      const BlockAxis& y = ys_by_period[static_cast<size_t>(i)];
      const double cost = TransformCells(x, y);
      if (cost < least) {
        least = cost;
        best = {x.block, y.block};
      }
    }
  }
  return best;
}

void LeaveOutWhatDoesNotReach(const BlockSpan& x, const BlockSpan& y, Grid& heights) {
  const int64_t first_y = y.first_source - y.window_first, end_y = y.end_source - y.window_first;
  for (int64_t column = 0; column < heights.width; ++column) {
    double* cells = heights.cells.data() + static_cast<size_t>(column * heights.height);
    const int64_t at = x.window_first + column;
    if (at < x.first_source || at >= x.end_source) {
      std::fill(cells, cells + heights.height, 0.0);
      continue;
    }
    std::fill(cells, cells + std::max<int64_t>(0, first_y), 0.0);
    std::fill(cells + std::min(heights.height, end_y), cells + heights.height, 0.0);
  }
}
