// A module file read whole, as the host reads it before the dynamic loader sees any of it.
#pragma once

#include "DareHost.h"

#include <string>
#include <string_view>

namespace dare::host::runtime {

// What checking a module file found: what it asks of the dynamic loader, and whether dlsym can
// find a DAREPluginMain in it.
struct CheckedImage {
  ModuleImage image;
  bool definesPluginMain = false;
};

class ElfFile {
 public:
  // Reads the whole regular file at `name`; throws ModuleError when it cannot.
  explicit ElfFile(std::string name);

  const std::string& name() const { return name_; }
  // The file's bytes as they were read.
  std::string_view bytes() const { return bytes_; }
  // The bytes of the section "__info_plist" (32-bit or 64-bit ELF); empty when there is none.
  std::string_view infoSection() const;
  // Checks that the file is a shared object of this process's word size and machine whose every
  // structure the dynamic loader reads lies within the file and within the segments it maps;
  // throws ModuleError naming what is wrong.
  CheckedImage checkImage() const;

  [[noreturn]] void fail(const std::string& why) const;

 private:
  std::string name_;
  std::string bytes_;
};

// The key/string pairs of the file's Info property list.
std::map<std::string, std::string> readInfo(const ElfFile& file);

}  // namespace dare::host::runtime
