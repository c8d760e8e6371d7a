// Whether the dynamic loader has mapped a file, for checks that a refused module ran nothing.
#pragma once

#include <link.h>

#include <string>
#include <utility>

inline bool IsMapped(const std::string& file) {
  std::pair<const std::string*, bool> search{&file, false};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* s = static_cast<std::pair<const std::string*, bool>*>(data);
        s->second = s->second || *s->first == info->dlpi_name;
        return 0;
      },
      &search);
  return search.second;
}
