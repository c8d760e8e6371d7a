// What the benchmark programs share: the smoke run, files of a fixed pattern, the system calls
// of the raw loops, fresh blocks as fast as an allocation can be, resident memory, and a run
// that ends by checking that every count is back where it started.
#pragma once

#include <benchmark/benchmark.h>

#include "Scratch.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace bench {

constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * KiB;

// Tunes the heap for large buffers as the host program does, then takes --smoke (tiny sizes and
// counts: the run only shows that every case still works) and Google Benchmark's flags out of
// the command line; exits with a message on any other flag.
void Initialize(int& argc, char** argv);
bool Smoke();
// `measured` in a measured run, `small` in a smoke run.
std::size_t Sized(std::size_t measured, std::size_t small);

// The two benchmarks of a pair, for what both take alike.
struct RegisteredPair {
  benchmark::internal::Benchmark* module;
  benchmark::internal::Benchmark* raw;

  // Fixes the iteration count of both.
  void Iterations(benchmark::IterationCount count) const {
    module->Iterations(count);
    raw->Iterations(count);
  }
};

// Under callgrind, the instructions of one run of a side (its iterations and what it does once
// around them) are written out as a dump named "NAME/SIDE ITERATIONS", which bench/run.py reads;
// elsewhere only `run` is called.
void CountInstructions(const std::string& name, benchmark::State& state, const std::function<void()>& run);
// Runs `work`, which a side does after its timed iterations to undo what they did (giving back
// the locks they took, say), outside the instructions counted under callgrind as well.
void Uncounted(const std::function<void()>& work);

// Registers `module` and `raw` as NAME/module and NAME/raw, each called with the state and the
// same `arguments`, both timed by the wall clock (a pipe's other thread works while the host's
// waits).
template <class Module, class Raw, class... Arguments>
RegisteredPair Pair(const std::string& name, Module module, Raw raw, Arguments... arguments) {
  const auto side = [&](const char* which, auto body) {
    const std::string full = name + "/" + which;
    return benchmark::RegisterBenchmark(full.c_str(), [=](benchmark::State& state) {
      CountInstructions(full, state, [&] { body(state, arguments...); });
    });
  };
  const RegisteredPair pair{side("module", module), side("raw", raw)};
  pair.module->UseRealTime();
  pair.raw->UseRealTime();
  return pair;
}

// Runs the benchmarks that the command line selects. Status 0 when the Foundation's and the
// host's live objects, strings, locks and the open descriptors are back where they stood before
// the first; 1 otherwise.
int Run();

// Ends the program with status 1 and `what` when `ok` is false: a case that did not do its
// work measured nothing.
void Expect(bool ok, const char* what);

// A new file `name` in `folder` holding `size` bytes of a fixed pattern, read back once so that
// it sits in the page cache; answers its path.
std::string PatternFile(const ScratchFolder& folder, const std::string& name, std::size_t size);

// An open descriptor, closed when it goes unless it was handed over.
class Descriptor {
 public:
  // Opens `path` close-on-exec (a new file gets mode 0600).
  Descriptor(const std::string& path, int flags);
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor();
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const { return fd_; }
  // Hands the descriptor to a new owner.
  int release();

 private:
  int fd_;
};

// The raw loops' system calls, retried on EINTR; a failure ends the program with the error.
// Reads until `count` bytes or the end; answers what it read.
std::size_t ReadFully(int fd, void* buffer, std::size_t count);
void WriteFully(int fd, const void* bytes, std::size_t count);

// A newly allocated block as the fastest fresh allocation makes one: plain malloc below 4 KiB
// (alignment does not speed up copies that small), 64-byte aligned from the heap below 2 MiB,
// and from 2 MiB on a new mapping on huge-page boundaries backed by transparent huge pages. Its
// contents are undefined.
class FreshBlock {
 public:
  explicit FreshBlock(std::size_t size);

  char* data() const { return bytes_.get(); }

 private:
  // Frees a heap block, or unmaps a mapping of `mapped` bytes.
  struct Release {
    std::size_t mapped;
    void operator()(char* bytes) const;
  };
  std::unique_ptr<char, Release> bytes_;
};

// The process's resident memory, from /proc/self/statm.
std::size_t ResidentBytes();

}  // namespace bench
