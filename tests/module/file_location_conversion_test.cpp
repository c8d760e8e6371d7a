// File locations from their host forms: folder items placed through the item itself, its folder
// and name, or the FSSpec, and URL text from host strings; on real files.
#include "ModuleScenario.h"
#include "Scratch.h"
#include "family/FileLocationConversion.h"

#include <Carbon/Carbon.h>
#include <DareHostTesting.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

using dare::host::EntryCallCount;
using dare::host::Value;

// These names select the entries to count, replace and hide, so they must match the host's own
// spelling.
constexpr const char* kFSRefEntry = "REALFSRefFromFolderItem";
constexpr const char* kFSSpecEntry = "REALFSSpecFromFolderItem";

// The UTF-8 text of a string; nothing for nil.
std::optional<std::string> TextOf(NSString* string) {
  if (string == nullptr) {
    return std::nullopt;
  }
  // Copies the characters out, so the result can leave an InPool block after the string itself is
  // gone.
  return std::string(string->UTF8String());
}

// The text of a URL that the caller owned, which is released; nothing for null.
std::optional<std::string> TakeURLText(CFURLRef url) {
  if (url == nullptr) {
    return std::nullopt;
  }
  // A count of 1 means that the caller holds the sole reference; an extra retain in the conversion
  // would show up here.
  EXPECT_EQ(CFGetRetainCount(url), 1);
  // CFURL and NSURL are toll-free bridged, so the URL answers absoluteString directly. The text is
  // copied before the release below.
  std::optional<std::string> text = TextOf(url->absoluteString());
  CFRelease(url);
  return text;
}

// The calls each folder-item entry received while `call` ran.
struct EntryCalls {
  uint64_t fsRef = 0;
  uint64_t fsSpec = 0;
  // Equality and the printer below let EXPECT_EQ compare both counts at once and show them on
  // failure.
  bool operator==(const EntryCalls&) const = default;
};
std::ostream& operator<<(std::ostream& out, const EntryCalls& calls) {
  return out << "{FSRef " << calls.fsRef << ", FSSpec " << calls.fsSpec << "}";
}
template <class Call>
EntryCalls CallsDuring(Call&& call) {
  // The host's counters keep running, so the result is a difference: calls made earlier in the
  // test don't matter, while anything run inside `call` counts, including making the item.
  const EntryCalls before{EntryCallCount(kFSRefEntry), EntryCallCount(kFSSpecEntry)};
  call();
  return {EntryCallCount(kFSRefEntry) - before.fsRef, EntryCallCount(kFSSpecEntry) - before.fsSpec};
}

class FileLocationConversion : public ModuleScenario {
 protected:
  void SetUp() override {
    // These two files exist before any test body runs; the names that start with "missing" are
    // deliberately not created.
    Create("notes.txt");
    Create("with space.txt");
    ModuleScenario::SetUp();
  }
  void TearDown() override {
    // The host values are dropped while the scenario is still up, before the base class tears it
    // down.
    items_.clear();
    ModuleScenario::TearDown();
  }

  void Create(const std::string& name) { scratch_.write(name, ""); }
  std::string Path(const std::string& name) const { return scratch_.pathOf(name); }
  // The name must already be percent-escaped. The folder goes in as it is, so the scratch path may
  // not hold characters that need escaping.
  std::string URLText(const std::string& escapedName) const { return "file://" + folder_ + "/" + escapedName; }

  // Returns a borrowed pointer. The value in items_ keeps the object alive until TearDown, so
  // callers don't release it.
  REALfolderItemStruct* Item(const std::string& path) {
    items_.push_back(dare::host::NewFolderItem(path));
    return static_cast<REALfolderItemStruct*>(items_.back().asObject());
  }
  // Borrowed in the same way as the pointer from Item.
  REALstringStruct* HostString(const std::string& text) {
    items_.push_back(Value::Text(text));
    return items_.back().asString();
  }

  // Must stay declared ahead of folder_, whose initializer reads it: members are initialized in
  // order of declaration.
  const ScratchFolder scratch_;
  const std::string folder_ = scratch_.path();
  std::vector<Value> items_;
};

TEST_F(FileLocationConversion, AnExistingFileIsPlacedThroughTheItemItselfWithOneCall) {
  std::optional<std::string> url;
  EXPECT_EQ(CallsDuring([&] { url = TakeURLText(MakeCFURLfromFolderItem(Item(Path("notes.txt")))); }),
            (EntryCalls{1, 0}));
  EXPECT_EQ(url, URLText("notes.txt"));
  // The folder is given without a trailing slash, and its URL gains one.
  EXPECT_EQ(TakeURLText(MakeCFURLfromFolderItem(Item(folder_))), "file://" + folder_ + "/");
}

// Names of files that do not exist, and the name that ends each one's URL and each one's path.
struct MissingName {
  const char* name;
  const char* inURL;
  const char* inPath;
};
const MissingName kMissingNames[] = {
    {"missing.txt", "missing.txt", "missing.txt"},
    {"missing space.txt", "missing%20space.txt", "missing space.txt"},
    // U+00E9 goes in as U+0065 U+0301.
    {"caf\xC3\xA9.txt", "cafe%CC%81.txt", "cafe\xCC\x81.txt"},
    {"100%.txt", "100%25.txt", "100%.txt"},
};

TEST_F(FileLocationConversion, AMissingFileIsItsFolderWithTheDecomposedNameAppended) {
  for (const MissingName& missing : kMissingNames) {
    SCOPED_TRACE(missing.name);
    std::optional<std::string> url;
    EXPECT_EQ(CallsDuring([&] { url = TakeURLText(MakeCFURLfromFolderItem(Item(Path(missing.name)))); }),
              (EntryCalls{2, 0}));
    EXPECT_EQ(url, URLText(missing.inURL));
  }
}

TEST_F(FileLocationConversion, NothingPlacesAnItemInAMissingFolder) {
  // With the parent missing too, both FSRef calls fail, and the FSSpec is tried once before the
  // result is null.
  EXPECT_EQ(CallsDuring([&] { EXPECT_EQ(MakeCFURLfromFolderItem(Item(Path("missing/notes.txt"))), nullptr); }),
            (EntryCalls{2, 1}));
}

// Answers true with its FSRef on the item's folder but leaves the name as it found it; false
// without a name buffer.
RBBoolean FolderWithoutName(REALfolderItemStruct* item, void* fsRef, void* name) {
  // A null buffer marks the request for the item itself. Refusing it pushes the conversion on to
  // its folder-and-name request even for a file that exists.
  if (name == nullptr) {
    return false;
  }
  // The parent is used because FSPathMakeRef needs a path that exists, and the scratch folder does
  // even when the file doesn't.
  const std::string folder = std::filesystem::path(item->path).parent_path().string();
  return FSPathMakeRef(reinterpret_cast<const UInt8*>(folder.c_str()), static_cast<FSRef*>(fsRef), nullptr) == noErr;
}

TEST_F(FileLocationConversion, AFolderWithAnEmptyNameFallsBackOnTheFileSpecification) {
  dare::host::ReplaceEntry<dare_entry::REALFSRefFromFolderItem>(kFSRefEntry, &FolderWithoutName);
  std::optional<std::string> url;
  // Calls to the replacement are still counted: one refused, one answered without a name, then a
  // single FSSpec call that places the file.
  EXPECT_EQ(CallsDuring([&] { url = TakeURLText(MakeCFURLfromFolderItem(Item(Path("notes.txt")))); }),
            (EntryCalls{2, 1}));
  EXPECT_EQ(url, URLText("notes.txt"));
  // The FSSpec of a missing file makes no FSRef.
  EXPECT_EQ(TakeURLText(MakeCFURLfromFolderItem(Item(Path("missing.txt")))), std::nullopt);
}

TEST_F(FileLocationConversion, AHostWithoutTheEntriesPlacesNothing) {
  // Both must be hidden, since either one could place this existing file by itself.
  dare::host::HideEntry(kFSRefEntry);
  dare::host::HideEntry(kFSSpecEntry);
  EXPECT_EQ(MakeCFURLfromFolderItem(Item(Path("notes.txt"))), nullptr);
  EXPECT_EQ(InPool([&] { return NewNSURLfile(Item(Path("notes.txt"))); }), nullptr);
  EXPECT_EQ(InPool([&] { return NewNSStringPath(Item(Path("notes.txt"))); }), nullptr);
}

TEST_F(FileLocationConversion, PathsOfFolderItemsKeepTheirCharactersUnescaped) {
  EXPECT_EQ(InPool([&] { return TextOf(NewNSStringPath(Item(Path("with space.txt")))); }), Path("with space.txt"));
  for (const MissingName& missing : kMissingNames) {
    SCOPED_TRACE(missing.name);
    EXPECT_EQ(InPool([&] { return TextOf(NewNSStringPath(Item(Path(missing.name)))); }), Path(missing.inPath));
  }
  // A folder's path has no trailing slash.
  EXPECT_EQ(InPool([&] { return TextOf(NewNSStringPath(Item(folder_ + "/"))); }), folder_);
  EXPECT_EQ(InPool([&] { return TextOf(NewNSURLfile(Item(Path("with space.txt")))->absoluteString()); }),
            URLText("with%20space.txt"));
}

TEST_F(FileLocationConversion, HostStringsAreTakenAsURLText) {
  struct Case {
    std::string text;
    std::optional<std::string> path;  // nothing: no URL
  };
  // Raw spaces rule out a URL, with or without a scheme, and so does "%2.", where the dot stands
  // in place of a second hex digit.
  const Case cases[] = {
      {URLText("with%20space.txt"), Path("with space.txt")},
      {URLText("cafe%CC%81.txt"), Path("cafe\xCC\x81.txt")},
      {Path("with space.txt"), std::nullopt},
      {URLText("with space.txt"), std::nullopt},
      {URLText("bad%2.txt"), std::nullopt},
      // Text without a scheme is a relative reference, its path as written.
      {"notes.txt", "notes.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    NSURL* converted = nullptr;
    std::optional<std::string> path = InPool([&]() -> std::optional<std::string> {
      converted = NewNSURL(HostString(c.text));
      // Returns before the URL is used, so a refused text gives nullopt, which is what its case
      // expects.
      if (converted == nullptr) {
        return std::nullopt;
      }
      // The URL keeps the text exactly as given, while path() below decodes it, turning %20 back
      // into a space.
      EXPECT_EQ(TextOf(converted->absoluteString()), c.text);
      return TextOf(converted->path());
    });
    EXPECT_EQ(path, c.path);
    // The Core Foundation variant must accept and refuse the same texts, but its result is owned
    // by the caller, so TakeURLText releases it.
    EXPECT_EQ(TakeURLText(RBString2CFURL(HostString(c.text))), c.path ? std::optional(c.text) : std::nullopt);
  }
}

TEST_F(FileLocationConversion, NullIsNilAndCallsNothing) {
  // Taken before the null calls and compared after them: an unchanged count shows that a null
  // string is turned away before the host is asked for its text.
  const uint64_t cfStringCalls = EntryCallCount("DAREGetStringCFString");
  EXPECT_EQ(CallsDuring([] {
              EXPECT_EQ(MakeCFURLfromFolderItem(nullptr), nullptr);
              EXPECT_EQ(NewNSURLfile(nullptr), nullptr);
              EXPECT_EQ(NewNSStringPath(nullptr), nullptr);
              EXPECT_EQ(RBString2CFURL(nullptr), nullptr);
              EXPECT_EQ(NewNSURL(nullptr), nullptr);
            }),
            (EntryCalls{0, 0}));
  EXPECT_EQ(EntryCallCount("DAREGetStringCFString"), cfStringCalls);
}

}  // namespace
