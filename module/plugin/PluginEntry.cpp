#include "classes/filehandle/NSFileHandleQVX.h"
#include "classes/pipe/NSPipeQVX.h"
#include "plugin/Plugin.h"

// Registers the module's classes, NSFileHandleQVX first and then NSPipeQVX.
void PluginEntry() {
  MyDARERegisterClass(&NSFileHandleClass);
  MyDARERegisterClass(&NSPipeClass);
}
