// Keys, focus and close requests as the window's message loop has seen them.
//
// The window layer turns each SDL event into one of the Note* calls below and answers IsKeyDown,
// TakeKeyHits and TakeCloseRequest from the same state, so the rules live here, free of SDL and
// OpenGL:
//  - a press counts one hit; auto-repeats count none but keep the key down;
//  - hits add up until they are taken, and taking them resets the count to 0;
//  - focus moving away or coming back clears every key state and every hit, but never a pending
//    close request;
//  - a close request is reported once.
// Keys are Windows virtual-key codes; codes outside [0, kInputKeyCount) are ignored.
#pragma once

#include <array>
#include <cstdint>

inline constexpr int kInputKeyCount = 256;

struct InputState {
  std::array<bool, kInputKeyCount> down{};
  std::array<int, kInputKeyCount> hits{};
  bool close_requested = false;
};

// The keycodes SDL gives the arrow keys, which type no character: their scancodes with bit 30 set
// (SDL_SCANCODE_TO_KEYCODE); window.cpp checks them against SDL's own constants.
inline constexpr int32_t kSdlKeycodeRight = 0x4000004F;
inline constexpr int32_t kSdlKeycodeLeft = 0x40000050;

// Windows virtual-key code for an SDL keycode, or -1 for keys the program has no code for. SDL
// gives the keys that type a character that character as their keycode ('a', '7', '\x1B', ' ',
// ...); window.cpp checks that against SDL's own constants when it is built. Left and Right are
// 37 and 39.
int VirtualKeyForKeycode(int32_t keycode);

void NoteKey(InputState& input, int virtual_key, bool pressed, bool repeat);
void NoteFocusChange(InputState& input);
void NoteCloseRequest(InputState& input);

bool IsDown(const InputState& input, int virtual_key);
// The presses counted since the last take; the count starts again from 0.
int TakeHits(InputState& input, int virtual_key);
// Whether a close was requested since the last take.
bool TakeClose(InputState& input);
