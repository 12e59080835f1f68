// What the run has done to the user's files and how it ends, kept as the
// line the program says on standard error when it ends (set_outcome_line):
// the files written, each with where it lies on the host, and what the user
// does next. Every note makes the line true again at once, so that a signal
// that ends the run says what holds at that moment (and, before the
// installation completed, what AUTOEXEC.BAT holds and to run the installer
// again).
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "install/install.h"

namespace {

std::string files_text(const RunOutcome& outcome) {
  if (outcome.files.empty()) return "nothing was written";
  std::string text;
  for (size_t i = 0; i < outcome.files.size(); ++i) {
    if (i != 0) text += i + 1 == outcome.files.size() ? " and " : ", ";
    text += outcome.files[i].second;
  }
  return text;
}

bool noted(const RunOutcome& outcome, std::string_view role) {
  return std::any_of(outcome.files.begin(), outcome.files.end(),
                     [&](const auto& file) { return file.first == role; });
}

// What a run ended by a signal has done, before the installation completed:
// its files, what AUTOEXEC.BAT holds, and that the installer runs again.
std::string going_on_text(const RunOutcome& outcome) {
  if (outcome.files.empty()) return "nothing was written. Run the installer again.";
  // AUTOEXEC.BAT in place: the run is completed, but for saying so.
  if (noted(outcome, "AUTOEXEC.BAT")) return files_text(outcome) + ".";
  const std::string autoexec =
      outcome.autoexec.empty() ? std::string("AUTOEXEC.BAT was not changed") : outcome.autoexec;
  return files_text(outcome) + "; " + autoexec + ". Run the installer again.";
}

void say(const Installer& installer) {
  const RunOutcome& outcome = installer.outcome;
  std::string line;
  switch (outcome.ending) {
    case RunEnding::going_on:
      line = going_on_text(outcome);
      break;
    case RunEnding::completed:
      line = "installed: " + files_text(outcome) + ".";
      if (!outcome.caveat.empty()) line += " " + outcome.caveat + ".";
      break;
    case RunEnding::earlier_kept:
      line = "the earlier installation is kept; " + files_text(outcome) + ".";
      break;
    case RunEnding::stopped:
      line = "not installed: " + outcome.why + "; " + files_text(outcome) + ". " +
             outcome.what_to_do + ".";
      break;
  }
  set_outcome_line(line.c_str());
}

}  // namespace

std::string where_on_host(const char* name) {
  std::string location = host_location(name);
  return location.empty() ? std::string(name) : location;
}

void note_file(Installer& installer, const char* role, std::string text) {
  auto& files = installer.outcome.files;
  bool replaced = false;
  for (auto& [file_role, file_text] : files) {
    if (file_role != role) continue;
    file_text = std::move(text);
    replaced = true;
    break;
  }
  if (!replaced) files.emplace_back(role, std::move(text));
  say(installer);
}

void note_stop(Installer& installer, std::string why, std::string what_to_do) {
  installer.outcome.ending = RunEnding::stopped;
  installer.outcome.why = std::move(why);
  installer.outcome.what_to_do = std::move(what_to_do);
  say(installer);
}

FileStop file_stop(const FileFailure& failure, const char* name, const std::string& failed) {
  using Kind = FileFailure::Kind;
  if (failure.kind == Kind::in_use)
    return {where_on_host(name) + " is in use by another program",
            "Close the program that holds it and run the installer again"};
  if (failure.words.empty()) return {};
  const char* what_to_do = failure.kind == Kind::full     ? "Make room there and run the installer again"
                           : failure.kind == Kind::denied ? "Make it writable and run the installer again"
                           : failure.kind == Kind::changed ? "Run the installer again"
                                                           : "Put that right and run the installer again";
  return {failed + " (" + failure.words + ")", what_to_do};
}

void note_ending(Installer& installer, RunEnding ending) {
  installer.outcome.ending = ending;
  say(installer);
}

void note_autoexec(Installer& installer, std::string what_it_holds) {
  installer.outcome.autoexec = std::move(what_it_holds);
  say(installer);
}

void note_caveat(Installer& installer, std::string caveat) {
  installer.outcome.caveat = std::move(caveat);
  say(installer);
}
