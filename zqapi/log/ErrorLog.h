#pragma once
// Entries in the system error log (syslog, facility daemon, priority error).
#include <cstdint>

#include "zqapi/log/Debug.h"

// One entry: the identifier of the event, the source file and line that report it, the
// source's revision text and the message. Control characters of the message become blanks,
// so that no text can forge further entries.
void OndixErrorLog(uint32_t identifier, const char* source, int line, const char* revision,
                   const char* fmt, ...) ZQ_PRINTF(5, 6);
