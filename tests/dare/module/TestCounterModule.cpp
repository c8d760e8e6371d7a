// A plug-in module for the tests of dare: the class TestCounter, whose record uses every kind of
// entry host scripts call: shared and instance methods, overloads by type and by count, a
// property with the standard accessors, a method with a setter routine, byref parameters,
// "Constructor" overloads, and routines that raise a host exception or quit the application;
// and TestFailure, an exception class of the module's own below RuntimeException.
#include <Carbon/Carbon.h>
#include <DareClassRecords.h>

#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <string>

namespace {

REALResolver gResolver = nullptr;

template <class Entry>
Entry* hostEntry(const char* name) {
  return reinterpret_cast<Entry*>(gResolver(name));
}

struct CounterData {
  RBInteger value;  // the property "Value", standard accessors
  RBInteger step;   // read and assigned through "Step"
  RBInteger announces;
};

extern REALclassDefinition gCounterClass;
extern REALclassDefinition gFailureClass;

RBInteger gLiveCounters = 0;

CounterData& data(REALobjectStruct* instance) {
  return *reinterpret_cast<CounterData*>(reinterpret_cast<char*>(instance) + gCounterClass.forSystemUse);
}

REALstringStruct* newString(const std::string& text) {
  return hostEntry<dare_entry::DAREBuildString>("DAREBuildString")(text.data(), static_cast<RBInteger>(text.size()));
}

std::string text(REALstringStruct* string) {
  return string == nullptr ? std::string() : std::string(string->storage + 1, static_cast<size_t>(string->length));
}

REALobjectStruct* newCounter(RBInteger value) {
  REALobjectStruct* counter = hostEntry<dare_entry::PluginNewInstance>("PluginNewInstance")("TestCounter");
  if (counter != nullptr) {
    data(counter).value = value;
  }
  return counter;
}

void writeOut(const std::string& line) {
  const ssize_t written = write(STDOUT_FILENO, line.data(), line.size());
  static_cast<void>(written);
}

// --- Lifecycle ---

void counterConstructor(REALobjectStruct* instance) {
  ++gLiveCounters;
  data(instance).step = 1;
}

void counterDestructor(REALobjectStruct* instance) {
  --gLiveCounters;
  if (data(instance).announces != 0) {
    writeOut("destroying counter " + std::to_string(data(instance).value) + "\n");
  }
}

void constructDefault(REALobjectStruct* instance) { data(instance).value = 100; }
void constructWithStart(REALobjectStruct* instance, RBInteger start) { data(instance).value = start; }

// --- Instance methods ---

RBInteger getStep(REALobjectStruct* instance) { return data(instance).step; }
void setStep(REALobjectStruct* instance, RBInteger step) { data(instance).step = step; }
void increment(REALobjectStruct* instance) { data(instance).value += data(instance).step; }

RBInteger addInteger(REALobjectStruct* instance, RBInteger amount) { return data(instance).value += amount; }
double scaledByDouble(REALobjectStruct* instance, double factor) { return static_cast<double>(data(instance).value) * factor; }
RBInteger scaledByInteger(REALobjectStruct* instance, RBInteger factor) { return data(instance).value * factor; }

REALstringStruct* label(REALobjectStruct* instance) { return newString("counter " + std::to_string(data(instance).value)); }

REALobjectStruct* same(REALobjectStruct* instance) {
  hostEntry<dare_entry::DARELockObject>("DARELockObject")(instance);
  return instance;
}

void announce(REALobjectStruct* instance) { data(instance).announces = 1; }

// The sum of the block's bytes, so that a test sees every byte, zero bytes included.
RBInteger byteSum(REALobjectStruct*, REALmemoryBlockStruct* block) {
  if (block == nullptr) {
    return -1;
  }
  const auto* bytes = static_cast<const unsigned char*>(hostEntry<dare_entry::memoryBlockGetPtr>("memoryBlockGetPtr")(block));
  const RBInteger size = hostEntry<dare_entry::memoryBlockGetSize>("memoryBlockGetSize")(block);
  RBInteger sum = 0;
  for (RBInteger i = 0; i < size; ++i) {
    sum += bytes[i];
  }
  return sum;
}

// A block of `size` bytes, each the counter's value.
REALmemoryBlockStruct* fill(REALobjectStruct* instance, RBInteger size) {
  REALmemoryBlockStruct* block = hostEntry<dare_entry::newMemoryBlock>("newMemoryBlock")(size);
  if (block != nullptr) {
    std::memset(hostEntry<dare_entry::memoryBlockGetPtr>("memoryBlockGetPtr")(block), static_cast<int>(data(instance).value), static_cast<size_t>(size));
  }
  return block;
}

// Raises a RuntimeException whose Message is `message`, as module routines raise host exceptions.
void fail(REALobjectStruct*, REALstringStruct* message) {
  REALobjectStruct* exception = hostEntry<dare_entry::PluginNewInstance>("PluginNewInstance")("RuntimeException");
  hostEntry<dare_entry::DARESetPropValueString>("DARESetPropValueString")(exception, "Message", message);
  hostEntry<dare_entry::RuntimeRaiseException>("RuntimeRaiseException")(exception);
  hostEntry<dare_entry::DAREUnlockObject>("DAREUnlockObject")(exception);
}

// --- Shared methods ---

// Raises a TestFailure whose Code is `code` and whose Message tells it.
void failWithCode(RBInteger code) {
  REALobjectStruct* failure = hostEntry<dare_entry::PluginNewInstance>("PluginNewInstance")("TestFailure");
  *reinterpret_cast<RBInteger*>(reinterpret_cast<char*>(failure) + gFailureClass.forSystemUse) = code;
  REALstringStruct* message = newString("failure " + std::to_string(code));
  hostEntry<dare_entry::DARESetPropValueString>("DARESetPropValueString")(failure, "Message", message);
  hostEntry<dare_entry::DAREUnlockString>("DAREUnlockString")(message);
  hostEntry<dare_entry::RuntimeRaiseException>("RuntimeRaiseException")(failure);
  hostEntry<dare_entry::DAREUnlockObject>("DAREUnlockObject")(failure);
}

REALobjectStruct* make(RBInteger value) { return newCounter(value); }
RBInteger liveCount() { return gLiveCounters; }

REALstringStruct* joinTwo(REALstringStruct* a, REALstringStruct* b) { return newString(text(a) + "+" + text(b)); }
REALstringStruct* joinThree(REALstringStruct* a, REALstringStruct* b, REALstringStruct* c) {
  return newString(text(a) + "+" + text(b) + "+" + text(c));
}

// Byref Integer: true and the number when the text is one.
RBBoolean parseNumber(REALstringStruct* string, RBInteger* value) {
  const std::string digits = text(string);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) {
    return 0;
  }
  *value = std::stoll(digits);
  return 1;
}

// Byref object: the variable owns its reference, so the old one is given back first.
RBBoolean find(RBInteger value, REALobjectStruct** found) {
  if (*found != nullptr) {
    hostEntry<dare_entry::DAREUnlockObject>("DAREUnlockObject")(*found);
    *found = nullptr;
  }
  if (value < 0) {
    return 0;
  }
  *found = newCounter(value);
  return 1;
}

// Byref object of a class that variables of its subclasses fit as well: leaves a new
// RuntimeException in the variable.
void recycle(REALobjectStruct** failure) {
  if (*failure != nullptr) {
    hostEntry<dare_entry::DAREUnlockObject>("DAREUnlockObject")(*failure);
  }
  *failure = hostEntry<dare_entry::PluginNewInstance>("PluginNewInstance")("RuntimeException");
  REALstringStruct* message = newString("recycled");
  hostEntry<dare_entry::DARESetPropValueString>("DARESetPropValueString")(*failure, "Message", message);
  hostEntry<dare_entry::DAREUnlockString>("DAREUnlockString")(message);
}

RBBoolean negate(RBBoolean flag) { return flag != 0 ? 0 : 1; }
uint64_t successor(uint64_t value) { return value + 1; }
double squareRoot(double value) { return std::sqrt(value); }

// Writes a line through descriptor 1 and quits as the module's uncaught-exception handler does.
void quit(REALstringStruct* farewell) {
  writeOut(text(farewell) + "\n");
  ExitToShell();
}

using namespace dare_records;

const REALproperty gCounterProperties[] = {StandardProperty("Value", "Integer", offsetof(CounterData, value), kNoFlags)};

const REALmethodDefinition gCounterMethods[] = {
    MethodEntry(constructDefault, "Constructor"),
    MethodEntry(constructWithStart, "Constructor(start as integer)"),
    MethodEntry(getStep, "Step as integer", setStep),
    MethodEntry(increment, "increment"),
    MethodEntry(addInteger, "add(amount as integer) as integer"),
    MethodEntry(scaledByInteger, "scaled(factor as integer) as integer"),
    MethodEntry(scaledByDouble, "scaled(factor as double) as double"),
    MethodEntry(label, "label as string"),
    MethodEntry(same, "same as TestCounter"),
    MethodEntry(announce, "announce"),
    MethodEntry(byteSum, "byteSum(data as MemoryBlock) as integer"),
    MethodEntry(fill, "fill(size as integer) as MemoryBlock"),
    MethodEntry(fail, "fail(message as string)"),
};

const REALmethodDefinition gCounterSharedMethods[] = {
    MethodEntry(make, "make(value as integer) as TestCounter"),
    MethodEntry(liveCount, "liveCount as integer"),
    MethodEntry(joinTwo, "join(a as string, b as string) as string"),
    MethodEntry(joinThree, "join(a as string, b as string, c as string) as string"),
    MethodEntry(parseNumber, "parse(text as string, byref value as integer) as boolean"),
    MethodEntry(find, "find(value as integer, byref found as TestCounter) as boolean"),
    MethodEntry(recycle, "recycle(byref failure as RuntimeException)"),
    MethodEntry(negate, "negate(flag as boolean) as boolean"),
    MethodEntry(successor, "successor(value as UInt64) as UInt64"),
    MethodEntry(squareRoot, "squareRoot(value as double) as double"),
    MethodEntry(quit, "quit(farewell as string)"),
    MethodEntry(failWithCode, "failWithCode(code as integer)"),
};

const REALproperty gFailureProperties[] = {StandardProperty("Code", "Integer", 0, kNoFlags)};

REALclassDefinition gCounterClass = ClassRecord({.name = "TestCounter",
                                                 .dataSize = sizeof(CounterData),
                                                 .constructor = counterConstructor,
                                                 .destructor = counterDestructor,
                                                 .properties = gCounterProperties,
                                                 .methods = gCounterMethods,
                                                 .sharedMethods = gCounterSharedMethods});

REALclassDefinition gFailureClass = ClassRecord({.name = "TestFailure",
                                                 .superName = "RuntimeException",
                                                 .dataSize = sizeof(RBInteger),
                                                 .properties = gFailureProperties});

}  // namespace

extern "C" __attribute__((visibility("default"))) void DAREPluginMain(REALResolver resolver) {
  gResolver = resolver;
  hostEntry<dare_entry::PluginRegisterClass>("PluginRegisterClass")(&gCounterClass);
  hostEntry<dare_entry::PluginRegisterClass>("PluginRegisterClass")(&gFailureClass);
}
