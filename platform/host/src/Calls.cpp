// Calls by declaration: the declaration that the arguments fit best, its arguments in their
// declared forms, the routine called through its invoker inside a pool and an exception frame,
// and the result as a value that owns it.
#include "Runtime.h"

#include <common/Hash.h>

#include <array>
#include <bit>
#include <cstring>
#include <forward_list>
#include <limits>
#include <memory>
#include <span>

namespace dare::host {
namespace runtime {
namespace {

// A new memory block holding the bytes of a String, for a MemoryBlock parameter.
Value blockOfText(const Value& text) {
  Value block = NewMemoryBlock(static_cast<RBInteger>(text.text().size()));
  if (block.isNil()) {
    throw CallError("no memory for a MemoryBlock of " + std::to_string(text.text().size()) + " bytes");
  }
  std::memcpy(MemoryBlockBytes(block).data(), text.text().data(), text.text().size());
  return block;
}

bool needsBlock(const Value& value, const Type& type) {
  return value.kind() == Value::Kind::String && type.kind == Type::Kind::Object;
}

// How well the arguments (and an assigned value) fit a declaration, or nothing.
std::optional<int> callCost(const Method& method, std::span<const Value> args, const Value* assigned) {
  const std::vector<Parameter>& parameters = method.declaration.parameters;
  if (parameters.size() != args.size()) {
    return std::nullopt;
  }
  int total = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    const Parameter& p = parameters[i];
    bool byRef = args[i].kind() == Value::Kind::ByRef;
    if (byRef != p.byRef) {
      return std::nullopt;
    }
    const Value& value = byRef ? args[i].asTarget() : args[i];
    std::optional<int> cost = fitCost(value, p.type);
    // A variable passed byref holds the declared kind already: it comes back as that kind.
    if (!cost || (byRef && (*cost > 0 && value.kind() != Value::Kind::Object))) {
      return std::nullopt;
    }
    total += *cost;
  }
  if (assigned != nullptr) {
    std::optional<int> cost = fitCost(*assigned, *method.declaration.result);
    if (!cost) {
      return std::nullopt;
    }
    total += *cost;
  }
  return total;
}

std::string describeArguments(std::span<const Value> args, const Value* assigned) {
  std::string text = "(";
  for (size_t i = 0; i < args.size(); ++i) {
    text += (i == 0 ? "" : ", ") + DescribeValue(args[i]);
  }
  text += ")";
  if (assigned != nullptr) {
    text += " = " + DescribeValue(*assigned);
  }
  return text;
}

// "-1 is out of the range of UInt64" when the arguments would fit the declaration but for
// Integers or UInt64s beyond the range of their integer parameters (the first of them named);
// nothing otherwise.
std::optional<std::string> rangeRefusal(const Method& method, std::span<const Value> args) {
  const std::vector<Parameter>& parameters = method.declaration.parameters;
  if (parameters.size() != args.size()) {
    return std::nullopt;
  }
  std::optional<std::string> refusal;
  std::vector<Value> inRange;  // each number beyond its range replaced by one within
  for (size_t i = 0; i < args.size(); ++i) {
    const Value& value = args[i];
    const Type::Kind type = parameters[i].type.kind;
    const bool integerValue = value.kind() == Value::Kind::Integer || value.kind() == Value::Kind::UInt64;
    if (!integerValue || (type != Type::Kind::Integer && type != Type::Kind::UInt64) || fitCost(value, parameters[i].type)) {
      inRange.push_back(value);
      continue;
    }
    if (!refusal) {
      refusal = (value.kind() == Value::Kind::Integer ? std::to_string(value.asInteger()) : std::to_string(value.asUInt64())) +
                " is out of the range of " + (type == Type::Kind::UInt64 ? "UInt64" : "Integer");
    }
    inRange.push_back(type == Type::Kind::UInt64 ? Value::UInt64(0) : Value::Integer(0));
  }
  return refusal && callCost(method, inRange, nullptr) ? refusal : std::nullopt;
}

}  // namespace

struct Declared {
  const Method* method;
  const Class* owner;
};
using DeclaredList = std::vector<Declared>;

// The shapes of a call's arguments (and of an assigned value, last): what the choice of a
// declaration depends on. An argument's shape is its kind, with an Integer's sign, whether a
// UInt64 exceeds the Integer range, an object's class and a ByRef's variable's shape besides;
// arguments of the same shapes fit the same declarations at the same costs.
struct Shapes {
  std::array<uintptr_t, kMaxParameters + 1> words;
  size_t count = 0;
};

// The declaration chosen for arguments of those shapes; plain when it has no byref parameter
// and the arguments need no MemoryBlock made of a String.
struct Resolution {
  Shapes shapes;
  bool assigning;
  const Method* method;
  bool plain;
};

// What a name means to calls on a class: the property of that name in the class or a class
// above it (for instance names: reads and assignments try it first), every declaration of the
// name in the class and the classes above it, the closest class first, and the declarations
// chosen so far. Resolutions stay where they are as more come, for the ResolvedCalls that
// point at them.
struct Named {
  const Class* cls = nullptr;
  const Property* property = nullptr;
  const Class* propertyOwner = nullptr;
  const Resolution* readable = nullptr;  // what a read calls, once a read has chosen it
  DeclaredList methods;
  std::forward_list<Resolution> resolutions;
};

namespace {

// Class addresses are even and far above the codes of the other kinds, which are even too; the
// low bit marks a ByRef.
constexpr uintptr_t kByRefBit = 1;
constexpr uintptr_t kNegativeInteger = 20;
constexpr uintptr_t kLargeUInt64 = 22;

uintptr_t shapeOf(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Object:
      return reinterpret_cast<uintptr_t>(value.asObject()->hostClass);
    case Value::Kind::Integer:
      return value.asInteger() < 0 ? kNegativeInteger : uintptr_t(value.kind()) << 1;
    case Value::Kind::UInt64:
      return value.asUInt64() > uint64_t(std::numeric_limits<RBInteger>::max()) ? kLargeUInt64
                                                                                 : uintptr_t(value.kind()) << 1;
    case Value::Kind::ByRef:
      if (value.asTarget().kind() != Value::Kind::ByRef) {
        return shapeOf(value.asTarget()) | kByRefBit;
      }
      break;
    default:
      break;
  }
  return uintptr_t(value.kind()) << 1;
}

// The shapes of arguments that fit a declaration (so no more than its parameters) and of the
// assigned value.
void shapesOf(std::span<const Value> args, const Value* assigned, Shapes& shapes) {
  for (const Value& arg : args) {
    shapes.words[shapes.count++] = shapeOf(arg);
  }
  if (assigned != nullptr) {
    shapes.words[shapes.count++] = shapeOf(*assigned);
  }
}

const Class& requireClass(std::string_view name) {
  const Class* cls = FindClass(name);
  if (cls == nullptr) {
    throw CallError("no class named " + std::string(name));
  }
  return *cls;
}

// A name as the cache compares it: its size and two words that hold a name of up to 16 bytes
// exactly (loads that overlap when the name is shorter than the words), so that a lookup hashes
// and compares words; a longer name is compared whole besides.
struct PackedName {
  size_t size = 0;
  uint64_t head = 0;
  uint64_t tail = 0;

  static constexpr size_t kExactUpTo = 16;

  explicit PackedName(std::string_view name) : size(name.size()) {
    const char* bytes = name.data();
    if (size >= 8) {
      std::memcpy(&head, bytes, 8);
      std::memcpy(&tail, bytes + size - 8, 8);
    } else if (size >= 4) {
      uint32_t first = 0;
      uint32_t last = 0;
      std::memcpy(&first, bytes, 4);
      std::memcpy(&last, bytes + size - 4, 4);
      head = first | uint64_t{last} << 32;
    } else if (size > 0) {
      const auto byte = [bytes](size_t at) { return uint64_t{static_cast<unsigned char>(bytes[at])}; };
      head = byte(0) | byte(size / 2) << 8 | byte(size - 1) << 16;
    }
  }
  // Without a branch for each word: most lookups compare names that are equal.
  bool operator==(const PackedName& other) const {
    return ((size ^ other.size) | (head ^ other.head) | (tail ^ other.tail)) == 0;
  }

  // The size goes with the tail: two steps for a name.
  size_t mixedInto(size_t state) const {
    state = common::HashStep(state, word(head));
    return common::HashStep(state, word(tail) ^ size);
  }

 private:
  // The bits in one word: a 32-bit build folds the high half onto the low.
  static size_t word(uint64_t bits) { return sizeof(size_t) == sizeof(bits) ? size_t(bits) : size_t(bits ^ (bits >> 32)); }
};

// What calls have looked up, by the class (or, for shared calls by name, the class's name) and
// the member's name as the caller spelled them, so that a repeated call skips finding the class
// and comparing the name with every property and declaration of the chain ignoring case. Every
// call looks here, so it is open addressing over a power of two of slots, with no division.
// In front of it, the entry last found for each call site: a site passes the same name (and
// class name) from the same address every time, so the addresses pick the entry without a
// hash, and only the bytes are compared, since the caller's buffer may hold another name later.
class NameCache {
 public:
  Named& lookUp(const Class& cls, std::string_view name, bool shared) { return find(&cls, {}, name, shared); }
  // For a shared call on the class named `className` (ignoring case); CallError when there is
  // none.
  Named& lookUpShared(std::string_view className, std::string_view name) { return find(nullptr, className, name, true); }

  void clear() {
    slots_.clear();
    slots_.resize(kFirstSlots);
    slotBits_ = unsigned(std::countr_zero(kFirstSlots));
    count_ = 0;
    sites_.fill(nullptr);
  }

 private:
  struct Entry {
    const Class* keyClass;  // null when the entry is found by the class's name
    std::string className;
    std::string name;
    PackedName packedClassName;
    PackedName packedName;
    bool shared;
    size_t hash;
    Named named;
  };
  static constexpr size_t kFirstSlots = 64;
  static constexpr unsigned kSiteBits = 8;

  [[gnu::always_inline]] static bool holds(const Entry& e, const Class* cls, std::string_view className, std::string_view name, bool shared,
                    const PackedName& packedClassName, const PackedName& packedName) {
    const bool sameMember = e.keyClass == cls && e.shared == shared && e.packedName == packedName &&
                            (name.size() <= PackedName::kExactUpTo || e.name == name);
    // An entry found by its class has no class name to compare.
    return cls != nullptr ? sameMember
                          : sameMember && e.packedClassName == packedClassName &&
                                (className.size() <= PackedName::kExactUpTo || e.className == className);
  }

  [[gnu::always_inline]] Named& find(const Class* cls, std::string_view className, std::string_view name, bool shared) {
    const size_t siteWord = reinterpret_cast<uintptr_t>(name.data()) ^ reinterpret_cast<uintptr_t>(className.data()) ^
                            reinterpret_cast<uintptr_t>(cls);
    Entry*& site = sites_[common::HashSlot(common::HashStep(0, siteWord), kSiteBits)];
    if (site != nullptr && holds(*site, cls, className, name, shared, PackedName(className), PackedName(name)))
        [[likely]] {
      return site->named;
    }
    return findBySlot(cls, className, name, shared, site);
  }

  // The rest of find, out of line: the entry found becomes the site's.
  [[gnu::noinline]] Named& findBySlot(const Class* cls, std::string_view className, std::string_view name, bool shared,
                                      Entry*& site) {
    const PackedName packedClassName(className);
    const PackedName packedName(name);
    const size_t hash = packedName.mixedInto(packedClassName.mixedInto(reinterpret_cast<uintptr_t>(cls) ^ shared));
    size_t index = home(hash);
    for (; slots_[index] != nullptr; index = (index + 1) & (slots_.size() - 1)) {
      Entry& e = *slots_[index];
      if (e.hash == hash && holds(e, cls, className, name, shared, packedClassName, packedName)) {
        site = &e;
        return e.named;
      }
    }
    return add(cls, className, name, shared, hash, index);
  }

  size_t home(size_t hash) const { return common::HashSlot(hash, slotBits_); }

  static void findMeaning(Named& named, std::string_view name, bool shared) {
    if (!shared) {
      named.property = findProperty(*named.cls, name, &named.propertyOwner);
    }
    for (const Class* c = named.cls; c != nullptr; c = c->superclass) {
      for (const Method& m : shared ? c->sharedMethods : c->methods) {
        if (SameName(m.declaration.name, name)) {
          named.methods.push_back({&m, c});
        }
      }
    }
  }

  // Out of line, so that a call that finds its name sets up no more than the search needs.
  [[gnu::noinline]] Named& add(const Class* cls, std::string_view className, std::string_view name, bool shared,
                               size_t hash, size_t index) {
    const Class& found = cls != nullptr ? *cls : requireClass(className);
    auto entry = std::make_unique<Entry>(Entry{cls, std::string(className), std::string(name), PackedName(className),
                                               PackedName(name), shared, hash, {}});
    entry->named.cls = &found;
    findMeaning(entry->named, name, shared);
    Named& named = entry->named;
    slots_[index] = std::move(entry);
    if (++count_ * 2 > slots_.size()) {
      grow();
    }
    return named;
  }

  void grow() {
    std::vector<std::unique_ptr<Entry>> old(slots_.size() * 2);
    old.swap(slots_);
    ++slotBits_;
    for (std::unique_ptr<Entry>& entry : old) {
      if (entry != nullptr) {
        size_t index = home(entry->hash);
        while (slots_[index] != nullptr) {
          index = (index + 1) & (slots_.size() - 1);
        }
        slots_[index] = std::move(entry);
      }
    }
  }

  std::vector<std::unique_ptr<Entry>> slots_ = std::vector<std::unique_ptr<Entry>>(kFirstSlots);
  unsigned slotBits_ = unsigned(std::countr_zero(kFirstSlots));  // of the slots' count, a power of two
  size_t count_ = 0;
  std::array<Entry*, size_t{1} << kSiteBits> sites_{};  // entries of slots_, by the callers' addresses
};

NameCache nameCache;

// Calls `visit(method, owner)` for each of `declared` (for an assignment, only those with a
// setter routine).
template <class Visit>
void forEachDeclaration(const DeclaredList& declared, bool assigning, Visit&& visit) {
  for (const Declared& d : declared) {
    if (!assigning || d.method->setter != nullptr) {
      visit(*d.method, d.owner);
    }
  }
}

// Of the declarations of `name` in `cls` and above, the one that the arguments fit best (a
// closer class wins a tie); null when there is none.
const Method* choose(const Class& cls, std::string_view name, const DeclaredList& declared,
                     std::span<const Value> args, const Value* assigned) {
  // Most names have one declaration, which either fits or is refused below.
  if (declared.size() == 1 && (assigned == nullptr || declared[0].method->setter != nullptr) &&
      callCost(*declared[0].method, args, assigned)) {
    return declared[0].method;
  }
  const Method* best = nullptr;
  const Class* bestOwner = nullptr;
  int bestCost = 0;
  bool tied = false;
  bool any = false;
  forEachDeclaration(declared, assigned != nullptr, [&](const Method& m, const Class* owner) {
    any = true;
    std::optional<int> cost = callCost(m, args, assigned);
    if (!cost) {
      return;
    }
    if (best == nullptr || *cost < bestCost) {
      best = &m;
      bestOwner = owner;
      bestCost = *cost;
      tied = false;
    } else if (*cost == bestCost && owner == bestOwner) {
      tied = true;
    }
  });
  if (!any || (best != nullptr && !tied)) {
    return best;
  }
  // Refused: list the declarations concerned.
  std::string list;
  forEachDeclaration(declared, assigned != nullptr, [&](const Method& m, const Class* owner) {
    std::optional<int> cost = callCost(m, args, assigned);
    if (best == nullptr || (cost && *cost == bestCost && owner == bestOwner)) {
      list += (list.empty() ? "" : "; ") + m.text;
    }
  });
  std::string call = cls.name + "." + std::string(name);
  if (best == nullptr) {
    // A number beyond the range of the parameter that every other argument fits says so.
    for (const Declared& d : declared) {
      if (std::optional<std::string> refusal = assigned == nullptr ? rangeRefusal(*d.method, args) : std::nullopt) {
        throw CallError(*refusal);
      }
    }
    throw CallError("no declaration of " + call + " fits " + describeArguments(args, assigned) + "; declared: " + list);
  }
  throw CallError("the arguments " + describeArguments(args, assigned) + " of " + call +
                  " fit more than one declaration: " + list);
}

// The arguments of one call in their declared forms. A byref parameter gets the address of a
// slot that the variable's value moves into; what the routine leaves there moves back into the
// variable when the list goes, whether the call returned or threw.
class ArgumentList {
 public:
  ArgumentList() = default;
  ArgumentList(const ArgumentList&) = delete;
  ArgumentList& operator=(const ArgumentList&) = delete;

  ~ArgumentList() {
    for (size_t i = 0; i < writeBackCount_; ++i) {
      WriteBack& w = writeBacks_[i];
      *w.variable = valueOf(w.slot, *w.type, true);
    }
    for (size_t i = 0; i < blockCount_; ++i) {
      unlockObject(blocks_[i]);
    }
  }

  void add(const Slot& slot) { slots_[count_++] = slot; }

  void add(const Value& value, const Type& type) {
    if (needsBlock(value, type)) {
      Value block = blockOfText(value);
      add(slotFor(block, type));
      blocks_[blockCount_++] = block.releaseObject();
    } else {
      add(slotFor(value, type));
    }
  }

  void addParameters(const Method& method, std::span<const Value> args) {
    for (size_t i = 0; i < args.size(); ++i) {
      const Parameter& p = method.declaration.parameters[i];
      if (!p.byRef) {
        add(args[i], p.type);
        continue;
      }
      WriteBack& w = writeBacks_[writeBackCount_++];
      w.variable = &args[i].asTarget();
      w.type = &p.type;
      w.slot = slotFor(*w.variable, p.type);
      // The variable's lock now belongs to the slot.
      if (p.type.kind == Type::Kind::String) {
        w.variable->releaseString();
      } else if (p.type.kind == Type::Kind::Object) {
        w.variable->releaseObject();
      }
      add(Slot{.pointer = &w.slot});
    }
  }

  const Slot* slots() const { return slots_.data(); }

 private:
  struct WriteBack {
    Value* variable;
    const Type* type;
    Slot slot;
  };

  std::array<Slot, kMaxArguments> slots_;
  size_t count_ = 0;
  std::array<WriteBack, kMaxParameters> writeBacks_;
  size_t writeBackCount_ = 0;
  std::array<REALobjectStruct*, kMaxArguments> blocks_;  // made for MemoryBlock parameters from Strings, each with its lock
  size_t blockCount_ = 0;
};

[[noreturn, gnu::noinline]] void refuseReceiver(const Value& object, const char* action, std::string_view name) {
  if (object.isNil()) {
    throw nilObjectException(std::string(action) + " " + std::string(name));
  }
  throw CallError(std::string(action) + " " + std::string(name) + " on " + DescribeValue(object) +
                  ", which is not an object");
}

// The receiver of an instance call: a NilObjectException for Nil.
REALobjectStruct* requireReceiver(const Value& object, const char* action, std::string_view name) {
  if (object.kind() != Value::Kind::Object) [[unlikely]] {
    refuseReceiver(object, action, name);
  }
  return object.asObject();
}

// True when the arguments (and an assigned value) have the shapes the resolution was chosen for.
[[gnu::always_inline]] inline bool fits(const Resolution& resolution, std::span<const Value> args,
                                         const Value* assigned = nullptr) {
  if (resolution.assigning != (assigned != nullptr) || args.size() + resolution.assigning != resolution.shapes.count) {
    return false;
  }
  for (size_t i = 0; i < args.size(); ++i) {
    if (shapeOf(args[i]) != resolution.shapes.words[i]) {
      return false;
    }
  }
  return assigned == nullptr || shapeOf(*assigned) == resolution.shapes.words[args.size()];
}

// The first call with arguments of new shapes chooses their declaration and keeps it.
[[gnu::noinline]] const Resolution* resolveAnew(Named& named, std::string_view name, std::span<const Value> args,
                                                const Value* assigned) {
  const Method* chosen = choose(*named.cls, name, named.methods, args, assigned);
  if (chosen == nullptr) {
    return nullptr;
  }
  bool plain = true;
  for (size_t i = 0; i < args.size(); ++i) {
    const Parameter& p = chosen->declaration.parameters[i];
    plain = plain && !p.byRef && !needsBlock(args[i], p.type);
  }
  Resolution& resolution = named.resolutions.emplace_front(Resolution{{}, assigned != nullptr, chosen, plain});
  shapesOf(args, assigned, resolution.shapes);
  return &resolution;
}

// The resolution kept for arguments (and an assigned value) of these shapes; null when there is
// none yet.
[[gnu::always_inline]] inline const Resolution* keptResolution(const Named& named, std::span<const Value> args,
                                                               const Value* assigned) {
  for (const Resolution& r : named.resolutions) {
    if (fits(r, args, assigned)) {
      return &r;
    }
  }
  return nullptr;
}

// The declaration of `named` that the arguments fit best, chosen once for each shape of
// arguments; null when there is none (choose raises when the name has declarations that the
// arguments do not fit).
[[gnu::always_inline]] inline const Resolution* resolve(Named& named, std::string_view name,
                                                        std::span<const Value> args, const Value* assigned) {
  if (const Resolution* kept = keptResolution(named, args, assigned)) {
    return kept;
  }
  return resolveAnew(named, name, args, assigned);
}

// callResolved for a call with byref parameters or MemoryBlocks made of Strings, out of line so
// that the others set up none of its bookkeeping.
[[gnu::noinline]] Value callThroughArgumentList(const Method& method, REALobjectStruct* receiver,
                                                std::span<const Value> args) {
  ArgumentList list;
  if (receiver != nullptr) {
    list.add(Slot{.pointer = receiver});
  }
  list.addParameters(method, args);
  return method.routine->invoke(*method.routine, list.slots());
}

// The routine of the resolution's method called with `receiver` (null for a shared method)
// and `args`. Most calls pass no byref parameter and make no MemoryBlock of a String: their
// slots are filled in place.
[[gnu::always_inline]] inline Value callResolved(const Resolution& resolution, REALobjectStruct* receiver,
                                                 std::span<const Value> args) {
  const Method& method = *resolution.method;
  if (!resolution.plain) {
    return callThroughArgumentList(method, receiver, args);
  }
  std::array<Slot, kMaxArguments> slots;
  const size_t first = receiver != nullptr ? 1 : 0;
  slots[0].pointer = receiver;
  for (size_t i = 0; i < args.size(); ++i) {
    slots[first + i] = slotFor(args[i], method.declaration.parameters[i].type);
  }
  return method.routine->invoke(*method.routine, slots.data());
}

[[gnu::noinline]] Value callSharedWithArguments(const Resolution& resolution, std::span<const Value> args) {
  return callResolved(resolution, nullptr, args);
}

// A shared call without arguments passes no slots: it goes straight to the invoker, and the
// others set up their slots out of line.
[[gnu::always_inline]] inline Value callShared(const Resolution& resolution, std::span<const Value> args) {
  if (args.empty()) {
    const Routine& routine = *resolution.method->routine;
    return routine.invoke(routine, nullptr);
  }
  return callSharedWithArguments(resolution, args);
}

[[gnu::always_inline]] inline Value callMethod(REALobjectStruct* object, const Resolution& resolution,
                                               std::span<const Value> args) {
  const ObjectLock kept(object);  // alive through the call, whatever becomes of the caller's variables
  return callResolved(resolution, object, args);
}

// What a call wants of a name, for the error when the name has nothing that fits.
enum class Wanted : uint8_t { SharedMethod, Method, PropertyOrMethod };

[[gnu::noinline]] const Resolution& resolveAnewOrRefuse(Named& named, std::string_view name,
                                                        std::span<const Value> args, Wanted wanted) {
  if (const Resolution* resolution = resolveAnew(named, name, args, nullptr)) {
    return *resolution;
  }
  const char* what = wanted == Wanted::SharedMethod ? " has no shared method "
                     : wanted == Wanted::Method     ? " has no method "
                                                    : " has no property or method ";
  throw CallError("class " + named.cls->name + what + std::string(name));
}

// The declaration of `named` that the arguments fit, as resolve finds it; CallError when the name
// has none.
[[gnu::always_inline]] inline const Resolution& require(Named& named, std::string_view name,
                                                        std::span<const Value> args, Wanted wanted) {
  if (const Resolution* kept = keptResolution(named, args, nullptr)) {
    return *kept;
  }
  return resolveAnewOrRefuse(named, name, args, wanted);
}

[[noreturn, gnu::noinline]] void refuseRead(const Named& named, const Method& method) {
  throw CallError(named.cls->name + "." + method.declaration.name + " has no result to read");
}

// The first read of a name that is no property chooses the method it calls.
[[gnu::noinline]] const Resolution* chooseReadable(Named& named, std::string_view name) {
  const Resolution& resolution = require(named, name, {}, Wanted::PropertyOrMethod);
  if (!resolution.method->declaration.result) [[unlikely]] {
    refuseRead(named, *resolution.method);
  }
  named.readable = &resolution;
  return &resolution;
}

// What reading `name` calls: null for the property, else the method without parameters that
// has a result.
[[gnu::always_inline]] inline const Resolution* requireReadable(Named& named, std::string_view name) {
  if (named.readable != nullptr || named.property != nullptr) {
    return named.readable;
  }
  return chooseReadable(named, name);
}

// A read of the property of `named`, out of line so that a read that calls a method sets up
// nothing for the getter's arguments.
[[gnu::noinline]] Value readProperty(REALobjectStruct* receiver, const Named& named) {
  const Property& property = *named.property;
  const Class& owner = *named.propertyOwner;
  if (property.standardGetter) {
    return readField(receiver, owner, property);
  }
  if (property.getter == nullptr) {
    throw CallError("property " + owner.name + "." + property.name + " cannot be read");
  }
  const ObjectLock kept(receiver);
  ArgumentList list;
  list.add(Slot{.pointer = receiver});
  list.add(Slot{.integer = property.param});
  return property.getter->invoke(*property.getter, list.slots());
}

[[gnu::always_inline]] inline Value read(REALobjectStruct* receiver, const Named& named,
                                         const Resolution* resolution) {
  if (resolution != nullptr) {
    return callMethod(receiver, *resolution, {});
  }
  return readProperty(receiver, named);
}

}  // namespace

void forgetNameCache() { nameCache.clear(); }

}  // namespace runtime

using namespace runtime;

namespace runtime {
namespace {

[[gnu::always_inline]] inline Value callSharedByName(std::string_view className, std::string_view method,
                                                     std::span<const Value> args) {
  Named& named = nameCache.lookUpShared(className, method);
  return callShared(require(named, method, args, Wanted::SharedMethod), args);
}

[[gnu::always_inline]] inline Value callMethodByName(const Value& object, std::string_view method,
                                                     std::span<const Value> args) {
  REALobjectStruct* receiver = requireReceiver(object, "calling", method);
  Named& named = nameCache.lookUp(ClassOf(receiver), method, false);
  return callMethod(receiver, require(named, method, args, Wanted::Method), args);
}

// A resolved call's way back to the call by name, out of line so that the resolved call sets up
// nothing for it.
[[gnu::noinline]] Value callSharedAgain(const Named& named, const std::string& method, std::span<const Value> args) {
  return callSharedByName(named.cls->name, method, args);
}

[[gnu::noinline]] Value callMethodAgain(const Value& object, std::string_view method, std::span<const Value> args) {
  return callMethodByName(object, method, args);
}

}  // namespace
}  // namespace runtime

Value CallShared(std::string_view className, std::string_view method, const std::vector<Value>& args) {
  return callSharedByName(className, method, args);
}

Value CallMethod(const Value& object, std::string_view method, const std::vector<Value>& args) {
  return callMethodByName(object, method, args);
}

Value GetProperty(const Value& object, std::string_view name) {
  REALobjectStruct* receiver = requireReceiver(object, "reading", name);
  Named& named = nameCache.lookUp(ClassOf(receiver), name, false);
  return read(receiver, named, requireReadable(named, name));
}

void SetProperty(const Value& object, std::string_view name, const Value& value, const std::vector<Value>& args) {
  REALobjectStruct* receiver = requireReceiver(object, "assigning", name);
  const Class& cls = ClassOf(receiver);
  Named& meaning = nameCache.lookUp(cls, name, false);
  const Property* property = args.empty() ? meaning.property : nullptr;
  const Class* owner = meaning.propertyOwner;
  if (property != nullptr) {
    std::string label = owner->name + "." + property->name;
    if (!property->writable()) {
      throw CallError("property " + label + " cannot be assigned");
    }
    if (value.kind() == Value::Kind::ByRef || !fitCost(value, property->type)) {
      throw CallError("cannot assign " + DescribeValue(value) + " to property " + label + " of type " +
                      property->typeText);
    }
    Value assigned = needsBlock(value, property->type) ? blockOfText(value) : value;
    if (property->standardSetter) {
      writeField(receiver, *owner, *property, assigned);
      return;
    }
    const ObjectLock kept(receiver);
    ArgumentList list;
    list.add(Slot{.pointer = receiver});
    list.add(Slot{.integer = property->param});
    list.add(assigned, property->type);
    property->setter->invoke(*property->setter, list.slots());
    return;
  }
  const Resolution* resolution = resolve(meaning, name, args, &value);
  if (resolution == nullptr) {
    throw CallError("class " + cls.name + " has no property or assignable method " + std::string(name));
  }
  const Method& chosen = *resolution->method;
  const ObjectLock kept(receiver);
  ArgumentList list;
  list.add(Slot{.pointer = receiver});
  list.addParameters(chosen, args);
  list.add(value, *chosen.declaration.result);
  chosen.setter->invoke(*chosen.setter, list.slots());
}

ResolvedCall ResolvedCall::ResolveShared(std::string_view className, std::string_view method, std::span<const Value> args) {
  Named& named = nameCache.lookUpShared(className, method);
  return ResolvedCall(Kind::Shared, named, &require(named, method, args, Wanted::SharedMethod), method);
}

ResolvedCall ResolvedCall::ResolveMethod(const Value& receiver, std::string_view method, std::span<const Value> args) {
  Named& named = nameCache.lookUp(ClassOf(requireReceiver(receiver, "calling", method)), method, false);
  return ResolvedCall(Kind::Method, named, &require(named, method, args, Wanted::Method), method);
}

ResolvedCall ResolvedCall::ResolveProperty(const Value& receiver, std::string_view name) {
  Named& named = nameCache.lookUp(ClassOf(requireReceiver(receiver, "reading", name)), name, false);
  return ResolvedCall(Kind::Property, named, requireReadable(named, name), name);
}

ResolvedCall::ResolvedCall(Kind kind, const runtime::Named& named, const runtime::Resolution* resolution,
                           std::string_view name)
    : kind_(kind), named_(&named), resolution_(resolution), name_(name) {
  if (kind == Kind::Shared && resolution->shapes.count == 0) {
    if (resolution->method->declaration.result) {
      bareRoutine_ = resolution->method->routine.get();
      bareInvoker_ = bareRoutine_->invoke;
    } else {
      bareProcedure_ = resolution->method->routine->function;
    }
  }
}

void ResolvedCall::usedAsAnotherKind() const {
  throw std::logic_error("ResolvedCall of " + name_ + " used as another kind of call");
}

Value ResolvedCall::callWithArguments(std::span<const Value> args) const {
  if (kind_ != Kind::Shared) [[unlikely]] {
    usedAsAnotherKind();
  }
  if (!fits(*resolution_, args)) {
    return callSharedAgain(*named_, name_, args);
  }
  return callShared(*resolution_, args);
}

Value ResolvedCall::callOn(const Value& receiver, std::span<const Value> args) const {
  if (kind_ != Kind::Method) [[unlikely]] {
    usedAsAnotherKind();
  }
  if (receiver.kind() != Value::Kind::Object || receiver.asObject()->hostClass != named_->cls ||
      !fits(*resolution_, args)) {
    return callMethodAgain(receiver, name_, args);
  }
  return callMethod(receiver.asObject(), *resolution_, args);
}

Value ResolvedCall::read(const Value& receiver) const {
  if (kind_ != Kind::Property) [[unlikely]] {
    usedAsAnotherKind();
  }
  if (receiver.kind() != Value::Kind::Object || receiver.asObject()->hostClass != named_->cls) {
    return GetProperty(receiver, name_);
  }
  return runtime::read(receiver.asObject(), *named_, resolution_);
}

Value New(std::string_view className, const std::vector<Value>& args) {
  const Class& cls = requireClass(className);
  REALobjectStruct* created = nullptr;
  REALobjectStruct* raised = runModuleCode([&] { created = createObject(cls); });
  Value object = Value::AdoptObject(created);
  if (raised != nullptr) {
    throw HostException(Value::AdoptObject(raised));
  }
  if (object.isNil()) {
    throw CallError("no memory for a new " + cls.name);
  }
  const Resolution* constructor = resolve(nameCache.lookUp(cls, "Constructor", false), "Constructor", args, nullptr);
  if (constructor == nullptr && !args.empty()) {
    throw CallError("class " + cls.name + " has no Constructor for the arguments " + describeArguments(args, nullptr));
  }
  if (constructor != nullptr) {
    callMethod(object.asObject(), *constructor, args);
  }
  return object;
}

}  // namespace dare::host
