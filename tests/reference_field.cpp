/*
 * Computes reference fields by adding every kernel cell directly. BuildPlumeKernel fills a kernel
 * grid for one pass. SplatPoint adds that kernel, turned 45°, from one source cell, and SplatField
 * does this for every source cell. CompensatedPasses repeats the splat over several passes with
 * compensated sums, visiting only the kernel columns that can land in the field. DirectedPasses
 * turns the kernel by each bearing instead and averages the per-bearing fields by weight.
 */
#include "tests/reference_field.h"

#include <algorithm>
#include <cmath>
#include <vector>

void BuildPlumeKernel(KernelState& state, Grid& kernel) {
  // CentreKernel runs before the kernel's size is read and its cells are filled. The kernel grid
  // must already be at least KernelColumns × KernelRows.
  CentreKernel(state);
  const int64_t columns = KernelColumns(state), rows = KernelRows(state);
  for (int64_t y = 0; y < rows; ++y) {
    for (int64_t x = 0; x < columns; ++x) kernel.at(x, y) = PlumeKernelValue(state, x, y);
  }
}

namespace {

// Under kDrop a target of −0.5 floors to −1 and falls outside the field. Otherwise it truncates
// toward zero, to 0, so offsets just before the first row or column fold onto it.
int64_t TargetCell(double t, EdgeRule edges) {
  return TruncateToInt64(edges == EdgeRule::kDrop ? std::floor(t) : t);
}

}  // namespace

void SplatPoint(Grid& accumulator, const Grid& kernel, const KernelState& state, int64_t px,
                int64_t py, double v, EdgeRule edges) {
  // Zero and NaN heights add nothing. The sign s turns the kernel to the opposite side, and only
  // positive heights are scaled by kPositiveWeight.
  if (v == 0.0 || std::isnan(v)) return;
  const int64_t s = v > 0.0 ? 1 : -1;
  const double w = v > 0.0 ? kPositiveWeight * std::fabs(v) : std::fabs(v);
  for (int64_t ky = 0; ky < KernelRows(state); ++ky) {
    for (int64_t kx = 0; kx < KernelColumns(state); ++kx) {
      const double u = static_cast<double>(kx) - state.kernel_centre_x;
      // The 45° turn moves a target (u + ky)·s along x and (ky − u)·s along y. For example, u = 2,
      // ky = 3 and s = 1 give (+5, +1) from the source.
      const int64_t tx = TargetCell(
          static_cast<double>(px) + (u + static_cast<double>(ky)) * static_cast<double>(s), edges);
      const int64_t ty = TargetCell(
          static_cast<double>(py) + (static_cast<double>(ky) - u) * static_cast<double>(s), edges);
      if (0 <= tx && tx < accumulator.width && 0 <= ty && ty < accumulator.height) {
        accumulator.at(tx, ty) = accumulator.at(tx, ty) + kernel.at(kx, ky) * w;
      }
    }
  }
}

void SplatField(const Grid& heights, const Grid& kernel, const KernelState& state,
                Grid& accumulator, EdgeRule edges) {
  for (int64_t y = 0; y < heights.height; ++y) {
    for (int64_t x = 0; x < heights.width; ++x) {
      SplatPoint(accumulator, kernel, state, x, y, heights.at(x, y), edges);
    }
  }
}

Grid CompensatedPasses(const Grid& heights, int passes, EdgeRule edges) {
  const FieldSize size = SizeOf(heights);
  Grid sum = MakeGrid(size.width, size.height), error = MakeGrid(size.width, size.height);
  auto add = [&](int64_t x, int64_t y, double value) {
    double& s = sum.at(x, y);
    const double t = s + value;
    // The low bits that t loses are recovered from the smaller of s and value in magnitude. They
    // build up in error and are added to sum only at the end.
    error.at(x, y) += std::fabs(s) >= std::fabs(value) ? (s - t) + value : (value - t) + s;
    s = t;
  };
  for (int pass = 0; pass < passes; ++pass) {
    const KernelState state = KernelStateForPass(pass);
    const ReachableKernel kernel = BuildReachableKernel(state, size);
    const double c = state.kernel_centre_x;
    // Past pass 65 the columns near the centre are no longer distinct doubles: the bounds below
    // are then as coarse as the doubles' spacing there.
    const int64_t slack = 1 + TruncateToInt64(std::ceil(std::nextafter(c, HUGE_VAL) - c));
    for (int64_t y = 0; y < size.height; ++y) {
      for (int64_t x = 0; x < size.width; ++x) {
        const double v = heights.at(x, y);
        if (v == 0.0 || std::isnan(v)) continue;
        const double s = v > 0.0 ? 1.0 : -1.0;
        const double w = v > 0.0 ? kPositiveWeight * std::fabs(v) : std::fabs(v);
        for (int64_t ky = 0; ky < kernel.values.height; ++ky) {
          // The columns whose target can lie in (−1, W) × (−1, H): along x, u + ky within
          // (−1 − x, W − x) for s = 1 and within (x − W, x + 1) for s = −1; along y, ky − u
          // within (−1 − y, H − y) and (y − H, y + 1) alike, with some slack either side.
          const double k = static_cast<double>(ky);
          const double width = static_cast<double>(size.width);
          const double height = static_cast<double>(size.height);
          // Each axis gives an interval for u. The lower bound is the larger of the two lows and
          // the upper bound the smaller of the two highs.
          const double low =
              std::max(s > 0 ? -1.0 - x - k : x - width - k, s > 0 ? k - height + y : k - 1.0 - y);
          const double high =
              std::min(s > 0 ? width - x - k : x + 1.0 - k, s > 0 ? k + 1.0 + y : k + height - y);
          // The bounds are widened by slack, then clamped to the stored columns x0 … x0 + width −
          // 1. Column kx is read at kx − x0.
          const int64_t first =
              std::max<int64_t>(kernel.x0, TruncateToInt64(std::floor(c + low)) - slack);
          const int64_t last = std::min<int64_t>(kernel.x0 + kernel.values.width - 1,
                                                 TruncateToInt64(std::ceil(c + high)) + slack);
          // The range only skips columns that cannot land in the field. The test below still
          // decides each target.
          for (int64_t kx = first; kx <= last; ++kx) {
            const double u = static_cast<double>(kx) - c;
            const double tx = static_cast<double>(x) + (u + k) * s;
            const double ty = static_cast<double>(y) + (k - u) * s;
            const int64_t cx = TargetCell(tx, edges), cy = TargetCell(ty, edges);
            if (0 <= cx && cx < size.width && 0 <= cy && cy < size.height) {
              add(cx, cy, kernel.values.at(kx - kernel.x0, ky) * w);
            }
          }
        }
      }
    }
  }
  for (size_t i = 0; i < sum.cells.size(); ++i) sum.cells[i] += error.cells[i];
  return sum;
}

namespace {

struct Axis {
  double a, b;
};

Axis AxisToward(double bearing) {
  // Normalised to [0, 360). A tiny negative bearing plus 360 can round to exactly 360, hence the
  // second correction.
  double beta = std::fmod(bearing, 360.0);
  if (beta < 0.0) beta += 360.0;
  if (beta >= 360.0) beta -= 360.0;
  const double r = M_SQRT2;
  // Multiples of 45° get exact axes, so cos and sin rounding cannot move the floors in Target.
  // Every axis has length √2.
  if (beta == 0.0) return {0.0, -r};
  if (beta == 45.0) return {1.0, -1.0};
  if (beta == 90.0) return {r, 0.0};
  if (beta == 135.0) return {1.0, 1.0};
  if (beta == 180.0) return {0.0, r};
  if (beta == 225.0) return {-1.0, 1.0};
  if (beta == 270.0) return {-r, 0.0};
  if (beta == 315.0) return {-1.0, -1.0};
  const double t = (beta - 90.0) * (M_PI / 180.0);
  return {r * std::cos(t), r * std::sin(t)};
}

// The target index along one axis, or −2 for none.
int64_t Target(int64_t p, double offset, int64_t extent, EdgeRule edges) {
  // For example, p = 0 and offset −0.3 give t = −1. Under kTruncate this becomes 0, as truncation
  // toward zero would give. Any other out-of-range t becomes −2, which callers reject with ≥ 0.
  const double whole = std::floor(offset);
  int64_t t = p + static_cast<int64_t>(whole);
  if (t == -1 && edges == EdgeRule::kTruncate && whole != offset) t = 0;
  return t >= 0 && t < extent ? t : -2;
}

}  // namespace

Grid DirectedPasses(const Grid& heights, int passes, const std::vector<double>& bearings,
                    const std::vector<double>& weights, EdgeRule edges) {
  Grid mean = MakeGrid(heights.width, heights.height);
  double total = 0.0;
  // The weights' total divides the weighted sum of the fields at the end.
  for (double w : weights) total += w;
  for (size_t i = 0; i < bearings.size(); ++i) {
    const Axis e = AxisToward(bearings[i]);
    Grid field = MakeGrid(heights.width, heights.height);
    for (int pass = 0; pass < passes; ++pass) {
      KernelState state = KernelStateForPass(pass);
      Grid kernel = MakeGrid(KernelColumns(state), KernelRows(state));
      BuildPlumeKernel(state, kernel);
      for (int64_t py = 0; py < heights.height; ++py) {
        for (int64_t px = 0; px < heights.width; ++px) {
          const double v = heights.at(px, py);
          if (v == 0.0 || std::isnan(v)) continue;
          const double s = v > 0.0 ? 1.0 : -1.0;
          // For a negative v, −v equals |v|.
          const double w = v > 0.0 ? kPositiveWeight * v : -v;
          for (int64_t ky = 0; ky < kernel.height; ++ky) {
            for (int64_t kx = 0; kx < kernel.width; ++kx) {
              const double u = static_cast<double>(kx) - state.kernel_centre_x;
              const double k = static_cast<double>(ky);
              const int64_t tx = Target(px, (u * e.b + k * e.a) * s, heights.width, edges);
              const int64_t ty = Target(py, (k * e.b - u * e.a) * s, heights.height, edges);
              if (tx >= 0 && ty >= 0) field.at(tx, ty) += kernel.at(kx, ky) * w;
            }
          }
        }
      }
    }
    // weights is indexed by bearing, so it needs an entry for every bearing.
    for (size_t c = 0; c < mean.cells.size(); ++c) mean.cells[c] += weights[i] * field.cells[c];
  }
  for (double& v : mean.cells) v /= total;
  return mean;
}
