// Foundation's dynamic symbol table, read from the file this process loaded it from: what its
// public headers declare is there, the polymorphic classes' vtables and type_info among it, and
// nothing of the library's own namespace.
#include <Foundation/FoundationTesting.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <cxxabi.h>
#include <dlfcn.h>

#include "../module/ModuleFile.h"

namespace {

// The path of the Foundation that this process runs: the file that holds the table of system
// calls, an object of the library's own.
std::string LoadedFoundationPath() {
  Dl_info found{};
  EXPECT_NE(dladdr(&FoundationSystemCallTable(), &found), 0);
  return found.dli_fname;
}

// The names Foundation exports, demangled ("vtable for NSObject", "CFRelease").
std::vector<std::string> FoundationExports() {
  std::vector<std::string> names;
  for (const std::string& symbol : ElfFile(LoadedFoundationPath()).definedDynamicSymbols()) {
    int status = 0;
    const std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status), &std::free);
    names.push_back(status == 0 ? demangled.get() : symbol);
  }
  return names;
}

TEST(FoundationExports, NothingOfTheLibrarysOwnNamespace) {
  std::vector<std::string> own;
  for (const std::string& name : FoundationExports()) {
    if (name.find("foundation::") != std::string::npos) {
      own.push_back(name);
    }
  }
  EXPECT_EQ(own, std::vector<std::string>{});
}

TEST(FoundationExports, WhatItsPublicHeadersDeclare) {
  const std::vector<std::string> exports = FoundationExports();
  for (const char* name :
       {"vtable for NSObject", "typeinfo for NSObject", "vtable for NSException", "typeinfo for NSException",
        "typeinfo for NSFileHandle", "typeinfo for NSMutableData", "NSObject::alloc()", "NSFileHandleError",
        "CFRelease(NSObject*)", "FoundationLiveObjectCount()", "FoundationSystemCallTable()",
        "FoundationSetInterruptCheck(bool (*)())", "ExitToShell()"}) {
    EXPECT_NE(std::find(exports.begin(), exports.end(), name), exports.end()) << name;
  }
}

}  // namespace
