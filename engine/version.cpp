/*
 * Reports the version compiled into the library, as number and text.
 */
#include "engine/version.h"

unsigned long RMGetVersion(void) { return KESTRUM_VERSION_NUMBER; }

const char* RMGetVersionString(void) { return KESTRUM_VERSION_STRING; }
