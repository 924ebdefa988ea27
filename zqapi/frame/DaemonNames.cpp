/*
 * Defines two fixed names as constant pointers to constant text.
 */
#include "lib/frame/DaemonNames.h"

const char* const kbddName_DCE = "Zorq_kbdd_DCE";
const char* const StartdUnixDgramFileName = "startd_dgram";
