// The key, focus and close rules behind IsKeyDown, TakeKeyHits and TakeCloseRequest, fed the
// calls the window's message loop makes for each event.
#include <gtest/gtest.h>

#include <cstdint>

#include "window/input.h"
#include "window/window.h"

namespace {

void Press(InputState& input, int key) {
  NoteKey(input, key, true, false);
}
void Repeat(InputState& input, int key) {
  NoteKey(input, key, true, true);
}
void Release(InputState& input, int key) {
  NoteKey(input, key, false, false);
}

TEST(Input, APressCountsOneHitAndItsAutoRepeatsNone) {
  InputState input;
  Press(input, kKeySpace);
  for (int i = 0; i < 5; ++i) Repeat(input, kKeySpace);
  EXPECT_TRUE(IsDown(input, kKeySpace));
  EXPECT_EQ(TakeHits(input, kKeySpace), 1);
  EXPECT_EQ(TakeHits(input, kKeySpace), 0) << "taking the hits resets them";
  Repeat(input, kKeySpace);
  EXPECT_EQ(TakeHits(input, kKeySpace), 0);
  Release(input, kKeySpace);
  EXPECT_FALSE(IsDown(input, kKeySpace));
  EXPECT_EQ(TakeHits(input, kKeySpace), 0) << "a release is no hit";
}

TEST(Input, PressesBeforeATakeAddUpPerKey) {
  InputState input;
  for (int i = 0; i < 3; ++i) {
    Press(input, kKeySpace);
    Release(input, kKeySpace);
  }
  Press(input, 'A');
  EXPECT_EQ(TakeHits(input, kKeyEscape), 0);
  EXPECT_EQ(TakeHits(input, 'A'), 1);
  EXPECT_EQ(TakeHits(input, kKeySpace), 3);
  EXPECT_EQ(TakeHits(input, kKeySpace), 0);
  EXPECT_FALSE(IsDown(input, kKeySpace));
  EXPECT_TRUE(IsDown(input, 'A'));
}

TEST(Input, EscapePressedAndReleasedBeforeTheNextLookIsNotDown) {
  InputState input;
  Press(input, kKeyEscape);
  Release(input, kKeyEscape);
  EXPECT_FALSE(IsDown(input, kKeyEscape));
  EXPECT_EQ(TakeHits(input, kKeyEscape), 1) << "the press itself is still counted";
}

TEST(Input, FocusLeavingOrComingBackClearsKeysAndHitsButNotAClose) {
  InputState input;
  Press(input, kKeySpace);
  Press(input, kKeyEscape);
  NoteCloseRequest(input);
  NoteFocusChange(input);  // away
  EXPECT_FALSE(IsDown(input, kKeySpace));
  EXPECT_FALSE(IsDown(input, kKeyEscape));
  EXPECT_EQ(TakeHits(input, kKeySpace), 0);
  EXPECT_EQ(TakeHits(input, kKeyEscape), 0);

  // Space pressed elsewhere, then focus back: nothing of it counts, but a close request made
  // around the focus change must not be lost.
  Press(input, kKeySpace);
  NoteFocusChange(input);  // back
  EXPECT_FALSE(IsDown(input, kKeySpace));
  EXPECT_EQ(TakeHits(input, kKeySpace), 0);
  EXPECT_TRUE(TakeClose(input));

  Press(input, kKeySpace);
  EXPECT_EQ(TakeHits(input, kKeySpace), 1) << "a press after the focus change counts again";
}

TEST(Input, ACloseRequestIsReportedOnce) {
  InputState input;
  EXPECT_FALSE(TakeClose(input));
  NoteCloseRequest(input);
  NoteCloseRequest(input);  // close box and quit event for the same click
  EXPECT_TRUE(TakeClose(input));
  EXPECT_FALSE(TakeClose(input));
  NoteCloseRequest(input);
  EXPECT_TRUE(TakeClose(input)) << "a later request is reported again";
}

TEST(Input, KeysWithoutACodeAreIgnored) {
  InputState input;
  for (int key : {-1, kInputKeyCount, 1 << 30}) {
    Press(input, key);
    EXPECT_FALSE(IsDown(input, key)) << key;
    EXPECT_EQ(TakeHits(input, key), 0) << key;
  }
  EXPECT_EQ(input.down, InputState{}.down);
  EXPECT_EQ(input.hits, InputState{}.hits);
}

TEST(Input, SdlKeycodesBecomeWindowsVirtualKeys) {
  const struct {
    int32_t keycode;
    int virtual_key;
  } cases[] = {
      {'a', 'A'},
      {'m', 'M'},
      {'z', 'Z'},
      {'0', '0'},
      {'9', '9'},
      {'\x1B', 27},
      {' ', 32},
      {'\r', 13},
      {'\t', 9},
      {'\b', 8},
      {0x40000050, 37},  // Left
      {0x4000004F, 39},  // Right
      // Neighbours of the mapped ranges, and keys that type nothing (F1, Up, Down).
      {'`', -1},
      {'{', -1},
      {'/', -1},
      {':', -1},
      {0, -1},
      {0x4000003A, -1},
      {0x40000052, -1},
      {0x40000051, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VirtualKeyForKeycode(c.keycode), c.virtual_key) << "keycode " << c.keycode;
  }
}

}  // namespace
