/*
 * Brings the reservations held here into agreement with those a job queue daemon sends over a
 * stream. syncReservations reads records up to an integer marker, hands the list to
 * process_reservations and sends back what that leaves in the same list. Under the queue lock, a
 * record known by id is compared by state and update count; an unknown one is checked, run by
 * recover_reservation against the reservations held here, and then adopted or answered with a
 * remove order. Existing reservations that lose are cancelled after the whole list is done.
 * References carry the ownership from one stage to the next.
 */
#include "cm/reservation/ReservationSync.h"

#include <cctype>
#include <string>
#include <unordered_set>

#include "cm/daemon/cm.h"
#include "cm/model/cmModel.h"
#include "cm/reservation/ReservationQueues.h"
#include "cm/reservation/ReservationSelection.h"
#include "cm/reservation/cmReservation.h"
#include "cm/sched/Scheduler.h"
#include "lib/model/Reservation.h"
#include "lib/object/Element.h"
#include "lib/stream/ZqStream.h"
#include "lib/trans/Machine.h"
#include "zqapi/log/Debug.h"
#include "zqapi/util/RecurringSchedule.h"

namespace reservation_sync {

namespace {

constexpr uint64_t kRes = D_RES_TRACE;

// The cast to unsigned char matters: std::tolower is undefined for a negative char. A null name
// gives an empty string.
std::string lower(const char* s) {
  std::string k = s ? s : "";
  for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return k;
}

// SETUP does not count as active here, whereas an existing recurring series is protected in any
// state but WAITING, SETUP included.
bool active(int state) { return state == RESERVATION_ACTIVE || state == RESERVATION_ACTIVE_SHARED; }

// The state of the current occurrence: a recurring reservation's first occurrence, when it
// has one, else the record's own.
int currentState(const Reservation* r) {
  const Reservation* occ = r->isRecurring() ? r->getFirstOccurrence() : nullptr;
  return occ ? occ->state : r->state;
}

int64_t setupLead() {
  const ReservationQueues* q = reservationQueues();
  return q ? q->setup_time : 0;
}

// Every machine a reservation may hold: its usual ones and those of each alternate.
std::unordered_set<std::string> allMachines(const Reservation* r) {
  std::unordered_set<std::string> names;
  for (int i = 0; i < r->machines.size(); ++i) names.insert(lower(r->machines[i].data()));
  for (int i = 0; i < r->alternateMachines.size(); ++i) names.insert(lower(r->alternateMachines[i].data()));
  return names;
}

// The two may reserve a machine in common (names compare without regard to case), compared
// once: the usual machines and the alternates' of each.
bool shareMachines(const Reservation* a, const Reservation* b) {
  const std::unordered_set<std::string> names = allMachines(a);
  for (const std::string& n : allMachines(b))
    if (names.count(n)) return true;
  return false;
}

// The recurring r holds one of other's machines in [begin, end): an occurrence with its usual
// machines, or an alternate in its own occurrence.
bool recurringMeets(const Reservation* r, int64_t begin, int64_t end, int64_t lead, const Reservation* other) {
  std::unordered_set<std::string> held;
  reservationHeldIn(r, lead, begin, end, held);
  for (const std::string& n : allMachines(other))
    if (held.count(n)) return true;
  return false;
}

// The first start of a recurring reservation from which its occurrences still matter.
int64_t currentStart(const Reservation* r) {
  const Reservation* occ = r->getFirstOccurrence();
  return occ ? occ->startTime : r->startTime;
}

void lose(cmReservation* existing, const Reservation* received, std::vector<cmReservation*>& removals) {
  dprintfx(D_ALWAYS, "RES_SYNC: Removing existing reservation %s due to a conflict with reservation %s received from Schedd.\n",
           existing->id.data(), received->id.data());
  // This reference belongs to the removals list. process_reservations releases it after the
  // cancel, or without one when the received reservation is dropped after all.
  existing->get_ref("recover_reservation");
  existing->pendingRemoval.clear();
  removals.push_back(existing);
}

const char* const kActive = "RES_SYNC: Existing reservation %s is already active; discarding newly received reservation.\n";
const char* const kEarlier =
    "RES_SYNC: Existing reservation %s created earlier than newly received reservation; discarding newly received "
    "reservation.\n";

}  // namespace

// Returns true when the received reservation may be kept, false when it must be discarded; an
// existing one that loses is added to removals. An existing reservation under way wins; otherwise
// the received one wins if it is under way itself or was created strictly earlier. One call may
// add a loser before a later call returns false, so the caller must not cancel until the rivals
// have been compared.
bool recover_reservation(Reservation* received, cmReservation* existing, std::vector<cmReservation*>& removals) {
  const int64_t lead = setupLead();
  const bool rRec = received->isRecurring(), xRec = existing->isRecurring();
  // The resources are compared once: the usual machines and the alternates' of each.
  if (!shareMachines(received, existing)) return true;
  if (!rRec && !xRec) {
    // Touching counts as overlap: an existing end of 1000 and a received start of 1000 fail both
    // tests and go on as a conflict.
    if (existing->endTime() < received->startTime || received->endTime() < existing->startTime) return true;
    dprintfx(kRes, "RES_SYNC: New reservation %s overlaps existing reservation %s.\n", received->id.data(),
             existing->id.data());
    if (active(existing->state)) {
      dprintfx(D_ALWAYS, kActive, existing->id.data());
      return false;
    }
    // On equal creation times the existing one stays: with both at 500 the received one is
    // discarded, with the received one at 499 it wins.
    if (!active(received->state) && received->creationTime >= existing->creationTime) {
      dprintfx(D_ALWAYS, kEarlier, existing->id.data());
      return false;
    }
    lose(existing, received, removals);
    return true;
  }
  if (rRec && !xRec) {
    if (!recurringMeets(received, existing->setupBeginTime(), existing->endTime(), lead, existing)) return true;
    dprintfx(kRes, "RES_SYNC: New reservation %s overlaps existing reservation %s.\n", received->id.data(),
             existing->id.data());
    if (active(existing->state)) {
      dprintfx(D_ALWAYS, kActive, existing->id.data());
      return false;
    }
    if (currentState(received) == RESERVATION_WAITING && received->creationTime >= existing->creationTime) {
      dprintfx(D_ALWAYS, kEarlier, existing->id.data());
      return false;
    }
    lose(existing, received, removals);
    return true;
  }
  if (!rRec && xRec) {
    // The roles are swapped: the existing series is searched with its own setup_lead, and the
    // received window is opened early by the general lead. A start of 10000 with a lead of 300
    // gives a window from 9700.
    if (!recurringMeets(existing, received->startTime - lead, received->endTime(), existing->setup_lead, received))
      return true;
    dprintfx(kRes, "RES_SYNC: New reservation %s overlaps existing reservation %s.\n", received->id.data(),
             existing->id.data());
    if (currentState(existing) != RESERVATION_WAITING) {
      dprintfx(D_ALWAYS, kActive, existing->id.data());
      return false;
    }
    if (active(received->state) || received->creationTime < existing->creationTime) {
      lose(existing, received, removals);
      return true;
    }
    dprintfx(D_ALWAYS, kEarlier, existing->id.data());
    return false;
  }
  // Both recur: their hours must come within reach, then the received one's occurrences are
  // walked (at most a year's worth, at most 367 of them, each step later than the last) against
  // the existing schedule.
  if (!checkHourOverlap(*received->schedule, lead, received->duration, *existing->schedule, existing->setup_lead,
                        existing->duration))
    return true;
  // The winner is settled before the walk but matters only if the walk finds a conflict; the
  // messages below can therefore appear for two series that do not meet.
  bool existingWins;
  if (currentState(existing) != RESERVATION_WAITING) {
    dprintfx(D_ALWAYS, "RES_SYNC: Existing reservation %s is already active.\n", existing->id.data());
    existingWins = true;
  } else if (currentState(received) == RESERVATION_WAITING && received->creationTime >= existing->creationTime) {
    dprintfx(kRes, "RES_SYNC: Existing reservation %s created earlier than newly received reservation.\n",
             existing->id.data());
    existingWins = true;
  } else {
    existingWins = false;
  }
  // 31622400 seconds are 366 days. With current starts of 1000 and 5000 the horizon is 31627400,
  // and a positive expiration of either series that lies earlier, say 2000000, lowers it to that.
  // An expiration of 0 sets no limit.
  int64_t horizon = std::max(currentStart(received), currentStart(existing)) + 31622400;
  if (received->expiration > 0 && received->expiration < horizon) horizon = received->expiration;
  if (existing->expiration > 0 && existing->expiration < horizon) horizon = existing->expiration;
  bool conflict = false;
  int64_t t = currentStart(received);
  for (int steps = 0; steps < 367 && t < horizon && !conflict; ++steps) {
    const int index = received->schedule->indexAtTime(t);
    bool removed = false;
    for (int i = 0; i < received->cancelledOccurrences.size() && !removed; ++i)
      removed = received->cancelledOccurrences[i] == index;
    if (!removed) {
      // The received occurrence's own machines at t: its alternate's when it has one.
      Reservation at;
      // A throwaway record: recurringMeets reads only the machine lists of its last argument, so
      // the other fields need no values. A negative index means no alternate at t.
      const int k = received->alternateIndex(t);
      at.machines = k >= 0 ? received->alternateHosts(k) : received->machines;
      conflict = recurringMeets(existing, t - lead, t + received->duration, existing->setup_lead, &at);
    }
    // Searching from a minute past t avoids finding t again; should the schedule still not move
    // forward, the next line ends the walk.
    const int64_t next = received->schedule->nextOccurrence(t + 60);
    if (next <= t) break;
    t = next;
  }
  if (!conflict) return true;
  if (existingWins) {
    dprintfx(D_ALWAYS, "RES_SYNC: Discarding newly received reservation %s.\n", received->id.data());
    return false;
  }
  lose(existing, received, removals);
  return true;
}

namespace {

// Why a received record cannot be taken at all; null when it can.
const char* malformed(const Reservation* r) {
  if (r->state < RESERVATION_WAITING || r->state > RESERVATION_COMPLETE) return "its state is not one of 0-5";
  if (r->duration < 1) return "its duration is below 1";
  // The cast makes a negative mode fail too, as it becomes a very large unsigned number.
  if (static_cast<unsigned>(r->mode) > 15) return "its mode is above 15";
  if (r->startTime < 0 || r->startTime >= RecurringSchedule::NO_OCCURRENCE ||
      r->duration >= RecurringSchedule::NO_OCCURRENCE)
    return "its times are out of range";
  return nullptr;
}

// The modes an adopted reservation can no longer honour, cleared; true when one was.
bool resetModes(cmReservation* c, int64_t now, int64_t lead) {
  static const char* const fn = "bool enqueue_reservation(cmReservation*, bool)";
  const int before = c->mode;
  const char* name = reservation_state(c->state);
  switch (c->state) {
    case RESERVATION_WAITING:
      // The test includes the moment itself: start 1000, lead 300 and now 700 give 700 <= 700, and
      // the modes are cleared. A later start keeps them.
      if (c->startTime - lead <= now && (c->mode & (RESERVATION_SHARED | RESERVATION_REMOVE_ON_IDLE))) {
        dprintfx(D_ALWAYS,
                 "RES:%s: Resetting reservation mode to DEFAULT for reservation %s in %s state whose setup time has "
                 "already passed.\n",
                 fn, c->id.data(), name);
        c->mode &= ~(RESERVATION_SHARED | RESERVATION_REMOVE_ON_IDLE);
      }
      break;
    case RESERVATION_SETUP:
      if (c->mode & (RESERVATION_SHARED | RESERVATION_REMOVE_ON_IDLE)) {
        dprintfx(D_ALWAYS, "RES:%s: Resetting reservation mode to DEFAULT for reservation %s in %s state.\n", fn,
                 c->id.data(), name);
        c->mode &= ~(RESERVATION_SHARED | RESERVATION_REMOVE_ON_IDLE);
      }
      break;
    case RESERVATION_ACTIVE:
    case RESERVATION_ACTIVE_SHARED:
      if (c->mode & RESERVATION_REMOVE_ON_IDLE) {
        dprintfx(D_ALWAYS, "RES:%s: Disabling REMOVE_ON_IDLE mode for reservation %s in %s state.\n", fn,
                 c->id.data(), name);
        c->mode &= ~RESERVATION_REMOVE_ON_IDLE;
      }
      if (c->state == RESERVATION_ACTIVE && (c->mode & RESERVATION_SHARED)) {
        dprintfx(D_ALWAYS, "RES:%s: Disabling SHARED mode for reservation %s in %s state.\n", fn, c->id.data(), name);
        c->mode &= ~RESERVATION_SHARED;
      }
      break;
    default: break;
  }
  // Changes just c->mode; raising the update count and sending the mail are left to the caller,
  // which needs the old mode for it.
  return c->mode != before;
}

// A negotiator record of what was received, with one reference for the caller.
cmReservation* copyOf(const Reservation* r) {
  auto* c = new cmReservation(*r);
  c->get_ref("process_reservations");
  // The copy gets a schedule of its own, since the received record is released when the sync ends.
  if (r->schedule) c->schedule = new RecurringSchedule(*r->schedule);
  return c;
}

}  // namespace

// Takes over the references in list and, on return, has put into it the reservations to send back,
// each with a reference the caller must release. Without a daemon or queues the list comes back
// empty.
void process_reservations(std::vector<Reservation*>& list, const string& host) {
  static const char* const fn = "void process_reservations(std::vector<Reservation*>&, String&)";
  cm* d = cm::thecm;
  ReservationQueues* q = reservationQueues();
  if (d == nullptr || q == nullptr) {
    for (Reservation* r : list) r->rel_ref("RES_SYNC");
    list.clear();
    return;
  }
  const int64_t lead = q->setup_time;
  d->lockQueues(fn);
  const int64_t now = cmModel::now();
  std::vector<cmReservation*> sendBack, toCancel;
  std::unordered_set<std::string> receivedIds;
  // Gathered before the loop because it is needed for records not reached yet: existing
  // reservations that are also in this batch are no rivals, and later the ones absent from it are
  // sent back.
  for (Reservation* r : list) receivedIds.insert(r->id.data());

  for (Reservation* r : list) {
    string key = r->id;
    // find leaves a reference on the result; each branch releases it or passes it on with
    // sendBack.
    if (cmReservation* known = d->global_reservation_path.find(&key)) {
      if (known->state == RESERVATION_CANCEL || known->state == RESERVATION_COMPLETE) {
        // It is over: past its removal time the daemon is told again to drop it (its first
        // order may have been lost), never handed it back alive.
        if (now >= known->actualEndTime + q->remove_delay) q->sendReservationRemoveOrder(known);
        known->rel_ref("BTreeManager::find");
      } else if (r->updateCount < known->updateCount) {
        // Only a lower received count sends ours back, such as 3 against 5 here; with an equal or
        // higher one the known reservation is left as it is.
        sendBack.push_back(known);
      } else {
        known->rel_ref("BTreeManager::find");
      }
      continue;
    }
    if (Machine::nameCompare(r->scheddHost.data(), host.data()) != 0) {
      dprintfx(D_ALWAYS, "RES_SYNC: Reservation %s of the job queue daemon of %s is refused from %s.\n", r->id.data(),
               r->scheddHost.data(), host.data());
      continue;
    }
    bool keep = true, conflicted = false;
    if (const char* why = malformed(r)) {
      dprintfx(D_ALWAYS, "RES_SYNC: Reservation %s is discarded: %s.\n", r->id.data(), why);
      keep = false;
    } else if (r->state == RESERVATION_CANCEL || r->state == RESERVATION_COMPLETE) {
      keep = false;
    } else if (!r->isRecurring()) {
      if (now >= r->endTime()) {
        dprintfx(kRes, "RES_SYNC: New reservation %s has start time %lld, end time %lld.\n", r->id.data(),
                 static_cast<long long>(r->startTime), static_cast<long long>(r->endTime()));
        keep = false;
      }
    } else if (r->expiration > 0 && r->expiration <= now) {
      keep = false;
    } else if (r->getFirstOccurrence() == nullptr && r->endTime() <= now) {
      // A series kept without its current occurrence: the one running now, or the next,
      // from the schedule; none left before the expiration ends it.
      const int64_t t = r->schedule->nextOccurrence(r->endTime() > now ? r->startTime : now - r->duration + 1);
      if (t >= RecurringSchedule::NO_OCCURRENCE || (r->expiration > 0 && t > r->expiration))
        keep = false;
      else
        r->startTime = t;
    }
    std::vector<cmReservation*> conflicts;
    if (keep) {
      std::vector<cmReservation*> known;
      d->global_reservation_path.scan(
          [](cmReservation* x, void* v, void*) {
            x->get_ref("process_reservations");
            static_cast<std::vector<cmReservation*>*>(v)->push_back(x);
          },
          &known, nullptr);
      for (cmReservation* x : known) {
        // Reservations already beaten by an earlier record of this batch are passed over as well,
        // so none lands in toCancel twice.
        bool skip = receivedIds.count(x->id.data()) > 0;
        for (cmReservation* c : toCancel) skip = skip || c == x;
        // Once keep is false no more are compared, but the loop goes on to release the references.
        if (keep && !skip && x->state != RESERVATION_CANCEL && x->state != RESERVATION_COMPLETE &&
            !recover_reservation(r, x, conflicts)) {
          keep = false;
          conflicted = true;
        }
        x->rel_ref("process_reservations");
      }
    }
    if (keep) {
      cmReservation* c = copyOf(r);
      // A series carries its current occurrence, which goes on as it was kept.
      const Reservation* occ = r->isRecurring() ? r->getFirstOccurrence() : nullptr;
      if (occ) c->startTime = occ->startTime;
      Vector<string> names = c->machines;
      c->machines.clear();
      // What a series can no longer honour is its current occurrence's, judged by that
      // occurrence's state below; the series keeps its modes for the occurrences after it.
      int oldMode = c->mode;
      bool changed = !c->isRecurring() && resetModes(c, now, lead);
      c->initializeCM(nullptr, nullptr);
      c->addMachines(names);
      if (dprintf_flag_is_set(kRes)) {
        string text;
        dprintfx(kRes, "RES_SYNC: Adding reservation:\n%s", c->to_string(text).data());
      }
      const bool entered = q->enqueue_reservation(c, occ);
      cmReservation* reset = c;
      if (entered && c->isRecurring()) {
        if (auto* o = static_cast<cmReservation*>(c->getFirstOccurrence())) {
          reset = o;
          o->writeLock(fn);
          oldMode = o->mode;
          changed = resetModes(o, now, o->setup_lead);
          o->unlock(fn);
        }
        // A series adopted back holds its alternates' machines in the plan as it did before.
        Hard::renew_alternate_allocations(c);
      }
      if (!entered) {
        c->uncount();
        c->removeAllMachines();
      } else if (changed) {
        // The higher count marks this side's version as the newer one for the job queue daemon.
        // The extra reference goes to sendBack, as copyOf's own is released below.
        c->incrementReservationUpdateCount();
        q->mail(reset->modeResetMail(oldMode));
        c->get_ref("process_reservations");
        sendBack.push_back(c);
      }
      c->rel_ref("process_reservations");
      for (cmReservation* x : conflicts) toCancel.push_back(x);
    } else {
      // The order is sent from a temporary copy, with a raised update count and its end set to
      // now; the reservation itself is not entered here.
      cmReservation* c = copyOf(r);
      c->incrementReservationUpdateCount();
      c->setActualReservationEndTime(now);
      q->sendReservationRemoveOrder(c);
      // Malformed or expired records go without mail; only a lost conflict is reported.
      if (conflicted) {
        c->readLock(fn);
        c->reservationRemoveMail();
        c->unlock(fn);
      }
      c->rel_ref("process_reservations");
      // The received one is dropped, so those it had beaten stay: if it won against A and then
      // lost to B, A is not cancelled and only its reference is released.
      for (cmReservation* x : conflicts) x->rel_ref("recover_reservation");
    }
  }
  std::vector<cmReservation*> mine;
  d->global_reservation_path.scan(
      [](cmReservation* x, void* v, void*) {
        x->get_ref("process_reservations");
        static_cast<std::vector<cmReservation*>*>(v)->push_back(x);
      },
      &mine, nullptr);
  for (cmReservation* x : mine) {
    // A live reservation of this host that was not in its list is sent back to it, and the scan's
    // reference goes along with it.
    if (Machine::nameCompare(x->scheddHost.data(), host.data()) == 0 && !receivedIds.count(x->id.data()) &&
        x->state != RESERVATION_CANCEL && x->state != RESERVATION_COMPLETE) {
      dprintfx(D_ALWAYS, "RES_SYNC: Updating Schedd on %s with reservation %s, which was not received from schedd.\n",
               host.data(), x->id.data());
      sendBack.push_back(x);
    } else {
      x->rel_ref("process_reservations");
    }
  }
  for (cmReservation* c : toCancel) {
    q->cancel(c);
    c->readLock(fn);
    c->reservationRemoveMail();
    c->unlock(fn);
    c->rel_ref("recover_reservation");
  }
  d->unlockQueues(fn);
  // Waits for the unlock, so the delivery does not hold up the queues.
  q->deliverMail();
  for (Reservation* r : list) r->rel_ref("RES_SYNC");
  list.assign(sendBack.begin(), sendBack.end());
}

// Returns 1 on success and 0 on failure. Nothing is changed here until the whole list, its end
// marker and the end of record have arrived, so a broken transfer leaves the reservations as they
// were.
int syncReservations(ZqStream& s, const string& host) {
  static const char* const fn = "int syncReservations(NetStream&, String&)";
  dprintfx(kRes, "RES_SYNC: Receiving reservations from schedd on %s.\n", host.data());
  std::vector<Reservation*> list;
  auto fail = [&](const char* text) {
    dprintfx(D_ALWAYS, text, host.data());
    for (Reservation* r : list) r->rel_ref("RES_SYNC");
    return 0;
  };
  s.decode();
  for (;;) {
    Element* e = nullptr;
    if (!Element::route_decode(s, e)) return fail("RES_SYNC: Error receiving reservations from schedd on %s.\n");
    if (auto* r = dynamic_cast<Reservation*>(e)) {
      r->get_ref("RES_SYNC");
      if (static_cast<int>(list.size()) >= MAX_LIST) {
        r->rel_ref("RES_SYNC");
        return fail("RES_SYNC: Too many reservations from schedd on %s.\n");
      }
      dprintfx(kRes, "RES_SYNC: Received reservation %s from schedd.\n", r->id.data());
      list.push_back(r);
      continue;
    }
    // An integer of any value ends the list. Both facts are read out before free_elem, since e
    // must not be used after it.
    const bool end = e != nullptr && e->type() == KIND_Integer;
    const int kind = e ? static_cast<int>(e->sub_type()) : 0;
    Element::free_elem(e);
    if (end) {
      dprintfx(kRes, "RES_SYNC: Received end of reservations from schedd.\n");
      break;
    }
    dprintfx(D_ALWAYS, "RES_SYNC: Received unexpected data type (%d:%s) from schedd.\n", kind,
             type_to_string(static_cast<ZQ_Type>(kind)));
    return fail("RES_SYNC: Error receiving reservations from schedd on %s.\n");
  }
  const int received = static_cast<int>(list.size());
  if (!s.skiprecord()) return fail("RES_SYNC: Error receiving endofrecord from schedd on %s.\n");
  process_reservations(list, host);
  s.encode();
  int sent = 0;
  bool ok = true;
  for (Reservation* r : list) {
    // After the first failure nothing more is sent, but the loop still releases each reference.
    if (ok) {
      std::vector<char> body;
      r->readLock(fn);
      // Encoded into a buffer under the read lock and written out after the unlock, so a slow
      // connection does not keep the reservation locked.
      ok = s.encodeApart(
               [r](ZqStream& out) {
                 Element* e = r;
                 return Element::route_element(out, e);
               },
               body) != 0;
      r->unlock(fn);
      dprintfx(kRes, "RES_SYNC: Sending reservation %s to schedd.\n", r->id.data());
      ok = ok && s.putApart(body);
      if (ok) ++sent;
    }
    r->rel_ref("process_reservations");
  }
  // Cleared because its references are gone; fail would otherwise release them a second time.
  list.clear();
  if (!ok) return fail("RES_SYNC: Error sending reservations to schedd on %s.\n");
  dprintfx(kRes, "RES_SYNC: Sending end of reservations marker.\n");
  Element* marker = Element::allocate_int(-1);
  ok = Element::route_element(s, marker) != 0;
  Element::free_elem(marker);
  if (!ok) return fail("RES_SYNC: Error sending end of reservations marker to schedd on %s.\n");
  dprintfx(D_ALWAYS, "RES_SYNC: Received %d reservations from schedd on %s, sent %d.\n", received, host.data(), sent);
  return 1;
}

}  // namespace reservation_sync
