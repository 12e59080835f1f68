// The terminal's description from the terminfo database, read through the
// terminal library (setupterm, tigetstr, tigetnum, tigetflag): the one place
// that includes the library's headers (its macros name common words such as
// `columns` and `lines`), and the strings the front end draws with.
#pragma once

#include <string>

#include "platform/terminal/terminal_frame.h"

// Loads the entry of the terminal type term for the terminal on fd; false
// when the type is unknown, the database cannot be read or the library
// refuses the type (a generic or hard-copy one).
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

// The terminal's strings for drawing, from the loaded entry (terminal_codes.cpp); glyphs in UTF-8
// or in ASCII look-alikes. newline_is_crlf: the terminal's output modes turn
// a line feed into CR LF.
TerminalCodes read_terminal_codes(bool utf8, bool newline_is_crlf);
