#include "cm/reservation/ReservationSchedule.h"

#include "cm/daemon/cm.h"
#include "cm/machine/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/reservation/ReservationBinding.h"
#include "cm/reservation/ReservationQueues.h"
#include "cm/reservation/cmReservation.h"
#include "cm/sched/PreemptResourcesTracker.h"
#include "cm/sched/ResourceAllocation.h"
#include "lib/model/ResourceAmount.h"
#include "zqapi/log/Debug.h"

ReservationPlacement::ReservationPlacement(cmStep* step, Reservation* dispatching) {
  cmReservation* r = nullptr;
  if (dispatching) {
    r = dynamic_cast<cmReservation*>(dispatching);
    if (r) r->get_ref("reservation_prepare_schedule_step");
  } else if (step->reservationBinding == Step::BIND_SOFT) {
    r = reservationOf(step);
  }
  if (r == nullptr) return;
  if (r->state != RESERVATION_SETUP && r->state != RESERVATION_ACTIVE) {
    r->rel_ref("reservation_prepare_schedule_step");
    return;
  }
  dprintfx(D_RES_TRACE, "reservation_prepare_schedule_step: step %s may use the machines of reservation %s\n",
           step->id().data(), r->id.data());
  PreemptResourcesTracker::increaseRealResourcesWithLockingBy(r);
  lifted_ = r;
}

ReservationPlacement::~ReservationPlacement() {
  if (lifted_ == nullptr) return;
  PreemptResourcesTracker::decreaseRealResourcesWithLockingBy(lifted_);
  lifted_->rel_ref("reservation_post_schedule_step");
}

namespace {
string overlapIn(cmMachine* machine, int space) {
  const VirtualSpaceTable* vs = virtual_spaces();
  cm* d = cm::thecm;
  if (d == nullptr || space < 0 || space >= vs->count) return string();
  if (space == 0) {
    ReservationQueues* q = reservationQueues();
    if (q == nullptr) return string();
    struct Walk {
      cmMachine* m;
      string id;
    } walk{machine, {}};
    dprintfx(D_LOCKING, "%s: Attempting to acquire read lock for active_reservation_path.lock\n",
             "string cmMachine::getOverlapReservationID(int)");
    q->active_reservation_path.scan(
        [](cmReservation* r, void* v, void*) {
          auto* w = static_cast<Walk*>(v);
          if (w->id.length() > 0) return;
          for (int i = 0; i < r->machines.size(); ++i)
            if (Machine::nameCompare(r->machines[i].data(), w->m->name().data()) == 0) {
              w->id = r->id;
              return;
            }
        },
        &walk, nullptr);
    dprintfx(D_LOCKING, "%s: Released read lock for active_reservation_path.lock\n",
             "string cmMachine::getOverlapReservationID(int)");
    return walk.id;
  }
  // Later spaces: the allocation that begins there and holds this machine.
  for (ResourceAllocation* a : d->resource_allocation_list) {
    auto* ra = dynamic_cast<ReservationAllocation*>(a);
    if (ra == nullptr || ra->virtual_space != space || ra->reservation == nullptr) continue;
    for (cmMachine* m : ra->machines)
      if (m == machine) return ra->reservation->id;
  }
  return string();
}
}  // namespace

string overlapReservationId(cmMachine* machine, int space) {
  string id = overlapIn(machine, space);
  // A reservation being set up holds the machine too, with no allocation left and not yet on
  // the active path: the machine's own list of the reservations that hold it names it.
  if (id.length() == 0 && space >= 0 && space < virtual_spaces()->count) {
    Vector<string>& held = machine->get_reservation_list();
    if (held.size() > 0) id = held[0];
  }
  return id;
}

void reservationShared(Reservation* r) {
  auto* c = dynamic_cast<cmReservation*>(r);
  ReservationQueues* q = reservationQueues();
  if (c == nullptr || q == nullptr) return;
  q->setReservationStatus(c, RESERVATION_ACTIVE_SHARED);
  c->incrementReservationUpdateCount();
  q->sendReservationData(c);
}

void reservationIdle(Reservation* r) {
  auto* c = dynamic_cast<cmReservation*>(r);
  ReservationQueues* q = reservationQueues();
  if (c == nullptr || q == nullptr) return;
  q->cancel(c);
}
