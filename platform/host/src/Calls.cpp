// Calls by declaration: the declaration that the arguments fit best, its arguments in their
// declared forms, the routine called through its invoker inside a pool and an exception frame,
// and the result as a value that owns it.
#include "Runtime.h"

#include <common/Hash.h>

#include <array>
#include <bit>
#include <memory>

namespace dare::host {
namespace runtime {
namespace {

Slot slotOfResult(const ResultSlot& result, const Type& type) {
  Slot slot{};
  switch (type.kind) {
    case Type::Kind::Integer:
      slot.integer = static_cast<RBInteger>(result.signedWord);
      break;
    case Type::Kind::Boolean:
      slot.boolean = static_cast<RBBoolean>(result.word);
      break;
    case Type::Kind::UInt64:
      slot.uint64 = result.uint64;
      break;
    case Type::Kind::Double:
      slot.real = result.real;
      break;
    case Type::Kind::String:
    case Type::Kind::Object:
      slot.pointer = result.pointer;
      break;
  }
  return slot;
}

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
std::optional<int> callCost(const Method& method, const std::vector<Value>& args, const Value* assigned) {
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

std::string describeArguments(const std::vector<Value>& args, const Value* assigned) {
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
std::optional<std::string> rangeRefusal(const Method& method, const std::vector<Value>& args) {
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

struct Declared {
  const Method* method;
  const Class* owner;
};
using DeclaredList = std::vector<Declared>;

// What a name means to calls on a class: the property of that name in the class or a class
// above it (for instance names: reads and assignments try it first), and every declaration of
// the name in the class and the classes above it, the closest class first.
struct Named {
  const Property* property = nullptr;
  const Class* propertyOwner = nullptr;
  DeclaredList methods;
};

// What calls have looked up, by the class and the name as the caller spelled it, so that a
// repeated call skips comparing the name with every property and declaration of the chain
// ignoring case. Every call looks here, so it is open addressing over a power of two of slots,
// with no division.
class NameCache {
 public:
  const Named& lookUp(const Class& cls, std::string_view name, bool shared) {
    const size_t hash = hashOf(cls, name, shared);
    size_t index = home(hash);
    for (; slots_[index] != nullptr; index = (index + 1) & (slots_.size() - 1)) {
      const Entry& e = *slots_[index];
      if (e.hash == hash && e.cls == &cls && e.shared == shared && e.name == name) {
        return e.named;
      }
    }
    return add(cls, name, shared, hash, index);
  }

  void clear() {
    slots_.clear();
    slots_.resize(kFirstSlots);
    count_ = 0;
  }

 private:
  struct Entry {
    const Class* cls;
    bool shared;
    std::string name;
    size_t hash;
    Named named;
  };
  static constexpr size_t kFirstSlots = 64;

  static size_t hashOf(const Class& cls, std::string_view name, bool shared) {
    return common::HashBytes(reinterpret_cast<uintptr_t>(&cls) ^ shared, name);
  }

  size_t home(size_t hash) const { return common::HashSlot(hash, unsigned(std::countr_zero(slots_.size()))); }

  static Named meaningOf(const Class& cls, std::string_view name, bool shared) {
    Named named;
    if (!shared) {
      named.property = findProperty(cls, name, &named.propertyOwner);
    }
    for (const Class* c = &cls; c != nullptr; c = c->superclass) {
      for (const Method& m : shared ? c->sharedMethods : c->methods) {
        if (sameName(m.declaration.name, name)) {
          named.methods.push_back({&m, c});
        }
      }
    }
    return named;
  }

  // Out of line, so that a call that finds its name sets up no more than the search needs.
  [[gnu::noinline]] const Named& add(const Class& cls, std::string_view name, bool shared, size_t hash, size_t index) {
    auto entry = std::make_unique<Entry>(Entry{&cls, shared, std::string(name), hash, meaningOf(cls, name, shared)});
    const Named& named = entry->named;
    slots_[index] = std::move(entry);
    if (++count_ * 2 > slots_.size()) {
      grow();
    }
    return named;
  }

  void grow() {
    std::vector<std::unique_ptr<Entry>> old(slots_.size() * 2);
    old.swap(slots_);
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
  size_t count_ = 0;
};

NameCache& nameCache() {
  static NameCache cache;
  return cache;
}

const Named& named(const Class& cls, std::string_view name, bool shared) {
  return nameCache().lookUp(cls, name, shared);
}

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
                     const std::vector<Value>& args, const Value* assigned) {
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
  }

  void add(const Slot& slot) { slots_[count_++] = slot; }

  void add(const Value& value, const Type& type) {
    if (needsBlock(value, type)) {
      temporaries_.push_back(blockOfText(value));
      add(slotFor(temporaries_.back(), type));
    } else {
      add(slotFor(value, type));
    }
  }

  void addParameters(const Method& method, const std::vector<Value>& args) {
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
  std::vector<Value> temporaries_;
};

// Inline, as runModuleCode is, so that the routine runs as few frames below the host program's
// call as can be.
[[gnu::always_inline]] inline Value invoke(const Routine& routine, ArgumentList& arguments,
                                           const std::optional<Type>& resultType) {
  ResultSlot result{};
  REALobjectStruct* raised =
      runModuleCode([&] { routine.invoke(routine, arguments.slots(), &result); });
  Value value = resultType ? valueOf(slotOfResult(result, *resultType), *resultType, true) : Value();
  if (raised != nullptr) {
    throw HostException(Value::AdoptObject(raised));
  }
  return value;
}

const Class& requireClass(std::string_view name) {
  const Class* cls = FindClass(name);
  if (cls == nullptr) {
    throw CallError("no class named " + std::string(name));
  }
  return *cls;
}

// The receiver of an instance call: a NilObjectException for Nil.
REALobjectStruct* requireReceiver(const Value& object, const char* action, std::string_view name) {
  if (object.isNil()) {
    throw nilObjectException(std::string(action) + " " + std::string(name));
  }
  if (object.kind() != Value::Kind::Object) {
    throw CallError(std::string(action) + " " + std::string(name) + " on " + DescribeValue(object) +
                    ", which is not an object");
  }
  return object.asObject();
}

[[gnu::always_inline]] inline Value callMethod(const Value& receiver, const Method& method,
                                               const std::vector<Value>& args) {
  Value kept = receiver;  // alive through the call, whatever becomes of the caller's variables
  ArgumentList list;
  list.add(Slot{.pointer = kept.asObject()});
  list.addParameters(method, args);
  return invoke(*method.routine, list, method.declaration.result);
}

}  // namespace

void forgetNameCache() { nameCache().clear(); }

}  // namespace runtime

using namespace runtime;

Value CallShared(std::string_view className, std::string_view method, const std::vector<Value>& args) {
  const Class& cls = requireClass(className);
  const Method* chosen = choose(cls, method, named(cls, method, true).methods, args, nullptr);
  if (chosen == nullptr) {
    throw CallError("class " + cls.name + " has no shared method " + std::string(method));
  }
  ArgumentList list;
  list.addParameters(*chosen, args);
  return invoke(*chosen->routine, list, chosen->declaration.result);
}

Value CallMethod(const Value& object, std::string_view method, const std::vector<Value>& args) {
  const Class& cls = ClassOf(requireReceiver(object, "calling", method));
  const Method* chosen = choose(cls, method, named(cls, method, false).methods, args, nullptr);
  if (chosen == nullptr) {
    throw CallError("class " + cls.name + " has no method " + std::string(method));
  }
  return callMethod(object, *chosen, args);
}

Value GetProperty(const Value& object, std::string_view name) {
  REALobjectStruct* receiver = requireReceiver(object, "reading", name);
  const Class& cls = ClassOf(receiver);
  const Named& meaning = named(cls, name, false);
  if (const Property* property = meaning.property) {
    const Class* owner = meaning.propertyOwner;
    if (property->standardGetter) {
      return readField(receiver, *owner, *property);
    }
    if (property->getter == nullptr) {
      throw CallError("property " + owner->name + "." + property->name + " cannot be read");
    }
    Value kept = object;
    ArgumentList list;
    list.add(Slot{.pointer = receiver});
    list.add(Slot{.integer = property->param});
    return invoke(*property->getter, list, property->type);
  }
  const Method* chosen = choose(cls, name, meaning.methods, {}, nullptr);
  if (chosen == nullptr) {
    throw CallError("class " + cls.name + " has no property or method " + std::string(name));
  }
  if (!chosen->declaration.result) {
    throw CallError(cls.name + "." + chosen->declaration.name + " has no result to read");
  }
  return callMethod(object, *chosen, {});
}

void SetProperty(const Value& object, std::string_view name, const Value& value, const std::vector<Value>& args) {
  REALobjectStruct* receiver = requireReceiver(object, "assigning", name);
  const Class& cls = ClassOf(receiver);
  const Named& meaning = named(cls, name, false);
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
    Value kept = object;
    ArgumentList list;
    list.add(Slot{.pointer = receiver});
    list.add(Slot{.integer = property->param});
    list.add(assigned, property->type);
    invoke(*property->setter, list, std::nullopt);
    return;
  }
  const Method* chosen = choose(cls, name, meaning.methods, args, &value);
  if (chosen == nullptr) {
    throw CallError("class " + cls.name + " has no property or assignable method " + std::string(name));
  }
  Value kept = object;
  ArgumentList list;
  list.add(Slot{.pointer = receiver});
  list.addParameters(*chosen, args);
  list.add(value, *chosen->declaration.result);
  invoke(*chosen->setter, list, std::nullopt);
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
  const Method* constructor = choose(cls, "Constructor", named(cls, "Constructor", false).methods, args, nullptr);
  if (constructor == nullptr && !args.empty()) {
    throw CallError("class " + cls.name + " has no Constructor for the arguments " + describeArguments(args, nullptr));
  }
  if (constructor != nullptr) {
    callMethod(object, *constructor, args);
  }
  return object;
}

}  // namespace dare::host
