// The Windows file routines of directory drives: names Windows keeps for
// itself, replacement in one step keeping what Windows keeps of a file, the
// read-only attribute as DOS read-only, files other programs hold open,
// links that lead out of the drive, and a root deeper than MAX_PATH.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/dos/dos.h"
#include "platform/host/native_files.h"
#include "platform/platform.h"
#include "platform/testing/test_machine.h"
#include "platform/win32/win32_files.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

namespace {

namespace fs = std::filesystem;

TEST(WindowsNames, OnlyPlainNamesReachTheFileCalls) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"AUTOEXEC.BAT", true}, {"HOME.DIR", true},    {"NULL", true},      {"~QAV0001.TMP", true},
      {"COM0", true},         {"COM10", true},       {"CONSOLE.TXT", true}, {"LPT", true},
      {"CAF\xC3\x89", true},  {"NUL", false},        {"nul.txt", false},  {"CON", false},
      {"Prn.Doc", false},     {"AUX", false},        {"COM1", false},     {"com9.bat", false},
      {"LPT1", false},        {"COM\xC2\xB9", false}, {"CONIN$", false},  {"conout$", false},
      {"CLOCK$", false},      {"AUX .TXT", false},   {"NUL.TAR.GZ", false}, {"", false},
      {".", false},           {"..", false},         {"A:B", false},      {"FILE.TXT:STREAM", false},
      {"A*", false},          {"A?", false},         {"A<B", false},      {"A|B", false},
      {"A\"B", false},        {"A\\B", false},       {"A/B", false},      {"TAB\tNAME", false},
      {"TRAIL.", false},      {"TRAIL ", false},
  };
  for (const auto& [name, plain] : cases) EXPECT_EQ(win32::name_is_plain(name), plain) << '"' << name << '"';
}

class WindowsFiles : public ::testing::Test {
 protected:
  std::wstring host(const std::string& relative) { return (machine.drive('C') / relative).wstring(); }

  // Removes a tree of directories below the drive's root (long form),
  // deepest first, with the one file a test leaves at its bottom; the
  // machine removes its root.
  void remove_deep_tree(const std::wstring& deep) {
    DeleteFileW((deep + L"\\AUTOEXEC.BAT").c_str());
    std::wstring path = deep;
    while (path.size() > machine.drive('C').wstring().size() + 4) {
      RemoveDirectoryW(path.c_str());
      path.resize(path.rfind(L'\\'));
    }
  }

  DWORD attributes(const std::string& relative) { return GetFileAttributesW(host(relative).c_str()); }

  std::vector<std::string> listing() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(machine.drive('C'))) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string read_stream(const char* name) {
    Stream* s = open_stream(name, "rb");
    if (s == nullptr) return "<null>";
    std::string out;
    char chunk[64];
    size_t n;
    while ((n = read_bytes(s, chunk, sizeof chunk)) > 0) out.append(chunk, n);
    close_stream(s);
    return out;
  }

  TestMachine machine;
};

TEST_F(WindowsFiles, CopyReplacesInOneStepAndKeepsTheAttributes) {
  machine.write_file('C', "NEW.TXT", "new\r\n");
  machine.write_file('C', "AUTOEXEC.BAT", "old\r\n");
  ASSERT_TRUE(SetFileAttributesW(host("AUTOEXEC.BAT").c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));
  EXPECT_EQ(run_command("COPY NEW.TXT AUTOEXEC.BAT"), 0);
  EXPECT_EQ(machine.read_file('C', "AUTOEXEC.BAT"), "new\r\n");
  EXPECT_TRUE(attributes("AUTOEXEC.BAT") & FILE_ATTRIBUTE_HIDDEN);
  EXPECT_EQ(listing(), (std::vector<std::string>{"AUTOEXEC.BAT", "NEW.TXT"}));  // no temporary left
}

// A security descriptor of its own: a protected list that only Everyone's
// reading and its owner's everything pass (the owner rights SID, S-1-3-4).
const wchar_t* const KEPT_ACCESS = L"D:P(A;;FR;;;WD)(A;;FA;;;OW)";

// The DACL of the file at path, in SDDL: "P" when it is protected, then its
// entries ("" when none can be read). (Whether Windows marks it as one that
// took part in inheritance is left out.)
std::wstring access_list(const std::wstring& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                            nullptr, &descriptor) != ERROR_SUCCESS)
    return L"";
  wchar_t* text = nullptr;
  std::wstring sddl;
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                           &text, nullptr)) {
    sddl = text;
    LocalFree(text);
  }
  LocalFree(descriptor);
  const size_t entries = sddl.find(L'(');
  if (sddl.rfind(L"D:", 0) != 0 || entries == std::wstring::npos) return L"";
  const std::wstring flags = sddl.substr(2, entries - 2);
  return (flags.find(L'P') != std::wstring::npos ? L"P" : L"") + sddl.substr(entries);
}

bool give_access_list(const std::wstring& path, const wchar_t* sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr)) return false;
  const bool given = SetFileSecurityW(path.c_str(), DACL_SECURITY_INFORMATION, descriptor) != 0;
  LocalFree(descriptor);
  return given;
}

FILETIME creation_time(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data);
  return data.ftCreationTime;
}

bool same_time(const FILETIME& a, const FILETIME& b) {
  return a.dwLowDateTime == b.dwLowDateTime && a.dwHighDateTime == b.dwHighDateTime;
}

// What the file system here keeps of what a file is given, found on a file
// of the test's own: wine keeps no creation time given, no access list and
// no named streams (a name with a colon is a file of its own there).
struct Keeps {
  bool creation_time = false;
  bool access_list = false;
  bool named_streams = false;
};

TEST_F(WindowsFiles, ACopyOverAFileKeepsWhatWindowsKeepsOfIt) {
  machine.write_file('C', "NEW.TXT", "new\r\n");
  machine.write_file('C', "AUTOEXEC.BAT", "old\r\n");
  const std::wstring autoexec = host("AUTOEXEC.BAT");
  Keeps keeps;
  // Fifteen years before now: no time a new file could be made with.
  FILETIME long_ago{};
  GetSystemTimeAsFileTime(&long_ago);
  ULARGE_INTEGER ticks{{long_ago.dwLowDateTime, long_ago.dwHighDateTime}};
  ticks.QuadPart -= 15ull * 365 * 24 * 3600 * 10'000'000;
  long_ago = {ticks.LowPart, ticks.HighPart};
  {
    const HANDLE file = CreateFileW(autoexec.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    SetFileTime(file, &long_ago, nullptr, nullptr);
    CloseHandle(file);
  }
  keeps.creation_time = same_time(creation_time(autoexec), long_ago);
  keeps.access_list = give_access_list(autoexec, KEPT_ACCESS) && access_list(autoexec).rfind(L"P(", 0) == 0;
  const std::wstring kept_access = access_list(autoexec);
  DWORD volume = 0;
  GetVolumeInformationW((machine.drive('C').root_name().wstring() + L"\\").c_str(), nullptr, 0, nullptr, nullptr,
                        &volume, nullptr, 0);
  if (volume & FILE_NAMED_STREAMS) {
    const HANDLE stream = CreateFileW((autoexec + L":note").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(stream, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    keeps.named_streams = WriteFile(stream, "zone 3", 6, &written, nullptr) && written == 6;
    CloseHandle(stream);
  }
  ASSERT_TRUE(SetFileAttributesW(autoexec.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));

  EXPECT_EQ(run_command("COPY NEW.TXT AUTOEXEC.BAT"), 0);
  EXPECT_EQ(machine.read_file('C', "AUTOEXEC.BAT"), "new\r\n");
  EXPECT_EQ(attributes("AUTOEXEC.BAT") & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_READONLY),
            static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
  if (keeps.creation_time) {
    EXPECT_TRUE(same_time(creation_time(autoexec), long_ago)) << "creation time";
  }
  if (keeps.access_list) {
    EXPECT_EQ(access_list(autoexec), kept_access);
  }
  if (keeps.named_streams) {
    const HANDLE stream = CreateFileW((autoexec + L":note").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(stream, INVALID_HANDLE_VALUE) << "the named stream";
    char text[16] = {};
    DWORD got = 0;
    if (stream != INVALID_HANDLE_VALUE) {
      ReadFile(stream, text, sizeof text, &got, nullptr);
      CloseHandle(stream);
    }
    EXPECT_EQ(std::string(text, got), "zone 3");
  }
  EXPECT_EQ(listing(), (std::vector<std::string>{"AUTOEXEC.BAT", "NEW.TXT"}));
  SetFileAttributesW(autoexec.c_str(), FILE_ATTRIBUTE_NORMAL);
  if (!keeps.creation_time || !keeps.access_list || !keeps.named_streams)
    std::printf("(not kept by this file system, so not checked:%s%s%s)\n", keeps.creation_time ? "" : " creation time",
                keeps.access_list ? "" : " access list", keeps.named_streams ? "" : " named streams");
}

// A file another program holds open without sharing what a call asks is
// in use: the call waits a moment for it, then fails so, and leaves the
// file as it was.
TEST_F(WindowsFiles, AFileAnotherProgramHoldsIsInUse) {
  machine.write_file('C', "NEW.TXT", "new\r\n");
  machine.write_file('C', "AUTOEXEC.BAT", "old\r\n");
  os::Root root;
  ASSERT_TRUE(os::open_root(machine.drive('C').string(), root));
  using dos::Failure;
  enum class Call { read, replace, remove };
  struct Case {
    const char* holder;  // how another program holds AUTOEXEC.BAT
    DWORD share;
    Call call;
    Failure::Kind kind;
  };
  constexpr DWORD READ_WRITE = FILE_SHARE_READ | FILE_SHARE_WRITE;
  const std::vector<Case> cases = {
      {"sharing nothing", 0, Call::read, Failure::in_use},
      {"sharing nothing", 0, Call::replace, Failure::in_use},
      {"sharing nothing", 0, Call::remove, Failure::in_use},
      {"sharing reads and writes", READ_WRITE, Call::read, Failure::none},
      {"sharing reads and writes", READ_WRITE, Call::replace, Failure::in_use},
      {"sharing reads and writes", READ_WRITE, Call::remove, Failure::in_use},
  };
  for (const Case& c : cases) {
    const HANDLE held = CreateFileW(host("AUTOEXEC.BAT").c_str(), GENERIC_READ, c.share, nullptr, OPEN_EXISTING, 0,
                                    nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    Failure failure;
    os::Descriptor fd;
    switch (c.call) {
      case Call::read:
        failure = os::open_below(root, "AUTOEXEC.BAT", os::Open::read, fd);
        break;
      case Call::replace:
        failure = os::rename(root, os::Descriptor(), "NEW.TXT", os::Descriptor(), "AUTOEXEC.BAT", true);
        break;
      case Call::remove:
        failure = os::remove(root, os::Descriptor(), "AUTOEXEC.BAT");
        break;
    }
    fd.reset();
    CloseHandle(held);
    EXPECT_EQ(failure.kind, c.kind) << c.holder << ", call " << static_cast<int>(c.call);
    EXPECT_EQ(machine.read_file('C', "AUTOEXEC.BAT"), "old\r\n") << c.holder;
  }
  // Through the DOS layer: the copy fails and leaves no temporary.
  const HANDLE held = CreateFileW(host("AUTOEXEC.BAT").c_str(), GENERIC_READ, READ_WRITE, nullptr, OPEN_EXISTING, 0,
                                  nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_NE(run_command("COPY NEW.TXT AUTOEXEC.BAT"), 0);
  CloseHandle(held);
  EXPECT_EQ(machine.read_file('C', "AUTOEXEC.BAT"), "old\r\n");
  EXPECT_EQ(listing(), (std::vector<std::string>{"AUTOEXEC.BAT", "NEW.TXT"}));
}

// A virus scanner or an indexer holds a file for a moment only: the call
// that met it waits, and the copy goes through.
TEST_F(WindowsFiles, AFileHeldForAMomentIsWaitedFor) {
  machine.write_file('C', "NEW.TXT", "new\r\n");
  machine.write_file('C', "AUTOEXEC.BAT", "old\r\n");
  const HANDLE held = CreateFileW(host("AUTOEXEC.BAT").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  std::thread scanner([held] {
    Sleep(300);
    CloseHandle(held);
  });
  const int status = run_command("COPY NEW.TXT AUTOEXEC.BAT");
  scanner.join();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(machine.read_file('C', "AUTOEXEC.BAT"), "new\r\n");
  EXPECT_EQ(listing(), (std::vector<std::string>{"AUTOEXEC.BAT", "NEW.TXT"}));
}

TEST_F(WindowsFiles, TheReadOnlyAttributeIsDosReadOnly) {
  machine.write_file('C', "NEW.TXT", "new\r\n");
  machine.write_file('C', "LOCKED.TXT", "kept\r\n");
  ASSERT_TRUE(SetFileAttributesW(host("LOCKED.TXT").c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(open_stream("LOCKED.TXT", "r+t"), nullptr);
  EXPECT_EQ(open_stream("LOCKED.TXT", "w+t"), nullptr);
  EXPECT_NE(run_command("COPY NEW.TXT LOCKED.TXT"), 0);
  EXPECT_EQ(machine.read_file('C', "LOCKED.TXT"), "kept\r\n");
  EXPECT_EQ(read_stream("LOCKED.TXT"), "kept\r\n");  // reading it is fine
  EXPECT_EQ(listing(), (std::vector<std::string>{"LOCKED.TXT", "NEW.TXT"}));
  SetFileAttributesW(host("LOCKED.TXT").c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(WindowsFiles, NamesWindowsKeepsNeverOpenItsDevices) {
  // DOS's devices are DOS's: NUL swallows what is written. Windows' own
  // device names that DOS does not know are no files either.
  Stream* nul = open_stream("NUL", "w+t");
  ASSERT_NE(nul, nullptr);
  EXPECT_EQ(write_bytes(nul, "gone\n", 5), 5u);
  EXPECT_TRUE(close_stream(nul));
  for (const char* name : {"CONIN$", "CONOUT$", "CLOCK$"}) {
    Stream* s = open_stream(name, "w+t");
    EXPECT_EQ(s, nullptr) << name;
    if (s != nullptr) close_stream(s);
  }
  EXPECT_TRUE(listing().empty());
}

TEST_F(WindowsFiles, CodePage437NamesReachUtf16HostNames) {
  // 82h is e acute: the DOS name R\x82SUM\x82 is the host's "résumé".
  ASSERT_TRUE(CreateDirectoryW(machine.drive('C').wstring().append(L"\\r\u00e9sum\u00e9").c_str(), nullptr));
  const HANDLE file = CreateFileW(machine.drive('C').wstring().append(L"\\r\u00e9sum\u00e9\\x.txt").c_str(), GENERIC_WRITE, 0,
                                  nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  WriteFile(file, "x", 1, &written, nullptr);
  CloseHandle(file);
  EXPECT_EQ(read_stream("R\x82SUM\x82\\X.TXT"), "x");
  EXPECT_EQ(enter_directory("r\x82sum\x82"), 0);
  char directory[80];
  current_directory(directory);
  EXPECT_STREQ(directory, "C:\\R\x82SUM\x82");
  Stream* s = open_stream("caf\x82.txt", "w+t");
  ASSERT_NE(s, nullptr);
  close_stream(s);
  EXPECT_NE(GetFileAttributesW(machine.drive('C').wstring().append(L"\\r\u00e9sum\u00e9\\CAF\u00e9.TXT").c_str()),
            INVALID_FILE_ATTRIBUTES)
      << "the new name, upper-cased in its ASCII letters only";
}

TEST_F(WindowsFiles, FilesWithOtherNamesAreNotWrittenInPlace) {
  // A second name of the file may lie outside the drive.
  machine.write_file('C', "LINKED.TXT", "shared\r\n");
  const fs::path outside = machine.drive('D') / "OTHER.TXT";
  if (!CreateHardLinkW(outside.wstring().c_str(), host("LINKED.TXT").c_str(), nullptr))
    GTEST_SKIP() << "no hard links here (error " << GetLastError() << ")";
  EXPECT_EQ(open_stream("LINKED.TXT", "a+t"), nullptr);
  EXPECT_EQ(machine.read_file('D', "OTHER.TXT"), "shared\r\n");
}

// The next write into a directory removes the temporaries a killed run left
// there, and only names of the program's one form: a user's file named like
// an older version's temporaries stays.
TEST_F(WindowsFiles, OnlyTheProgramsOwnFormIsRemovedAsALeftover) {
  machine.write_file('C', "~QAV0001.TMP", "left by a killed run");
  machine.write_file('C', "~COPY.BACKUP", "the user's own");
  machine.write_file('C', "NEW.TXT", "new\r\n");
  EXPECT_EQ(run_command("COPY NEW.TXT AUTOEXEC.BAT"), 0);
  EXPECT_EQ(listing(), (std::vector<std::string>{"AUTOEXEC.BAT", "NEW.TXT", "~COPY.BACKUP"}));
  EXPECT_EQ(machine.read_file('C', "~COPY.BACKUP"), "the user's own");
}

TEST_F(WindowsFiles, TheRunsEndRemovesWhatItMadeAndNothingElse) {
  machine.write_file('C', "USER.TXT", "the user's own\r\n");
  machine.write_file('C', "KEPT.TXT", "old\r\n");
  // Made by this run: a new file still being written, a replacement not yet
  // committed, a file on a temporary name.
  Stream* made = open_stream("AUTOEXEC.QAV", "w+b");
  ASSERT_NE(made, nullptr);
  write_bytes(made, "new\r\n", 5);
  Stream* backup = open_replacement("AUTOEXEC.OLD", "wb");
  ASSERT_NE(backup, nullptr);
  char report[80];
  ASSERT_TRUE(temporary_name("NULL", report, sizeof report));
  Stream* on_temporary = open_stream(report, "a+t");
  ASSERT_NE(on_temporary, nullptr);
  ASSERT_TRUE(close_stream(on_temporary));
  // Not the run's to take: a batch file's output, a file that was there.
  dos::run_batch_text("echo x > LOG.TXT", "TEST.BAT");
  Stream* user = open_stream("USER.TXT", "a+t");
  ASSERT_NE(user, nullptr);
  Stream* kept = open_replacement("KEPT.TXT", "wt");
  ASSERT_NE(kept, nullptr);
  write_bytes(kept, "new\n", 4);
  ASSERT_TRUE(commit_replacement(kept));

  dos::end_run(SIGINT);
  // Windows removes a name that is still open when its last handle closes:
  // at the end of the process, which follows at once.
  close_stream(user);
  close_stream(backup);
  close_stream(made);
  EXPECT_EQ(listing(), (std::vector<std::string>{"KEPT.TXT", "LOG.TXT", "USER.TXT"}));
  EXPECT_EQ(machine.read_file('C', "USER.TXT"), "the user's own\r\n");
  EXPECT_EQ(machine.read_file('C', "KEPT.TXT"), "new\r\n");
}

TEST_F(WindowsFiles, NoNameLeadsThroughALinkOutOfTheDrive) {
  const fs::path outside = machine.drive('D');
  machine.write_file('D', "SECRET.TXT", "outside\r\n");
  const std::wstring link = host("LINK");
  if (!CreateSymbolicLinkW(link.c_str(), outside.wstring().c_str(),
                           SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
    GTEST_SKIP() << "no symbolic links here (error " << GetLastError() << ")";
  EXPECT_EQ(read_stream("LINK\\SECRET.TXT"), "<null>");
  Stream* s = open_stream("LINK\\NEW.TXT", "w+t");
  EXPECT_EQ(s, nullptr);
  if (s != nullptr) close_stream(s);
  machine.write_file('C', "A.TXT", "a\r\n");
  EXPECT_NE(run_command("COPY A.TXT LINK\\COPIED.TXT"), 0);
  EXPECT_FALSE(fs::exists(outside / "NEW.TXT"));
  EXPECT_FALSE(fs::exists(outside / "COPIED.TXT"));
  EXPECT_NE(enter_directory("LINK"), 0);
  RemoveDirectoryW(link.c_str());
}

}  // namespace

// A drive whose root lies deeper than MAX_PATH: every path through the
// native-file seam takes its long form, and a file the run made is
// registered (and removed by an ending) however deep it lies.
TEST_F(WindowsFiles, ARootDeeperThanMaxPathServesAsADrive) {
  std::wstring deep = L"\\\\?\\" + machine.drive('C').wstring();
  std::string root = machine.drive('C').string();
  while (root.size() < 300) {
    deep += L"\\DEEPER.DIR";
    root += "\\DEEPER.DIR";
    ASSERT_TRUE(CreateDirectoryW(deep.c_str(), nullptr)) << GetLastError();
  }
  {
    // The seam checks every handle's final path. Wine gives none longer than
    // MAX_PATH (GetFinalPathNameByHandleW fails with ERROR_MORE_DATA however
    // long the buffer): there the rest cannot be shown.
    const HANDLE dir = CreateFileW(deep.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(dir, INVALID_HANDLE_VALUE);
    std::wstring final_path(32768, L'\0');
    const DWORD n = GetFinalPathNameByHandleW(dir, final_path.data(), static_cast<DWORD>(final_path.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    const DWORD error = GetLastError();
    CloseHandle(dir);
    if (n == 0 && error == ERROR_MORE_DATA) {
      remove_deep_tree(deep);
      GTEST_SKIP() << "GetFinalPathNameByHandleW gives no path longer than MAX_PATH here (wine)";
    }
  }
  std::unique_ptr<dos::Drive> drive = dos::make_directory_drive(dos::DRIVE_C, root);
  ASSERT_NE(drive, nullptr);
  const auto name = [](const std::string& leaf) {
    dos::Resolved r;
    r.drive = dos::DRIVE_C;
    r.components = {leaf};
    r.step_physical = {leaf};
    r.physical = r.entry = leaf;
    return r;
  };
  const auto write_all = [](dos::DriveFile& file, std::string_view bytes) {
    size_t put = 0;
    return !file.write(bytes.data(), bytes.size(), put) && put == bytes.size();
  };
  // A replacement made and put in place.
  dos::OpenFile file;
  dos::Failure failure;
  ASSERT_TRUE(drive->begin_replacement(name("AUTOEXEC.BAT"), file, failure));
  ASSERT_TRUE(write_all(*file, "new\r\n"));
  ASSERT_TRUE(drive->commit_replacement(*file, failure));
  // A new file, registered as the run's: an ending removes it.
  ASSERT_TRUE(drive->open_for_writing(name("AUTOEXEC.QAV"), dos::WriteOpen::truncate, file, failure));
  ASSERT_TRUE(write_all(*file, "made\r\n"));
  ASSERT_TRUE(drive->close_file(*file));
  EXPECT_NE(GetFileAttributesW((deep + L"\\AUTOEXEC.QAV").c_str()), INVALID_FILE_ATTRIBUTES);
  dos::end_run(SIGINT);
  EXPECT_EQ(GetFileAttributesW((deep + L"\\AUTOEXEC.QAV").c_str()), INVALID_FILE_ATTRIBUTES);
  // What was put in place stays, and nothing else is left there.
  std::vector<std::string> names;
  dos::EntryStatus status;
  bool local = false;
  ASSERT_TRUE(drive->list_directory("", names, status, local));
  EXPECT_EQ(names, (std::vector<std::string>{"AUTOEXEC.BAT"}));
  ASSERT_TRUE(drive->open_for_reading(name("AUTOEXEC.BAT"), file, failure));
  char buffer[16];
  size_t got = 0;
  ASSERT_FALSE(file->read(buffer, sizeof buffer, got));
  EXPECT_EQ(std::string(buffer, got), "new\r\n");
  drive->close_file(*file);
  drive.reset();
  remove_deep_tree(deep);
}
