#pragma once
// The limits the execute-node daemon watches for one step, on the monotonic clock: its job CPU
// (the CPU time its tasks used here), its wall clock (kept by the step's first machine only,
// from the start of its tasks there) and the time of a running checkpoint (from its start,
// event 1). Each limit notice (78) is due once per step: a soft one before its hard one, so a
// limit whose soft and hard values passed together gives both, soft first.
#include <cstdint>
#include <limits>
#include <vector>

struct LimitWatch {
  // The notice types of 78.
  enum { HARD_CPU = 0, SOFT_CPU = 1, HARD_WALL = 2, SOFT_WALL = 3, HARD_CKPT = 4, SOFT_CKPT = 5 };
  // Seconds; below 0: no limit.
  struct Pair {
    int64_t soft = -1;
    int64_t hard = -1;
  };

  static constexpr int64_t NONE = std::numeric_limits<int64_t>::min();

  Pair cpu, wall, ckpt;
  int64_t wallStartMs = NONE;  // monotonic; NONE: the wall clock is not watched
  int64_t ckptStartMs = NONE;  // monotonic; NONE: no checkpoint runs

  // The notice types due at now_ms with cpuMs of CPU used (below 0: not known), leaving out
  // those whose bit (1 << type) is in sent, in the order they are to be sent.
  std::vector<int> due(int64_t now_ms, int64_t cpuMs, int sent) const;
  // The monotonic time of the next wall-clock or checkpoint deadline not sent yet; INT64_MAX
  // when there is none (CPU time has no deadline: it is measured, see watchesCpu).
  int64_t nextDeadline(int sent) const;
  // Whether a CPU limit waits to be reached (the CPU time must be measured for it).
  bool watchesCpu(int sent) const;
  // The monotonic start that corresponds to a wall-clock start of startWall seconds, read
  // at now_ms / nowWall seconds (a start in the future counts as now).
  static int64_t monotonicStart(int64_t startWall, int64_t now_ms, int64_t nowWall);
};
