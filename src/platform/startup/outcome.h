// The run's outcome line (set_outcome_line in platform.h) as the front ends
// say it when the program ends: on standard error, after the terminal is
// given back, as one line beginning with the program's name.
#pragma once

#include <string>
#include <string_view>

// The name the program was started as (run_program sets it).
void set_outcome_program_name(std::string_view name);
const std::string& outcome_program_name();
// The line set last; empty when none was set.
const std::string& outcome_line();
// Says the program's name, the line and then the notice (a restart's), as one
// line on standard error; nothing when both are empty.
void say_outcome(std::string_view notice);
// The same from a signal handler, async-signal-safe: the name, the signal
// that ended the run, then the line.
void say_outcome_after_signal(int signal_number);
