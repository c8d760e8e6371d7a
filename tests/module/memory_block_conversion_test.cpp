// Bytes between host memory blocks and NSData, both ways: copies, the empty and null cases, and
// a host that gives no block, a block without bytes or a negative size.
#include "ModuleScenario.h"
#include "NamedCase.h"
#include "family/MemoryBlockConversion.h"

#include <DareHostTesting.h>
#include <Foundation/NSData.h>
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace {

using dare::host::EntryCallCount;
using dare::host::Value;

// The bytes of a block that the caller owned, which is given back; nothing for null.
std::optional<std::string> TakeBytes(REALmemoryBlockStruct* block) {
  // Null stays apart from an empty string here, so a case can expect nullopt for "no block" and
  // would fail on a block of no bytes.
  if (block == nullptr) {
    return std::nullopt;
  }
  // From here the Value holds the caller's reference and gives it back when the function returns.
  // The bytes are only a view into the block, so the string has to be built while the Value still
  // lives.
  Value owned = Value::AdoptObject(block);
  auto bytes = dare::host::MemoryBlockBytes(owned);
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The length is passed along with the pointer, so a zero byte inside the data doesn't end the
// string early.
std::string BytesOf(NSData* data) { return std::string(static_cast<const char*>(data->bytes()), data->length()); }

// The data comes back autoreleased, so the tests call this inside InPool.
NSData* DataOf(std::string_view bytes) { return NSData::dataWithBytes_length(bytes.data(), bytes.size()); }

// The host allocates exactly as many bytes as the memcpy then writes through the block's view.
Value BlockOf(std::string_view bytes) {
  Value block = dare::host::NewMemoryBlock(static_cast<RBInteger>(bytes.size()));
  std::memcpy(dare::host::MemoryBlockBytes(block).data(), bytes.data(), bytes.size());
  return block;
}

// Lends the pointer without a reference of its own: the Value must stay alive for as long as the
// result is used.
REALmemoryBlockStruct* AsBlock(const Value& block) { return static_cast<REALmemoryBlockStruct*>(block.asObject()); }

// Replacements for host entries. Each takes the parameters of the entry it is put in place of.
REALmemoryBlockStruct* NoBlock(RBInteger) { return nullptr; }
void* NoBytes(REALmemoryBlockStruct*) { return nullptr; }
RBInteger NegativeSize(REALmemoryBlockStruct*) { return -1; }

// The explicit 7 is needed: a length taken from the literal would stop at the zero after "by" and
// give 2. The zero and the 0xff show that the conversions copy bytes and not text.
constexpr std::string_view kBytes("by\0tes\xff", 7);

class MemoryBlockConversion : public ModuleScenario {};

struct BuildCase : NamedCase {
  bool nullBytes;
  RBInteger length;
  std::optional<std::string> expected;
  // Zero where the arguments alone rule out a block, so the host must not be asked for one.
  uint64_t expectedBlocksAsked;
};

class BuildMemoryblock : public ModuleScenario, public testing::WithParamInterface<BuildCase> {};

}  // namespace

TEST_P(BuildMemoryblock, CopiesExactlyTheLengthOrGivesNull) {
  const BuildCase& build = GetParam();
  // The length of a case may not go beyond the 7 bytes of kBytes, since the copy reads that many
  // from this pointer.
  const char* bytes = build.nullBytes ? nullptr : kBytes.data();

  // TakeBytes runs after InPool has returned, so the block has to be valid outside the pool.
  EXPECT_EQ(TakeBytes(InPool([&] { return DAREBuildMemoryblock(bytes, build.length); })), build.expected);
  EXPECT_EQ(EntryCallCount("newMemoryBlock"), build.expectedBlocksAsked);
}

INSTANTIATE_TEST_SUITE_P(Ranges, BuildMemoryblock,
                         testing::Values(BuildCase{"AllBytes", false, 7, std::string(kBytes), 1},
                                         BuildCase{"FirstBytes", false, 3, std::string("by\0", 3), 1},
                                         BuildCase{"OneByte", false, 1, std::string("b"), 1},
                                         BuildCase{"ZeroLength", false, 0, std::nullopt, 0},
                                         BuildCase{"NegativeLength", false, -1, std::nullopt, 0},
                                         BuildCase{"NullBytes", true, 7, std::nullopt, 0}),
                         CaseName());

TEST_F(MemoryBlockConversion, AHostThatGivesNoBlockGivesNull) {
  dare::host::ReplaceEntry("newMemoryBlock", NoBlock);

  EXPECT_EQ(InPool([] { return DAREBuildMemoryblock(kBytes.data(), 7); }), nullptr);
  EXPECT_EQ(EntryCallCount("newMemoryBlock"), 1u);
  // No call here shows that the missing block is noticed before its bytes are asked for.
  EXPECT_EQ(EntryCallCount("memoryBlockGetPtr"), 0u);
}

TEST_F(MemoryBlockConversion, ABlockWithoutBytesIsGivenBackOnceAndGivesNull) {
  dare::host::ReplaceEntry("memoryBlockGetPtr", NoBytes);

  EXPECT_EQ(InPool([] { return DAREBuildMemoryblock(kBytes.data(), 7); }), nullptr);
  EXPECT_EQ(EntryCallCount("newMemoryBlock"), 1u);
  // The block was made but can't be filled, so its one reference must go back: no call would leak
  // it, and two would release it twice.
  EXPECT_EQ(EntryCallCount("DAREUnlockObject"), 1u);
}

TEST_F(MemoryBlockConversion, NSDataRBCopiesTheBytesIntoABlockThatOutlivesTheData) {
  REALmemoryBlockStruct* block = nullptr;
  InPool([&] {
    NSData* data = DataOf(kBytes);
    block = NSDataRB(data);
    // A failed ASSERT leaves only the lambda. TakeBytes then gets null and answers nullopt, so the
    // last comparison fails as well instead of crashing.
    ASSERT_NE(block, nullptr);
    static_cast<char*>(block->bytes)[0] = 'B';
    // The block's first byte has just changed, so data that shared its storage would now begin
    // with 'B'.
    EXPECT_EQ(BytesOf(data), kBytes);
  });
  EXPECT_EQ(TakeBytes(block), "By" + std::string(kBytes.substr(2)));
}

TEST_F(MemoryBlockConversion, NSDataRBOfNilOrEmptyDataIsNullWithoutAskingForABlock) {
  InPool([] {
    EXPECT_EQ(NSDataRB(nullptr), nullptr);
    EXPECT_EQ(NSDataRB(NSData::data()), nullptr);
    EXPECT_EQ(NSDataRB(DataOf("")), nullptr);
  });
  EXPECT_EQ(EntryCallCount("newMemoryBlock"), 0u);
}

TEST_F(MemoryBlockConversion, NewNSDataCopiesTheBlocksBytes) {
  Value block = BlockOf(kBytes);
  InPool([&] {
    NSData* data = NewNSData(AsBlock(block));
    ASSERT_NE(data, nullptr);
    dare::host::MemoryBlockBytes(block)[0] = 'B';
    EXPECT_EQ(BytesOf(data), kBytes);
  });
  EXPECT_EQ(EntryCallCount("memoryBlockGetPtr"), 1u);
  EXPECT_EQ(EntryCallCount("memoryBlockGetSize"), 1u);
}

TEST_F(MemoryBlockConversion, NewNSDataOfAnEmptyBlockIsEmptyDataAndOfNullIsNil) {
  Value empty = dare::host::NewMemoryBlock(0);
  InPool([&] {
    NSData* data = NewNSData(AsBlock(empty));
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->length(), 0u);
    EXPECT_EQ(NewNSData(nullptr), nullptr);
  });
  // Two conversions but one call: the empty block is asked for its bytes, while null is answered
  // without the host.
  EXPECT_EQ(EntryCallCount("memoryBlockGetPtr"), 1u);
}

TEST_F(MemoryBlockConversion, NewNSDataOfABlockWhoseSizeTheHostReportsNegativeIsNil) {
  // The block really holds 7 bytes; only the size reported to the module is -1.
  dare::host::ReplaceEntry("memoryBlockGetSize", NegativeSize);
  Value block = BlockOf(kBytes);

  EXPECT_EQ(InPool([&] { return NewNSData(AsBlock(block)); }), nullptr);
  EXPECT_EQ(EntryCallCount("memoryBlockGetSize"), 1u);
}
