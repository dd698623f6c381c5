// Drives the real program from outside, as a person at the keyboard would: each case copies the
// built binary beside a map of its own, starts it on a private X server with the environment a
// user there has, presses keys with xdotool, and compares what the window shows with pictures
// computed here by the field library. The cases that run the window run on three kinds of machine:
// OpenGL 3.3, Mesa held to OpenGL 2.1, and an X server without GLX.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <cpl_conv.h>
#include <gdal.h>

#include "field/heights.h"
#include "maps/image.h"
#include "outputs/picture_file.h"
#include "tests/reference_field.h"
#include "tests/window_harness.h"

// AddressSanitizer keeps freed memory in quarantine and shadows every byte the program touches:
// the program's memory figures under it say nothing about the program's own use.
#if defined(__SANITIZE_ADDRESS__)
#define PLUMEFIELD_MEMORY_MEASURABLE 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PLUMEFIELD_MEMORY_MEASURABLE 0
#endif
#endif
#ifndef PLUMEFIELD_MEMORY_MEASURABLE
#define PLUMEFIELD_MEMORY_MEASURABLE 1
#endif

namespace {

using namespace window_harness;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Two Xvfbs for the whole run: the usual one, whose Mesa gives OpenGL 4.5, and one without GLX,
// as an X server reached over the network or one built without OpenGL can be.
class XServerEnvironment : public ::testing::Environment {
 public:
  // Without its servers no case can run; gtest would only skip them all and pass, so the run
  // ends here as a failure.
  void SetUp() override {
    for (auto [server, arguments] :
         {std::pair{&server_, std::vector<std::string>{}},
          std::pair{&server_without_glx_, std::vector<std::string>{"-extension", "GLX"}}}) {
      const std::string error = server->Start(arguments);
      if (!error.empty()) {
        std::fprintf(stderr, "window tests: no X server for them: %s\n", error.c_str());
        std::exit(1);
      }
    }
  }
  void TearDown() override {
    server_.Stop();
    server_without_glx_.Stop();
  }
  static XServer& server() { return server_; }
  static XServer& server_without_glx() { return server_without_glx_; }

 private:
  static inline XServer server_;
  static inline XServer server_without_glx_;
};

[[maybe_unused]] ::testing::Environment* const x_server =
    ::testing::AddGlobalTestEnvironment(new XServerEnvironment);

// ---- The ways the window is drawn --------------------------------------------------------------

// A machine as a user may have it, and what the program says about drawing there.
struct DrawingPath {
  const char* name;
  XServer& (*server)();
  std::vector<std::string> settings;  // over the server's usual environment
  // Where OpenGL 3.3 cannot be had: words of the reason the program gives, and what it draws with.
  const char* reason = nullptr;
  const char* renderer = nullptr;
};

void PrintTo(const DrawingPath& path, std::ostream* out) {
  *out << path.name;
}

const DrawingPath kOpenGL33{"OpenGL33", XServerEnvironment::server, {}};

const DrawingPath kDrawingPaths[] = {
    kOpenGL33,
    // An older driver: Mesa offering no more than OpenGL 2.1.
    {"Mesa21",
     XServerEnvironment::server,
     {"MESA_GL_VERSION_OVERRIDE=2.1", "MESA_GLSL_VERSION_OVERRIDE=120"},
     "no OpenGL 3.3 context: ",
     "SDL's opengl renderer"},
    {"NoGLX", XServerEnvironment::server_without_glx, {}, "GLX", "SDL's software renderer"},
};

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

// A fresh folder holding a copy of the program; the map is up to each case. The program is drawn
// through OpenGL 3.3 unless a case says otherwise.
class WindowTestBase : public ::testing::Test {
 protected:
  virtual const DrawingPath& Path() const { return kOpenGL33; }
  XServer& Server() const { return Path().server(); }

  void SetUp() override {
    ASSERT_NE(Server().display(), nullptr);
    program_.emplace(Server(), PLUMEFIELD_BINARY);
    ASSERT_EQ(program_->setup_error(), "");
  }

  void TearDown() override {
    // Key states belong to the server: a key left down would reach the next case's program.
    for (const std::string& key : held_keys_) EXPECT_EQ(Server().Xdotool({"keyup", key}), "");
    frames_.reset();
    program_.reset();
  }

  fs::path MapPath() const { return program_->MapPath(); }
  std::string Stderr() const { return program_->Stderr(); }

  // Writes the landscape map (map.png beside the program unless told otherwise) and prepares the
  // pictures the passes should give.
  void WriteTestMap(PassForm form = PassForm::kProgram, const fs::path& where = {}) {
    const fs::path path = where.empty() ? MapPath() : where;
    ASSERT_EQ(SaveGreyPng(path, kMapWidth, kMapHeight, 8, TestMapSamples()), "");
    ImageLoad map = LoadImageFile(path);
    ASSERT_TRUE(map.image) << map.error;
    expected_.emplace(*map.image, form);
  }

  // The usual beginning: the landscape map, the pictures of passes 0 and 1 at hand, and the
  // program up with pass 0 on the screen.
  void StartAtPassZero() {
    ASSERT_NO_FATAL_FAILURE(WriteTestMap());
    pass0_ = expected_->AfterNextPass();
    pass1_ = expected_->AfterNextPass();
    ASSERT_NO_FATAL_FAILURE(StartWithWindow());
    ASSERT_TRUE(Shows(pass0_, milliseconds(0), 0));
  }

  // The drawing path's settings, then `settings` over them.
  std::vector<std::string> Settings(const std::vector<std::string>& settings = {}) const {
    std::vector<std::string> all = Path().settings;
    all.insert(all.end(), settings.begin(), settings.end());
    return all;
  }

  void Start(const std::vector<std::string>& settings = {}) {
    ASSERT_EQ(program_->Start(Settings(settings)), "");
  }

  // Starts the program, waits for its window to be drawn, gives it the keyboard focus and starts
  // counting its frames. Where OpenGL 3.3 draws, the program has said nothing; elsewhere one line,
  // saying why not and what draws instead.
  void StartWithWindow() {
    ASSERT_EQ(program_->StartWithWindow(seconds(15), Settings()), "");
    frames_.emplace(Server(), program_->window());
    ASSERT_TRUE(frames_->works()) << "the server cannot report drawing";
    const std::string error = Stderr();
    if (!Path().reason) {
      EXPECT_EQ(error, "");
      return;
    }
    EXPECT_TRUE(error.starts_with("plumefield: drawing without OpenGL 3.3 (")) << error;
    EXPECT_NE(error.find(Path().reason), std::string::npos) << error;
    EXPECT_TRUE(error.ends_with(std::string("): ") + Path().renderer + "\n")) << error;
    EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << error;
  }

  // Presses and releases space once the program has taken in its last focus change. (Through
  // XTest from here, as xdotool would, without starting a process for each press.)
  void PressSpace() {
    program_->WaitForFocusToSettle();
    ASSERT_TRUE(Server().FakeKey("space", true, true));
  }

  void PressKey(const char* keysym_name) {
    program_->WaitForFocusToSettle();
    ASSERT_TRUE(Server().FakeKey(keysym_name, true, true));
  }

  void HoldKey(const std::string& key) {
    program_->WaitForFocusToSettle();
    held_keys_.push_back(key);
    ASSERT_EQ(Server().Xdotool({"keydown", key}), "");
  }

  void ReleaseKey(const std::string& key) {
    std::erase(held_keys_, key);
    ASSERT_EQ(Server().Xdotool({"keyup", key}), "");
  }

  // Waits until the program has drawn `count` more frames than `since`, and not before
  // `not_before`. A key sent before `since` was read has then been taken by a loop test: the frame
  // after the key arrived ends one iteration, the next iteration starts with the test.
  void WaitForFrames(int64_t since, int count, Clock::time_point not_before = {}) {
    const Clock::time_point deadline = Clock::now() + seconds(10);
    while (frames_->Count() < since + count || Clock::now() < not_before) {
      ASSERT_FALSE(HasEnded(program_->pid())) << "the program ended; stderr:\n" << Stderr();
      ASSERT_LT(Clock::now(), deadline) << "the program stopped drawing";
      std::this_thread::sleep_for(milliseconds(5));
    }
  }

  // Polls the window until it shows `wanted`, then checks it keeps showing it for `steady` and at
  // least `steady_frames` frames (no pass runs unasked, no frame differs from the one before).
  ::testing::AssertionResult Shows(const Picture& wanted,
                                   Clock::duration steady = milliseconds(400),
                                   int steady_frames = 4) {
    std::string wrong = program_->WaitUntilShows(wanted, seconds(10));
    if (!wrong.empty()) {
      return ::testing::AssertionFailure() << "the window never matched: " << wrong;
    }
    const int64_t frames_from = frames_->Count();
    const Clock::time_point start = Clock::now(), deadline = start + seconds(10);
    while (Clock::now() < start + steady || frames_->Count() < frames_from + steady_frames) {
      if (HasEnded(program_->pid())) {
        return ::testing::AssertionFailure() << "the program ended; stderr:\n" << Stderr();
      }
      if (Clock::now() > deadline) {
        return ::testing::AssertionFailure() << "the program stopped drawing";
      }
      std::this_thread::sleep_for(milliseconds(20));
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

  void ExpectStillRunning() {
    const std::optional<int> status = program_->WaitForExit(milliseconds(0));
    ASSERT_FALSE(status) << "the program ended: " << DescribeStatus(*status) << "; stderr:\n"
                         << Stderr();
  }

  void Freeze() { ASSERT_TRUE(window_harness::Freeze(program_->pid())); }
  // Lets input sent while the program was stopped reach its connection first, so that it all
  // waits there when the program looks again.
  void Thaw() {
    std::this_thread::sleep_for(milliseconds(100));
    ASSERT_TRUE(window_harness::Thaw(program_->pid()));
  }

  std::optional<ProgramCopy> program_;
  std::optional<FrameCounter> frames_;
  std::vector<std::string> held_keys_;
  std::optional<ExpectedWindow> expected_;
  Picture pass0_, pass1_;
};

// The cases that run the window, on each way of drawing it: the pictures, keys and exit codes are
// the same on all.
class WindowTest : public WindowTestBase, public ::testing::WithParamInterface<DrawingPath> {
 protected:
  const DrawingPath& Path() const override { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(DrawingPaths, WindowTest, ::testing::ValuesIn(kDrawingPaths),
                         [](const ::testing::TestParamInfo<DrawingPath>& info) {
                           return std::string(info.param.name);
                         });

// ---- Running -------------------------------------------------------------------------------

// Against the passes computed straight from their definition, not the program's fast path.
TEST_P(WindowTest, ShowsMapKernelAndFieldOfEachPass) {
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

// Passes 1…100 one press at a time, each picture checked whole: the deep passes the program runs
// in milliseconds must still be the passes the field library computes, and must not let memory
// grow. Past a certain depth a pass no longer changes the 8-bit picture, so each press also waits
// out a few frames: a press the program has not yet taken would merge with the next into one pass.
TEST_P(WindowTest, ManyPassesInARowKeepPictureAndMemory) {
  ASSERT_NO_FATAL_FAILURE(WriteTestMap());
  ASSERT_NO_FATAL_FAILURE(StartWithWindow());
  ASSERT_EQ(program_->WaitUntilShows(expected_->AfterNextPass(), seconds(10)), "") << "pass 0";

  constexpr int64_t kMiB = 1024;
  constexpr int64_t kPeakLimitKiB = 200 * kMiB;
  // Left alone the window stays within 1 MiB from pass 12 to 400; on a busy machine the
  // allocator's and Mesa's threads have added 4 MiB once. A picture, field or texture leaked in
  // every pass (190 KiB and more) outgrows it within these 88 passes.
  constexpr int64_t kGrowthLimitKiB = 16 * kMiB;
  Memory at_12;
  Picture wanted;
  for (int pass = 1; pass <= 100; ++pass) {
    ASSERT_NO_FATAL_FAILURE(PressSpace());
    const Clock::time_point pressed = Clock::now();
    const int64_t frames = frames_->Count();
    wanted = expected_->AfterNextPass();  // while the program runs its pass
    ASSERT_NO_FATAL_FAILURE(WaitForFrames(frames, 3, pressed + milliseconds(150)))
        << "pass " << pass;
    ASSERT_EQ(program_->WaitUntilShows(wanted, seconds(10)), "") << "pass " << pass;
    if (!PLUMEFIELD_MEMORY_MEASURABLE || (pass != 12 && pass != 40 && pass != 100)) continue;
    const std::optional<Memory> memory = ReadMemory(program_->pid());
    ASSERT_TRUE(memory);
    EXPECT_LE(memory->peak_kib, kPeakLimitKiB) << "peak memory after pass " << pass;
    if (pass == 12) {
      at_12 = *memory;
    } else {
      EXPECT_LE(memory->resident_kib, at_12.resident_kib + kGrowthLimitKiB)
          << "resident memory after pass " << pass << " against " << at_12.resident_kib
          << " KiB after pass 12";
    }
  }
  ASSERT_TRUE(Shows(wanted));
}

// The title names the pass on the screen, its kernel's full size and the direction, from the
// first picture on.
class WindowTitleTest : public WindowTestBase {};

TEST_F(WindowTitleTest, NamesThePassShownAndItsKernel) {
  ASSERT_NO_FATAL_FAILURE(WriteTestMap());
  ASSERT_NO_FATAL_FAILURE(StartWithWindow());
  ASSERT_EQ(program_->WaitUntilShows(expected_->AfterNextPass(), seconds(10)), "") << "pass 0";
  EXPECT_EQ(program_->WaitForTitle("plumefield \u2014 pass 0, kernel 1 \u00d7 1, toward 135\u00b0",
                                   seconds(10)),
            "");

  Picture wanted;
  for (int pass = 1; pass <= 7; ++pass) {
    ASSERT_NO_FATAL_FAILURE(PressSpace());
    const Clock::time_point pressed = Clock::now();
    const int64_t frames = frames_->Count();
    wanted = expected_->AfterNextPass();
    ASSERT_NO_FATAL_FAILURE(WaitForFrames(frames, 3, pressed + milliseconds(150)))
        << "pass " << pass;
    ASSERT_EQ(program_->WaitUntilShows(wanted, seconds(10)), "") << "pass " << pass;
  }
  EXPECT_EQ(program_->WaitForTitle(
                "plumefield \u2014 pass 7, kernel 50 \u00d7 128, toward 135\u00b0", seconds(10)),
            "");
  // Found by its name too, as tools find windows (xdotool search --name plumefield).
  EXPECT_EQ(
      program_->WaitForName("plumefield - pass 7, kernel 50 x 128, toward 135 deg", seconds(10)),
      "");
  ASSERT_TRUE(Shows(wanted));
}

// ---- The direction -------------------------------------------------------------------------

// The normalised picture of passes 0 … passes − 1 toward `bearing` in the grid's axes, by the test
// model of directions (the direct sums as the rule states them).
PixelBuffer ModelFieldOf(Grid heights, int passes, double bearing) {
  for (double& h : heights.cells) h = std::isnan(h) ? 0.0 : h;  // no data adds nothing
  const Grid field = DirectedPasses(heights, passes, {bearing}, {1.0});
  std::unique_ptr<Image> picture = CreateBlankImage(kFieldSide, kFieldSide);
  GridToImage(field, *picture, true);
  return picture->frame;
}

// The same over the map's top-left 512 × 512, read as the window reads a picture.
PixelBuffer ModelField(const fs::path& map, int passes, double bearing) {
  ImageLoad loaded = LoadImageFile(map);
  if (!loaded.image) return {};
  Grid heights = MakeGrid(kFieldSide, kFieldSide);
  GridFromImage(*loaded.image, heights);
  ReshapeHeights(heights);
  return ModelFieldOf(heights, passes, bearing);
}

// The window with its right half replaced by `field`.
Picture WithField(Picture window, const PixelBuffer& field) {
  for (int y = 0; y < kWindowHeight; ++y) {
    for (int x = 0; x < kHalfWidth; ++x) {
      window[static_cast<size_t>(y) * kWindowWidth + kHalfWidth + x] =
          ReadPixel(field, x, y) & 0xFFFFFF;
    }
  }
  return window;
}

class WindowDirectionTest : public WindowTestBase {
 protected:
  // Passes 0 … passes − 1 toward `bearing` as the window must show them, the kernel of the last
  // over the map as it is before it is turned.
  Picture Wanted(const Picture& unturned, int passes, double bearing) {
    const PixelBuffer field = ModelField(MapPath(), passes, bearing);
    EXPECT_FALSE(field.pixels.empty()) << "no map at " << MapPath();
    return field.pixels.empty() ? Picture{} : WithField(unturned, field);
  }

  // Space, once the pass before is on the screen.
  void NextPass(const Picture& wanted) {
    ASSERT_NO_FATAL_FAILURE(PressSpace());
    ASSERT_EQ(program_->WaitUntilShows(wanted, seconds(10)), "");
  }
};

// Right turns clockwise and Left counter-clockwise by 15°, and the same passes are shown again
// toward the new direction; presses of both made before the program looks turn by their sum,
// and the next space runs the next pass toward the direction then shown.
TEST_F(WindowDirectionTest, ArrowKeysTurnTheShownPasses) {
  ASSERT_NO_FATAL_FAILURE(StartAtPassZero());
  ASSERT_NO_FATAL_FAILURE(NextPass(pass1_));
  const Picture pass2 = expected_->AfterNextPass();
  const Picture pass3 = expected_->AfterNextPass();
  ASSERT_NO_FATAL_FAILURE(NextPass(pass2));

  const Picture toward150 = Wanted(pass2, 3, 150);
  ASSERT_NE(HalfMismatch(toward150, pass2, kHalfWidth, "right"), "") << "no turn to be seen";
  ASSERT_NO_FATAL_FAILURE(PressKey("Right"));
  EXPECT_EQ(program_->WaitForTitle("plumefield \u2014 pass 2, kernel 3 \u00d7 4, toward 150\u00b0",
                                   seconds(10)),
            "");
  ASSERT_TRUE(Shows(toward150));

  // Three to the left and one to the right while the program cannot look: 150° − 30°.
  program_->WaitForFocusToSettle();
  ASSERT_NO_FATAL_FAILURE(Freeze());
  for (const char* key : {"Left", "Left", "Right", "Left"}) {
    ASSERT_EQ(Server().Xdotool({"key", key}), "");
  }
  ASSERT_NO_FATAL_FAILURE(Thaw());
  EXPECT_EQ(program_->WaitForTitle("plumefield \u2014 pass 2, kernel 3 \u00d7 4, toward 120\u00b0",
                                   seconds(10)),
            "");
  ASSERT_TRUE(Shows(Wanted(pass2, 3, 120)));

  ASSERT_NO_FATAL_FAILURE(PressSpace());
  EXPECT_EQ(program_->WaitForTitle("plumefield \u2014 pass 3, kernel 5 \u00d7 8, toward 120\u00b0",
                                   seconds(10)),
            "");
  ASSERT_TRUE(Shows(Wanted(pass3, 4, 120)));
}

// --direction gives the bearing of the first pass on; a turn past north comes round to 0°, 15°…
TEST_F(WindowDirectionTest, StartsTowardTheDirectionGiven) {
  ASSERT_NO_FATAL_FAILURE(WriteTestMap());
  const Picture pass0 = expected_->AfterNextPass();
  const Picture pass1 = expected_->AfterNextPass();
  program_->SetCommandLine({"--direction", "-7.5", MapPath().string()});
  ASSERT_NO_FATAL_FAILURE(StartWithWindow());
  EXPECT_EQ(program_->WaitForTitle(
                "plumefield \u2014 pass 0, kernel 1 \u00d7 1, toward 352.5\u00b0", seconds(10)),
            "");
  ASSERT_TRUE(Shows(Wanted(pass0, 1, -7.5)));
  ASSERT_NO_FATAL_FAILURE(NextPass(Wanted(pass1, 2, 352.5)));

  ASSERT_NO_FATAL_FAILURE(PressKey("Right"));
  EXPECT_EQ(program_->WaitForTitle("plumefield \u2014 pass 1, kernel 1 \u00d7 2, toward 7.5\u00b0",
                                   seconds(10)),
            "");
  EXPECT_EQ(program_->WaitForName("plumefield - pass 1, kernel 1 x 2, toward 7.5 deg", seconds(10)),
            "");
  ASSERT_TRUE(Shows(Wanted(pass1, 2, 7.5)));
}

// Space held long enough for the server to repeat it is one press: one pass.
TEST_P(WindowTest, HeldSpaceStartsOnePass) {
  ASSERT_TRUE(Server().KeyRepeats("space")) << "the server would not repeat the key";
  ASSERT_NO_FATAL_FAILURE(StartAtPassZero());

  ASSERT_NO_FATAL_FAILURE(HoldKey("space"));
  std::this_thread::sleep_for(milliseconds(1500));
  ASSERT_NO_FATAL_FAILURE(ReleaseKey("space"));
  ASSERT_TRUE(Shows(pass1_, milliseconds(600), 8));
}

// Presses that queue up while the program cannot look (as during a long pass; here it is
// stopped) are taken at one loop test and start one pass, not one each.
TEST_P(WindowTest, PressesQueuedWhileBusyStartOnePass) {
  ASSERT_NO_FATAL_FAILURE(StartAtPassZero());

  program_->WaitForFocusToSettle();
  ASSERT_NO_FATAL_FAILURE(Freeze());
  for (int press = 0; press < 5; ++press) {
    ASSERT_EQ(Server().Xdotool({"key", "space"}), "");
  }
  ASSERT_NO_FATAL_FAILURE(Thaw());
  ASSERT_TRUE(Shows(pass1_, milliseconds(600), 8));
}

// A press the program has not yet taken when the focus leaves and comes back is forgotten; the
// presses after it count as usual.
TEST_P(WindowTest, FocusLeavingAndComingBackForgetsPresses) {
  ASSERT_NO_FATAL_FAILURE(StartAtPassZero());

  program_->WaitForFocusToSettle();
  ASSERT_NO_FATAL_FAILURE(Freeze());
  ASSERT_EQ(Server().Xdotool({"key", "space"}), "");
  {
    SpareWindow elsewhere(Server());
    ASSERT_TRUE(Server().SetFocus(elsewhere.id()));
    ASSERT_EQ(program_->Focus(), "");
  }
  ASSERT_NO_FATAL_FAILURE(Thaw());
  // The program takes the focus change in about 200 ms after it reads it.
  ASSERT_TRUE(Shows(pass0_, milliseconds(800), 12));

  ASSERT_NO_FATAL_FAILURE(PressSpace());
  ASSERT_TRUE(Shows(pass1_));
}

// The map is read once, at start: what happens to the file afterwards changes nothing.
struct MapChange {
  const char* name;
  std::function<void(const fs::path&)> apply;
};

void PrintTo(const MapChange& change, std::ostream* out) {
  *out << change.name;
}

class MapChangeTest : public WindowTestBase,
                      public ::testing::WithParamInterface<std::tuple<DrawingPath, MapChange>> {
 protected:
  const DrawingPath& Path() const override { return std::get<0>(GetParam()); }
};

TEST_P(MapChangeTest, LeavesTheNextPassAsItWas) {
  ASSERT_NO_FATAL_FAILURE(StartAtPassZero());

  ASSERT_NO_FATAL_FAILURE(std::get<1>(GetParam()).apply(MapPath()));
  ASSERT_NO_FATAL_FAILURE(PressSpace());
  ASSERT_TRUE(Shows(pass1_));
}

INSTANTIATE_TEST_SUITE_P(
    AfterStart, MapChangeTest,
    ::testing::Combine(
        ::testing::ValuesIn(kDrawingPaths),
        ::testing::Values(MapChange{"Replaced",
                                    [](const fs::path& path) {
                                      // Another picture of the same size: a bright, level plain.
                                      const std::vector<uint16_t> samples(
                                          static_cast<size_t>(kMapWidth) * kMapHeight, 230);
                                      ASSERT_EQ(SaveGreyPng(path.string() + ".new", kMapWidth,
                                                            kMapHeight, 8, samples),
                                                "");
                                      fs::rename(path.string() + ".new", path);
                                    }},
                          MapChange{"Deleted", [](const fs::path& path) { fs::remove(path); }})),
    [](const ::testing::TestParamInfo<std::tuple<DrawingPath, MapChange>>& info) {
      return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

// ---- Ending ------------------------------------------------------------------------------------

TEST_P(WindowTest, HeldEscapeEndsWithExitCodeZero) {
  ASSERT_NO_FATAL_FAILURE(WriteTestMap());
  ASSERT_NO_FATAL_FAILURE(StartWithWindow());
  ASSERT_NO_FATAL_FAILURE(HoldKey("Escape"));
  ExpectExit(0, std::chrono::seconds(5), true);
}

TEST_P(WindowTest, CloseRequestEndsWithExitCodeZero) {
  ASSERT_NO_FATAL_FAILURE(WriteTestMap());
  ASSERT_NO_FATAL_FAILURE(StartWithWindow());

  ASSERT_TRUE(Server().SendCloseRequest(program_->window()));
  ExpectExit(0, std::chrono::seconds(5), true);
}

// Escape pressed and released while the program cannot look is never seen.
TEST_P(WindowTest, EscapeTappedWhileBusyIsNotSeen) {
  ASSERT_NO_FATAL_FAILURE(StartAtPassZero());

  program_->WaitForFocusToSettle();
  ASSERT_NO_FATAL_FAILURE(Freeze());
  ASSERT_EQ(Server().Xdotool({"key", "Escape"}), "");
  ASSERT_NO_FATAL_FAILURE(Thaw());
  ASSERT_NO_FATAL_FAILURE(WaitForFrames(frames_->Count(), 4, Clock::now() + milliseconds(300)));
  ASSERT_NO_FATAL_FAILURE(ExpectStillRunning());

  ASSERT_NO_FATAL_FAILURE(PressSpace());
  ASSERT_TRUE(Shows(pass1_));
  ASSERT_NO_FATAL_FAILURE(ExpectStillRunning());
}

// Escape that is still down when the program looks again does end it.
TEST_P(WindowTest, EscapeHeldWhileBusyEndsWithExitCodeZero) {
  ASSERT_NO_FATAL_FAILURE(WriteTestMap());
  ASSERT_NO_FATAL_FAILURE(StartWithWindow());
  program_->WaitForFocusToSettle();
  ASSERT_NO_FATAL_FAILURE(Freeze());
  ASSERT_NO_FATAL_FAILURE(HoldKey("Escape"));
  ASSERT_NO_FATAL_FAILURE(Thaw());
  ExpectExit(0, seconds(5), true);
}

// ---- A map the program cannot use ------------------------------------------------------------

struct BrokenMap {
  const char* name;
  // Writes the map at the given path (or nothing, for no map at all).
  std::function<void(const std::string&)> write;
  // The reason, where it is not the picture loader's: the renderer's for what is no picture.
  const char* reason = nullptr;
};

void WriteGreyPicture(const std::string& path, int width, int height) {
  const std::vector<uint16_t> samples(static_cast<size_t>(width) * height, 140);
  ASSERT_EQ(SaveGreyPng(path, width, height, 8, samples), "");
}

void PrintTo(const BrokenMap& map, std::ostream* out) {
  *out << map.name;
}

class BrokenMapTest : public WindowTestBase, public ::testing::WithParamInterface<BrokenMap> {};

// One line on stderr naming the map's full path and the reason, exit code 1 at once, no window.
TEST_P(BrokenMapTest, IsReportedWithoutWindow) {
  ASSERT_NO_FATAL_FAILURE(GetParam().write(MapPath()));
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(ExpectExit(1, std::chrono::seconds(5), false));

  const std::string error = Stderr();
  const std::string prefix = "plumefield: cannot use " + MapPath().string() + ": ";
  ASSERT_TRUE(error.starts_with(prefix)) << error;
  ASSERT_TRUE(error.ends_with("\n")) << error;
  const std::string reason = error.substr(prefix.size(), error.size() - prefix.size() - 1);
  EXPECT_EQ(reason.find('\n'), std::string::npos) << error;

  // The loader's own words when it refuses the file; the picture's size when it is too small.
  ImageLoad load = LoadImageFile(MapPath());
  if (GetParam().reason) {
    EXPECT_EQ(reason, GetParam().reason);
  } else if (!load.image) {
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
                  [](const std::string& path) { std::ofstream(path) << "not a picture\n"; },
                  "it is neither a picture this program reads (PNG, JPEG, BMP or TGA) nor a "
                  "raster GDAL reads"},
        BrokenMap{"Missing", [](const std::string&) {}},
        BrokenMap{"Small", [](const std::string& path) { WriteGreyPicture(path, 100, 100); }},
        BrokenMap{"TooShort", [](const std::string& path) { WriteGreyPicture(path, 600, 300); }},
        BrokenMap{"TooNarrow", [](const std::string& path) { WriteGreyPicture(path, 300, 600); }}),
    [](const ::testing::TestParamInfo<BrokenMap>& info) { return std::string(info.param.name); });

// ---- The command line ------------------------------------------------------------------------

// A user's own folder to start the program in, and beside it a folder of maps, both away from
// the program's, whose map.png is a level plain: a program that looked for the named map from its
// own folder, or showed map.png instead, would show something else or nothing.
class WindowNamedMapTest : public WindowTestBase {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(WindowTestBase::SetUp());
    start_ = program_->folder() / "start";
    maps_ = program_->folder() / "maps";
    ASSERT_TRUE(fs::create_directory(start_));
    ASSERT_TRUE(fs::create_directory(maps_));
    const std::vector<uint16_t> plain(static_cast<size_t>(kMapWidth) * kMapHeight, 230);
    ASSERT_EQ(SaveGreyPng(MapPath(), kMapWidth, kMapHeight, 8, plain), "");
  }

  fs::path start_, maps_;
};

TEST_F(WindowNamedMapTest, ShowsTheMapNamedRelativeToWhereItStarted) {
  ASSERT_NO_FATAL_FAILURE(WriteTestMap(PassForm::kProgram, maps_ / "hills.png"));
  const Picture pass0 = expected_->AfterNextPass();
  const Picture pass1 = expected_->AfterNextPass();
  program_->SetCommandLine({"../maps/hills.png"}, start_);
  ASSERT_NO_FATAL_FAILURE(StartWithWindow());
  ASSERT_TRUE(Shows(pass0));

  ASSERT_NO_FATAL_FAILURE(PressSpace());
  ASSERT_TRUE(Shows(pass1));
}

// Refused as map.png is: one line naming the file where the user's name points and the reason,
// exit code 1, no window (and no falling back to map.png).
TEST_F(WindowNamedMapTest, RefusesANamedMapItCannotUseWithoutWindow) {
  WriteGreyPicture((maps_ / "small.png").string(), 100, 100);
  ASSERT_NO_FATAL_FAILURE(WriteTestMap());
  program_->SetCommandLine({"../maps/small.png"}, start_);
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(ExpectExit(1, seconds(5), false));
  EXPECT_EQ(Stderr(), "plumefield: cannot use " + start_.string() +
                          "/../maps/small.png: the picture is 100\u00d7100, it must be at least "
                          "512\u00d7512\n");
}

// Writes the DEM at `path`, its rows top-down or, with a positive pixel height, bottom-up (the
// same rows either way), and gives the heights of its top-left 512 × 512 by the default rule and
// the grey picture of their levels.
void WriteDem(const fs::path& path, bool bottom_up, Grid& heights, PixelBuffer& shown) {
  constexpr int kDemWidth = 600, kDemHeight = 560;
  constexpr double kNoData = -32768;
  const auto no_data_at = [](int x, int y) { return x >= 100 && x < 140 && y >= 300 && y < 330; };
  std::vector<double> elevations(static_cast<size_t>(kDemWidth) * kDemHeight);
  for (int y = 0; y < kDemHeight; ++y) {
    for (int x = 0; x < kDemWidth; ++x) {
      const double z = 400.0 + 380.0 * std::sin(x * 0.021) * std::cos(y * 0.017 + 0.3) +
                       60.0 * std::sin((x - y) * 0.05);
      elevations[static_cast<size_t>(y) * kDemWidth + x] =
          no_data_at(x, y) ? kNoData : std::round(z);
    }
  }
  GDALAllRegister();
  GDALDatasetH file = GDALCreate(GDALGetDriverByName("GTiff"), path.c_str(), kDemWidth, kDemHeight,
                                 1, GDT_Int16, nullptr);
  ASSERT_NE(file, nullptr) << CPLGetLastErrorMsg();
  double transform[6] = {500000, 30, 0, 5300000, 0, -30};
  if (bottom_up) transform[3] -= 30.0 * kDemHeight, transform[5] = 30;
  GDALSetGeoTransform(file, transform);
  GDALRasterBandH band = GDALGetRasterBand(file, 1);
  GDALSetRasterNoDataValue(band, kNoData);
  ASSERT_EQ(GDALRasterIO(band, GF_Write, 0, 0, kDemWidth, kDemHeight, elevations.data(), kDemWidth,
                         kDemHeight, GDT_Float64, 0, 0),
            CE_None);
  GDALClose(file);

  heights = MakeGrid(kFieldSide, kFieldSide);
  double low = INFINITY, high = -INFINITY;
  for (int y = 0; y < kFieldSide; ++y) {
    for (int x = 0; x < kFieldSide; ++x) {
      const double z = elevations[static_cast<size_t>(y) * kDemWidth + x];
      heights.at(x, y) = z == kNoData ? NAN : z;
      if (z != kNoData) low = std::min(low, z), high = std::max(high, z);
    }
  }
  shown.width = shown.height = kFieldSide;
  shown.pixels.resize(static_cast<size_t>(kFieldSide) * kFieldSide);
  for (int y = 0; y < kFieldSide; ++y) {
    for (int x = 0; x < kFieldSide; ++x) {
      const double z = heights.at(x, y);
      const auto grey = static_cast<uint32_t>(std::lround(255.0 * (z - low) / (high - low)));
      WritePixel(shown, x, y, std::isnan(z) ? 0u : 0xFF000000u | grey * 0x010101u);
    }
  }
  ASSERT_TRUE(ElevationsToHeights(heights, ElevationRule{}));
}

// A raster as the map: a GeoTIFF DEM of whole metres, larger than the field, with a block of no
// data. Its top-left 512 × 512 elevations become heights by the renderer's default rule (the
// lowest of them level 0, the highest level 1); the left half shows each cell at the grey of its
// level, and the cells without data black.
TEST_F(WindowNamedMapTest, ShowsAGeoTiffByItsElevations) {
  Grid heights;
  PixelBuffer shown;
  ASSERT_NO_FATAL_FAILURE(WriteDem(maps_ / "dem.tif", false, heights, shown));
  expected_.emplace(shown, std::move(heights));
  const Picture pass0 = expected_->AfterNextPass();
  const Picture pass1 = expected_->AfterNextPass();

  program_->SetCommandLine({"../maps/dem.tif"}, start_);
  ASSERT_NO_FATAL_FAILURE(StartWithWindow());
  ASSERT_TRUE(Shows(pass0));
  ASSERT_NO_FATAL_FAILURE(PressSpace());
  ASSERT_TRUE(Shows(pass1));
}

// On a raster stored bottom-up a bearing is on the ground: --direction 30 is 150° in the grid's
// axes, and Right makes it 45° on the ground, 135° in the grid; the title says the bearing given.
TEST_F(WindowNamedMapTest, TurnsABearingOnTheGroundIntoABottomUpRaster) {
  Grid heights;
  PixelBuffer shown;
  ASSERT_NO_FATAL_FAILURE(WriteDem(maps_ / "up.tif", true, heights, shown));
  ExpectedWindow unturned(shown, heights);
  unturned.AfterNextPass();
  const Picture pass1 = unturned.AfterNextPass();
  const Picture wanted = WithField(pass1, ModelFieldOf(heights, 2, 150));
  ASSERT_NE(
      HalfMismatch(wanted, WithField(pass1, ModelFieldOf(heights, 2, 30)), kHalfWidth, "right"), "")
      << "the grid's 30° must look otherwise";

  program_->SetCommandLine({"--direction", "30", "../maps/up.tif"}, start_);
  ASSERT_NO_FATAL_FAILURE(StartWithWindow());
  ASSERT_NO_FATAL_FAILURE(PressSpace());
  EXPECT_EQ(program_->WaitForTitle("plumefield \u2014 pass 1, kernel 1 \u00d7 2, toward 30\u00b0",
                                   seconds(10)),
            "");
  ASSERT_TRUE(Shows(wanted));
  ASSERT_NO_FATAL_FAILURE(PressKey("Right"));
  EXPECT_EQ(program_->WaitForTitle("plumefield \u2014 pass 1, kernel 1 \u00d7 2, toward 45\u00b0",
                                   seconds(10)),
            "");
  ASSERT_TRUE(Shows(WithField(pass1, ModelFieldOf(heights, 2, 135))));
}

// A raster is refused as a picture is: one line naming the file and the renderer's reason.
TEST_F(WindowNamedMapTest, RefusesARasterTooSmallWithoutWindow) {
  GDALAllRegister();
  const fs::path dem = maps_ / "small.tif";
  GDALDatasetH file =
      GDALCreate(GDALGetDriverByName("GTiff"), dem.c_str(), 600, 400, 1, GDT_Int16, nullptr);
  ASSERT_NE(file, nullptr) << CPLGetLastErrorMsg();
  GDALClose(file);
  program_->SetCommandLine({"../maps/small.tif"}, start_);
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(ExpectExit(1, seconds(5), false));
  EXPECT_EQ(Stderr(), "plumefield: cannot use " + start_.string() +
                          "/../maps/small.tif: the raster is 600\u00d7400, it must be at least "
                          "512\u00d7512\n");
}

// What the renderer beside the program says its version is, the build's; empty when it did not
// answer.
std::string RendererVersion(const fs::path& folder) {
  const fs::path renderer = fs::path(PLUMEFIELD_BINARY).parent_path() / "plumefield-render";
  const pid_t pid =
      Spawn({renderer.string(), "--version"}, {}, (folder / "renderer").string(), "/dev/null");
  if (pid < 0) return {};
  if (!WaitForExit(pid, seconds(10))) {
    KillAndReap(pid);
    return {};
  }
  return ReadWholeFile(folder / "renderer");
}

// Arguments that are answered without a window: --help and --version on stdout, even where no
// display can be had; bad usage with a line saying what is wrong and the usage line, exit code 2.
struct CommandLine {
  const char* name;
  std::vector<std::string> arguments;
  bool display;  // whether the user has one (a window would show if the program opened one)
  int exit_code;
  // What stdout and stderr must say; `version` is the renderer's --version line.
  std::function<void(const std::string& out, const std::string& err, const std::string& version)>
      check;
};

void PrintTo(const CommandLine& line, std::ostream* out) {
  *out << line.name;
}

class WindowCommandLineTest : public WindowTestBase,
                              public ::testing::WithParamInterface<CommandLine> {};

TEST_P(WindowCommandLineTest, IsAnsweredWithoutWindow) {
  // A good map beside the program: one that went on to its window would open it.
  ASSERT_NO_FATAL_FAILURE(WriteTestMap());
  const std::string version = RendererVersion(program_->folder());
  program_->SetCommandLine(GetParam().arguments);
  ASSERT_NO_FATAL_FAILURE(
      Start(GetParam().display ? std::vector<std::string>{} : std::vector<std::string>{"DISPLAY"}));
  ASSERT_NO_FATAL_FAILURE(ExpectExit(GetParam().exit_code, seconds(5), false));
  GetParam().check(program_->Stdout(), Stderr(), version);
}

constexpr const char* kUsageLine = "usage: plumefield [--direction DEG] [MAP]\n";

// One line naming what is wrong, then the usage line, and nothing on stdout.
void ExpectBadUsage(const std::string& out, const std::string& err, const std::string& names) {
  EXPECT_EQ(out, "");
  EXPECT_TRUE(err.starts_with("plumefield: ")) << err;
  EXPECT_TRUE(err.ends_with(kUsageLine)) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
  EXPECT_NE(err.substr(0, err.find('\n')).find(names), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, WindowCommandLineTest,
    ::testing::Values(
        CommandLine{"Help",
                    {"--help"},
                    false,
                    0,
                    [](const std::string& out, const std::string& err, const std::string&) {
                      EXPECT_TRUE(out.starts_with(kUsageLine)) << out;
                      for (const char* word : {"MAP", "map.png", "GeoTIFF", "--direction", "space",
                                               "Left", "Right", "Escape", "--version"}) {
                        EXPECT_NE(out.find(word), std::string::npos) << word << " in\n" << out;
                      }
                      EXPECT_EQ(err, "");
                    }},
        CommandLine{"Version",
                    {"--version"},
                    false,
                    0,
                    [](const std::string& out, const std::string& err, const std::string& version) {
                      ASSERT_TRUE(version.starts_with("plumefield-render ")) << version;
                      EXPECT_EQ(out, "plumefield " + version.substr(18));
                      EXPECT_EQ(err, "");
                    }},
        CommandLine{"TwoMaps",
                    {"a.png", "b.png"},
                    true,
                    2,
                    [](const std::string& out, const std::string& err, const std::string&) {
                      ExpectBadUsage(out, err, "2");
                    }},
        CommandLine{"UnknownOption",
                    {"--size=512"},
                    true,
                    2,
                    [](const std::string& out, const std::string& err, const std::string&) {
                      ExpectBadUsage(out, err, "--size=512");
                    }},
        CommandLine{"DirectionNotANumber",
                    {"--direction", "north-east"},
                    true,
                    2,
                    [](const std::string& out, const std::string& err, const std::string&) {
                      ExpectBadUsage(out, err, "--direction north-east");
                    }},
        CommandLine{"DirectionNotFinite",
                    {"--direction=inf"},
                    true,
                    2,
                    [](const std::string& out, const std::string& err, const std::string&) {
                      ExpectBadUsage(out, err, "--direction inf");
                    }},
        CommandLine{"DirectionMissing",
                    {"--direction"},
                    true,
                    2,
                    [](const std::string& out, const std::string& err, const std::string&) {
                      ExpectBadUsage(out, err, "--direction");
                    }},
        CommandLine{"UnknownShortOption",
                    {"-v"},
                    true,
                    2,
                    [](const std::string& out, const std::string& err, const std::string&) {
                      ExpectBadUsage(out, err, "-v");
                    }}),
    [](const ::testing::TestParamInfo<CommandLine>& info) { return std::string(info.param.name); });

// ---- No window to be had ---------------------------------------------------------------------

// A display number nothing listens on (the same one for the whole run).
const std::string& UnusedDisplay() {
  static const std::string display = [] {
    for (int number = 1000 + getpid() % 1000;; ++number) {
      const std::string n = std::to_string(number);
      if (!fs::exists("/tmp/.X11-unix/X" + n) && !fs::exists("/tmp/.X" + n + "-lock")) {
        return ":" + n;
      }
    }
  }();
  return display;
}

struct WindowFailure {
  const char* name;
  std::vector<std::string> settings;    // over a user's environment on the test server
  std::function<std::string()> reason;  // what the line must say
};

void PrintTo(const WindowFailure& failure, std::ostream* out) {
  *out << failure.name;
}

class WindowFailureTest : public WindowTestBase,
                          public ::testing::WithParamInterface<WindowFailure> {};

// With a good map but no window a person could see, exit code 1, soon, and one line of the
// program's own on stderr that says why. (Where no display is found, SDL's probe of Wayland may
// have libwayland print a line of its own first.)
TEST_P(WindowFailureTest, IsReportedInOneLine) {
  ASSERT_NO_FATAL_FAILURE(WriteTestMap());
  ASSERT_NO_FATAL_FAILURE(Start(GetParam().settings));
  ASSERT_NO_FATAL_FAILURE(ExpectExit(1, seconds(5), false));

  const std::string error = Stderr();
  const std::string line = "plumefield: cannot open the window: " + GetParam().reason() + "\n";
  EXPECT_TRUE(error.ends_with(line)) << error;
  EXPECT_EQ(error.find("plumefield:"), error.size() - line.size()) << error;
}

INSTANTIATE_TEST_SUITE_P(
    Window, WindowFailureTest,
    ::testing::Values(
        WindowFailure{"DisplayNotSet",
                      {"DISPLAY"},
                      [] { return std::string("no X display (DISPLAY is not set)"); }},
        WindowFailure{"DisplayNotServed",
                      {"DISPLAY=" + UnusedDisplay()},
                      [] { return "cannot reach the X display " + UnusedDisplay(); }},
        WindowFailure{"DriverShowingNothing",
                      {"SDL_VIDEODRIVER=dummy"},
                      [] {
                        return std::string(
                            "SDL's dummy video driver shows no window (SDL_VIDEODRIVER=dummy)");
                      }},
        WindowFailure{"NoSuchDriver",
                      {"SDL_VIDEODRIVER=nosuchdriver"},
                      [] {
                        return "the video system did not start: nosuchdriver not available "
                               "(DISPLAY=" +
                               XServerEnvironment::server().name() + ")";
                      }}),
    [](const ::testing::TestParamInfo<WindowFailure>& info) {
      return std::string(info.param.name);
    });

}  // namespace
