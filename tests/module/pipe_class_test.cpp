// NSPipeQVX through the host runtime's calls, on the module and its sibling loaded from their
// files: pipes made by `new` and by `pipe`, their ends as NSFileHandleQVX wrappers, data through
// them, Constructor run again, and `pipe` as the first call of a process.
#include "LoadedFamily.h"

#include <Foundation/NSPipe.h>

#include <string>
#include <vector>

namespace {

class PipeClass : public LoadedFamilyScenario {};

// The map may already hold entries, so the tests compare this count with a reading of their own
// taken earlier, never with a fixed number.
CFIndex RecordedCount() { return CFDictionaryGetCount(SharedMap()); }

}  // namespace

// The host's list covers the classes of more than one module, so it is filtered by module file
// first. Comparing whole vectors checks the order as well as the names: the same two classes
// registered the other way round would fail.
TEST_F(PipeClass, IsRegisteredAfterNSFileHandleQVXWithItsTables) {
  std::vector<std::string> registered;
  for (const dare::host::Class* cls : dare::host::Classes()) {
    if (cls->module == DARE_MODULE_FILE) {
      registered.push_back(cls->name);
    }
  }
  EXPECT_EQ(registered, (std::vector<std::string>{"NSFileHandleQVX", "NSPipeQVX"}));

  const dare::host::Class* pipe = dare::host::FindClass("NSPipeQVX");
  ASSERT_NE(pipe, nullptr);
  // A fatal assertion inside a helper only returns from the helper. The wrapping macro ends this
  // test too, so the checks below never run on a class whose layout is wrong.
  ASSERT_NO_FATAL_FAILURE(ExpectFamilyWrapperLayout(*pipe));

  std::vector<std::string> methods;
  for (const dare::host::Method& method : pipe->methods) {
    EXPECT_EQ(method.flags, 4);
    EXPECT_EQ(method.setter, nullptr);
    methods.push_back(method.text);
  }
  EXPECT_EQ(methods, (std::vector<std::string>{"fileHandleForWriting as NSFileHandleQVX",
                                               "fileHandleForReading as NSFileHandleQVX", "Constructor"}));
  // The size is asserted, not just expected, because the next lines index element 0.
  ASSERT_EQ(pipe->sharedMethods.size(), 1u);
  EXPECT_EQ(pipe->sharedMethods[0].text, "pipe as NSPipeQVX");
  EXPECT_EQ(pipe->sharedMethods[0].flags, 4);
  EXPECT_EQ(pipe->sharedMethods[0].setter, nullptr);
}

TEST_F(PipeClass, NewMakesAPipeOfItsOwnThatTheMapDoesNotRecord) {
  const CFIndex recorded = RecordedCount();
  Value pipe = dare::host::New("NSPipeQVX");

  auto* cocoaPipe = HandleOf<NSPipe>(pipe);
  ASSERT_NE(cocoaPipe, nullptr);
  EXPECT_TRUE(cocoaPipe->isKindOfClass<NSPipe>());
  // The single reference is the wrapper's own.
  EXPECT_EQ(cocoaPipe->retainCount(), 1u);
  EXPECT_EQ(RecordedWrapper(cocoaPipe), nullptr);
  // The lookup above covers only this pipe as a key; the unchanged count also rules out an entry
  // made under some other key.
  EXPECT_EQ(RecordedCount(), recorded);
}

TEST_F(PipeClass, ThePipeFactoryMakesANewRecordedPipeEachCall) {
  // Read outside the block so that it can be compared again once both values are gone.
  const CFIndex recorded = RecordedCount();
  {
    Value first = CallShared("NSPipeQVX", "pipe");
    Value second = CallShared("NSPipeQVX", "pipe");

    auto* firstPipe = HandleOf<NSPipe>(first);
    auto* secondPipe = HandleOf<NSPipe>(second);
    ASSERT_NE(firstPipe, nullptr);
    ASSERT_NE(secondPipe, nullptr);
    // Both wrappers are alive here, so different addresses really mean different objects and not
    // one address used twice.
    EXPECT_NE(first.asObject(), second.asObject());
    EXPECT_NE(firstPipe, secondPipe);
    EXPECT_EQ(firstPipe->retainCount(), 1u);
    EXPECT_EQ(RecordedWrapper(firstPipe), first.asObject());
    EXPECT_EQ(RecordedWrapper(secondPipe), second.asObject());
    EXPECT_EQ(RecordedCount(), recorded + 2);
  }
  // Leaving the block drops the last lock on each wrapper, and a dying wrapper takes its entry out
  // of the map: up by two inside, back to the start here.
  EXPECT_EQ(RecordedCount(), recorded);
}

TEST_F(PipeClass, AnEndIsTheSameWrapperWhileItLivesHoldingOneReference) {
  Value pipe = CallShared("NSPipeQVX", "pipe");
  // Read after the pipe exists, so the pipe's own instance is not counted among those made for its
  // ends.
  const uint64_t instancesBefore = EntryCallCount("PluginNewInstance");

  Value first = CallMethod(pipe, "fileHandleForReading");
  Value second = CallMethod(pipe, "fileHandleForReading");

  EXPECT_EQ(first.asObject(), second.asObject());
  // One lock for each of the two values. The second call found the recorded wrapper and locked it
  // again, which is why only one instance is added below.
  EXPECT_EQ(dare::host::LockCount(first.asObject()), 2);
  EXPECT_EQ(EntryCallCount("PluginNewInstance"), instancesBefore + 1);
  NSFileHandle* reading = HandleOf<NSPipe>(pipe)->fileHandleForReading();
  EXPECT_EQ(HandleOf(first), reading);
  EXPECT_EQ(RecordedWrapper(reading), first.asObject());
  // The pipe's reference and the wrapper's.
  EXPECT_EQ(reading->retainCount(), 2u);

  Value writing = CallMethod(pipe, "fileHandleForWriting");
  EXPECT_NE(writing.asObject(), first.asObject());
  EXPECT_EQ(HandleOf(writing), HandleOf<NSPipe>(pipe)->fileHandleForWriting());
}

TEST_F(PipeClass, BytesWrittenToOneEndAreReadFromTheOther) {
  Value pipe = dare::host::New("NSPipeQVX");
  Value reader = CallMethod(pipe, "fileHandleForReading");
  Value writer = CallMethod(pipe, "fileHandleForWriting");

  // The length is passed because the text holds a zero byte: 4 + 1 + 4 = 9 bytes. Built from the
  // literal alone, the string would end after "ping".
  CallMethod(writer, "writeData", {Value::Text(std::string("ping\0pong", 9))});
  // Takes 5 of the 9 bytes and leaves "pong" for the next read.
  EXPECT_EQ(BytesOf(CallMethod(reader, "readDataOfLength", {Value::Integer(5)})), std::string("ping\0", 5));
  // The write end is still open, so a read to the end of file would wait here; availableData
  // returns what the pipe already holds.
  EXPECT_EQ(BytesOf(CallMethod(reader, "availableData")), "pong");
}

TEST_F(PipeClass, TheEndsOutliveThePipeWrapper) {
  // Declared outside the block so that the ends are still held when the pipe's wrapper goes.
  Value reader;
  Value writer;
  {
    Value pipe = CallShared("NSPipeQVX", "pipe");
    reader = CallMethod(pipe, "fileHandleForReading");
    writer = CallMethod(pipe, "fileHandleForWriting");
  }
  auto* reading = HandleOf<NSFileHandle>(reader);
  // With the pipe gone its reference is gone too, so of the two references an end normally has,
  // only the wrapper's is left.
  EXPECT_EQ(reading->retainCount(), 1u);
  EXPECT_EQ(RecordedWrapper(reading), reader.asObject());

  CallMethod(writer, "writeData", {Value::Text("after the pipe")});
  // Must come before the read: readDataToEndOfFile returns only when no write end is open.
  CallMethod(writer, "closeFile");
  EXPECT_EQ(BytesOf(CallMethod(reader, "readDataToEndOfFile")), "after the pipe");
}

TEST_F(PipeClass, AnInstanceWithoutAPipeHasNoEnds) {
  Value pipe = dare::host::New("NSPipeQVX");
  // Host code may empty Handle through the property, taking over the reference it held.
  NSPipe* taken = HandleOf<NSPipe>(pipe);
  dare::host::SetProperty(pipe, "Handle", Value::Integer(0));
  taken->release();

  EXPECT_TRUE(CallMethod(pipe, "fileHandleForReading").isNil());
  EXPECT_TRUE(CallMethod(pipe, "fileHandleForWriting").isNil());
  EXPECT_EQ(EntryCallCount("RuntimeRaiseException"), 0u);
}

TEST_F(PipeClass, ConstructorRunAgainGivesBackTheEarlierPipe) {
  // Three readings are compared: before any pipe, with one pipe, and after everything is dropped.
  const ResourceCounts withoutPipe = ResourceCounts::now();
  Value made = dare::host::New("NSPipeQVX");
  const ResourceCounts withOnePipe = ResourceCounts::now();

  CallMethod(made, "Constructor");
  // Equal counts mean that the second run released the first pipe as it stored the new one; a pipe
  // left behind would show as a surplus.
  EXPECT_EQ(ResourceCounts::now(), withOnePipe);
  EXPECT_EQ(RecordedWrapper(HandleOf(made)), nullptr);

  const CFIndex recorded = RecordedCount();
  Value factoryMade = CallShared("NSPipeQVX", "pipe");
  EXPECT_EQ(RecordedCount(), recorded + 1);
  CallMethod(factoryMade, "Constructor");
  // The factory's pipe was recorded, and its entry has to leave with it. The replacement is not
  // recorded, just as with `new`, so the count falls back by one.
  EXPECT_EQ(RecordedCount(), recorded);
  EXPECT_EQ(RecordedWrapper(HandleOf(factoryMade)), nullptr);
  EXPECT_EQ(HandleOf(factoryMade)->retainCount(), 1u);

  // Both values are emptied by hand because they would otherwise live until the end of the test,
  // after the last comparison.
  made = Value();
  factoryMade = Value();
  EXPECT_EQ(ResourceCounts::now(), withoutPipe);
}

TEST(PipeFactory, AsTheFirstCallOfAProcessStartsCocoaAndRecordsThePipe) {
  LoadFamily();
  // Checked before the fresh process is started, so that the map found inside it can only come
  // from the call under test.
  ASSERT_EQ(SharedMap(), nullptr);
  RunTwiceInAFreshProcess([](bool first) {
    Value pipe = CallShared("NSPipeQVX", "pipe");

    ASSERT_NE(SharedMap(), nullptr);
    auto* cocoaPipe = HandleOf<NSPipe>(pipe);
    ASSERT_NE(cocoaPipe, nullptr);
    EXPECT_EQ(RecordedWrapper(cocoaPipe), pipe.asObject());
    EXPECT_EQ(CFDictionaryGetCount(SharedMap()), 1);
    EXPECT_EQ(HandlerModule(), DARE_MODULE_FILE);
    if (first) {
      // The map and the handler come with the module's first start; the sibling has not started.
      EXPECT_EQ(EntryCallCount("PluginNewInstance"), 1u);
    }
  });
}
