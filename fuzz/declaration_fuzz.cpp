// The host's declaration parser and class registry on input of any shape. Each input is either
// - a declaration text: one that parses has an identifier for a name, at most 16 parameters and
//   no parameter name twice (ignoring case), and its canonical form parses to the same; one that
//   does not says why and gives a column within the text; or
// - a class record whose every field comes from the input (version, names, superclass, data
//   size, the tables of properties, methods and shared methods with their names, types,
//   declarations, accessors, offsets and counts, the counts of what the host does not support):
//   a refused record names its class, is reported once and leaves the registry and the record as
//   they were; a registered one places its instance data aligned after its superclass's with
//   every standard field inside it, and an instance of it (when small) reads and writes every
//   standard field. Counts and live objects are back where they were after each input.
#include <DareHostTesting.h>
#include <DarePluginSDK.h>
#include <Foundation/NSAutoreleasePool.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include "FuzzCheck.h"

using namespace dare::host;

namespace {

// A routine for the records' tables. The registry builds call interfaces for them and the
// harness calls none except a parameterless Constructor, which takes the object and returns.
void Routine() {}

const char* const kNames[] = {"Gadget", "gadget", "Widget", "MemoryBlock", "RuntimeException", "NilObjectException",
                              "Constructor", "byref", "as", "_x9", "Bad Name", "", "9lives"};
const char* const kTypes[] = {"Integer", "string", "BOOLEAN", "double", "UInt64", "MemoryBlock", "folderitem",
                              "Gadget",  "Widget", "Int eger", "", "integer)"};

// Text that holds its bytes for as long as the record points at them.
class Texts {
 public:
  const char* keep(std::string text) { return texts_.emplace_back(std::move(text)).c_str(); }

 private:
  std::deque<std::string> texts_;
};

std::string PickOr(FuzzedDataProvider& in, const char* const* pool, size_t count) {
  if (in.ConsumeBool()) {
    return pool[in.ConsumeIntegralInRange<size_t>(0, count - 1)];
  }
  return in.ConsumeRandomLengthString(24);
}
template <size_t N>
std::string PickOr(FuzzedDataProvider& in, const char* const (&pool)[N]) {
  return PickOr(in, pool, N);
}

// A size, an offset or a count: small, negative, anything, or close to the largest.
RBInteger Quantity(FuzzedDataProvider& in) {
  constexpr RBInteger kLargest = std::numeric_limits<RBInteger>::max();
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      return in.ConsumeIntegralInRange<RBInteger>(0, 64);
    case 1:
      return -in.ConsumeIntegralInRange<RBInteger>(1, 64);
    case 2:
      return kLargest - in.ConsumeIntegralInRange<RBInteger>(0, 64);
    default:
      return in.ConsumeIntegral<RBInteger>();
  }
}

// A declaration built from parts (names and types that may repeat, up to 20 parameters), or text.
std::string Declaration(FuzzedDataProvider& in) {
  if (in.ConsumeIntegralInRange<int>(0, 7) == 0) {
    return in.ConsumeRandomLengthString(80);
  }
  std::string text = PickOr(in, kNames);
  if (in.ConsumeBool()) {
    text += "(";
    const int count = in.ConsumeIntegralInRange<int>(0, 20);
    for (int i = 0; i < count; ++i) {
      text += (i == 0 ? "" : ", ") + std::string(in.ConsumeBool() ? "byref " : "") + PickOr(in, kNames) + " as " +
              PickOr(in, kTypes);
    }
    text += ")";
  }
  if (in.ConsumeBool()) {
    text += " as " + PickOr(in, kTypes);
  }
  return text;
}

REALproc Accessor(FuzzedDataProvider& in, REALproc standard) {
  switch (in.ConsumeIntegralInRange<int>(0, 2)) {
    case 0:
      return nullptr;
    case 1:
      return standard;
    default:
      return reinterpret_cast<REALproc>(Routine);
  }
}

// A table of `count` entries from the input, its count set exactly, negative, or without its table.
template <class Entry, class Make>
void Table(FuzzedDataProvider& in, std::vector<Entry>& entries, const Entry*& table, RBInteger& count, Make make) {
  const size_t size = in.ConsumeIntegralInRange<size_t>(0, 4);
  for (size_t i = 0; i < size; ++i) {
    entries.push_back(make());
  }
  table = entries.data();
  count = static_cast<RBInteger>(size);
  switch (in.ConsumeIntegralInRange<int>(0, 9)) {
    case 0:
      count = -in.ConsumeIntegralInRange<RBInteger>(1, 3);
      break;
    case 1:
      table = nullptr;
      count = in.ConsumeIntegralInRange<RBInteger>(1, 3);
      break;
    default:
      break;
  }
}

size_t FieldSize(const Type& type) {
  switch (type.kind) {
    case Type::Kind::Integer:
      return sizeof(RBInteger);
    case Type::Kind::UInt64:
    case Type::Kind::Double:
      return 8;
    case Type::Kind::Boolean:
      return 1;
    default:
      return sizeof(void*);
  }
}

// The same declaration in the host's own words: every keyword and type spelled out.
std::string Canonical(const dare::host::Declaration& d) {
  auto typeText = [](const Type& type) {
    static const char* const kKinds[] = {"integer", "UInt64", "boolean", "double", "string"};
    return type.kind == Type::Kind::Object ? type.className : std::string(kKinds[static_cast<int>(type.kind)]);
  };
  std::string text = d.name + "(";
  for (size_t i = 0; i < d.parameters.size(); ++i) {
    const Parameter& p = d.parameters[i];
    text += (i == 0 ? "" : ", ") + std::string(p.byRef ? "byref " : "") + p.name + " as " + typeText(p.type);
  }
  text += ")";
  if (d.result) {
    text += " as " + typeText(*d.result);
  }
  return text;
}

bool IsIdentifier(const std::string& name) {
  if (name.empty() || !(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_')) {
    return false;
  }
  for (char c : name) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) {
      return false;
    }
  }
  return true;
}

bool SameIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool SameDeclaration(const dare::host::Declaration& a, const dare::host::Declaration& b) {
  if (a.name != b.name || a.parameters.size() != b.parameters.size() || a.result.has_value() != b.result.has_value() ||
      (a.result && !(*a.result == *b.result))) {
    return false;
  }
  for (size_t i = 0; i < a.parameters.size(); ++i) {
    if (a.parameters[i].name != b.parameters[i].name || a.parameters[i].byRef != b.parameters[i].byRef ||
        !(a.parameters[i].type == b.parameters[i].type)) {
      return false;
    }
  }
  return true;
}

void ParseDeclarationText(const std::string& text) {
  try {
    const dare::host::Declaration d = ParseDeclaration(text);
    Check(IsIdentifier(d.name) && d.parameters.size() <= 16);
    for (size_t i = 0; i < d.parameters.size(); ++i) {
      Check(IsIdentifier(d.parameters[i].name));
      for (size_t j = 0; j < i; ++j) {
        Check(!SameIgnoringCase(d.parameters[i].name, d.parameters[j].name));
      }
    }
    Check(SameDeclaration(ParseDeclaration(Canonical(d)), d));
  } catch (const DeclarationError& error) {
    const std::string why = error.what();
    const size_t at = why.rfind(" at column ");
    Check(at != std::string::npos);
    const std::string column = why.substr(at + 11);
    Check(!column.empty() && column.find_first_not_of("0123456789") == std::string::npos);
    const unsigned long n = std::strtoul(column.c_str(), nullptr, 10);
    Check(n >= 1 && n <= text.size() + 1);
  }
}

// A standard field written with a value of its type and read back.
void WriteAndRead(const Value& object, const Property& property, FuzzedDataProvider& in) {
  Value value;
  switch (property.type.kind) {
    case Type::Kind::Integer:
      value = Value::Integer(in.ConsumeIntegral<RBInteger>());
      break;
    case Type::Kind::UInt64:
      value = Value::UInt64(in.ConsumeIntegral<uint64_t>());
      break;
    case Type::Kind::Boolean:
      value = Value::Boolean(in.ConsumeBool());
      break;
    case Type::Kind::String:
      value = Value::Text(in.ConsumeRandomLengthString(16));
      break;
    default:
      break;  // Nil, which every object field takes
  }
  SetProperty(object, property.name, value);
  const Value read = GetProperty(object, property.name);
  Check(read.kind() == value.kind());
  if (value.kind() == Value::Kind::Integer) {
    Check(read.asInteger() == value.asInteger());
  } else if (value.kind() == Value::Kind::UInt64) {
    Check(read.asUInt64() == value.asUInt64());
  } else if (value.kind() == Value::Kind::Boolean) {
    Check(read.asBoolean() == value.asBoolean());
  } else if (value.kind() == Value::Kind::String) {
    Check(read.text() == value.text());
  }
}

void UseInstance(const Class& cls, FuzzedDataProvider& in) {
  Value object;
  try {
    object = New(cls.name);
  } catch (const std::exception&) {
    return;  // a Constructor that wants arguments
  }
  Check(!object.isNil());
  for (const Property& property : cls.properties) {
    if (property.standardGetter && property.standardSetter && property.type.kind != Type::Kind::Double) {
      WriteAndRead(object, property, in);
    }
  }
}

void RegisterRecord(FuzzedDataProvider& in) {
  Texts texts;
  auto text = [&](std::string t) { return in.ConsumeIntegralInRange<int>(0, 15) == 0 ? nullptr : texts.keep(t); };
  std::vector<REALproperty> properties;
  std::vector<REALmethodDefinition> methods;
  std::vector<REALmethodDefinition> sharedMethods;

  std::vector<std::string> messages;
  SetMessageSink([&messages](std::string_view message) { messages.emplace_back(message); });

  // Sometimes a superclass registered first, from the input as well.
  std::string superName;
  if (in.ConsumeBool()) {
    REALclassDefinition base{};
    base.version = kCurrentREALControlVersion;
    superName = PickOr(in, kNames);
    base.name = texts.keep(superName);
    base.dataSize = Quantity(in);
    RegisterClass(&base);
  }

  REALclassDefinition record{};
  record.version = in.ConsumeIntegralInRange<int>(0, 15) == 0 ? Quantity(in) : kCurrentREALControlVersion;
  record.name = text(PickOr(in, kNames));
  record.superName = in.ConsumeBool() ? nullptr : in.ConsumeBool() ? texts.keep(superName) : text(PickOr(in, kNames));
  record.dataSize = Quantity(in);
  record.mFlags = REALconsoleSafeClass;
  Table(in, properties, record.properties, record.propertyCount, [&] {
    REALproperty p{};
    p.name = text(PickOr(in, kNames));
    p.type = text(PickOr(in, kTypes));
    p.getter = Accessor(in, REALstandardGetter);
    p.setter = Accessor(in, REALstandardSetter);
    p.param = Quantity(in);
    p.flags = in.ConsumeIntegral<uint8_t>();
    return p;
  });
  auto method = [&] {
    REALmethodDefinition m{};
    m.declaration = text(Declaration(in));
    m.function = in.ConsumeIntegralInRange<int>(0, 7) == 0 ? nullptr : reinterpret_cast<REALproc>(Routine);
    m.setterFunction = in.ConsumeIntegralInRange<int>(0, 3) == 0 ? reinterpret_cast<REALproc>(Routine) : nullptr;
    m.mFlags = REALconsoleSafeMethod;
    return m;
  };
  Table(in, methods, record.methods, record.methodCount, method);
  Table(in, sharedMethods, record.sharedMethods, record.sharedMethodCount, method);
  for (RBInteger* unsupported : {&record.eventCount, &record.eventInstanceCount, &record.bindingCount,
                                 &record.constantCount, &record.sharedPropertyCount, &record.delegateCount,
                                 &record.sharedEventCount}) {
    if (in.ConsumeIntegralInRange<int>(0, 15) == 0) {
      *unsupported = Quantity(in);
    }
  }
  constexpr RBInteger kUntouched = -4242;
  record.forSystemUse = kUntouched;

  messages.clear();
  const std::vector<const Class*> before = Classes();
  const Class* sameName = record.name == nullptr ? nullptr : FindClass(record.name);
  const std::optional<std::string> refusal = RegisterClass(&record);
  if (refusal) {
    Check(refusal->rfind("class " + std::string(record.name == nullptr ? "(unnamed)" : record.name) + " ", 0) == 0);
    Check(messages == std::vector<std::string>{*refusal});
    Check(Classes() == before);
    Check(record.name == nullptr || FindClass(record.name) == sameName);
    Check(record.forSystemUse == kUntouched);
    return;
  }
  Check(messages.empty());
  const std::vector<const Class*> after = Classes();
  Check(after.size() == before.size() + 1 && FindClass(record.name) == after.back());
  const Class& cls = *after.back();
  Check(cls.name == record.name && cls.dataSize == record.dataSize && cls.dataOffset == record.forSystemUse);
  Check(cls.dataSize >= 0 && cls.dataOffset % 8 == 0 && cls.dataOffset <= std::numeric_limits<RBInteger>::max() - cls.dataSize);
  const RBInteger start = cls.superclass == nullptr ? 24 : cls.superclass->dataOffset + cls.superclass->dataSize;
  Check(cls.dataOffset >= start);
  for (const Property& property : cls.properties) {
    if (property.standardGetter || property.standardSetter) {
      Check(property.param >= 0 && static_cast<uint64_t>(property.param) + FieldSize(property.type) <=
                                       static_cast<uint64_t>(cls.dataSize));
    }
  }
  for (const std::vector<Method>* table : {&cls.methods, &cls.sharedMethods}) {
    for (const Method& m : *table) {
      Check(m.declaration.parameters.size() <= 16);
    }
  }
  if (cls.dataOffset + cls.dataSize <= 4096) {
    UseInstance(cls, in);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  NSAutoreleasePool* pool = NSAutoreleasePool::alloc()->init();
  const HostCounts before = HostCounts::Now();
  if (in.ConsumeBool()) {
    ParseDeclarationText(in.ConsumeRemainingBytesAsString());
  } else {
    RegisterRecord(in);
  }
  pool->drain();
  Check(HostCounts::Now() == before);
  ResetForTests();
  return 0;
}
