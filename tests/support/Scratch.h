// Scratch folders and temporary files for tests, benchmarks and fuzz harnesses: made under
// $TMPDIR (or /tmp when it is unset or empty) and removed with everything inside when they go.
// A failure to make one throws std::system_error naming the call and the path.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

// $TMPDIR, or /tmp when it is unset or empty.
std::string TemporaryFolder();

// A new empty folder of its own, removed with everything inside when the object goes, or when
// the process that made it exits before that (std::exit skips the objects on the stack).
class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  // The folder with its links resolved, as file URLs and file references name it.
  const std::string& path() const { return path_; }
  // The path of `name` inside the folder.
  std::string pathOf(const std::string& name) const;
  // Writes `contents` into the file `name` of the folder; answers its path.
  std::string write(const std::string& name, std::string_view contents) const;

 private:
  std::string path_;
};

// A new file holding `contents`, open for reading and writing at offset 0 (close-on-exec); its
// descriptor is closed, unless it was handed over, and the file removed when the object goes.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::string_view contents);
  ~TemporaryFile();
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }
  // Hands the descriptor to a new owner; the file is still removed at the end.
  int release();

  off_t offset() const;
  off_t size() const;
  std::string contents() const;

 private:
  std::string path_;
  int fd_ = -1;
};
