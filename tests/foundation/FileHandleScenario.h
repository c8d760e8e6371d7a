// What the file handle, pipe and data tests share: a scenario that starts from warmed-up
// process-wide state, works in a fresh temporary folder inside an autorelease pool, and ends
// with the live objects and open descriptors where it found them.
#pragma once

#include <Foundation/NSAutoreleasePool.h>
#include <Foundation/NSData.h>
#include <Foundation/NSException.h>
#include <Foundation/NSFileHandle.h>
#include <Foundation/NSString.h>

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "FoundationScenario.h"
#include "Scratch.h"

// A length no buffer could hold, as NSUIntegerMax.
constexpr NSUInteger kLargestLength = std::numeric_limits<NSUInteger>::max();

// "NAME: REASON" of the exception that `operation` raises, or "nothing raised".
template <class Operation>
std::string raisedBy(Operation&& operation) {
  try {
    operation();
  } catch (NSException* exception) {
    return std::string(exception->name()->UTF8String()) + ": " + exception->reason()->UTF8String();
  }
  return "nothing raised";
}

inline std::string bytesOf(NSData* data) {
  return data->length() == 0 ? std::string() : std::string(static_cast<const char*>(data->bytes()), data->length());
}

inline NSData* dataOf(const std::string& bytes) { return NSData::dataWithBytes_length(bytes.data(), bytes.size()); }

// An autoreleased handle that closes `fd` when freed.
inline NSFileHandle* owningHandle(int fd) {
  return static_cast<NSFileHandle*>(NSFileHandle::alloc()->initWithFileDescriptor_closeOnDealloc(fd, YES)->autorelease());
}

// The bytes `count` long that the tests fill files and pipes with: no run repeats soon.
inline std::string patternOf(std::size_t count) {
  std::string bytes(count, '\0');
  for (std::size_t i = 0; i < count; ++i) {
    bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  }
  return bytes;
}

// Makes what lives as long as the process: the shared handles and the constants that the
// first raised file handle error makes.
inline void warmUpFileHandles() {
  NSFileHandle::fileHandleWithStandardInput();
  NSFileHandle::fileHandleWithStandardOutput();
  NSFileHandle::fileHandleWithStandardError();
  NSFileHandle::fileHandleWithNullDevice();
  NSAutoreleasePool* pool = NSAutoreleasePool::alloc()->init();
  NSFileHandle* closed = owningHandle(-1);
  raisedBy([&] { closed->offsetInFile(); });
  pool->drain();
}

class FileHandleScenario : public PooledFoundationScenario {
 protected:
  void SetUp() override {
    warmUpFileHandles();
    PooledFoundationScenario::SetUp();
  }

  std::string pathOf(const std::string& name) const { return scratch_.pathOf(name); }

  std::string makeFile(const std::string& name, const std::string& contents) const {
    return scratch_.write(name, contents);
  }

  static std::string contentsOf(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream contents;
    contents << file.rdbuf();
    return contents.str();
  }

  // An autoreleased handle on `path` opened with `flags`, closing its descriptor when freed.
  NSFileHandle* openHandle(const std::string& path, int flags) const {
    const int fd = open(path.c_str(), flags | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    return owningHandle(fd);
  }

 private:
  const ScratchFolder scratch_;
};
