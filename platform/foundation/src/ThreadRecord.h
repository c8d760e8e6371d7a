// What each thread keeps for the object model apart from every other thread, so that making and
// freeing an object takes no locked instruction and no trip through the heap. Private to the
// library.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

namespace foundation {

// A thread's count of objects made less objects freed (an object freed on another thread than
// its maker's counts down there), and the memory of one freed object of each kind that every
// host call makes again (an autorelease pool, a mutable data, a data buffer), for the thread's
// next. Records are never freed: they stay on one list for the life of the process (a few
// dozen bytes for each thread that ever ran), so that objects freed while a thread ends still
// count and FoundationLiveObjectCount sums them all. When the thread ends, after its
// thread-local objects are gone, its spares go back to the heap, and so does what it frees
// from then on.
struct ThreadRecord {
  std::atomic<std::intptr_t> liveObjects{0};  // written by its own thread only, read by any
  void* sparePool = nullptr;
  void* spareData = nullptr;
  void* spareBuffer = nullptr;  // the heap chunk of a buffer
  bool ended = false;
  ThreadRecord* next = nullptr;

  void countObjects(std::intptr_t delta) {
    liveObjects.store(liveObjects.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
  }
  // The memory kept in `spare`, or null.
  static void* take(void*& spare) { return std::exchange(spare, nullptr); }
  // Makes `memory` the spare (the newest freed is the likeliest size of the next) and answers
  // what the caller is to free: the former spare (null when there was none), or `memory` itself
  // once the thread has ended.
  void* swapIn(void*& spare, void* memory) { return ended ? memory : std::exchange(spare, memory); }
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
