// Shared by the input tests: a test machine whose run executes a test body,
// with the window manager, the mouse layer and the installer-wide state
// reset before each test.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "input/input.h"
#include "input/input_internal.h"
#include "platform/testing/test_machine.h"
#include "platform/platform.h"
#include "window/window.h"

class InputTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_all(); }
  void TearDown() override { reset_all(); }

  static void reset_all() {
    reset_mouse_driver();
    reset_input_layer();
    reset_window_manager();
    client = nullptr;
  }

  // Runs body on the test machine, starting from a blank console.
  template <typename Body>
  TestRunResult run(Body&& body) {
    return machine.run([&body] {
      reset_console();
      clear_keyboard_buffer();
      body();
    });
  }

  // The mouse set-up of a program that reads answers through wait_key:
  // driver, handler, one client with mask 2 whose events wait_key reads.
  static void set_up_mouse() {
    ASSERT_NE(mouse_detect(), 0);
    mouse_install_handler(MOUSE_LEFT_PRESSED | MOUSE_LEFT_RELEASED, mouse_event_handler);
    client = create_mouse_client(0);
    ASSERT_NE(client, nullptr);
    set_client_mask(MOUSE_LEFT_PRESSED, client);
    mouse_speed(4, 8);
    set_key_client(client);
  }

  // Shown with the close marker and the title drawn, as with a mouse.
  static WindowHandle show(const WindowTemplate& t) {
    const WindowHandle h = create_window(t);
    EXPECT_GT(h, 0);
    EXPECT_EQ(activate_window(h, DRAW_CLOSE_MARKER | DRAW_TITLE), h);
    return h;
  }

  static int bind(WindowHandle window, uint16_t mask, uint16_t click_mask = 0,
                  MouseClient* other = nullptr) {
    return bind_window(BindRequest{window, mask, click_mask}, other != nullptr ? other : client);
  }

  // The client set_up_mouse made.
  static inline MouseClient* client = nullptr;

  // The driver's pixel position of a screen cell.
  static uint16_t px(int column) { return static_cast<uint16_t>((column - 1) * 8); }

  // A report straight into the handler, as the driver makes it.
  static void report(uint16_t conditions, uint16_t buttons, int column, int row,
                     uint16_t horizontal = 0, uint16_t vertical = 0) {
    mouse_event_handler(conditions, buttons, px(column), px(row), horizontal, vertical);
  }

  static std::vector<MouseEvent> take_events(const MouseClient* client) {
    std::vector<MouseEvent> events;
    while (MouseEvent* e = find_client_event(client)) {
      events.push_back(*e);
      consume_event(e);
    }
    return events;
  }

  TestMachine machine;
};
