// Unattended runs: the main sequence and its steps as the screens run them,
// with the questions answered from the answers the options give instead of
// the keys. The steps consult these functions at the points where they would
// read a key or a prompt; everything else (the files, their checks, the
// outcome line) is the steps' own code.
//
// A question that the answers leave open, or an answer that does not fit,
// must end the run before anything is written, although the steps write
// HOME.DIR before they come to AUTOEXEC.BAT's questions. So a run goes
// through the steps twice: first with nothing written (what a dry run shows
// comes from this pass), then, when that pass met no refusal, for real.
#include <array>
#include <string>

#include "install/install.h"

namespace {

constexpr int EXIT_REFUSED = 2;

const InstallAnswers& answers_of(const Installer& installer) {
  return installer.unattended->answers;
}

// The windows a refusal left up, taken down as the end of a run takes them.
void take_down_windows(const Installer& installer) {
  set_escape_window(NO_WINDOW);
  for (const WindowHandle window :
       {installer.input_bar_window, installer.title_window, installer.message_window,
        installer.main_frame_window, installer.background_window, installer.screen_save_window})
    destroy_window(window);
}

// One pass on a new Installer. A refusal ends it with the outcome line that
// says why and what was written so far (nothing, in a pass that writes
// nothing).
int run_pass(UnattendedRun& run) {
  Installer installer;
  installer.unattended = &run;
  try {
    return run_installer(installer);
  } catch (const UnattendedRefusal& refusal) {
    take_down_windows(installer);
    note_stop(installer, refusal.why, refusal.what_to_do);
    return EXIT_REFUSED;
  }
}

// The start directory, put back after the first pass (which made the boot
// drive's root current) for the second.
struct StartDirectory {
  uint16_t drive = current_drive();
  std::array<char, 80> path{};
  StartDirectory() { current_directory(path.data()); }
  void enter() const {
    set_drive(drive);
    enter_directory(path.data() + 2);  // without its "C:"
  }
};

std::string drive_name(char letter) { return std::string(1, letter) + ":"; }

}  // namespace

int unattended_main(const InstallAnswers& answers, std::string& preview) {
  const StartDirectory start;
  UnattendedRun check;
  check.answers = answers;
  check.writes_nothing = true;
  const int checked = run_pass(check);
  start.enter();
  if (checked == EXIT_REFUSED) return checked;

  if (answers.dry_run) {
    if (!check.would_install) return checked;
    preview = check.home_dir_name + " would hold:\n" + check.home_dir_bytes;
    preview += unified_diff(check.autoexec_name, check.autoexec_old, check.autoexec_new);
    const std::string old_name = check.autoexec_name.substr(0, 3) + "AUTOEXEC.OLD";
    const std::string line =
        "dry run, nothing was written: HOME.DIR would be written to " +
        where_on_host(check.home_dir_name.c_str()) + ", AUTOEXEC.OLD (the old AUTOEXEC.BAT) to " +
        where_on_host(old_name.c_str()) + " and AUTOEXEC.BAT rewritten at " +
        where_on_host(check.autoexec_name.c_str()) + ".";
    set_outcome_line(line.c_str());
    return 0;
  }

  UnattendedRun real;
  real.answers = answers;
  return run_pass(real);
}

bool writes_nothing(const Installer& installer) {
  return installer.unattended != nullptr && installer.unattended->writes_nothing;
}

void refuse_unattended(const Installer& installer, std::string why, std::string what_to_do) {
  if (!unattended(installer)) return;
  throw UnattendedRefusal{std::move(why), std::move(what_to_do)};
}

bool answer_reinstall(const Installer& installer) {
  const std::optional<bool>& reinstall = answers_of(installer).reinstall;
  if (!reinstall)
    refuse_unattended(installer,
                      "an earlier installation's home.dir is in the start directory (" +
                          where_on_host("home.dir") + ") and --reinstall is not given",
                      "Give --reinstall yes to install again or --reinstall no to keep it");
  return *reinstall;
}

char answer_home_drive(const Installer& installer, char offered) {
  return answers_of(installer).home_drive.value_or(offered);
}

const char* answer_home_path(const Installer& installer, const char* offered) {
  const std::optional<std::string>& path = answers_of(installer).home_path;
  return path ? path->c_str() : offered;
}

char answer_boot_drive(const Installer& installer, char start_letter) {
  return answers_of(installer).boot_drive.value_or(start_letter);
}

bool answer_place_at_top(const Installer& installer) {
  const std::optional<bool>& top = answers_of(installer).place_at_top;
  if (!top)
    refuse_unattended(installer,
                      where_on_host("AUTOEXEC.BAT") +
                          " holds IF or GOTO lines, so the new lines' place must be chosen, and "
                          "--placement is not given",
                      "Give --placement top or --placement bottom");
  return *top;
}

bool answer_start_at_boot(const Installer& installer) {
  const std::optional<bool>& start = answers_of(installer).start_at_boot;
  if (!start)
    refuse_unattended(installer,
                      "the run asks whether the menu system starts with the computer, and "
                      "--start-at-boot is not given",
                      "Give --start-at-boot yes or --start-at-boot no");
  return *start;
}

// The boot drive the steps settled on: the answer to --boot, when given, must
// be that drive, and a drive named by the answer must be mapped.
void check_boot_drive(const Installer& installer, char boot_letter, bool asked) {
  if (!unattended(installer)) return;
  const std::optional<char>& given = answers_of(installer).boot_drive;
  const char current = static_cast<char>('A' + current_drive());
  if (asked && current != boot_letter)
    refuse_unattended(installer,
                      "drive " + drive_name(boot_letter) + (given ? " of --boot" : " (the start drive)") +
                          " is not mapped",
                      "Give --boot a mapped drive, the one whose root holds AUTOEXEC.BAT");
  if (!asked && given && *given != boot_letter)
    refuse_unattended(installer,
                      "--boot names " + drive_name(*given) + ", but AUTOEXEC.BAT is found on " +
                          drive_name(boot_letter) + " (in the start directory or along QAV_DOS_PATH)",
                      "Leave --boot out, or give --boot " + std::string(1, boot_letter));
}
