/*
 * Turns a step's limits in seconds into points on the monotonic clock and tells which notices it
 * is owed. The caller keeps the record: the same sent mask goes into due, nextDeadline and
 * watchesCpu, so a notice stays due until its bit is set there. Wall-clock and checkpoint limits
 * give a time to sleep until, while CPU limits are compared with a measured value.
 */
#include "startd/LimitWatch.h"

#include <climits>

#include "lib/util/Saturating.h"

namespace {

// start + seconds on the monotonic clock, saturating; INT64_MAX for no limit or no start.
int64_t deadline(int64_t startMs, int64_t seconds) {
  if (startMs == LimitWatch::NONE || seconds < 0) return INT64_MAX;
  int64_t ms = 0;
  if (!mulChecked<int64_t>(seconds, 1000, ms)) return INT64_MAX;
  return addSaturating(startMs, ms);
}

bool unsent(int sent, int type) { return (sent & (1 << type)) == 0; }

}  // namespace

std::vector<int> LimitWatch::due(int64_t now_ms, int64_t cpuMs, int sent) const {
  std::vector<int> out;
  auto check = [&](int softType, int hardType, bool softPassed, bool hardPassed) {
    if (unsent(sent, softType) && softPassed) out.push_back(softType);
    if (unsent(sent, hardType) && hardPassed) out.push_back(hardType);
  };
  auto passedCpu = [&](int64_t seconds) {
    int64_t ms = 0;
    // A limit of 2 seconds is passed at a cpuMs of 2000, not at 1999.
    return cpuMs >= 0 && seconds >= 0 && mulChecked<int64_t>(seconds, 1000, ms) && cpuMs >= ms;
  };
  check(SOFT_CPU, HARD_CPU, passedCpu(cpu.soft), passedCpu(cpu.hard));
  check(SOFT_WALL, HARD_WALL, now_ms >= deadline(wallStartMs, wall.soft),
        now_ms >= deadline(wallStartMs, wall.hard));
  check(SOFT_CKPT, HARD_CKPT, now_ms >= deadline(ckptStartMs, ckpt.soft),
        now_ms >= deadline(ckptStartMs, ckpt.hard));
  return out;
}

int64_t LimitWatch::nextDeadline(int sent) const {
  int64_t next = INT64_MAX;
  auto consider = [&](int type, int64_t at) {
    if (unsent(sent, type) && at < next) next = at;
  };
  consider(SOFT_WALL, deadline(wallStartMs, wall.soft));
  consider(HARD_WALL, deadline(wallStartMs, wall.hard));
  consider(SOFT_CKPT, deadline(ckptStartMs, ckpt.soft));
  consider(HARD_CKPT, deadline(ckptStartMs, ckpt.hard));
  return next;
}

bool LimitWatch::watchesCpu(int sent) const {
  return (cpu.soft >= 0 && unsent(sent, SOFT_CPU)) || (cpu.hard >= 0 && unsent(sent, HARD_CPU));
}

int64_t LimitWatch::monotonicStart(int64_t startWall, int64_t now_ms, int64_t nowWall) {
  int64_t ago = nowWall - startWall;
  if (ago < 0) ago = 0;
  // Longer ago than any limit: held there, so that the sum below cannot wrap.
  if (ago > (int64_t{1} << 40)) ago = int64_t{1} << 40;
  // A startWall of 100 read at nowWall 130 and now_ms 50000 gives 20000. The result is negative
  // for a start before the monotonic clock's zero.
  return now_ms - ago * 1000;
}
