// The platform's services that span its parts: the one reset back to
// power-on and the restart, which ends the DOS side's run before the host
// ends the program. They sit above the parts they reach (the machine, the
// DOS side, the host operating system's records), so that none of those
// parts calls up into another.
#include <cstdlib>

#include "platform/dos/dos.h"
#include "platform/host/run_files.h"
#include "platform/machine.h"
#include "platform/platform.h"

void reset_platform() {
  close_all_streams();
  configure_dos(DosConfig{});
  reset_machine();
  os::run_files().reset();
}

void restart_machine() {
  dos::finish_run();
  host().end_program(0, true);
  std::abort();  // a host's end_program never comes back
}
