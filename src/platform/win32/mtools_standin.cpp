// Disk-image drives on Windows: a setting that names an image is read (its
// layout checked as on Linux), but this build does not run the mtools
// programs yet, so no image drive is ever made; the start ends with one line
// naming what to do instead. What the rest of the platform asks of an image
// stands here.
#include "platform/dos/dos.h"
#include "platform/image/fat_image.h"

#include <windows.h>

namespace fat {

namespace {

bool mtools_on_path() {
  wchar_t found[MAX_PATH];
  return SearchPathW(nullptr, L"mcopy.exe", nullptr, MAX_PATH, found, nullptr) != 0;
}

}  // namespace

std::unique_ptr<Volume> Volume::open(const ImageSetting&, std::string& error, const Volume*) {
  error = mtools_on_path()
              ? "disk images are not read by the Windows program yet; set the drive to a directory"
              : "disk images need the mtools programs (mcopy.exe, mdir.exe ...) on PATH; install "
                "mtools for Windows, or set the drive to a directory";
  return nullptr;
}

Volume::~Volume() = default;

// No volume is ever made: nothing is found in one, made in one, or shared.
const Entry* Volume::find(const Path&, std::string_view) { return nullptr; }
bool Volume::make_directory(const Path&) { return false; }
bool Volume::same_file(const ImageSetting&) const { return false; }

void end_running_tool() {}

}  // namespace fat

std::unique_ptr<dos::Drive> dos::make_image_drive(DriveNumber, std::shared_ptr<fat::Volume>) { return nullptr; }
