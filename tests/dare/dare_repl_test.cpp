// The REPL fed through a pipe: it shows the value of each expression, goes on after every
// error, and ends with 1 when a statement failed; a statement that fails declares nothing, so the
// name can be declared again and what the failed statement made is given back; a block with a
// line that fails runs none of its lines.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "CountedScenario.h"
#include "DareProcess.h"
#include "Scratch.h"

namespace {

// One whole session: the test pipes `input` to a single dare process and compares both output
// streams and the exit status exactly. The `const char*` members own nothing; they point at string
// literals, which last as long as the program.
struct ReplCase {
  const char* name;
  std::vector<std::string> options;  // before `repl`
  const char* input;
  const char* out;
  const char* err;
  int status;
};

// GoogleTest uses this to print a parameter; without it, messages would show the struct's raw
// bytes.
std::ostream& operator<<(std::ostream& stream, const ReplCase& c) { return stream << c.name; }

// Statements within a session build on earlier ones, so their order matters. The first closes the
// pipe's write end before reading to end of file, and the 2 it then shows is the size of "hi". In
// the redeclaring session the new `c` is computed from the old one, 1 + 1 = 2, and the counter is
// then gone. After Twice is redefined, `Twice(5)` gives 5 * 2 + 1 = 11, but `Show 4` still gives 4
// + 4 = 8, because Show keeps the Twice it was defined with.
const ReplCase kSessions[] = {
    {"RunsPipedStatementsAndKeepsGoingAfterErrors",
     {},
     R"(Dim x As Integer = 3
x + 4
x = 10
x
"a" + Str(x)
Dim p As New NSPipeQVX
p.fileHandleForWriting
p.fileHandleForWriting.writeData("hi")
p.fileHandleForWriting.closeFile
If x > 5 Then
  Print "big"

Else
  Print "small"
End If
Print y
Dim r As NSFileHandleQVX = p.fileHandleForReading
r.offsetInFile
r.readDataToEndOfFile.Size
NSFileHandleQVX.fileHandleForReadingAtPath("missing.txt")
Dim q As Integer = 1 +
q
For x = 1 To 2
  Print x
)",
     "7\n10\na10\n[NSFileHandleQVX]\nbig\n2\nNil\n",
     "repl:16:7: unknown name 'y'\n"
     "repl:18:2: NSExceptionQVX: A Cocoa NSFileHandleOperationException was not handled: *** -[NSFileHandle "
     "offsetInFile]: Illegal seek\n"
     "repl:21:23: expected an expression, found end of line\n"
     "repl:22:1: unknown name 'q'\n"
     "repl:25:1: expected Next for the For on line 23, found end of file\n",
     1},
    {"ShowsValuesOfEveryKindAndNothingForMethodsWithoutOne",
     {"--plugin", DARE_FILE_HANDLE_MODULE},
     R"(1.5 * 2
True
Nil
Hex(255)
GetFolderItem("/tmp").Child("x").NativePath
(1 = 1)
Dim m As New MemoryBlock(2)
m
m.Byte(0) = 7
m.Byte(0)
GetTemporaryFolderItem.Delete
NSFileHandleQVX.NSFileHandleOperationException
NSFileHandleQVX.fileHandleWithNullDevice.closeFile
)",
     "3\nTrue\nNil\nFF\n/tmp/x\nTrue\n[MemoryBlock]\n7\nNSFileHandleOperationException\n", "", 0},
    {"RedeclaringAndRedefiningReplaceAndSaySo",
     {"--plugin", DARE_TEST_MODULE},
     R"(Dim c As New TestCounter(1)
Dim c As Integer = c.Value + 1
c
TestCounter.liveCount
Function Twice(n As Integer) As Integer
  Return n + n
End Function
Sub Show(n As Integer)
  Print Twice(n)
End Sub
Function Twice(n As Integer) As Integer
  Return n * 2 + 1
End Function
Twice(5)
Show 4
Sub Twice()
  Print "now a Sub"
End Sub
Twice
Const LIMIT = 1
Const LIMIT = 2
LIMIT
Dim c As String = Str(1 \ 0)
c
If True Then
  Dim d As Integer
  Dim d As Integer
End If
)",
     "2\n0\n11\n8\nnow a Sub\n2\n2\n",
     "repl:2: variable c redeclared\n"
     "repl:11: Function Twice redefined\n"
     "repl:16: Sub Twice redefined\n"
     "repl:21: variable LIMIT redeclared\n"
     "repl:23:25: RuntimeException: division by zero\n"
     "repl:27:7: 'd' is already declared\n",
     1},
    {"FailedDimLeavesTheNameUndeclared",
     {"--plugin", DARE_TEST_MODULE},
     R"(Dim x As Integer = "abc"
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
)",
     "3\nfine\n0\n8\n2\n",
     "repl:1:20: RuntimeException: type mismatch: expected Integer, found String\n"
     "repl:2:1: unknown name 'x'\n"
     "repl:5:22: RuntimeException: division by zero\n"
     "repl:8:19: RuntimeException: type mismatch: expected String, found TestCounter\n"
     "repl:12:10: RuntimeException: a MemoryBlock cannot have the size -1\n",
     1},
};

// CountedScenario already brings the GoogleTest fixture base, so only the parameter interface is
// added; TestWithParam would bring in that base a second time.
class DareReplTest : public CountedScenario, public testing::WithParamInterface<ReplCase> {};

TEST_P(DareReplTest, SessionGivesItsExactOutputAndStatus) {
  // The test writes nothing into this folder, and the first session relies on that: opening the
  // relative path `missing.txt` must give Nil.
  ScratchFolder folder;
  // A copy, because the parameter is const and `repl` has to follow the options.
  std::vector<std::string> arguments = GetParam().options;
  arguments.emplace_back("repl");
  const DareOutcome outcome = RunDareWithInput(arguments, folder.path(), GetParam().input);
  EXPECT_EQ(outcome.out, GetParam().out);
  EXPECT_EQ(outcome.err, GetParam().err);
  EXPECT_EQ(outcome.status, GetParam().status);
}

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Sessions, DareReplTest, testing::ValuesIn(kSessions),
                         [](const testing::TestParamInfo<ReplCase>& info) { return std::string(info.param.name); });

// A block with a line that fails to parse, piped in between the same lines before and after:
// nothing of the block runs (each of its Prints would show "ran"), the error names the failing
// line, the rest of the block is dropped up to its end, and what follows runs as usual.
struct FailedBlockCase {
  const char* name;
  // Must end with a newline, since the closing Print is appended directly to it.
  const char* block;  // begins on line 5
  // Lines count from the start of the input, so the block's third line is 7. An error at the end
  // of a line points one column past its text: `  Print i +` has 11 characters, hence 7:12.
  const char* err;
};

std::ostream& operator<<(std::ostream& stream, const FailedBlockCase& c) { return stream << c.name; }

// The faults lie in the opening line, the body, a later branch or a nested block. In
// ForHoldingAnIfWithoutThen the inner `End If` must not end the dropping, or the Print after it
// would run.
const FailedBlockCase kFailedBlocks[] = {
    {"ForWithAnUnfinishedExpression", "For i = 1 To 3\n  Print \"ran\"\n  Print i +\n  Print \"ran\"\nNext\n",
     "repl:7:12: expected an expression, found end of line\n"},
    {"IfWithAFaultInItsElse", "If i = 0 Then\n  Print \"ran\"\nElse\n  Print \"ran\" \"twice\"\nEnd If\n",
     "repl:8:15: expected end of line, found the string \"twice\"\n"},
    {"IfWhoseConditionDoesNotLex", "If i = \"ran Then\n  Print \"ran\"\nEnd If\n",
     "repl:5:8: expected '\"' to end the string, found end of line\n"},
    {"WhileWithAnUnknownName",
     "While i < 3\n  i = i + 1\n  If i = 1 Then Print \"ran\"\n  Print missing\n  Print \"ran\"\nWend\n",
     "repl:8:9: unknown name 'missing'\n"},
    {"DoWithoutItsCondition", "Do Until\n  Print \"ran\"\nLoop\n", "repl:5:9: expected an expression, found end of line\n"},
    {"SelectWithAFaultyCase", "Select Case i\nCase 0\n  Print \"ran\"\nCase 1 +\n  Print \"ran\"\nEnd Select\n",
     "repl:8:9: expected an expression, found end of line\n"},
    {"TryWithAnUnknownClassInItsCatch", "Try\n  Print \"ran\"\nCatch e As NoSuchClass\n  Print \"ran\"\nEnd Try\n",
     "repl:7:12: unknown class 'NoSuchClass'\n"},
    {"ForHoldingAnIfWithoutThen", "For i = 1 To 2\n  If i > 1\n    Print \"ran\"\n  End If\n  Print \"ran\"\nNext\n",
     "repl:6:11: expected 'Then', found end of line\n"},
    {"FunctionRedefinedWithAFault", "Function f() As Integer\n  Print \"ran\"\n  Return 8 +\nEnd Function\n",
     "repl:7:13: expected an expression, found end of line\n"},
    {"FunctionWithAFaultInItsBody", "Function g() As Integer\n  Print \"ran\"\n  Return 8 +\nEnd Function\n",
     "repl:7:13: expected an expression, found end of line\n"},
    {"SubWithAStringThatDoesNotEnd", "Sub s()\n  Print \"ran\n  Print \"ran\"\nEnd Sub\n",
     "repl:6:9: expected '\"' to end the string, found end of line\n"},
};

class DareReplFailedBlockTest : public CountedScenario, public testing::WithParamInterface<FailedBlockCase> {};

TEST_P(DareReplFailedBlockTest, NothingOfItRunsAndTheStatementAfterItDoes) {
  ScratchFolder folder;
  const std::string input = std::string("Dim i As Integer\nFunction f() As Integer\n  Return 7\nEnd Function\n") +
                            GetParam().block + "Print \"after\", i, f\n";
  const DareOutcome outcome = RunDareWithInput({"repl"}, folder.path(), input);
  // The 0 shows that no For or While of a dropped block touched `i`, and the 7 that `f` kept its
  // first body.
  EXPECT_EQ(outcome.out, "after 0 7\n");
  // An exact match also proves that the dropped lines, closers such as `Next` included, raise no
  // further errors.
  EXPECT_EQ(outcome.err, GetParam().err);
  // The last statement succeeds, yet the earlier failure still decides the status.
  EXPECT_EQ(outcome.status, 1);
}

INSTANTIATE_TEST_SUITE_P(Blocks, DareReplFailedBlockTest, testing::ValuesIn(kFailedBlocks),
                         [](const testing::TestParamInfo<FailedBlockCase>& info) { return std::string(info.param.name); });

}  // namespace
