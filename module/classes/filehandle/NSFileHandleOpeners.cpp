// The shared methods that open a file for reading, writing or updating: by path (a string or a
// folder item's POSIX path) or by URL (URL text or a folder item's file URL), the latter handing
// Cocoa's error back as an NSErrorQVX.
#include "family/CocoaInit.h"
#include "family/ExceptionBridge.h"
#include "family/FileLocationConversion.h"
#include "family/InstanceRegistry.h"
#include "family/StringConversion.h"
#include "filehandle/FileHandleFactory.h"
#include "module/NSFileHandleQVX.h"
#include "family/HostEntries.h"

namespace {

// Opens the path that `convert` makes of `argument` with the class message `open`. The
// converted path is sent as it comes, nil included; Cocoa's nil answer gives null.
template <class Argument>
REALobjectStruct* OpenAtPath(Argument* argument, NSString* (*convert)(Argument*),
                             NSFileHandle* (*open)(NSString* path)) {
  return WrappedHandle([=] { return open(convert(argument)); });
}

// Opens the URL that `convert` makes of `argument` with the class message `open`. The error
// the caller's variable still holds is given back first, outside the guard, so that a raise
// leaves the variable null; it then holds the wrapper of the error Cocoa reports, or null.
template <class Argument>
REALobjectStruct* OpenURL(Argument* argument, REALobjectStruct** error, NSURL* (*convert)(Argument*),
                          NSFileHandle* (*open)(NSURL* url, NSError** error)) {
  REALobjectStruct* result = nullptr;
  if (*error != nullptr) {
    DAREUnlockObject(*error);
    *error = nullptr;
  }
  CocoaInit();
  ExceptionGuard([&] {
    NSURL* url = convert(argument);
    NSError* cocoaError = nullptr;
    NSFileHandle* handle = open(url, &cocoaError);
    result = NewNSFileHandleQVX(handle);
    *error = NewNSErrorQVX(cocoaError);
  });
  return result;
}

}  // namespace

REALobjectStruct* fileHandleForReadingAtPath(REALstringStruct* path) {
  return OpenAtPath(path, NewNSString, NSFileHandle::fileHandleForReadingAtPath);
}

REALobjectStruct* fileHandleForReadingAtPathFile(REALfolderItemStruct* path) {
  return OpenAtPath(path, NewNSStringPath, NSFileHandle::fileHandleForReadingAtPath);
}

REALobjectStruct* fileHandleForWritingAtPath(REALstringStruct* path) {
  return OpenAtPath(path, NewNSString, NSFileHandle::fileHandleForWritingAtPath);
}

REALobjectStruct* fileHandleForWritingAtPathFile(REALfolderItemStruct* path) {
  return OpenAtPath(path, NewNSStringPath, NSFileHandle::fileHandleForWritingAtPath);
}

REALobjectStruct* fileHandleForUpdatingAtPath(REALstringStruct* path) {
  return OpenAtPath(path, NewNSString, NSFileHandle::fileHandleForUpdatingAtPath);
}

REALobjectStruct* fileHandleForUpdatingAtPathFile(REALfolderItemStruct* path) {
  return OpenAtPath(path, NewNSStringPath, NSFileHandle::fileHandleForUpdatingAtPath);
}

REALobjectStruct* fileHandleForReadingFromURL(REALstringStruct* URL, REALobjectStruct** error) {
  return OpenURL(URL, error, NewNSURL, NSFileHandle::fileHandleForReadingFromURL_error);
}

REALobjectStruct* fileHandleForReadingFromURLFile(REALfolderItemStruct* URL, REALobjectStruct** error) {
  return OpenURL(URL, error, NewNSURLfile, NSFileHandle::fileHandleForReadingFromURL_error);
}

REALobjectStruct* fileHandleForWritingToURL(REALstringStruct* URL, REALobjectStruct** error) {
  return OpenURL(URL, error, NewNSURL, NSFileHandle::fileHandleForWritingToURL_error);
}

REALobjectStruct* fileHandleForWritingToURLFile(REALfolderItemStruct* URL, REALobjectStruct** error) {
  return OpenURL(URL, error, NewNSURLfile, NSFileHandle::fileHandleForWritingToURL_error);
}

REALobjectStruct* fileHandleForUpdatingURL(REALstringStruct* URL, REALobjectStruct** error) {
  return OpenURL(URL, error, NewNSURL, NSFileHandle::fileHandleForUpdatingURL_error);
}

REALobjectStruct* fileHandleForUpdatingURLFile(REALfolderItemStruct* URL, REALobjectStruct** error) {
  return OpenURL(URL, error, NewNSURLfile, NSFileHandle::fileHandleForUpdatingURL_error);
}
