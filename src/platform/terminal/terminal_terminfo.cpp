// The terminal's description from the terminfo database (see terminal_terminfo.h).
#include "platform/terminal/terminal_terminfo.h"

#include <string>

#include "platform/terminal/terminal_render.h"

// Last: its macros would rename words of the headers above.
#include <term.h>

bool load_terminfo(const char* term, int fd) {
  // A description loaded before goes: it is never asked again.
  if (cur_term != nullptr) del_curterm(cur_term);
  int status = 0;
  return setupterm(term, fd, &status) == 0 && status == 1;
}

std::string terminfo_string(const char* name) {
  const char* value = tigetstr(name);
  if (value == nullptr || value == reinterpret_cast<const char*>(-1)) return {};
  return without_padding(value);
}

int terminfo_number(const char* name) {
  const int value = tigetnum(name);
  return value < 0 ? -1 : value;
}

bool terminfo_flag(const char* name) { return tigetflag(name) > 0; }

std::string terminfo_expand_text(const std::string& text, int first) {
  if (text.empty()) return {};
  const char* expanded = tiparm(text.c_str(), first);
  return expanded == nullptr ? std::string() : std::string(expanded);
}

std::string terminfo_expand_text(const std::string& text, int first, int second) {
  if (text.empty()) return {};
  const char* expanded = tiparm(text.c_str(), first, second);
  return expanded == nullptr ? std::string() : std::string(expanded);
}
