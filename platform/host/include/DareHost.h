// The Dare host runtime as C++ host programs and tests use it: loading modules, the class
// registry, values that own their locks, calls by declaration. Its test seams are in
// DareHostTesting.h.
//
// The runtime is meant for one thread, the host's: every call below, and every call that a
// module makes through the resolver, happens on it.
#pragma once

#include <CoreFoundation/CFString.h>
#include <DareModuleCode.h>
#include <DarePluginSDK.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class NSNotification;
class NSObject;

namespace dare::host {

// ---------------------------------------------------------------------------------------------
// Entries

// The resolver that the host hands to a module's DAREPluginMain. It answers, for the name of
// every host entry a module may use, a stable address that counts each call and forwards it to
// the entry's implementation (or to a test's replacement); null for any other name and for a
// hidden entry.
REALResolver Resolver();

// ---------------------------------------------------------------------------------------------
// Names

// Names of the host language (classes, members, declarations and a script's own names) match
// without regard to ASCII case. A call compares a name with many, so the cheap tests come first,
// inline: the sizes, then the name as written.
bool SameLettersIgnoringCase(std::string_view a, std::string_view b);  // of equal sizes
inline bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a == b || SameLettersIgnoringCase(a, b));
}

// ---------------------------------------------------------------------------------------------
// Values

// A host value as host code holds it: Nil, an Integer, a UInt64, a Double, a Boolean, a host
// string, a host object (memory blocks and folder items included) or a reference to a variable
// (for byref parameters). A value owns its lock on a string or an object: copying it adds a
// lock, destroying it gives the lock back (which destroys the object or string at the last
// one), moving it hands the lock over. A Nil value stands for a null string or object.
class Value {
 public:
  enum class Kind : uint8_t { Nil, Integer, UInt64, Double, Boolean, String, Object, ByRef };

  Value() noexcept : kind_(Kind::Nil), uint64_(0) {}
  static Value Integer(RBInteger value) { return Value(Kind::Integer, &Value::integer_, value); }
  static Value UInt64(uint64_t value) { return Value(Kind::UInt64, &Value::uint64_, value); }
  static Value Double(double value) { return Value(Kind::Double, &Value::double_, value); }
  static Value Boolean(bool value) { return Value(Kind::Boolean, &Value::boolean_, value); }
  // A new host string holding exactly `bytes` (zero bytes included), marked with `encoding`.
  static Value Text(std::string_view bytes, uint32_t encoding = kCFStringEncodingUTF8);
  // `string` with one more lock (Nil for null).
  static Value String(REALstringStruct* string);
  // `string` taking over the caller's lock (Nil for null).
  static Value AdoptString(REALstringStruct* string) {
    return string == nullptr ? Value() : Value(Kind::String, &Value::string_, string);
  }
  // `object` with one more lock (Nil for null).
  static Value Object(REALobjectStruct* object);
  // `object` taking over the caller's lock (Nil for null).
  static Value AdoptObject(REALobjectStruct* object) {
    return object == nullptr ? Value() : Value(Kind::Object, &Value::object_, object);
  }
  // A reference to `variable`, which must outlive the value. Passed for a byref parameter, the
  // routine reads and writes the variable: the variable's lock on a string or an object goes to
  // the routine, and what the routine leaves there comes back owned by the variable.
  static Value ByRef(Value& variable) { return Value(Kind::ByRef, &Value::target_, &variable); }

  // Inline, with a test of the kind first: most values hold no lock, and every call makes some.
  Value(const Value& other) : kind_(other.kind_), uint64_(other.uint64_) {
    if (holdsLock()) {
      takeAnother();
    }
  }
  Value(Value&& other) noexcept : kind_(other.kind_), uint64_(other.uint64_) {
    other.kind_ = Kind::Nil;
    other.uint64_ = 0;
  }
  Value& operator=(const Value& other);
  // Inline, as the copy is: every call's result is moved into place.
  Value& operator=(Value&& other) noexcept {
    if (this != &other) {
      const Kind kind = std::exchange(other.kind_, Kind::Nil);
      const uint64_t payload = std::exchange(other.uint64_, 0);
      if (holdsLock()) {
        giveBack();
      }
      kind_ = kind;
      uint64_ = payload;
    }
    return *this;
  }
  ~Value() {
    if (holdsLock()) {
      giveBack();
    }
  }

  Kind kind() const { return kind_; }
  bool isNil() const { return kind_ == Kind::Nil; }
  // The payload of each kind; asking a value of another kind throws std::logic_error.
  RBInteger asInteger() const { return expect(Kind::Integer), integer_; }
  uint64_t asUInt64() const { return expect(Kind::UInt64), uint64_; }
  double asDouble() const { return expect(Kind::Double), double_; }
  bool asBoolean() const { return expect(Kind::Boolean), boolean_; }
  REALstringStruct* asString() const { return expect(Kind::String), string_; }  // borrowed
  REALobjectStruct* asObject() const { return expect(Kind::Object), object_; }  // borrowed
  Value& asTarget() const { return expect(Kind::ByRef), *target_; }            // the variable of a ByRef
  // The bytes of a String, as the string holds them (zero bytes included).
  std::string_view text() const;

  // Hands the lock on the string or object out to the caller and leaves Nil behind.
  REALstringStruct* releaseString();
  REALobjectStruct* releaseObject();

 private:
  // A value of `kind` whose payload `member` holds `payload`.
  template <class Member, class Payload>
  Value(Kind kind, Member Value::*member, Payload payload) noexcept : kind_(kind), uint64_(0) {
    this->*member = payload;
  }
  bool holdsLock() const { return kind_ == Kind::String || kind_ == Kind::Object; }
  void expect(Kind kind) const {
    if (kind_ != kind) [[unlikely]] {
      notOfKind(kind);
    }
  }
  [[noreturn]] void notOfKind(Kind wanted) const;
  // The payload `member` of a value of `kind`, handed out with its lock (null for Nil).
  template <class Held>
  Held* handOut(Kind kind, Held* Value::*member);
  void giveBack() noexcept;
  void takeAnother() const;

  Kind kind_;
  union {
    RBInteger integer_;
    uint64_t uint64_;
    double double_;
    bool boolean_;
    REALstringStruct* string_;
    REALobjectStruct* object_;
    Value* target_;
  };
};

// "Nil", "Integer", ..., the class name for an object, "ByRef <kind of the variable>".
std::string DescribeValue(const Value& value);

// ---------------------------------------------------------------------------------------------
// Declarations and the class registry

// A declared type: one of the host's value types, or a class (MemoryBlock and FolderItem are
// the host's own classes) named as the declaration names it.
struct Type {
  enum class Kind : uint8_t { Integer, UInt64, Boolean, Double, String, Object };
  Kind kind = Kind::Integer;
  std::string className;  // Object only

  // Equal kinds, and class names equal ignoring case.
  bool operator==(const Type& other) const;
};

struct Parameter {
  std::string name;
  Type type;
  bool byRef = false;
};

// A parsed declaration in host syntax: `name[(params)] [as Type]`, params `[byref] name as Type`
// separated by commas, keywords and type names case-insensitive.
struct Declaration {
  std::string name;
  std::vector<Parameter> parameters;
  std::optional<Type> result;
};

// Why a declaration does not parse: `what()` is "expected ... at column N" (columns count from 1).
class DeclarationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses a declaration; throws DeclarationError.
Declaration ParseDeclaration(std::string_view text);

// How the runtime calls one routine of a module (its address and its call interface).
struct Routine;

struct Method {
  std::string text;  // the declaration exactly as the class record holds it
  Declaration declaration;
  bool shared = false;
  RBInteger flags = 0;
  std::shared_ptr<const Routine> routine;
  // Run when host code assigns to the method as to a property; null when it cannot be assigned.
  std::shared_ptr<const Routine> setter;
};

struct Property {
  std::string name;
  std::string typeText;  // the type exactly as the class record holds it
  Type type;
  RBInteger flags = 0;
  RBInteger param = 0;          // for the standard accessors: the field's offset in the class's instance data
  bool standardGetter = false;  // the record's getter slot holds -1
  bool standardSetter = false;  // the record's setter slot holds -1
  std::shared_ptr<const Routine> getter;  // the record's own routines, when it has them
  std::shared_ptr<const Routine> setter;

  bool readable() const { return standardGetter || getter != nullptr; }
  bool writable() const { return standardSetter || setter != nullptr; }
};

// A registered class, as its record declared it.
struct Class {
  std::string name;
  const Class* superclass = nullptr;
  std::string module;       // the file of the module that registered it, or "the host"
  RBInteger dataOffset = 0; // where the class's instance data begins in an object
  RBInteger dataSize = 0;
  std::vector<Property> properties;  // in table order
  std::vector<Method> methods;       // in table order
  std::vector<Method> sharedMethods; // in table order
  void (*constructor)(REALobjectStruct*) = nullptr;
  void (*destructor)(REALobjectStruct*) = nullptr;
  bool hostOwn = false;  // one of the classes the host registers itself
  // The properties whose standard setter keeps a string or object in the field, which the
  // object gives back when it goes.
  std::vector<const Property*> referenceFields;

  // True for the class itself and every class below it.
  bool isKindOf(const Class& ancestor) const {
    for (const Class* c = this; c != nullptr; c = c->superclass) {
      if (c == &ancestor) {
        return true;
      }
    }
    return false;
  }
};

// Registers a class record, as the entry "PluginRegisterClass" does: checks the record, parses
// every declaration, resolves the superclass, and writes the instance data offset into the
// record's forSystemUse field. Answers nothing when the class is registered, and the reason when
// it is refused (which is also written to the message sink); nothing of a refused class is
// registered.
std::optional<std::string> RegisterClass(REALclassDefinition* record);

// The class of that name (ignoring case), or null.
const Class* FindClass(std::string_view name);
// Every registered class in the order of registration, the host's own first.
std::vector<const Class*> Classes();
// The class of a host object.
inline const Class& ClassOf(const REALobjectStruct* object) { return *static_cast<const Class*>(object->hostClass); }
// True when `object` is non-null and of the class `className` or a class below it.
bool IsA(const REALobjectStruct* object, std::string_view className);

// ---------------------------------------------------------------------------------------------
// Exceptions and errors

// A host exception that a routine raised, delivered to a C++ caller. It holds the exception
// object with one lock. `what()` is "ClassName: Message" ("ClassName" when it has no message).
class HostException : public std::exception {
 public:
  explicit HostException(Value exception);
  const Value& object() const { return object_; }
  const std::string& className() const { return className_; }
  // The "Message" property (a RuntimeException's, or any string property of that name with the
  // standard getter); empty when the class has none.
  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  Value object_;
  std::string className_;
  std::string message_;
  std::string what_;
};

// A call that the runtime refuses: no such class, method or property, arguments that fit no
// declaration, a property that cannot be read or assigned.
class CallError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A module that cannot be loaded or read; the text begins with the module's file name.
class ModuleError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where the host writes its messages (RuntimeMsgBox, refused classes, exceptions that nobody
// took): one call per message, without a line feed. Standard error (one line per message) when
// no sink is set; an empty function restores it.
void SetMessageSink(std::function<void(std::string_view message)> sink);

// The exception raised while no call of the runtime was in progress (a test calling a module
// routine directly), handed to the caller; nothing when none is pending.
std::optional<HostException> TakePendingException();

// ---------------------------------------------------------------------------------------------
// Calls by declaration
//
// Each call finds the declaration by name (ignoring case) in the class and the classes above
// it, chooses among overloads the one whose parameters the arguments fit best (an exact kind
// first; an Integer also fits UInt64 when it is not negative, and Double; a UInt64 fits Integer
// when it is small enough, and Double; Nil fits strings and objects; an object fits its class and the classes above it; a String
// fits a MemoryBlock parameter, passed as a new block of its bytes; a byref parameter takes a
// ByRef whose variable fits), passes the values as the declared types (integer: RBInteger,
// UInt64: uint64_t, boolean: one unsigned byte, double, string: REALstringStruct*, objects:
// REALobjectStruct*, byref: the address of a slot the variable's value moves into and back out
// of) directly when each is one word and the result is none, a word, a boolean or a double, and
// through libffi otherwise, and turns the routine's result into a Value that owns it. The class
// and the member are found through a cache by the names as spelled, and the declaration chosen
// is kept for the shapes of the arguments (see ResolvedCall below). Each routine runs inside an
// autorelease pool that the runtime drains when it returns.
//
// Errors: CallError when the call is refused; HostException when the routine returns with a
// host exception pending (or when the receiver is Nil: a NilObjectException); a C++ exception
// that a routine throws passes through unchanged, except an NSException that leaves a call made
// outside any other call of module code: it goes to NSHandleUncaughtException, as it would at
// the top of an application's run loop.

// A shared method of a class.
Value CallShared(std::string_view className, std::string_view method, const std::vector<Value>& args = {});
// An instance method of the object's class.
Value CallMethod(const Value& object, std::string_view method, const std::vector<Value>& args = {});
// A property (through its getter routine or the standard getter), or else a method without
// parameters that has a result, as host code reads `object.name`.
Value GetProperty(const Value& object, std::string_view name);
// Assigns to a property (its setter routine or the standard setter), or else to a method with a
// setter routine whose parameters fit `args` (the routine gets the object, the arguments, then
// the value), as host code assigns `object.name(args) = value`.
void SetProperty(const Value& object, std::string_view name, const Value& value, const std::vector<Value>& args = {});
// ---------------------------------------------------------------------------------------------
// Calls resolved once
//
// A call by name finds the class, the member and the declaration that its arguments fit on
// every call, through a cache of what earlier calls found. A ResolvedCall is that resolution
// kept by the caller: the declaration chosen for arguments of the shapes it was resolved with
// (each argument's kind, with an Integer's sign, whether a UInt64 exceeds the Integer range, an
// object's class and a ByRef's variable's shape besides) and the invoker of its routine, which
// it calls at once. A call with arguments of other shapes, or on a receiver of another class,
// is made by name instead, so a resolved call checks and raises exactly what the call by name
// does. A ResolvedCall stays valid while its class stays registered (in tests, until
// ResetForTests); copies share what they resolved.

namespace runtime {
struct Named;
struct Resolution;
union Slot;
}  // namespace runtime

class ResolvedCall {
 public:
  // CallShared(className, method, args), resolved for arguments of the shapes of `args`; throws
  // what that call throws when it is refused.
  static ResolvedCall ResolveShared(std::string_view className, std::string_view method, std::span<const Value> args = {});
  // CallMethod(receiver, method, args), resolved for receivers of the class of `receiver`.
  static ResolvedCall ResolveMethod(const Value& receiver, std::string_view method, std::span<const Value> args = {});
  // GetProperty(receiver, name), resolved for receivers of the class of `receiver`.
  static ResolvedCall ResolveProperty(const Value& receiver, std::string_view name);

  // The calls, each for the kind it was resolved as (std::logic_error for another kind). A shared
  // call resolved and made without arguments goes straight to its routine's invoker, inline; one
  // without a result runs the routine itself, inline as well.
  Value call(std::span<const Value> args = {}) const {  // Shared
    if (args.empty() && bareProcedure_ != nullptr) [[likely]] {
      if (REALobjectStruct* raised = runtime::runModuleCode(bareProcedure_)) [[unlikely]] {
        runtime::throwRaised(raised);
      }
      return Value();
    }
    if (args.empty() && bareRoutine_ != nullptr) [[likely]] {
      return bareInvoker_(*bareRoutine_, nullptr);
    }
    return callWithArguments(args);
  }
  Value callOn(const Value& receiver, std::span<const Value> args = {}) const;   // Method
  Value read(const Value& receiver) const;                                       // Property

 private:
  enum class Kind : uint8_t { Shared, Method, Property };
  ResolvedCall(Kind kind, const runtime::Named& named, const runtime::Resolution* resolution, std::string_view name);
  Value callWithArguments(std::span<const Value> args) const;
  [[noreturn]] void usedAsAnotherKind() const;

  using Invoker = Value (*)(const Routine& routine, const runtime::Slot* arguments);
  const Routine* bareRoutine_ = nullptr;  // a shared call resolved without arguments: its routine
  Invoker bareInvoker_ = nullptr;         // and that routine's invoker,
  REALproc bareProcedure_ = nullptr;      // or the routine's function when it has no result
  Kind kind_;
  const runtime::Named* named_;            // the class and what the name means in it
  const runtime::Resolution* resolution_;  // the declaration chosen; null when a read is the property's
  std::string name_;                       // as resolved, for a call made by name instead
};

// A new object, as host code's `New`: the class constructors from the top class down, then the
// method declared "Constructor" that fits `args` (none needed when `args` is empty and the class
// declares none).
Value New(std::string_view className, const std::vector<Value>& args = {});

// ---------------------------------------------------------------------------------------------
// Memory blocks and folder items

// A new zero-filled memory block (Nil when the size is negative or cannot be allocated).
Value NewMemoryBlock(RBInteger size);
// The bytes of a memory block (empty for any other value).
std::span<uint8_t> MemoryBlockBytes(const Value& block);
// A new folder item for `path` (made absolute against the working folder), whether or not it
// exists; Nil when the path holds a NUL byte, or is relative and the working folder is gone.
Value NewFolderItem(std::string_view path);
// The absolute path of a folder item (empty for any other value).
std::string_view FolderItemPath(const Value& item);

// ---------------------------------------------------------------------------------------------
// Modules

struct Module {
  std::string file;                         // as given to LoadModule
  std::map<std::string, std::string> info;  // the module file's Info property list
  RBInteger pluginVersion = 0;              // what it declared through "RegisterPluginVersion"
  std::vector<std::string> classes;         // the classes it registered, in order
  std::vector<std::string> refusals;        // why each refused class was refused
};

// What a module file that passed CheckModuleFile asks of the dynamic loader.
struct ModuleImage {
  // The libraries it has the loader load (needed ones and filters), as it names them, in order.
  std::vector<std::string> neededLibraries;
  // Loading it runs code of the file itself: initializers or finalizers, indirect-function
  // resolvers, or a DAREPluginMain.
  bool runsItsCode = false;
};

// Reads a module file and checks it before any of it is mapped: a regular file holding a shared
// object of this process's word size and machine, whose headers, segments, dynamic section,
// strings, symbols, hash and version tables lie within the file and within the segments it maps,
// and whose relocations write only inside its writable segments. Throws ModuleError naming the
// file and what is wrong.
ModuleImage CheckModuleFile(const std::string& file);

// Loads the module file at that path (a name without a folder is in the working folder): checks
// it with CheckModuleFile, reads its Info, then loads the bytes it read, never the file again (a
// sealed copy of them, with dlopen RTLD_NOW | RTLD_LOCAL; the same bytes again take the image
// already loaded) and runs its DAREPluginMain with the resolver. Throws ModuleError for a file
// that fails the check, cannot be loaded or has no DAREPluginMain, before any code of a refused
// file runs; classes it registers and classes refused are recorded in the Module (the refusals
// also go to the message sink, with the file name).
const Module& LoadModule(const std::string& file);
// The modules loaded so far, in order.
std::vector<const Module*> Modules();
// The key/string pairs of the XML property list in the ELF section "__info_plist" of a module
// file (32-bit or 64-bit ELF); empty when the file has no such section. Throws ModuleError for a
// file that cannot be read, is not ELF, or holds a malformed list.
std::map<std::string, std::string> ReadModuleInfo(const std::string& file);

// ---------------------------------------------------------------------------------------------
// Notifications and the run loop
//
// A background operation of a module's file handle posts its notification to the run loop of
// the thread that started it, the host's; the host delivers it when it runs that loop.

// The observer of a notification name, registered with the process's notification centre,
// which owns it until StopObserving.
using ObserverToken = NSObject*;

// Calls `callback` with each notification named `name` (UTF-8), whatever its object, posted
// while the observer is registered, on the posting thread: for a background operation, the
// host's thread while it runs its run loop. The notification is lent for the call.
ObserverToken ObserveNotification(std::string_view name, std::function<void(NSNotification*)> callback);
// Unregisters the observer; null and tokens no longer registered are ignored.
void StopObserving(ObserverToken observer);
// One turn of the calling thread's run loop inside an autorelease pool of its own: waits up to
// `maxWaitSeconds` for a notification, then delivers those queued. True when it delivered any.
// An exception thrown by a callback ends the turn and passes to the caller, leaving the pool,
// which may hold what was thrown, to the caller's enclosing pool.
bool RunRunLoopOnce(double maxWaitSeconds);
// Turns of RunRunLoopOnce until `seconds` from now have passed (at least one turn).
void RunRunLoop(double seconds);

}  // namespace dare::host
