/*
 * Runs the open-addressed hash table and puts the NSDictionary classes and the CFDictionary
 * functions in front of it as two ways into the same code. A key is hashed by its callback, mixed
 * into a home slot, and looked for slot by slot until it or an empty slot turns up. Adding and
 * removing pairs keep two counts, live pairs and occupied slots; the second includes tombstones
 * and decides when the table is rebuilt. The table holds references through the retain and release
 * callbacks, so each pair that goes in is given back on replacement, removal or destruction.
 */
#include <CoreFoundation/CFDictionary.h>
#include <Foundation/NSDictionary.h>
#include <Foundation/NSException.h>
#include <Foundation/NSString.h>

#include <common/Hash.h>

#include <bit>

#include "CFDictionaryTable.h"

namespace {

NSObject* Object(const void* value) { return static_cast<NSObject*>(const_cast<void*>(value)); }

const void* RetainObject(CFAllocatorRef, const void* value) { return Object(value)->retain(); }
void ReleaseObject(CFAllocatorRef, const void* value) { Object(value)->release(); }
// Equal objects must also have equal hashes: keysEqual compares the stored hash first and does not
// call this when the hashes differ.
Boolean ObjectsEqual(const void* a, const void* b) { return Object(a)->isEqual(Object(b)) ? true : false; }
CFHashCode HashObject(const void* value) { return Object(value)->hash(); }

// A power of two, as the index masks need. With 8 slots, 6 may be occupied (24 > 24 is false) and
// a seventh forces a rebuild (28 > 24), so an empty slot is left to end each probe.
constexpr size_t kMinimumSlots = 8;

// At most three quarters of the slots hold a pair or a tombstone.
constexpr bool Overloaded(size_t occupied, size_t slots) { return occupied * 4 > slots * 3; }

}  // namespace

const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks = {0, RetainObject, ReleaseObject, nullptr,
                                                                ObjectsEqual, HashObject};
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks = {0, RetainObject, ReleaseObject, nullptr,
                                                                    ObjectsEqual};

// The callback records are copied, so the caller's need not outlive the table. A zero or negative
// capacity gives the minimum table; capacity 5 gives 16 slots, since 5 pairs may fill at most
// half.
CFDictionaryTable::CFDictionaryTable(const CFDictionaryKeyCallBacks* keyCallBacks,
                                     const CFDictionaryValueCallBacks* valueCallBacks, CFIndex capacity) {
  if (keyCallBacks != nullptr) {
    keyCallBacks_ = *keyCallBacks;
  }
  if (valueCallBacks != nullptr) {
    valueCallBacks_ = *valueCallBacks;
  }
  rebuild(capacity > 0 ? size_t(capacity) : 0);
}

CFDictionaryTable::~CFDictionaryTable() {
  for (const Slot& slot : slots_) {
    // Tombstones still hold their old pointers, but remove has already released those references.
    if (slot.state == SlotState::kFull) {
      releaseKey(slot.key);
      releaseValue(slot.value);
    }
  }
}

const void* CFDictionaryTable::retainKey(const void* key) const {
  return keyCallBacks_.retain != nullptr ? keyCallBacks_.retain(kCFAllocatorDefault, key) : key;
}
const void* CFDictionaryTable::retainValue(const void* value) const {
  return valueCallBacks_.retain != nullptr ? valueCallBacks_.retain(kCFAllocatorDefault, value) : value;
}
void CFDictionaryTable::releaseKey(const void* key) const {
  if (keyCallBacks_.release != nullptr) keyCallBacks_.release(kCFAllocatorDefault, key);
}
void CFDictionaryTable::releaseValue(const void* value) const {
  if (valueCallBacks_.release != nullptr) valueCallBacks_.release(kCFAllocatorDefault, value);
}

CFHashCode CFDictionaryTable::hashOf(const void* key) const {
  return keyCallBacks_.hash != nullptr ? keyCallBacks_.hash(key) : reinterpret_cast<CFHashCode>(key);
}

// Looks at the key only, so callers check first that the slot is full: a tombstone keeps its old
// key. An identical pointer matches without asking the callback, and the hash comparison spares
// most calls to it.
bool CFDictionaryTable::keysEqual(const Slot& slot, const void* key, CFHashCode hash) const {
  if (slot.key == key) {
    return true;
  }
  return slot.hash == hash && keyCallBacks_.equal != nullptr && keyCallBacks_.equal(slot.key, key);
}

// Depends on slotBits_, so a hash's home slot changes when the table is rebuilt at another size.
size_t CFDictionaryTable::home(CFHashCode hash) const {
  return dare::common::HashSlot(dare::common::HashStep(0, hash), slotBits_);
}

// Starts again at the home slot, because the inline part of find tested only pointer identity
// there. Tombstones are stepped over, and the load limit guarantees the empty slot that stops the
// loop.
const CFDictionaryTable::Slot* CFDictionaryTable::findFrom(size_t index, const void* key, CFHashCode hash) const {
  const size_t mask = slots_.size() - 1;
  for (;; index = (index + 1) & mask) {
    const Slot& slot = slots_[index];
    if (slot.state == SlotState::kEmpty) {
      return nullptr;
    }
    if (slot.state == SlotState::kFull && keysEqual(slot, key, hash)) {
      return &slot;
    }
  }
}

// Null means either an absent key or a key stored with a null value.
const void* CFDictionaryTable::get(const void* key) const {
  const Slot* slot = find(key, hashOf(key));
  return slot != nullptr ? slot->value : nullptr;
}

void CFDictionaryTable::put(const void* key, const void* value, bool replace) {
  const CFHashCode hash = hashOf(key);
  if (Slot* present = const_cast<Slot*>(find(key, hash))) {
    // The key already in the table stays; the equal key passed in is neither stored nor retained.
    if (replace) {
      const void* old = present->value;
      present->value = retainValue(value);  // before the release: the two may be one object
      releaseValue(old);
    }
    return;
  }
  // The test counts tombstones but the new size does not. With 8 slots, 2 pairs and 4 tombstones,
  // a new pair asks for rebuild(3), which keeps 8 slots and clears the tombstones; with 6 pairs,
  // rebuild(7) gives 16.
  if (Overloaded(occupied_ + 1, slots_.size())) {
    rebuild(size_t(count_) + 1);
  }
  const size_t mask = slots_.size() - 1;
  size_t index = home(hash);
  // Stops at a tombstone as well as at an empty slot. Reusing one is correct because find has
  // already shown that the key is nowhere further along.
  while (slots_[index].state == SlotState::kFull) {
    index = (index + 1) & mask;
  }
  Slot& slot = slots_[index];
  // A reused tombstone was already counted in occupied_.
  if (slot.state == SlotState::kEmpty) {
    ++occupied_;
  }
  slot = Slot{retainKey(key), retainValue(value), hash, SlotState::kFull};
  ++count_;
}

void CFDictionaryTable::remove(const void* key) {
  Slot* slot = const_cast<Slot*>(find(key, hashOf(key)));
  if (slot == nullptr) {
    return;
  }
  const void* oldKey = slot->key;
  const void* oldValue = slot->value;
  // A slot whose successor is empty ends every probe that reaches it, so it can be empty too.
  const size_t next = (size_t(slot - slots_.data()) + 1) & (slots_.size() - 1);
  // With slots 2 and 3 full and 4 empty, removing the pair in 3 empties that slot. Removing the
  // pair in 2 first must leave a tombstone, or a key whose home is 2 but which sits in 3 could no
  // longer be found.
  if (slots_[next].state == SlotState::kEmpty) {
    slot->state = SlotState::kEmpty;
    --occupied_;
  } else {
    // occupied_ stays as it is, since a tombstone still lengthens probes.
    slot->state = SlotState::kRemoved;
  }
  --count_;
  // Released last: a release may free an object whose destructor uses this table.
  releaseKey(oldKey);
  releaseValue(oldValue);
}

void CFDictionaryTable::rebuild(size_t live) {
  // At most half full: a table that grows doubles, and a rebuild for tombstones leaves a
  // quarter of the slots at least for new pairs before the next.
  size_t slotCount = kMinimumSlots;
  while (live * 2 > slotCount) {
    slotCount *= 2;
  }
  // The pairs move over together with their references, so no retain or release is called here.
  std::vector<Slot, BufferAllocator<Slot>> old = std::move(slots_);
  slots_.assign(slotCount, Slot{nullptr, nullptr, 0, SlotState::kEmpty});
  // The log2 of a power of two, 4 for 16 slots. It must be set before the loop below, since home
  // reads it.
  slotBits_ = unsigned(std::countr_zero(slotCount));
  occupied_ = size_t(count_);
  const size_t mask = slotCount - 1;
  // Uses the stored hashes, and compares no keys because those in the old table are already
  // distinct.
  for (const Slot& slot : old) {
    if (slot.state == SlotState::kFull) {
      size_t index = home(slot.hash);
      while (slots_[index].state == SlotState::kFull) {
        index = (index + 1) & mask;
      }
      slots_[index] = slot;
    }
  }
}

NSDictionary::NSDictionary(const CFDictionaryKeyCallBacks* keyCallBacks,
                           const CFDictionaryValueCallBacks* valueCallBacks, CFIndex capacity)
    : table_(foundation::RaisingOutOfMemory(
          [&] { return new CFDictionaryTable(keyCallBacks, valueCallBacks, capacity); })) {}

NSDictionary::~NSDictionary() { delete table_; }

NSDictionary* NSDictionary::dictionary() { return dictionaryWithPairs({}); }

// Pairs with a null key or object are skipped. When keys repeat, the last value wins but the first
// key object stays.
NSDictionary* NSDictionary::dictionaryWithPairs(std::initializer_list<std::pair<NSObject*, NSObject*>> pairs) {
  NSDictionary* dictionary = new NSDictionary(&kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks,
                                              CFIndex(pairs.size()));
  dictionary->autorelease();  // first, so that a put that finds no room leaves nothing behind
  for (const auto& [key, object] : pairs) {
    if (key != nullptr && object != nullptr) {
      dictionary->table_->put(key, object, true);
    }
  }
  return dictionary;
}

// A nil key is answered here, because the hash callback would call a method on it.
NSObject* NSDictionary::objectForKey(NSObject* key) {
  return key != nullptr ? Object(table_->get(key)) : nullptr;
}

NSUInteger NSDictionary::count() { return NSUInteger(table_->count()); }

NSMutableDictionary::~NSMutableDictionary() = default;

NSMutableDictionary* NSMutableDictionary::dictionary() {
  // The autorelease hands on the reference that the create function gives its caller.
  return static_cast<NSMutableDictionary*>(
      CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                &kCFTypeDictionaryValueCallBacks)
          ->autorelease());
}

// Nil is refused before the table is touched, since the retain, hash and equal callbacks call
// methods on the objects they are given.
void NSMutableDictionary::setObject_forKey(NSObject* object, NSObject* key) {
  if (object == nullptr || key == nullptr) {
    NSException::raise_format(NSInvalidArgumentException,
                              CFSTR("*** -[NSMutableDictionary setObject:forKey:]: nil %s argument"),
                              object == nullptr ? "object" : "key");
  }
  table().put(key, object, true);
}

void NSMutableDictionary::removeObjectForKey(NSObject* key) {
  if (key == nullptr) {
    NSException::raise_format(NSInvalidArgumentException,
                              CFSTR("*** -[NSMutableDictionary removeObjectForKey:]: nil key argument"));
  }
  table().remove(key);
}

// The allocator is ignored. The caller owns the result, and null callback records give a table
// that compares keys by pointer and retains nothing.
CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef, CFIndex capacity,
                                                 const CFDictionaryKeyCallBacks* keyCallBacks,
                                                 const CFDictionaryValueCallBacks* valueCallBacks) {
  return new NSMutableDictionary(keyCallBacks, valueCallBacks, capacity);
}

const void* CFDictionaryGetValue(CFDictionaryRef dictionary, const void* key) { return dictionary->table().get(key); }

// Leaves a present key's value alone, where CFDictionarySetValue replaces it.
void CFDictionaryAddValue(CFMutableDictionaryRef dictionary, const void* key, const void* value) {
  dictionary->table().put(key, value, false);
}

void CFDictionarySetValue(CFMutableDictionaryRef dictionary, const void* key, const void* value) {
  dictionary->table().put(key, value, true);
}

void CFDictionaryRemoveValue(CFMutableDictionaryRef dictionary, const void* key) { dictionary->table().remove(key); }

CFIndex CFDictionaryGetCount(CFDictionaryRef dictionary) { return dictionary->table().count(); }
