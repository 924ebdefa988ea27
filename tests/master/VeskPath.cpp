// The master of the enablement test looks for the checkpoint product where the test puts it.
#include "master/Vantrel.h"

const char* Vantrel::libraryPath() { return ZQ_VESK_LIBRARY; }
