// The `install` program: the installer run on the terminal front end.
#include "install/install.h"
#include "platform/startup/run_program.h"

int main(int argc, char** argv) {
  return run_program(argc, argv,
                     {.entry = installer_main,
                      .version = INSTALLER_TITLE,
                      .purpose = "Installs the QAV Menu System into a DOS drive: it writes HOME.DIR into the\n"
                                 "menu system's home directory and rewrites AUTOEXEC.BAT on the boot drive,\n"
                                 "keeping the old one as AUTOEXEC.OLD."});
}
