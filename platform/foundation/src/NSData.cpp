/*
 * Holds byte buffers with a length and a capacity, kept either inside the object's own allocation
 * or in a separate buffer. Both the copying and the capacity constructors end in dataWithCapacity,
 * which picks the place; later growth goes through reserveCapacity, which moves the bytes to a new
 * buffer. A flag records which place is in use, and so whether the destructor and reserveCapacity
 * must free the bytes.
 */
#include <Foundation/NSData.h>
#include <Foundation/NSException.h>
#include <Foundation/NSString.h>

#include <common/Allocation.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <string_view>

#include "Buffers.h"

NSData::NSData() = default;

NSData::~NSData() {
  if (bytes_ != nullptr && !bytesInObject_) {
    foundation::FreeBuffer(bytes_);
  }
}

NSData* NSData::data() { return static_cast<NSData*>((new NSData())->autorelease()); }

// The capacity equals the length, so the append copies without growing. Null with length 0 is
// accepted, as the append returns before its memcpy.
NSData* NSData::dataWithBytes_length(const void* bytes, NSUInteger length) {
  if (bytes == nullptr && length != 0) {
    NSException::raise_format(NSInvalidArgumentException, CFSTR("*** +[NSData dataWithBytes:length:]: nil bytes argument"));
  }
  NSMutableData* data = NSMutableData::dataWithCapacity(length);
  data->appendBytes_length(bytes, length);
  return data;
}

BOOL NSData::isEqualToData(NSData* other) {
  if (other == nullptr || other->length_ != length_) {
    return NO;
  }
  // Empty data may have null bytes, so length 0 is settled before memcmp.
  return length_ == 0 || std::memcmp(bytes_, other->bytes_, length_) == 0 ? YES : NO;
}

BOOL NSData::isEqual(NSObject* other) {
  auto* data = dynamic_cast<NSData*>(other);
  return data != nullptr && isEqualToData(data) ? YES : NO;
}

NSUInteger NSData::hash() {
  // The length and the first bytes: cheap on large data, and equal data hash alike.
  constexpr NSUInteger kHashedBytes = 80;
  // Data of equal length that differ only after byte 80 share a hash; isEqual tells them apart.
  const std::string_view head(static_cast<const char*>(bytes_), std::min(length_, kHashedBytes));
  return std::hash<std::string_view>{}(head) ^ length_;
}

NSMutableData::NSMutableData() = default;

NSMutableData::~NSMutableData() = default;

namespace {

// Data of up to this many bytes keeps them inside its object.
constexpr NSUInteger kBytesInObject = 256;
// Each object gets this room whatever its capacity, which operator new is not told.
constexpr std::size_t kRoomAfter = dare::common::RoomAfterObject(kBytesInObject);

// Every host call that reads makes data: each thread keeps the memory of one freed data for its
// next.
[[gnu::tls_model("initial-exec")]] constinit thread_local dare::common::SpareSlot<foundation::ObjectHeap> spareData;

}  // namespace

void* NSMutableData::operator new(std::size_t size) {
  return spareData.allocateObject(size, sizeof(NSMutableData), kRoomAfter);
}

void NSMutableData::operator delete(void* object, std::size_t size) {
  spareData.freeObject(object, size, sizeof(NSMutableData));
}

NSMutableData* NSMutableData::dataWithCapacity(NSUInteger capacity) {
  auto* data = new NSMutableData();
  if (capacity > 0 && capacity <= kBytesInObject) {
    data->bytes_ = dare::common::BytesAfterObject(data, sizeof(NSMutableData));
    data->capacity_ = capacity;
    data->bytesInObject_ = true;
  }
  // Autoreleased before the buffer is allocated, so that the pool frees the object if that raises.
  // Up to 256 bytes the reserve then does nothing; 300 takes a separate buffer.
  data->autorelease();
  data->reserveCapacity(capacity);
  return data;
}

void NSMutableData::reserveCapacity(NSUInteger capacity) {
  if (capacity <= capacity_) {
    return;
  }
  // Allocated before any field changes, so a raise here leaves the data intact.
  void* bytes = foundation::AllocateBuffer(capacity);
  if (bytes_ != nullptr) {
    std::memcpy(bytes, bytes_, length_);
    if (!bytesInObject_) {
      foundation::FreeBuffer(bytes_);
    }
  }
  bytes_ = bytes;
  capacity_ = capacity;
  bytesInObject_ = false;
}

void NSMutableData::setLength(NSUInteger length) {
  reserveCapacity(length);
  // Shrinking leaves old bytes behind: cut from 10 to 4 then set to 8, bytes 4 to 7 are zeroed
  // again.
  if (length > length_) {
    std::memset(static_cast<char*>(bytes_) + length_, 0, length - length_);
  }
  length_ = length;
}

// For bytes already written straight into the buffer, as by a read: nothing is zeroed or grown.
void NSMutableData::setFilledLength(NSUInteger length) {
  if (length > capacity_) {
    NSException::raise_format(NSRangeException, CFSTR("*** -[NSMutableData setFilledLength:]: length %zu beyond capacity %zu"),
                              static_cast<std::size_t>(length), static_cast<std::size_t>(capacity_));
  }
  length_ = length;
}

void NSMutableData::appendBytes_length(const void* bytes, NSUInteger length) {
  if (length == 0) {
    return;
  }
  // Checked before adding: a wrapped sum would look small, skip the growth and let memcpy overrun.
  if (length > std::numeric_limits<NSUInteger>::max() - length_) {
    NSException::raise_format(NSMallocException, CFSTR("*** -[NSMutableData appendBytes:length:]: length overflows"));
  }
  const NSUInteger needed = length_ + length;
  if (needed > capacity_) {
    // Doubling keeps a run of appends linear in the bytes appended.
    const NSUInteger doubled = capacity_ > std::numeric_limits<NSUInteger>::max() / 2 ? needed : 2 * capacity_;
    // Full at 100, one more byte gives 200; 150 more give 250, as doubling falls short.
    reserveCapacity(std::max(needed, doubled));
  }
  std::memcpy(static_cast<char*>(bytes_) + length_, bytes, length);
  length_ = needed;
}
