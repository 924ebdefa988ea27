#include "cm/reservation/ReservationSchedule.h"

#include "cm/daemon/cm.h"
#include "cm/machine/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/reservation/ReservationBinding.h"
#include "cm/reservation/ReservationQueues.h"
#include "cm/reservation/cmReservation.h"
#include "cm/sched/PreemptResourcesTracker.h"
#include "cm/sched/ResourceAllocation.h"
#include "cm/sched/Scheduler.h"
#include "cm/sched/VirtualSpaces.h"
#include "lib/model/ResourceAmount.h"
#include "zqapi/log/Debug.h"
#include "zqapi/util/RecurringSchedule.h"
#include "zqapi/util/ReservationId.h"

ReservationPlacement::ReservationPlacement(cmStep* step, Reservation* dispatching) {
  cmReservation* r = nullptr;
  if (dispatching) {
    r = dynamic_cast<cmReservation*>(dispatching);
    if (r) r->get_ref("reservation_prepare_schedule_step");
  } else if (step->reservationBinding == Step::BIND_SOFT) {
    r = step->getCurrentReservation();
  }
  if (r == nullptr) return;
  held_ = r;
  // Its allocations on the time line from the step's occurrence on are the step's to use.
  hard_ = cm::thecm ? dynamic_cast<Hard*>(cm::thecm->scheduler) : nullptr;
  int occurrence = -1;
  cut_occurrence_id(step->reservationId, occurrence);
  if (hard_) hard_->removeReservationVirtualSpace(r, occurrence, removed_);
  // Only a reservation in SETUP or ACTIVE holds its machines really.
  if (r->state != RESERVATION_SETUP && r->state != RESERVATION_ACTIVE) return;
  dprintfx(D_RES_TRACE, "reservation_prepare_schedule_step: step %s may use the machines of reservation %s\n",
           step->id().data(), r->id.data());
  PreemptResourcesTracker::increaseRealResourcesWithLockingBy(r);
  r->include_first_occurrence = false;
  lifted_ = true;
}

ReservationPlacement::~ReservationPlacement() {
  if (held_ == nullptr) return;
  if (lifted_) {
    PreemptResourcesTracker::decreaseRealResourcesWithLockingBy(held_);
    held_->include_first_occurrence = true;
  }
  if (hard_ && !removed_.empty()) hard_->addReservationVirtualSpace(removed_);
  held_->rel_ref("reservation_post_schedule_step");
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
  // Later spaces: the allocation whose window covers the space and holds this machine; an
  // occurrence of a series by its own id.
  for (ResourceAllocation* a : d->resource_allocation_list) {
    auto* ra = dynamic_cast<ReservationAllocation*>(a);
    if (ra == nullptr || ra->reservation == nullptr || ra->virtual_space < 0 || ra->virtual_space > space ||
        lastSpaceBefore(ra->expectedEndTime()) < space)
      continue;
    for (cmMachine* m : ra->machines)
      if (m == machine) {
        Reservation* r = ra->reservation;
        if (!r->isRecurring()) return r->id;
        // The current occurrence by its own id: a change of it alone may have moved it off
        // the schedule.
        const Reservation* current = r->getFirstOccurrence();
        if (current && current->startTime == ra->start_time) return current->id;
        string id = r->id;
        id += ".";
        id += string(r->schedule->indexAtTime(ra->start_time));
        return id;
      }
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
  if (!c->isOccurrence) {
    q->cancel(c);
    return;
  }
  // An idle occurrence of a series: this occurrence is cancelled and removed, the series goes
  // on with its next one.
  static const char* const fn = "bool Hard::do_dispatching_reservation(time_t&)";
  c->get_ref(fn);
  q->end_queue.dequeueRes(c);
  q->active_reservation_path.dequeue(c);
  c->writeLock(fn);
  c->pendingRemoval.clear();
  c->pendingRemoval.insert(c->occurrenceId);
  c->unlock(fn);
  q->setReservationStatus(c, RESERVATION_CANCEL);
  c->incrementReservationUpdateCount();
  q->start_queue.dequeueRes(c);
  q->remove_queue.enqueueRes(c);
  q->processRecurringReservation(c->id);
  c->rel_ref(fn);
}
