// A Cocoa object wrapped in a host object, as the family's classes wrap theirs: the classes that
// can hold one, and the caller's reference, which passes to the wrapper and back to Cocoa when
// the wrapper goes, or stays with the caller when no wrapper is made.
#include "HostScenario.h"

#include <DareClassRecords.h>
#include <Foundation/NSObject.h>

#include <string>
#include <vector>

using namespace dare::host;
using namespace dare_records;

namespace {

constexpr RBInteger kPointerBytes = sizeof(void*);

std::vector<std::string> events;

// Handle is the first declared field, so it lies right after the 24 bytes that precede an
// instance's data. Returning a reference lets the destructor clear it in place.
NSObject*& HandleOf(REALobjectStruct* instance) {
  return *reinterpret_cast<NSObject**>(reinterpret_cast<char*>(instance) + 24);
}

// Logs whether the pointer was already stored when the constructor ran, which pins down the order
// of the two steps.
void HolderConstructor(REALobjectStruct* instance) {
  events.push_back(HandleOf(instance) == nullptr ? "constructed, Handle 0" : "constructed, Handle set");
}

// Gives the wrapped object's reference back, as a wrapper's destructor does.
void HolderDestructor(REALobjectStruct* instance) {
  NSObject*& handle = HandleOf(instance);
  // An instance whose constructor raised never received the object, so there is no reference to
  // give back.
  if (handle == nullptr) {
    events.push_back("destroyed, Handle 0");
    return;
  }
  handle->release();
  handle = nullptr;
  events.push_back("destroyed, reference given back");
}

// Raises and returns, leaving the exception pending and Handle at 0. The 15 is the byte length of
// the message, which must change with the text.
void RefusingConstructor(REALobjectStruct*) {
  events.push_back("refused");
  REALobjectStruct* exception = Entry<dare_entry::PluginNewInstance>("PluginNewInstance")("RuntimeException");
  REALstringStruct* message = Entry<dare_entry::DAREBuildString>("DAREBuildString")("no holder today", 15);
  Entry<dare_entry::DARESetPropValueString>("DARESetPropValueString")(exception, "Message", message);
  Entry<dare_entry::DAREUnlockString>("DAREUnlockString")(message);
  Entry<dare_entry::RuntimeRaiseException>("RuntimeRaiseException")(exception);
  Entry<dare_entry::DAREUnlockObject>("DAREUnlockObject")(exception);
}

// Accessors that store nothing. What counts is that they stand in place of the standard ones, so
// Handle cannot be taken for a plain field holding a pointer.
RBInteger ReadHandle(REALobjectStruct*, RBInteger) { return 0; }
void WriteHandle(REALobjectStruct*, RBInteger, RBInteger) {}

// The first table is the one a wrapper needs. The others each break one condition: a String type,
// routines in place of the standard accessors, and no setter.
const REALproperty kHandle[] = {StandardProperty("Handle", "Integer", 0)};
const REALproperty kTextHandle[] = {StandardProperty("Handle", "String", 0)};
const REALproperty kRoutineHandle[] = {PropertyEntry("Handle", "Integer", ReadHandle, WriteHandle, 0)};
const REALproperty kReadOnlyHandle[] = {PropertyEntry("Handle", "Integer", REALstandardGetter, nullptr, 0)};

class CocoaWrappers : public HostScenario {
 protected:
  void WarmUp() override {
    events.clear();
    // Taken by reference, so that the address given to the host is that of the member and not of a
    // loop copy. The order of the array puts CocoaHolder before the child that names it.
    for (REALclassDefinition& record : records_) {
      ASSERT_EQ(RegisterClass(&record), std::nullopt);
    }
    HostScenario::WarmUp();
  }

  // A new object that the scenario owns one reference to, and one more for a wrapper to take.
  static NSObject* ObjectToWrap() {
    NSObject* object = NSObject::alloc()->init();
    // The count is now 2. The extra reference keeps the object alive after a wrapper releases its
    // own, so that the count can still be read.
    object->retain();
    return object;
  }

 private:
  // The child declares no data, constructor or Handle and relies on its superclass for them. The
  // last three classes have no constructor or destructor, as they exist to be refused.
  REALclassDefinition records_[6] = {
      ClassRecord({.name = "CocoaHolder",
                   .dataSize = kPointerBytes,
                   .constructor = HolderConstructor,
                   .destructor = HolderDestructor,
                   .properties = kHandle}),
      ClassRecord({.name = "CocoaHolderChild", .superName = "CocoaHolder"}),
      ClassRecord({.name = "RefusingHolder",
                   .dataSize = kPointerBytes,
                   .constructor = RefusingConstructor,
                   .destructor = HolderDestructor,
                   .properties = kHandle}),
      ClassRecord({.name = "TextHolder", .dataSize = kPointerBytes, .properties = kTextHandle}),
      ClassRecord({.name = "RoutineHolder", .dataSize = kPointerBytes, .properties = kRoutineHandle}),
      ClassRecord({.name = "ReadOnlyHolder", .dataSize = kPointerBytes, .properties = kReadOnlyHandle}),
  };
};

// asked is the name passed in; made is the registered name of the class the wrapper must turn out
// to have.
struct WrapperClass {
  const char* asked;
  const char* made;
};

class WrapperClasses : public CocoaWrappers, public testing::WithParamInterface<WrapperClass> {};

TEST_P(WrapperClasses, HoldTheObjectWithTheCallersReferenceUntilTheWrapperGoes) {
  NSObject* object = ObjectToWrap();
  {
    const Value wrapper = WrapCocoaObject(GetParam().asked, object);
    EXPECT_EQ(ClassOf(wrapper.asObject()).name, GetParam().made);
    EXPECT_EQ(GetProperty(wrapper, "Handle").asInteger(), reinterpret_cast<RBInteger>(object));
    EXPECT_EQ(LockCount(wrapper.asObject()), 1);
    // Still 2: the wrapper took over the caller's reference and did not add one.
    EXPECT_EQ(object->retainCount(), 2u);
    // The constructor ran before Handle was stored, so a constructor cannot use the wrapped
    // object.
    EXPECT_EQ(events, std::vector<std::string>{"constructed, Handle 0"});
  }
  EXPECT_EQ(events, (std::vector<std::string>{"constructed, Handle 0", "destroyed, reference given back"}));
  // The destructor released the wrapper's reference, which leaves the scenario's own for the line
  // below.
  EXPECT_EQ(object->retainCount(), 1u);
  object->release();
}

INSTANTIATE_TEST_SUITE_P(ByNameIgnoringCaseAndFromTheClassAbove, WrapperClasses,
                         testing::Values(WrapperClass{"CocoaHolder", "CocoaHolder"},
                                         WrapperClass{"COCOAHOLDER", "CocoaHolder"},
                                         WrapperClass{"CocoaHolderChild", "CocoaHolderChild"}));

TEST_F(CocoaWrappers, AnswerNilForANullObjectMakingNothing) {
  // The class fits, so null gives nil, and no constructor has run.
  EXPECT_TRUE(WrapCocoaObject("CocoaHolder", nullptr).isNil());
  EXPECT_TRUE(events.empty());
}

TEST_F(CocoaWrappers, LeaveTheReferenceWithTheCallerWhenTheConstructorRaises) {
  NSObject* object = ObjectToWrap();
  try {
    WrapCocoaObject("RefusingHolder", object);
    ADD_FAILURE() << "wrapped";
  } catch (const HostException& raised) {
    EXPECT_STREQ(raised.what(), "RuntimeException: no holder today");
  }
  // The half-made instance is destroyed with Handle 0, so its destructor releases nothing.
  EXPECT_EQ(events, (std::vector<std::string>{"refused", "destroyed, Handle 0"}));
  EXPECT_EQ(object->retainCount(), 2u);
  // Both references are still the caller's, hence two releases, where a successful wrap leaves one
  // to do.
  object->release();
  object->release();
}

// error is a std::string because NoHandle composes most of the texts.
struct Unfit {
  const char* className;
  std::string error;
};

class UnfitClasses : public CocoaWrappers, public testing::WithParamInterface<Unfit> {};

TEST_P(UnfitClasses, RefuseBeforeMakingAnythingAndLeaveTheReferenceWithTheCaller) {
  NSObject* object = ObjectToWrap();
  // Null is tried too: the class is checked before the object, so an unfit class is refused where
  // a fit one would answer nil.
  for (NSObject* wrapped : {object, static_cast<NSObject*>(nullptr)}) {
    try {
      WrapCocoaObject(GetParam().className, wrapped);
      ADD_FAILURE() << "wrapped in " << GetParam().className;
    } catch (const CallError& error) {
      EXPECT_EQ(error.what(), GetParam().error);
    }
  }
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(object->retainCount(), 2u);
  object->release();
  object->release();
}

// Takes the registered name, not the one asked for: "textholder" is reported as TextHolder.
std::string NoHandle(const std::string& className) {
  return "class " + className + " has no Handle property of type Integer with the standard accessors";
}

INSTANTIATE_TEST_SUITE_P(UnknownOrWithoutAStandardIntegerHandle, UnfitClasses,
                         testing::Values(Unfit{"NoSuchHolder", "no class named NoSuchHolder"},
                                         Unfit{"MemoryBlock", NoHandle("MemoryBlock")},
                                         Unfit{"textholder", NoHandle("TextHolder")},
                                         Unfit{"RoutineHolder", NoHandle("RoutineHolder")},
                                         Unfit{"ReadOnlyHolder", NoHandle("ReadOnlyHolder")}));

}  // namespace
