/*
 * Checks the pieces of a single field's passes against values worked out by hand or by a second
 * route. It covers reading heights from a picture and reshaping them, turning elevations into
 * heights, and writing grids back as grey levels. It also covers the early passes' kernels, where
 * one source's splat lands, wind directions, and the kernel span that can reach a field. Whole
 * passes are tested over uniform and mixed maps, along with the progress lines a pass prints under
 * a scripted clock. Most tests walk a table of cases, each under a SCOPED_TRACE naming it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "field/grid.h"
#include "field/heights.h"
#include "field/kernel_offset.h"
#include "field/plume.h"
#include "maps/field_pictures.h"
#include "tests/reference_field.h"
#include "window/console.h"

namespace {

// The state goes by reference: it is handed to BuildPlumeKernel along with a kernel sized from its
// columns and rows, and the tests read its centre only after this call.
Grid KernelForPass(KernelState& state) {
  Grid kernel = MakeGrid(KernelColumns(state), KernelRows(state));
  BuildPlumeKernel(state, kernel);
  return kernel;
}

Grid UniformGrid(double value) {
  Grid grid = MakeGrid(kFieldSide, kFieldSide);
  for (double& v : grid.cells) v = value;
  return grid;
}

// Runs passes 0…count−1 of the direct form over `heights`, silently.
Grid DirectPasses(const Grid& heights, int count) {
  // One state serves every pass: it is grown after each splat, so pass i splats with the kernel of
  // pass i, and all passes add into the same accumulator.
  Grid accumulator = MakeGrid(kFieldSide, kFieldSide);
  KernelState state;
  for (int pass = 0; pass < count; ++pass) {
    Grid kernel = KernelForPass(state);
    SplatField(heights, kernel, state, accumulator);
    GrowKernelState(state);
  }
  return accumulator;
}

// The picture is drawn normalised; each pixel must be opaque with red, green and blue alike before
// its blue byte is kept as its level.
std::vector<int> GreyLevels(const Grid& grid) {
  auto image = CreateBlankImage(static_cast<int>(grid.width), static_cast<int>(grid.height));
  GridToImage(grid, *image, true);
  std::vector<int> levels;
  for (uint32_t pixel : image->frame.pixels) {
    EXPECT_EQ(pixel >> 24, 0xFFu);
    EXPECT_EQ(pixel >> 16 & 0xFF, pixel & 0xFF);
    EXPECT_EQ(pixel >> 8 & 0xFF, pixel & 0xFF);
    levels.push_back(static_cast<int>(pixel & 0xFF));
  }
  return levels;  // row-major, as the picture is
}

TEST(GridFromImage, ReadsOnlyTheBlueChannelAndReshapesIntoMinusOneToOne) {
  struct Case {
    uint32_t pixel;
    double raw;
  };
  // Only the low byte, blue, counts: 0x00FFFF00 reads as 0 though its other channels are full,
  // while 0x12345678 and 0xFFFFFF78 both read 0x78/255. The values are raw, before any reshaping.
  const std::vector<Case> cases = {{0xFF0000FFu, 1.0},
                                   {0x00FFFF00u, 0.0},
                                   {0x12345678u, 0x78 / 255.0},
                                   {0xFFFFFF78u, 0x78 / 255.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pixel);
    auto image = CreateBlankImage(600, 520);  // larger than the field: only 512 × 512 is read
    for (uint32_t& p : image->frame.pixels) p = c.pixel;
    Grid grid = MakeGrid(kFieldSide, kFieldSide);
    GridFromImage(*image, grid);
    EXPECT_EQ(grid.at(0, 0), c.raw);
    EXPECT_EQ(grid.at(511, 511), c.raw);
    EXPECT_TRUE(image->drawn_copy_stale);
  }
  Grid ends = MakeGrid(2, 2);
  ends.cells = {0.0, 1.0, 179 / 255.0, 180 / 255.0};
  // Reshaping sends grey 0 to −1 and grey 255 to 1; the two middle values straddle the zero
  // crossing.
  ReshapeHeights(ends);
  EXPECT_EQ(ends.cells[0], -1.0);
  EXPECT_EQ(ends.cells[1], 1.0);
  EXPECT_LT(ends.cells[2], 0.0);  // the zero crossing lies just below grey 180
  EXPECT_GT(ends.cells[3], 0.0);
}

TEST(ElevationsToHeights, FollowTheThreeRulesWorkedOutByHand) {
  const double nan = std::nan("");
  // Reshaped levels worked out by hand: 2·v^p − 1 at v = 0, 1/4, 1/2, 1, and at v0/2 and
  // v0 + (1 − v0)/2 around the sea level's v0 = 0.70588234574.
  const double at_quarter = -0.8732635591279552, at_half = -0.49653909611163494;
  const double half_sea = -0.7482695480558175, half_land = 0.4573223426313726;
  struct Case {
    const char* name;
    ElevationRule rule;
    std::vector<double> z, heights;
  };
  // In a range, v is the elevation's place within it, so 37.5 of 25…75 is v = 1/4; elevations
  // outside a given range clamp to −1 and 1, NaN stays NaN, and one elevation everywhere gives −1.
  // A sea level maps to 0, and the midpoints below and above it map to half_sea and half_land. The
  // last three spans exceed the largest double, so a plain difference of the ends would overflow.
  const std::vector<Case> cases = {
      {"the field's own range", {}, {0, 25, 50, 100, nan}, {-1, at_quarter, at_half, 1, nan}},
      {"a range, clamped", {true, 25, 75}, {0, 37.5, 50, 100}, {-1, at_quarter, at_half, 1}},
      {"one elevation everywhere", {}, {7, 7}, {-1, -1}},
      {"a sea level",
       {false, 0, 0, true, 50},
       {0, 25, 50, 75, 100},
       {-1, half_sea, 0, half_land, 1}},
      {"a sea level within a range",
       {true, -100, 300, true, 100},
       {-100, 0, 100, 200, 300, 400},
       {-1, half_sea, 0, half_land, 1, 1}},
      {"a sea level below every cell", {false, 0, 0, true, -5}, {0, 100}, {1e300, 1}},
      {"a span past the largest double", {}, {-1e308, 0, 1e308}, {-1, at_half, 1}},
      {"a range past the largest double", {true, -1e308, 1e308}, {0, 1e308}, {at_half, 1}},
      {"a sea level between elevations past the largest double apart",
       {false, 0, 0, true, 0},
       {-1e308, -5e307, 0, 5e307, 1e308},
       {-1, half_sea, 0, half_land, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Grid grid = MakeGrid(static_cast<int64_t>(c.z.size()), 1);
    grid.cells = c.z;
    ASSERT_TRUE(ElevationsToHeights(grid, c.rule));
    for (size_t i = 0; i < c.z.size(); ++i) {
      if (std::isnan(c.heights[i])) {
        EXPECT_TRUE(std::isnan(grid.cells[i])) << i;
      } else if (c.heights[i] == 1e300) {
        EXPECT_GT(grid.cells[i], 0.0) << i;  // land, though the lowest cell
      } else {
        EXPECT_NEAR(grid.cells[i], c.heights[i], 1e-15) << i;
      }
    }
  }
  EXPECT_EQ(HeightOfElevation(50, 0, 100, {false, 0, 0, true, 50}), 0.0);  // exactly
  Grid empty = MakeGrid(2, 1);
  empty.cells = {nan, nan};
  // A grid of NaN alone has no range to map from, and the call reports false.
  EXPECT_FALSE(ElevationsToHeights(empty, {}));
}

TEST(GridRange, StartsFromTheCallersValues) {
  Grid grid = MakeGrid(2, 1);
  grid.cells = {1.0, 2.0};
  double low = 5.0, high = 5.0;
  // GridRange only widens what the caller passes: from 5…5 over cells 1 and 2, the low falls to 1
  // and the high stays 5. From −3…−4, low above high, the low stays −3 and the high rises to 2.
  GridRange(grid, low, high);
  EXPECT_EQ(low, 1.0);
  EXPECT_EQ(high, 5.0);
  low = -3.0, high = -4.0;
  GridRange(grid, low, high);
  EXPECT_EQ(low, -3.0);
  EXPECT_EQ(high, 2.0);
}

TEST(GridToImage, MapsTheRangeThatHoldsZeroOntoGreyLevels) {
  struct Case {
    const char* name;
    std::vector<double> values;
    bool normalise;
    std::vector<int> levels;
  };
  // Normalised, the range is widened to hold zero and levels truncate: −1, 0, 3 span −1…3, so 0
  // sits a quarter up at 63.75 and shows 63. A constant positive grid gives 255 and a constant
  // negative one 0. Raw values round to the nearest level and clamp: 3.5 gives 4, −7 gives 0, 300
  // gives 255.
  const std::vector<Case> cases = {
      {"all zero", {0.0, 0.0}, true, {0, 0}},
      {"all zero, raw", {0.0, 0.0}, false, {0, 0}},
      {"all positive", {2.0, 2.0}, true, {255, 255}},
      {"all negative", {-2.0, -2.0}, true, {0, 0}},
      {"both signs", {-1.0, 0.0, 3.0}, true, {0, 63, 255}},
      {"positive only", {0.0, 0.5, 1.0}, true, {0, 127, 255}},
      {"negative only", {-1.0, -0.5, 0.0}, true, {0, 127, 255}},
      {"one cell", {0.001}, true, {255}},
      {"raw rounding and clamping", {3.4, 3.5, -7.0, 300.0, 254.6}, false, {3, 4, 0, 255, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Grid grid = MakeGrid(static_cast<int64_t>(c.values.size()), 1);
    grid.cells = c.values;
    auto image = CreateBlankImage(static_cast<int>(c.values.size()), 1);
    GridToImage(grid, *image, c.normalise);
    for (size_t i = 0; i < c.values.size(); ++i) {
      EXPECT_EQ(image->frame.pixels[i], 0xFF000000u | 0x010101u * c.levels[i]) << "cell " << i;
    }
  }
}

TEST(GridToImage, WritesXMajorGridsIntoRowMajorPictures) {
  Grid grid = MakeGrid(3, 2);  // grid[x, y] = x + 10 y
  for (int x = 0; x < 3; ++x) {
    for (int y = 0; y < 2; ++y) grid.at(x, y) = x + 10 * y;
  }
  auto image = CreateBlankImage(3, 2);
  GridToImage(grid, *image, false);
  // The grid is addressed by column then row, and the picture is read back by x and y, so each
  // pixel's blue byte must be x + 10y; raw mode keeps 0…12 as levels.
  for (int x = 0; x < 3; ++x) {
    for (int y = 0; y < 2; ++y)
      EXPECT_EQ(ReadPixel(image->frame, x, y) & 0xFF, uint32_t(x + 10 * y));
  }
}

TEST(BuildPlumeKernel, MatchesTheReferenceValuesOfEveryEarlyPass) {
  struct Case {
    int pass;
    int64_t columns, rows;
    int brightest_column;
  };
  // Widths grow by 1.75 and heights by 2 each pass; the columns and rows are the table's own,
  // checked here, and the brightest cell of row 0 sits near the middle of that row.
  const std::vector<Case> cases = {{0, 1, 1, 0},    {1, 1, 2, 0},     {2, 3, 4, 2},
                                   {3, 5, 8, 3},    {4, 9, 16, 5},    {5, 16, 32, 8},
                                   {6, 28, 64, 14}, {7, 50, 128, 25}, {8, 87, 256, 44}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pass);
    KernelState state = KernelStateForPass(c.pass);
    EXPECT_EQ(state.kernel_width, std::pow(1.75, c.pass));
    EXPECT_EQ(state.kernel_height, std::pow(2.0, c.pass));
    ASSERT_EQ(KernelColumns(state), c.columns);
    ASSERT_EQ(KernelRows(state), c.rows);
    Grid kernel = KernelForPass(state);
    EXPECT_EQ(state.kernel_centre_x, state.kernel_width / 2.0);
    // The first cell is the amplitude times exp(−kFalloff), about a thousandth of the amplitude.
    EXPECT_DOUBLE_EQ(kernel.at(0, 0), std::exp(-kFalloff) * state.kernel_amplitude);
    EXPECT_NEAR(kernel.at(0, 0) / state.kernel_amplitude, 0.001, 1e-6);
    int64_t brightest = 0;
    for (int64_t x = 0; x < c.columns; ++x) {
      if (kernel.at(x, 0) > kernel.at(brightest, 0)) brightest = x;
    }
    EXPECT_EQ(brightest, c.brightest_column);
    // Every cell is positive and none exceeds the amplitude; down column 0, each row is dimmer
    // than the one above it.
    for (double v : kernel.cells) {
      EXPECT_GT(v, 0.0);
      EXPECT_LE(v, state.kernel_amplitude);
    }
    for (int64_t y = 1; y < c.rows; ++y) EXPECT_LT(kernel.at(0, y), kernel.at(0, y - 1));
  }
  // 4/49 agrees with an amplitude of 1/(width × height): 1/(1.75² × 2²) = 1/12.25, and the same
  // rule gives pass 1 its 2/7.
  EXPECT_NEAR(KernelStateForPass(2).kernel_amplitude, 4.0 / 49.0, 1e-17);
}

TEST(SplatPoint, SendsEachSignToItsTargetsAndTruncatesTowardZero) {
  struct Case {
    const char* name;
    int pass;
    int px, py;
    double v;
    std::map<std::pair<int, int>, double> targets;  // cell → factor of kernel[0, row]
  };
  const double e = std::exp(-kFalloff);
  // e · 2/7 is row 0 of pass 1's kernel and k1 is its row 1; both carry pass 1's amplitude of 2/7.
  const double k1 = std::exp(-(std::pow(7.0 / 8.0 / (7.0 / 8.0), 2) + 0.25) * kFalloff) * 2 / 7;
  // A positive height lands one column left of its source at 1.5 times its value; a negative one
  // lands one row up at its magnitude. So 0.5 at (10, 20) gives e · 0.75 at (9, 20), and −0.5
  // gives e · 0.5 at (10, 19). Pass 1's second row lands one cell further along the diagonal, and
  // past the far corner it is dropped.
  const std::vector<Case> cases = {
      {"positive, pass 0", 0, 10, 20, 0.5, {{{9, 20}, e * 0.75}}},
      {"positive on column 0 stays on column 0", 0, 0, 20, 1.0, {{{0, 20}, e * 1.5}}},
      {"negative, pass 0", 0, 10, 20, -0.5, {{{10, 19}, e * 0.5}}},
      {"negative on row 0 stays on row 0", 0, 10, 0, -1.0, {{{10, 0}, e}}},
      {"zero adds nothing", 3, 100, 100, 0.0, {}},
      {"not a number adds nothing", 3, 100, 100, std::nan(""), {}},
      {"second row of the far corner is dropped",
       1,
       511,
       511,
       1.0,
       {{{510, 511}, e * 2 / 7 * 1.5}}},
      {"both rows inside",
       1,
       100,
       100,
       1.0,
       {{{99, 100}, e * 2 / 7 * 1.5}, {{100, 101}, k1 * 1.5}}},
      {"negative, both rows", 1, 100, 100, -1.0, {{{100, 99}, e * 2 / 7}, {{99, 98}, k1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KernelState state = KernelStateForPass(c.pass);
    Grid kernel = KernelForPass(state);
    Grid accumulator = MakeGrid(kFieldSide, kFieldSide);
    SplatPoint(accumulator, kernel, state, c.px, c.py, c.v);
    // Every cell of the field is checked, so a stray write anywhere fails, and cells with no
    // target must stay exactly 0.
    for (int x = 0; x < kFieldSide; ++x) {
      for (int y = 0; y < kFieldSide; ++y) {
        auto it = c.targets.find({x, y});
        const double expected = it == c.targets.end() ? 0.0 : it->second;
        if (expected == 0.0) {
          ASSERT_EQ(accumulator.at(x, y), 0.0) << x << ", " << y;
        } else {
          ASSERT_NEAR(accumulator.at(x, y), expected, expected * 1e-14) << x << ", " << y;
        }
      }
    }
  }
}

TEST(DirectionToward, IsExactOnTheEighthsAndTurnsClockwiseFromNorth) {
  struct Case {
    double bearing;
    Direction e;
  };
  const double r = M_SQRT2;
  // Directions are √2 long in image axes with y down: north is (0, −√2) and the diagonals are (±1,
  // ±1). Bearings wrap, so 855 is 135 and −45 is 315, and −1e−20 must still give north exactly.
  const std::vector<Case> eighths = {
      {0, {0, -r}},   {45, {1, -1}},   {90, {r, 0}},   {135, {1, 1}},
      {180, {0, r}},  {225, {-1, 1}},  {270, {-r, 0}}, {315, {-1, -1}},
      {360, {0, -r}}, {-45, {-1, -1}}, {855, {1, 1}},  {-1e-20, {0, -r}},
  };
  for (const Case& c : eighths) {
    const Direction e = DirectionToward(c.bearing);
    EXPECT_EQ(e.a, c.e.a) << c.bearing;
    EXPECT_EQ(e.b, c.e.b) << c.bearing;
  }
  // Between the eighths: √2 long, at the angle from north, clockwise in image axes (y down).
  for (double bearing : {37.5, 200.0, 359.0}) {
    const Direction e = DirectionToward(bearing);
    // Between the eighths, a = √2 cos(bearing − 90°) and b = √2 sin(bearing − 90°), compared
    // exactly; atan2(a, −b) turns back into the bearing within −180…180.
    const double t = (bearing - 90.0) * (M_PI / 180.0);
    EXPECT_EQ(e.a, M_SQRT2 * std::cos(t)) << bearing;
    EXPECT_EQ(e.b, M_SQRT2 * std::sin(t)) << bearing;
    EXPECT_NEAR(std::atan2(e.a, -e.b) * 180.0 / M_PI, bearing > 180 ? bearing - 360 : bearing,
                1e-12);
  }
  // Only 135 counts as the diagonal stencil; 45, though diagonal, does not.
  EXPECT_TRUE(IsDiagonalStencil(DirectionToward(135)));
  EXPECT_FALSE(IsDiagonalStencil(DirectionToward(45)));
}

TEST(ReachableKernelCells, HoldEveryCellThatCanLandInTheFieldWhateverTheDirection) {
  // Every kernel cell of pass 8 (87 × 256, far wider and longer than the field) from every source
  // of a small field, for directions on and between the eighths: a cell outside the reachable span
  // never lands inside the field, nor on row or column −1.
  const FieldSize size{20, 5};  // long and thin: the reach along x passes the diagonal one
  KernelState state = KernelStateForPass(8);
  for (double bearing : {0.0, 45.0, 90.0, 135.0, 200.0, 315.0, 37.5, 289.0}) {
    SCOPED_TRACE(bearing);
    const Direction e = DirectionToward(bearing);
    const KernelSpan span = ReachableKernelCells(state, size, e);
    for (int64_t kx = 0; kx < KernelColumns(state); ++kx) {
      for (int64_t ky = 0; ky < KernelRows(state); ++ky) {
        // Cells inside the reachable span are skipped; the span starts at column x0 and at row 0.
        if (kx >= span.x0 && kx < span.x0 + span.columns && ky < span.rows) continue;
        // u is the column's distance from the kernel's centre; both signs of height are tried,
        // since each sends its targets a different way.
        const double u = static_cast<double>(kx) - state.kernel_centre_x;
        for (const double s : {1.0, -1.0}) {
          const CellOffset offset = KernelCellOffset(e, u, static_cast<double>(ky), s);
          for (int64_t px = 0; px < size.width; ++px) {
            for (int64_t py = 0; py < size.height; ++py) {
              // Targets are taken with floor, and anything from −1 up to the field's far edge, on
              // both axes, counts as landing.
              const double tx = std::floor(px + offset.x), ty = std::floor(py + offset.y);
              ASSERT_FALSE(tx >= -1 && tx < size.width && ty >= -1 && ty < size.height)
                  << "cell (" << kx << ", " << ky << ") of sign " << s << " from (" << px << ", "
                  << py << ")";
            }
          }
        }
      }
    }
  }
}

TEST(SplatField, UniformMapsGiveStripesAlongTheBorders) {
  // After pass 0, all-white sends every cell one column left (column 0 keeps its own), all-black
  // one row up; the picture is 255 on the doubled line, 0 on the empty one and 127 between.
  for (double height : {1.0, -1.0}) {
    SCOPED_TRACE(height);
    const std::vector<int> levels = GreyLevels(DirectPasses(UniformGrid(height), 1));
    for (int y = 0; y < kFieldSide; ++y) {
      for (int x = 0; x < kFieldSide; ++x) {
        const int along = height > 0 ? x : y;
        // The doubled line holds twice the others, so with zero in the range the others come to
        // half of 255, which is 127.5, shown as 127.
        const int expected = along == 0 ? 255 : along == 511 ? 0 : 127;
        ASSERT_EQ(levels[static_cast<size_t>(y) * kFieldSide + x], expected) << x << ", " << y;
      }
    }
  }
}

TEST(SplatField, APassAddsToWhatEarlierPassesLeft) {
  Grid heights = MakeGrid(kFieldSide, kFieldSide);
  for (int x = 0; x < kFieldSide; ++x) {
    for (int y = 0; y < kFieldSide; ++y) heights.at(x, y) = std::sin(x * 0.05) * std::cos(y * 0.03);
  }
  // Three passes must equal two passes plus the third run alone on a fresh accumulator, so
  // KernelStateForPass(2) has to match the state that two grown passes leave.
  const Grid both = DirectPasses(heights, 3);
  Grid separate = DirectPasses(heights, 2);
  KernelState state = KernelStateForPass(2);
  Grid kernel = KernelForPass(state);
  Grid third = MakeGrid(kFieldSide, kFieldSide);
  SplatField(heights, kernel, state, third);
  for (size_t i = 0; i < both.cells.size(); ++i) {
    ASSERT_NEAR(both.cells[i], separate.cells[i] + third.cells[i], 1e-12);
    ASSERT_GE(both.cells[i], 0.0);
  }
}

TEST(FloatToText, PrintsNineSignificantDigits) {
  // The nine significant digits count from the first non-zero digit: 1/512 = 0.001953125 prints as
  // 0.00195312500, and 0 prints nine zeros in all.
  const std::vector<std::pair<int, std::string>> rows = {{0, "0.00000000"},
                                                         {1, "0.00195312500"},
                                                         {100, "0.195312500"},
                                                         {256, "0.500000000"},
                                                         {511, "0.998046875"}};
  for (const auto& [row, text] : rows)
    EXPECT_EQ(FloatToText(static_cast<float>(row) / 512.0f), text);
}

// Runs a silent pass (all heights zero) under a scripted clock and returns the lines it printed.
std::vector<std::string> ProgressLines(std::function<int32_t(int call)> clock) {
  // calls numbers each read of the clock, and the clock is handed that number; the printer keeps
  // each rows_done as text.
  int calls = 0;
  std::vector<std::string> lines;
  ProgressOutput progress{[&] { return clock(calls++); },
                          [&](float rows_done) { lines.push_back(FloatToText(rows_done)); }};
  // All-zero heights make the splat add nothing, so only its clock reads and printed lines are
  // observed.
  Grid zero = MakeGrid(kFieldSide, kFieldSide), accumulator = MakeGrid(kFieldSide, kFieldSide);
  const KernelState state = KernelStateForPass(0);
  SplatFieldByDirectSums(zero, BuildReachableKernel(state, SizeOf(zero)), state, accumulator,
                         progress);
  EXPECT_EQ(calls, kFieldSide + 1);  // once before the first row, then after every row
  return lines;
}

// The text printed after row y, counted from 0, is y/512.
std::string Row(int y) {
  return FloatToText(static_cast<float>(y) / 512.0f);
}

TEST(SplatFieldByDirectSums, PrintsAProgressLineAfterARowWhenASecondHasPassed) {
  struct Case {
    const char* name;
    std::function<int32_t(int)> clock;
    std::vector<std::string> lines;
  };
  // Each line moves the deadline one second on from the old deadline, not from the clock's
  // reading. At 10 a call, the clock reaches 1000 at call 100, after row 99. After the 3.5 s row
  // 10, deadlines 1000, 2000 and 3000 have all passed, so rows 10 to 12 print before 4000 lies
  // ahead. A fast pass ends at 5512, short of 6000, and a reading equal to the deadline prints.
  const std::vector<Case> cases = {
      {"a fast pass prints nothing", [](int call) { return 5000 + call; }, {}},
      // Call 0 sets the deadline at 1000; the check after row y is call y + 1.
      {"one line per second",
       [](int call) { return 10 * call; },
       {Row(99), Row(199), Row(299), Row(399), Row(499)}},
      {"the deadline is reached exactly",
       [](int call) { return call < 257 ? 0 : 1000; },
       {Row(256)}},
      // Row 10 takes 3.5 s: the deadline falls behind and the next rows print one line each.
      {"a slow row is caught up one line per row",
       [](int call) { return call <= 10 ? 0 : 3500; },
       {Row(10), Row(11), Row(12)}},
      {"a negative clock",
       [](int call) { return -100000 + 10 * call; },
       {Row(99), Row(199), Row(299), Row(399), Row(499)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ProgressLines(c.clock), c.lines);
  }
}

}  // namespace
