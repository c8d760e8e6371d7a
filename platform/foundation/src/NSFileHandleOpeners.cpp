// The NSFileHandle class messages that open a file by path or by file URL. All six share one
// way of opening; they differ in the open mode, and the URL ones in the error codes that their
// direction reports.
//
// The localized description of a failed URL open names the file (the last part of its path) and
// the cause: "The file “NAME” couldn’t be opened because REASON.", REASON being "there is no such
// file" (reading), "you don’t have permission to view it" (reading), "its name is too long",
// "there isn’t enough space on the volume", "the volume is read only", "the specified URL type
// isn’t supported" (a URL that is not a file URL) or "its name is not valid" (a file URL whose
// path is not UTF-8 or holds U+0000; NAME is then the URL's text); any other system error gives
// "The file “NAME” couldn’t be opened: STRERROR." Writing or updating words two codes in
// sentences of their own: 4 "The file “NAME” doesn’t exist." and 513 "You don’t have permission
// to save the file “NAME” in the folder “FOLDER”.", FOLDER being the last part of the folder's
// path.
//
// A path holding U+0000 names no file: the system would take the zero for the path's end and
// open another file. So it opens nothing: the path openers answer nil, the URL ones the invalid
// name error.
#include <CoreFoundation/CFURL.h>
#include <Foundation/NSDictionary.h>
#include <Foundation/NSError.h>
#include <Foundation/NSFileHandle.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "SystemCalls.h"
#include "TextEncoding.h"

namespace {

// Foundation's file error codes.
enum : NSInteger {
  NSFileNoSuchFileError = 4,
  NSFileReadUnknownError = 256,
  NSFileReadNoPermissionError = 257,
  NSFileReadInvalidFileNameError = 258,
  NSFileReadNoSuchFileError = 260,
  NSFileReadUnsupportedSchemeError = 262,
  NSFileWriteUnknownError = 512,
  NSFileWriteNoPermissionError = 513,
  NSFileWriteInvalidFileNameError = 514,
  NSFileWriteUnsupportedSchemeError = 518,
  NSFileWriteOutOfSpaceError = 640,
  NSFileWriteVolumeReadOnlyError = 642,
};

struct OpenMode {
  int flags;
  bool writes;              // reports the codes of writing
  const char* urlSelector;  // names the URL message in its exceptions
};

constexpr OpenMode kReading{O_RDONLY, false, "fileHandleForReadingFromURL:error:"};
constexpr OpenMode kWriting{O_WRONLY, true, "fileHandleForWritingToURL:error:"};
constexpr OpenMode kUpdating{O_RDWR, true, "fileHandleForUpdatingURL:error:"};

// Why an open failed, as an NSError tells it. A null reason means the system's error text; the
// codes with sentences of their own take none.
struct Failure {
  NSInteger code;
  NSString* reason;
};

// One kind of failure: its code when reading and when writing or updating, and its reason.
struct FailureKind {
  NSInteger readingCode;
  NSInteger writingCode;
  NSString* reason;

  Failure of(const OpenMode& mode) const { return {mode.writes ? writingCode : readingCode, reason}; }
};

Failure FailureOfOpen(int error, const OpenMode& mode) {
  // The system's errors that have codes of their own; every other has the unknown-error codes
  // and the system's error text.
  static const struct {
    int error;
    FailureKind kind;
  } kKnownErrors[] = {
      {ENOENT, {NSFileReadNoSuchFileError, NSFileNoSuchFileError, CFSTR("there is no such file")}},
      {EACCES, {NSFileReadNoPermissionError, NSFileWriteNoPermissionError, CFSTR("you don’t have permission to view it")}},
      {EPERM, {NSFileReadNoPermissionError, NSFileWriteNoPermissionError, CFSTR("you don’t have permission to view it")}},
      {ENAMETOOLONG, {NSFileReadUnknownError, NSFileWriteInvalidFileNameError, CFSTR("its name is too long")}},
      {ENOSPC, {NSFileReadUnknownError, NSFileWriteOutOfSpaceError, CFSTR("there isn’t enough space on the volume")}},
      {EROFS, {NSFileReadUnknownError, NSFileWriteVolumeReadOnlyError, CFSTR("the volume is read only")}},
  };
  for (const auto& known : kKnownErrors) {
    if (known.error == error) {
      return known.kind.of(mode);
    }
  }
  return FailureKind{NSFileReadUnknownError, NSFileWriteUnknownError, nullptr}.of(mode);
}

NSString* StringOf(std::u16string_view text) {
  return NSString::stringWithCharacters_length(reinterpret_cast<const UniChar*>(text.data()), text.size());
}

// The name a description gives the file: the last part of its path, or the URL's text when
// there is no path.
NSString* FileName(NSString* path, NSURL* url) {
  if (path == nullptr || path->length() == 0) {
    return url->absoluteString();
  }
  const std::u16string& text = path->utf16();
  const size_t slash = text.find_last_of(u'/');
  if (slash == std::u16string::npos || slash + 1 == text.size()) {
    return path;
  }
  return StringOf(std::u16string_view(text).substr(slash + 1));
}

// The name a description gives the folder of the file at `path`: the last part of the folder's
// path, "/" for the root.
NSString* FolderName(NSString* path) {
  const std::u16string& text = path->utf16();
  const size_t slash = text.find_last_of(u'/');
  std::u16string_view folder = std::u16string_view(text).substr(0, slash == std::u16string::npos ? 0 : slash);
  while (!folder.empty() && folder.back() == u'/') {
    folder.remove_suffix(1);
  }
  return folder.empty() ? CFSTR("/") : StringOf(folder.substr(folder.find_last_of(u'/') + 1));
}

NSString* DescriptionOf(const Failure& failure, int posixError, NSString* path, NSURL* url) {
  NSString* name = FileName(path, url);
  switch (failure.code) {
    case NSFileNoSuchFileError:
      return NSString::stringWithFormat(CFSTR("The file “%@” doesn’t exist."), name);
    case NSFileWriteNoPermissionError:
      return NSString::stringWithFormat(CFSTR("You don’t have permission to save the file “%@” in the folder “%@”."),
                                        name, FolderName(path));
    default:
      return failure.reason != nullptr
                 ? NSString::stringWithFormat(CFSTR("The file “%@” couldn’t be opened because %@."), name, failure.reason)
                 : NSString::stringWithFormat(CFSTR("The file “%@” couldn’t be opened: %s."), name,
                                              std::strerror(posixError));
  }
}

// Stores in `error` (when not null) the NSError of a failed open; `posixError` 0 means no
// system call failed.
void ReportFailure(NSError** error, const Failure& failure, int posixError, NSString* path, NSURL* url) {
  if (error == nullptr) {
    return;
  }
  NSString* description = DescriptionOf(failure, posixError, path, url);
  NSError* underlying =
      posixError == 0 ? nullptr : NSError::errorWithDomain_code_userInfo(NSPOSIXErrorDomain, posixError, nullptr);
  *error = NSError::errorWithDomain_code_userInfo(NSCocoaErrorDomain, failure.code,
                                                  NSDictionary::dictionaryWithPairs({
                                                      {NSUnderlyingErrorKey, underlying},
                                                      {NSFilePathErrorKey, path},
                                                      {NSURLErrorKey, url},
                                                      {NSLocalizedDescriptionKey, description},
                                                  }));
}

// The bytes by which the system knows `path`, or nothing when it names no file.
std::optional<std::string> SystemPathOf(NSString* path) {
  return path == nullptr ? std::nullopt : foundation::FileSystemPath(path->utf16());
}

// Opens the file the system knows by `systemPath`; a new autoreleased handle, or nil with errno set.
NSFileHandle* OpenFile(const std::string& systemPath, const OpenMode& mode) {
  if (systemPath.empty()) {
    errno = ENOENT;
    return nullptr;
  }
  // Made before the open, so that a handle that finds no room leaves no descriptor open.
  NSFileHandle* handle = NSFileHandle::alloc();
  const int fd =
      foundation::RetryInterrupted(foundation::systemCalls.open, systemPath.c_str(), mode.flags | O_CLOEXEC);
  if (fd < 0) {
    const int openError = errno;
    handle->release();
    errno = openError;
    return nullptr;
  }
  return static_cast<NSFileHandle*>(handle->initWithFileDescriptor_closeOnDealloc(fd, YES)->autorelease());
}

NSFileHandle* OpenPath(NSString* path, const OpenMode& mode) {
  const std::optional<std::string> systemPath = SystemPathOf(path);
  return systemPath ? OpenFile(*systemPath, mode) : nullptr;
}

NSFileHandle* OpenURL(NSURL* url, NSError** error, const OpenMode& mode) {
  if (url == nullptr) {
    NSException::raise_format(NSInvalidArgumentException, CFSTR("*** +[NSFileHandle %s]: nil URL argument"),
                              mode.urlSelector);
  }
  if (!url->isFileURL()) {
    const FailureKind unsupported{NSFileReadUnsupportedSchemeError, NSFileWriteUnsupportedSchemeError,
                                  CFSTR("the specified URL type isn’t supported")};
    ReportFailure(error, unsupported.of(mode), 0, nullptr, url);
    return nullptr;
  }
  NSString* path = url->path();
  const std::optional<std::string> systemPath = SystemPathOf(path);
  if (!systemPath) {
    const FailureKind invalidName{NSFileReadInvalidFileNameError, NSFileWriteInvalidFileNameError,
                                  CFSTR("its name is not valid")};
    ReportFailure(error, invalidName.of(mode), 0, nullptr, url);
    return nullptr;
  }
  NSFileHandle* handle = OpenFile(*systemPath, mode);
  if (handle == nullptr) {
    const int posixError = errno;
    ReportFailure(error, FailureOfOpen(posixError, mode), posixError, path, url);
  }
  return handle;
}

}  // namespace

NSFileHandle* NSFileHandle::fileHandleForReadingAtPath(NSString* path) { return OpenPath(path, kReading); }
NSFileHandle* NSFileHandle::fileHandleForWritingAtPath(NSString* path) { return OpenPath(path, kWriting); }
NSFileHandle* NSFileHandle::fileHandleForUpdatingAtPath(NSString* path) { return OpenPath(path, kUpdating); }

NSFileHandle* NSFileHandle::fileHandleForReadingFromURL_error(NSURL* url, NSError** error) {
  return OpenURL(url, error, kReading);
}
NSFileHandle* NSFileHandle::fileHandleForWritingToURL_error(NSURL* url, NSError** error) {
  return OpenURL(url, error, kWriting);
}
NSFileHandle* NSFileHandle::fileHandleForUpdatingURL_error(NSURL* url, NSError** error) {
  return OpenURL(url, error, kUpdating);
}
