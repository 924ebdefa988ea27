/*
 * Handles the appearance of a scale-across step at a cluster, whether new or as a duplicate of one
 * already known. Under role 2 the step's record of which clusters hold a copy is rebuilt, and its
 * job is distributed when no holder is named and no mark on the step forbids it. Under role 1 a
 * distributed copy is instead reported to the main cluster. Reconciling runs under the step's
 * write lock, while distribution starts only after that lock is released.
 */
#include "cm/scale/StepArrival.h"

#include <vector>

#include "cm/model/ScaleAcrossStepData.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmStep.h"
#include "cm/scale/Distribution.h"
#include "cm/sched/JobStartPreemptCollection.h"
#include "cm/sched/Scheduler.h"
#include "cm/trans/MetaTransaction.h"
#include "cm/trans/MultiCluster.h"
#include "lib/model/MetaData.h"
#include "lib/model/ZqMCluster.h"
#include "zqapi/log/Debug.h"

namespace {

// The step marks that keep a step whose copies are gone from being distributed again: the
// two holds, a pending move, a modification.
constexpr int kNoRedistribution = 0x10 | 0x8 | 0x2 | 0x8000;

bool distributedCopy(cmStep* s) {
  return (s->stepVars().flags & StepVars::DISTRIBUTING_COPY) != 0;
}

// An Idle step gives back what the job-start collection planned for it (the collection
// held for writing by the caller).
void releaseFromCollection(JobStartPreemptCollection* held, cmStep* step) {
  // The collection is null unless the scheduler is of the backfill kind, and then there is no plan
  // to give back.
  if (held == nullptr || step->state != Step::IDLE) return;
  StartingPos pos = held->terminateSuccessEventHandler(step);
  held->postTerminateSuccessEventHandler(step, pos);
}

}  // namespace

// Returns 1 only when the arrived step names no holders and the known step carries none of the
// kNoRedistribution marks. With holders A (up, contact known), B (down) and C (not found), A
// becomes SENT, B TIMEOUT, C gets no state, the timer starts and the result is 0.
int reconcileStepClusters(cmStep* known, cmStep* arrived) {
  static const char* const fn = "void cmStep::reconcileStepClusters(cmStep*)";
  ScaleAcrossStepData* sa = known->findScaleAcross();
  if (sa == nullptr) return 0;
  ScaleAcrossStepData* from = arrived->findScaleAcross();
  // A new step is passed as both arguments, so the holders then come from its own data.
  const std::vector<string> holders = from ? from->copy_clusters : std::vector<string>();
  const string label = string("_scale_across_lock, step=") + known->id();
  lock_write(known->scale_across_lock, fn, label.data());
  int sent = 0;
  if (holders.empty()) {
    for (ZqMCluster* c : sa->arrival_states.clusters()) {
      sa->arrival_states.state(c, ScaleAcross::NOT_SENT);
      c->rel_ref("ScaleAcrossClusterStates::clusters()");
    }
  } else {
    // Old states are dropped first, so a cluster absent from the arrived list does not keep one.
    sa->arrival_states.clear();
    for (const string& name : holders) {
      ZqMCluster* c = ZqMCluster::find(name.data());
      if (c == nullptr) continue;
      const bool reachable = c->hasFlag(ZqMCluster::UP) && c->hasFlag(ZqMCluster::CONTACT_KNOWN);
      sa->arrival_states.state(c, reachable ? ScaleAcross::SENT : ScaleAcross::TIMEOUT);
      sent += reachable ? 1 : 0;
      c->rel_ref(fn);
    }
    // With no reachable holder no state is SENT, so no timer is started.
    if (sent > 0) startScaleAcrossStepTimer(*sa, known->id());
  }
  lock_release(known->scale_across_lock, fn, label.data());
  return holders.empty() && (known->flags & kNoRedistribution) == 0;
}

int distributedStepArrived(const string& step_id) {
  dprintfx(D_NEGOTIATE, "SA: Step %s arrived\n", step_id.data());
  auto* arrived = new MetaResponseStepArrived;
  arrived->_step_id = step_id;
  auto* tx = new MetaOutboundTransaction;
  tx->retry_limit = 3;
  // A refusal counts as a failed send: the main cluster must not wait for this answer.
  tx->flag = 1;
  ContextList<MetaData>::cursor_t at = nullptr;
  tx->messages.insert_last(arrived, at);
  return MetaOutboundTransaction::queueMainCM(tx);
}

void processNewScaleAcrossStep(cmStep* step) {
  static const char* const fn = "void cm::processNewScaleAcrossStep(cmStep*)";
  if (!step->isScaleAcross()) return;
  const int role = scaleAcrossClusterRole();
  if (role == 2) {
    Step::writeLock(step, fn, __LINE__);
    const int again = reconcileStepClusters(step, step);
    Step::unlock(step, fn, __LINE__);
    if (again && step->job) distributeJob(dynamic_cast<cmJob*>(step->job));
  } else if (role == 1 && distributedCopy(step)) {
    distributedStepArrived(step->id());
  }
}

// The caller must not hold the step's lock, which is taken here after the collection's; both are
// released before the job is distributed.
void processDuplicateScaleAcrossStep(cmStep* existing, cmStep* arrived, Scheduler* scheduler) {
  static const char* const fn = "void cm::processDuplicateScaleAcrossStep(cmStep*, cmStep*)";
  JobStartPreemptCollection* held = nullptr;
  if (scheduler && scheduler->kind() == Scheduler::BACKFILL) {
    held = JobStartPreemptCollection::instance();
    lock_write(held->lock, fn, "JobStartPreemptCollection");
  }
  Step::writeLock(existing, fn, __LINE__);
  int again = 0;
  if (existing->isScaleAcross()) {
    const int role = scaleAcrossClusterRole();
    if (role == 2) {
      releaseFromCollection(held, existing);
      again = reconcileStepClusters(existing, arrived);
    } else if (role == 1 && distributedCopy(existing)) {
      distributedStepArrived(existing->id());
      releaseFromCollection(held, existing);
    }
  }
  Step::unlock(existing, fn, __LINE__);
  if (held) lock_release(held->lock, fn, "JobStartPreemptCollection");
  // The decision was saved in a local, so it outlives the locks.
  if (again && existing->job) distributeJob(dynamic_cast<cmJob*>(existing->job));
}
