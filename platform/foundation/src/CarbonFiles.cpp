// File references over POSIX paths.
//
// A Carbon FSRef follows its object; a path cannot, and 80 bytes cannot hold every path. So an
// FSRef holds the object's device and inode and a number for its absolute path (symbolic links
// resolved), kept in a process-wide table that only grows, one entry per distinct path. Using
// the reference finds the path again and checks that the same object is still there: a file
// that was deleted, moved or replaced answers fnfErr. An FSSpec names its parent folder by the
// same kind of number, so both kinds of reference share the table.
#include <Carbon/Carbon.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Buffers.h"
#include "SystemCalls.h"

using foundation::systemCalls;

namespace {

// What our FSRef holds in its hidden bytes.
struct FileReference {
  UInt64 device;
  UInt64 inode;
  UInt32 pathNumber;  // 0: not filled
  UInt32 unused;      // 0, so that the same object always gives the same bytes
};
static_assert(sizeof(FileReference) <= sizeof(FSRef::hidden));

// FSSpec names hold at most this many bytes after their length byte.
constexpr size_t kMaxSpecNameLength = sizeof(FSSpec::name) - 1;

class PathTable {
 public:
  static PathTable& shared() {
    static PathTable table;
    return table;
  }

  // The number of `path`, from 1 up; the same path always gets the same number.
  UInt32 numberOf(const std::string& path) {
    std::lock_guard lock(mutex_);
    return foundation::RaisingOutOfMemory([&] {
      auto [entry, added] = numbers_.try_emplace(path, UInt32(paths_.size() + 1));
      if (added) {
        try {
          paths_.push_back(&entry->first);
        } catch (const std::bad_alloc&) {  // a number without its path would go to the next path too
          numbers_.erase(entry);
          throw;
        }
      }
      return entry->second;
    });
  }

  // The path of `number`, or null for a number never given.
  const std::string* pathOf(UInt32 number) {
    std::lock_guard lock(mutex_);
    return number == 0 || number > paths_.size() ? nullptr : paths_[number - 1];
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, UInt32> numbers_;  // its nodes never move, so paths_ may point at keys
  std::vector<const std::string*> paths_;
};

// The absolute path of the object at `path`, symbolic links resolved; false when it cannot be
// found.
bool ResolvePath(const char* path, std::string* resolved) {
  std::unique_ptr<char, decltype(&std::free)> absolute(systemCalls.realpath(path, nullptr), &std::free);
  if (absolute == nullptr) {
    return false;
  }
  foundation::RaisingOutOfMemory([&] { *resolved = absolute.get(); });
  return true;
}

// The path of `name` in `folder`.
std::string PathInFolder(const std::string& folder, std::string_view name) {
  return foundation::RaisingOutOfMemory([&] {
    std::string path = folder;
    if (path.back() != '/') {
      path += '/';
    }
    path += name;
    return path;
  });
}

}  // namespace

OSErr FSPathMakeRef(const UInt8* path, FSRef* ref, Boolean* isDirectory) {
  if (path == nullptr || ref == nullptr) {
    return paramErr;
  }
  std::string absolute;
  struct stat status;
  if (!ResolvePath(reinterpret_cast<const char*>(path), &absolute) ||
      systemCalls.stat(absolute.c_str(), &status) != 0) {
    return fnfErr;
  }
  const FileReference contents{UInt64(status.st_dev), UInt64(status.st_ino), PathTable::shared().numberOf(absolute), 0};
  std::memset(ref, 0, sizeof *ref);
  std::memcpy(ref->hidden, &contents, sizeof contents);
  if (isDirectory != nullptr) {
    *isDirectory = S_ISDIR(status.st_mode) ? 1 : 0;
  }
  return noErr;
}

OSErr FSRefMakePath(const FSRef* ref, UInt8* path, UInt32 maxPathSize) {
  if (ref == nullptr || path == nullptr) {
    return paramErr;
  }
  FileReference contents;
  std::memcpy(&contents, ref->hidden, sizeof contents);
  const std::string* absolute = PathTable::shared().pathOf(contents.pathNumber);
  if (absolute == nullptr) {
    return paramErr;
  }
  struct stat status;
  if (systemCalls.stat(absolute->c_str(), &status) != 0 || UInt64(status.st_dev) != contents.device ||
      UInt64(status.st_ino) != contents.inode) {
    return fnfErr;
  }
  if (absolute->size() >= maxPathSize) {
    return paramErr;
  }
  std::memcpy(path, absolute->c_str(), absolute->size() + 1);
  return noErr;
}

OSErr FSPathMakeFSSpec(const UInt8* folderPath, const UInt8* name, FSSpec* fileSpec) {
  if (folderPath == nullptr || name == nullptr || fileSpec == nullptr) {
    return paramErr;
  }
  const char* nameText = reinterpret_cast<const char*>(name);
  const size_t nameLength = std::strlen(nameText);
  if (nameLength == 0 || nameLength > kMaxSpecNameLength || std::strchr(nameText, '/') != nullptr) {
    return paramErr;
  }
  std::string folder;
  struct stat status;
  if (!ResolvePath(reinterpret_cast<const char*>(folderPath), &folder) ||
      systemCalls.stat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
    return dirNFErr;
  }
  fileSpec->vRefNum = 0;  // the one volume
  fileSpec->parID = SInt32(PathTable::shared().numberOf(folder));
  std::memset(fileSpec->name, 0, sizeof fileSpec->name);
  fileSpec->name[0] = static_cast<unsigned char>(nameLength);
  std::memcpy(fileSpec->name + 1, nameText, nameLength);
  return systemCalls.stat(PathInFolder(folder, nameText).c_str(), &status) == 0 ? noErr : fnfErr;
}

OSErr FSpMakeFSRef(const FSSpec* fileSpec, FSRef* ref) {
  if (fileSpec == nullptr || ref == nullptr) {
    return paramErr;
  }
  const std::string* folder = PathTable::shared().pathOf(UInt32(fileSpec->parID));
  if (folder == nullptr || fileSpec->name[0] == 0 || fileSpec->name[0] > kMaxSpecNameLength) {
    return paramErr;
  }
  const std::string_view name(reinterpret_cast<const char*>(fileSpec->name + 1), fileSpec->name[0]);
  // A "/" would lead out of the folder, and a zero byte would end the path early: either way the
  // path would name another object than the one in the folder.
  if (name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    return paramErr;
  }
  const std::string object = PathInFolder(*folder, name);
  return FSPathMakeRef(reinterpret_cast<const UInt8*>(object.c_str()), ref, nullptr);
}
