#include "window/window.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <langinfo.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "window/draw.h"
#include "window/input.h"

namespace {

// The keys the program reads are typed characters, whose SDL keycodes input.cpp maps by value.
static_assert(SDLK_a == 'a' && SDLK_z == 'z' && SDLK_0 == '0' && SDLK_9 == '9');
static_assert(SDLK_ESCAPE == '\x1B' && SDLK_SPACE == ' ' && SDLK_RETURN == '\r' &&
              SDLK_TAB == '\t' && SDLK_BACKSPACE == '\b');
static_assert(SDLK_LEFT == kSdlKeycodeLeft && SDLK_RIGHT == kSdlKeycodeRight);

struct WindowState {
  SDL_Window* window = nullptr;
  uint32_t tick_event = 0;
  std::vector<SDL_TimerID> timers;
  std::vector<int> ticks;  // per ticker, counted on this thread
  InputState input;
};

WindowState state;

void HandleEvent(const SDL_Event& event) {
  switch (event.type) {
    case SDL_KEYDOWN:
    case SDL_KEYUP:
      NoteKey(state.input, VirtualKeyForKeycode(event.key.keysym.sym), event.type == SDL_KEYDOWN,
              event.key.repeat != 0);
      break;
    case SDL_WINDOWEVENT:
      if (event.window.event == SDL_WINDOWEVENT_FOCUS_GAINED ||
          event.window.event == SDL_WINDOWEVENT_FOCUS_LOST) {
        NoteFocusChange(state.input);
      } else if (event.window.event == SDL_WINDOWEVENT_CLOSE) {
        NoteCloseRequest(state.input);
      }
      break;
    case SDL_QUIT:
      NoteCloseRequest(state.input);
      break;
    default:
      if (event.type == state.tick_event && event.user.code >= 0 &&
          event.user.code < static_cast<int>(state.ticks.size())) {
        ++state.ticks[event.user.code];
      }
  }
}

void ProcessPendingMessages() {
  SDL_Event event;
  while (SDL_PollEvent(&event)) HandleEvent(event);
}

// Runs on SDL's timer thread: it only posts a message.
uint32_t PostTick(uint32_t interval, void* index) {
  SDL_Event event{};
  event.type = state.tick_event;
  event.user.code = static_cast<int>(reinterpret_cast<intptr_t>(index));
  SDL_PushEvent(&event);
  return interval;
}

std::string Failure(const char* what) {
  return std::string(what) + ": " + SDL_GetError();
}

// A variable's value for a message: "DISPLAY=:0", "DISPLAY is not set".
std::string Described(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::string(name) + " is not set";
  if (!*value) return std::string(name) + " is empty";
  return std::string(name) + "=" + value;
}

bool IsSet(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

// SDL ends up with one of these when it finds no display: they draw where no one can see.
bool ShowsNothing(const char* driver) {
  for (const char* hidden : {"offscreen", "dummy", "evdev"}) {
    if (SDL_strcasecmp(driver, hidden) == 0) return true;
  }
  return false;
}

// Why SDL found no display, in terms of what the environment named.
std::string NoDisplayReason(const char* driver) {
  if (IsSet("SDL_VIDEODRIVER")) {
    return std::string("SDL's ") + driver + " video driver shows no window (" +
           Described("SDL_VIDEODRIVER") + ")";
  }
  if (IsSet("DISPLAY")) {
    std::string reason = std::string("cannot reach the X display ") + std::getenv("DISPLAY");
    if (IsSet("WAYLAND_DISPLAY")) {
      reason += std::string(" nor the Wayland display ") + std::getenv("WAYLAND_DISPLAY");
    }
    return reason;
  }
  if (IsSet("WAYLAND_DISPLAY")) {
    return std::string("cannot reach the Wayland display ") + std::getenv("WAYLAND_DISPLAY") +
           " (" + Described("DISPLAY") + ")";
  }
  return "no X display (" + Described("DISPLAY") + ")";
}

// The window's name as the X server's plain text (WM_NAME as STRING), which tools that find a
// window by its name read (xdotool search --name): the title in ASCII, where SDL gives the title
// in UTF-8 alone. Window managers show the UTF-8 title (_NET_WM_NAME).
void SetPlainWindowName(const std::string& title) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!SDL_GetWindowWMInfo(state.window, &info) || info.subsystem != SDL_SYSWM_X11) return;
  std::string plain;
  for (size_t i = 0; i < title.size(); ++i) {
    const auto byte = static_cast<unsigned char>(title[i]);
    if (byte < 0x80) {
      plain += title[i];
    } else if (title.compare(i, 3, "\u2014") == 0) {
      plain += '-';
      i += 2;
    } else if (title.compare(i, 2, "\u00d7") == 0) {
      plain += 'x';
      i += 1;
    } else if (title.compare(i, 2, "\u00b0") == 0) {
      plain += " deg";
      i += 1;
    } else if ((byte & 0xC0) != 0x80) {
      plain += '?';  // the first byte of any other character
    }
  }
  XChangeProperty(info.info.x11.display, info.info.x11.window, XA_WM_NAME, XA_STRING, 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(plain.data()),
                  static_cast<int>(plain.size()));
  XFlush(info.info.x11.display);
}

// A centred, fixed-size window drawn by `backend`, kept hidden until it can be drawn in. Empty on
// success, else why not; nothing is left open then.
std::string OpenWindowFor(DrawingBackend backend, int width, int height) {
  const uint32_t flags = PrepareWindowFor(backend) | SDL_WINDOW_HIDDEN;
  state.window = SDL_CreateWindow("plumefield", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                  width, height, flags);
  if (!state.window) {
    return Failure(backend == DrawingBackend::kOpenGL33 ? "no OpenGL window" : "no window");
  }
  std::string error = OpenDrawing(backend, state.window, width, height);
  if (!error.empty()) {
    SDL_DestroyWindow(state.window);
    state.window = nullptr;
    return error;
  }
  SetPlainWindowName("plumefield");
  return error;
}

bool CharactersAreUtf8() {
  return std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
}

// SDL's X11 code turns a title into the server's text through the C library's character type,
// which a program starts without: in the "C" locale every byte is a Latin-1 character, so a title
// beyond ASCII reaches the window manager garbled or not at all. Titles here are UTF-8. Set
// before SDL starts any thread.
void UseUtf8Characters() {
  if (CharactersAreUtf8()) return;
  const std::string before = std::setlocale(LC_CTYPE, nullptr);
  for (const char* name : {"C.UTF-8", ""}) {
    if (std::setlocale(LC_CTYPE, name) && CharactersAreUtf8()) return;
  }
  std::setlocale(LC_CTYPE, before.c_str());
}

}  // namespace

void UseGL2DRenderer() {
  SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
}

std::string OpenGraphics(int width, int height, int /*depth*/, int /*refresh_hz*/, int /*flags*/) {
  UseUtf8Characters();
  if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_TIMER | SDL_INIT_EVENTS) != 0) {
    std::string error = Failure("the video system did not start");
    CloseGraphics();
    return error + " (" + Described("DISPLAY") + ")";
  }
  const char* driver = SDL_GetCurrentVideoDriver();
  if (!driver || ShowsNothing(driver)) {
    std::string error = NoDisplayReason(driver ? driver : "unnamed");
    CloseGraphics();
    return error;
  }
  // Where OpenGL 3.3 cannot be had (an older driver, a machine without 3D, an X server without
  // GLX), SDL's own renderer draws the same pixels.
  const std::string without_gl = OpenWindowFor(DrawingBackend::kOpenGL33, width, height);
  if (!without_gl.empty()) {
    const std::string error = OpenWindowFor(DrawingBackend::kSdlRenderer, width, height);
    if (!error.empty()) {
      CloseGraphics();
      return without_gl + "; without OpenGL 3.3: " + error;
    }
    std::fprintf(stderr, "plumefield: drawing without OpenGL 3.3 (%s): %s\n", without_gl.c_str(),
                 DrawingDescription().c_str());
  }
  state.tick_event = SDL_RegisterEvents(1);
  if (state.tick_event == static_cast<uint32_t>(-1)) {
    CloseGraphics();
    return "no event type left for the frame timer";
  }
  SDL_ShowWindow(state.window);
  // Both buffers start black; every later frame is drawn over that.
  ClearFrame();
  PresentFrame();
  state.input = InputState{};
  return {};
}

void CloseGraphics() {
  for (SDL_TimerID timer : state.timers) SDL_RemoveTimer(timer);
  state.timers.clear();
  state.ticks.clear();
  CloseDrawing();
  if (state.window) SDL_DestroyWindow(state.window);
  state.window = nullptr;
  SDL_Quit();
}

bool IsKeyDown(int key) {
  ProcessPendingMessages();
  return IsDown(state.input, key);
}

int TakeKeyHits(int key) {
  ProcessPendingMessages();
  return TakeHits(state.input, key);
}

bool TakeCloseRequest() {
  ProcessPendingMessages();
  return TakeClose(state.input);
}

std::string CreateTicker(double hz, Ticker& ticker) {
  const auto interval = static_cast<uint32_t>(1000.0 / hz + 0.5);
  ticker.index = static_cast<int>(state.ticks.size());
  state.ticks.push_back(0);
  SDL_TimerID timer = SDL_AddTimer(interval > 0 ? interval : 1, PostTick,
                                   reinterpret_cast<void*>(static_cast<intptr_t>(ticker.index)));
  if (!timer) return Failure("no frame timer");
  state.timers.push_back(timer);
  return {};
}

int WaitTicker(Ticker& ticker) {
  ProcessPendingMessages();
  int& ticks = state.ticks[ticker.index];
  SDL_Event event;
  while (ticks == 0 && SDL_WaitEvent(&event)) HandleEvent(event);
  const int taken = ticks;
  ticks = 0;
  return taken;
}

void FlipBuffers(int /*sync*/) {
  PresentFrame();
}

void SetWindowTitle(const std::string& title) {
  if (!state.window) return;
  SDL_SetWindowTitle(state.window, title.c_str());
  SetPlainWindowName(title);
}
