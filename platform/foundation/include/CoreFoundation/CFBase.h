// Core Foundation's base types. CF objects are the stand-in's NSObject instances.
#pragma once

#include <Foundation/NSObject.h>

typedef NSInteger CFIndex;
typedef NSUInteger CFHashCode;
typedef NSUInteger CFOptionFlags;
typedef unsigned char Boolean;
typedef NSObject* CFTypeRef;

struct CFRange {
  CFIndex location;
  CFIndex length;
};
inline CFRange CFRangeMake(CFIndex location, CFIndex length) { return CFRange{location, length}; }

// Allocators exist only so that calls keep their usual shape: every object comes from the
// stand-in's allocator.
typedef const struct __CFAllocator* CFAllocatorRef;
#define kCFAllocatorDefault ((CFAllocatorRef) nullptr)

// Adds one reference and answers `object`; gives back one reference. Null is not allowed.
FOUNDATION_EXPORT CFTypeRef CFRetain(CFTypeRef object);
FOUNDATION_EXPORT void CFRelease(CFTypeRef object);
// The number of references `object` has.
FOUNDATION_EXPORT CFIndex CFGetRetainCount(CFTypeRef object);
