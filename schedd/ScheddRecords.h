#pragma once
// The job queue daemon's runtime records: ScheddJob and ScheddStep, which its job and step
// trees hold (one tree reference each). A runtime job keeps a reference on its job record; a
// runtime step keeps one on its step record and one on its runtime job, so that a job's
// record outlives every step that still works on it. ScheddMachine is the machine record the
// library makes for this daemon.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "lib/model/Job.h"
#include "lib/model/Step.h"
#include "lib/model/ZqMachine.h"
#include "lib/object/Context.h"
#include "lib/thread/Semaphore.h"
#include "lib/util/UiList.h"

class HeartbeatTimer;

class ScheddJob : public Context {
 public:
  // Takes a reference on job.
  explicit ScheddJob(Job* job);
  ~ScheddJob() override;

  Job* job() const { return job_; }
  // The job id, "host.job".
  const string& id() const { return job_->name; }
  // Drops a reference with the trace of caller (the record may go with it); the new count.
  int dropRef(const char* caller);
  // The job's steps when the record was made.
  int stepCount() const { return step_count_; }
  // Steps that reached an end state, under completedStepCount_lock.
  int completedStepCount = 0;
  int completionRequested = 0;
  Semaphore completedStepCount_lock{1, 0, 0};
  // The job record's lock: what of the job travels to another cluster with its output files
  // (their list, the owner) is copied under it, and the staging flags of the return are set
  // under it; no transfer runs under it.
  Semaphore lock{1, 0, 0};
  // The watch over an interactive job's API process (Heartbeat.h); null for batch jobs.
  HeartbeatTimer* heartbeat = nullptr;
  // Called with the job's id when an interactive job's record goes: the notices to API
  // processes install it when they make a job's queue (steps/APINotify.h), which then stops.
  using Gone = void (*)(const string& jobId);
  static void setGone(Gone g);
  // The job's termination once its last step ended (StepCompletion.cpp), under
  // terminationLock: NONE, DUE (no thread could be started: the next caller of
  // ZmDaemon::stepEnded runs it), RUNNING, DONE.
  enum Termination { TERMINATION_NONE, TERMINATION_DUE, TERMINATION_RUNNING, TERMINATION_DONE };
  int termination = TERMINATION_NONE;
  std::mutex terminationLock;
  std::condition_variable terminationEnded;

 private:
  Job* job_;
  int step_count_;
};

class ScheddStep : public Context {
 public:
  // Bits of flags.
  // CM_NOT_TOLD: the central manager ordered the end, which is not reported back;
  // REMOVED_IDLE: its removal began while it was not running; ENDED_COUNTED: its end was
  // counted towards its job's completion (once, however often it is requeued).
  enum { CM_NOT_TOLD = 0x1, PURGING = 0x2, REMOVED_IDLE = 0x8, FROM_STORE = 0x20,
         ENDED_COUNTED = 0x40 };

  // Takes a reference on step and on job (which may be null).
  ScheddStep(Step* step, ScheddJob* job);
  ~ScheddStep() override;

  Step* step() const { return step_; }
  ScheddJob* scheddJob() const { return job_; }
  const string& id() const { return id_; }
  // Step references, traced with the holder's tag.
  int get_stepRef(const char* tag);
  int rel_stepRef(const char* tag);

  int flags = 0;
  int rejectCount = 0;
  int rejectIndex = -1;
  int masterPort = -1;
  // When the step began to run in this dispatch (seconds; 0 until a machine reports it),
  // and the accounting updates received since the usage totals were last added up.
  int64_t startTime = 0;
  int acctUpdates = 0;
  // The step's machines in the order of its machine list (index 0 first), and a flag word
  // per machine; rebuilt by step dispatch under the step lock.
  enum { VERIFY_QUEUED = 0x4 };
  std::vector<ZqMachine*> machines;
  std::vector<int> machineFlags;

 private:
  Step* step_;
  ScheddJob* job_;
  string id_;
};

// A machine as this daemon keeps it: the steps queued on it, and a counter of its own.
class ScheddMachine : public ZqMachine {
 public:
  // Steps with work outstanding here, one step reference each, under queueLock.
  UiList<ScheddStep> queuedSteps;
  std::mutex queueLock;
  int counter = 0;
};
