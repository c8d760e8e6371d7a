// NSDictionary is CFDictionary (the same objects); made here with object callbacks.
#pragma once

#include <CoreFoundation/CFDictionary.h>

#include <initializer_list>
#include <utility>

struct CFDictionaryTable;

class FOUNDATION_EXPORT NSDictionary : public NSObject {
 public:
  // A new autoreleased empty dictionary.
  static NSDictionary* dictionary();
  // A new autoreleased dictionary of (key, object) pairs; pairs whose key or object is nil are
  // left out, and a later pair replaces the object of an earlier one with an equal key.
  static NSDictionary* dictionaryWithPairs(std::initializer_list<std::pair<NSObject*, NSObject*>> pairs);
  // The object for `key`, or nil; not owned by the caller.
  NSObject* objectForKey(NSObject* key);
  NSUInteger count();

  // The stand-in's table; its callbacks decide how keys and values are held.
  CFDictionaryTable& table() { return *table_; }

 protected:
  NSDictionary(const CFDictionaryKeyCallBacks* keyCallBacks, const CFDictionaryValueCallBacks* valueCallBacks,
               CFIndex capacity);
  ~NSDictionary() override;

 private:
  CFDictionaryTable* table_;
  friend CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef, CFIndex, const CFDictionaryKeyCallBacks*,
                                                          const CFDictionaryValueCallBacks*);
};

class FOUNDATION_EXPORT NSMutableDictionary : public NSDictionary {
 public:
  // A new autoreleased empty mutable dictionary.
  static NSMutableDictionary* dictionary();
  // Retains both; replaces the object of a key that is present (keeping the key). A nil object
  // or key raises NSInvalidArgumentException.
  void setObject_forKey(NSObject* object, NSObject* key);
  // Nothing happens for a key that is absent; a nil key raises NSInvalidArgumentException.
  void removeObjectForKey(NSObject* key);

 protected:
  using NSDictionary::NSDictionary;
  ~NSMutableDictionary() override;
  friend CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef, CFIndex, const CFDictionaryKeyCallBacks*,
                                                          const CFDictionaryValueCallBacks*);
};
