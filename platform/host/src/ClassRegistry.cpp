// The class registry: checks each class record, parses its declarations, builds the call
// interfaces of its routines and places its instance data after that of its superclass.
#include "Runtime.h"

#include <algorithm>
#include <limits>
#include <unordered_map>

namespace dare::host {
namespace runtime {

// Turns the class records handed over by the host and by modules into linked Class objects that
// can be looked up by name. registerRecord drives it: makeClass validates a record and builds the
// whole class, throwing a Refusal at the first problem, and nothing is added to the registry
// unless the build succeeds. The three containers share these objects: storage owns them, while
// order and byName hold plain pointers. A superclass has to be registered before its subclasses,
// because its layout and address are needed to build them. registry() registers the host's own
// classes on first use, and resetRegistry cuts everything back to them.
struct Registry {
  // Every class registered, the host's own first; a reset frees the others only when no object
  // is alive that could refer to one.
  std::vector<std::unique_ptr<Class>> storage;
  // The classes currently registered, in registration order, so a superclass comes before its
  // subclasses. After a reset with live objects this is shorter than storage.
  std::vector<const Class*> order;
  std::unordered_map<std::string, const Class*, NameHash, NameEqual> byName;
  size_t builtInCount = 0;
};

namespace {

// The largest signed value leaves a remainder of 7 when divided by 8, so kLargestObject plus the 7
// added for rounding in makeClass is exactly that value and cannot overflow.
constexpr RBInteger kDataAlignment = 8;
// The largest object: the last aligned offset, so that a subclass's data can always be placed
// after it and no sum of an offset and a size in the registry overflows.
constexpr RBInteger kLargestObject = std::numeric_limits<RBInteger>::max() / kDataAlignment * kDataAlignment;
const char* const kHostLabel = "the host";

// Thrown from any depth of the checks below and caught in registerRecord, which puts the module
// and class name in front of the text. The checks therefore name only the entry at fault.
struct Refusal {
  std::string why;
};

[[noreturn]] void refuse(std::string why) { throw Refusal{std::move(why)}; }

// Parsing alone is not enough, since "Foo as Integer" is a valid declaration. Its parsed name
// "Foo" differs from the whole text, so it is rejected, as is a name with spaces around it.
bool isIdentifier(std::string_view text) {
  try {
    return ParseDeclaration(text).name == text;
  } catch (const DeclarationError&) {
    return false;
  }
}

std::string quoted(std::string_view text) {
  std::string quoted(1, '"');
  return quoted.append(text).append(1, '"');
}

// The parameter types of a routine: the object first for an instance routine.
std::vector<ffi_type*> argumentTypes(bool instance, const std::vector<Parameter>& parameters) {
  std::vector<ffi_type*> types;
  if (instance) {
    types.push_back(&ffi_type_pointer);
  }
  for (const Parameter& p : parameters) {
    types.push_back(p.byRef ? &ffi_type_pointer : ffiType(p.type));
  }
  return types;
}

std::shared_ptr<const Routine> routineOrRefuse(REALproc function, std::vector<ffi_type*> arguments,
                                               const std::optional<Type>& result, const std::string& entry) {
  auto routine = makeRoutine(function, std::move(arguments), result);
  if (routine == nullptr) {
    refuse(entry + ": libffi cannot call its routine");
  }
  return routine;
}

// Must pass before the table is indexed. A count of zero is accepted with or without a table; the
// entries themselves are checked later, one by one.
template <class Entry>
void checkTable(const Entry* table, RBInteger count, const char* what) {
  if (count < 0) {
    refuse(std::string(what) + " count " + std::to_string(count) + " is negative");
  }
  if (count > 0 && table == nullptr) {
    refuse(std::string("the ") + what + " table is null but its count is " + std::to_string(count));
  }
}

void checkUnsupported(RBInteger count, const char* what) {
  if (count != 0) {
    refuse(std::string("it declares ") + what + ", which this host does not support");
  }
}

Property makeProperty(const REALproperty& entry, size_t index, RBInteger dataSize) {
  std::string label = "property " + std::to_string(index + 1);
  if (entry.name == nullptr) {
    refuse(label + " has no name");
  }
  label += " ";
  label += quoted(entry.name);
  if (!isIdentifier(entry.name)) {
    refuse(label + ": the name is not a valid identifier");
  }
  if (entry.type == nullptr) {
    refuse(label + " has no type");
  }
  Property property;
  property.name = entry.name;
  property.typeText = entry.type;
  try {
    property.type = parseType(entry.type);
  } catch (const DeclarationError& error) {
    refuse(label + " type " + quoted(entry.type) + ": " + error.what());
  }
  property.flags = entry.flags;
  property.param = entry.param;
  property.standardGetter = entry.getter == REALstandardGetter;
  property.standardSetter = entry.setter == REALstandardSetter;
  if (property.standardGetter || property.standardSetter) {
    auto size = static_cast<RBInteger>(fieldSize(property.type));
    if (entry.param < 0 || size > dataSize || entry.param > dataSize - size) {
      refuse(label + ": its field (" + std::to_string(size) + " bytes at " + std::to_string(entry.param) +
             ") lies outside the instance data (" + std::to_string(dataSize) + " bytes)");
    }
  }
  if (entry.getter != nullptr && !property.standardGetter) {
    property.getter = routineOrRefuse(entry.getter, {&ffi_type_pointer, ffiType(Type{})}, property.type, label);
  }
  if (entry.setter != nullptr && !property.standardSetter) {
    property.setter = routineOrRefuse(entry.setter, {&ffi_type_pointer, ffiType(Type{}), ffiType(property.type)},
                                      std::nullopt, label);
  }
  return property;
}

Method makeMethod(const REALmethodDefinition& entry, size_t index, bool shared) {
  std::string label = std::string(shared ? "shared method " : "method ") + std::to_string(index + 1);
  if (entry.declaration == nullptr) {
    refuse(label + " has no declaration");
  }
  label += " ";
  label += quoted(entry.declaration);
  Method method;
  method.text = entry.declaration;
  method.shared = shared;
  method.flags = entry.mFlags;
  try {
    method.declaration = ParseDeclaration(entry.declaration);
  } catch (const DeclarationError& error) {
    refuse(label + ": " + error.what());
  }
  const Declaration& d = method.declaration;
  if (entry.function == nullptr) {
    refuse(label + " has no routine");
  }
  if (SameName(d.name, "Constructor") && (shared || d.result)) {
    refuse(label + ": a Constructor is an instance method without a result");
  }
  method.routine = routineOrRefuse(entry.function, argumentTypes(!shared, d.parameters),
                                   d.result, label);
  if (entry.setterFunction != nullptr) {
    if (!d.result) {
      refuse(label + " has a setter routine but no result type");
    }
    std::vector<ffi_type*> setterArguments = argumentTypes(!shared, d.parameters);
    setterArguments.push_back(ffiType(*d.result));
    method.setter = routineOrRefuse(entry.setterFunction, std::move(setterArguments), std::nullopt, label);
  }
  return method;
}

// Parameter names and the result type are left out, so "f(a as Integer)" and "f(b as Integer) as
// String" count as the same. A byref parameter differs from a plain one of the same type.
bool sameParameters(const Declaration& a, const Declaration& b) {
  if (a.parameters.size() != b.parameters.size()) {
    return false;
  }
  for (size_t i = 0; i < a.parameters.size(); ++i) {
    if (a.parameters[i].byRef != b.parameters[i].byRef || !(a.parameters[i].type == b.parameters[i].type)) {
      return false;
    }
  }
  return true;
}

bool holdsReference(const Property& property) {
  return property.type.kind == Type::Kind::String || property.type.kind == Type::Kind::Object;
}

// The standard accessors keep a reference in a String or Object field and give it back when
// they overwrite it and when the object goes, so such a field shares its bytes with no other
// field they manage (plain values may overlap each other, as in a union). Sorted by offset,
// a field overlaps an earlier one exactly when it begins before the furthest end so far, and
// the first such pair found involves a reference whenever any overlapping pair does.
void checkReferenceFields(const std::vector<Property>& properties) {
  std::vector<size_t> fields;
  for (size_t i = 0; i < properties.size(); ++i) {
    if (properties[i].standardGetter || properties[i].standardSetter) {
      fields.push_back(i);
    }
  }
  std::sort(fields.begin(), fields.end(),
            [&](size_t a, size_t b) { return properties[a].param < properties[b].param; });
  const auto size = [](const Property& p) { return static_cast<RBInteger>(fieldSize(p.type)); };
  const Property* furthest = nullptr;
  for (size_t index : fields) {
    const Property& field = properties[index];
    if (furthest != nullptr && field.param < furthest->param + size(*furthest) &&
        (holdsReference(field) || holdsReference(*furthest))) {
      const Property& reference = holdsReference(field) ? field : *furthest;
      const Property& other = &reference == &field ? *furthest : field;
      refuse("property " + std::to_string(&reference - properties.data() + 1) + " " + quoted(reference.name) +
             ": its field (" + std::to_string(size(reference)) + " bytes at " + std::to_string(reference.param) +
             ") holds a reference and shares bytes with the field of property " +
             std::to_string(&other - properties.data() + 1) + " " + quoted(other.name));
    }
    if (furthest == nullptr || field.param + size(field) > furthest->param + size(*furthest)) {
      furthest = &field;
    }
  }
}

std::vector<Method> makeMethods(const REALmethodDefinition* table, RBInteger count, bool shared) {
  std::vector<Method> methods;
  for (RBInteger i = 0; i < count; ++i) {
    Method method = makeMethod(table[i], static_cast<size_t>(i), shared);
    for (size_t j = 0; j < methods.size(); ++j) {
      if (SameName(methods[j].declaration.name, method.declaration.name) &&
          sameParameters(methods[j].declaration, method.declaration)) {
        refuse(std::string(shared ? "shared method " : "method ") + std::to_string(i + 1) + " " + quoted(method.text) +
               " has the same parameters as " + (shared ? "shared method " : "method ") + std::to_string(j + 1) + " " +
               quoted(methods[j].text));
      }
    }
    methods.push_back(std::move(method));
  }
  return methods;
}

std::unique_ptr<Class> makeClass(const Registry& registry, const REALclassDefinition& record, const std::string& module) {
  if (record.version != kCurrentREALControlVersion) {
    refuse("record version " + std::to_string(record.version) + " (this host reads version " +
           std::to_string(kCurrentREALControlVersion) + ")");
  }
  if (record.name == nullptr) {
    refuse("the record has no class name");
  }
  if (!isIdentifier(record.name)) {
    refuse("the class name is not a valid identifier");
  }
  if (record.dataSize < 0) {
    refuse("instance data size " + std::to_string(record.dataSize) + " is negative");
  }
  checkTable(record.properties, record.propertyCount, "property");
  checkTable(record.methods, record.methodCount, "method");
  checkTable(record.sharedMethods, record.sharedMethodCount, "shared method");
  checkUnsupported(record.eventCount, "events");
  checkUnsupported(record.eventInstanceCount, "event instances");
  checkUnsupported(record.bindingCount, "bindings");
  checkUnsupported(record.constantCount, "constants");
  checkUnsupported(record.sharedPropertyCount, "shared properties");
  checkUnsupported(record.delegateCount, "delegates");
  checkUnsupported(record.sharedEventCount, "shared events");

  auto cls = std::make_unique<Class>();
  cls->name = record.name;
  cls->module = module;
  if (record.superName != nullptr) {
    auto found = registry.byName.find(std::string_view(record.superName));
    if (found == registry.byName.end()) {
      refuse("superclass " + std::string(record.superName) + " is not registered");
    }
    cls->superclass = found->second;
  }
  // A registered class ends at kLargestObject at most, so the rounding stays within it.
  RBInteger end = cls->superclass == nullptr ? static_cast<RBInteger>(sizeof(REALobjectStruct))
                                             : cls->superclass->dataOffset + cls->superclass->dataSize;
  cls->dataOffset = (end + (kDataAlignment - 1)) / kDataAlignment * kDataAlignment;
  if (record.dataSize > kLargestObject - cls->dataOffset) {
    refuse("instance data size " + std::to_string(record.dataSize) + " at offset " + std::to_string(cls->dataOffset) +
           " ends past the largest object (" + std::to_string(kLargestObject) + " bytes)");
  }
  cls->dataSize = record.dataSize;
  cls->constructor = record.constructor;
  cls->destructor = record.destructor;
  for (RBInteger i = 0; i < record.propertyCount; ++i) {
    Property property = makeProperty(record.properties[i], static_cast<size_t>(i), record.dataSize);
    for (size_t j = 0; j < cls->properties.size(); ++j) {
      if (SameName(cls->properties[j].name, property.name)) {
        refuse("property " + std::to_string(i + 1) + " " + quoted(property.name) + " has the name of property " +
               std::to_string(j + 1));
      }
    }
    cls->properties.push_back(std::move(property));
  }
  checkReferenceFields(cls->properties);
  for (const Property& property : cls->properties) {
    if (property.standardSetter && holdsReference(property)) {
      cls->referenceFields.push_back(&property);
    }
  }
  cls->methods = makeMethods(record.methods, record.methodCount, false);
  cls->sharedMethods = makeMethods(record.sharedMethods, record.sharedMethodCount, true);
  return cls;
}

std::string label(const Module* module) { return module == nullptr ? kHostLabel : module->file; }

}  // namespace

// Returns nothing on success and the refusal text otherwise. The same text is also reported and,
// for a module, kept in its refusals. A null module stands for the host itself.
std::optional<std::string> registerRecord(Registry& registry, REALclassDefinition* record, Module* module) {
  std::string refusal;
  if (record == nullptr) {
    refusal = "a null class record refused";
  } else {
    std::string name = record->name == nullptr ? "(unnamed)" : record->name;
    auto existing = registry.byName.find(std::string_view(name));
    if (existing != registry.byName.end()) {
      refusal = "class " + name + " from " + label(module) + " is already registered by " + existing->second->module;
    } else {
      try {
        std::unique_ptr<Class> cls = makeClass(registry, *record, label(module));
        // Tells the record's owner where its instance data begins. It is written only once the
        // class has been accepted.
        record->forSystemUse = cls->dataOffset;
        registry.byName.emplace(cls->name, cls.get());
        registry.order.push_back(cls.get());
        // Ownership moves last, because cls is still needed for the two lines above. The Class
        // stays at the same heap address, so the pointers in order and byName remain valid when
        // storage grows.
        registry.storage.push_back(std::move(cls));
        if (module != nullptr) {
          module->classes.push_back(name);
        }
        return std::nullopt;
      } catch (const Refusal& r) {
        refusal = (module == nullptr ? "" : module->file + ": ") + "class " + name + " refused: " + r.why;
      }
    }
  }
  if (module != nullptr) {
    module->refusals.push_back(refusal);
  }
  report(refusal);
  return refusal;
}

// Built on the first call. The new registry is passed to registerBuiltInClasses directly, since
// calling registry() during this initialisation would enter it again.
Registry& registry() {
  static Registry* instance = [] {
    auto* created = new Registry;  // lives as long as the process
    registerBuiltInClasses(*created);
    // This one count cuts both order and storage on a reset, which works because each successful
    // registration appends to both and the host's classes come first.
    created->builtInCount = created->order.size();
    for (const std::unique_ptr<Class>& cls : created->storage) {
      cls->hostOwn = true;
    }
    return created;
  }();
  return *instance;
}

// The name must be that of a registered class: the lookup result is used without a test. FindClass
// is the one to use when the class may be absent.
const Class& builtInClass(std::string_view name) { return *registry().byName.find(name)->second; }

// Drops the returned text; a refusal still reaches the report and the loading module's list.
void registerClassEntry(REALclassDefinition* record) { RegisterClass(record); }

const Property* findProperty(const Class& cls, std::string_view name, const Class** owner) {
  for (const Class* c = &cls; c != nullptr; c = c->superclass) {
    for (const Property& property : c->properties) {
      if (SameName(property.name, name)) {
        *owner = c;
        return &property;
      }
    }
  }
  return nullptr;
}

// Returns false, changing nothing, for a null object or name, an unknown property, one that is not
// a String, or one without a setter. A custom setter's own outcome is not known here, so calling
// it counts as success.
RBBoolean setStringProperty(REALobjectStruct* object, const char* propertyName, REALstringStruct* value) {
  if (object == nullptr || propertyName == nullptr) {
    return false;
  }
  const Class* owner = nullptr;
  const Property* property = findProperty(ClassOf(object), propertyName, &owner);
  if (property == nullptr || property->type.kind != Type::Kind::String) {
    return false;
  }
  if (property->standardSetter) {
    writeField(object, *owner, *property, Value::String(value));
    return true;
  }
  if (property->setter == nullptr) {
    return false;
  }
  // Lives until the return, so objects autoreleased by the setter are let go with this call.
  AutoreleasePool pool;
  reinterpret_cast<void (*)(REALobjectStruct*, RBInteger, REALstringStruct*)>(property->setter->function)(
      object, property->param, value);
  return true;
}

void resetRegistry() {
  Registry& r = registry();
  forgetNameCache();
  r.order.resize(r.builtInCount);
  // With 5 host classes, 3 from modules and one live object, order shrinks to 5 while storage
  // keeps 8. The 3 can no longer be found by name, and the next reset without live objects frees
  // them.
  if (liveObjects.get() == 0) {
    r.storage.resize(r.builtInCount);
  }
  // Rebuilt from the shortened order, so the names of module classes become free to register
  // again.
  r.byName.clear();
  for (const Class* cls : r.order) {
    r.byName.emplace(cls->name, cls);
  }
}

}  // namespace runtime

// The class is credited to the module being loaded at the time of the call, so its name or refusal
// ends up in that module's lists.
std::optional<std::string> RegisterClass(REALclassDefinition* record) {
  return runtime::registerRecord(runtime::registry(), record, runtime::loadingModule());
}

const Class* FindClass(std::string_view name) {
  auto& byName = runtime::registry().byName;
  auto found = byName.find(name);
  return found == byName.end() ? nullptr : found->second;
}

// Returns a copy of the list, which later registrations do not change. The classes it points to
// still belong to the registry, and a reset may free those of modules.
std::vector<const Class*> Classes() { return runtime::registry().order; }

}  // namespace dare::host
