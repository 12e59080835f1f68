// Helpers shared by the window manager's tests: a fixture on the test
// machine, template construction and screen fills.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/testing/test_machine.h"
#include "platform/platform.h"
#include "window/window.h"

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_window_manager(); }
  void TearDown() override { reset_window_manager(); }

  TestMachine machine;
};

inline WindowTemplate make_template(int16_t left, int16_t right, int16_t top, int16_t bottom,
                                    uint16_t frame_style = 0, uint16_t state = 0,
                                    uint16_t flags = 0, const char* title = "",
                                    uint16_t title_flags = 0, HotSpot* hot_spots = nullptr) {
  return WindowTemplate{title, title_flags, left,        right, top,   bottom, 15,
                        1,     14,          4,           frame_style, flags, state, hot_spots};
}

// Every cell of the screen gets its own character and attribute, control
// characters included, so that any cell put back wrongly shows.
inline void fill_screen_pattern() {
  set_text_window(1, 1, 80, 25);
  for (int row = 1; row <= 25; ++row) {
    for (int column = 1; column <= 80; ++column) {
      const int i = (row - 1) * 80 + (column - 1);
      move_cursor(static_cast<int16_t>(column), static_cast<int16_t>(row));
      write_cells_at_cursor(static_cast<uint8_t>((i * 37 + 11) % 256),
                            static_cast<uint8_t>((i * 53 + 7) % 256), 1);
    }
  }
}

// The screen filled with one letter per row ('a' on row 1, 'b' on row 2 ...)
// in the given attribute.
inline void fill_screen_letters(uint8_t attribute) {
  set_text_window(1, 1, 80, 25);
  for (int row = 1; row <= 25; ++row) {
    move_cursor(1, static_cast<int16_t>(row));
    write_cells_at_cursor(static_cast<uint8_t>('a' + row - 1), attribute, 80);
  }
}

inline std::string repeat(const std::string& text, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += text;
  return out;
}
