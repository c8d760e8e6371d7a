// A small module for the host's loading tests: it declares its version, reads the host's, and
// registers one class with an Info property list of its own. Built twice under two names, so
// that the second copy finds its class already registered.
#include <DareClassRecords.h>

#include <string>

namespace {

// Set first in DAREPluginMain, because every Entry call goes through it.
REALResolver resolver = nullptr;
double hostVersion = 0;

// Signature must be the type that belongs to the named entry, since the cast accepts any.
template <class Signature>
Signature* Entry(const char* name) {
  return reinterpret_cast<Signature*>(resolver(name));
}

// Needs a non-null name. Passing the size explicitly keeps zeros in it: a two-byte name gives 7 +
// 2 = 9 bytes. The caller receives the new string with its lock.
REALstringStruct* Greet(REALstringStruct* name) {
  std::string text = "hello, " + std::string(name->storage + 1, name->length);
  return Entry<dare_entry::DAREBuildString>("DAREBuildString")(text.data(), static_cast<RBInteger>(text.size()));
}

double HostVersion() { return hostVersion; }

// Writes at byte 24, past the object header, where the instance data starts and the Handle
// property at offset 0 is read.
void Constructor(REALobjectStruct* instance, RBInteger handle) {
  *reinterpret_cast<RBInteger*>(reinterpret_cast<char*>(instance) + 24) = handle;
}

using namespace dare_records;

// A record with no flags anywhere.
const REALproperty properties[] = {StandardProperty("Handle", "Integer", 0, kNoFlags)};
const REALmethodDefinition methods[] = {MethodEntry(Constructor, "Constructor(handle as integer)", nullptr, kNoFlags)};
// Shared methods take no instance, unlike Constructor, and each declaration text must agree with
// its function's parameters and result.
const REALmethodDefinition sharedMethods[] = {
    MethodEntry(Greet, "greet(name as string) as string", nullptr, kNoFlags),
    MethodEntry(HostVersion, "hostVersion as double", nullptr, kNoFlags),
};
REALclassDefinition gadget = ClassRecord({.name = "HostTestGadget",
                                          .dataSize = 16,
                                          .properties = properties,
                                          .methods = methods,
                                          .flags = kNoFlags,
                                          .sharedMethods = sharedMethods});

__attribute__((used, section("__info_plist"))) const char kInfo[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist>\n"
    "<plist version=\"1.0\">\n"
    "<!-- what the host reads of this module -->\n"
    "<dict>\n"
    "  <key>CFBundleName</key>\n"
    "  <string>" TEST_MODULE_NAME "</string>\n"
    "  <key>CFBundleIdentifier</key>\n"
    "  <string>org.dare.tests." TEST_MODULE_NAME "</string>\n"
    "  <key>CFBundleVersion</key>\n"
    "  <string>1.0</string>\n"
    "  <key>NSHumanReadableCopyright</key>\n"
    "  <string>&#169; the host&apos;s tests &amp; &#x263A; &lt;3</string>\n"
    "  <key>Empty</key>\n"
    "  <string/>\n"
    "</dict>\n"
    "</plist>\n";

}  // namespace

// C linkage and default visibility export the plain name, so that the host can look it up in the
// loaded file.
extern "C" __attribute__((visibility("default"))) void DAREPluginMain(REALResolver hostResolver) {
  resolver = hostResolver;
  Entry<dare_entry::RegisterPluginVersion>("RegisterPluginVersion")(9);
  hostVersion = Entry<dare_entry::DAREGetRBVersion>("DAREGetRBVersion")();
  // Registered last, so the version that HostVersion answers is already stored when the class
  // becomes available.
  Entry<dare_entry::PluginRegisterClass>("PluginRegisterClass")(&gadget);
}
