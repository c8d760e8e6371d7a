#include "HistoryFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <iostream>

namespace dare::tool {
namespace {

// What is read of a file that grew large: its end, which holds the latest entries.
constexpr off_t kReadBytes = off_t{1} << 20;

// The first line of a file that libedit saved.
constexpr std::string_view kLibeditCookie = "_HiStOrY_V2_";

std::string encode(std::string_view entry) {
  std::string line;
  for (const char c : entry) {
    if (c == '\\') {
      line += "\\\\";
    } else if (c == '\n') {
      line += "\\012";
    } else {
      line += c;
    }
  }
  return line;
}

bool isOctalDigit(char c) { return c >= '0' && c <= '7'; }

std::string decode(std::string_view line) {
  std::string entry;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '\\') {
      entry += '\\';
      i += 1;
    } else if (line[i] == '\\' && i + 3 < line.size() && isOctalDigit(line[i + 1]) && isOctalDigit(line[i + 2]) &&
               isOctalDigit(line[i + 3])) {
      entry += static_cast<char>((line[i + 1] - '0') * 64 + (line[i + 2] - '0') * 8 + (line[i + 3] - '0'));
      i += 3;
    } else {
      entry += line[i];
    }
  }
  return entry;
}

void warn(const std::string& path, const char* reason) {
  std::cerr << "dare: the history is not kept: " << path << ": " << reason << "\n";
}

// Reads up to `size` bytes at `offset`; fewer at the end of the file or on an error.
std::string readAt(int descriptor, off_t offset, off_t size) {
  std::string bytes(static_cast<size_t>(size), '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t count = pread(descriptor, bytes.data() + got, bytes.size() - got, offset + static_cast<off_t>(got));
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count <= 0) {
      break;
    }
    got += static_cast<size_t>(count);
  }
  bytes.resize(got);
  return bytes;
}

}  // namespace

HistoryFile::HistoryFile(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
    warn(path, "not a regular file");
    return;
  }
  // O_NONBLOCK, and the check of what was opened, for a path that became something else since.
  descriptor_ = open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (descriptor_ < 0) {
    warn(path, std::strerror(errno));
    return;
  }
  if (fstat(descriptor_, &status) != 0 || !S_ISREG(status.st_mode)) {
    warn(path, "not a regular file");
    close(descriptor_);
    descriptor_ = -1;
    return;
  }
  endsMidLine_ = status.st_size > 0 && readAt(descriptor_, status.st_size - 1, 1) != "\n";
}

HistoryFile::~HistoryFile() {
  if (descriptor_ >= 0) {
    close(descriptor_);
  }
}

std::vector<std::string> HistoryFile::lastEntries(size_t count) const {
  struct stat status {};
  if (descriptor_ < 0 || fstat(descriptor_, &status) != 0) {
    return {};
  }
  const off_t start = std::max<off_t>(0, status.st_size - kReadBytes);
  const std::string text = readAt(descriptor_, start, status.st_size - start);
  // Unless the file was read from its start, the first line read is cut: it is skipped to its end.
  size_t begin = start == 0 ? 0 : std::min(text.find('\n'), text.size());
  std::vector<std::string> entries;
  while (begin < text.size()) {
    const size_t end = std::min(text.find('\n', begin), text.size());
    const std::string_view line = std::string_view(text).substr(begin, end - begin);
    if (!line.empty() && !(begin == 0 && line == kLibeditCookie)) {
      entries.push_back(decode(line));
    }
    begin = end + 1;
  }
  entries.erase(entries.begin(), entries.end() - static_cast<ptrdiff_t>(std::min(count, entries.size())));
  return entries;
}

void HistoryFile::append(const std::string& entry) {
  if (descriptor_ < 0) {
    return;
  }
  const std::string line = (endsMidLine_ ? "\n" : "") + encode(entry) + "\n";
  endsMidLine_ = false;
  // A history that cannot be written is no failure of the session.
  [[maybe_unused]] const ssize_t written = write(descriptor_, line.data(), line.size());
}

}  // namespace dare::tool
