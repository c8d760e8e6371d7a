// The rows of a parameterized test's table, each with a name: the name is the test's, and what
// gtest prints of the row when the test fails.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

struct NamedCase {
  // Implicit, and no aggregate: a row is written as its name followed by its fields, with no
  // braces of its own around the name.
  constexpr NamedCase(const char* caseName) : name(caseName) {}

  const char* name;

  friend std::ostream& operator<<(std::ostream& out, const NamedCase& row) { return out << row.name; }
};

// Names each test of INSTANTIATE_TEST_SUITE_P after its row.
struct CaseName {
  template <class Case>
  std::string operator()(const testing::TestParamInfo<Case>& info) const {
    return info.param.name;
  }
};
