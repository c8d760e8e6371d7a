// The file that keeps the REPL's history across sessions, kept as shells keep theirs: each
// session reads the last entries at its start and appends each of its own entries as it goes, so
// that sessions running at the same time keep all of theirs and no line already there is lost.
//
// Each entry takes one line, encoded as libedit writes its own history files (vis(3)): a newline
// of the entry is written `\012` and a backslash `\\`, so that a block of several lines reads
// back as one entry; reading decodes every three-digit octal escape, so that a file that libedit
// saved (spaces as `\040`, after a first line `_HiStOrY_V2_`) reads as it was meant.
#pragma once

#include <script/NonCopyable.h>

#include <string>
#include <vector>

namespace dare::tool {

class HistoryFile : NonCopyable {
 public:
  // Opens the file at `path`, following a link, and creates it with mode 0600 when there is none;
  // no other file's mode is ever changed. A path that is not a regular file (a FIFO, a device, a
  // folder) is never opened, since opening one may block or act (a tape rewinds, a watchdog
  // starts). When the file cannot be kept, one warning on standard error says why, and the
  // session has no history file.
  explicit HistoryFile(const std::string& path);
  ~HistoryFile();

  // The last `count` entries of the file, oldest first, from its last MiB at most.
  std::vector<std::string> lastEntries(size_t count) const;

  // Appends `entry` in one write, which O_APPEND places at the end whatever other sessions wrote.
  void append(const std::string& entry);

 private:
  int descriptor_ = -1;     // -1 when there is no file
  bool endsMidLine_ = false;  // the file's last line has no end yet: the first entry begins a line of its own
};

}  // namespace dare::tool
