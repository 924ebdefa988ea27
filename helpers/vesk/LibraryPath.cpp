// The checkpoint product's library, fixed when the program is built: never taken from the
// environment, which the job's owner controls.
#include "helpers/vesk/VeskCommon.h"

#ifndef ZQ_VESK_LIBRARY
#define ZQ_VESK_LIBRARY "/usr/lib64/libvesk.so"
#endif

const char* const vesk::libraryPath = ZQ_VESK_LIBRARY;
