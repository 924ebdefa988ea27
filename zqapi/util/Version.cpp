/*
 * Assembles one version line from constants fixed at build time and prints it to standard output.
 */
#include "zqapi/util/Version.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "zqapi/log/Debug.h"

#ifndef ZQ_RELEASE
#define ZQ_RELEASE "1.0.0"
#endif
#ifndef ZQ_BUILD_ID
#define ZQ_BUILD_ID "dev"
#endif
#ifndef ZQ_OS_LEVEL
#define ZQ_OS_LEVEL "Linux"
#endif

const char* zq_release() { return ZQ_RELEASE; }
const char* zq_build_id() { return ZQ_BUILD_ID; }
// __DATE__ is set when this source is compiled, so a build that does not recompile it keeps the
// earlier date.
const char* zq_build_date() { return __DATE__; }
const char* zq_os_level() { return ZQ_OS_LEVEL; }

string version_line(const char* program) {
  const char* name = program ? program : "";
  // Only the part after the last slash is shown: "/opt/bin/tool" gives "tool".
  if (const char* slash = strrchr(name, '/')) name = slash + 1;
  string out;
  dprintfToBuf(out, 0x83, 1, 1, "%1$-16s %2$s  %3$s  %4$s  %5$s  %6$d\n", name, zq_release(),
               zq_build_id(), zq_build_date(), zq_os_level(), static_cast<int>(ZQ_PROTOCOL_LEVEL));
  return out;
}

int print_version_line(const char* program) {
  const string line = version_line(program);
  // A write error on buffered output may show only when it is flushed, so fflush is part of the
  // check.
  const int ok = fputs(line.data(), stdout) >= 0 && fflush(stdout) == 0;
  return ok ? 0 : -1;
}
