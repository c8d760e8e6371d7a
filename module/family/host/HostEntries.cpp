#include "family/HostEntries.h"

#include "family/Plugin.h"

#include <type_traits>

namespace {

// Calls the host entry `entryName` through `cache`, resolving it while the cache is null; the
// result type's zero when the host has no such entry.
template <class Result, class... Params, class... Args>
Result CallHostEntry(Result (*&cache)(Params...), const char* entryName, Args... args) {
  if (cache == nullptr) {
    cache = ResolveHostEntry<Result(Params...)>(entryName);
  }
  if (cache == nullptr) {
    if constexpr (std::is_void_v<Result>) {
      return;
    } else {
      return Result{};
    }
  }
  return cache(args...);
}

}  // namespace

void DARERegisterClass(REALclassDefinition* record) {
  static dare_entry::PluginRegisterClass* pRegisterClass = nullptr;
  CallHostEntry(pRegisterClass, "PluginRegisterClass", record);
}

REALobjectStruct* REALnewInstance(const char* className) {
  static dare_entry::PluginNewInstance* pNewInstance = nullptr;
  return CallHostEntry(pNewInstance, "PluginNewInstance", className);
}

void DARELockObject(REALobjectStruct* object) {
  static dare_entry::DARELockObject* pLockObject = nullptr;
  CallHostEntry(pLockObject, "DARELockObject", object);
}

void DAREUnlockObject(REALobjectStruct* object) {
  static dare_entry::DAREUnlockObject* pUnlockObject = nullptr;
  CallHostEntry(pUnlockObject, "DAREUnlockObject", object);
}

RBBoolean DARESetPropValue(REALobjectStruct* object, const char* propertyName, REALstringStruct* value) {
  static dare_entry::DARESetPropValueString* pSetPropValue = nullptr;
  return CallHostEntry(pSetPropValue, "DARESetPropValueString", object, propertyName, value);
}

void DARERaiseException(REALobjectStruct* exception) {
  static dare_entry::RuntimeRaiseException* pRaiseException = nullptr;
  CallHostEntry(pRaiseException, "RuntimeRaiseException", exception);
}

void DAREMessageBox(REALstringStruct* text) {
  static dare_entry::RuntimeMsgBox* pMessageBox = nullptr;
  CallHostEntry(pMessageBox, "RuntimeMsgBox", text);
}

REALstringStruct* originalDAREBuildString(const void* bytes, RBInteger byteCount) {
  static dare_entry::DAREBuildString* pBuildString = nullptr;
  return CallHostEntry(pBuildString, "DAREBuildString", bytes, byteCount);
}

void DARELockString(REALstringStruct* string) {
  static dare_entry::DARELockString* pLockString = nullptr;
  CallHostEntry(pLockString, "DARELockString", string);
}

void DAREUnlockString(REALstringStruct* string) {
  static dare_entry::DAREUnlockString* pUnlockString = nullptr;
  CallHostEntry(pUnlockString, "DAREUnlockString", string);
}

uint32_t DAREGetStringEncoding(REALstringStruct* string) {
  static dare_entry::DAREGetStringEncoding* pGetStringEncoding = nullptr;
  return CallHostEntry(pGetStringEncoding, "DAREGetStringEncoding", string);
}

void DARESetStringEncoding(REALstringStruct* string, uint32_t encoding) {
  static dare_entry::DARESetStringEncoding* pSetStringEncoding = nullptr;
  CallHostEntry(pSetStringEncoding, "DARESetStringEncoding", string, encoding);
}

REALstringStruct* DAREConvertString(REALstringStruct* string, uint32_t encoding) {
  static dare_entry::DAREConvertString* pConvertString = nullptr;
  return CallHostEntry(pConvertString, "DAREConvertString", string, encoding);
}

CFStringRef DAREGetStringCFString(REALstringStruct* string, RBBoolean flag) {
  static dare_entry::DAREGetStringCFString* pGetStringCFString = nullptr;
  return static_cast<CFStringRef>(CallHostEntry(pGetStringCFString, "DAREGetStringCFString", string, flag));
}

CFStringRef DARECopyStringCFString(REALstringStruct* string) {
  static dare_entry::DAREGetStringCFString* pCopyStringCFString = nullptr;
  return static_cast<CFStringRef>(
      CallHostEntry(pCopyStringCFString, "DAREGetStringCFString", string, RBBoolean{false}));
}

REALmemoryBlockStruct* DARENewMemoryBlock(RBInteger size) {
  static dare_entry::newMemoryBlock* pNewMemoryBlock = nullptr;
  return CallHostEntry(pNewMemoryBlock, "newMemoryBlock", size);
}

void* DAREMemoryBlockGetPtr(REALmemoryBlockStruct* block) {
  static dare_entry::memoryBlockGetPtr* pMemoryBlockGetPtr = nullptr;
  return CallHostEntry(pMemoryBlockGetPtr, "memoryBlockGetPtr", block);
}

RBInteger DAREMemoryBlockGetSize(REALmemoryBlockStruct* block) {
  static dare_entry::memoryBlockGetSize* pMemoryBlockGetSize = nullptr;
  return CallHostEntry(pMemoryBlockGetSize, "memoryBlockGetSize", block);
}

RBBoolean REALFSRefFromFolderItem(REALfolderItemStruct* item, FSRef* fsRef, HFSUniStr255* name) {
  static dare_entry::REALFSRefFromFolderItem* pFSRefFromFolderItem = nullptr;
  return CallHostEntry(pFSRefFromFolderItem, "REALFSRefFromFolderItem", item, fsRef, name);
}

RBBoolean REALFSSpecFromFolderItem(FSSpec* fsSpec, REALfolderItemStruct* item) {
  static dare_entry::REALFSSpecFromFolderItem* pFSSpecFromFolderItem = nullptr;
  return CallHostEntry(pFSSpecFromFolderItem, "REALFSSpecFromFolderItem", fsSpec, item);
}
