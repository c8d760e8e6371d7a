// The background methods of NSFileHandleQVX through the host runtime's calls, on the module and
// its sibling loaded from their files: each one end to end on a pipe or a loopback socket,
// delivered to the host's observers when it runs its run loop; a second operation refused by
// each method as host code sees it; the empty wrapper. What an operation does on each kind of
// descriptor, and how closeFile ends one, belong to Foundation's tests.
#include "LoadedFamily.h"
#include "LoopbackSocket.h"

#include <Foundation/FoundationTesting.h>
#include <Foundation/NSData.h>
#include <Foundation/NSFileHandle.h>
#include <Foundation/NSNotification.h>
#include <Foundation/NSNumber.h>
#include <Foundation/NSRunLoop.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

using dare::host::ObserverToken;

namespace {

// Long enough for any worker here; a turn ends as soon as a notification arrives.
constexpr double kPatience = 30;

// What one notification brought the host.
struct Delivery {
  NSObject* object = nullptr;       // the file handle it is about
  bool hasUserInfo = false;
  std::optional<std::string> data;  // NSFileHandleNotificationDataItem
  std::optional<int> error;         // NSFileHandleError
  bool hasAcceptedHandle = false;   // NSFileHandleNotificationFileHandleItem

  bool operator==(const Delivery&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Delivery& delivery) {
  out << "{about " << delivery.object;
  if (delivery.hasUserInfo) {
    out << ", data " << (delivery.data ? '"' + *delivery.data + '"' : "(none)") << ", error "
        << (delivery.error ? std::to_string(*delivery.error) : "(none)")
        << (delivery.hasAcceptedHandle ? ", accepted handle" : "");
  } else {
    out << ", no userInfo";
  }
  return out << "}";
}

Delivery Brought(NSObject* object, std::optional<std::string> data, std::optional<int> error = std::nullopt) {
  return {object, true, std::move(data), error, false};
}
Delivery BroughtAcceptedHandle(NSObject* object) { return {object, true, std::nullopt, std::nullopt, true}; }
Delivery BroughtNoUserInfo(NSObject* object) { return {object, false, std::nullopt, std::nullopt, false}; }

// Observes the notification whose name the given name method answers, keeping what each one
// brought; the accepted handles are kept too, until the observer ends.
class Observed {
 public:
  explicit Observed(const char* nameMethod) {
    Value name = CallShared("NSFileHandleQVX", nameMethod);
    token_ = dare::host::ObserveNotification(name.text(), [this](NSNotification* notification) {
      NSDictionary* userInfo = notification->userInfo();
      Delivery delivery;
      delivery.object = notification->object();
      delivery.hasUserInfo = userInfo != nullptr;
      if (auto* data = static_cast<NSData*>(objc_msgSend(userInfo, &NSDictionary::objectForKey,
                                                         NSFileHandleNotificationDataItem))) {
        delivery.data = std::string(static_cast<const char*>(data->bytes()), data->length());
      }
      if (auto* error = static_cast<NSNumber*>(objc_msgSend(userInfo, &NSDictionary::objectForKey, NSFileHandleError))) {
        delivery.error = error->intValue();
      }
      if (auto* accepted = static_cast<NSFileHandle*>(
              objc_msgSend(userInfo, &NSDictionary::objectForKey, NSFileHandleNotificationFileHandleItem))) {
        delivery.hasAcceptedHandle = true;
        accepted_.push_back(static_cast<NSFileHandle*>(accepted->retain()));
      }
      deliveries_.push_back(delivery);
    });
  }
  ~Observed() {
    dare::host::StopObserving(token_);
    for (NSFileHandle* accepted : accepted_) {
      accepted->release();
    }
  }
  Observed(const Observed&) = delete;
  Observed& operator=(const Observed&) = delete;

  // Runs the host's run loop until `count` notifications have come in all.
  const std::vector<Delivery>& WaitFor(size_t count) {
    while (deliveries_.size() < count) {
      dare::host::RunRunLoopOnce(kPatience);
    }
    return deliveries_;
  }
  NSFileHandle* accepted(size_t index) const { return accepted_.at(index); }

 private:
  ObserverToken token_ = nullptr;
  std::vector<Delivery> deliveries_;
  std::vector<NSFileHandle*> accepted_;
};

// A pipe made with NSPipeQVX.pipe and the wrappers of its ends.
struct Pipe {
  Value pipe = CallShared("NSPipeQVX", "pipe");
  Value reader = CallMethod(pipe, "fileHandleForReading");
  Value writer = CallMethod(pipe, "fileHandleForWriting");

  void Write(std::string_view bytes) const { CallMethod(writer, "writeData", {Value::Text(bytes)}); }
};

// A wrapper that owns `fd` and closes it when Cocoa frees its handle.
Value OwningWrapper(int fd) {
  return CallShared("NSFileHandleQVX", "fileHandleWithFileDescriptor", {Value::Integer(fd), Value::Boolean(true)});
}

const auto BackgroundMethods =
    testing::Values("readInBackgroundAndNotify", "readToEndOfFileInBackgroundAndNotify",
                    "acceptConnectionInBackgroundAndNotify", "waitForDataInBackgroundAndNotify");
std::string MethodName(const testing::TestParamInfo<const char*>& method) { return method.param; }

// Every scenario ends with no operation busy, on top of the counts of the loaded family; the run
// loop, the notification centre and the event loop, which live as long as the process, come
// first.
class BackgroundOperations : public LoadedFamilyScenario {
 protected:
  void SetUp() override {
    NSRunLoop::currentRunLoop();
    NSNotificationCenter::defaultCenter();
    FoundationStartBackgroundEventLoop();
    LoadedFamilyScenario::SetUp();
  }
  void TearDown() override {
    FoundationWaitUntilNoBackgroundOperationIsBusy();
    EXPECT_EQ(FoundationBusyBackgroundOperationCount(), 0u);
    LoadedFamilyScenario::TearDown();
  }
};

}  // namespace

TEST_F(BackgroundOperations, AReadOnAPipeBringsExactlyTheWrittenBytesAndThenTheEnd) {
  Pipe pipe;
  NSObject* handle = HandleOf(pipe.reader);
  Observed reads("NSFileHandleReadCompletionNotification");

  CallMethod(pipe.reader, "readInBackgroundAndNotify");
  EXPECT_EQ(HandleOf(pipe.reader), handle);
  EXPECT_EQ(RecordedWrapper(handle), pipe.reader.asObject());
  EXPECT_FALSE(dare::host::RunRunLoopOnce(0));  // nothing written yet
  const std::string_view bytes("bytes\0through a pipe", 20);
  pipe.Write(bytes);
  EXPECT_EQ(reads.WaitFor(1), std::vector<Delivery>{Brought(handle, std::string(bytes))});

  CallMethod(pipe.writer, "closeFile");
  CallMethod(pipe.reader, "readInBackgroundAndNotify");
  EXPECT_EQ(reads.WaitFor(2).back(), Brought(handle, ""));
  EXPECT_EQ(HandleOf(pipe.reader), handle);
  EXPECT_EQ(RecordedWrapper(handle), pipe.reader.asObject());
}

TEST_F(BackgroundOperations, AReadToTheEndGathersEveryPieceUntilTheWriterCloses) {
  Pipe pipe;
  Observed toEnd("NSFileHandleReadToEndOfFileCompletionNotification");
  CallMethod(pipe.reader, "readToEndOfFileInBackgroundAndNotify");

  // More than a pipe holds, so that the worker reads while the writer waits.
  const std::string large(200 * 1024, 'L');
  std::string written;
  for (std::string_view piece : {std::string_view("first piece, "), std::string_view(large), std::string_view("last")}) {
    pipe.Write(piece);
    written += piece;
    EXPECT_FALSE(dare::host::RunRunLoopOnce(0));  // the writer is still there
  }
  CallMethod(pipe.writer, "closeFile");
  EXPECT_EQ(toEnd.WaitFor(1), std::vector<Delivery>{Brought(HandleOf(pipe.reader), written)});
}

TEST_F(BackgroundOperations, AnAcceptOnALoopbackSocketGivesAHandleThatReadsWhatTheClientSent) {
  sockaddr_in address{};
  const int listening = ListenOnLoopback(&address);
  ASSERT_GE(listening, 0);
  Value listener = OwningWrapper(listening);
  Observed accepts("NSFileHandleConnectionAcceptedNotification");

  CallMethod(listener, "acceptConnectionInBackgroundAndNotify");
  EXPECT_FALSE(dare::host::RunRunLoopOnce(0));  // nobody has connected
  const int client = ConnectTo(address);
  ASSERT_GE(client, 0);
  const std::string_view sent = "sent by the client";
  ASSERT_EQ(send(client, sent.data(), sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(sent.size()));
  close(client);

  ASSERT_EQ(accepts.WaitFor(1), std::vector<Delivery>{BroughtAcceptedHandle(HandleOf(listener))});
  {
    Value connection = CallShared("NSFileHandleQVX", "fileHandleWithFileDescriptor",
                                  {Value::Integer(accepts.accepted(0)->fileDescriptor())});
    EXPECT_EQ(BytesOf(CallMethod(connection, "readDataToEndOfFile")), sent);
  }
}

TEST_F(BackgroundOperations, AWaitOnAPipeEndsWhenDataArrivesAndReadsNothing) {
  Pipe pipe;
  Observed available("NSFileHandleDataAvailableNotification");

  CallMethod(pipe.reader, "waitForDataInBackgroundAndNotify");
  EXPECT_FALSE(dare::host::RunRunLoopOnce(0));
  pipe.Write("waiting");
  EXPECT_EQ(available.WaitFor(1), std::vector<Delivery>{BroughtNoUserInfo(HandleOf(pipe.reader))});
  EXPECT_EQ(BytesOf(CallMethod(pipe.reader, "availableData")), "waiting");
}

// While a read is pending, a second background operation on the same handle raises.
class SecondOperation : public BackgroundOperations, public testing::WithParamInterface<const char*> {};

TEST_P(SecondOperation, OnAHandleWithAReadPendingRaisesNSFileHandleOperationException) {
  const char* method = GetParam();
  Pipe pipe;
  Observed reads("NSFileHandleReadCompletionNotification");
  CallMethod(pipe.reader, "readInBackgroundAndNotify");

  const std::string reason = std::string("*** -[NSFileHandle ") + method + "]: background operation already in progress";
  const std::optional<RaisedException> raised = RaisedBy([&] { CallMethod(pipe.reader, method); });
  EXPECT_EQ(raised, FileHandleOperationException(reason));
  // The name that host code compares it with.
  EXPECT_EQ(raised.value_or(RaisedException{}).name,
            std::string(CallShared("NSFileHandleQVX", "NSFileHandleOperationException").text()));

  pipe.Write("for the first");
  EXPECT_EQ(reads.WaitFor(1), std::vector<Delivery>{Brought(HandleOf(pipe.reader), "for the first")});
}

INSTANTIATE_TEST_SUITE_P(Methods, SecondOperation,
                         BackgroundMethods, MethodName);

// On a wrapper without a handle a background method starts nothing and raises nothing.
class EmptyWrapperInBackground : public BackgroundOperations, public testing::WithParamInterface<const char*> {};

TEST_P(EmptyWrapperInBackground, StartsNothingAndRaisesNothing) {
  Value empty = dare::host::New("NSFileHandleQVX");
  EXPECT_NO_THROW(CallMethod(empty, GetParam()));
  EXPECT_EQ(HandleOf(empty), nullptr);
  EXPECT_EQ(FoundationBusyBackgroundOperationCount(), 0u);
  EXPECT_EQ(EntryCallCount("RuntimeRaiseException"), 0u);
  EXPECT_FALSE(dare::host::RunRunLoopOnce(0));
}

INSTANTIATE_TEST_SUITE_P(Methods, EmptyWrapperInBackground,
                         BackgroundMethods, MethodName);
