// The class registry: records it refuses and why, the host's own classes, instance data down a
// class chain, constructors and destructors, locks, and setting a string property by name.
#include "HostScenario.h"

#include <DareClassRecords.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

using namespace dare::host;
using namespace dare_records;

namespace {

// Fits both roles it is given below: a method routine taking one Integer, and a property getter,
// whose second argument is the number stored in the property entry. The tests need its address,
// not its result.
RBInteger Poke(REALobjectStruct*, RBInteger x) { return x; }
REALobjectStruct* Make() { return nullptr; }
void Store(REALobjectStruct*, RBInteger) {}

// One way to spoil a record that would otherwise register. `change` labels the failure trace,
// `apply` edits the record or its property, method and shared method tables in place, in that
// parameter order, and `refusal` is the exact text expected, so rewording a message in the
// registry means changing it here too.
struct BadRecord {
  const char* change;
  std::function<void(REALclassDefinition&, REALproperty*, REALmethodDefinition*, REALmethodDefinition*)> apply;
  std::string refusal;
};

// Seventeen parameters, a to q, one over the limit of 16. The opening "many(" takes 5 characters
// and each "a as integer, " takes 14, so the 17th begins after 5 + 16 * 14 = 229 characters, at
// column 230, the number the refusal must give.
const std::string kManyParameters =
    "many(a as integer, b as integer, c as integer, d as integer, e as integer, f as integer, g as integer, "
    "h as integer, i as integer, j as integer, k as integer, l as integer, m as integer, n as integer, "
    "o as integer, p as integer, q as integer)";

// Dividing this by 8 and multiplying back drops the remainder of 7, so the largest object ends at
// this value minus 7.
constexpr RBInteger kLargestInteger = std::numeric_limits<RBInteger>::max();
// The last offset of 8-byte aligned data.
constexpr RBInteger kLargestObject = kLargestInteger / 8 * 8;
// The width of an Integer field as text, so that the expected messages hold whether RBInteger has
// 4 or 8 bytes.
const std::string kIntegerBytes = std::to_string(sizeof(RBInteger));

// Must stay below the strings above: the entries build their texts from them while the program
// starts, and objects in one source file are initialized in the order they are defined. Columns in
// the texts count from 1: in "poke(x as)" the closing parenthesis, where a type was expected, is
// column 10, and in "Int eger" the second word begins at column 5.
const BadRecord kBadRecords[] = {
    {"another record version", [](auto& r, auto*, auto*, auto*) { r.version = 8; },
     "class Gadget refused: record version 8 (this host reads version 9)"},
    {"no class name", [](auto& r, auto*, auto*, auto*) { r.name = nullptr; },
     "class (unnamed) refused: the record has no class name"},
    {"a name that is no identifier", [](auto& r, auto*, auto*, auto*) { r.name = "Bad Name"; },
     "class Bad Name refused: the class name is not a valid identifier"},
    {"a negative data size", [](auto& r, auto*, auto*, auto*) { r.dataSize = -1; },
     "class Gadget refused: instance data size -1 is negative"},
    {"a count without its table", [](auto& r, auto*, auto*, auto*) { r.properties = nullptr; },
     "class Gadget refused: the property table is null but its count is 1"},
    {"a negative count", [](auto& r, auto*, auto*, auto*) { r.methodCount = -1; },
     "class Gadget refused: method count -1 is negative"},
    {"events", [](auto& r, auto*, auto*, auto*) { r.eventCount = 1; },
     "class Gadget refused: it declares events, which this host does not support"},
    {"shared properties", [](auto& r, auto*, auto*, auto*) { r.sharedPropertyCount = 2; },
     "class Gadget refused: it declares shared properties, which this host does not support"},
    {"an unknown superclass", [](auto& r, auto*, auto*, auto*) { r.superName = "Missing"; },
     "class Gadget refused: superclass Missing is not registered"},
    {"a malformed declaration", [](auto&, auto*, auto* m, auto*) { m[0].declaration = "poke(x as)"; },
     "class Gadget refused: method 1 \"poke(x as)\": expected a type at column 10"},
    {"a method without its routine", [](auto&, auto*, auto* m, auto*) { m[0].function = nullptr; },
     "class Gadget refused: method 1 \"poke(x as integer) as integer\" has no routine"},
    {"a method without its declaration", [](auto&, auto*, auto* m, auto*) { m[0].declaration = nullptr; },
     "class Gadget refused: method 1 has no declaration"},
    {"two overloads with the same parameters",
     [](auto&, auto*, auto* m, auto*) { m[1].declaration = "POKE(y as Integer)"; },
     "class Gadget refused: method 2 \"POKE(y as Integer)\" has the same parameters as method 1 "
     "\"poke(x as integer) as integer\""},
    {"a setter on a method without a result",
     [](auto&, auto*, auto* m, auto*) {
       // Both edits are needed. A setter beside a declaration with a result is accepted, as the
       // builder test shows with `peek as integer`, so the result type has to go as well.
       m[1].declaration = "store(x as integer)";
       m[1].setterFunction = Proc(Store);
     },
     "class Gadget refused: method 2 \"store(x as integer)\" has a setter routine but no result type"},
    {"a shared Constructor", [](auto&, auto*, auto*, auto* s) { s[0].declaration = "Constructor"; },
     "class Gadget refused: shared method 1 \"Constructor\": a Constructor is an instance method without a result"},
    {"too many parameters", [](auto&, auto*, auto* m, auto*) { m[1].declaration = kManyParameters.c_str(); },
     "class Gadget refused: method 2 \"" + kManyParameters + "\": more than 16 parameters: the 17th begins at column 230"},
    // The Integer field reaches half its width past the end; it is 4 bytes wide at 32 bits.
    {"a field outside the instance data",
     [](auto&, auto* p, auto*, auto*) { p[0].param = sizeof(RBInteger) == 8 ? 12 : 14; },
     std::string("class Gadget refused: property 1 \"Handle\": its field ") +
         (sizeof(RBInteger) == 8 ? "(8 bytes at 12)" : "(4 bytes at 14)") + " lies outside the instance data (16 bytes)"},
    {"a field at an offset whose end overflows",
     [](auto& r, auto* p, auto*, auto*) {
       // Offset plus width would exceed the largest RBInteger, and signed overflow is undefined.
       // The bounds check therefore has to reach its answer without forming that sum.
       r.dataSize = 8;
       p[0].param = kLargestInteger;
     },
     "class Gadget refused: property 1 \"Handle\": its field (" + kIntegerBytes + " bytes at " +
         std::to_string(kLargestInteger) + ") lies outside the instance data (8 bytes)"},
    {"a field before the instance data", [](auto&, auto* p, auto*, auto*) { p[0].param = -8; },
     "class Gadget refused: property 1 \"Handle\": its field (" + kIntegerBytes +
         " bytes at -8) lies outside the instance data (16 bytes)"},
    {"a field wider than the instance data",
     [](auto& r, auto* p, auto*, auto*) {
       // The offset 0 is fine in itself and only the width is too large. Size minus width is
       // negative here, 2 - 8 = -6 with 8-byte Integers, which an unsigned comparison would turn
       // into a huge limit and let through.
       r.dataSize = 2;
       p[0].param = 0;
     },
     "class Gadget refused: property 1 \"Handle\": its field (" + kIntegerBytes +
         " bytes at 0) lies outside the instance data (2 bytes)"},
    {"a data size past the largest object", [](auto& r, auto*, auto*, auto*) { r.dataSize = kLargestInteger; },
     "class Gadget refused: instance data size " + std::to_string(kLargestInteger) +
         " at offset 24 ends past the largest object (" + std::to_string(kLargestObject) + " bytes)"},
    {"a data size that overflows after its superclass",
     [](auto& r, auto*, auto*, auto*) {
       // Data below RuntimeException starts at offset 32 instead of 24, so the end would be 32 +
       // (largest - 16), which is 16 more than an RBInteger can hold. The limit has to be tested
       // against the superclass's end, not against the size alone.
       r.superName = "RuntimeException";
       r.dataSize = kLargestInteger - 16;
     },
     "class Gadget refused: instance data size " + std::to_string(kLargestInteger - 16) +
         " at offset 32 ends past the largest object (" + std::to_string(kLargestObject) + " bytes)"},
    {"a property without a name", [](auto&, auto* p, auto*, auto*) { p[0].name = nullptr; },
     "class Gadget refused: property 1 has no name"},
    {"a malformed property type", [](auto&, auto* p, auto*, auto*) { p[0].type = "Int eger"; },
     "class Gadget refused: property 1 \"Handle\" type \"Int eger\": expected the end of the type at column 5"},
};

// The tests reuse names such as Gadget, and one expects to find just the host's own five classes,
// so each test depends on starting from a registry without the classes of the test before it.
class Registry : public HostScenario {};

// The builder: the counts from the tables, null and zero for every field a record leaves out, and
// the flags most records carry unless others are given; the host registers what it built.
TEST_F(Registry, RegistersARecordTheBuilderMadeFromItsTables) {
  // Each text once, so that entries compare byte for byte.
  const char* const name = "Gadget";
  const char* const handle = "Handle";
  const char* const peek = "Peek";
  const char* const integer = "Integer";
  const char* const pokeDeclaration = "poke(x as integer) as integer";
  const char* const peekDeclaration = "peek as integer";
  // The number in an entry has two meanings. For Handle it is a byte offset, and an 8-byte Integer
  // at 8 ends exactly at the data size of 16. For Peek, which has a routine of its own, 3 is an
  // argument for the getter and is not checked as an offset.
  const REALproperty properties[] = {StandardProperty(handle, integer, 8),
                                     PropertyEntry(peek, integer, Poke, nullptr, 3, kNoFlags)};
  // The first entry leaves out the setter and the flags, so it must come out with a null setter
  // and flags 4. The second gives both, and its kNoFlags must yield 0 instead of falling back to
  // 4.
  const REALmethodDefinition methods[] = {MethodEntry(Poke, pokeDeclaration),
                                          MethodEntry(Make, peekDeclaration, Store, kNoFlags)};
  REALclassDefinition record =
      ClassRecord({.name = name, .dataSize = 16, .properties = properties, .methods = methods});

  // Brings routines of different signatures to the one pointer type the entries store. Such a
  // pointer may be compared as it is, but has to be cast back to its own signature before a call.
  const auto routine = [](auto* function) { return reinterpret_cast<REALproc>(function); };
  const REALproperty expectedProperties[] = {
      {nullptr, handle, integer, 6, REALstandardGetter, REALstandardSetter, 8, nullptr, 0, nullptr, 0, nullptr},
      {nullptr, peek, integer, 0, routine(Poke), nullptr, 3, nullptr, 0, nullptr, 0, nullptr},
  };
  const REALmethodDefinition expectedMethods[] = {
      {routine(Poke), nullptr, pokeDeclaration, 4, 0, nullptr},
      {routine(Make), routine(Store), peekDeclaration, 0, 0, nullptr},
  };
  // Starting from all null and zero makes the later comparison cover the fields not set below:
  // anything the builder fills in beyond these shows up as a difference.
  REALclassDefinition expected{};
  expected.version = 9;
  expected.name = name;
  expected.dataSize = 16;
  expected.properties = properties;
  expected.propertyCount = 2;
  expected.methods = methods;
  expected.methodCount = 2;
  expected.mFlags = 4;
  // memcmp sees pointers as addresses, so these checks also prove that the record refers to the
  // caller's own tables and names instead of copies. The tables must therefore outlive the
  // record's use.
  EXPECT_EQ(std::memcmp(properties, expectedProperties, sizeof properties), 0);
  EXPECT_EQ(std::memcmp(methods, expectedMethods, sizeof methods), 0);
  EXPECT_EQ(std::memcmp(&record, &expected, sizeof record), 0);

  // Has to follow the comparisons, because registering writes to the record: forSystemUse goes
  // from 0 to 24, the offset in an object where this class's instance data begins.
  ASSERT_EQ(RegisterClass(&record), std::nullopt);
  EXPECT_EQ(record.forSystemUse, 24);
  const Class* gadget = FindClass("Gadget");
  ASSERT_NE(gadget, nullptr);
  ASSERT_EQ(gadget->properties.size(), 2u);
  EXPECT_TRUE(gadget->properties[0].standardGetter && gadget->properties[0].standardSetter);
  EXPECT_EQ(gadget->properties[0].flags, 6);
  // Peek was given a getter and a null setter, and the missing setter is what makes it read-only.
  EXPECT_TRUE(gadget->properties[1].getter != nullptr && !gadget->properties[1].writable());
  ASSERT_EQ(gadget->methods.size(), 2u);
  EXPECT_EQ(gadget->methods[0].setter, nullptr);
  EXPECT_NE(gadget->methods[1].setter, nullptr);
  EXPECT_EQ(gadget->methods[1].flags, 0);
  EXPECT_TRUE(gadget->sharedMethods.empty());
}

TEST_F(Registry, RefusesAMalformedRecordSayingWhichClassAndDeclarationAndWhy) {
  for (const BadRecord& bad : kBadRecords) {
    SCOPED_TRACE(bad.change);
    // The tables are built anew for each entry because `apply` writes into them, and an edit left
    // over from one entry could cause the refusal of the next.
    REALproperty properties[] = {StandardProperty("Handle", "Integer", 0)};
    // Two overloads may share a name as long as their parameter types differ, here integer and
    // double. Parameter names and letter case do not tell them apart, which is why "POKE(y as
    // Integer)" collides with the first.
    REALmethodDefinition methods[] = {MethodEntry(Poke, "poke(x as integer) as integer"),
                                      MethodEntry(Poke, "poke(x as double) as integer")};
    REALmethodDefinition sharedMethods[] = {MethodEntry(Make, "make as Gadget")};
    REALclassDefinition record = ClassRecord({.name = "Gadget",
                                              .dataSize = 16,
                                              .properties = properties,
                                              .methods = methods,
                                              .sharedMethods = sharedMethods});
    // Runs after the counts were taken from the tables. The record points at these arrays, so
    // edits to an entry reach it, while a table pointer set to null leaves its count at 1.
    bad.apply(record, properties, methods, sharedMethods);

    size_t reported = messages().size();
    // Comparing the whole list, not just looking up Gadget, also catches a refused class that was
    // added under another name, such as "Bad Name".
    const std::vector<const Class*> classes = Classes();
    std::optional<std::string> refusal = RegisterClass(&record);
    ASSERT_TRUE(refusal.has_value());
    EXPECT_EQ(*refusal, bad.refusal);
    // One refusal gives one message, with the same text as the returned one. The assertion stops
    // the test before back() could be called on an empty list.
    ASSERT_EQ(messages().size(), reported + 1);
    EXPECT_EQ(messages().back(), bad.refusal);
    EXPECT_EQ(FindClass("Gadget"), nullptr);
    EXPECT_EQ(Classes(), classes);
    EXPECT_EQ(record.forSystemUse, 0);
  }
  EXPECT_EQ(*RegisterClass(nullptr), "a null class record refused");
}

// A field that holds a string or object shares its bytes with no other field the standard
// accessors manage; plain values may overlap, and a property with routines of its own has no field.
TEST_F(Registry, RefusesAReferenceFieldThatSharesBytesWithAnotherField) {
  // A string or object field is one pointer wide, so offsets written in terms of `word` describe
  // the same overlap at 32 and 64 bits.
  const RBInteger word = sizeof(void*);
  struct Field {
    const char* type;
    RBInteger param;
    // When false, the property gets a routine of its own and `param` is no longer an offset, so
    // the same number as another field's offset is no overlap.
    bool standard = true;
  };
  // `refusal` holds the part after the class name; without a value, the layout must register.
  struct Layout {
    std::vector<Field> fields;
    std::optional<std::string> refusal;
  };
  const std::string ptr = std::to_string(word);
  // The message blames the property that holds the reference, whichever comes first, and the later
  // one if both do. In the fourth layout UInt64 covers bytes 0 to 7, Boolean byte 0, and String
  // begins at 4: comparing it only with the field listed just before would miss the overlap.
  // Fields that merely touch, such as a String at 0 and an object at `word`, are accepted.
  const Layout layouts[] = {
      {{{"String", 0}, {"Integer", word / 2}},
       "property 1 \"F1\": its field (" + ptr +
           " bytes at 0) holds a reference and shares bytes with the field of property 2 \"F2\""},
      {{{"Integer", 0}, {"RuntimeException", 0}},
       "property 2 \"F2\": its field (" + ptr +
           " bytes at 0) holds a reference and shares bytes with the field of property 1 \"F1\""},
      {{{"String", 8}, {"String", 8}},
       "property 2 \"F2\": its field (" + ptr +
           " bytes at 8) holds a reference and shares bytes with the field of property 1 \"F1\""},
      // The reference begins inside the first field, past the end of the second.
      {{{"UInt64", 0}, {"Boolean", 0}, {"String", 4}},
       "property 3 \"F3\": its field (" + ptr +
           " bytes at 4) holds a reference and shares bytes with the field of property 1 \"F1\""},
      {{{"Integer", 0}, {"UInt64", 0}, {"Boolean", 1}}, std::nullopt},
      {{{"String", 0}, {"RuntimeException", word}, {"Integer", 2 * word}}, std::nullopt},
      {{{"String", 0}, {"Integer", 0, false}}, std::nullopt},
  };
  for (size_t n = 0; n < std::size(layouts); ++n) {
    const Layout& layout = layouts[n];
    // Accepted layouts stay registered while the loop goes on, so each needs a class name of its
    // own.
    const std::string className = "Layout" + std::to_string(n + 1);
    SCOPED_TRACE(className);
    std::vector<std::string> names;
    std::vector<REALproperty> properties;
    // All names are stored before the next loop takes their c_str(). Adding to the vector later
    // could move the strings, and a short string's characters may move with it, leaving the
    // entries with dangling pointers.
    for (size_t i = 0; i < layout.fields.size(); ++i) {
      names.push_back("F" + std::to_string(i + 1));
    }
    for (size_t i = 0; i < layout.fields.size(); ++i) {
      const Field& f = layout.fields[i];
      properties.push_back(f.standard ? StandardProperty(names[i].c_str(), f.type, f.param)
                                      : PropertyEntry(names[i].c_str(), f.type, Poke, nullptr, f.param));
    }
    REALclassDefinition record = ClassRecord({.name = className.c_str(), .dataSize = 32, .properties = properties});
    const std::vector<const Class*> classes = Classes();
    const std::optional<std::string> refusal = RegisterClass(&record);
    if (layout.refusal) {
      EXPECT_EQ(refusal, "class " + className + " refused: " + *layout.refusal);
      EXPECT_EQ(Classes(), classes);
    } else {
      EXPECT_EQ(refusal, std::nullopt);
      EXPECT_NE(FindClass(className), nullptr);
    }
  }
}

TEST_F(Registry, PlacesInstanceDataUpToTheLargestObjectAndNoFurther) {
  // Instance data begins at 24, so this size ends exactly at the limit. A subclass then starts at
  // the limit itself: one byte more is refused, while a subclass with no data still fits. The test
  // makes no instance of these classes.
  REALclassDefinition huge = ClassRecord({.name = "Huge", .dataSize = kLargestObject - 24});
  REALclassDefinition past = ClassRecord({.name = "PastHuge", .superName = "Huge", .dataSize = 1});
  REALclassDefinition empty = ClassRecord({.name = "EmptyBelowHuge", .superName = "Huge"});
  ASSERT_FALSE(RegisterClass(&huge).has_value());
  EXPECT_EQ(*RegisterClass(&past), "class PastHuge refused: instance data size 1 at offset " +
                                       std::to_string(kLargestObject) + " ends past the largest object (" +
                                       std::to_string(kLargestObject) + " bytes)");
  ASSERT_FALSE(RegisterClass(&empty).has_value());
  EXPECT_EQ(huge.forSystemUse, 24);
  EXPECT_EQ(past.forSystemUse, 0);
  EXPECT_EQ(empty.forSystemUse, kLargestObject);
  EXPECT_EQ(FindClass("PastHuge"), nullptr);
}

TEST_F(Registry, KeepsTheFirstClassOfANameAndRefusesTheSecond) {
  REALclassDefinition first = ClassRecord({.name = "Gadget", .dataSize = 16});
  // Names match without regard to case. The different data size shows below which of the two
  // records was kept, and the message spells the name as the refused record does.
  REALclassDefinition second = ClassRecord({.name = "GADGET", .dataSize = 32});
  ASSERT_FALSE(RegisterClass(&first).has_value());
  EXPECT_EQ(*RegisterClass(&second), "class GADGET from the host is already registered by the host");
  EXPECT_EQ(messages(), std::vector<std::string>{"class GADGET from the host is already registered by the host"});
  const Class* kept = FindClass("gadget");
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->name, "Gadget");
  EXPECT_EQ(kept->dataSize, 16);
  EXPECT_EQ(second.forSystemUse, 0);
}

TEST_F(Registry, RegistersTheHostsOwnClassesFirst) {
  // Written out as one line per class, superclass included, so that the comparison checks the
  // order of registration too. RuntimeException has to come before the two classes derived from
  // it.
  std::vector<std::string> names;
  for (const Class* cls : Classes()) {
    names.push_back(cls->name + (cls->superclass ? " : " + cls->superclass->name : "") + " by " + cls->module);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"MemoryBlock by the host", "FolderItem by the host",
                                             "RuntimeException by the host",
                                             "NilObjectException : RuntimeException by the host",
                                             "OutOfBoundsException : RuntimeException by the host"}));
  const Class* exception = FindClass("RuntimeException");
  ASSERT_EQ(exception->properties.size(), 1u);
  EXPECT_EQ(exception->properties[0].name, "Message");
  EXPECT_EQ(exception->properties[0].type.kind, Type::Kind::String);
  EXPECT_TRUE(exception->properties[0].standardGetter && exception->properties[0].standardSetter);
}

// A chain of three classes that records what their constructors and destructors see.
std::vector<std::string> events;

// Adds the lock count at the moment of the call to the text, as in "Middle() 1". The list is
// global because constructors and destructors are plain functions that cannot capture a test's
// variables.
void Record(const char* what, REALobjectStruct* object) {
  events.push_back(std::string(what) + " " + std::to_string(LockCount(object)));
}
void BaseConstructor(REALobjectStruct* object) {
  // Every byte of every class's instance data starts zero.
  char* data = reinterpret_cast<char*>(object) + sizeof(REALobjectStruct);
  // The 48 bytes are the data of Base, Middle and Leaf, 16 each. The check reads past the end of a
  // smaller object, so this constructor suits only instances of Leaf or of something at least as
  // large.
  bool zero = std::all_of(data, data + 48, [](char c) { return c == 0; });
  Record(zero ? "Base() on zeros" : "Base() on garbage", object);
  reinterpret_cast<RBInteger*>(data)[0] = 11;
}
void MiddleConstructor(REALobjectStruct* object) { Record("Middle()", object); }
void LeafConstructor(REALobjectStruct* object) { Record("Leaf()", object); }
void BaseDestructor(REALobjectStruct* object) { Record("~Base", object); }
void MiddleDestructor(REALobjectStruct* object) { Record("~Middle", object); }
void LeafDestructor(REALobjectStruct* object) {
  // Locks taken and given back while it dies do not destroy it twice.
  Entry<dare_entry::DARELockObject>("DARELockObject")(object);
  // The count goes from 1 to 2 and back to 1 here, and destruction is already under way at 1.
  // Reaching the count at which it began must not start it again.
  Entry<dare_entry::DAREUnlockObject>("DAREUnlockObject")(object);
  Record("~Leaf", object);
}

TEST_F(Registry, RunsConstructorsDownAndDestructorsUpAChainAtTheLastUnlock) {
  // The list outlives a test, so entries from an earlier run would spoil the exact comparisons.
  events.clear();
  REALclassDefinition base = ClassRecord(
      {.name = "Base", .dataSize = 16, .constructor = BaseConstructor, .destructor = BaseDestructor});
  REALclassDefinition middle = ClassRecord({.name = "Middle",
                                            .superName = "Base",
                                            .dataSize = 16,
                                            .constructor = MiddleConstructor,
                                            .destructor = MiddleDestructor});
  REALclassDefinition leaf = ClassRecord({.name = "Leaf",
                                          .superName = "middle",
                                          .dataSize = 16,
                                          .constructor = LeafConstructor,
                                          .destructor = LeafDestructor});
  // Superclasses go first, since a record whose superclass is not yet registered is refused. Leaf
  // names its superclass "middle", which is found despite the case.
  for (REALclassDefinition* record : {&base, &middle, &leaf}) {
    ASSERT_FALSE(RegisterClass(record).has_value());
  }
  // Each class's data follows that of its superclass: 24, then 24 + 16 = 40, then 40 + 16 = 56.
  EXPECT_EQ(base.forSystemUse, 24);
  EXPECT_EQ(middle.forSystemUse, 40);
  EXPECT_EQ(leaf.forSystemUse, 56);

  auto newInstance = Entry<dare_entry::PluginNewInstance>("PluginNewInstance");
  auto lock = Entry<dare_entry::DARELockObject>("DARELockObject");
  auto unlock = Entry<dare_entry::DAREUnlockObject>("DAREUnlockObject");
  EXPECT_EQ(newInstance("Nowhere"), nullptr);
  // Taken after registration and before the object exists, so that the final comparison measures
  // the object and its locks alone.
  const ResourceCounts before = ResourceCounts::now();
  REALobjectStruct* object = newInstance("leaf");
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(&ClassOf(object), FindClass("Leaf"));
  EXPECT_EQ(ResourceCounts::now().host.objects, before.host.objects + 1);
  // A new object comes with one lock that belongs to the caller, who has to give it back.
  EXPECT_EQ(ResourceCounts::now().host.locks, before.host.locks + 1);
  EXPECT_EQ(events, (std::vector<std::string>{"Base() on zeros 1", "Middle() 1", "Leaf() 1"}));
  EXPECT_TRUE(IsA(object, "Base"));
  EXPECT_FALSE(IsA(object, "RuntimeException"));

  lock(object);
  lock(object);
  EXPECT_EQ(LockCount(object), 3);
  EXPECT_EQ(LockSum(), before.host.locks + 3);
  // Two unlocks bring the count from 3 to 1. No destructor has run yet, so the object may still be
  // read below; after the next unlock it may not.
  unlock(object);
  unlock(object);
  EXPECT_EQ(events.size(), 3u);
  // The 11 stored by the Base constructor is still there, at Base's offset 24, after the other two
  // constructors ran.
  EXPECT_EQ(reinterpret_cast<RBInteger*>(reinterpret_cast<char*>(object) + 24)[0], 11);
  unlock(object);
  EXPECT_EQ(events, (std::vector<std::string>{"Base() on zeros 1", "Middle() 1", "Leaf() 1", "~Leaf 1", "~Middle 1",
                                              "~Base 1"}));
  EXPECT_EQ(ResourceCounts::now(), before);
}

// A string property kept by the standard accessors, one kept by a setter routine, an Integer.
std::vector<std::string> captions;

void SetCaption(REALobjectStruct*, RBInteger param, REALstringStruct* value) {
  // The text begins one byte into `storage`, and `length` does not count that byte. The characters
  // are copied, so the setter keeps no lock on the string.
  captions.push_back(std::to_string(param) + " " + std::string(value->storage + 1, value->length));
}

TEST_F(Registry, SetsAStringPropertyByNameThroughTheClassChain) {
  captions.clear();
  const REALproperty properties[] = {
      StandardProperty("Title", "String", 8),
      PropertyEntry("Caption", "string", nullptr, SetCaption, 5),
      StandardProperty("Count", "Integer", 0),
  };
  REALclassDefinition labelled = ClassRecord({.name = "Labelled", .dataSize = 16, .properties = properties});
  // Declares no properties, so whatever is set on its instance by name has to be found in the
  // superclass.
  REALclassDefinition sub = ClassRecord({.name = "SubLabelled", .superName = "Labelled"});
  ASSERT_FALSE(RegisterClass(&labelled).has_value());
  ASSERT_FALSE(RegisterClass(&sub).has_value());

  auto setProperty = Entry<dare_entry::DARESetPropValueString>("DARESetPropValueString");
  auto build = Entry<dare_entry::DAREBuildString>("DAREBuildString");
  auto unlockString = Entry<dare_entry::DAREUnlockString>("DAREUnlockString");
  Value object = New("SubLabelled");
  // A built string starts with one lock held by the caller, the base for the counts below.
  REALstringStruct* first = build("first", 5);
  REALstringStruct* second = build("second", 6);

  // The standard setter takes a lock of its own, 1 to 2. Storing the second string gives back the
  // lock on the one it replaces, so `first` returns to 1.
  EXPECT_TRUE(setProperty(object.asObject(), "title", first));
  EXPECT_EQ(first->lockCount, 2);
  EXPECT_TRUE(setProperty(object.asObject(), "Title", second));
  EXPECT_EQ(first->lockCount, 1);
  EXPECT_EQ(second->lockCount, 2);
  EXPECT_EQ(GetProperty(object, "Title").text(), "second");
  // This goes to SetCaption with the entry's number 5, hence "5 first". The lock count stays at 1,
  // because nothing keeps the string after the call.
  EXPECT_TRUE(setProperty(object.asObject(), "Caption", first));
  EXPECT_EQ(captions, std::vector<std::string>{"5 first"});
  EXPECT_EQ(first->lockCount, 1);
  // False, without a failure, answers a property that is not a string, a name no class in the
  // chain has, and a null object.
  EXPECT_FALSE(setProperty(object.asObject(), "Count", first));
  EXPECT_FALSE(setProperty(object.asObject(), "Missing", first));
  EXPECT_FALSE(setProperty(nullptr, "Title", first));
  // Gives back the caller's last lock on `first`, which no property holds any more, so it must not
  // be read afterwards. `second` can still be read, because Title holds it.
  unlockString(first);
  unlockString(second);
  EXPECT_EQ(second->lockCount, 1);  // the object's own lock, given back when the object goes
}

}  // namespace
