#pragma once
// The record of one scale-across exchange: a negotiator sends an order or a distribution to
// several clusters, notes for each that it waits (SENT), and blocks until every cluster has
// answered or its timer runs out; the inbound Meta transaction notes the answers (post) and
// wakes it. The lock, event and timer are the owner's (a step's, or the negotiator's for the
// dispatching cycle); two records of one owner share them, so a waiter re-checks its own
// record after every wake.
//
// Locking: state, post, postRetry and postFailure expect the caller to hold the lock for
// writing; isPending, timeout and entries take it themselves; wait and awaitAnswers are
// called without it.
#include <cstdint>
#include <functional>
#include <vector>

#include "lib/util/String.h"

class Event;
class MetaData;
class Semaphore;
class Timer;
class ZqMCluster;

namespace ScaleAcross {
enum ArrivalState { NOT_SENT = 0, SENT = 1, RECEIVED = 2, TIMEOUT = 3, NOT_FOUND = 4 };
// The state's name as the logs print it; NOT_FOUND for any value outside the table.
const char* stateName(int state);
}  // namespace ScaleAcross

// One cluster's entry in an exchange; it holds a reference on the cluster.
class StepCluster {
 public:
  StepCluster(ZqMCluster* cluster, ScaleAcross::ArrivalState state);
  ~StepCluster();
  StepCluster(StepCluster&& other) noexcept;
  StepCluster& operator=(StepCluster&& other) noexcept;
  StepCluster(const StepCluster&) = delete;
  StepCluster& operator=(const StepCluster&) = delete;

  ZqMCluster* cluster = nullptr;
  ScaleAcross::ArrivalState state = ScaleAcross::NOT_SENT;
};

class ScaleAcrossClusterStates {
 public:
  ScaleAcrossClusterStates(Event* event, Timer* timer, Semaphore* lock);
  ~ScaleAcrossClusterStates();
  ScaleAcrossClusterStates(const ScaleAcrossClusterStates&) = delete;
  ScaleAcrossClusterStates& operator=(const ScaleAcrossClusterStates&) = delete;

  // Destroys every entry, releasing its cluster.
  void clear();
  // Sets the cluster's state, adding an entry (in first-mention order) when it has none.
  void state(ZqMCluster* cluster, ScaleAcross::ArrivalState state);
  // The cluster's state; NOT_FOUND without an entry. Lock held.
  ScaleAcross::ArrivalState stateOf(ZqMCluster* cluster) const;
  // True when any entry is SENT.
  bool isPending();
  // Every SENT entry becomes TIMEOUT and its cluster is reported down.
  void timeout();
  // Blocks until the event is posted or the timer's remaining time has passed (at once when
  // the timer is not armed), then clears the event's posted mark; the posted code, or 0
  // when the time ran out. -1 is the code of an owner that goes.
  int wait();
  // An answer (cluster) or a plain wake-up (null). SENT or TIMEOUT -> RECEIVED.
  void post(ZqMCluster* cluster);
  // The send is to be tried again: SENT or TIMEOUT -> NOT_SENT.
  void postRetry(ZqMCluster* cluster);
  // The send failed: SENT -> TIMEOUT; TIMEOUT stays.
  void postFailure(ZqMCluster* cluster);
  // The clusters whose state is want, in entry order, each with a reference the caller
  // releases; the lock taken for reading.
  std::vector<ZqMCluster*> clustersIn(ScaleAcross::ArrivalState want);
  // Every entry's cluster in entry order, each with a reference the caller releases; the
  // lock held by the caller.
  std::vector<ZqMCluster*> clusters() const;
  // Copies of the entries (cluster name, state), for logs and tests; the lock taken.
  std::vector<std::pair<string, ScaleAcross::ArrivalState>> entries();

  // The waiting loop of an exchange: takes each pending message (pop, null when none) and
  // hands it to handle; waits while some cluster is SENT; stops when none is (after one more
  // look at the messages), when the timer has run out (timeout()) or when gone() says the
  // owner is going. 1 everything arrived, 0 timed out, -1 owner gone.
  int awaitAnswers(const std::function<MetaData*()>& pop,
                   const std::function<void(MetaData*)>& handle,
                   const std::function<bool()>& gone);

  Semaphore* lock() const { return lock_; }
  Event* event() const { return event_; }
  Timer* timer() const { return timer_; }

  string name;  // the step id, or "[dispatch cycle]"

 private:
  StepCluster* find(ZqMCluster* cluster);
  const StepCluster* find(ZqMCluster* cluster) const;
  // The three posts: how a SENT or TIMEOUT entry changes, and the routine's name in the log.
  void postAs(ZqMCluster* cluster, ScaleAcross::ArrivalState from_sent,
              ScaleAcross::ArrivalState from_timeout, const char* what);
  void wake();

  Event* event_;
  Timer* timer_;
  Semaphore* lock_;
  std::vector<StepCluster> entries_;
};
