// The one hash function of Foundation's and the host runtime's hash tables. A table chooses
// what it feeds in (a hash code, an address, a name as spelled or with its case folded); how
// words are mixed, and which bits of the result pick a slot, is written here alone. Inline,
// since every lookup runs it. Words are pointer-wide: a 32-bit build hashes 32-bit words, and
// its hashes differ from a 64-bit build's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace dare::common {

namespace hash_detail {

// 2^w divided by the golden ratio, made odd: its bits are spread evenly over the word.
inline constexpr size_t kMultiplier = sizeof(size_t) == 8 ? size_t(0x9E3779B97F4A7C15ull) : size_t(0x9E3779B9u);

template <class Word>
Word Load(const char* bytes) {
  Word word;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

// A name shorter than a word, in one word that holds each of its bytes at least once.
inline size_t ShortWord(const char* bytes, size_t size) {
  if (sizeof(size_t) == 8 && size >= 4) {
    return size_t(Load<uint32_t>(bytes) | uint64_t{Load<uint32_t>(bytes + size - 4)} << 32);
  }
  if (size == 0) {
    return 0;
  }
  const auto byte = [bytes](size_t at) { return size_t(static_cast<unsigned char>(bytes[at])); };
  return byte(0) | byte(size / 2) << 8 | byte(size - 1) << 16;
}

}  // namespace hash_detail

// One step of every hash: `word` mixed into `state`, their exclusive or times the multiplier.
// Both are one-to-one, so states or words that differ give results that differ, and the
// multiply carries every bit of both into the high bits of the result.
constexpr size_t HashStep(size_t state, size_t word) { return (state ^ word) * hash_detail::kMultiplier; }

// The slot of `hash` in a table of 2^slotBits slots (slotBits from 1 to the word's bits): its
// high bits, which hold all that the last step mixed. Words a common stride apart, as objects
// of one size or counted values are, spread out there, for most strides more evenly than at
// random.
constexpr size_t HashSlot(size_t hash, unsigned slotBits) { return hash >> (8 * sizeof(size_t) - slotBits); }

// `bytes` mixed into `state`: the size, then a word at a time, the last word overlapping the
// one before when the size is not a multiple of a word. Each word passes through `fold` first.
template <class Fold>
size_t HashBytes(size_t state, std::string_view bytes, Fold fold) {
  const char* data = bytes.data();
  const size_t size = bytes.size();
  state = HashStep(state, size);
  if (size < sizeof(size_t)) {
    return HashStep(state, fold(hash_detail::ShortWord(data, size)));
  }
  for (size_t at = 0; at + sizeof(size_t) < size; at += sizeof(size_t)) {
    state = HashStep(state, fold(hash_detail::Load<size_t>(data + at)));
  }
  return HashStep(state, fold(hash_detail::Load<size_t>(data + size - sizeof(size_t))));
}

inline size_t HashBytes(size_t state, std::string_view bytes) {
  return HashBytes(state, bytes, [](size_t word) { return word; });
}

// As HashBytes, with every byte's 0x20 bit set first, so that ASCII letters hash alike in either
// case (a few other pairs, such as '@' and '`', do too, and merely share a slot).
inline size_t HashBytesIgnoringCase(size_t state, std::string_view bytes) {
  constexpr size_t kCaseBits = size_t(0x2020202020202020ull);
  return HashBytes(state, bytes, [](size_t word) { return word | kCaseBits; });
}

}  // namespace dare::common
