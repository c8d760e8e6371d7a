// The Carbon services the module uses: Gestalt, file references and quitting.
#pragma once

#include <CoreFoundation/CFBase.h>
#include <Foundation/NSObject.h>

typedef SInt16 OSErr;
typedef SInt32 OSStatus;
typedef UInt32 OSType;

enum : OSErr {
  noErr = 0,
  paramErr = -50,
  fnfErr = -43,
  dirNFErr = -120,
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

// A reference to a file system object that exists (opaque). Ours holds the object's device and
// inode and the number under which the process keeps its absolute path (see CarbonFiles.cpp).
struct FSRef {
  UInt8 hidden[80];
};

// A file name: up to 255 UTF-16 units.
struct HFSUniStr255 {
  UInt16 length;
  UniChar unicode[255];
};

// The older FSSpec: a volume, a parent folder and a name (a Pascal string). Ours
// has one volume, 0; `parID` is the number under which the process keeps the folder's absolute
// path, and the name is UTF-8 (up to 63 bytes).
struct FSSpec {
  SInt16 vRefNum;
  SInt32 parID;
  unsigned char name[64];
};

// Fills `ref` for the object at `path` (a zero-terminated UTF-8 path, absolute or from the current
// folder; symbolic links are followed) and, when `isDirectory` is not null, says whether it is a
// folder. noErr; fnfErr when there is no such object or a folder on the way cannot be searched;
// paramErr for a null path or ref.
FOUNDATION_EXPORT OSErr FSPathMakeRef(const UInt8* path, FSRef* ref, Boolean* isDirectory);
// Writes the absolute path of the object `ref` refers to, zero-terminated, into `path`. noErr;
// fnfErr when the object is gone from that path (deleted, moved or replaced); paramErr for a
// null argument, a ref that FSPathMakeRef did not fill, or a buffer too small for the path and
// its zero.
FOUNDATION_EXPORT OSErr FSRefMakePath(const FSRef* ref, UInt8* path, UInt32 maxPathSize);
// Fills `fileSpec` for the object named `name` (zero-terminated UTF-8, 1 to 63 bytes, no "/") in the
// folder at `folderPath`. noErr when the object exists; fnfErr when it does not, `fileSpec` being
// filled all the same; dirNFErr when `folderPath` is not a folder that exists; paramErr for a
// null argument or a name that does not fit.
FOUNDATION_EXPORT OSErr FSPathMakeFSSpec(const UInt8* folderPath, const UInt8* name, FSSpec* fileSpec);
// Fills `ref` for the object `fileSpec` names. noErr; fnfErr when it does not exist; paramErr for a
// null argument or an FSSpec that FSPathMakeFSSpec did not fill (its name holding "/" or a zero
// byte among them).
FOUNDATION_EXPORT OSErr FSpMakeFSRef(const FSSpec* fileSpec, FSRef* ref);

// Flushes the standard streams and ends the process with exit status 3.
[[noreturn]] FOUNDATION_EXPORT void ExitToShell();
