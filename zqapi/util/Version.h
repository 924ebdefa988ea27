#pragma once
// The version line every program of the system prints for -v, and the names the daemons give
// themselves (argument 0 when the master starts them, the names in its messages).
#include "lib/util/String.h"

inline constexpr const char* masterName = "Zorq_master";
inline constexpr const char* cmName = "Zorq_negotiator";
inline constexpr const char* scheddName = "Zorq_schedd";
inline constexpr const char* startdName = "Zorq_startd";
inline constexpr const char* starterName = "Zorq_starter";
inline constexpr const char* kbddName = "Zorq_kbdd";
inline constexpr const char* rvmonitorName = "RVmonitor";

// The protocol version every program speaks, the last field of the version line.
enum { ZQ_PROTOCOL_LEVEL = 191 };

// The build values of the version line.
const char* zq_release();
const char* zq_build_id();
const char* zq_build_date();
const char* zq_os_level();

// Catalogue set 1, number 1, "%1$-16s %2$s  %3$s  %4$s  %5$s  %6$d\n", for program (its base
// name is used).
string version_line(const char* program);
// Writes the version line on standard output at once (flushed); 0, or -1 when the write
// failed.
int print_version_line(const char* program);
