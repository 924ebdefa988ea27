/*
 * Carries out the orders the main cluster queues on a scale-across step and sends back the
 * answers. scheduleScaleAcrossStepLocal drains the queue through eachOrder and passes an order to
 * the function for its type. Sequence matters within a pass: an aid order fixes the planning time
 * sa_t_now, a MaxSubStep order leaves accumulators on the step, and an assignment looks one of
 * them up before the start order. The synchronisation flag and step name in cm::thecm, guarded by
 * scale_across_lock, decide whether a pass waits for more orders, and they let a step be served
 * ahead of its turn.
 */
#include "cm/scale/LocalOrders.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "cm/daemon/cm.h"
#include "cm/model/ClassRec.h"
#include "cm/model/ScaleAcrossStepData.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/sched/Accumulator.h"
#include "cm/sched/ClusterAvailabilitySpace.h"
#include "cm/sched/JobStartPreemptCollection.h"
#include "cm/sched/MetaShares.h"
#include "cm/sched/PreemptResourcesTracker.h"
#include "cm/sched/ResourceAllocation.h"
#include "cm/sched/ResourceUpdatingContainer.h"
#include "cm/sched/Scheduler.h"
#include "cm/sched/VirtualSpaces.h"
#include "cm/trans/MultiCluster.h"
#include "lib/model/MetaData.h"
#include "lib/util/Saturating.h"
#include "zqapi/log/Debug.h"

namespace {

const char* const kFn = "int Hard::schedule_scale_across_step_local(cmStep*)";

// Planning time from which the deltas in orders are counted; schedulingAidLocal sets it, so it can
// differ from the clock.
int64_t tNow() { return cm::thecm ? cm::thecm->sa_t_now : 0; }

// Deltas are sent as int while times have 64 bits: 3000000000 becomes 2147483647, where a plain
// cast would wrap to a negative number.
int clampDelta(int64_t d) {
  return static_cast<int>(std::clamp<int64_t>(d, INT32_MIN, INT32_MAX));
}

// One answer about the step to the main cluster, in a Meta transaction of its own.
void answerMain(cmStep* step, MetaData* payload) {
  // Ownership moves along a chain, from payload to wrapper to transaction to the outbound queue,
  // so a caller hands over a new payload and must not touch it afterwards.
  auto* wrapper = new MetaResponseForScheduling;
  wrapper->_step_id = step->id();
  payload->_step_id = step->id();
  wrapper->_meta_data.set(payload);
  auto* tx = new MetaOutboundTransaction;
  tx->retry_limit = 3;
  ContextList<MetaData>::cursor_t at = nullptr;
  tx->messages.insert_last(wrapper, at);
  MetaOutboundTransaction::queueMainCM(tx);
}

// Flag and name are read under one lock, so they belong to the same synchronisation. The result is
// a snapshot, which is why eachOrder asks again whenever its queue is empty.
bool synchronizedOn(const string& id) {
  cm* d = cm::thecm;
  if (d == nullptr) return false;
  lock_read(d->scale_across_lock, kFn, "_scale_across_lock");
  const bool on = d->sa_synchronized && strcmpx(d->sa_synchronized_step.data(), id.data()) == 0;
  lock_release(d->scale_across_lock, kFn, "_scale_across_lock");
  return on;
}

// Flag and name are cleared in one locked section; a set flag with an empty name would read as a
// synchronisation on the whole cycle. The lock is taken here, so the caller must not hold it.
void releaseSynchronization() {
  cm* d = cm::thecm;
  if (d == nullptr) return;
  lock_write(d->scale_across_lock, kFn, "_scale_across_lock");
  d->sa_synchronized = false;
  d->sa_synchronized_step = string();
  lock_release(d->scale_across_lock, kFn, "_scale_across_lock");
}

void freeLocalAccumulators(ScaleAcrossStepData& sa) {
  for (auto& saved : sa.local_accumulators) delete saved.second;
  sa.local_accumulators.clear();
}

// Whether the step may plan another top dog: below the global and its class's limit.
// Otherwise the limit is logged with prefix.
bool topDogRoom(Hard& hard, cmStep* step, const char* prefix) {
  const int count = hard.countOfTopDogs();
  // Without a daemon the limit is 1. Equality already refuses: with a limit of 2, a count of 1
  // leaves room and 2 does not.
  const int global = cm::thecm ? cm::thecm->max_top_dogs : 1;
  if (count >= global) {
    dprintfx(D_NEGOTIATE, "%sGlobal MAX_TOP_DOGS limit of %d reached.\n", prefix, global);
    return false;
  }
  ClassRec* cls = step->class_rec;
  if (cls && cls->top_dog_count >= cls->max_top_dogs) {
    dprintfx(D_NEGOTIATE, "%sMAX_TOP_DOGS limit of %d reached for class \"%s\".\n", prefix,
             cls->max_top_dogs, cls->name);
    return false;
  }
  return true;
}

void logAllocation(const char* fn, MetaResourceAllocation* share) {
  string out, indent("\t>>");
  share->format(out, indent);
  dprintfx(D_FULLDEBUG, "%s:\nResource Allocation is\n%s\n", fn, out.data());
}

// Answers one order the pass did not take with an empty answer.
void answerEmpty(cmStep* step, MetaData* order) {
  dprintfx(D_NEGOTIATE, "SA: processing %s for %s\n", order->type_name(), step->id().data());
  // The main cluster gets an answer even though nothing was scheduled. Assignments and starts fall
  // through to the warning and are not carried out here.
  if (dynamic_cast<MetaOrderScheduleMaxSubStep*>(order))
    answerMain(step, new MetaResponseMaxSubStep);
  else if (dynamic_cast<MetaOrderSchedulingAid*>(order))
    answerMain(step, new MetaResponseSchedulingAid);
  else
    dprintfx(D_ALWAYS, "SA: WARNING in %s: Received unhandled order %s for step %s.\n",
             "void Hard::post_schedule_scale_across_step(cmStep*)", order->type_name(),
             step->id().data());
}

// Takes the step's orders one by one (handle), waiting for the next while synchronised on
// the step; the orders handled.
template <class Handle>
int eachOrder(cmStep* step, ScaleAcrossStepData& sa, Handle handle) {
  int handled = 0;
  for (;;) {
    // The queue is tried before the synchronisation is checked, so orders already queued are
    // handled even when the step is not synchronised on.
    MetaData* m = sa.popMetaData(sa.response_states);
    if (m == nullptr) {
      if (!synchronizedOn(step->id())) break;
      if (sa.response_states.wait() == -1 || sa.removed()) break;
      // A wake-up does not prove that an order came, so with time left the loop returns to the
      // queue. On timeout the queue is not looked at again; an order arriving just then stays for
      // a later eachOrder, such as the one in postScheduleScaleAcrossStep.
      if (sa.step_timer.remaining_ms() > 0) continue;
      dprintfx(D_NEGOTIATE, "SA: timeout waiting for orders for step %s\n", step->id().data());
      releaseSynchronization();
      break;
    }
    handle(m);
    ++handled;
    // Drops the reference that came with the queue entry; a handler that keeps the order longer
    // needs its own.
    m->rel_ref("ScaleAcrossStepData::pushMetaData()");
  }
  return handled;
}

// A step's orders carried out outside its turn in the step loop, under the locks the loop
// takes for its own steps: the start collection's, then the step's.
void ordersOutOfTurn(Hard& hard, cmStep* step, const char* fn) {
  // Both locks stay held for the whole drain, including the waits in eachOrder. The collection's
  // lock is needed because a start order adds the step to it; taking the two in the opposite order
  // could deadlock with a thread using this one.
  JobStartPreemptCollection* collection = JobStartPreemptCollection::instance();
  lock_write(collection->lock, fn, "JobStartPreemptCollection");
  Step::writeLock(step, fn, __LINE__);
  hard.create_vector_map(step);
  scheduleScaleAcrossStepLocal(hard, step);
  postScheduleScaleAcrossStep(step);
  Step::unlock(step, fn, __LINE__);
  lock_release(collection->lock, fn, "JobStartPreemptCollection");
}

// Whether the step synchronised on can take orders here; else the synchronisation is
// released: waiting for its orders would hold the cycle for nothing.
bool takesOrders(cmStep* step) {
  ScaleAcrossStepData* sa = step->findScaleAcross();
  if (sa && !sa->removed() && step->state == Step::IDLE) return true;
  dprintfx(D_ALWAYS,
           "SA: ERROR: can not proceed under synchronization: step %s is not idle. Releasing "
           "synchronization.\n",
           step->id().data());
  releaseSynchronization();
  return false;
}

bool isSynchronized() {
  cm* d = cm::thecm;
  if (d == nullptr) return false;
  lock_read(d->scale_across_lock, kFn, "_scale_across_lock");
  const bool synced = d->sa_synchronized;
  lock_release(d->scale_across_lock, kFn, "_scale_across_lock");
  return synced;
}

std::mutex idle_lock;
// Keyed by a copy of the id. An entry owns one reference to its step, which
// clearScaleAcrossIdleStepHash gives back.
std::map<std::string, cmStep*> idle_steps;

}  // namespace

// virtual_space and future_used live for one pass and are shared by its orders: a MaxSubStep order
// may open the space, an assignment may plan a top dog in it, and the end of the pass decides
// whether it stays.
int scheduleScaleAcrossStepLocal(Hard& hard, cmStep* step) {
  dprintfx(D_SCHED_CALLS, "schedule_scale_across_step_local: Entered\n");
  ScaleAcrossStepData* sa = step->findScaleAcross();
  if (sa == nullptr) return 0;
  step->get_ref(kFn);
  // Accumulators are looked up by start time, so one left from an earlier pass could be matched by
  // an assignment of this one.
  freeLocalAccumulators(*sa);
  int virtual_space = -1;
  bool future_used = false;
  const int handled = eachOrder(step, *sa, [&](MetaData* m) {
    dprintfx(D_NEGOTIATE, "SA: processing %s for %s\n", m->type_name(), step->id().data());
    if (auto* o = dynamic_cast<MetaOrderScheduleMaxSubStep*>(m))
      scheduleMaxSubStepLocal(hard, step, o, virtual_space);
    else if (auto* a = dynamic_cast<MetaOrderAssignResources*>(m))
      assignScaleAcrossStepLocal(hard, step, a, virtual_space, future_used);
    else if (auto* s = dynamic_cast<MetaOrderStartStep*>(m))
      startScaleAcrossStepLocal(hard, step, s);
    else if (auto* g = dynamic_cast<MetaOrderSchedulingAid*>(m))
      schedulingAidLocal(hard, step, g);
    else
      dprintfx(D_ALWAYS, "SA: WARNING in %s: Received unhandled order %s for step %s.\n", kFn,
               m->type_name(), step->id().data());
  });
  // A space opened in this pass is kept if a top dog was planned in it, and the planning time is
  // remembered as the base for the next aid. Otherwise the space is removed, and previous_t_now at
  // 0 makes the next aid start from the clock. With no space opened, previous_t_now is left alone.
  if (virtual_space > 0) {
    if (future_used) {
      sa->previous_t_now = tNow();
    } else {
      dprintfx(D_NEGOTIATE,
               "SA: TD step %s attempted for TopDog but no future resources from this cluster "
               "are required.\n",
               step->id().data());
      hard.removeVirtualSpace(virtual_space);
      sa->previous_t_now = 0;
    }
  }
  freeLocalAccumulators(*sa);
  sa->step_timer.cancel();
  dprintfx(D_FULLDEBUG, "SA: Timer canceled for %s.\n", step->id().data());
  sa->step_event.lock.p();
  sa->step_event.posted = 0;
  sa->step_event.lock.v();
  dprintfx(D_NEGOTIATE, "SA: Hard::schedule_scale_across_step_local() DONE.\n");
  dprintfx(D_SCHED_CALLS, "schedule_scale_across_step_local: Exiting(%d)\n", handled);
  step->rel_ref(kFn);
  return handled;
}

void scheduleMaxSubStepLocal(Hard& hard, cmStep* step, MetaOrderScheduleMaxSubStep* order,
                             int& virtual_space) {
  static const char* const fn =
      "void Hard::schedule_scale_across_step_local(cmStep*, MetaOrderScheduleMaxSubStep*, int&)";
  dprintfx(D_SCHED_CALLS, "schedule_scale_across_step_local: Entered\n");
  ScaleAcrossStepData& sa = *step->getScaleAcross();
  SavedSpaceWindow window;
  auto* answer = new MetaResponseMaxSubStep;
  const Vector<int>& deltas = order->_proposed_start_time_deltas;
  std::vector<int64_t> times;
  // The first delta decides for the whole list: an empty list or {0, 300} gives the single time 0,
  // a start now, while {300, 600} gives two future starts. Without top-dog room there are no
  // times, yet the answer is still sent, without shares.
  if (deltas.size() > 0 && deltas[0] != 0) {
    if (topDogRoom(hard, step, "SA: TD This step can not become a top-dog. ")) {
      // One space serves the whole pass and is moved from start to start; timeOf(0) + 1 is just a
      // placeholder until the first move.
      if (virtual_space < 0) virtual_space = hard.addVirtualSpace(virtual_spaces()->timeOf(0) + 1);
      if (virtual_space < 1) {
        dprintfx(D_ALWAYS,
                 "SA: schedule_scale_across_step_local(%s) ERROR - can not allocate a new virtual "
                 "space.\n",
                 step->id().data());
      } else {
        const int taken = std::min(deltas.size(), static_cast<int>(kMaxProposedStartTimes));
        if (deltas.size() > taken)
          dprintfx(D_ALWAYS,
                   "SA: step %s: %d proposed start times, only the first %d are scheduled.\n",
                   step->id().data(), deltas.size(), taken);
        for (int i = 0; i < taken; ++i) {
          const int64_t t = addSaturating(tNow(), deltas[i]);
          dprintfx(D_NEGOTIATE, "SA: START_TIME_DELTA[%d] = %d maps to START_TIME = %lld\n", i,
                   deltas[i], static_cast<long long>(t));
          times.push_back(t);
        }
      }
    }
  } else {
    times.push_back(0);
  }
  for (int64_t t : times) {
    if (t > 0) {
      // The move can return another index, which later calls must use. A result below 1 ends the
      // loop, but shares found for earlier times are still sent.
      const int k = hard.moveVirtualSpace(virtual_space, t);
      if (k < 1) {
        dprintfx(D_ALWAYS,
                 "SA: schedule_scale_across_step_local(%s) ERROR - can not move virtual space V%d "
                 "to time %lld.\n",
                 step->id().data(), virtual_space, static_cast<long long>(t));
        break;
      }
      virtual_space = k;
      setSpaceWindow(k, k);
    }
    Accumulator* acc = hard.schedule_step(step, 0);
    if (acc == nullptr) continue;
    // Stored before the share is built, so the step data owns the accumulator even if createMap
    // yields nothing. The absolute start is the key for a later assignment.
    sa.local_accumulators.emplace_back(t, acc);
    sa.start_ordered = false;
    MetaResourceAllocation* share = createMap(step, acc);
    if (share == nullptr) continue;
    // With tNow() at 1000, start 1300 is sent as 300 in both fields. An assignment that returns
    // 300 as its index delta leads back to key 1300.
    share->_start_time_delta = share->_index_start_time_delta = t > 0 ? clampDelta(t - tNow()) : 0;
    ContextList<MetaResourceAllocation>::cursor_t at = nullptr;
    answer->_max_sub_steps.insert_last(share, at);
    logAllocation(fn, share);
    share->rel_ref(fn);  // the answer's reference stands
  }
  // Counted before answerMain, which gives the answer away.
  const int shares = answer->_max_sub_steps.list.count;
  answerMain(step, answer);  // the transaction's from now on
  dprintfx(D_SCHED_CALLS, "schedule_scale_across_step_local: Exiting(%d)\n", shares);
}

void assignScaleAcrossStepLocal(Hard& hard, cmStep* step, MetaOrderAssignResources* order,
                                int& virtual_space, bool& future_used) {
  static const char* const fn =
      "void Hard::assign_scale_across_step_local(cmStep*, MetaOrderAssignResources*, int&, bool&)";
  dprintfx(D_SCHED_CALLS, "assign_scale_across_step_local: Entered\n");
  ScaleAcrossStepData& sa = *step->getScaleAcross();
  MetaResourceAllocation* share = order->allocation();
  if (share == nullptr) return;
  if (sa.start_ordered || step->state != Step::IDLE || step->in_start_collection) {
    // A delivery tried again after its start was taken: the step starts once.
    dprintfx(D_ALWAYS,
             "SA: MetaOrderAssignResources(%s) ignored: the step's start was ordered already "
             "(dispatch time %lld).\n",
             step->id().data(), static_cast<long long>(sa.dispatch_time));
    return;
  }
  SavedSpaceWindow window;
  setSpaceWindow(0, 0);
  logAllocation(fn, share);
  // The start is when the step is to run, the lookup is the accumulator's key, and they may
  // differ: at tNow() 1000, a start delta of 360 with an index delta of 300 plans for 1360 from
  // the accumulator stored for 1300. The lookup works only while sa_t_now is still the value used
  // when that accumulator was stored.
  const int64_t start =
      share->_start_time_delta > 0 ? addSaturating(tNow(), share->_start_time_delta) : share->_start_time_delta;
  const int64_t lookup = share->_index_start_time_delta > 0
                             ? addSaturating(tNow(), share->_index_start_time_delta)
                             : share->_index_start_time_delta;
  // The scan does not stop at a hit, so if a start time was stored twice the later accumulator
  // wins.
  Accumulator* saved = nullptr;
  for (auto& acc : sa.local_accumulators)
    if (acc.first == lookup) saved = acc.second;
  if (saved == nullptr) {
    dprintfx(D_ALWAYS, "SA: ERROR: MetaOrderAssignStep expected acc at T=%lld, but it is NULL\n",
             static_cast<long long>(start));
    return;
  }
  // The cut accumulator is separate from the stored one and is deleted here, while the stored one
  // stays with the step data until the list is freed.
  Accumulator* cut = trim(share, step, saved);
  if (cut) hard.virtual_assign_single_step(step, cut);
  delete cut;
  // Frees the matched accumulator too, so another assignment needs a new MaxSubStep order first.
  freeLocalAccumulators(sa);
  sa.start_ordered = false;
  // A start now needs nothing more here; the step itself is started by a MetaOrderStartStep.
  if (share->_start_time_delta == 0) {
    dprintfx(D_NEGOTIATE, "SA: MetaOrderAssignResources(%s) NOW\n", step->id().data());
  } else if (virtual_space < 1) {
    dprintfx(D_ALWAYS,
             "SA: ERROR: AssignResources received for a future start time but virtual_space = "
             "%d\n",
             virtual_space);
  } else {
    // Moved once more, because scheduleMaxSubStepLocal left the space at the last start it tried,
    // which need not be the one granted.
    const int k = hard.moveVirtualSpace(virtual_space, start);
    if (k < 1) {
      dprintfx(D_ALWAYS,
               "SA: MetaOrderAssignResources(%s) ERROR - can not move virtual space V%d to time "
               "%lld.\n",
               step->id().data(), virtual_space, static_cast<long long>(start));
    } else {
      virtual_space = k;
      VirtualSpaceTable* vs = virtual_spaces();
      dprintfx(D_NEGOTIATE, "SA: MetaOrderAssignResources(%s) SCALE_ACROSS_TOP_DOG in V%d time %lld\n",
               step->id().data(), k, static_cast<long long>(vs->timeOf(k)));
      auto* dog = new TopDog(step, vs->timeOf(k), vs->timeOf(0));
      dog->virtual_space = k;
      dog->recordUsage();
      // The window covers the spaces from the top dog's start to its expected end. With k at 3 and
      // lastSpaceBefore at 5 it is 3 to 5; a result below k is raised to k, so the window cannot
      // be inverted.
      setSpaceWindow(k, std::max(k, lastSpaceBefore(dog->expectedEndTime())));
      PreemptResourcesTracker::lockMachinesOf(step, nullptr, false);
      PreemptResourcesTracker::decreaseVirtualResourcesBy(step, TERMINATE, false);
      PreemptResourcesTracker::unlockMachinesOf(step);
      future_used = true;
    }
  }
  dprintfx(D_SCHED_CALLS, "assign_scale_across_step_local: Exiting(%d)\n", 0);
}

// The caller must hold the start collection's lock, as ordersOutOfTurn does, because the step is
// added to it here.
int startScaleAcrossStepLocal(Hard&, cmStep* step, MetaOrderStartStep* order) {
  dprintfx(D_SCHED_CALLS, "start_scale_across_step_local: Entered\n");
  ScaleAcrossStepData& sa = *step->getScaleAcross();
  dprintfx(D_NEGOTIATE, "SA: MetaOrderStartStep(%s) dispatch_time = %lld\n", step->id().data(),
           static_cast<long long>(order->_dispatch_time));
  // The dispatch time identifies an order: once 5000 was accepted, another 5000 is a repeat even
  // if the step is Idle again, while 5600 is new. A stored 0 matches nothing.
  const bool handled = sa.dispatch_time != 0 && sa.dispatch_time == order->_dispatch_time;
  if (step->state != Step::IDLE || step->in_start_collection || handled) {
    // Only an Idle step not already starting starts: a retried order starts nothing again.
    dprintfx(D_ALWAYS,
             "SA: MetaOrderStartStep(%s) ignored: the step is %s%s (dispatch time %lld).\n",
             step->id().data(), step->in_start_collection ? "already starting, " : "",
             Step::stateName(step->state), static_cast<long long>(sa.dispatch_time));
    dprintfx(D_SCHED_CALLS, "start_scale_across_step_local: Exiting(%d)\n", 0);
    return 0;
  }
  sa.dispatch_time = order->_dispatch_time;
  step->dispatched(order->_dispatch_time);
  // From here on assignScaleAcrossStepLocal refuses an assignment, which would change the
  // resources of a starting step.
  sa.start_ordered = true;
  JobStartPreemptCollection::instance()->addStartingCMStep(step);
  dprintfx(D_SCHED_CALLS, "start_scale_across_step_local: Exiting(%d)\n", 1);
  return 1;
}

void schedulingAidLocal(Hard& hard, cmStep* step, MetaOrderSchedulingAid* order) {
  dprintfx(D_SCHED_CALLS, "get_scale_across_scheduling_aid_local: Entered\n");
  ScaleAcrossStepData& sa = *step->getScaleAcross();
  const int64_t now = cmModel::now();
  const int delta = order->_time_delta_to_prior_T_NOW;
  // Planning continues from the previous time: 1000 with a delta of 60 gives 1060, whatever the
  // clock says. Without a previous time, or with a negative delta, the clock is used.
  const int64_t t_now =
      sa.previous_t_now != 0 && delta >= 0 ? addSaturating(sa.previous_t_now, delta) : now;
  dprintfx(D_NEGOTIATE, "SA: TD T_NOW = %lld, previous T_NOW = %lld, delta = %d, NOW = %lld\n",
           static_cast<long long>(t_now), static_cast<long long>(sa.previous_t_now), delta,
           static_cast<long long>(now));
  // Set before the limits are tested, since later orders count from it even when the aid stays
  // empty.
  if (cm::thecm) cm::thecm->sa_t_now = t_now;
  auto* aid = new MetaResponseSchedulingAid;
  if (topDogRoom(hard, step, "SA: SchedulingAid will be empty: ")) {
    const int64_t last = sa.last_top_dog_start_time;
    // With t_now at 1000, a last top dog start of 1050 gives the horizon 1050, while 900 or 1300
    // gives 1120.
    const int64_t horizon = last > t_now && last < t_now + 120 ? last : t_now + 120;
    ClusterAvailabilityVSpace* space = cm::thecm ? cm::thecm->getClusterAvailabilityVSpace() : nullptr;
    for (int k = 0; space && k < space->count(); ++k) {
      ResourceUpdatingContainer* c = space->container(k);
      if (c == nullptr) continue;
      if (c->getStartTime() > horizon) {
        // The step's fudge is taken off: at t_now 1000 with fudge 120, a start of 1600 gives 480.
        // With the horizon at 1050, a start of 1100 gives -20 and is dropped.
        const int64_t d = c->getStartTime() - t_now - step->top_dog_fudge;
        if (d >= 0 && !aid->_resource_consume_time_deltas.find(clampDelta(d)))
          aid->_resource_consume_time_deltas.insert(clampDelta(d));
      }
      const int64_t end = c->getExpectedEndTime();
      // An end before the horizon is reported as the horizon: with t_now 1000 and horizon 1120, an
      // end of 1100 gives 120 and one of 1500 gives 500.
      const int r = clampDelta((end > horizon ? end : horizon) - t_now);
      if (!aid->_resource_release_time_deltas.find(r)) aid->_resource_release_time_deltas.insert(r);
    }
  } else {
    // Tells a refusal by a limit apart from an aid that found no deltas.
    aid->_flags |= MetaResponseSchedulingAid::TOP_DOG_LIMIT_REACHED;
  }
  answerMain(step, aid);
  dprintfx(D_SCHED_CALLS, "get_scale_across_scheduling_aid_local: Exiting(%d)\n", 0);
}

void postScheduleScaleAcrossStep(cmStep* step) {
  if (scaleAcrossClusterRole() == 2) return;
  dprintfx(D_SCHED_CALLS, "post_schedule_scale_across_step: Entered\n");
  ScaleAcrossStepData* sa = step->findScaleAcross();
  int answered = 0;
  if (sa) {
    // Held across the waits in eachOrder, which uses the step again after waking up.
    step->get_ref(kFn);
    answered = eachOrder(step, *sa, [&](MetaData* m) { answerEmpty(step, m); });
    step->rel_ref(kFn);
  }
  dprintfx(D_SCHED_CALLS, "post_schedule_scale_across_step: Exiting(%d)\n", answered);
}

// The owed flag is read and cleared in one locked section, so the loops below can call this on
// every turn and still send one answer per synchronisation owed. The message is built after the
// lock is dropped.
void respondToMainWithSynchronization() {
  cm* d = cm::thecm;
  if (d == nullptr) return;
  lock_write(d->scale_across_lock, kFn, "_scale_across_lock");
  const string on = d->sa_synchronized_step;
  const bool owed = d->sa_synchronize_response_owed;
  d->sa_synchronize_response_owed = false;
  lock_release(d->scale_across_lock, kFn, "_scale_across_lock");
  if (on.length() == 0)
    dprintfx(D_NEGOTIATE, "SA: LOCAL is synchronized on [dispatch cycle]\n");
  else
    dprintfx(D_NEGOTIATE, "SA: LOCAL is synchronized on %s\n", on.data());
  if (!owed) return;
  auto* tx = new MetaOutboundTransaction;
  tx->retry_limit = 3;
  ContextList<MetaData>::cursor_t at = nullptr;
  tx->messages.insert_last(new MetaResponseSynchronize, at);
  MetaOutboundTransaction::queueMainCM(tx);
  dprintfx(D_NEGOTIATE, "SA: LOCAL queued MetaResponseSynchronize() to main.\n");
}

// Runs until the synchronisation is found released, for instance by a timeout. The count is of
// passes, so a step served twice counts twice.
int localSynchronization(Hard& hard) {
  static const char* const fn = "void Hard::localSynchronization()";
  cm* d = cm::thecm;
  int steps = 0;
  for (;;) {
    if (d == nullptr) break;
    lock_read(d->scale_across_lock, fn, "_scale_across_lock");
    const bool synced = d->sa_synchronized;
    lock_release(d->scale_across_lock, fn, "_scale_across_lock");
    if (!synced) break;
    respondToMainWithSynchronization();
    cmStep* step = getScaleAcrossSynchronizeStep();
    // Either the whole cycle is synchronised or the synchronisation has just ended; in the second
    // case the wait returns at once.
    if (step == nullptr) {
      waitNextScaleAcrossSynchronizeStep();
      continue;
    }
    if (takesOrders(step)) {
      ordersOutOfTurn(hard, step, fn);
      ++steps;
    }
    step->rel_ref("cmStep* findScaleAcrossIdleStep(const string&)");
  }
  return steps;
}

// Waits until the synchronisation names a step or ends, then compares queue positions, the smaller
// coming first. With current at 5, a step at 2 is returned and the caller must release it; one at
// 8 gives null and stays synchronised on until the cycle gets there.
cmStep* getNextScaleAcrossSynchronizeStep(cmStep* current) {
  const char* id = current->id().data();
  dprintfx(D_NEGOTIATE, "SA: cm_step = %s queuePosition = %d\n", id, current->queue_position);
  cmStep* sync = nullptr;
  for (;;) {
    respondToMainWithSynchronization();
    if (!isSynchronized()) return nullptr;
    if ((sync = getScaleAcrossSynchronizeStep()) != nullptr) break;
    waitNextScaleAcrossSynchronizeStep();
  }
  const char* sid = sync->id().data();
  dprintfx(D_NEGOTIATE, "SA: sync_cm_step = %s, queuePosition = %d, cm_step = %s queuePosition = %d\n",
           sid, sync->queue_position, id, current->queue_position);
  if (sync->queue_position < current->queue_position) {
    dprintfx(D_NEGOTIATE,
             "SA: synchronizing on step %s queue_position %d which is above current step %s "
             "queue_position %d\n",
             sid, sync->queue_position, id, current->queue_position);
    return sync;
  }
  if (sync->queue_position > current->queue_position) {
    dprintfx(D_NEGOTIATE,
             "SA: synchronizing on step %s queue_position %d which is below current step %s "
             "queue_position %d\n",
             sid, sync->queue_position, id, current->queue_position);
    sync->rel_ref("cmStep* findScaleAcrossIdleStep(const string&)");
    return nullptr;
  }
  dprintfx(D_NEGOTIATE, "SA: synchronizing on step %s queue_position %d which is the current step\n",
           sid, sync->queue_position);
  return sync;
}

void processScaleAcrossSynchronization(Hard& hard, cmStep* current) {
  static const char* const fn = "void Hard::processScaleAcrossSynchronization(cmStep*, int&, time_t&, cmReservation*)";
  if (!isSynchronized()) {
    dprintfx(D_NEGOTIATE, "SA: LOCAL is not synchronized\n");
    return;
  }
  respondToMainWithSynchronization();
  // Such a step is not held up for orders; the synchronisation stays in force for a later one.
  if (!current->isScaleAcross()) {
    dprintfx(D_NEGOTIATE, "SA: LOCAL is synchronized, step %s is not scale-across\n", current->id().data());
    return;
  }
  dprintfx(D_NEGOTIATE,
           "SA: LOCAL is synchronized, step %s is scale-across. Will wait for orders from main.\n",
           current->id().data());
  for (;;) {
    cmStep* r = getNextScaleAcrossSynchronizeStep(current);
    if (r == nullptr) return;
    // An old top dog's resources are given back before new orders are planned, and previous_t_now
    // stays as the base for the next aid. A step without one gets a fudge of 120, which shortens
    // the consume deltas, and its aid starts from the clock.
    if (r->top_dog) {
      dprintfx(D_NEGOTIATE,
               "SA: step %s is a scale-across top-dog. releasing resources, due to synchronization "
               "on step.\n",
               r->id().data());
      hard.removeTopDogConsumer(r->top_dog);
    } else {
      r->top_dog_fudge = 120;
      if (ScaleAcrossStepData* sa = r->findScaleAcross()) sa->previous_t_now = 0;
    }
    const bool is_current = r == current;
    // For current itself the orders are left to its own turn in the loop, which takes the locks
    // then. If a step cannot take orders, takesOrders has released the synchronisation.
    if (!is_current && takesOrders(r)) ordersOutOfTurn(hard, r, fn);
    r->rel_ref("cmStep* findScaleAcrossIdleStep(const string&)");
    if (is_current) return;
  }
}

cmStep* getScaleAcrossSynchronizeStep() {
  cm* d = cm::thecm;
  if (d == nullptr) return nullptr;
  lock_read(d->scale_across_lock, kFn, "_scale_across_lock");
  const bool synced = d->sa_synchronized;
  const string on = d->sa_synchronized_step;
  lock_release(d->scale_across_lock, kFn, "_scale_across_lock");
  if (!synced || on.length() == 0) return nullptr;
  cmStep* step = findScaleAcrossIdleStep(on);
  if (step == nullptr) {
    dprintfx(D_ALWAYS,
             "SA: ERROR: can not proceed under synchronization: step %s not found. Releasing "
             "synchronization.\n",
             on.data());
    // The read lock must be gone by now, because releaseSynchronization takes the same lock for
    // writing.
    releaseSynchronization();
  }
  return step;
}

void waitNextScaleAcrossSynchronizeStep() {
  cm* d = cm::thecm;
  if (d == nullptr) return;
  lock_read(d->scale_across_lock, kFn, "_scale_across_lock");
  const bool synced = d->sa_synchronized;
  const bool on_step = d->sa_synchronized_step.length() > 0;
  lock_release(d->scale_across_lock, kFn, "_scale_across_lock");
  if (!synced) {
    dprintfx(D_NEGOTIATE, "SA: unsynchronize [dispatch cycle]\n");
    return;
  }
  if (on_step) return;
  dprintfx(D_NEGOTIATE, "SA: synchronize requested on [dispatch cycle]\n");
  d->sa_cluster_states.wait();
  // The cause of the wake-up is not known here; the callers loop and read the state again.
  if (d->sa_timer.remaining_ms() > 0) return;
  dprintfx(D_NEGOTIATE, "SA: timed out waiting for synchronize order\n");
  releaseSynchronization();
}

void initializeScaleAcrossIdleStepHash(const std::vector<cmStep*>& waiting) {
  static const char* const fn = "void Hard::initializeScaleAcrossIdleStepHash()";
  // Must come before the guard: the clear locks idle_lock itself, and a std::mutex must not be
  // locked twice by one thread.
  clearScaleAcrossIdleStepHash();
  std::lock_guard<std::mutex> g(idle_lock);
  for (cmStep* s : waiting) {
    if (!s->isScaleAcross()) continue;
    // A duplicate id keeps the first step and takes no reference, since nothing would give that
    // one back.
    if (idle_steps.emplace(s->id().data(), s).second) s->get_ref(fn);
  }
}

cmStep* findScaleAcrossIdleStep(const string& id) {
  std::lock_guard<std::mutex> g(idle_lock);
  auto it = idle_steps.find(id.data());
  if (it == idle_steps.end()) return nullptr;
  // Taken while idle_lock is held, so that a concurrent clear cannot drop the index's reference
  // first.
  it->second->get_ref("cmStep* findScaleAcrossIdleStep(const string&)");
  return it->second;
}

void clearScaleAcrossIdleStepHash() {
  std::lock_guard<std::mutex> g(idle_lock);
  for (auto& e : idle_steps) e.second->rel_ref("void Hard::initializeScaleAcrossIdleStepHash()");
  idle_steps.clear();
}
