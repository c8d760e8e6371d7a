// What a routine gives back, as the caller gets it: each declared kind of result from a routine
// called directly (word arguments) and from one called through libffi (a double argument), and
// the host exception a routine leaves pending while a call it makes raises one of its own.
#include "HostScenario.h"

#include <DareClassRecords.h>

#include <climits>
#include <string>

using namespace dare::host;
using namespace dare_records;

namespace {

// Returns a string that carries one lock, which the caller has to release or hand on. The encoding
// is set in a second step because the build call takes only bytes and a length.
REALstringStruct* Text(const char* bytes) {
  REALstringStruct* string =
      Entry<dare_entry::DAREBuildString>("DAREBuildString")(bytes, static_cast<RBInteger>(std::char_traits<char>::length(bytes)));
  Entry<dare_entry::DARESetStringEncoding>("DARESetStringEncoding")(string, kCFStringEncodingUTF8);
  return string;
}

// Works only once the class Results is registered, which WarmUp does. The new object's lock passes
// to whoever receives it.
REALobjectStruct* NewResults() { return Entry<dare_entry::PluginNewInstance>("PluginNewInstance")("Results"); }

RBInteger IntegerDirect(RBInteger x) { return -x; }
RBInteger IntegerThroughLibffi(double x) { return static_cast<RBInteger>(-x); }
// Bits are set in both halves of the word, so a result cut to 32 bits or widened from them would
// not match. The last digit, 1 here and 2 in the next routine, tells which of the two ran.
uint64_t UInt64Direct(RBInteger) { return 0xFFFFFFFF00000001ull; }
uint64_t UInt64ThroughLibffi(double) { return 0xFFFFFFFF00000002ull; }
// The cast keeps only what fits in the result type: 2 stays nonzero, while 256 is 0x100 and its
// low byte is 0.
RBBoolean BooleanDirect(RBInteger x) { return static_cast<RBBoolean>(x); }
// Answers 2 for true on purpose of the check that any nonzero result, not just 1, reads as true.
RBBoolean BooleanThroughLibffi(double x) { return x != 0 ? 2 : 0; }
double DoubleDirect(RBInteger x) { return static_cast<double>(x) / 4; }
double DoubleThroughLibffi(double x) { return x * 2; }
REALstringStruct* StringDirect(RBInteger) { return Text("direct"); }
REALstringStruct* StringThroughLibffi(double) { return Text("through libffi"); }
REALobjectStruct* ObjectDirect(RBInteger) { return NewResults(); }
REALobjectStruct* ObjectThroughLibffi(double) { return NewResults(); }
REALobjectStruct* NilObject(double) { return nullptr; }

// Leaves an exception pending and returns normally; nothing is thrown through the routine. The
// message is set before raising, and the creator's lock is dropped afterwards, so that the pending
// exception holds the only one left. The lock on `message` stays with the caller.
void Raise(REALstringStruct* message) {
  REALobjectStruct* exception = Entry<dare_entry::PluginNewInstance>("PluginNewInstance")("RuntimeException");
  Entry<dare_entry::DARESetPropValueString>("DARESetPropValueString")(exception, "Message", message);
  Entry<dare_entry::RuntimeRaiseException>("RuntimeRaiseException")(exception);
  Entry<dare_entry::DAREUnlockObject>("DAREUnlockObject")(exception);
}

// A registered routine is a plain function with no access to the fixture, so it passes what it
// caught to the test through this variable.
std::string innerMessage;

// Raises "outer", then makes a call that raises "inner" and takes that one.
void RaiseAroundACallThatRaises() {
  // "outer" is already pending when the nested call starts. That call has to throw only "inner",
  // and "outer" has to be still pending when this routine returns.
  REALstringStruct* outer = Text("outer");
  Raise(outer);
  Entry<dare_entry::DAREUnlockString>("DAREUnlockString")(outer);
  try {
    CallShared("Results", "raise", {Value::Text("inner")});
  } catch (const HostException& e) {
    innerMessage = e.message();
  }
}

// Most names appear twice, differing only in the parameter's type, so the kind of the argument
// picks the routine: an Integer reaches the direct one, a Double the one called through libffi.
REALmethodDefinition kSharedMethods[] = {
    MethodEntry(IntegerDirect, "integerOf(x as integer) as integer"),
    MethodEntry(IntegerThroughLibffi, "integerOf(x as double) as integer"),
    MethodEntry(UInt64Direct, "uint64Of(x as integer) as UInt64"),
    MethodEntry(UInt64ThroughLibffi, "uint64Of(x as double) as UInt64"),
    MethodEntry(BooleanDirect, "booleanOf(x as integer) as boolean"),
    MethodEntry(BooleanThroughLibffi, "booleanOf(x as double) as boolean"),
    MethodEntry(DoubleDirect, "doubleOf(x as integer) as double"),
    MethodEntry(DoubleThroughLibffi, "doubleOf(x as double) as double"),
    MethodEntry(StringDirect, "stringOf(x as integer) as string"),
    MethodEntry(StringThroughLibffi, "stringOf(x as double) as string"),
    MethodEntry(ObjectDirect, "objectOf(x as integer) as Results"),
    MethodEntry(ObjectThroughLibffi, "objectOf(x as double) as Results"),
    MethodEntry(NilObject, "nilOf(x as double) as Results"),
    MethodEntry(Raise, "raise(message as string)"),
    MethodEntry(RaiseAroundACallThatRaises, "raiseAroundACallThatRaises"),
};

class RoutineResults : public HostScenario {
 protected:
  // Registers Results before the base class warms up. The record is a member, so the address given
  // to RegisterClass stays valid as long as the fixture does; a returned value would be a refusal.
  void WarmUp() override {
    record_ = ClassRecord({.name = "Results", .sharedMethods = kSharedMethods});
    ASSERT_FALSE(RegisterClass(&record_).has_value());
    HostScenario::WarmUp();
  }

 private:
  REALclassDefinition record_{};
};

Value Call(const char* method, Value argument) { return CallShared("Results", method, {std::move(argument)}); }

TEST_F(RoutineResults, EveryKindComesBackAsItsValueCalledDirectlyAndThroughLibffi) {
  EXPECT_EQ(Call("integerOf", Value::Integer(INTPTR_MAX)).asInteger(), -INTPTR_MAX);
  // INTPTR_MIN + 1 is the lowest argument that can be negated: it gives INTPTR_MAX, while
  // INTPTR_MIN itself would overflow.
  EXPECT_EQ(Call("integerOf", Value::Integer(INTPTR_MIN + 1)).asInteger(), INTPTR_MAX);
  EXPECT_EQ(Call("integerOf", Value::Double(3)).asInteger(), -3);
  EXPECT_EQ(Call("uint64Of", Value::Integer(0)).asUInt64(), 0xFFFFFFFF00000001ull);
  EXPECT_EQ(Call("uint64Of", Value::Double(0)).asUInt64(), 0xFFFFFFFF00000002ull);
  EXPECT_TRUE(Call("booleanOf", Value::Integer(2)).asBoolean());
  EXPECT_FALSE(Call("booleanOf", Value::Integer(256)).asBoolean());  // the byte the routine returns
  EXPECT_TRUE(Call("booleanOf", Value::Double(1)).asBoolean());
  EXPECT_FALSE(Call("booleanOf", Value::Double(0)).asBoolean());
  // 10 / 4 and 1.25 * 2 are both exactly 2.5 in binary, so plain equality is enough.
  EXPECT_EQ(Call("doubleOf", Value::Integer(10)).asDouble(), 2.5);
  EXPECT_EQ(Call("doubleOf", Value::Double(1.25)).asDouble(), 2.5);
  // A new string or object comes back with the routine's lock, now the value's.
  for (const auto& [argument, text] : {std::pair{Value::Integer(0), "direct"}, {Value::Double(0), "through libffi"}}) {
    Value string = Call("stringOf", argument);
    EXPECT_EQ(string.text(), text);
    // One lock means the value took over the routine's own: a second would leak the string, and
    // none would leave the value holding a dead one.
    EXPECT_EQ(string.asString()->lockCount, 1);
    Value object = Call("objectOf", argument);
    EXPECT_EQ(ClassOf(object.asObject()).name, "Results");
    EXPECT_EQ(LockCount(object.asObject()), 1);
  }
  EXPECT_TRUE(Call("nilOf", Value::Double(0)).isNil());
}

TEST_F(RoutineResults, ACallMadeByARoutineKeepsTheRoutinesPendingExceptionApart) {
  // The variable outlives a single run of the test, so an old "inner" must not satisfy the check
  // below.
  innerMessage.clear();
  try {
    CallShared("Results", "raiseAroundACallThatRaises");
    FAIL() << "no exception";
  } catch (const HostException& e) {
    EXPECT_EQ(e.message(), "outer");
    // Raise gave up its creation lock, so the one left belongs to the caught exception.
    EXPECT_EQ(LockCount(e.object().asObject()), 1);
  }
  EXPECT_EQ(innerMessage, "inner");
  // Both exceptions were taken by their callers, so none may remain to surface in a later call.
  EXPECT_FALSE(TakePendingException().has_value());
  EXPECT_TRUE(messages().empty());
}

}  // namespace
