// run_command and the built-in command processor: COPY that replaces a file
// in one step, redirection, batch files.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "platform/dos/tests/dos_fixture.h"

namespace {

namespace fs = std::filesystem;

// On the console the count line ends in a bare line feed. Redirected to a file it ends in CR LF,
// as OutputRedirection checks.
constexpr const char* copied_line = "        1 file(s) copied\n";
constexpr const char* not_copied_line = "        0 file(s) copied\n";

// GoogleTest builds a new fixture for each test, so files, drives and COMSPEC set in one test do
// not reach the next. Within a test they persist from one run to the next.
class CommandTest : public DosTest {
 protected:
  // Runs a line and returns what the processor printed during it.
  std::string run(const std::string& line, int* result = nullptr) {
    // The machine's output grows through the whole test, so the length before the command marks
    // where this line's own output starts.
    size_t before = machine.command_output().size();
    int r = run_command(line.c_str());
    if (result) *result = r;
    return machine.command_output().substr(before);
  }
};

TEST_F(CommandTest, LinesOverTheLimitAndAMissingComspecGiveMinusOne) {
  EXPECT_EQ(run_command(("REM " + std::string(119, 'x')).c_str()), 0);  // 123 characters
  // "REM " is 4 characters, so this line has 124, one over the longest that is accepted.
  EXPECT_EQ(run_command(("REM " + std::string(120, 'x')).c_str()), -1);
  machine.set_comspec("");
  EXPECT_EQ(run_command("REM"), -1);
  // This compares the output of the whole test: neither the accepted REM nor the two refusals
  // print anything.
  EXPECT_EQ(machine.command_output(), "");
}

TEST_F(CommandTest, CopyReplacesTheDestinationInPlace) {
  machine.write_file('C', "AUTOEXEC.QAV", "@ECHO OFF\r\nRUNQAV\r\n");
  machine.write_file('C', "autoexec.bat", "old\r\n");
  // An unusual mode, so that the check below can tell permissions taken over from the old file
  // from those a new file would get.
  ASSERT_EQ(chmod((c() / "autoexec.bat").c_str(), 0640), 0);
  int result = -1;
  EXPECT_EQ(run("copy autoexec.qav autoexec.bat", &result), copied_line);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(machine.read_file('C', "autoexec.bat"), "@ECHO OFF\r\nRUNQAV\r\n");
  // The destination keeps its lower-case host name, and no temporary file remains beside it.
  EXPECT_EQ(listing(), (std::vector<std::string>{"AUTOEXEC.QAV", "autoexec.bat"}));
  struct stat st;
  ASSERT_EQ(stat((c() / "autoexec.bat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // A new destination, a directory as destination, and no destination at all.
  fs::create_directories(c() / "SUB");
  // From here relative names mean C:\SUB. Without a destination the copy lands there under the
  // source's name, and "\" as destination puts NEW.BAT into the root.
  machine.start_in("C:\\SUB");
  EXPECT_EQ(run("COPY \\AUTOEXEC.QAV new.bat /Y"), copied_line);
  EXPECT_EQ(run("COPY \\AUTOEXEC.QAV"), copied_line);
  EXPECT_EQ(run("COPY NEW.BAT \\"), copied_line);
  EXPECT_EQ(listing("SUB"), (std::vector<std::string>{"AUTOEXEC.QAV", "NEW.BAT"}));
  EXPECT_EQ(machine.read_file('C', "NEW.BAT"), "@ECHO OFF\r\nRUNQAV\r\n");
  // The two spellings name one file, which has to be noticed before anything is written.
  EXPECT_EQ(run("COPY new.bat NEW.BAT", &result), "File cannot be copied onto itself\n" + std::string(not_copied_line));
  EXPECT_NE(result, 0);
}

TEST_F(CommandTest, AFailedCopyLeavesTheDestinationAsItWas) {
  // With several writes, a fault on the third one strikes when part of the new content is already
  // out.
  const std::string big(300 * 1024, 'n');  // several writes
  struct Case {
    const char* what;
    FileOp fault;
    // Which operation of the given kind fails, counted from 1; 0 injects no fault. Open number 2
    // is the temporary file, since the source is opened first.
    int n;
    bool read_only;
    const char* line;
    const char* message;
  } cases[] = {
      {"missing source", FileOp::any, 0, false, "copy nothere.qav autoexec.bat", "File not found - nothere.qav"},
      {"read-only destination", FileOp::any, 0, true, "copy autoexec.qav autoexec.bat", "Access denied"},
      {"disk full mid-copy", FileOp::write, 3, false, "copy autoexec.qav autoexec.bat", "Insufficient disk space"},
      {"failing close", FileOp::close, 1, false, "copy autoexec.qav autoexec.bat", "Insufficient disk space"},
      {"temporary file not created", FileOp::open, 2, false, "copy autoexec.qav autoexec.bat", "File creation error"},
      {"rename refused", FileOp::rename, 1, false, "copy autoexec.qav autoexec.bat", "Access denied"},
      {"no such directory", FileOp::any, 0, false, "copy autoexec.qav nodir\\autoexec.bat", "File creation error"},
  };
  for (const Case& k : cases) {
    machine.write_file('C', "AUTOEXEC.QAV", big);
    machine.write_file('C', "AUTOEXEC.BAT", "old\r\n");
    // The mode is set in every round, so the read-only case does not carry over into the next one.
    chmod((c() / "AUTOEXEC.BAT").c_str(), k.read_only ? 0444 : 0644);
    set_file_fault(k.fault, k.n);
    int result = 0;
    EXPECT_EQ(run(k.line, &result), std::string(k.message) + "\n" + not_copied_line) << k.what;
    EXPECT_NE(result, 0) << k.what;
    EXPECT_EQ(machine.read_file('C', "AUTOEXEC.BAT"), "old\r\n") << k.what;
    // The exact listing also proves that the failed copy removed its temporary file.
    EXPECT_EQ(listing(), (std::vector<std::string>{"AUTOEXEC.BAT", "AUTOEXEC.QAV"})) << k.what;
  }
}

// A first run without a fault counts the file operations of the command. The loop then repeats the
// command once per operation, failing a different one each time, so every step of the copy and of
// the redirection is hit.
TEST_F(CommandTest, TheDestinationIsWholeOldOrWholeNewWhateverFails) {
  const std::string fresh(100 * 1024, 'n');
  auto prepare = [&] {
    machine.write_file('C', "AUTOEXEC.QAV", fresh);
    machine.write_file('C', "AUTOEXEC.BAT", "old\r\n");
  };
  prepare();
  set_file_fault(FileOp::any, 0);
  run("copy autoexec.qav autoexec.bat >>null");
  const int operations = file_operation_count(FileOp::any);
  // Guards the loop below: with a count near zero it would pass while testing almost nothing.
  ASSERT_GT(operations, 3);
  for (int n = 1; n <= operations; ++n) {
    prepare();
    // The counted run started without this file, so each round must too; otherwise >> would append
    // to an existing file and the operations could differ.
    delete_file("NULL");
    set_file_fault(FileOp::any, n);
    run("copy autoexec.qav autoexec.bat >>null");
    std::string now = machine.read_file('C', "AUTOEXEC.BAT");
    // Either content is accepted, because the fault may fall before or after the replacement, or
    // on the redirection. A missing, cut or mixed file fails.
    EXPECT_TRUE(now == "old\r\n" || now == fresh) << "fault at operation " << n;
    for (const std::string& name : listing())
      EXPECT_TRUE(name == "AUTOEXEC.BAT" || name == "AUTOEXEC.QAV" || name == "NULL")
          << name << " left by a fault at operation " << n;
  }
}

// With two host files for one DOS name, the processor says so and touches
// neither: the user's second file is not overwritten under a success.
TEST_F(CommandTest, AnAmbiguousNameIsSaidAndNothingChanges) {
  // The pairs below need a host file system that tells upper from lower case.
  machine.write_file('C', "AUTOEXEC.BAT", "upper\r\n");
  machine.write_file('C', "autoexec.bat", "lower\r\n");
  machine.write_file('C', "AUTOEXEC.QAV", "new\r\n");
  machine.write_file('C', "autoexec.qav", "stale\r\n");
  machine.write_file('C', "SRC.TXT", "src\r\n");
  machine.write_file('C', "Go.Bat", "@ECHO one\r\n");
  machine.write_file('C', "GO.BAT", "@ECHO two\r\n");
  fs::create_directories(c() / "QAV");
  fs::create_directories(c() / "Qav");
  const std::string said = "Ambiguous name (two files differ only in case) - ";
  // In the first case both names are ambiguous and the source is the one reported. Only COPY adds
  // its count line, and "go" is reported with the extension that the batch search appended.
  struct Case {
    const char* line;
    std::string output;
  } cases[] = {
      {"copy autoexec.qav autoexec.bat", said + "autoexec.qav\n" + not_copied_line},
      {"copy src.txt autoexec.bat", said + "autoexec.bat\n" + not_copied_line},
      {"copy src.txt qav\\", said + "qav\\\n" + not_copied_line},
      {"echo x >>autoexec.bat", said + "autoexec.bat\n"},
      {"cd qav", said + "qav\n"},
      {"go", said + "go.BAT\n"},
  };
  for (const Case& k : cases) {
    int result = 0;
    EXPECT_EQ(run(k.line, &result), k.output) << k.line;
    EXPECT_EQ(result, 1) << k.line;
  }
  EXPECT_EQ(machine.read_file('C', "AUTOEXEC.BAT"), "upper\r\n");
  EXPECT_EQ(machine.read_file('C', "autoexec.bat"), "lower\r\n");
  EXPECT_EQ(cwd(), "C:\\");
  // Seven files and two directories were made above, so nine entries mean that no command added or
  // removed one.
  EXPECT_EQ(listing().size(), 9u);
}

TEST_F(CommandTest, CopyWithTheNulDevice) {
  machine.write_file('C', "SRC.TXT", "src\r\n");
  EXPECT_EQ(run("copy src.txt nul"), copied_line);
  // Neither the directory nor the extension makes this an ordinary file: it is still the NUL
  // device.
  EXPECT_EQ(run("copy src.txt \\nul.txt"), copied_line);
  EXPECT_EQ(run("copy nul empty.txt"), copied_line);  // an empty file, as DOS makes one
  EXPECT_EQ(machine.read_file('C', "EMPTY.TXT"), "");
  // A device other than NUL cannot be opened, and the message depends on its side: a creation
  // error as destination, a missing file as source.
  EXPECT_EQ(run("copy src.txt prn"), std::string("File creation error\n") + not_copied_line);
  EXPECT_EQ(run("copy con src.txt"), "File not found - con\n" + std::string(not_copied_line));
  EXPECT_EQ(run("echo x >lpt1"), "File creation error\n");
  EXPECT_EQ(listing(), (std::vector<std::string>{"EMPTY.TXT", "SRC.TXT"}));
  EXPECT_EQ(machine.read_file('C', "SRC.TXT"), "src\r\n");
}

TEST_F(CommandTest, OutputRedirection) {
  machine.write_file('C', "AUTOEXEC.QAV", "x");
  // >> appends (the installer's copy report goes to an ordinary file "null").
  EXPECT_EQ(run("copy autoexec.qav autoexec.bat >>null"), "");
  // The operator needs no blank before it: the source's and destination's names end where >>
  // begins.
  EXPECT_EQ(run("copy autoexec.qav autoexec.bat>>null"), "");
  EXPECT_EQ(machine.read_file('C', "NULL"), "        1 file(s) copied\r\n        1 file(s) copied\r\n");
  // > creates or empties.
  EXPECT_EQ(run("ECHO first >out.txt"), "");
  // The redirection is taken out wherever it stands in the line, so the text after the file name
  // is still echoed. The earlier "first" is gone because > empties the file.
  EXPECT_EQ(run("ECHO>out.txt second"), "");
  EXPECT_EQ(machine.read_file('C', "OUT.TXT"), "second\r\n");
  // The NUL device swallows output and is no file.
  EXPECT_EQ(run("ECHO gone >NUL"), "");
  EXPECT_EQ(run("ECHO gone >nul.txt"), "");
  EXPECT_EQ(listing(), (std::vector<std::string>{"AUTOEXEC.BAT", "AUTOEXEC.QAV", "NULL", "OUT.TXT"}));
  // A target that cannot be written.
  make_read_only("OUT.TXT");
  int result = 0;
  // The message appears on the console, since the target it would have gone to could not be
  // opened.
  EXPECT_EQ(run("ECHO x >>out.txt", &result), "File creation error\n");
  EXPECT_NE(result, 0);
  EXPECT_EQ(run("ECHO x >"), "Syntax error\n");
  // A redirected file that cannot be written to the end is an error.
  set_file_fault(FileOp::write, 1);
  EXPECT_EQ(run("ECHO x >full.txt", &result), "Insufficient disk space\n");
  EXPECT_NE(result, 0);
}

TEST_F(CommandTest, BatchFileWithEchoSetAndVariables) {
  // Variable names ignore case, %% gives one percent sign, and a missing argument or unset
  // variable expands to nothing. An unknown command does not end the batch, but the 1Ah character
  // does. The last literal is split because E and C are hex digits and would otherwise be read as
  // part of the \x1a escape.
  machine.write_file('C', "TEST.BAT",
                     "@ECHO OFF\r\n"
                     "REM a comment ECHO nothing\r\n"
                     "SET Greeting=hello\r\n"
                     "ECHO %GREETING% world, 100%%\r\n"
                     "ECHO.\r\n"
                     "echo %1-%2-%3.\r\n"
                     ":label\r\n"
                     "NOSUCH argument\r\n"
                     "ECHO [%UNSET%]\r\n"
                     "SET GREETING=\r\n"
                     "ECHO [%greeting%]\r\n"
                     "ECHO\r\n"
                     "ECHO after\x1a" "ECHO not run\r\n");
  int result = -1;
  EXPECT_EQ(run("test one two", &result),
            "hello world, 100%\n"
            "\n"
            "one-two-.\n"
            "Bad command or file name\n"
            "[]\n"
            "[]\n"
            "ECHO is off\n"
            "after\n");
  EXPECT_EQ(result, 0);
  // Each run starts from the installer's environment again.
  EXPECT_EQ(run("TEST.BAT"), "hello world, 100%\n\n--.\nBad command or file name\n[]\n[]\nECHO is off\nafter\n");
  // An explicit extension is not replaced: TEST.BAT exists but does not answer to test.exe.
  EXPECT_EQ(run("test.exe"), "Bad command or file name\n");
}

TEST_F(CommandTest, EchoOnShowsEachLineAfterThePrompt) {
  machine.start_in("C:\\QAV");
  machine.write_file('C', "QAV/RUNQAV.BAT", "ECHO hi\r\n\r\nREM x\r\n@ECHO OFF\r\nECHO bye\r\n");
  // The empty line is not shown, and @ hides the line that turns echo off. After that only the
  // output of ECHO bye appears.
  EXPECT_EQ(run("RUNQAV.BAT"), "C:\\QAV>ECHO hi\nhi\nC:\\QAV>REM x\nbye\n");
}

TEST_F(CommandTest, CallReturnsAndAPlainBatchNameDoesNot) {
  // B.BAT and C.BAT do not turn echo off themselves. That their lines are not shown proves that
  // the setting carries over from A.BAT.
  machine.write_file('C', "A.BAT", "@ECHO OFF\r\nCALL b 1\r\nECHO back in A\r\nc\r\nECHO never\r\n");
  machine.write_file('C', "B.BAT", "ECHO in B %1\r\n");
  machine.write_file('C', "C.BAT", "ECHO in C\r\n");
  EXPECT_EQ(run("A"), "in B 1\nback in A\nin C\n");
  // A batch that calls or starts itself runs out of depth instead of forever.
  machine.write_file('C', "LOOP.BAT", "@ECHO OFF\r\nCALL LOOP\r\n");
  machine.write_file('C', "SELF.BAT", "@ECHO OFF\r\nSELF\r\n");
  // The message comes once, so reaching the limit ends all the nested levels rather than only the
  // innermost.
  EXPECT_EQ(run("LOOP"), "Batch file nesting too deep\n");
  EXPECT_EQ(run("SELF"), "Batch file nesting too deep\n");
}

TEST_F(CommandTest, DirectoryAndDriveChangesStay) {
  fs::create_directories(machine.drive('D') / "UTIL");
  fs::create_directories(c() / "QAV");
  // CD without an argument prints the current directory, and CHDIR D: prints that of the other
  // drive without switching to it. The errors in between do not stop the batch, which goes up to
  // the root and ends in C:\QAV.
  machine.write_file('C', "GO.BAT",
                     "@ECHO OFF\r\nCD QAV\r\nD:\r\nCD \\UTIL\r\nCD\r\nC:\r\nCD\r\nCHDIR D:\r\n"
                     "CD NOWHERE\r\nQ:\r\nCD Q:\r\nCD..\r\nCD\r\nCD\\QAV\r\n");
  EXPECT_EQ(run("GO"),
            "D:\\UTIL\nC:\\QAV\nD:\\UTIL\nInvalid directory\nInvalid drive\n"
            "Invalid drive\nC:\\\n");
  // Drives count from 0 for A:, so 2 is C:.
  EXPECT_EQ(current_drive(), 2);
  EXPECT_EQ(cwd(), "C:\\QAV");
}

TEST_F(CommandTest, PathCommandAndBatchFilesFoundOnThePath) {
  machine.drive('D');
  machine.set_dos_path("C:\\DOS");
  machine.write_file('D', "UTIL/TOOL.BAT", "@ECHO in tool\r\n");
  // TOOL is found only after PATH names D:\UTIL, and the new value is shown in upper case. "PATH
  // ;" removes the variable altogether, which is why the final SET lists COMSPEC alone.
  machine.write_file('C', "P.BAT",
                     "@ECHO OFF\r\nPATH\r\nCALL TOOL\r\nPATH d:\\util;c:\\dos\r\nPATH\r\nCALL TOOL\r\n"
                     "PATH=C:\\\r\nPATH\r\nPATH ;\r\nPATH\r\nSET\r\n");
  EXPECT_EQ(run("P"),
            "PATH=C:\\DOS\nBad command or file name\nPATH=D:\\UTIL;C:\\DOS\nin tool\n"
            "PATH=C:\\\nNo Path\nCOMSPEC=C:\\COMMAND.COM\n");
  // The installer's own PATH is untouched.
  EXPECT_EQ(run("PATH"), "PATH=C:\\DOS\n");
}

TEST_F(CommandTest, PauseWaitsForAKey) {
  machine.write_file('C', "WAIT.BAT", "@ECHO OFF\r\nPAUSE\r\nECHO done\r\n");
  // The key is queued before the run, because PAUSE blocks the only thread of this test.
  machine.key('x');
  EXPECT_EQ(run("WAIT"), "Press any key to continue . . .\ndone\n");
  // An empty script shows that PAUSE consumed the key and did not just print its message.
  EXPECT_EQ(machine.script_left(), 0u);
}

TEST_F(CommandTest, HostProgramAsComspec) {
  machine.start_in("C:\\QAV");
  const fs::path shell = c() / "shell.sh";
  // The script insists on /c as its first argument, records its directory and second argument, and
  // exits with 7 so that the status can be recognized in run_command's result. printf adds no line
  // end, so the recorded line can be compared exactly.
  std::ofstream(shell) << "#!/bin/sh\n"
                          "[ \"$1\" = /c ] || exit 9\n"
                          "pwd > where.txt\n"
                          "printf '%s' \"$2\" > line.txt\n"
                          "exit 7\n";
  fs::permissions(shell, fs::perms::owner_all);
  machine.set_comspec(shell.string());
  machine.start_in("C:\\QAV");
  // The line is one argument: nothing in it reaches a host shell.
  EXPECT_EQ(run_command("copy a b >>null; echo $HOME `x`"), 7);
  EXPECT_EQ(machine.read_file('C', "QAV/line.txt"), "copy a b >>null; echo $HOME `x`");
  // The program runs in the host directory behind the DOS current directory. The path is made
  // canonical because the temporary directory may itself be reached through a symbolic link.
  EXPECT_EQ(machine.read_file('C', "QAV/where.txt"),
            fs::canonical(c() / "QAV").string() + "\n");
  // A program that cannot be started gives -1, unlike the exit status 7 above.
  machine.set_comspec((c() / "no-such-program").string());
  EXPECT_EQ(run_command("REM"), -1);
}

// A host program as COMSPEC runs in a process group of its own, which ends
// with the installer: through the front end's signal handlers, or, should the
// installer die at once, by the signal its death sends.
class ComspecGroupTest : public CommandTest {
 protected:
  // The shell notes its process group (field 5 of its stat line), its own id and that of a
  // background sleep. ready.txt is written last, so whoever sees it can read the other files. The
  // final wait keeps the shell alive until a signal ends it.
  ComspecGroupTest() {
    const fs::path shell = c() / "shell.sh";
    std::ofstream(shell) << "#!/bin/sh\n"
                            "cut -d' ' -f5 /proc/$$/stat > group.txt\n"
                            "echo $$ > pid.txt\n"
                            "sleep 30 &\n"
                            "echo $! > background.txt\n"
                            "echo ready > ready.txt\n"
                            "wait\n";
    fs::permissions(shell, fs::perms::owner_all);
    machine.set_comspec(shell.string());
  }

  // Polls for up to about 10 seconds, so a program that never starts fails the test instead of
  // hanging it.
  bool wait_for(const char* name) {
    for (int i = 0; i < 1000 && !machine.file_exists('C', name); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return machine.file_exists('C', name);
  }

  int number(const char* name) { return std::atoi(machine.read_file('C', name).c_str()); }

  // Ended: gone, or a zombie that nobody has reaped yet.
  static bool ended(int pid) {
    // The limit of about 5 seconds is well below the script's 30-second sleep, so a sleep that
    // simply runs out is not mistaken for one that was ended.
    for (int i = 0; i < 500; ++i) {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      if (!std::getline(stat, line)) return true;
      // The program name stands in parentheses and may itself contain blanks or ")", so the last
      // ")" is sought. The state letter follows two places on: in "123 (sh) Z 1" the parenthesis
      // is at 7 and the Z at 9.
      size_t close = line.rfind(')');
      if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

TEST_F(ComspecGroupTest, TheGroupEndsWithTheInstallersSignal) {
  // run_command blocks until the program ends, so a second thread has to send the signal, and only
  // once the script is ready.
  std::thread ender([&] {
    if (wait_for("ready.txt")) dos::end_command_group(SIGTERM);
  });
  // Death by a signal is reported the way a shell does it: SIGTERM is 15, which gives 143.
  EXPECT_EQ(run_command("RUNQAV.BAT"), 128 + SIGTERM);
  ender.join();
  ASSERT_TRUE(machine.file_exists('C', "background.txt"));
  EXPECT_EQ(number("group.txt"), number("pid.txt"));  // a group of its own
  EXPECT_NE(number("group.txt"), getpgrp());
  // The sleep is a child of the shell, not of the installer; it ends because the signal goes to
  // the whole group.
  EXPECT_TRUE(ended(number("background.txt")));
  // Zero means that no command is running, so the number of a finished group is not signalled
  // later.
  EXPECT_EQ(dos::command_group.load(), 0);
  dos::end_command_group(SIGTERM);  // nothing runs: nothing happens
}

// A forked copy of the test plays the installer, so that it can be killed while the test itself
// goes on to watch the program.
TEST_F(ComspecGroupTest, TheProgramEndsWhenTheInstallerDies) {
  pid_t installer = fork();
  ASSERT_GE(installer, 0);
  // _exit leaves the copy at once, without running the fixture's teardown or the remaining tests a
  // second time.
  if (installer == 0) _exit(run_command("RUNQAV.BAT") == 0 ? 0 : 1);
  ASSERT_TRUE(wait_for("ready.txt"));
  // SIGKILL cannot be caught, so no handler runs in the installer and only the signal sent by its
  // death can end the shell.
  kill(installer, SIGKILL);
  int status = 0;
  waitpid(installer, &status, 0);
  EXPECT_TRUE(ended(number("pid.txt")));
  // A negative number addresses the whole process group, which outlives its leader as long as the
  // sleep is in it.
  kill(-number("group.txt"), SIGKILL);  // the background sleep, which only the handlers end
}

}  // namespace
