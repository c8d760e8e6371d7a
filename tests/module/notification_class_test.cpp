// The class Notification of the notifications module, loaded from its file beside the module and
// its sibling and called through the host runtime's calls: each background operation's
// notification taken with Notification.Take, its Object the very wrapper that started it, an
// accepted connection an NSFileHandleQVX of the family's map, and what is not taken given back
// by Notification.DiscardAll.
#include "LoadedFamily.h"
#include "LoopbackSocket.h"

#include <Foundation/FoundationTesting.h>
#include <Foundation/NSNotification.h>
#include <Foundation/NSRunLoop.h>

#include <unistd.h>

#include <string>

namespace {

// Long enough for any worker here; a turn ends as soon as a notification arrives.
constexpr double kPatience = 30;

// The wrappers of the reading and the writing end of a new NSPipeQVX, which work on without it.
struct PipeEnds {
  Value reader;
  Value writer;
};
PipeEnds NewPipe() {
  const Value pipe = CallShared("NSPipeQVX", "pipe");
  return {CallMethod(pipe, "fileHandleForReading"), CallMethod(pipe, "fileHandleForWriting")};
}

void Write(const Value& writer, std::string_view bytes) { CallMethod(writer, "writeData", {Value::Text(bytes)}); }

// A wrapper of a new socket listening on 127.0.0.1, which its handle closes; `address` is where.
Value Listener(sockaddr_in* address) {
  return CallShared("NSFileHandleQVX", "fileHandleWithFileDescriptor",
                    {Value::Integer(ListenOnLoopback(address)), Value::Boolean(true)});
}

Value NotificationName(const char* name) { return CallShared("NSFileHandleQVX", name); }

// Notification.Take(name), running the host's run loop until it gives one.
Value TakeWhenDelivered(const Value& name) {
  for (;;) {
    if (Value taken = CallShared("Notification", "Take", {name}); !taken.isNil()) {
      return taken;
    }
    dare::host::RunRunLoopOnce(kPatience);
  }
}

// Every scenario ends with no operation busy and nothing queued, on top of the counts of the
// loaded family; the run loop, the notification centre and the event loop, which live as long
// as the process, come first.
class Notifications : public LoadedFamilyScenario {
 protected:
  void SetUp() override {
    NSRunLoop::currentRunLoop();
    NSNotificationCenter::defaultCenter();
    FoundationStartBackgroundEventLoop();
    dare::host::LoadModule(DARE_NOTIFICATION_MODULE_FILE);
    LoadedFamilyScenario::SetUp();
  }
  void TearDown() override {
    FoundationWaitUntilNoBackgroundOperationIsBusy();
    EXPECT_EQ(FoundationBusyBackgroundOperationCount(), 0u);
    CallShared("Notification", "DiscardAll");
    LoadedFamilyScenario::TearDown();
  }
};

struct Operation {
  const char* method;        // the background method started on the handle
  const char* notification;  // the name method of its notification
  bool accepts;              // started on a listener, to which a client connects
  const char* data;          // the Data it brings, or null for Nil
};

std::ostream& operator<<(std::ostream& out, const Operation& operation) { return out << operation.method; }

const Operation kOperations[] = {
    {"readInBackgroundAndNotify", "NSFileHandleReadCompletionNotification", false, "bytes"},
    {"readToEndOfFileInBackgroundAndNotify", "NSFileHandleReadToEndOfFileCompletionNotification", false, "bytes"},
    {"acceptConnectionInBackgroundAndNotify", "NSFileHandleConnectionAcceptedNotification", true, nullptr},
    {"waitForDataInBackgroundAndNotify", "NSFileHandleDataAvailableNotification", false, nullptr},
};

class EveryOperation : public Notifications, public testing::WithParamInterface<Operation> {};

TEST_P(EveryOperation, ItsNotificationsObjectIsTheWrapperThatStartedIt) {
  const Operation& operation = GetParam();
  const PipeEnds pipe = NewPipe();
  sockaddr_in address{};
  const Value started = operation.accepts ? Listener(&address) : pipe.reader;
  CallMethod(started, operation.method);
  int client = -1;
  if (operation.accepts) {
    client = ConnectTo(address);
  } else {
    Write(pipe.writer, "bytes");
    CallMethod(pipe.writer, "closeFile");
  }
  const Value name = NotificationName(operation.notification);
  const RBInteger locks = dare::host::LockCount(started.asObject());
  const Value taken = TakeWhenDelivered(name);

  EXPECT_EQ(dare::host::ClassOf(taken.asObject()).name, "Notification");
  EXPECT_EQ(StringProperty(taken, "Name"), std::string(name.text()));
  EXPECT_EQ(GetProperty(taken, "Object").asObject(), started.asObject());
  EXPECT_EQ(dare::host::LockCount(started.asObject()), locks + 1);  // one more, the notification's
  const Value data = GetProperty(taken, "Data");
  EXPECT_EQ(data.isNil() ? std::string("(Nil)") : BytesOf(data), operation.data ? operation.data : "(Nil)");
  EXPECT_EQ(GetProperty(taken, "FileHandle").isNil(), !operation.accepts);
  EXPECT_EQ(GetProperty(taken, "Error").asInteger(), 0);
  // Taken once: the queue holds it no more.
  EXPECT_TRUE(CallShared("Notification", "Take", {name}).isNil());
  if (client >= 0) {
    close(client);
  }
}

INSTANTIATE_TEST_SUITE_P(Operations, EveryOperation, testing::ValuesIn(kOperations),
                         [](const testing::TestParamInfo<Operation>& info) { return std::string(info.param.method); });

TEST_F(Notifications, AnAcceptedConnectionIsAWrapperOfTheMapThatWorksAndComesBackTheSame) {
  sockaddr_in address{};
  const Value listener = Listener(&address);
  CallMethod(listener, "acceptConnectionInBackgroundAndNotify");
  const int client = ConnectTo(address);
  const Value accepted = TakeWhenDelivered(NotificationName("NSFileHandleConnectionAcceptedNotification"));
  const Value connection = GetProperty(accepted, "FileHandle");

  ASSERT_FALSE(connection.isNil());
  EXPECT_EQ(dare::host::ClassOf(connection.asObject()).name, "NSFileHandleQVX");
  EXPECT_EQ(RecordedWrapper(HandleOf(connection)), connection.asObject());
  EXPECT_EQ(GetProperty(accepted, "FileHandle").asObject(), connection.asObject());

  // Its read's notification names it: the same wrapper, seen a second time.
  CallMethod(connection, "readInBackgroundAndNotify");
  ASSERT_EQ(write(client, "ping", 4), 4);
  const Value echoed = TakeWhenDelivered(NotificationName("NSFileHandleReadCompletionNotification"));
  EXPECT_EQ(GetProperty(echoed, "Object").asObject(), connection.asObject());
  EXPECT_EQ(BytesOf(GetProperty(echoed, "Data")), "ping");

  CallMethod(connection, "writeData", {Value::Text("pong")});
  char reply[4] = {};
  EXPECT_EQ(read(client, reply, sizeof reply), 4);
  EXPECT_EQ(std::string(reply, sizeof reply), "pong");
  close(client);
}

TEST_F(Notifications, TakeGivesTheFirstOfTheNameAskedForAndDiscardAllGivesBackTheRest) {
  const PipeEnds first = NewPipe();
  const PipeEnds second = NewPipe();
  CallMethod(first.reader, "readInBackgroundAndNotify");
  CallMethod(second.reader, "waitForDataInBackgroundAndNotify");
  Write(first.writer, "first");
  Write(second.writer, "second");
  const Value reads = NotificationName("NSFileHandleReadCompletionNotification");
  const Value waits = NotificationName("NSFileHandleDataAvailableNotification");
  const Value taken = TakeWhenDelivered(waits);
  EXPECT_EQ(GetProperty(taken, "Object").asObject(), second.reader.asObject());

  // A name that nothing posts, and one that differs in case alone, take nothing.
  EXPECT_TRUE(CallShared("Notification", "Take", {Value::Text("SomethingElse")}).isNil());
  EXPECT_TRUE(CallShared("Notification", "Take", {Value::Text("nsfilehandlereadcompletionnotification")}).isNil());
  EXPECT_TRUE(CallShared("Notification", "Take", {Value()}).isNil());

  // The read stays queued, with its reference to its handle, until DiscardAll gives it back.
  FoundationWaitUntilNoBackgroundOperationIsBusy();
  while (dare::host::RunRunLoopOnce(0)) {
  }
  CallShared("Notification", "DiscardAll");
  EXPECT_TRUE(CallShared("Notification", "Take", {reads}).isNil());
}

}  // namespace
