#pragma once
// The negotiator's time-delay queues: decisions that take effect only after a time.
//
//   InactiveQueue        a job whose last step completed, forgotten after a delay
//   RejectQueue          a machine that rejected a step, avoided by that step for a while
//   DeferredQueue        a step with a future start date, released at that date
//   AssignedQueue        a parallel step holding some machines, which it gives back after a while
//   WallClockHardQueue   a running step past its hard wall-clock limit, told to stop
//   WallClockSoftQueue   the same for the soft limit
//
// Each is a TimeDelayQueue: its own timer thread hands every record whose time has come to
// process(). Processing takes "Update Queues" for writing and then the step's write lock (the
// daemon's lock order); the queue's "interval timer" lock is never held meanwhile. The inactive
// queue holds a reference on each waiting job; a reject record lives until it expires; steps are
// kept alive by their paths, and a terminated step leaves the wall-clock queues as it leaves them.
//
// What the processing needs of the rest of the negotiator comes through DelayQueueEnv, which the
// daemon object fills with its own members and a test with its own.
#include <cstdint>
#include <functional>
#include <vector>

#include "lib/object/Context.h"
#include "lib/thread/Event.h"
#include "lib/thread/IntervalTimer.h"
#include "lib/thread/Semaphore.h"

class OutboundTransAction;
class StepQueues;
class ZqMachine;
class cm;
class cmJob;
class cmMachine;
class cmStep;

struct DelayQueueEnv {
  Semaphore* update_queues = nullptr;  // "Update Queues"
  Event* dispatch_event = nullptr;     // posted (code 1) to ask for a cycle
  // The negotiator interval: a cycle is asked for only when it is above 0.
  std::function<int()> negotiator_interval;
  // The step queues (the daemon's), which place a released deferred step after its state became
  // Idle (off the class not-queued queues, admission; the core's enqueue_step runs after it) and
  // give back the machines of a step the assigned queue held (the counts charged to them, then
  // the machine list). None: only the machine list is given back.
  StepQueues* step_queues = nullptr;
  // Hands an order to the execute-node daemon of a machine; 1 when queued. Unset: the machine's
  // startd queue.
  std::function<int(cmMachine*, OutboundTransAction*)> queue_to_startd;
  // 1 when this cluster is the main cluster of a scale-across multicluster.
  std::function<int()> scale_across_main;
};

// The daemon object's: its "Update Queues" lock, its dispatch event and its negotiator interval;
// its core's queue operations are the model's.
DelayQueueEnv daemonDelayQueueEnv(cm* daemon);

// Common to the six: the environment, the delay (seconds) and the cycle request.
class cmTimeDelayQueue : public TimeDelayQueue {
 public:
  cmTimeDelayQueue(int (*compare)(void*, void*), DelayQueueEnv* env)
      : TimeDelayQueue(compare), env_(env) {}
  void set_delay(int seconds) { delay_ = seconds; }
  int delay() const { return delay_; }
  // The base's firing, with a reference on each due record while it is processed: a record can
  // leave its queue, and the negotiator, while process() waits for "Update Queues".
  void IntervalAction() override;

 protected:
  // "Update Queues" with the daemon's traces, for label.
  void lockQueues(const char* label);
  void unlockQueues(const char* label);
  // Logs "<who> requests NEGOTIATOR CYCLE" and posts the dispatch event (code 1) unless it is
  // posted already, when the negotiator interval is above 0.
  void requestCycle(const char* who);
  // now + delay in seconds.
  int64_t stamp() const;

  DelayQueueEnv* env_;
  int delay_ = 0;
};

// A job waiting to be forgotten. Its time is kept by the queue (the job record has no field for
// it).
class InactiveQueue : public cmTimeDelayQueue {
 public:
  explicit InactiveQueue(DelayQueueEnv* env);
  // Lets go of the jobs still waiting.
  ~InactiveQueue() override;
  void IntervalAction() override;
  void set_timestamp(Context* rec) override;
  int64_t get_timestamp(Context* rec) override;
  int process(Context* rec) override;
  // The job's entry and exit, holding a reference on it while it waits (use these rather than
  // the base's enqueue and dequeue): 1 when queued (removed), 0 when it was (was not) there.
  int enqueueJob(cmJob* job);
  int dequeueJob(cmJob* job);
  // The time the job is due (0 when not queued).
  int64_t inactiveUntil(cmJob* job);
  // Follows the model's inactive-job set (cmJob::job_completed puts a job there when its last
  // active step ends): after the job became inactive it waits a full delay from now; after one
  // of its steps left the negotiator, a job no longer inactive (gone, or active again) waits no
  // more. process() forgets only a job that is still inactive.
  void jobInactive(cmJob* job);
  void stepLeft(cmJob* job);
};

// A step rejected by a machine: the pair, stamped with its time. Holds a reference on the step and
// on the machine. While it waits it sits on the reject queue and on the step's reject_list, neither
// of which holds a reference on it: its expiry frees it.
class RejectedStepMach : public Context {
 public:
  RejectedStepMach(cmStep* step, cmMachine* machine);
  ~RejectedStepMach() override;
  cmStep* step() const { return step_; }
  cmMachine* machine() const { return machine_; }
  int64_t seconds = 0;
  int64_t microseconds = 0;

 private:
  cmStep* step_;
  cmMachine* machine_;
};

class RejectQueue : public cmTimeDelayQueue {
 public:
  explicit RejectQueue(DelayQueueEnv* env);
  // Frees the records still waiting, off their steps' lists.
  ~RejectQueue() override;
  // A rejection (the rejection status update, step's write lock held): a record on the queue and
  // first on the step's reject_list. 0 when that machine is already avoided by the step.
  int reject(cmStep* step, cmMachine* machine);
  // Whether the step keeps off the machine, and the machines it keeps off, latest rejection first
  // (what the scheduler asks; the step's lock held: the expiry changes the list under it).
  static bool isRejected(cmStep* step, cmMachine* machine);
  static std::vector<cmMachine*> rejectedMachines(cmStep* step);

  void set_timestamp(Context* rec) override;
  int64_t get_timestamp(Context* rec) override;
  int process(Context* rec) override;
};

// Steps waiting for their start date (deferred_until, set before they are queued).
class DeferredQueue : public cmTimeDelayQueue {
 public:
  explicit DeferredQueue(DelayQueueEnv* env);
  ~DeferredQueue() override { stop(); }
  void set_timestamp(Context*) override {}
  int64_t get_timestamp(Context* rec) override;
  int process(Context* rec) override;
};

// Parallel steps holding machines while they wait for more (assigned_stamp, set on queueing).
class AssignedQueue : public cmTimeDelayQueue {
 public:
  explicit AssignedQueue(DelayQueueEnv* env);
  ~AssignedQueue() override { stop(); }
  void set_timestamp(Context* rec) override;
  int64_t get_timestamp(Context* rec) override;
  int process(Context* rec) override;
  // Every waiting step with machine among its machines goes back to the idle queues (the machine's
  // place on the server path changed).
  void release_assigned(ZqMachine* machine);
};

// Running steps by the end of their wall-clock limit (hard_end_time or soft_end_time, set by the
// scheduler). The order of the limit goes to the execute-node daemon of the step's first machine.
class WallClockQueue : public cmTimeDelayQueue {
 public:
  WallClockQueue(int hard, DelayQueueEnv* env);
  ~WallClockQueue() override { stop(); }
  void set_timestamp(Context*) override {}
  int64_t get_timestamp(Context* rec) override;
  int process(Context* rec) override;

 private:
  int hard_;
};

class WallClockHardQueue : public WallClockQueue {
 public:
  explicit WallClockHardQueue(DelayQueueEnv* env) : WallClockQueue(1, env) {}
};

class WallClockSoftQueue : public WallClockQueue {
 public:
  explicit WallClockSoftQueue(DelayQueueEnv* env) : WallClockQueue(0, env) {}
};

// The orders of the queues (earlier first, then the records' ids).
int job_date_compare(void* a, void* b);
int step_rejected_date_compare(void* a, void* b);
int step_date_compare(void* a, void* b);
int step_assigned_date_compare(void* a, void* b);
int step_wallclock_hard_date_compare(void* a, void* b);
int step_wallclock_soft_date_compare(void* a, void* b);

// Scan callback: a reference on rec, appended to the std::vector<Context*> at vector; third must be
// null.
int insert_context(Context* rec, void* vector, void* third);

// The six queues of the daemon object, with the environment they share.
struct cmTimeDelayQueues {
  explicit cmTimeDelayQueues(const DelayQueueEnv& e)
      : env(e),
        inactive_queue(&env),
        reject_queue(&env),
        deferred_queue(&env),
        assigned_queue(&env),
        wallclock_hard_queue(&env),
        wallclock_soft_queue(&env) {}
  // The queues' timers stop first, so no processing runs while they go.
  ~cmTimeDelayQueues() { stop(); }
  void stop();
  // The step leaves wall-clock supervision (both queues; one it is not on is passed over).
  void leave_wallclock_queues(cmStep* step);

  DelayQueueEnv env;
  InactiveQueue inactive_queue;
  RejectQueue reject_queue;
  DeferredQueue deferred_queue;
  AssignedQueue assigned_queue;
  WallClockHardQueue wallclock_hard_queue;
  WallClockSoftQueue wallclock_soft_queue;
};
