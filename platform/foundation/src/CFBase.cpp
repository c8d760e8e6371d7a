/*
 * Forwards CF reference counting to the object's own methods; null is not accepted.
 */
#include <CoreFoundation/CFBase.h>

CFTypeRef CFRetain(CFTypeRef object) { return object->retain(); }

void CFRelease(CFTypeRef object) { object->release(); }

CFIndex CFGetRetainCount(CFTypeRef object) { return CFIndex(object->retainCount()); }
