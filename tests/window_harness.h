// Driving the real program from outside, as a person at the keyboard would, for the window tests
// and the window benchmark: child processes, a private X server, the program's window and its
// pixels, key presses, and the pictures the field library says each pass should give.
//
// Nothing here reports through a test framework: every step that can fail says why in a string
// (empty on success) or an empty/absent result, and the caller decides what that means.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "field/grid.h"
#include "field/plume.h"
#include "field/plume_field.h"
#include "field/transform_splat.h"
#include "maps/field_pictures.h"
#include "maps/image.h"
#include "tests/reference_field.h"

// Xlib's own declarations of these two, so that users need not take in its macros.
typedef struct _XDisplay Display;
typedef unsigned long XID;

namespace window_harness {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using WindowId = XID;

inline constexpr int kWindowWidth = 1024;
inline constexpr int kWindowHeight = 512;
inline constexpr int kHalfWidth = kWindowWidth / 2;
inline constexpr int kHalfPixels = kHalfWidth * kWindowHeight;

// The window's pixels as 0xRRGGBB, row-major, kWindowWidth × kWindowHeight; empty when unread.
using Picture = std::vector<uint32_t>;

// ---- Child processes -------------------------------------------------------------------------

std::string ReadWholeFile(const fs::path& path);
std::string DescribeStatus(int status);

// Starts `argv` (looked up on PATH) with `env`, stdin from /dev/null and stdout/stderr into the
// given files, in `working_directory` (this process's own when empty). The child is sent SIGTERM
// should this process die first, so a crashed test leaves neither a server nor a window behind.
// Returns the child's id, or -1.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& out_path, const std::string& err_path,
            const std::string& working_directory = {});

// The child's wait status once it has ended, or nothing when it is still running at the deadline.
// `while_waiting` runs between looks.
std::optional<int> WaitForExit(pid_t pid, Clock::duration timeout,
                               const std::function<void()>& while_waiting = {});

void KillAndReap(pid_t pid);

// Peak and current resident memory of a running process, from /proc/PID/status.
struct Memory {
  int64_t peak_kib = 0;      // VmHWM
  int64_t resident_kib = 0;  // VmRSS
};
std::optional<Memory> ReadMemory(pid_t pid);

// Whether the process has ended (or is a zombie no one has waited for yet).
bool HasEnded(pid_t pid);

// Stops a process with SIGSTOP and waits until the kernel shows it stopped; false if it never did.
bool Freeze(pid_t pid);
bool Thaw(pid_t pid);

// ---- The X server ----------------------------------------------------------------------------

// An Xvfb on a display number it picks itself (so several can run side by side), and this
// process's own connection to it. Requests about windows that have gone are answered, not fatal.
class XServer {
 public:
  XServer() = default;
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;
  ~XServer() { Stop(); }

  // Empty once the server runs and is connected, else why not. `arguments` go to Xvfb after its
  // usual ones (e.g. {"-extension", "GLX"} for a server without OpenGL).
  std::string Start(const std::vector<std::string>& arguments = {});
  void Stop();

  Display* display() const { return display_; }
  const std::string& name() const { return name_; }

  // The environment a user on this server has: this process's own with DISPLAY pointing here and
  // nothing else choosing the display or SDL's video driver, then `settings` over it. A setting
  // "NAME=value" replaces any entry of that name; a bare "NAME" removes it.
  std::vector<std::string> ChildEnvironment(const std::vector<std::string>& settings = {}) const;

  // Runs xdotool on this server to its end; empty when it succeeded within a few seconds.
  std::string Xdotool(const std::vector<std::string>& arguments) const;

  // Presses and/or releases a key (an X keysym name such as "space") through XTest, at once; the
  // server has handled both when this returns. A release and a press of the same key in the same
  // millisecond look like the server's own auto-repeat to SDL: space repeated presses out.
  bool FakeKey(const char* keysym_name, bool press, bool release) const;

  // Whether the server repeats the key (an X keysym name) while it is held.
  bool KeyRepeats(const char* keysym_name) const;

  // The top-level window with `pid` in its _NET_WM_PID (only viewable 1024 × 512 ones unless
  // `any`), or 0.
  WindowId WindowOf(pid_t pid, bool any) const;

  Picture ReadWindow(WindowId window) const;

  // The window's title as window managers read it: _NET_WM_NAME (UTF-8), or where the window has
  // none, WM_NAME. Empty when it has neither.
  std::string WindowTitle(WindowId window) const;

  // The window's name as plain text (WM_NAME as STRING), by which tools find a window
  // (xdotool search --name). Empty when it has none in that form.
  std::string WindowName(WindowId window) const;

  // What a window manager sends when the window's close box is clicked.
  bool SendCloseRequest(WindowId window) const;

  // Gives `window` the keyboard focus and waits until the server has done it.
  bool SetFocus(WindowId window) const;

 private:
  pid_t pid_ = -1;
  fs::path log_dir_;
  Display* display_ = nullptr;
  std::string name_;
};

// A small mapped window of this process's own, away from the program's, to take the focus to.
class SpareWindow {
 public:
  explicit SpareWindow(const XServer& server);
  SpareWindow(const SpareWindow&) = delete;
  SpareWindow& operator=(const SpareWindow&) = delete;
  ~SpareWindow();
  WindowId id() const { return window_; }

 private:
  Display* display_;
  WindowId window_ = 0;
};

// Counts the times a window is drawn, through the server's DAMAGE extension: one count per
// buffer swap (several reports within 20 ms of server time are taken as one).
class FrameCounter {
 public:
  FrameCounter(const XServer& server, WindowId window);
  FrameCounter(const FrameCounter&) = delete;
  FrameCounter& operator=(const FrameCounter&) = delete;
  ~FrameCounter();

  bool works() const { return damage_ != 0; }
  // Frames seen since the counter was made.
  int64_t Count();

 private:
  Display* display_;
  XID damage_ = 0;
  int event_base_ = 0;
  int64_t frames_ = 0;
  unsigned long last_frame_time_ = 0;
};

// ---- What the window should show -------------------------------------------------------------

// How the expected passes are computed: as the program does (the reachable kernel cells, by FFT
// when cheaper; affordable at any depth), or straight from the definition (the whole kernel, every
// source cell; only for the first few passes).
enum class PassForm { kProgram, kDirect };

// Runs the passes here and gives the window after each: the map (masked pixels black), the kernel
// picture over its top-left corner, the normalised accumulator on the right.
class ExpectedWindow {
 public:
  // Toward `bearing` (the direct form: 135° alone).
  ExpectedWindow(const Image& map, PassForm form = PassForm::kProgram, double bearing = 135.0);
  // A map whose heights are given (a raster's), shown as `shown` (masked pixels black).
  ExpectedWindow(const PixelBuffer& shown, Grid heights, PassForm form = PassForm::kProgram);
  Picture AfterNextPass();
  int passes_done() const { return passes_; }

 private:
  PassForm form_;
  PixelBuffer map_;
  KernelState state_;
  PlumeField field_;  // heights, accumulator and their transforms
  int passes_ = 0;
};

// A half matches when no channel of any pixel is more than one level off and at most 0.1 % of its
// pixels are off at all. Empty when it matches, else what is wrong. `left` is 0 or kHalfWidth.
std::string HalfMismatch(const Picture& shown, const Picture& wanted, int left, const char* name);
// Both halves; empty when both match.
std::string Mismatch(const Picture& shown, const Picture& wanted);

// ---- The program -----------------------------------------------------------------------------

// A copy of the program in a fresh folder of its own, where the caller puts the map, and one run
// of it on the given server. The run is killed and the folder removed when this goes.
class ProgramCopy {
 public:
  ProgramCopy(const XServer& server, const fs::path& binary);
  ProgramCopy(const ProgramCopy&) = delete;
  ProgramCopy& operator=(const ProgramCopy&) = delete;
  ~ProgramCopy();

  // Empty when the folder and the program's copy were made.
  const std::string& setup_error() const { return setup_error_; }
  const fs::path& folder() const { return folder_; }
  fs::path MapPath() const { return folder_ / "map.png"; }
  std::string Stderr() const { return ReadWholeFile(folder_ / "stderr"); }
  std::string Stdout() const { return ReadWholeFile(folder_ / "stdout"); }
  pid_t pid() const { return pid_; }
  WindowId window() const { return window_; }

  // What every later start gives the program: its arguments, and the folder it starts in (when
  // empty, this process's own).
  void SetCommandLine(const std::vector<std::string>& arguments,
                      const fs::path& working_directory = {});
  // Starts the program with the server's child environment and `settings` over it.
  std::string Start(const std::vector<std::string>& settings = {});
  // Waits for the program's 1024 × 512 window and for its first drawn frame (anything not black),
  // looking every `interval`.
  std::string WaitForWindow(Clock::duration timeout,
                            Clock::duration interval = std::chrono::milliseconds(10));
  // Gives the window the keyboard focus.
  std::string Focus();
  // SDL passes a focus change on only about 200 ms after it reads it from the server, and the
  // program then clears every key state and hit count; a key sent before that could be forgotten.
  // Waits until 500 ms after the last focus change made through here.
  void WaitForFocusToSettle() const;
  // Start (with `settings`), WaitForWindow and Focus.
  std::string StartWithWindow(Clock::duration timeout,
                              const std::vector<std::string>& settings = {});

  Picture Read() const { return server_.ReadWindow(window_); }
  std::string Title() const { return server_.WindowTitle(window_); }
  std::string Name() const { return server_.WindowName(window_); }
  // Polls the title every `interval` until it is `wanted`. Empty once it is, else what it last
  // was.
  std::string WaitForTitle(const std::string& wanted, Clock::duration timeout,
                           Clock::duration interval = std::chrono::milliseconds(20)) const;
  // The same for the plain name (WM_NAME), which the window sets just after its title.
  std::string WaitForName(const std::string& wanted, Clock::duration timeout,
                          Clock::duration interval = std::chrono::milliseconds(20)) const;
  // Polls the window every `interval` until it shows `wanted`. Empty once it does, else how it
  // last differed.
  std::string WaitUntilShows(const Picture& wanted, Clock::duration timeout,
                             Clock::duration interval = std::chrono::milliseconds(20)) const;

  // The wait status once the program has ended within `timeout`. Sets `showed_window` when a
  // window of the program's was seen meanwhile.
  std::optional<int> WaitForExit(Clock::duration timeout, bool* showed_window = nullptr);

  void Kill();

 private:
  const XServer& server_;
  std::string setup_error_;
  fs::path folder_;
  std::vector<std::string> arguments_;
  fs::path working_directory_;
  pid_t pid_ = -1;
  WindowId window_ = 0;
  Clock::time_point focused_at_;
};

// The median of the values (the upper middle one for an even count); 0 for none.
double Median(std::vector<double> values);

}  // namespace window_harness
