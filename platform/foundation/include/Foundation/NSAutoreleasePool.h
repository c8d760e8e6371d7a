// Autorelease pools: each thread keeps one stack of the references handed to its pools, on which
// a pool is a mark. Placing a pool and draining one that holds nothing cost a few instructions.
#pragma once

#include <Foundation/NSObject.h>

#include <cstddef>
#include <cstdint>

class FOUNDATION_EXPORT NSAutoreleasePool : public NSObject {
 public:
  // A new pool, not yet in place; the caller owns it.
  static NSAutoreleasePool* alloc();
  // Puts the pool on top of the calling thread's stack; answers the receiver.
  NSAutoreleasePool* init();
  // Gives back every reference handed over since the pool was placed (those of pools placed above
  // it, and never drained, first), takes those pools off the stack and frees them, and frees the
  // pool; the same as `release`. Must be sent on the thread that created the pool.
  void drain();
  // YES when the calling thread has a pool in place.
  static BOOL autoreleasePoolExists();
  // Hands one reference of `object` to the calling thread's innermost pool (see
  // NSObject::autorelease).
  static void addObject(NSObject* object);

  // A pool without an object of its own, for code that places and drains one around each call:
  // `push` places it and answers its mark; `pop` drains it as `drain` drains a pool. A pool that
  // a pop skips (an exception left its scope, say) is drained with the pool below it.
  // Inline: a host places and drains a pool around every call.
  using Mark = std::size_t;
  static Mark push() {
    const Mark mark = stack_.count;
    place(0);
    return mark;
  }
  static void pop(Mark mark) {
    if (stack_.count == mark + 1) [[likely]] {  // nothing was handed over
      stack_.count = mark;
      return;
    }
    popHandedOverToMark(mark);
  }

 protected:
  NSAutoreleasePool();
  ~NSAutoreleasePool() override;

 private:
  // The calling thread's stack of references handed to its pools, oldest first. Each pool begins
  // with an entry of its own: 0 for a pushed mark, the pool's address with the low bit set for a
  // pool object; every other entry is an object. Constant-initialized in the initial-exec model,
  // so that using it takes no call into the dynamic linker nor a check that it is initialized.
  struct Stack {
    std::uintptr_t* entries;
    std::size_t count;
    std::size_t capacity;
  };
  [[gnu::tls_model("initial-exec")]] static constinit thread_local Stack stack_;
  static void place(std::uintptr_t entry) {
    if (stack_.count == stack_.capacity) [[unlikely]] {
      grow();
    }
    stack_.entries[stack_.count++] = entry;
  }
  static void grow();
  // The rest of `pop`, for a mark that holds references.
  static void popHandedOverToMark(Mark mark);
  Mark mark_ = 0;
  bool inPlace_ = false;  // false once drained with a pool below it
  // Takes what came after `mark` off the stack, with the pool's mark, then gives it back.
  static void popHandedOver(Mark mark);
  // The same for more than one reference, or a pool object, out of line.
  [[gnu::noinline]] static void popSeveral(Mark mark);
  // Gives back the references of `entries`, taken off the stack: the innermost pool's first,
  // each pool's in the order they came; a pool object met on the way is freed.
  static void giveBack(const std::uintptr_t* entries, std::size_t count);
  // A freed pool's memory serves the next pool.
  static void* operator new(std::size_t size);
  static void operator delete(void* memory, std::size_t size);
};
