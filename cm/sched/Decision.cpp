// The backfill scheduler's decision for one idle or preempted step in one turn of the cycle:
// skip it for this cycle, start it now on the machines found in V0, resume a preempted step
// where it is, or make it a top dog with a reserved future start. Every outcome leaves the
// text that tells the user why the step waits (each line ends with a line feed); the job
// query shows it.
//
// A step that does not fit now and may preempt is tried with preemption before it becomes a
// top dog. A step of a job with data staging goes to the data-staging scheduler first
// (DstgSchedHelper), which plans windows for it or starts it itself.
#include <algorithm>
#include <climits>

#include "cm/daemon/cm.h"
#include "cm/machine/cmMachine.h"
#include "cm/model/ClassRec.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/reservation/ReservationSchedule.h"
#include "cm/model/ScaleAcrossStepData.h"
#include "cm/scale/Distribution.h"
#include "cm/scale/LocalOrders.h"
#include "cm/sched/Accumulator.h"
#include "cm/sched/AlikeSteps.h"
#include "cm/sched/JobStartPreemptCollection.h"
#include "cm/sched/ClusterAvailabilitySpace.h"
#include "cm/sched/DstgSchedHelper.h"
#include "cm/sched/ResourceAllocation.h"
#include "cm/sched/ResourceUpdatingContainer.h"
#include "cm/sched/Scheduler.h"
#include "cm/sched/VirtualSpaces.h"
#include "lib/model/Job.h"
#include "lib/model/StepScheduleResult.h"
#include "lib/model/ZqCluster.h"
#include "lib/model/ZqMCluster.h"
#include "lib/util/Saturating.h"
#include "zqapi/log/Debug.h"
#include "zqapi/util/TextUtil.h"

namespace {

bool scaleAcross(cmStep* s) { return (s->stepVars().flags & StepVars::SCALE_ACROSS) != 0; }

int globalMaxTopDogs() { return cm::thecm ? cm::thecm->max_top_dogs : 1; }

// The preemption record of a preempted step becomes a resumption planned for when.
void recordResumption(cmStep* step, int64_t when) {
  cmStepPreemptLog& entry = step->preempt_log.make();
  entry.preempting_steps = "N/A";
  entry.preempt_log_time = cmModel::now();
  entry.resume_log_time = when;
  entry.preempt_log_source = 1;
  entry.preempt_log_kind = 1;
  step->generatePreemptionLog();
}

}  // namespace

// A step started (or waiting to start) after the cycle's availability space was built gives
// its resources back on the time line too, so later top-dog searches can use them.
void Hard::registerStart(cmStep* step, JobStartPreemptCollection* collection) {
  cm* d = cm::thecm;
  ClusterAvailabilityVSpace* space = d ? d->findClusterAvailabilityVSpace() : nullptr;
  if (space == nullptr) return;
  const int64_t v0 = virtual_spaces()->timeOf(0);
  if (step->in_start_collection) {
    StartingPos p = collection->findStartingStep(step);
    if (p == collection->startingEnd()) return;
    const int64_t end = step->expectedEndTime(v0);
    space->addResourceContainer(new ResourceUpdatingStartingCMStepContainer(*p, v0, end, TERMINATE));
    // Its container holds only what it needs beyond its victims: what they hold is its own
    // from now to its end, so on the time line a victim gives back no earlier than that.
    for (PreemptPendingPos v : (*p)->direct) {
      cmStep* victim = (*v)->step;
      const int k = victim ? space->findCMStepContainer(victim) : -1;
      if (k < 0 || space->container(k)->getExpectedEndTime() >= end) continue;
      auto* held = static_cast<ResourceUpdatingCMStepContainer*>(space->container(k));
      auto* moved = new ResourceUpdatingCMStepContainer(victim, held->getStartTime(), end, held->method());
      space->removeResourceContainer(k);
      space->addResourceContainer(moved);
    }
    return;
  }
  if (step->state != Step::PENDING) return;
  int64_t end = addSaturating(addSaturating(step->expected_end_time, step->top_dog_fudge), 5);
  if (v0 >= end) end = addSaturating(v0, 1);
  space->addResourceContainer(new ResourceUpdatingCMStepContainer(step, v0, end, TERMINATE));
}

int Hard::countOfTopDogs() {
  cm* d = cm::thecm;
  if (d == nullptr) return 0;
  int n = 0;
  for (ResourceAllocation* a : d->resource_allocation_list)
    if (auto* dog = dynamic_cast<TopDog*>(a))
      if (!dog->step->isCoscheduled() || dog->step->coschedule_follower == 0) ++n;
  return n;
}

void Hard::do_dispatching_schedule_step(cmStep* step, int& index, int64_t& time, Reservation* reservation) {
  (void)time;
  const char* id = step->id().data();
  VirtualSpaceTable* vs = virtual_spaces();
  AlikeSteps& alike = AlikeSteps::instance();
  alike.beginDecision(*this);
  dprintfx(D_NEGOTIATE, "BF PR: do_dispatching considering %s\n", id);
  if (interruptPending()) {
    fastpath_interrupted_step = true;
    dprintfx(D_NEGOTIATE, "FASTPATH: do_dispatching() interrupted in location 1 (before schedule_step)\n");
    return;
  }
  if (step->step_flags & cmStep::JUST_ARRIVED) {
    dprintfx(D_NEGOTIATE, "BF PR: do_dispatching skipping newly arrived step %s.\n", id);
    alike.unchanged();
    return;
  }
  if (step->top_dog && !scaleAcross(step)) {
    dprintfx(D_NEGOTIATE, "BF PR: do_dispatching skipping step %s because it is already a top dog.\n", id);
    alike.unchanged();
    return;
  }
  StepScheduleResult::setupScheduleResult(step);
  StepScheduleResult::reserveMachines(static_cast<size_t>(std::max(0, cmMachine::machineCount())));
  StepScheduleResult::_current_schedule_phase = 0;
  clearQueryData(step);
  SchedulingReasons::clear();
  vs->current = 0;
  const int64_t v0 = vs->timeOf(0);

  // Scale-across eligibility.
  const char* refusal = nullptr;
  const bool main = cluster && cluster->isScaleAcrossMain();
  if (main && !scaleAcross(step)) {
    refusal = "This is not a scale-across step. The main cluster does not schedule non scale-across steps.\n";
  } else if (!main && scaleAcross(step) && scaleAcrossClusterRole() == 1) {
    // A local cluster schedules a scale-across step only as its main cluster orders.
    dprintfx(D_NEGOTIATE, "SA: This cluster is a LOCAL cluster.\n");
    create_vector_map(step);
    scheduleScaleAcrossStepLocal(*this, step);
    postScheduleScaleAcrossStep(step);
    setConsideredAt(step, v0);
    alike.unchanged();
    return;
  } else if (!main && scaleAcross(step)) {
    ZqMCluster* mc = cluster ? cluster->getMCluster() : nullptr;
    if (mc == nullptr)
      refusal = "This is a scale-across step but the current configuration does not support scale-across scheduling.\n";
    else
      refusal = "This is a scale-across step but the scheduling cluster is not the main cluster.\n";
    if (mc) mc->rel_ref(nullptr);
  }
  if (refusal) {
    dprintfx(D_NEGOTIATE, "SA: Skipping step %s. %s", id, refusal);
    SchedulingReasons::addReason(string(refusal));
    setQueryMessage(step, string(refusal), true);
    setConsideredAt(step, v0);
    alike.unchanged();
    return;
  }
  if (step->in_start_collection) {
    dprintfx(D_NEGOTIATE, "BF PR: step %s is on the JobStartPreemptCollection, skipping it.\n", id);
    alike.unchanged();
    return;
  }
  if (step->state == Step::PREEMPT_PENDING) {
    dprintfx(D_NEGOTIATE, "BF PR: do_dispatching_schedule_step(%s) skipping this PREEMPT_PENDING step.\n", id);
    alike.unchanged();
    return;
  }
  if (step->state != Step::IDLE && step->state != Step::PREEMPTED) {
    dprintfx(D_ALWAYS,
             "BF PR: do_dispatching expected step in PREEMPTED or IDLE state, but got step in state %s; ignoring this "
             "step\n",
             Step::stateName(step->state));
    return;
  }
  const bool preempted = step->state == Step::PREEMPTED;

  // On the main cluster a scale-across step is decided with its local clusters: its notes of
  // the distribution first, then what the flow leaves.
  if (main) {
    dprintfx(D_NEGOTIATE, "SA: This cluster is the MAIN cluster.\n");
    setQueryMessage(step, distributionNotes(step), true);
    schedule_scale_across_step_main(step);
    const string rest = SchedulingReasons::joined();
    SchedulingReasons::clear();
    if (rest.length() > 0) setQueryMessage(step, rest, false);
    setConsideredAt(step, v0);
    alike.unchanged();
    return;
  }

  // No initiator free anywhere and no top dog to be had: the search would find nothing.
  if (free_initiator_machines == 0 && free_dstg_initiator_machines == 0) {
    const int limit = globalMaxTopDogs();
    const bool preemptor = step->class_rec && step->class_rec->preempt_rule;
    if (countOfTopDogs() >= limit && !preemptor && !main) {
      string m = "Not enough resources to start now.\n", n;
      dprintfToBuf(n, 3, "This step can not become a top-dog. Global MAX_TOP_DOGS limit of %d reached.\n", limit);
      m += n;
      dprintfx(D_ALWAYS, "There are no machines with available initiators, skipping step %s.\n", id);
      addStaticReasons(step);
      setQueryMessage(step, m, false);
      setConsideredAt(step, v0);
      alike.unchanged();
      return;
    }
  }
  if (step->queueSysPrio < sysprio_threshold) {
    string m;
    dprintfToBuf(m, 3,
                 "Step %s can not be run because its q_sysprio (%d) is below the threshold (%d) specified by the "
                 "SYSPRIO_THRESHOLD_TO_IGNORE_STEP keyword.\n",
                 id, step->queueSysPrio, sysprio_threshold);
    dprintfx(D_NEGOTIATE, "%s", m.data());
    setQueryMessage(step, m, true);
    setConsideredAt(step, v0);
    alike.unchanged();
    return;
  }

  // A step of a recurring job runs in each occurrence it is bound to: softly bound, it would
  // be let run outside them.
  if (step->recurring && step->reservationBinding == Step::BIND_SOFT && step->reservationId.length() > 0) {
    step->reservationBinding = Step::BIND_FIRM;
    dprintfx(D_RES_TRACE, "RES: step %s of a recurring job is bound firmly to %s.\n", id, step->reservationId.data());
  }
  if (!arrivedOccurrenceDispatchingTime(step, reservation)) return;
  // A firmly bound step runs only in its reservation's pass, on what the reservation holds
  // then: placed outside it, it would start before its reservation (or occurrence) has begun.
  if (reservation == nullptr && step->reservationBinding == Step::BIND_FIRM && step->reservationId.length() > 0) {
    dprintfx(D_NEGOTIATE, "BF PR: step %s is bound firmly to %s: it is scheduled inside its reservation only.\n", id,
             step->reservationId.data());
    return;
  }

  const int dogs = countOfTopDogs();
  if (dogs == 0)
    dprintfx(D_NEGOTIATE, "BF PR: There are no top_dogs yet.\n");
  else
    dprintfx(D_NEGOTIATE, "BF PR: there are %d total top-dogs active.\n", dogs);
  dprintfx(D_NEGOTIATE, "Looking at step %s\n", id);
  dprintfx(D_FULLDEBUG, "step %s's machine # %d, cmMachine's # %d, map time %lld, domain_changed time %lld\n", id,
           step->map_machine_number, cmMachine::machineCount(), static_cast<long long>(step->vector_map_time),
           static_cast<long long>(domain_changed_time.load()));
  const bool mapDue =
      !preempted && (step->step_vector.empty() || cmMachine::machineCount() > step->map_machine_number ||
                     step->recreate_step_vector > 0 || step->vector_map_time <= domain_changed_time.load());
  // A step alike to one searched since the time line last changed takes that one's answer.
  // A map is taken only by a step that never had one: an old map is brought up to date.
  const bool neverMapped =
      step->max_machine_tasks.empty() && step->node_qualified.empty() &&
      std::all_of(step->step_vector.begin(), step->step_vector.end(), [](BitVector* b) { return b == nullptr; });
  const bool keyed = share_alike_steps && !preempted && !main && reservation == nullptr && (!mapDue || neverMapped) &&
                     alike.keyOf(*this, step, mapDue);
  const AlikeSteps::Answer* answer = keyed ? alike.find(step, mapDue) : nullptr;
  if (answer) {
    dprintfx(D_NEGOTIATE, "BF PR: step %s takes the answer of an alike step.\n", id);
    alike.replay(*this, *answer, step);
  } else if (mapDue) {
    // The map depends on the machines only: one made for an alike step in this walk serves.
    const AlikeSteps::Map* map = keyed && mapDue ? alike.findMap(*this) : nullptr;
    if (map) {
      alike.replayMap(*map, step);
    } else {
      create_vector_map(step);
      if (keyed) alike.recordMap(*this, step);
    }
  }
  if (!preempted && step->machine_usable == 0 && !main) {
    addStaticReasons(step);
    setConsideredAt(step, v0);
    alike.unchanged();
    return;
  }

  dprintfx(D_NEGOTIATE, "Scheduling step %s, index %d, NumberOfBits %d\n", id, index, NumberOfBits);
  StepScheduleResult::_current_schedule_phase = 1;
  // A bound step may use what its reservation holds, for this decision only.
  ReservationPlacement reserved(step, reservation);
  // A step of a staging job is planned by the data-staging scheduler, unless it answers that
  // the step is searched the ordinary way.
  if (DstgSchedHelper::hasStaging(step->job) &&
      DstgSchedHelper::instance()->checkScheduleDstgStep(this, step) != DstgSchedHelper::SCHEDULE_ORDINARY)
    return;
  if (keyed && answer == nullptr) alike.beginSearch(*this, step);
  Accumulator* acc = answer ? nullptr : schedule_step(step, 0);
  if (interruptPending()) {
    delete acc;
    fastpath_interrupted_step = true;
    dprintfx(D_NEGOTIATE, "FASTPATH: do_dispatching() interrupted in location 2 (after schedule_step, before virtual_assign)\n");
    return;
  }

  if (acc) {
    // The plan can still be refused (an adapter window taken meanwhile): then it does not fit.
    const bool planned = preempted || virtual_assign_step(step, acc) == 0;
    delete acc;
    if (planned) {
      if (preempted) recordResumption(step, cmModel::now());
      // The start's charge reaches every space its run reaches.
      SavedSpaceWindow saved;
      setSpaceWindow(0, computeLastInterferingVirtualSpace(step));
      JobStartPreemptCollection* collection = JobStartPreemptCollection::instance();
      collection->addStartingCMStep(step);
      registerStart(step, collection);
      return;
    }
  }

  string m = "Not enough resources to start now.\n";
  if (answer == nullptr) {
    const string reasons = SchedulingReasons::joined();
    if (keyed && acc == nullptr) alike.record(*this, step, mapDue, reasons);
    m += reasons;
  }
  SchedulingReasons::clear();
  // Why the step does not start now; an alike step's reasons are held once between them.
  auto notNow = [&] {
    setQueryMessage(step, m, false);
    if (answer) AlikeSteps::addReasons(*answer, step);
  };
  const bool preemption = cluster && ZqCluster::preemptionEnabled(cluster->preemption_support);
  dprintfx(D_NEGOTIATE, "BF PR: NO SOLUTION IN V0 :-(. %s\n",
           preemption ? "Trying preemption, then top-dog" : "Preemption not enabled. Trying top-dog");
  if (preemption && !scaleAcross(step)) {
    const bool allowed = fastpath_interrupts_allowed;
    fastpath_interrupts_allowed = false;
    const bool planned = schedule_step_using_preemption(step);
    fastpath_interrupts_allowed = allowed;
    // The planning put the step on the time line itself.
    if (planned) return;
  }

  ClassRec* cls = step->class_rec;
  const int limit = globalMaxTopDogs();
  const bool globalOk = countOfTopDogs() < limit;
  const bool classOk = cls == nullptr || cls->top_dog_count < cls->max_top_dogs;
  if (reservation == nullptr && step->reservationBinding != Step::BIND_SOFT && globalOk && classOk) {
    TopDog* dog = compute_top_dog_start_time(step);
    if (dog) {
      if (preempted) recordResumption(step, dog->getStartTime());
      string t;
      dprintfToBuf(t, 3, "This%s step is a top-dog.\n", step->isCoscheduled() ? " coschedule" : "");
      addStaticReasons(step);
      notNow();
      setQueryMessage(step, t, false);
      setConsideredAt(step, v0);
      return;
    }
    if (fastpath_interrupted_step) return;
    string u = "Not enough resources for this step as top-dog.\n";
    u += SchedulingReasons::joined();
    SchedulingReasons::clear();
    addStaticReasons(step);
    notNow();
    setQueryMessage(step, u, false);
    setConsideredAt(step, v0);
    return;
  }
  string n;
  if (!globalOk)
    dprintfToBuf(n, 3, "This step can not become a top-dog. Global MAX_TOP_DOGS limit of %d reached.\n", limit);
  else if (!classOk)
    dprintfToBuf(n, 3, "This step can not become a top-dog. MAX_TOP_DOGS limit of %d reached for class \"%s\".\n",
                 cls->max_top_dogs, cls->name);
  else if (reservation)
    n = "This step can not become a top-dog. No top-dogs are allowed for reservation-firm-bound steps.\n";
  if (n.length() > 0) dprintfx(D_NEGOTIATE, "BF PR: %s", n.data());
  dprintfx(D_NEGOTIATE, "BF PR: Not enough resources for %s\n", id);
  addStaticReasons(step);
  notNow();
  setQueryMessage(step, string("Not enough resources for this step to be backfilled.\n"), false);
  if (n.length() > 0) setQueryMessage(step, n, false);
  setConsideredAt(step, v0);
  // The step neither started nor planned anything, nor was preemption tried for it.
  if (!(preemption && !scaleAcross(step))) alike.unchanged();
}
