// Drives the real program from outside, as a person at the keyboard would: each case copies the
// built binary beside a map of its own, starts it on a private X server, presses keys with
// xdotool, and compares what the window shows with pictures computed here by the field library.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/image.h"
#include "tests/window_harness.h"

namespace {

using namespace window_harness;
using std::chrono::milliseconds;
using std::chrono::seconds;

// One Xvfb for the whole run.
class XServerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_EQ(server_.Start(), ""); }
  void TearDown() override { server_.Stop(); }
  static XServer& server() { return server_; }

 private:
  static inline XServer server_;
};

[[maybe_unused]] ::testing::Environment* const x_server =
    ::testing::AddGlobalTestEnvironment(new XServerEnvironment);

XServer& Server() {
  return XServerEnvironment::server();
}

// ---- The map -----------------------------------------------------------------------------------

// A smooth grey landscape, wider and taller than the field so only its top-left 512 × 512 counts,
// with levels on both sides of 180 (rises and hollows), a solid black block and a lattice of lone
// black pixels. The lone ones take their neighbours' colour under the mask rule, so they show
// black only if the program really skips masked texels; there are more of them than the
// comparison's allowance.
constexpr int kMapWidth = 640;
constexpr int kMapHeight = 576;

std::vector<uint16_t> TestMapSamples() {
  std::vector<uint16_t> samples(static_cast<size_t>(kMapWidth) * kMapHeight);
  for (int y = 0; y < kMapHeight; ++y) {
    for (int x = 0; x < kMapWidth; ++x) {
      const double level = 128.0 + 70.0 * std::sin(x * 0.031 + 0.4) * std::cos(y * 0.027) +
                           40.0 * std::sin((x + y) * 0.013);
      int grey = std::clamp(static_cast<int>(level), 1, 255);
      if (x >= 300 && x < 340 && y >= 200 && y < 230) grey = 0;
      if (x % 16 == 5 && y % 16 == 9) grey = 0;
      samples[static_cast<size_t>(y) * kMapWidth + x] = static_cast<uint16_t>(grey);
    }
  }
  return samples;
}

// ---- The fixture -----------------------------------------------------------------------------

// A fresh folder holding a copy of the program; the map is up to each case.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(Server().display(), nullptr);
    program_.emplace(Server(), PLUMEFIELD_BINARY);
    ASSERT_EQ(program_->setup_error(), "");
  }

  void TearDown() override {
    // Key states belong to the server: a key left down would reach the next case's program.
    if (escape_held_) {
      EXPECT_EQ(Server().Xdotool({"keyup", "Escape"}), "");
    }
    program_.reset();
  }

  fs::path MapPath() const { return program_->MapPath(); }
  std::string Stderr() const { return program_->Stderr(); }

  // Writes the landscape map and prepares the pictures the passes should give.
  void WriteTestMap(PassForm form = PassForm::kProgram) {
    ASSERT_EQ(SaveGreyPng(MapPath(), kMapWidth, kMapHeight, 8, TestMapSamples()), "");
    ImageLoad map = LoadImageFile(MapPath());
    ASSERT_TRUE(map.image) << map.error;
    expected_.emplace(*map.image, form);
  }

  void Start() { ASSERT_EQ(program_->Start(), ""); }

  // Starts the program, waits for its window to be drawn and then gives it the keyboard focus.
  void StartWithWindow() { ASSERT_EQ(program_->StartWithWindow(seconds(15)), ""); }

  void PressSpace() {
    program_->WaitForFocusToSettle();
    ASSERT_EQ(Server().Xdotool({"key", "space"}), "");
  }

  void HoldEscape() {
    program_->WaitForFocusToSettle();
    escape_held_ = true;
    ASSERT_EQ(Server().Xdotool({"keydown", "Escape"}), "");
  }

  // Polls the window until it shows `wanted`, then checks it keeps showing it for a while (no
  // pass runs unasked, no frame differs from the one before).
  ::testing::AssertionResult Shows(const Picture& wanted) {
    std::string wrong = program_->WaitUntilShows(wanted, seconds(10));
    if (!wrong.empty()) {
      return ::testing::AssertionFailure() << "the window never matched: " << wrong;
    }
    const Clock::time_point steady_until = Clock::now() + milliseconds(400);
    while (Clock::now() < steady_until) {
      std::this_thread::sleep_for(milliseconds(25));
      wrong = Mismatch(program_->Read(), wanted);
      if (!wrong.empty()) {
        return ::testing::AssertionFailure() << "the window matched, then changed: " << wrong;
      }
    }
    return ::testing::AssertionSuccess();
  }

  // The program must end with exit code `code` within `timeout`, never having shown a window
  // unless `may_show_window`.
  void ExpectExit(int code, Clock::duration timeout, bool may_show_window) {
    bool showed_window = false;
    const std::optional<int> status =
        program_->WaitForExit(timeout, may_show_window ? nullptr : &showed_window);
    ASSERT_TRUE(status) << "the program is still running; stderr:\n" << Stderr();
    EXPECT_EQ(DescribeStatus(*status), "exit code " + std::to_string(code)) << Stderr();
    EXPECT_FALSE(showed_window) << "a window appeared";
  }

  std::optional<ProgramCopy> program_;
  bool escape_held_ = false;
  std::optional<ExpectedWindow> expected_;
};

// ---- Running -------------------------------------------------------------------------------

// Against the passes computed straight from their definition, not the program's fast path.
TEST_F(WindowTest, ShowsMapKernelAndFieldOfEachPass) {
  ASSERT_NO_FATAL_FAILURE(WriteTestMap(PassForm::kDirect));
  const Picture pass0 = expected_->AfterNextPass();
  const Picture pass1 = expected_->AfterNextPass();
  // The map must tell the passes apart, or the second check proves nothing.
  ASSERT_NE(HalfMismatch(pass0, pass1, kHalfWidth, "right"), "");

  ASSERT_NO_FATAL_FAILURE(StartWithWindow());
  // Pass 0 at start, its 1 × 1 white kernel at (0, 0).
  ASSERT_TRUE(Shows(pass0));

  // One press, one more pass: the kernel is now 1 × 2, white over a darker second row.
  ASSERT_NO_FATAL_FAILURE(PressSpace());
  ASSERT_TRUE(Shows(pass1));
}

// ---- Ending ------------------------------------------------------------------------------------

TEST_F(WindowTest, HeldEscapeEndsWithExitCodeZero) {
  ASSERT_NO_FATAL_FAILURE(WriteTestMap());
  ASSERT_NO_FATAL_FAILURE(StartWithWindow());
  ASSERT_NO_FATAL_FAILURE(HoldEscape());
  ExpectExit(0, std::chrono::seconds(5), true);
}

TEST_F(WindowTest, CloseRequestEndsWithExitCodeZero) {
  ASSERT_NO_FATAL_FAILURE(WriteTestMap());
  ASSERT_NO_FATAL_FAILURE(StartWithWindow());

  ASSERT_TRUE(Server().SendCloseRequest(program_->window()));
  ExpectExit(0, std::chrono::seconds(5), true);
}

// ---- A map the program cannot use ------------------------------------------------------------

struct BrokenMap {
  const char* name;
  // Writes the map at the given path (or nothing, for no map at all).
  std::function<void(const std::string&)> write;
};

void WriteGreyPicture(const std::string& path, int width, int height) {
  const std::vector<uint16_t> samples(static_cast<size_t>(width) * height, 140);
  ASSERT_EQ(SaveGreyPng(path, width, height, 8, samples), "");
}

void PrintTo(const BrokenMap& map, std::ostream* out) {
  *out << map.name;
}

class BrokenMapTest : public WindowTest, public ::testing::WithParamInterface<BrokenMap> {};

// One line on stderr naming the map's full path and the reason, exit code 1 at once, no window.
TEST_P(BrokenMapTest, IsReportedWithoutWindow) {
  ASSERT_NO_FATAL_FAILURE(GetParam().write(MapPath()));
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(ExpectExit(1, std::chrono::seconds(1), false));

  const std::string error = Stderr();
  const std::string prefix = "plumefield: cannot use " + MapPath().string() + ": ";
  ASSERT_TRUE(error.starts_with(prefix)) << error;
  ASSERT_TRUE(error.ends_with("\n")) << error;
  const std::string reason = error.substr(prefix.size(), error.size() - prefix.size() - 1);
  EXPECT_EQ(reason.find('\n'), std::string::npos) << error;

  // The loader's own words when it refuses the file; the picture's size when it is too small.
  ImageLoad load = LoadImageFile(MapPath());
  if (!load.image) {
    EXPECT_EQ(reason, load.error);
  } else {
    const std::string size = std::to_string(load.image->frame.width) + "\u00d7" +
                             std::to_string(load.image->frame.height);
    EXPECT_NE(reason.find(size), std::string::npos) << reason;
    EXPECT_NE(reason.find("512"), std::string::npos) << reason;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Maps, BrokenMapTest,
    ::testing::Values(
        BrokenMap{"TextFile",
                  [](const std::string& path) { std::ofstream(path) << "not a picture\n"; }},
        BrokenMap{"Missing", [](const std::string&) {}},
        BrokenMap{"Small", [](const std::string& path) { WriteGreyPicture(path, 100, 100); }},
        BrokenMap{"TooShort", [](const std::string& path) { WriteGreyPicture(path, 600, 300); }},
        BrokenMap{"TooNarrow", [](const std::string& path) { WriteGreyPicture(path, 300, 600); }}),
    [](const ::testing::TestParamInfo<BrokenMap>& info) { return std::string(info.param.name); });

}  // namespace
