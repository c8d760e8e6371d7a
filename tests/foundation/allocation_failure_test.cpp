// What Foundation does when an allocation fails: each scenario runs once to count the
// allocations it makes, then once for each of them with that one failing. Every run either
// answers as without the failure or raises NSMallocException, and leaves no object or
// descriptor behind. This program's operator new asks Foundation's seam too, so that objects,
// strings and containers fail in turn with the library's own buffers.
#include <Carbon/Carbon.h>
#include <CoreFoundation/CFString.h>
#include <CoreFoundation/CFURL.h>
#include <Foundation/FoundationTesting.h>
#include <Foundation/NSError.h>
#include <Foundation/NSFileHandle.h>
#include <Foundation/NSNotification.h>
#include <Foundation/NSPipe.h>
#include <Foundation/NSURL.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <regex>
#include <string>
#include <string_view>

#include "FileHandleScenario.h"

// Out of line, so that the compiler never sees malloc paired with operator delete (or operator
// new with free) where it inlines one of them, and takes them for mismatched.
[[gnu::noinline]] void* operator new(std::size_t size) {
  void* memory = FoundationAllocationFails() ? nullptr : std::malloc(size != 0 ? size : 1);
  if (memory == nullptr) {
    throw std::bad_alloc();
  }
  return memory;
}
void* operator new[](std::size_t size) { return ::operator new(size); }
[[gnu::noinline]] void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { ::operator delete(memory); }
void operator delete[](void* memory) noexcept { ::operator delete(memory); }
void operator delete[](void* memory, std::size_t) noexcept { ::operator delete(memory); }

namespace {

const std::string kContents = patternOf(1000);

// Whether `data` holds `bytes`; allocates nothing, as a scenario's own checks must not.
bool Holds(NSData* data, std::string_view bytes) {
  return data->length() == bytes.size() && std::memcmp(data->bytes(), bytes.data(), bytes.size()) == 0;
}

// What one run of a scenario came to: NSMallocException counts only with the reason the library
// gives it.
enum class Outcome { Answered, AnsweredWrongly, RaisedOutOfMemory, RaisedOther, ThrewBadAlloc };

// Runs `scenario` (true when it answered as it should) in a pool, with the `failing`-th
// allocation of this thread failing (0: none); sets `counted` to the allocations it made.
template <class Scenario>
Outcome RunFailing(const Scenario& scenario, NSUInteger failing, NSUInteger& counted) {
  NSAutoreleasePool* pool = NSAutoreleasePool::alloc()->init();
  Outcome outcome = Outcome::Answered;
  FoundationStartCountingAllocations(failing);
  try {
    const bool answered = scenario();
    counted = FoundationStopCountingAllocations();
    outcome = answered ? Outcome::Answered : Outcome::AnsweredWrongly;
  } catch (NSException* exception) {
    counted = FoundationStopCountingAllocations();
    static const std::regex kReason(R"(\*\*\* attempt to allocate (memory|[1-9][0-9]* bytes) failed)");
    const bool outOfMemory = std::strcmp(exception->name()->UTF8String(), "NSMallocException") == 0 &&
                             std::regex_match(exception->reason()->UTF8String(), kReason);
    outcome = outOfMemory ? Outcome::RaisedOutOfMemory : Outcome::RaisedOther;
  } catch (const std::bad_alloc&) {
    counted = FoundationStopCountingAllocations();
    outcome = Outcome::ThrewBadAlloc;
  }
  pool->drain();
  return outcome;
}

class AllocationFailure : public FileHandleScenario {
 protected:
  // Counts the allocations of `scenario`, then fails each in turn: every run answers or raises
  // NSMallocException, and leaves the counts where the first run left them.
  template <class Scenario>
  void failEachAllocation(const char* name, const Scenario& scenario) {
    NSUInteger allocations = 0;
    ASSERT_EQ(RunFailing(scenario, 0, allocations), Outcome::Answered) << name;
    const FoundationCounts before = FoundationCounts::now();
    ASSERT_EQ(RunFailing(scenario, 0, allocations), Outcome::Answered) << name;
    ASSERT_GT(allocations, 0u) << name;
    std::printf("%s: %zu allocations\n", name, static_cast<std::size_t>(allocations));
    NSUInteger raised = 0;
    for (NSUInteger failing = 1; failing <= allocations; ++failing) {
      NSUInteger counted = 0;
      const Outcome outcome = RunFailing(scenario, failing, counted);
      EXPECT_TRUE(outcome == Outcome::Answered || outcome == Outcome::RaisedOutOfMemory)
          << name << ", allocation " << failing << " failing: outcome " << static_cast<int>(outcome);
      raised += outcome == Outcome::RaisedOutOfMemory ? 1 : 0;
      EXPECT_EQ(FoundationCounts::now(), before) << name << ", allocation " << failing << " failing";
    }
    EXPECT_GT(raised, 0u) << name;
  }
};

TEST_F(AllocationFailure, OpeningAFileByPathAndReadingIt) {
  const std::string path = makeFile("read", kContents);
  failEachAllocation("open by path and read", [&] {
    NSFileHandle* handle = NSFileHandle::fileHandleForReadingAtPath(NSString::stringWithUTF8String(path.c_str()));
    return handle != nullptr && Holds(handle->readDataOfLength(100), std::string_view(kContents).substr(0, 100));
  });
}

TEST_F(AllocationFailure, ReadingToTheEndOfAFile) {
  const std::string path = makeFile("read", kContents);
  NSFileHandle* handle = openHandle(path, O_RDONLY);
  failEachAllocation("readDataToEndOfFile", [&] {
    handle->seekToFileOffset(0);
    return Holds(handle->readDataToEndOfFile(), kContents);
  });
}

TEST_F(AllocationFailure, WritingData) {
  const std::string path = makeFile("written", "");
  NSFileHandle* handle = openHandle(path, O_WRONLY);
  failEachAllocation("writeData", [&] {
    handle->seekToFileOffset(0);
    handle->writeData(NSData::dataWithBytes_length(kContents.data(), kContents.size()));
    return handle->offsetInFile() == kContents.size();
  });
}

TEST_F(AllocationFailure, MakingAPipeWritingAndReadingIt) {
  failEachAllocation("pipe made, written, read", [&] {
    NSPipe* pipe = NSPipe::pipe();
    pipe->fileHandleForWriting()->writeData(NSData::dataWithBytes_length(kContents.data(), kContents.size()));
    pipe->fileHandleForWriting()->closeFile();
    return Holds(pipe->fileHandleForReading()->readDataToEndOfFile(), kContents);
  });
}

TEST_F(AllocationFailure, OpeningAMissingFileByURL) {
  const std::string path = pathOf("missing");
  failEachAllocation("open by URL, with an error", [&] {
    NSError* error = nullptr;
    NSURL* url = NSURL::fileURLWithPath(NSString::stringWithUTF8String(path.c_str()));
    return NSFileHandle::fileHandleForReadingFromURL_error(url, &error) == nullptr && error != nullptr &&
           error->code() == 260 && error->localizedDescription()->length() > 0;
  });
}

TEST_F(AllocationFailure, PostingANotification) {
  NSNotificationCenter* center = NSNotificationCenter::defaultCenter();
  int delivered = 0;
  NSObject* observer = center->addObserverForName_object_usingBlock(CFSTR("AllocationFailureTest"), nullptr,
                                                                    [&](NSNotification*) { ++delivered; });
  failEachAllocation("notification posted", [&] {
    const int before = delivered;
    center->postNotificationName_object_userInfo(NSString::stringWithUTF8String("AllocationFailureTest"), nullptr,
                                                 nullptr);
    return delivered == before + 1;
  });
  center->removeObserver(observer);
}

TEST_F(AllocationFailure, AddingAnObserverAndRemovingIt) {
  NSNotificationCenter* center = NSNotificationCenter::defaultCenter();
  failEachAllocation("observer added, notified, removed", [&] {
    int delivered = 0;
    NSObject* observer = center->addObserverForName_object_usingBlock(CFSTR("AllocationFailureTest"), nullptr,
                                                                      [&delivered](NSNotification*) { ++delivered; });
    try {
      center->postNotificationName_object_userInfo(CFSTR("AllocationFailureTest"), nullptr, nullptr);
    } catch (NSException*) {
      center->removeObserver(observer);
      throw;
    }
    center->removeObserver(observer);
    return delivered == 1;
  });
}

TEST_F(AllocationFailure, MakingAFileReferenceAndItsURL) {
  const std::string path = makeFile("referred", "");
  failEachAllocation("file reference, its URL and path", [&] {
    FSRef reference;
    if (FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), &reference, nullptr) != noErr) {
      return false;
    }
    auto* url = static_cast<NSURL*>(objc_msgSend(CFURLCreateFromFSRef(nullptr, &reference), &NSObject::autorelease));
    auto* back = static_cast<NSString*>(
        objc_msgSend(CFURLCopyFileSystemPath(url, kCFURLPOSIXPathStyle), &NSObject::autorelease));
    return back != nullptr && std::strcmp(back->UTF8String(), path.c_str()) == 0;
  });
}

TEST_F(AllocationFailure, CopyingAndNormalizingAString) {
  NSString* composed = NSString::stringWithUTF8String("caf\xC3\xA9");
  failEachAllocation("string copied and normalized", [&] {
    auto* copy = static_cast<NSString*>(
        objc_msgSend(CFStringCreateMutableCopy(nullptr, 0, composed), &NSObject::autorelease));
    CFStringNormalize(static_cast<NSMutableString*>(copy), kCFStringNormalizationFormD);
    return std::strcmp(copy->UTF8String(), "cafe\xCC\x81") == 0;
  });
}

TEST_F(AllocationFailure, ConvertingAString) {
  failEachAllocation("string converted", [&] {
    NSString* string = static_cast<NSString*>(objc_msgSend(
        CFStringCreateWithCString(nullptr, "caf\xC3\xA9 cr\xC3\xA8me", kCFStringEncodingUTF8), &NSObject::autorelease));
    char macRoman[32];
    return string != nullptr && CFStringGetCString(string, macRoman, sizeof macRoman, kCFStringEncodingMacRoman) &&
           std::strcmp(macRoman, "caf\x8E cr\x8Fme") == 0 &&
           std::strcmp(string->UTF8String(), "caf\xC3\xA9 cr\xC3\xA8me") == 0;
  });
}

}  // namespace
