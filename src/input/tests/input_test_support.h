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
#include "install/install.h"
#include "platform/machine.h"
#include "platform/platform.h"
#include "platform/test_machine.h"
#include "window/window.h"

class InputTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_all(); }
  void TearDown() override { reset_all(); }

  static void reset_all() {
    reset_mouse_driver();
    reset_mouse_layer();
    reset_window_manager();
    reset_installer_state();
    key_result = KeyResult{};
    mouse_key_ready = 0;
  }

  // Runs body on the test machine, starting from a blank console.
  TestRunResult run(std::function<void()> body) {
    current_body() = std::move(body);
    return machine.run([] {
      reset_console();
      clear_keyboard_buffer();
      current_body()();
      return 0;
    });
  }

  // The installer's mouse set-up: driver, handler, one client with mask 2.
  static void set_up_installer_mouse() {
    ASSERT_NE(mouse_detect(), 0);
    mouse_install_handler(6, mouse_event_handler);
    installer_client = create_mouse_client(0);
    ASSERT_NE(installer_client, nullptr);
    set_client_mask(2, installer_client);
    mouse_speed(4, 8);
    mouse_present = 1;
    draw_flags = INSTALLER_DRAW_FLAGS_MOUSE;
  }

  static WindowHandle show(const WindowTemplate& t) {
    const WindowHandle h = create_window(t);
    EXPECT_GT(h, 0);
    EXPECT_EQ(activate_window(h, draw_flags), h);
    return h;
  }

  static int bind(WindowHandle window, uint16_t mask, uint16_t click_mask = 0,
                  MouseClient* client = nullptr) {
    return bind_window(BindRequest{window, mask, click_mask},
                       client != nullptr ? client : installer_client);
  }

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

 private:
  static std::function<void()>& current_body() {
    static std::function<void()> body;
    return body;
  }
};
