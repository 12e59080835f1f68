// DOS path resolution over arbitrary names, from a few current directories,
// on a drive that holds directories, a file and symbolic links that lead
// inside and outside it. Whatever the name, a resolved host path lies at or
// below the drive's root once its links are followed, and the services that
// take names (open for reading, enter_directory, find_on_path) never reach
// outside it. A name two host files answer to opens neither.
//
// Input: the first byte picks the current directory; the rest is the name.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/dos/dos.h"

namespace fs = std::filesystem;

namespace {

std::string real_roots[dos::DriveNumber::COUNT];

void make_tree() {
  TestMachine& m = fuzz::machine();
  const fs::path root = m.drive('C');
  m.write_file('C', "AUTOEXEC.BAT", "@ECHO OFF\r\n");
  m.write_file('C', "QAV/RUNQAV.BAT", "@ECHO ran\r\n");
  m.write_file('C', "QAV/Sub Dir/file.txt", "x");
  m.write_file('C', "Caf\xc3\xa9/MENU.TXT", "y");
  // Twins: any name that folds to theirs is ambiguous and opens neither.
  m.write_file('C', "TWIN.TXT", "t");
  m.write_file('C', "Twin.txt", "t");
  std::error_code ec;
  fs::create_symlink(root / "QAV", root / "INSIDE", ec);
  fs::create_symlink(root.parent_path(), root / "OUTSIDE", ec);
  fs::create_symlink("../../..", root / "QAV" / "UP", ec);
  fs::create_symlink(root / "MISSING", root / "DANGLING", ec);
  real_roots[2] = fs::canonical(root).string();
  real_roots[3] = fs::canonical(m.drive('D')).string();
  // Outside the drive, where an escape would land.
  std::ofstream(root.parent_path() / "AUTOEXEC.BAT") << "outside\n";
}

// The canonical form of the longest existing prefix (links followed) lies at
// or below the drive's root, and what follows it holds no "." or "..".
bool inside(dos::DriveNumber drive, const std::string& host_path) {
  const std::string& real_root = real_roots[drive.index()];
  if (real_root.empty()) return false;
  std::error_code ec;
  fs::path existing = host_path;
  fs::path rest;
  while (!fs::exists(fs::symlink_status(existing, ec)) && existing.has_parent_path() &&
         existing != existing.parent_path()) {
    rest = existing.filename() / rest;
    existing = existing.parent_path();
  }
  for (const fs::path& part : rest)
    if (part == "." || part == "..") return false;
  const fs::path canonical = fs::canonical(existing, ec);
  if (ec) return false;
  const std::string c = canonical.string();
  return c == real_root || (c.size() > real_root.size() &&
                            c.compare(0, real_root.size(), real_root) == 0 &&
                            c[real_root.size()] == '/');
}

const char* const CURRENT[] = {"C:\\", "C:\\QAV", "C:\\QAV\\SUB DIR", "C:\\INSIDE"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool made = (make_tree(), true);
  (void)made;
  if (size < 1) return 0;
  set_drive(2);
  enter_directory(CURRENT[data[0] % 4]);
  const std::string name(reinterpret_cast<const char*>(data) + 1, size - 1);

  for (dos::Want want : {dos::Want::existing, dos::Want::may_create}) {
    dos::Resolved r;
    if (dos::resolve(name, want, r)) {
      if (r.device == dos::Device::none && !inside(r.drive, r.host_path)) {
        std::fprintf(stderr, "resolved outside the drive: %s\n", r.host_path.c_str());
        std::abort();
      }
      FUZZ_CHECK(r.exists || want == dos::Want::may_create);
      // The path the file routines open holds no link, and no device is on the host.
      fs::path walked = fuzz::machine().drive(r.drive.letter());
      for (const fs::path& part : fs::path(r.physical)) {
        walked /= part;
        std::error_code ec;
        FUZZ_CHECK(!fs::is_symlink(walked, ec));
      }
      FUZZ_CHECK(r.device == dos::Device::none || r.physical.empty());
      // The twins stand in C:'s root; D: has none, where TWIN.TXT is a new name.
      FUZZ_CHECK(r.drive != dos::DRIVE_C || (r.physical != "TWIN.TXT" && r.physical != "Twin.txt"));
    }
  }

  const std::string c_name = name.substr(0, name.find('\0'));
  if (Stream* s = open_stream(c_name.c_str(), "r")) {
    char byte = 0;
    read_bytes(s, &byte, 1);
    // The file outside the drive begins with "o"; none inside does, and the
    // twins ("t") are never opened.
    FUZZ_CHECK(byte != 'o' && byte != 't');
    close_stream(s);
  }
  if (enter_directory(c_name.c_str()) == 0) {
    for (const char letter : {'C', 'D'}) {
      const dos::DriveNumber drive = dos::DriveNumber::of_letter(letter);
      FUZZ_CHECK(inside(drive, dos::current_host_directory(drive)));
    }
  }
  char full[128];
  if (find_on_path(c_name.c_str(), full, sizeof full)) FUZZ_CHECK((full[0] == 'C' || full[0] == 'D') && full[1] == ':');
  set_drive(2);
  enter_directory("C:\\");
  enter_directory("D:\\");
  return 0;
}
