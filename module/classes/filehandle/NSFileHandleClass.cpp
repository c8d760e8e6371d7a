/*
 * Publishes NSFileHandleQVX to the host: the tables pair C++ functions with the declaration text
 * that host code sees, and the record at the end joins them to the constructor and destructor. A
 * host call lands directly in the paired function, so text and C++ signature have to agree on
 * argument order, types and result. The constructor only starts Cocoa, so an instance made without
 * a factory has a nil Handle, while the shared factories answer either null or a wrapper whose
 * Handle is set. readDataOfLength also reads the finished record, for the offset that registration
 * writes into it.
 */
#include "HandleField.h"
#include "module/NSFileHandleQVX.h"

namespace {

using dare_records::MethodEntry;

// The entry describes the same pointer that WrapperHandle and HandleThroughRecord reach, and that
// pointer fills the 8 bytes asked for as dataSize below. Another field would need a larger
// dataSize and a place after it.
const REALproperty NSFileHandleProperties[] = {HandleProperty()};

// Functions here take the instance as a first argument that the text leaves out:
// "readDataOfLength(length as integer) as MemoryBlock" stands for (REALobjectStruct*, RBInteger)
// answering REALmemoryBlockStruct*. An integer is pointer-wide RBInteger, whereas UInt64 is
// uint64_t on both sides. seekToFileOffset appears twice, as the extra function of offsetInFile
// and under its own name, so changing its signature affects both entries.
const REALmethodDefinition NSFileHandleMethods[] = {
    MethodEntry(readInBackgroundAndNotify, "readInBackgroundAndNotify"),
    MethodEntry(readToEndOfFileInBackgroundAndNotify, "readToEndOfFileInBackgroundAndNotify"),
    MethodEntry(acceptConnectionInBackgroundAndNotify, "acceptConnectionInBackgroundAndNotify"),
    MethodEntry(waitForDataInBackgroundAndNotify, "waitForDataInBackgroundAndNotify"),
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

// Shared methods get no instance, so their C++ parameters match the text one for one. Published
// names can differ from the functions: fileHandleForReadingAtPathFile is seen as
// fileHandleForReadingAtFile, and the two initWithFileDescriptor functions become overloads of
// fileHandleWithFileDescriptor, told apart by closeOnDealloc. The byref error arrives as
// REALobjectStruct**, which OpenURL dereferences at once, so byref has to stay in the text.
const REALmethodDefinition NSFileHandleSharedMethods[] = {
    MethodEntry(getNSFileHandleOperationException, "NSFileHandleOperationException as string"),
    MethodEntry(getNSFileHandleReadCompletionNotification, "NSFileHandleReadCompletionNotification as string"),
    MethodEntry(getNSFileHandleReadToEndOfFileCompletionNotification,
                "NSFileHandleReadToEndOfFileCompletionNotification as string"),
    MethodEntry(getNSFileHandleConnectionAcceptedNotification, "NSFileHandleConnectionAcceptedNotification as string"),
    MethodEntry(getNSFileHandleDataAvailableNotification, "NSFileHandleDataAvailableNotification as string"),
    MethodEntry(getNSFileHandleNotificationDataItem, "NSFileHandleNotificationDataItem as string"),
    MethodEntry(getNSFileHandleNotificationFileHandleItem, "NSFileHandleNotificationFileHandleItem as string"),
    MethodEntry(getNSFileHandleNotificationMonitorModes, "NSFileHandleNotificationMonitorModes as string"),
    MethodEntry(fileHandleWithStandardInput, "fileHandleWithStandardInput as NSFileHandleQVX"),
    MethodEntry(fileHandleWithStandardOutput, "fileHandleWithStandardOutput as NSFileHandleQVX"),
    MethodEntry(fileHandleWithStandardError, "fileHandleWithStandardError as NSFileHandleQVX"),
    MethodEntry(fileHandleWithNullDevice, "fileHandleWithNullDevice as NSFileHandleQVX"),
    MethodEntry(fileHandleForReadingAtPath, "fileHandleForReadingAtPath(path as string) as NSFileHandleQVX"),
    MethodEntry(fileHandleForReadingAtPathFile, "fileHandleForReadingAtFile(path as folderitem) as NSFileHandleQVX"),
    MethodEntry(fileHandleForWritingAtPath, "fileHandleForWritingAtPath(path as string) as NSFileHandleQVX"),
    MethodEntry(fileHandleForWritingAtPathFile, "fileHandleForWritingAtFile(path as folderitem) as NSFileHandleQVX"),
    MethodEntry(fileHandleForUpdatingAtPath, "fileHandleForUpdatingAtPath(path as string) as NSFileHandleQVX"),
    MethodEntry(fileHandleForUpdatingAtPathFile,
                "fileHandleForUpdatingAtFile(path as folderitem) as NSFileHandleQVX"),
    MethodEntry(initWithFileDescriptor, "fileHandleWithFileDescriptor(fd as integer) as NSFileHandleQVX"),
    MethodEntry(initWithFileDescriptor2,
                "fileHandleWithFileDescriptor(fd as integer, closeOnDealloc as boolean) as NSFileHandleQVX"),
    MethodEntry(fileHandleForReadingFromURL,
                "fileHandleForReadingFromURL(URL as string, byref error as NSErrorQVX) as NSFileHandleQVX"),
    MethodEntry(fileHandleForReadingFromURLFile,
                "fileHandleForReadingFromFile(URL as folderitem, byref error as NSErrorQVX) as NSFileHandleQVX"),
    MethodEntry(fileHandleForWritingToURL,
                "fileHandleForWritingToURL(URL as string, byref error as NSErrorQVX) as NSFileHandleQVX"),
    MethodEntry(fileHandleForWritingToURLFile,
                "fileHandleForWritingToFile(URL as folderitem, byref error as NSErrorQVX) as NSFileHandleQVX"),
    MethodEntry(fileHandleForUpdatingURL,
                "fileHandleForUpdatingURL(URL as string, byref error as NSErrorQVX) as NSFileHandleQVX"),
    MethodEntry(fileHandleForUpdatingURLFile,
                "fileHandleForUpdatingFile(URL as folderitem, byref error as NSErrorQVX) as NSFileHandleQVX"),
};

}  // namespace

// 8 bytes of instance data, rounded up to 16 at registration.
REALclassDefinition NSFileHandleClass = dare_records::ClassRecord({.name = "NSFileHandleQVX",
                                                                   .dataSize = 8,
                                                                   .constructor = NSFileHandleConstructor,
                                                                   .destructor = NSFileHandleDestructor,
                                                                   .properties = NSFileHandleProperties,
                                                                   .methods = NSFileHandleMethods,
                                                                   .sharedMethods = NSFileHandleSharedMethods});
