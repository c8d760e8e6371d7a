/*
 * Shared plumbing for the benchmark programs: command-line handling, the run with its leak check,
 * callgrind counting, and the file and memory primitives of the raw loops. A program calls
 * Initialize first, because the smoke flag it sets decides what Smoke and Sized answer, then
 * registers its cases and ends with Run. Failures don't come back to the caller: the helpers print
 * a message and exit with status 1, so a broken case can't pass as a measurement.
 */
#include "BenchSupport.h"

#include "ResourceCounts.h"

#include <common/Allocation.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define DARE_BENCH_CALLGRIND 1
#endif

namespace bench {
namespace {

bool smoke = false;

constexpr std::size_t kAlignment = 64;
constexpr std::size_t kHugePage = 2 * MiB;
constexpr std::size_t kSmall = 4 * KiB;

// Rounds up to a multiple of `unit`, which must not be zero: 100 with unit 64 gives 163 / 64 * 64
// = 128, while 128 stays 128.
std::size_t RoundUp(std::size_t size, std::size_t unit) { return (size + unit - 1) / unit * unit; }

[[noreturn]] void Quit(const std::string& why) {
  std::cerr << why << '\n';
  std::exit(1);
}

[[noreturn]] void Die(const std::string& what) { Quit(what + ": " + std::strerror(errno)); }

// The product alone repeats every 256 bytes, so all 4 KiB pages would be equal; the second term
// shifts each page by one: offset 0 gives 0, offset 4096 gives 1.
char PatternByte(std::size_t offset) { return static_cast<char>(offset * 131 + offset / 4096); }

}  // namespace

void Initialize(int& argc, char** argv) {
  dare::common::KeepLargeBuffersInTheHeap();
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--smoke") == 0) {
      smoke = true;
    } else {
      // Everything else is kept, the program name included. Were --smoke left in, the check for
      // unrecognized arguments below would end the program.
      rest.push_back(argv[i]);
    }
  }
  argc = static_cast<int>(rest.size());
  std::copy(rest.begin(), rest.end(), argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    std::exit(1);
  }
}

bool Smoke() { return smoke; }

std::size_t Sized(std::size_t measured, std::size_t small) { return smoke ? small : measured; }

void Expect(bool ok, const char* what) {
  if (!ok) {
    Quit(what);
  }
}

void CountInstructions(const std::string& name, benchmark::State& state, const std::function<void()>& run) {
#ifdef DARE_BENCH_CALLGRIND
  if (RUNNING_ON_VALGRIND) {
    // Drops what was counted before this run, so that the dump holds this run alone. The iteration
    // count is read only after `run`, once the loop has made its iterations.
    CALLGRIND_ZERO_STATS;
    run();
    const std::string dump = name + " " + std::to_string(state.iterations());
    CALLGRIND_DUMP_STATS_AT(dump.c_str());
    return;
  }
#endif
  static_cast<void>(name);
  static_cast<void>(state);
  run();
}

void Uncounted(const std::function<void()>& work) {
#ifdef DARE_BENCH_CALLGRIND
  // A toggle flips the current state, so calls must not nest: an inner one would switch counting
  // back on.
  CALLGRIND_TOGGLE_COLLECT;
  work();
  CALLGRIND_TOGGLE_COLLECT;
#else
  work();
#endif
}

int Run() {
  // Whatever is created lazily and kept for the process's life must exist before this point, or it
  // shows as a difference.
  const ResourceCounts before = ResourceCounts::now();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const ResourceCounts after = ResourceCounts::now();
  if (after != before) {
    std::cerr << "the benchmarks left " << after << " where they found " << before << '\n';
    return 1;
  }
  return 0;
}

std::string PatternFile(const ScratchFolder& folder, const std::string& name, std::size_t size) {
  const std::string path = folder.pathOf(name);
  std::vector<char> chunk(64 * KiB);
  {
    // The inner scope closes the writer before the file is opened again for reading.
    const Descriptor writer(path, O_WRONLY | O_CREAT | O_TRUNC);
    for (std::size_t offset = 0; offset < size; offset += chunk.size()) {
      const std::size_t count = std::min(chunk.size(), size - offset);
      for (std::size_t i = 0; i < count; ++i) {
        chunk[i] = PatternByte(offset + i);
      }
      WriteFully(writer.get(), chunk.data(), count);
    }
  }
  const Descriptor reader(path, O_RDONLY);
  while (ReadFully(reader.get(), chunk.data(), chunk.size()) > 0) {
  }
  return path;
}

Descriptor::Descriptor(const std::string& path, int flags) {
  do {
    fd_ = open(path.c_str(), flags | O_CLOEXEC, 0600);
  } while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) {
    Die("cannot open " + path);
  }
}

Descriptor::~Descriptor() {
  if (fd_ >= 0) {
    close(fd_);
  }
}

// The -1 left behind makes the destructor skip its close.
int Descriptor::release() { return std::exchange(fd_, -1); }

std::size_t ReadFully(int fd, void* buffer, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    const ssize_t got = read(fd, static_cast<char*>(buffer) + done, count - done);
    // End of file: the caller gets a count shorter than it asked for, or 0.
    if (got == 0) {
      break;
    }
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      Die("read");
    }
    done += static_cast<std::size_t>(got);
  }
  return done;
}

void WriteFully(int fd, const void* bytes, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    const ssize_t put = write(fd, static_cast<const char*>(bytes) + done, count - done);
    if (put < 0) {
      if (errno == EINTR) {
        continue;
      }
      Die("write");
    }
    done += static_cast<std::size_t>(put);
  }
}

FreshBlock::FreshBlock(std::size_t size) : bytes_(nullptr, Release{0}) {
  if (size < kHugePage) {
    // aligned_alloc wants a multiple of the alignment, so 5000 bytes become 5056.
    bytes_.reset(static_cast<char*>(size < kSmall ? std::malloc(size) : std::aligned_alloc(kAlignment, RoundUp(size, kAlignment))));
    if (bytes_ == nullptr) {
      Die("aligned_alloc");
    }
    return;
  }
  // Mapped one huge page too large, then trimmed to start on a huge-page boundary.
  const std::size_t capacity = RoundUp(size, kHugePage);
  // For 5 MiB, capacity is 6 MiB and 8 are reserved. A mapping at 3 MiB then starts at 4, losing 1
  // MiB in front and 1 behind.
  const std::size_t reserved = capacity + kHugePage;
  void* mapping = mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) {
    Die("mmap");
  }
  const auto start = reinterpret_cast<uintptr_t>(mapping);
  const uintptr_t aligned = RoundUp(start, kHugePage);
  if (aligned > start) {
    munmap(mapping, aligned - start);
  }
  const std::size_t tail = start + reserved - (aligned + capacity);
  if (tail > 0) {
    munmap(reinterpret_cast<void*>(aligned + capacity), tail);
  }
  // Assigned whole rather than reset, since the deleter must change too: Release{0} would hand the
  // mapping to free.
  bytes_ = std::unique_ptr<char, Release>(reinterpret_cast<char*>(aligned), Release{capacity});
  madvise(bytes_.get(), capacity, MADV_HUGEPAGE);
}

void FreshBlock::Release::operator()(char* bytes) const {
  if (mapped == 0) {
    std::free(bytes);
  } else {
    munmap(bytes, mapped);
  }
}

std::size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  // Both fields count pages; if the file can't be read, the answer is 0.
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace bench
