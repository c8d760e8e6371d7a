// Core Foundation dictionaries: hash tables whose key and value behaviour is set by callbacks.
#pragma once

#include <CoreFoundation/CFBase.h>
#include <CoreFoundation/CFString.h>

class NSDictionary;
class NSMutableDictionary;
typedef NSDictionary* CFDictionaryRef;
typedef NSMutableDictionary* CFMutableDictionaryRef;

typedef const void* (*CFDictionaryRetainCallBack)(CFAllocatorRef allocator, const void* value);
typedef void (*CFDictionaryReleaseCallBack)(CFAllocatorRef allocator, const void* value);
typedef CFStringRef (*CFDictionaryCopyDescriptionCallBack)(const void* value);
typedef Boolean (*CFDictionaryEqualCallBack)(const void* value1, const void* value2);
typedef CFHashCode (*CFDictionaryHashCallBack)(const void* value);

// Laid out as Core Foundation's records. A null callback means identity behaviour: no
// reference taken or given back, equality and hash by address.
struct CFDictionaryKeyCallBacks {
  CFIndex version;
  CFDictionaryRetainCallBack retain;
  CFDictionaryReleaseCallBack release;
  CFDictionaryCopyDescriptionCallBack copyDescription;
  CFDictionaryEqualCallBack equal;
  CFDictionaryHashCallBack hash;
};

struct CFDictionaryValueCallBacks {
  CFIndex version;
  CFDictionaryRetainCallBack retain;
  CFDictionaryReleaseCallBack release;
  CFDictionaryCopyDescriptionCallBack copyDescription;
  CFDictionaryEqualCallBack equal;
};

// Objects as keys and values: retained, compared with isEqual and hashed with hash.
FOUNDATION_EXPORT extern const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks;
FOUNDATION_EXPORT extern const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks;

// A new empty dictionary (null callback records: identity behaviour). The caller owns it.
// Lookup, insertion and removal take constant time on average, also for keys that are object
// addresses, which share their low bits.
FOUNDATION_EXPORT CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef allocator, CFIndex capacity,
                                                                   const CFDictionaryKeyCallBacks* keyCallBacks,
                                                                   const CFDictionaryValueCallBacks* valueCallBacks);
// The value for `key`, or null. The caller does not own it.
FOUNDATION_EXPORT const void* CFDictionaryGetValue(CFDictionaryRef dictionary, const void* key);
// Adds the pair only when `key` is absent.
FOUNDATION_EXPORT void CFDictionaryAddValue(CFMutableDictionaryRef dictionary, const void* key, const void* value);
// Adds the pair, replacing the value of a key that is present.
FOUNDATION_EXPORT void CFDictionarySetValue(CFMutableDictionaryRef dictionary, const void* key, const void* value);
// Removes the pair of `key`, if any.
FOUNDATION_EXPORT void CFDictionaryRemoveValue(CFMutableDictionaryRef dictionary, const void* key);
FOUNDATION_EXPORT CFIndex CFDictionaryGetCount(CFDictionaryRef dictionary);
