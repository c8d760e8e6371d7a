// Calls by name remembered across many names: the runtime's table of what calls looked up grows
// past its first slots and still answers each name as it did before.
#include "HostScenario.h"

#include <string>
#include <vector>

using namespace dare::host;

namespace {

class NameCache : public HostScenario {};

std::string RefusalOf(const Value& object, const std::string& method) {
  try {
    CallMethod(object, method);
  } catch (const CallError& error) {
    return error.what();
  }
  return "no CallError";
}

TEST_F(NameCache, ManyNamesLookedUpTwiceGiveTheSameAnswers) {
  const Value block = NewMemoryBlock(24);
  constexpr int kNames = 100;  // more than half of the table's first slots, more than once
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    for (int i = 0; i < kNames; ++i) {
      const std::string name = "missingMethodNumber" + std::to_string(i);
      ASSERT_EQ(RefusalOf(block, name), "class MemoryBlock has no method " + name);
    }
    EXPECT_EQ(GetProperty(block, "Size").asInteger(), 24);
    EXPECT_EQ(GetProperty(block, "size").asInteger(), 24);
  }
}

}  // namespace
