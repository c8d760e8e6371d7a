// Host objects that wrap a Cocoa object the way the family's classes do: its address in the
// Integer property Handle, kept by the standard accessors.
#include "Runtime.h"

namespace dare::host {

Value WrapCocoaObject(std::string_view className, NSObject* object) {
  const Class* cls = FindClass(className);
  if (cls == nullptr) {
    throw CallError("no class named " + std::string(className));
  }
  const Class* owner = nullptr;
  const Property* handle = runtime::findProperty(*cls, "Handle", &owner);
  if (handle == nullptr || handle->type.kind != Type::Kind::Integer || !handle->standardGetter ||
      !handle->standardSetter) {
    throw CallError("class " + cls->name + " has no Handle property of type Integer with the standard accessors");
  }
  if (object == nullptr) {
    return Value();
  }
  Value wrapper = New(cls->name);
  runtime::writeField(wrapper.asObject(), *owner, *handle, Value::Integer(reinterpret_cast<RBInteger>(object)));
  return wrapper;
}

}  // namespace dare::host
