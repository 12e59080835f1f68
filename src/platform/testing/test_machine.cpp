// The test machine: the platform operations run headless. Keys, clicks and
// the clock come from a script that the program consumes while it waits; the
// screen is the console's cell array; drives are temporary directories.
#include "platform/testing/test_machine.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <system_error>

#include "platform/cp437.h"
#include "platform/image/fat_image.h"
#include "platform/image/tool_host.h"
#include "platform/testing/fault_drive.h"
#include "platform/dos/dos.h"
#include "platform/machine.h"
#include "platform/platform.h"
#include "platform/startup/outcome.h"

namespace fs = std::filesystem;

namespace {

// Runs a program entry in-process against a scripted host, so that a test needs no terminal and no
// real time. Test calls queue script items in the shared state; when the program waits, TestHost
// takes items from that queue, and what the program emits is recorded in the same state. Drive and
// setting calls edit one DosConfig and hand the whole of it to configure_dos again. Platform state
// is global to the process, so one machine may exist at a time, and both its constructor and its
// destructor reset that state. Ending the program or exhausting the script is an exception that
// run_entry turns into a result.
constexpr uint32_t TEN_O_CLOCK = 10u * 60 * 60 * 1000;

// Unwinds a run when the program ends (end_program) or when it waits for
// input after the script's end. Caught only by TestMachine::run.
struct ProgramHalted {
  int status;
  bool restart;
};
struct ScriptExhausted {};

// One queued step; kind decides which other fields count. Key and extended use code, report uses
// conditions, buttons and the position, advance uses ms, and action uses the callable.
struct ScriptItem {
  enum class Kind : uint8_t { key, extended, report, advance, action } kind;
  uint8_t code = 0;
  uint16_t conditions = 0;
  uint16_t buttons = 0;
  int16_t column = 0;
  int16_t row = 0;
  uint32_t ms = 0;
  std::function<void()> action = nullptr;
};

// Set for the lifetime of a TestMachine; the constructor aborts when it finds it set, because two
// machines would overwrite each other's host and configuration.
bool machine_alive = false;

// Gives -1 for a letter that names no drive; callers must test for it before indexing
// config.drives.
int drive_index(char letter) {
  const dos::DriveNumber drive = dos::DriveNumber::of_letter(letter);
  return drive.valid() ? drive.index() : -1;
}

// Turns a DOS path into one that can be appended to a host root: "\QAV\SUB" becomes "QAV/SUB".
// Leading separators must go, because appending an absolute path with the filesystem operator /
// would discard the root. A drive prefix is not removed here.
std::string host_relative(std::string_view path) {
  std::string result(path);
  for (char& ch : result)
    if (ch == '\\') ch = '/';
  while (!result.empty() && result.front() == '/') result.erase(0, 1);
  return result;
}

// Everything below root becomes removable, even what a test made read-only.
void make_removable(const fs::path& root) {
  std::error_code ec;
  // The root needs its rights before the iterator opens it. Inside the loop each directory
  // likewise gets its rights before the increment that descends into it.
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
  for (auto it = fs::recursive_directory_iterator(
           root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Setting permissions follows a symbolic link, so without this skip a link could change a file
    // outside the drive directory.
    if (it->is_symlink(ec)) continue;
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
}

// What the machine keeps between the script, the host and the records.
struct MachineRecord {
  std::deque<ScriptItem> script;
  uint32_t clock = TEN_O_CLOCK;
  bool mouse = false;
  bool reporting = false;
  std::vector<uint16_t> tones;
  int bells = 0;
  std::string output;
  DosConfig config;
  std::array<fs::path, dos::DriveNumber::COUNT> temporary;  // drive roots this machine created
  // Not owned: the platform holds the host through set_host. Kept so that run_entry can tell
  // whether this machine's host is still installed.
  Host* host = nullptr;

  // The sum is taken in 64 bits because it can pass the 32-bit limit: 36,000,000 + 4,290,000,000
  // is more than 4,294,967,295 and would wrap before the modulo.
  void advance(uint32_t ms) { clock = static_cast<uint32_t>((uint64_t{clock} + ms) % MS_PER_DAY); }
};

}  // namespace

// State is private to TestMachine, so TestHost could not name it; the host refers to the
// MachineRecord base instead.
struct TestMachine::State : MachineRecord {};

namespace {

class TestHost final : public Host {
 public:
  explicit TestHost(MachineRecord& state) : state_(state) {}

  void present() override {}
  void poll_input() override {}

  // Takes script items until one is input: clock advances are applied on the
  // way; a key goes into the keyboard buffer, a click report to the driver.
  void wait_input() override {
    for (;;) {
      // Tested on every pass, so advances and actions at the end of the script still take effect
      // before the run is given up.
      if (state_.script.empty()) throw ScriptExhausted{};
      const ScriptItem item = state_.script.front();
      // The item is copied and removed before it is acted on, so an action may itself add to the
      // script, and script_left no longer counts it.
      state_.script.pop_front();
      switch (item.kind) {
        case ScriptItem::Kind::advance:
          state_.advance(item.ms);
          continue;
        case ScriptItem::Kind::action:
          item.action();
          continue;
        case ScriptItem::Kind::key:
          push_key(item.code);
          return;
        case ScriptItem::Kind::extended:
          push_extended_key(item.code);
          return;
        case ScriptItem::Kind::report:
          deliver_mouse_report(item.conditions, item.buttons, item.column, item.row);
          return;
      }
    }
  }

  bool mouse_available() override { return state_.mouse; }
  void set_mouse_reporting(bool on) override { state_.reporting = on; }
  void bell() override { ++state_.bells; }
  void tone(uint16_t frequency) override {
    // A tone is recorded by frequency and also counted as a bell, so bells() covers both kinds of
    // sound.
    state_.tones.push_back(frequency);
    ++state_.bells;
  }
  uint32_t ms_since_midnight() override { return state_.clock; }
  // No real waiting: the sleep only moves the scripted clock, which keeps timed code fast and
  // repeatable.
  void sleep_ms(uint32_t milliseconds) override { state_.advance(milliseconds); }
  void begin_command() override {}
  void end_command() override {}
  void command_output(std::string_view text) override { state_.output.append(text); }

  // PAUSE: the next script key answers it; clicks do not.
  void command_wait_key() override {
    for (;;) {
      if (state_.script.empty()) throw ScriptExhausted{};
      const ScriptItem item = state_.script.front();
      state_.script.pop_front();
      if (item.kind == ScriptItem::Kind::advance) state_.advance(item.ms);
      // The key is used up here and never reaches the keyboard buffer, so the program will not
      // read it afterwards.
      if (item.kind == ScriptItem::Kind::key || item.kind == ScriptItem::Kind::extended) return;
    }
  }

  [[noreturn]] void end_program(int status, bool restart) override {
    // The exception unwinds through the program's own frames, so their destructors run before
    // run_entry catches it.
    throw ProgramHalted{status, restart};
  }

 private:
  MachineRecord& state_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Life

void use_component_walk(bool on) {
#ifdef _WIN32
  (void)on;
#else
  // Switching on presets the answer "checked, not usable"; switching off puts back the default
  // mode. The setting is global, hence the resets in the machine's constructor and destructor.
  os::beneath_mode() = on ? os::BeneathMode{.openat2_checked = true, .openat2_usable = false} : os::BeneathMode{};
#endif
}

TestMachine::TestMachine() : state_(new State) {
  if (machine_alive) {
    std::fputs("TestMachine: only one test machine can exist at a time\n", stderr);
    std::abort();
  }
  machine_alive = true;
  reset_platform();
  use_component_walk(false);
  set_file_fault(FileOp::any, 0);
  auto test_host = std::make_unique<TestHost>(*state_);
  // The plain pointer must be taken before the move, which leaves test_host empty.
  state_->host = test_host.get();
  set_host(std::move(test_host));
  // Set before drive('C'), because that call already passes the configuration to configure_dos.
  state_->config.wrap_drive = with_faults;
  drive('C');
  state_->config.start_drive = dos::DRIVE_C;
  state_->config.start_directory.assign(1, '\\');
  configure_dos(state_->config);
}

TestMachine::~TestMachine() {
  reset_platform();
  use_component_walk(false);
  set_file_fault(FileOp::any, 0);
  // The host holds a reference into state_, so it is taken out of the platform before state_ is
  // deleted.
  set_host(nullptr);
  for (const fs::path& root : state_->temporary) {
    if (root.empty()) continue;
    // Directories a test made read-only would otherwise stop remove_all from deleting their
    // contents.
    make_removable(root);
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  delete state_;
  machine_alive = false;
}

fs::path make_scratch_directory(const std::string& prefix) {
  static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device seed;
  std::mt19937 pick(seed());
  // The array holds 36 characters and the terminating zero, 37 bytes, so the highest index drawn
  // is 35, the '9'.
  std::uniform_int_distribution<size_t> letter(0, sizeof letters - 2);
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) return {};
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::string name = prefix;
    for (int i = 0; i < 6; ++i) name += letters[letter(pick)];
    const fs::path path = base / name;
    // A false result without an error means the directory already exists, and another name is
    // tried. With an error, such as a missing base directory, further names would not help and the
    // search ends.
    if (fs::create_directory(path, ec)) {
      // Replaces whatever the umask left, so that the owner has full access and others have none.
      fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace, ec);
      return path;
    }
    if (ec) return {};
  }
  return {};
}

// ---------------------------------------------------------------------------
// Drives

fs::path TestMachine::drive(char letter) {
  const int index = drive_index(letter);
  if (index < 0) return {};
  // A reference into the configuration: assigning root below is what maps the drive. A drive that
  // already has a root is returned unchanged.
  std::string& root = state_->config.drives[index].root;
  if (root.empty()) {
    const dos::DriveNumber number(static_cast<uint16_t>(index));
    const fs::path made = make_scratch_directory(std::string("qav-drive-") + number.letter() + "-");
    if (made.empty()) {
      std::perror("TestMachine: cannot make a drive directory");
      std::abort();
    }
    state_->temporary[index] = made.string();
    root = made.string();
    configure_dos(state_->config);
  }
  return root;
}

void TestMachine::unmap_drive(char letter) {
  const int index = drive_index(letter);
  if (index < 0) return;
  state_->config.drives[index] = {};
  configure_dos(state_->config);
}

bool TestMachine::map_image(char letter, const fs::path& image, uint16_t partition,
                            std::string& error) {
  const int index = drive_index(letter);
  if (index < 0) return false;
  state_->config.drives[index] = {};  // the old lock ends first
  // The DOS side must receive the emptied entry before the open, so that mapping the same image
  // again does not meet its own earlier lock. If the open fails, the drive stays unmapped; the
  // former mapping is not restored.
  configure_dos(state_->config);
  fat::Volume::Opened opened = fat::Volume::open({image.string(), partition});
  error = opened.why;
  state_->config.drives[index].image = std::move(opened.volume);
  configure_dos(state_->config);
  return state_->config.drives[index].image != nullptr;
}

void TestMachine::start_in(std::string_view dos_directory) {
  // A path without a drive letter keeps the current start drive. "C:\QAV" selects drive C and
  // leaves "\QAV" to be handled below.
  int index = state_->config.start_drive.index();
  if (dos_directory.size() >= 2 && dos_directory[1] == ':') {
    index = drive_index(dos_directory[0]);
    if (index < 0) return;
    dos_directory.remove_prefix(2);
  }
  const std::string relative = host_relative(dos_directory);
  if (fat::Volume* image = state_->config.drives[index].image.get()) {
    // Inside an image the directories are made through it.
    fat::Path path;
    size_t pos = 0;
    // Walks the path one component at a time, since each directory needs its parent first. For
    // "A/B" it looks for A in the root, then for B in A, and makes whichever is missing.
    while (pos < relative.size()) {
      size_t end = relative.find('/', pos);
      if (end == std::string::npos) end = relative.size();
      // Doubled or trailing separators give an empty component, which is skipped.
      if (end > pos) {
        path.push_back(relative.substr(pos, end - pos));
        if (image->find(fat::Path(path.begin(), path.end() - 1), path.back()) == nullptr)
          image->make_directory(path);
      }
      // Steps over the separator; after the last component pos becomes size + 1, which ends the
      // loop.
      pos = end + 1;
    }
  } else {
    const fs::path root = drive(dos::DriveNumber(static_cast<uint16_t>(index)).letter());
    std::error_code ec;
    if (!relative.empty()) fs::create_directories(root / relative, ec);
  }
  // Rebuilds the DOS form from the cleaned path: "QAV/SUB/" ends as "\QAV\SUB". An empty path
  // stays "\", the root, since the trimming stops at one character.
  std::string directory = "\\" + relative;
  for (char& ch : directory)
    if (ch == '/') ch = '\\';
  while (directory.size() > 1 && directory.back() == '\\') directory.pop_back();
  state_->config.start_drive = dos::DriveNumber(static_cast<uint16_t>(index));
  state_->config.start_directory = directory;
  configure_dos(state_->config);
}

void TestMachine::set_dos_path(std::string_view dos_path) {
  state_->config.dos_path = dos_path;
  configure_dos(state_->config);
}

void TestMachine::set_comspec(std::string_view host_program) {
  if (host_program.empty()) {
    state_->config.comspec = ComspecKind::unset;
    state_->config.comspec_program.clear();
  } else {
    state_->config.comspec = ComspecKind::host_program;
    state_->config.comspec_program = host_program;
  }
  configure_dos(state_->config);
}

void TestMachine::write_file(char letter, std::string_view path, std::string_view bytes) {
  // Goes through drive(), so writing to an unmapped drive first creates its directory. The reading
  // functions below do not do this.
  const fs::path file = drive(letter) / host_relative(path);
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string TestMachine::read_file(char letter, std::string_view path) const {
  const int index = drive_index(letter);
  // The root is empty for an unmapped drive and for one mapped to an image, so both read as an
  // empty string, as does a missing file.
  if (index < 0 || state_->config.drives[index].root.empty()) return {};
  std::ifstream in(fs::path(state_->config.drives[index].root) / host_relative(path),
                   std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

bool TestMachine::file_exists(char letter, std::string_view path) const {
  const int index = drive_index(letter);
  if (index < 0 || state_->config.drives[index].root.empty()) return false;
  std::error_code ec;
  // With an error code the test does not throw; a path that cannot be examined counts as absent.
  return fs::exists(fs::path(state_->config.drives[index].root) / host_relative(path), ec);
}

// ---------------------------------------------------------------------------
// Mouse and script

void TestMachine::set_mouse(bool present) { state_->mouse = present; }
bool TestMachine::mouse_reporting() const { return state_->reporting; }

void TestMachine::key(uint8_t code) {
  state_->script.push_back({ScriptItem::Kind::key, code});
}

void TestMachine::keys(std::string_view text) {
  // The cast keeps bytes above 127 as codes 128 to 255 where char is signed.
  for (char ch : text) key(static_cast<uint8_t>(ch));
}

void TestMachine::extended(uint8_t scan_code) {
  state_->script.push_back({ScriptItem::Kind::extended, scan_code});
}

// Queues two items, so the program needs two waits to see the whole click, and script_left grows
// by two.
void TestMachine::click(int16_t column, int16_t row) {
  press(column, row);
  release(column, row);
}

void TestMachine::press(int16_t column, int16_t row) {
  ScriptItem item{ScriptItem::Kind::report};
  item.conditions = 2;  // left pressed
  item.buttons = 1;     // left down
  item.column = column;
  item.row = row;
  state_->script.push_back(item);
}

void TestMachine::release(int16_t column, int16_t row) {
  ScriptItem item{ScriptItem::Kind::report};
  item.conditions = 4;  // left released
  item.buttons = 0;
  item.column = column;
  item.row = row;
  state_->script.push_back(item);
}

void TestMachine::advance_ms(uint32_t milliseconds) {
  ScriptItem item{ScriptItem::Kind::advance};
  item.ms = milliseconds;
  state_->script.push_back(item);
}

void TestMachine::meanwhile(std::function<void()> action) {
  ScriptItem item{ScriptItem::Kind::action};
  item.action = std::move(action);
  state_->script.push_back(item);
}

size_t TestMachine::script_left() const { return state_->script.size(); }

// ---------------------------------------------------------------------------
// Running

TestRunResult TestMachine::run_entry(const std::function<int()>& entry) {
  // Only the outcome line is cleared per run. Script items left over, the clock and the records
  // carry on into the next run on the same machine.
  TestRunResult result;
  set_outcome_line("");
  // If another host was installed since, a new TestHost on the same state takes its place, so the
  // script and records continue.
  if (&host() != state_->host) {
    auto test_host = std::make_unique<TestHost>(*state_);
    state_->host = test_host.get();
    set_host(std::move(test_host));
  }
  try {
    result.status = entry();
  } catch (const ProgramHalted& halt) {
    result.status = halt.status;
    result.restarted = halt.restart;
  } catch (const ScriptExhausted&) {
    // The status is -1 here, but an entry may return that too; script_exhausted tells the two
    // apart.
    result.status = -1;
    result.script_exhausted = true;
  }
  // Reached after a normal return and after either caught exception. Any other exception leaves
  // run_entry without this clean-up.
  close_all_streams();
  dos::finish_run();
  // Read last, so that a line set while the run was being finished is the one reported.
  result.outcome = outcome_line();
  return result;
}

// ---------------------------------------------------------------------------
// Records

const std::vector<uint16_t>& TestMachine::tones() const { return state_->tones; }
int TestMachine::bells() const { return state_->bells; }
const std::string& TestMachine::command_output() const { return state_->output; }
uint32_t TestMachine::clock_ms() const { return state_->clock; }
void TestMachine::set_clock_ms(uint32_t milliseconds) { state_->clock = milliseconds % MS_PER_DAY; }

// ---------------------------------------------------------------------------
// Screen pictures

std::string TestMachine::row_text(int row, int first, int last) const {
  std::string text;
  // A row off the screen gives an empty string, while columns are clamped; first beyond last also
  // gives an empty string.
  if (row < 1 || row > SCREEN_ROWS) return text;
  if (first < 1) first = 1;
  if (last > SCREEN_COLUMNS) last = SCREEN_COLUMNS;
  // The result is UTF-8, so its length in bytes can exceed the number of cells: character 0xC9
  // alone takes three bytes.
  for (int column = first; column <= last; ++column)
    append_utf8(text, cp437_to_unicode(char_at(column, row)));
  return text;
}

std::string TestMachine::screen_text() const {
  std::string text;
  for (int row = 1; row <= SCREEN_ROWS; ++row) {
    text += row_text(row);
    text += '\n';
  }
  return text;
}

std::string TestMachine::screen_attributes() const {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string text;
  for (int row = 1; row <= SCREEN_ROWS; ++row) {
    for (int column = 1; column <= SCREEN_COLUMNS; ++column) {
      const uint8_t attribute = attribute_at(column, row);
      // The blank goes before each cell but the first, so a row is 80 x 2 digits, 79 blanks and a
      // newline, 240 characters.
      if (column > 1) text += ' ';
      // The high four bits, blink and background, come first: 0x1F is shown as "1F".
      text += digits[attribute >> 4];
      text += digits[attribute & 15];
    }
    text += '\n';
  }
  return text;
}

namespace {

// The cell at a screen position; off the screen, a cell of zeros.
Cell screen_cell(int column, int row) {
  if (column < 1 || column > SCREEN_COLUMNS || row < 1 || row > SCREEN_ROWS) return Cell{0, 0};
  // Positions count from 1 and the array from 0, row by row: column 3 of row 2 is index 1 x 80 + 2
  // = 82.
  return screen_cells()[static_cast<size_t>((row - 1) * SCREEN_COLUMNS + column - 1)];
}

}  // namespace

uint8_t TestMachine::char_at(int column, int row) const { return screen_cell(column, row).ch; }

uint8_t TestMachine::attribute_at(int column, int row) const {
  return screen_cell(column, row).attribute;
}

bool is_program_temporary_name(std::string_view host_name) {
  return dos::is_temporary_name(host_name);
}

#ifndef _WIN32
namespace {

extern "C" void end_on_signal(int sig) {
  // When the ending is deferred the handler returns and the interrupted work goes on; otherwise
  // the process ends here.
  if (fat::defer_ending(sig)) {
    fat::say_ending_waits();
    return;
  }
  dos::end_run(sig);
  say_outcome_after_signal(sig);
  // _exit skips exit handlers and stream flushing, which must not run inside a signal handler.
  // SIGINT, signal 2, gives status 130.
  _exit(128 + sig);
}

}  // namespace

void handle_ending_signals() {
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  // All three signals are blocked while the handler runs, so a second one cannot interrupt the
  // ending already in progress.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&action.sa_mask, sig);
  action.sa_handler = end_on_signal;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &action, nullptr);
}
#else
void handle_ending_signals() {}
#endif

CursorShape current_cursor_style() {
  // Derived from visibility alone, so any visible cursor is reported as normal.
  return screen_cursor_visible() ? CursorShape::normal : CursorShape::none;
}
