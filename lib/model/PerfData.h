#pragma once
// Figures a daemon reports about itself (transaction counts; a job queue daemon adds its step
// counts), and the workload manager's statistics of one step on one machine.
#include "lib/model/ParmRecord.h"

class PerfData : public ParmRecord {
 public:
  ZQ_Type sub_type() const override { return KIND_PerfData; }
  const char* type_name() const override { return "PerfData"; }
  ZQ_PARM_FIELDS(PerfData)

  // Sums of the transaction counters over the known machines, by counter type.
  int counter0 = 0;
  int counter1 = 0;
  int counter4 = 0;
  int counter5 = 0;
  int received = 0;  // type 2
  int failed = 0;    // type 3
};

class ScheddPerfData : public PerfData {
 public:
  ZQ_Type sub_type() const override { return KIND_ScheddPerfData; }
  const char* type_name() const override { return "ScheddPerfData"; }
  ZQ_PARM_FIELDS(ScheddPerfData)

  int idleSteps = 0;  // states 0 and 15
  int pendingSteps = 0;
  int startingSteps = 0;
  int runningSteps = 0;
  int queuedSteps = 0;     // entries of the step tree
  int arrivedSteps = 0;    // since start-up, as the rest
  int completedSteps = 0;
  int removedSteps = 0;
  int vacatedSteps = 0;
  int rejectedSteps = 0;
};

class KdxStat : public ParmRecord {
 public:
  ZQ_Type sub_type() const override { return KIND_KdxStat; }
  const char* type_name() const override { return "KdxStat"; }
  ZQ_PARM_FIELDS(KdxStat)

  int64_t cpuTotal = 0;
  int cpuSnapshot = 0;
  int realMemSnapshot = 0;
  int64_t realMemHighWater = 0;
  int64_t virtMemSnapshot = 0;
  int64_t virtMemHighWater = 0;
  int largePageSnapshot = 0;
};
