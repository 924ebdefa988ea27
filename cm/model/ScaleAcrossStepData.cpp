/*
 * Works out this cluster's scale-across role and runs the message side of a scale-across step.
 * Received messages queue in pending_ with a reference each, and awaitAnswers hands them to the
 * waiting loop of one of the two exchanges. Both exchanges are built on the same event, timer and
 * step lock, so one post of the event reaches whichever is waiting.
 */
#include "cm/model/ScaleAcrossStepData.h"

#include "cm/model/cmStep.h"
#include "cm/sched/Accumulator.h"
#include "lib/model/MetaData.h"
#include "lib/model/ZqMCluster.h"
#include "zqapi/config/ZqConfig.h"

int scaleAcrossClusterRole() {
  ZqSettings* conf = ZqConfig::this_cluster;
  if (conf == nullptr || !conf->get_bool("SCALE_ACROSS_SCHEDULING", 0)) return 0;
  ZqMCluster* me = ZqMCluster::find(conf->get_text("CLUSTER_NAME").data());
  if (me == nullptr) return 0;
  // The flags are copied out first, because the cluster record may go once its reference is
  // released. A cluster marked both main and local counts as main.
  const int flags = me->flags;
  me->rel_ref("int scaleAcrossClusterRole()");
  if (flags & ZqMCluster::MAIN_CLUSTER) return 2;
  return (flags & ZqMCluster::LOCAL_CLUSTER) ? 1 : 0;
}

ScaleAcrossStepData::ScaleAcrossStepData(cmStep* s)
    : step(s),
      arrival_states(&step_event, &step_timer, &s->scale_across_lock),
      response_states(&step_event, &step_timer, &s->scale_across_lock) {
  arrival_states.name = s->id();
  response_states.name = s->id();
}

ScaleAcrossStepData::~ScaleAcrossStepData() {
  static const char* const fn = "ScaleAcrossStepData::~ScaleAcrossStepData()";
  // Messages nobody popped still carry the reference pushMetaData took.
  for (MetaData* m : pending_) m->rel_ref(fn);
  pending_.clear();
  for (auto& saved : local_accumulators) delete saved.second;
  local_accumulators.clear();
  arrival_states.clear();
  response_states.clear();
  removed_ = true;
  step_event.lock.p();
  // The test and the post are made under the event's own lock, so an event that is already posted
  // is not posted a second time.
  if (!step_event.posted) step_event.do_post(-1);
  step_event.lock.v();
  step_timer.cancel();
}

void ScaleAcrossStepData::pushMetaData(MetaData* message) {
  message->get_ref("ScaleAcrossStepData::pushMetaData()");
  pending_.push_back(message);
}

MetaData* ScaleAcrossStepData::popMetaData(ScaleAcrossClusterStates& states) {
  Semaphore* lock = states.lock();
  lock->p();
  MetaData* m = nullptr;
  if (!pending_.empty()) {
    m = pending_.front();
    pending_.pop_front();
  }
  lock->v();
  return m;
}

void ScaleAcrossStepData::stepRemoved() {
  // The mark first: a waiter that wakes for another reason sees it before it waits again.
  removed_ = true;
  step_event.lock.p();
  if (!step_event.posted) step_event.do_post(-1);
  step_event.lock.v();
}

int ScaleAcrossStepData::awaitAnswers(ScaleAcrossClusterStates& states,
                                      const std::function<void(MetaData*)>& handle) {
  static const char* const fn = "int ScaleAcrossStepData::awaitAnswers()";
  // The step pointer is kept in a local so that the release below needs no member of this record,
  // which may be gone by then.
  cmStep* held = step;
  held->get_ref(fn);
  int rc = states.awaitAnswers([&] { return popMetaData(states); }, handle,
                               [&] { return removed(); });
  held->rel_ref(fn);  // may be the last: nothing of this record is read after it
  return rc;
}
