// Module files as the host reads and loads them, from bytes of any shape written to a file in a
// scratch folder of the harness's own:
// - the Info reader answers the list or refuses, naming the file;
// - the module check answers or refuses, naming the file; loading a refused file refuses in the
//   same words, maps nothing of it and leaves no descriptor open;
// - a file that passes the check is loaded only when loading runs none of its code and needs no
//   library that is not loaded already; the loader then takes it without faulting and the host
//   refuses it for want of a DAREPluginMain.
//
// What the check guarantees, and so why no more is loaded: everything the dynamic loader reads
// of a file that passed lies within the file and within the segments it maps, readable, and
// every place it writes, every initializer it calls and every resolver it runs lies in the
// file's writable segments or in its code. The check cannot tell sound code or data from damaged
// ones: a file whose structures hold is loaded like any module, and its initializers, indirect
// function resolvers and DAREPluginMain run. A fuzzed file of that kind is checked, never loaded.
//
// The seeds are a few tiny files: shared objects built with -nostdlib (data only; with an Info
// section; with a DAREPluginMain), the 32-bit twin of one, a relocatable object holding an Info
// section, and a script.
#include <DareHost.h>

#include <dlfcn.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "LoadedFiles.h"
#include "Scratch.h"

using namespace dare::host;

namespace {

bool AlreadyLoaded(const std::string& library) {
  if (library.empty()) {
    return false;
  }
  void* handle = dlopen(library.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) {
    return false;
  }
  dlclose(handle);
  return true;
}

// The ModuleError's text that `read` ends with, or nothing.
template <class Read>
std::optional<std::string> Refusal(Read&& read) {
  try {
    read();
  } catch (const ModuleError& error) {
    return std::string(error.what());
  }
  return std::nullopt;
}

bool Names(const std::optional<std::string>& refusal, const std::string& file) {
  return refusal->rfind(file + ": ", 0) == 0 && refusal->size() > file.size() + 2;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Each input goes to the same file, in a folder made for it and removed at exit.
  static const ScratchFolder scratch;
  const std::string file = scratch.write("module.so", std::string_view(reinterpret_cast<const char*>(data), size));
  const int descriptors = OpenDescriptorCount();
  const size_t modules = Modules().size();
  const std::vector<std::string> mapped = MappedFiles();

  if (std::optional<std::string> refusal = Refusal([&file] { ReadModuleInfo(file); })) {
    Check(Names(refusal, file));
  }
  ModuleImage image;
  std::optional<std::string> refusal = Refusal([&file, &image] { image = CheckModuleFile(file); });
  if (refusal) {
    Check(Names(refusal, file));
    Check(Refusal([&file] { LoadModule(file); }) == refusal);
    Check(MappedFiles() == mapped);
  } else if (!image.runsItsCode) {
    bool loaded = true;
    for (const std::string& library : image.neededLibraries) {
      loaded = loaded && AlreadyLoaded(library);
    }
    if (loaded) {
      const std::optional<std::string> loading = Refusal([&file] { LoadModule(file); });
      Check(loading.has_value() && Names(loading, file));
    }
  }
  Check(Modules().size() == modules);
  Check(OpenDescriptorCount() == descriptors);
  return 0;
}
