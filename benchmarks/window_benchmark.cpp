// The program as a person meets it, timed from outside on a private X server with the default map
// beside it: how long until the first picture, how long from a space press until the new pass is
// on the screen, how long from an arrow key until the same passes are on the screen toward the
// new direction, and how much memory forty passes in a row take. Prints one table.
//
//   build/benchmarks/window_benchmark [STARTS] [RUNS]   (defaults 5 and 3)
//
// The window is read with XGetImage as fast as the server answers, and the key goes in through
// XTest, so a time is from the key's sending to the first read that shows the right picture.
// The program paces itself at 20 frames a second: a press waits for the end of the frame in
// progress and its pass for the end of the next, so about 50–100 ms of each press time is the
// frame clock, not the pass.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "maps/image.h"
#include "tests/window_harness.h"

namespace {

using namespace window_harness;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kPressedPasses = 12;
constexpr int kLongRunPasses = 40;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "window_benchmark: %s\n", what.c_str());
  std::exit(1);
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A copy of the program beside the default map, started.
void StartCopy(ProgramCopy& program) {
  if (!program.setup_error().empty()) Fail(program.setup_error());
  std::error_code error;
  fs::copy_file(PLUMEFIELD_MAP, program.MapPath(), error);
  if (error) Fail("cannot copy the map: " + error.message());
  const std::string started = program.Start();
  if (!started.empty()) Fail(started);
}

// Reads the window as fast as the server allows until it shows `wanted`.
void PollUntilShows(const ProgramCopy& program, const Picture& wanted, const char* what) {
  const std::string wrong = program.WaitUntilShows(wanted, seconds(20), milliseconds(0));
  if (!wrong.empty()) Fail(std::string(what) + ": " + wrong);
}

// Waits until the program has drawn `count` frames more than `since`: a key sent before then has
// been taken by a loop test.
void WaitForFrames(FrameCounter& frames, int64_t since, int count) {
  const Clock::time_point deadline = Clock::now() + seconds(20);
  while (frames.Count() < since + count) {
    if (Clock::now() > deadline) Fail("the program stopped drawing");
    std::this_thread::sleep_for(milliseconds(2));
  }
}

// (a) Spawn to the correct pass-0 picture.
double FirstFrame(const XServer& server, const Picture& pass0) {
  ProgramCopy program(server, PLUMEFIELD_BINARY);
  const Clock::time_point start = Clock::now();
  StartCopy(program);
  const std::string error = program.WaitForWindow(seconds(20), milliseconds(0));
  if (!error.empty()) Fail(error);
  PollUntilShows(program, pass0, "pass 0");
  return MillisecondsSince(start);
}

// A running copy with its window focused and pass 0 on the screen, ready for keys.
struct Session {
  Session(const XServer& server, const Picture& pass0) : program(server, PLUMEFIELD_BINARY) {
    StartCopy(program);
    std::string error = program.WaitForWindow(seconds(20));
    if (error.empty()) error = program.Focus();
    if (!error.empty()) Fail(error);
    PollUntilShows(program, pass0, "pass 0");
    frames.emplace(server, program.window());
    if (!frames->works()) Fail("the server cannot report drawing");
    program.WaitForFocusToSettle();
  }

  ProgramCopy program;
  std::optional<FrameCounter> frames;
};

struct Row {
  std::string what;
  std::vector<double> values;
  const char* unit;
};

void PrintTable(const std::vector<Row>& rows) {
  std::printf("%-44s %11s %11s %11s %5s\n", "measure", "median", "min", "max", "runs");
  for (const Row& row : rows) {
    double low = row.values.front(), high = row.values.front();
    for (double v : row.values) low = std::min(low, v), high = std::max(high, v);
    std::printf("%-44s %7.1f %-3s %7.1f %-3s %7.1f %-3s %5zu\n", row.what.c_str(),
                Median(row.values), row.unit, low, row.unit, high, row.unit, row.values.size());
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int starts = argc > 1 ? std::atoi(argv[1]) : 5;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  if (starts < 1 || runs < 1) Fail("usage: window_benchmark [STARTS] [RUNS]");
  const std::string load_before = LoadAverage();

  XServer server;
  const std::string started = server.Start();
  if (!started.empty()) Fail(started);

  ImageLoad map = LoadImageFile(PLUMEFIELD_MAP);
  if (!map.image) Fail(std::string(PLUMEFIELD_MAP) + ": " + map.error);
  ExpectedWindow expected(*map.image);
  std::vector<Picture> pictures;  // pass 0 … kLongRunPasses
  for (int pass = 0; pass <= kLongRunPasses; ++pass) pictures.push_back(expected.AfterNextPass());
  ExpectedWindow expected_turned(*map.image, PassForm::kProgram, 150.0);
  std::vector<Picture> turned;  // pass 0 … kPressedPasses toward 150°
  for (int pass = 0; pass <= kPressedPasses; ++pass) {
    turned.push_back(expected_turned.AfterNextPass());
  }

  std::vector<Row> rows;

  // (a)
  Row first{"first frame: spawn to pass 0 shown", {}, "ms"};
  for (int i = 0; i < starts; ++i) first.values.push_back(FirstFrame(server, pictures[0]));
  rows.push_back(first);

  // (b) A new copy for each run; before each press the program has drawn a few frames of the
  // last pass, so the press falls at a random point of a frame.
  std::vector<Row> presses;
  for (int pass = 1; pass <= kPressedPasses; ++pass) {
    const bool changes = !Mismatch(pictures[pass - 1], pictures[pass]).empty();
    presses.push_back({"press to pass " + std::to_string(pass) + " shown" +
                           (changes ? "" : " (same picture as before!)"),
                       {},
                       "ms"});
  }
  for (int run = 0; run < runs; ++run) {
    Session session(server, pictures[0]);
    for (int pass = 1; pass <= kPressedPasses; ++pass) {
      WaitForFrames(*session.frames, session.frames->Count(), 3);
      const Clock::time_point pressed = Clock::now();
      if (!server.FakeKey("space", true, true)) Fail("cannot send a key");
      PollUntilShows(session.program, pictures[pass], ("pass " + std::to_string(pass)).c_str());
      presses[pass - 1].values.push_back(MillisecondsSince(pressed));
    }
  }
  rows.insert(rows.end(), presses.begin(), presses.end());

  // (c) At each pass, Right (toward 150°: passes 0 … n again) and then Left (back to 135°), each
  // timed from the key to the picture of the same passes toward the new direction.
  std::vector<Row> turns;
  for (int pass = 1; pass <= kPressedPasses; ++pass) {
    turns.push_back({"arrow key to passes 0-" + std::to_string(pass) + " turned", {}, "ms"});
  }
  for (int run = 0; run < runs; ++run) {
    Session session(server, pictures[0]);
    for (int pass = 1; pass <= kPressedPasses; ++pass) {
      WaitForFrames(*session.frames, session.frames->Count(), 3);
      if (!server.FakeKey("space", true, true)) Fail("cannot send a key");
      const std::string name = "pass " + std::to_string(pass);
      PollUntilShows(session.program, pictures[pass], name.c_str());
      for (const auto& [key, wanted] :
           {std::pair{"Right", &turned[pass]}, {"Left", &pictures[pass]}}) {
        WaitForFrames(*session.frames, session.frames->Count(), 3);
        const Clock::time_point pressed = Clock::now();
        if (!server.FakeKey(key, true, true)) Fail("cannot send a key");
        PollUntilShows(session.program, *wanted, (name + " after " + key).c_str());
        turns[pass - 1].values.push_back(MillisecondsSince(pressed));
      }
    }
  }
  rows.insert(rows.end(), turns.begin(), turns.end());

  // (d) One press after another, each once its pass is on the screen and three more frames have
  // been drawn.
  {
    Session session(server, pictures[0]);
    for (int pass = 1; pass <= kLongRunPasses; ++pass) {
      const int64_t frames = session.frames->Count();
      if (!server.FakeKey("space", true, true)) Fail("cannot send a key");
      PollUntilShows(session.program, pictures[pass], ("pass " + std::to_string(pass)).c_str());
      WaitForFrames(*session.frames, frames, 3);
      if (pass != 12 && pass != 20 && pass != 30 && pass != 40) continue;
      const std::optional<Memory> memory = ReadMemory(session.program.pid());
      if (!memory) Fail("cannot read the program's memory");
      const std::string after = " after pass " + std::to_string(pass);
      rows.push_back({"peak memory (VmHWM)" + after, {memory->peak_kib / 1024.0}, "MiB"});
      rows.push_back({"resident memory (VmRSS)" + after, {memory->resident_kib / 1024.0}, "MiB"});
    }
  }

  std::printf("plumefield window benchmark: %s beside the program, %ld cores\n", PLUMEFIELD_MAP,
              sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("load average before: %s, after: %s\n\n", load_before.c_str(), LoadAverage().c_str());
  PrintTable(rows);
  return 0;
}
