// Drives, current directories and DOS path resolution.
//
// Each drive A..Z is a host directory, held open as a descriptor. A DOS name
// is resolved one component at a time below the drive's root: "." stays, ".."
// goes up but never above the root, and each component names the one
// existing entry whose name matches it with ASCII letters compared
// case-insensitively. Two host names that fold to one DOS name make it
// ambiguous: it names neither, and every operation on it fails. A new last
// component is created upper-cased, the way DOS stores names. Trailing blanks
// and dots are not part of a name, and the DOS device names name devices,
// never host files. Nothing ever resolves outside the drive's root: a
// symbolic link is followed only after reading where it leads.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "platform/cp437.h"
#include "platform/dos/dos.h"

namespace {

// One component of a current directory: the host name it was reached by, and
// where it really is (links followed).
struct Step {
  std::string name;
  std::string physical;
};

struct MappedDrive {
  std::unique_ptr<dos::Drive> drive;  // null: not mapped
  std::vector<Step> cwd;              // the current directory's components
};

// The DOS side's state: the drives as configured, the current drive, the
// environment, and how deep the DOS operations now running are nested.
struct DosState {
  DosConfig config;
  std::array<MappedDrive, dos::DriveNumber::COUNT> drives;
  dos::DriveNumber current = dos::DRIVE_C;
  dos::Environment environment;
  int operation_depth = 0;
  FileFailure last_failure;  // of the last file operation that failed
};

DosState& state() {
  static DosState s;
  return s;
}

// --- Names -----------------------------------------------------------------

// Decodes one UTF-8 character; false for a malformed sequence.
bool next_utf8(std::string_view text, size_t& pos, char32_t& ch) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(pos);
  int extra = 0;
  if (lead < 0x80) {
    ch = lead;
  } else if ((lead & 0xE0) == 0xC0) {
    ch = lead & 0x1F;
    extra = 1;
  } else if ((lead & 0xF0) == 0xE0) {
    ch = lead & 0x0F;
    extra = 2;
  } else if ((lead & 0xF8) == 0xF0) {
    ch = lead & 0x07;
    extra = 3;
  } else {
    return false;
  }
  if (pos + extra >= text.size()) return false;
  for (int i = 1; i <= extra; ++i) {
    unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return false;
    ch = (ch << 6) | (b & 0x3F);
  }
  pos += 1 + extra;
  return true;
}

// A DOS name component that no DOS call would accept, or that could do on the
// host what it cannot do on DOS.
bool component_refused(std::string_view name) {
  if (name.empty() || name.size() > 255) return true;
  for (char c : name) {
    auto b = static_cast<unsigned char>(c);
    if (b < 32 || std::strchr("\"*?<>|:", c) != nullptr) return true;
  }
  return false;
}

bool is_separator(char c) { return c == '\\' || c == '/'; }

std::string join(std::string_view directory, std::string_view name) {
  if (directory.empty()) return std::string(name);
  std::string out(directory);
  out += '/';
  out += name;
  return out;
}

// --- Symbolic links --------------------------------------------------------

constexpr int MAX_LINKS = 40;  // as the kernel: a loop ends here

std::string parent_of(const std::string& physical) {
  const size_t slash = physical.find_last_of('/');
  return slash == std::string::npos ? "" : physical.substr(0, slash);
}

// Follows the link at physical (the path below the root that names it):
// where it leads, as a path below the root with every link on the way
// followed, and the status found there. False (outside) for a link that
// leads out of the drive, loops, or leads nowhere.
bool follow_link(dos::Drive& drive, const std::string& physical, int& links, std::string& target_out,
                 dos::EntryStatus& status, dos::Failure& failure) {
  failure = dos::Failure::outside;
  if (++links > MAX_LINKS) return false;
  std::string target;
  if (!drive.read_link(physical, target) || target.empty()) return false;
  std::string base;
  std::string_view rest(target);
  if (target.front() == '/') {
    // An absolute link is followed only when it names a place on the drive.
    if (!drive.strip_root(rest)) return false;
  } else {
    base = parent_of(physical);
  }
  if (!drive.stat_entry(base, status)) return false;
  size_t pos = 0;
  while (pos < rest.size()) {
    size_t end = rest.find('/', pos);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view part = rest.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (status.kind != dos::EntryKind::directory) return false;
    if (part == "..") {
      if (base.empty()) return false;  // above the root
      base = parent_of(base);
      if (!drive.stat_entry(base, status)) return false;
      continue;
    }
    base = join(base, part);
    if (!drive.stat_entry(base, status) || status.kind == dos::EntryKind::missing) return false;
    if (status.kind == dos::EntryKind::link) {
      std::string next;
      if (!follow_link(drive, base, links, next, status, failure)) return false;
      base = std::move(next);
    }
  }
  target_out = std::move(base);
  return true;
}

// Trailing blanks and dots are not part of a DOS name: "QAV." is "QAV".
std::string_view trim_name(std::string_view name) {
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  if (name == "." || name == "..") return name;
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
  return name;
}

}  // namespace

namespace dos {

Operation::Operation() {
  DosState& s = state();
  if (s.operation_depth++ != 0) return;
  for (MappedDrive& d : s.drives) {
    if (!d.drive) continue;
    d.drive->operation_begins();
  }
}

Operation::~Operation() { --state().operation_depth; }

char upper(char ch) { return (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 'a' + 'A') : ch; }

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = upper(c);
  return out;
}

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (upper(a[i]) != upper(b[i])) return false;
  return true;
}

bool host_to_dos_name(std::string_view host_name, std::string& dos_name) {
  dos_name.clear();
  size_t pos = 0;
  while (pos < host_name.size()) {
    char32_t ch;
    if (!next_utf8(host_name, pos, ch)) return false;
    int code = ch == 0x2302 ? 127 : unicode_to_cp437(ch);
    if (code < 32) return false;
    dos_name += static_cast<char>(code);
  }
  return true;
}

std::string dos_to_host_name(std::string_view dos_name) {
  std::string out;
  for (char c : dos_name) {
    auto b = static_cast<unsigned char>(c);
    if (b < 127) {
      out += c;
    } else {
      append_utf8(out, cp437_to_unicode(b));
    }
  }
  return out;
}

Device device_of(std::string_view component) {
  component = trim_name(component);
  size_t dot = component.find('.');
  std::string_view base = component.substr(0, dot);
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  if (iequal(base, "NUL")) return Device::nul;
  if (iequal(base, "CON")) return Device::con;
  if (iequal(base, "PRN")) return Device::prn;
  if (iequal(base, "AUX")) return Device::aux;
  if (iequal(base, "CLOCK$")) return Device::clock;
  if (base.size() == 4 && base[3] >= '1') {
    if (iequal(base.substr(0, 3), "COM") && base[3] <= '4') return Device::com;
    if (iequal(base.substr(0, 3), "LPT") && base[3] <= '3') return Device::lpt;
  }
  return Device::none;
}

std::string dos_display(const std::vector<std::string>& components) {
  if (components.empty()) return "\\";
  std::string out;
  for (const std::string& c : components) {
    std::string as_dos;
    if (!host_to_dos_name(c, as_dos)) as_dos.assign(1, '?');
    out += '\\';
    out += upper(as_dos);
  }
  return out;
}

Drive* drive_of(DriveNumber drive) {
  return drive.valid() ? state().drives[drive.index()].drive.get() : nullptr;
}

Drive& drive_for(const Resolved& name) { return *drive_of(name.drive); }

bool close_file(DriveFile& file) {
  if (Drive* drive = drive_of(file.drive)) return drive->close_file(file);
  return !file.close();
}

void note_failure(DriveNumber drive, const Resolved* name, Failure failure) {
  Drive::Account account;
  if (Drive* on = drive_of(drive)) account = on->account_of(name, failure);
  if (account.failure) failure = account.failure;
  FileFailure& last = state().last_failure;
  last.words = std::move(account.words);
  if (account.changed_meanwhile) last.kind = FileFailure::Kind::changed;
  else if (failure == Failure::access_denied) last.kind = FileFailure::Kind::denied;
  else if (failure == Failure::disk_full) last.kind = FileFailure::Kind::full;
  else if (failure == Failure::in_use) last.kind = FileFailure::Kind::in_use;
  else last.kind = FileFailure::Kind::other;
}

bool drive_mapped(DriveNumber drive) { return drive_of(drive) != nullptr; }

void finish_run() {
  for (MappedDrive& d : state().drives)
    if (d.drive) d.drive->remove_own_temporaries();
}

void settle_drives() {
  for (MappedDrive& d : state().drives)
    if (d.drive) d.drive->settle();
}

std::string current_physical_directory(DriveNumber drive) {
  if (!drive_mapped(drive)) return {};
  const MappedDrive& d = state().drives[drive.index()];
  return d.cwd.empty() ? std::string() : d.cwd.back().physical;
}

std::string current_host_directory(DriveNumber drive) {
  if (!drive_mapped(drive)) return {};
  return drive_of(drive)->host_path(current_physical_directory(drive));
}

std::string drive_directory(DriveNumber drive) {
  if (!drive_mapped(drive)) return {};
  std::vector<std::string> names;
  for (const Step& step : state().drives[drive.index()].cwd) names.push_back(step.name);
  return drive.prefix() + dos_display(names);
}

namespace {

bool fail(Resolved& out, Failure why) {
  out.failure = why;
  return false;
}

void set_status(Resolved& out, const EntryStatus& status) {
  out.exists = status.kind != EntryKind::missing;
  out.is_directory = status.kind == EntryKind::directory;
  out.is_file = status.kind == EntryKind::file;
}

// Splits a path into DOS components; repeated separators count as one.
std::vector<std::string_view> split_components(std::string_view path) {
  std::vector<std::string_view> names;
  size_t pos = 0;
  while (pos < path.size()) {
    while (pos < path.size() && is_separator(path[pos])) ++pos;
    size_t end = pos;
    while (end < path.size() && !is_separator(path[end])) ++end;
    if (end > pos) names.push_back(path.substr(pos, end - pos));
    pos = end;
  }
  return names;
}

// One resolution under way: the drive, the components reached so far, and
// the status of the last one.
struct Walk {
  Drive& drive;
  Want want;
  std::vector<Step> steps;
  EntryStatus status;
  std::string entry;  // the last component's own entry (a link itself)
  int links = 0;

  const std::string& here() const {
    static const std::string root;
    return steps.empty() ? root : steps.back().physical;
  }
  // The directory reached is one: its status is current.
  bool at_directory() { return drive.stat_entry(here(), status) && status.kind == EntryKind::directory; }
  // Takes one named component (not "." or ".."); false with out.failure set.
  bool take(std::string_view name, bool last, Resolved& out);
  // The component is new (a name to create).
  bool take_new(std::string_view name, bool last, Resolved& out);
  // The component names host_name in the directory reached.
  bool take_found(std::string host_name, bool last, Resolved& out);
};

bool Walk::take(std::string_view name, bool last, Resolved& out) {
  std::string host_name;
  // Finding a DOS name needs the directory's whole listing: an exact host
  // match alone does not show that no second name folds to the same DOS name.
  switch (drive.find_name(here(), status, upper(name), host_name)) {
    case NameMatch::failed:
      return fail(out, Failure::path_not_found);
    case NameMatch::ambiguous:
      return fail(out, Failure::ambiguous);
    case NameMatch::none:
      return take_new(name, last, out);
    case NameMatch::found:
      return take_found(std::move(host_name), last, out);
  }
  return fail(out, Failure::path_not_found);
}

bool Walk::take_new(std::string_view name, bool last, Resolved& out) {
  if (!last) return fail(out, Failure::path_not_found);
  if (want != Want::may_create) return fail(out, Failure::file_not_found);
  std::string created = dos_to_host_name(upper(name));
  std::string physical = join(here(), created);
  steps.push_back({std::move(created), physical});
  entry = std::move(physical);
  status = EntryStatus{};
  return true;
}

bool Walk::take_found(std::string host_name, bool last, Resolved& out) {
  std::string physical = join(here(), host_name);
  entry = physical;
  if (!drive.stat_entry(physical, status)) return fail(out, Failure::path_not_found);
  if (status.kind == EntryKind::missing) {
    // Gone since the listing was read.
    if (!last) return fail(out, Failure::path_not_found);
    if (want != Want::may_create) return fail(out, Failure::file_not_found);
  } else if (status.kind == EntryKind::link) {
    Failure why;
    std::string target;
    if (!follow_link(drive, physical, links, target, status, why)) return fail(out, why);
    physical = std::move(target);
  }
  steps.push_back({std::move(host_name), std::move(physical)});
  if (!last && status.kind != EntryKind::directory) return fail(out, Failure::path_not_found);
  return true;
}

}  // namespace

bool resolve(std::string_view path, Want want, Resolved& out, bool* trailing_separator) {
  Operation operation;
  DosState& s = state();
  out = Resolved{};
  if (trailing_separator) *trailing_separator = false;
  if (path.find('\0') != std::string_view::npos) return fail(out, Failure::bad_name);
  DriveNumber number = s.current;
  if (path.size() >= 2 && path[1] == ':') {
    number = DriveNumber::of_letter(path[0]);
    if (!number.valid()) return fail(out, Failure::invalid_drive);
    path.remove_prefix(2);
  }
  out.drive = number;
  if (!drive_mapped(number)) return fail(out, Failure::invalid_drive);
  const MappedDrive& d = s.drives[number.index()];

  Walk walk{*d.drive, want, {}, {}, {}, 0};
  if (path.empty() || !is_separator(path.front())) walk.steps = d.cwd;
  const std::vector<std::string_view> names = split_components(path);
  if (!path.empty() && is_separator(path.back()) && trailing_separator) *trailing_separator = true;

  if (!walk.at_directory()) return fail(out, Failure::path_not_found);
  for (size_t i = 0; i < names.size(); ++i) {
    const bool last = i + 1 == names.size();
    std::string_view name = trim_name(names[i]);
    if (name == ".") continue;
    if (name == "..") {
      if (!walk.steps.empty()) walk.steps.pop_back();
      if (!walk.at_directory()) return fail(out, Failure::path_not_found);
      walk.entry.clear();
      continue;
    }
    if (component_refused(name)) return fail(out, Failure::bad_name);
    if (Device device = device_of(name); device != Device::none) {
      // A device, in whatever directory: nothing on the host.
      if (!last) return fail(out, Failure::path_not_found);
      out.device = device;
      out.exists = true;
      for (const Step& step : walk.steps) out.components.push_back(step.name);
      out.components.push_back(upper(name));
      return true;
    }
    if (!walk.take(name, last, out)) return false;
  }
  set_status(out, walk.status);
  for (Step& step : walk.steps) out.components.push_back(step.name);
  out.physical = walk.here();
  out.entry = walk.entry.empty() ? out.physical : walk.entry;
  out.host_path = d.drive->host_path(out.physical);
  out.step_physical.reserve(walk.steps.size());
  for (Step& step : walk.steps) out.step_physical.push_back(std::move(step.physical));
  return true;
}

const Environment& initial_environment() { return state().environment; }
const DosConfig& config() { return state().config; }

bool search_path(std::string_view name, std::string_view path, std::string& full_name,
                 Resolved* found) {
  if (name.empty()) return false;
  Operation operation;
  // True when the search ends here: found, or the name is ambiguous here.
  Resolved last;
  auto try_name = [&](std::string_view dos_name) {
    bool ok = resolve(dos_name, Want::existing, last) && last.is_file && !last.components.empty();
    if (!ok && last.failure != Failure::ambiguous) return false;
    if (found) *found = last;
    if (ok) full_name = last.drive.prefix() + dos_display(last.components);
    return true;
  };
  auto result = [&] { return last.failure == Failure::none; };
  bool has_place = name.find_first_of("\\/:") != std::string_view::npos;
  if (try_name(name)) return result();
  if (has_place) return false;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find(';', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view dir = path.substr(pos, end - pos);
    while (!dir.empty() && dir.front() == ' ') dir.remove_prefix(1);
    while (!dir.empty() && dir.back() == ' ') dir.remove_suffix(1);
    if (!dir.empty()) {
      std::string candidate(dir);
      if (!is_separator(candidate.back()) && candidate.back() != ':') candidate += '\\';
      candidate += name;
      if (try_name(candidate)) return result();
    }
    pos = end + 1;
  }
  return false;
}

}  // namespace dos

namespace {

// The current directory of a drive set to where r names.
void enter(const dos::Resolved& r) {
  std::vector<Step>& cwd = state().drives[r.drive.index()].cwd;
  cwd.clear();
  for (size_t i = 0; i < r.components.size(); ++i) cwd.push_back({r.components[i], r.step_physical[i]});
}

// A DOS service's failure on name, kept for last_file_failure: -1.
int failed(const dos::Resolved& name, dos::Failure failure) {
  dos::note_failure(name.drive, &name, failure);
  return -1;
}

void set_environment(const DosConfig& config, dos::Environment& environment) {
  environment.clear();
  switch (config.comspec) {
    case ComspecKind::built_in:
      environment.emplace_back("COMSPEC", config.start_drive.prefix() + "\\COMMAND.COM");
      break;
    case ComspecKind::host_program:
      environment.emplace_back("COMSPEC", config.comspec_program);
      break;
    case ComspecKind::unset:
      break;
  }
  if (!config.dos_path.empty()) environment.emplace_back("PATH", config.dos_path);
}

}  // namespace

void configure_dos(const DosConfig& config) {
  DosState& s = state();
  s.config = config;
  set_before_showing(&dos::settle_drives);
  for (uint16_t i = 0; i < dos::DriveNumber::COUNT; ++i) {
    MappedDrive& d = s.drives[i];
    d = MappedDrive{};  // the old drive (its root, its share of the image) ends first
    const dos::DriveNumber number(i);
    d.drive = dos::make_drive(number, config.drives[i]);
    if (d.drive && config.wrap_drive) d.drive = config.wrap_drive(std::move(d.drive));
  }
  s.current = config.start_drive;
  s.last_failure = FileFailure{};
  if (dos::drive_mapped(config.start_drive)) {
    dos::Resolved r;
    std::string start = config.start_directory;
    if (start.empty() || !is_separator(start.front())) start = "\\" + start;
    if (dos::resolve(start, dos::Want::existing, r) && r.is_directory) enter(r);
  }
  // What an earlier run left behind where the installer writes: the drive
  // roots (AUTOEXEC.BAT's) and the start directory.
  for (MappedDrive& d : s.drives)
    if (d.drive) d.drive->remove_leftover_temporaries("");
  if (dos::Drive* start = dos::drive_of(config.start_drive))
    start->remove_leftover_temporaries(dos::current_physical_directory(config.start_drive));
  set_environment(config, s.environment);
}

FileFailure last_file_failure() { return state().last_failure; }

uint16_t current_drive() { return state().current.index(); }

void set_drive(uint16_t drive) {
  if (dos::drive_mapped(dos::DriveNumber(drive))) state().current = dos::DriveNumber(drive);
}

int enter_directory(const char* path) {
  if (path == nullptr || *path == '\0') return -1;
  dos::Resolved r;
  if (!dos::resolve(path, dos::Want::existing, r) || !r.is_directory) return -1;
  enter(r);
  return 0;
}

int create_directory(const char* path) {
  if (path == nullptr || *path == '\0') return -1;
  dos::Resolved r;
  if (!dos::resolve(path, dos::Want::may_create, r) || r.exists || r.components.empty())
    return failed(r, r.exists ? dos::Failure::access_denied : r.failure);
  dos::Failure failure;
  return dos::drive_for(r).make_directory(r, failure) ? 0 : failed(r, failure);
}

void current_directory(char buffer[80]) {
  std::string text = dos::drive_directory(state().current);
  if (text.empty()) text = state().current.prefix() + "\\";
  if (text.size() > 79) text.resize(79);
  std::memcpy(buffer, text.c_str(), text.size() + 1);
}

bool find_on_path(const char* name, char* full_name, size_t size) {
  if (name == nullptr || full_name == nullptr) return false;
  std::string found;
  if (!dos::search_path(name, state().config.dos_path, found)) return false;
  if (found.size() + 1 > size) return false;
  std::memcpy(full_name, found.c_str(), found.size() + 1);
  return true;
}

namespace {

// A file this run made whose name another program has since given a case
// twin: the name names neither, but the drive knows the run's own file among
// the twins and deletes that one; the twin stays. -1 where the run made none.
int delete_own_twin(std::string_view name) {
  dos::Operation operation;
  const size_t cut = name.find_last_of("\\/:");
  const std::string_view leaf = trim_name(cut == std::string_view::npos ? name : name.substr(cut + 1));
  dos::Resolved directory;
  if (leaf.empty() || component_refused(leaf) ||
      !dos::resolve(cut == std::string_view::npos ? std::string_view() : name.substr(0, cut + 1),
                    dos::Want::existing, directory) ||
      !directory.is_directory)
    return -1;
  dos::Drive& drive = dos::drive_for(directory);
  std::string made;
  if (!drive.made_among_twins(directory.physical, dos::upper(leaf), made)) return -1;
  dos::Resolved own;
  own.drive = directory.drive;
  own.components = directory.components;
  own.components.push_back(made.substr(made.find_last_of('/') + 1));
  own.step_physical = directory.step_physical;
  own.step_physical.push_back(made);
  own.physical = made;
  own.entry = made;
  own.exists = true;
  own.is_file = true;
  dos::Failure failure;
  return drive.delete_entry(own, failure) ? 0 : -1;
}

}  // namespace

int delete_file(const char* name) {
  if (name == nullptr) return -1;
  bool trailing = false;
  dos::Resolved r;
  if (!dos::resolve(name, dos::Want::existing, r, &trailing)) {
    if (r.failure == dos::Failure::ambiguous && !trailing && delete_own_twin(name) == 0) return 0;
    return failed(r, r.failure ? r.failure : dos::Failure::access_denied);
  }
  if (trailing || r.is_directory || r.components.empty() || r.device != dos::Device::none)
    return failed(r, dos::Failure::access_denied);
  dos::Failure failure;
  return dos::drive_for(r).delete_entry(r, failure) ? 0 : failed(r, failure);
}

int rename_file(const char* from, const char* to, RenameMode mode) {
  if (from == nullptr || to == nullptr) return -1;
  dos::Operation operation;
  bool trailing = false;
  dos::Resolved source;
  if (!dos::resolve(from, dos::Want::existing, source, &trailing) || trailing ||
      source.components.empty() || source.device != dos::Device::none)
    return failed(source, source.failure ? source.failure : dos::Failure::access_denied);
  dos::Resolved destination;
  if (!dos::resolve(to, dos::Want::may_create, destination, &trailing) || trailing ||
      destination.components.empty() || destination.device != dos::Device::none ||
      destination.drive != source.drive)
    return failed(destination, destination.failure ? destination.failure : dos::Failure::access_denied);
  dos::Failure failure;
  const bool replace = mode == RenameMode::replace_existing;
  return dos::drive_for(source).rename_entry(source, destination, replace, failure)
             ? 0
             : failed(destination, failure);
}

bool name_ambiguous(const char* name) {
  if (name == nullptr) return false;
  dos::Resolved r;
  return !dos::resolve(name, dos::Want::may_create, r) && r.failure == dos::Failure::ambiguous;
}

bool temporary_name(const char* beside, char* name, size_t size) {
  if (beside == nullptr || name == nullptr) return false;
  dos::Resolved r;
  if (!dos::resolve(beside, dos::Want::may_create, r) || r.components.empty() ||
      r.device != dos::Device::none)
    return false;
  dos::Resolved temporary;
  dos::Failure failure;
  dos::Drive& drive = dos::drive_for(r);
  if (!drive.new_temporary_name(r, temporary, failure)) return false;
  std::string full = temporary.drive.prefix() + dos::dos_display(temporary.components);
  if (full.size() + 1 > size) {
    drive.release_temporary_name(temporary.physical);
    return false;
  }
  std::memcpy(name, full.c_str(), full.size() + 1);
  return true;
}
