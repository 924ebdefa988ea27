/* A preloaded library for tests only: the process's wall clock runs ZQ_SHIM_WALL_BACK_S
 * seconds behind the machine's, as after the clock was stepped back, while its monotonic
 * clock is left alone. It covers clock_gettime (CLOCK_REALTIME and its coarse form),
 * gettimeofday and time.
 */
#define _GNU_SOURCE
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static long shift(void) {
  static long cached = -1;
  if (cached < 0) {
    const char* v = getenv("ZQ_SHIM_WALL_BACK_S");
    cached = v ? atol(v) : 0;
  }
  return cached;
}

int clock_gettime(clockid_t id, struct timespec* ts) {
  if (syscall(SYS_clock_gettime, id, ts) != 0) return -1;
  if (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE) ts->tv_sec -= shift();
  return 0;
}

int gettimeofday(struct timeval* tv, void* tz) {
  struct timespec ts;
  (void)tz;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return -1;
  tv->tv_sec = ts.tv_sec;
  tv->tv_usec = ts.tv_nsec / 1000;
  return 0;
}

time_t time(time_t* out) {
  struct timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return (time_t)-1;
  if (out) *out = ts.tv_sec;
  return ts.tv_sec;
}
