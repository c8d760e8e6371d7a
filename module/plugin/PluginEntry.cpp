#include "module/NSFileHandleQVX.h"
#include "module/NSPipeQVX.h"
#include "family/Plugin.h"

// Registers the module's classes, NSFileHandleQVX first and then NSPipeQVX.
void PluginEntry() {
  MyDARERegisterClass(&NSFileHandleClass);
  MyDARERegisterClass(&NSPipeClass);
}
