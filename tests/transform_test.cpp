// The transform forms of a pass (one pass at a time, and many passes summed) against the direct
// sums, on the window's field and on fields of other, odd and non-square sizes.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "field/grid.h"
#include "field/plume.h"
#include "field/plume_field.h"
#include "field/transform_grid.h"
#include "field/transform_splat.h"
#include "maps/field_pictures.h"
#include "render/render_blocks.h"
#include "tests/reference_field.h"

namespace {

const ProgressOutput kSilent;

Grid HeightsWhere(FieldSize size, const std::function<double(int64_t x, int64_t y)>& height) {
  Grid grid = MakeGrid(size.width, size.height);
  for (int64_t x = 0; x < size.width; ++x) {
    for (int64_t y = 0; y < size.height; ++y) grid.at(x, y) = height(x, y);
  }
  return grid;
}

// Heights in −1…1 (or one sign only) on about `density` of the cells, zero elsewhere.
Grid RandomHeights(unsigned seed, double density, int sign, FieldSize size = {}) {
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  return HeightsWhere(size, [&](int64_t, int64_t) {
    if (unit(random) >= density) return 0.0;
    const double v = unit(random) * 2.0 - 1.0;
    return sign == 0 ? v : sign * std::fabs(v);
  });
}

Grid SingleCell(int64_t cx, int64_t cy, double v, FieldSize size = {}) {
  return HeightsWhere(size, [&](int64_t x, int64_t y) { return x == cx && y == cy ? v : 0.0; });
}

std::string Describe(FieldSize size) {
  return std::to_string(size.width) + "x" + std::to_string(size.height);
}

// Within `tolerance` of the direct form's maximum (1e-12; 1e-5 for transforms in single
// precision), never negative, and exactly zero wherever the direct form left zero.
::testing::AssertionResult Agrees(const Grid& direct, const Grid& transform,
                                  double tolerance = 1e-12) {
  if (direct.cells.size() != transform.cells.size()) {
    return ::testing::AssertionFailure() << "the fields differ in size";
  }
  double high = 0.0, worst = 0.0;
  size_t worst_cell = 0;
  for (double v : direct.cells) high = std::max(high, v);
  for (size_t i = 0; i < direct.cells.size(); ++i) {
    const double d = direct.cells[i], t = transform.cells[i];
    if (!(t >= 0.0)) return ::testing::AssertionFailure() << "cell " << i << " holds " << t;
    if (d == 0.0 && t != 0.0) {
      return ::testing::AssertionFailure()
             << "cell " << i << " holds " << t << " where the direct sums leave 0";
    }
    if (std::fabs(t - d) > worst) {
      worst = std::fabs(t - d);
      worst_cell = i;
    }
  }
  if (worst > tolerance * high) {
    return ::testing::AssertionFailure()
           << "cell " << worst_cell << " is off by " << worst / high << " of the maximum " << high;
  }
  return ::testing::AssertionSuccess();
}

struct FieldCase {
  std::string name;
  Grid heights;
  int passes;
};

// The passes added into one transform, those with a whole centre apart from the others.
Grid SummedPasses(const Grid& heights, const std::vector<KernelState>& states, EdgeRule edges,
                  Precision precision = Precision::kDouble) {
  const FieldSize size = SizeOf(heights);
  Grid summed = MakeGrid(size.width, size.height);
  for (const bool whole : {false, true}) {
    std::vector<KernelState> group;
    for (const KernelState& state : states) {
      if ((state.kernel_centre_x == std::floor(state.kernel_centre_x)) == whole) {
        group.push_back(state);
      }
    }
    AddKernelSum(*SumKernelTransforms(TransformShapeFor(size), group, 2, precision), heights, edges,
                 summed, 2);
  }
  return summed;
}

// One pass at a time, after every pass; then all those passes summed in one transform, against
// the direct sums of the same passes; under both edge rules.
void ExpectTransformsMatchDirect(const FieldCase& c, Precision precision = Precision::kDouble) {
  SCOPED_TRACE(c.name + " on " + Describe(SizeOf(c.heights)));
  const double tolerance = precision == Precision::kSingle ? 1e-5 : 1e-12;
  const FieldSize size = SizeOf(c.heights);
  // Small fields on two threads: on many, such a field's passes wait mostly for the threads.
  const int threads =
      size.width * size.height >= kFieldSide * kFieldSide / 2 ? DefaultTransformThreads() : 2;
  auto spectra = MakeHeightSpectra(c.heights, threads, precision);
  for (EdgeRule edges : {EdgeRule::kTruncate, EdgeRule::kDrop}) {
    SCOPED_TRACE(edges == EdgeRule::kDrop ? "edges dropped" : "edges truncated");
    Grid direct = MakeGrid(size.width, size.height), transform = MakeGrid(size.width, size.height);
    std::vector<KernelState> states;
    for (int pass = 0; pass < c.passes; ++pass) {
      SCOPED_TRACE("pass " + std::to_string(pass));
      const KernelState state = KernelStateForPass(pass);
      SplatFieldByDirectSums(c.heights, BuildReachableKernel(state, size), state, direct, kSilent,
                             edges);
      SplatFieldByTransform(*spectra, state, edges, transform);
      ASSERT_TRUE(Agrees(direct, transform, tolerance));
      states.push_back(state);
    }
    SCOPED_TRACE("summed");
    ASSERT_TRUE(Agrees(direct, SummedPasses(c.heights, states, edges, precision), tolerance));
  }
}

TEST(Transforms, MatchTheDirectSumsOnDenseMaps) {
  const FieldSize window;
  const std::vector<FieldCase> cases = {
      {"random, both signs", RandomHeights(1, 1.0, 0), 7},
      {"random, positive only", RandomHeights(2, 1.0, 1), 5},
      {"random, negative only", RandomHeights(3, 1.0, -1), 5},
      {"uniform white", HeightsWhere(window, [](int64_t, int64_t) { return 1.0; }), 5},
      {"smooth terrain",
       HeightsWhere(
           window,
           [](int64_t x, int64_t y) { return std::sin(x * 0.031) * std::cos(y * 0.017 + 1.0); }),
       5},
  };
  for (const FieldCase& c : cases) ASSERT_NO_FATAL_FAILURE(ExpectTransformsMatchDirect(c));
}

TEST(Transforms, MatchTheDirectSumsAtEveryDepthOnSparseMaps) {
  // A single cell at every corner and edge of an odd field exercises the fold onto row and column
  // 0 and the targets dropped past the far edge, at every pass down to the whole centres (66 on)
  // and past the last that reaches the field; sparse maps of the window's size keep the direct
  // form affordable.
  const FieldSize odd{41, 29};
  std::vector<FieldCase> cases;
  for (int64_t x : {int64_t{0}, odd.width / 2, odd.width - 1}) {
    for (int64_t y : {int64_t{0}, odd.height / 2, odd.height - 1}) {
      if (x == odd.width / 2 && y == odd.height / 2) continue;
      for (double v : {0.7, -0.7}) {
        cases.push_back(
            {"cell (" + std::to_string(x) + ", " + std::to_string(y) + ") = " + std::to_string(v),
             SingleCell(x, y, v, odd), 82});
      }
    }
  }
  cases.push_back({"sparse random", RandomHeights(4, 0.0001, 0), 41});
  cases.push_back({"centre cell, deep", SingleCell(256, 256, -1.0), 82});
  for (const FieldCase& c : cases) ASSERT_NO_FATAL_FAILURE(ExpectTransformsMatchDirect(c));
}

TEST(Transforms, MatchTheDirectSumsOnFieldsOfOtherSizes) {
  struct Shape {
    FieldSize size;
    double density;
    int passes;
  };
  // Odd and non-square fields, every pass to the last that reaches them (the kernel outgrows a
  // small field long before that) where the direct form stays affordable.
  const std::vector<Shape> shapes = {
      {{1, 1}, 1.0, 82},     {{2, 7}, 1.0, 82},     {{7, 2}, 1.0, 82},
      {{37, 23}, 1.0, 82},   {{1, 61}, 1.0, 82},    {{97, 131}, 0.05, 82},
      {{64, 200}, 0.02, 45}, {{200, 64}, 0.02, 45}, {{300, 17}, 0.3, 30},
  };
  unsigned seed = 10;
  for (const Shape& shape : shapes) {
    ASSERT_NO_FATAL_FAILURE(ExpectTransformsMatchDirect(
        {"random, both signs", RandomHeights(++seed, shape.density, 0, shape.size), shape.passes}));
  }
}

TEST(Transforms, InSinglePrecisionStayWithin1e5OfTheMaximum) {
  // Terrain-like and random fields, sparse cells at the corners and odd sizes: 32-bit transforms
  // keep to their bound, never go negative and leave nothing on cells no source reaches.
  const FieldSize window;
  const std::vector<FieldCase> cases = {
      {"random, both signs", RandomHeights(1, 1.0, 0), 6},
      {"smooth terrain",
       HeightsWhere(
           window,
           [](int64_t x, int64_t y) { return std::sin(x * 0.031) * std::cos(y * 0.017 + 1.0); }),
       7},
      {"corner cell", SingleCell(511, 0, 0.8), 14},
      {"corner cell", SingleCell(0, 511, -0.8), 14},
      {"sparse random", RandomHeights(4, 0.0001, 0), 41},
      {"odd field", RandomHeights(21, 1.0, 0, {37, 23}), 82},
      {"thin field", RandomHeights(22, 0.5, 0, {1, 300}), 82},
  };
  for (const FieldCase& c : cases) {
    ASSERT_NO_FATAL_FAILURE(ExpectTransformsMatchDirect(c, Precision::kSingle));
  }
}

TEST(Transforms, MatchACompensatedSumOnThinStrips) {
  // A cell of a strip takes up to thousands of terms, and the direct sums' own rounding reaches
  // 1e-13 of the maximum (at the fold cell of 1 × 2000). Held to the sums carried with their
  // rounding error, the tolerance measures the transforms, not the reference. Passes 0 to 40:
  // the 40th adds 1e-22 of what the first did, far below the last place of any cell here (the
  // deeper ones are held to the direct sums on the other shapes).
  for (const FieldSize size : {FieldSize{1, 2000}, FieldSize{2000, 1}, FieldSize{3, 1000}}) {
    SCOPED_TRACE(Describe(size));
    const Grid heights = RandomHeights(static_cast<unsigned>(size.width), 1.0, 0, size);
    const std::vector<KernelState> states = PassStates(size, 41);
    auto spectra = MakeHeightSpectra(heights, 2);
    for (EdgeRule edges : {EdgeRule::kTruncate, EdgeRule::kDrop}) {
      SCOPED_TRACE(edges == EdgeRule::kDrop ? "edges dropped" : "edges truncated");
      Grid transform = MakeGrid(size.width, size.height);
      for (size_t pass = 0; pass < states.size(); ++pass) {
        SplatFieldByTransform(*spectra, states[pass], edges, transform);
        if (pass + 1 == 12) {
          SCOPED_TRACE("12 passes");
          ASSERT_TRUE(Agrees(CompensatedPasses(heights, 12, edges), transform));
        }
      }
      const Grid exact = CompensatedPasses(heights, static_cast<int>(states.size()), edges);
      ASSERT_TRUE(Agrees(exact, transform));
      SCOPED_TRACE("summed");
      ASSERT_TRUE(Agrees(exact, SummedPasses(heights, states, edges)));
    }
  }
}

TEST(OffsetKernel, CellByCellIsTheDiagonalWalkOfTheWindowsStencil) {
  // The diagonal walk is the special case, for the window's stencil, of the fill that works out
  // every kernel cell's offset on its own: both fill the same grid to the bit, for every pass
  // (the whole centres and the columns that are no longer distinct doubles too), into all the
  // rows of the periodic grid or into a slab of them.
  using namespace transform_grid;
  for (const FieldSize size : {FieldSize{}, FieldSize{37, 23}, FieldSize{5, 90}}) {
    SCOPED_TRACE(Describe(size));
    const TransformShape shape = TransformShapeFor(size);
    const Layout layout = LayoutOf(shape);
    for (const RowSlab slab : {RowSlab{0, layout.px}, RowSlab{layout.px / 3, layout.px / 3}}) {
      const size_t reals = static_cast<size_t>(slab.rows * layout.row);
      std::vector<double> walked(reals, 1.0), cells(reals, 2.0);
      for (int pass = 0; pass <= 82; pass += size.width > 100 ? 7 : 1) {
        SCOPED_TRACE("pass " + std::to_string(pass) + ", rows from " + std::to_string(slab.first));
        const KernelState state = KernelStateForPass(pass);
        const double walked_squares = AddOffsetKernel(shape, layout, state, kTowardLowerRight, 1,
                                                      slab, walked.data(), 3, true);
        const double cell_squares =
            AddOffsetKernel(shape, layout, state, kTowardLowerRight, 1, slab, cells.data(), 3, true,
                            KernelFill::kCellByCell);
        ASSERT_TRUE(walked == cells);
        ASSERT_NEAR(cell_squares, walked_squares, 1e-12 * walked_squares);
      }
    }
  }
}

TEST(RunFieldPasses, SummedIntoAnAccumulatorThatHoldsNothingAreTheCellsAddedToOneThatHolds) {
  // A fresh accumulator takes the two signs' sums in its own cells; one that holds anything (here
  // −0.0 everywhere, which adds nothing) is added to from a buffer beside it. Every cell is the
  // same, on the diagonals, off them and at the fold of both edge rules.
  const Grid heights = RandomHeights(5, 0.4, 0, {83, 59});
  SplatCosts dear_direct;
  dear_direct.direct_step = dear_direct.direct_step_large = 1.0;
  for (const Wind& wind : {Wind{}, WindToward(80.0), WindOf({20.0, 100.0}, {1.0, 2.0})}) {
    for (const EdgeRule edges : {EdgeRule::kTruncate, EdgeRule::kDrop}) {
      SCOPED_TRACE(std::to_string(wind.directions.front().bearing) +
                   (edges == EdgeRule::kDrop ? "°, dropped" : "°, folded"));
      auto run = [&](double held) {
        PlumeField field = MakePlumeField(heights, dear_direct, 2, wind);
        field.edges = edges;
        std::fill(field.accumulator.cells.begin(), field.accumulator.cells.end(), held);
        RunFieldPasses(field, 9, false, nullptr);
        return field.accumulator;
      };
      const Grid fresh = run(0.0), held = run(-0.0);
      ASSERT_EQ(fresh.cells.size(), held.cells.size());
      int64_t differing = 0, reached = 0;
      for (size_t i = 0; i < fresh.cells.size(); ++i) {
        differing += fresh.cells[i] != held.cells[i];
        reached += fresh.cells[i] != 0.0;
      }
      EXPECT_EQ(differing, 0);
      EXPECT_GT(reached, 0);
    }
  }
}

TEST(OffsetKernel, AWindsKernelsInOneSweepAreTheirFillsOneAfterAnother) {
  // A wind's kernels added in one sweep over the rows, in blocks on several threads, fill the grid
  // to the bit as the same kernels added one after another on one thread, in the order given,
  // for either sign and edge box, into all the rows or a slab that starts past the wrap of the
  // offsets; and they gather the same squares and the same whole cells.
  using namespace transform_grid;
  const std::vector<double> bearings = {0, 37.5, 90, 135, 200, 270, 315};
  for (const FieldSize size : {FieldSize{37, 23}, FieldSize{5, 90}}) {
    SCOPED_TRACE(Describe(size));
    const TransformShape shape = TransformShapeFor(size);
    const Layout layout = LayoutOf(shape);
    for (const RowSlab slab : {RowSlab{0, layout.px}, RowSlab{layout.px / 3, layout.px / 2}}) {
      const size_t reals = static_cast<size_t>(slab.rows * layout.row);
      for (const int pass : {0, 3, 6, 9, 70}) {
        for (const int sign : {1, -1}) {
          SCOPED_TRACE("pass " + std::to_string(pass) + ", sign " + std::to_string(sign) +
                       ", rows from " + std::to_string(slab.first));
          const KernelState state = KernelStateForPass(pass);
          std::vector<PreparedKernel> kernels;
          std::vector<double> alone(reals, 0.0), swept(reals, 3.0);
          std::vector<double> alone_squares;
          WholeCells alone_whole, swept_whole;
          for (const double bearing : bearings) {
            const Direction direction = DirectionToward(bearing);
            const double share = 1.0 / (1.0 + bearing);
            kernels.push_back(
                PrepareKernel(shape, state, direction, sign, KernelFill::kFastest, share));
            alone_squares.push_back(AddOffsetKernel(shape, layout, state, direction, sign, slab,
                                                    alone.data(), 1, false, KernelFill::kFastest,
                                                    share, &alone_whole));
          }
          const std::vector<double> swept_squares =
              AddKernelsByRows(layout, kernels, slab, swept.data(), 5, true, &swept_whole);
          ASSERT_TRUE(alone == swept);
          ASSERT_EQ(swept_squares.size(), alone_squares.size());
          for (size_t i = 0; i < alone_squares.size(); ++i) {
            EXPECT_NEAR(swept_squares[i], alone_squares[i], 1e-12 * alone_squares[i]) << i;
          }
          ASSERT_EQ(swept_whole.cells.size(), alone_whole.cells.size());
          double alone_sum = 0.0, swept_sum = 0.0;
          for (const WholeCell& c : alone_whole.cells) alone_sum += c.k * (c.dx + 3 * c.dy);
          for (const WholeCell& c : swept_whole.cells) swept_sum += c.k * (c.dx + 3 * c.dy);
          EXPECT_NEAR(swept_sum, alone_sum, 1e-12 * (1.0 + std::fabs(alone_sum)));
        }
      }
    }
  }
}

TEST(RunFieldPasses, HeightsOfAnySizeGiveTheirFieldOrSayItPassesTheDoubles) {
  // The field is linear in the heights: heights times s give the field times s, whatever s (the
  // squares of heights of 1e154 and the weights of heights near the largest double pass it), in
  // every form and either precision. A field that itself passes the largest double is refused.
  const Grid heights = RandomHeights(3, 0.3, 0, {61, 47});
  SplatCosts dear_direct;
  dear_direct.direct_step = dear_direct.direct_step_large = 1.0;
  for (const bool each : {false, true}) {
    for (const Precision precision : {Precision::kDouble, Precision::kSingle}) {
      for (const SplatCosts& costs : {SplatCosts{}, dear_direct}) {
        SCOPED_TRACE(std::string(each ? "one pass at a time" : "summed") +
                     (precision == Precision::kSingle ? ", single" : ", double") +
                     (costs.direct_step == 1.0 ? ", by transforms" : ", either form"));
        auto run = [&](const Grid& given, double scale) {
          Grid scaled = given;
          for (double& v : scaled.cells) v *= scale;
          PlumeField field = MakePlumeField(std::move(scaled), costs, 2);
          field.precision = precision;
          RunFieldPasses(field, 12, each, nullptr);
          for (double& v : field.accumulator.cells) v /= scale;
          return field.accumulator;
        };
        const Grid field = run(heights, 1.0);
        for (const double scale : {1e154, 1e250, 1e306, 1e-160, 1e-300}) {
          SCOPED_TRACE(scale);
          ASSERT_TRUE(
              Agrees(field, run(heights, scale), precision == Precision::kSingle ? 1e-5 : 1e-12));
        }
        // Uniform land's field reaches 1.17 times its heights here.
        const Grid land = HeightsWhere(SizeOf(heights), [](int64_t, int64_t) { return 1.0; });
        EXPECT_THROW(run(land, 1.7e308), FieldOutOfRange);
      }
    }
  }
}

TEST(RunFieldPasses, AStopAskedWithinAStepEndsTheRunBeforeTheStepEnds) {
  // The observer is asked between the transforms and kernel fills too, at the share its step
  // began with: a stop asked during the first step (the summed kernels' sum, or the first pass
  // with the heights' spectra) ends the run there, and nothing more is asked.
  SplatCosts dear_direct;
  dear_direct.direct_step = dear_direct.direct_step_large = 1.0;
  for (const bool each : {false, true}) {
    SCOPED_TRACE(each ? "one pass at a time" : "summed");
    PlumeField field = MakePlumeField(RandomHeights(4, 0.5, 0, {61, 47}), dear_direct, 2);
    std::vector<double> shares;
    PassObserver observer;
    observer.step = [&](double done) {
      shares.push_back(done);
      return shares.size() < 3;
    };
    EXPECT_THROW(RunFieldPasses(field, 12, each, nullptr, observer), RunStopped);
    EXPECT_EQ(shares, std::vector<double>(3, 0.0));
  }
}

TEST(TransformShape, IsEvenSmoothAndAtLeastTwiceTheField) {
  struct Case {
    int64_t n, smooth;
  };
  for (const Case& c : std::vector<Case>{
           {1, 2}, {2, 2}, {3, 4}, {11, 12}, {1024, 1024}, {1026, 1050}, {7202, 7290}}) {
    EXPECT_EQ(SmoothLengthAtLeast(c.n), c.smooth) << c.n;
  }
  const TransformShape shape = TransformShapeFor({3601, 512});
  EXPECT_EQ(shape.period_x, 7290);
  EXPECT_EQ(shape.period_y, 1024);
}

// The grid of the passes' reach against the grid of twice the field: the same values but for
// round-off and the same exact zeros, one pass at a time and summed, under both edge rules, at
// depths whose reach is below the field's size and beyond it; never a larger grid.
TEST(TransformShape, FollowsThePassesReachWithTheValuesOfTwiceTheField) {
  struct Case {
    std::string name;
    Grid heights;
  };
  const std::vector<Case> cases = {
      {"dense", RandomHeights(31, 1.0, 0, {97, 61})},
      {"sparse, tall", RandomHeights(32, 0.02, 0, {23, 131})},
      {"corners", HeightsWhere({89, 71},
                               [](int64_t x, int64_t y) {
                                 return (x == 0 || x == 88) && (y == 0 || y == 70)
                                            ? (x == 0 ? 0.8 : -0.6)
                                            : 0.0;
                               })},
  };
  for (const Case& c : cases) {
    const FieldSize size = SizeOf(c.heights);
    const TransformShape whole = TransformShapeFor(size);
    for (int passes : {2, 4, 6, 9}) {
      SCOPED_TRACE(c.name + ", " + std::to_string(passes) + " passes");
      const std::vector<KernelState> states = PassStates(size, passes);
      const TransformShape reach = TransformShapeFor(size, states);
      EXPECT_LE(reach.period_x, whole.period_x);
      EXPECT_LE(reach.period_y, whole.period_y);
      if (passes == 2) {
        EXPECT_LT(reach.period_x * reach.period_y, whole.period_x * whole.period_y);
      }
      auto old_spectra = MakeHeightSpectra(c.heights, whole, 2);
      auto new_spectra = MakeHeightSpectra(c.heights, reach, 2);
      for (EdgeRule edges : {EdgeRule::kTruncate, EdgeRule::kDrop}) {
        SCOPED_TRACE(edges == EdgeRule::kDrop ? "edges dropped" : "edges truncated");
        Grid old_each = MakeGrid(size.width, size.height), new_each = old_each;
        for (const KernelState& state : states) {
          SplatFieldByTransform(*old_spectra, state, edges, old_each);
          SplatFieldByTransform(*new_spectra, state, edges, new_each);
        }
        EXPECT_TRUE(Agrees(old_each, new_each));
        Grid old_sum = MakeGrid(size.width, size.height), new_sum = old_sum;
        AddKernelSum(*SumKernelTransforms(whole, states, 2), c.heights, edges, old_sum, 2);
        AddKernelSum(*SumKernelTransforms(reach, states, 2), c.heights, edges, new_sum, 2);
        EXPECT_TRUE(Agrees(old_sum, new_sum));
        EXPECT_TRUE(Agrees(old_each, new_sum));
      }
    }
  }
  // The figures of a 3601² tile: 4000² at 9 passes (7290² for twice the field).
  const TransformShape tile = TransformShapeForPasses({3601, 3601}, 9);
  EXPECT_LT(tile.period_x, 4200);
  EXPECT_EQ(tile.period_x, tile.period_y);
}

// A field in blocks as the renderer runs them: each block's window with the sources that do not
// reach its cells left out, its passes on the grid of the window alone (BlockPlan), its cells kept.
// Against the direct sums of the whole field, every cell, for every form of the passes by
// transforms, both edge rules, directions on and off the diagonals, and blocks, strips and columns
// small enough that many edges meet: within 1e-12 of the maximum, and zero exactly where the
// direct sums are.
TEST(Blocks, HoldTheWholeFieldOnTheGridsOfTheirWindows) {
  const Grid heights = RandomHeights(41, 0.02, 0, {131, 97});
  const FieldSize size = SizeOf(heights);
  struct Case {
    std::string name;
    std::vector<double> bearings, weights;
    int passes;
    FieldSize block;
  };
  const std::vector<Case> cases = {
      {"135°, blocks", {135.0}, {1.0}, 6, {13, 17}},
      {"37.5°, blocks", {37.5}, {1.0}, 5, {20, 11}},
      {"a rose, strips", {0.0, 45.0, 200.0}, {1.0, 2.0, 1.0}, 4, {131, 9}},
      {"300°, columns", {300.0}, {1.0}, 5, {8, 97}},
  };
  for (const Case& c : cases) {
    const Wind wind = WindOf(c.bearings, c.weights);
    for (EdgeRule edges : {EdgeRule::kTruncate, EdgeRule::kDrop}) {
      SCOPED_TRACE(c.name + (edges == EdgeRule::kDrop ? ", edges dropped" : ", edges truncated"));
      const Grid direct = DirectedPasses(heights, c.passes, c.bearings, c.weights, edges);
      const BlockPlan plan = PlanBlocks(size, c.passes, c.block, wind, edges);
      ASSERT_TRUE(CutsTheField(plan));
      const FieldSize window = plan.window();
      for (SplatMethod method : {SplatMethod::kSummed, SplatMethod::kTransform}) {
        SCOPED_TRACE(method == SplatMethod::kSummed ? "summed" : "one at a time");
        Grid blocked = MakeGrid(size.width, size.height);
        for (int64_t by = 0; by < plan.y.count; ++by) {
          for (int64_t bx = 0; bx < plan.x.count; ++bx) {
            const BlockSpan xs = SpanOfBlock(plan.x, bx), ys = SpanOfBlock(plan.y, by);
            Grid cut = HeightsWhere(window, [&](int64_t x, int64_t y) {
              return heights.at(xs.window_first + x, ys.window_first + y);
            });
            LeaveOutWhatDoesNotReach(xs, ys, cut);
            PlumeField field = MakePlumeField(std::move(cut), SplatCosts{}, 2, wind);
            field.edges = edges;
            field.least_norms = HeightNorms(heights);
            field.period_x = plan.x.period;
            field.period_y = plan.y.period;
            const std::vector<KernelState> states = PassStates(window, c.passes, wind);
            RunPasses(field, states, std::vector<SplatMethod>(states.size(), method), nullptr);
            for (int64_t x = xs.first; x < xs.first + xs.cells; ++x) {
              for (int64_t y = ys.first; y < ys.first + ys.cells; ++y) {
                blocked.at(x, y) = field.accumulator.at(x - xs.window_first, y - ys.window_first);
              }
            }
          }
        }
        EXPECT_TRUE(Agrees(direct, blocked));
      }
    }
  }
}

TEST(ReachableKernel, HoldsTheWholeKernelsValuesAndGivesTheSameSums) {
  for (const FieldSize size : {FieldSize{}, FieldSize{37, 23}, FieldSize{5, 90}}) {
    SCOPED_TRACE(Describe(size));
    const Grid sparse = RandomHeights(7, 100.0 / static_cast<double>(size.width * size.height), 0,
                                      size);  // ~100 sources: the whole kernel is affordable
    KernelState state;
    Grid whole_sum = MakeGrid(size.width, size.height);
    Grid window_sum = MakeGrid(size.width, size.height);
    for (int pass = 0; pass <= 11; ++pass) {
      SCOPED_TRACE(pass);
      Grid kernel = MakeGrid(KernelColumns(state), KernelRows(state));
      BuildPlumeKernel(state, kernel);
      const ReachableKernel window = BuildReachableKernel(state, size);
      const KernelSpan span = ReachableKernelCells(state, size);
      ASSERT_EQ(span.x0, window.x0);
      ASSERT_EQ(span.columns, window.values.width);
      ASSERT_EQ(span.rows, window.values.height);
      for (int64_t i = 0; i < window.values.width; ++i) {
        for (int64_t y = 0; y < window.values.height; ++y) {
          ASSERT_EQ(window.values.at(i, y), kernel.at(window.x0 + i, y));
        }
      }
      SplatField(sparse, kernel, state, whole_sum);
      SplatFieldByDirectSums(sparse, window, state, window_sum, kSilent);
      ASSERT_EQ(whole_sum.cells, window_sum.cells);  // bit for bit: cells outside only get dropped
      GrowKernelState(state);
    }
  }
}

TEST(KernelImage, IsTheVisibleCornerOfTheWholeKernelsPicture) {
  KernelState state;
  for (int pass = 0; pass <= 11; ++pass) {
    SCOPED_TRACE(pass);
    Grid kernel = MakeGrid(KernelColumns(state), KernelRows(state));
    BuildPlumeKernel(state, kernel);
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

TEST(ChoosingTheForm, FollowsTheMeasuredCosts) {
  const Grid dense = RandomHeights(5, 1.0, 0);
  PlumeField field = MakePlumeField(dense, SplatCosts{});
  // One pass at a time: the direct sums for the tiny first kernels, the transforms beyond.
  EXPECT_LT(DirectSeconds(field, KernelStateForPass(0)),
            TransformPassSeconds(field, KernelStateForPass(0)));
  EXPECT_GT(DirectSeconds(field, KernelStateForPass(6)),
            TransformPassSeconds(field, KernelStateForPass(6)));
  // A single source keeps the direct form even for large kernels.
  PlumeField single = MakePlumeField(SingleCell(10, 10, 1.0), SplatCosts{});
  EXPECT_LT(DirectSeconds(single, KernelStateForPass(30)),
            TransformPassSeconds(single, KernelStateForPass(30)));
  // A machine where the direct sums were measured as nearly free never transforms.
  SplatCosts cheap_direct;
  cheap_direct.direct_step = 1e-15;
  PlumeField cheap = MakePlumeField(dense, cheap_direct);
  EXPECT_LT(DirectSeconds(cheap, KernelStateForPass(20)),
            TransformPassSeconds(cheap, KernelStateForPass(20)));

  // Summed: one pass alone is not worth the transforms; nine are, and then even the first small
  // kernels ride along for almost nothing.
  const std::vector<KernelState> one = PassStates({}, 1), nine = PassStates({}, 9);
  EXPECT_EQ(ChooseSummedMethods(field, one), std::vector<SplatMethod>{SplatMethod::kDirect});
  const std::vector<SplatMethod> methods = ChooseSummedMethods(field, nine);
  EXPECT_EQ(methods.back(), SplatMethod::kSummed);
  EXPECT_EQ(methods[2], SplatMethod::kSummed);
}

TEST(RunPasses, GivesTheDirectSumsWhicheverFormEachPassTakes) {
  // Dense heights, where the passes with a whole centre cannot change a cell and are not run; a
  // single source, whose other cells only they reach (their offsets have the other parity); and
  // one cell with its edges dropped, whose whole field they alone make.
  struct Case {
    std::string name;
    Grid heights;
    EdgeRule edges;
    bool whole_centres_change;
  };
  const std::vector<Case> cases = {
      {"dense", RandomHeights(8, 1.0, 0, {41, 29}), EdgeRule::kTruncate, false},
      {"one source", SingleCell(20, 9, 0.7, {41, 29}), EdgeRule::kDrop, true},
      {"one cell", SingleCell(0, 0, 0.7, {1, 1}), EdgeRule::kDrop, true},
  };
  SplatCosts dear_direct;
  dear_direct.direct_step = 1.0;  // everything summed, the whole centres past pass 65 too
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FieldSize size = SizeOf(c.heights);
    const std::vector<KernelState> states = PassStates(size, 1000);
    ASSERT_LT(states.size(), 85u);  // it stops once no kernel reaches the field
    ASSERT_EQ(states.back().kernel_centre_x, std::floor(states.back().kernel_centre_x));
    Grid direct = MakeGrid(size.width, size.height);
    bool whole_changed = false;
    for (const KernelState& state : states) {
      const bool changed = SplatFieldByDirectSums(c.heights, BuildReachableKernel(state, size),
                                                  state, direct, kSilent, c.edges);
      whole_changed |= changed && state.kernel_centre_x == std::floor(state.kernel_centre_x);
    }
    EXPECT_EQ(whole_changed, c.whole_centres_change);
    auto cache = MakeKernelSumCache();
    for (int run = 0; run < 2; ++run) {  // the second run takes the sums from the cache
      PlumeField field = MakePlumeField(c.heights, dear_direct, 2);
      field.edges = c.edges;
      const std::vector<SplatMethod> methods = ChooseSummedMethods(field, states);
      EXPECT_EQ(methods, std::vector<SplatMethod>(states.size(), SplatMethod::kSummed));
      std::vector<size_t> done;
      RunPasses(field, states, methods, cache.get(),
                [&](size_t pass, bool) { done.push_back(pass); });
      EXPECT_EQ(done.size(), states.size());
      ASSERT_TRUE(Agrees(direct, field.accumulator));
    }
  }
}

TEST(DeepPasses, StayBoundedAndDefinedAtAnyPassNumber) {
  PlumeField field = MakePlumeField(RandomHeights(6, 1.0, 0), SplatCosts{});
  KernelState state;
  for (int pass = 0; pass <= 1300; ++pass) {
    SCOPED_TRACE(pass);
    CentreKernel(state);
    const KernelSpan span = ReachableKernelCells(state, {});
    ASSERT_LE(span.columns, 1027);
    ASSERT_LE(span.rows, 513);
    if (pass == 31 || pass == 40 || pass == 64 || pass == 70 || pass == 100 || pass == 1300) {
      const auto image = MakeKernelImage(state);
      ASSERT_LE(image->frame.width, kFieldSide);
      ASSERT_LE(image->frame.height, kFieldSide);
      SplatFieldAuto(field, state, kSilent);
      for (double v : field.accumulator.cells) ASSERT_TRUE(std::isfinite(v) && v >= 0.0);
    }
    GrowKernelState(state);
  }
  EXPECT_EQ(KernelRows(state), INT64_MAX);  // 2^1301 saturates instead of overflowing
  EXPECT_EQ(PassStates({}, 1000000).size(), PassStates({}, 200).size());
}

}  // namespace
