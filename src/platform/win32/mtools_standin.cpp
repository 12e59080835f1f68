// Disk-image drives on Windows: the image's settings are read, but this
// build does not run the mtools programs yet; a drive set to an image ends
// the start with one line naming what to use instead.
#include "platform/image/fat_image.h"

#include <windows.h>

namespace fat {

namespace {

bool mtools_on_path() {
  wchar_t found[MAX_PATH];
  return SearchPathW(nullptr, L"mcopy.exe", nullptr, MAX_PATH, found, nullptr) != 0;
}

}  // namespace

bool is_temporary_name(std::string_view name) {
  return name.size() == 12 && name.substr(0, 4) == "~QAV" && name.substr(8) == ".$$$";
}

std::vector<std::string> other_writers(const std::string&) { return {}; }

std::unique_ptr<Volume> Volume::open(const ImageSetting&, std::string& error) {
  error = mtools_on_path()
              ? "disk images are not read by the Windows program yet; set the drive to a directory"
              : "disk images need the mtools programs (mcopy.exe, mdir.exe ...) on PATH; install "
                "mtools for Windows, or set the drive to a directory";
  return nullptr;
}

Volume::~Volume() = default;

// No volume is ever made: what follows is never reached.
const std::vector<Entry>* Volume::list(const Path&) { return nullptr; }
const Entry* Volume::find(const Path&, std::string_view) { return nullptr; }
void Volume::forget_listings() {}
void Volume::forget_if_changed() {}
bool Volume::attributes(const Path&, bool&) { return false; }
bool Volume::set_read_only(const Path&, bool) { return false; }
bool Volume::read_file(const Path&, std::string&) { return false; }
bool Volume::write_file(const Path&, std::string_view) { return false; }
bool Volume::make_directory(const Path&) { return false; }
bool Volume::remove_file(const Path&) { return false; }
bool Volume::rename_file(const Path&, const Path&, bool) { return false; }
uint64_t Volume::allocated(uint64_t size) const { return size; }

int memory_file(std::string_view) { return -1; }

}  // namespace fat
