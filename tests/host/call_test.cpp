// Calls by declaration: every declared type in and out, conversions, overloads, byref, property
// accessors and setter routines, New with "Constructor", exceptions, refusals; calls resolved
// once, and how they fall back to the call by name.
#include "HostScenario.h"

#include <Foundation/FoundationTesting.h>
#include <DareClassRecords.h>

#include <climits>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace dare::host;
using namespace dare_records;

namespace {

// ---- The test classes' routines, reaching the host as a module does.

std::vector<std::string> events;

// An exception type that is neither a HostException nor a CallError, so no handler for those two
// takes it. The code tells which routine threw it: 7 comes from ThrowForeign, 8 from
// RaiseThenThrow.
struct Foreign {
  int code;
};

// Offsets count from 24 bytes past the object's start and are the same ones the property table
// below uses: Field<RBBoolean>(object, 32) reaches byte 56 of the object, which is the property
// Flag. Nothing checks T or the range, so T must match what is stored there and offset + sizeof(T)
// must stay within the 48 bytes of dataSize.
template <class T>
T& Field(REALobjectStruct* object, RBInteger offset) {
  return *reinterpret_cast<T*>(reinterpret_cast<char*>(object) + 24 + offset);
}

// The length is passed explicitly, so zero bytes inside the text survive. The caller owns the
// result: a routine hands it on as its own result, and RaiseRuntimeException unlocks it after use.
REALstringStruct* Text(const std::string& bytes) {
  REALstringStruct* string =
      Entry<dare_entry::DAREBuildString>("DAREBuildString")(bytes.data(), static_cast<RBInteger>(bytes.size()));
  Entry<dare_entry::DARESetStringEncoding>("DARESetStringEncoding")(string, kCFStringEncodingUTF8);
  return string;
}

// The text begins one byte into storage and is taken by length, so embedded zeros are kept. A null
// string reads as "nil", the same as a string holding those three letters.
std::string Bytes(const REALstringStruct* string) {
  return string == nullptr ? "nil" : std::string(string->storage + 1, string->length);
}

// Raising does not leave the function: control returns here and then to the routine, which runs on
// to its own end while the exception is pending. FailWith and RaiseThenThrow depend on that.
void RaiseRuntimeException(const std::string& message) {
  REALobjectStruct* exception = Entry<dare_entry::PluginNewInstance>("PluginNewInstance")("RuntimeException");
  REALstringStruct* text = Text(message);
  Entry<dare_entry::DARESetPropValueString>("DARESetPropValueString")(exception, "Message", text);
  // The two unlocks give up what this function made. If the one on the exception were missing,
  // HandAPendingHostExceptionToTheCallerOnce would find a lock count above the 1 it expects.
  Entry<dare_entry::DAREUnlockString>("DAREUnlockString")(text);
  Entry<dare_entry::RuntimeRaiseException>("RuntimeRaiseException")(exception);
  Entry<dare_entry::DAREUnlockObject>("DAREUnlockObject")(exception);
}

// Runs when an instance is made, before the declared method Constructor. It sets the byte behind
// Flag, so isOn answers true on a new Widget until Flag is assigned.
void WidgetConstructor(REALobjectStruct* object) {
  events.push_back("Widget()");
  Field<RBBoolean>(object, 32) = 1;
}
// The recorded event is how tests see the moment at which a Widget's last lock is given up.
void WidgetDestructor(REALobjectStruct*) { events.push_back("~Widget"); }
// The method that New picks by its arguments, as opposed to the class's own constructor routine
// above. Offset 0 is the storage of Count, so a test can read the argument back as a property.
void Constructor(REALobjectStruct* object, RBInteger count) {
  events.push_back("Constructor(" + std::to_string(count) + ")");
  Field<RBInteger>(object, 0) = count;
}
RBInteger Negate(REALobjectStruct*, RBInteger x) { return -x; }
uint64_t Twice(REALobjectStruct*, uint64_t x) { return x * 2; }
double Half(REALobjectStruct*, double x) { return x / 2; }
// Reads the byte that the property Flag stores, so a change made through the property shows up
// here.
RBBoolean IsOn(REALobjectStruct* object) { return Field<RBBoolean>(object, 32); }
// Takes one parameter of each declared type and writes them out in order, so an argument that
// arrives in the wrong place or width changes the text. For w it names the object's actual class,
// which may be a subclass of the declared Widget. Doubles print with six decimals, 2.5 as
// 2.500000.
REALstringStruct* Describe(REALobjectStruct*, RBInteger i, uint64_t u, RBBoolean b, double d, REALstringStruct* s,
                           REALobjectStruct* m, REALobjectStruct* f, REALobjectStruct* w) {
  auto* block = static_cast<REALmemoryBlockStruct*>(m);
  auto* item = static_cast<REALfolderItemStruct*>(f);
  return Text("i=" + std::to_string(i) + " u=" + std::to_string(u) + " b=" + std::to_string(b) +
              " d=" + std::to_string(d) + " s=" + Bytes(s) +
              " m=" + (block ? std::string(static_cast<char*>(block->bytes), block->size) : "nil") +
              " f=" + (item ? item->path : "nil") + " w=" + (w ? ClassOf(w).name : "nil"));
}
// The overloads of scale and mix do nothing but name themselves, so the returned text tells which
// declaration was chosen.
REALstringStruct* ScaleInteger(REALobjectStruct*, RBInteger) { return Text("integer"); }
REALstringStruct* ScaleDouble(REALobjectStruct*, double) { return Text("double"); }
REALstringStruct* ScaleString(REALobjectStruct*, REALstringStruct*) { return Text("string"); }
REALstringStruct* GizmoScaleInteger(REALobjectStruct*, RBInteger) { return Text("gizmo integer"); }
REALstringStruct* MixOne(REALobjectStruct*, uint64_t, double) { return Text("one"); }
REALstringStruct* MixTwo(REALobjectStruct*, double, uint64_t) { return Text("two"); }
// A byref parameter arrives as a pointer to a variable that owns its value. The routine therefore
// gives up the old reference before it stores a new one, and what it stores belongs to the caller.
// Called with a Widget it leaves nil, called with nil it leaves a new Widget, so two calls in a
// row cover both directions.
void Swap(REALobjectStruct*, RBInteger* number, REALstringStruct** text, REALobjectStruct** widget) {
  *number += 41;
  // Without this unlock the old string would keep a lock that no variable accounts for once the
  // pointer is overwritten.
  Entry<dare_entry::DAREUnlockString>("DAREUnlockString")(*text);
  *text = Text("swapped");
  // The object may be destroyed here. The next statement compares the old pointer with null and
  // does not follow it.
  Entry<dare_entry::DAREUnlockObject>("DAREUnlockObject")(*widget);
  *widget = *widget == nullptr ? Entry<dare_entry::PluginNewInstance>("PluginNewInstance")("Widget") : nullptr;
}
// Uses the last 8 of the class's 48 data bytes, which no entry of widgetProperties covers. The
// value can be reached through this method and its setter alone.
uint64_t Offset(REALobjectStruct* object) { return Field<uint64_t>(object, 40); }
void SetOffset(REALobjectStruct* object, uint64_t offset) { Field<uint64_t>(object, 40) = offset; }
// param is the last number of the Ratio entry in widgetProperties, 24, and serves as the field's
// offset.
double GetRatio(REALobjectStruct* object, RBInteger param) { return Field<double>(object, param); }
// Records the param it was given, so a test can see that the setter routine itself ran and with
// which number.
void SetRatio(REALobjectStruct* object, RBInteger param, double ratio) {
  events.push_back("SetRatio at " + std::to_string(param));
  Field<double>(object, param) = ratio;
}
void Fail(REALobjectStruct*, REALstringStruct* message) { RaiseRuntimeException(Bytes(message)); }
// The Widget is made before the exception is raised and is returned all the same. The caller of
// the routine then holds both a result and a pending exception, and must release the result it
// will not deliver.
REALobjectStruct* FailWith(REALobjectStruct*, REALstringStruct* message) {
  REALobjectStruct* made = Entry<dare_entry::PluginNewInstance>("PluginNewInstance")("Widget");
  RaiseRuntimeException(Bytes(message));
  return made;
}
void ThrowForeign(REALobjectStruct*) { throw Foreign{7}; }
// Leaves by a C++ exception while a host exception is still pending, so two errors are under way
// at once.
void RaiseThenThrow(REALobjectStruct*) {
  RaiseRuntimeException("lost");
  throw Foreign{8};
}
// A returned object carries a lock for its receiver. Without this one the caller would give up a
// lock that belongs to somebody else.
REALobjectStruct* Self(REALobjectStruct* object) {
  Entry<dare_entry::DARELockObject>("DARELockObject")(object);
  return object;
}
// Passes the size on unchecked; for -1 the tests expect Nil back.
REALobjectStruct* MakeBlock(REALobjectStruct*, RBInteger size) {
  return Entry<dare_entry::newMemoryBlock>("newMemoryBlock")(size);
}
// Leaves its object to the innermost pool instead of releasing it, so the object goes when that
// pool is drained. The event records whether there was a pool at all.
void AutoreleaseOne(REALobjectStruct*) {
  NSObject::alloc()->init()->autorelease();
  events.push_back(NSAutoreleasePool::autoreleasePoolExists() ? "in a pool" : "without a pool");
}
// AutoreleaseOne does not look at its object, so null will do for a shared routine that has none.
void AutoreleaseOneShared() { AutoreleaseOne(nullptr); }
void RaiseShared() { RaiseRuntimeException("raised by a shared routine"); }
// PluginNewInstance runs WidgetConstructor but not the method Constructor, as the events of
// failWith show, so Count is written here directly.
REALobjectStruct* Create(RBInteger count) {
  REALobjectStruct* made = Entry<dare_entry::PluginNewInstance>("PluginNewInstance")("Widget");
  Field<RBInteger>(made, 0) = count;
  return made;
}
RBInteger Sum(RBInteger a, RBInteger b) { return a + b; }
// Needs more than 32 bits: a result cut to its low half would read as 3.
uint64_t Big() { return 0x300000003ull; }
// Returns the very string it was given, with a lock added for the result, because the argument's
// lock stays with the caller.
REALstringStruct* Echo(REALstringStruct* text) {
  Entry<dare_entry::DARELockString>("DARELockString")(text);
  return text;
}

// The last number of a standard property is its offset as Field counts it: 0, 8, 16 and 32, with
// Ratio's storage at 24 between them. Hidden has no getter and shares offset 0 with Count, so it
// stands for a property that can be assigned but not read.
REALproperty widgetProperties[] = {
    StandardProperty("Count", "Integer", 0),
    StandardProperty("Label", "String", 8),
    StandardProperty("Peer", "Widget", 16),
    PropertyEntry("Ratio", "Double", GetRatio, SetRatio, 24),
    StandardProperty("Flag", "Boolean", 32),
    PropertyEntry("Hidden", "Integer", nullptr, REALstandardSetter, 0),
};
// The declaration text gives the name, parameters and result by which calls are matched, and error
// messages quote it word for word, so rewording an entry changes the messages expected below. It
// must agree with the C++ signature beside it. The third argument of the offset entry is the
// setter routine that makes a method assignable.
REALmethodDefinition widgetMethods[] = {
    MethodEntry(Constructor, "Constructor(count as integer)"),
    MethodEntry(Negate, "negate(x as integer) as integer"),
    MethodEntry(Twice, "twice(x as UInt64) as UInt64"),
    MethodEntry(Half, "half(x as double) as double"),
    MethodEntry(IsOn, "isOn as boolean"),
    MethodEntry(Describe,
                "describe(i as integer, u as UInt64, b as boolean, d as double, s as string, m as MemoryBlock, "
                "f as folderitem, w as Widget) as string"),
    MethodEntry(ScaleInteger, "scale(x as integer) as string"),
    MethodEntry(ScaleDouble, "scale(x as double) as string"),
    MethodEntry(ScaleString, "scale(x as string) as string"),
    MethodEntry(MixOne, "mix(a as UInt64, b as double) as string"),
    MethodEntry(MixTwo, "mix(a as double, b as UInt64) as string"),
    MethodEntry(Swap, "swap(byref number as integer, byref text as string, byref widget as Widget)"),
    MethodEntry(Offset, "offset as UInt64", SetOffset),
    MethodEntry(Fail, "fail(message as string)"),
    MethodEntry(FailWith, "failWith(message as string) as Widget"),
    MethodEntry(ThrowForeign, "throwForeign"),
    MethodEntry(RaiseThenThrow, "raiseThenThrow"),
    MethodEntry(Self, "self as Widget"),
    MethodEntry(MakeBlock, "makeBlock(size as integer) as MemoryBlock"),
    MethodEntry(AutoreleaseOne, "autoreleaseOne"),
};
// These routines take no object: their first C++ parameter is the first declared one.
REALmethodDefinition widgetSharedMethods[] = {
    MethodEntry(Create, "create(count as integer) as Widget"),
    MethodEntry(Sum, "sum(a as integer, b as integer) as integer"),
    MethodEntry(Big, "big as UInt64"),
    MethodEntry(Echo, "echo(text as string) as string"),
    MethodEntry(AutoreleaseOneShared, "autoreleaseOneShared"),
    MethodEntry(RaiseShared, "raiseShared"),
};
// Redeclares a single overload of scale. The double and string ones are still to be found in
// Widget.
REALmethodDefinition gizmoMethods[] = {
    MethodEntry(GizmoScaleInteger, "scale(x as integer) as string"),
};

// Registers Widget and its subclass Gizmo afresh for each test. Inherits the captured messages and
// the check that counts end where they began.
class Calls : public HostScenario {
 protected:
  // HostScenario::SetUp calls this before the baseline is taken, so what registration allocates is
  // not held against the test. The events are global to the process and may hold entries of an
  // earlier test.
  void WarmUp() override {
    events.clear();
    widget_ = ClassRecord({.name = "Widget",
                           .dataSize = 48,
                           .constructor = WidgetConstructor,
                           .destructor = WidgetDestructor,
                           .properties = widgetProperties,
                           .methods = widgetMethods,
                           .sharedMethods = widgetSharedMethods});
    // Names Widget as its super class, which is why Widget is registered first.
    gizmo_ = ClassRecord({.name = "Gizmo", .superName = "Widget", .methods = gizmoMethods});
    // A value in the result means that registration was refused. ASSERT leaves WarmUp at once, and
    // googletest does not run the test body after a fatal failure during SetUp.
    ASSERT_FALSE(RegisterClass(&widget_).has_value());
    ASSERT_FALSE(RegisterClass(&gizmo_).has_value());
    HostScenario::WarmUp();
  }

  // Returns the message of the CallError that the call raises, or "no CallError" if it returns
  // normally. Other exceptions pass through and fail the test, so a HostException cannot be
  // mistaken for a refusal.
  static std::string CallError(const std::function<void()>& call) {
    try {
      call();
    } catch (const dare::host::CallError& error) {
      // The caught type is written with its namespace because this function's own name hides it
      // here.
      return error.what();
    }
    return "no CallError";
  }

 private:
  // RegisterClass is given the addresses of these records, so they are members and not locals of
  // WarmUp: they outlast the test body and TearDown.
  REALclassDefinition widget_{};
  REALclassDefinition gizmo_{};
};

TEST_F(Calls, PassEveryDeclaredTypeToTheRoutine) {
  Value widget = New("Widget", {Value::Integer(1)});
  Value block = NewMemoryBlock(3);
  // The zero in the middle shows that the block is passed by size and not as a C string.
  std::memcpy(MemoryBlockBytes(block).data(), "m\0b", 3);
  Value described = CallMethod(widget, "describe",
                               {Value::Integer(-5), Value::UInt64(0x123456789ull), Value::Boolean(true),
                                Value::Double(2.5), Value::Text(std::string("zero\0in", 7)), block,
                                NewFolderItem("/tmp/x"), New("Gizmo", {Value::Integer(2)})});
  // 0x123456789 is 4886718345, which does not fit in 32 bits. The zero bytes are appended as
  // single characters because a string literal converted to std::string ends at its first zero.
  // The Gizmo passes where a Widget is declared and keeps its own class.
  EXPECT_EQ(described.text(), std::string("i=-5 u=4886718345 b=1 d=2.500000 s=zero") + '\0' + "in m=m" + '\0' +
                                  "b f=/tmp/x w=Gizmo");
  Value nils = CallMethod(widget, "describe",
                          {Value::Integer(0), Value::UInt64(0), Value::Boolean(false), Value::Double(0), Value(),
                           Value(), Value(), Value()});
  // Nil fits a string, a MemoryBlock, a folder item and an object parameter alike, and reaches the
  // routine as a null pointer.
  EXPECT_EQ(nils.text(), "i=0 u=0 b=0 d=0.000000 s=nil m=nil f=nil w=nil");
  // A String where a MemoryBlock is declared arrives as a new block of its bytes.
  Value converted = CallMethod(widget, "describe",
                               {Value::UInt64(7), Value::Integer(8), Value::Boolean(true), Value::Integer(3),
                                Value(), Value::Text(std::string("a\0c", 3)), Value(), Value()});
  // The numbers were passed crosswise as well: a UInt64 for i, an Integer for u and an Integer for
  // d, each converted to the declared type.
  EXPECT_EQ(converted.text(), std::string("i=7 u=8 b=1 d=3.000000 s=nil m=a") + '\0' + "c f=nil w=nil");
}

TEST_F(Calls, GiveBackEveryDeclaredTypeAsAValue) {
  Value widget = New("Widget", {Value::Integer(1)});
  // 0x280000001 doubled is 0x500000002; both need more than 32 bits, so a cut on the way in or out
  // would show.
  Value twice = CallMethod(widget, "twice", {Value::UInt64(0x280000001ull)});
  ASSERT_EQ(twice.kind(), Value::Kind::UInt64);
  EXPECT_EQ(twice.asUInt64(), 0x500000002ull);
  // Member names match without regard to case, and an Integer that is not negative converts to
  // UInt64.
  EXPECT_EQ(CallMethod(widget, "TWICE", {Value::Integer(3)}).asUInt64(), 6u);
  // The largest magnitude that can be negated both ways: -INTPTR_MIN would overflow.
  EXPECT_EQ(CallMethod(widget, "negate", {Value::Integer(INTPTR_MAX)}).asInteger(), -INTPTR_MAX);
  EXPECT_EQ(CallMethod(widget, "negate", {Value::UInt64(7)}).asInteger(), -7);
  EXPECT_EQ(CallMethod(widget, "half", {Value::Double(5)}).asDouble(), 2.5);
  EXPECT_EQ(CallMethod(widget, "half", {Value::Integer(3)}).asDouble(), 1.5);
  EXPECT_TRUE(CallMethod(widget, "isOn").asBoolean());
  EXPECT_EQ(CallShared("widget", "Big").asUInt64(), 0x300000003ull);
  // The sum lands exactly on the smallest Integer without overflowing.
  EXPECT_EQ(CallShared("Widget", "sum", {Value::Integer(INTPTR_MIN + 1), Value::Integer(-1)}).asInteger(), INTPTR_MIN);
  Value text = Value::Text("echo");
  Value echoed = CallShared("Widget", "echo", {text});
  EXPECT_EQ(echoed.asString(), text.asString());
  // One lock for text and one for echoed, which hold the same string. The call itself leaves none
  // behind.
  EXPECT_EQ(text.asString()->lockCount, 2);
  EXPECT_EQ(CallShared("Widget", "echo", {Value()}).kind(), Value::Kind::Nil);
  Value self = CallMethod(widget, "self");
  EXPECT_EQ(self.asObject(), widget.asObject());
  EXPECT_EQ(LockCount(widget.asObject()), 2);
  Value block = CallMethod(widget, "makeBlock", {Value::Integer(4096)});
  EXPECT_EQ(MemoryBlockBytes(block).size(), 4096u);
  // Here a size of -1 gives Nil without an exception, whereas New with the same size raises one,
  // as the constructor test shows.
  EXPECT_TRUE(CallMethod(widget, "makeBlock", {Value::Integer(-1)}).isNil());
  Value created = CallShared("Widget", "create", {Value::Integer(12)});
  // The Value takes over the lock that the routine returned and adds none of its own.
  EXPECT_EQ(LockCount(created.asObject()), 1);
  EXPECT_EQ(GetProperty(created, "count").asInteger(), 12);
}

TEST_F(Calls, ChooseTheOverloadTheArgumentsFitBest) {
  Value widget = New("Widget", {Value::Integer(1)});
  Value gizmo = New("Gizmo", {Value::Integer(1)});
  EXPECT_EQ(CallMethod(widget, "scale", {Value::Integer(1)}).text(), "integer");
  EXPECT_EQ(CallMethod(widget, "scale", {Value::Double(1)}).text(), "double");
  EXPECT_EQ(CallMethod(widget, "scale", {Value::Text("1")}).text(), "string");
  // Nil can stand for a String but not for a number, which leaves one candidate.
  EXPECT_EQ(CallMethod(widget, "scale", {Value()}).text(), "string");
  // No overload declares UInt64, and both numeric ones could take it; the integer one is the
  // closer fit.
  EXPECT_EQ(CallMethod(widget, "scale", {Value::UInt64(1)}).text(), "integer");
  EXPECT_EQ(CallMethod(gizmo, "scale", {Value::Integer(1)}).text(), "gizmo integer");
  // Gizmo's own scale(integer) does not hide the inherited overloads: the exact match in Widget
  // wins over a conversion in Gizmo.
  EXPECT_EQ(CallMethod(gizmo, "scale", {Value::Double(1)}).text(), "double");
  EXPECT_EQ(CallMethod(widget, "mix", {Value::UInt64(1), Value::Double(2)}).text(), "one");
  // Both declarations need one Integer to UInt64 and one Integer to Double conversion, so neither
  // is better and the call is refused instead of taking the first.
  EXPECT_EQ(CallError([&] { CallMethod(widget, "mix", {Value::Integer(1), Value::Integer(2)}); }),
            "the arguments (Integer, Integer) of Widget.mix fit more than one declaration: "
            "mix(a as UInt64, b as double) as string; mix(a as double, b as UInt64) as string");
}

TEST_F(Calls, PassByrefVariablesWhoseValuesComeBackOwned) {
  Value widget = New("Widget", {Value::Integer(1)});
  Value number = Value::Integer(1);
  Value text = Value::Text("before");
  Value peer = New("Widget", {Value::Integer(2)});
  // Drops the constructor events of the two Widgets above, so that what follows is the doing of
  // swap alone.
  events.clear();
  CallMethod(widget, "swap", {Value::ByRef(number), Value::ByRef(text), Value::ByRef(peer)});
  EXPECT_EQ(number.asInteger(), 42);
  EXPECT_EQ(text.text(), "swapped");
  EXPECT_EQ(text.asString()->lockCount, 1);
  EXPECT_TRUE(peer.isNil());
  // peer held the sole lock on its Widget. Swap gave it up and stored nil, so the object was
  // destroyed during the call.
  EXPECT_EQ(events, std::vector<std::string>{"~Widget"});
  CallMethod(widget, "swap", {Value::ByRef(number), Value::ByRef(text), Value::ByRef(peer)});
  ASSERT_EQ(peer.kind(), Value::Kind::Object);
  // The new Widget belongs to the variable alone; a count of 2 would mean that the value was
  // locked again on its way back.
  EXPECT_EQ(LockCount(peer.asObject()), 1);
  // A plain value does not fit a byref parameter, even when its type is right.
  EXPECT_EQ(CallError([&] { CallMethod(widget, "swap", {number, Value::ByRef(text), Value::ByRef(peer)}); }),
            "no declaration of Widget.swap fits (Integer, ByRef String, ByRef Widget); declared: swap(byref number as "
            "integer, byref text as string, byref widget as Widget)");
  // A byref variable must have the declared type exactly. A UInt64 passed by value would be
  // converted to Integer, as negate shows, but here the routine writes through the pointer.
  Value wide = Value::UInt64(1);
  EXPECT_EQ(CallError([&] { CallMethod(widget, "swap", {Value::ByRef(wide), Value::ByRef(text), Value::ByRef(peer)}); }),
            "no declaration of Widget.swap fits (ByRef UInt64, ByRef String, ByRef Widget); declared: swap(byref number "
            "as integer, byref text as string, byref widget as Widget)");
}

TEST_F(Calls, ReadAndAssignPropertiesThroughTheirAccessors) {
  Value widget = New("Widget", {Value::Integer(1)});
  SetProperty(widget, "count", Value::UInt64(8));
  EXPECT_EQ(GetProperty(widget, "Count").asInteger(), 8);
  Value label = Value::Text("label");
  SetProperty(widget, "Label", label);
  // The property takes a lock of its own beside the variable's, and assigning Nil below gives it
  // back.
  EXPECT_EQ(label.asString()->lockCount, 2);
  EXPECT_EQ(GetProperty(widget, "label").text(), "label");
  SetProperty(widget, "Label", Value());
  EXPECT_EQ(label.asString()->lockCount, 1);
  EXPECT_TRUE(GetProperty(widget, "Label").isNil());
  {
    // The block ends the local's lock, so afterwards the property alone keeps the Gizmo alive.
    // Reading Count through Peer then still gives 3.
    Value peer = New("Gizmo", {Value::Integer(3)});
    SetProperty(widget, "Peer", peer);
    EXPECT_EQ(LockCount(peer.asObject()), 2);
  }
  EXPECT_EQ(GetProperty(GetProperty(widget, "Peer"), "Count").asInteger(), 3);
  SetProperty(widget, "Flag", Value::Boolean(false));
  EXPECT_FALSE(GetProperty(widget, "Flag").asBoolean());
  EXPECT_FALSE(CallMethod(widget, "isOn").asBoolean());

  events.clear();
  SetProperty(widget, "Ratio", Value::Integer(3));
  // The Integer 3 was converted to Double before the setter ran, and 24 is the number from the
  // property's entry.
  EXPECT_EQ(events, std::vector<std::string>{"SetRatio at 24"});
  EXPECT_EQ(GetProperty(widget, "Ratio").asDouble(), 3.0);

  // A method with a setter routine reads as the method and assigns through the setter.
  SetProperty(widget, "offset", Value::UInt64(0x100000000ull + 5));
  EXPECT_EQ(GetProperty(widget, "Offset").asUInt64(), 0x100000005ull);
  EXPECT_EQ(CallMethod(widget, "offset").asUInt64(), 0x100000005ull);

  Value block = New("MemoryBlock", {Value::Integer(6)});
  // The two extra values are StringValue's own arguments and come after the value to assign. With
  // 1 and 3, "hi" lands on bytes 1 and 2 and the rest of the 6 bytes reads as zero.
  SetProperty(block, "StringValue", Value::Text("hi"), {Value::Integer(1), Value::Integer(3)});
  EXPECT_EQ(std::string(reinterpret_cast<char*>(MemoryBlockBytes(block).data()), 6), std::string("\0hi\0\0\0", 6));
  EXPECT_EQ(CallMethod(block, "StringValue", {Value::Integer(1), Value::Integer(2)}).text(), "hi");
  EXPECT_EQ(GetProperty(block, "Size").asInteger(), 6);

  EXPECT_EQ(CallError([&] { SetProperty(block, "Size", Value::Integer(1)); }),
            "property MemoryBlock.Size cannot be assigned");
  EXPECT_EQ(CallError([&] { GetProperty(widget, "Hidden"); }), "property Widget.Hidden cannot be read");
  EXPECT_EQ(CallError([&] { SetProperty(widget, "Count", Value::Text("x")); }),
            "cannot assign String to property Widget.Count of type Integer");
  EXPECT_EQ(CallError([&] { SetProperty(widget, "Peer", block); }),
            "cannot assign MemoryBlock to property Widget.Peer of type Widget");
  // negate exists, but its entry has no setter routine, so for an assignment it counts as missing.
  EXPECT_EQ(CallError([&] { SetProperty(widget, "negate", Value::Integer(1)); }),
            "class Widget has no property or assignable method negate");
  // The refusal comes before the routine runs; otherwise Foreign would escape from CallError.
  EXPECT_EQ(CallError([&] { GetProperty(widget, "throwForeign"); }), "Widget.throwForeign has no result to read");
}

TEST_F(Calls, NewRunsTheConstructorsThenTheConstructorMethodThatFits) {
  events.clear();
  Value widget = New("widget", {Value::Integer(5)});
  // The class's constructor routine runs first, so the method Constructor finds an object that is
  // already set up.
  EXPECT_EQ(events, (std::vector<std::string>{"Widget()", "Constructor(5)"}));
  EXPECT_EQ(LockCount(widget.asObject()), 1);
  EXPECT_EQ(GetProperty(widget, "Count").asInteger(), 5);
  Value block = New("MemoryBlock", {Value::Integer(10)});
  EXPECT_EQ(MemoryBlockBytes(block).size(), 10u);
  EXPECT_EQ(CallError([&] { New("MemoryBlock"); }),
            "no declaration of MemoryBlock.Constructor fits (); declared: Constructor(size as integer)");
  EXPECT_EQ(GetProperty(New("RuntimeException"), "Message").kind(), Value::Kind::Nil);
  // A class that declares a Constructor with parameters cannot be made without arguments.
  EXPECT_EQ(CallError([&] { New("Widget"); }),
            "no declaration of Widget.Constructor fits (); declared: Constructor(count as integer)");
  // NilObjectException is made with the Constructor it inherits from RuntimeException.
  EXPECT_EQ(GetProperty(New("NilObjectException", {Value::Text("taken from RuntimeException")}), "Message").text(),
            "taken from RuntimeException");
  EXPECT_EQ(CallError([&] { New("RuntimeException", {Value::Integer(1)}); }),
            "no declaration of RuntimeException.Constructor fits (Integer); declared: Constructor(); Constructor(message as string)");
  // FolderItem has no Constructor to list, hence a different message from the one for arguments
  // that do not fit.
  EXPECT_EQ(CallError([&] { New("FolderItem", {Value::Integer(1)}); }),
            "class FolderItem has no Constructor for the arguments (Integer)");
  // The arguments fit the declaration, so the failure is raised by the constructor itself and
  // arrives as a HostException, not as a CallError.
  try {
    New("MemoryBlock", {Value::Integer(-1)});
    FAIL() << "no exception";
  } catch (const HostException& e) {
    EXPECT_STREQ(e.what(), "RuntimeException: a MemoryBlock cannot have the size -1");
  }
}

TEST_F(Calls, HandAPendingHostExceptionToTheCallerOnce) {
  Value widget = New("Widget", {Value::Integer(1)});
  events.clear();
  try {
    CallMethod(widget, "failWith", {Value::Text("it broke")});
    FAIL() << "no exception";
  } catch (const HostException& e) {
    EXPECT_EQ(e.className(), "RuntimeException");
    EXPECT_EQ(e.message(), "it broke");
    // The caught exception holds the one remaining lock, since RaiseRuntimeException gave up its
    // own.
    EXPECT_EQ(LockCount(e.object().asObject()), 1);
    // The result the routine returned was given back.
    EXPECT_EQ(events, (std::vector<std::string>{"Widget()", "~Widget"}));
  }
  EXPECT_THROW(CallMethod(widget, "fail", {Value::Text("again")}), HostException);
  // Throwing the HostException also took it out of the host. Left pending, it would be blamed on a
  // later call, and no message is expected because the caller received it.
  EXPECT_FALSE(TakePendingException().has_value());
  EXPECT_TRUE(messages().empty());
}

TEST_F(Calls, LetAForeignCppExceptionThroughAndReportTheHostExceptionItLeft) {
  Value widget = New("Widget", {Value::Integer(1)});
  try {
    CallMethod(widget, "throwForeign");
    FAIL() << "no exception";
  } catch (const Foreign& f) {
    EXPECT_EQ(f.code, 7);
  }
  EXPECT_TRUE(messages().empty());
  try {
    CallMethod(widget, "raiseThenThrow");
    FAIL() << "no exception";
  } catch (const Foreign& f) {
    EXPECT_EQ(f.code, 8);
  }
  // The caller can catch just one exception and gets Foreign. The host exception is reported
  // through the message sink, so it is neither lost silently nor left for the next call.
  EXPECT_EQ(messages(), std::vector<std::string>{"host exception RuntimeException was never handled: lost"});
}

TEST_F(Calls, RaiseNilObjectExceptionForANilReceiver) {
  // The unary plus turns each lambda into a plain function pointer; without it the three would
  // have different types and the list could not be deduced.
  for (auto call : {+[] { CallMethod(Value(), "negate", {Value::Integer(1)}); }, +[] { GetProperty(Value(), "Count"); },
                    +[] { SetProperty(Value(), "Count", Value::Integer(1)); }}) {
    try {
      call();
      FAIL() << "no exception";
    } catch (const HostException& e) {
      EXPECT_EQ(e.className(), "NilObjectException");
      EXPECT_TRUE(e.message() == "calling negate on Nil" || e.message() == "reading Count on Nil" ||
                  e.message() == "assigning Count on Nil")
          << e.message();
    }
  }
}

TEST_F(Calls, RefuseWhatDoesNotExistOrFitWithAMessage) {
  Value widget = New("Widget", {Value::Integer(1)});
  EXPECT_EQ(CallError([] { CallShared("Nowhere", "x"); }), "no class named Nowhere");
  EXPECT_EQ(CallError([] { CallShared("Widget", "nothing"); }), "class Widget has no shared method nothing");
  // negate exists as an instance method, and a shared call does not find it.
  EXPECT_EQ(CallError([] { CallShared("Widget", "negate", {Value::Integer(1)}); }),
            "class Widget has no shared method negate");
  EXPECT_EQ(CallError([&] { CallMethod(widget, "nothing"); }), "class Widget has no method nothing");
  EXPECT_EQ(CallError([&] { CallMethod(widget, "negate", {Value::Text("x")}); }),
            "no declaration of Widget.negate fits (String); declared: negate(x as integer) as integer");
  EXPECT_EQ(CallError([&] { CallMethod(widget, "negate"); }),
            "no declaration of Widget.negate fits (); declared: negate(x as integer) as integer");
  // An Integer fits a UInt64 parameter by kind, so the overload is chosen first and the value is
  // refused afterwards, with a message about its range and not about the declaration.
  EXPECT_EQ(CallError([&] { CallMethod(widget, "twice", {Value::Integer(-1)}); }), "-1 is out of the range of UInt64");
  EXPECT_EQ(CallError([&] { CallMethod(widget, "negate", {Value::UInt64(UINT64_MAX)}); }),
            "18446744073709551615 is out of the range of Integer");
  EXPECT_EQ(CallError([&] { CallMethod(Value::Integer(3), "negate"); }), "calling negate on Integer, which is not an object");
  EXPECT_EQ(CallError([&] { GetProperty(widget, "nothing"); }), "class Widget has no property or method nothing");
}

// What a call answered: its text or number, or the error it raised ("CallError: ...",
// "NilObjectException: ...").
std::string Outcome(const std::function<Value()>& call) {
  try {
    const Value result = call();
    // A result that is not a String is read as an Integer, so the calls tested through here answer
    // with text or a whole number.
    return result.kind() == Value::Kind::String ? std::string(result.text()) : std::to_string(result.asInteger());
  } catch (const dare::host::CallError& error) {
    return std::string("CallError: ") + error.what();
  } catch (const HostException& exception) {
    return exception.className() + ": " + exception.message();
  }
}

// A caller may reuse one buffer for several names: each call answers for the name it holds.
TEST_F(Calls, ANameRewrittenInTheSameBufferNamesItsOwnMember) {
  Value widget = New("Widget", {Value::Integer(1)});
  char name[] = "sum";
  EXPECT_EQ(CallShared("Widget", name, {Value::Integer(1), Value::Integer(2)}).asInteger(), 3);
  // Replaces the three letters and leaves the terminator, so address and length stay the same
  // while the name changes. A lookup remembered by address alone would still run sum.
  std::memcpy(name, "big", 3);
  EXPECT_EQ(CallShared("Widget", name).asUInt64(), 0x300000003ull);
  char className[] = "Widget";
  char method[] = "scale";
  EXPECT_EQ(CallShared(className, "big").asUInt64(), 0x300000003ull);
  // Also six letters in the same buffer. The class must be reported missing although the call just
  // before found one at this address.
  std::memcpy(className, "Nobody", 6);
  EXPECT_EQ(CallError([&] { CallShared(className, "big"); }), "no class named Nobody");
  EXPECT_EQ(CallMethod(widget, method, {Value::Integer(2)}).text(), "integer");
  std::memcpy(method, "twice", 5);
  EXPECT_EQ(CallMethod(widget, method, {Value::Integer(2)}).asUInt64(), 4u);
}

TEST_F(Calls, AResolvedCallAnswersAsTheCallByName) {
  Value widget = New("Widget", {Value::Integer(1)});
  Value other = New("Widget", {Value::Integer(9)});
  // The arguments given here serve to choose the overload; their values are not used again, as 40
  // + 2 giving 42 below shows.
  const ResolvedCall sum = ResolvedCall::ResolveShared("widget", "SUM", {{Value::Integer(1), Value::Integer(2)}});
  EXPECT_EQ(sum.call({{Value::Integer(40), Value::Integer(2)}}).asInteger(), 42);
  EXPECT_EQ(ResolvedCall::ResolveShared("Widget", "BIG").call().asUInt64(), 0x300000003ull);
  const ResolvedCall negate = ResolvedCall::ResolveMethod(widget, "negate", {{Value::Integer(1)}});
  // Resolved with widget but run on another object of the same class: the receiver is taken from
  // each call.
  EXPECT_EQ(negate.callOn(other, {{Value::Integer(5)}}).asInteger(), -5);
  // Reads 9 from other, not the 1 held by the widget it was resolved with. The reads below cover
  // an accessor routine and a method read as a property in the same way.
  EXPECT_EQ(ResolvedCall::ResolveProperty(widget, "count").read(other).asInteger(), 9);
  SetProperty(other, "Ratio", Value::Double(0.5));
  EXPECT_EQ(ResolvedCall::ResolveProperty(widget, "Ratio").read(other).asDouble(), 0.5);
  SetProperty(other, "offset", Value::UInt64(0x100000007ull));
  EXPECT_EQ(ResolvedCall::ResolveProperty(widget, "offset").read(other).asUInt64(), 0x100000007ull);
  // Byref variables and a MemoryBlock made of a String, as the call by name passes them.
  Value number = Value::Integer(1);
  Value text = Value::Text("before");
  Value peer;
  // The list refers to the three variables and does not hold results of its own, so they must stay
  // in scope until the call returns. Resolving with it must not run swap, or number would end at
  // 83 instead of 42.
  const std::vector<Value> byRefs{Value::ByRef(number), Value::ByRef(text), Value::ByRef(peer)};
  ResolvedCall::ResolveMethod(widget, "swap", byRefs).callOn(widget, byRefs);
  EXPECT_EQ(number.asInteger(), 42);
  EXPECT_EQ(text.text(), "swapped");
  ASSERT_EQ(peer.kind(), Value::Kind::Object);
  EXPECT_EQ(LockCount(peer.asObject()), 1);
  const std::vector<Value> described{Value::Integer(1), Value::UInt64(2), Value::Boolean(true), Value::Double(3),
                                     Value(), Value::Text("block"), Value(), Value()};
  EXPECT_EQ(ResolvedCall::ResolveMethod(widget, "describe", described).callOn(other, described).text(),
            "i=1 u=2 b=1 d=3.000000 s=nil m=block f=nil w=nil");
}

// A call with arguments of other shapes than those resolved, or on another receiver than one of
// the class resolved, answers and raises exactly what the call by name does.
TEST_F(Calls, AResolvedCallMakesTheCallByNameForOtherShapesAndClasses) {
  Value widget = New("Widget", {Value::Integer(1)});
  Value gizmo = New("Gizmo", {Value::Integer(1)});
  struct Case {
    const char* name;
    const char* method;
    std::vector<Value> resolvedWith;
    Value receiver;
    std::vector<Value> calledWith;
    std::string outcome;
  };
  // A row names the arguments used for resolving, then the receiver and arguments of the actual
  // call. The rows on a negative Integer and on a UInt64 beyond Integer keep the resolved kinds
  // and differ in value alone, so the range has to be checked at the call and not just when
  // resolving.
  const Case cases[] = {
      {"another kind", "scale", {Value::Integer(1)}, widget, {Value::Double(1)}, "double"},
      {"a string", "scale", {Value::Integer(1)}, widget, {Value::Text("1")}, "string"},
      {"another class", "scale", {Value::Integer(1)}, gizmo, {Value::Integer(1)}, "gizmo integer"},
      {"a negative Integer", "twice", {Value::Integer(3)}, widget, {Value::Integer(-1)},
       "CallError: -1 is out of the range of UInt64"},
      {"a UInt64 beyond Integer", "negate", {Value::UInt64(7)}, widget, {Value::UInt64(UINT64_MAX)},
       "CallError: 18446744073709551615 is out of the range of Integer"},
      {"arguments that fit nothing", "negate", {Value::Integer(1)}, widget, {Value::Text("x")},
       "CallError: no declaration of Widget.negate fits (String); declared: negate(x as integer) as integer"},
      {"too few arguments", "negate", {Value::Integer(1)}, widget, {},
       "CallError: no declaration of Widget.negate fits (); declared: negate(x as integer) as integer"},
      {"a Nil receiver", "negate", {Value::Integer(1)}, Value(), {Value::Integer(1)},
       "NilObjectException: calling negate on Nil"},
      {"a receiver that is no object", "negate", {Value::Integer(1)}, Value::Integer(3), {Value::Integer(1)},
       "CallError: calling negate on Integer, which is not an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ResolvedCall resolved = ResolvedCall::ResolveMethod(widget, c.method, c.resolvedWith);
    // The resolved call and the call by name are held to the same text, so a difference between
    // the two paths fails the row.
    EXPECT_EQ(Outcome([&] { return resolved.callOn(c.receiver, c.calledWith); }), c.outcome);
    EXPECT_EQ(Outcome([&] { return CallMethod(c.receiver, c.method, c.calledWith); }), c.outcome);
  }
  const ResolvedCall count = ResolvedCall::ResolveProperty(widget, "Count");
  EXPECT_EQ(Outcome([&] { return count.read(Value()); }), "NilObjectException: reading Count on Nil");
  // A Gizmo inherits Count, so a property resolved on Widget still reads it.
  EXPECT_EQ(Outcome([&] { return count.read(gizmo); }), "1");
  const ResolvedCall sum = ResolvedCall::ResolveShared("Widget", "sum", {{Value::Integer(1), Value::Integer(2)}});
  EXPECT_EQ(Outcome([&] { return sum.call({{Value::Integer(1), Value::Double(2)}}); }),
            "CallError: no declaration of Widget.sum fits (Integer, Double); declared: sum(a as integer, b as integer) "
            "as integer");
  const ResolvedCall big = ResolvedCall::ResolveShared("Widget", "big");
  EXPECT_EQ(Outcome([&] { return big.call({{Value::Integer(1)}}); }),
            "CallError: no declaration of Widget.big fits (Integer); declared: big as UInt64");
}

TEST_F(Calls, ResolvingRefusesWhatTheCallByNameRefuses) {
  Value widget = New("Widget", {Value::Integer(1)});
  EXPECT_EQ(CallError([] { ResolvedCall::ResolveShared("Nowhere", "x"); }), "no class named Nowhere");
  EXPECT_EQ(CallError([] { ResolvedCall::ResolveShared("Widget", "negate", {{Value::Integer(1)}}); }),
            "class Widget has no shared method negate");
  EXPECT_EQ(CallError([&] { ResolvedCall::ResolveMethod(widget, "negate", {{Value::Text("x")}}); }),
            "no declaration of Widget.negate fits (String); declared: negate(x as integer) as integer");
  // Refused while resolving, without running throwForeign, so no Foreign gets out.
  EXPECT_EQ(CallError([&] { ResolvedCall::ResolveProperty(widget, "throwForeign"); }),
            "Widget.throwForeign has no result to read");
  try {
    ResolvedCall::ResolveMethod(Value(), "negate", {{Value::Integer(1)}});
    FAIL() << "no exception";
  } catch (const HostException& e) {
    EXPECT_EQ(e.message(), "calling negate on Nil");
  }
  const ResolvedCall sum = ResolvedCall::ResolveShared("Widget", "sum", {{Value::Integer(1), Value::Integer(2)}});
  // Using a resolved call in the wrong way, such as a shared method on a receiver or a property as
  // a call, is a mistake in the calling program. It is reported as std::logic_error, apart from
  // the CallError for names and arguments.
  EXPECT_THROW(sum.callOn(widget), std::logic_error);
  EXPECT_THROW(sum.read(widget), std::logic_error);
  EXPECT_THROW(ResolvedCall::ResolveProperty(widget, "Count").call(), std::logic_error);
}

TEST_F(Calls, RunEachRoutineInAPoolDrainedWhenItReturns) {
  Value widget = New("Widget", {Value::Integer(1)});
  events.clear();
  // Counted after the Widget is made, so the comparison covers the call alone.
  const NSUInteger before = FoundationLiveObjectCount();
  CallMethod(widget, "autoreleaseOne");
  // The object that the routine autoreleased is already gone, so its pool was drained before
  // CallMethod returned and not at the end of the test.
  EXPECT_EQ(FoundationLiveObjectCount(), before);
  EXPECT_EQ(events, std::vector<std::string>{"in a pool"});
}

// A shared routine without parameters or result, resolved once, runs as module code does
// through its invoker: in a pool drained when it returns, its host exception handed over.
TEST_F(Calls, AResolvedRoutineWithoutResultRunsInAPoolAndRaises) {
  const ResolvedCall autorelease = ResolvedCall::ResolveShared("Widget", "autoreleaseOneShared");
  events.clear();
  const NSUInteger before = FoundationLiveObjectCount();
  EXPECT_TRUE(autorelease.call().isNil());
  EXPECT_EQ(FoundationLiveObjectCount(), before);
  EXPECT_EQ(events, std::vector<std::string>{"in a pool"});
  const ResolvedCall raise = ResolvedCall::ResolveShared("Widget", "raiseShared");
  // The second round shows that a raised exception does not spoil the resolved call and that the
  // first one is not left over.
  for (int i = 0; i < 2; ++i) {
    try {
      raise.call();
      FAIL() << "no exception";
    } catch (const HostException& e) {
      EXPECT_EQ(e.className(), "RuntimeException");
      EXPECT_EQ(e.message(), "raised by a shared routine");
    }
  }
  EXPECT_EQ(CallError([&] { raise.call({{Value::Integer(1)}}); }),
            "no declaration of Widget.raiseShared fits (Integer); declared: raiseShared");
}

TEST_F(Calls, KeepCountsFlatOverManyCalls) {
  Value widget = New("Widget", {Value::Integer(1)});
  // Resolved before the counts are taken, so whatever the resolved call keeps is part of the
  // baseline.
  const ResolvedCall create = ResolvedCall::ResolveShared("Widget", "create", {{Value::Integer(0)}});
  const ResourceCounts before = ResourceCounts::now();
  Value text = Value::Text("loop");
  // The locals of a round give up their locks at its end. A single lock leaked per round would add
  // up to 100000 and could not pass for noise.
  for (int i = 0; i < 100000; ++i) {
    Value echoed = CallShared("Widget", "echo", {text});
    Value self = CallMethod(widget, "self");
    SetProperty(widget, "Label", echoed);
    Value created = CallShared("Widget", "create", {Value::Integer(i)});
    Value resolvedCreated = create.call({{Value::Integer(i)}});
  }
  // text was made after the baseline, and Label still holds that same string through echoed. Both
  // must let go of it before the counts can match.
  text = Value();
  SetProperty(widget, "Label", Value());
  EXPECT_EQ(ResourceCounts::now(), before);
}

}  // namespace
