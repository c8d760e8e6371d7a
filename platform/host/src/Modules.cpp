// Loading module files, and the runtime state that tests set and reset.
#include "ElfFile.h"
#include "Runtime.h"

#include <dlfcn.h>

namespace dare::host {
namespace runtime {
namespace {

constexpr double kDefaultHostVersion = 2019.0;

struct ModuleState {
  std::vector<std::unique_ptr<Module>> loaded;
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

const Module& LoadModule(const std::string& file) {
  auto module = std::make_unique<Module>();
  module->file = file;
  {
    // Checked and read before the dynamic loader sees it; the bytes go before its code runs.
    const runtime::ElfFile elf(file);
    elf.checkImage();
    module->info = runtime::readInfo(elf);
  }
  // A name without a folder would send dlopen searching the library path for another file.
  const std::string path = file.find('/') == std::string::npos ? "./" + file : file;
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    throw ModuleError(file + ": cannot be loaded: " + dlerror());
  }
  auto* main = reinterpret_cast<DAREPluginMainFunction*>(dlsym(handle, "DAREPluginMain"));
  if (main == nullptr) {
    dlclose(handle);
    throw ModuleError(file + ": has no DAREPluginMain");
  }
  runtime::ModuleState& s = runtime::state();
  Module& loaded = *s.loaded.emplace_back(std::move(module));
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
  for (const auto& m : runtime::state().loaded) {
    modules.push_back(m.get());
  }
  return modules;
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
