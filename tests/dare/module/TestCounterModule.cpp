// A plug-in module for the tests of dare: the class TestCounter, whose record uses every kind of
// entry host scripts call: shared and instance methods, overloads by type and by count, a
// property with the standard accessors, a method with a setter routine, byref parameters,
// "Constructor" overloads, and routines that raise a host exception or quit the application;
// and TestFailure, an exception class of the module's own below RuntimeException.
#include <Carbon/Carbon.h>
#include <DarePluginSDK.h>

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

REALproperty gCounterProperties[] = {
    {nullptr, "Value", "Integer", 0, REALstandardGetter, REALstandardSetter, offsetof(CounterData, value), nullptr, 0, nullptr, 0, nullptr},
};

#define ROUTINE(function) reinterpret_cast<REALproc>(function)

REALmethodDefinition gCounterMethods[] = {
    {ROUTINE(constructDefault), nullptr, "Constructor", 4, 0, nullptr},
    {ROUTINE(constructWithStart), nullptr, "Constructor(start as integer)", 4, 0, nullptr},
    {ROUTINE(getStep), ROUTINE(setStep), "Step as integer", 4, 0, nullptr},
    {ROUTINE(increment), nullptr, "increment", 4, 0, nullptr},
    {ROUTINE(addInteger), nullptr, "add(amount as integer) as integer", 4, 0, nullptr},
    {ROUTINE(scaledByInteger), nullptr, "scaled(factor as integer) as integer", 4, 0, nullptr},
    {ROUTINE(scaledByDouble), nullptr, "scaled(factor as double) as double", 4, 0, nullptr},
    {ROUTINE(label), nullptr, "label as string", 4, 0, nullptr},
    {ROUTINE(same), nullptr, "same as TestCounter", 4, 0, nullptr},
    {ROUTINE(announce), nullptr, "announce", 4, 0, nullptr},
    {ROUTINE(byteSum), nullptr, "byteSum(data as MemoryBlock) as integer", 4, 0, nullptr},
    {ROUTINE(fill), nullptr, "fill(size as integer) as MemoryBlock", 4, 0, nullptr},
    {ROUTINE(fail), nullptr, "fail(message as string)", 4, 0, nullptr},
};

REALmethodDefinition gCounterSharedMethods[] = {
    {ROUTINE(make), nullptr, "make(value as integer) as TestCounter", 4, 0, nullptr},
    {ROUTINE(liveCount), nullptr, "liveCount as integer", 4, 0, nullptr},
    {ROUTINE(joinTwo), nullptr, "join(a as string, b as string) as string", 4, 0, nullptr},
    {ROUTINE(joinThree), nullptr, "join(a as string, b as string, c as string) as string", 4, 0, nullptr},
    {ROUTINE(parseNumber), nullptr, "parse(text as string, byref value as integer) as boolean", 4, 0, nullptr},
    {ROUTINE(find), nullptr, "find(value as integer, byref found as TestCounter) as boolean", 4, 0, nullptr},
    {ROUTINE(recycle), nullptr, "recycle(byref failure as RuntimeException)", 4, 0, nullptr},
    {ROUTINE(negate), nullptr, "negate(flag as boolean) as boolean", 4, 0, nullptr},
    {ROUTINE(successor), nullptr, "successor(value as UInt64) as UInt64", 4, 0, nullptr},
    {ROUTINE(squareRoot), nullptr, "squareRoot(value as double) as double", 4, 0, nullptr},
    {ROUTINE(quit), nullptr, "quit(farewell as string)", 4, 0, nullptr},
    {ROUTINE(failWithCode), nullptr, "failWithCode(code as integer)", 4, 0, nullptr},
};

REALproperty gFailureProperties[] = {
    {nullptr, "Code", "Integer", 0, REALstandardGetter, REALstandardSetter, 0, nullptr, 0, nullptr, 0, nullptr},
};

template <class Entry, size_t N>
constexpr RBInteger count(const Entry (&)[N]) {
  return static_cast<RBInteger>(N);
}

REALclassDefinition counterClass() {
  REALclassDefinition record{};
  record.version = kCurrentREALControlVersion;
  record.name = "TestCounter";
  record.dataSize = sizeof(CounterData);
  record.constructor = counterConstructor;
  record.destructor = counterDestructor;
  record.properties = gCounterProperties;
  record.propertyCount = count(gCounterProperties);
  record.methods = gCounterMethods;
  record.methodCount = count(gCounterMethods);
  record.mFlags = REALconsoleSafeClass;
  record.sharedMethods = gCounterSharedMethods;
  record.sharedMethodCount = count(gCounterSharedMethods);
  return record;
}

REALclassDefinition gCounterClass = counterClass();

REALclassDefinition failureClass() {
  REALclassDefinition record{};
  record.version = kCurrentREALControlVersion;
  record.name = "TestFailure";
  record.superName = "RuntimeException";
  record.dataSize = sizeof(RBInteger);
  record.properties = gFailureProperties;
  record.propertyCount = count(gFailureProperties);
  record.mFlags = REALconsoleSafeClass;
  return record;
}

REALclassDefinition gFailureClass = failureClass();

}  // namespace

extern "C" __attribute__((visibility("default"))) void DAREPluginMain(REALResolver resolver) {
  gResolver = resolver;
  hostEntry<dare_entry::PluginRegisterClass>("PluginRegisterClass")(&gCounterClass);
  hostEntry<dare_entry::PluginRegisterClass>("PluginRegisterClass")(&gFailureClass);
}
