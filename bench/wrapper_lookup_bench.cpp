// The wrapper registry's lookup of a handle that already has a wrapper, called straight from
// the module's code among 100,000 live wrappers, beside a std::unordered_map lookup of the same
// keys in the same order: the lookup alone, and the lookup with the lock written into the
// wrapper found, as the registry must.
#include "BenchSupport.h"

#include "family/InstanceRegistry.h"
#include "family/HostEntries.h"
#include "family/Plugin.h"

#include <DareHost.h>
#include <Foundation/NSAutoreleasePool.h>

#include <algorithm>
#include <random>
#include <unordered_map>
#include <vector>

namespace {

struct Wrapped {
  NSFileHandle* handle;
  REALobjectStruct* wrapper;
};

// `count` handles, each with its wrapper (which holds the only reference to it), in the order
// they were made: the order in which the registry recorded them.
std::vector<Wrapped> MakeWrappers(size_t count) {
  NSAutoreleasePool* pool = NSAutoreleasePool::alloc()->init();
  std::vector<Wrapped> wrapped;
  wrapped.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    NSFileHandle* handle = NSFileHandle::alloc()->initWithFileDescriptor(-1);
    wrapped.push_back({handle, NewNSFileHandleQVX(handle)});
    handle->release();
  }
  pool->drain();
  return wrapped;
}

}  // namespace

int main(int argc, char** argv) {
  bench::Initialize(argc, argv);
  {
    NSAutoreleasePool* pool = NSAutoreleasePool::alloc()->init();
    DAREPluginMain(dare::host::Resolver());
    pool->drain();
  }
  std::vector<Wrapped> wrapped = MakeWrappers(bench::Sized(100000, 1000));
  // The map is filled in the same order as the registry, and both are then searched in a
  // shuffled order, so that neither side walks its memory in the order it was allocated.
  std::unordered_map<const void*, REALobjectStruct*> map;
  for (const Wrapped& w : wrapped) {
    map.emplace(w.handle, w.wrapper);
  }
  std::shuffle(wrapped.begin(), wrapped.end(), std::mt19937(12345));

  const auto throughRegistry = [&](benchmark::State& state) {
    size_t next = 0;
    for (auto _ : state) {
      REALobjectStruct* wrapper = NewNSFileHandleQVX(wrapped[next].handle);
      benchmark::DoNotOptimize(wrapper);
      next = next + 1 == wrapped.size() ? 0 : next + 1;
    }
    // Each lookup gave its caller a lock; they go back outside the timing and the counts.
    bench::Uncounted([&] {
      bench::Expect(NewNSFileHandleQVX(wrapped[0].handle) == wrapped[0].wrapper, "the lookup found another wrapper");
      DAREUnlockObject(wrapped[0].wrapper);
      for (int64_t i = 0; i < static_cast<int64_t>(state.iterations()); ++i) {
        DAREUnlockObject(wrapped[static_cast<size_t>(i) % wrapped.size()].wrapper);
      }
    });
  };
  // The map's lookup alone, and with the write that the registry's lookup must make as well:
  // the lock it hands its caller, counted in the wrapper found.
  const auto throughMap = [&](bool countingALock) {
    return [&, countingALock](benchmark::State& state) {
      size_t next = 0;
      for (auto _ : state) {
        REALobjectStruct* wrapper = map.find(wrapped[next].handle)->second;
        if (countingALock) {
          ++wrapper->lockCount;
        }
        benchmark::DoNotOptimize(wrapper);
        next = next + 1 == wrapped.size() ? 0 : next + 1;
      }
      bench::Uncounted([&] {
        for (int64_t i = 0; countingALock && i < static_cast<int64_t>(state.iterations()); ++i) {
          --wrapped[static_cast<size_t>(i) % wrapped.size()].wrapper->lockCount;
        }
      });
    };
  };
  bench::Pair("wrapper_lookup_among_100000", throughRegistry, throughMap(false));
  bench::Pair("wrapper_lookup_among_100000_locking", throughRegistry, throughMap(true));
  const int status = bench::Run();
  for (const Wrapped& w : wrapped) {
    DAREUnlockObject(w.wrapper);
  }
  return status;
}
