// Operations on values whose kind only shows when they run: UInt64 division, Strings in order,
// Raise and Is given what they cannot take, and a MemoryBlock's byte at an index of another
// type. Each script runs in a dare process of its own, as a script and in the REPL.
#include <gtest/gtest.h>

#include "CountedScenario.h"
#include "DareProcess.h"
#include "Scratch.h"
#include "ScriptCase.h"

namespace {

const ScriptCase kGeneralOperations[] = {
    {"UInt64DivisionAndModStayUnsigned",
     "Dim big As UInt64 = 18446744073709551615\nDim seven As UInt64 = 7\n"
     "Print big \\ seven\nPrint big Mod seven\nPrint seven \\ 2, seven Mod 4\n",
     "2635249153387078802\n1\n3 3\n", "", 0},
    {"UInt64DivisionByZeroRaises", "Dim seven As UInt64 = 7\nDim zero As UInt64\nPrint seven Mod zero\n", "",
     "@SOURCE@:3:13: RuntimeException: division by zero\n", 1},
    {"StringsCompareInOrder",
     "Print \"a\" < \"b\", \"b\" < \"a\"\nPrint \"b\" > \"a\", \"a\" > \"b\"\n"
     "Print \"a\" <= \"a\", \"b\" <= \"a\"\nPrint \"a\" >= \"a\", \"a\" >= \"b\"\n",
     "True False\nTrue False\nTrue False\nTrue False\n", "", 0},
    {"RaiseOfNilIsRefused", "Raise Nil\n", "", "@SOURCE@:1:7: NilObjectException: Raise of Nil\n", 1},
    {"RaiseOfANumberIsRefused", "Raise 5\n", "",
     "@SOURCE@:1:7: RuntimeException: type mismatch: expected an exception object, found Integer\n", 1},
    {"IsOfANumberIsRefused", "Dim block As MemoryBlock\nPrint 1 Is block\n", "",
     "@SOURCE@:2:9: RuntimeException: type mismatch: Integer Is Nil\n", 1},
    {"ByteAtADoubleIndexReadsThatByte",
     "Dim block As New MemoryBlock(4)\nblock.Byte(2) = 200\nDim at As Double = 2\nPrint block.Byte(at), block.Byte(at - 1)\n",
     "200 0\n", "", 0},
};

class DareGeneralOperationTest : public CountedScenario, public testing::WithParamInterface<ScriptCase> {};

TEST_P(DareGeneralOperationTest, ScriptAndReplGiveTheExactOutputAndStatus) { ExpectInScriptAndRepl(GetParam(), {}); }

INSTANTIATE_TEST_SUITE_P(GeneralOperations, DareGeneralOperationTest, testing::ValuesIn(kGeneralOperations), ScriptCaseName);

}  // namespace
