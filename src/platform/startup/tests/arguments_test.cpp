// The program's arguments: the screens ignore them, except an answer that
// would be lost; an unattended run reads its options, each once, and refuses
// any other argument with a line naming it.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/startup/run_program.h"
#include "platform/startup/settings.h"

namespace {

// Gathers the return value of read_arguments and its three outputs, so that a test checks one
// result instead of declaring the outputs itself.
struct Read {
  bool ok;
  RunMode mode;
  UnattendedOptions options;
  std::string error;
};

Read read(std::vector<std::string_view> arguments) {
  // The empty braces zero mode, and zero is RunMode::screens, so mode has a defined value even if
  // read_arguments returns without setting it.
  Read r{};
  r.ok = read_arguments(arguments, r.mode, r.options, r.error);
  return r;
}

TEST(Arguments, TheScreensIgnoreThemButAnAnswer) {
  const Read none = read({});
  EXPECT_TRUE(none.ok);
  EXPECT_EQ(none.mode, RunMode::screens);
  // "--homely" and "--home-dir=x" begin with "--home" yet are ignored: an option must match whole,
  // up to its end or its '='.
  const Read other = read({"C:", "-x", "--homely", "--home-dir=x"});
  EXPECT_TRUE(other.ok) << other.error;
  EXPECT_EQ(other.mode, RunMode::screens);

  for (std::string_view answer : {"--home", "--boot=C", "--placement", "--start-at-boot",
                                  "--reinstall=yes", "--dry-run"}) {
    SCOPED_TRACE(answer);
    // The answer stands between two bare words, so it has to be found at any position; a missing
    // value, as in "--home", does not change the message.
    const Read r = read({"x", answer, "y"});
    EXPECT_FALSE(r.ok);
    // Without a '=', find gives npos and substr keeps the whole text; "--boot=C" becomes "--boot",
    // the name the message quotes.
    const std::string option(answer.substr(0, answer.find('=')));
    EXPECT_EQ(r.error, option + " answers a question of an unattended run; add --unattended");
  }
}

TEST(Arguments, AnUnattendedRunTakesEveryAnswerInEitherForm) {
  // Mixes both forms and letter cases: "c:\\Menu\\Qav" splits into drive 'C', raised to upper
  // case, and a path that keeps its case, while "TOP" is accepted for top.
  const Read r = read({"--unattended", "--home", "c:\\Menu\\Qav", "--boot=d:", "--placement", "TOP",
                       "--start-at-boot=no", "--reinstall", "yes", "--dry-run"});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.mode, RunMode::unattended);
  EXPECT_EQ(r.options.home_drive, 'C');
  EXPECT_EQ(r.options.home_path, "\\Menu\\Qav");
  EXPECT_EQ(r.options.boot_drive, 'D');
  EXPECT_EQ(r.options.place_at_top, true);
  EXPECT_EQ(r.options.start_at_boot, false);
  EXPECT_EQ(r.options.reinstall, true);
  EXPECT_TRUE(r.options.dry_run);

  // Options in any order, none given: every answer left open.
  const Read bare = read({"--unattended"});
  ASSERT_TRUE(bare.ok);
  EXPECT_FALSE(bare.options.home_drive || bare.options.home_path || bare.options.boot_drive ||
               bare.options.place_at_top || bare.options.start_at_boot || bare.options.reinstall ||
               bare.options.dry_run);
  // Here --unattended follows an answer, which still counts. "D:" alone is enough for --home: the
  // drive is set and the path is given but empty.
  const Read bottom = read({"--placement=bottom", "--unattended", "--home", "D:"});
  ASSERT_TRUE(bottom.ok) << bottom.error;
  EXPECT_EQ(bottom.options.place_at_top, false);
  EXPECT_EQ(bottom.options.home_drive, 'D');
  EXPECT_EQ(bottom.options.home_path, "");
}

// Each row pairs arguments with the exact message. "--boot C" and "--boot=D" count as the same
// option despite their forms. "--reinstall=" has a value, an empty one, so it is quoted as '',
// whereas a final "--home" has none. The escape byte is quoted as '?', but the two bytes of the
// accented letter pass unchanged.
TEST(Arguments, AnUnattendedRunRefusesWhatItCannotHonour) {
  struct Case {
    const char* name;
    std::vector<std::string_view> arguments;
    std::string error;
  } cases[] = {
      {"unknown option", {"--unattended", "--frobnicate"},
       "'--frobnicate' is not an option of an unattended run; see --help"},
      {"a bare argument", {"--unattended", "C:\\QAV"},
       "'C:\\QAV' is not an option of an unattended run; see --help"},
      {"a value for --dry-run", {"--unattended", "--dry-run=yes"},
       "'--dry-run=yes' is not an option of an unattended run; see --help"},
      {"a control character quoted", {"--unattended", "--x\x1b[2J"},
       "'--x?[2J' is not an option of an unattended run; see --help"},
      {"no value", {"--unattended", "--home"}, "--home needs a value; see --help"},
      {"given twice", {"--unattended", "--boot", "C", "--boot=D"},
       "--boot is given twice; give each answer once"},
      {"home without its drive", {"--unattended", "--home", "\\QAV"},
       "--home takes a DOS directory with its drive, such as C:\\QAV, not '\\QAV'"},
      {"home outside ASCII", {"--unattended", "--home=C:\\M\xc3\xa9nu"},
       "--home takes a DOS directory with its drive, such as C:\\QAV, not 'C:\\M\xc3\xa9nu'"},
      {"boot as a path", {"--unattended", "--boot", "C:\\"},
       "--boot takes a drive letter, such as C, not 'C:\\'"},
      {"boot as a digit", {"--unattended", "--boot=1"}, "--boot takes a drive letter, such as C, not '1'"},
      {"placement", {"--unattended", "--placement", "middle"},
       "--placement takes top or bottom, not 'middle'"},
      {"start at boot", {"--unattended", "--start-at-boot", "y"},
       "--start-at-boot takes yes or no, not 'y'"},
      {"reinstall", {"--unattended", "--reinstall="}, "--reinstall takes yes or no, not ''"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Read r = read(c.arguments);
    // EXPECT lets the remaining rows run after a failure; the trace tells which row failed.
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error);
  }
}

}  // namespace
