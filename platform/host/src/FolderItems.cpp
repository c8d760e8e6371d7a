// Folder items: host objects that name a location in the file system by its absolute path,
// whether or not something exists there.
#include "Runtime.h"

#include <cstdlib>
#include <unistd.h>

namespace dare::host {
namespace runtime {
namespace {

std::string absolutePath(std::string_view path) {
  if (!path.empty() && path.front() == '/') {
    return std::string(path);
  }
  std::string folder;
  if (char* cwd = getcwd(nullptr, 0)) {
    folder = cwd;
    std::free(cwd);
  }
  if (path.empty()) {
    return folder;
  }
  if (folder.empty() || folder.back() != '/') {
    folder += '/';
  }
  return folder + std::string(path);
}

}  // namespace

void destroyFolderItem(REALobjectStruct* object) {
  auto* item = static_cast<REALfolderItemStruct*>(object);
  std::free(item->path);
  item->path = nullptr;
}

// The host does not place folder items as file-system references yet: both answer false.
RBBoolean fsRefFromFolderItem(REALfolderItemStruct* /*item*/, void* /*fsRef*/, void* /*name*/) { return false; }
RBBoolean fsSpecFromFolderItem(void* /*fsSpec*/, REALfolderItemStruct* /*item*/) { return false; }

}  // namespace runtime

Value NewFolderItem(std::string_view path) {
  Value item = Value::AdoptObject(runtime::createObject(runtime::builtInClass("FolderItem")));
  if (!item.isNil()) {
    static_cast<REALfolderItemStruct*>(item.asObject())->path = strdup(runtime::absolutePath(path).c_str());
  }
  return item;
}

std::string_view FolderItemPath(const Value& item) {
  if (item.kind() != Value::Kind::Object || !IsA(item.asObject(), "FolderItem")) {
    return {};
  }
  const char* path = static_cast<REALfolderItemStruct*>(item.asObject())->path;
  return path == nullptr ? std::string_view() : std::string_view(path);
}

}  // namespace dare::host
