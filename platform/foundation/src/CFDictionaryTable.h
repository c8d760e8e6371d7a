// The hash table behind every CFDictionary and NSDictionary. Private to the library.
#pragma once

#include <CoreFoundation/CFDictionary.h>

#include <vector>

#include "Buffers.h"

// Open addressing with linear probing over a power-of-two number of slots. Hashes are mixed
// before they pick a slot, since object addresses (the identity hash) share their low bits.
// A removed pair leaves a tombstone, so that probes go on past it; tombstones count towards
// the load and vanish when the table is rebuilt, so churn cannot fill the table with them.
struct CFDictionaryTable {
  // Null records, or null callbacks in them, mean identity behaviour.
  CFDictionaryTable(const CFDictionaryKeyCallBacks* keyCallBacks, const CFDictionaryValueCallBacks* valueCallBacks,
                    CFIndex capacity);
  // Gives back the references the table holds on its keys and values.
  ~CFDictionaryTable();
  CFDictionaryTable(const CFDictionaryTable&) = delete;
  CFDictionaryTable& operator=(const CFDictionaryTable&) = delete;

  // The value for `key`, or null.
  const void* get(const void* key) const;
  // Adds the pair when `key` is absent; with `replace`, a present key's value is replaced.
  void put(const void* key, const void* value, bool replace);
  void remove(const void* key);
  CFIndex count() const { return count_; }

 private:
  enum class SlotState : unsigned char { kEmpty, kFull, kRemoved };
  struct Slot {
    const void* key;
    const void* value;
    CFHashCode hash;
    SlotState state;
  };

  CFHashCode hashOf(const void* key) const;
  bool keysEqual(const Slot& slot, const void* key, CFHashCode hash) const;
  // The slot holding `key`, or null. Most lookups find the key itself in its home slot, which
  // is tried inline; the probe goes on out of line.
  const Slot* find(const void* key, CFHashCode hash) const {
    const size_t index = home(hash);
    const Slot& slot = slots_[index];
    if (slot.key == key && slot.state == SlotState::kFull) {
      return &slot;
    }
    return slot.state == SlotState::kEmpty ? nullptr : findFrom(index, key, hash);
  }
  [[gnu::noinline]] const Slot* findFrom(size_t index, const void* key, CFHashCode hash) const;
  size_t home(CFHashCode hash) const;
  // Rebuilds the table with room for `live` pairs in at most half of it, dropping tombstones.
  void rebuild(size_t live);
  const void* retainKey(const void* key) const;
  const void* retainValue(const void* value) const;
  void releaseKey(const void* key) const;
  void releaseValue(const void* value) const;

  // Slots in the stand-in's buffers: a large table then sits on huge pages, so that a lookup
  // among many pairs costs one cache miss and no page walk.
  template <class T>
  struct BufferAllocator {
    using value_type = T;
    BufferAllocator() = default;
    template <class U>
    BufferAllocator(const BufferAllocator<U>&) {}
    T* allocate(std::size_t count) { return static_cast<T*>(foundation::AllocateBuffer(count * sizeof(T))); }
    void deallocate(T* slots, std::size_t) { foundation::FreeBuffer(slots); }
    friend bool operator==(const BufferAllocator&, const BufferAllocator&) { return true; }
  };

  CFDictionaryKeyCallBacks keyCallBacks_{};
  CFDictionaryValueCallBacks valueCallBacks_{};
  std::vector<Slot, BufferAllocator<Slot>> slots_;
  unsigned slotBits_ = 0;  // log2 of the slot count
  CFIndex count_ = 0;      // pairs present
  size_t occupied_ = 0;    // pairs present and tombstones
};
