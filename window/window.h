// Window, input and timer over SDL2.
//
// Implements:
//  - UseGL2DRenderer, OpenGraphics, CloseGraphics: one fixed-size, centred window, both buffers
//    cleared to black, drawn through OpenGL 3.3 core or, where that cannot be had, through SDL's
//    own 2D renderer (one line on stderr says so and why). A video driver that shows nothing to a
//    person (SDL's offscreen or dummy one, which SDL takes when it finds no display) is no window.
//  - IsKeyDown, TakeKeyHits, TakeCloseRequest: Windows virtual-key codes; hits count presses,
//    never auto-repeats; focus moving away or back clears key states and hits.
//  - CreateTicker, WaitTicker: an SDL timer that only posts an event; ticks are counted here, on
//    the application thread, whenever messages are processed.
//  - FlipBuffers: presents without waiting for the vertical blank.
//  - SetWindowTitle: the window's title, in UTF-8, as window managers read it (_NET_WM_NAME);
//    nothing while no window is open. OpenGraphics makes the C library's character type UTF-8,
//    through which SDL hands a title to X.
// Messages are processed only inside these calls, so during a long pass input waits in the queue.
#pragma once

#include <cstdint>
#include <string>

inline constexpr int kKeyEscape = 27;
inline constexpr int kKeySpace = 32;
inline constexpr int kKeyLeft = 37;
inline constexpr int kKeyRight = 39;

void UseGL2DRenderer();

// Empty on success, else the reason no window could be had, naming the display where none was.
std::string OpenGraphics(int width, int height, int depth, int refresh_hz, int flags);
void CloseGraphics();

bool IsKeyDown(int key);
int TakeKeyHits(int key);
bool TakeCloseRequest();

struct Ticker {
  int index = -1;  // which of the window's tick counters
};

// Empty on success, else the reason.
std::string CreateTicker(double hz, Ticker& ticker);
// Blocks, processing messages, until a tick has come since the last call; returns how many.
int WaitTicker(Ticker& ticker);

void FlipBuffers(int sync);

void SetWindowTitle(const std::string& title);
