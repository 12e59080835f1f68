// The one form of the program's temporary file names, shared by every kind
// of drive (and by the image's own writes).
#pragma once

#include <string>
#include <string_view>

namespace dos {

// The program's temporary names: "~QAV", four digits and ".TMP", valid 8.3
// names that no user file is likely to have. A name of this form that no
// drive of the run holds is a leftover of an earlier run (one ended by a
// kill), removed by the next write into its directory.
class TemporaryNames {
 public:
  // Numbers start from seed (the process id, so that two runs seldom try
  // the same names).
  explicit TemporaryNames(unsigned seed) : number_(seed * 7919u) {}
  // The next name to try.
  std::string next();
  // Whether a name has the form, letters in either case as DOS compares them.
  static bool matches(std::string_view name);

 private:
  unsigned number_;
};

inline bool is_temporary_name(std::string_view name) { return TemporaryNames::matches(name); }

}  // namespace dos
