// Loading module files, and the runtime state that tests set and reset.
#include "ElfFile.h"
#include "Runtime.h"

#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

namespace dare::host {
namespace runtime {
namespace {

constexpr double kDefaultHostVersion = 2019.0;

// Bytes of a module file that the dynamic loader mapped. Loading the same bytes again takes the
// same image, as the loader takes a file it has loaded; an image stays for the life of the process.
struct Image {
  std::string bytes;
  void* handle;
  DAREPluginMainFunction* main;
};

struct LoadedModule {
  std::unique_ptr<Module> module;
  void* handle;
};

struct ModuleState {
  std::vector<Image> images;
  std::vector<LoadedModule> loaded;
  Module* loading = nullptr;
  double version = kDefaultHostVersion;
  RBInteger declaredVersion = 0;
};

ModuleState& state() {
  static auto* instance = new ModuleState;  // lives as long as the process
  return *instance;
}

}  // namespace

Module* loadingModule() { return state().loading; }

void declarePluginVersion(RBInteger version) {
  state().declaredVersion = version;
  if (Module* module = state().loading) {
    module->pluginVersion = version;
  }
}

double hostVersion() { return state().version; }

void resetModules() {
  ModuleState& s = state();
  s.loaded.clear();
  s.version = kDefaultHostVersion;
  s.declaredVersion = 0;
}

}  // namespace runtime

namespace {

[[noreturn]] void failToMap(const std::string& file, const char* call) {
  throw ModuleError(file + ": cannot be loaded: " + call + ": " + std::strerror(errno));
}

// Maps the checked bytes from a sealed copy of their own, so that the loader maps what was
// checked whatever happens to the file meanwhile (a copy put in its place by rename, or writes
// into it). Answers the loader's handle.
void* mapImage(const runtime::ElfFile& elf) {
  const std::string& file = elf.name();
  const std::string_view bytes = elf.bytes();
  // The copy's name, which only the process's maps show, is as much of the file's as it may hold.
  constexpr size_t kLongestCopyName = 249;
  const std::string copyName = file.substr(file.rfind('/') + 1).substr(0, kLongestCopyName);
  int fd = memfd_create(copyName.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) {
    failToMap(file, "memfd_create");
  }
  struct Closer {
    int& fd;
    ~Closer() { close(fd); }
  } closer{fd};
  for (size_t written = 0; written < bytes.size();) {
    const ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno != EINTR) {
      failToMap(file, "write");
    }
    written += n > 0 ? static_cast<size_t>(n) : 0;
  }
  if (fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    failToMap(file, "fcntl");
  }
  // The loader takes a name it has loaded an object under for that object, and descriptor
  // numbers come back: the copy goes under a number that names nothing loaded.
  std::string name;
  for (;;) {
    name = "/proc/self/fd/" + std::to_string(fd);
    void* named = dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (named == nullptr) {
      break;
    }
    dlclose(named);
    const int next = fcntl(fd, F_DUPFD_CLOEXEC, fd + 1);
    if (next < 0) {
      failToMap(file, "fcntl");
    }
    close(fd);
    fd = next;
  }
  void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // The loader names the copy; the message names the file.
    std::string error = dlerror();
    for (size_t at = 0; (at = error.find(name, at)) != std::string::npos; at += file.size()) {
      error.replace(at, name.size(), file);
    }
    throw ModuleError(file + ": cannot be loaded: " + error);
  }
  return handle;
}

// The image of the checked bytes: the one already loaded from the same bytes, or one mapped now.
const runtime::Image& imageOf(const runtime::ElfFile& elf) {
  runtime::ModuleState& s = runtime::state();
  for (const runtime::Image& image : s.images) {
    if (image.bytes == elf.bytes()) {
      return image;
    }
  }
  void* handle = mapImage(elf);
  auto* main = reinterpret_cast<DAREPluginMainFunction*>(dlsym(handle, "DAREPluginMain"));
  if (main == nullptr) {
    dlclose(handle);
    elf.fail("has no DAREPluginMain");
  }
  return s.images.emplace_back(runtime::Image{std::string(elf.bytes()), handle, main});
}

}  // namespace

const Module& LoadModule(const std::string& file) {
  auto module = std::make_unique<Module>();
  module->file = file;
  void* handle = nullptr;
  DAREPluginMainFunction* main = nullptr;
  {
    // Read and checked before the dynamic loader sees any of it, which then maps these very
    // bytes, never the file again; the buffer goes before its code runs.
    const runtime::ElfFile elf(file);
    const runtime::CheckedImage checked = elf.checkImage();
    module->info = runtime::readInfo(elf);
    // A file without one whose loading would run its code is refused before it is mapped.
    if (!checked.definesPluginMain && checked.image.runsItsCode) {
      elf.fail("has no DAREPluginMain");
    }
    const runtime::Image& image = imageOf(elf);
    handle = image.handle;
    main = image.main;
  }
  runtime::ModuleState& s = runtime::state();
  Module& loaded = *s.loaded.emplace_back(runtime::LoadedModule{std::move(module), handle}).module;
  // The module stays loaded for the life of the process: its classes and routines are in use.
  struct Loading {
    runtime::ModuleState& s;
    explicit Loading(runtime::ModuleState& state, Module& module) : s(state) { s.loading = &module; }
    ~Loading() { s.loading = nullptr; }
  } loading(s, loaded);
  if (REALobjectStruct* raised = runtime::runModuleCode([main] { main(Resolver()); })) {
    runtime::reportUntaken(raised);
  }
  return loaded;
}

std::vector<const Module*> Modules() {
  std::vector<const Module*> modules;
  for (const runtime::LoadedModule& loaded : runtime::state().loaded) {
    modules.push_back(loaded.module.get());
  }
  return modules;
}

const Module* ModuleHolding(const void* address) {
  Dl_info info{};
  link_map* holder = nullptr;
  if (dladdr1(address, &info, reinterpret_cast<void**>(&holder), RTLD_DL_LINKMAP) == 0) {
    return nullptr;
  }
  for (const runtime::LoadedModule& loaded : runtime::state().loaded) {
    link_map* map = nullptr;
    if (dlinfo(loaded.handle, RTLD_DI_LINKMAP, &map) == 0 && map == holder) {
      return loaded.module.get();
    }
  }
  return nullptr;
}

void SetHostVersion(double version) { runtime::state().version = version; }

RBInteger DeclaredPluginVersion() { return runtime::state().declaredVersion; }

void ResetForTests() {
  runtime::resetEntries();
  runtime::resetExceptions();
  runtime::resetRegistry();
  runtime::resetModules();
}

}  // namespace dare::host
