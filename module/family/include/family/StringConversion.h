// Text between host strings and Cocoa strings (CFString and NSString are the same objects).
// Every routine copies, and answers null for null.
#pragma once

#include "family/Cocoa.h"

#include <DarePluginSDK.h>

// A new host string from `byteCount` bytes in `encoding`, or null. UTF-16 and UTF-32 input
// comes back converted to UTF-8; any other encoding is kept as given, marked with it.
REALstringStruct* DAREBuildUnicodeString(const void* bytes, RBInteger byteCount, CFStringEncoding encoding);
// A new host string in UTF-8 of the whole text, U+0000 included, or null (also for the empty
// string and for text that does not convert).
REALstringStruct* CFString2RBString(CFStringRef string);
REALstringStruct* NSStringRB(NSString* string);
// A CFString of the host string's text that the caller owns, or null. The host's own
// conversion first; failing that, the bytes read in the string's encoding.
CFStringRef RBString2CFString(REALstringStruct* string);
// The same as an autoreleased NSString, or nil.
NSString* NewNSString(REALstringStruct* string);
