// The real DOS check: an AUTOEXEC.BAT rewritten by a whole run of the
// installer is booted in DOSBox, headless, and the environment it leaves
// behind is read back. Skipped where DOSBox is not installed.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "install/tests/install_fixture.h"

namespace fs = std::filesystem;

namespace {

// The DOSBox program on the host PATH, or empty.
fs::path find_dosbox() {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return {};
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    const fs::path candidate = fs::path(dir) / "dosbox";
    std::error_code ec;
    const fs::perms mode = fs::status(candidate, ec).permissions();
    constexpr fs::perms RUNNABLE = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    if (!ec && fs::is_regular_file(candidate, ec) && (mode & RUNNABLE) != fs::perms::none) return candidate;
  }
  return {};
}

std::string read_host_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// A file of a DOSBox drive, whatever case DOSBox gave its name.
fs::path find_in(const fs::path& dir, const std::string& upper_name) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    for (char& ch : name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (name == upper_name) return entry.path();
  }
  return {};
}

// The lines of a DOS text file, without their CR LF.
std::vector<std::string> dos_text_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// A scratch directory for DOSBox's configuration and HOME, removed at the end.
struct ScratchDirectory {
  fs::path path;
  ScratchDirectory() {
    path = make_scratch_directory("qav-dosbox-");
  }
  ~ScratchDirectory() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

class DosboxBoot : public InstallTest {};

TEST_F(DosboxBoot, RewrittenAutoexecSetsUpTheMenuSystemAtBoot) {
  const fs::path dosbox = find_dosbox();
  if (dosbox.empty()) GTEST_SKIP() << "dosbox is not installed (Debian package dosbox); the boot check is skipped";

  // The sample drive, with a RUNQAV.BAT that leaves a marker holding QAVPATH.
  const fs::path drive = machine.drive('C');
  fs::copy(fs::path(QAV_SOURCE_DIR) / "sample/C", drive,
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  machine.write_file('C', "QAV/RUNQAV.BAT", "@ECHO OFF\r\nECHO %QAVPATH%> C:\\QAVRAN.TXT\r\n");
  machine.start_in("C:\\QAV");

  // Enter at both prompts, Yes to the change, the boot drive C (no
  // AUTOEXEC.BAT on the start directory or the PATH), Bottom for the IF line,
  // Yes to the start at boot, then the notice and the last box.
  machine.keys("\r\rYC\rBY  ");
  const TestRunResult run = run_installer();
  ASSERT_TRUE(run.restarted) << machine.screen_text();
  const std::string autoexec = machine.read_file('C', "AUTOEXEC.BAT");
  ASSERT_NE(autoexec.find("SET QAVPATH=C:\\QAV\r\n"), std::string::npos) << autoexec;

  ScratchDirectory scratch;
  ASSERT_FALSE(scratch.path.empty());
  const fs::path home = scratch.path / "home";
  fs::create_directories(home);
  const fs::path conf = scratch.path / "dosbox.conf";
  {
    std::ofstream out(conf);
    out << "[sdl]\noutput=surface\nfullscreen=false\n"
           "[cpu]\ncycles=max\n"
           "[mixer]\nnosound=true\n"
           "[sblaster]\nsbtype=none\noplmode=none\n"
           "[gus]\ngus=false\n"
           "[speaker]\npcspeaker=false\ntandy=off\ndisney=false\n"
           "[midi]\nmpu401=none\nmididevice=none\n"
           "[joystick]\njoysticktype=none\n"
           "[serial]\nserial1=disabled\nserial2=disabled\nserial3=disabled\nserial4=disabled\n"
           "[ipx]\nipx=false\n"
           "[autoexec]\n"
           "mount c \""
        << drive.string()
        << "\"\n"
           "c:\n"
           // Without CALL the batch file would never come back.
           "call c:\\autoexec.bat\n"
           "set > c:\\env.txt\n"
           "exit\n";
  }
  const fs::path log = scratch.path / "dosbox.log";
  const std::string command = "HOME='" + home.string() +
                              "' SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy timeout 60 '" +
                              dosbox.string() + "' -conf '" + conf.string() + "' >'" +
                              log.string() + "' 2>&1";
  const int status = std::system(command.c_str());
  ASSERT_EQ(status, 0) << "dosbox did not end cleanly:\n" << read_host_file(log);

  const fs::path env_file = find_in(drive, "ENV.TXT");
  ASSERT_FALSE(env_file.empty()) << "no ENV.TXT; dosbox said:\n" << read_host_file(log);
  const std::vector<std::string> env = dos_text_lines(read_host_file(env_file));
  auto has = [&](const std::string& line) {
    for (const std::string& l : env)
      if (l == line) return true;
    return false;
  };
  EXPECT_TRUE(has("PATH=C:\\DOS;C:\\WINDOWS;C:\\QAV")) << read_host_file(env_file);
  EXPECT_TRUE(has("QAVPATH=C:\\QAV")) << read_host_file(env_file);

  const fs::path marker = find_in(drive, "QAVRAN.TXT");
  ASSERT_FALSE(marker.empty()) << "RUNQAV.BAT did not run at boot";
  EXPECT_EQ(dos_text_lines(read_host_file(marker)), std::vector<std::string>{"C:\\QAV"});
}

}  // namespace
