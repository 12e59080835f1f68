// The program's temporary names.
#include "platform/dos/temporary_names.h"

#include <algorithm>
#include <cstdio>

namespace dos {

namespace {

bool same_letters(std::string_view text, std::string_view upper_case) {
  return std::equal(text.begin(), text.end(), upper_case.begin(), upper_case.end(), [](char a, char b) {
    return (a >= 'a' && a <= 'z' ? static_cast<char>(a - 'a' + 'A') : a) == b;
  });
}

}  // namespace

std::string TemporaryNames::next() {
  char name[16];
  // The remainder keeps the number at four digits, so the name is 12 characters and fits the
  // buffer: 12345 gives "~QAV2345.TMP". After 9999 comes 0000.
  std::snprintf(name, sizeof name, "~QAV%04u.TMP", number_++ % 10000);
  return name;
}

bool TemporaryNames::matches(std::string_view name) {
  // The length is checked first, so the fixed offsets below stay inside the name. Letter case is
  // folded only in the name.
  if (name.size() != 12 || !same_letters(name.substr(0, 4), "~QAV") || !same_letters(name.substr(8), ".TMP"))
    return false;
  return std::all_of(name.begin() + 4, name.begin() + 8, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace dos
