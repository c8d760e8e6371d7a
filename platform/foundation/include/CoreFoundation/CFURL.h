// Core Foundation URLs: the same objects as NSURL.
#pragma once

#include <CoreFoundation/CFBase.h>
#include <CoreFoundation/CFString.h>
#include <Foundation/NSURL.h>

typedef NSURL* CFURLRef;
struct FSRef;

typedef CFIndex CFURLPathStyle;
enum : CFIndex {
  kCFURLPOSIXPathStyle = 0,
  kCFURLHFSPathStyle = 1,
  kCFURLWindowsPathStyle = 2,
};

// A new URL of `URLString`, or null when the text is not URL text: null or empty, a character
// that is not ASCII, a control character or DEL, a space, one of " < > \ ^ ` { | }, a % not
// followed by two hex digits, or a second #. Text without a scheme is a relative reference.
// Only a null `baseURL` is supported; any other gives null. The caller owns the result.
FOUNDATION_EXPORT CFURLRef CFURLCreateWithString(CFAllocatorRef allocator, CFStringRef URLString, CFURLRef baseURL);

// A new string of the URL's path with every escape decoded as UTF-8 (%2F included) and one
// trailing "/" dropped unless the path is "/"; null when the URL has no path (such as
// "mailto:someone@example.org"), when the bytes are not UTF-8, or for a style other than
// kCFURLPOSIXPathStyle. The caller owns the result.
FOUNDATION_EXPORT CFStringRef CFURLCopyFileSystemPath(CFURLRef anURL, CFURLPathStyle pathStyle);

// A new URL with `pathComponent` added to the path: "/" is inserted where needed, the
// component's UTF-8 bytes are percent-escaped except letters, digits and - . _ ~ ! $ & ' ( ) * +
// , ; = @ / (so a space becomes %20, % becomes %25 and U+0000 %00), and `isDirectory` adds a
// trailing "/".
// A query or fragment stays after the path. Null for a URL without a path. The caller owns the
// result.
FOUNDATION_EXPORT CFURLRef CFURLCreateCopyAppendingPathComponent(CFAllocatorRef allocator, CFURLRef url,
                                                                 CFStringRef pathComponent, Boolean isDirectory);

// A new file:// URL of the absolute path of the object `fsRef` refers to, escaped as above, with
// a trailing "/" for a folder; null when the object is gone. The caller owns the result.
FOUNDATION_EXPORT CFURLRef CFURLCreateFromFSRef(CFAllocatorRef allocator, const FSRef* fsRef);
