// The files the dynamic loader has mapped, for checks that a refused module mapped nothing.
#pragma once

#include <link.h>

#include <string>
#include <vector>

// Every file mapped, as the loader names it, in its order.
inline std::vector<std::string> MappedFiles() {
  std::vector<std::string> files;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        static_cast<std::vector<std::string>*>(data)->emplace_back(info->dlpi_name);
        return 0;
      },
      &files);
  return files;
}
