// What the hash tables rely on of the hash function they share: names that differ only in case
// hash alike when the table folds case, every byte of a name and its length count, and words a
// common stride apart spread over the slots of every power-of-two table.
#include <common/Hash.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <vector>

namespace {

using dare::common::HashBytes;
using dare::common::HashBytesIgnoringCase;
using dare::common::HashSlot;
using dare::common::HashStep;

constexpr size_t kLongestName = 40;

// A name of `size` identifier characters, letters in both cases among them.
std::string MixedCaseName(size_t size) {
  static constexpr std::string_view kCharacters = "aB3_cDeF9gHiJ0kLmN_oPqR7sTuVwX5yZ";
  std::string name;
  for (size_t i = 0; i < size; ++i) {
    name += kCharacters[(i * 7 + size) % kCharacters.size()];
  }
  return name;
}

std::string WithCase(std::string name, int (*change)(int)) {
  std::transform(name.begin(), name.end(), name.begin(), [change](char c) { return char(change(c)); });
  return name;
}

TEST(Hash, NamesDifferingOnlyInCaseHashAlikeIgnoringCaseAndApartAsSpelled) {
  for (size_t size = 0; size <= kLongestName; ++size) {
    const std::string name = MixedCaseName(size);
    const std::string lower = WithCase(name, [](int c) { return std::tolower(c); });
    const std::string upper = WithCase(name, [](int c) { return std::toupper(c); });
    EXPECT_EQ(HashBytesIgnoringCase(0, lower), HashBytesIgnoringCase(0, name)) << name;
    EXPECT_EQ(HashBytesIgnoringCase(0, upper), HashBytesIgnoringCase(0, name)) << name;
    if (size > 0) {
      EXPECT_NE(HashBytes(0, lower), HashBytes(0, upper)) << name;
    }
  }
}

struct NameHashCase {
  const char* what;
  size_t (*hash)(size_t, std::string_view);
  std::string_view distinctBytes;  // bytes that the hash must tell apart
};

const NameHashCase kNameHashes[] = {
    {"as spelled", [](size_t state, std::string_view bytes) { return HashBytes(state, bytes); },
     std::string_view("aAzZ09_\0\x7f\x80\xff", 11)},
    {"ignoring case", HashBytesIgnoringCase, "abcdefghijklmnopqrstuvwxyz0123456789_"},
};

TEST(Hash, EveryByteOfANameAtEveryPositionChangesItsHash) {
  for (const NameHashCase& c : kNameHashes) {
    for (size_t size = 1; size <= kLongestName; ++size) {
      for (size_t position = 0; position < size; ++position) {
        std::string name(size, 'q');
        std::set<size_t> hashes;
        for (char byte : c.distinctBytes) {
          name[position] = byte;
          hashes.insert(c.hash(0, name));
        }
        EXPECT_EQ(hashes.size(), c.distinctBytes.size()) << c.what << ", size " << size << ", position " << position;
      }
    }
  }
}

TEST(Hash, TheLengthAndTheStartingStateChangeANamesHash) {
  for (const NameHashCase& c : kNameHashes) {
    std::set<size_t> hashes;
    for (size_t size = 0; size <= kLongestName; ++size) {
      const std::string name(size, 'a');
      hashes.insert(c.hash(0, name));
      EXPECT_NE(c.hash(1, name), c.hash(0, name)) << c.what << ", size " << size;
    }
    EXPECT_EQ(hashes.size(), kLongestName + 1) << c.what;
  }
}

// Words `stride` apart from `first`, as objects of one size are or counted values, each hashed
// on its own into a power-of-two table, 64 of them a slot on average: no slot gets more than
// three times its share.
TEST(Hash, WordsACommonStrideApartSpreadOverEveryPowerOfTwoTable) {
  constexpr size_t kMeanPerSlot = 64;
  const size_t firsts[] = {0, size_t(0x55d0c0ffee00ull)};
  const size_t strides[] = {1, 8, 16, 24, 48, 64, 208, 224, 1008, 4096};
  for (size_t first : firsts) {
    for (size_t stride : strides) {
      for (unsigned slotBits = 4; slotBits <= 13; slotBits += 3) {
        std::vector<size_t> perSlot(size_t(1) << slotBits);
        for (size_t i = 0; i < perSlot.size() * kMeanPerSlot; ++i) {
          ++perSlot[HashSlot(HashStep(0, first + i * stride), slotBits)];
        }
        EXPECT_LE(*std::max_element(perSlot.begin(), perSlot.end()), 3 * kMeanPerSlot)
            << "from " << first << " by " << stride << " over " << perSlot.size() << " slots";
      }
    }
  }
}

}  // namespace
