// Names in the host language match without regard to (ASCII) case.
#pragma once

#include <algorithm>
#include <string_view>

namespace dare::script {

inline char foldCase(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline bool namesEqual(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return foldCase(x) == foldCase(y); });
}

}  // namespace dare::script
