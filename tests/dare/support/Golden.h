// The golden files of tests/dare/golden: what dare must give, byte for byte.
#pragma once

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

// The whole contents of the file at `path`; throws when it cannot be opened, so that a missing
// golden file never stands for empty output.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::runtime_error("cannot open " + path);
  }
  std::ostringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

// The contents of the file `name` of the golden folder.
inline std::string Golden(const std::string& name) { return ReadFile(std::string(DARE_GOLDEN_DIR) + "/" + name); }
