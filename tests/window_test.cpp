// Drives the real program from outside, as a person at the keyboard would: each case copies the
// built binary beside a map of its own, starts it on a private X server, presses keys with
// xdotool, and compares what the window shows with pictures computed here by the field library.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "field/grid.h"
#include "field/plume.h"
#include "platform/image.h"

// Xlib last: its macros (None, Bool, Status, ...) would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kWindowWidth = 1024;
constexpr int kWindowHeight = 512;
constexpr int kHalfWidth = kWindowWidth / 2;
constexpr int kHalfPixels = kHalfWidth * kWindowHeight;

// ---- Child processes -------------------------------------------------------------------------

std::string ReadWholeFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string DescribeStatus(int status) {
  if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// Starts `argv` (looked up on PATH) with `env`, stdin from /dev/null and stdout/stderr into the
// given files. The child is sent SIGTERM should this test process die first, so a crashed test
// leaves neither a server nor a window behind.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& out_path, const std::string& err_path) {
  std::vector<char*> args, vars;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  for (const std::string& v : env) vars.push_back(const_cast<char*>(v.c_str()));
  args.push_back(nullptr);
  vars.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid != 0) return pid;
  // The child: nothing but system calls and the exec.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) _exit(127);
  const int in = open("/dev/null", O_RDONLY);
  const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in < 0 || out < 0 || err < 0) _exit(126);
  dup2(in, 0);
  dup2(out, 1);
  dup2(err, 2);
  execvpe(args[0], args.data(), vars.data());
  _exit(127);
}

// The child's wait status once it has ended, or nothing when it is still running at the deadline.
std::optional<int> WaitForExit(pid_t pid, Clock::duration timeout,
                               const std::function<void()>& while_waiting = {}) {
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0) return std::nullopt;
    if (while_waiting) while_waiting();
    if (Clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(milliseconds(5));
  }
}

void KillAndReap(pid_t pid) {
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
}

// ---- The X server ----------------------------------------------------------------------------

// Windows vanish while they are looked at (the program may end at any moment); an error from a
// request about one is an answer, not a reason to end the test.
int IgnoreXError(Display*, XErrorEvent*) {
  return 0;
}

// One Xvfb for the whole run, on a display it picks itself, and the test's own connection to it.
class XServer : public ::testing::Environment {
 public:
  void SetUp() override {
    log_dir_ = fs::temp_directory_path() / ("plumefield-xvfb-" + std::to_string(getpid()));
    fs::create_directories(log_dir_);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0) << std::strerror(errno);
    fcntl(ready[0], F_SETFD, FD_CLOEXEC);
    pid_ = Spawn({"Xvfb", "-displayfd", std::to_string(ready[1]), "-screen", "0", "1280x1024x24",
                  "-nolisten", "tcp"},
                 std::vector<std::string>(environ, environ + EnvironmentSize()), "/dev/null",
                 (log_dir_ / "log").string());
    close(ready[1]);
    ASSERT_GT(pid_, 0) << std::strerror(errno);
    std::string number;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
    while (number.empty() || number.back() != '\n') {
      pollfd wait{ready[0], POLLIN, 0};
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
      char c = 0;
      if (left <= 0 || poll(&wait, 1, static_cast<int>(left)) <= 0 || read(ready[0], &c, 1) != 1) {
        break;
      }
      number += c;
    }
    close(ready[0]);
    ASSERT_FALSE(number.empty() || number.back() != '\n') << "Xvfb did not come up; its log:\n"
                                                          << ReadWholeFile(log_dir_ / "log");
    number.pop_back();
    name_ = ":";
    name_ += number;
    display_ = XOpenDisplay(name_.c_str());
    ASSERT_NE(display_, nullptr) << "cannot connect to Xvfb at " << name_;
    XSetErrorHandler(IgnoreXError);
  }

  void TearDown() override {
    if (display_) XCloseDisplay(display_);
    display_ = nullptr;
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      if (!WaitForExit(pid_, std::chrono::seconds(5))) KillAndReap(pid_);
    }
    pid_ = -1;
    std::error_code ignored;
    fs::remove_all(log_dir_, ignored);
  }

  static Display* display() { return display_; }
  static const std::string& name() { return name_; }

 private:
  static size_t EnvironmentSize() {
    size_t n = 0;
    while (environ[n]) ++n;
    return n;
  }

  pid_t pid_ = -1;
  fs::path log_dir_;
  static inline Display* display_ = nullptr;
  static inline std::string name_;
};

[[maybe_unused]] ::testing::Environment* const x_server =
    ::testing::AddGlobalTestEnvironment(new XServer);

// This process's environment, pointed at the private server and at SDL's X11 driver.
std::vector<std::string> ChildEnvironment() {
  std::vector<std::string> env;
  for (char** v = environ; *v; ++v) {
    const std::string_view entry(*v);
    if (entry.starts_with("DISPLAY=") || entry.starts_with("WAYLAND_DISPLAY=") ||
        entry.starts_with("SDL_VIDEODRIVER=")) {
      continue;
    }
    env.emplace_back(entry);
  }
  env.push_back("DISPLAY=" + XServer::name());
  env.push_back("SDL_VIDEODRIVER=x11");
  return env;
}

// Runs xdotool to its end; it must succeed within a few seconds.
::testing::AssertionResult Xdotool(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {"xdotool"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const pid_t pid = Spawn(argv, ChildEnvironment(), "/dev/null", "/dev/null");
  if (pid < 0) return ::testing::AssertionFailure() << "cannot start xdotool";
  const std::optional<int> status = WaitForExit(pid, std::chrono::seconds(5));
  std::string command = "xdotool";
  for (const std::string& a : arguments) command += " " + a;
  if (!status) {
    KillAndReap(pid);
    return ::testing::AssertionFailure() << command << " did not finish";
  }
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    return ::testing::AssertionFailure() << command << " failed: " << DescribeStatus(*status);
  }
  return ::testing::AssertionSuccess();
}

// The top-level window that `pid` put its _NET_WM_PID on (only viewable 1024 × 512 ones unless
// `any`), or 0.
Window WindowOf(pid_t pid, bool any) {
  Display* display = XServer::display();
  const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return 0;
  Window found = 0;
  for (unsigned int i = 0; i < count && !found; ++i) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format,
                           &items, &after, &data) != Success) {
      continue;
    }
    const bool ours = data && format == 32 && items == 1 &&
                      *reinterpret_cast<unsigned long*>(data) == static_cast<unsigned long>(pid);
    if (data) XFree(data);
    if (!ours) continue;
    XWindowAttributes attributes;
    if (any || (XGetWindowAttributes(display, children[i], &attributes) &&
                attributes.map_state == IsViewable && attributes.width == kWindowWidth &&
                attributes.height == kWindowHeight)) {
      found = children[i];
    }
  }
  if (children) XFree(children);
  return found;
}

// The window's pixels as 0xRRGGBB, row-major, or empty when it cannot be read.
std::vector<uint32_t> ReadWindow(Window window) {
  XImage* image =
      XGetImage(XServer::display(), window, 0, 0, kWindowWidth, kWindowHeight, AllPlanes, ZPixmap);
  if (!image) return {};
  auto channel = [](unsigned long pixel, unsigned long mask) {
    if (!mask) return 0u;
    int shift = 0;
    while (!((mask >> shift) & 1)) ++shift;
    const unsigned long top = mask >> shift;
    return static_cast<unsigned>(((pixel & mask) >> shift) * 255 / top);
  };
  std::vector<uint32_t> pixels(static_cast<size_t>(kWindowWidth) * kWindowHeight);
  for (int y = 0; y < kWindowHeight; ++y) {
    for (int x = 0; x < kWindowWidth; ++x) {
      const unsigned long p = XGetPixel(image, x, y);
      pixels[static_cast<size_t>(y) * kWindowWidth + x] = channel(p, image->red_mask) << 16 |
                                                          channel(p, image->green_mask) << 8 |
                                                          channel(p, image->blue_mask);
    }
  }
  XDestroyImage(image);
  return pixels;
}

// ---- What the window should show -------------------------------------------------------------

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

// Runs the passes here the way the program runs them and gives the window after each.
class ExpectedWindow {
 public:
  explicit ExpectedWindow(Image& map) : map_(map.frame) {
    heights_ = MakeGrid(kFieldSide, kFieldSide);
    accumulator_ = MakeGrid(kFieldSide, kFieldSide);
    GridFromImage(map, heights_);
    ReshapeHeights(heights_);
  }

  // 0xRRGGBB, 1024 × 512: the map (masked pixels black), the kernel over its top-left corner, the
  // normalised accumulator on the right.
  std::vector<uint32_t> AfterNextPass() {
    const int64_t columns = KernelColumns(state_), rows = KernelRows(state_);
    Grid kernel = MakeGrid(columns, rows);
    BuildPlumeKernel(state_, kernel);
    std::unique_ptr<Image> kernel_image =
        CreateBlankImage(static_cast<int>(columns), static_cast<int>(rows));
    GridToImage(kernel, *kernel_image, true);
    const ProgressOutput quiet{[] { return 0; }, [](std::string_view) {}};
    SplatField(heights_, kernel, state_, accumulator_, quiet);
    std::unique_ptr<Image> result = CreateBlankImage(kFieldSide, kFieldSide);
    GridToImage(accumulator_, *result, true);
    GrowKernelState(state_);

    std::vector<uint32_t> window(static_cast<size_t>(kWindowWidth) * kWindowHeight);
    for (int y = 0; y < kWindowHeight; ++y) {
      for (int x = 0; x < kWindowWidth; ++x) {
        uint32_t pixel;
        if (x >= kHalfWidth) {
          pixel = ReadPixel(result->frame, x - kHalfWidth, y);
        } else if (x < columns && y < rows) {
          pixel = ReadPixel(kernel_image->frame, x, y);
        } else {
          pixel = ReadPixel(map_, x, y);
          if (pixel >> 24 < 0x80) pixel = 0;
        }
        window[static_cast<size_t>(y) * kWindowWidth + x] = pixel & 0xFFFFFF;
      }
    }
    return window;
  }

 private:
  PixelBuffer map_;
  KernelState state_;
  Grid heights_, accumulator_;
};

int ChannelDifference(uint32_t a, uint32_t b) {
  int worst = 0;
  for (int shift = 0; shift <= 16; shift += 8) {
    worst = std::max(worst, std::abs(static_cast<int>((a >> shift) & 0xFF) -
                                     static_cast<int>((b >> shift) & 0xFF)));
  }
  return worst;
}

// A half matches when no channel of any pixel is more than one level off and at most 0.1 % of its
// pixels are off at all. Empty when it matches, else what is wrong.
std::string HalfMismatch(const std::vector<uint32_t>& shown, const std::vector<uint32_t>& wanted,
                         int left, const char* name) {
  int off = 0, far_off = 0, first_x = -1, first_y = -1;
  for (int y = 0; y < kWindowHeight; ++y) {
    for (int x = left; x < left + kHalfWidth; ++x) {
      const size_t i = static_cast<size_t>(y) * kWindowWidth + x;
      const int difference = ChannelDifference(shown[i], wanted[i]);
      if (difference == 0) continue;
      ++off;
      if (difference > 1 && far_off++ == 0) first_x = x, first_y = y;
    }
  }
  if (far_off == 0 && off <= kHalfPixels / 1000) return {};
  std::ostringstream text;
  text << name << " half: " << off << " pixels off, " << far_off << " by more than one level";
  if (first_x >= 0) {
    const size_t i = static_cast<size_t>(first_y) * kWindowWidth + first_x;
    char colours[64];
    std::snprintf(colours, sizeof colours, "shows %06X, expected %06X", shown[i], wanted[i]);
    text << "; first at (" << first_x << ", " << first_y << ") " << colours;
  }
  return text.str();
}

std::string Mismatch(const std::vector<uint32_t>& shown, const std::vector<uint32_t>& wanted) {
  if (shown.empty()) return "the window cannot be read";
  std::string left = HalfMismatch(shown, wanted, 0, "left");
  std::string right = HalfMismatch(shown, wanted, kHalfWidth, "right");
  if (!left.empty() && !right.empty()) return left + "; " + right;
  return left + right;
}

// ---- The fixture -----------------------------------------------------------------------------

// A fresh folder holding a copy of the program; the map is up to each case.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(XServer::display(), nullptr);
    std::string pattern = (fs::temp_directory_path() / "plumefield-window-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
    folder_ = fs::canonical(pattern);
    fs::copy_file(PLUMEFIELD_BINARY, folder_ / "plumefield");
    fs::permissions(folder_ / "plumefield", fs::perms::owner_all);
  }

  void TearDown() override {
    // Key states belong to the server: a key left down would reach the next case's program.
    if (escape_held_) {
      EXPECT_TRUE(Xdotool({"keyup", "Escape"}));
    }
    if (pid_ > 0) KillAndReap(pid_);
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  fs::path MapPath() const { return folder_ / "map.png"; }
  std::string Stderr() const { return ReadWholeFile(folder_ / "stderr"); }

  // Writes the landscape map and prepares the pictures the passes should give.
  void WriteTestMap() {
    ASSERT_EQ(SaveGreyPng(MapPath(), kMapWidth, kMapHeight, 8, TestMapSamples()), "");
    ImageLoad map = LoadImageFile(MapPath());
    ASSERT_TRUE(map.image) << map.error;
    expected_.emplace(*map.image);
  }

  void Start() {
    pid_ = Spawn({(folder_ / "plumefield").string()}, ChildEnvironment(),
                 (folder_ / "stdout").string(), (folder_ / "stderr").string());
    ASSERT_GT(pid_, 0);
  }

  // Polls until the main loop has drawn a frame: something in the window is no longer black.
  void WaitUntilDrawn() {
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
    for (;;) {
      const std::vector<uint32_t> shown = ReadWindow(window_);
      if (std::any_of(shown.begin(), shown.end(), [](uint32_t p) { return p != 0; })) return;
      ASSERT_TRUE(Clock::now() < deadline) << "the window stayed black";
      std::this_thread::sleep_for(milliseconds(20));
    }
  }

  // Starts the program, waits for its window to be drawn and then gives it the keyboard focus.
  void StartWithWindow() {
    ASSERT_NO_FATAL_FAILURE(Start());
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(15);
    while (!(window_ = WindowOf(pid_, false))) {
      int status = 0;
      ASSERT_NE(waitpid(pid_, &status, WNOHANG), pid_)
          << "the program ended (" << DescribeStatus(status) << ") without a window; stderr:\n"
          << Stderr();
      ASSERT_TRUE(Clock::now() < deadline) << "no 1024×512 window appeared; stderr:\n" << Stderr();
      std::this_thread::sleep_for(milliseconds(20));
    }
    // Focus only once the main loop runs, so the program sees the change promptly.
    ASSERT_NO_FATAL_FAILURE(WaitUntilDrawn());
    ASSERT_TRUE(Xdotool({"windowfocus", "--sync", std::to_string(window_)}));
    focused_at_ = Clock::now();
  }

  // SDL passes a focus change on only about 200 ms after it reads it from the server, and the
  // program then clears every key state and hit count; a key sent before that could be forgotten.
  void WaitForFocusToSettle() { std::this_thread::sleep_until(focused_at_ + milliseconds(500)); }

  void PressSpace() {
    WaitForFocusToSettle();
    ASSERT_TRUE(Xdotool({"key", "space"}));
  }

  void HoldEscape() {
    WaitForFocusToSettle();
    escape_held_ = true;
    ASSERT_TRUE(Xdotool({"keydown", "Escape"}));
  }

  // Polls the window until it shows `wanted`, then checks it keeps showing it for a while (no
  // pass runs unasked, no frame differs from the one before).
  ::testing::AssertionResult Shows(const std::vector<uint32_t>& wanted) {
    std::string wrong;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
    do {
      wrong = Mismatch(ReadWindow(window_), wanted);
      if (wrong.empty()) break;
      std::this_thread::sleep_for(milliseconds(20));
    } while (Clock::now() < deadline);
    if (!wrong.empty()) {
      return ::testing::AssertionFailure() << "the window never matched: " << wrong;
    }
    const Clock::time_point steady_until = Clock::now() + milliseconds(400);
    while (Clock::now() < steady_until) {
      std::this_thread::sleep_for(milliseconds(25));
      wrong = Mismatch(ReadWindow(window_), wanted);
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
    const std::optional<int> status = WaitForExit(pid_, timeout, [&] {
      if (!may_show_window && WindowOf(pid_, true)) showed_window = true;
    });
    ASSERT_TRUE(status) << "the program is still running; stderr:\n" << Stderr();
    pid_ = -1;
    EXPECT_EQ(DescribeStatus(*status), "exit code " + std::to_string(code)) << Stderr();
    EXPECT_FALSE(showed_window) << "a window appeared";
  }

  fs::path folder_;
  pid_t pid_ = -1;
  Window window_ = 0;
  Clock::time_point focused_at_;
  bool escape_held_ = false;
  std::optional<ExpectedWindow> expected_;
};

// ---- Running -------------------------------------------------------------------------------

TEST_F(WindowTest, ShowsMapKernelAndFieldOfEachPass) {
  ASSERT_NO_FATAL_FAILURE(WriteTestMap());
  const std::vector<uint32_t> pass0 = expected_->AfterNextPass();
  const std::vector<uint32_t> pass1 = expected_->AfterNextPass();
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

  Display* display = XServer::display();
  XEvent close{};
  close.xclient.type = ClientMessage;
  close.xclient.window = window_;
  close.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  close.xclient.format = 32;
  close.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  close.xclient.data.l[1] = CurrentTime;
  ASSERT_NE(XSendEvent(display, window_, False, NoEventMask, &close), 0);
  XFlush(display);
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
