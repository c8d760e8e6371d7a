// Byte containers. Their buffers come from the stand-in's buffer allocator: 64-byte aligned,
// big ones backed by huge pages (see the notes in its source).
#pragma once

#include <Foundation/NSObject.h>

#include <cstddef>

class FOUNDATION_EXPORT NSData : public NSObject {
 public:
  // New autoreleased data: empty, or a copy of `length` bytes.
  static NSData* data();
  static NSData* dataWithBytes_length(const void* bytes, NSUInteger length);
  // The bytes (null when the length is 0 and nothing was ever allocated), valid as long as the
  // data lives and is not changed. Inline, as every read asks them.
  const void* bytes() { return bytes_; }
  NSUInteger length() { return length_; }
  BOOL isEqualToData(NSData* other);
  BOOL isEqual(NSObject* other) override;
  NSUInteger hash() override;

 protected:
  NSData();
  ~NSData() override;
  void* bytes_ = nullptr;
  NSUInteger length_ = 0;
  NSUInteger capacity_ = 0;
  bool bytesInObject_ = false;  // bytes_ lies in the object's own allocation, not in a buffer
};

// Data that readers fill: reserve once, write into mutableBytes, then setFilledLength.
class FOUNDATION_EXPORT NSMutableData : public NSData {
 public:
  // A new autoreleased empty data with room for `capacity` bytes.
  static NSMutableData* dataWithCapacity(NSUInteger capacity);
  void* mutableBytes() { return bytes_; }
  // Makes room for at least `capacity` bytes, keeping the contents.
  void reserveCapacity(NSUInteger capacity);
  NSUInteger capacity() const { return capacity_; }
  // Sets the length; bytes added at the end are zero.
  void setLength(NSUInteger length);
  // Sets the length, at most the capacity, over bytes the caller wrote into mutableBytes.
  void setFilledLength(NSUInteger length);
  void appendBytes_length(const void* bytes, NSUInteger length);

 protected:
  NSMutableData();
  ~NSMutableData() override;

 private:
  // Every mutable data comes with room after it, where small data keeps its bytes (see
  // dataWithCapacity); the object and its bytes then go back together, and each thread keeps
  // the memory of one freed data for its next.
  static void* operator new(std::size_t size);
  static void operator delete(void* object, std::size_t size);
};
