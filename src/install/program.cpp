// The `install` program: the installer run on the terminal front end.
#include "install/install.h"
#include "platform/machine.h"

int main() { return run_program(installer_main); }
