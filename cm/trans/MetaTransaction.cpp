/*
 * Sorts a list of received scale-across messages by type and turns each into a change of shared
 * state: a post on a step's arrival or response states, a payload queued on the step, or a new
 * synchronisation state in the daemon object. handleMetaMessages first applies the rules on who
 * may send what, then calls one helper for each kind of message. The helpers find the step by its
 * id, take a reference, change its data under the lock that guards it and drop the reference.
 * Synchronisation starts with the dispatch cycle and can then move to a step. queueMainCM is the
 * outbound side.
 */
#include "cm/trans/MetaTransaction.h"

#include "cm/daemon/cm.h"
#include "cm/model/ScaleAcrossStepData.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/trans/MultiCluster.h"
#include "lib/model/ZqMCluster.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/Debug.h"

namespace {

// The helpers log their locks and references under this one name, as they all run on behalf of the
// same transaction.
const char* const kFn = "virtual void MetaInboundTransaction::do_command()";

// Printed directly before the id. An empty id stands for the dispatch cycle, so the text then has
// to be complete without one.
const char* subjectPrefix(const string& id) { return id.length() ? "step " : "[dispatch cycle]"; }

void receiveForNonExisting(MetaData* m, const string& id, ZqMCluster* from) {
  dprintfx(D_ALWAYS, "SA: receive %s for non-existing step %s from %s\n", m->type_name(),
           id.data(), from->name.data());
}

// The step's scale-across data, or null (logged) for a step that has none.
ScaleAcrossStepData* dataOf(cmStep* step, MetaData* m, ZqMCluster* from) {
  // The caller still holds its own reference to the step when this gives null, and has to release
  // it on both paths.
  ScaleAcrossStepData* sa = step->findScaleAcross();
  if (sa == nullptr)
    dprintfx(D_ALWAYS, "SA: receive %s for step %s from %s, which is no scale-across step\n",
             m->type_name(), step->id().data(), from->name.data());
  return sa;
}

// The flag is tested and the event posted under the event's own lock, so wakes that come before
// the negotiator has taken the first one add nothing. Only the code of the wake that really posts
// is passed on.
void wakeNegotiator(int code) {
  cm* d = cm::thecm;
  if (d == nullptr) return;
  d->dispatch_event.lock.p();
  if (!d->dispatch_event.posted) d->dispatch_event.do_post(code);
  d->dispatch_event.lock.v();
}

// In seconds. 300 stands in when there is no daemon object to ask for its configuration.
int responseTimeout() {
  return cm::thecm ? cm::thecm->cluster().scale_across_response_timeout : 300;
}

// The timer counts in milliseconds, so 300 seconds become 300000. The widening comes before the
// multiplication, which keeps a large configured time-out from overflowing an int. The caller
// holds the lock that guards the timer.
void startTimer(Timer& timer, Event& event, const string& name, int seconds) {
  timer.enable(int64_t(seconds) * 1000, &event);
  dprintfx(D_FULLDEBUG, "SA: Timer started for %s. Will timeout in %d seconds\n",
           name.length() ? name.data() : "[dispatch cycle]", seconds);
}

// As with starting, the lock that guards the timer is held by the caller: the step's for a step
// timer, the negotiator's for the dispatch cycle.
void cancelTimer(Timer& timer, const string& name) {
  timer.cancel();
  dprintfx(D_FULLDEBUG, "SA: Timer canceled for %s.\n",
           name.length() ? name.data() : "[dispatch cycle]");
}

// A step whose synchronisation ends: its timer stops and its waiter wakes.
void releaseStepSync(cmStep* step) {
  // The timer stops and the post happens under one hold of the step's lock. The post names no
  // cluster, because no answer has arrived; it only ends the wait. A step without scale-across
  // data has neither timer nor waiter and is passed over.
  if (ScaleAcrossStepData* sa = step->findScaleAcross()) {
    lock_write(step->scale_across_lock, kFn, "_scale_across_lock");
    cancelTimer(sa->step_timer, step->id());
    sa->response_states.post(nullptr);
    lock_release(step->scale_across_lock, kFn, "_scale_across_lock");
  }
}

// Records that the sending cluster now has its copy of the step. The early return needs no
// release, since a failed look-up gives no reference.
void stepArrived(MetaData* m, ZqMCluster* from) {
  cmStep* step = findMetaStep(m->_step_id, kFn);
  if (step == nullptr) return receiveForNonExisting(m, m->_step_id, from);
  if (ScaleAcrossStepData* sa = dataOf(step, m, from)) {
    lock_write(step->scale_across_lock, kFn, "_scale_across_lock");
    sa->arrival_states.post(from);
    lock_release(step->scale_across_lock, kFn, "_scale_across_lock");
  }
  // From here on the step may go away, so nothing below touches it. The negotiator is woken only
  // when its interval is positive.
  step->rel_ref(kFn);
  if (cm::thecm && cm::thecm->cluster().negotiator_interval > 0) wakeNegotiator(1);
}

// The wrapper is taken only while the negotiator is synchronised on exactly its step.
bool synchronizedOn(const string& id) {
  // The flag and the step id are copied under one read lock, so they belong together, and are
  // judged and logged after its release. The answer therefore describes the moment of the copy.
  static const char* const fn = "void MetaInboundTransaction::forScheduling()";
  cm* d = cm::thecm;
  if (id.length() == 0) {
    dprintfx(D_NEGOTIATE,
             "%s: ERROR - receive ForScheduling request but no step id received. Request ignored.\n",
             fn);
    return false;
  }
  if (d == nullptr) return false;
  lock_read(d->scale_across_lock, kFn, "_scale_across_lock");
  const bool synced = d->sa_synchronized;
  const string on = d->sa_synchronized_step;
  lock_release(d->scale_across_lock, kFn, "_scale_across_lock");
  if (!synced) {
    dprintfx(D_NEGOTIATE,
             "%s: ERROR - receive ForScheduling request for step %s but not synchronized. Request "
             "ignored.\n",
             fn, id.data());
    return false;
  }
  if (on.length() == 0) {
    dprintfx(D_NEGOTIATE,
             "%s: ERROR - receive ForScheduling request for step %s but synchronized on [dispatch "
             "cycle]. Request ignored.\n",
             fn, id.data());
    return false;
  }
  // Both ids are non-empty here, so a mismatch really means another step and not the dispatch
  // cycle.
  if (strcmpx(on.data(), id.data()) != 0) {
    dprintfx(D_NEGOTIATE,
             "%s: ERROR - receive ForScheduling request for step %s but synchronized on different "
             "step %s. Request ignored.\n",
             fn, id.data(), on.data());
    return false;
  }
  return true;
}

// Serves the order and the response alike. For a response the sender's own state is checked and
// posted; for an order the payload is queued as it comes and the post names no cluster.
void forScheduling(MetaData* m, MetaPayload& payload, bool response, ZqMCluster* from) {
  if (!synchronizedOn(m->_step_id)) return;
  cmStep* step = findMetaStep(m->_step_id, kFn);
  if (step == nullptr) return receiveForNonExisting(m, m->_step_id, from);
  if (ScaleAcrossStepData* sa = dataOf(step, m, from)) {
    lock_write(step->scale_across_lock, kFn, "_scale_across_lock");
    if (MetaData* inner = payload.get()) {
      // Read before the post below, which names the same cluster. TIMEOUT counts as asked, so an
      // answer that comes after the time-out is still queued.
      const ScaleAcross::ArrivalState st = sa->response_states.stateOf(from);
      if (response && st != ScaleAcross::SENT && st != ScaleAcross::TIMEOUT) {
        dprintfx(D_ALWAYS,
                 "SA: MetaInboundTransaction(): ERROR - cluster %s was not asked about step %s "
                 "(state %s): its %s is not queued.\n",
                 from->name.data(), m->_step_id.data(), ScaleAcross::stateName(st),
                 inner->type_name());
      } else {
        // The sender is written into the payload before it is queued, because the queue entry is
        // all the consumer gets.
        inner->setCluster(from);
        sa->pushMetaData(inner);
      }
    }
    // Stands outside the payload test, so a message that queued nothing still posts. It follows
    // the push under the same lock, so whoever is woken finds the payload already there.
    sa->response_states.post(response ? from : nullptr);
    lock_release(step->scale_across_lock, kFn, "_scale_across_lock");
  }
  step->rel_ref(kFn);
}

// An empty id asks for synchronisation on the dispatch cycle, any other id on that step. The new
// state is set first, then a step synchronised before is let go, and the negotiator's waiter is
// woken last.
void synchronize(MetaData* m, ZqMCluster* from) {
  static const char* const fn = "void MetaInboundTransaction::synchronize()";
  cm* d = cm::thecm;
  if (d == nullptr) return;
  const string id = m->_step_id;
  lock_read(d->scale_across_lock, kFn, "_scale_across_lock");
  const bool synced = d->sa_synchronized;
  const string previous_id = d->sa_synchronized_step;
  lock_release(d->scale_across_lock, kFn, "_scale_across_lock");
  // A step can be synchronised only after a request with an empty id has set the general state.
  // This test comes before any look-up, so the return has no reference to give back.
  if (id.length() && !synced) {
    dprintfx(D_ALWAYS,
             "%s: ERROR - synchronization on step %s requested, but no general synchonization "
             "established. Ignoring request.\n",
             fn, id.data());
    return;
  }
  // Each look-up brings its own reference. Both may lead to the same step, which is then held
  // twice.
  cmStep* step = id.length() ? findMetaStep(id, kFn) : nullptr;
  cmStep* previous = synced && previous_id.length() ? findMetaStep(previous_id, kFn) : nullptr;
  if (previous == step && previous) {
    // The same step again: its timer starts afresh; nothing is released.
    previous->rel_ref(kFn);
    // With null here the release further down is skipped, so the step's running synchronisation is
    // not ended by a repeated request.
    previous = nullptr;
  }
  const int seconds = responseTimeout();
  if (id.length() == 0) {
    dprintfx(D_FULLDEBUG, "SA: synchronization requested on [dispatch cycle]\n");
    lock_write(d->scale_across_lock, kFn, "_scale_across_lock");
    d->sa_synchronized = true;
    d->sa_synchronize_response_owed = true;
    // The empty string marks the dispatch cycle as the subject, and synchronizedOn refuses
    // payloads while it stands. The cycle runs on the negotiator's timer.
    d->sa_synchronized_step = string();
    startTimer(d->sa_timer, d->sa_event, string(), seconds);
    lock_release(d->scale_across_lock, kFn, "_scale_across_lock");
  } else if (step) {
    dprintfx(D_FULLDEBUG, "SA: synchronization requested on step %s\n", id.data());
    lock_write(d->scale_across_lock, kFn, "_scale_across_lock");
    d->sa_synchronized = true;
    d->sa_synchronize_response_owed = true;
    d->sa_synchronized_step = id;
    lock_release(d->scale_across_lock, kFn, "_scale_across_lock");
    // A step runs on its own timer, kept in its scale-across data. The negotiator's lock has been
    // released by now, so the two are not nested.
    if (ScaleAcrossStepData* sa = dataOf(step, m, from)) {
      lock_write(step->scale_across_lock, kFn, "_scale_across_lock");
      startTimer(sa->step_timer, sa->step_event, id, seconds);
      lock_release(step->scale_across_lock, kFn, "_scale_across_lock");
    }
  } else {
    receiveForNonExisting(m, id, from);
  }
  if (previous) {
    if (step) {
      dprintfx(D_FULLDEBUG,
               "SA: unsynchronize the dispatch cycle on step %s, keep synchronization on step %s\n",
               previous_id.data(), id.data());
      releaseStepSync(previous);
    }
    previous->rel_ref(kFn);
  }
  if (step) step->rel_ref(kFn);
  // Posted after all state is in place, so that the woken waiter sees the new subject.
  lock_write(d->scale_across_lock, kFn, "_scale_across_lock");
  d->sa_cluster_states.post(nullptr);
  lock_release(d->scale_across_lock, kFn, "_scale_across_lock");
  if (id.length() == 0) {
    // Only synchronisation on the dispatch cycle asks for a cycle; a request for a step leaves the
    // negotiator thread as it is.
    d->cycle_requested = 1;
    d->tapNegotiatorThread();
  }
}

void unsynchronize() {
  cm* d = cm::thecm;
  if (d == nullptr) return;
  lock_read(d->scale_across_lock, kFn, "_scale_across_lock");
  // The id is kept before the state is cleared, since it is the only way left to find the step
  // whose waiter must be released.
  const string on = d->sa_synchronized ? d->sa_synchronized_step : string();
  lock_release(d->scale_across_lock, kFn, "_scale_across_lock");
  cmStep* step = on.length() ? findMetaStep(on, kFn) : nullptr;
  lock_write(d->scale_across_lock, kFn, "_scale_across_lock");
  // Cleared before the waiters are woken, so they find the synchronisation already over.
  d->sa_synchronized = false;
  d->sa_synchronize_response_owed = false;
  d->sa_synchronized_step = string();
  lock_release(d->scale_across_lock, kFn, "_scale_across_lock");
  if (step) {
    dprintfx(D_FULLDEBUG, "SA: unsynchronize the step %s\n", on.data());
    releaseStepSync(step);
    step->rel_ref(kFn);
  } else {
    dprintfx(D_FULLDEBUG, "SA: unsynchronize the [dispatch cycle]\n");
  }
  // Runs for both subjects: the cycle's timer was started before a step could be synchronised, so
  // it is cancelled here too, and the waiter on the cluster states is woken.
  lock_write(d->scale_across_lock, kFn, "_scale_across_lock");
  cancelTimer(d->sa_timer, string());
  d->sa_cluster_states.post(nullptr);
  lock_release(d->scale_across_lock, kFn, "_scale_across_lock");
}

// The post names the answering cluster, unlike the null posts, which only wake the waiter.
void synchronizeResponse(ZqMCluster* from) {
  cm* d = cm::thecm;
  if (d == nullptr) return;
  lock_write(d->scale_across_lock, kFn, "_scale_across_lock");
  d->sa_cluster_states.post(from);
  lock_release(d->scale_across_lock, kFn, "_scale_across_lock");
}

}  // namespace

void startScaleAcrossStepTimer(ScaleAcrossStepData& sa, const string& step_id) {
  startTimer(sa.step_timer, sa.step_event, step_id, responseTimeout());
}

// Gives 0 when there is no main cluster, otherwise the result of queueing the transaction.
int MetaOutboundTransaction::queueMainCM(MetaOutboundTransaction* tx) {
  static const char* const fn = "static int MetaOutboundTransaction::queueMainCM(MetaOutboundTransaction*)";
  ZqMCluster* main = ZqMCluster::findMain();
  if (main == nullptr) {
    dprintfx(D_ALWAYS, "SA: no main cluster: the scale-across messages are not sent.\n");
    // Taking and dropping one reference disposes of a transaction that no queue has taken; without
    // the pair it would be left behind.
    tx->get_ref(fn);
    tx->rel_ref(fn);
    return 0;
  }
  tx->cluster_ = main->name;  // the cluster marked down when every attempt failed
  const int rc = queueClusterCM(main, tx);
  main->rel_ref(fn);
  return rc;
}

cmStep* findMetaStep(const string& id, const char* fn) {
  if (id.length() == 0) return nullptr;
  // The reference is taken while the table is locked, so the step cannot vanish between the
  // look-up and its use. The caller must release it. An empty id is answered without locking the
  // table.
  BTreeManager<cmStep, string>& path = cmModel::the().global_steppath;
  dprintfx(D_LOCKING, "%s: Attempting to acquire read lock for global_steppath\n", fn);
  path.lock().p();
  string key = id;
  cmStep* step = path.do_find(&key);  // with the caller's reference
  path.lock().v();
  dprintfx(D_LOCKING, "%s: Acquired, and released read lock for global_steppath\n", fn);
  return step;
}

void handleMetaMessages(ZqMCluster* from, ContextList<MetaData>& messages) {
  const int role = scaleAcrossClusterRole();
  ZqMCluster* main = ZqMCluster::findMain();
  // Only the outcome of the pointer comparison is kept, so the main cluster's reference can be
  // dropped before the loop.
  const bool from_main = main != nullptr && main == from;
  if (main) main->rel_ref(kFn);
  ContextList<MetaData>::cursor_t at = nullptr;
  for (MetaData* m = messages.list.next(at); m; m = messages.list.next(at)) {
    const string id = m->_step_id;
    dprintfx(D_FULLDEBUG, "SA: MetaInboundTransaction: receive %s for %s%s from cluster %s\n",
             m->type_name(), subjectPrefix(id), id.data(), from->name.data());
    // The base types decide whether a message is admitted; the concrete types below then choose
    // its handler. A refused message ends only its own turn of the loop.
    const bool order = dynamic_cast<MetaOrder*>(m) != nullptr;
    const bool response = dynamic_cast<MetaResponse*>(m) != nullptr;
    if (role == 2 && order) {
      dprintfx(D_ALWAYS, "SA: MetaInboundTransaction(): ERROR - MAIN does not accept MetaOrders.\n");
      continue;
    }
    if (role == 1 && response) {
      dprintfx(D_ALWAYS,
               "SA: MetaInboundTransaction(): ERROR - LOCAL does not accept MetaResponses.\n");
      continue;
    }
    if (role == 1 && order && !from_main) {
      dprintfx(D_ALWAYS,
               "SA: MetaInboundTransaction(): ERROR - LOCAL accepts MetaOrders only from its main "
               "cluster; %s from cluster %s refused.\n",
               m->type_name(), from->name.data());
      continue;
    }
    // The two scheduling messages carry their payload in their own class, so the cast result is
    // needed and not just the test.
    if (auto* a = dynamic_cast<MetaResponseStepArrived*>(m)) {
      stepArrived(a, from);
    } else if (auto* o = dynamic_cast<MetaOrderForScheduling*>(m)) {
      forScheduling(o, o->_meta_data, false, from);
    } else if (auto* r = dynamic_cast<MetaResponseForScheduling*>(m)) {
      forScheduling(r, r->_meta_data, true, from);
    } else if (dynamic_cast<MetaOrderSynchronize*>(m)) {
      synchronize(m, from);
    } else if (dynamic_cast<MetaOrderUnSynchronize*>(m)) {
      unsynchronize();
    } else if (dynamic_cast<MetaResponseSynchronize*>(m)) {
      synchronizeResponse(from);
    } else {
      dprintfx(D_ALWAYS, "SA: receive unkown MetaInboundTransaction\n");
    }
  }
}
