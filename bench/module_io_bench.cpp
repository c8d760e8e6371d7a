// The I/O methods of NSFileHandleQVX as a host program calls them (the host's call by
// declaration, the module's routine, the Foundation stand-in, the system call), each beside a
// raw POSIX loop in the same run doing the work the design mandates: a read copies what the
// system gave once into a fresh block, a write copies its bytes once into a fresh block first.
#include "BenchSupport.h"

#include <DareHost.h>

#include <cstring>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace bench;
using namespace dare::host;

namespace {

constexpr size_t kChunk = 64 * KiB;
constexpr size_t kSmallRead = 16;
constexpr size_t kNullDeviceWrite = 1 * KiB;

// A handle that owns `fd`, made as host code makes one.
Value HandleOwning(Descriptor descriptor) {
  return CallShared("NSFileHandleQVX", "fileHandleWithFileDescriptor",
                    {Value::Integer(descriptor.release()), Value::Boolean(true)});
}

size_t BlockSize(const Value& block) { return dare::host::MemoryBlockBytes(block).size(); }

// A host memory block of `size` bytes, as host code hands one to writeData.
Value BlockOf(size_t size) {
  Value block = dare::host::NewMemoryBlock(static_cast<RBInteger>(size));
  std::memset(dare::host::MemoryBlockBytes(block).data(), 'w', size);
  return block;
}

void MoveTo(const Value& handle, uint64_t offset) { SetProperty(handle, "offsetInFile", Value::UInt64(offset)); }

// The raw side of a read: what the system gave, copied once into a fresh block.
void CopyIntoFreshBlock(const char* bytes, size_t count) {
  FreshBlock copy(count);
  std::memcpy(copy.data(), bytes, count);
  benchmark::DoNotOptimize(copy.data());
  benchmark::ClobberMemory();
}

// The raw side of a write: the bytes copied once into a fresh block, then written.
void WriteThroughFreshBlock(int fd, const char* bytes, size_t count) {
  FreshBlock copy(count);
  std::memcpy(copy.data(), bytes, count);
  bench::WriteFully(fd, copy.data(), count);
}

// Times `pass`, which moves `bytes` bytes. A first pass, untimed, makes what the later ones
// reuse (heap chunks, mappings, the page cache's pages of a written file).
template <class Pass>
void MeasurePasses(benchmark::State& state, size_t bytes, Pass pass) {
  pass();
  for (auto _ : state) {
    pass();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

// ---- 64 KiB reads over a whole file

void ChunkReadsThroughModule(benchmark::State& state, const std::string& path, size_t size) {
  const Value handle = HandleOwning(Descriptor(path, O_RDONLY));
  const std::vector<Value> length{Value::Integer(kChunk)};
  MeasurePasses(state, size, [&] {
    MoveTo(handle, 0);
    size_t total = 0;
    while (size_t got = BlockSize(CallMethod(handle, "readDataOfLength", length))) {
      total += got;
    }
    Expect(total == size, "readDataOfLength did not read the whole file");
  });
}

void ChunkReadsRaw(benchmark::State& state, const std::string& path, size_t size) {
  const Descriptor file(path, O_RDONLY);
  FreshBlock buffer(kChunk);
  MeasurePasses(state, size, [&] {
    lseek(file.get(), 0, SEEK_SET);
    size_t total = 0;
    while (size_t got = bench::ReadFully(file.get(), buffer.data(), kChunk)) {
      CopyIntoFreshBlock(buffer.data(), got);
      total += got;
    }
    Expect(total == size, "read() did not read the whole file");
  });
}

// ---- a whole file at once

void WholeFileThroughModule(benchmark::State& state, const std::string& path, size_t size) {
  const Value handle = HandleOwning(Descriptor(path, O_RDONLY));
  MeasurePasses(state, size, [&] {
    MoveTo(handle, 0);
    Expect(BlockSize(CallMethod(handle, "readDataToEndOfFile")) == size, "readDataToEndOfFile missed bytes");
  });
}

void WholeFileRaw(benchmark::State& state, const std::string& path, size_t size) {
  const Descriptor file(path, O_RDONLY);
  MeasurePasses(state, size, [&] {
    lseek(file.get(), 0, SEEK_SET);
    struct stat status {};
    fstat(file.get(), &status);
    const auto remaining = static_cast<size_t>(status.st_size - lseek(file.get(), 0, SEEK_CUR));
    FreshBlock data(remaining);
    const size_t got = bench::ReadFully(file.get(), data.data(), remaining);
    CopyIntoFreshBlock(data.data(), got);
    Expect(got == size, "read() missed bytes");
  });
}

// ---- 64 KiB writes over a whole file

void ChunkWritesThroughModule(benchmark::State& state, const std::string& path, size_t size) {
  const Value handle = HandleOwning(Descriptor(path, O_WRONLY));
  const std::vector<Value> data{BlockOf(kChunk)};
  MeasurePasses(state, size, [&] {
    MoveTo(handle, 0);
    for (size_t done = 0; done < size; done += kChunk) {
      CallMethod(handle, "writeData", data);
    }
    Expect(GetProperty(handle, "offsetInFile").asUInt64() == size, "writeData did not write every block");
  });
}

void ChunkWritesRaw(benchmark::State& state, const std::string& path, size_t size) {
  const Descriptor file(path, O_WRONLY);
  const std::vector<char> source(kChunk, 'w');
  MeasurePasses(state, size, [&] {
    lseek(file.get(), 0, SEEK_SET);
    for (size_t done = 0; done < size; done += kChunk) {
      WriteThroughFreshBlock(file.get(), source.data(), kChunk);
    }
  });
}

// ---- 64 KiB chunks through a pipe, the other end on a plain thread

// The plain thread's side: `count` bytes written in chunks, or read and dropped.
void Feed(int fd, size_t count) {
  const std::vector<char> source(kChunk, 'p');
  for (size_t done = 0; done < count; done += kChunk) {
    bench::WriteFully(fd, source.data(), std::min(kChunk, count - done));
  }
}

void Drain(int fd, size_t count) {
  std::vector<char> sink(kChunk);
  for (size_t done = 0; done < count;) {
    const size_t got = bench::ReadFully(fd, sink.data(), std::min(kChunk, count - done));
    Expect(got > 0, "the pipe ended early");
    done += got;
  }
}

// A pipe made through NSPipeQVX, its ends as host code holds them.
struct ModulePipe {
  Value pipe = CallShared("NSPipeQVX", "pipe");
  Value reader = CallMethod(pipe, "fileHandleForReading");
  Value writer = CallMethod(pipe, "fileHandleForWriting");

  int descriptor(const Value& end) const { return static_cast<int>(CallMethod(end, "fileDescriptor").asInteger()); }
};

struct RawPipe {
  RawPipe() {
    int fds[2];
    Expect(pipe2(fds, O_CLOEXEC) == 0, "no pipe");
    reader = std::make_unique<Descriptor>(fds[0]);
    writer = std::make_unique<Descriptor>(fds[1]);
  }
  std::unique_ptr<Descriptor> reader;
  std::unique_ptr<Descriptor> writer;
};

void PipeReadsThroughModule(benchmark::State& state, size_t size) {
  const ModulePipe pipe;
  const int writeEnd = pipe.descriptor(pipe.writer);
  const std::vector<Value> length{Value::Integer(kChunk)};
  MeasurePasses(state, size, [&] {
    std::thread feeder(Feed, writeEnd, size);
    for (size_t done = 0; done < size; done += kChunk) {
      Expect(BlockSize(CallMethod(pipe.reader, "readDataOfLength", length)) == kChunk, "short pipe read");
    }
    feeder.join();
  });
}

void PipeReadsRaw(benchmark::State& state, size_t size) {
  const RawPipe pipe;
  FreshBlock buffer(kChunk);
  MeasurePasses(state, size, [&] {
    std::thread feeder(Feed, pipe.writer->get(), size);
    for (size_t done = 0; done < size; done += kChunk) {
      Expect(bench::ReadFully(pipe.reader->get(), buffer.data(), kChunk) == kChunk, "short pipe read");
      CopyIntoFreshBlock(buffer.data(), kChunk);
    }
    feeder.join();
  });
}

void PipeWritesThroughModule(benchmark::State& state, size_t size) {
  const ModulePipe pipe;
  const int readEnd = pipe.descriptor(pipe.reader);
  const std::vector<Value> data{BlockOf(kChunk)};
  MeasurePasses(state, size, [&] {
    std::thread drain(Drain, readEnd, size);
    for (size_t done = 0; done < size; done += kChunk) {
      CallMethod(pipe.writer, "writeData", data);
    }
    drain.join();
  });
}

void PipeWritesRaw(benchmark::State& state, size_t size) {
  const RawPipe pipe;
  const std::vector<char> source(kChunk, 'w');
  MeasurePasses(state, size, [&] {
    std::thread drain(Drain, pipe.reader->get(), size);
    for (size_t done = 0; done < size; done += kChunk) {
      WriteThroughFreshBlock(pipe.writer->get(), source.data(), kChunk);
    }
    drain.join();
  });
}

// ---- one small read, one position query
// A small read is mostly the cost of getting to the system call and back, and the way back is
// where frames cost most: the kernel leaves no return predictions behind, so every frame still
// open between the host program and the system call costs a mispredicted return as it unwinds.
// That is why the host's frame around module code (runModuleCode) and Foundation's read loop
// (ReadUpTo) are inlined into their callers.

void SmallReadsThroughModule(benchmark::State& state, const std::string& path, size_t size) {
  const Value handle = HandleOwning(Descriptor(path, O_RDONLY));
  const std::vector<Value> length{Value::Integer(kSmallRead)};
  size_t offset = 0;
  for (auto _ : state) {
    if (offset == size) {
      MoveTo(handle, 0);
      offset = 0;
    }
    Expect(BlockSize(CallMethod(handle, "readDataOfLength", length)) == kSmallRead, "short read");
    offset += kSmallRead;
  }
}

void SmallReadsRaw(benchmark::State& state, const std::string& path, size_t size) {
  const Descriptor file(path, O_RDONLY);
  char buffer[kSmallRead];
  size_t offset = 0;
  for (auto _ : state) {
    if (offset == size) {
      lseek(file.get(), 0, SEEK_SET);
      offset = 0;
    }
    Expect(bench::ReadFully(file.get(), buffer, kSmallRead) == kSmallRead, "short read");
    CopyIntoFreshBlock(buffer, kSmallRead);
    offset += kSmallRead;
  }
}

void OffsetThroughModule(benchmark::State& state, const std::string& path) {
  const Value handle = HandleOwning(Descriptor(path, O_RDONLY));
  for (auto _ : state) {
    benchmark::DoNotOptimize(GetProperty(handle, "offsetInFile").asUInt64());
  }
}

void OffsetRaw(benchmark::State& state, const std::string& path) {
  const Descriptor file(path, O_RDONLY);
  for (auto _ : state) {
    benchmark::DoNotOptimize(lseek(file.get(), 0, SEEK_CUR));
  }
}

// ---- resident memory over many small writes to the null device

template <class WriteOnce>
void MeasureGrowth(benchmark::State& state, size_t writes, WriteOnce writeOnce) {
  // The first writes make what lives on (pool pages, heap arenas); the growth is counted after.
  for (size_t i = 0; i < 1000; ++i) {
    writeOnce();
  }
  for (auto _ : state) {
    const size_t before = bench::ResidentBytes();
    for (size_t i = 0; i < writes; ++i) {
      writeOnce();
    }
    state.counters["growth_MiB"] = (static_cast<double>(bench::ResidentBytes()) - static_cast<double>(before)) / MiB;
  }
}

void NullDeviceWritesThroughModule(benchmark::State& state, size_t writes) {
  const Value nullDevice = CallShared("NSFileHandleQVX", "fileHandleWithNullDevice");
  const std::vector<Value> data{BlockOf(kNullDeviceWrite)};
  MeasureGrowth(state, writes, [&] { CallMethod(nullDevice, "writeData", data); });
}

void NullDeviceWritesRaw(benchmark::State& state, size_t writes) {
  const Descriptor nullDevice("/dev/null", O_WRONLY);
  const std::vector<char> source(kNullDeviceWrite, 'w');
  MeasureGrowth(state, writes,
                [&] { WriteThroughFreshBlock(nullDevice.get(), source.data(), kNullDeviceWrite); });
}

}  // namespace

int main(int argc, char** argv) {
  bench::Initialize(argc, argv);
  const size_t fileSize = bench::Sized(256 * MiB, 1 * MiB);
  const size_t smallFileSize = bench::Sized(1 * MiB, 4 * KiB);
  const size_t nullDeviceWrites = bench::Sized(1000000, 1000);

  const ScratchFolder scratch;
  const std::string contents = bench::PatternFile(scratch, "contents", fileSize);
  const std::string written = bench::PatternFile(scratch, "written", fileSize);
  const std::string small = bench::PatternFile(scratch, "small", smallFileSize);

  dare::host::LoadModule(DARE_MODULE_FILE);
  dare::host::LoadModule(DARE_SIBLING_MODULE_FILE);
  // What lives as long as the process comes before the run's counts: the module's start-up and
  // the null device's shared handle.
  CallShared("NSFileHandleQVX", "fileHandleWithNullDevice");

  bench::Pair("file_readDataOfLength_64KiB", ChunkReadsThroughModule, ChunkReadsRaw, contents, fileSize);
  bench::Pair("file_readDataToEndOfFile", WholeFileThroughModule, WholeFileRaw, contents, fileSize);
  bench::Pair("file_writeData_64KiB", ChunkWritesThroughModule, ChunkWritesRaw, written, fileSize);
  bench::Pair("pipe_readDataOfLength_64KiB", PipeReadsThroughModule, PipeReadsRaw, fileSize);
  bench::Pair("pipe_writeData_64KiB", PipeWritesThroughModule, PipeWritesRaw, fileSize);
  bench::Pair("file_readDataOfLength_16B", SmallReadsThroughModule, SmallReadsRaw, small, smallFileSize);
  bench::Pair("file_offsetInFile", OffsetThroughModule, OffsetRaw, small);
  bench::Pair("null_device_writeData_1KiB", NullDeviceWritesThroughModule, NullDeviceWritesRaw, nullDeviceWrites)
      .Iterations(1);
  return bench::Run();
}
