#include "family/FileLocationConversion.h"

#include "family/StringConversion.h"
#include "family/HostEntries.h"

#include <algorithm>
#include <iterator>
#include <optional>

namespace {

template <class Object>
Object* Autoreleased(Object* object) {
  return static_cast<Object*>(objc_msgSend(object, &NSObject::autorelease));
}

// The name as a string in Unicode form D, owned by the caller; unnormalised when no mutable copy
// can be made, null when no string can.
CFStringRef CreateDecomposedName(const HFSUniStr255& name) {
  // A host that claims more units than the buffer holds gets only the buffer read.
  const CFIndex length = std::min<CFIndex>(name.length, CFIndex(std::size(name.unicode)));
  CFStringRef original = CFStringCreateWithCharacters(kCFAllocatorDefault, name.unicode, length);
  if (original == nullptr) {
    return nullptr;
  }
  CFMutableStringRef decomposed = CFStringCreateMutableCopy(kCFAllocatorDefault, 0, original);
  if (decomposed == nullptr) {
    return original;
  }
  CFStringNormalize(decomposed, kCFStringNormalizationFormD);
  CFRelease(original);
  return decomposed;
}

// The URL of the item's folder with its name appended, owned by the caller. Nothing when the host
// gives no folder, no URL of it or no name, so that the FSSpec is tried next; once
// the name is appended, the answer stands, null when Core Foundation could not append it.
std::optional<CFURLRef> CreateURLInFolder(REALfolderItemStruct* item, FSRef* ref, HFSUniStr255* name) {
  if (!REALFSRefFromFolderItem(item, ref, name)) {
    return std::nullopt;
  }
  CFURLRef folder = CFURLCreateFromFSRef(kCFAllocatorDefault, ref);
  if (folder == nullptr) {
    return std::nullopt;
  }
  CFStringRef component = name->length == 0 ? nullptr : CreateDecomposedName(*name);
  if (component == nullptr) {
    CFRelease(folder);
    return std::nullopt;
  }
  CFURLRef url = CFURLCreateCopyAppendingPathComponent(kCFAllocatorDefault, folder, component, false);
  CFRelease(folder);
  CFRelease(component);
  return url;
}

}  // namespace

CFURLRef MakeCFURLfromFolderItem(REALfolderItemStruct* item) {
  if (item == nullptr) {
    return nullptr;
  }
  FSRef ref{};
  HFSUniStr255 name{};
  if (REALFSRefFromFolderItem(item, &ref, nullptr)) {
    if (CFURLRef url = CFURLCreateFromFSRef(kCFAllocatorDefault, &ref)) {
      return url;
    }
  }
  if (std::optional<CFURLRef> url = CreateURLInFolder(item, &ref, &name)) {
    return *url;
  }
  FSSpec fileSpec{};
  if (REALFSSpecFromFolderItem(&fileSpec, item) && FSpMakeFSRef(&fileSpec, &ref) == noErr) {
    return CFURLCreateFromFSRef(kCFAllocatorDefault, &ref);
  }
  return nullptr;
}

NSURL* NewNSURLfile(REALfolderItemStruct* item) { return Autoreleased(MakeCFURLfromFolderItem(item)); }

NSString* NewNSStringPath(REALfolderItemStruct* item) {
  NSURL* url = NewNSURLfile(item);
  if (url == nullptr) {
    return nullptr;
  }
  return Autoreleased(CFURLCopyFileSystemPath(url, kCFURLPOSIXPathStyle));
}

CFURLRef RBString2CFURL(REALstringStruct* string) {
  if (string == nullptr) {
    return nullptr;
  }
  CFStringRef text = RBString2CFString(string);
  if (text == nullptr) {
    return nullptr;
  }
  CFURLRef url = CFURLCreateWithString(kCFAllocatorDefault, text, nullptr);
  CFRelease(text);
  return url;
}

NSURL* NewNSURL(REALstringStruct* string) { return Autoreleased(RBString2CFURL(string)); }
