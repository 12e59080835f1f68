// The terminal front end's drawing rules: colours, changed cells, terminal
// checks and the bytes that give the terminal back.
#include "platform/terminal_render.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

TEST(TerminalColours, DosOrderToAnsiOrder) {
  // DOS: 0 black 1 blue 2 green 3 cyan 4 red 5 magenta 6 brown 7 light grey,
  // then the bright ones. ANSI: 0 black 1 red 2 green 3 yellow 4 blue 5 magenta
  // 6 cyan 7 white.
  const uint8_t ansi[16] = {0, 4, 2, 6, 1, 5, 3, 7, 8, 12, 10, 14, 9, 13, 11, 15};
  for (uint8_t dos = 0; dos < 16; ++dos) EXPECT_EQ(dos_to_ansi_colour(dos), ansi[dos]) << int(dos);
}

TEST(TerminalColours, CellLookPerMode) {
  struct Case {
    uint8_t attribute;
    ColourMode mode;
    CellLook look;  // foreground, background, bold, reverse
  };
  const Case cases[] = {
      {0x1E, ColourMode::colours16, {11, 4, false, false}},  // yellow on blue
      {0x9E, ColourMode::colours16, {11, 4, false, false}},  // blink bit not drawn
      {0x4F, ColourMode::colours16, {15, 1, false, false}},  // white on red
      {0x07, ColourMode::colours16, {7, 0, false, false}},
      {0x1E, ColourMode::colours8, {3, 4, true, false}},     // bright as bold
      {0x36, ColourMode::colours8, {3, 6, false, false}},    // brown on cyan
      {0x70, ColourMode::colours8, {0, 7, false, false}},
      {0x1E, ColourMode::mono, {7, 0, true, true}},
      {0x07, ColourMode::mono, {7, 0, false, false}},
      {0x0F, ColourMode::mono, {7, 0, true, false}},
  };
  for (const Case& c : cases) {
    const CellLook look = cell_look(c.attribute, c.mode);
    EXPECT_EQ(look, c.look) << "attribute " << std::hex << int(c.attribute) << " mode "
                            << int(c.mode) << ": got " << std::dec << int(look.foreground) << " on "
                            << int(look.background) << (look.bold ? " bold" : "")
                            << (look.reverse ? " reverse" : "");
  }
}

TEST(TerminalColours, EveryCombinationHasItsOwnPair) {
  for (ColourMode mode : {ColourMode::colours16, ColourMode::colours8}) {
    const int colours = mode == ColourMode::colours16 ? 16 : 8;
    std::set<int> pairs;
    for (uint8_t background = 0; background < 8; ++background)
      for (uint8_t foreground = 0; foreground < colours; ++foreground) {
        const int pair = colour_pair(foreground, background, mode);
        EXPECT_GE(pair, 0);
        EXPECT_LT(pair, colour_pairs_needed(mode));
        pairs.insert(pair);
      }
    EXPECT_EQ(static_cast<int>(pairs.size()), colours * 8) << "pairs shared in mode " << int(mode);
  }
  // With 8 colours the terminal's default pair is the console's own light
  // grey on black; with 16 the default pair is never drawn with.
  EXPECT_EQ(colour_pair(7, 0, ColourMode::colours8), 0);
  EXPECT_GT(colour_pair(7, 0, ColourMode::colours16), 0);
  EXPECT_EQ(colour_pair(3, 4, ColourMode::mono), 0);
}

TEST(TerminalColours, ModeFollowsWhatTheTerminalHas) {
  EXPECT_EQ(choose_colour_mode(true, 256, 65536), ColourMode::colours16);
  EXPECT_EQ(choose_colour_mode(true, 16, 256), ColourMode::colours16);
  EXPECT_EQ(choose_colour_mode(true, 16, 64), ColourMode::colours8);  // too few pairs for 16
  EXPECT_EQ(choose_colour_mode(true, 8, 64), ColourMode::colours8);
  EXPECT_EQ(choose_colour_mode(true, 8, 63), ColourMode::mono);
  EXPECT_EQ(choose_colour_mode(false, 256, 65536), ColourMode::mono);
}

Cell& at(ScreenCells& cells, int column, int row) { return cells[row * 80 + column]; }

TEST(TerminalScreen, OnlyChangedCellsAreDrawn) {
  ScreenCells shown{};
  ScreenCells now{};
  EXPECT_TRUE(changed_runs(shown, now).empty());

  at(now, 3, 0).ch = 'A';
  at(now, 4, 0).ch = 'B';
  at(now, 6, 0).attribute = 0x1E;  // a colour change alone is a change
  at(now, 79, 1).ch = 'C';         // end of one row and start of the next:
  at(now, 0, 2).ch = 'D';          // two runs, never one across rows
  at(now, 79, 24).ch = 'E';        // the last cell
  const std::vector<CellRun> expected = {{0, 3, 4}, {0, 6, 6}, {1, 79, 79}, {2, 0, 0}, {24, 79, 79}};
  EXPECT_EQ(changed_runs(shown, now), expected);

  // Writing a cell back to what is shown is no change.
  at(now, 3, 0) = at(shown, 3, 0);
  EXPECT_EQ(changed_runs(shown, now).front(), (CellRun{0, 4, 4}));

  ScreenCells full{};
  for (Cell& cell : full) cell.ch = '#';
  const std::vector<CellRun> rows = changed_runs(shown, full);
  ASSERT_EQ(rows.size(), 25u);
  for (int row = 0; row < 25; ++row) EXPECT_EQ(rows[row], (CellRun{row, 0, 79}));
}

TEST(TerminalScreen, SizeCheckAndNotice) {
  EXPECT_TRUE(terminal_fits(80, 25));
  EXPECT_TRUE(terminal_fits(200, 60));
  EXPECT_FALSE(terminal_fits(79, 25));
  EXPECT_FALSE(terminal_fits(80, 24));
  const std::vector<std::string> lines = size_notice(60, 20);
  std::string all;
  for (const std::string& line : lines) {
    all += line + "\n";
    EXPECT_LE(line.size(), 40u) << "notice line too long for a small window: " << line;
  }
  EXPECT_NE(all.find("80 x 25"), std::string::npos) << all;
  EXPECT_NE(all.find("60 x 20"), std::string::npos) << all;
}

TEST(TerminalChecks, MouseCapableTerminals) {
  struct Case {
    const char* term;
    bool kmous;
    bool reports;
  };
  const Case cases[] = {
      {"xterm", false, true},       {"xterm-256color", false, true}, {"screen", false, true},
      {"screen.xterm-256color", false, true}, {"tmux-256color", false, true},
      {"rxvt-unicode-256color", false, true}, {"st-256color", false, true},
      {"linux", false, false},      {"vt100", false, false},  {"sun", false, false},
      {"stterm", false, false},     {"xtermish", false, false},
      {"vt220", true, true},  // a terminal that says it has a mouse key
  };
  for (const Case& c : cases)
    EXPECT_EQ(terminal_reports_mouse(c.term, c.kmous), c.reports) << c.term;
}

TEST(TerminalChecks, UnusableTerminalTypes) {
  EXPECT_TRUE(terminal_type_unusable(nullptr));
  EXPECT_TRUE(terminal_type_unusable(""));
  EXPECT_TRUE(terminal_type_unusable("dumb"));
  EXPECT_FALSE(terminal_type_unusable("xterm"));
  EXPECT_FALSE(terminal_type_unusable("dumbterm"));
}

TEST(TerminalRestore, BytesInOrderWithoutPadding) {
  const std::string bytes = restore_sequence("\x1b[m$<2>", "\x1b[?12l\x1b[?25h", "\x1b[?1l\x1b>",
                                             "\x1b[?1049l\x1b[23;0;0t$<5*/>");
  const std::string expected = std::string("\x18") + "\x1b[m" + std::string(MOUSE_REPORTING_OFF) +
                               "\x1b[?12l\x1b[?25h" + "\x1b[?1l\x1b>" + "\x1b[?1049l\x1b[23;0;0t";
  EXPECT_EQ(bytes, expected);
  // A terminal without these strings still gets mouse reporting turned off.
  EXPECT_EQ(restore_sequence("", "", "", ""), "\x18" + std::string(MOUSE_REPORTING_OFF));
  EXPECT_EQ(without_padding("a$<b"), "a$<b");  // no closing '>': not padding
  // Mouse reporting: presses and releases (1000) in SGR encoding (1006).
  EXPECT_EQ(MOUSE_REPORTING_ON, "\x1b[?1000h\x1b[?1006h");
}

TEST(TerminalRestore, RestartNotice) {
  const std::string plain = restart_notice(false, 0);
  EXPECT_NE(plain.find("restarted"), std::string::npos);
  EXPECT_NE(plain.find("AUTOEXEC.BAT"), std::string::npos);
  EXPECT_EQ(plain.find('\n'), std::string::npos);
  const std::string failed = restart_notice(true, 3);
  EXPECT_NE(failed.find("QAV_RESTART"), std::string::npos);
  EXPECT_NE(failed.find("status 3"), std::string::npos);
  EXPECT_NE(failed.find("AUTOEXEC.BAT"), std::string::npos);
}

}  // namespace
