// The main cluster holds its local clusters' dispatching while it decides: once per cycle
// before the step queues, once more on each scale-across step, and lets them go after the
// step queues. A cluster that does not answer in time is marked down; it is left out of the
// later holds of the cycle unless its late answer moved it back to RECEIVED.
#include <algorithm>

#include "cm/daemon/cm.h"
#include "cm/model/ScaleAcrossStepData.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/scale/MainFlow.h"
#include "cm/sched/Scheduler.h"
#include "cm/trans/MultiCluster.h"
#include "lib/model/MetaData.h"
#include "lib/model/ZqMCluster.h"
#include "zqapi/log/Debug.h"

using namespace ScaleAcross;

namespace ScaleAcrossMain {


int responseTimeout() { return cm::thecm ? cm::thecm->cluster().scale_across_response_timeout : 300; }

// With 300 seconds the hold gets 150; with 1 second, 1 / 2 is 0 and max() makes it 1.
int synchronizeTimeoutFor(int response_timeout) { return std::max(1, response_timeout / 2); }

int synchronizeTimeout() { return synchronizeTimeoutFor(responseTimeout()); }

int queueMessages(ZqMCluster* c, std::initializer_list<MetaData*> messages) {
  auto* tx = new MetaOutboundTransaction(c->name);
  ContextList<MetaData>::cursor_t at = nullptr;
  for (MetaData* m : messages) tx->messages.insert_last(m, at);
  return queueClusterCM(c, tx);
}

MetaOrderForScheduling* orderFor(cmStep* step, MetaData* payload) {
  auto* wrapper = new MetaOrderForScheduling;
  wrapper->_step_id = step->id();
  wrapper->_meta_data.set(payload);
  wrapper->get_ref("ScaleAcrossMain::orderFor");
  return wrapper;
}

void sendToEach(cmStep* step, MetaOrderForScheduling* order, const std::vector<ZqMCluster*>& clusters) {
  static const char* const fn = "void ScaleAcrossMain::sendToEach()";
  ScaleAcrossStepData* sa = step->findScaleAcross();
  for (ZqMCluster* c : clusters) {
    // SENT is set before the order leaves: an answer can come in on a listener thread at once, and
    // setting SENT afterwards would overwrite its RECEIVED.
    lock_write(step->scale_across_lock, fn, "_scale_across_lock");
    sa->response_states.state(c, SENT);
    lock_release(step->scale_across_lock, fn, "_scale_across_lock");
    queueMessages(c, {order});
  }
}

void releaseAll(std::vector<ZqMCluster*>& clusters) {
  for (ZqMCluster* c : clusters) c->rel_ref("ScaleAcrossMain");
  clusters.clear();
}

std::vector<ZqMCluster*> activeSynchronizedClusters(cmStep* step) {
  std::vector<ZqMCluster*> out;
  cm* d = cm::thecm;
  ScaleAcrossStepData* sa = step->findScaleAcross();
  if (d == nullptr || sa == nullptr) return out;
  // One lock after the other, never both.
  std::vector<ZqMCluster*> synced = d->sa_cluster_states.clustersIn(RECEIVED);
  std::vector<ZqMCluster*> arrived = sa->arrival_states.clustersIn(RECEIVED);
  for (ZqMCluster* c : synced) {
    // Matched by address, not by name. The result takes a reference of its own because both source
    // lists are released below.
    if (std::find(arrived.begin(), arrived.end(), c) != arrived.end()) {
      c->get_ref("ScaleAcrossMain");
      out.push_back(c);
    }
  }
  releaseAll(synced);
  releaseAll(arrived);
  return out;
}

void clearExchange(ScaleAcrossStepData& sa) {
  static const char* const fn = "void ScaleAcrossMain::clearExchange()";
  lock_write(sa.step->scale_across_lock, fn, "_scale_across_lock");
  sa.response_states.clear();
  sa.cluster_resources.clear();
  lock_release(sa.step->scale_across_lock, fn, "_scale_across_lock");
}

}  // namespace ScaleAcrossMain

namespace {

const char* const kCycle = "[dispatch cycle]";

// Posted at most once and then cleared, so no stale wake-up reaches the next exchange.
void resetEvent(Event& e) {
  e.lock.p();
  if (!e.posted) e.do_post(0);
  e.posted = 0;
  e.lock.v();
}

}  // namespace

// Sends the hold, waits for the answers and leaves the outcome in sa_cluster_states. A null step
// means the hold of the whole cycle, which addresses the clusters that are UP; with a step only
// clusters at RECEIVED are addressed, so one that failed to answer earlier does not cost another
// time-out.
void Hard::synchronizeWithLocalClusters(cmStep* step) {
  static const char* const fn = "void Hard::synchronizeWithLocalClusters(cmStep*)";
  cm* d = cm::thecm;
  if (d == nullptr) return;
  ScaleAcrossStepData* sa = step ? step->findScaleAcross() : nullptr;
  std::vector<ZqMCluster*> arrived;
  std::vector<ZqMCluster*> addressed;
  if (step) {
    if (sa) arrived = sa->arrival_states.clustersIn(RECEIVED);
    addressed = d->sa_cluster_states.clustersIn(RECEIVED);
  } else {
    lock_read(d->scale_across_lock, fn, "_scale_across_lock");
    std::vector<ZqMCluster*> all = d->sa_cluster_states.clusters();
    lock_release(d->scale_across_lock, fn, "_scale_across_lock");
    // clusters() hands over references: the ones kept in addressed are released at the end, those
    // of clusters not UP at once.
    for (ZqMCluster* c : all) {
      if (c->hasFlag(ZqMCluster::UP))
        addressed.push_back(c);
      else
        c->rel_ref("ScaleAcrossClusterStates::clusters()");
    }
  }
  if (addressed.empty()) {
    dprintfx(D_NEGOTIATE, "SA: No synchronization required in this dispatch cycle\n");
    ScaleAcrossMain::releaseAll(arrived);
    return;
  }
  const string id = step ? step->id() : string();
  // The orders differ only in the step id: a cluster where the step has arrived gets the one
  // naming it, the others get on_cycle. In the hold of the cycle arrived is empty, so every
  // cluster gets on_cycle.
  auto* on_cycle = new MetaOrderSynchronize;
  auto* on_step = new MetaOrderSynchronize;
  on_step->_step_id = id;
  // Held here until the sending is over, since one of the two orders may go to no cluster at all
  // and must still be freed.
  on_cycle->get_ref(fn);
  on_step->get_ref(fn);

  lock_write(d->scale_across_lock, fn, "_scale_across_lock");
  d->sa_synchronized_step = id;
  lock_release(d->scale_across_lock, fn, "_scale_across_lock");

  dprintfx(D_NEGOTIATE, "SA: Synchronize with locals on %s\n", step ? id.data() : kCycle);
  std::vector<bool> on_it;
  for (ZqMCluster* c : addressed) {
    const bool here = std::find(arrived.begin(), arrived.end(), c) != arrived.end();
    on_it.push_back(here);
    dprintfx(D_NEGOTIATE, "SA:     synchronizing with cluster %s on %s\n", c->name.data(),
             here ? id.data() : kCycle);
  }
  for (size_t i = 0; i < addressed.size(); ++i) {
    ZqMCluster* c = addressed[i];
    // As in sendToEach(), SENT comes before the order, so that a quick answer is not overwritten.
    lock_write(d->scale_across_lock, fn, "_scale_across_lock");
    d->sa_cluster_states.state(c, SENT);
    lock_release(d->scale_across_lock, fn, "_scale_across_lock");
    ScaleAcrossMain::queueMessages(c, {on_it[i] ? on_step : on_cycle});
  }
  on_cycle->rel_ref(fn);
  on_step->rel_ref(fn);

  const int seconds = ScaleAcrossMain::synchronizeTimeout();
  // In milliseconds, as the step's timer may have less left: 150 seconds give 150000, but with
  // 40000 left on the step's timer the wait is 40000.
  int64_t ms = int64_t(seconds) * 1000;
  // On a step the hold ends at the step's timer too: all its exchanges share one time-out.
  if (sa && sa->step_timer.armed()) ms = std::min(ms, sa->step_timer.remaining_ms());
  lock_write(d->scale_across_lock, fn, "_scale_across_lock");
  d->sa_timer.enable(ms, &d->sa_event);
  lock_release(d->scale_across_lock, fn, "_scale_across_lock");
  dprintfx(D_FULLDEBUG, "SA: Timer started for %s. Will timeout in %d seconds\n", kCycle, seconds);

  bool timedOut = false;
  // A wake-up does not say why it came. While time is left the loop just looks at the states
  // again; once it is up, they are checked one last time, so that answers which came in together
  // with the time-out still count before timeout() is called.
  while (d->sa_cluster_states.isPending()) {
    dprintfx(D_FULLDEBUG, "SA: Synchronize: not all synchronize responses arrived\n");
    d->sa_cluster_states.wait();
    if (d->sa_timer.remaining_ms() > 0) continue;
    if (!d->sa_cluster_states.isPending()) break;
    dprintfx(D_FULLDEBUG, "SA: Synchronize: timeout waiting for synchronize responses\n");
    d->sa_cluster_states.timeout();
    timedOut = true;
    break;
  }
  if (!timedOut) dprintfx(D_FULLDEBUG, "SA: Synchronize: all synchronize responses arrived\n");
  // The time base of every start time delta of this cycle: the moment the clusters hold.
  if (step == nullptr) d->sa_t_now = cmModel::now();

  // The hold counts as in force even after a time-out, with the clusters that did answer. The
  // timer is cancelled before the event is reset, otherwise it could post the event again after
  // the reset.
  lock_write(d->scale_across_lock, fn, "_scale_across_lock");
  d->sa_synchronized = true;
  d->sa_timer.cancel();
  dprintfx(D_FULLDEBUG, "SA: Timer canceled for %s.\n", kCycle);
  resetEvent(d->sa_event);
  lock_release(d->scale_across_lock, fn, "_scale_across_lock");

  ScaleAcrossMain::releaseAll(arrived);
  ScaleAcrossMain::releaseAll(addressed);
}

void Hard::unsynchronizeWithLocalClusters() {
  static const char* const fn = "void Hard::unsynchronizeWithLocalClusters()";
  cm* d = cm::thecm;
  if (d == nullptr) return;
  auto* order = new MetaOrderUnSynchronize;
  order->get_ref(fn);
  // Only clusters at RECEIVED get the order. One order object serves them all; the reference taken
  // above keeps it alive until the last transaction is queued, and giving it back frees the order
  // when no cluster was held.
  std::vector<ZqMCluster*> held = d->sa_cluster_states.clustersIn(RECEIVED);
  for (size_t i = 0; i < held.size(); ++i) {
    dprintfx(D_NEGOTIATE, "SA: unsynchronize_cluster[%d] = %s\n", static_cast<int>(i), held[i]->name.data());
    ScaleAcrossMain::queueMessages(held[i], {order});
  }
  order->rel_ref(fn);
  ScaleAcrossMain::releaseAll(held);
  lock_write(d->scale_across_lock, fn, "_scale_across_lock");
  d->sa_synchronized = false;
  d->sa_synchronized_step = string();
  lock_release(d->scale_across_lock, fn, "_scale_across_lock");
}
