// The `install` program: the installer run on the terminal front end, or
// with --unattended on none.
#include "install/install.h"
#include "platform/startup/run_program.h"

namespace {

int run_unattended(const UnattendedOptions& options, std::string& standard_output) {
  return unattended_main({.home_drive = options.home_drive,
                          .home_path = options.home_path,
                          .boot_drive = options.boot_drive,
                          .place_at_top = options.place_at_top,
                          .start_at_boot = options.start_at_boot,
                          .reinstall = options.reinstall,
                          .dry_run = options.dry_run},
                         standard_output);
}

}  // namespace

int main(int argc, char** argv) {
  return run_program(argc, argv,
                     {.entry = installer_main,
                      .unattended_entry = run_unattended,
                      .version = INSTALLER_TITLE,
                      .purpose = "Installs the QAV Menu System into a DOS drive: it writes HOME.DIR into the\n"
                                 "menu system's home directory and rewrites AUTOEXEC.BAT on the boot drive,\n"
                                 "keeping the old one as AUTOEXEC.OLD."});
}
