// Routines called directly, without libffi: every argument one word in an integer register or
// stack slot (integers, booleans widened, strings and objects as pointers, and a UInt64 where it
// is a word), from none to kMaxArguments of them, and a result of nothing, a word, a boolean or
// a double. One template makes the invoker of each shape, from the list of results below; a
// routine of any other shape goes through libffi. A routine declared with narrower arguments
// receives them as the ABI passes a word, which is how libffi passes them too.
#include "Runtime.h"

#include <array>
#include <cstring>
#include <type_traits>
#include <utility>

namespace dare::host {
namespace runtime {
namespace {

using Word = uintptr_t;

Word wordOf(const Slot& slot) {
  Word word;
  std::memcpy(&word, &slot, sizeof word);
  return word;
}

void store(ResultSlot* result, Word word) { result->word = word; }
void store(ResultSlot* result, RBBoolean boolean) { result->word = boolean; }
void store(ResultSlot* result, double real) { result->real = real; }

// The routine's address taken as a function of its shape is what the declaration promised
// when the class was registered; clang's check of the type behind a call through a pointer
// cannot see that.
template <class Result, size_t... Index>
#if defined(__clang__)
__attribute__((no_sanitize("function")))
#endif
void invokeWords(const Routine& routine, const Slot* arguments, ResultSlot* result, std::index_sequence<Index...>) {
  using Function = Result (*)(decltype(Index, Word{})...);
  const auto function = reinterpret_cast<Function>(routine.function);
  if constexpr (std::is_void_v<Result>) {
    static_cast<void>(result);
    function(wordOf(arguments[Index])...);
  } else {
    store(result, function(wordOf(arguments[Index])...));
  }
}

template <class Result, size_t Count>
void invoke(const Routine& routine, const Slot* arguments, ResultSlot* result) {
  invokeWords<Result>(routine, arguments, result, std::make_index_sequence<Count>());
}

// The invokers of `Result` for each count of arguments.
template <class Result, size_t... Count>
constexpr std::array<Routine::Invoker, sizeof...(Count)> invokersOf(std::index_sequence<Count...>) {
  return {&invoke<Result, Count>...};
}

template <class Result>
constexpr auto kInvokers = invokersOf<Result>(std::make_index_sequence<kMaxArguments + 1>());

bool isWord(const ffi_type* type) {
  return type == &ffi_type_pointer || type == ffiType(Type{Type::Kind::Integer, {}}) || type == &ffi_type_uint8 ||
         (type == &ffi_type_uint64 && sizeof(uint64_t) == sizeof(Word));
}

}  // namespace

Routine::Invoker directInvoker(const std::vector<ffi_type*>& arguments, const ffi_type* result) {
  for (const ffi_type* argument : arguments) {
    if (!isWord(argument)) {
      return nullptr;
    }
  }
  const size_t count = arguments.size();
  if (result == &ffi_type_void) {
    return kInvokers<void>[count];
  }
  if (result == &ffi_type_uint8) {
    return kInvokers<RBBoolean>[count];
  }
  if (result == &ffi_type_double) {
    return kInvokers<double>[count];
  }
  return isWord(result) ? kInvokers<Word>[count] : nullptr;
}

}  // namespace runtime
}  // namespace dare::host
