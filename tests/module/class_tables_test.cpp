// Both class records, as the module's code fills them, written out row by row and compared with
// the fixture that holds what host code relies on. Routines are named by the symbols of this
// program's own symbol table, so that the fixture says which routine each row runs.
#include "module/NSFileHandleQVX.h"
#include "module/NSPipeQVX.h"

#include <gtest/gtest.h>

#include <cxxabi.h>
#include <link.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// The functions of this program by the address they run at, named as declared (without their
// parameter list), from the ELF symbol table of the program's file.
class FunctionNames {
 public:
  FunctionNames() {
    // The whole file is read because the loader doesn't map the full symbol table into memory.
    // Everything below points into this copy, and the names are copied into names_, so the image
    // may go when the constructor ends.
    std::ifstream file("/proc/self/exe", std::ios::binary);
    const std::string image((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const auto* header = reinterpret_cast<const ElfW(Ehdr)*>(image.data());
    const auto* sections = reinterpret_cast<const ElfW(Shdr)*>(image.data() + header->e_shoff);
    // A position-independent program (ET_DYN) stores symbol values relative to where it gets
    // loaded, so the bias turns them into run addresses: bias 0x5000 and value 0x120 give key
    // 0x5120. Other programs store final addresses and need 0.
    const uintptr_t loadBias = header->e_type == ET_DYN ? ProgramLoadBias() : 0;
    for (size_t index = 0; index < header->e_shnum; ++index) {
      // SHT_SYMTAB also lists functions with internal linkage, which the dynamic table leaves out.
      // A stripped program has no such section; names_ then stays empty and lookups answer
      // "(unknown)".
      if (sections[index].sh_type != SHT_SYMTAB) {
        continue;
      }
      // For a symbol table, sh_link is the index of the section that holds its strings.
      const char* strings = image.data() + sections[sections[index].sh_link].sh_offset;
      const auto* symbols = reinterpret_cast<const ElfW(Sym)*>(image.data() + sections[index].sh_offset);
      for (size_t symbol = 0; symbol < sections[index].sh_size / sizeof(ElfW(Sym)); ++symbol) {
        // The type sits in the low four bits of st_info in both ELF classes, so the 32-bit macro
        // serves 64-bit programs too. Undefined symbols are imports without an address here.
        if (ELF32_ST_TYPE(symbols[symbol].st_info) == STT_FUNC && symbols[symbol].st_shndx != SHN_UNDEF) {
          // Where several symbols share one address, the last in the table gives the name.
          names_[loadBias + symbols[symbol].st_value] = Declared(strings + symbols[symbol].st_name);
        }
      }
    }
  }

  // "none" for null, "standard" for the host's standard accessor, else the function's name.
  std::string operator()(const void* address) const {
    if (address == nullptr) {
      return "none";
    }
    if (address == reinterpret_cast<const void*>(REALstandardGetter)) {
      return "standard";
    }
    const auto found = names_.find(reinterpret_cast<uintptr_t>(address));
    return found != names_.end() ? found->second : "(unknown)";
  }
  // Function pointers don't convert to const void* by themselves, so this overload casts and hands
  // over; a null one still gives "none".
  template <class Function>
  std::string operator()(Function* function) const {
    return (*this)(reinterpret_cast<const void*>(function));
  }

 private:
  static uintptr_t ProgramLoadBias() {
    uintptr_t bias = 0;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* found) {
          *static_cast<uintptr_t*>(found) = info->dlpi_addr;
          return 1;  // the program itself comes first
        },
        &bias);
    return bias;
  }

  // The demangled name up to its parameter list: "readDataOfLength(REALobjectStruct*, long)"
  // gives "readDataOfLength".
  static std::string Declared(const char* symbol) {
    // A nonzero status means the symbol is no mangled C++ name, as with main or a C function, and
    // it is then used as it stands. The demangled buffer comes from malloc, hence std::free.
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(symbol, nullptr, nullptr, &status),
                                                          &std::free);
    std::string name = status == 0 ? demangled.get() : symbol;
    int depth = 0;
    // The scan runs from the end because a name can itself hold parentheses. In "(anonymous
    // namespace)::F(int (*)(int))" the depth goes 1, 2, 1, 2, 1, 0 and the cut falls after F. A
    // trailing " const" is dropped along with the list.
    for (size_t at = name.size(); at-- > 0;) {
      depth += name[at] == ')' ? 1 : name[at] == '(' ? -1 : 0;
      if (depth == 0 && name[at] == '(') {
        return name.substr(0, at);
      }
    }
    return name;
  }

  std::map<uintptr_t, std::string> names_;
};

std::string Text(const char* text) { return text != nullptr ? text : "none"; }

// A record as the fixture writes it.
std::vector<std::string> Rows(const REALclassDefinition& record, const FunctionNames& name) {
  std::vector<std::string> rows{
      "class " + Text(record.name) + " | version " + std::to_string(record.version) + " | superclass " +
          Text(record.superName) + " | data size " + std::to_string(record.dataSize) + " | host field " +
          std::to_string(record.forSystemUse) + " | flags " + std::to_string(record.mFlags),
      "constructor " + name(record.constructor) + " | destructor " + name(record.destructor)};

  struct Unused {
    const char* what;
    const void* entries;
    RBInteger count;
  };
  std::string empty = "empty";
  std::string used;
  // A field counts as empty when its pointer is null and its count is zero; either one set moves
  // it to the "used" row. Interfaces are judged by their pointer alone.
  for (const Unused& field : {Unused{"events", record.events, record.eventCount},
                              Unused{"event instances", record.eventInstances, record.eventInstanceCount},
                              Unused{"interfaces", record.interfaces, 0},
                              Unused{"bindings", record.bindings, record.bindingCount},
                              Unused{"constants", record.constants, record.constantCount},
                              Unused{"shared properties", record.sharedProperties, record.sharedPropertyCount},
                              Unused{"delegates", record.delegates, record.delegateCount},
                              Unused{"shared events", record.sharedEvents, record.sharedEventCount},
                              Unused{"attributes", record.attributes, record.attributeCount}}) {
    (field.entries == nullptr && field.count == 0 ? empty : used) += std::string(" | ") + field.what;
  }
  rows.push_back(empty);
  if (!used.empty()) {
    rows.push_back("used" + used);
  }

  for (RBInteger index = 0; index < record.propertyCount; ++index) {
    const REALproperty& property = record.properties[index];
    std::string row = "property " + Text(property.name) + " | type " + Text(property.type) + " | flags " +
                      std::to_string(property.flags) + " | getter " + name(property.getter) + " | setter " +
                      name(property.setter) + " | param " + std::to_string(property.param);
    // Fields that have no column of their own still mark the row, so filling one of them breaks
    // the match with the fixture.
    if (property.group != nullptr || property.editor != nullptr || property.enumCount != 0 ||
        property.enumEntries != nullptr || property.attributeCount != 0 || property.attributes != nullptr) {
      row += " | and more";
    }
    rows.push_back(row);
  }

  // Rows are numbered from 1 within their table, so swapping two methods shows as a difference
  // even if their texts stay the same.
  const auto methodRows = [&](const char* kind, const REALmethodDefinition* methods, RBInteger count) {
    for (RBInteger index = 0; index < count; ++index) {
      const REALmethodDefinition& method = methods[index];
      std::string row = std::string(kind) + " " + std::to_string(index + 1) + " | " + Text(method.declaration) +
                        " | routine " + name(method.function) + " | setter " + name(method.setterFunction) +
                        " | flags " + std::to_string(method.mFlags);
      if (method.attributeCount != 0 || method.attributes != nullptr) {
        row += " | attributes " + std::to_string(method.attributeCount);
      }
      rows.push_back(row);
    }
  };
  methodRows("method", record.methods, record.methodCount);
  methodRows("shared", record.sharedMethods, record.sharedMethodCount);
  return rows;
}

// The fixture's records, one entry per row, without its comments and blank lines.
std::vector<std::string> FixtureRows() {
  std::ifstream fixture(CLASS_TABLES_FIXTURE);
  // An ASSERT can't be used in a function that returns a value. With an unopened file the result
  // is empty, and the test then reports each record row against "(no row)".
  EXPECT_TRUE(fixture.is_open()) << CLASS_TABLES_FIXTURE;
  std::vector<std::string> rows;
  for (std::string line; std::getline(fixture, line);) {
    if (!line.empty() && line[0] != '#') {
      rows.push_back(line);
    }
  }
  return rows;
}

}  // namespace

TEST(ClassTables, BothRecordsHoldEveryRowOfTheFixture) {
  const FunctionNames names;
  std::vector<std::string> rows = Rows(NSFileHandleClass, names);
  const std::vector<std::string> pipeRows = Rows(NSPipeClass, names);
  rows.insert(rows.end(), pipeRows.begin(), pipeRows.end());

  const std::vector<std::string> expected = FixtureRows();
  // Running to the longer of the two lists reports missing and surplus rows alike. The row number
  // counts across both records and skips the fixture's comments and blank lines, so it is not a
  // line number of that file.
  for (size_t index = 0; index < std::max(rows.size(), expected.size()); ++index) {
    const std::string recordRow = index < rows.size() ? rows[index] : "(no row)";
    const std::string fixtureRow = index < expected.size() ? expected[index] : "(no row)";
    EXPECT_EQ(recordRow, fixtureRow) << "row " << index + 1 << " of the records";
  }
}
