// The twelve openers of NSFileHandleQVX through the host runtime's calls, on the module and its
// sibling loaded from their files: real files opened by path text, folder item and URL text;
// the bytes read and written; Cocoa's file errors handed back as NSErrorQVX; arguments that do
// not convert; and a file that the user may not open, as a user other than root.
#include "LoadedFamily.h"
#include "Scratch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using dare::host::NewFolderItem;

// How an opener names the file.
enum class Form { PathText, URLText, FolderItem };
enum class Mode { Reading, Writing, Updating };

struct Opener {
  const char* method;
  Form form;
  bool byURL;  // takes `error` and reports Cocoa's error in it
  Mode mode;
};

const Opener kOpeners[] = {
    {"fileHandleForReadingAtPath", Form::PathText, false, Mode::Reading},
    {"fileHandleForReadingAtFile", Form::FolderItem, false, Mode::Reading},
    {"fileHandleForWritingAtPath", Form::PathText, false, Mode::Writing},
    {"fileHandleForWritingAtFile", Form::FolderItem, false, Mode::Writing},
    {"fileHandleForUpdatingAtPath", Form::PathText, false, Mode::Updating},
    {"fileHandleForUpdatingAtFile", Form::FolderItem, false, Mode::Updating},
    {"fileHandleForReadingFromURL", Form::URLText, true, Mode::Reading},
    {"fileHandleForReadingFromFile", Form::FolderItem, true, Mode::Reading},
    {"fileHandleForWritingToURL", Form::URLText, true, Mode::Writing},
    {"fileHandleForWritingToFile", Form::FolderItem, true, Mode::Writing},
    {"fileHandleForUpdatingURL", Form::URLText, true, Mode::Updating},
    {"fileHandleForUpdatingFile", Form::FolderItem, true, Mode::Updating},
};

const Opener& OpenerNamed(std::string_view method) {
  for (const Opener& opener : kOpeners) {
    if (method == opener.method) {
      return opener;
    }
  }
  throw std::invalid_argument("no opener " + std::string(method));
}

// The Cocoa selector that a URL opener's message has, in the order of Mode.
std::string URLSelector(Mode mode) {
  static const char* const kSelectors[] = {"fileHandleForReadingFromURL:error:", "fileHandleForWritingToURL:error:",
                                           "fileHandleForUpdatingURL:error:"};
  return kSelectors[static_cast<int>(mode)];
}

// The file URL text of an absolute path, escaped as Core Foundation escapes a path.
std::string FileURL(std::string_view path) {
  static constexpr std::string_view kKept = "-._~/!$&'()*+,;=@";
  std::string url = "file://";
  for (unsigned char c : path) {
    if (std::isalnum(c) || kKept.find(static_cast<char>(c)) != std::string_view::npos) {
      url += static_cast<char>(c);
    } else {
      char escape[4];
      std::snprintf(escape, sizeof escape, "%%%02X", c);
      url += escape;
    }
  }
  return url;
}

// The argument by which `opener` names `path`.
Value ArgumentFor(const Opener& opener, const std::string& path) {
  switch (opener.form) {
    case Form::PathText:
      return Value::Text(path);
    case Form::URLText:
      return Value::Text(FileURL(path));
    case Form::FolderItem:
      return NewFolderItem(path);
  }
  return {};
}

// An NSErrorQVX as host code reads it.
struct SeenError {
  std::string domain;
  RBInteger code = 0;
  std::string description;
  bool operator==(const SeenError&) const = default;
};
std::ostream& operator<<(std::ostream& out, const SeenError& error) {
  return out << error.domain << " " << error.code << " \"" << error.description << "\"";
}

std::optional<SeenError> ErrorOf(const Value& error) {
  if (error.isNil()) {
    return std::nullopt;
  }
  return SeenError{std::string(CallMethod(error, "domain").text()), CallMethod(error, "code").asInteger(),
                   std::string(CallMethod(error, "localizedDescription").text())};
}

// What one call of an opener gave: the wrapper, the error variable afterwards, the raised
// exception.
struct Attempt {
  Value handle;
  Value error;
  std::optional<RaisedException> raised;
};

// Calls `opener` with `argument`; a URL opener gets `error` as its variable.
Attempt Open(const Opener& opener, const Value& argument, Value error = Value()) {
  Attempt attempt;
  attempt.error = std::move(error);
  attempt.raised = RaisedBy([&] {
    attempt.handle = opener.byURL ? CallShared("NSFileHandleQVX", opener.method, {argument, Value::ByRef(attempt.error)})
                                  : CallShared("NSFileHandleQVX", opener.method, {argument});
  });
  return attempt;
}

// The NSExceptionQVX of a URL opener's message sent with a nil URL.
RaisedException NilURLException(Mode mode) {
  const std::string reason = "*** +[NSFileHandle " + URLSelector(mode) + "]: nil URL argument";
  return {"NSExceptionQVX", "A Cocoa NSInvalidArgumentException was not handled: " + reason,
          "NSInvalidArgumentException", reason};
}

// The error Cocoa reports when the open fails with the POSIX error behind `reason`.
SeenError CocoaFileError(RBInteger code, const std::string& name, const std::string& reason) {
  return {"NSCocoaErrorDomain", code, "The file “" + name + "” couldn’t be opened because " + reason + "."};
}

std::string FileContents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A death test's child runs its test again from the start; it works in the folder its parent
// names here, which the parent removes.
constexpr const char* kParentFolderVariable = "FILE_OPENING_PARENT_FOLDER";

class FileOpening : public LoadedFamilyScenario {
 protected:
  void SetUp() override {
    LoadedFamilyScenario::SetUp();
    if (const char* parentFolder = std::getenv(kParentFolderVariable)) {
      folder_ = parentFolder;
      return;
    }
    scratch_.emplace();
    folder_ = scratch_->path();
  }

  std::string Path(const std::string& name) const { return folder_ + "/" + name; }
  std::string Create(const std::string& name, std::string_view contents, mode_t mode = 0644) const {
    const std::string path = Path(name);
    std::ofstream(path, std::ios::binary) << contents;
    chmod(path.c_str(), mode);
    return path;
  }

  // None in a death test's child, which ends by _exit and so would leave its own behind.
  std::optional<ScratchFolder> scratch_;
  std::string folder_;
};

TEST_F(FileOpening, EveryReadingOpenerReadsTheSameBytesFromAFileWhoseNameNeedsEscaping) {
  const std::string path = Create("caf\xC3\xA9 notes.txt", "read me\n");
  // One folder item reaches Cocoa as a path and as a file URL.
  const Value item = NewFolderItem(path);
  for (const char* method : {"fileHandleForReadingAtPath", "fileHandleForReadingAtFile",
                             "fileHandleForReadingFromURL", "fileHandleForReadingFromFile"}) {
    SCOPED_TRACE(method);
    const Opener& opener = OpenerNamed(method);
    Attempt opened = Open(opener, opener.form == Form::FolderItem ? item : ArgumentFor(opener, path));
    EXPECT_EQ(opened.raised, std::nullopt);
    EXPECT_EQ(ErrorOf(opened.error), std::nullopt);
    ASSERT_FALSE(opened.handle.isNil());
    EXPECT_EQ(BytesOf(CallMethod(opened.handle, "readDataToEndOfFile")), "read me\n");
  }
}

TEST_F(FileOpening, AFileWrittenThroughAWritingOpenerIsReadBackThroughAnUpdatingOne) {
  // Each writing opener and the updating opener that names the file the same way.
  const std::pair<const char*, const char*> cases[] = {
      {"fileHandleForWritingAtPath", "fileHandleForUpdatingAtPath"},
      {"fileHandleForWritingAtFile", "fileHandleForUpdatingAtFile"},
      {"fileHandleForWritingToURL", "fileHandleForUpdatingURL"},
      {"fileHandleForWritingToFile", "fileHandleForUpdatingFile"},
  };
  for (const auto& [writing, updating] : cases) {
    SCOPED_TRACE(writing);
    const std::string path = Create("written.txt", "0123456789");
    {
      Attempt writer = Open(OpenerNamed(writing), ArgumentFor(OpenerNamed(writing), path));
      ASSERT_FALSE(writer.handle.isNil());
      // Opening neither truncates nor appends.
      CallMethod(writer.handle, "writeData", {Value::Text("abc")});
      EXPECT_EQ(CallMethod(writer.handle, "offsetInFile").asUInt64(), 3u);
    }
    EXPECT_EQ(FileContents(path), "abc3456789");
    Attempt updater = Open(OpenerNamed(updating), ArgumentFor(OpenerNamed(updating), path));
    ASSERT_FALSE(updater.handle.isNil());
    EXPECT_EQ(ErrorOf(updater.error), std::nullopt);
    EXPECT_EQ(BytesOf(CallMethod(updater.handle, "readDataOfLength", {Value::Integer(4)})), "abc3");
    CallMethod(updater.handle, "writeData", {Value::Text("XY")});
    CallMethod(updater.handle, "seekToFileOffset", {Value::UInt64(0)});
    EXPECT_EQ(BytesOf(CallMethod(updater.handle, "readDataToEndOfFile")), "abc3XY6789");
    EXPECT_EQ(FileContents(path), "abc3XY6789");
  }
}

TEST_F(FileOpening, URLTextOpensWithTheSpaceEscapedAndRaisesWithAPlainSpaceLeavingTheErrorNull) {
  const std::string path = Create("with space.txt", "spaced");
  for (const char* method : {"fileHandleForReadingFromURL", "fileHandleForWritingToURL", "fileHandleForUpdatingURL"}) {
    SCOPED_TRACE(method);
    const Opener& opener = OpenerNamed(method);
    Attempt escaped = Open(opener, Value::Text("file://" + folder_ + "/with%20space.txt"));
    EXPECT_EQ(escaped.raised, std::nullopt);
    EXPECT_FALSE(escaped.handle.isNil());
    EXPECT_EQ(ErrorOf(escaped.error), std::nullopt);

    Attempt plain = Open(opener, Value::Text("file://" + path));
    EXPECT_EQ(plain.raised, NilURLException(opener.mode));
    EXPECT_TRUE(plain.handle.isNil());
    EXPECT_TRUE(plain.error.isNil());
  }
}

TEST_F(FileOpening, AURLOpenerGivesBackTheErrorItsVariableStillHoldsWhateverFollows) {
  const std::string readable = Create("notes.txt", "notes");
  const Opener& opener = OpenerNamed("fileHandleForReadingFromURL");
  const Value earlier = Open(opener, ArgumentFor(opener, Path("missing.txt"))).error;
  ASSERT_FALSE(earlier.isNil());
  struct Case {
    const char* what;
    std::string url;
    bool opens;
    bool reportsError;
  };
  const Case cases[] = {
      {"opens", FileURL(readable), true, false},
      {"fails", FileURL(Path("missing.txt")), false, true},
      {"raises", "file://" + folder_ + "/not escaped.txt", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(dare::host::LockCount(earlier.asObject()), 1);
    Attempt attempt = Open(opener, Value::Text(c.url), earlier);
    // The variable's lock on the earlier error is back, even when the message raised.
    EXPECT_EQ(dare::host::LockCount(earlier.asObject()), 1);
    EXPECT_EQ(attempt.raised.has_value(), !c.opens && !c.reportsError);
    EXPECT_EQ(attempt.handle.isNil(), !c.opens);
    EXPECT_EQ(!attempt.error.isNil(), c.reportsError);
    if (!attempt.error.isNil()) {
      EXPECT_NE(attempt.error.asObject(), earlier.asObject());
    }
  }
}

TEST_F(FileOpening, AMissingFileGivesNullAndCocoasErrorWrappedAfreshOnceTheFirstWrapperIsGone) {
  for (const Opener& opener : kOpeners) {
    SCOPED_TRACE(opener.method);
    const Value argument = ArgumentFor(opener, Path("missing.txt"));
    const CFIndex recorded = CFDictionaryGetCount(SharedMap());
    Attempt first = Open(opener, argument);
    EXPECT_EQ(first.raised, std::nullopt);
    EXPECT_TRUE(first.handle.isNil());
    if (!opener.byURL) {
      continue;
    }
    const SeenError expected = opener.mode == Mode::Reading
                                   ? CocoaFileError(260, "missing.txt", "there is no such file")
                                   : SeenError{"NSCocoaErrorDomain", 4, "The file “missing.txt” doesn’t exist."};
    EXPECT_EQ(ErrorOf(first.error), expected);
    EXPECT_EQ(RecordedWrapper(HandleOf(first.error)), first.error.asObject());
    EXPECT_EQ(CFDictionaryGetCount(SharedMap()), recorded + 1);
    // The sibling's destructor removes the entry, so the next NSError, at whatever address,
    // gets a wrapper of its own.
    first.error = Value();
    EXPECT_EQ(CFDictionaryGetCount(SharedMap()), recorded);
    Attempt second = Open(opener, argument);
    EXPECT_EQ(ErrorOf(second.error), expected);
    EXPECT_EQ(RecordedWrapper(HandleOf(second.error)), second.error.asObject());
    EXPECT_EQ(dare::host::LockCount(second.error.asObject()), 1);
  }
}

// A folder opens for reading only (reads from it then raise, as Foundation's tests show): which
// openers give a handle shows the mode each one forwards.
TEST_F(FileOpening, AFolderOpensOnlyThroughTheReadingOpeners) {
  for (const Opener& opener : kOpeners) {
    SCOPED_TRACE(opener.method);
    Attempt attempt = Open(opener, ArgumentFor(opener, folder_));
    EXPECT_EQ(attempt.raised, std::nullopt);
    if (opener.mode == Mode::Reading) {
      EXPECT_FALSE(attempt.handle.isNil());
      EXPECT_EQ(ErrorOf(attempt.error), std::nullopt);
      continue;
    }
    EXPECT_TRUE(attempt.handle.isNil());
    if (opener.byURL) {
      const std::string name = folder_.substr(folder_.rfind('/') + 1);
      EXPECT_EQ(ErrorOf(attempt.error),
                (SeenError{"NSCocoaErrorDomain", 512, "The file “" + name + "” couldn’t be opened: Is a directory."}));
    }
  }
}

TEST_F(FileOpening, ArgumentsThatDoNotConvertReachCocoaAsNil) {
  // A file whose name is not UTF-8 exists, and still no path or URL text reaches it.
  Create("\xFF\xFE", "unreachable");
  struct Case {
    const char* what;
    Value argument;
    Form form;
  };
  const Case cases[] = {
      {"a null string", Value(), Form::PathText},
      {"a null folder item", Value(), Form::FolderItem},
      {"bytes that are not UTF-8", Value::Text(Path("\xFF\xFE")), Form::PathText},
      {"URL text with bytes that are not UTF-8", Value::Text("file://" + Path("\xFF\xFE")), Form::URLText},
  };
  for (const Case& c : cases) {
    for (const Opener& opener : kOpeners) {
      if ((opener.form == Form::FolderItem) != (c.form == Form::FolderItem)) {
        continue;
      }
      SCOPED_TRACE(std::string(c.what) + " to " + opener.method);
      Attempt attempt = Open(opener, c.argument);
      EXPECT_TRUE(attempt.handle.isNil());
      EXPECT_TRUE(attempt.error.isNil());
      EXPECT_EQ(attempt.raised, opener.byURL ? std::optional(NilURLException(opener.mode)) : std::nullopt);
    }
  }
}

TEST_F(FileOpening, APathOrURLKeepsItsZeroByteAndOpensNothingThatItsStartNames) {
  const std::string target = Create("target", "keep me");
  // Cut at the zero, it names the file; Foundation's tests hold the other places of a zero byte.
  const std::string path = target + std::string(1, '\0') + ".png";
  const std::string url = "file://" + target + "%00.png";
  for (const Opener& opener : kOpeners) {
    if (opener.form == Form::FolderItem) {
      continue;
    }
    SCOPED_TRACE(opener.method);
    Attempt attempt = Open(opener, Value::Text(opener.byURL ? url : path));
    EXPECT_EQ(attempt.raised, std::nullopt);
    EXPECT_TRUE(attempt.handle.isNil());
    EXPECT_EQ(ErrorOf(attempt.error),
              opener.byURL ? std::optional(SeenError{"NSCocoaErrorDomain", opener.mode == Mode::Reading ? 258 : 514,
                                                     "The file “" + url +
                                                         "” couldn’t be opened because its name is not valid."})
                           : std::nullopt);
  }
  EXPECT_EQ(FileContents(target), "keep me");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder_), std::filesystem::directory_iterator()), 1);
}

// What differs from the refusal expected of each opener on an unreadable file, one line each;
// empty when every opener refused as it should and a readable file beside it opened.
std::string RefusalsAsThisUser(const std::string& unreadable, const std::string& readable) {
  std::ostringstream differences;
  for (const Opener& opener : kOpeners) {
    Attempt refused = Open(opener, ArgumentFor(opener, unreadable));
    const std::string folder = std::filesystem::path(unreadable).parent_path().filename();
    const std::optional<SeenError> expected =
        !opener.byURL ? std::nullopt
        : opener.mode == Mode::Reading
            ? std::optional(CocoaFileError(257, "secret.txt", "you don’t have permission to view it"))
            : std::optional(SeenError{"NSCocoaErrorDomain", 513,
                                      "You don’t have permission to save the file “secret.txt” in the folder “" +
                                          folder + "”."});
    if (!refused.handle.isNil() || refused.raised || ErrorOf(refused.error) != expected) {
      differences << opener.method << ": " << (refused.handle.isNil() ? "null" : "opened") << ", error "
                  << (refused.error.isNil() ? "null" : testing::PrintToString(*ErrorOf(refused.error))) << "\n";
    }
    if (Open(opener, ArgumentFor(opener, readable)).handle.isNil()) {
      differences << opener.method << " refused the readable file\n";
    }
  }
  return differences.str();
}

TEST_F(FileOpening, AFileWithoutPermissionIsRefusedByEveryOpenerAsAnotherUser) {
  constexpr uid_t kNobody = 65534;
  // The dropped user may enter the folder and open the file beside: the refusal is the file's.
  chmod(folder_.c_str(), 0755);
  const std::string unreadable = Create("secret.txt", "secret", 0);
  const std::string readable = Create("public.txt", "public", 0666);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  setenv(kParentFolderVariable, folder_.c_str(), 1);
  EXPECT_EXIT(
      {
        if (geteuid() == 0 && setuid(kNobody) != 0) {
          std::perror("setuid");
          _exit(2);
        }
        const std::string differences = RefusalsAsThisUser(unreadable, readable);
        std::fputs(differences.c_str(), stderr);
        std::fflush(stderr);
        _exit(differences.empty() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "^$");
  unsetenv(kParentFolderVariable);
}

}  // namespace
