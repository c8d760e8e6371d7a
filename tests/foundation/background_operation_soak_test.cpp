// Background operations under a long random mix, for about ten seconds: many handles at once on
// pipes and loopback sockets, some pairs of handles on one descriptor (the same number, or a
// duplicate), reads, reads to the end, waits, accepts, writes, closeFile and handles let go while
// their operation is pending, all from the starting thread. Every operation started ends in
// exactly one notification of its own name (EBADF after closeFile when nothing could have ended
// it before), every stream's bytes arrive once each and in order, and each round gives back every
// object, descriptor and thread it made. A failure names the seed of its round; with
// DARE_SOAK_SEED set to a seed, every round makes that seed's choices, for the same ten seconds,
// so that the choices that failed meet the loop's threads at many timings.
#include <Foundation/FoundationTesting.h>
#include <Foundation/NSAutoreleasePool.h>
#include <Foundation/NSDictionary.h>
#include <Foundation/NSFileHandle.h>
#include <Foundation/NSNotification.h>
#include <Foundation/NSNumber.h>
#include <Foundation/NSRunLoop.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "FileHandleScenario.h"
#include "LoopbackSocket.h"
#include "ThreadStates.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kSoakTime = std::chrono::seconds(10);
constexpr int kStepsPerRound = 2'000;
// Less than a pipe holds, so that a write never blocks while no read is pending.
constexpr std::size_t kMostUnread = 32 * 1024;
constexpr double kAsLongAsItTakes = 1e9;

enum class Operation { kNone, kRead, kReadToEnd, kWait, kAccept };

// For each Operation, in its order: the message that starts it and the notification that ends it.
struct OperationMessages {
  void (NSFileHandle::*start)();
  const char* notification;
};
constexpr OperationMessages kOperationMessages[] = {
    {nullptr, "none"},
    {&NSFileHandle::readInBackgroundAndNotify, "NSFileHandleReadCompletionNotification"},
    {&NSFileHandle::readToEndOfFileInBackgroundAndNotify, "NSFileHandleReadToEndOfFileCompletionNotification"},
    {&NSFileHandle::waitForDataInBackgroundAndNotify, "NSFileHandleDataAvailableNotification"},
    {&NSFileHandle::acceptConnectionInBackgroundAndNotify, "NSFileHandleConnectionAcceptedNotification"},
};

const OperationMessages& messagesOf(Operation operation) {
  return kOperationMessages[static_cast<std::size_t>(operation)];
}

const char* notificationOf(Operation operation) { return messagesOf(operation).notification; }

struct Stream;
struct Listener;

// One handle of the round, reading a stream or accepting on a listener.
struct Reader {
  NSFileHandle* handle = nullptr;  // the round's reference until it lets go
  Stream* stream = nullptr;
  Listener* listener = nullptr;
  Operation pending = Operation::kNone;  // started, and its notification not yet delivered
  bool bytesSinceStart = false;  // bytes were there to read at some time since it started
  bool mayClose = true;        // false for a pair borrowing one number: closing one would close both
  bool closed = false;         // closeFile was sent
  bool letGo = false;          // the round released its reference while an operation was pending
  bool mustEndBadly = false;   // closed while pending with nothing there that could have ended it

  bool usable() const { return !closed && !letGo; }
};

// A pipe, or a connection accepted from a listener: the test writes at one end, readers read.
struct Stream {
  int writer = -1;        // the round's own end; -1 once closed
  int borrowed = -1;      // the read end that a pair of borrowing readers shares, the round's to close
  std::vector<Reader*> readers;
  std::string written;
  std::string delivered;  // every read's bytes, in the order their notifications came
  bool ended = false;     // a read brought the end

  std::size_t unread() const { return written.size() - delivered.size(); }
  bool readable() const {
    return std::any_of(readers.begin(), readers.end(), [](const Reader* r) { return r->usable(); });
  }
};

struct Listener {
  sockaddr_in address{};
  std::vector<Reader*> readers;
  std::deque<int> connected;  // clients not yet accepted, in the order they connected

  // Whether clients may connect: a reader let go may close it any moment.
  bool listening() const {
    return std::any_of(readers.begin(), readers.end(), [](const Reader* r) { return r->usable(); });
  }
};

// One round: its streams, listeners and readers, and one observer of every notification.
class Round {
 public:
  explicit Round(unsigned seed) : random_(seed) {
    token_ = NSNotificationCenter::defaultCenter()->addObserverForName_object_usingBlock(
        nullptr, nullptr, [this](NSNotification* notification) { take(notification); });
  }

  ~Round() { NSNotificationCenter::defaultCenter()->removeObserver(token_); }

  void run() {
    for (int step = 0; step < kStepsPerRound && !::testing::Test::HasFailure(); ++step) {
      act();
    }
    drain();
  }

 private:
  // Chooses and takes one step.
  void act() {
    switch (pick(10)) {
      case 0:
        if (streams_.size() < 48) {
          openPipe();
        }
        return;
      case 1:
        if (listeners_.size() < 3) {
          openListener();
        } else if (Listener* listener = pickOf(listeners_); listener->listening() && listener->connected.size() < 3) {
          connectClient(listener);  // the listen queue holds four
        }
        return;
      case 2:
      case 3:
        writeSome();
        return;
      case 4:
      case 5:
        startSome();
        return;
      case 6:
        closeSome();
        return;
      case 7:
        letSomeGo();
        return;
      case 8:
        closeAWriter();
        return;
      default:
        NSRunLoop::currentRunLoop()->runOnce(pick(2) == 0 ? 0 : 0.001);
        return;
    }
  }

  std::size_t pick(std::size_t count) { return std::uniform_int_distribution<std::size_t>(0, count - 1)(random_); }

  template <class T>
  T* pickOf(const std::vector<std::unique_ptr<T>>& all) {
    return all.empty() ? nullptr : all[pick(all.size())].get();
  }

  Reader* newReader(NSFileHandle* handle) {
    readers_.push_back(std::make_unique<Reader>());
    Reader* reader = readers_.back().get();
    reader->handle = handle;
    byHandle_[handle] = reader;
    return reader;
  }

  // A pipe with one reader, two on one borrowed number, or two on a descriptor and its duplicate.
  void openPipe() {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    streams_.push_back(std::make_unique<Stream>());
    Stream* stream = streams_.back().get();
    stream->writer = ends[1];
    const std::size_t shape = pick(3);
    if (shape == 0) {
      stream->readers.push_back(newReader(owning(ends[0])));
    } else if (shape == 1) {
      stream->borrowed = ends[0];
      for (int i = 0; i < 2; ++i) {
        stream->readers.push_back(newReader(NSFileHandle::alloc()->initWithFileDescriptor(ends[0])));
        stream->readers.back()->mayClose = false;
      }
    } else {
      stream->readers.push_back(newReader(owning(ends[0])));
      stream->readers.push_back(newReader(owning(fcntl(ends[0], F_DUPFD_CLOEXEC, 0))));
    }
    for (Reader* reader : stream->readers) {
      reader->stream = stream;
    }
  }

  // A listener with one accepting handle, or two on a descriptor and its duplicate.
  void openListener() {
    listeners_.push_back(std::make_unique<Listener>());
    Listener* listener = listeners_.back().get();
    const int fd = ListenOnLoopback(&listener->address);
    ASSERT_GE(fd, 0);
    listener->readers.push_back(newReader(owning(fd)));
    if (pick(2) == 0) {
      listener->readers.push_back(newReader(owning(fcntl(fd, F_DUPFD_CLOEXEC, 0))));
    }
    for (Reader* reader : listener->readers) {
      reader->listener = listener;
    }
  }

  static NSFileHandle* owning(int fd) { return NSFileHandle::alloc()->initWithFileDescriptor_closeOnDealloc(fd, YES); }

  static void connectClient(Listener* listener) {
    const int client = ConnectTo(listener->address);
    ASSERT_GE(client, 0);
    listener->connected.push_back(client);
  }

  void writeSome() {
    Stream* stream = pickOf(streams_);
    if (stream == nullptr || stream->writer < 0 || !stream->readable() || stream->unread() >= kMostUnread) {
      return;
    }
    const std::size_t count = std::min(1 + pick(4096), kMostUnread - stream->unread());
    std::string bytes(count, '\0');
    for (char& byte : bytes) {
      byte = static_cast<char>(pick(256));
    }
    const ssize_t done = send(stream->writer, bytes.data(), count, MSG_NOSIGNAL);
    if (done < 0 && errno == ENOTSOCK) {
      ASSERT_EQ(write(stream->writer, bytes.data(), count), static_cast<ssize_t>(count));
    } else {
      ASSERT_EQ(done, static_cast<ssize_t>(count));
    }
    stream->written += bytes;
    for (Reader* reader : stream->readers) {
      reader->bytesSinceStart = true;
    }
  }

  Reader* pickReader() {
    Reader* reader = pickOf(readers_);
    return reader != nullptr && reader->usable() ? reader : nullptr;
  }

  void startSome() {
    Reader* reader = pickReader();
    if (reader == nullptr) {
      return;
    }
    if (reader->pending != Operation::kNone) {
      // In progress until its notification is delivered: a second one is refused and changes
      // nothing.
      EXPECT_EQ(raisedBy([&] { reader->handle->readInBackgroundAndNotify(); }),
                "NSFileHandleOperationException: *** -[NSFileHandle readInBackgroundAndNotify]: background operation "
                "already in progress");
      return;
    }
    Operation operation = Operation::kAccept;
    if (reader->stream != nullptr) {
      if (reader->stream->ended) {
        return;
      }
      const std::size_t choice = pick(6);
      // A read to the end gathers across the other reader's reads, so only a lone reader has one.
      operation = choice < 4 ? Operation::kRead
                  : choice == 4 || reader->stream->readers.size() > 1 ? Operation::kWait
                                                                    : Operation::kReadToEnd;
    }
    start(reader, operation);
  }

  static void start(Reader* reader, Operation operation) {
    if (operation == Operation::kNone) {
      return;
    }
    (reader->handle->*messagesOf(operation).start)();
    reader->pending = operation;
    reader->bytesSinceStart = reader->stream != nullptr && reader->stream->unread() > 0;
  }

  // Nothing there that the reader's pending operation could take, nor anything that could have
  // ended it: a wait ends once bytes are there, even those that the other reader then takes.
  static bool nothingToTake(const Reader* reader) {
    if (reader->listener != nullptr) {
      return reader->listener->connected.empty();
    }
    const Stream* stream = reader->stream;
    return stream->unread() == 0 && stream->writer >= 0 &&
           !(reader->pending == Operation::kWait && reader->bytesSinceStart);
  }

  void closeReader(Reader* reader) {
    reader->mustEndBadly = reader->pending != Operation::kNone && nothingToTake(reader);
    reader->handle->closeFile();
    EXPECT_EQ(reader->handle->fileDescriptor(), -1);
    reader->closed = true;
  }

  void closeSome() {
    Reader* reader = pickReader();
    if (reader != nullptr && reader->mayClose) {
      closeReader(reader);
    }
  }

  // Lets go of a handle whose operation is pending: the operation keeps it until it posts.
  void letSomeGo() {
    Reader* reader = pickReader();
    if (reader == nullptr || reader->pending == Operation::kNone) {
      return;
    }
    reader->letGo = true;
    reader->handle->release();
  }

  void closeAWriter() {
    Stream* stream = pickOf(streams_);
    if (stream != nullptr && stream->writer >= 0) {
      EXPECT_EQ(close(stream->writer), 0);
      stream->writer = -1;
    }
  }

  // The observer of every notification of the round.
  void take(NSNotification* notification) {
    const auto found = byHandle_.find(notification->object());
    ASSERT_NE(found, byHandle_.end()) << "a notification about no handle of the round";
    Reader* reader = found->second;
    ASSERT_NE(reader->pending, Operation::kNone) << "a second notification for one operation";
    EXPECT_STREQ(notification->name()->UTF8String(), notificationOf(reader->pending));
    NSDictionary* userInfo = notification->userInfo();
    auto* error = static_cast<NSNumber*>(objc_msgSend(userInfo, &NSDictionary::objectForKey, NSFileHandleError));
    const int errorNumber = error == nullptr ? 0 : error->intValue();
    if (reader->mustEndBadly || errorNumber != 0) {
      EXPECT_TRUE(reader->closed) << "error " << errorNumber << " on a handle that was not closed";
      EXPECT_EQ(errorNumber, EBADF);
    }
    auto* data = static_cast<NSData*>(objc_msgSend(userInfo, &NSDictionary::objectForKey, NSFileHandleNotificationDataItem));
    const Operation operation = reader->pending;
    reader->pending = Operation::kNone;
    if (operation == Operation::kRead || operation == Operation::kReadToEnd) {
      ASSERT_NE(data, nullptr);
      // A read to the end that did not fail, or an empty read, brought the end.
      const std::string bytes = bytesOf(data);
      delivered(reader->stream, bytes, errorNumber == 0 && (bytes.empty() || operation == Operation::kReadToEnd));
    } else if (operation == Operation::kAccept) {
      accepted(reader->listener,
               static_cast<NSFileHandle*>(
                   objc_msgSend(userInfo, &NSDictionary::objectForKey, NSFileHandleNotificationFileHandleItem)),
               errorNumber);
    } else {
      EXPECT_EQ(userInfo == nullptr, errorNumber == 0);
    }
    if (reader->letGo) {
      byHandle_.erase(found);  // freed once the notification has gone: its address may come back
    }
  }

  // Bytes read from `stream`: the next ones written, never any twice.
  static void delivered(Stream* stream, const std::string& bytes, bool atTheEnd) {
    ASSERT_LE(bytes.size(), stream->unread());
    ASSERT_EQ(bytes, stream->written.substr(stream->delivered.size(), bytes.size()));
    stream->delivered += bytes;
    if (atTheEnd) {
      EXPECT_LT(stream->writer, 0) << "the end before the writer closed";
      stream->ended = true;
    }
  }

  // An accepted connection is the next client that connected; it becomes a stream of its own.
  void accepted(Listener* listener, NSFileHandle* connection, int error) {
    if (error != 0) {
      EXPECT_EQ(connection, nullptr);
      return;
    }
    ASSERT_NE(connection, nullptr);
    ASSERT_FALSE(listener->connected.empty()) << "a connection that no client made";
    const int client = listener->connected.front();
    listener->connected.pop_front();
    sockaddr_in clientAddress{};
    sockaddr_in peerAddress{};
    socklen_t length = sizeof clientAddress;
    ASSERT_EQ(getsockname(client, reinterpret_cast<sockaddr*>(&clientAddress), &length), 0);
    length = sizeof peerAddress;
    ASSERT_EQ(getpeername(connection->fileDescriptor(), reinterpret_cast<sockaddr*>(&peerAddress), &length), 0);
    EXPECT_EQ(clientAddress.sin_port, peerAddress.sin_port);
    streams_.push_back(std::make_unique<Stream>());
    Stream* stream = streams_.back().get();
    stream->writer = client;
    stream->readers.push_back(newReader(static_cast<NSFileHandle*>(connection->retain())));
    stream->readers.back()->stream = stream;
  }

  bool anyPending() const {
    return std::any_of(readers_.begin(), readers_.end(),
                       [](const std::unique_ptr<Reader>& r) { return r->pending != Operation::kNone; });
  }

  // A stream with a reader still there that has not brought its end.
  bool unfinishedStream() const {
    return std::any_of(streams_.begin(), streams_.end(),
                       [](const std::unique_ptr<Stream>& s) { return !s->ended && s->readable(); });
  }

  void runUntilNonePending() {
    while (anyPending() && !::testing::Test::HasFailure()) {
      NSRunLoop::currentRunLoop()->runOnce(kAsLongAsItTakes);
    }
  }

  // Ends the round: the listeners close (an accept still pending ends, or takes a client that
  // becomes a stream; one on a handle let go takes a client that comes for it), every writer
  // closes, the readers still there read on to the end, and every stream that came to its end
  // brought every byte written to it before.
  void drain() {
    do {
      for (const auto& listener : listeners_) {
        for (Reader* reader : listener->readers) {
          if (reader->usable()) {
            closeReader(reader);
          }
        }
        const auto waiting = static_cast<std::size_t>(std::count_if(
            listener->readers.begin(), listener->readers.end(),
            [](const Reader* r) { return r->letGo && r->pending == Operation::kAccept; }));
        while (listener->connected.size() < waiting && !::testing::Test::HasFailure()) {
          connectClient(listener.get());
        }
      }
      for (const auto& stream : streams_) {
        if (stream->writer >= 0) {
          EXPECT_EQ(close(stream->writer), 0);
          stream->writer = -1;
        }
        for (Reader* reader : stream->readers) {
          if (reader->usable() && reader->pending == Operation::kNone && !stream->ended) {
            start(reader, Operation::kRead);
          }
        }
      }
      runUntilNonePending();
    } while (!::testing::Test::HasFailure() && unfinishedStream());
    for (const auto& stream : streams_) {
      EXPECT_TRUE(stream->ended || !stream->readable()) << "a reader that did not read to the end";
      if (stream->ended) {
        EXPECT_EQ(stream->delivered.size(), stream->written.size()) << "bytes lost on a stream";
      }
      if (stream->borrowed >= 0) {
        EXPECT_EQ(close(stream->borrowed), 0);
      }
    }
    for (const auto& listener : listeners_) {
      for (int client : listener->connected) {
        EXPECT_EQ(close(client), 0);
      }
    }
    for (const auto& reader : readers_) {
      if (!reader->letGo) {
        reader->handle->release();
      }
    }
  }

  std::mt19937 random_;
  NSObject* token_ = nullptr;
  std::vector<std::unique_ptr<Stream>> streams_;
  std::vector<std::unique_ptr<Listener>> listeners_;
  std::vector<std::unique_ptr<Reader>> readers_;
  std::unordered_map<NSObject*, Reader*> byHandle_;
};

std::vector<pid_t> loopThreads() { return ThreadsNamed("NSFileHandle"); }

class BackgroundOperationSoak : public FileHandleScenario {
 protected:
  void SetUp() override {
    NSNotificationCenter::defaultCenter();
    NSRunLoop::currentRunLoop();
    FoundationStartBackgroundEventLoop();
    FileHandleScenario::SetUp();
  }
};

// The seed that DARE_SOAK_SEED names, when it is set.
std::optional<unsigned> replayedSeed() {
  const char* seed = std::getenv("DARE_SOAK_SEED");
  if (seed == nullptr) {
    return std::nullopt;
  }
  return static_cast<unsigned>(std::stoul(seed));
}

TEST_F(BackgroundOperationSoak, EveryOperationEndsOnceAndEveryByteArrivesOnce) {
  const std::vector<pid_t> threads = loopThreads();
  const std::size_t allThreads = ThreadIds().size();
  const FoundationCounts before = FoundationCounts::now();
  const Clock::time_point end = Clock::now() + kSoakTime;
  const std::optional<unsigned> replayed = replayedSeed();
  std::random_device device;
  while (Clock::now() < end && !HasFailure()) {
    const unsigned seed = replayed.value_or(device());
    SCOPED_TRACE("seed " + std::to_string(seed));
    NSAutoreleasePool* pool = NSAutoreleasePool::alloc()->init();
    Round(seed).run();
    pool->drain();
    FoundationWaitUntilNoBackgroundOperationIsBusy();
    EXPECT_EQ(FoundationBusyBackgroundOperationCount(), 0u);
    EXPECT_EQ(FoundationCounts::now(), before);
    EXPECT_EQ(loopThreads(), threads);
    EXPECT_EQ(ThreadIds().size(), allThreads);
  }
}

}  // namespace
