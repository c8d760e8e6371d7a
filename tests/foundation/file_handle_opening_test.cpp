/*
 * Checks how NSFileHandle opens files by path and by URL: the descriptor's access mode, the nil
 * answers, and the exact errors and exceptions. Two tables drive the loops: one puts the path and
 * URL openers behind a single signature, the other pairs each URL opener with its expected Cocoa
 * codes and wording. Failures are flattened by summaryOf into one line of text, so a single
 * comparison covers domain, code, underlying error, path and description. The helpers return
 * autoreleased objects and therefore need a pool in place; the forked child that gives up root
 * sets up its own.
 */
#include <Carbon/Carbon.h>
#include <CoreFoundation/CFURL.h>
#include <Foundation/NSDictionary.h>
#include <Foundation/NSError.h>
#include <Foundation/NSFileHandle.h>
#include <Foundation/NSURL.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "FileHandleScenario.h"

namespace {

using namespace std::string_literals;
using FileHandleOpening = FileHandleScenario;

// An autoreleased string of the UTF-8 `text`, zero bytes included.
NSString* stringOf(const std::string& text) {
  // The length is passed explicitly, so a zero byte becomes part of the string instead of ending
  // it. Bytes that aren't valid UTF-8 give null, which is why the result is checked before
  // autorelease.
  CFStringRef string = CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(text.data()),
                                               CFIndex(text.size()), kCFStringEncodingUTF8, false);
  return string == nullptr ? nullptr : static_cast<NSString*>(string->autorelease());
}

// A null string becomes visible text, so a missing path or description shows up in a comparison
// instead of crashing it.
std::string textOf(NSString* string) { return string == nullptr ? "(nil)" : string->UTF8String(); }

NSURL* fileURLOf(const std::string& path) { return NSURL::fileURLWithPath(stringOf(path)); }

// An autoreleased URL of `text`.
NSURL* urlOf(const char* text) {
  // With no base URL, text without a scheme such as "notes.txt" stays a relative URL. The text
  // ends at its first zero byte, so a zero byte has to be spelled %00.
  CFURLRef url = CFURLCreateWithString(kCFAllocatorDefault, stringOf(text), nullptr);
  return url == nullptr ? nullptr : static_cast<NSURL*>(url->autorelease());
}

// Every opener, by path; the URL ones get the path's file URL. `error` is ignored by the path ones.
struct Opener {
  // Also printed in the report of openedAsNobody, where it has to equal the URLOpener selector up
  // to its first colon.
  const char* name;
  // The open(2) mode expected of the descriptor; it also decides whether the tests expect reads,
  // writes and the opening of a folder to succeed.
  int accessMode;
  NSFileHandle* (*open)(const std::string& path, NSError** error);
};

// The order matters: the path openers come first, then the URL openers in the order of
// kURLOpeners. The expected report in the permission test is built in that same order.
const Opener kOpeners[] = {
    {"fileHandleForReadingAtPath", O_RDONLY,
     [](const std::string& path, NSError**) { return NSFileHandle::fileHandleForReadingAtPath(stringOf(path)); }},
    {"fileHandleForWritingAtPath", O_WRONLY,
     [](const std::string& path, NSError**) { return NSFileHandle::fileHandleForWritingAtPath(stringOf(path)); }},
    {"fileHandleForUpdatingAtPath", O_RDWR,
     [](const std::string& path, NSError**) { return NSFileHandle::fileHandleForUpdatingAtPath(stringOf(path)); }},
    {"fileHandleForReadingFromURL", O_RDONLY,
     [](const std::string& path, NSError** error) {
       return NSFileHandle::fileHandleForReadingFromURL_error(fileURLOf(path), error);
     }},
    {"fileHandleForWritingToURL", O_WRONLY,
     [](const std::string& path, NSError** error) {
       return NSFileHandle::fileHandleForWritingToURL_error(fileURLOf(path), error);
     }},
    {"fileHandleForUpdatingURL", O_RDWR,
     [](const std::string& path, NSError** error) {
       return NSFileHandle::fileHandleForUpdatingURL_error(fileURLOf(path), error);
     }},
};

// The URL openers, the codes that their direction reports, and how it words a missing file and
// one it may not open (NAME and FOLDER stand for the names of the file and of its folder).
struct URLOpener {
  // The full selector with its colons, as it appears in the text of the exception raised for a nil
  // URL.
  const char* selector;
  NSFileHandle* (*open)(NSURL* url, NSError** error);
  // The codes depend on the direction: a missing file is 260 for reading but 4 for writing and
  // updating.
  NSInteger noSuchFile;
  NSInteger noPermission;
  NSInteger unknown;
  // For reading this equals the unknown code, 256; for writing and updating it equals the invalid
  // name code, 514.
  NSInteger nameTooLong;
  NSInteger unsupportedScheme;
  NSInteger invalidName;
  const char* noSuchFileDescription;
  const char* noPermissionDescription;
};

// Shared by the writing and updating rows, whose expectations are identical.
constexpr const char* kNoFileToWrite = "The file “NAME” doesn’t exist.";
constexpr const char* kNoPermissionToWrite = "You don’t have permission to save the file “NAME” in the folder “FOLDER”.";

// The values are positional, so they must follow the field order of URLOpener. Reading has to stay
// first, because one test skips it by dropping the first row.
const URLOpener kURLOpeners[] = {
    {"fileHandleForReadingFromURL:error:", &NSFileHandle::fileHandleForReadingFromURL_error, 260, 257, 256, 256, 262,
     258, "The file “NAME” couldn’t be opened because there is no such file.",
     "The file “NAME” couldn’t be opened because you don’t have permission to view it."},
    {"fileHandleForWritingToURL:error:", &NSFileHandle::fileHandleForWritingToURL_error, 4, 513, 512, 514, 518, 514,
     kNoFileToWrite, kNoPermissionToWrite},
    {"fileHandleForUpdatingURL:error:", &NSFileHandle::fileHandleForUpdatingURL_error, 4, 513, 512, 514, 518, 514,
     kNoFileToWrite, kNoPermissionToWrite},
};

// `description` with the names of the file at `path` and of its folder for NAME and FOLDER.
std::string describing(std::string description, const std::string& path) {
  // For ".../missing/notes.txt", NAME becomes "notes.txt" and FOLDER becomes "missing".
  const std::filesystem::path file(path);
  for (const auto& [placeholder, name] : {std::pair{"NAME"s, file.filename().string()},
                                          std::pair{"FOLDER"s, file.parent_path().filename().string()}}) {
    // A placeholder that is absent is skipped, as the reading texts have no FOLDER. Just the first
    // occurrence is replaced, and the second pass also searches the name already put in, so a file
    // name must not contain FOLDER.
    if (const size_t at = description.find(placeholder); at != std::string::npos) {
      description.replace(at, placeholder.size(), name);
    }
  }
  return description;
}

// Can the descriptor read and write? Each attempt moves nothing but the offset.
struct Access {
  bool reads;
  bool writes;
  bool operator==(const Access&) const = default;
};

// Lets a failed EXPECT_EQ print both values readably. It has to sit in the namespace of Access for
// gtest to find it.
std::ostream& operator<<(std::ostream& out, const Access& access) {
  return out << "{reads " << access.reads << ", writes " << access.writes << "}";
}

// Every round starts from a new file, since a writable handle changes its contents.
TEST_F(FileHandleOpening, EachOpenerHasItsModeAndKeepsTheFile) {
  for (const Opener& opener : kOpeners) {
    SCOPED_TRACE(opener.name);
    const std::string path = makeFile("notes.txt", "hello world");
    NSFileHandle* handle = opener.open(path, nullptr);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->retainCount(), 1u);
    const int fd = handle->fileDescriptor();
    // The access mode is a field within the flags, not a bit of its own (O_RDONLY is 0), so it is
    // masked out and compared whole.
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, opener.accessMode);
    EXPECT_EQ(fcntl(fd, F_GETFL) & (O_APPEND | O_CREAT | O_TRUNC), 0);
    // Close-on-exec keeps the descriptor from leaking into programs that the process starts.
    EXPECT_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0);
    // Compared before anything is written, so an opener that truncated the file would be caught
    // here.
    EXPECT_EQ(contentsOf(path), "hello world");

    char first[5] = "";
    const bool reads = read(fd, first, sizeof first) == 5;
    // Saved at once, because the calls that follow may overwrite errno. It means something only if
    // the read failed.
    const int readError = errno;
    // A successful read leaves the offset at 5. Without the rewind, "HE" would land after "hello"
    // instead of giving "HEllo world".
    lseek(fd, 0, SEEK_SET);
    const bool writes = write(fd, "HE", 2) == 2;
    const int writeError = errno;
    const Access access{reads, writes};
    EXPECT_EQ(access, (Access{opener.accessMode != O_WRONLY, opener.accessMode != O_RDONLY}));
    if (!reads) {
      EXPECT_EQ(readError, EBADF);
    }
    if (!writes) {
      EXPECT_EQ(writeError, EBADF);
    }
    if (reads) {
      // The buffer has no terminating zero, so the string is built with an explicit length.
      EXPECT_EQ(std::string(first, 5), "hello");
    }
    handle->closeFile();
    EXPECT_EQ(contentsOf(path), writes ? "HEllo world" : "hello world");
    // Removes the file so that nothing of this round carries over to the next opener.
    ASSERT_EQ(unlink(path.c_str()), 0);
  }
}

TEST_F(FileHandleOpening, NothingOpensWhatIsNotThere) {
  for (const Opener& opener : kOpeners) {
    SCOPED_TRACE(opener.name);
    NSError* error = nullptr;
    EXPECT_EQ(opener.open(pathOf("missing.txt"), &error), nullptr);
    // Checked after each opener, since one that created the file while opening it for writing
    // would leave it behind.
    EXPECT_EQ(access(pathOf("missing.txt").c_str(), F_OK), -1);
    // Here the folder is missing too, so not even the parent of the file can be found.
    EXPECT_EQ(opener.open(pathOf("missing/notes.txt"), &error), nullptr);
  }
}

TEST_F(FileHandleOpening, PathOpenersAnswerNilForNilOrEmptyPath) {
  makeFile("notes.txt", "x");
  ASSERT_EQ(chdir(pathOf("").c_str()), 0);  // so that an empty path could only mean this folder
  EXPECT_EQ(NSFileHandle::fileHandleForReadingAtPath(nullptr), nullptr);
  EXPECT_EQ(NSFileHandle::fileHandleForWritingAtPath(nullptr), nullptr);
  EXPECT_EQ(NSFileHandle::fileHandleForUpdatingAtPath(nullptr), nullptr);
  EXPECT_EQ(NSFileHandle::fileHandleForReadingAtPath(CFSTR("")), nullptr);
  EXPECT_EQ(NSFileHandle::fileHandleForWritingAtPath(CFSTR("")), nullptr);
  EXPECT_EQ(NSFileHandle::fileHandleForUpdatingAtPath(CFSTR("")), nullptr);
  // The relative path opens, which shows that the change of folder took effect and that the nil
  // answers above are due to the empty paths.
  EXPECT_NE(NSFileHandle::fileHandleForReadingAtPath(CFSTR("notes.txt")), nullptr);
}

TEST_F(FileHandleOpening, FolderOpensForReadingOnly) {
  const std::string folder = pathOf("folder");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  for (const Opener& opener : kOpeners) {
    SCOPED_TRACE(opener.name);
    NSError* error = nullptr;
    NSFileHandle* handle = opener.open(folder, &error);
    // The system lets a folder be opened with O_RDONLY but refuses any mode that writes.
    EXPECT_EQ(handle != nullptr, opener.accessMode == O_RDONLY);
  }
  NSFileHandle* handle = NSFileHandle::fileHandleForReadingAtPath(stringOf(folder));
  // The handle itself is valid; the system reports the folder only once something is read from it,
  // and that surfaces as an exception.
  EXPECT_EQ(raisedBy([&] { handle->readDataToEndOfFile(); }),
            "NSFileHandleOperationException: *** -[NSFileHandle readDataToEndOfFile]: Is a directory");
}

// The parts of a failed open's error that the tests check, as text.
std::string summaryOf(NSError* error) {
  // A missing file read by URL gives, for example, "NSCocoaErrorDomain 260 (NSPOSIXErrorDomain 2,
  // 0 in userInfo) path /x/notes.txt: The file …".
  if (error == nullptr) {
    return "no error";
  }
  NSDictionary* info = error->userInfo();
  NSError* underlying = static_cast<NSError*>(info->objectForKey(NSUnderlyingErrorKey));
  std::string summary = textOf(error->domain()) + " " + std::to_string(error->code());
  // The part in parentheses appears only when a system call's error lies underneath. A URL refused
  // for its scheme or name is expected without it, and with "(nil)" as its path.
  if (underlying != nullptr) {
    summary += " (" + textOf(underlying->domain()) + " " + std::to_string(underlying->code()) + ", " +
               std::to_string(objc_msgSend(underlying->userInfo(), &NSDictionary::count)) + " in userInfo)";
  }
  return summary + " path " + textOf(static_cast<NSString*>(info->objectForKey(NSFilePathErrorKey))) + ": " +
         textOf(static_cast<NSString*>(info->objectForKey(NSLocalizedDescriptionKey)));
}

TEST_F(FileHandleOpening, MissingFileErrorNamesTheFile) {
  // A missing file and a missing folder both end in ENOENT, so both must produce the same error,
  // apart from the path and the names in it.
  for (const std::string& path : {pathOf("notes.txt"), pathOf("missing/notes.txt")}) {
    for (const URLOpener& opener : kURLOpeners) {
      SCOPED_TRACE(opener.selector + (" " + path));
      NSURL* url = fileURLOf(path);
      NSError* error = nullptr;
      EXPECT_EQ(opener.open(url, &error), nullptr);
      EXPECT_EQ(summaryOf(error), "NSCocoaErrorDomain " + std::to_string(opener.noSuchFile) +
                                      " (NSPOSIXErrorDomain " + std::to_string(ENOENT) + ", 0 in userInfo) path " +
                                      path + ": " + describing(opener.noSuchFileDescription, path));
      ASSERT_NE(error, nullptr);
      // Compares pointers: the error must carry the very URL object that was passed in, not an
      // equal one.
      EXPECT_EQ(error->userInfo()->objectForKey(NSURLErrorKey), url);
      // The four are the underlying error, the path, the description and the URL. The count
      // catches any extra entry.
      EXPECT_EQ(error->userInfo()->count(), 4u);
      EXPECT_EQ(error->retainCount(), 1u);
    }
  }
}

TEST_F(FileHandleOpening, NameTooLongHasItsOwnCodeWhenWriting) {
  // One byte more than a file name may have, which makes the system answer ENAMETOOLONG. The
  // wording is the same in both directions; only the code differs, 256 for reading and 514 for
  // writing.
  const std::string path = pathOf(std::string(NAME_MAX + 1, 'n'));
  for (const URLOpener& opener : kURLOpeners) {
    SCOPED_TRACE(opener.selector);
    NSError* error = nullptr;
    EXPECT_EQ(opener.open(fileURLOf(path), &error), nullptr);
    EXPECT_EQ(summaryOf(error), "NSCocoaErrorDomain " + std::to_string(opener.nameTooLong) + " (NSPOSIXErrorDomain " +
                                    std::to_string(ENAMETOOLONG) + ", 0 in userInfo) path " + path + ": The file “" +
                                    std::string(NAME_MAX + 1, 'n') +
                                    "” couldn’t be opened because its name is too long.");
  }
}

TEST_F(FileHandleOpening, OtherSystemErrorsGiveTheUnknownCodeAndTheSystemText) {
  const std::string folder = pathOf("folder");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  for (const URLOpener& opener : std::span(kURLOpeners).subspan(1)) {  // those that write: a folder opens for reading
    SCOPED_TRACE(opener.selector);
    NSError* error = nullptr;
    EXPECT_EQ(opener.open(fileURLOf(folder), &error), nullptr);
    // EISDIR has no Cocoa code of its own here, so the code is the general 512 and the cause shows
    // in the system's text after the colon.
    EXPECT_EQ(summaryOf(error), "NSCocoaErrorDomain " + std::to_string(opener.unknown) + " (NSPOSIXErrorDomain " +
                                    std::to_string(EISDIR) + ", 0 in userInfo) path " + folder +
                                    ": The file “folder” couldn’t be opened: Is a directory.");
  }
}

TEST_F(FileHandleOpening, URLThatIsNotAFileURLIsRefused) {
  for (const URLOpener& opener : kURLOpeners) {
    SCOPED_TRACE(opener.selector);
    // A well-formed URL with a scheme other than file. It is refused without a path, so the
    // message quotes the whole URL instead of a file name.
    NSURL* url = urlOf("http://example.com/notes.txt");
    NSError* error = nullptr;
    EXPECT_EQ(opener.open(url, &error), nullptr);
    EXPECT_EQ(summaryOf(error), "NSCocoaErrorDomain " + std::to_string(opener.unsupportedScheme) +
                                    " path (nil): The file “http://example.com/notes.txt” couldn’t be opened because "
                                    "the specified URL type isn’t supported.");
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->userInfo()->objectForKey(NSURLErrorKey), url);
    // Just the URL and the description: there is no path to report and no system error underneath.
    EXPECT_EQ(error->userInfo()->count(), 2u);

    // Cleared so that the error of the first refusal can't pass for that of the second.
    error = nullptr;
    // This URL has no scheme at all, and gets the same code as one with a foreign scheme.
    EXPECT_EQ(opener.open(urlOf("notes.txt"), &error), nullptr);
    EXPECT_EQ(objc_msgSend(error, &NSError::code), opener.unsupportedScheme);
  }
}

TEST_F(FileHandleOpening, FileURLWhosePathIsNotUTF8IsRefused) {
  for (const URLOpener& opener : kURLOpeners) {
    SCOPED_TRACE(opener.selector);
    NSError* error = nullptr;
    // The URL is plain ASCII and parses, but %FF stands for a byte that never occurs in UTF-8, so
    // its path can't be turned into a string.
    EXPECT_EQ(opener.open(urlOf("file:///tmp/%FF"), &error), nullptr);
    EXPECT_EQ(summaryOf(error), "NSCocoaErrorDomain " + std::to_string(opener.invalidName) +
                                    " path (nil): The file “file:///tmp/%FF” couldn’t be opened because its name is "
                                    "not valid.");
  }
}

TEST_F(FileHandleOpening, URLOpenersLeaveTheErrorAloneOnSuccessAndTakeANullErrorAddress) {
  const std::string path = makeFile("notes.txt", "x");
  for (const URLOpener& opener : kURLOpeners) {
    SCOPED_TRACE(opener.selector);
    NSError* error = nullptr;
    EXPECT_NE(opener.open(fileURLOf(path), &error), nullptr);
    EXPECT_EQ(error, nullptr);
    // Covers both ways to fail with nowhere to put the error: a file the system can't find, and
    // below it a URL refused for its scheme.
    EXPECT_EQ(opener.open(fileURLOf(pathOf("missing.txt")), nullptr), nullptr);
    EXPECT_EQ(opener.open(urlOf("http://example.com/"), nullptr), nullptr);
  }
}

TEST_F(FileHandleOpening, NilURLRaises) {
  for (const URLOpener& opener : kURLOpeners) {
    NSError* error = nullptr;
    // A nil URL counts as a programming error: it raises, naming the selector that was called, and
    // the error variable stays untouched.
    EXPECT_EQ(raisedBy([&] { opener.open(nullptr, &error); }),
              std::string("NSInvalidArgumentException: *** +[NSFileHandle ") + opener.selector + "]: nil URL argument");
    EXPECT_EQ(error, nullptr);
  }
}

// The names in `folder`, sorted.
std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  // A directory iterator gives its entries in no particular order, so they are sorted to be
  // comparable.
  std::sort(names.begin(), names.end());
  return names;
}

// An autoreleased URL of `name` appended to the URL of the folder `ref` refers to.
NSURL* appendedURLOf(const FSRef& ref, const std::string& name) {
  // The folder and component are owned here through the Create rule and released once the new URL
  // is made; that URL goes to the pool.
  CFURLRef folder = CFURLCreateFromFSRef(kCFAllocatorDefault, &ref);
  CFStringRef component = CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(name.data()),
                                                  CFIndex(name.size()), kCFStringEncodingUTF8, false);
  // The final false says that the component is not a folder, so no slash is added at the end.
  CFURLRef url = CFURLCreateCopyAppendingPathComponent(kCFAllocatorDefault, folder, component, false);
  CFRelease(component);
  CFRelease(folder);
  return url == nullptr ? nullptr : static_cast<NSURL*>(url->autorelease());
}

// Every path here would, cut at its zero byte, name the file "target" or a folder that opens for
// reading; none names anything.
TEST_F(FileHandleOpening, PathWithAZeroByteNamesNoFile) {
  // The folder's path is resolved first because the URLs made below, one of them from an FSRef,
  // must have exactly the same text. The resolved path also has no trailing slash, which the joins
  // rely on.
  char resolved[PATH_MAX];
  ASSERT_NE(realpath(pathOf("").c_str(), resolved), nullptr);
  const std::string folder = resolved;
  const std::string target = makeFile("target", "keep me");
  // The folder and the raw name with its zero byte, and the URL expected for the two together,
  // with that byte as %00.
  struct Case {
    std::string folder;
    std::string name;
    std::string url;
  };
  // The s suffix keeps the zero bytes: "target\0.png"s has 11 characters, where a plain literal
  // would end after 6. A name that starts with the zero byte would, if cut there, leave just the
  // folder.
  const Case cases[] = {
      {folder, "target\0.png"s, "file://" + folder + "/target%00.png"},
      {folder, "target\0"s, "file://" + folder + "/target%00"},
      {folder, "\0target"s, "file://" + folder + "/%00target"},
      {folder, "\0"s, "file://" + folder + "/%00"},
      {"/", "\0"s, "file:///%00"},
  };
  for (const Case& c : cases) {
    // The root already is a slash, so it is dropped here to avoid a path that starts with two.
    const std::string path = (c.folder == "/" ? "" : c.folder) + "/" + c.name;
    SCOPED_TRACE(c.url);
    for (const auto open : {&NSFileHandle::fileHandleForReadingAtPath, &NSFileHandle::fileHandleForWritingAtPath,
                            &NSFileHandle::fileHandleForUpdatingAtPath}) {
      EXPECT_EQ(open(stringOf(path)), nullptr);
    }
    FSSpec fileSpec;
    // The placeholder name "x" doesn't exist, hence fnfErr, but the spec is still filled in with
    // the folder's location. Only its name is replaced below.
    ASSERT_EQ(FSPathMakeFSSpec(reinterpret_cast<const UInt8*>(c.folder.c_str()), reinterpret_cast<const UInt8*>("x"),
                               &fileSpec),
              fnfErr);
    // The name in an FSSpec is a Pascal string, with its length in the first byte, so it can hold
    // zero bytes. For "target\0.png" that length is 11.
    fileSpec.name[0] = static_cast<unsigned char>(c.name.size());
    std::memcpy(fileSpec.name + 1, c.name.data(), c.name.size());
    FSRef ref;
    EXPECT_EQ(FSpMakeFSRef(&fileSpec, &ref), paramErr);
    // Makes the ref refer to the folder itself, for appendedURLOf to build on.
    ASSERT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(c.folder.c_str()), &ref, nullptr), noErr);

    // The URL as text, of the path, and of the name appended to the folder's URL: the same URL.
    NSURL* const urls[] = {urlOf(c.url.c_str()), fileURLOf(path), appendedURLOf(ref, c.name)};
    for (NSURL* url : urls) {
      ASSERT_NE(url, nullptr);
      // Confirms that the zero byte survived as %00 in all three ways of making the URL; otherwise
      // the refusals below would prove nothing about it.
      EXPECT_EQ(textOf(url->absoluteString()), c.url);
      for (const URLOpener& opener : kURLOpeners) {
        SCOPED_TRACE(opener.selector);
        NSError* error = nullptr;
        EXPECT_EQ(opener.open(url, &error), nullptr);
        EXPECT_EQ(summaryOf(error), "NSCocoaErrorDomain " + std::to_string(opener.invalidName) + " path (nil): The file “" +
                                        c.url + "” couldn’t be opened because its name is not valid.");
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->userInfo()->objectForKey(NSURLErrorKey), url);
        EXPECT_EQ(error->userInfo()->count(), 2u);
      }
    }
  }
  // No opener may have created a file under a shortened or odd name, nor have changed the one that
  // was there.
  EXPECT_EQ(namesIn(folder), std::vector<std::string>{"target"});
  EXPECT_EQ(contentsOf(target), "keep me");
}

// What the openers answer for a file that only root may open, asked by a child process that
// became nobody: one line per opener.
std::string openedAsNobody(const std::string& path) {
  int results[2];
  if (pipe(results) != 0) {
    return "no pipe";
  }
  // The change of user can't be undone, so it happens in a child and the test process stays root.
  const pid_t child = fork();
  if (child == 0) {
    close(results[0]);
    std::string report;
    // The groups go first and the user last: once the process is no longer root, it may not change
    // its groups any more.
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
      report = "could not become nobody";
    } else {
      // The child makes its own pool for the strings, URLs, handles and errors of its loop, and
      // drains it before it leaves.
      NSAutoreleasePool* pool = NSAutoreleasePool::alloc()->init();
      for (const Opener& opener : kOpeners) {
        NSError* error = nullptr;
        NSFileHandle* handle = opener.open(path, &error);
        // The path openers have no way to pass on an error, so their lines end in "no error".
        report +=
            std::string(opener.name) + ": " + (handle == nullptr ? "nil, " : "a handle, ") + summaryOf(error) + "\n";
      }
      pool->drain();
    }
    const bool written = write(results[1], report.data(), report.size()) == ssize_t(report.size());
    // Leaves without running exit handlers or flushing buffers copied from the parent, which would
    // otherwise act twice.
    _exit(written ? 0 : 1);
  }
  // The parent must close its copy of the writing end, or read would never report the end of the
  // data.
  close(results[1]);
  std::string report;
  char buffer[4096];
  ssize_t done;
  // The pipe is emptied before the wait: a child blocked on a full pipe would never exit, and the
  // parent would wait forever.
  while ((done = read(results[0], buffer, sizeof buffer)) > 0) {
    report.append(buffer, size_t(done));
  }
  close(results[0]);
  int status = 0;
  waitpid(child, &status, 0);
  // A child that couldn't change its user still exits with 0; its message then is the report, and
  // shows up in the failed comparison.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? report : "the child failed:\n" + report;
}

TEST_F(FileHandleOpening, FileWithoutPermissionGivesThePermissionCodes) {
  if (getuid() != 0) {
    GTEST_SKIP() << "needs root, to drop to nobody";
  }
  ASSERT_EQ(chmod(pathOf("").c_str(), 0755), 0);  // nobody may enter the folders
  ASSERT_EQ(mkdir(pathOf("private").c_str(), 0755), 0);
  const std::string path = makeFile("private/notes.txt", "secret");
  // The folders can be entered but the file belongs to root alone, so EACCES comes from the file
  // and not from the way to it.
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  std::string denied = "fileHandleForReadingAtPath: nil, no error\n"
                       "fileHandleForWritingAtPath: nil, no error\n"
                       "fileHandleForUpdatingAtPath: nil, no error\n";
  for (const URLOpener& opener : kURLOpeners) {
    // Cuts the selector at its first colon: "fileHandleForReadingFromURL:error:" becomes
    // "fileHandleForReadingFromURL", the name that the report uses.
    denied += std::string(opener.selector).substr(0, std::string(opener.selector).find(':')) +
              ": nil, NSCocoaErrorDomain " + std::to_string(opener.noPermission) + " (NSPOSIXErrorDomain " +
              std::to_string(EACCES) + ", 0 in userInfo) path " + path + ": " +
              describing(opener.noPermissionDescription, path) + "\n";
  }
  EXPECT_EQ(openedAsNobody(path), denied);
  EXPECT_EQ(contentsOf(path), "secret");
}

}  // namespace
