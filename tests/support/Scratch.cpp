/*
 * Makes uniquely named folders and files and removes them again by two paths. A folder enters a
 * process-wide table under its maker's process id. Its destructor takes it out and deletes it,
 * while an exit handler deletes those still listed for the exiting process. A temporary file isn't
 * in that table, so only its destructor removes it.
 */
#include "Scratch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

namespace {

// The default argument reads errno at the call, so a caller that must clean up first saves the
// error and passes it.
[[noreturn]] void Fail(const std::string& what, const std::string& path, int error = errno) {
  throw std::system_error(error, std::generic_category(), what + " " + path);
}

// The folders still there, each with the process that made it: a forked child that exits must
// not remove its parent's. Never destroyed, so that the removal at exit still has them.
struct LiveFolders {
  std::mutex lock;
  std::map<std::string, pid_t> makers;
};
LiveFolders& Live() {
  static LiveFolders& live = *new LiveFolders;
  return live;
}

void RemoveFoldersMadeHere() {
  LiveFolders& live = Live();
  const std::lock_guard<std::mutex> held(live.lock);
  for (const auto& [path, maker] : live.makers) {
    // A forked child inherits the whole table, so entries bearing another process id are skipped.
    if (maker == getpid()) {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  }
  live.makers.clear();
}

}  // namespace

std::string TemporaryFolder() {
  const char* folder = std::getenv("TMPDIR");
  return folder != nullptr && *folder != '\0' ? folder : "/tmp";
}

ScratchFolder::ScratchFolder() {
  std::string pattern = TemporaryFolder() + "/dare-scratch-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    Fail("mkdtemp", pattern);
  }
  std::error_code error;
  path_ = std::filesystem::canonical(pattern, error).string();
  if (error) {
    const int cause = error.value();
    std::filesystem::remove(pattern, error);
    Fail("canonical", pattern, cause);
  }
  // The static's initialiser runs once, so the handler is registered with the first folder and not
  // again for later ones.
  [[maybe_unused]] static const int removedAtExit = std::atexit(RemoveFoldersMadeHere);
  LiveFolders& live = Live();
  const std::lock_guard<std::mutex> held(live.lock);
  live.makers.emplace(path_, getpid());
}

ScratchFolder::~ScratchFolder() {
  {
    LiveFolders& live = Live();
    const std::lock_guard<std::mutex> held(live.lock);
    live.makers.erase(path_);
  }
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string ScratchFolder::pathOf(const std::string& name) const { return path_ + "/" + name; }

std::string ScratchFolder::write(const std::string& name, std::string_view contents) const {
  const std::string path = pathOf(name);
  std::ofstream file(path, std::ios::binary);
  file.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  // Flushing here brings a failed open or write to light; the stream's destructor would swallow
  // it.
  if (!file.flush()) {
    Fail("write", path);
  }
  return path;
}

TemporaryFile::TemporaryFile(std::string_view contents) : path_(TemporaryFolder() + "/dare-temporary-XXXXXX") {
  fd_ = mkostemp(path_.data(), O_CLOEXEC);
  if (fd_ < 0) {
    Fail("mkostemp", path_);
  }
  for (std::size_t written = 0; written < contents.size();) {
    // A write may take only part: if 4 of 10 bytes go out, the next round sends the remaining 6.
    // An interrupted call adds 0 and is tried again.
    const ssize_t put = ::write(fd_, contents.data() + written, contents.size() - written);
    if (put < 0 && errno != EINTR) {
      const int cause = errno;
      close(fd_);
      unlink(path_.c_str());
      Fail("write", path_, cause);
    }
    written += put > 0 ? static_cast<std::size_t>(put) : 0;
  }
  // The writes left the offset at the end, and readers expect to start at 0.
  lseek(fd_, 0, SEEK_SET);
}

TemporaryFile::~TemporaryFile() {
  // Closing what something else closed already finds nothing to close.
  if (fd_ >= 0) {
    close(fd_);
  }
  unlink(path_.c_str());
}

// Leaving -1 behind makes the destructor skip the close but still unlink the file.
int TemporaryFile::release() { return std::exchange(fd_, -1); }

off_t TemporaryFile::offset() const { return lseek(fd_, 0, SEEK_CUR); }

off_t TemporaryFile::size() const {
  struct stat status{};
  fstat(fd_, &status);
  return status.st_size;
}

std::string TemporaryFile::contents() const {
  std::string bytes(static_cast<std::size_t>(size()), '\0');
  // Reading with pread leaves the descriptor's offset alone, so looking at the contents doesn't
  // disturb a test that checks the offset.
  if (pread(fd_, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
    Fail("pread", path_);
  }
  return bytes;
}
