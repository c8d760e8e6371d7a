// URLs: NSURL is CFURL (the same objects). A URL holds its text, which is ASCII and was accepted
// by CFURLCreateWithString's rules (CoreFoundation/CFURL.h).
#pragma once

#include <Foundation/NSObject.h>

class FOUNDATION_EXPORT NSURL : public NSObject {
 public:
  // A new autoreleased file:// URL of `path`: a relative path is taken from the current folder,
  // the path is percent-escaped as CFURLCreateCopyAppendingPathComponent escapes a component
  // (U+0000 becomes %00, and such a path names no file), and a path naming an existing folder
  // gets a trailing "/". Nil when the path holds an unpaired surrogate or the current folder is
  // gone; a nil path raises NSInvalidArgumentException.
  static NSURL* fileURLWithPath(NSString* path);

  // The URL text (not owned by the caller).
  NSString* absoluteString();
  // The decoded path, as CFURLCopyFileSystemPath gives it (autoreleased), or nil.
  NSString* path();
  // YES when the scheme is "file" (in any case).
  BOOL isFileURL();
  // The URL text.
  NSString* description() override;

 protected:
  // Takes over the reference to `text`.
  explicit NSURL(NSString* text);
  ~NSURL() override;

 private:
  NSString* text_;
  friend class NSURLMaker;
};
