// The shared fixture of the installation flow's tests: a headless test
// machine, and every subsystem's global state put back to its start values
// before and after each test, so that tests can run the installer (or any
// part of it) one after another in one process.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "install/install.h"
#include "install/tests/subsystems.h"
#include "platform/machine.h"
#include "platform/test_machine.h"


class InstallTest : public ::testing::Test {
 protected:
  InstallTest() { reset_all_subsystems(); }
  ~InstallTest() override { reset_all_subsystems(); }

  // Runs body on the machine as the program's entry (the run ends when body
  // returns, restarts or the script runs out while it waits).
  TestRunResult run(std::function<void()> body) {
    current_body() = std::move(body);
    const TestRunResult result = machine.run([] {
      current_body()();
      return 0;
    });
    current_body() = nullptr;
    return result;
  }

  // Runs the whole program.
  TestRunResult run_installer() { return machine.run(installer_main); }

  // Inside a run: the mouse set-up of the main sequence (when the machine
  // has a mouse): the driver, the installer's client and the draw flags.
  static void set_up_mouse() {
    if (mouse_detect() == 0) return;
    mouse_install_handler(CONDITION_LEFT_PRESSED + CONDITION_LEFT_RELEASED, mouse_event_handler);
    installer_client = create_mouse_client(0);
    if (installer_client == nullptr) return;
    mouse_present = 1;
    set_key_client(installer_client);
    draw_flags = INSTALLER_DRAW_FLAGS_MOUSE;
    set_client_mask(CONDITION_LEFT_PRESSED, installer_client);
    mouse_speed(4, 8);
  }

  // Inside a run: what the main sequence has set up before its steps begin:
  // the screen-save window, the mouse, the home drive "C:" and the
  // installer's windows, with the main frame bound.
  static void set_up_installer() {
    // The mouse first: the windows are drawn with the draw flags it sets.
    set_up_mouse();
    home_drive[0] = 'C';
    home_drive[1] = ':';
    home_drive[2] = '\0';
    create_installer_windows();
    set_escape_window(main_frame_window);
    if (mouse_present)
      bind_window(BindRequest{main_frame_window, EVENT_HOT_SPOT, 0}, installer_client);
  }

  // The cells from column first to last of a row, as the screen shows them.
  std::string cells(int row, int first, int last) const {
    return machine.row_text(row, first, last);
  }

  // The attributes of the cells from column first to last of a row.
  std::string attributes(int row, int first, int last) const {
    std::string text;
    for (int column = first; column <= last; ++column) {
      static const char digits[] = "0123456789ABCDEF";
      const uint8_t attribute = machine.attribute_at(column, row);
      if (!text.empty()) text += ' ';
      text += digits[attribute >> 4];
      text += digits[attribute & 15];
    }
    return text;
  }

  TestMachine machine;

 private:
  static std::function<void()>& current_body() {
    static std::function<void()> body;
    return body;
  }
};

// Attributes used by the installer's screens (background x 16 + foreground).
inline constexpr uint8_t ATTR_BLUE_ON_GREEN = 0x21;
inline constexpr uint8_t ATTR_BLACK_ON_GREEN = 0x20;
inline constexpr uint8_t ATTR_RED_ON_BLACK = 0x04;
inline constexpr uint8_t ATTR_LIGHT_CYAN_ON_BLACK = 0x0B;
inline constexpr uint8_t ATTR_LIGHT_GREEN_ON_BLACK = 0x0A;
inline constexpr uint8_t ATTR_LIGHT_CYAN_ON_RED = 0x4B;
inline constexpr uint8_t ATTR_LIGHT_GREY_ON_BLUE = 0x17;
inline constexpr uint8_t ATTR_BROWN_ON_BLUE = 0x16;
