// The terminal front end's drawing rules: colours, changed cells, terminal
// checks and the bytes that give the terminal back.
#include "platform/terminal/terminal_render.h"

#include <gtest/gtest.h>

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

TEST(TerminalColours, ModeFollowsWhatTheTerminalHas) {
  EXPECT_EQ(choose_colour_mode(true, 256), ColourMode::colours16);
  EXPECT_EQ(choose_colour_mode(true, 16), ColourMode::colours16);
  EXPECT_EQ(choose_colour_mode(true, 8), ColourMode::colours8);
  EXPECT_EQ(choose_colour_mode(true, 7), ColourMode::mono);
  EXPECT_EQ(choose_colour_mode(true, -1), ColourMode::mono);
  EXPECT_EQ(choose_colour_mode(false, 256), ColourMode::mono);
}

TEST(TerminalScreen, SizeCheckAndNotice) {
  EXPECT_TRUE(terminal_fits(80, 25));
  EXPECT_TRUE(terminal_fits(80, 24));
  EXPECT_TRUE(terminal_fits(200, 60));
  EXPECT_FALSE(terminal_fits(79, 25));
  EXPECT_FALSE(terminal_fits(80, 23));
  EXPECT_EQ(rows_in_view(24), 24);
  EXPECT_EQ(rows_in_view(25), 25);
  EXPECT_EQ(rows_in_view(60), 25);
  for (int columns : {79, 60, 30, 12}) {
    const std::vector<std::string> lines = size_notice(columns, 20);
    std::string all;
    for (const std::string& line : lines) {
      all += line + " ";
      EXPECT_LE(line.size(), static_cast<size_t>(columns)) << "notice line wider than the window: " << line;
    }
    EXPECT_NE(all.find("80 x 24"), std::string::npos) << all;
    EXPECT_NE(all.find(std::to_string(columns) + " x 20"), std::string::npos) << all;
  }
  EXPECT_EQ(size_notice(79, 25).size(), 1u);  // one line where it fits
}

// The 24 rows a terminal of 24 rows shows: nothing to read, type into or
// click is left out.
TEST(TerminalScreen, ViewOfTwentyFourRows) {
  auto fill_row = [](ScreenCells& cells, int row, const std::string& text) {
    for (size_t i = 0; i < text.size() && i < 80; ++i) cells[(row - 1) * 80 + i].ch = static_cast<uint8_t>(text[i]);
  };
  ScreenCells frame{};  // the main frame: close marker on row 1, bottom edge on row 25
  fill_row(frame, 1, "\xC9{\xFE}\xCD\xCD\xCD\xBB");
  fill_row(frame, 12, "\xBA Enter Drive Letter > C \xBA");
  fill_row(frame, 25, "\xC8\xCD\xCD\xCD\xCD\xBC");
  ScreenCells output_at_bottom{};  // text reached the last row, the top is blank
  fill_row(output_at_bottom, 25, "C:\\QAV>");
  ScreenCells both{};  // both rows hold text
  fill_row(both, 1, "top");
  fill_row(both, 25, "bottom");
  ScreenCells shades{};
  fill_row(shades, 1, "\xB0\xB1\xB2\xDB");
  fill_row(shades, 25, "Press any key");
  struct Case {
    const char* what;
    const ScreenCells& cells;
    bool cursor_visible;
    int cursor_row;
    int top;
  };
  const Case cases[] = {
      {"frame edge left out", frame, false, 25, 0},
      {"frame edge left out, cursor in a field", frame, true, 12, 0},
      {"visible cursor on row 25", frame, true, 25, 1},
      {"output on the last row", output_at_bottom, false, 1, 1},
      {"both rows hold text, output at the bottom", both, false, 25, 1},
      {"both rows hold text, output above", both, false, 10, 0},
      {"visible cursor on row 1", both, true, 1, 0},
      {"shades and blocks are no text", shades, false, 3, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(choose_view_top(c.cells, c.cursor_visible, c.cursor_row), c.top) << c.what;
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

TEST(TerminalChecks, LocaleNamesUtf8) {
  struct Case {
    const char* lc_all;
    const char* lc_ctype;
    const char* lang;
    bool utf8;
  };
  const Case cases[] = {
      {nullptr, nullptr, "C.UTF-8", true},
      {nullptr, nullptr, "en_GB.utf8", true},
      {nullptr, nullptr, "de_DE.UTF-8@euro", true},
      {nullptr, nullptr, "en_US", false},             // no character set named: not UTF-8
      {nullptr, nullptr, "ja_JP.eucJP", false},
      {nullptr, nullptr, "C", false},
      {nullptr, nullptr, nullptr, false},
      {"C", nullptr, "en_GB.UTF-8", false},           // LC_ALL first
      {"", "C.UTF-8", "C", true},                     // an empty one is not set
      {nullptr, "POSIX", "en_GB.UTF-8", false},       // LC_CTYPE before LANG
      {nullptr, nullptr, "xx.UTF-16", false},
      {nullptr, nullptr, "en_GB.UTF-8x", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(locale_is_utf8(c.lc_all, c.lc_ctype, c.lang), c.utf8)
        << (c.lc_all ? c.lc_all : "-") << " " << (c.lc_ctype ? c.lc_ctype : "-") << " " << (c.lang ? c.lang : "-");
}

TEST(TerminalChecks, UnusableTerminalTypes) {
  EXPECT_TRUE(terminal_type_unusable(nullptr));
  EXPECT_TRUE(terminal_type_unusable(""));
  EXPECT_TRUE(terminal_type_unusable("dumb"));
  EXPECT_FALSE(terminal_type_unusable("xterm"));
  EXPECT_FALSE(terminal_type_unusable("dumbterm"));
}

TEST(TerminalRestore, BytesInOrderWithoutPadding) {
  const std::string bytes = restore_sequence("\x1b[m$<2>", "\x1b[?12l\x1b[?25h", "\x1b[?1l\x1b>", "\x1b[25;1H\n",
                                             "\x1b[?1049l\x1b[23;0;0t$<5*/>");
  // The default colours before the line below the frame, so that the line
  // scrolled in is in them.
  const std::string expected = std::string("\x18") + "\x1b[m" + "\x1b[25;1H\n" + std::string(MOUSE_REPORTING_OFF) +
                               "\x1b[?12l\x1b[?25h" + "\x1b[?1l\x1b>" + "\x1b[?1049l\x1b[23;0;0t";
  EXPECT_EQ(bytes, expected);
  // A terminal without these strings still gets mouse reporting turned off.
  EXPECT_EQ(restore_sequence("", "", "", "", ""), "\x18" + std::string(MOUSE_REPORTING_OFF));
  EXPECT_EQ(without_padding("a$<b"), "a$<b");  // no closing '>': not padding
  // Mouse reporting: presses and releases (1000) in SGR encoding (1006).
  EXPECT_EQ(MOUSE_REPORTING_ON, "\x1b[?1000h\x1b[?1006h");
}

TEST(TerminalRestore, MouseReportsInFlightAreDroppedKeysKept) {
  // What the terminal sent after the program turned mouse reporting off:
  // only what is left would reach the shell.
  struct Case {
    std::string in;
    std::string left;
  };
  const Case cases[] = {
      {"\x1b[<0;31;17m", ""},                          // the release of the last click
      {"\x1b[<0;31;17M\x1b[<0;31;17m", ""},           // press and release
      {"\x1b[M #1", ""},                               // X10 form
      {"ls\r", "ls\r"},                                // keys typed ahead for the shell
      {"\x1b[<0;3;4mcd\x1b[<0;3;4M", "cd"},            // keys between reports
      {"\x1b[A", "\x1b[A"},                             // a cursor key is a key
      {"\x1b[<0;31;1x", "\x1b[<0;31;1x"},              // not a report
      {"\x1b[<0;31", ""},                              // a report cut off at the end
      {"\x1b", "\x1b"},                                // Esc typed ahead, or a report cut off
      {"\x1b[M\x01" "ab", "\x1b[M\x01" "ab"},                // no X10 report: a control byte in it
  };
  for (const Case& c : cases) {
    std::string bytes = c.in;
    const size_t kept = drop_mouse_reports(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size());
    EXPECT_EQ(bytes.substr(0, kept), c.left) << c.in.substr(1);
  }
  // The release the ending waits for, in either form; a press is none.
  const auto release = [](std::string report) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(report.data());
    const int length = mouse_report_length(bytes, report.size());
    EXPECT_EQ(length, static_cast<int>(report.size())) << report.substr(1);
    return mouse_report_is_release(bytes, report.size());
  };
  EXPECT_TRUE(release("\x1b[<0;31;17m"));
  EXPECT_FALSE(release("\x1b[<0;31;17M"));
  EXPECT_TRUE(release("\x1b[M#!!"));
  EXPECT_FALSE(release("\x1b[M !!"));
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
