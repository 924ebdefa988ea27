/*
 * Tells the user that no configuration could be obtained, either printed at once or as an error
 * chain. Both forms take the file name and its origin from the same environment test, so the two
 * parts of the message agree.
 */
#include "zqapi/config/ConfigMissing.h"

#include <stdlib.h>

#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/ZqError.h"

namespace {

// The arguments are numbered: program, file, then the origin from sourceOf.
const char* kFileLine = "%1$s: The configuration file looked for is %2$s (%3$s).\n";

const char* sourceOf() {
  const char* env = secure_getenv("ZORQ_CONFIG");
  return env && *env ? "named by ZORQ_CONFIG" : "the default: ZORQ_CONFIG is not set";
}

}  // namespace

// A set-user-id program gets null from secure_getenv and so the default file. A name from the
// environment is not copied.
const char* zq_config_file_sought() {
  const char* env = secure_getenv("ZORQ_CONFIG");
  return env && *env ? env : ZQ_DEFAULT_CONFIG_FILE;
}

void zq_print_no_config(const char* program) {
  dprintfx(0x83, 1, 16, "%1$s: 2512-023 Could not obtain configuration data.\n", program);
  dprintfx(3, kFileLine, program, zq_config_file_sought(), sourceOf());
}

ZqError* zq_no_config_error(const char* program, ZqError* next) {
  // Built first because the leading error needs it as its successor.
  ZqError* file = new ZqError(3, 1, next, kFileLine, program, zq_config_file_sought(), sourceOf());
  return new ZqError(D_CATALOG | 3, 1, file, 1, 16, "%1$s: 2512-023 Could not obtain configuration data.\n",
                     program);
}
