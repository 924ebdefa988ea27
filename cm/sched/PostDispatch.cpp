// The end of a backfill dispatching cycle: the waiting steps that became startable start and
// stuck ones go, the cycle's top dogs are reported against the last cycle's and carried over
// (the persistent ones into the next cycle's restore), the cycle's own allocations and its
// availability space go, and one virtual space is left.
#include <algorithm>
#include <vector>

#include "cm/grallix/cmGxStart.h"
#include "cm/daemon/cm.h"
#include "cm/machine/cmMachine.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/sched/DstgSchedHelper.h"
#include "cm/sched/JobStartPreemptCollection.h"
#include "cm/sched/ResourceAllocation.h"
#include "cm/sched/Scheduler.h"
#include "cm/sched/VirtualSpaces.h"
#include "lib/model/Node.h"
#include "zqapi/log/Debug.h"

namespace {

std::vector<TopDog*> topDogsOf(const std::vector<ResourceAllocation*>& list) {
  std::vector<TopDog*> out;
  for (ResourceAllocation* a : list)
    if (auto* dog = dynamic_cast<TopDog*>(a)) out.push_back(dog);
  return out;
}

// A top dog's step still waits for the start it reserved.
bool waiting(TopDog* dog) { return dog->step->state == Step::IDLE || dog->step->state == Step::PREEMPTED; }

}  // namespace

void Hard::do_dispatching_post_process() {
  static const char* const fn = "void Hard::do_dispatching_post_process()";
  dprintfx(D_ENTRY, "do_dispatching_post_process: Entered\n");
  JobStartPreemptCollection* collection = JobStartPreemptCollection::instance();
  collection->startStartableCMSteps();
  collection->removeStuckStartingCMSteps();
  cm* d = cm::thecm;
  if (d == nullptr) {
    dprintfx(D_SCHED_CALLS, "do_dispatching_post_process: Exiting(%d)\n", 8999);
    return;
  }
  gxTakeReusablePartitions();
  const std::vector<TopDog*> current = topDogsOf(d->resource_allocation_list);
  for (TopDog* dog : current) {
    cmStep* step = dog->step;
    UiLink<Node>* link = nullptr;
    for (Node* n = step->getFirstNode(link); n; n = step->getNextNode(link)) {
      Node::MachineList::cursor_t each = nullptr;
      while (auto* a = n->machines.associations.next(each))
        if (auto* m = dynamic_cast<cmMachine*>(a->object)) m->top_dogs.clear();
    }
    if (step->state == Step::IDLE && !dog->persistent) {
      Step::writeLock(step, fn, __LINE__);
      virtual_unassign_single_step(step);
      Step::unlock(step, fn, __LINE__);
    }
  }

  Semaphore& steppath = cmModel::the().global_steppath.lock();
  lock_write(steppath, fn, "global_steppath");
  int counted = 0;
  for (TopDog* dog : current)
    if (!dog->step->isCoscheduled() || dog->step->coschedule_follower == 0) ++counted;
  dprintfx(D_NEGOTIATE, "TD: cm::thecm->countOfTopDogs() = %d.\n", counted);
  for (TopDog* dog : current) {
    printTopDogData(dog);
    // A step that ended or started meanwhile has nothing left to reserve: carried over, its
    // top dog would plan the step again in the next cycle.
    if (dog->persistent && !waiting(dog)) dog->persistent = 0;
    if (!dog->persistent) continue;
    dprintfx(D_NEGOTIATE, "TD: TopDog %s will persist across dispatch cycles\n", dog->step->id().data());
    dog->virtual_space = -1;
    if (std::find(d->persistent_top_dogs.begin(), d->persistent_top_dogs.end(), dog) == d->persistent_top_dogs.end())
      d->persistent_top_dogs.push_back(dog);
  }
  const std::vector<TopDog*> former = d->former_top_dogs;
  for (TopDog* dog : former) clearTopDogData(dog);
  for (TopDog* dog : current) setTopDogData(dog);
  for (TopDog* dog : former) {
    if (dog->step->top_dog_mark == 0) formerTopDog(dog);
    // A deleted top dog leaves every list it is in, this cycle's included.
    if (!dog->persistent) delete dog;
  }
  d->former_top_dogs = topDogsOf(d->resource_allocation_list);
  if (const int windows = DstgSchedHelper::instance()->countOfSchedWindows())
    dprintfx(D_NEGOTIATE, "DSTG: Total SchedWindows = %d.\n", windows);

  // The allocations the cycle made go; a top dog lives on in the former list, an
  // occurrence's alternate stays, out of the time line that goes now, until the next cycle's
  // start enters it again.
  auto& list = d->resource_allocation_list;
  for (size_t k = list.size(); k-- > 0;) {
    ResourceAllocation* a = list[k];
    auto* reservation = dynamic_cast<ReservationAllocation*>(a);
    const bool dog = dynamic_cast<TopDog*>(a) != nullptr;
    const bool window = dynamic_cast<SchedWindowAllocation*>(a) != nullptr;
    if (reservation && reservation->alternate) reservation->virtual_space = -1;
    if (!dog && !window && !(reservation && reservation->alternate == 0)) continue;
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(k));
    auto* held = window ? static_cast<SchedWindowAllocation*>(a) : nullptr;
    if (held && held->holdsPlacement() && held->step) {
      // The window's plan is given back under its step's lock.
      cmStep* s = held->step;
      Step::writeLock(s, fn, __LINE__);
      delete a;
      Step::unlock(s, fn, __LINE__);
    } else if (!dog) {
      delete a;
    }
  }

  VirtualSpaceTable* vs = virtual_spaces();
  if (vs->slots.size() == 0) takeSpaceSlot(*vs);
  vs->count = 1;
  vs->current = 0;
  vs->last = 0;
  d->deleteClusterAvailabilityVSpace();
  preference_exprs_.reset();
  lock_release(steppath, fn, "global_steppath");
  dprintfx(D_SCHED_CALLS, "do_dispatching_post_process: Exiting(%d)\n", 8999);
}
