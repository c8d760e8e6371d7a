// Folder items: host objects that name a location in the file system by its absolute path,
// whether or not something exists there.
#include "Runtime.h"

#include <Carbon/Carbon.h>
#include <CoreFoundation/CFString.h>

#include <cstdlib>
#include <iterator>
#include <unistd.h>

namespace dare::host {
namespace runtime {
namespace {

// `path` made absolute against the working folder; nothing when it is relative and the working
// folder is gone.
std::optional<std::string> absolutePath(std::string_view path) {
  if (!path.empty() && path.front() == '/') {
    return std::string(path);
  }
  char* cwd = getcwd(nullptr, 0);
  if (cwd == nullptr) {
    return std::nullopt;
  }
  std::string folder = cwd;
  std::free(cwd);
  if (path.empty()) {
    return folder;
  }
  if (folder.back() != '/') {
    folder += '/';
  }
  return folder + std::string(path);
}

struct FolderAndName {
  std::string folder;
  std::string name;
};

// The folder that contains `path` (absolute) and the last name in it, trailing slashes aside;
// nothing for the root, which no folder contains.
std::optional<FolderAndName> splitFolderAndName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') {
    path.remove_suffix(1);
  }
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || slash + 1 == path.size()) {
    return std::nullopt;
  }
  return FolderAndName{std::string(slash == 0 ? path.substr(0, 1) : path.substr(0, slash)),
                       std::string(path.substr(slash + 1))};
}

// `name` (UTF-8) as the UTF-16 units of `out`; false when it is not UTF-8 or longer than 255 units.
bool utf16Name(const std::string& name, HFSUniStr255* out) {
  CFStringRef text = CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(name.data()),
                                             CFIndex(name.size()), kCFStringEncodingUTF8, false);
  if (text == nullptr) {
    return false;
  }
  const CFIndex length = CFStringGetLength(text);
  const bool fits = length <= CFIndex(std::size(out->unicode));
  if (fits) {
    CFStringGetBytes(text, CFRangeMake(0, length), kCFStringEncodingUTF16, 0, false,
                     reinterpret_cast<UInt8*>(out->unicode), CFIndex(sizeof out->unicode), nullptr);
    out->length = UInt16(length);
  }
  CFRelease(text);
  return fits;
}

}  // namespace

void destroyFolderItem(REALobjectStruct* object) {
  auto* item = static_cast<REALfolderItemStruct*>(object);
  std::free(item->path);
  item->path = nullptr;
}

// The item itself without a name buffer; with one, the folder that contains it and its name in
// that folder as UTF-16. True when the FSRef refers to what exists: the item, or its folder.
RBBoolean fsRefFromFolderItem(REALfolderItemStruct* item, void* fsRef, void* name) {
  if (item == nullptr || item->path == nullptr || fsRef == nullptr) {
    return false;
  }
  auto* ref = static_cast<FSRef*>(fsRef);
  if (name == nullptr) {
    return FSPathMakeRef(reinterpret_cast<const UInt8*>(item->path), ref, nullptr) == noErr;
  }
  std::optional<FolderAndName> parts = splitFolderAndName(item->path);
  Boolean isFolder = false;
  return parts && utf16Name(parts->name, static_cast<HFSUniStr255*>(name)) &&
         FSPathMakeRef(reinterpret_cast<const UInt8*>(parts->folder.c_str()), ref, &isFolder) == noErr && isFolder;
}

// The item's folder and name; true when the folder exists, whether or not the item does.
RBBoolean fsSpecFromFolderItem(void* fsSpec, REALfolderItemStruct* item) {
  if (item == nullptr || item->path == nullptr || fsSpec == nullptr) {
    return false;
  }
  std::optional<FolderAndName> parts = splitFolderAndName(item->path);
  if (!parts) {
    return false;
  }
  const OSErr result = FSPathMakeFSSpec(reinterpret_cast<const UInt8*>(parts->folder.c_str()),
                                        reinterpret_cast<const UInt8*>(parts->name.c_str()), static_cast<FSSpec*>(fsSpec));
  return result == noErr || result == fnfErr;
}

}  // namespace runtime

Value NewFolderItem(std::string_view path) {
  // The system would take a path holding a NUL byte to end there, at another file.
  if (path.find('\0') != std::string_view::npos) {
    return Value();
  }
  const std::optional<std::string> absolute = runtime::absolutePath(path);
  if (!absolute) {
    return Value();
  }
  Value item = Value::AdoptObject(runtime::createObject(runtime::builtInClass("FolderItem")));
  if (!item.isNil()) {
    static_cast<REALfolderItemStruct*>(item.asObject())->path = strdup(absolute->c_str());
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
