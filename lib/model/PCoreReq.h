#pragma once
// The processor-core request of a step: whole cores per task, or CPUs per task taken core by
// core, how many CPUs of each core a task may use and how many threads of each task are to be
// bound. The step carries it as the text "core(N)" or "cpu(N)" (empty: no request) with the
// CPUs per core and the parallel threads beside it.
#include "lib/util/String.h"

struct PCoreReq {
  enum { NONE = 0, CORES = 1, CPUS = 2 };
  int kind = NONE;
  int count = 0;        // cores (kind 1) or CPUs (kind 2) per task
  int cpusPerCore = 0;  // 0: not given
  int shared = 0;       // set: the task does not need whole cores to itself
  int parallelThreads = 0;
  int cpu_req = 0;  // the request's CPUs per task
  int cpuReq() const { return cpu_req; }

  // "core(N)", "cpu(N)", or empty for no request.
  string to_string() const;
  // Reads the step's three values; 0 (and no request) for a text that is none of the two
  // forms or a count below 1. The CPUs per task are the count for "cpu(N)" and, for whole
  // cores, the count times the CPUs used on each core (two hardware threads when not given).
  static int from_step(const char* affinity, int cpusPerCore, int parallelThreads, PCoreReq& into);
};
