#include "classes/ClassRecord.h"
#include "classes/filehandle/NSFileHandleQVX.h"

namespace {

const REALproperty NSFileHandleProperties[] = {HandleProperty()};

const REALmethodDefinition NSFileHandleMethods[] = {
    MethodEntry(fileDescriptor, "fileDescriptor as integer"),
    MethodEntry(seekToEndOfFile, "seekToEndOfFile as UInt64"),
    MethodEntry(offsetInFile, "offsetInFile as UInt64", seekToFileOffset),
    MethodEntry(readDataToEndOfFile, "readDataToEndOfFile as MemoryBlock"),
    MethodEntry(availableData, "availableData as MemoryBlock"),
    MethodEntry(writeData, "writeData(data as MemoryBlock)"),
    MethodEntry(closeFile, "closeFile"),
    MethodEntry(synchronizeFile, "synchronizeFile"),
    MethodEntry(truncateFileAtOffset, "truncateFileAtOffset(offset as UInt64)"),
    MethodEntry(seekToFileOffset, "seekToFileOffset(offset as UInt64)"),
    MethodEntry(readDataOfLength, "readDataOfLength(length as integer) as MemoryBlock"),
};

const REALmethodDefinition NSFileHandleSharedMethods[] = {
    MethodEntry(fileHandleWithStandardInput, "fileHandleWithStandardInput as NSFileHandleQVX"),
    MethodEntry(fileHandleWithStandardOutput, "fileHandleWithStandardOutput as NSFileHandleQVX"),
    MethodEntry(fileHandleWithStandardError, "fileHandleWithStandardError as NSFileHandleQVX"),
    MethodEntry(fileHandleWithNullDevice, "fileHandleWithNullDevice as NSFileHandleQVX"),
    MethodEntry(initWithFileDescriptor, "fileHandleWithFileDescriptor(fd as integer) as NSFileHandleQVX"),
    MethodEntry(initWithFileDescriptor2,
                "fileHandleWithFileDescriptor(fd as integer, closeOnDealloc as boolean) as NSFileHandleQVX"),
};

}  // namespace

REALclassDefinition NSFileHandleClass =
    ClassRecord("NSFileHandleQVX", NSFileHandleConstructor, NSFileHandleDestructor, NSFileHandleProperties,
                NSFileHandleMethods, NSFileHandleSharedMethods);
