// The memory a field's passes take: a run that the model lets through, under a limit of the
// address space of just what it counts, ends without running out; and the one line that says a
// field does not fit.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <new>
#include <string>
#include <vector>

#include "field/field_memory.h"
#include "field/plume_field.h"
#include "tests/address_space.h"

namespace {

TEST(NotEnoughMemoryLine, SaysWhatFellShortAndByHowMuchWhereItIsKnown) {
  const FieldSize size{4000, 3000};
  const double gib = 1024.0 * 1024.0 * 1024.0;
  auto shortfall = [&](double need, double available, int processes, bool part, const char* on) {
    MemoryShortfall s;
    s.size = size;
    s.need = need;
    s.available = available;
    s.processes = processes;
    s.part = part;
    s.on = on;
    return s;
  };
  const std::vector<std::pair<MemoryShortfall, std::string>> cases = {
      {shortfall(0.0, 0.0, 1, false, ""), "there is not enough memory for the 4000×3000 field"},
      {shortfall(1.56 * gib, 1.25 * gib, 1, false, ""),
       "there is not enough memory for the 4000×3000 field: it needs 1.6 GiB, and 1.2 GiB can be "
       "had here"},
      {shortfall(0.7 * gib, 0.5 * gib, 2, false, ""),
       "there is not enough memory for the 4000×3000 field: each of the 2 processes needs 716.8 "
       "MiB, and 512.0 MiB can be had by one here"},
      {shortfall(0.0, 0.0, 3, true, ""),
       "there is not enough memory for its part of the 4000×3000 field"},
      {shortfall(0.0, 0.0, 3, false, "process 2 of 3"),
       "there is not enough memory for the 4000×3000 field on process 2 of 3"},
  };
  for (const auto& [given, line] : cases) EXPECT_EQ(NotEnoughMemoryLine(given), line);
  EXPECT_EQ(NotEnoughMemoryLine(size), cases[0].second);
}

struct RunCase {
  FieldSize size;
  int64_t passes;
  bool each;
  Precision precision;
  int threads;
  Wind wind = {};
};

// A direction off the diagonals, whose kernels reach farther along x than the window's, and a
// rose of three.
Wind TowardEastByNorth() {
  return WindToward(80.0);
}
Wind RoseOfThree() {
  return WindOf({20.0, 100.0, 250.0}, {1.0, 2.0, 1.0});
}

// How a run under the limit ended: 0 when its passes ran, 3 when memory could not be had,
// 100 + a signal when it was ended by one (FFTW ends the process when its own memory fails).
int RunUnderTheModelsLimit(const RunCase& c) {
  FieldPasses model;
  model.size = c.size;
  model.each = c.each;
  model.precision = c.precision;
  model.threads = c.threads;
  model.passes = c.passes;
  model.wind = c.wind;
  model.address_space = true;
  const pid_t child = fork();
  if (child == 0) {
    if (!LimitAddressSpaceTo(FieldPassBytes(model))) _exit(2);
    try {
      Grid heights = MakeGrid(c.size.width, c.size.height);
      for (size_t i = 0; i < heights.cells.size(); ++i) heights.cells[i] = std::sin(0.37 * i);
      PlumeField field = MakePlumeField(std::move(heights), SplatCosts{}, c.threads, c.wind);
      field.precision = c.precision;
      RunFieldPasses(field, c.passes, c.each, nullptr);
    } catch (const std::bad_alloc&) {
      _exit(3);
    }
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFSIGNALED(status) ? 100 + WTERMSIG(status) : WEXITSTATUS(status);
}

// Run in a process of its own by the test below, before any thread or plan of the pool or FFTW
// exists: every case in a child of it, which starts them afresh under the limit.
TEST(FieldPassBytes, DISABLED_RunsUnderALimitOfWhatItCounts) {
  const std::vector<RunCase> cases = {
      {{900, 700}, 9, false, Precision::kDouble, 3},
      {{900, 700}, 3, false, Precision::kDouble, 3},  // few passes: some by transforms
      {{900, 700}, 9, true, Precision::kDouble, 3},
      {{900, 700}, 9, false, Precision::kSingle, 3},
      {{600, 1100}, 9, true, Precision::kSingle, 1},
      {{37, 23}, 82, false, Precision::kDouble, 3},
      {{900, 700}, 9, false, Precision::kDouble, 3, TowardEastByNorth()},
      {{900, 700}, 9, true, Precision::kDouble, 3, TowardEastByNorth()},
      {{900, 700}, 9, false, Precision::kDouble, 3, RoseOfThree()},
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.size.width) + "×" + std::to_string(c.size.height) + ", " +
                 std::to_string(c.passes) + " passes" + (c.each ? " one at a time" : "") +
                 (c.precision == Precision::kSingle ? ", single" : "") + ", " +
                 std::to_string(c.threads) + " threads");
    EXPECT_EQ(RunUnderTheModelsLimit(c), 0);
  }
}

TEST(FieldPassBytes, ARunItLetsThroughDoesNotRunOutOfMemory) {
  if (!AddressSpaceLimitsWork()) {
    GTEST_SKIP() << "AddressSanitizer needs the address space a limit would take away";
  }
  EXPECT_EQ(RunTestAlone("FieldPassBytes.DISABLED_RunsUnderALimitOfWhatItCounts", 300), "");
}

// Few passes reach a small part of a large field: their grid, and so their memory, follows that
// reach. A 8192² field at 9 passes is counted at about 40 bytes a cell where the grid of twice
// the field would take about 85; deep passes, which reach the whole field, still take it all.
TEST(FieldPassBytes, FollowsTheGridOfThePassesReach) {
  FieldPasses shallow;
  shallow.size = {8192, 8192};
  shallow.passes = 9;
  shallow.address_space = false;
  FieldPasses deep = shallow;
  deep.passes = 20;
  const double cells = 8192.0 * 8192.0;
  EXPECT_LT(FieldPassBytes(shallow) / cells, 45.0);
  EXPECT_GT(FieldPassBytes(deep) / cells, 80.0);
}

// The grid the model counts is the one the passes take, in every direction of the wind: a wind
// off the diagonals reaches farther along one axis than the window's 135°, and a rose as far as
// the farthest of its directions.
TEST(FieldPassShape, IsTheGridThePassesTakeInTheirWind) {
  struct ShapeCase {
    const char* name;
    Wind wind;
  };
  const std::vector<ShapeCase> cases = {
      {"135°", Wind{}}, {"80°", TowardEastByNorth()}, {"a rose", RoseOfThree()}};
  const FieldSize size{901, 647};
  const int64_t passes = 8;
  FieldPasses diagonal;
  diagonal.size = size;
  diagonal.passes = passes;
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    FieldPasses model = diagonal;
    model.wind = c.wind;
    Grid heights = MakeGrid(size.width, size.height);
    for (size_t i = 0; i < heights.cells.size(); i += 97) heights.cells[i] = std::sin(0.37 * i);
    PlumeField field = MakePlumeField(std::move(heights), SplatCosts{}, 2, c.wind);
    RunFieldPasses(field, passes, true, nullptr);
    const TransformShape run = OnePassShape(field);
    const TransformShape counted = FieldPassShape(model);
    EXPECT_EQ(counted.period_x, run.period_x);
    EXPECT_EQ(counted.period_y, run.period_y);
    // The passes reach less than the field: a grid below twice the field's.
    EXPECT_LT(run.period_x, 2 * size.width);
    // Farther along x than the window's direction reaches, whose grid the model once counted
    // for every wind; the rose's grid is the larger one as a whole.
    const TransformShape window = FieldPassShape(diagonal);
    if (!BlowsAlongDiagonals(c.wind)) {
      EXPECT_GT(run.period_x, window.period_x);
    }
    if (c.wind.directions.size() > 1) {
      EXPECT_GT(run.period_x * run.period_y, window.period_x * window.period_y);
      EXPECT_GT(FieldPassBytes(model), FieldPassBytes(diagonal));
    }
  }
}

TEST(ThreadsThatFit, TakesAsManyThreadsAsTheRoomHolds) {
  FieldPasses small;
  small.size = {300, 200};
  small.threads = 8;
  small.address_space = true;
  const double one = [&] {
    FieldPasses alone = small;
    alone.threads = 1;
    return FieldPassBytes(alone);
  }();
  EXPECT_EQ(ThreadsThatFit(small, FieldPassBytes(small)), 8);
  EXPECT_EQ(ThreadsThatFit(small, (one + FieldPassBytes(small)) / 2), 4);
  EXPECT_EQ(ThreadsThatFit(small, one / 2), 1);
  // What threads reserve does not count against physical memory: there, seven threads more add
  // less than one thread's reservation.
  small.address_space = false;
  EXPECT_EQ(ThreadsThatFit(small, FieldPassBytes(small)), 8);
  EXPECT_LT(FieldPassBytes(small), one + 16.0 * 1024.0 * 1024.0);
}

}  // namespace
