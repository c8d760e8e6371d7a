// Scripts that loop a million times keep flat memory: every call's temporaries (its autorelease
// pool included) and every value a variable lets go of are given back as the loop goes, not when
// the script ends.
#include <gtest/gtest.h>

#include "DareProcess.h"
#include "Scratch.h"

namespace {

// Runs the script with 1000 and with a million iterations (@COUNT@) and answers how much more
// memory the long run took at its peak, in kilobytes.
long extraKilobytesOfTheLongRun(const std::string& script, const std::vector<std::string>& options,
                                const std::string& shortOutput, const std::string& longOutput) {
  ScratchFolder folder;
  // Sanitizer builds would otherwise hold freed memory in quarantine, which is not growth.
  const Environment environment{{"ASAN_OPTIONS", "detect_leaks=1:quarantine_size_mb=0:thread_local_quarantine_size_kb=0"}};
  folder.write("short.dare", Substitute(script, {{"COUNT", "1000"}}));
  folder.write("long.dare", Substitute(script, {{"COUNT", "1000000"}}));
  std::vector<std::string> shortArguments = options;
  shortArguments.insert(shortArguments.end(), {"run", "short.dare"});
  std::vector<std::string> longArguments = options;
  longArguments.insert(longArguments.end(), {"run", "long.dare"});
  const DareOutcome shortRun = RunDare(shortArguments, folder.path(), environment);
  const DareOutcome longRun = RunDare(longArguments, folder.path(), environment);
  EXPECT_EQ(shortRun.out, shortOutput);
  EXPECT_EQ(longRun.out, longOutput);
  EXPECT_EQ(longRun.err, "");
  EXPECT_EQ(longRun.status, 0);
  return longRun.maxResidentKilobytes - shortRun.maxResidentKilobytes;
}

TEST(DareMemory, MillionIterationsOfObjectsAndStringsKeepMemoryFlat) {
  const char* script = R"(Dim i As Integer
Dim c As TestCounter
Dim s As String
Dim m As MemoryBlock
For i = 1 To @COUNT@
  c = TestCounter.make(i)
  s = c.label
  If i Mod 1000 = 0 Then m = s
Next
Print TestCounter.liveCount, s, m.Size
)";
  EXPECT_LT(extraKilobytesOfTheLongRun(script, {"--plugin", DARE_TEST_MODULE}, "1 counter 1000 12\n", "1 counter 1000000 15\n"), 2048);
}

TEST(DareMemory, MillionWritesThroughTheModuleKeepMemoryFlat) {
  const char* script = R"(Dim i As Integer
Dim sink As NSFileHandleQVX = NSFileHandleQVX.fileHandleWithNullDevice
Dim text As String = "into the null device"
For i = 1 To @COUNT@
  sink.writeData(text)
Next
Print i - 1
)";
  EXPECT_LT(extraKilobytesOfTheLongRun(script, {}, "1000\n", "1000000\n"), 2048);
}

}  // namespace
