// The REPL fed through a pipe: a statement that fails declares nothing, so the name can be
// declared again and what the failed statement made is given back.
#include <gtest/gtest.h>

#include "CountedScenario.h"
#include "DareProcess.h"
#include "Scratch.h"

namespace {

class DareReplTest : public CountedScenario {};

TEST_F(DareReplTest, FailedDimLeavesTheNameUndeclared) {
  ScratchFolder folder;
  const std::string input = R"(Dim x As Integer = "abc"
x
Dim x As Integer = 3
x
Dim y As Integer = x \ 0
Dim y As String = "fine"
y
Dim c As String = TestCounter.make(7)
TestCounter.liveCount
Dim c As TestCounter = TestCounter.make(8)
c.Value
Dim m As New MemoryBlock(-1)
Dim m As New MemoryBlock(2)
m.Size
)";
  const DareOutcome outcome = RunDareWithInput({"--plugin", DARE_TEST_MODULE, "repl"}, folder.path(), input);
  EXPECT_EQ(outcome.out, "3\nfine\n0\n8\n2\n");
  EXPECT_EQ(outcome.err,
            "repl:1: RuntimeException: type mismatch: expected Integer, found String\n"
            "repl:2:1: unknown name 'x'\n"
            "repl:5: RuntimeException: division by zero\n"
            "repl:8: RuntimeException: type mismatch: expected String, found TestCounter\n"
            "repl:12: RuntimeException: a MemoryBlock cannot have the size -1\n");
  EXPECT_EQ(outcome.status, 0);
}

}  // namespace
