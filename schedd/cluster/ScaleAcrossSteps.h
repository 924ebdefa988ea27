#pragma once
// Scale-across steps at the job queue daemon that owns them. The main cluster's central
// manager orders a step across clusters (110, decoded by the start order and handed to
// dispatchScaleAcross): the step keeps the clusters chosen, tells the others it is removed
// there, and waits for every chosen cluster's machines. Each taking part cluster's central
// manager sends the step's job map (108) and its machines with its dispatch time (109). The
// step starts once every chosen cluster has delivered and all report the step's dispatch
// time; it is vacated when one differs (each mismatch logged) or when the resource wait runs
// out first.
//
// 108 and 109 come from other clusters: each is taken only from a central manager of the
// cluster it names, proven with that cluster's key, and only for a step that lists that
// cluster. A 109's step record is read into a scratch copy: only the sending cluster's
// machines (no more than the step can use, none that another cluster or this one holds) and
// its dispatch time are taken; the owner, program and limits stay this daemon's own.
//
// The resource wait is one thread per step at most ("Scale across timer for step <id>"): it
// holds a reference on the runtime step until it ends; arming it again while it waits reuses
// it; a cancelled wait ends without acting.
#include <string>
#include <utility>
#include <vector>

#include "lib/trans/Identity.h"
#include "lib/trans/TransAction.h"
#include "lib/util/SimpleVector.h"
#include "lib/util/String.h"

class Job;
class ScheddStep;
class Step;
class ZmDaemon;
class ZmStep;
class ZqMCluster;
class ZqStream;

namespace scaleacross {

// Queues tx to the negotiator of cluster c (its first central manager), opened with this
// cluster's key; 1 when queued. tx is let go when it cannot be.
int queueClusterCM(ZqMCluster* c, OutboundTransAction* tx);
// Tests see what goes to other clusters' negotiators instead (null: the real queues).
typedef int (*ClusterCMQueue)(ZqMCluster* c, OutboundTransAction* tx);
void setClusterCMQueue(ClusterCMQueue queue);
// The state of the step as cluster c's negotiator hears it (174 to 179: rejected, started,
// removed, vacated, completed, pending), with the step's dispatch time, and what the local
// report of that state carries: a completion its code, a rejection the rejecting machine
// (empty when none is known); 0 for a state without a report, and when c is not marked up
// with its central manager's contact known.
int tellClusterCM(ZqMCluster* c, const string& stepId, int64_t dispatchTime, int state,
                  int completionCode = 0, const string& rejectMachine = string());
// The same report queued whatever c's flags.
int queueClusterReport(ZqMCluster* c, const string& stepId, int64_t dispatchTime, int state,
                       int completionCode = 0, const string& rejectMachine = string());
// The same to every cluster the step lists.
void tellClusterCMs(ZmStep* step, int state, int completionCode = 0,
                    const string& rejectMachine = string());

// The scale-across branch of the start order (110): the step lock held, the step decoded.
// 1 when the step now waits for the clusters' machines, else the start's result.
int dispatchScaleAcross(ZmDaemon& d, ZqStream& stream, ScheddStep* r, const Vector<string>& chosen);
// -1 (the step vacated) when a cluster reported another dispatch time than the step's; else
// the start's result.
int startScaleAcrossStep(ZmDaemon& d, ScheddStep* r);
// Every listed attribute has machines.
bool allResourcesIn(ZmStep* step);

// The resource wait, under the step's write lock: armed for CLUSTER_TIMEOUT seconds.
void startSATimer(ScheddStep* r);
void cancelSATimer(ZmStep* step);
// The daemon's end: every resource wait's thread is woken and ends without acting (the
// steps wait again after the next start).
void endResourceWaits();

// Step dispatch moved the step from oldState to newState: the clusters' attributes take
// the new state; back to Idle, the wait ends and the clusters' machines go.
void stepRequeued(ScheddStep* r, int oldState, int newState);
// After a restart, a stored step that waited for its clusters waits again (once); under
// the step's write lock.
void stepRestored(ScheddStep* r);

// The class checks of a scale-across job re-parsed here: on the main cluster and for a
// distributing copy each step's class must allow scale-across steps (-4); a distributing
// copy's wall clock limits must fit its class (-5), and then it takes the class's default
// resources. 0 when every step passed, with the refusal's text in message otherwise.
int checkJobClasses(Job& job, string& message);

// Whether the step of that id is a scale-across step that lists the cluster (ClusterFailure
// vacates only those).
bool listsCluster(ZmDaemon& d, const string& stepId, const string& cluster);

// The cluster of the multicluster that each machine given to a scale-across step belongs
// to, learnt from the steps' cluster lists (under the step's lock), so that every order to
// those machines goes with the proof of this cluster to their own cluster.
void noteMachineClusters(ZmStep* step);
// The machines grouped by their cluster in the order first met, each group with the
// cluster's name ("" for machines of this cluster and machines never noted).
std::vector<std::pair<string, std::vector<string>>> groupByCluster(const std::vector<string>& machines);
// An order to one machine's execute-node daemon goes with the proof of this cluster when the
// machine is of another cluster.
void toMachineCluster(OutboundTransAction* tx, const string& machine);
// Whether id, proven by another cluster's key, is a machine that the scale-across step was
// given by that cluster (its execute-node daemon's reports and its starters' fetches); else
// false with why. The caller holds the step's lock.
bool fromStepClusterMachine(Step* step, const ProvenIdentity& id, string& why);
// The check of every such request at its handler: true for a sender of this cluster, and for
// another cluster's sender that fromStepClusterMachine admits; else false, logged with what.
// The caller holds the step's lock (step null: an unknown step, refused).
bool otherClusterSenderOk(Step* step, const ProvenIdentity& id, const string& stepId, const char* what);

}  // namespace scaleacross

// 108: a cluster's job map and credential map for a job's step.
class SendJobMapInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  ~SendJobMapInboundTransaction() override;
  void do_command() override;

 private:
  datum* jobMap_ = nullptr;
  datum* credentialMap_ = nullptr;
};

// 109: a cluster's machines for a step, with that cluster's dispatch time.
class LocalResourcesInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};
