// The shared fixture of the installation flow's tests: a headless test
// machine, every layer's state put back to its start values before and after
// each test, and the installer's state for the steps a test runs.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "install/install.h"
#include "install/tests/subsystems.h"
#include "platform/testing/test_machine.h"

class InstallTest : public ::testing::Test {
 protected:
  InstallTest() { reset_all_subsystems(); }
  ~InstallTest() override { reset_all_subsystems(); }

  // Every layer back to its start and a new installer state, for a test that
  // runs more than once.
  void reset_all_subsystems() {
    ::reset_all_subsystems();
    installer = Installer{};
    home = HomeDirectory{};
  }

  // Runs body on the machine as the program's entry (the run ends when body
  // returns, restarts or the script runs out while it waits).
  template <typename Body>
  TestRunResult run(Body&& body) {
    return machine.run(body);
  }

  // Runs the whole program on the fixture's installer state.
  TestRunResult run_installer() {
    return machine.run([this] { return ::run_installer(installer); });
  }

  // Inside a run: the main sequence's set-up before its steps.
  void set_up_installer() { ::set_up_installer(installer); }

  // The text with every {C} replaced by drive C:'s host directory, as the
  // outcome line names its files.
  std::string on_drive_c(std::string text) {
    const std::string root = machine.drive('C').string();
    const char separator = static_cast<char>(std::filesystem::path::preferred_separator);
    for (size_t at = text.find("{C}"); at != std::string::npos; at = text.find("{C}", at + root.size())) {
      text.replace(at, 3, root);
      // The rest of that path in the host's own separators ("\" on Windows).
      for (size_t i = at + root.size(); i < text.size() && text[i] != ' ' && text[i] != ',' && text[i] != ';'; ++i)
        if (text[i] == '/') text[i] = separator;
    }
    return text;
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

  Installer installer;
  HomeDirectory home;
  TestMachine machine;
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
