#include <Foundation/NSPipe.h>

#include <fcntl.h>

#include "SystemCalls.h"

NSPipe::NSPipe() = default;

NSPipe::~NSPipe() { releaseEach(reading_, writing_); }

NSPipe* NSPipe::alloc() { return new NSPipe(); }

NSPipe* NSPipe::init() {
  // The ends are made before the pipe, so that an end that finds no room leaves no descriptor open.
  try {
    reading_ = NSFileHandle::alloc();
    writing_ = NSFileHandle::alloc();
  } catch (...) {
    release();
    throw;
  }
  int ends[2];
  if (foundation::systemCalls.pipe2(ends, O_CLOEXEC) != 0) {
    release();
    return nullptr;
  }
  reading_->initWithFileDescriptor_closeOnDealloc(ends[0], YES);
  writing_->initWithFileDescriptor_closeOnDealloc(ends[1], YES);
  return this;
}

// init answers null when no pipe can be made, hence objc_msgSend.
NSPipe* NSPipe::pipe() { return static_cast<NSPipe*>(objc_msgSend(alloc()->init(), &NSObject::autorelease)); }

NSFileHandle* NSPipe::fileHandleForReading() { return reading_; }

NSFileHandle* NSPipe::fileHandleForWriting() { return writing_; }
