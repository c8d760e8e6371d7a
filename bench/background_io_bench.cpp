// The background operations of NSFileHandleQVX as a host program uses them (the host's calls on
// the module, the Foundation stand-in's event loop, the notification on the host's run loop),
// each beside a raw loop in the same run: one epoll I/O thread handing what it read to the
// waiting thread through a mutex and a condition variable, or two threads copying through a
// pipe.
#include "BenchSupport.h"

#include <DareHost.h>
#include <Foundation/FoundationTesting.h>
#include <Foundation/NSData.h>
#include <Foundation/NSDictionary.h>
#include <Foundation/NSFileHandle.h>
#include <Foundation/NSNotification.h>

#include "ThreadStates.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <malloc.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace bench;
using namespace dare::host;

namespace {

constexpr size_t kChunk = 64 * KiB;
// Long enough for any notification here; a turn ends as soon as one arrives.
constexpr double kPatience = 60;

// A pipe made through NSPipeQVX, its ends as host code holds them.
struct ModulePipe {
  Value pipe = CallShared("NSPipeQVX", "pipe");
  Value reader = CallMethod(pipe, "fileHandleForReading");
  Value writer = CallMethod(pipe, "fileHandleForWriting");

  int writeEnd() const { return static_cast<int>(CallMethod(writer, "fileDescriptor").asInteger()); }
};

struct RawPipe {
  RawPipe() {
    int fds[2];
    Expect(pipe2(fds, O_CLOEXEC) == 0, "no pipe");
    reader = fds[0];
    writer = fds[1];
  }
  ~RawPipe() {
    close(reader);
    closeWriter();
  }
  RawPipe(const RawPipe&) = delete;
  RawPipe& operator=(const RawPipe&) = delete;

  void closeWriter() {
    if (writer >= 0) {
      close(writer);
      writer = -1;
    }
  }

  int reader;
  int writer;
};

// The host's observer of one notification name: counts them and keeps the size of the last
// one's data.
class Notifications {
 public:
  explicit Notifications(const char* name)
      : token_(dare::host::ObserveNotification(name, [this](NSNotification* notification) {
          ++count_;
          auto* data = static_cast<NSData*>(
              objc_msgSend(notification->userInfo(), &NSDictionary::objectForKey, NSFileHandleNotificationDataItem));
          lastSize_ = objc_msgSend(data, &NSData::length);
        })) {}
  ~Notifications() { dare::host::StopObserving(token_); }
  Notifications(const Notifications&) = delete;
  Notifications& operator=(const Notifications&) = delete;

  // Runs the host's run loop until `count` have come in all.
  void waitFor(size_t count) {
    while (count_ < count) {
      dare::host::RunRunLoopOnce(kPatience);
    }
  }
  size_t count() const { return count_; }
  size_t lastSize() const { return lastSize_; }

 private:
  size_t count_ = 0;
  size_t lastSize_ = 0;
  dare::host::ObserverToken token_;
};

// The raw reference of the event loop: one thread waiting in epoll on one-shot registrations,
// reading one byte from each descriptor reported and handing it to the waiting thread.
class RawEventLoop {
 public:
  RawEventLoop() : epoll_(epoll_create1(EPOLL_CLOEXEC)), stop_(eventfd(0, EFD_CLOEXEC)) {
    Expect(epoll_ >= 0 && stop_ >= 0, "no epoll");
    epoll_event event{.events = EPOLLIN, .data = {.fd = stop_}};
    Expect(epoll_ctl(epoll_, EPOLL_CTL_ADD, stop_, &event) == 0, "epoll_ctl");
    thread_ = std::thread([this] { run(); });
  }
  ~RawEventLoop() {
    const uint64_t one = 1;
    Expect(write(stop_, &one, sizeof one) == sizeof one, "eventfd");
    thread_.join();
    close(stop_);
    close(epoll_);
  }
  RawEventLoop(const RawEventLoop&) = delete;
  RawEventLoop& operator=(const RawEventLoop&) = delete;

  // Registers `fd` for one report; `first` adds it, otherwise it is armed again.
  void arm(int fd, bool first) {
    epoll_event event{.events = EPOLLIN | EPOLLONESHOT, .data = {.fd = fd}};
    Expect(epoll_ctl(epoll_, first ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &event) == 0, "epoll_ctl");
  }
  void forget(int fd) { epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr); }

  // Waits until `count` bytes have been handed over, taking them.
  void take(size_t count) {
    std::unique_lock lock(mutex_);
    for (size_t taken = 0; taken < count; ++taken) {
      handed_.wait(lock, [this] { return !bytes_.empty(); });
      bytes_.pop_front();
    }
  }

 private:
  void run() {
    epoll_event events[64];
    for (;;) {
      const int count = epoll_wait(epoll_, events, 64, -1);
      for (int i = 0; i < count; ++i) {
        if (events[i].data.fd == stop_) {
          return;
        }
        char byte;
        Expect(read(events[i].data.fd, &byte, 1) == 1, "read");
        {
          std::lock_guard lock(mutex_);
          bytes_.push_back(byte);
        }
        handed_.notify_one();
      }
    }
  }

  const int epoll_;
  const int stop_;
  std::mutex mutex_;
  std::condition_variable handed_;
  std::deque<char> bytes_;
  std::thread thread_;
};

Value OneByte() {
  Value block = dare::host::NewMemoryBlock(1);
  dare::host::MemoryBlockBytes(block)[0] = 'b';
  return block;
}

// ---- (i) one background read's round trip over a pipe

void RoundTripThroughModule(benchmark::State& state) {
  const ModulePipe pipe;
  const std::vector<Value> byte{OneByte()};
  Notifications reads("NSFileHandleReadCompletionNotification");
  for (auto _ : state) {
    CallMethod(pipe.reader, "readInBackgroundAndNotify");
    CallMethod(pipe.writer, "writeData", byte);
    reads.waitFor(reads.count() + 1);
  }
  Expect(reads.lastSize() == 1, "the read missed its byte");
}

void RoundTripRaw(benchmark::State& state) {
  const RawPipe pipe;
  RawEventLoop loop;
  bool first = true;
  for (auto _ : state) {
    loop.arm(pipe.reader, first);
    first = false;
    bench::WriteFully(pipe.writer, "b", 1);
    loop.take(1);
  }
  loop.forget(pipe.reader);
}

// What a loop run by the waiting thread itself pays for the same round trip: the byte written,
// epoll_wait on the reader's one-shot registration, the byte read, the registration re-armed;
// no other thread.
void RoundTripRawSingleThread(benchmark::State& state) {
  const RawPipe pipe;
  const int epoll = epoll_create1(EPOLL_CLOEXEC);
  Expect(epoll >= 0, "no epoll");
  epoll_event armed{};
  armed.events = EPOLLIN | EPOLLONESHOT;
  armed.data.fd = pipe.reader;
  Expect(epoll_ctl(epoll, EPOLL_CTL_ADD, pipe.reader, &armed) == 0, "epoll_ctl");
  for (auto _ : state) {
    bench::WriteFully(pipe.writer, "b", 1);
    epoll_event ready{};
    Expect(epoll_wait(epoll, &ready, 1, -1) == 1, "epoll_wait");
    char byte = 0;
    Expect(read(pipe.reader, &byte, 1) == 1, "read");
    Expect(epoll_ctl(epoll, EPOLL_CTL_MOD, pipe.reader, &armed) == 0, "epoll_ctl");
  }
  close(epoll);
}

// ---- (j) many background reads pending at once

size_t ThreadCount() { return ThreadIds().size(); }

double HeapInUse() {
  const struct mallinfo2 heap = mallinfo2();
  return static_cast<double>(heap.uordblks + heap.hblkhd);
}

// The program's own threads, counted before anything starts one.
size_t programThreads = 0;

// One pass over `count` pipes: arm a read on each, then write one byte to each and take every
// notification. The case's `phase` (0: arming, 1: completing) is timed, the other paused; the
// counters give the threads there are besides `ownThreads`, the program's own, while the reads
// are pending, and the heap's bytes in use gained per pending read: what a fresh process makes
// resident for them (the resident size itself stays flat once an earlier pass grew the heap).
template <class Arm, class Complete>
void MeasureManyPending(benchmark::State& state, int phase, size_t count, size_t ownThreads, Arm arm,
                        Complete complete) {
  double threads = 0;
  double bytesPerOperation = 0;
  for (auto _ : state) {
    if (phase != 0) {
      state.PauseTiming();
    }
    const double heapBefore = HeapInUse();
    arm();
    bytesPerOperation = (HeapInUse() - heapBefore) / static_cast<double>(count);
    threads = static_cast<double>(ThreadCount() - ownThreads);
    if (phase == 0) {
      state.PauseTiming();
    } else {
      state.ResumeTiming();
    }
    complete();
    if (phase == 0) {
      state.ResumeTiming();
    }
  }
  state.counters["threads"] = threads;
  state.counters["bytes_per_operation"] = bytesPerOperation;
}

void ManyPendingThroughModule(benchmark::State& state, int phase, size_t count) {
  std::vector<ModulePipe> pipes(count);
  std::vector<int> writeEnds;
  for (const ModulePipe& pipe : pipes) {
    writeEnds.push_back(pipe.writeEnd());
  }
  Notifications reads("NSFileHandleReadCompletionNotification");
  MeasureManyPending(
      state, phase, count, programThreads,
      [&] {
        for (const ModulePipe& pipe : pipes) {
          CallMethod(pipe.reader, "readInBackgroundAndNotify");
        }
      },
      [&] {
        // The bytes go as the raw side's do, so that the figures differ by the loops alone.
        const size_t before = reads.count();
        for (const int fd : writeEnds) {
          bench::WriteFully(fd, "b", 1);
        }
        reads.waitFor(before + count);
      });
}

void ManyPendingRaw(benchmark::State& state, int phase, size_t count) {
  std::vector<RawPipe> pipes(count);
  // Here the program's own are every thread but the raw loop's.
  const size_t ownThreads = ThreadCount();
  RawEventLoop loop;
  bool first = true;
  MeasureManyPending(
      state, phase, count, ownThreads,
      [&] {
        for (const RawPipe& pipe : pipes) {
          loop.arm(pipe.reader, first);
        }
        first = false;
      },
      [&] {
        for (const RawPipe& pipe : pipes) {
          bench::WriteFully(pipe.writer, "b", 1);
        }
        loop.take(count);
      });
  for (const RawPipe& pipe : pipes) {
    loop.forget(pipe.reader);
  }
}

// ---- (k) a background read to the end of a long pipe stream that the starting thread writes

void ReadToEndThroughModule(benchmark::State& state, size_t size) {
  const std::vector<Value> data{dare::host::NewMemoryBlock(static_cast<RBInteger>(kChunk))};
  Notifications reads("NSFileHandleReadToEndOfFileCompletionNotification");
  const auto pass = [&] {
    const ModulePipe pipe;
    CallMethod(pipe.reader, "readToEndOfFileInBackgroundAndNotify");
    for (size_t done = 0; done < size; done += kChunk) {
      CallMethod(pipe.writer, "writeData", data);
    }
    CallMethod(pipe.writer, "closeFile");
    reads.waitFor(reads.count() + 1);
    Expect(reads.lastSize() == size, "the read to the end missed bytes");
  };
  pass();
  for (auto _ : state) {
    pass();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

// The other thread reads everything into one block, which doubles when full, until the end; the
// writer copies each chunk into a fresh block first, as writeData does by design.
void ReadToEndRaw(benchmark::State& state, size_t size) {
  const std::vector<char> source(kChunk, 'p');
  const auto pass = [&] {
    RawPipe pipe;
    size_t got = 0;
    std::thread reader([&] {
      auto block = std::make_unique<FreshBlock>(kChunk);
      size_t capacity = kChunk;
      for (;;) {
        if (got == capacity) {
          auto larger = std::make_unique<FreshBlock>(2 * capacity);
          std::memcpy(larger->data(), block->data(), got);
          block = std::move(larger);
          capacity *= 2;
        }
        const ssize_t done = read(pipe.reader, block->data() + got, capacity - got);
        Expect(done >= 0, "read");
        if (done == 0) {
          break;
        }
        got += static_cast<size_t>(done);
      }
    });
    for (size_t done = 0; done < size; done += kChunk) {
      const FreshBlock copy(kChunk);
      std::memcpy(copy.data(), source.data(), kChunk);
      bench::WriteFully(pipe.writer, copy.data(), kChunk);
    }
    pipe.closeWriter();
    reader.join();
    Expect(got == size, "the raw read to the end missed bytes");
  };
  pass();
  for (auto _ : state) {
    pass();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

// Room for every pipe's two descriptors.
void RaiseDescriptorLimit() {
  rlimit limit{};
  Expect(getrlimit(RLIMIT_NOFILE, &limit) == 0, "getrlimit");
  limit.rlim_cur = limit.rlim_max;
  Expect(setrlimit(RLIMIT_NOFILE, &limit) == 0, "setrlimit");
}

}  // namespace

int main(int argc, char** argv) {
  programThreads = ThreadCount();
  bench::Initialize(argc, argv);
  const size_t pending = bench::Sized(8000, 16);
  const size_t streamSize = bench::Sized(256 * MiB, 1 * MiB);
  RaiseDescriptorLimit();

  dare::host::LoadModule(DARE_MODULE_FILE);
  dare::host::LoadModule(DARE_SIBLING_MODULE_FILE);
  // What lives as long as the process comes before the run's counts: the module's start-up, the
  // notification centre, the host's run loop and the event loop.
  CallShared("NSFileHandleQVX", "fileHandleWithNullDevice");
  NSNotificationCenter::defaultCenter();
  dare::host::RunRunLoopOnce(0);
  FoundationStartBackgroundEventLoop();

  bench::Pair("background_read_round_trip", RoundTripThroughModule, RoundTripRaw);
  bench::Pair("background_read_round_trip_single_thread", RoundTripThroughModule, RoundTripRawSingleThread);
  // Each pass makes thousands of operations, so a few passes measure enough.
  const benchmark::IterationCount passes = bench::Smoke() ? 1 : 5;
  bench::Pair("background_reads_8000_arm", ManyPendingThroughModule, ManyPendingRaw, 0, pending).Iterations(passes);
  bench::Pair("background_reads_8000_complete", ManyPendingThroughModule, ManyPendingRaw, 1, pending)
      .Iterations(passes);
  bench::Pair("background_readToEndOfFile_pipe_256MiB", ReadToEndThroughModule, ReadToEndRaw, streamSize);
  return bench::Run();
}
