// What each thread keeps for the object model apart from every other thread, so that making and
// freeing an object takes no locked instruction. Private to the library.
#pragma once

#include <atomic>
#include <cstdint>

namespace foundation {

// A thread's count of objects made less objects freed (an object freed on another thread than
// its maker's counts down there). Records are never freed: they stay on one list for the life of
// the process (a few dozen bytes for each thread that ever ran), so that objects freed while a
// thread ends still count and FoundationLiveObjectCount sums them all.
struct ThreadRecord {
  std::atomic<std::intptr_t> liveObjects{0};  // written by its own thread only, read by any
  ThreadRecord* next = nullptr;

  void countObjects(std::intptr_t delta) {
    liveObjects.store(liveObjects.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
  }
};

// The calling thread's record: a plain pointer in the initial-exec model, one load on the path
// of every object.
[[gnu::tls_model("initial-exec")]] extern constinit thread_local ThreadRecord* currentThreadRecord;
ThreadRecord& NewThreadRecord();
inline ThreadRecord& CurrentThreadRecord() {
  ThreadRecord* record = currentThreadRecord;
  return record != nullptr ? *record : NewThreadRecord();
}

// The sum of every record's count.
std::intptr_t LiveObjectsOfAllThreads();

}  // namespace foundation
