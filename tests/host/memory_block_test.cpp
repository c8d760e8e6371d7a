// Memory blocks and folder items: zero-filled, aligned bytes apart from the object; large
// blocks whose mappings are reused; paths made absolute.
#include "HostScenario.h"

#include <cstring>
#include <unistd.h>

using namespace dare::host;

namespace {

// The blocks are made, read and released through the entries a module would use. newBlock returns
// a block with a lock that the test gives back through unlock.
class MemoryBlocks : public HostScenario {
 protected:
  dare_entry::newMemoryBlock* newBlock = Entry<dare_entry::newMemoryBlock>("newMemoryBlock");
  dare_entry::memoryBlockGetPtr* pointer = Entry<dare_entry::memoryBlockGetPtr>("memoryBlockGetPtr");
  dare_entry::memoryBlockGetSize* size = Entry<dare_entry::memoryBlockGetSize>("memoryBlockGetSize");
  dare_entry::DAREUnlockObject* unlock = Entry<dare_entry::DAREUnlockObject>("DAREUnlockObject");
};

bool AllZero(const void* bytes, size_t length) {
  auto* b = static_cast<const unsigned char*>(bytes);
  // True for a length of 0, as the range is then empty.
  return std::all_of(b, b + length, [](unsigned char c) { return c == 0; });
}

// Addresses become integers for the remainder checks and for comparing positions; ordering
// pointers into unrelated objects has no specified result.
uintptr_t Address(const void* p) { return reinterpret_cast<uintptr_t>(p); }

TEST_F(MemoryBlocks, HoldZeroFilledAlignedBytesApartFromTheObject) {
  // Even a length of 0 has to give a block and a pointer that is not null.
  for (RBInteger length : {0, 1, 100, 256, 257, 4096, 300 * 1024, 3 * 1024 * 1024}) {
    SCOPED_TRACE(length);
    REALmemoryBlockStruct* block = newBlock(length);
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(IsA(block, "MemoryBlock"));
    EXPECT_EQ(size(block), length);
    void* bytes = pointer(block);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(bytes, block->bytes);
    EXPECT_EQ(Address(bytes) % 64, 0u);
    // The two ranges must not overlap: the bytes begin at or after the end of the object's
    // structure, or end at or before its start.
    EXPECT_TRUE(Address(bytes) >= Address(block) + sizeof(REALmemoryBlockStruct) ||
                Address(bytes) + static_cast<size_t>(length) <= Address(block));
    EXPECT_TRUE(AllZero(bytes, static_cast<size_t>(length)));
    // Fills the block before its release, so that a later block reusing the memory would fail the
    // zero check if it were not cleared.
    std::memset(bytes, 0xA5, static_cast<size_t>(length));
    unlock(block);
  }
  // A negative length gives no block, and the two queries accept null, answering null and 0.
  EXPECT_EQ(newBlock(-1), nullptr);
  EXPECT_EQ(pointer(nullptr), nullptr);
  EXPECT_EQ(size(nullptr), 0);
}

TEST_F(MemoryBlocks, LargeBlocksReuseTheMappingOfAFreedOneZeroFilledAgain) {
  const RBInteger large = 8 * 1024 * 1024;
  REALmemoryBlockStruct* first = newBlock(large);
  void* bytes = pointer(first);
  // The remainder of 0 means that a block of this size starts on a 2 MiB boundary.
  EXPECT_EQ(Address(bytes) % (2 * 1024 * 1024), 0u);
  std::memset(bytes, 0x5A, static_cast<size_t>(large));
  unlock(first);
  // The request is 4096 bytes smaller than the freed block and still gets the same address. The 5A
  // bytes written above must be gone.
  REALmemoryBlockStruct* second = newBlock(large - 4096);
  EXPECT_EQ(pointer(second), bytes);
  EXPECT_TRUE(AllZero(pointer(second), static_cast<size_t>(large - 4096)));
  // A much smaller block does not take the large mapping.
  REALmemoryBlockStruct* third = newBlock(300 * 1024);
  EXPECT_NE(pointer(third), bytes);
  unlock(third);
  unlock(second);
}

class FolderItems : public HostScenario {};

TEST_F(FolderItems, NameAnAbsolutePathWhetherOrNotItExists) {
  // With these arguments getcwd allocates the buffer itself, so the path is copied and the buffer
  // freed.
  char* cwd = getcwd(nullptr, 0);
  const std::string folder = cwd;
  std::free(cwd);
  Value relative = NewFolderItem("no such folder/file.txt");
  EXPECT_TRUE(IsA(relative.asObject(), "FolderItem"));
  EXPECT_EQ(FolderItemPath(relative), folder + "/no such folder/file.txt");
  EXPECT_EQ(std::string(static_cast<REALfolderItemStruct*>(relative.asObject())->path), FolderItemPath(relative));
  EXPECT_EQ(FolderItemPath(NewFolderItem("/tmp/x")), "/tmp/x");
  EXPECT_EQ(FolderItemPath(NewFolderItem("")), folder);
  // A value that is no folder item gives an empty path instead of an error.
  EXPECT_EQ(FolderItemPath(NewMemoryBlock(1)), "");
  auto item = static_cast<REALfolderItemStruct*>(relative.asObject());
  // Only has to be an address that is not null. The entries answer false because the folder of the
  // item does not exist, not because an argument is missing.
  char buffer[512] = {};
  EXPECT_FALSE(Entry<dare_entry::REALFSRefFromFolderItem>("REALFSRefFromFolderItem")(item, buffer, nullptr));
  EXPECT_FALSE(Entry<dare_entry::REALFSSpecFromFolderItem>("REALFSSpecFromFolderItem")(buffer, item));
}

}  // namespace
