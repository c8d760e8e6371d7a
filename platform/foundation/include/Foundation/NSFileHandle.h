// File handles over real descriptors. The instance messages are virtual, so that a test can
// hand the module a subclass that raises or answers nil. A failing system call raises
// NSFileHandleOperationException with the reason "*** -[NSFileHandle SELECTOR]: strerror".
#pragma once

#include <Foundation/NSData.h>
#include <Foundation/NSException.h>
#include <Foundation/NSObject.h>

// The notifications of the background operations, and the keys of their userInfo. Each
// constant is its own name as text. NSFileHandleOperationException is in NSException.h.
FOUNDATION_EXPORT extern NSString* const NSFileHandleReadCompletionNotification;
FOUNDATION_EXPORT extern NSString* const NSFileHandleReadToEndOfFileCompletionNotification;
FOUNDATION_EXPORT extern NSString* const NSFileHandleConnectionAcceptedNotification;
FOUNDATION_EXPORT extern NSString* const NSFileHandleDataAvailableNotification;
FOUNDATION_EXPORT extern NSString* const NSFileHandleNotificationDataItem;        // NSData
FOUNDATION_EXPORT extern NSString* const NSFileHandleNotificationFileHandleItem;  // NSFileHandle
// The key of the run loop modes to post in; our run loops have one mode, so it goes unused.
FOUNDATION_EXPORT extern NSString* const NSFileHandleNotificationMonitorModes;
// The key of the errno (an NSNumber) of a background operation that failed: "NSFileHandleError".
FOUNDATION_EXPORT extern NSString* const NSFileHandleError;

class FOUNDATION_EXPORT NSFileHandle : public NSObject {
 public:
  // One shared handle each per process, on descriptors 0, 1 and 2; not owned by the caller and
  // never closed by being freed (only closeFile closes).
  static NSFileHandle* fileHandleWithStandardInput();
  static NSFileHandle* fileHandleWithStandardOutput();
  static NSFileHandle* fileHandleWithStandardError();
  // One shared handle: descriptor -1, reads give empty data, writes are discarded, offsets are
  // 0, seek, truncate, synchronize and close do nothing.
  static NSFileHandle* fileHandleWithNullDevice();

  // Open `path` read-only, write-only or read-write, close-on-exec, never creating, truncating
  // or appending; the offset starts at 0. New autoreleased handles that close their descriptor
  // when freed; nil for a nil or empty path or a failed open. A folder opens for reading.
  static NSFileHandle* fileHandleForReadingAtPath(NSString* path);
  static NSFileHandle* fileHandleForWritingAtPath(NSString* path);
  static NSFileHandle* fileHandleForUpdatingAtPath(NSString* path);
  // The same on a file URL's path. A nil URL raises NSInvalidArgumentException. On failure nil,
  // and `error` (when not null) receives an autoreleased NSError in NSCocoaErrorDomain whose
  // userInfo holds the NSPOSIXErrorDomain error, the path, the URL and a description.
  static NSFileHandle* fileHandleForReadingFromURL_error(class NSURL* url, class NSError** error);
  static NSFileHandle* fileHandleForWritingToURL_error(class NSURL* url, class NSError** error);
  static NSFileHandle* fileHandleForUpdatingURL_error(class NSURL* url, class NSError** error);

  static NSFileHandle* alloc();
  // The same as closeOnDealloc NO.
  virtual NSFileHandle* initWithFileDescriptor(int fd);
  // YES: the descriptor is closed when the handle is freed, unless closeFile closed it first.
  // The descriptor is not checked.
  virtual NSFileHandle* initWithFileDescriptor_closeOnDealloc(int fd, BOOL closeOnDealloc);

  // Reads until `length` bytes or the end of the file (waiting for writers on pipes and
  // sockets); 0 gives empty data without reading; the buffer grows with what arrives.
  // New autoreleased data.
  virtual NSData* readDataOfLength(NSUInteger length);
  // Reads until the end of the file; a regular file's buffer is sized once from fstat.
  virtual NSData* readDataToEndOfFile();
  // A regular file: from the offset to the end; a pipe or socket: one read of up to 64 KiB once
  // a byte or the end is there. Empty data means the end.
  virtual NSData* availableData();
  // Writes every byte; nil or empty data does nothing. A reader that is gone raises
  // ("Broken pipe"); the process never gets SIGPIPE from it.
  virtual void writeData(NSData* data);
  virtual unsigned long long offsetInFile();
  // Answers the new offset, the size of the file.
  virtual unsigned long long seekToEndOfFile();
  virtual void seekToFileOffset(unsigned long long offset);
  // Sets the file's length (extending with zero bytes) and moves the offset there.
  virtual void truncateFileAtOffset(unsigned long long offset);
  // fsync; EINVAL and EROFS are not errors.
  virtual void synchronizeFile();
  // Closes the descriptor, owned or not; a second closeFile does nothing. Afterwards every
  // read, write, seek, truncate and synchronize raises ("Bad file descriptor"). A message that
  // another thread is running on the descriptor meanwhile finishes on the old file, and the
  // descriptor is closed when it ends: closeFile never waits for it, and the number is never
  // closed under it nor reused while it runs.
  virtual void closeFile();
  // The descriptor, or -1 after closeFile and for the null device.
  virtual int fileDescriptor();

  // Background operations. Each returns at once; the library's one event loop (threads named
  // "NSFileHandle", made at the first operation: one waiting in epoll on the descriptors of every
  // pending operation, two more for regular files and folders, which are always ready) does the
  // work without changing the descriptor's file status flags, and when it is done the
  // notification, with the handle as its object, is handed to the run loop of the thread that started it and posted when that thread runs its loop. None
  // repeats. An operation keeps a reference to the handle until its notification is handed
  // over, and is in progress until that thread's run loop delivers the notification (just before
  // the observers run, so that one of them may start the next): meanwhile starting another one or
  // a synchronous read raises NSFileHandleOperationException ("background operation already in
  // progress"), so that a handle has at most one notification on its way; so does starting one
  // on a closed handle ("Bad file descriptor"). closeFile ends an operation that has not
  // completed, which then reports what it read so far and NSFileHandleError EBADF; one that has
  // completed is delivered as it is. Closing a descriptor number through any handle (closeFile,
  // or freeing one that owns it) ends so what every handle has pending on the number, and work
  // that can never be done (a read of a descriptor open only for writing, an accept on what is
  // not a socket) reports its error at once. The null device has nothing to wait for: it hands the loop
  // at once empty data for the reads, NSFileHandleError ENOTSOCK for the accept, and no userInfo
  // for the wait.
  //
  // NSFileHandleReadCompletionNotification; NSFileHandleNotificationDataItem: one read of up to
  // 64 KiB, on regular files too, so that repeated calls step through a file; empty at the end.
  // On failure also NSFileHandleError, with empty data.
  virtual void readInBackgroundAndNotify();
  // NSFileHandleReadToEndOfFileCompletionNotification; NSFileHandleNotificationDataItem:
  // everything up to the end. On failure also NSFileHandleError, with what was read before.
  virtual void readToEndOfFileInBackgroundAndNotify();
  // NSFileHandleConnectionAcceptedNotification; NSFileHandleNotificationFileHandleItem: a new
  // handle on the accepted socket (close-on-exec), which closes it when freed; or
  // NSFileHandleError.
  virtual void acceptConnectionInBackgroundAndNotify();
  // NSFileHandleDataAvailableNotification, without userInfo, once the descriptor is readable
  // (data or the end are there; at once for a regular file); nothing is read. NSFileHandleError
  // when the wait failed or closeFile ended it.
  virtual void waitForDataInBackgroundAndNotify();

 protected:
  NSFileHandle();
  ~NSFileHandle() override;

 private:
  struct State;
  State* state_ = nullptr;
};
