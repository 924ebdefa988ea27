// The preemption resource tracker's reservation bookings (a reservation's machines on their
// reservation counts, or its Grallix partition's components on theirs, real or in the
// window) and the initialisation of a new virtual space.
#include <algorithm>

#include "cm/daemon/cm.h"
#include "cm/machine/cmMachine.h"
#include "cm/model/ClassRec.h"
#include "cm/model/GroupRec.h"
#include "cm/model/RunClassRec.h"
#include "cm/model/UserRec.h"
#include "cm/model/cmModel.h"
#include "cm/grallix/cmGxStart.h"
#include "cm/reservation/cmReservation.h"
#include "cm/sched/PreemptResourcesTracker.h"
#include "cm/sched/ResourceAllocation.h"
#include "cm/sched/Scheduler.h"
#include "cm/sched/VirtualSpaces.h"
#include "lib/model/Reservation.h"
#include "lib/model/ZqAdapter.h"
#include "lib/model/ZqCluster.h"
#include "zqapi/log/Debug.h"

using T = PreemptResourcesTracker;

namespace {

// The reservation's machines, in its machine set's (name) order; names this negotiator does
// not know are left out.
std::vector<cmMachine*> machinesOfReservation(Reservation* r) {
  // The names are copied out so that they can be sorted by strcmpx; the machine set itself keeps
  // its order.
  std::vector<string> names;
  for (int i = 0; i < r->machines.size(); ++i) names.push_back(r->machines[i]);
  std::sort(names.begin(), names.end(), [](const string& a, const string& b) { return strcmpx(a.data(), b.data()) < 0; });
  // Two names may resolve to the same machine. The search of out before the push keeps such a
  // machine once, so a reservation whose names both lead to machine M books one use on M, not two.
  std::vector<cmMachine*> out;
  for (const string& n : names)
    if (auto* m = dynamic_cast<cmMachine*>(Machine::find_machine(n.data())))
      if (std::find(out.begin(), out.end(), m) == out.end()) out.push_back(m);
  return out;
}

// One use of each machine's reservation count, in the window (giving: back).
void bookInWindow(const std::vector<cmMachine*>& machines, bool giving) {
  const VirtualSpaceTable* vs = virtual_spaces();
  // A window whose last space lies before its current one is empty, for example current 3 and last
  // 2, and nothing is booked in it.
  if (vs->last < vs->current) return;
  for (cmMachine* m : machines) {
    // The requirement is state kept on the count itself, so it is reset first. It is then raised
    // by one if it is not above zero, because the booking call takes its amount from there.
    m->reservation_count.resetRequirement();
    if (m->reservation_count.getAmountRequirement() <= 0) m->reservation_count.increaseRequirement(1);
    giving ? m->increaseVirtualResourcesByRequirements(CM_MACHINE_RESERVATION)
           : m->decreaseVirtualResourcesByRequirements(CM_MACHINE_RESERVATION);
  }
}

// The machines booked under their locks (taken once each, in index order), and a reserved
// Grallix partition's components in the window under "gx_machine.lock".
void bookWithLocking(const std::vector<cmMachine*>& machines, cmGxPartition* partition, bool giving) {
  // The machine locks cover the machine counts alone. They are released before the partition's
  // units are booked, so this function does not hold them while the partition call takes its own
  // lock.
  T::lockMachinesOf(machines);
  bookInWindow(machines, giving);
  T::unlockMachinesOf(machines);
  // The flag here has the opposite sense of giving: true takes units and false gives them back.
  gxReservedPartitionUnits(partition, !giving, false);
}

// Yields null for a null reservation as well as for one that is not a cmReservation, since the
// cast of a null pointer is null.
cmGxPartition* partitionOf(Reservation* r) {
  auto* held = dynamic_cast<cmReservation*>(r);
  return held ? held->getReservationGxPartition() : nullptr;
}

// Books the present state instead of a window of spaces. The partition's counts go first, before
// any machine lock is taken, then one use per machine under the locks. Taking and giving run
// through the same steps, so a give reverses a take as long as the reservation names the same
// machines.
void bookReal(Reservation* r, bool giving) {
  const VirtualSpaceTable* vs = virtual_spaces();
  if (r == nullptr || vs->last < 0) return;
  gxReservedPartitionCounts(dynamic_cast<cmReservation*>(r), !giving);
  const std::vector<cmMachine*> machines = machinesOfReservation(r);
  dprintfx(D_NEGOTIATE, giving ? "BF PR: VR +R..V%d(%s)\n" : "BF PR: VR -R..V%d(%s)\n", vs->last, r->id.data());
  T::lockMachinesOf(machines);
  for (cmMachine* m : machines) {
    // Reset followed by one increase sets the requirement afresh for this booking, so nothing left
    // from an earlier booking on the count is added in.
    m->reservation_count.resetRequirement();
    m->reservation_count.increaseRequirement(1);
    giving ? m->reservation_count.increaseRealResourcesByRequirements()
           : m->reservation_count.decreaseRealResourcesByRequirements();
  }
  T::unlockMachinesOf(machines);
}

// Collects the records during the scan and calls fn after the scan has returned. So fn may start a
// scan of its own, as the user walk below does for class records, without running inside the outer
// one. The record pointers must stay valid until the last call.
template <class Rec>
void eachRecord(BTreeManager<Rec, char>& path, const std::function<void(Rec*)>& fn) {
  std::vector<Rec*> records;
  path.scan([](Rec* r, void* v, void*) { static_cast<std::vector<Rec*>*>(v)->push_back(r); }, &records, nullptr);
  for (Rec* r : records) fn(r);
}

}  // namespace

// Takes no machine locks itself, unlike the WithLocking forms; a caller that needs them must hold
// them already.
void PreemptResourcesTracker::decreaseVirtualResourcesBy(const std::vector<cmMachine*>& machines) {
  bookInWindow(machines, false);
}

void PreemptResourcesTracker::increaseVirtualResourcesBy(const std::vector<cmMachine*>& machines) {
  bookInWindow(machines, true);
}

void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(ReservationAllocation* a) {
  const VirtualSpaceTable* vs = virtual_spaces();
  dprintfx(D_NEGOTIATE, "BF PR: VR -V%d..%d(%s)\n", vs->current, vs->last, a->reservation->id.data());
  // The allocation brings its own machine list and partition, so no names are looked up here.
  bookWithLocking(a->machines, a->gx_partition, false);
}

void PreemptResourcesTracker::increaseVirtualResourcesWithLockingBy(ReservationAllocation* a) {
  const VirtualSpaceTable* vs = virtual_spaces();
  dprintfx(D_NEGOTIATE, "BF PR: VR +V%d..%d(%s)\n", vs->current, vs->last, a->reservation->id.data());
  bookWithLocking(a->machines, a->gx_partition, true);
}

void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(Reservation* r) {
  // The check must stand before the log line, which reads the reservation's id.
  if (r == nullptr) return;
  const std::vector<cmMachine*> machines = machinesOfReservation(r);
  const VirtualSpaceTable* vs = virtual_spaces();
  dprintfx(D_NEGOTIATE, "BF PR: VR -V%d..%d(%s)\n", vs->current, vs->last, r->id.data());
  bookWithLocking(machines, partitionOf(r), false);
}

void PreemptResourcesTracker::decreaseRealResourcesWithLockingBy(Reservation* r) { bookReal(r, false); }
void PreemptResourcesTracker::increaseRealResourcesWithLockingBy(Reservation* r) { bookReal(r, true); }

void PreemptResourcesTracker::bookReservationRequest(Reservation* r, int first, int last) {
  static const char* const fn = "static void PreemptResourcesTracker::bookReservationRequest(Reservation*, int, int)";
  cm* d = cm::thecm;
  // The queues are locked before the window is changed, and unlocked after the inner block has
  // ended the life of saved. Without a daemon object the booking runs with no queue lock.
  if (d) d->lockQueues(fn);
  {
    SavedSpaceWindow saved;
    setSpaceWindow(first, last);
    decreaseVirtualResourcesWithLockingBy(r);
  }
  if (d) d->unlockQueues(fn);
}

// Passes one space number to the resetVirtual of the counters of users, groups, classes, machines,
// the cluster and top dogs. A new counter that is booked per space needs its reset added here too,
// or the new space starts without it.
void PreemptResourcesTracker::initializeVirtualResourcesFromVirtualSpace(const int& vs) {
  static const char* const fn = "static void PreemptResourcesTracker::initializeVirtualResourcesFromVirtualSpace(const int&)";
  dprintfx(D_SCHED_CALLS, "initializeVirtualResourcesFromVirtualSpace: Entered\n");
  gxTrackNewSpace(vs);
  cmModel& model = cmModel::the();
  eachRecord<UserRec>(model.userpath, [&](UserRec* u) {
    u->steps_running.resetVirtual(vs);
    u->cur_total_tasks.resetVirtual(vs);
    // A user's class records carry their own pair of counters, reset separately from the user's
    // totals.
    eachRecord<AuxClassRec>(u->class_records, [&](AuxClassRec* a) {
      a->steps_running.resetVirtual(vs);
      a->cur_total_tasks.resetVirtual(vs);
    });
  });
  eachRecord<GroupRec>(model.grouppath, [&](GroupRec* g) {
    g->steps_running.resetVirtual(vs);
    g->cur_total_tasks.resetVirtual(vs);
  });
  // The class path's scan holds "classpath" while it walks.
  model.classpath.scan(
      [](ClassRec* c, void* v, void*) {
        // The callback captures nothing, so the space number travels through the void pointer. The
        // const_cast below only fits the parameter type; the callback just reads the value.
        const int k = *static_cast<const int*>(v);
        c->steps_running.resetVirtual(k);
        c->num_init_avail.resetVirtual(k);
        c->num_node_avail.resetVirtual(k);
        c->cur_total_tasks.resetVirtual(k);
      },
      const_cast<int*>(&vs), nullptr);
  // MachineSync is held for reading over the whole walk of the machine tree, while the machines
  // are write-locked one after another, each released before the next is requested.
  lock_read(Machine::MachineSync, fn, "MachineSync");
  for (cmMachine* m : Scheduler::machineTree()) {
    dprintfx(D_LOCKING, "%s: Requesting lock for machine %s.\n", fn, m->name().data());
    m->writeLock(fn);
    dprintfx(D_LOCKING, "%s: Acquired lock for machine %s.\n", fn, m->name().data());
    m->steps_running.resetVirtual(vs);
    m->tasks_running.resetVirtual(vs);
    m->dstg_tasks_run.resetVirtual(vs);
    m->exclusive_use.resetVirtual(vs);
    m->steps_scheduled.resetVirtual(vs);
    m->reservation_count.resetVirtual(vs);
    for (RunClassRec* rc : m->runclassList()) rc->steps.resetVirtual(vs);
    // A null cursor starts the walk at the head of the list; next moves it on and returns null at
    // the end.
    ContextList<ZqResource>::cursor_t rc = nullptr;
    for (ZqResource* r = m->resources.list.next(rc); r; r = m->resources.list.next(rc)) r->amount.resetVirtual(vs);
    ContextList<ZqAdapter>::cursor_t ac = nullptr;
    for (ZqAdapter* a = m->adapters.list.next(ac); a; a = m->adapters.list.next(ac)) a->windowUse.resetVirtual(vs);
    cmMachineAffinity& aff = m->affinity;
    // A machine may lack any of the three affinity managers, so each is tested by itself.
    if (aff.cpuManager()) aff.cpuManager()->initializeVirtualResources(vs);
    if (aff.mcmManager()) aff.mcmManager()->initializeVirtualResources(vs);
    if (aff.pcoreManager()) aff.pcoreManager()->initializeVirtualResources(vs);
    m->unlock(fn);
    dprintfx(D_LOCKING, "%s: Released lock for machine %s.\n", fn, m->name().data());
  }
  lock_release(Machine::MachineSync, fn, "MachineSync");
  cm* d = cm::thecm;
  if (d && d->scheduler) d->scheduler->idle_machines.resetVirtual(vs);
  if (ZqCluster* c = Scheduler::cluster) {
    ContextList<ZqResource>::cursor_t rc = nullptr;
    for (ZqResource* r = c->resources.list.next(rc); r; r = c->resources.list.next(rc)) r->amount.resetVirtual(vs);
  }
  // The list holds several kinds of allocation; the cast picks out the top dogs, whose use_count
  // is reset, and skips the others.
  if (d)
    for (ResourceAllocation* a : d->resource_allocation_list)
      if (auto* dog = dynamic_cast<TopDog*>(a)) dog->use_count.resetVirtual(vs);
  dprintfx(D_SCHED_CALLS, "initializeVirtualResourcesFromVirtualSpace: Exiting\n");
}
