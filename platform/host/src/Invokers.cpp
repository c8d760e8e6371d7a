// How a routine is called: as module code (runModuleCode), directly when every argument is one
// word in an integer register or stack slot (integers, booleans widened, strings and objects as
// pointers, and a UInt64 where it is a word), from none to kMaxArguments of them, and through
// libffi otherwise. Either way the invoker returns the routine's result as a Value of its
// declared type, which owns it, or raises the host exception the routine left pending. One
// template makes the direct invoker of each count of arguments for each kind of result in the
// list below. A routine declared with narrower arguments receives them as the ABI passes a
// word, which is how libffi passes them too.
#include "Runtime.h"

#include <array>
#include <cstring>
#include <tuple>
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

// Each kind of result: the type the routine returns it as, and the Value that takes it over.
struct NoResult {
  using Native = void;
};
template <class T, Value (*Make)(T)>
struct ResultOf {
  using Native = T;
  static Value make(T result) { return Make(result); }
};
Value booleanOf(RBBoolean result) { return Value::Boolean(result != 0); }
using IntegerResult = ResultOf<RBInteger, &Value::Integer>;
using UInt64Result = ResultOf<uint64_t, &Value::UInt64>;
using DoubleResult = ResultOf<double, &Value::Double>;
using BooleanResult = ResultOf<RBBoolean, &booleanOf>;
using StringResult = ResultOf<REALstringStruct*, &Value::AdoptString>;
using ObjectResult = ResultOf<REALobjectStruct*, &Value::AdoptObject>;

// The result taken over, so that its lock goes, then the exception raised.
template <class Result>
[[noreturn, gnu::noinline]] void raiseGivingBack(typename Result::Native native, REALobjectStruct* raised) {
  const Value result = Result::make(native);
  throwRaised(raised);
}

// What `call` returns as a `Result`, run as module code; HostException when it leaves a host
// exception pending (the result, taken over first, then goes).
template <class Result, class Call>
[[gnu::always_inline]] inline Value runRoutine(Call&& call) {
  using Native = typename Result::Native;
  if constexpr (std::is_void_v<Native>) {
    if (REALobjectStruct* raised = runModuleCode(call)) [[unlikely]] {
      throwRaised(raised);
    }
    return Value();
  } else {
    Native native{};
    if (REALobjectStruct* raised = runModuleCode([&] { native = call(); })) [[unlikely]] {
      raiseGivingBack<Result>(native, raised);
    }
    return Result::make(native);
  }
}

// The routine's address taken as a function of its shape is what the declaration promised
// when the class was registered; clang's check of the type behind a call through a pointer
// cannot see that.
template <class Function, class... Words>
#if defined(__clang__)
__attribute__((no_sanitize("function")))
#endif
auto callAsItsShape(Function function, Words... words) {
  return function(words...);
}

template <class Result, size_t... Index>
Value invokeWords(const Routine& routine, const Slot* arguments, std::index_sequence<Index...>) {
  using Function = typename Result::Native (*)(decltype(Index, Word{})...);
  const auto function = reinterpret_cast<Function>(routine.function);
  return runRoutine<Result>([&] { return callAsItsShape(function, wordOf(arguments[Index])...); });
}

template <class Result, size_t Count>
Value invokeDirectly(const Routine& routine, const Slot* arguments) {
  return invokeWords<Result>(routine, arguments, std::make_index_sequence<Count>());
}

// libffi writes an integral result narrower than a word widened to one.
template <class Result>
Value invokeThroughLibffi(const Routine& routine, const Slot* arguments) {
  std::array<void*, kMaxArguments> pointers;
  for (size_t i = 0; i < routine.argumentTypes.size(); ++i) {
    pointers[i] = const_cast<Slot*>(&arguments[i]);
  }
  return runRoutine<Result>([&] {
    union {
      ffi_arg word;
      uint64_t uint64;
      double real;
      void* pointer;
    } result{};
    ffi_call(&routine.cif, routine.function, &result, pointers.data());
    using Native = typename Result::Native;
    if constexpr (std::is_void_v<Native>) {
      return;
    } else if constexpr (std::is_integral_v<Native> && sizeof(Native) <= sizeof(ffi_arg)) {
      return static_cast<Native>(result.word);
    } else {
      Native native;
      std::memcpy(&native, &result, sizeof native);
      return native;
    }
  });
}

template <class Result, size_t... Count>
constexpr std::array<Routine::Invoker, sizeof...(Count)> directInvokersOf(std::index_sequence<Count...>) {
  return {&invokeDirectly<Result, Count>...};
}

bool isWord(const ffi_type* type) {
  return type == &ffi_type_pointer || type == ffiType(Type{Type::Kind::Integer, {}}) || type == &ffi_type_uint8 ||
         (type == &ffi_type_uint64 && sizeof(uint64_t) == sizeof(Word));
}

// The invoker of a routine of those arguments giving a `Result`.
template <class Result>
Routine::Invoker invokerOf(const std::vector<ffi_type*>& arguments) {
  static constexpr auto kDirect = directInvokersOf<Result>(std::make_index_sequence<kMaxArguments + 1>());
  for (const ffi_type* argument : arguments) {
    if (!isWord(argument)) {
      return &invokeThroughLibffi<Result>;
    }
  }
  return kDirect[arguments.size()];
}

// The kinds of result in the order of Type::Kind: the one list the invokers are made from.
using Results = std::tuple<IntegerResult, UInt64Result, BooleanResult, DoubleResult, StringResult, ObjectResult>;
static_assert(static_cast<size_t>(Type::Kind::Object) + 1 == std::tuple_size_v<Results>);

template <size_t... Kind>
Routine::Invoker invokerOfKind(Type::Kind kind, const std::vector<ffi_type*>& arguments, std::index_sequence<Kind...>) {
  constexpr Routine::Invoker (*kInvokerOf[])(const std::vector<ffi_type*>&) = {
      &invokerOf<std::tuple_element_t<Kind, Results>>...};
  return kInvokerOf[static_cast<size_t>(kind)](arguments);
}

Routine::Invoker invokerOf(const std::vector<ffi_type*>& arguments, const std::optional<Type>& result) {
  return result ? invokerOfKind(result->kind, arguments, std::make_index_sequence<std::tuple_size_v<Results>>())
                : invokerOf<NoResult>(arguments);
}

}  // namespace

std::shared_ptr<const Routine> makeRoutine(REALproc function, std::vector<ffi_type*> arguments,
                                           const std::optional<Type>& result) {
  auto routine = std::make_shared<Routine>();
  routine->function = function;
  routine->invoke = invokerOf(arguments, result);
  routine->argumentTypes = std::move(arguments);
  if (ffi_prep_cif(&routine->cif, FFI_DEFAULT_ABI, static_cast<unsigned>(routine->argumentTypes.size()),
                   result ? ffiType(*result) : &ffi_type_void, routine->argumentTypes.data()) != FFI_OK) {
    return nullptr;
  }
  return routine;
}

}  // namespace runtime
}  // namespace dare::host
