// The object model of the Foundation stand-in: manual reference counting and the message helper.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <type_traits>
#include <utility>

// What the public headers declare is exported, and nothing else: the library is built with
// hidden visibility. Its polymorphic classes are exported whole, so that one vtable and one
// type_info serve every shared object of the process, including code built with hidden visibility.
#define FOUNDATION_EXPORT __attribute__((visibility("default")))

typedef intptr_t NSInteger;
typedef uintptr_t NSUInteger;
typedef signed char BOOL;
#define YES ((BOOL)1)
#define NO ((BOOL)0)

typedef uint8_t UInt8;
typedef uint16_t UInt16;
typedef uint32_t UInt32;
typedef uint64_t UInt64;
typedef int16_t SInt16;
typedef int32_t SInt32;
typedef int64_t SInt64;
typedef uint16_t UniChar;

class NSString;

// The root class. An object starts with a retain count of 1 (its creator's reference);
// `release` frees it when the count reaches 0. Counting is atomic, so an object may be
// retained on one thread and released on another.
class FOUNDATION_EXPORT NSObject {
 public:
  // A new plain object, retain count 1, owned by the caller.
  static NSObject* alloc();
  // Answers the receiver.
  NSObject* init();

  // Adds one reference; answers the receiver.
  NSObject* retain();
  // Gives back one reference; frees the object when it was the last.
  void release();
  // Hands one reference to the innermost autorelease pool of the calling thread, which gives
  // it back when it drains; answers the receiver. With no pool in place the object is leaked,
  // and the first such leak in the process is reported on standard error.
  NSObject* autorelease();
  // The current number of references.
  NSUInteger retainCount() const;

  // Equality and hashing: by address unless a class defines them by value.
  virtual BOOL isEqual(NSObject* other);
  virtual NSUInteger hash();
  // A new autoreleased text describing the object ("<ClassName: 0x...>" unless overridden).
  virtual NSString* description();

  // Class membership by C++ class: YES for the class itself and every subclass.
  template <class Class>
  BOOL isKindOfClass() const {
    if constexpr (std::is_base_of_v<Class, NSObject>) {
      return YES;  // every object is an NSObject
    } else {
      return dynamic_cast<const Class*>(this) != nullptr ? YES : NO;
    }
  }

  NSObject(const NSObject&) = delete;
  NSObject& operator=(const NSObject&) = delete;

  // The memory of every object: operator new's, raising NSMallocException where it has no room.
  static void* operator new(std::size_t size);
  static void operator delete(void* memory);

 protected:
  NSObject();
  virtual ~NSObject();
  // Makes the object live for the whole process: retain and release no longer count, and it
  // leaves FoundationLiveObjectCount. Used for constant strings and the process-wide shared
  // objects.
  void makeImmortal();
  // `made`, just created, made immortal: how a class makes its process-wide shared object.
  template <class Object>
  static Object* immortal(Object* made) {
    made->makeImmortal();
    return made;
  }
  // Releases each of `objects`, any of which may be nil: what a destructor does with the
  // objects it retained.
  template <class... Objects>
  static void releaseEach(Objects*... objects);

 private:
  std::atomic<NSUInteger> retainCount_;
};

// The message runtime: sends `method` to `receiver` with `args`. A message to nil does
// nothing and answers 0, nil or false, as Objective-C does; so every message whose receiver
// may be nil goes through here instead of a call through a possibly null pointer.
template <class Receiver, class Method, class... Args>
  requires std::is_member_function_pointer_v<Method>
inline std::invoke_result_t<Method, Receiver*, Args...> objc_msgSend(Receiver* receiver, Method method, Args&&... args) {
  using Result = std::invoke_result_t<Method, Receiver*, Args...>;
  if (receiver == nullptr) {
    if constexpr (std::is_void_v<Result>) {
      return;
    } else {
      return Result{};
    }
  }
  return std::invoke(method, receiver, std::forward<Args>(args)...);
}

template <class... Objects>
inline void NSObject::releaseEach(Objects*... objects) {
  (objc_msgSend(objects, &NSObject::release), ...);
}
