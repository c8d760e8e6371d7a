/*
 * Checks the dictionary through two interfaces, the CFDictionary functions and the NSDictionary
 * and NSMutableDictionary classes. The plain address tests pass null callbacks, so keys and values
 * are bare numbers that are never dereferenced, and a seeded random run is compared with a
 * std::unordered_map. The object tests use real strings, numbers and objects, and read retain
 * counts to see which references the dictionary holds after each add, replacement and removal.
 * Those that rely on autoreleased objects create a pool first and drain it last, after the final
 * use of those objects.
 */
#include <CoreFoundation/CFDictionary.h>
#include <Foundation/NSAutoreleasePool.h>
#include <Foundation/NSDictionary.h>
#include <Foundation/NSException.h>
#include <Foundation/NSNumber.h>
#include <Foundation/NSString.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <unordered_map>
#include <vector>

#include "FoundationScenario.h"

namespace {

class Dictionary : public FoundationScenario {};

// Keys that look like object addresses: 16 bytes apart, so their low four bits are all zero.
const void* AddressKey(uint32_t n) { return reinterpret_cast<const void*>(uintptr_t(0x7f0000100000) + 16u * n); }
// Never null, even for n = 0, which gives 8; n = 3 gives 32. A null result from a lookup in the
// churn test therefore means the key is absent. Widening n before the multiplication keeps large
// random inputs from wrapping at 32 bits.
const void* Value(uint32_t n) { return reinterpret_cast<const void*>(uintptr_t(n) * 8 + 8); }

// Looks up absent keys as well as present ones, so an entry that survived its removal shows up.
// Comparing the counts first also exposes entries that no key in the range would reach. A failed
// ASSERT leaves only this helper; the calling test goes on.
void ExpectSameContents(CFDictionaryRef dictionary, const std::unordered_map<const void*, const void*>& model,
                        uint32_t keyRange) {
  ASSERT_EQ(CFDictionaryGetCount(dictionary), CFIndex(model.size()));
  for (uint32_t n = 0; n < keyRange; ++n) {
    auto found = model.find(AddressKey(n));
    ASSERT_EQ(CFDictionaryGetValue(dictionary, AddressKey(n)), found == model.end() ? nullptr : found->second)
        << "key " << n;
  }
}

TEST_F(Dictionary, AddressKeysUnderChurnMatchAReferenceMap) {
  CFMutableDictionaryRef dictionary = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, nullptr, nullptr);
  std::unordered_map<const void*, const void*> model;
  // The fixed seed makes each run repeat the same operations, so a failure can be reproduced.
  std::mt19937 random(12345);
  constexpr uint32_t kKeyRange = 5000;
  // Phases of growth, of steady churn at a constant size (tombstones pile up there) and of
  // shrinking, each checked against the reference.
  struct Phase {
    int operations;
    int addPercent;  // the rest are removals
  };
  // Each operation leaves its key present with a chance of addPercent, so the size drifts towards
  // that share of the 5000 keys: about 4000, 2500, 500 and 2500 in turn.
  for (const Phase& phase : {Phase{20000, 80}, Phase{200000, 50}, Phase{20000, 10}, Phase{100000, 50}}) {
    for (int i = 0; i < phase.operations; ++i) {
      const uint32_t n = random() % kKeyRange;
      const void* key = AddressKey(n);
      const int choice = int(random() % 100);
      // The lower half of the add share replaces, the upper half only fills gaps. With addPercent
      // 80, choices 0 to 39 set, 40 to 79 add and 80 to 99 remove.
      if (choice < phase.addPercent / 2) {
        const void* value = Value(uint32_t(random()));
        CFDictionarySetValue(dictionary, key, value);
        model[key] = value;
      } else if (choice < phase.addPercent) {
        const void* value = Value(uint32_t(random()));
        CFDictionaryAddValue(dictionary, key, value);
        model.emplace(key, value);  // only when absent
      } else {
        CFDictionaryRemoveValue(dictionary, key);
        model.erase(key);
      }
    }
    ExpectSameContents(dictionary, model, kKeyRange);
  }
  // Goes over the whole range, so many of these removals are of keys already absent and must
  // change nothing.
  for (uint32_t n = 0; n < kKeyRange; ++n) {
    CFDictionaryRemoveValue(dictionary, AddressKey(n));
  }
  EXPECT_EQ(CFDictionaryGetCount(dictionary), 0);
  // A table emptied after long churn must still accept and find a new entry.
  CFDictionarySetValue(dictionary, AddressKey(1), Value(1));
  EXPECT_EQ(CFDictionaryGetValue(dictionary, AddressKey(1)), Value(1));
  CFRelease(dictionary);
}

TEST_F(Dictionary, NullKeyAndValueAreOrdinaryAddresses) {
  CFMutableDictionaryRef dictionary = CFDictionaryCreateMutable(kCFAllocatorDefault, 4, nullptr, nullptr);
  CFDictionarySetValue(dictionary, nullptr, Value(3));
  // A stored null value reads back just like a missing key, so the count of 2 is what shows that
  // this pair exists.
  CFDictionarySetValue(dictionary, AddressKey(0), nullptr);
  EXPECT_EQ(CFDictionaryGetCount(dictionary), 2);
  EXPECT_EQ(CFDictionaryGetValue(dictionary, nullptr), Value(3));
  CFDictionaryRemoveValue(dictionary, nullptr);
  EXPECT_EQ(CFDictionaryGetValue(dictionary, nullptr), nullptr);
  EXPECT_EQ(CFDictionaryGetCount(dictionary), 1);
  CFRelease(dictionary);
}

TEST_F(Dictionary, ObjectCallbacksHoldReferencesAndCompareByValue) {
  NSAutoreleasePool* pool = NSAutoreleasePool::alloc()->init();
  CFMutableDictionaryRef dictionary = CFDictionaryCreateMutable(
      kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  // Two separate strings with the same text: finding one by the other needs comparison by content,
  // not by address.
  NSString* key = NSString::alloc()->initWithUTF16(u"name");
  NSString* equalKey = NSString::alloc()->initWithUTF16(u"name");
  NSObject* first = NSObject::alloc()->init();
  NSObject* second = NSObject::alloc()->init();

  CFDictionaryAddValue(dictionary, key, first);
  // One reference from alloc and one held by the dictionary.
  EXPECT_EQ(CFGetRetainCount(key), 2);
  EXPECT_EQ(CFGetRetainCount(first), 2);

  // Found by an equal key; Add leaves the present pair alone.
  EXPECT_EQ(CFDictionaryGetValue(dictionary, equalKey), first);
  CFDictionaryAddValue(dictionary, equalKey, second);
  EXPECT_EQ(CFDictionaryGetValue(dictionary, key), first);
  EXPECT_EQ(CFGetRetainCount(second), 1);
  EXPECT_EQ(CFGetRetainCount(equalKey), 1);

  // Set replaces the value and keeps the key it had.
  CFDictionarySetValue(dictionary, equalKey, second);
  EXPECT_EQ(CFDictionaryGetValue(dictionary, key), second);
  EXPECT_EQ(CFGetRetainCount(first), 1);
  EXPECT_EQ(CFGetRetainCount(second), 2);
  EXPECT_EQ(CFGetRetainCount(key), 2);
  EXPECT_EQ(CFGetRetainCount(equalKey), 1);

  // Setting the value it already has keeps it alive through the swap.
  CFDictionarySetValue(dictionary, key, second);
  EXPECT_EQ(CFGetRetainCount(second), 2);

  // Removal through the equal key must release the key object that was stored, not the one passed
  // in; equalKey was never retained.
  CFDictionaryRemoveValue(dictionary, equalKey);
  EXPECT_EQ(CFDictionaryGetCount(dictionary), 0);
  EXPECT_EQ(CFGetRetainCount(key), 1);
  EXPECT_EQ(CFGetRetainCount(second), 1);

  // Freeing the dictionary gives back what it holds.
  CFDictionarySetValue(dictionary, key, first);
  CFDictionarySetValue(dictionary, second, second);
  // The same object is held once as key and once as value, on top of the test's own reference.
  EXPECT_EQ(CFGetRetainCount(second), 3);
  CFRelease(dictionary);
  // Each object is back to the test's single reference, which the loop then releases. The casts
  // give the braced list one element type.
  for (NSObject* object : {static_cast<NSObject*>(key), static_cast<NSObject*>(equalKey), first, second}) {
    EXPECT_EQ(object->retainCount(), 1u);
    object->release();
  }
  pool->drain();
}

TEST_F(Dictionary, NumberKeysThatShareTheirLowBits) {
  // Numbers hash to their value: powers of two share all their low bits, as addresses do.
  NSAutoreleasePool* pool = NSAutoreleasePool::alloc()->init();
  NSMutableDictionary* dictionary = NSMutableDictionary::dictionary();
  std::vector<NSNumber*> keys;
  // Stops at 2^61, which keeps the shift clear of the sign bit of a long long.
  for (int shift = 0; shift < 62; ++shift) {
    keys.push_back(NSNumber::numberWithLongLong(1ll << shift));
    dictionary->setObject_forKey(keys.back(), keys.back());
  }
  EXPECT_EQ(dictionary->count(), keys.size());
  for (NSNumber* key : keys) {
    // Looks up with a newly requested number of equal value and expects the very object stored,
    // since each key was also set as its own value.
    EXPECT_EQ(dictionary->objectForKey(NSNumber::numberWithLongLong(key->longLongValue())), key);
  }
  pool->drain();
}

TEST_F(Dictionary, NSDictionaryPairsAndMutation) {
  NSAutoreleasePool* pool = NSAutoreleasePool::alloc()->init();
  NSNumber* one = NSNumber::numberWithInt(1);
  NSNumber* two = NSNumber::numberWithInt(2);
  // Pairs with a null key or value are skipped, and a repeated key takes the later value. Of the
  // five pairs, "one" and "two" remain, both mapped to the number 2.
  NSDictionary* dictionary = NSDictionary::dictionaryWithPairs(
      {{CFSTR("one"), one}, {CFSTR("none"), nullptr}, {nullptr, two}, {CFSTR("two"), two}, {CFSTR("one"), two}});
  EXPECT_EQ(dictionary->count(), 2u);
  EXPECT_EQ(dictionary->objectForKey(CFSTR("one")), two);
  EXPECT_EQ(dictionary->objectForKey(CFSTR("two")), two);
  EXPECT_EQ(dictionary->objectForKey(CFSTR("none")), nullptr);
  EXPECT_EQ(dictionary->objectForKey(nullptr), nullptr);
  EXPECT_EQ(one->retainCount(), 1u);
  // Its creation reference plus one for each of the two entries holding it. The replaced number 1
  // is back to its creation reference alone.
  EXPECT_EQ(two->retainCount(), 3u);
  EXPECT_FALSE(dictionary->isKindOfClass<NSMutableDictionary>());
  EXPECT_EQ(NSDictionary::dictionary()->count(), 0u);

  NSMutableDictionary* mutableDictionary = NSMutableDictionary::dictionary();
  mutableDictionary->setObject_forKey(one, CFSTR("k"));
  mutableDictionary->setObject_forKey(two, CFSTR("k"));
  EXPECT_EQ(mutableDictionary->count(), 1u);
  EXPECT_EQ(mutableDictionary->objectForKey(CFSTR("k")), two);
  mutableDictionary->removeObjectForKey(CFSTR("absent"));
  mutableDictionary->removeObjectForKey(CFSTR("k"));
  EXPECT_EQ(mutableDictionary->count(), 0u);
  // The class instance is passed straight to the CF function, so both interfaces must agree on the
  // same object.
  EXPECT_EQ(CFDictionaryGetCount(mutableDictionary), 0);
  pool->drain();
}

TEST_F(Dictionary, NilArgumentsRaise) {
  NSAutoreleasePool* pool = NSAutoreleasePool::alloc()->init();
  NSMutableDictionary* dictionary = NSMutableDictionary::dictionary();
  struct NilCase {
    // A plain function pointer suffices because the lambdas capture nothing; the dictionary
    // arrives as the argument.
    void (*call)(NSMutableDictionary*);
    const char* reason;
  };
  const NilCase cases[] = {
      {[](NSMutableDictionary* d) { d->setObject_forKey(nullptr, CFSTR("k")); },
       "*** -[NSMutableDictionary setObject:forKey:]: nil object argument"},
      {[](NSMutableDictionary* d) { d->setObject_forKey(CFSTR("v"), nullptr); },
       "*** -[NSMutableDictionary setObject:forKey:]: nil key argument"},
      {[](NSMutableDictionary* d) { d->removeObjectForKey(nullptr); },
       "*** -[NSMutableDictionary removeObjectForKey:]: nil key argument"},
  };
  for (const NilCase& c : cases) {
    try {
      c.call(dictionary);
      // Records the failure without leaving the test, so the remaining cases still run.
      ADD_FAILURE() << "no exception for " << c.reason;
    } catch (NSException* exception) {
      EXPECT_STREQ(exception->name()->UTF8String(), "NSInvalidArgumentException");
      EXPECT_STREQ(exception->reason()->UTF8String(), c.reason);
    }
  }
  // All the refused calls shared this dictionary, and none may have left an entry behind.
  EXPECT_EQ(dictionary->count(), 0u);
  pool->drain();
}

}  // namespace
