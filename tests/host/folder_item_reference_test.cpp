// Folder items placed as Carbon file references: the item itself, its folder and name, and the
// older FSSpec, on real files and folders; and the paths that make no folder item.
#include "HostScenario.h"
#include "Scratch.h"

#include <Carbon/Carbon.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

using namespace dare::host;

namespace {

// The path an FSRef refers to, or nothing when it refers to nothing that is there.
std::optional<std::string> PathOf(const FSRef& ref) {
  // FSRefMakePath writes a path ending in a zero byte, so the string can be built from the pointer
  // alone.
  UInt8 path[4096];
  if (FSRefMakePath(&ref, path, sizeof path) != noErr) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(path));
}

// The name has a length and no terminator, so the length bounds the copy. It counts UTF-16 units,
// not bytes.
std::u16string UnitsOf(const HFSUniStr255& name) { return std::u16string(name.unicode, name.unicode + name.length); }

// Each test makes items through Item, passes them to one of the two entries, and turns the
// reference it gets back into a path with PathOf, so that results are compared as plain strings.
class FolderItemReferences : public HostScenario {
 protected:
  void SetUp() override {
    HostScenario::SetUp();
    file_ = scratch_.write("notes.txt", "");
  }
  void TearDown() override {
    // The items are released before the base class tears the scenario down, so none is still held
    // at that point.
    items_.clear();
    HostScenario::TearDown();
  }

  // The item for `path`, as the entries see it; the Value keeps it alive.
  REALfolderItemStruct* Item(const std::string& path) {
    items_.push_back(NewFolderItem(path));
    // The pointer is borrowed from the Value in items_ and is good until TearDown clears the list.
    return static_cast<REALfolderItemStruct*>(items_.back().asObject());
  }

  dare_entry::REALFSRefFromFolderItem* fsRefFromItem =
      Entry<dare_entry::REALFSRefFromFolderItem>("REALFSRefFromFolderItem");
  // The argument order is the reverse of the other entry: here the record to fill comes first and
  // the item second.
  dare_entry::REALFSSpecFromFolderItem* fsSpecFromItem =
      Entry<dare_entry::REALFSSpecFromFolderItem>("REALFSSpecFromFolderItem");
  // Has to stand before folder_, whose initialiser reads the path; members are initialised in the
  // order of their declaration.
  const ScratchFolder scratch_;
  const std::string folder_ = scratch_.path();
  std::string file_;
  std::vector<Value> items_;
};

TEST_F(FolderItemReferences, TheItemItselfIsPlacedOnlyWhenItExists) {
  struct Case {
    std::string path;
    // No value means that the entry has to answer false.
    std::optional<std::string> placed;
  };
  const Case cases[] = {
      {file_, file_},
      {folder_, folder_},
      {folder_ + "/", folder_},
      {"/", "/"},
      {folder_ + "/missing.txt", std::nullopt},
      {folder_ + "/missing/notes.txt", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    FSRef ref{};
    // A null third argument asks for the item itself, so the item has to exist. The trailing slash
    // of one row does not appear in the path that comes back.
    const bool answered = fsRefFromItem(Item(c.path), &ref, nullptr);
    EXPECT_EQ(answered, c.placed.has_value());
    if (answered) {
      EXPECT_EQ(PathOf(ref), c.placed);
    }
  }
}

TEST_F(FolderItemReferences, WithANameBufferTheFolderAndTheNameAsUTF16AreGivenWhenTheFolderExists) {
  struct Case {
    std::string path;
    std::optional<std::string> folder;  // nothing: the entry answers false
    std::u16string name;
  };
  // 255 units is the most an HFSUniStr255 can hold. The row with one more "n" has to be refused,
  // not cut short.
  const std::string longest(255, 'n');
  // Splits at the last slash: for /a/b the parent is /a and the name is b.
  const std::string parent = folder_.substr(0, folder_.rfind('/'));
  const std::string folderName = folder_.substr(folder_.rfind('/') + 1);
  // Lengths are in UTF-16 units: the two bytes C3 A9 become one unit, and the four bytes of
  // U+1F4C1 become a surrogate pair. The byte FF cannot occur in UTF-8, so that name is refused.
  // The last rows have no usable folder: it is missing, it is a file, or the path is the root,
  // which has no parent.
  const Case cases[] = {
      {file_, folder_, u"notes.txt"},
      {folder_ + "/missing.txt", folder_, u"missing.txt"},
      {folder_ + "/with space.txt", folder_, u"with space.txt"},
      // The host gives the name as the path holds it; the module decomposes it.
      {folder_ + "/caf\xC3\xA9.txt", folder_, u"caf\u00E9.txt"},
      {folder_ + "/\xF0\x9F\x93\x81", folder_, u"\U0001F4C1"},
      {folder_ + "/", parent, std::u16string(folderName.begin(), folderName.end())},
      {"/tmp", "/", u"tmp"},
      {folder_ + "/" + longest, folder_, std::u16string(longest.begin(), longest.end())},
      {folder_ + "/" + longest + "n", std::nullopt, u""},
      {folder_ + "/bad\xFF", std::nullopt, u""},
      {folder_ + "/missing/notes.txt", std::nullopt, u""},
      {file_ + "/inside", std::nullopt, u""},
      {"/", std::nullopt, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    FSRef ref{};
    HFSUniStr255 name{};
    // Passing a name buffer changes the question: now the folder has to exist, while the item
    // itself may be missing.
    const bool answered = fsRefFromItem(Item(c.path), &ref, &name);
    EXPECT_EQ(answered, c.folder.has_value());
    if (answered) {
      EXPECT_EQ(PathOf(ref), c.folder);
      EXPECT_EQ(UnitsOf(name), c.name);
    }
  }
}

TEST_F(FolderItemReferences, TheFileSpecificationNamesTheItemInItsFolderWhenTheFolderExists) {
  struct Case {
    std::string path;
    bool answered;
    OSErr made;  // what FSpMakeFSRef then gives
  };
  // A name in an FSSpec holds at most 63 bytes, so 64 are refused. A missing file in an existing
  // folder still gets a specification, and only FSpMakeFSRef then reports fnfErr. Where the entry
  // answers false, the last column is not used.
  const Case cases[] = {
      {file_, true, noErr},
      {folder_ + "/missing.txt", true, fnfErr},
      {folder_ + "/missing/notes.txt", false, 0},
      {folder_ + "/" + std::string(64, 'n'), false, 0},
      {"/", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    FSSpec fileSpec{};
    // A wrong answer ends the whole test here, not just this row.
    ASSERT_EQ(fsSpecFromItem(&fileSpec, Item(c.path)), c.answered);
    if (c.answered) {
      FSRef ref{};
      EXPECT_EQ(FSpMakeFSRef(&fileSpec, &ref), c.made);
      if (c.made == noErr) {
        EXPECT_EQ(PathOf(ref), c.path);
      }
    }
  }
}

TEST_F(FolderItemReferences, APathHoldingANulByteMakesNoItem) {
  // The lengths are given explicitly, because a string built from the literal alone would end
  // before its zero byte.
  for (const std::string& path : {std::string("x\0y", 3), file_ + std::string(1, '\0'), std::string(1, '\0')}) {
    SCOPED_TRACE(path.size());
    EXPECT_TRUE(NewFolderItem(path).isNil());
  }
}

TEST_F(FolderItemReferences, ARelativePathMakesNoItemOnceTheWorkingFolderIsGone) {
  // Remembered because the test moves the whole process into a folder that it then removes.
  const std::filesystem::path working = std::filesystem::current_path();
  const std::string gone = folder_ + "/gone";
  ASSERT_EQ(mkdir(gone.c_str(), 0755), 0);
  ASSERT_EQ(chdir(gone.c_str()), 0);
  ASSERT_EQ(rmdir(gone.c_str()), 0);
  // Both items are made while the working folder is gone. The relative path has nothing to be
  // joined to; the absolute one does not depend on it.
  const Value relative = NewFolderItem("notes.txt");
  const Value absolute = NewFolderItem(file_);
  // Restored before the two results are checked, so that later tests start from a folder that
  // exists.
  std::filesystem::current_path(working);
  EXPECT_TRUE(relative.isNil());
  EXPECT_EQ(FolderItemPath(absolute), file_);
}

TEST_F(FolderItemReferences, NullArgumentsAnswerFalse) {
  FSRef ref{};
  HFSUniStr255 name{};
  FSSpec fileSpec{};
  // One null argument at a time, with the others valid, so each answer is due to that argument
  // alone.
  EXPECT_FALSE(fsRefFromItem(nullptr, &ref, nullptr));
  EXPECT_FALSE(fsRefFromItem(nullptr, &ref, &name));
  EXPECT_FALSE(fsRefFromItem(Item(file_), nullptr, nullptr));
  EXPECT_FALSE(fsSpecFromItem(&fileSpec, nullptr));
  EXPECT_FALSE(fsSpecFromItem(nullptr, Item(file_)));
}

}  // namespace
