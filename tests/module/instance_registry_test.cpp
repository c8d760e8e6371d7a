// The wrapper registry: one wrapper per Cocoa object while the wrapper lives, recorded in the
// shared map by address alone; the entry goes with the wrapper; without a map or without the
// host class, the factories still behave.
#include "ModuleScenario.h"
#include "family/CocoaInit.h"
#include "family/InstanceRegistry.h"
#include "family/HostEntries.h"

#include <DareClassRecords.h>
#include <DareHostTesting.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <iterator>
#include <string>

namespace {

using dare::host::EntryCallCount;
using dare::host::LockCount;

// NSErrorQVX as the sibling module registers it: a wrapper class like the module's own.
const REALproperty kHandleProperty[] = {dare_records::StandardProperty("Handle", "Integer", 0)};

// The record takes the module's own WrapperConstructor and WrapperDestructor, so an error wrapper
// made in these tests retains its object and leaves the map by the same code as the module's two
// classes.
REALclassDefinition ErrorWrapperRecord() {
  return dare_records::ClassRecord({.name = "NSErrorQVX",
                                    .dataSize = 8,
                                    .constructor = WrapperConstructor,
                                    .destructor = WrapperDestructor,
                                    .properties = kHandleProperty});
}

// A wrapped Cocoa class: a new autoreleased object of it, and its factory.
struct WrappedClass {
  // Name under which the host knows the class; it also becomes the suffix of the test names
  // through NameOf.
  const char* hostClass;
  // To be called inside a pool, because the result is autoreleased and the caller owns no
  // reference.
  NSObject* (*make)();
  // Takes the base type so that three factories with different parameter types fit one table. The
  // cast down inside each is valid only for an object from the same row's `make`.
  REALobjectStruct* (*factory)(NSObject* object);
};
std::ostream& operator<<(std::ostream& out, const WrappedClass& wrapped) { return out << wrapped.hostClass; }

const WrappedClass kWrappedClasses[] = {
    {"NSFileHandleQVX",
     [] {
       // Descriptor 0 is merely borrowed: a handle made by this initializer does not close its
       // descriptor when it is deallocated, so repeated cases leave standard input open.
       NSFileHandle* handle = objc_msgSend(NSFileHandle::alloc(), &NSFileHandle::initWithFileDescriptor, 0);
       // Balances the reference from alloc, which brings this row in line with the other two,
       // whose class methods return objects the caller does not own.
       return objc_msgSend(handle, &NSObject::autorelease);
     },
     [](NSObject* object) { return NewNSFileHandleQVX(static_cast<NSFileHandle*>(object)); }},
    {"NSPipeQVX", [] { return static_cast<NSObject*>(NSPipe::pipe()); },
     [](NSObject* object) { return NewNSPipeQVX(static_cast<NSPipe*>(object)); }},
    {"NSErrorQVX",
     [] { return static_cast<NSObject*>(NSError::errorWithDomain_code_userInfo(NSPOSIXErrorDomain, ENOENT, nullptr)); },
     [](NSObject* object) { return NewNSErrorQVX(static_cast<NSError*>(object)); }},
};

std::string NameOf(const testing::TestParamInfo<WrappedClass>& wrapped) { return wrapped.param.hostClass; }

// The answer is null when the object has no entry, and no lock is taken on the wrapper. The map
// itself must exist, since Core Foundation does not accept a null dictionary here.
const void* RecordedWrapper(NSObject* object) { return CFDictionaryGetValue(instances, object); }

// The module started with the three wrapper classes registered, and Cocoa up (the map made,
// inside a pool so that none is created); each scenario leaves the map empty again.
class WrapperRegistry : public ModuleScenario {
 protected:
  // The error class is registered first because the sibling module that would supply it is not
  // loaded; without it NewNSErrorQVX gives null.
  void SetUp() override {
    ASSERT_EQ(dare::host::RegisterClass(&errorRecord_), std::nullopt);
    InPool([] { CocoaInit(); });
    ASSERT_NE(instances, nullptr);
    ModuleScenario::SetUp();
  }
  void TearDown() override {
    // An entry left here means that a scenario kept a lock on a wrapper, or that a destructor did
    // not unregister its object.
    EXPECT_EQ(CFDictionaryGetCount(instances), 0);
    ModuleScenario::TearDown();
  }

 private:
  REALclassDefinition errorRecord_ = ErrorWrapperRecord();
};

class EveryFactory : public WrapperRegistry, public testing::WithParamInterface<WrappedClass> {};

// 0 published under 'QVXi' before start-up: the module runs without a map.
class WithoutMap : public ModuleScenario, public testing::WithParamInterface<WrappedClass> {
 protected:
  void SetUp() override {
    // Must come before CocoaInit, which takes the map from this value; the assertion below
    // confirms that the 0 was taken as no map.
    SetGestaltValue(kInstancesSelector, 0);
    ASSERT_EQ(dare::host::RegisterClass(&errorRecord_), std::nullopt);
    InPool([] { CocoaInit(); });
    ASSERT_EQ(instances, nullptr);
    ModuleScenario::SetUp();
  }

 private:
  REALclassDefinition errorRecord_ = ErrorWrapperRecord();
};

}  // namespace

// With R references at the start, the first call gives lock count 1 and R + 1 references, and the
// second gives lock count 2 and still R + 1. Two unlocks then bring the object back to R, and a
// third call has to build a new wrapper.
TEST_P(EveryFactory, TheSameObjectGivesTheSameWrapperWithOneMoreLockAndOneRetainOnly) {
  const WrappedClass& wrapped = GetParam();
  InPool([&] {
    NSObject* object = wrapped.make();
    const NSUInteger retains = object->retainCount();
    // Instance counts are compared with this starting value, so only the instances the factory
    // asks for matter.
    const uint64_t instancesBefore = EntryCallCount("PluginNewInstance");

    REALobjectStruct* wrapper = wrapped.factory(object);
    ASSERT_NE(wrapper, nullptr);
    EXPECT_TRUE(dare::host::IsA(wrapper, wrapped.hostClass));
    EXPECT_EQ(WrapperHandle(wrapper), object);
    EXPECT_EQ(RecordedWrapper(object), wrapper);
    EXPECT_EQ(wrapped.factory(object), wrapper);

    EXPECT_EQ(LockCount(wrapper), 2);
    EXPECT_EQ(object->retainCount(), retains + 1);
    EXPECT_EQ(EntryCallCount("PluginNewInstance"), instancesBefore + 1);
    // Only the second call locks: a new wrapper already comes with the one lock that its caller
    // owns.
    EXPECT_EQ(EntryCallCount("DARELockObject"), 1u);
    EXPECT_EQ(CFDictionaryGetCount(instances), 1);
    // One unlock for each factory result; the second takes the count to 0 and runs the destructor.
    DAREUnlockObject(wrapper);
    DAREUnlockObject(wrapper);

    // The destructor has removed the entry and given back the wrapper's reference.
    EXPECT_EQ(RecordedWrapper(object), nullptr);
    EXPECT_EQ(object->retainCount(), retains);
    // The object is still alive at the same address, so an entry left behind would hand out the
    // destroyed wrapper here.
    REALobjectStruct* renewed = wrapped.factory(object);
    ASSERT_NE(renewed, nullptr);
    EXPECT_EQ(EntryCallCount("PluginNewInstance"), instancesBefore + 2);
    EXPECT_EQ(LockCount(renewed), 1);
    EXPECT_EQ(RecordedWrapper(object), renewed);
    DAREUnlockObject(renewed);
  });
}

// Neither a new instance nor a lock is requested, so nil is answered before any wrapper is built
// or reused. The fixture's TearDown also shows that no entry was recorded under a null key.
TEST_P(EveryFactory, NilGivesNullWithoutAskingTheHost) {
  EXPECT_EQ(GetParam().factory(nullptr), nullptr);
  EXPECT_EQ(EntryCallCount("PluginNewInstance"), 0u);
  EXPECT_EQ(EntryCallCount("DARELockObject"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Classes, EveryFactory, testing::ValuesIn(kWrappedClasses), NameOf);

// Without a map no earlier wrapper can be found, so the references go from R to R + 2 with two
// wrappers, and each destructor gives back exactly one.
TEST_P(WithoutMap, EveryCallMakesANewWrapperWithAReferenceOfItsOwnAndUnregisteringChangesNothing) {
  const WrappedClass& wrapped = GetParam();
  InPool([&] {
    NSObject* object = wrapped.make();
    const NSUInteger retains = object->retainCount();
    REALobjectStruct* first = wrapped.factory(object);
    REALobjectStruct* second = wrapped.factory(object);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_EQ(WrapperHandle(first), object);
    EXPECT_EQ(WrapperHandle(second), object);
    EXPECT_EQ(LockCount(first), 1);
    EXPECT_EQ(LockCount(second), 1);
    EXPECT_EQ(object->retainCount(), retains + 2);

    // Unregistering must accept the absent map and must not release the object, whose references
    // belong to the wrappers.
    UnregisterInstance(object);
    EXPECT_EQ(object->retainCount(), retains + 2);
    DAREUnlockObject(first);
    DAREUnlockObject(second);
    EXPECT_EQ(object->retainCount(), retains);
  });
  // Neither the factories nor the destructors may create a map later, once start-up has settled on
  // having none.
  EXPECT_EQ(instances, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Classes, WithoutMap, testing::ValuesIn(kWrappedClasses), NameOf);

// Both errors have the same domain, code and user info, so a map comparing keys with isEqual would
// answer the second call with the first error's wrapper, and its handle would then be the wrong
// object.
TEST_F(WrapperRegistry, TwoEqualButDistinctErrorsGetTwoWrappers) {
  InPool([] {
    NSError* first = NSError::errorWithDomain_code_userInfo(NSCocoaErrorDomain, 260, nullptr);
    NSError* second = NSError::errorWithDomain_code_userInfo(NSCocoaErrorDomain, 260, nullptr);
    REALobjectStruct* firstWrapper = NewNSErrorQVX(first);
    REALobjectStruct* secondWrapper = NewNSErrorQVX(second);
    ASSERT_NE(firstWrapper, nullptr);
    ASSERT_NE(secondWrapper, nullptr);
    EXPECT_NE(firstWrapper, secondWrapper);
    EXPECT_EQ(WrapperHandle(secondWrapper), second);
    EXPECT_EQ(RecordedWrapper(first), firstWrapper);
    EXPECT_EQ(RecordedWrapper(second), secondWrapper);
    EXPECT_EQ(CFDictionaryGetCount(instances), 2);
    DAREUnlockObject(firstWrapper);
    DAREUnlockObject(secondWrapper);
  });
}

TEST_F(WrapperRegistry, UnregisteringAnObjectThatIsNotRecordedChangesNothing) {
  InPool([] {
    NSPipe* recorded = NSPipe::pipe();
    NSPipe* other = NSPipe::pipe();
    REALobjectStruct* wrapper = NewNSPipeQVX(recorded);
    const NSUInteger retains = other->retainCount();

    UnregisterInstance(other);
    EXPECT_EQ(CFDictionaryGetCount(instances), 1);
    EXPECT_EQ(RecordedWrapper(recorded), wrapper);
    // Unregistering only removes an entry; releasing the object is left to the wrapper's
    // destructor, so a stranger's count stays as it was.
    EXPECT_EQ(other->retainCount(), retains);
    EXPECT_EQ(LockCount(wrapper), 1);
    DAREUnlockObject(wrapper);
  });
}

// The first half checks that each callback is installed in its slot, the second calls the
// callbacks directly. Value callbacks have no hash slot, hence one check fewer.
TEST_F(WrapperRegistry, TheMapTakesNoReferenceAndComparesAndHashesByAddressAlone) {
  EXPECT_EQ(KeyCallbacks.version, 0);
  EXPECT_EQ(KeyCallbacks.retain, &MyCFDictionaryRetainCallBack);
  EXPECT_EQ(KeyCallbacks.release, &MyCFDictionaryReleaseCallBack);
  EXPECT_EQ(KeyCallbacks.copyDescription, &MyCFDictionaryCopyDescriptionCallBack);
  EXPECT_EQ(KeyCallbacks.equal, &MyCFDictionaryEqualCallBack);
  EXPECT_EQ(KeyCallbacks.hash, &MyCFDictionaryHashCallBack);
  EXPECT_EQ(valueCallBacks.version, 0);
  EXPECT_EQ(valueCallBacks.retain, &MyCFDictionaryRetainCallBack);
  EXPECT_EQ(valueCallBacks.release, &MyCFDictionaryReleaseCallBack);
  EXPECT_EQ(valueCallBacks.copyDescription, &MyCFDictionaryCopyDescriptionCallBack);
  EXPECT_EQ(valueCallBacks.equal, &MyCFDictionaryEqualCallBack);

  InPool([] {
    NSString* text = NSString::stringWithFormat(CFSTR("%s"), "same text");
    NSString* equalText = NSString::stringWithFormat(CFSTR("%s"), "same text");
    ASSERT_TRUE(text->isEqual(equalText));
    const NSUInteger retains = text->retainCount();

    // A dictionary stores what the retain callback returns, so it has to be the very pointer
    // passed in, with no reference added.
    EXPECT_EQ(MyCFDictionaryRetainCallBack(kCFAllocatorDefault, text), text);
    MyCFDictionaryReleaseCallBack(kCFAllocatorDefault, text);
    EXPECT_EQ(text->retainCount(), retains);
    EXPECT_EQ(MyCFDictionaryEqualCallBack(text, text), 1);
    EXPECT_EQ(MyCFDictionaryEqualCallBack(text, equalText), 0);

    // The same constant for every key and value, needing no release.
    CFStringRef description = MyCFDictionaryCopyDescriptionCallBack(text);
    // This compares pointers, so a newly created string with the same text would fail and would
    // also need a release.
    EXPECT_EQ(description, CFSTR("object"));
    EXPECT_EQ(MyCFDictionaryCopyDescriptionCallBack(nullptr), description);
  });

  // An address that needs every bit of the word hashes to itself.
  const auto highAddress = reinterpret_cast<const void*>(UINTPTR_MAX - 0xF);
  // The address is never dereferenced. With 64-bit pointers it is 0xFFFFFFFFFFFFFFF0, and a hash
  // passed through an unsigned 32-bit value would come back as 0xFFFFFFF0.
  EXPECT_EQ(MyCFDictionaryHashCallBack(highAddress), UINTPTR_MAX - 0xF);
}

// When the factory is entered there is no map yet; it appears while the wrapper is being
// constructed. The factory therefore has to use `instances` as it stands after construction, or
// the pipe would go unrecorded and a second call would make a second wrapper.
TEST(WrapperRegistryStartUp, APipeFactoryThatIsTheFirstCallRecordsThePipeInTheMapItsConstructorMade) {
  StartModule();
  ASSERT_FALSE(Inited);
  RunTwiceInAFreshProcess([](bool) {
    InPool([] {
      NSPipe* pipe = NSPipe::pipe();
      REALobjectStruct* wrapper = NewNSPipeQVX(pipe);
      ASSERT_NE(wrapper, nullptr);
      ASSERT_NE(instances, nullptr);
      EXPECT_EQ(RecordedWrapper(pipe), wrapper);
      EXPECT_EQ(WrapperHandle(wrapper), pipe);
      DAREUnlockObject(wrapper);
      EXPECT_EQ(CFDictionaryGetCount(instances), 0);
    });
  });
}

TEST(WrapperRegistryWithoutErrorClass, NewNSErrorQVXGivesNullAndLeavesTheErrorAlone) {
  StartModule();
  // Cocoa is brought up before the baseline is taken, so that what start-up creates for good does
  // not count as a leak.
  InPool([] { CocoaInit(); });
  const ResourceCounts baseline = ResourceCounts::now();
  InPool([] {
    NSError* error = NSError::errorWithDomain_code_userInfo(NSCocoaErrorDomain, 4, nullptr);
    const NSUInteger retains = error->retainCount();
    EXPECT_EQ(NewNSErrorQVX(error), nullptr);
    EXPECT_EQ(error->retainCount(), retains);
    EXPECT_EQ(CFDictionaryGetCount(instances), 0);
    // The host was asked once and had no such class, so the null comes from the failed instance
    // and not from the shortcut for nil.
    EXPECT_EQ(EntryCallCount("PluginNewInstance"), 1u);
  });
  // Compared after the pool has drained, when the autoreleased error should be gone too.
  EXPECT_EQ(ResourceCounts::now(), baseline);
}
