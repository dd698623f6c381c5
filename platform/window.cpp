/*
 * Opens an SDL window with an OpenGL 3.3 core context and turns SDL events into one shared
 * InputState and per-ticker tick counts. Key and window events go through HandleEvent into the
 * input helpers. Timers on SDL's thread post a registered user event whose code is the ticker's
 * index, and the main thread counts those events. Every query drains the event queue first, so
 * what it reads is current. OpenGraphics must succeed before the other calls; CloseGraphics takes
 * down timers, drawing, context and window, then quits SDL.
 */
#include "platform/window.h"

#include <SDL.h>

#include <vector>

#include "platform/draw.h"
#include "platform/input.h"

namespace {

// The keys the program reads are typed characters, whose SDL keycodes input.cpp maps by value.
static_assert(SDLK_a == 'a' && SDLK_z == 'z' && SDLK_0 == '0' && SDLK_9 == '9');
static_assert(SDLK_ESCAPE == '\x1B' && SDLK_SPACE == ' ' && SDLK_RETURN == '\r' &&
              SDLK_TAB == '\t' && SDLK_BACKSPACE == '\b');

struct WindowState {
  SDL_Window* window = nullptr;
  SDL_GLContext context = nullptr;
  uint32_t tick_event = 0;
  std::vector<SDL_TimerID> timers;
  // Indexed by Ticker::index, which CreateTicker gives in creation order.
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
      // A user event whose code lies outside the ticks vector is dropped rather than indexing out
      // of range.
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
  // The ticker index travels as the timer's pointer argument, round-tripped through intptr_t.
  event.user.code = static_cast<int>(reinterpret_cast<intptr_t>(index));
  SDL_PushEvent(&event);
  // Returning the same interval keeps the timer repeating.
  return interval;
}

std::string Failure(const char* what) {
  return std::string(what) + ": " + SDL_GetError();
}

}  // namespace

void UseGL2DRenderer() {
  SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
  // SDL reads this hint at SDL_Init, so it must be set before OpenGraphics; it stops SDL from
  // installing its own SIGINT and SIGTERM handlers.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
}

std::string OpenGraphics(int width, int height, int /*depth*/, int /*refresh_hz*/, int /*flags*/) {
  if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_TIMER | SDL_INIT_EVENTS) != 0) {
    return Failure("the video system did not start");
  }
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  SDL_GL_SetAttribute(SDL_GL_RED_SIZE, 8);
  SDL_GL_SetAttribute(SDL_GL_GREEN_SIZE, 8);
  SDL_GL_SetAttribute(SDL_GL_BLUE_SIZE, 8);
  state.window = SDL_CreateWindow("plumefield", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                  width, height, SDL_WINDOW_OPENGL | SDL_WINDOW_SHOWN);
  if (!state.window) {
    std::string error = Failure("no window");
    // The message is built before CloseGraphics because SDL_Quit may replace SDL's error text.
    // CloseGraphics checks each handle, so it also cleans up a partial start.
    CloseGraphics();
    return error;
  }
  state.context = SDL_GL_CreateContext(state.window);
  if (!state.context) {
    std::string error = Failure("no OpenGL 3.3 context");
    CloseGraphics();
    return error;
  }
  // Vsync is off; frame pacing comes from the tickers.
  SDL_GL_SetSwapInterval(0);
  std::string error = OpenDrawing(width, height);
  if (!error.empty()) {
    CloseGraphics();
    return error;
  }
  state.tick_event = SDL_RegisterEvents(1);
  // SDL_RegisterEvents returns (Uint32)-1 when no event numbers remain.
  if (state.tick_event == static_cast<uint32_t>(-1)) {
    CloseGraphics();
    return "no event type left for the frame timer";
  }
  // Both buffers start black; every later frame is drawn over that.
  ClearFrame();
  SDL_GL_SwapWindow(state.window);
  ClearFrame();
  state.input = InputState{};
  return {};
}

void CloseGraphics() {
  for (SDL_TimerID timer : state.timers) SDL_RemoveTimer(timer);
  state.timers.clear();
  state.ticks.clear();
  if (state.context) {
    // Drawing resources live in the GL context, so they are released before it.
    CloseDrawing();
    SDL_GL_DeleteContext(state.context);
  }
  if (state.window) SDL_DestroyWindow(state.window);
  state.context = nullptr;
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
  // Rounded to whole milliseconds: 60 Hz gives 16.67 + 0.5, truncated to 17 ms. Above 2000 Hz this
  // rounds to 0, which the next line clamps to 1.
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
  // Returns all ticks since the last wait (3 if three timer events arrived) and resets the count.
  return taken;
}

void FlipBuffers(int /*sync*/) {
  // The sync argument is ignored; the swap interval was set to 0 at open.
  SDL_GL_SwapWindow(state.window);
  // The back buffer's content is undefined after a swap; clearing it to the black both buffers
  // started with gives every frame the same ground.
  ClearFrame();
}
