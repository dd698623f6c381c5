#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "field/grid.h"
#include "field/plume.h"
#include "field/transform_splat.h"

namespace {

const ProgressOutput kSilent{[] { return 0; }, [](std::string_view) {}};

Grid HeightsWhere(const std::function<double(int x, int y)>& height) {
  Grid grid = MakeGrid(kFieldSide, kFieldSide);
  for (int x = 0; x < kFieldSide; ++x) {
    for (int y = 0; y < kFieldSide; ++y) grid.at(x, y) = height(x, y);
  }
  return grid;
}

// Heights in −1…1 (or one sign only) on about `density` of the cells, zero elsewhere.
Grid RandomHeights(unsigned seed, double density, int sign) {
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  return HeightsWhere([&](int, int) {
    if (unit(random) >= density) return 0.0;
    const double v = unit(random) * 2.0 - 1.0;
    return sign == 0 ? v : sign * std::fabs(v);
  });
}

Grid SingleCell(int cx, int cy, double v) {
  return HeightsWhere([&](int x, int y) { return x == cx && y == cy ? v : 0.0; });
}

TEST(KernelWindow, HoldsTheWholeKernelsValuesAndGivesTheSameSums) {
  const Grid sparse = RandomHeights(7, 0.0004, 0);  // ~100 sources: the whole kernel is affordable
  KernelState state;
  Grid whole_sum = MakeGrid(kFieldSide, kFieldSide), window_sum = MakeGrid(kFieldSide, kFieldSide);
  for (int pass = 0; pass <= 11; ++pass) {
    SCOPED_TRACE(pass);
    Grid kernel = MakeGrid(KernelColumns(state), KernelRows(state));
    BuildPlumeKernel(state, kernel);
    const KernelWindow window = BuildKernelWindow(state);
    const KernelSpan span = ReachableKernelCells(state);
    ASSERT_EQ(span.x0, window.x0);
    ASSERT_EQ(span.columns, window.values.width);
    ASSERT_EQ(span.rows, window.values.height);
    for (int64_t i = 0; i < window.values.width; ++i) {
      for (int64_t y = 0; y < window.values.height; ++y) {
        ASSERT_EQ(window.values.at(i, y), kernel.at(window.x0 + i, y));
      }
    }
    SplatField(sparse, kernel, state, whole_sum, kSilent);
    SplatFieldWindow(sparse, window, state, window_sum, kSilent);
    ASSERT_EQ(whole_sum.cells, window_sum.cells);  // bit for bit: cells outside only get dropped

    // The picture of the kernel: its visible corner, normalised as the whole kernel is.
    const auto shown = MakeKernelImage(state);
    auto whole = CreateBlankImage(static_cast<int>(kernel.width), static_cast<int>(kernel.height));
    GridToImage(kernel, *whole, true);
    ASSERT_EQ(shown->frame.width, std::min<int64_t>(kernel.width, kFieldSide));
    ASSERT_EQ(shown->frame.height, std::min<int64_t>(kernel.height, kFieldSide));
    for (int y = 0; y < shown->frame.height; ++y) {
      for (int x = 0; x < shown->frame.width; ++x) {
        ASSERT_EQ(ReadPixel(shown->frame, x, y), ReadPixel(whole->frame, x, y)) << x << ", " << y;
      }
    }
    GrowKernelState(state);
  }
}

struct FieldCase {
  std::string name;
  Grid heights;
  int passes;
};

// The transform form after each pass, against the direct sums: within 1e-12 of the maximum,
// never negative, and exactly zero wherever the direct form left zero.
void ExpectTransformMatchesDirect(const FieldCase& c) {
  SCOPED_TRACE(c.name);
  auto splatter = MakeTransformSplatter(c.heights);
  KernelState state;
  Grid direct = MakeGrid(kFieldSide, kFieldSide), transform = MakeGrid(kFieldSide, kFieldSide);
  for (int pass = 0; pass < c.passes; ++pass) {
    SCOPED_TRACE("pass " + std::to_string(pass));
    CentreKernel(state);
    SplatFieldWindow(c.heights, BuildKernelWindow(state), state, direct, kSilent);
    SplatFieldByTransform(*splatter, state, transform);
    double high = 0.0, worst = 0.0;
    for (double v : direct.cells) high = std::max(high, v);
    for (size_t i = 0; i < direct.cells.size(); ++i) {
      ASSERT_GE(transform.cells[i], 0.0) << "cell " << i;
      if (direct.cells[i] == 0.0) {
        ASSERT_EQ(transform.cells[i], 0.0) << "cell " << i;
      }
      worst = std::max(worst, std::fabs(transform.cells[i] - direct.cells[i]));
    }
    ASSERT_LE(worst, 1e-12 * high);
    GrowKernelState(state);
  }
}

TEST(SplatFieldByTransform, MatchesTheDirectSumsOnDenseMaps) {
  const std::vector<FieldCase> cases = {
      {"random, both signs", RandomHeights(1, 1.0, 0), 7},
      {"random, positive only", RandomHeights(2, 1.0, 1), 5},
      {"random, negative only", RandomHeights(3, 1.0, -1), 5},
      {"uniform white", HeightsWhere([](int, int) { return 1.0; }), 5},
      {"smooth terrain",
       HeightsWhere([](int x, int y) { return std::sin(x * 0.031) * std::cos(y * 0.017 + 1.0); }),
       5},
  };
  for (const FieldCase& c : cases) ExpectTransformMatchesDirect(c);
}

TEST(SplatFieldByTransform, MatchesTheDirectSumsAtEveryDepthOnSparseMaps) {
  // A single cell near every border and corner exercises the fold onto row and column 0 and the
  // targets dropped past 511; sparse maps keep the direct form affordable down to pass 40.
  std::vector<FieldCase> cases;
  for (int x : {0, 255, 511}) {
    for (int y : {0, 255, 511}) {
      if (x == 255 && y == 255) continue;
      for (double v : {0.7, -0.7}) {
        cases.push_back(
            {"cell (" + std::to_string(x) + ", " + std::to_string(y) + ") = " + std::to_string(v),
             SingleCell(x, y, v), 11});
      }
    }
  }
  cases.push_back({"sparse random", RandomHeights(4, 0.0001, 0), 41});
  cases.push_back({"centre cell, deep", SingleCell(256, 256, -1.0), 41});
  for (const FieldCase& c : cases) ExpectTransformMatchesDirect(c);
}

TEST(SplatFieldAuto, IsTheDirectFormForTinyKernelsAndTheTransformBeyond) {
  const Grid heights = RandomHeights(5, 1.0, 0);
  const int64_t sources = CountSources(heights);
  KernelState state;
  std::vector<SplatMethod> methods;
  for (int pass = 0; pass < 6; ++pass) {
    CentreKernel(state);
    methods.push_back(ChooseSplatMethod(sources, ReachableKernelCells(state)));
    GrowKernelState(state);
  }
  EXPECT_EQ(methods.front(), SplatMethod::kDirect);
  EXPECT_EQ(methods.back(), SplatMethod::kTransform);
  // A map with a single source keeps the direct form even for large kernels.
  EXPECT_EQ(ChooseSplatMethod(CountSources(SingleCell(10, 10, 1.0)), ReachableKernelCells(state)),
            SplatMethod::kDirect);
}

TEST(DeepPasses, StayBoundedAndDefinedAtAnyPassNumber) {
  const Grid heights = RandomHeights(6, 1.0, 0);
  TransformSplatterPtr splatter;
  Grid accumulator = MakeGrid(kFieldSide, kFieldSide);
  KernelState state;
  for (int pass = 0; pass <= 1300; ++pass) {
    SCOPED_TRACE(pass);
    CentreKernel(state);
    const KernelSpan span = ReachableKernelCells(state);
    ASSERT_LE(span.columns, 1027);
    ASSERT_LE(span.rows, 513);
    if (pass == 31 || pass == 40 || pass == 64 || pass == 100 || pass == 1300) {
      const auto image = MakeKernelImage(state);
      ASSERT_LE(image->frame.width, kFieldSide);
      ASSERT_LE(image->frame.height, kFieldSide);
      SplatFieldAuto(splatter, heights, state, accumulator, kSilent);
      for (double v : accumulator.cells) ASSERT_TRUE(std::isfinite(v) && v >= 0.0);
    }
    GrowKernelState(state);
  }
  EXPECT_EQ(KernelRows(state), INT64_MAX);  // 2^1301 saturates instead of overflowing
}

}  // namespace
