// The fault drive. Each operation counts where its directory-drive form can
// fail: an open (reading, writing in place, or a replacement begun), one
// read of a buffer, one write a stream takes or one block COPY moves, the
// close of a file written (and of a replacement, before its rename), a
// rename (also a replacement's), a delete. A fault fails the operation as
// the disk would, before the drive is touched: nothing of it happens.
#include "platform/testing/fault_drive.h"

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#endif

#include <string_view>

#include "platform/dos/dos.h"
#include "platform/machine_access.h"

namespace {

// The counts since the last set_file_fault, and the fault to come: the n-th
// operation of a kind (of any kind but reads for FileOp::any); n = 0 none.
struct FaultPlan {
  std::array<int, 7> counts{};
  FileOp op = FileOp::any;
  int n = 0;
  FaultAs as = FaultAs::usual;
  bool hit = false;  // the operation counted last was failed here
};

FaultPlan& plan() {
  static FaultPlan p;
  return p;
}

// Counts one operation of a kind and says whether the fault hits it.
bool fault_hits(FileOp op) {
  FaultPlan& f = plan();
  int& own = f.counts[static_cast<size_t>(op)];
  int& all = f.counts[static_cast<size_t>(FileOp::any)];
  ++own;
  const bool counted_in_any = op != FileOp::read;
  if (counted_in_any) ++all;
  f.hit = false;
  if (f.n == 0) return false;
  // A file held open stays held: from the n-th on, each operation fails.
  const bool held = f.as == FaultAs::in_use;
  const auto reached = [&](int count) { return held ? count >= f.n : count == f.n; };
  const bool hit = f.op == FileOp::any ? counted_in_any && reached(all) : f.op == op && reached(own);
  if (hit && !held) f.n = 0;  // one failure per setting
  f.hit = hit;
  return hit;
}

// The failure a fault gives: the operation's usual one, or the one set.
dos::Failure fault_failure(dos::Failure usual) {
  return plan().as == FaultAs::in_use ? dos::Failure::in_use : usual;
}

using dos::DriveFile;
using dos::OpenFile;
using dos::EntryStatus;
using dos::Failure;
using dos::Resolved;

class FaultDrive final : public dos::Drive {
 public:
  explicit FaultDrive(std::unique_ptr<dos::Drive> inner) : Drive(inner->number()), inner_(std::move(inner)) {}

  void begin_operation() override { inner_->operation_begins(); }
  dos::NameMatch find_name(const std::string& physical, const EntryStatus& dir, std::string_view dos_name,
                           std::string& host_name) override {
    return inner_->find_name(physical, dir, dos_name, host_name);
  }
  bool stat_entry(const std::string& physical, EntryStatus& status) override {
    return inner_->stat_entry(physical, status);
  }
  bool list_directory(const std::string& physical, std::vector<std::string>& names, EntryStatus& status,
                      bool& local) override {
    return inner_->list_directory(physical, names, status, local);
  }
  bool read_link(const std::string& physical, std::string& target) override {
    return inner_->read_link(physical, target);
  }
  bool strip_root(std::string_view& absolute) const override { return inner_->strip_root(absolute); }
  std::string host_path(const std::string& physical) const override { return inner_->host_path(physical); }
  std::string location(const dos::Resolved& name) const override { return inner_->location(name); }
  os::Descriptor open_host_directory(const std::string& physical) override {
    return inner_->open_host_directory(physical);
  }
  uint64_t free_bytes() override { return inner_->free_bytes(); }

  bool open_for_reading(const Resolved& name, OpenFile& file, Failure& failure) override {
    if (fault_hits(FileOp::open)) return refuse(file, failure, fault_failure(Failure::access_denied));
    return inner_->open_for_reading(name, file, failure);
  }
  bool open_for_writing(const Resolved& name, dos::WriteOpen how, OpenFile& file, Failure& failure) override {
    if (fault_hits(FileOp::open)) return refuse(file, failure, fault_failure(Failure::access_denied));
    return inner_->open_for_writing(name, how, file, failure);
  }
  bool begin_replacement(const Resolved& name, OpenFile& file, Failure& failure) override {
    if (fault_hits(FileOp::open)) return refuse(file, failure, fault_failure(Failure::access_denied));
    return inner_->begin_replacement(name, file, failure);
  }
  bool commit_replacement(DriveFile& file, Failure& failure) override {
    // The close of the written file, then the rename over the old one.
    failure = fault_hits(FileOp::close) ? fault_failure(Failure::disk_full) : Failure::none;
    if (failure == Failure::none && fault_hits(FileOp::rename))
      failure = fault_failure(Failure::access_denied);
    if (failure == Failure::none) return inner_->commit_replacement(file, failure);
    inner_->abandon_file(file);
    return false;
  }
  bool close_file(DriveFile& file) override {
    // A close that fails loses what was written; one of a file only read
    // loses nothing, nor does one of a replacement held in memory (an image
    // drive's, never committed).
    const bool can_lose = file.writing && file.is_open() && (!file.replacement || !file.temporary.empty());
    if (can_lose && fault_hits(FileOp::close)) {
      inner_->abandon_file(file);
      return false;
    }
    return inner_->close_file(file);
  }
  void abandon_file(DriveFile& file) override { inner_->abandon_file(file); }
  bool mark_of(const DriveFile& file, FileMark& mark) override { return inner_->mark_of(file, mark); }

  Failure read(DriveFile& file, void* buffer, size_t count, size_t& got) override {
    got = 0;
    if (fault_hits(FileOp::read)) return Failure::io_error;
    return inner_->read(file, buffer, count, got);
  }
  Failure write(DriveFile& file, const void* buffer, size_t count, size_t& put) override {
    put = 0;
    if (fault_hits(FileOp::write)) return Failure::disk_full;
    return inner_->write(file, buffer, count, put);
  }
  Failure copy_range(DriveFile& in, DriveFile& out, size_t count, size_t& moved) override {
    moved = 0;
    if (fault_hits(FileOp::read)) return Failure::io_error;
    const Failure failure = inner_->copy_range(in, out, count, moved);
    if (!failure && moved > 0 && fault_hits(FileOp::write)) return Failure::disk_full;
    return failure;
  }
  void note_written(DriveFile& file, size_t bytes) override { inner_->note_written(file, bytes); }

  bool delete_entry(const Resolved& name, Failure& failure) override {
    if (fault_hits(FileOp::remove)) {
      failure = fault_failure(Failure::access_denied);
      return false;
    }
    return inner_->delete_entry(name, failure);
  }
  bool made_among_twins(const std::string& physical, std::string_view dos_name, std::string& made) override {
    return inner_->made_among_twins(physical, dos_name, made);
  }
  bool make_directory(const Resolved& name, Failure& failure) override {
    return inner_->make_directory(name, failure);
  }
  bool rename_entry(const Resolved& from, const Resolved& to, bool replace, Failure& failure) override {
    if (fault_hits(FileOp::rename)) {
      failure = fault_failure(Failure::access_denied);
      return false;
    }
    return inner_->rename_entry(from, to, replace, failure);
  }

  void remove_leftover_temporaries(const std::string& physical) override {
    inner_->remove_leftover_temporaries(physical);
  }
  bool new_temporary_name(const Resolved& beside, Resolved& temporary, Failure& failure) override {
    return inner_->new_temporary_name(beside, temporary, failure);
  }
  void release_temporary_name(const std::string& physical) override { inner_->release_temporary_name(physical); }
  void remove_own_temporaries() override { inner_->remove_own_temporaries(); }
  void settle() override { inner_->settle(); }
  void keep_on_ending(const std::string& physical) override { inner_->keep_on_ending(physical); }
  // A fault of its own has no words of the drive's.
  Account account_of(const Resolved* name, Failure failure) override {
    return plan().hit ? Account{} : inner_->account_of(name, failure);
  }

 private:
  static bool refuse(OpenFile& file, Failure& failure, Failure why) {
    file.reset();
    failure = why;
    return false;
  }
  // The fault drive holds no files or names of its own: the drive it wraps does.
  Failure temporary_free(const std::string&, bool& free) override {
    free = false;
    return Failure::io_error;
  }

  std::unique_ptr<dos::Drive> inner_;

 public:
  const dos::Drive& inner() const { return *inner_; }
};

}  // namespace

std::unique_ptr<dos::Drive> with_faults(std::unique_ptr<dos::Drive> drive) {
  return std::make_unique<FaultDrive>(std::move(drive));
}

void set_file_fault(FileOp op, int n, FaultAs as) {
  FaultPlan& f = plan();
  f.counts.fill(0);
  f.op = op;
  f.n = n < 0 ? 0 : n;
  f.as = as;
  f.hit = false;
}

int file_operation_count(FileOp op) { return plan().counts[static_cast<size_t>(op)]; }

namespace {

// The drive of a letter as its kind made it (inside the fault drive).
const dos::Drive* drive_made(char letter) {
  const dos::Drive* drive = dos::drive_of(dos::DriveNumber::of_letter(letter));
  if (const auto* fault = dynamic_cast<const FaultDrive*>(drive)) return &fault->inner();
  return drive;
}

}  // namespace

int drive_directory_reads(char letter) {
  const dos::Drive* drive = drive_made(letter);
  return drive != nullptr ? drive->counts.directory_reads : 0;
}

int drive_tool_runs(char letter) {
  const dos::Drive* drive = drive_made(letter);
  return drive != nullptr ? drive->counts.tool_runs : 0;
}

Stream* open_host_stream(const std::string& host_path, bool exists, const char* mode) {
  if (mode == nullptr || *mode == '\0') return nullptr;
  const std::string_view m(mode);
  const bool writing = m[0] != 'r' || m.find('+') != std::string_view::npos;
  if (m[0] == 'r' && !exists) return nullptr;
  int flags = writing ? O_RDWR : O_RDONLY;
  const int create = exists ? 0 : O_CREAT | O_EXCL;
  if (m[0] == 'w') flags |= O_TRUNC | create;
  if (m[0] == 'a') flags |= O_APPEND | create;
#ifdef _WIN32
  // Not inherited by a child, and bytes unchanged.
  os::Descriptor fd(::_open(host_path.c_str(), flags | _O_NOINHERIT | _O_BINARY, _S_IREAD | _S_IWRITE));
#else
  os::Descriptor fd(::open(host_path.c_str(), flags | O_CLOEXEC, 0666));
#endif
  if (!fd) return nullptr;
  auto file = std::make_unique<dos::DescriptorFile>(dos::DriveNumber(), std::move(fd));
  file->writing = writing;
  return open_file_stream(dos::DriveNumber(), std::move(file), mode);
}
