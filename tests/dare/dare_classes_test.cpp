// `dare classes` and the command line around it: which modules dare loads, how it reports one
// that does not load, and the listing of classes and module Info, as text and as JSON.
#include <gtest/gtest.h>

#include "DareProcess.h"

namespace {

const std::vector<std::pair<std::string, std::string>> kPaths{{"MODULE", DARE_TEST_MODULE}};

TEST(DareClasses, ListsOneClassAsItsModuleDeclaredIt) {
  ScratchFolder folder;
  const DareOutcome outcome = RunDare({"--plugin", DARE_TEST_MODULE, "classes", "testcounter"}, folder.path());
  EXPECT_EQ(outcome.out, Substitute(R"(class TestCounter
  module: @MODULE@
  superclass: none
  properties:
    Value as Integer
  methods:
    Constructor
    Constructor(start as integer)
    Step as integer  (with setter)
    increment
    add(amount as integer) as integer
    scaled(factor as integer) as integer
    scaled(factor as double) as double
    label as string
    same as TestCounter
    announce
    byteSum(data as MemoryBlock) as integer
    fill(size as integer) as MemoryBlock
    fail(message as string)
  shared methods:
    make(value as integer) as TestCounter
    liveCount as integer
    join(a as string, b as string) as string
    join(a as string, b as string, c as string) as string
    parse(text as string, byref value as integer) as boolean
    find(value as integer, byref found as TestCounter) as boolean
    negate(flag as boolean) as boolean
    successor(value as UInt64) as UInt64
    squareRoot(value as double) as double
    quit(farewell as string)

)", kPaths));
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.status, 0);
}

}  // namespace
