#pragma once
// The step life cycle at the job queue daemon: what a machine's status code does to a step in
// each step state. One table (updateJobStatus) drives it; the steps it takes on the daemon
// (state changes, reports, orders to the nodes, completion, stopping) go through Actions, so
// that every path that changes a step by a machine's status uses the same table:
//
//   lifecycle::updateJobStatus(r, code, index)   the daemon's own actions
//   lifecycle::updateJobStatus(a, r, code, index) the same table with other actions (tests)
//
// Every operation here expects the caller to hold the step's write lock.
#include <cstdint>

#include "lib/util/String.h"

class ScheddStep;
class Step;
class Status;
class ZmDaemon;
class ZqMachine;

namespace lifecycle {

// What the table asks of the daemon. The step lock is held for write around every call.
class Actions {
 public:
  virtual ~Actions() = default;
  // The one way a step changes state (counts, entry actions, the change logged).
  virtual void requeueStep(ScheddStep* r, int state) = 0;
  // The messages of machine index's status become the step's.
  virtual void setStepMessages(ScheddStep* r, int index) = 0;
  // Stopping the step: rejected on machine index, removed, vacated.
  virtual void rejectStep(ScheddStep* r, int index) = 0;
  virtual void removeStep(ScheddStep* r) = 0;
  virtual void vacateStep(ScheddStep* r) = 0;
  // A machine has finished the step.
  virtual void handleCompletion(ScheddStep* r) = 0;
  // Every machine ready: the step is starting (and, parallel, machine 0 runs the tasks).
  virtual void tryToEnqueue(ScheddStep* r) = 0;
  // The step's new state to the central manager.
  virtual void tellCM(ScheddStep* r, int state) = 0;
  virtual void notifyUser(ScheddStep* r, int mailId, int state) = 0;
  // The API process of an interactive job hears of the change.
  virtual void tellAPI(ScheddStep* r) = 0;
  // Writes the step to the job queue store.
  virtual void store(ScheddStep* r) = 0;
  // The preempt order (95) to machine 0.
  virtual void sendPreemptOrder(ScheddStep* r) = 0;
  // Ends the co-scheduled partners of the step with code (13 removed, 15 vacated).
  virtual void terminateCoscheduleSteps(ScheddStep* r, int code) = 0;
  // After each update: a draining daemon whose busy counts reached 0 is drained.
  virtual void drainedCheck() {}
};

// The daemon's actions (ZmDaemon::theZmDaemon).
Actions& daemonActions();

// Applies status code of machine index to the step's life cycle; 1.
int updateJobStatus(Actions& a, ScheddStep* r, int code, int index);
int updateJobStatus(ScheddStep* r, int code, int index);

// Step-level transitions of the table.
void switchToStarting(Actions& a, ScheddStep* r, int code, int index);
void markStepRunning(Actions& a, ScheddStep* r);
void switchToPreempted(Actions& a, ScheddStep* r);
void resumeStep(Actions& a, ScheddStep* r);

// The stored status of machine m (the step holds one for it) goes through the table: its
// pending-update flag is cleared, the step's status pointer of its index is set and
// updateJobStatus runs.
void jobStatusCommand(ZqMachine* m, ScheddStep* r);

// A stored status change that had not gone through the table when the daemon stopped, on a
// thread of its own ("startJobStatusCommand"): takes the step's write lock, runs
// jobStatusCommand, and drops the step reference labelled "startJobStatusCommand" that the
// starter of the thread took. Answers the thread's number, negative when it cannot start
// (the reference is dropped then).
int startJobStatusCommand(ScheddStep* r, ZqMachine* m);

// Copies what a machine reported into the status the step keeps for it (the dispatch usage
// stays: accounting updates bring it).
void updateStatus(Status& stored, const Status& received);
// The same for a machine's report on a step, which also keeps with the step what the report's
// message brings anew while the step runs (a restart from an older checkpoint than the one
// recorded): the step's messages go into its history. (A final report's message is the
// step's end, told by the completion.) True when it kept one (the step is to be stored).
bool updateStatus(Step* step, Status& stored, const Status& received);

// Whether the step's job is interactive (an API process waits for it).
bool interactive(ScheddStep* r);

// Every machine ready: the step goes to Starting (not when Preempt Pending); a parallel
// step's machine 0 gets the order to run the tasks (64); the step is stored.
void tryToEnqueue(ZmDaemon& d, ScheddStep* r);

}  // namespace lifecycle
