// A script that loops a million times keeps flat memory: every call's temporaries and every
// value a variable lets go of are given back as the loop goes, not when the script ends.
#include <gtest/gtest.h>

#include "DareProcess.h"

namespace {

TEST(DareMemory, MillionIterationsKeepMemoryFlat) {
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
  ScratchFolder folder;
  // Sanitizer builds would otherwise hold freed memory in quarantine, which is not growth.
  const Environment environment{{"ASAN_OPTIONS", "detect_leaks=1:quarantine_size_mb=0:thread_local_quarantine_size_kb=0"}};
  folder.write("short.dare", Substitute(script, {{"COUNT", "1000"}}));
  folder.write("long.dare", Substitute(script, {{"COUNT", "1000000"}}));
  const DareOutcome shortRun = RunDare({"--plugin", DARE_TEST_MODULE, "run", "short.dare"}, folder.path(), environment);
  const DareOutcome longRun = RunDare({"--plugin", DARE_TEST_MODULE, "run", "long.dare"}, folder.path(), environment);
  EXPECT_EQ(shortRun.out, "1 counter 1000 12\n");
  EXPECT_EQ(longRun.out, "1 counter 1000000 15\n");
  EXPECT_EQ(longRun.err, "");
  EXPECT_EQ(longRun.status, 0);
  EXPECT_LT(longRun.maxResidentKilobytes - shortRun.maxResidentKilobytes, 2048);
}

}  // namespace
