// Start-up as the host runs it: DAREPluginMain, the plug-in version and host version, and the
// rounding of instance data sizes when a class record is registered, and where it stops.
#include "ModuleScenario.h"
#include "NamedCase.h"

#include <DareClassRecords.h>
#include <DareHostTesting.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace {

// One start-up scenario: the host's state before the module starts, then what the module must have
// told the host and kept for itself. The two expectations fail separately: a host without
// "RegisterPluginVersion" never learns the version, so it holds 0, while rbversion is still read.
struct HostCase : NamedCase {
  const char* hiddenEntry;  // null: the full host
  double hostVersion;
  RBInteger expectedPluginVersion;
  double expectedRBVersion;
};

class PluginStartUp : public testing::TestWithParam<HostCase> {};

struct SizeCase {
  RBInteger declared;
  RBInteger registered;
};

// Names a failing case by its declared size alone; the registered size already appears in the
// failed comparison.
std::ostream& operator<<(std::ostream& out, const SizeCase& size) { return out << size.declared; }

class InstanceDataSize : public testing::TestWithParam<SizeCase> {};

// Expectations near the limit are computed from this constant, so they follow the width of
// RBInteger instead of fixing one word size.
constexpr RBInteger kLargestInteger = std::numeric_limits<RBInteger>::max();

// A size that the host refuses: what the record holds once the module has passed it on, and why
// the host refuses it.
struct RefusedSizeCase : NamedCase {
  // The two sizes are equal unless rounding up still fits in RBInteger. The reason then speaks of
  // the rounded size, since that is what the host was given.
  RBInteger declared;
  RBInteger registered;
  std::string reason;
};

class RefusedInstanceDataSize : public testing::TestWithParam<RefusedSizeCase> {};

// The division and multiplication round the limit down to a multiple of 8. With a 64-bit
// RBInteger, 9223372036854775807 becomes 9223372036854775800. The text must match the host's
// message to the letter, because the test compares whole messages.
std::string PastTheLargestObject(RBInteger size) {
  return "instance data size " + std::to_string(size) + " at offset 24 ends past the largest object (" +
         std::to_string(kLargestInteger / 8 * 8) + " bytes)";
}

std::string Negative(RBInteger size) { return "instance data size " + std::to_string(size) + " is negative"; }

}  // namespace

TEST_P(PluginStartUp, StoresTheResolverDeclaresVersion9AndKeepsTheHostVersion) {
  const HostCase& host = GetParam();
  // The version and the hidden entry are set before StartModule, because start-up is when the
  // module looks at them.
  dare::host::SetHostVersion(host.hostVersion);
  if (host.hiddenEntry != nullptr) {
    dare::host::HideEntry(host.hiddenEntry);
  }
  StartModule();

  EXPECT_EQ(gResolver, dare::host::Resolver());
  EXPECT_EQ(dare::host::DeclaredPluginVersion(), host.expectedPluginVersion);
  // The comparison is exact on purpose. 2011.8125 has an exact binary form and would survive even
  // a trip through float, but 2012.1 would not, so that case shows that the version stays a double
  // all the way.
  EXPECT_EQ(rbversion, host.expectedRBVersion);
  // Start-up registers the module's two classes.
  EXPECT_EQ(dare::host::EntryCallCount("PluginRegisterClass"), 2u);
}

INSTANTIATE_TEST_SUITE_P(Hosts, PluginStartUp,
                         testing::Values(HostCase{"FullHost", nullptr, 2019.0, 9, 2019.0},
                                         HostCase{"NoRegisterPluginVersion", "RegisterPluginVersion", 2019.0, 0, 2019.0},
                                         HostCase{"NoDAREGetRBVersion", "DAREGetRBVersion", 2019.0, 9, 0.0},
                                         HostCase{"FractionalVersion", nullptr, 2011.8125, 9, 2011.8125},
                                         HostCase{"InexactFractionalVersion", nullptr, 2012.1, 9, 2012.1}),
                         CaseName());

TEST_P(InstanceDataSize, IsRoundedUpToAMultipleOf16AndWrittenBack) {
  const SizeCase& size = GetParam();
  StartModule();
  // Each size registers under a name of its own. The string must outlive the record, which is
  // given only a pointer to its characters.
  const std::string name = "SizeCheck" + std::to_string(size.declared);
  REALclassDefinition record = dare_records::ClassRecord({.name = name.c_str(), .dataSize = size.declared});

  InPool([&] { MyDARERegisterClass(&record); });

  // Both sides are checked: the caller's record is changed in place, and the host's class must
  // have the same size. For example, 17 becomes 32, while 16 stays 16.
  EXPECT_EQ(record.dataSize, size.registered);
  const dare::host::Class* registered = dare::host::FindClass(name);
  ASSERT_NE(registered, nullptr);
  EXPECT_EQ(registered->dataSize, size.registered);
  EXPECT_EQ(record.forSystemUse, static_cast<RBInteger>(sizeof(REALobjectStruct)));
}

INSTANTIATE_TEST_SUITE_P(Sizes, InstanceDataSize,
                         testing::Values(SizeCase{0, 0}, SizeCase{1, 16}, SizeCase{2, 16}, SizeCase{3, 16},
                                         SizeCase{4, 16}, SizeCase{5, 16}, SizeCase{6, 16}, SizeCase{7, 16},
                                         SizeCase{8, 16}, SizeCase{9, 16}, SizeCase{10, 16}, SizeCase{11, 16},
                                         SizeCase{12, 16}, SizeCase{13, 16}, SizeCase{14, 16}, SizeCase{15, 16},
                                         SizeCase{16, 16}, SizeCase{17, 32}, SizeCase{32, 32}),
                         [](const testing::TestParamInfo<SizeCase>& size) {
                           // The test framework accepts only letters, digits and underscores here
                           // and needs unique names; the sizes in this list are distinct and not
                           // negative.
                           return "Declared" + std::to_string(size.param.declared);
                         });

TEST_P(RefusedInstanceDataSize, IsRoundedOnlyWithinRBIntegerAndRefusedByTheSizeDeclared) {
  const RefusedSizeCase& size = GetParam();
  StartModule();
  std::vector<std::string> messages;
  // Installed after start-up, so that only messages about this registration are collected. The
  // sink refers to the local vector and is therefore removed before the vector goes away.
  dare::host::SetMessageSink([&](std::string_view message) { messages.emplace_back(message); });
  const std::string name = std::string("Refused") + size.name;
  REALclassDefinition record = dare_records::ClassRecord({.name = name.c_str(), .dataSize = size.declared});

  InPool([&] { MyDARERegisterClass(&record); });

  dare::host::SetMessageSink({});

  // The largest integer is 15 more than a multiple of 16. Less 30, it is 1 past the multiple
  // before, so it rounds up to the largest less 15. Less 14, it is 1 past the last multiple, and
  // rounding up would overflow, so it must stay as declared. Negative sizes are left alone too.
  EXPECT_EQ(record.dataSize, size.registered);
  EXPECT_EQ(messages, std::vector<std::string>{"class " + name + " refused: " + size.reason});
  EXPECT_EQ(dare::host::FindClass(name), nullptr);
}

// At both word sizes: the sizes from the largest multiple of 16 up have none above them.
INSTANTIATE_TEST_SUITE_P(
    Sizes, RefusedInstanceDataSize,
    testing::Values(
        RefusedSizeCase{"Largest", kLargestInteger, kLargestInteger, PastTheLargestObject(kLargestInteger)},
        RefusedSizeCase{"LargestLess1", kLargestInteger - 1, kLargestInteger - 1,
                        PastTheLargestObject(kLargestInteger - 1)},
        RefusedSizeCase{"LargestLess14", kLargestInteger - 14, kLargestInteger - 14,
                        PastTheLargestObject(kLargestInteger - 14)},
        RefusedSizeCase{"LargestMultipleOf16", kLargestInteger - 15, kLargestInteger - 15,
                        PastTheLargestObject(kLargestInteger - 15)},
        RefusedSizeCase{"RoundedToTheLargestMultipleOf16", kLargestInteger - 30, kLargestInteger - 15,
                        PastTheLargestObject(kLargestInteger - 15)},
        RefusedSizeCase{"Minus1", -1, -1, Negative(-1)},
        RefusedSizeCase{"Minus17", -17, -17, Negative(-17)},
        RefusedSizeCase{"Smallest", std::numeric_limits<RBInteger>::min(), std::numeric_limits<RBInteger>::min(),
                        Negative(std::numeric_limits<RBInteger>::min())}),
    CaseName());

TEST(ClassRegistration, ASecondRegistrationOfARecordKeepsItsRoundedSize) {
  std::string refusal;
  dare::host::SetMessageSink([&](std::string_view message) { refusal = message; });
  StartModule();
  // Start-up registers classes of its own, so the count is taken after it and compared as a
  // difference.
  const uint64_t registeredAtStartUp = dare::host::EntryCallCount("PluginRegisterClass");
  REALclassDefinition record = dare_records::ClassRecord({.name = "RegisteredTwice", .dataSize = 8});

  InPool([&] { MyDARERegisterClass(&record); });
  InPool([&] { MyDARERegisterClass(&record); });

  // The first call rounds 8 to 16, and the second finds 16, already a multiple, and leaves it.
  // Rounding must not grow a record that is passed again.
  EXPECT_EQ(record.dataSize, 16);
  // Both calls reach the host; it is the host, not the module, that turns the second one down. The
  // class from the first call stays registered, and the message names it.
  EXPECT_EQ(dare::host::EntryCallCount("PluginRegisterClass"), registeredAtStartUp + 2);
  const dare::host::Class* registered = dare::host::FindClass("RegisteredTwice");
  ASSERT_NE(registered, nullptr) << refusal;
  EXPECT_EQ(registered->dataSize, 16);
  EXPECT_NE(refusal.find("RegisteredTwice"), std::string::npos) << refusal;
}

TEST(ClassRegistration, AHostWithoutTheRegistrationEntryRegistersNothing) {
  // Hidden before start-up, so the module's own classes go unregistered as well and the final
  // count is 0 rather than 2.
  dare::host::HideEntry("PluginRegisterClass");
  StartModule();
  REALclassDefinition record = dare_records::ClassRecord({.name = "NeverRegistered", .dataSize = 8});

  InPool([&] { MyDARERegisterClass(&record); });

  // Rounding does not depend on the host, so the record changes even here. Its forSystemUse stays
  // 0, unlike after a registration that reaches the host.
  EXPECT_EQ(record.dataSize, 16);
  EXPECT_EQ(record.forSystemUse, 0);
  EXPECT_EQ(dare::host::FindClass("NeverRegistered"), nullptr);
  EXPECT_EQ(dare::host::EntryCallCount("PluginRegisterClass"), 0u);
}
