// A case twin of one of the run's names made by another program while a
// question waits: the host file the run made under that name, and every file
// the user had, come out as before the run; the box and the line said at the
// end name the two files.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "install/tests/install_fixture.h"
#include "platform/testing/table_cases.h"

namespace fs = std::filesystem;

namespace {

const char* const RUNQAV = "@ECHO RUNQAV ran\r\n";
// An IF line: the placement question comes before the start-up question.
const char* const AUTOEXEC =
    "@ECHO OFF\r\nIF EXIST C:\\MOUSE\\MOUSE.COM C:\\MOUSE\\MOUSE.COM\r\nPATH C:\\DOS;C:\\WINDOWS\r\n"
    "SET TEMP=C:\\TEMP\r\n";
const char* const EARLIER_OLD = "earlier backup\r\n";
const char* const EARLIER_QAV = "an earlier run's new file\r\n";
const char* const EARLIER_HOME_DIR = "C:\r\ncd \\OLD\r\n";
const char* const HOME_DIR = "C:\r\ncd \\QAV\r\n";
const char* const TWIN = "the other program's\r\n";

struct TwinMeanwhile {
  const char* name;
  bool autoexec;         // AUTOEXEC.BAT is there, else the step creates it
  bool earlier_old;      // an AUTOEXEC.OLD of an earlier run is there
  bool earlier_home;     // a HOME.DIR of an earlier installation is there
  const char* keys;      // up to the question at which the twin is made (all, for the copy's)
  const char* twin;      // the other program's file, below C:
  const char* more_keys;  // from there to the box that ends the run
  const char* box;
  // The line said at the end: where the two files are, their DOS name and
  // what was written ({C} stands for drive C:'s host directory).
  const char* directory;
  const char* dos_name;
  const char* written;
  // A command processor that makes the twin instead of copying (twin made
  // during the copy, not at a question); the backup is in place by then.
  bool twin_by_the_copy = false;
  // A file the other program writes too, with the twin's bytes.
  const char* written_too = nullptr;
  // An AUTOEXEC.QAV an earlier run kept is there: the step empties it and
  // writes its own.
  bool earlier_qav = false;
};
PRINT_CASE_AS_ITS_LABEL(TwinMeanwhile)

const char* const QAV_TWINS = "Two files are named 'AUTOEXEC.QAV'.  Manual Installation REQUIRED.";
const char* const OLD_TWINS = "Two files are named 'AUTOEXEC.OLD'.  Manual Installation REQUIRED.";
const char* const BAT_TWINS = "Two files are named 'AUTOEXEC.BAT'.  Manual Installation REQUIRED.";
const char* const HOME_DIR_WRITTEN = "HOME.DIR written to {C}/QAV/HOME.DIR";

// Keys: Enter Enter settle C:\QAV as the home directory (a reinstallation
// is confirmed first), Y gives consent; with AUTOEXEC.BAT the placement
// question (B), the start-up question (Y) and its notice follow.
const TwinMeanwhile twin_cases[] = {
    {"the new file at the placement question", true, true, false, "\r\rY", "autoexec.qav", "BY ",
     QAV_TWINS, "{C}", "AUTOEXEC.QAV", HOME_DIR_WRITTEN},
    {"the new file at the start-up question", true, false, false, "\r\rYB", "Autoexec.Qav", "Y ",
     QAV_TWINS, "{C}", "AUTOEXEC.QAV", HOME_DIR_WRITTEN},
    {"the new file over an earlier one", true, true, false, "\r\rY", "autoexec.qav", "BY ",
     QAV_TWINS, "{C}", "AUTOEXEC.QAV", HOME_DIR_WRITTEN, false, nullptr, true},
    {"the new file during the copy", true, true, false, "\r\rYBY ", "autoexec.qav", "", QAV_TWINS,
     "{C}", "AUTOEXEC.QAV",
     "HOME.DIR written to {C}/QAV/HOME.DIR and AUTOEXEC.OLD (the old AUTOEXEC.BAT) written to "
     "{C}/AUTOEXEC.OLD",
     true},
    {"the backup beside an earlier one", true, true, false, "\r\rY", "autoexec.old", "BY ",
     OLD_TWINS, "{C}", "AUTOEXEC.OLD", HOME_DIR_WRITTEN},
    {"the backup with no earlier one", true, false, false, "\r\rY", "autoexec.old", "BY ",
     OLD_TWINS, "{C}", "AUTOEXEC.OLD", HOME_DIR_WRITTEN},
    {"AUTOEXEC.BAT itself", true, true, false, "\r\rY", "autoexec.bat", "BY ", BAT_TWINS, "{C}",
     "AUTOEXEC.BAT", HOME_DIR_WRITTEN},
    // No AUTOEXEC.BAT: the boot drive is named (Enter takes C:), the empty
    // file the step creates is rewritten, and the start-up question waits.
    {"an AUTOEXEC.BAT the step created", false, false, false, "\r\rY\r", "autoexec.bat", "Y",
     BAT_TWINS, "{C}", "AUTOEXEC.BAT", HOME_DIR_WRITTEN},
    // The created file holds the other program's bytes as well: it stays.
    {"an AUTOEXEC.BAT the step created, written meanwhile", false, false, false, "\r\rY\r",
     "autoexec.bat", "Y", BAT_TWINS, "{C}", "AUTOEXEC.BAT", HOME_DIR_WRITTEN, false, "AUTOEXEC.BAT"},
    // At the home path prompt of a reinstallation: HOME.DIR is never begun.
    {"HOME.DIR at the home path prompt", true, false, true, "y\r", "QAV/home.dir", "\r",
     "Cannot create 'HOME.DIR'.  Manual Installation REQUIRED.", "{C}/QAV", "HOME.DIR",
     "nothing was written"},
};

class TwinsMadeMeanwhile : public InstallTest, public ::testing::WithParamInterface<TwinMeanwhile> {
 protected:
  // Every file below drive C:, by its path there, with its bytes.
  std::map<std::string, std::string> files_on_c() {
    std::map<std::string, std::string> files;
    const fs::path root = machine.drive('C');
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (!entry.is_regular_file()) continue;
      const std::string path = entry.path().lexically_relative(root).generic_string();
      files[path] = machine.read_file('C', path);
    }
    return files;
  }
};

TEST_P(TwinsMadeMeanwhile, LeaveNothingOfTheRunAndSaySo) {
  const TwinMeanwhile& c = GetParam();
  machine.start_in("C:\\QAV");
  machine.set_dos_path("C:\\");
  machine.write_file('C', "QAV/RUNQAV.BAT", RUNQAV);
  if (c.autoexec) machine.write_file('C', "AUTOEXEC.BAT", AUTOEXEC);
  if (c.earlier_old) machine.write_file('C', "AUTOEXEC.OLD", EARLIER_OLD);
  if (c.earlier_qav) machine.write_file('C', "AUTOEXEC.QAV", EARLIER_QAV);
  if (c.earlier_home) machine.write_file('C', "QAV/HOME.DIR", EARLIER_HOME_DIR);
  std::map<std::string, std::string> expected = files_on_c();
  expected[c.twin] = TWIN;
  // The step's own file, which an earlier one becomes once it is emptied.
  expected.erase("AUTOEXEC.QAV");
  if (c.written_too != nullptr) expected[c.written_too] = TWIN;
  if (!c.earlier_home) expected["QAV/HOME.DIR"] = HOME_DIR;

  machine.keys(c.keys);
  if (c.twin_by_the_copy) {
    const fs::path copier = machine.drive('D') / "copy.sh";
    machine.write_file('D', "twin", TWIN);
    const std::string copy = "cp '" + (machine.drive('D') / "twin").string() + "' " + c.twin;
    machine.write_file('D', "copy.sh", "#!/bin/sh\n" + copy + "\n");
    fs::permissions(copier, fs::perms::owner_all);
    machine.set_comspec(copier.string());
    expected["AUTOEXEC.OLD"] = AUTOEXEC;
  } else {
    machine.meanwhile([&] {
      machine.write_file('C', c.twin, TWIN);
      if (c.written_too != nullptr) machine.write_file('C', c.written_too, TWIN);
    });
  }
  machine.keys(c.more_keys);
  const TestRunResult result = run_installer();

  // The script ends at the box that says what happened.
  EXPECT_TRUE(result.script_exhausted);
  EXPECT_FALSE(result.restarted);
  EXPECT_EQ(machine.script_left(), 0u);
  EXPECT_NE(machine.screen_text().find(c.box), std::string::npos) << machine.screen_text();
  EXPECT_EQ(result.outcome, on_drive_c(std::string("not installed: two files in ") + c.directory +
                                       " are named " + c.dos_name + "; " + c.written +
                                       ". Remove or rename one of them and run the installer again."));
  EXPECT_EQ(files_on_c(), expected);
}

INSTANTIATE_TEST_SUITE_P(Twins, TwinsMadeMeanwhile, ::testing::ValuesIn(twin_cases), CaseNames());

}  // namespace
