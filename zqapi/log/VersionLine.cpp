/*
 * Prints one version line by making a standard output printer the default for a single dprintfx
 * call, relying on reference counts to clean up.
 */
#include "zqapi/log/VersionLine.h"

#include "zqapi/log/Debug.h"
#include "zqapi/log/Printer.h"

#ifndef ZQ_RELEASE_NUMBER
#define ZQ_RELEASE_NUMBER "1.0.0"
#endif
#ifndef ZQ_BUILD_LEVEL
#define ZQ_BUILD_LEVEL "1.0.0.0"
#endif
#ifndef ZQ_BUILD_DATE
#define ZQ_BUILD_DATE "2026/01/01"
#endif
#ifndef ZQ_BUILD_PLATFORM
#define ZQ_BUILD_PLATFORM "Linux"
#endif

namespace {
constexpr int kProtocolVersion = 191;
}

const char* zq_release_number() { return ZQ_RELEASE_NUMBER; }
const char* zq_build_level() { return ZQ_BUILD_LEVEL; }
const char* zq_build_date() { return ZQ_BUILD_DATE; }
const char* zq_build_platform() { return ZQ_BUILD_PLATFORM; }

void zq_print_version_line(const char* program) {
  // This reference keeps the old default alive while it is out of place. The temporary printer is
  // held only by the default slot, so putting previous back destroys it.
  Printer* previous = Printer::acquireDefPrinter();
  auto* out = new Printer(new PrinterToStdout, D_ALWAYS);
  out->catalog("zorq.cat", program, 0);
  Printer::setDefPrinter(out);
  dprintfx(0x83, 1, 1, "%1$-16s %2$s  %3$s  %4$s  %5$s  %6$d\n", program, zq_release_number(),
           zq_build_level(), zq_build_date(), zq_build_platform(), kProtocolVersion);
  Printer::setDefPrinter(previous);
  if (previous != nullptr) previous->rel_ref();
}
