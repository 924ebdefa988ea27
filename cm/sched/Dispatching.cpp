// The backfill dispatching cycle: the picture of free and future resources at its start, the
// walks over the fast-path, preempted and waiting steps in priority order with the decision of
// each step, the fast-path interrupts served between two steps, the reservation pass, and the
// refusal of the immediate steps that could not start.
//
// Locks, in order: "serverpath" > "Update Queues" > "JobStartPreemptCollection" > the step.
// The collection's lock is held for writing around each decision, which changes the
// collection when it hands a step over.
#include <algorithm>
#include <climits>
#include <vector>

#include "cm/grallix/cmGxStart.h"
#include "cm/reservation/ReservationSchedule.h"
#include "cm/daemon/cm.h"
#include "cm/model/ScaleAcrossStepData.h"
#include "cm/scale/LocalOrders.h"
#include "cm/machine/cmMachine.h"
#include "cm/model/ClassRec.h"
#include "cm/model/JobNotRunCommand.h"
#include "cm/model/RunClassRec.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/queues/StepQueues.h"
#include "cm/sched/AlikeSteps.h"
#include "cm/sched/DstgSchedHelper.h"
#include "cm/sched/JobStartPreemptCollection.h"
#include "cm/sched/Scheduler.h"
#include "cm/sched/VirtualSpaces.h"
#include "lib/model/Reservation.h"
#include "lib/model/ZqAdapter.h"
#include "lib/thread/Thread.h"
#include "zqapi/log/Debug.h"
#include "zqapi/util/TextUtil.h"

namespace {

const char* const kCollection = "JobStartPreemptCollection";

bool justArrived(cmStep* s) { return (s->step_flags & cmStep::JUST_ARRIVED) != 0; }

bool holdsMachines(cmStep* s) {
  const int st = s->state;
  return st == Step::PENDING || st == Step::STARTING || st == Step::RUNNING || st == Step::RESUME_PENDING;
}

// The steps of a path in its order, each with a reference for the caller.
std::vector<cmStep*> stepsOf(BTreeManager<cmStep, cmStep>& path) {
  std::vector<cmStep*> out;
  path.scan(
      [](cmStep* s, void* v, void*) {
        s->get_ref("Hard::do_dispatching");
        static_cast<std::vector<cmStep*>*>(v)->push_back(s);
      },
      &out, nullptr);
  return out;
}

void releaseAll(std::vector<cmStep*>& steps) {
  for (cmStep* s : steps) s->rel_ref("Hard::do_dispatching");
  steps.clear();
}

// Still on the path (a decision may have started or moved it, or a report ended it).
bool onPath(BTreeManager<cmStep, cmStep>* path, cmStep* s) {
  if (path == nullptr) return true;
  cmStep* found = path->find(s);
  if (found == nullptr) return false;
  found->rel_ref("BTreeManager::find");
  return true;
}

// The machine's starters free now and in V0 (data-staging or ordinary).
struct Free {
  int real, v0;
};
Free freeOf(ResourceAmount<int>& inuse, int max) { return {max - inuse.getReal(), max - inuse.getVirtual(0)}; }

}  // namespace

bool Hard::interruptPending() const {
  if (fastpath_interrupt.load()) return true;
  return fastpath_interrupts_allowed && cm::thecm != nullptr && cm::thecm->fastpath_arrived.load() != 0;
}

// --- A. One cycle ---

void Hard::do_dispatching() {
  static const char* const fn = "virtual void Hard::do_dispatching()";
  cm* d = cm::thecm;
  if (d == nullptr) return;
  dprintfx(D_ENTRY, "do_dispatching: Entered\n");
  JobStartPreemptCollection* collection = JobStartPreemptCollection::instance();
  collection->scheduler = this;
  dprintfx(D_LOCKING, " LOCK: Requested lock for serverpath in %s\n", fn);
  d->serverpath_lock.p();
  dprintfx(D_LOCKING, " LOCK: Acquired lock for serverpath in %s\n", fn);
  d->lockQueues("do_dispatching");

  const int64_t now = cmModel::now();
  const double start = cmModel::the().microStamp();
  dprintfx(D_ALWAYS, "ZQ: Enter Hard::do_dispatching(). NOW = %lld. Cycle %d Start.\n", static_cast<long long>(now),
           cycle_number);
  int64_t deadline = 0;
  if (cycle_time_limit > 0) {
    dprintfx(D_ALWAYS, "NEGOTIATOR_CYCLE_TIME_LIMIT is set to %d seconds\n", cycle_time_limit);
    deadline = now + cycle_time_limit;
  }

  fastpath_interrupts_allowed = false;
  initializeResources(now, free_initiator_machines, free_dstg_initiator_machines, number_of_domains, false, nullptr);
  fastpath_interrupts_allowed = true;
  // The availability space is built before any step is held: its building takes
  // "global_steppath", which comes before a step's lock. The steps the cycle starts enter it.
  lock_write(collection->lock, fn, kCollection);
  d->getClusterAvailabilityVSpace();
  // The staging windows of earlier cycles hold their machines from the start of this one, so
  // that no step placed now runs into them.
  DstgSchedHelper* dstg = DstgSchedHelper::instance();
  if (dstg->countOfSchedWindows() > 0) dstg->insertSchedWindowVirtualSpaces(this, nullptr, now, INT64_MAX);
  lock_release(collection->lock, fn, kCollection);
  // The main cluster holds its local clusters while it walks the step queues.
  const bool sa_main = cluster && cluster->isScaleAcrossMain();
  if (sa_main) synchronizeWithLocalClusters(nullptr);

  StepQueues& queues = d->stepQueues();
  dprintfx(D_NEGOTIATE, "BF PR: total fastpath job steps = %d\n", static_cast<int>(queues.fastpathCount()));
  if (!do_dispatching_time_is_up(deadline, "fastpath steps")) {
    fastpath_interrupts_allowed = false;
    do_dispatching(queues.fastpathQueue(), deadline, nullptr);
    fastpath_interrupts_allowed = true;
  }
  dprintfx(D_NEGOTIATE, "BF PR: total preempted job steps = %d\n", static_cast<int>(queues.systemPreemptedCount()));
  if (!do_dispatching_time_is_up(deadline, "preempted steps"))
    do_dispatching(queues.systemPreemptedQueue(), deadline, nullptr);

  if (do_dispatching_reservation(deadline) && queues.systemPreemptedCount() > 0 &&
      !do_dispatching_time_is_up(deadline, "preempted steps (2)")) {
    dprintfx(D_NEGOTIATE, "BF PR: reserved resources have been freed - reconsidering preempted steps.\n");
    dprintfx(D_NEGOTIATE, "BF PR: total preempted job steps = %d\n", static_cast<int>(queues.systemPreemptedCount()));
    do_dispatching(queues.systemPreemptedQueue(), deadline, nullptr);
  }
  if (!do_dispatching_time_is_up(deadline, "global wait")) {
    dprintfx(D_NEGOTIATE, "Calling do_dispatching for globalwaitpath.\n");
    do_dispatching(queues.globalWaitQueue(), deadline, nullptr);
  }
  // A local cluster held by its main cluster goes on at the main cluster's pace.
  if (scaleAcrossClusterRole() == 1) localSynchronization(*this);
  // The scale-across ending is the multicluster's; this cluster schedules its own steps.
  fastpath_interrupts_allowed = false;
  if (sa_main) unsynchronizeWithLocalClusters();
  fastpath_interrupts_allowed = true;

  do_dispatching_post_process();

  // The execution lock is given up around the release only when this thread holds it: taken
  // here by a thread that did not hold it, it would be kept for good and stop every
  // transaction that waits for it.
  const bool control = Thread::hasControl() != 0;
  if (control) {
    dprintfx(D_LOCKING, "Losing control, then releasing serverpath lock.\n");
    Thread::loseControl();
  }
  d->serverpath_lock.v();
  dprintfx(D_LOCKING, " LOCK: Released lock for serverpath in %s\n", fn);
  if (control) {
    dprintfx(D_LOCKING, "Gaining control.\n");
    Thread::gainControl();
    dprintfx(D_LOCKING, "Gained control.\n");
  }

  interactive_steps_post_process();
  d->unlockQueues("do_dispatching");

  const double elapsed = (cmModel::the().microStamp() - start) / 1000000.0;
  cumulative_dispatching_time += elapsed;
  dprintfx(D_ALWAYS, "ZQ: Do_hard_dispatching_time = %f seconds, cumulative = %f Cycle %d End.\n", elapsed,
           cumulative_dispatching_time, cycle_number);
  // Back to 0 rather than past the largest int.
  cycle_number = cycle_number == INT_MAX ? 0 : cycle_number + 1;
  dprintfx(D_ENTRY, "do_dispatching: Exiting(%d)\n", __LINE__);
}

// --- B. One path ---

void Hard::do_dispatching(BTreeManager<cmStep, cmStep>& path, int64_t& deadline, Reservation* reservation) {
  static const char* const fn = "void Hard::do_dispatching(BTreeManager<cmStep, cmStep>&, time_t&, Reservation*)";
  JobStartPreemptCollection* collection = JobStartPreemptCollection::instance();
  AlikeSteps::instance().beginWalk(*this);
  std::vector<cmStep*> steps = stepsOf(path);
  for (cmStep* s : steps) {
    Step::writeLock(s, fn, __LINE__);
    s->coschedule_follower = 0;
    Step::unlock(s, fn, __LINE__);
  }
  if (reservation)
    dprintfx(0x100000000ULL, "RES: scheduling inside reservation %s\n", reservation->id.data());
  else
    dprintfx(0x100000000ULL, "RES: scheduling outside reservation.\n");
  int index = 0;
  int64_t unused = 0;
  for (cmStep* s : steps) {
    // A step that left the path while it was not held (started with its coscheduled group,
    // ended by a report) is passed over; the next one is still decided.
    if (!onPath(&path, s)) {
      ++index;
      continue;
    }
    if (s->isCoscheduled() && (s->coschedule_follower || !isStepPrimaryCoSchedule(s, path))) {
      ++index;
      continue;
    }
    // A local cluster held on a step before this one carries out that step's orders first.
    if (scaleAcrossClusterRole() == 1) processScaleAcrossSynchronization(*this, s);
    lock_write(collection->lock, fn, kCollection);
    Step::writeLock(s, fn, __LINE__);
    do_dispatching_schedule_step(s, index, unused, reservation);
    do_dispatching_post_schedule_step(s);
    Step::unlock(s, fn, __LINE__);
    do_dispatching_process_interrupt(s, index, deadline, reservation);
    lock_release(collection->lock, fn, kCollection);
    if (do_dispatching_time_is_up(deadline, "")) break;
    ++index;
  }
  AlikeSteps::instance().endWalk();
  releaseAll(steps);
}

// --- C. Fast-path interrupts ---

void Hard::do_dispatching_process_interrupt(cmStep* step, int& index, int64_t& deadline, Reservation* reservation) {
  static const char* const fn = "void Hard::do_dispatching_process_interrupt(cmStep*, int&, time_t&, Reservation*)";
  (void)deadline;
  cm* d = cm::thecm;
  int count = 0;
  int64_t unused = 0;
  do {
    processNewJobs(nullptr);
    if (d == nullptr || !fastpath_interrupts_allowed || d->fastpath_arrived.load() == 0) break;
    d->fastpath_arrived.store(0);
    count += 1;
    dprintfx(D_NEGOTIATE, "FASTPATH: do_dispatching processing fastpath interrupt\n");
    fastpath_interrupts_allowed = false;
    // The step cut short is remembered apart: while the fast-path steps are decided the mark
    // would make a fast-path step without a top dog look interrupted and leave it without its
    // reason.
    const bool cutShort = fastpath_interrupted_step;
    fastpath_interrupted_step = false;
    std::vector<cmStep*> fast = stepsOf(d->stepQueues().fastpathQueue());
    for (cmStep* s : fast) {
      if (s == step || !justArrived(s) || !onPath(&d->stepQueues().fastpathQueue(), s)) continue;
      Step::writeLock(s, fn, __LINE__);
      s->step_flags &= ~cmStep::JUST_ARRIVED;
      do_dispatching_schedule_step(s, index, unused, reservation);
      do_dispatching_post_schedule_step(s);
      Step::unlock(s, fn, __LINE__);
    }
    releaseAll(fast);
    if (cutShort || fastpath_interrupted_step) {
      fastpath_interrupted_step = false;
      // A new interrupt may cut the repeated search short only while the limit is not reached.
      fastpath_interrupts_allowed = count < MAX_INTERRUPTS;
      Step::writeLock(step, fn, __LINE__);
      do_dispatching_schedule_step(step, index, unused, reservation);
      do_dispatching_post_schedule_step(step);
      Step::unlock(step, fn, __LINE__);
    }
    fastpath_interrupts_allowed = true;
  } while (d->fastpath_arrived.load() != 0 && count < MAX_INTERRUPTS);
}

// --- D. Immediate steps ---

void Hard::interactive_steps_post_process() {
  static const char* const fn = "void Hard::interactive_steps_post_process()";
  cm* d = cm::thecm;
  if (d == nullptr) return;
  // The new-step check files immediate steps on the model's list; they join the daemon's.
  std::vector<cmStep*>& arrived = cmModel::the().immediate_steps_list;
  for (cmStep* s : arrived) {
    bool there = false;
    for (int i = 0; i < d->interactive_steps.size() && !there; ++i) there = d->interactive_steps[i] == s;
    if (!there) d->interactive_steps.insert(s);
  }
  arrived.clear();
  JobStartPreemptCollection* collection = JobStartPreemptCollection::instance();
  SimpleVector<cmStep*> kept{0, 5};
  for (int i = 0; i < d->interactive_steps.size(); ++i) {
    cmStep* s = d->interactive_steps[i];
    if (s == nullptr) continue;
    const char* id = s->id().data();
    if (justArrived(s)) {
      dprintfx(D_NEGOTIATE,
               "Immediate step %s arrived during this cycle and will be considered for scheduling in the next "
               "dispatching cycle.\n",
               id);
      kept.insert(s);
      continue;
    }
    if (s->assigned_count != 0 || s->in_start_collection != 0 || !(s->state == Step::IDLE)) continue;
    s->get_ref(fn);
    Step::writeLock(s, fn, __LINE__);
    if (s->getMessages().length() == 0) {
      string text;
      dprintfToBuf(text, 3,
                   "Step %s was not considered to be run in this scheduling cycle due to its relatively low priority "
                   "or because there are not enough free resources.\n",
                   id);
      setQueryMessage(s, text, true);
    }
    lock_write(collection->lock, fn, kCollection);
    const StartingPos position = collection->terminateSuccessEventHandler(s);
    collection->postTerminateSuccessEventHandler(s, position);
    lock_release(collection->lock, fn, kCollection);
    if (s->schedd_machine && d->stepQueues().queue_to_schedd(s->schedd_machine, new JobNotRunCommand(s)))
      dprintfx(D_ALWAYS, "Sent JobNotRunCommand to schedd on %s for immediate step %s that was not scheduled in this "
                         "cycle\n",
               s->schedd_machine->name().data(), id);
    d->dequeue_step(s);
    if (s->state != Step::NOT_RUN) {
      dprintfx(D_ALWAYS, "ZQ: Step %s: state change %s(old)->%s(cur)->%s(new)\n", id, Step::stateName(s->previousState),
               Step::stateName(s->state), Step::stateName(Step::NOT_RUN));
      s->previousState = s->state;
      s->state = Step::NOT_RUN;
      s->stateChangeTime = cmModel::now();
      s->reportedState = Step::NOT_RUN;
    }
    d->enqueue_step(s);
    Step::unlock(s, fn, __LINE__);
    s->rel_ref(fn);
  }
  d->interactive_steps.clear();
  for (int i = 0; i < kept.size(); ++i) d->interactive_steps.insert(kept[i]);
}

// --- The reservation pass ---

bool Hard::do_dispatching_reservation(int64_t& deadline) {
  static const char* const fn = "bool Hard::do_dispatching_reservation(time_t&)";
  cm* d = cm::thecm;
  if (d == nullptr) return false;
  bool result = false;
  // The active reservations, each with a reference (read under the path's lock). A series is
  // active by its current occurrence, which the steps bound to the series are dispatched in.
  struct Active {
    Reservation* r;      // the one-time reservation or the occurrence: counted
    Reservation* steps;  // the record whose bound steps are dispatched (the series): counted
  };
  std::vector<Active> found;
  dprintfx(D_LOCKING, "%s: Attempting to acquire read lock for active_reservation_path.lock\n", fn);
  d->global_reservation_path.scan(
      [](cmReservation* r, void* v, void*) {
        Reservation* now = r->isRecurring() ? r->getFirstOccurrence() : r;
        if (now == nullptr || (now->state != RESERVATION_ACTIVE && now->state != RESERVATION_ACTIVE_SHARED)) return;
        now->get_ref("Hard::do_dispatching_reservation");
        r->get_ref("Hard::do_dispatching_reservation");
        static_cast<std::vector<Active>*>(v)->push_back({now, r});
      },
      &found, nullptr);
  dprintfx(D_LOCKING, "%s: Released read lock for active_reservation_path.lock\n", fn);
  std::vector<Reservation*> removal;
  JobStartPreemptCollection* collection = JobStartPreemptCollection::instance();
  for (const Active& each : found) {
    Reservation* r = each.r;
    if (do_dispatching_time_is_up(deadline, "reservation steps")) break;
    // Its bound steps: those that wait for it and those that run in it.
    std::vector<cmStep*> waiting;
    int running = 0;
    for (int i = 0; i < each.steps->boundSteps.size(); ++i) {
      string id = each.steps->boundSteps[i];
      cmStep* s = cmModel::the().global_steppath.find(&id);
      if (s == nullptr) continue;
      if (s->state == Step::IDLE || s->state == Step::PREEMPTED)
        waiting.push_back(s);
      else {
        if (holdsMachines(s)) ++running;
        s->rel_ref("BTreeManager::find");
      }
    }
    if (!waiting.empty()) {
      dprintfx(0x100100000ULL, "RES: Calling do_dispatching for reservation %s with %d steps\n", r->id.data(),
               static_cast<int>(waiting.size()));
      // Its steps may take only what its Grallix partition holds (the series holds it).
      gxIncludeReservation(dynamic_cast<cmReservation*>(each.steps));
      int index = 0;
      int64_t unused = 0;
      for (cmStep* s : waiting) {
        lock_write(collection->lock, fn, kCollection);
        Step::writeLock(s, fn, __LINE__);
        do_dispatching_schedule_step(s, index, unused, r);
        do_dispatching_post_schedule_step(s);
        Step::unlock(s, fn, __LINE__);
        do_dispatching_process_interrupt(s, index, deadline, r);
        lock_release(collection->lock, fn, kCollection);
        ++index;
      }
    }
    const int stillWaiting = static_cast<int>(
        std::count_if(waiting.begin(), waiting.end(), [](cmStep* s) { return s->isSchedulable(); }));
    for (cmStep* s : waiting) s->rel_ref("BTreeManager::find");
    if ((r->mode & RESERVATION_REMOVE_ON_IDLE) && waiting.empty() && running == 0) {
      dprintfx(D_ALWAYS, "RES: Reservation %s with REMOVE_ON_IDLE mode set is now idle and will be removed.\n",
               r->id.data());
      removal.push_back(r);
      r->get_ref(fn);
      result = true;
    } else if ((r->mode & RESERVATION_SHARED) && r->state == RESERVATION_ACTIVE && stillWaiting == 0) {
      dprintfx(D_ALWAYS, "RES: Reservation %s with SHARED mode set has no more schedulable steps and will be shared.\n",
               r->id.data());
      reservationShared(r);
      result = true;
    }
  }
  for (Reservation* r : removal) {
    dprintfx(D_ALWAYS,
             "RES: REMOVE_ON_IDLE: Reservation %s has been removed from the reservationendqueue and "
             "active_reservation_path.\n",
             r->id.data());
    reservationIdle(r);
    dprintfx(D_ALWAYS, "RES: REMOVE_ON_IDLE: the state of Reservation %s has been changed to CANCEL.\n", r->id.data());
    r->rel_ref(fn);
  }
  for (const Active& each : found) {
    each.r->rel_ref("Hard::do_dispatching_reservation");
    each.steps->rel_ref("Hard::do_dispatching_reservation");
  }
  return result;
}

// --- The picture of the cluster at the start of a cycle ---

void Hard::initializeResources(int64_t now, int& freeInitiatorMachines, int& freeDstgInitiatorMachines, int& domains,
                               bool skipPersistentTopDogs, string* reservationName) {
  static const char* const fn =
      "void Hard::initializeResources(time_t&, int&, int&, int&, bool, string*)";
  dprintfx(D_ENTRY, "initializeResources: Entered\n");
  JobStartPreemptCollection::instance()->scheduler = this;

  // V0 at now, the only space; the slot behind it holds the end marker, the largest time.
  VirtualSpaceTable* vs = virtual_spaces();
  vs->reset(2);
  vs->setTime(0, now);
  vs->setTime(1, INT64_MAX);
  vs->count = 1;
  vs->current = 0;
  vs->last = 0;

  freeInitiatorMachines = 0;
  freeDstgInitiatorMachines = 0;
  cmModel::the().classpath.scan(
      [](ClassRec* c, void*, void*) {
        c->num_node_avail.setReal(0);
        c->num_init_avail.setReal(0);
        c->top_dog_count = 0;
      },
      nullptr, nullptr);
  idle_machines.setReal(0);
  networks_.clear();

  if (!(cluster && cluster->isScaleAcrossMain())) {
    lock_read(Machine::MachineSync, fn, "MachineSync");
    const std::vector<cmMachine*> machines = machineTree();
    for (cmMachine* m : machines) {
      m->readLock(fn);
      dprintfx(D_FULLDEBUG, "Machine %s with index number %d\n", m->name().data(), m->machine_index);
      m->top_dogs.clear();
      const Free f = freeOf(m->tasks_running, m->max_starters);
      const Free df = freeOf(m->dstg_tasks_run, m->dstg_max_starters);
      if (m->steps_running.getReal() == 0) idle_machines.increaseReal(1, -1);
      if (m->steps_running.getVirtual(0) == 0) idle_machines.increaseVirtual(1, 0, 0);
      if (f.real > 0) ++freeInitiatorMachines;
      if (df.real > 0) ++freeDstgInitiatorMachines;
      for (RunClassRec* rc : m->runclassList()) {
        ClassRec* cls = rc->class_rec;
        if (cls == nullptr) continue;
        const bool dstg = cls->is_data_stage != 0;
        const int t = dstg ? df.real : f.real;
        const int v = dstg ? df.v0 : f.v0;
        if (t <= 0) continue;
        const int slots = rc->max_count - rc->steps.getReal();
        const int slotsV = rc->max_count - rc->steps.getVirtual(0);
        if (slots > 0) {
          cls->num_node_avail.increaseReal(1);
          if (v < 1 || slotsV < 1) cls->num_node_avail.decreaseVirtual(1, 0, 0);
        }
        const int real = std::max(0, std::min(t, slots));
        cls->num_init_avail.increaseReal(real);
        cls->num_init_avail.increaseVirtual(std::max(0, std::min(v, slotsV)) - real, 0, 0);
      }
      ContextList<ZqAdapter>::cursor_t cursor = nullptr;
      for (ZqAdapter* a = m->adapters.list.next(cursor); a; a = m->adapters.list.next(cursor))
        if (a->network_id != 0 && std::find(networks_.begin(), networks_.end(), a->network_id) == networks_.end())
          networks_.push_back(a->network_id);
      printResourceInventoryForMachine(m);
      m->unlock(fn);
    }
    lock_release(Machine::MachineSync, fn, "MachineSync");
    std::sort(networks_.begin(), networks_.end());
  }

  initializeGrallixResources();
  initializeStepJustArrived();
  printResourceInventoryForCluster();
  dprintfx(D_FULLDEBUG, "\t\t# of idle machines available (R, V0): (%d, %d) \n", idle_machines.getReal(),
           idle_machines.getVirtual(0));
  dprintfx(D_FULLDEBUG, "\t\t# of machines which have free initiators: %d \n", freeInitiatorMachines);
  dprintfx(D_FULLDEBUG, "\t\t# of machines which have free dstg initiators: %d \n", freeDstgInitiatorMachines);
  dprintfx(D_ALWAYS, "ZQ: Resource inventory completed\n");
  dprintfx(D_FULLDEBUG, "num_domains is %d, NumberOfBits %d\n", domains, NumberOfBits);

  JobStartPreemptCollection::instance()->removePreemptSuccessCMSteps();
  if (cm* d = cm::thecm) d->deleteClusterAvailabilityVSpace();
  {
    // The occurrences' alternates hold their machines in the new time line from the start.
    JobStartPreemptCollection* collection = JobStartPreemptCollection::instance();
    lock_write(collection->lock, fn, kCollection);
    recover_alt_resource_reservation_occurrence(reservationName);
    lock_release(collection->lock, fn, kCollection);
  }
  computeLongestWallClockLimit();
  if (!skipPersistentTopDogs) initializePersistentTopDogs();
  initializeStepPreemptDependencies();
  // The main cluster's scale-across steps: distributed, and their clusters entered for this
  // cycle's hold; the exchanges' time base is V0 until the clusters hold.
  if (cluster && cluster->isScaleAcrossMain()) {
    initializeScaleAcrossStepsMain();
    if (cm* d = cm::thecm) d->sa_t_now = virtual_spaces()->timeOf(0);
  }
  if (scaleAcrossClusterRole() == 1) {
    // A local cluster: the idle scale-across steps the main cluster may synchronise on, and
    // the time base its orders' start times count from.
    std::vector<cmStep*> waiting;
    if (cm* d = cm::thecm) {
      d->stepQueues().globalWaitQueue().scan(
          [](cmStep* s, void* out, void*) { static_cast<std::vector<cmStep*>*>(out)->push_back(s); },
          &waiting, nullptr);
      d->sa_t_now = now;
    }
    initializeScaleAcrossIdleStepHash(waiting);
  }
  dprintfx(D_ENTRY, "initializeResources: Exiting(%d)\n", __LINE__);
}
