#pragma once
// The negotiator's scheduler object, chosen once at start-up by the cluster's scheduler type
// and driven by the negotiator thread: processNewJobs takes the jobs that arrived into the
// queues, do_dispatching runs one dispatching cycle. The classes here carry only what the
// daemon core relies on; the scheduling itself belongs to the scheduler's own subsystem,
// which overrides these operations.
#include <vector>

#include "lib/model/ResourceAmount.h"
#include "lib/thread/Semaphore.h"

class cmJob;
class cmMachine;
class cmStep;

class Scheduler {
 public:
  // Kind codes.
  enum { HOLD_AND_DEFER = 0, BACKFILL = 1, API = 2 };

  Scheduler(int kind, int flag, void* data, int bits)
      : kind_(kind), flag_(flag), data_(data), bits_(bits) {}
  virtual ~Scheduler() = default;
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  int kind() const { return kind_; }
  int bitmapWidth() const { return bits_; }

  // Prepares the scheduler after creation (not called for the API scheduler).
  virtual void scheduler_init() {}
  // One dispatching cycle.
  virtual void do_dispatching() {}
  // Under the "new_jobs_list" write lock: hands the received jobs to the intake, then moves
  // each to out (the caller takes the reference over) or, without out, releases it; the
  // list ends empty.
  virtual void processNewJobs(std::vector<cmJob*>* out);
  // Every scheduler leaves this empty; kept for the machine initialisation's call.
  virtual void addMachine(int index, cmMachine& machine) {
    (void)index;
    (void)machine;
  }
  // Keeps the step on the wall-clock hard and soft queues while it is Pending or Running
  // (by its end times), takes it off when it is Idle, Completed or Removed; other states and
  // a limit of -1 leave the queue as it is. The caller holds the step's write lock.
  virtual void manage_wallclockqueue(cmStep* step);

  // Machines whose initiators are all free, real and per virtual space (the machines'
  // resource verbs keep it).
  ResourceAmount<int> idle_machines{0};

 private:
  int kind_;
  int flag_;
  void* data_;
  int bits_;
};

// The backfill scheduler.
class Hard : public Scheduler {
 public:
  Hard() : Scheduler(BACKFILL, 1, nullptr, 32) {}
};

// The default scheduler: a negotiation between machines and idle steps.
class HoldandDefer : public Scheduler {
 public:
  HoldandDefer() : Scheduler(HOLD_AND_DEFER, 1, nullptr, 32) {}
};

// An outside program schedules through the API; the negotiator's own cycle does nothing.
class API_scheduler : public Scheduler {
 public:
  API_scheduler() : Scheduler(API, 1, nullptr, 32) {}
};

// The backfill scheduler's collection of starting and preempt-pending steps: one per
// process, made by its first user, with its lock "JobStartPreemptCollection".
class JobStartPreemptCollection {
 public:
  static JobStartPreemptCollection* me;
  // The collection, made when absent.
  static JobStartPreemptCollection* instance();

  Semaphore lock{1, 0, 0};
  Scheduler* scheduler = nullptr;

  // The handlers below run under the collection's lock (written), "Update Queues" held.
  // The backfill scheduler files a step it starts, or a step waiting for a preemption; the
  // collection keeps a reference on each and marks it in_start_collection.
  void addStarting(cmStep* step);
  void addPending(cmStep* step);
  // A starting step has started: it leaves the starting set.
  void startSuccessEventHandler(cmStep* step);
  // A preemption succeeded: the step leaves the pending and starting sets.
  void preemptSuccessEventHandler(cmStep* step);
  // A step ended: it leaves both sets before it is requeued (so it gives its machines back);
  // its former position among the starting steps, -1 when it was not one.
  int terminateSuccessEventHandler(cmStep* step);
  // After the ended step was requeued: nothing waits on another step's start yet, so there
  // is nothing to free.
  void postTerminateSuccessEventHandler(cmStep* step, int position);
  int startingCount() const { return static_cast<int>(starting_.size()); }
  int pendingCount() const { return static_cast<int>(pending_.size()); }

 private:
  // Drops the step from one set (releasing the set's reference); its position, -1 if absent.
  int drop(std::vector<cmStep*>& set, cmStep* step);
  std::vector<cmStep*> starting_;  // in start order
  std::vector<cmStep*> pending_;
};
