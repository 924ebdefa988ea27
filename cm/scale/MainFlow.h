#pragma once
// The main cluster's side of scheduling a scale-across step, in the negotiator thread inside
// the dispatching cycle (the Hard members declared in cm/sched/Scheduler.h):
// - MainSync.cpp: the holds of the local clusters, for the cycle and on each step, and their
//   release after the step queues;
// - MainFlow.cpp: the cycle's preparation and the per-step flow (start now, else a top dog,
//   else idle with its reasons in the query message);
// - TopDogSpace.cpp: the clusters' scheduling aids and the search for a common future start;
// - MainStart.cpp: each chosen cluster's share and the start order.
//
// Every exchange of one step in one cycle ends at the step's timer, armed once with the
// response time-out: a wait that begins after it fired ends at once (ScaleAcrossClusterStates
// waits no longer than the timer has left). Answers come through the inbound Meta transaction
// (cm/trans/MetaTransaction.h) on listener threads; the flow waits without a lock.
//
// Locks: the negotiator's "_scale_across_lock" and a step's are never held together; orders
// are queued after the lock that changed the states is given up.
#include <initializer_list>
#include <vector>

class MetaData;
class MetaOrderForScheduling;
class ScaleAcrossStepData;
class ZqMCluster;
class cmStep;

namespace ScaleAcrossMain {

// This cluster's scale-across response time-out (seconds), and the synchronisation's: half
// of it, at least one second (half of 1 is 0, and every cluster would time out at once).
int responseTimeout();
int synchronizeTimeout();
int synchronizeTimeoutFor(int response_timeout);

// Queues one Meta transaction (172) holding the messages, in order, on cluster c's
// negotiator; 1 when queued. The transaction takes its own references.
int queueMessages(ZqMCluster* c, std::initializer_list<MetaData*> messages);

// An order about the step: payload in a wrapper naming it, with a reference for the caller.
MetaOrderForScheduling* orderFor(cmStep* step, MetaData* payload);
// Each cluster's response state becomes SENT, then the order is queued on it.
void sendToEach(cmStep* step, MetaOrderForScheduling* order, const std::vector<ZqMCluster*>& clusters);

// The clusters active for the step: answered a synchronisation in this cycle (RECEIVED in
// the dispatch-cycle states) and where the step has arrived, in the order of the
// dispatch-cycle states; each with a reference the caller releases.
std::vector<ZqMCluster*> activeSynchronizedClusters(cmStep* step);

// The step's exchange records go: every response state, every cluster record.
void clearExchange(ScaleAcrossStepData& sa);

void releaseAll(std::vector<ZqMCluster*>& clusters);

}  // namespace ScaleAcrossMain
