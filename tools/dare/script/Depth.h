// How deep the host language nests, counted the same way while a script is parsed (blocks,
// parentheses, argument lists, Not and unary minus, 256 levels within a procedure or the main
// script) and while it runs (a call at its caller's levels plus those it is written at, 2000 in
// all). The parser and the interpreter each recurse a bounded number of times per level, so a
// script refused past its limit cannot exhaust the stack first; the chains of operators, as deep
// as they are long, are walked in loops instead.
#pragma once

#include "script/NonCopyable.h"

namespace dare::script {

class Depth : NonCopyable {
 public:
  explicit constexpr Depth(int limit) : limit_(limit) {}

  int limit() const { return limit_; }
  int levels() const { return levels_; }
  // Whether what runs `more` levels deeper than here stays within the limit.
  bool fits(int more) const { return levels_ + more <= limit_; }

  // `more` levels deeper for as long as it lives; the caller has seen that they fit.
  class Deeper : NonCopyable {
   public:
    Deeper(Depth& depth, int more) : depth_(depth), outer_(depth.levels_) { depth_.levels_ += more; }
    ~Deeper() { depth_.levels_ = outer_; }

   private:
    Depth& depth_;
    const int outer_;
  };

 private:
  const int limit_;
  int levels_ = 0;
};

}  // namespace dare::script
