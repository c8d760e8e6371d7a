// A base for objects that own something for their life (a handler's mode, an observer, an editor,
// a syntax tree, a session) and so must not be copied.
#pragma once

namespace dare {

class NonCopyable {
 public:
  NonCopyable(const NonCopyable&) = delete;
  NonCopyable& operator=(const NonCopyable&) = delete;

 protected:
  NonCopyable() = default;
  ~NonCopyable() = default;
};

}  // namespace dare
