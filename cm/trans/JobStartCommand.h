#pragma once
// The start order to the job queue daemon that owns a step the scheduler has just made
// Pending: 3 for an ordinary step, 110 for a scale-across step when this cluster is the main
// cluster of its multicluster (with the clusters it runs on), 109 for a scale-across step
// elsewhere (with this cluster's name and the dispatch time); the step itself follows, encoded
// under the start orders' route flag word. An acknowledgement of 1 moves an ordinary step from
// Pending to Starting.
//
// Only a delivery that did not reach the job queue daemon (or whose answer could not be read)
// is tried again, at most RETRY_LIMIT times, and only while the daemon is marked up (a
// distributed scale-across step: whatever its mark); then a step still Pending goes back to
// Idle, gives its job key back and a dispatching cycle is asked for, so no step waits for a
// start that will never come. An answer ends the sending, whatever it says: any answer but 1
// is logged and the step stays Pending until the daemon's reports move it.
//
// The step is encoded into memory under its write lock and the bytes go over the socket after
// the lock is released, as with every order: no step is held while its order is delivered.
#include "cm/trans/StepTransactions.h"
#include "lib/util/SimpleVector.h"
#include "lib/util/String.h"

class JobStartCommand : public OutboundStepTransAction {
 public:
  enum { RETRY_LIMIT = 5 };
  // The route flag word under which the step is encoded: this plus the transaction number.
  static constexpr RouteFlag_t START_ROUTE = 0x32000000;

  ~JobStartCommand() override;

  // Builds the start order of a step that was just made Pending with its dispatch time and
  // queues it on the schedd queue of the step's job queue daemon's machine. 1 when queued; 0
  // when the step has no such machine or its queue refused the order (nothing is sent then,
  // and the step is left to the caller).
  static int queueFor(cmStep* step);
  // The order for the step (queueFor builds and queues it).
  JobStartCommand(int number, cmStep* step);

  void do_command() override;
  // Retry (1) or give up (0); giving up returns a step still Pending to Idle.
  int reInit(int attempts) override;

 private:
  void giveUp();

  string name_;
  int retry_count_ = 0;
  int retry_limit_ = RETRY_LIMIT;
  Vector<string>* run_clusters_ = nullptr;  // owned; 110 only
  int64_t dispatched_ = 0;                  // the dispatch this order carries out
};
