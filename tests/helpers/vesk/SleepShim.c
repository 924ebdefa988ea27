/* A preloaded library for tests only: sleep() returns at once, after appending the seconds it
 * was asked for to the file ZQ_SHIM_SLEEP_LOG, so that a test sees how long a program would
 * have slept without waiting for it.
 */
#include <stdio.h>
#include <stdlib.h>

unsigned int sleep(unsigned int seconds) {
  const char* log = getenv("ZQ_SHIM_SLEEP_LOG");
  FILE* f = log ? fopen(log, "a") : NULL;
  if (f) {
    fprintf(f, "%u\n", seconds);
    fclose(f);
  }
  return 0;
}
