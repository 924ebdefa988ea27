#pragma once
// The negotiator's periodic actions, each an interval timer whose interval the configuration
// (or the start of the threads) sets; an interval of 0 keeps a timer stopped. Each action
// takes the negotiator's named locks itself, so none asks the timer frame for its lock.
#include "cm/model/ScanSteps.h"
#include "lib/thread/IntervalTimer.h"

// Every 300 s while the transaction counters are logged (D_COUNTERS at start): the sums of
// every machine's transaction counts.
class ShowThreadCount : public IntervalTimer {
 public:
  ~ShowThreadCount() override { stop(); }
  void IntervalAction() override;
};

// Every machine update interval: the machine monitoring of the machine model.
class MonitorMachines : public IntervalTimer {
 public:
  ~MonitorMachines() override { stop(); }
  int lock_needed() override { return 0; }
  void IntervalAction() override;
};

// Every recalculate-sysprio interval: the waiting steps' system priorities are computed
// again, and each step whose value changed takes its new place on the queues
// (cm/queues/Rebalance.cpp). Running and finished steps are left alone.
class Rebalance : public ScanSteps, public IntervalTimer {
 public:
  ~Rebalance() override { stop(); }
  int lock_needed() override { return 0; }
  void IntervalAction() override;
  // While the pass selects: a waiting step whose SYSPRIO changed; while it moves: every
  // waiting step.
  int check_step(cmStep* step) override;
  void process_step(cmStep* step) override;

 private:
  int scanning = 0;
};

// Every 600 s with Grallix support: partitions no step uses any more are removed.
class CleanGxPartitions : public IntervalTimer {
 public:
  ~CleanGxPartitions() override { stop(); }
  void IntervalAction() override;
};

// Every local central-manager polling interval, on the main cluster of a scale-across
// multicluster: the local clusters' negotiators are polled.
class MonitorLocalCMs : public IntervalTimer {
 public:
  ~MonitorLocalCMs() override { stop(); }
  int lock_needed() override { return 0; }
  void IntervalAction() override;
};
