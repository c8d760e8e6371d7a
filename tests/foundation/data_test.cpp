/*
 * Checks data objects from creation to growth: bytes are copied in, empty data has no buffer,
 * lengthening fills with zeros and equality goes by content. Where a buffer lies is judged from
 * outside, by its address and by what the kernel reports for its mapping.
 */
#include <Foundation/NSData.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "FileHandleScenario.h"

namespace {

using Data = FileHandleScenario;

// 2 shifted left by 20 is 2,097,152 bytes, or 2 MiB.
constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;

bool alignedTo(const void* bytes, std::uintptr_t alignment) {
  return reinterpret_cast<std::uintptr_t>(bytes) % alignment == 0;
}

// The flags the kernel keeps for the mapping that holds `address` ("hg": huge pages asked for).
std::string mappingFlagsOf(const void* address) {
  std::ifstream maps("/proc/self/smaps");
  const auto wanted = reinterpret_cast<std::uintptr_t>(address);
  bool inside = false;
  for (std::string line; std::getline(maps, line);) {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    char dash = 0;
    // A mapping's first line starts with its range in hexadecimal, as in 7f00-7f80. Attribute
    // lines fail to parse: "Size:" stops at S, and "AnonHugePages:" gives A, takes n for the dash
    // and stops at o.
    std::istringstream range(line);
    if (range >> std::hex >> start >> dash >> end && dash == '-') {
      // The end address is the first byte past the mapping, so it is excluded.
      inside = start <= wanted && wanted < end;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line;
    }
  }
  return "no mapping";
}

TEST_F(Data, CopiesTheBytesItIsGiven) {
  std::string source = "copied bytes";
  NSData* data = dataOf(source);
  source[0] = 'X';
  EXPECT_EQ(bytesOf(data), "copied bytes");
  EXPECT_NE(data->bytes(), static_cast<const void*>(source.data()));
  EXPECT_EQ(data->retainCount(), 1u);
}

TEST_F(Data, EmptyDataHasNoBuffer) {
  for (NSData* empty : {NSData::data(), NSData::dataWithBytes_length(nullptr, 0),
                        NSData::dataWithBytes_length("unused", 0),
                        static_cast<NSData*>(NSMutableData::dataWithCapacity(0))}) {
    EXPECT_EQ(empty->length(), 0u);
    EXPECT_EQ(empty->bytes(), nullptr);
  }
}

TEST_F(Data, NilBytesWithALengthRaise) {
  EXPECT_EQ(raisedBy([] { NSData::dataWithBytes_length(nullptr, 3); }),
            "NSInvalidArgumentException: *** +[NSData dataWithBytes:length:]: nil bytes argument");
}

TEST_F(Data, BuffersAreAlignedAndBigOnesAskForHugePages) {
  // Data of up to 256 bytes holds them in its own allocation, larger data in a buffer.
  for (std::size_t size : {std::size_t{1}, std::size_t{63}, std::size_t{256}, std::size_t{257}, std::size_t{4096},
                           std::size_t{64 * 1024 + 16},
                           std::size_t{1} << 20, kHugePage, 3 * kHugePage + 5, 40 * kHugePage}) {
    SCOPED_TRACE(size);
    NSMutableData* data = NSMutableData::dataWithCapacity(size);
    EXPECT_TRUE(alignedTo(data->mutableBytes(), 64));
    // Three of the sizes get here: 2 MiB, 6 MiB and 5 bytes, and 80 MiB.
    if (size >= kHugePage) {
      EXPECT_TRUE(alignedTo(data->mutableBytes(), kHugePage));
      EXPECT_NE(mappingFlagsOf(data->mutableBytes()).find(" hg"), std::string::npos);
    }
  }
}

TEST_F(Data, MutableDataGrowsKeepingItsBytes) {
  NSMutableData* data = NSMutableData::dataWithCapacity(4);
  std::string expected;
  // Pieces of 1, 38, 75 and so on up to 704 bytes, 7,050 in all; the fifth brings the length to
  // 375, past what the object's own allocation holds.
  for (int piece = 0; piece < 20; ++piece) {
    const std::string bytes = patternOf(static_cast<std::size_t>(piece) * 37 + 1);
    data->appendBytes_length(bytes.data(), bytes.size());
    expected += bytes;
    ASSERT_GE(data->capacity(), data->length());
  }
  EXPECT_EQ(bytesOf(data), expected);
  data->reserveCapacity(100'000);
  EXPECT_EQ(data->capacity(), 100'000u);
  EXPECT_EQ(bytesOf(data), expected);
  // Lengthening fills with zero bytes, also where shortening left old bytes behind.
  data->setLength(5);
  // Bytes 5 to 7 held pattern bytes before the shortening, and must now read as zero.
  data->setLength(8);
  EXPECT_EQ(bytesOf(data), expected.substr(0, 5) + std::string(3, '\0'));
  // Goes past the 100,000 reserved, so the buffer has to grow as well as be filled.
  data->setLength(200'000);
  EXPECT_EQ(bytesOf(data), expected.substr(0, 5) + std::string(200'000 - 5, '\0'));
}

TEST_F(Data, EqualityIsByBytes) {
  NSData* abc = dataOf("abc");
  const struct {
    NSObject* other;
    bool equal;
  } cases[] = {{dataOf("abc"), true}, {abc, true},        {dataOf("abd"), false}, {dataOf("ab"), false},
               {NSData::data(), false}, {nullptr, false}, {NSObject::alloc()->init()->autorelease(), false}};
  for (const auto& c : cases) {
    EXPECT_EQ(abc->isEqual(c.other), c.equal ? YES : NO);
    // Equal objects must hash alike; unequal ones may collide, so their hashes are not compared.
    if (c.equal) {
      EXPECT_EQ(abc->hash(), c.other->hash());
    }
  }
  EXPECT_EQ(NSData::data()->isEqualToData(NSData::dataWithBytes_length(nullptr, 0)), YES);
}

}  // namespace
