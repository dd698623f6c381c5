/*
 * Runs a windowed program under a private Xvfb server and checks what its window shows. Child
 * processes are started with Spawn, watched through waitpid and /proc, and can be frozen, thawed
 * or killed. XServer owns the server process, its log folder and one Xlib connection; every query,
 * XTest key, xdotool sync, SpareWindow and FrameCounter uses that connection, so XServer::Start
 * must succeed before any of them. ExpectedWindow repeats each of the program's passes in-process
 * and lays the result out as the window should look, and Mismatch compares that with a Picture
 * read back from the window. ProgramCopy runs a copy of the binary from its own temporary folder:
 * Start, WaitForWindow and Focus, then polling of the window, title or exit.
 */
#include "tests/window_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string_view>
#include <thread>
#include <utility>

// Xlib last: its macros (None, Bool, Status, ...) would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>

// The process's own environment, copied by OwnEnvironment as the base for every child's
// environment.
extern char** environ;

namespace window_harness {

using std::chrono::milliseconds;

// ---- Child processes -------------------------------------------------------------------------

std::string ReadWholeFile(const fs::path& path) {
  // A file that cannot be opened inserts no characters and so gives an empty string; ProcessState
  // relies on that to see a process that is gone.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Decodes a waitpid status for messages: an exit with code 3 gives "exit code 3", SIGKILL gives
// "killed by signal 9", and anything else (a stop, say) gives the raw number.
std::string DescribeStatus(int status) {
  if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// The pointer arrays are built before fork so that the child allocates nothing; they point into
// the caller's strings, which outlive the exec. The parent gets the child's pid, or -1 with errno
// set when fork fails. The child exits 126 when a redirection or chdir fails, and 127 when the
// parent had already gone or the exec fails.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& out_path, const std::string& err_path,
            const std::string& working_directory) {
  std::vector<char*> args, vars;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  for (const std::string& v : env) vars.push_back(const_cast<char*>(v.c_str()));
  args.push_back(nullptr);
  vars.push_back(nullptr);
  // Taken before fork so the child can tell whether the parent died before the death signal was
  // armed.
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid != 0) return pid;
  // The child: nothing but system calls and the exec.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // A parent that ended before prctl would never trigger the death signal, and the child would
  // have been reparented, so getppid no longer matches.
  if (getppid() != parent) _exit(127);
  const int in = open("/dev/null", O_RDONLY);
  const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in < 0 || out < 0 || err < 0) _exit(126);
  if (!working_directory.empty() && chdir(working_directory.c_str()) != 0) _exit(126);
  // From here on, the new program reads /dev/null and writes to the two files, which are truncated
  // on every start.
  dup2(in, 0);
  dup2(out, 1);
  dup2(err, 2);
  // execvpe looks up a bare name such as "Xvfb" or "xdotool" along PATH and gives the program only
  // the given environment.
  execvpe(args[0], args.data(), vars.data());
  _exit(127);
}

// Polls every 5 ms without blocking and returns the raw status once the child is reaped. It gives
// nothing on timeout, leaving the child running for the caller to kill, and nothing when waitpid
// fails (a pid that is not our child, or one already reaped). while_waiting runs once per turn,
// before the deadline check.
std::optional<int> WaitForExit(pid_t pid, Clock::duration timeout,
                               const std::function<void()>& while_waiting) {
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

// The blocking waitpid reaps the child so no zombie is left; after this the pid must not be waited
// on again.
void KillAndReap(pid_t pid) {
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
}

// Takes the peak and current resident sizes in kiB from /proc/PID/status; "VmRSS:   12345 kB"
// gives 12345, since %SCNd64 skips the spaces after the six-character label. Either line missing,
// as for a process that has ended, gives nothing.
std::optional<Memory> ReadMemory(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  Memory memory;
  bool peak = false, resident = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:"))
      peak = std::sscanf(line.c_str() + 6, "%" SCNd64, &memory.peak_kib) == 1;
    if (line.starts_with("VmRSS:")) {
      resident = std::sscanf(line.c_str() + 6, "%" SCNd64, &memory.resident_kib) == 1;
    }
  }
  if (!peak || !resident) return std::nullopt;
  return memory;
}

namespace {

// The state letter of /proc/PID/stat (R, S, T, Z, ...), or 0.
char ProcessState(pid_t pid) {
  // The line reads "pid (name) S ...", and the name may itself hold ')' or spaces. For "7 (a) b) S
  // 1", the last ')' is the one before " S", so end + 2 is 'S'. An empty or short text gives 0.
  const std::string stat = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t end = stat.rfind(')');  // the name in parentheses may hold anything
  if (end == std::string::npos || end + 2 >= stat.size()) return 0;
  return stat[end + 2];
}

// Polls every 1 ms for up to 5 s until the state is, or is no longer, 'T'; it gives false at once
// if the process disappears.
bool WaitForState(pid_t pid, bool stopped) {
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < deadline) {
    const char state = ProcessState(pid);
    if (state == 0) return false;
    if ((state == 'T') == stopped) return true;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return false;
}

}  // namespace

// 0 means no stat file (reaped, or never there), 'Z' an unreaped zombie, and 'X' a dead one.
bool HasEnded(pid_t pid) {
  const char state = ProcessState(pid);
  return state == 0 || state == 'Z' || state == 'X';
}

// SIGSTOP cannot be caught or ignored; true means the kernel already shows the process stopped,
// not merely that the signal was sent.
bool Freeze(pid_t pid) {
  return kill(pid, SIGSTOP) == 0 && WaitForState(pid, true);
}

bool Thaw(pid_t pid) {
  return kill(pid, SIGCONT) == 0 && WaitForState(pid, false);
}

// ---- The X server ----------------------------------------------------------------------------

namespace {

// Windows vanish while they are looked at (the program may end at any moment); an error from a
// request about one is an answer, not a reason to end the process.
int IgnoreXError(Display*, XErrorEvent*) {
  return 0;
}

// Copies every NAME=value string, so callers can edit the list without touching environ.
std::vector<std::string> OwnEnvironment() {
  std::vector<std::string> env;
  for (char** v = environ; *v; ++v) env.emplace_back(*v);
  return env;
}

// "A=1" gives "A"; a bare "A" has no '=', so find gives npos and the whole text is the name.
std::string_view SettingName(std::string_view setting) {
  return setting.substr(0, setting.find('='));
}

// What starting Xvfb at one display came to: the display's number once it listens; or nothing,
// the server reaped, when it did not come up there (another server holds that display, say); or
// why no server can be started at all.
struct XvfbStart {
  // The decimal display number Xvfb printed, e.g. "123"; empty when it did not come up.
  std::string number;
  // Non-empty only when no Xvfb can be started at all, so trying further numbers is pointless.
  std::string cannot;
};

// -displayfd makes Xvfb write its display number and a newline to the pipe once it is ready for
// clients. That line is read byte by byte until the deadline. pid is left as the running server's
// pid, or -1 after a failure.
XvfbStart StartXvfbAt(int number, const std::vector<std::string>& arguments, const fs::path& log,
                      Clock::time_point deadline, pid_t& pid) {
  int ready[2];
  if (pipe(ready) != 0) return {{}, std::string("no pipe: ") + std::strerror(errno)};
  // The read end is kept out of Xvfb, while the write end must stay inherited for -displayfd to
  // use.
  fcntl(ready[0], F_SETFD, FD_CLOEXEC);
  std::vector<std::string> command = {"Xvfb",         ":" + std::to_string(number),
                                      "-displayfd",   std::to_string(ready[1]),
                                      "-screen",      "0",
                                      "1280x1024x24", "-nolisten",
                                      "tcp"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  pid = Spawn(command, OwnEnvironment(), "/dev/null", log.string());
  // With only Xvfb holding the write end, a server that exits makes read return 0, and the loop
  // stops at once instead of waiting out the deadline.
  close(ready[1]);
  // Only a failed fork gets here, so errno is fork's.
  if (pid <= 0) {
    close(ready[0]);
    return {{}, std::string("cannot start Xvfb: ") + std::strerror(errno)};
  }
  std::string shown;
  // Each poll waits only for the time left. A timeout, a poll error or end of file ends the loop
  // with an incomplete line.
  while (shown.empty() || shown.back() != '\n') {
    pollfd wait{ready[0], POLLIN, 0};
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    char c = 0;
    if (left <= 0 || poll(&wait, 1, static_cast<int>(left)) <= 0 || read(ready[0], &c, 1) != 1) {
      break;
    }
    shown += c;
  }
  close(ready[0]);
  // "123\n" becomes "123".
  if (!shown.empty() && shown.back() == '\n') {
    shown.pop_back();
    return {shown, {}};
  }
  // No full line means the server did not take this display, so it is killed and reaped, and the
  // empty result asks the caller to try the next number.
  KillAndReap(pid);
  pid = -1;
  return {};
}

}  // namespace

// Gives an empty string once the server listens and the connection is open, else a message. The
// log folder is named after the test process's pid.
std::string XServer::Start(const std::vector<std::string>& arguments) {
  log_dir_ = fs::temp_directory_path() / ("plumefield-xvfb-" + std::to_string(getpid()));
  std::error_code error;
  fs::create_directories(log_dir_, error);
  if (error) return "cannot make " + log_dir_.string() + ": " + error.message();
  // Displays from :100 up, never :0 to :9: mpirun's hardware discovery (hwloc's GL component)
  // connects to every server it finds there, and a test's server stopping under that connection
  // ends the mpirun of an MPI test beside it with "X connection to :N broken". Xvfb given a
  // number takes that one or none, so a number another test holds is passed over.
  XvfbStart started;
  // The base lies in 100..899 and comes from the pid. Pid 12345 gives 12345 % 800 = 345, so :445
  // is tried first, then :446, and so on up to :494.
  const int first = 100 + static_cast<int>(getpid() % 800);
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
  // One 20-second deadline bounds both the number of attempts and each attempt's wait for its
  // display line.
  for (int tried = 0; tried < 50 && started.number.empty() && Clock::now() < deadline; ++tried) {
    started = StartXvfbAt(first + tried, arguments, log_dir_ / "log", deadline, pid_);
    if (!started.cannot.empty()) return started.cannot;
  }
  const std::string& number = started.number;
  if (number.empty()) {
    // Each attempt truncates the log, so this shows only the last attempt's output.
    return "Xvfb did not come up; its log:\n" + ReadWholeFile(log_dir_ / "log");
  }
  name_ = ":" + number;
  // A server started beside another test's may still be settling when it names its display:
  // connect again for a while before taking it for broken.
  for (int attempt = 0; attempt < 50 && !display_; ++attempt) {
    display_ = XOpenDisplay(name_.c_str());
    if (!display_) std::this_thread::sleep_for(milliseconds(100));
  }
  if (!display_) {
    return "cannot connect to Xvfb at " + name_ + "; its log:\n" + ReadWholeFile(log_dir_ / "log");
  }
  // Installed after connecting; it applies process-wide to every Xlib error on any connection.
  XSetErrorHandler(IgnoreXError);
  return {};
}

// The connection is closed first. The server then gets SIGTERM and 5 s before SIGKILL, and the log
// folder is removed. A second call finds nothing left to close or kill.
void XServer::Stop() {
  if (display_) XCloseDisplay(display_);
  display_ = nullptr;
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    if (!WaitForExit(pid_, std::chrono::seconds(5))) KillAndReap(pid_);
  }
  pid_ = -1;
  if (!log_dir_.empty()) {
    std::error_code ignored;
    fs::remove_all(log_dir_, ignored);
  }
}

// Each setting in turn removes every entry of the same name and, when it holds '=', adds itself,
// so "NAME=value" replaces and a bare "NAME" removes. Later settings win over earlier ones:
// settings holding "SDL_VIDEODRIVER=x11" restore what the bare name in the defaults removed.
std::vector<std::string> XServer::ChildEnvironment(const std::vector<std::string>& settings) const {
  // Whatever chose another display or driver where the tests run would decide for the program.
  std::vector<std::string> all = {"DISPLAY=" + name_, "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"};
  all.insert(all.end(), settings.begin(), settings.end());
  std::vector<std::string> env = OwnEnvironment();
  for (const std::string& setting : all) {
    std::erase_if(env,
                  [&](const std::string& e) { return SettingName(e) == SettingName(setting); });
    if (setting.find('=') != std::string::npos) env.push_back(setting);
  }
  return env;
}

// Runs xdotool on the harness's display with a 5-second limit. It gives an empty string when
// xdotool exits 0, else a message naming the command line.
std::string XServer::Xdotool(const std::vector<std::string>& arguments) const {
  std::vector<std::string> argv = {"xdotool"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::string command = "xdotool";
  // The joined text serves only in messages; argv carries the real arguments.
  for (const std::string& a : arguments) command += " " + a;
  const pid_t pid = Spawn(argv, ChildEnvironment(), "/dev/null", "/dev/null");
  if (pid < 0) return "cannot start " + command;
  const std::optional<int> status = WaitForExit(pid, std::chrono::seconds(5));
  if (!status) {
    KillAndReap(pid);
    return command + " did not finish";
  }
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    return command + " failed: " + DescribeStatus(*status);
  }
  // The server has taken xdotool's requests in; a round trip of ours makes sure it has also
  // handled them before the caller goes on.
  XSync(display_, False);
  return {};
}

// Turns a keysym name such as "Escape" into a keycode of the current mapping. Press and release
// are separate so a caller can hold a key down. It gives false for an unknown name, a keysym no
// key produces, or an XTest refusal. The XSync means the server has handled the events before it
// returns.
bool XServer::FakeKey(const char* keysym_name, bool press, bool release) const {
  const KeySym keysym = XStringToKeysym(keysym_name);
  if (keysym == NoSymbol) return false;
  const KeyCode code = XKeysymToKeycode(display_, keysym);
  if (code == 0) return false;
  if (press && !XTestFakeKeyEvent(display_, code, True, CurrentTime)) return false;
  if (release && !XTestFakeKeyEvent(display_, code, False, CurrentTime)) return false;
  XSync(display_, False);
  return true;
}

// auto_repeats holds one bit per keycode, 32 bytes for 256 codes; code 38 is byte 4, bit 6. Global
// auto-repeat must also be on. An unknown name maps to code 0 and gives false.
bool XServer::KeyRepeats(const char* keysym_name) const {
  const KeyCode code = XKeysymToKeycode(display_, XStringToKeysym(keysym_name));
  XKeyboardState keyboard;
  XGetKeyboardControl(display_, &keyboard);
  return code != 0 && keyboard.global_auto_repeat == AutoRepeatModeOn &&
         (keyboard.auto_repeats[code / 8] >> (code % 8) & 1);
}

// Looks only at the root window's direct children and matches them on _NET_WM_PID. With any set,
// the first such window is taken whatever its state. Otherwise it must be viewable and exactly
// kWindowWidth × kWindowHeight. The result is 0 when nothing matches or the tree cannot be read.
WindowId XServer::WindowOf(pid_t pid, bool any) const {
  const Atom pid_atom = XInternAtom(display_, "_NET_WM_PID", False);
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count)) {
    return 0;
  }
  Window found = 0;
  for (unsigned int i = 0; i < count && !found; ++i) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    // Xlib hands back format-32 properties as arrays of long, which is why the value is read as
    // unsigned long below. A window that vanished meanwhile just fails here and is skipped.
    if (XGetWindowProperty(display_, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type,
                           &format, &items, &after, &data) != Success) {
      continue;
    }
    const bool ours = data && format == 32 && items == 1 &&
                      *reinterpret_cast<unsigned long*>(data) == static_cast<unsigned long>(pid);
    if (data) XFree(data);
    if (!ours) continue;
    XWindowAttributes attributes;
    // If the window vanishes now, XGetWindowAttributes returns 0 (the error handler swallows the
    // error) and the window is skipped.
    if (any || (XGetWindowAttributes(display_, children[i], &attributes) &&
                attributes.map_state == IsViewable && attributes.width == kWindowWidth &&
                attributes.height == kWindowHeight)) {
      found = children[i];
    }
  }
  if (children) XFree(children);
  return found;
}

// Gives the window's kWindowWidth × kWindowHeight pixels row by row as 0xRRGGBB words, or an empty
// Picture when XGetImage fails, as it does for a window that is gone or not viewable.
Picture XServer::ReadWindow(WindowId window) const {
  XImage* image =
      XGetImage(display_, window, 0, 0, kWindowWidth, kWindowHeight, AllPlanes, ZPixmap);
  if (!image) return {};
  Picture pixels(static_cast<size_t>(kWindowWidth) * kWindowHeight);
  const bool host_little_endian = std::endian::native == std::endian::little;
  // The fast path needs 32-bit pixels with 8-bit channels in 0xRRGGBB order and the server's byte
  // order matching the host's.
  if (image->bits_per_pixel == 32 && image->red_mask == 0xFF0000 && image->green_mask == 0xFF00 &&
      image->blue_mask == 0xFF && (image->byte_order == LSBFirst) == host_little_endian) {
    // The usual 24-bit visual: the words are the pixels already.
    for (int y = 0; y < kWindowHeight; ++y) {
      // bytes_per_line may include padding beyond width × 4, so each row is addressed on its own.
      const char* row = image->data + static_cast<ptrdiff_t>(y) * image->bytes_per_line;
      uint32_t* out = pixels.data() + static_cast<size_t>(y) * kWindowWidth;
      std::memcpy(out, row, sizeof(uint32_t) * kWindowWidth);
      // Drops the top byte, which carries no colour in this visual, so it compares equal to the
      // expected 0xRRGGBB.
      for (int x = 0; x < kWindowWidth; ++x) out[x] &= 0xFFFFFF;
    }
  } else {
    // Scales a channel of any width to 0..255. For a 5-bit red mask 0xF800, shift is 11 and top is
    // 31, so a field of 16 gives 16 × 255 / 31 = 131.
    auto channel = [](unsigned long pixel, unsigned long mask) {
      if (!mask) return 0u;
      int shift = 0;
      while (!((mask >> shift) & 1)) ++shift;
      const unsigned long top = mask >> shift;
      return static_cast<unsigned>(((pixel & mask) >> shift) * 255 / top);
    };
    for (int y = 0; y < kWindowHeight; ++y) {
      for (int x = 0; x < kWindowWidth; ++x) {
        const unsigned long p = XGetPixel(image, x, y);
        pixels[static_cast<size_t>(y) * kWindowWidth + x] = channel(p, image->red_mask) << 16 |
                                                            channel(p, image->green_mask) << 8 |
                                                            channel(p, image->blue_mask);
      }
    }
  }
  XDestroyImage(image);
  return pixels;
}

// Prefers the UTF-8 _NET_WM_NAME, up to 1024 longs (4096 bytes), and otherwise falls back to
// WM_NAME through XFetchName. An empty string means neither is set.
std::string XServer::WindowTitle(WindowId window) const {
  const Atom name_atom = XInternAtom(display_, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(display_, window, name_atom, 0, 1024, False, utf8, &type, &format, &items,
                         &after, &data) == Success &&
      data && type == utf8 && format == 8) {
    // For format 8, items counts bytes, so the title is taken by length, not up to a NUL.
    title.assign(reinterpret_cast<const char*>(data), items);
  } else {
    char* name = nullptr;
    if (XFetchName(display_, window, &name) && name) title = name;
    if (name) XFree(name);
  }
  // XGetWindowProperty may return data even when the type did not match, so it is freed on both
  // paths.
  if (data) XFree(data);
  return title;
}

// Reads only a WM_NAME stored as STRING; a WM_NAME of another type, UTF8_STRING say, gives an
// empty string, unlike WindowTitle's fallback.
std::string XServer::WindowName(WindowId window) const {
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  std::string name;
  if (XGetWindowProperty(display_, window, XA_WM_NAME, 0, 1024, False, XA_STRING, &type, &format,
                         &items, &after, &data) == Success &&
      data && type == XA_STRING && format == 8) {
    name.assign(reinterpret_cast<const char*>(data), items);
  }
  if (data) XFree(data);
  return name;
}

// Sends the WM_DELETE_WINDOW protocol message. With an empty event mask, X delivers it to the
// client that created the window. True means only that the request was made, not that the program
// closed; XFlush sends it without waiting for a reply.
bool XServer::SendCloseRequest(WindowId window) const {
  XEvent close{};
  close.xclient.type = ClientMessage;
  close.xclient.window = window;
  close.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
  close.xclient.format = 32;
  close.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
  close.xclient.data.l[1] = CurrentTime;
  const bool sent = XSendEvent(display_, window, False, NoEventMask, &close) != 0;
  XFlush(display_);
  return sent;
}

// Focus is set directly on the server, and XSync makes the read-back see it. True only if the
// server then reports this window as focused.
bool XServer::SetFocus(WindowId window) const {
  XSetInputFocus(display_, window, RevertToPointerRoot, CurrentTime);
  XSync(display_, False);
  Window focused = 0;
  int revert = 0;
  XGetInputFocus(display_, &focused, &revert);
  return focused == window;
}

// A 40 × 40 mapped top-level window owned by the harness's connection, not by the program; the
// XSync means it exists once the constructor returns.
SpareWindow::SpareWindow(const XServer& server) : display_(server.display()) {
  // Bottom left of the 1280 × 1024 screen, clear of the program's centred window.
  window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 960, 40, 40, 0, 0, 0);
  XMapWindow(display_, window_);
  XSync(display_, False);
}

// XSync makes the destruction take effect before the caller goes on.
SpareWindow::~SpareWindow() {
  XDestroyWindow(display_, window_);
  XSync(display_, False);
}

// Without the Damage extension, damage_ is never created and Count keeps returning frames_
// unchanged. XDamageReportNonEmpty sends one notice per change from undamaged to damaged, which is
// why Count subtracts after each batch.
FrameCounter::FrameCounter(const XServer& server, WindowId window) : display_(server.display()) {
  int error_base = 0;
  if (!XDamageQueryExtension(display_, &event_base_, &error_base)) return;
  damage_ = XDamageCreate(display_, window, XDamageReportNonEmpty);
  XSync(display_, False);
}

FrameCounter::~FrameCounter() {
  if (damage_) XDamageDestroy(display_, damage_);
  XSync(display_, False);
}

// Drains every queued event on the shared connection and keeps only this window's damage notices.
// Notices under 20 ms of server time after the last counted one merge into it: notices at 1000,
// 1005 and 1030 ms count two frames, as 1005 is within 20 of 1000 and 1030 is 30 after it.
int64_t FrameCounter::Count() {
  if (!damage_) return frames_;
  // The round trip brings every notice the server has already generated into the queue before it
  // is drained.
  XSync(display_, False);
  bool seen = false;
  while (XPending(display_)) {
    XEvent event;
    XNextEvent(display_, &event);
    if (event.type != event_base_ + XDamageNotify) continue;
    const auto& notify = reinterpret_cast<const XDamageNotifyEvent&>(event);
    if (notify.damage != damage_) continue;
    seen = true;
    // One swap may reach the server as more than one request.
    if (frames_ == 0 || notify.timestamp - last_frame_time_ >= 20) {
      ++frames_;
      last_frame_time_ = notify.timestamp;
    }
  }
  // Empty the damage again so that the next drawing is reported.
  if (seen) XDamageSubtract(display_, damage_, 0, 0);
  // Sends the subtract request without waiting.
  XFlush(display_);
  return frames_;
}

// ---- What the window should show -------------------------------------------------------------

ExpectedWindow::ExpectedWindow(const Image& map, PassForm form, double bearing)
    : form_(form), map_(map.frame) {
  // Builds the program's field from the map: a kFieldSide square of heights read from the map's
  // pixels, reshaped, and driven by wind toward bearing. map_ keeps the map's pixels as the left
  // half's background.
  Grid heights = MakeGrid(kFieldSide, kFieldSide);
  Image copy;
  copy.frame = map.frame;
  GridFromImage(copy, heights);
  ReshapeHeights(heights);
  field_ = MakePlumeField(std::move(heights), SplatCosts{}, DefaultTransformThreads(),
                          WindToward(bearing));
}

// Takes the heights exactly as given, without ReshapeHeights, and uses shown as the left half's
// background.
ExpectedWindow::ExpectedWindow(const PixelBuffer& shown, Grid heights, PassForm form)
    : form_(form), map_(shown) {
  field_ = MakePlumeField(std::move(heights), SplatCosts{});
}

// Each call repeats one pass in the chosen form and advances state_. Calls must therefore match
// the program's passes one for one, starting from its first. The picture has the accumulated field
// in the right half and the pass's kernel in the top left corner, with the map behind it
// elsewhere.
Picture ExpectedWindow::AfterNextPass() {
  const ProgressOutput quiet;
  std::unique_ptr<Image> kernel_image;
  if (form_ == PassForm::kDirect) {
    const int64_t columns = KernelColumns(state_), rows = KernelRows(state_);
    Grid kernel = MakeGrid(columns, rows);
    BuildPlumeKernel(state_, kernel);
    kernel_image = CreateBlankImage(static_cast<int>(columns), static_cast<int>(rows));
    GridToImage(kernel, *kernel_image, true);
    SplatField(field_.heights, kernel, state_, field_.accumulator);
  } else {
    CentreKernel(state_);
    kernel_image = MakeKernelImage(state_);
    SplatFieldAuto(field_, state_, quiet);
  }
  std::unique_ptr<Image> result = CreateBlankImage(kFieldSide, kFieldSide);
  GridToImage(field_.accumulator, *result, true);
  // Grown only after this pass is drawn, so the picture shows this pass's kernel and the next call
  // uses the grown one.
  GrowKernelState(state_);
  ++passes_;

  const PixelBuffer& kernel = kernel_image->frame;
  Picture window(static_cast<size_t>(kWindowWidth) * kWindowHeight);
  for (int y = 0; y < kWindowHeight; ++y) {
    for (int x = 0; x < kWindowWidth; ++x) {
      uint32_t pixel;
      if (x >= kHalfWidth) {
        // The right half is shifted: window column kHalfWidth shows the field's column 0.
        pixel = ReadPixel(result->frame, x - kHalfWidth, y);
      } else if (x < kernel.width && y < kernel.height) {
        pixel = ReadPixel(kernel, x, y);
      } else {
        pixel = ReadPixel(map_, x, y);
        // Pixels with alpha under 0x80 show black: 0x7FFFFFFF becomes 0, while 0x80123456 keeps
        // 0x123456 after the mask below.
        if (pixel >> 24 < 0x80) pixel = 0;
      }
      // The alpha byte is dropped to match ReadWindow's 0xRRGGBB words.
      window[static_cast<size_t>(y) * kWindowWidth + x] = pixel & 0xFFFFFF;
    }
  }
  return window;
}

namespace {

// The largest difference over the blue, green and red bytes: 0x102030 against 0x112032 differs by
// 1 in red and 2 in blue, giving 2.
int ChannelDifference(uint32_t a, uint32_t b) {
  int worst = 0;
  for (int shift = 0; shift <= 16; shift += 8) {
    worst = std::max(worst, std::abs(static_cast<int>((a >> shift) & 0xFF) -
                                     static_cast<int>((b >> shift) & 0xFF)));
  }
  return worst;
}

}  // namespace

// Compares columns left to left + kHalfWidth - 1 of both pictures, which must be full window size.
// The half passes when no pixel is off by more than one level and at most one in a thousand is off
// at all. It reports the first far-off pixel in row order. When only one-level differences exceed
// the limit, the message has no position, since first_x stays -1.
std::string HalfMismatch(const Picture& shown, const Picture& wanted, int left, const char* name) {
  int off = 0, far_off = 0, first_x = -1, first_y = -1;
  for (int y = 0; y < kWindowHeight; ++y) {
    for (int x = left; x < left + kHalfWidth; ++x) {
      const size_t i = static_cast<size_t>(y) * kWindowWidth + x;
      if (shown[i] == wanted[i]) continue;
      const int difference = ChannelDifference(shown[i], wanted[i]);
      ++off;
      // The post-increment makes only the first far-off pixel set the position.
      if (difference > 1 && far_off++ == 0) first_x = x, first_y = y;
    }
  }
  if (far_off == 0 && off <= kHalfPixels / 1000) return {};
  std::ostringstream text;
  text << name << " half: " << off << " pixels off, " << far_off << " by more than one level";
  if (first_x >= 0) {
    const size_t i = static_cast<size_t>(first_y) * kWindowWidth + first_x;
    char colours[64];
    // Two six-digit hex values and the words fit well inside 64 bytes.
    std::snprintf(colours, sizeof colours, "shows %06X, expected %06X", shown[i], wanted[i]);
    text << "; first at (" << first_x << ", " << first_y << ") " << colours;
  }
  return text.str();
}

// An empty picture means ReadWindow failed. Otherwise an empty result means both halves pass, and
// two failing halves are joined with "; ".
std::string Mismatch(const Picture& shown, const Picture& wanted) {
  if (shown.empty()) return "the window cannot be read";
  std::string left = HalfMismatch(shown, wanted, 0, "left");
  std::string right = HalfMismatch(shown, wanted, kHalfWidth, "right");
  if (!left.empty() && !right.empty()) return left + "; " + right;
  return left + right;
}

// ---- The program -----------------------------------------------------------------------------

ProgramCopy::ProgramCopy(const XServer& server, const fs::path& binary) : server_(server) {
  // Setup failures are not thrown: they are kept in setup_error_ and returned by Start. mkdtemp
  // replaces the XXXXXX in place, so pattern then names the new folder.
  std::string pattern = (fs::temp_directory_path() / "plumefield-window-XXXXXX").string();
  if (!mkdtemp(pattern.data())) {
    setup_error_ = "cannot make a folder: " + std::string(std::strerror(errno));
    return;
  }
  // The folder's path is kept with symlinks resolved.
  folder_ = fs::canonical(pattern);
  std::error_code error;
  fs::copy_file(binary, folder_ / "plumefield", error);
  // Gives the owner read, write and execute rights, so the copy can run whatever the source's mode
  // was.
  if (!error) fs::permissions(folder_ / "plumefield", fs::perms::owner_all, error);
  if (error) setup_error_ = "cannot copy " + binary.string() + ": " + error.message();
  // The FFT plans the build measured travel with the program, as they do in the build folder.
  const fs::path wisdom = binary.parent_path() / "plumefield.wisdom";
  // Each copy runs only while no error is set, so the first failure's message is the one kept.
  if (!error && fs::exists(wisdom)) fs::copy_file(wisdom, folder_ / "plumefield.wisdom", error);
  // So does GDAL's module, through which the program reads a raster as its map.
  const fs::path gdal = binary.parent_path() / "plumefield-gdal.so";
  if (!error && fs::exists(gdal)) fs::copy_file(gdal, folder_ / "plumefield-gdal.so", error);
  if (error && setup_error_.empty())
    setup_error_ = "cannot copy beside the program: " + error.message();
}

// Removing the folder also removes the program's stdout and stderr files, so read them before
// destruction.
ProgramCopy::~ProgramCopy() {
  Kill();
  if (!folder_.empty()) {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
}

// Kept for later starts; it changes nothing about a program already running.
void ProgramCopy::SetCommandLine(const std::vector<std::string>& arguments,
                                 const fs::path& working_directory) {
  arguments_ = arguments;
  working_directory_ = working_directory;
}

// Gives an empty string or a message. The leak-checker setting comes first among the settings, so
// a caller's own LSAN_OPTIONS, applied later by ChildEnvironment, replaces it.
std::string ProgramCopy::Start(const std::vector<std::string>& settings) {
  if (!setup_error_.empty()) return setup_error_;
  window_ = 0;
  std::vector<std::string> all = settings;
  // In a sanitized build the leak checker would add its statistics to the program's stderr,
  // which the callers read as the program's own.
  const char* leak_options = std::getenv("LSAN_OPTIONS");
  // An existing "detect_leaks=1" becomes "detect_leaks=1:print_suppressions=0"; with none set the
  // value is ":print_suppressions=0".
  all.insert(all.begin(), std::string("LSAN_OPTIONS=") + (leak_options ? leak_options : "") +
                              ":print_suppressions=0");
  std::vector<std::string> argv = {(folder_ / "plumefield").string()};
  argv.insert(argv.end(), arguments_.begin(), arguments_.end());
  // stdout and stderr go to files in the folder, truncated at each start.
  pid_ = Spawn(argv, server_.ChildEnvironment(all), (folder_ / "stdout").string(),
               (folder_ / "stderr").string(), working_directory_.string());
  // Only a failed fork gives pid_ <= 0 here, so errno is fork's.
  if (pid_ <= 0) return std::string("cannot start the program: ") + std::strerror(errno);
  return {};
}

// Two phases share one deadline: first a viewable window of the full size appears, then it shows
// any non-black pixel. If the program exits during the first phase, it is reaped there and pid_
// becomes -1.
std::string ProgramCopy::WaitForWindow(Clock::duration timeout, Clock::duration interval) {
  const Clock::time_point deadline = Clock::now() + timeout;
  while (!(window_ = server_.WindowOf(pid_, false))) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return "the program ended (" + DescribeStatus(status) + ") without a window; stderr:\n" +
             Stderr();
    }
    if (Clock::now() > deadline) return "no 1024×512 window appeared; stderr:\n" + Stderr();
    std::this_thread::sleep_for(interval);
  }
  for (;;) {
    const Picture shown = Read();
    // An unreadable window gives an empty Picture, which has no non-zero pixel, so the wait goes
    // on.
    if (std::any_of(shown.begin(), shown.end(), [](uint32_t p) { return p != 0; })) return {};
    if (Clock::now() > deadline) return "the window stayed black";
    std::this_thread::sleep_for(interval);
  }
}

std::string ProgramCopy::Focus() {
  // --sync makes xdotool wait until the focus has moved.
  std::string error = server_.Xdotool({"windowfocus", "--sync", std::to_string(window_)});
  // Recorded even when xdotool failed, so WaitForFocusToSettle still has a time to wait for.
  focused_at_ = Clock::now();
  return error;
}

void ProgramCopy::WaitForFocusToSettle() const {
  // Sleeps until 500 ms after the last Focus call, and returns at once if that time has passed.
  std::this_thread::sleep_until(focused_at_ + milliseconds(500));
}

std::string ProgramCopy::StartWithWindow(Clock::duration timeout,
                                         const std::vector<std::string>& settings) {
  // Each step runs only if all earlier ones succeeded, so the first error is returned.
  std::string error = Start(settings);
  if (error.empty()) error = WaitForWindow(timeout);
  // Focus only once the main loop runs, so the program sees the change promptly.
  if (error.empty()) error = Focus();
  return error;
}

// Compares at least once, even with no time left. It gives an empty string on a match and the last
// mismatch text at the deadline. Only when the window cannot be read does it check whether the
// process has ended.
std::string ProgramCopy::WaitUntilShows(const Picture& wanted, Clock::duration timeout,
                                        Clock::duration interval) const {
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    const Picture shown = Read();
    if (shown.empty() && HasEnded(pid_)) return "the program has ended; stderr:\n" + Stderr();
    std::string wrong = Mismatch(shown, wanted);
    if (wrong.empty() || Clock::now() > deadline) return wrong;
    std::this_thread::sleep_for(interval);
  }
}

// Polls read() every `interval` until it gives `wanted`: empty once it does, else what it last
// gave, called `what`.
template <typename Read, typename StderrText>
std::string WaitForText(const Read& read, const char* what, const std::string& wanted, pid_t pid,
                        const StderrText& stderr_text, Clock::duration timeout,
                        Clock::duration interval) {
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    const std::string text = read();
    if (text == wanted) return {};
    // Checked after the comparison, so text that already matches wins over an ended program.
    if (HasEnded(pid)) return "the program has ended; stderr:\n" + stderr_text();
    if (Clock::now() > deadline) return std::string("the ") + what + " is \"" + text + "\"";
    std::this_thread::sleep_for(interval);
  }
}

std::string ProgramCopy::WaitForTitle(const std::string& wanted, Clock::duration timeout,
                                      Clock::duration interval) const {
  // Passing lambdas makes each poll read the current title and, only when needed, the current
  // stderr.
  return WaitForText([&] { return Title(); }, "title", wanted, pid_, [&] { return Stderr(); },
                     timeout, interval);
}

std::string ProgramCopy::WaitForName(const std::string& wanted, Clock::duration timeout,
                                     Clock::duration interval) const {
  return WaitForText([&] { return Name(); }, "name", wanted, pid_, [&] { return Stderr(); },
                     timeout, interval);
}

// Gives nothing when no program is running, or at the timeout with the program left running. A
// seen window of any size or state sets *showed_window, which is never set to false here, so the
// caller must initialise it.
std::optional<int> ProgramCopy::WaitForExit(Clock::duration timeout, bool* showed_window) {
  if (pid_ <= 0) return std::nullopt;
  const std::optional<int> status = window_harness::WaitForExit(pid_, timeout, [&] {
    if (showed_window && server_.WindowOf(pid_, true)) *showed_window = true;
  });
  // The child has been reaped, so it must not be waited on or killed again.
  if (status) pid_ = -1;
  return status;
}

void ProgramCopy::Kill() {
  // pid_ is cleared even when no program was running, so a second Kill does nothing.
  if (pid_ > 0) KillAndReap(pid_);
  pid_ = -1;
}

// The vector is taken by value and sorted. An even count gives the upper middle value ({1, 2, 3,
// 4} gives 3), and an empty one gives 0.
double Median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace window_harness
