/*
 * Keeps a down flag and a hit count for each virtual-key code in an InputState. Every function
 * checks the code's range first, so an unknown code reads as up with no hits and changes nothing.
 */
#include "window/input.h"

namespace {

bool IsKnownKey(int virtual_key) {
  return virtual_key >= 0 && virtual_key < kInputKeyCount;
}

}  // namespace

int VirtualKeyForKeycode(int32_t keycode) {
  // Letters map to upper case: 'q' (113) gives 'Q' (81). Digits keep their own code.
  if (keycode >= 'a' && keycode <= 'z') return 'A' + (keycode - 'a');
  if (keycode >= '0' && keycode <= '9') return keycode;
  switch (keycode) {
    case '\x1B':  // Escape
    case ' ':
    case '\r':  // Return
    case '\t':
    case '\b':  // Backspace
      return keycode;
    case kSdlKeycodeLeft:
      return 37;
    case kSdlKeycodeRight:
      return 39;

    default:
      // The -1 is later rejected by IsKnownKey, so such keys are never noted or reported.
      return -1;
  }
}

void NoteKey(InputState& input, int virtual_key, bool pressed, bool repeat) {
  if (!IsKnownKey(virtual_key)) return;
  if (pressed && !repeat) ++input.hits[virtual_key];
  input.down[virtual_key] = pressed;
}

void NoteFocusChange(InputState& input) {
  input.down.fill(false);
  input.hits.fill(0);
}

void NoteCloseRequest(InputState& input) {
  input.close_requested = true;
}

bool IsDown(const InputState& input, int virtual_key) {
  return IsKnownKey(virtual_key) && input.down[virtual_key];
}

int TakeHits(InputState& input, int virtual_key) {
  if (!IsKnownKey(virtual_key)) return 0;
  const int hits = input.hits[virtual_key];
  input.hits[virtual_key] = 0;
  return hits;
}

bool TakeClose(InputState& input) {
  const bool requested = input.close_requested;
  input.close_requested = false;
  return requested;
}
