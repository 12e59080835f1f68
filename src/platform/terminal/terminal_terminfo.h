// The terminal's description from the terminfo database: the one place that
// includes the terminal library's headers (its macros name common words such
// as `columns` and `lines`).
#pragma once

#include <string>

// Loads the entry of the terminal type term for the terminal on fd; false
// when the type is unknown or the database cannot be read.
bool load_terminfo(const char* term, int fd);

// A string capability without its padding markers, or empty when the
// terminal has none.
std::string terminfo_string(const char* name);
// A numeric capability, or -1 when the terminal has none.
int terminfo_number(const char* name);
bool terminfo_flag(const char* name);
// A capability's text, as terminfo_string gave it, expanded with one or two
// parameters (the capability is looked up once for many expansions).
std::string terminfo_expand_text(const std::string& text, int first);
std::string terminfo_expand_text(const std::string& text, int first, int second);
