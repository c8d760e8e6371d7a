/*
 * Wraps the common allocator so that callers never see null: a failed allocation raises
 * NSMallocException, naming the size.
 */
#include "Buffers.h"

#include <Foundation/NSException.h>
#include <Foundation/NSString.h>

namespace foundation {

void* AllocateBuffer(std::size_t size) {
  void* buffer = dare::common::AllocateBuffer(size);
  if (buffer == nullptr) {
    NSException::raise_format(NSMallocException, CFSTR("*** unable to allocate a buffer of %zu bytes"), size);
  }
  return buffer;
}

}  // namespace foundation
