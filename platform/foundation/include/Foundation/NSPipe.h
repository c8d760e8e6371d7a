#pragma once

#include <Foundation/NSFileHandle.h>

// An anonymous pipe (close-on-exec) and its two ends, made at once.
class FOUNDATION_EXPORT NSPipe : public NSObject {
 public:
  // A new autoreleased pipe, or nil when the system refuses one.
  static NSPipe* pipe();
  static NSPipe* alloc();
  // Answers the receiver, or nil (having freed it) when the system refuses a pipe.
  virtual NSPipe* init();
  // The ends: the same object every time, not owned by the caller. Each end closes its
  // descriptor when it is freed; freeing the pipe only drops its own references.
  virtual NSFileHandle* fileHandleForReading();
  virtual NSFileHandle* fileHandleForWriting();

 protected:
  NSPipe();
  ~NSPipe() override;

 private:
  NSFileHandle* reading_ = nullptr;
  NSFileHandle* writing_ = nullptr;
};
