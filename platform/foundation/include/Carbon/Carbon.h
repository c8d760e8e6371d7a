// The Carbon services the module uses: Gestalt, file references and quitting.
#pragma once

#include <Foundation/NSObject.h>

typedef SInt16 OSErr;
typedef SInt32 OSStatus;
typedef UInt32 OSType;

enum : OSErr {
  noErr = 0,
  paramErr = -50,
  fnfErr = -43,
  gestaltUndefSelectorErr = -5551,
};

// A four-character code, as 'QVXi' is written in Carbon sources.
constexpr OSType FourCharCode(const char (&code)[5]) {
  return (OSType(UInt8(code[0])) << 24) | (OSType(UInt8(code[1])) << 16) | (OSType(UInt8(code[2])) << 8) |
         OSType(UInt8(code[3]));
}

// The process-wide registry of selectors. Values are pointer-wide, so that an address can be
// published whole. Gestalt answers noErr and the value, or gestaltUndefSelectorErr for a
// selector nobody set (leaving `response` unchanged).
FOUNDATION_EXPORT OSErr Gestalt(OSType selector, intptr_t* response);
// Sets (or replaces) the value of `selector`; answers noErr.
FOUNDATION_EXPORT OSErr SetGestaltValue(OSType selector, intptr_t newValue);

// A reference to a file system object that exists (opaque).
struct FSRef {
  UInt8 hidden[80];
};

// A file name: up to 255 UTF-16 units.
struct HFSUniStr255 {
  UInt16 length;
  UniChar unicode[255];
};

// The older file specification: a volume, a parent folder and a name (a Pascal string).
struct FSSpec {
  SInt16 vRefNum;
  SInt32 parID;
  unsigned char name[64];
};

// Flushes the standard streams and ends the process with exit status 3.
[[noreturn]] FOUNDATION_EXPORT void ExitToShell();
