#include <Carbon/Carbon.h>

#include <cstdio>
#include <mutex>
#include <unordered_map>

#include <unistd.h>

namespace {

// One registry per process: every shared object that asks sees the same values.
class GestaltRegistry {
 public:
  // Never destroyed: a library's static destructor may still ask at exit.
  static GestaltRegistry& shared() {
    static auto& registry = *new GestaltRegistry();
    return registry;
  }

  OSErr get(OSType selector, intptr_t* response) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = values_.find(selector);
    if (found == values_.end()) {
      return gestaltUndefSelectorErr;
    }
    *response = found->second;
    return noErr;
  }

  void set(OSType selector, intptr_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    values_[selector] = value;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<OSType, intptr_t> values_;
};

}  // namespace

OSErr Gestalt(OSType selector, intptr_t* response) { return GestaltRegistry::shared().get(selector, response); }

OSErr SetGestaltValue(OSType selector, intptr_t newValue) {
  GestaltRegistry::shared().set(selector, newValue);
  return noErr;
}

void ExitToShell() {
  std::fflush(stdout);
  std::fflush(stderr);
  // _exit: no atexit handler or static destructor runs while other threads may still be working.
  _exit(3);
}
