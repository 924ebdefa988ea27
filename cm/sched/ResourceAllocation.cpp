/*
 * Ties planned allocations to the objects they point at and works out when each begins and ends.
 * Constructors take references that the destructors give back. A TopDog's destructor also takes it
 * out of the lists that name it, whereas a ReservationAllocation's only releases references, so
 * whoever deletes one must see that no list or availability container still holds it. Begin and
 * end are computed on each call, so they follow later changes to the start or duration.
 */
#include "cm/sched/ResourceAllocation.h"

#include <algorithm>

#include "cm/daemon/cm.h"
#include "cm/grallix/cmGxPartition.h"
#include "cm/machine/cmMachine.h"
#include "cm/sched/ClusterAvailabilitySpace.h"
#include "lib/model/Node.h"
#include "cm/model/cmStep.h"
#include "cm/reservation/cmReservation.h"
#include "cm/sched/JobStartPreemptCollection.h"
#include "cm/sched/ResourceUpdatingContainer.h"
#include "lib/model/Reservation.h"
#include "lib/util/Saturating.h"
#include "zqapi/util/ReservationId.h"

// --- TopDog ---

TopDog::TopDog(cmStep* s, int64_t start, int64_t reservedAt) : step(s), reserved_at(reservedAt) {
  start_time = start;
  step->get_ref("TopDog");
}

// Deleting gives back no use count and no class count; removeUsage does that.
TopDog::~TopDog() {
  // Wherever it still stands (the negotiator's lists, its machines, the cycle's time line),
  // nothing is left pointing at it.
  if (cm* d = cm::thecm) {
    for (auto* list : {&d->persistent_top_dogs, &d->former_top_dogs})
      list->erase(std::remove(list->begin(), list->end(), this), list->end());
    auto& all = d->resource_allocation_list;
    all.erase(std::remove(all.begin(), all.end(), static_cast<ResourceAllocation*>(this)), all.end());
    if (ClusterAvailabilityVSpace* space = d->findClusterAvailabilityVSpace()) {
      const int k = space->findTopDogContainer(this);
      if (k >= 0) space->removeResourceContainer(k);
    }
  }
  UiLink<Node>* link = nullptr;
  for (Node* n = step->getFirstNode(link); n; n = step->getNextNode(link)) {
    Node::MachineList::cursor_t each = nullptr;
    while (auto* a = n->machines.associations.next(each))
      if (auto* m = dynamic_cast<cmMachine*>(a->object))
        m->top_dogs.erase(std::remove(m->top_dogs.begin(), m->top_dogs.end(), this), m->top_dogs.end());
  }
  // The step may already point at a newer top dog, which must stay.
  if (step->top_dog == this) step->top_dog = nullptr;
  // Released last, because the walk over the nodes above still needs the step.
  step->rel_ref("TopDog");
}

int64_t TopDog::expectedEndTime() { return step->expectedEndTime(start_time); }

ResourceUpdatingContainer* TopDog::createResourceUpdatingContainer() {
  return new ResourceUpdatingTopDogContainer(this, TERMINATE);
}

// --- ReservationAllocation ---

ReservationAllocation::ReservationAllocation(Reservation* r, const std::vector<cmMachine*>& ms, int64_t leadTime)
    : machines(ms), reservation(r), lead_time(leadTime) {
  reservation->get_ref("ReservationAllocation");
  // One reference per entry, released by the same walk in the destructor, so the vector must not
  // change in between.
  for (cmMachine* m : machines) m->get_ref("ReservationAllocation");
  if (auto* held = dynamic_cast<cmReservation*>(reservation)) gx_partition = held->getReservationGxPartition();
  if (gx_partition) gx_partition->get_ref("ReservationAllocation");
  // Only a default: for a later occurrence of a series, allocationFor overwrites it with that
  // occurrence's start.
  start_time = reservation->startTime;
}

ReservationAllocation::~ReservationAllocation() {
  if (gx_partition) gx_partition->rel_ref("ReservationAllocation");
  for (cmMachine* m : machines) m->rel_ref("ReservationAllocation");
  reservation->rel_ref("ReservationAllocation");
}

int64_t ReservationAllocation::getStartTime() { return addSaturating(start_time, -lead_time); }

// In 64 bits: a reservation that ends past any 32-bit limit keeps its real end.
int64_t ReservationAllocation::expectedEndTime() {
  // Zero counts as an own duration; only a negative value falls back. With start 10000 and a
  // reservation duration of 3600, own_duration 1800 ends at 11800 and -1 at 13600.
  return addSaturating(start_time, own_duration >= 0 ? own_duration : reservation->duration);
}

ResourceUpdatingContainer* ReservationAllocation::createResourceUpdatingContainer() {
  return new ResourceUpdatingCMReservationContainer(this, expectedEndTime(), false);
}

ReservationAllocation* reservation_in_resource_list(const Reservation* r, int64_t start) {
  cm* d = cm::thecm;
  if (d == nullptr || r == nullptr) return nullptr;
  // A series is placed by its occurrences, whose records carry the series' id and a number.
  const string base = cut_occurrence_id(r->id);
  for (ResourceAllocation* a : d->resource_allocation_list) {
    auto* ra = dynamic_cast<ReservationAllocation*>(a);
    // Compares the start itself, not the set-up begin: with start 10000 and lead 600, a search for
    // 10000 matches and one for 9400 does not. Alternates match too, which keeps
    // insert_reservation_virtual_space from planning their occurrence twice.
    if (ra == nullptr || ra->reservation == nullptr || ra->start_time != start) continue;
    if (strcmpx(cut_occurrence_id(ra->reservation->id).data(), base.data()) == 0) return ra;
  }
  return nullptr;
}

