// Paths and file URLs through the Foundation openers: by path, by URL text, by fileURLWithPath:,
// by a component appended to a folder's URL, by an FSRef of a path and by an FSSpec of a name,
// each for reading, writing or updating. The harness works in a scratch folder of its own with a
// few files, folders and links inside it, and predicts every open: the path the system is handed
// (the URL's decoded path, as UTF-8) opens exactly when it holds no zero byte, is not empty, names
// an object, and the mode may open that object; the handle's descriptor is then that object, in
// that mode. A URL opener that opens nothing reports why, in NSCocoaErrorDomain.
//
// Nothing outside the scratch folder is touched: the openers never create or truncate, the
// harness writes nothing through a handle, and an open is only attempted when what the system
// could be handed (the path, and the path cut at its first zero byte, which is what a C string
// would make of it) either names nothing or resolves (realpath, links followed) inside the
// folder. After each input the folder holds the same names and bytes, and the process the same
// descriptors.
#include <Carbon/Carbon.h>
#include <CoreFoundation/CFURL.h>
#include <Foundation/NSAutoreleasePool.h>
#include <Foundation/NSDictionary.h>
#include <Foundation/NSError.h>
#include <Foundation/NSException.h>
#include <Foundation/NSFileHandle.h>
#include <Foundation/NSURL.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "FuzzCheck.h"
#include "Scratch.h"

namespace {

// What the scratch folder holds: each file's bytes, each folder as "/", each link as "-> TARGET".
const std::map<std::string, std::string> kContents = {
    {"a.txt", "alpha"},       {"my notes 100%.txt", "notes"}, {"caf\xC3\xA9", "cafe"}, {"sub", "/"},
    {"sub/b.txt", "beta"},    {"link", "-> a.txt"},           {"sub/up", "-> .."},
};

// The scratch folder (its links resolved) holding kContents.
struct FilledScratchFolder {
  ScratchFolder folder;
  FilledScratchFolder() {
    for (const auto& [name, contents] : kContents) {
      const std::string path = folder.pathOf(name);
      if (contents == "/") {
        Check(mkdir(path.c_str(), 0755) == 0);
      } else if (contents.starts_with("-> ")) {
        Check(symlink(contents.substr(3).c_str(), path.c_str()) == 0);
      } else {
        folder.write(name, contents);
      }
    }
  }
};

// Made on first use, removed when the process ends.
const std::string& Scratch() {
  static const FilledScratchFolder scratch;
  return scratch.folder.path();
}

std::string ContentsOf(const std::string& path) {
  char target[PATH_MAX];
  const ssize_t linked = readlink(path.c_str(), target, sizeof target);
  if (linked >= 0) {
    return "-> " + std::string(target, size_t(linked));
  }
  struct stat status;
  if (stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
    return "/";
  }
  std::string bytes;
  if (FILE* file = std::fopen(path.c_str(), "rb")) {
    char buffer[64];
    size_t read;
    while ((read = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, read);
    std::fclose(file);
  }
  return bytes;
}

// Every name under `folder` (links not followed) with its contents.
void ListInto(const std::string& folder, const std::string& prefix, std::map<std::string, std::string>& listing) {
  DIR* directory = opendir(folder.c_str());
  Check(directory != nullptr);
  while (dirent* entry = readdir(directory)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = folder + "/" + name;
    listing[prefix + name] = ContentsOf(path);
    if (entry->d_type == DT_DIR) ListInto(path, prefix + name + "/", listing);
  }
  closedir(directory);
}

// The file URL text of an absolute path, every byte but letters, digits and "/-._~" escaped.
std::string FileURLText(const std::string& path) {
  std::string text = "file://";
  for (unsigned char byte : path) {
    if (std::isalnum(byte) || std::strchr("/-._~", byte) != nullptr) {
      text += char(byte);
    } else {
      char escape[4];
      std::snprintf(escape, sizeof escape, "%%%02X", byte);
      text += escape;
    }
  }
  return text;
}

NSString* StringOfUTF8(const std::string& bytes) {
  CFStringRef string = CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(bytes.data()),
                                               CFIndex(bytes.size()), kCFStringEncodingUTF8, false);
  return string == nullptr ? nullptr : static_cast<NSString*>(string->autorelease());
}

// The UTF-8 bytes of all of `string`, or nothing when some unit has no form.
std::optional<std::string> UTF8Of(NSString* string) {
  const CFRange all = CFRangeMake(0, CFStringGetLength(string));
  CFIndex length = 0;
  if (CFStringGetBytes(string, all, kCFStringEncodingUTF8, 0, false, nullptr, 0, &length) != all.length) {
    return std::nullopt;
  }
  std::string bytes(size_t(length), '\0');
  CFStringGetBytes(string, all, kCFStringEncodingUTF8, 0, false, reinterpret_cast<UInt8*>(bytes.data()), length,
                   &length);
  return bytes;
}

enum class Mode { Reading, Writing, Updating };

struct ModeOpeners {
  int accessMode;
  NSFileHandle* (*atPath)(NSString*);
  NSFileHandle* (*fromURL)(NSURL*, NSError**);
  NSInteger noSuchFile;
  NSInteger invalidName;
  NSInteger unsupportedScheme;
  const char* urlSelector;
};

constexpr ModeOpeners kModes[] = {
    {O_RDONLY, &NSFileHandle::fileHandleForReadingAtPath, &NSFileHandle::fileHandleForReadingFromURL_error, 260, 258,
     262, "fileHandleForReadingFromURL:error:"},
    {O_WRONLY, &NSFileHandle::fileHandleForWritingAtPath, &NSFileHandle::fileHandleForWritingToURL_error, 4, 514, 518,
     "fileHandleForWritingToURL:error:"},
    {O_RDWR, &NSFileHandle::fileHandleForUpdatingAtPath, &NSFileHandle::fileHandleForUpdatingURL_error, 4, 514, 518,
     "fileHandleForUpdatingURL:error:"},
};

// What opening `path` (as the opener would read it) should give.
struct Prediction {
  bool safe = true;        // nothing outside the scratch folder could be opened
  bool validName = false;  // UTF-8, no zero byte
  bool opens = false;
  std::string systemPath;
  struct stat status {};
};

bool ResolvesInside(const std::string& path) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0) {
    return true;  // names nothing, so opens nothing
  }
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) {
    return false;
  }
  const std::string& scratch = Scratch();
  return std::string(resolved) == scratch || std::string(resolved).starts_with(scratch + "/");
}

Prediction Predict(NSString* path, const ModeOpeners& mode) {
  Prediction prediction;
  if (path == nullptr) {
    return prediction;
  }
  const std::optional<std::string> bytes = UTF8Of(path);
  if (!bytes) {
    return prediction;
  }
  const std::string cut = bytes->substr(0, bytes->find('\0'));
  prediction.safe = ResolvesInside(*bytes) && ResolvesInside(cut);
  prediction.validName = cut.size() == bytes->size();
  prediction.systemPath = *bytes;
  if (prediction.validName && !bytes->empty() && stat(bytes->c_str(), &prediction.status) == 0) {
    prediction.opens = mode.accessMode == O_RDONLY || !S_ISDIR(prediction.status.st_mode);
  }
  return prediction;
}

// Checks what an opener answered against the prediction, and closes what it opened.
void CheckOpened(NSFileHandle* handle, const Prediction& prediction, const ModeOpeners& mode) {
  Check((handle != nullptr) == prediction.opens);
  if (handle == nullptr) {
    return;
  }
  const int fd = handle->fileDescriptor();
  struct stat opened;
  Check(fstat(fd, &opened) == 0 && opened.st_dev == prediction.status.st_dev &&
        opened.st_ino == prediction.status.st_ino);
  Check((fcntl(fd, F_GETFL) & O_ACCMODE) == mode.accessMode);
  handle->closeFile();
}

void CheckURLError(NSError* error, NSInteger code) {
  Check(error != nullptr && error->code() == code && error->domain()->isEqualToString(NSCocoaErrorDomain));
}

void OpenByPath(NSString* path, const ModeOpeners& mode) {
  const Prediction prediction = Predict(path, mode);
  if (prediction.safe) {
    CheckOpened(mode.atPath(path), prediction, mode);
  }
}

void OpenByURL(NSURL* url, const ModeOpeners& mode) {
  NSError* error = nullptr;
  if (url == nullptr) {
    try {
      mode.fromURL(nullptr, &error);
      Check(false);
    } catch (NSException* exception) {
      Check(exception->name()->isEqualToString(NSInvalidArgumentException));
    }
    return;
  }
  if (!url->isFileURL()) {
    Check(mode.fromURL(url, &error) == nullptr);
    CheckURLError(error, mode.unsupportedScheme);
    return;
  }
  NSString* path = url->path();
  const Prediction prediction = Predict(path, mode);
  if (!prediction.safe) {
    return;
  }
  NSFileHandle* handle = mode.fromURL(url, &error);
  CheckOpened(handle, prediction, mode);
  if (handle != nullptr) {
    Check(error == nullptr);
  } else if (!prediction.validName) {
    CheckURLError(error, mode.invalidName);
  } else {
    Check(error != nullptr && error->domain()->isEqualToString(NSCocoaErrorDomain));
    auto* underlying = static_cast<NSError*>(error->userInfo()->objectForKey(NSUnderlyingErrorKey));
    Check(underlying != nullptr);
    // The open the system refused, tried again here where it can do no harm.
    const int fd = open(prediction.systemPath.c_str(), mode.accessMode | O_CLOEXEC);
    Check(fd < 0 && underlying->code() == errno);
    if (errno == ENOENT) CheckURLError(error, mode.noSuchFile);
  }
}

// `path` with one trailing "/" dropped unless it is "/", as a file URL's path gives it back.
std::string WithoutTrailingSlash(std::string path) {
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

void OneInput(FuzzedDataProvider& input) {
  const ModeOpeners& mode = kModes[input.ConsumeIntegralInRange(0, 2)];
  const int form = input.ConsumeIntegralInRange(0, 5);
  const bool inScratch = input.ConsumeBool();
  // Mostly a name in the folder, followed by what the input adds.
  static constexpr const char* kNames[] = {"",     "a.txt",  "my notes 100%.txt", "caf\xC3\xA9", "sub",
                                           "sub/b.txt", "link", "sub/up",            "sub/up/a.txt"};
  const std::string name = input.PickValueInArray(kNames);
  const std::string added = input.ConsumeRemainingBytesAsString();
  const std::string text = name + added;
  const std::string& scratch = Scratch();
  const std::string path = inScratch ? scratch + "/" + text : text;

  switch (form) {
    case 0:
      OpenByPath(StringOfUTF8(path), mode);
      return;
    case 1: {
      NSString* urlText = StringOfUTF8(inScratch ? FileURLText(scratch + "/" + name) + added : text);
      CFURLRef url = urlText == nullptr ? nullptr : CFURLCreateWithString(kCFAllocatorDefault, urlText, nullptr);
      OpenByURL(url == nullptr ? nullptr : static_cast<NSURL*>(url->autorelease()), mode);
      return;
    }
    case 2: {
      NSString* pathString = StringOfUTF8(path);
      if (pathString == nullptr) return;
      NSURL* url = NSURL::fileURLWithPath(pathString);
      Check(url != nullptr && url->isFileURL());
      if (path.starts_with("/")) {
        Check(url->path() != nullptr && UTF8Of(url->path()) == WithoutTrailingSlash(path));
      }
      OpenByURL(url, mode);
      return;
    }
    case 3: {
      NSString* component = StringOfUTF8(text);
      if (component == nullptr) return;
      CFURLRef folder = CFURLCreateWithString(kCFAllocatorDefault, StringOfUTF8(FileURLText(scratch)), nullptr);
      CFURLRef url = CFURLCreateCopyAppendingPathComponent(kCFAllocatorDefault, folder, component, false);
      CFRelease(folder);
      Check(url != nullptr);
      url->autorelease();
      Check(url->path() != nullptr && UTF8Of(url->path()) == WithoutTrailingSlash(scratch + "/" + text));
      OpenByURL(url, mode);
      return;
    }
    case 4: {
      // A C string: the path up to its first zero byte.
      const std::string cString = path.substr(0, path.find('\0'));
      FSRef ref;
      struct stat status;
      const OSErr made = FSPathMakeRef(reinterpret_cast<const UInt8*>(cString.c_str()), &ref, nullptr);
      Check((made == noErr) == (!cString.empty() && stat(cString.c_str(), &status) == 0));
      if (made != noErr) return;
      CFURLRef url = CFURLCreateFromFSRef(kCFAllocatorDefault, &ref);
      Check(url != nullptr);
      OpenByURL(static_cast<NSURL*>(url->autorelease()), mode);
      return;
    }
    default: {
      FSSpec fileSpec;
      Check(FSPathMakeFSSpec(reinterpret_cast<const UInt8*>(scratch.c_str()), reinterpret_cast<const UInt8*>("x"),
                             &fileSpec) == fnfErr);
      const std::string specName = text.substr(0, sizeof fileSpec.name - 1);
      fileSpec.name[0] = static_cast<unsigned char>(specName.size());
      std::memcpy(fileSpec.name + 1, specName.data(), specName.size());
      FSRef ref;
      const OSErr made = FSpMakeFSRef(&fileSpec, &ref);
      struct stat status;
      const bool validName = !specName.empty() && specName.find_first_of(std::string("/\0", 2)) == std::string::npos;
      Check(made == (!validName ? paramErr : stat((scratch + "/" + specName).c_str(), &status) == 0 ? noErr : fnfErr));
      if (made != noErr) return;
      CFURLRef url = CFURLCreateFromFSRef(kCFAllocatorDefault, &ref);
      Check(url != nullptr);
      OpenByURL(static_cast<NSURL*>(url->autorelease()), mode);
      return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::map<std::string, std::string> listed = [] {
    std::map<std::string, std::string> listing;
    ListInto(Scratch(), "", listing);
    Check(listing == kContents);
    return listing;
  }();
  const int descriptors = OpenDescriptorCount();
  FuzzedDataProvider input(data, size);
  NSAutoreleasePool* pool = NSAutoreleasePool::alloc()->init();
  OneInput(input);
  pool->drain();
  Check(OpenDescriptorCount() == descriptors);
  std::map<std::string, std::string> listing;
  ListInto(Scratch(), "", listing);
  Check(listing == listed);
  return 0;
}
