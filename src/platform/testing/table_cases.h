// Readable table tests: each case of a table is named by its label, in test
// names and in failure messages, instead of by its index and its bytes. A
// case's label is its `name` member, or, for a case without one, what a
// case_label(const Case&) beside the case type returns.
//
//   INSTANTIATE_TEST_SUITE_P(Table, Suite, ::testing::ValuesIn(cases), CaseNames());
//   PRINT_CASE_AS_ITS_LABEL(Case)
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>

template <typename Case>
std::string case_label_text(const Case& c) {
  if constexpr (requires { c.name; }) {
    return c.name;
  } else {
    return case_label(c);
  }
}

// The test name of a case: its label with every character but letters and
// digits made an underscore; a label that is not a case's own name (and so
// need not be unique) gets the case's index too.
struct CaseNames {
  template <typename Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
    std::string name;
    for (const char ch : case_label_text(info.param))
      name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    if constexpr (!requires { info.param.name; }) {
      name += '_';
      name += std::to_string(info.index);
    }
    return name;
  }
};

// Makes a case print as its label in failure messages. Used beside the case
// type, in its namespace, where the test framework looks for it.
#define PRINT_CASE_AS_ITS_LABEL(Case) \
  [[maybe_unused]] void PrintTo(const Case& c, std::ostream* os) { *os << case_label_text(c); }
