// Fields for any direction and for roses of directions, in every form a pass can take, against
// the rule of directions written apart from the program (tests/reference_field.*).
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "field/grid.h"
#include "field/kernel_offset.h"
#include "field/plume.h"
#include "field/plume_field.h"
#include "tests/reference_field.h"

namespace {

// Heights in −1…1 on about half the cells of an odd, non-square field.
Grid MixedHeights(unsigned seed, FieldSize size) {
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  Grid grid = MakeGrid(size.width, size.height);
  for (double& v : grid.cells) v = unit(random) < 0.5 ? unit(random) * 2.0 - 1.0 : 0.0;
  return grid;
}

::testing::AssertionResult Agrees(const Grid& model, const Grid& field) {
  double high = 0.0, worst = 0.0;
  for (double v : model.cells) high = std::max(high, v);
  for (size_t i = 0; i < model.cells.size(); ++i) {
    if (model.cells[i] == 0.0 && field.cells[i] != 0.0) {
      return ::testing::AssertionFailure()
             << "cell " << i << " holds " << field.cells[i] << " where the rule leaves 0";
    }
    worst = std::max(worst, std::fabs(model.cells[i] - field.cells[i]));
  }
  if (!(worst <= 1e-12 * high)) {
    return ::testing::AssertionFailure() << "off by " << worst / high << " of the maximum";
  }
  return ::testing::AssertionSuccess();
}

struct WindCase {
  std::string name;
  std::vector<double> bearings, weights;
};

const std::vector<WindCase> kWinds = {
    {"0", {0}, {1}},     {"45", {45}, {1}},
    {"90", {90}, {1}},   {"37.5", {37.5}, {1}},
    {"200", {200}, {1}}, {"315", {315}, {1}},
    {"-45", {-45}, {1}}, {"rose", {0, 45, 100, 135, 250, 300}, {3, 1, 0.5, 2, 0, 1.25}},
};

// Every form a pass can take (the direct sums, a transform a pass, the summed passes), chosen by
// what each costs, for a wind, both edge rules, against the rule's own sums.
TEST(Directions, GiveTheRulesFieldInEveryFormOfAPass) {
  const FieldSize size{23, 17};
  const Grid heights = MixedHeights(5, size);
  const int passes = 8;
  SplatCosts direct_cheap, direct_dear;
  direct_cheap.direct_step = 1e-15;
  direct_cheap.direct_step_large = 1e-15;
  direct_dear.direct_step = 1.0;
  direct_dear.direct_step_large = 1.0;
  for (const WindCase& w : kWinds) {
    for (const EdgeRule edges : {EdgeRule::kTruncate, EdgeRule::kDrop}) {
      SCOPED_TRACE(w.name + (edges == EdgeRule::kDrop ? " drop" : " truncate"));
      const Grid model = DirectedPasses(heights, passes, w.bearings, w.weights, edges);
      struct Form {
        const char* name;
        SplatCosts costs;
        bool each;
      };
      for (const Form& form :
           {Form{"direct", direct_cheap, true}, Form{"each by transforms", direct_dear, true},
            Form{"summed", direct_dear, false}}) {
        SCOPED_TRACE(form.name);
        PlumeField field = MakePlumeField(heights, form.costs, 2, WindOf(w.bearings, w.weights));
        field.edges = edges;
        RunFieldPasses(field, passes, form.each, nullptr);
        EXPECT_TRUE(Agrees(model, field.accumulator));
      }
    }
  }
}

// Passes 66 to 79, whose centre is a whole number: the diagonals' offsets are then whole (a
// target on −1 is outside under either rule, as truncation toward zero has it), the others' are
// not. A single source near the top-left corner, where the difference shows.
TEST(Directions, KeepTheirRuleAtWholeCentres) {
  const FieldSize size{9, 7};
  Grid heights = MakeGrid(size.width, size.height);
  heights.at(0, 1) = 0.8;
  heights.at(4, 0) = -0.6;
  SplatCosts direct_dear;
  direct_dear.direct_step = 1.0;
  direct_dear.direct_step_large = 1.0;
  const std::vector<KernelState> states = PassStates(size, 1000);
  std::vector<KernelState> whole;
  for (const KernelState& s : states) {
    if (s.kernel_centre_x == std::floor(s.kernel_centre_x)) whole.push_back(s);
  }
  ASSERT_FALSE(whole.empty());
  for (const WindCase& w :
       {WindCase{"135", {135}, {1}}, WindCase{"45", {45}, {1}}, WindCase{"0", {0}, {1}},
        WindCase{"rose", {0, 45, 135, 200}, {1, 2, 1, 1}}}) {
    for (const EdgeRule edges : {EdgeRule::kTruncate, EdgeRule::kDrop}) {
      SCOPED_TRACE(w.name + (edges == EdgeRule::kDrop ? " drop" : " truncate"));
      const Wind wind = WindOf(w.bearings, w.weights);
      // The direct sums over the reachable cells stand for the rule here: the whole kernels of
      // these passes are far too large to visit, and the rule's model agrees with them on the
      // early passes (above).
      Grid direct = MakeGrid(size.width, size.height);
      for (const KernelState& s : whole) {
        SplatWindByDirectSums(heights, s, wind, direct, {}, edges, HeightScale{});
      }
      for (const bool each : {true, false}) {
        PlumeField field = MakePlumeField(heights, direct_dear, 2, wind);
        field.edges = edges;
        if (each) {
          PrepareTransforms(field);
          for (const KernelState& s : whole) {
            SplatFieldByTransform(*field.spectra, s, edges, field.accumulator, wind);
          }
        } else {
          RunPasses(field, whole, std::vector<SplatMethod>(whole.size(), SplatMethod::kSummed),
                    nullptr);
        }
        EXPECT_TRUE(Agrees(direct, field.accumulator)) << (each ? "each" : "summed");
      }
    }
  }
}

// The window's turn: passes shown one at a time, the field turned and those passes run again for
// their sum, then the next passes one at a time again, toward the new direction. The grid the
// turn left must reach the passes after it (each reaches further than the last).
TEST(Directions, PassesAfterATurnReachAsFarAsTheirKernels) {
  const FieldSize size{23, 17};
  const Grid heights = MixedHeights(7, size);
  SplatCosts direct_dear;
  direct_dear.direct_step = 1.0;
  direct_dear.direct_step_large = 1.0;
  for (const double bearing : {150.0, 37.5}) {
    SCOPED_TRACE(bearing);
    PlumeField field = MakePlumeField(heights, direct_dear, 2);
    for (int pass = 0; pass < 3; ++pass) SplatFieldAuto(field, KernelStateForPass(pass));
    TurnPlumeField(field, WindToward(bearing));
    RunFieldPasses(field, 3, false, nullptr);
    for (int pass = 3; pass < 7; ++pass) SplatFieldAuto(field, KernelStateForPass(pass));
    EXPECT_TRUE(Agrees(DirectedPasses(heights, 7, {bearing}, {1}), field.accumulator));
  }
}

TEST(Directions, At135AreTheWindowsFieldBitForBit) {
  const Grid heights = MixedHeights(9, {31, 21});
  for (const bool each : {true, false}) {
    PlumeField plain = MakePlumeField(heights, SplatCosts{}, 2);
    PlumeField toward = MakePlumeField(heights, SplatCosts{}, 2, WindToward(135.0 + 720.0));
    RunFieldPasses(plain, 12, each, nullptr);
    RunFieldPasses(toward, 12, each, nullptr);
    EXPECT_EQ(plain.accumulator.cells, toward.accumulator.cells);
  }
}

}  // namespace
