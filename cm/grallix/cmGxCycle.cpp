// The Grallix part of each dispatching cycle's set-up: the machine, drain list, partitions
// and control-system jobs read again, every Grallix step tied to its partition, busy
// components counted, partitions given up or kept for reuse, the first space prepared for
// the steps about to start, the reusable partitions ranked by the idle steps that could take
// them, and the fair-share count of compute nodes. On the negotiator thread.
#include <algorithm>

#include "cm/daemon/cm.h"
#include "cm/grallix/cmGxManager.h"
#include "cm/grallix/cmGxPartitionManager.h"
#include "cm/model/cmFairShare.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/queues/StepQueues.h"
#include "cm/reservation/cmReservation.h"
#include "cm/sched/JobStartPreemptCollection.h"
#include "cm/sched/PreemptResourcesTracker.h"
#include "cm/sched/Scheduler.h"
#include "lib/model/ZqCluster.h"
#include "zqapi/log/Debug.h"

namespace {
constexpr uint64_t D_GX_ENTRY = 0x40000000000ULL;
const char* const kMachineLock = "gx_machine.lock";
const char* const kPartLock = "gx_part_manager.lock";
const char* const kManagerLock = "gx_manager.lock";
const char* const kLabel = "Hard::initializeGrallixResources";

// A record and the reference the set-up holds on it while no lock covers it.
template <class T>
struct Held {
  // Kept in the order of adding. The set-up relies on this when it matches steps.list by index
  // with the names, database ids and job states.
  std::vector<T*> list;
  // Null and repeated records are ignored, so a record has exactly one reference here however
  // often it is offered, and the destructor's single release balances it.
  void add(T* p) {
    if (p == nullptr || std::find(list.begin(), list.end(), p) != list.end()) return;
    p->get_ref(kLabel);
    list.push_back(p);
  }
  bool has(const T* p) const { return std::find(list.begin(), list.end(), p) != list.end(); }
  // Releases on every way out of the enclosing block, early returns included. The scans get a Held
  // by its address, since a copy would release the same references again.
  ~Held() {
    for (T* p : list) p->rel_ref(kLabel);
  }
};

// Handed to setupPartitionData as a callback, so that the partition manager can tell starting
// steps apart.
bool isStarting(cmStep* s) { return s->in_start_collection != 0; }

string stepId(cmStep* s) { return s->id(); }
}  // namespace

// Gathers the daemon's objects into a scope and leaves the work to the overload below, which reads
// its managers from the scope alone. Nothing happens when Grallix is not enabled.
void Hard::initializeGrallixResources() {
  const ZqCluster* c = cluster;
  if (c == nullptr || !c->grallix_enabled) return;
  cm* d = cm::thecm;
  GxCycleScope scope;
  if (d) {
    scope.manager = d->gxManager();
    scope.machine = d->gxMachine();
    scope.parts = d->gxPartitionManager();
    scope.reservations = &d->global_reservation_path;
    scope.idle = &d->stepQueues().globalWaitQueue();
    scope.loadMachine = [d] { return d->loadGxMachine(); };
  }
  initializeGrallixResources(scope);
}

// The order of the phases matters: the machine is loaded before partitions, partitions before
// steps are tied to them, and the ties are in place before partitions are set up, freed or
// counted. The changes to the first space come after that, and reusable partitions are ranked
// before their resources are given back at the end.
void Hard::initializeGrallixResources(const GxCycleScope& scope) {
  static const char* const fn = "void Hard::initializeGrallixResources()";
  const ZqCluster* c = cluster;
  if (c == nullptr || !c->grallix_enabled) return;
  JobStartPreemptCollection* collection = JobStartPreemptCollection::instance();
  cmGxManager* manager = scope.manager;
  cmGxMachine* machine = scope.machine;
  cmGxPartitionManager* parts = scope.parts;
  if (manager == nullptr || machine == nullptr || parts == nullptr) {
    dprintfx(D_ALWAYS, "GX: ERROR - Grallix is enabled but not configured properly.\n");
    // The node count is set on the error paths too, so fair share does not depend on a successful
    // load. A null machine leaves the count as it was.
    countGrallixComputeNodes(machine);
    return;
  }
  dprintfx(D_GX_ENTRY, "initializeGrallixResources: Entered\n");

  int loaded = 0;
  // A supplied loader is called with no lock held here; without one, the manager loads under the
  // machine's write lock.
  if (scope.loadMachine) {
    loaded = scope.loadMachine();
  } else {
    lock_write(machine->machineLock(), fn, kMachineLock);
    loaded = manager->loadResources(machine, 1);
    lock_release(machine->machineLock(), fn, kMachineLock);
  }
  // A failed load ends the set-up: no step is tied, no partition is freed and no count of the
  // first space is changed in this cycle.
  if (loaded != 0) {
    dprintfx(D_ALWAYS, "GX: ERROR on loading Grallix resources (code=%d)\n", loaded);
    countGrallixComputeNodes(machine);
    dprintfx(D_GX_ENTRY, "initializeGrallixResources: Exiting(%d)\n", 2983);
    return;
  }

  lock_write(machine->machineLock(), fn, kMachineLock);
  manager->readBPDrainFile(machine);
  machine->cleanPartitionData();
  lock_release(machine->machineLock(), fn, kMachineLock);

  // The Grallix steps, each with a reference, its id (its job's name in the control system)
  // and the job's database id (-1: none) and state.
  Held<cmStep> steps;
  std::vector<string> names;
  {
    // The path is locked only while the references are taken. They keep the steps alive through
    // the longer reads that follow.
    BTreeManager<cmStep, string>& path = cmModel::the().global_steppath;
    lock_read(path.lock(), fn, "global_steppath");
    path.do_scan(
        [](cmStep* s, void* a, void*) {
          if (s->jobType == Step::JOB_GRALLIX) static_cast<Held<cmStep>*>(a)->add(s);
        },
        &steps, nullptr);
    lock_release(path.lock(), fn, "global_steppath");
  }
  for (cmStep* s : steps.list) names.push_back(stepId(s));
  // Both lists run parallel to names and steps.list. The -1 stays for a step whose name finds no
  // job, and tieStepToPartition then leaves its job fields alone.
  std::vector<int> dbIds(names.size(), -1), states(names.size(), 0);

  // The partitions have to be read before the ties are made, because tieStepToPartition looks up
  // the assigned partition by its id in this manager.
  lock_read(machine->machineLock(), fn, kMachineLock);
  parts->loadPartitions();
  lock_release(machine->machineLock(), fn, kMachineLock);

  lock_write(manager->managerLock, fn, kManagerLock);
  manager->loadJobs(names, dbIds, states);
  lock_release(manager->managerLock, fn, kManagerLock);

  for (size_t i = 0; i < steps.list.size(); ++i) tieStepToPartition(steps.list[i], parts, dbIds[i], states[i]);

  // The partitions of the active reservations, each once.
  Held<cmGxPartition> reserved;
  if (scope.reservations) {
    BTreeManager<cmReservation, string>& path = *scope.reservations;
    dprintfx(D_LOCKING, "%s: Attempting to acquire read lock for active_reservation_path.lock\n", fn);
    lock_read(path.lock(), fn, "active_reservation_path.lock");
    path.do_scan(
        [](cmReservation* r, void* a, void*) {
          // For a recurring reservation the state of its first occurrence decides, while the
          // partition is taken from the reservation itself.
          const Reservation* now = r->isRecurring() ? r->getFirstOccurrence() : r;
          // Those that hold really (set up or active, as their status change holds them).
          if (now == nullptr || (now->state != RESERVATION_SETUP && now->state != RESERVATION_ACTIVE)) return;
          cmGxPartition* p = r->getReservationGxPartition();
          if (p == nullptr) return;
          // Held drops repeats, so a partition shared by two reservations is deducted only once
          // from the real resources below.
          static_cast<Held<cmGxPartition>*>(a)->add(p);
          dprintfx(D_FULLDEBUG, "GX: reservation %s assigned to partition %s\n", r->id.data(), p->name.data());
        },
        &reserved, nullptr);
    lock_release(path.lock(), fn, "active_reservation_path.lock");
  }

  // Machine first, then manager, then partitions, released in reverse. The other places in this
  // function that hold both the machine's and the partitions' lock take them in the same order;
  // turning it round in one of them could deadlock.
  lock_write(machine->machineLock(), fn, kMachineLock);
  lock_read(manager->managerLock, fn, "cmGxManager.lock");
  lock_read(parts->lock, fn, kPartLock);
  parts->setupPartitionData(manager, isStarting);
  parts->reinitTerminatingAndAvailablePartitions();
  lock_release(parts->lock, fn, kPartLock);
  lock_release(manager->managerLock, fn, "cmGxManager.lock");
  lock_release(machine->machineLock(), fn, kMachineLock);

  // With reuse turned off, every reusable partition is destroyed and listed as terminating and
  // available. That list is read again below, which brings these partitions into freeing.
  if (!c->grallix_partition_reuse) {
    Held<cmGxPartition> reusable;
    lock_read(parts->lock, fn, kPartLock);
    std::vector<cmGxPartition*> list;
    parts->getReusablePartitions(list);
    for (cmGxPartition* p : list) reusable.add(p);
    lock_release(parts->lock, fn, kPartLock);
    // The control system is asked without the manager's lock: the records are held.
    for (cmGxPartition* p : reusable.list) {
      p->destroyPartition();
      lock_write(parts->lock, fn, kPartLock);
      parts->addTerminatingAndAvailablePartition(p->name);
      lock_release(parts->lock, fn, kPartLock);
    }
  }

  Held<cmStep> starting;
  Held<cmGxPartition> freeing;
  lock_read(collection->lock, fn, "JobStartPreemptCollection");
  lock_write(machine->machineLock(), fn, kMachineLock);
  for (StartingCMStepContainer* sc : collection->startingSet()) {
    cmStep* s = sc->step;
    // Only a Grallix step that already has its partition counts as starting; the deductions below
    // use that partition without asking again whether it is null.
    if (s == nullptr || s->jobType != Step::JOB_GRALLIX || s->gxPartition() == nullptr) continue;
    starting.add(s);
    for (const string& id : s->gx_interfering) {
      lock_read(parts->lock, fn, kPartLock);
      cmGxPartition* p = parts->findPartition(id);
      // The reference is taken while the lock still covers the lookup, since the record has to
      // outlive the lock. If the partition goes into freeing, that set takes its own reference
      // before this one is given back.
      if (p) p->get_ref(kLabel);
      lock_release(parts->lock, fn, kPartLock);
      if (p == nullptr) continue;
      if (p->state == 2) {
        p->destroyPartition();
        lock_write(parts->lock, fn, kPartLock);
        parts->addTerminatingAndAvailablePartition(id);
        lock_release(parts->lock, fn, kPartLock);
      }
      // The state is read again after destroyPartition, so a partition that is already back in
      // state 0 is not counted as being freed.
      if (p->state != 0) freeing.add(p);
      p->rel_ref(kLabel);
    }
  }
  lock_release(machine->machineLock(), fn, kMachineLock);
  lock_release(collection->lock, fn, "JobStartPreemptCollection");

  lock_read(parts->lock, fn, kPartLock);
  // Adds the partitions listed earlier, among them those destroyed because reuse is off. One
  // already found through a starting step is not added twice.
  for (const string& id : parts->terminatingAndAvailablePartitions)
    if (cmGxPartition* p = parts->findPartition(id)) freeing.add(p);
  lock_release(parts->lock, fn, kPartLock);

  for (cmGxPartition* p : freeing.list) {
    // Lowest of the weights given here: the ranking of reusable partitions starts at 2.
    p->reuseWeight = 1;
    p->update_reuse_weights();
  }
  auto startingPartition = [&](const cmGxPartition* p) {
    return std::any_of(starting.list.begin(), starting.list.end(), [p](cmStep* s) { return s->gxPartition() == p; });
  };
  // Two rounds on the first space: the partitions being freed are summed up and given back, then
  // those of the starting steps are summed up and taken away. The requirements are set up anew
  // between the rounds so that the second works on the starting steps' partitions alone.
  machine->initializeRequirementsOnResources(nullptr);
  for (cmGxPartition* p : freeing.list) {
    // A partition that a starting step is about to use is not given back, even if it is on the
    // list of those being freed.
    if (startingPartition(p)) continue;
    dprintfx(D_NEGOTIATE, "GX: +V0..0(gx_part=%s)\n", p->name.data());
    machine->increaseRequirementsOnResourcesBy(p);
  }
  machine->increaseVirtualResourcesByRequirements(nullptr);
  machine->initializeRequirementsOnResources(nullptr);
  for (cmStep* s : starting.list) {
    dprintfx(D_NEGOTIATE, "GX: -V0..0(step=%s,gx_part=%s)\n", s->id().data(), s->gxPartition()->name.data());
    machine->increaseRequirementsOnResourcesBy(s->gxPartition());
  }
  machine->decreaseVirtualResourcesByRequirements(nullptr);
  machine->initializeRequirementsOnResources(nullptr);
  for (cmGxPartition* p : reserved.list) machine->decreaseRealResourcesByReservedPartition(p);

  // Needs the starting marks and the partition states settled above, and must come before the
  // reusable partitions are given back, because it sets their weights.
  if (scope.idle) preschedule_grallix_reusable_partitions(*scope.idle, parts, machine);

  lock_write(machine->machineLock(), fn, kMachineLock);
  lock_read(parts->lock, fn, kPartLock);
  parts->increaseVirtualByReusablePartitions();
  lock_release(parts->lock, fn, kPartLock);
  lock_release(machine->machineLock(), fn, kMachineLock);

  if (dprintf_flag_is_set(D_NEGOTIATE)) PreemptResourcesTracker::printGrallixInventory();
  countGrallixComputeNodes(machine);
  dprintfx(D_GX_ENTRY, "initializeGrallixResources: Exiting(%d)\n", 2983);
}

// Links step and partition both ways under the step's lock and then the partitions' lock. A step
// without an assigned partition id, or without its assigned mark, stays untied, as does one whose
// partition cannot be loaded.
void Hard::tieStepToPartition(cmStep* s, cmGxPartitionManager* parts, int dbId, int jobState) {
  static const char* const fn = "void Hard::initializeGrallixResources()";
  Step::writeLock(s, fn, __LINE__);
  lock_write(parts->lock, fn, kPartLock);
  // A partition read from the control system is let go first, so that the step is tied again to
  // the record of this cycle. A partition of another origin is kept, and the lookup below is then
  // skipped.
  if (s->gxPartition() && s->gxPartition()->loadedFromControlSystem) s->gxPartition(nullptr);
  cmGxPartition* p = nullptr;
  const StepGrallix* g = s->grallix.find();
  const string assigned = g ? g->gxPartitionId : string();
  if (s->gxPartition() == nullptr && assigned.length() > 0 && s->gx_partition_assigned) {
    p = parts->findPartition(assigned);
    dprintfx(D_FULLDEBUG, "GX: step's assigned partition id = %s; it is %sin the cmGxPartitionManager\n",
             assigned.data(), p ? "" : "not ");
    // A partition unknown to the manager is created there and loaded by itself. If that fails, the
    // step is left without a partition and the set-up goes on.
    if (p == nullptr) {
      p = parts->getPartition(assigned);
      if (p->loadResources() != 0) {
        dprintfx(D_FULLDEBUG, "GX: ERROR in %s: cannot load step's %s partition %s. Maybe it is not in database.\n", fn,
                 s->id().data(), assigned.data());
        dprintfx(D_FULLDEBUG, "GX: partition %s was not found in database.\n", assigned.data());
        p = nullptr;
      }
    }
    if (p) {
      StepGrallix& sg = s->grallix.make();
      sg.gxPartitionState = p->state;
      s->gxPartition(p);
      p->step = s;
      // Without a job in the control system, the step keeps the job id and job state it had.
      if (dbId != -1) {
        sg.gxDbJobId = dbId;
        sg.gxJobState = jobState;
      }
      dprintfx(D_FULLDEBUG, "GX: step %s assigned to partition %s\n", s->id().data(), p->name.data());
    }
  }
  lock_release(parts->lock, fn, kPartLock);
  Step::unlock(s, fn, __LINE__);
}

void Hard::countGrallixComputeNodes(cmGxMachine* machine) {
  if (machine == nullptr) return;
  Size3D& bp = machine->bpSize();
  Size3D& size = machine->size();
  // C-nodes in a BP times BPs in the machine: a BP of 8 x 8 x 8 in a machine of 4 x 4 x 2 gives
  // 512 * 32 = 16384. The leading int64_t makes the whole product 64 bits wide, as it is worked
  // out from left to right.
  const int64_t n = int64_t(bp.x) * bp.y * bp.z * int64_t(size.x) * size.y * size.z;
  cmFairShare::setNumberOfGxCnodes(n, "void Hard::initializeGrallixResources()");
}

void Hard::preschedule_grallix_reusable_partitions(BTreeManager<cmStep, cmStep>& idle) {
  static const char* const fn = "void Hard::preschedule_grallix_reusable_partitions(BTreeManager<cmStep, cmStep>&)";
  cm* d = cm::thecm;
  cmGxPartitionManager* parts = d ? d->gxPartitionManager() : nullptr;
  cmGxMachine* machine = d ? d->gxMachine() : nullptr;
  if (parts == nullptr || machine == nullptr) return;
  preschedule_grallix_reusable_partitions(idle, parts, machine);
  (void)fn;
}

// Matches greedily in queue order: a step takes the first partition that fits and is never moved
// to another. The weights serve as claim marks during the matching and are turned into ranks
// afterwards.
void Hard::preschedule_grallix_reusable_partitions(BTreeManager<cmStep, cmStep>& idle, cmGxPartitionManager* parts,
                                                   cmGxMachine* machine) {
  static const char* const fn = "void Hard::preschedule_grallix_reusable_partitions(BTreeManager<cmStep, cmStep>&)";
  Held<cmGxPartition> held;
  lock_read(parts->lock, fn, kPartLock);
  std::vector<cmGxPartition*> list;
  parts->getReusablePartitions(list);
  for (cmGxPartition* p : list) held.add(p);
  lock_release(parts->lock, fn, kPartLock);
  dprintfx(D_FULLDEBUG, "GX: Reusable partition count = %d\n", static_cast<int>(list.size()));
  if (list.empty()) return;
  // 2 stands for "not yet claimed" and is what the matching loop tests; claims therefore count up
  // from 3.
  for (cmGxPartition* p : list) p->reuseWeight = 2;
  int counter = 2;

  // Each idle step claims the first reusable partition it could take that no earlier step
  // claimed.
  std::vector<cmStep*> waiting;
  dprintfx(D_LOCKING, "%s: Attempting to get read lock for idle_queue.lock\n", fn);
  lock_read(idle.lock(), fn, "idle_queue.lock");
  idle.do_scan(
      [](cmStep* s, void* a, void*) {
        if (s->jobType != Step::JOB_GRALLIX || s->in_start_collection) return;
        s->get_ref(kLabel);
        static_cast<std::vector<cmStep*>*>(a)->push_back(s);
      },
      &waiting, nullptr);
  for (cmStep* s : waiting) {
    Step::writeLock(s, fn, __LINE__);
    dprintfx(D_NEGOTIATE, "GX: preschedule_grallix_reusable_partitions: step = %s\n", s->id().data());
    for (cmGxPartition* p : list) {
      // The cheap test of the weight comes first, so a claimed partition is not checked against
      // later steps.
      if (p->reuseWeight != 2 || check_grallix_reusable_partition(s, p) != 0) continue;
      p->reuseWeight = ++counter;
      break;
    }
    Step::unlock(s, fn, __LINE__);
  }
  lock_release(idle.lock(), fn, "idle_queue.lock");
  // The references were taken under the queue's lock and are released after it, when no step is
  // used any more.
  for (cmStep* s : waiting) s->rel_ref(kLabel);

  // The earliest claim weighs most; the last claimed gets 3, unclaimed ones 2.
  lock_write(machine->machineLock(), fn, kMachineLock);
  for (size_t i = 0; i < list.size(); ++i) {
    cmGxPartition* p = list[i];
    // Turns the order of claims round. With three claims the partitions hold 3, 4 and 5 and
    // counter is 5, so they become 5, 4 and 3. Unclaimed ones stay at 2 and are left out of the
    // sum.
    if (p->reuseWeight > 2) p->reuseWeight = counter - p->reuseWeight + 3;
    p->update_reuse_weights();
    dprintfx(D_FULLDEBUG, "GX: [%d] reuseWeight of partition %s is %d\n", static_cast<int>(i), p->name.data(),
             p->reuseWeight);
  }
  lock_release(machine->machineLock(), fn, kMachineLock);
}
