/*
 * Carries out a request to change a reservation: its times, machines, owner, group, users, modes
 * or recurrence. do_command checks the right to change and may wait for a named step, both before
 * it takes the queue locks. Under those locks checkRequest, checkLimits, selectMachines and
 * changeReservation run in that order, and the first non-zero code ends the chain. The first three
 * leave the reservation's times, machines and owner alone and pass their findings on in members
 * such as target, kind, newStart, newDuration, selected and added. changeReservation then applies
 * them and returns 0, so a refusal comes before the change.
 */
#include "cm/trans/ReservationChange.h"

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <ctime>
#include <mutex>

#include "cm/daemon/cm.h"
#include "cm/grallix/cmGxPartition.h"
#include "cm/grallix/cmGxStart.h"
#include "cm/machine/cmMachine.h"
#include "cm/model/GroupRec.h"
#include "cm/model/UserRec.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/reservation/ReservationQueues.h"
#include "cm/reservation/cmReservation.h"
#include "cm/sched/JobStartPreemptCollection.h"
#include "cm/sched/ReservationSelectionSpace.h"
#include "cm/sched/Scheduler.h"
#include "cm/trans/Reservations.h"
#include "lib/model/Reservation.h"
#include "lib/model/Job.h"
#include "lib/model/StepVars.h"
#include "lib/model/ZqCluster.h"
#include "lib/thread/Clock.h"
#include "lib/thread/Thread.h"
#include "zqapi/log/Debug.h"
#include "zqapi/util/ReservationId.h"

namespace {

constexpr uint64_t kRes = D_RES_TRACE;
const char* const P1 = "RES: ChangeReservationInboundTransaction::checkRequest: ";
const char* const kLimits = "RES: ChangeReservationInboundTransaction::checkLimits";
const char* const kSel = "RES: ChangeReservationCmd: selectMachines";
using P = ZqReservationParms;

// Adds without signed overflow, which C++ leaves undefined. The tests compare against the limit
// minus b, which cannot overflow itself. INT64_MAX plus 60 stays INT64_MAX, so later range checks
// see a huge time and not a negative one.
int64_t addSat(int64_t a, int64_t b) {
  if (b > 0 && a > INT64_MAX - b) return INT64_MAX;
  if (b < 0 && a < INT64_MIN - b) return INT64_MIN;
  return a + b;
}

bool sameName(const string& a, const string& b) { return Machine::nameCompare(a.data(), b.data()) == 0; }
// The first position whose name matches by the machine comparison, or -1. Host lists from requests
// go through this, so they follow the same name rules as the machine objects.
int indexOf(const Vector<string>& names, const string& n) {
  for (int i = 0; i < names.size(); ++i)
    if (sameName(names[i], n)) return i;
  return -1;
}


// Looks the name up under the machine list's read lock. Null means that no machine has the name or
// that the object found is not a cmMachine. The callers that store the result in toRemove take a
// reference of their own.
cmMachine* machineNamed(const string& name) {
  static const char* const fn = "ChangeReservationInboundTransaction::selectMachines";
  lock_read(Machine::MachineSync, fn, "MachineSync");
  auto* m = dynamic_cast<cmMachine*>(Machine::find_machine(name.data()));
  lock_release(Machine::MachineSync, fn, "MachineSync");
  return m;
}

// n candidates without the named machines (include 0), or the named ones first and then the
// best others (include 1); false unless exactly n are found.
bool selectByCountAndNames(const ReservationCandidates& c, int n, const Vector<string>& names, bool include,
                           MachineChoice& out) {
  out.clear();
  if (n < 1 || c.size() < static_cast<size_t>(n)) {
    dprintfx(kRes, "RES: selectMachinesForReservation: %d machines are available for reservation but %d have been requested.\n",
             static_cast<int>(c.size()), n);
    return false;
  }
  std::vector<cmMachine*> taken;
  if (include) {
    for (int i = 0; i < names.size(); ++i) {
      auto it = std::find_if(c.list().begin(), c.list().end(),
                             [&](const ReservationCandidate& e) { return sameName(e.machine->name(), names[i]); });
      // A named machine that is no candidate fails the whole choice; it is not replaced by
      // another.
      if (it == c.list().end()) return false;
      taken.push_back(it->machine);
    }
  }
  for (const ReservationCandidate& e : c.list()) {
    if (static_cast<int>(taken.size()) >= n) break;
    if (std::find(taken.begin(), taken.end(), e.machine) != taken.end()) continue;
    if (!include && indexOf(names, e.machine->name()) >= 0) continue;
    taken.push_back(e.machine);
  }
  // Catches both directions: too few candidates left after the exclusions, and more included names
  // than n.
  if (static_cast<int>(taken.size()) != n) return false;
  for (cmMachine* m : taken) {
    dprintfx(kRes, "RES: selectMachinesForReservation: %s has been selected as one of the %d machines to reserve.\n",
             m->name().data(), n);
    out.add(m);
  }
  return true;
}

}  // namespace

// Gives back the references taken along the way, whichever stage ended the request. If
// checkRequest returns before it takes its own reference on found, the one released here is the
// reference that the lookup gave.
ChangeReservationInboundTransaction::~ChangeReservationInboundTransaction() {
  for (cmMachine* m : toRemove) m->rel_ref("ChangeReservationInboundTransaction");
  if (job_step) job_step->rel_ref("ChangeReservationInboundTransaction");
  if (target) target->rel_ref("ChangeReservationInboundTransaction");
  if (found) found->rel_ref("ChangeReservationInboundTransaction");
}

void ChangeReservationInboundTransaction::do_command() {
  static const char* const fn = "virtual void ChangeReservationInboundTransaction::do_command()";
  JobStartPreemptCollection* collection = JobStartPreemptCollection::instance();
  dprintfx(D_ALWAYS, "RES: Got ChangeReservationCmd from API\n");
  dprintfx(D_ENTRY, "@@@ ChangeReservation\n");
  // The request is read before the scheduler type is tested, and the result is kept until then.
  // With an unsupported scheduler the answer is therefore that code, even for a request that could
  // not be decoded.
  const int decoded = decode_request(request);
  const int sched = cmModel::the().scheduler_type;
  if (sched != ZqCluster::SCHED_BACKFILL) {
    dprintfx(D_ALWAYS, "RES: ChangeReservationCmd: %s: Advance Reservation does not support the %s scheduler.\n",
             reservation_rc(RESERVATION_SCHEDULER_NOT_SUPPORTED), reservationSchedulerName(sched));
    reply(RESERVATION_SCHEDULER_NOT_SUPPORTED);
    return;
  }
  if (!decoded) {
    dprintfx(D_ALWAYS, "RES: ChangeReservationInboundTransaction::receiveRequestfromAPI: Cannot receive reservation request.\n");
    dprintfx(kRes, "RES: ChangeReservationCmd: receiveRequestfromAPI failed.\n");
    reply(RESERVATION_REQUEST_NOT_RECEIVED);
    return;
  }
  dprintfx(kRes,
           "RES: ChangeReservationCmd: ChangeReservationInboundTransaction::receiveRequestfromAPI: Received request to "
           "change reservation %s\n",
           request.reservationId.data());
  if (dprintf_flag_is_set(kRes)) request.printData(kRes);
  // The right first: a user who may not change the reservation costs nothing more.
  int rc = checkRight();
  // The wait has to come before the locks below, because it can last several rounds and other work
  // must go on meanwhile.
  if (rc == 0 && request.resourcesKind == P::RESERVATION_BY_JOBSTEP) waitForStep();
  cm* d = cm::thecm;
  if (rc == 0) {
    // These locks are held from the checks through to the change. The state, times and free
    // machines that the first three stages judged are thus still the ones changeReservation works
    // on; releasing them in between would let another command take the chosen machines.
    d->serverpath_lock.p();
    d->lockQueues(fn);
    dprintfx(D_LOCKING, "%s: Attempting to lock JobStartPreemptCollection for write\n", fn);
    collection->lock.p();
    rc = checkRequest();
    if (rc == 0) rc = checkLimits();
    if (rc == 0) rc = selectMachines();
    if (rc == 0) rc = changeReservation();
    collection->lock.v();
    d->serverpath_lock.v();
    d->unlockQueues(fn);
  }
  if (rc != 0) {
    // Nothing was changed before the last step: the refusal has nothing to undo.
    dprintfx(D_ALWAYS, "RES: ChangeReservationCmd: Failed to change reservation %s: reason code = %d(%s).\n",
             request.reservationId.data(), rc, reservation_rc(rc));
    reply(rc);
    return;
  }
  // Queued before the answer, with the reservation as changed: an order sent once the
  // answer is heard comes after it.
  cmReservation* whole = single ? found : target;
  reservationQueues()->sendReservationData(whole);
  reply(0);
}

// An early test with short locks. The occurrence part is cut from the id, so naming an occurrence
// finds its series, whose owner decides. The owner is compared under the reservation's read lock,
// since the queues are not locked yet.
int ChangeReservationInboundTransaction::checkRight() {
  if (!take_proven_user("ChangeReservationCmd")) return RESERVATION_NO_PERMISSION;
  requester = userName();
  admin = isAdministrator();
  string key = cut_occurrence_id(request.reservationId);
  cmReservation* r = cm::thecm->global_reservation_path.find(&key);
  if (r == nullptr) {
    dprintfx(D_ALWAYS, "%sRESERVATION_NOT_EXIST: reservation %s doesn't exist.\n", P1, request.reservationId.data());
    return RESERVATION_NOT_EXIST;
  }
  r->readLock("ChangeReservationInboundTransaction::checkRight");
  const bool owner = strcmpx(r->owner.data(), requester.data()) == 0;
  r->unlock("ChangeReservationInboundTransaction::checkRight");
  r->rel_ref("BTreeManager::find");
  if (!admin && !owner) {
    dprintfx(D_ALWAYS, "%sRESERVATION_NO_PERMISSION: %s has no permission to change reservation %s.\n", P1,
             requester.data(), request.reservationId.data());
    return RESERVATION_NO_PERMISSION;
  }
  return 0;
}

void ChangeReservationInboundTransaction::waitForStep() {
  static const char* const fn = "ChangeReservationInboundTransaction::receiveRequestfromAPI";
  // The step may still be on its way from its job queue daemon. The wait holds no lock: the
  // negotiator serves everyone else meanwhile.
  const bool held = Thread::hasControl() != 0;
  if (held) Thread::loseControl();
  std::mutex m;
  std::condition_variable cv;
  // Looks once more than it waits: with three rounds the lookups are at counts 0, 1, 2 and 3, with
  // a wait after the first three. Nothing notifies the condition variable and its predicate stays
  // false, so a wait lasts until its deadline. Giving up is not reported here; checkJobStep looks
  // the step up again under the locks and answers if it is missing.
  for (int round = 0; round <= STEP_WAIT_ROUNDS; ++round) {
    string id = request.jobStep;
    if (cmStep* s = cmModel::the().global_steppath.find(&id)) {
      dprintfx(kRes, "RES: %s: Step %s is found at count %d.\n", fn, request.jobStep.data(), round);
      s->rel_ref("BTreeManager::find");
      break;
    }
    if (round == STEP_WAIT_ROUNDS) break;
    std::unique_lock<std::mutex> lk(m);
    Clock::current()->wait_until(lk, cv, Clock::deadline_in(1000), [] { return false; });
  }
  if (held) Thread::gainControl();
}

// Validates the request against the reservation as it is under the locks and fills the members the
// later stages read. changes counts the requested alterations. The reservation itself is not
// altered, so a return from the middle needs no undoing.
int ChangeReservationInboundTransaction::checkRequest() {
  cm* d = cm::thecm;
  ReservationQueues* q = reservationQueues();
  string key = cut_occurrence_id(request.reservationId);
  found = d->global_reservation_path.find(&key);
  if (found == nullptr) {
    dprintfx(D_ALWAYS, "%sRESERVATION_NOT_EXIST: reservation %s doesn't exist.\n", P1, request.reservationId.data());
    return RESERVATION_NOT_EXIST;
  }
  const char* rid = found->id.data();
  auto p2 = [&](int code, const char* text) {
    dprintfx(D_ALWAYS, "RES: ChangeReservationInboundTransaction:checkRequest: %s: Reservation %s %s", reservation_rc(code),
             rid, text);
    return code;
  };
  state = found->state;
  // A finished or cancelled reservation is refused before the request's own fields are looked at.
  if (state == RESERVATION_CANCEL || state == RESERVATION_COMPLETE) {
    string t;
    dprintfToBuf(t, 3, "is in the %s state. Reservation can't be changed.\n", reservation_state(state));
    return p2(RESERVATION_WRONG_STATE, t.data());
  }
  single = request.singleOccurrence != 0;
  if (single) {
    // A request for one occurrence needs a recurring reservation with a current occurrence. If
    // either is lacking, the answer is that the reservation does not exist.
    auto* o = found->isRecurring() ? static_cast<cmReservation*>(found->getFirstOccurrence()) : nullptr;
    if (o == nullptr) {
      dprintfx(D_ALWAYS, "%sRESERVATION_NOT_EXIST: reservation %s first ocurrence doesn't exist.\n", P1, rid);
      return RESERVATION_NOT_EXIST;
    }
    target = o;
    // The occurrence's own state: a series stays WAITING while its occurrence is active.
    state = o->state;
  } else {
    target = found;
  }
  // The destructor drops references under this class's tag, so both reservations get one, and the
  // lookup's reference is returned after that. Returning it first could leave found without a
  // holder for a moment.
  target->get_ref("ChangeReservationInboundTransaction");
  found->get_ref("ChangeReservationInboundTransaction");
  found->rel_ref("BTreeManager::find");
  // True when the request concerns the series itself; target and found are then the same object.
  // This flag picks the recurring or the one-time variant of the time checks, the machine
  // selection and the change.
  recurringWhole = found->isRecurring() && !single;
  startChange = request.startKind == ZqChangeReservationParms::START_ABSOLUTE ||
                request.startKind == ZqChangeReservationParms::START_RELATIVE;
  durationChange = request.durationKind == ZqChangeReservationParms::DURATION_ABSOLUTE ||
                   request.durationKind == ZqChangeReservationParms::DURATION_RELATIVE;
  // From here on -1 means that no change of machines is asked for.
  kind = request.resourcesKind > 0 ? request.resourcesKind : -1;
  string stateName;
  dprintfToBuf(stateName, 3, "is in the %s state. ", reservation_state(state));
  if (startChange && state != RESERVATION_WAITING)
    return p2(RESERVATION_WRONG_STATE, (stateName + "Can't change start_time.\n").data());
  if (request.startKind == ZqChangeReservationParms::START_ABSOLUTE && recurringWhole)
    return p2(RESERVATION_REQUEST_DATA_NOT_VALID, "is recurring reservation. Could not change time as one time reservation.\n");
  // These kinds are allowed once the reservation has left the waiting state. Removing named hosts
  // is among them, but a negative node count is not: adding 2 nodes to an active reservation
  // passes this test, taking 2 away by number is refused.
  const bool addsOnly = kind == P::RESERVATION_ADD_HOSTS || kind == P::RESERVATION_DEL_HOSTS ||
                        (kind == P::RESERVATION_ADD_NUM_NODE && request.nodeCount > 0);
  if (state != RESERVATION_WAITING && kind > 0 && !addsOnly)
    return p2(RESERVATION_WRONG_STATE,
              (stateName + "Can't change reserved nodes except to add/delete specified nodes or to add a number of nodes.\n")
                  .data());
  {
    char when[64] = "";
    const time_t t = static_cast<time_t>(target->startTime);
    // ctime_r ends its text with a newline, which is why the trace format below has none.
    ctime_r(&t, when);
    dprintfx(kRes, "%sFound reservation %s: state=%s, owner=%s, start_time=%s", P1, rid, reservation_state(state),
             found->owner.data(), when);
    dprintfx(kRes, "RES: ChangeReservationCmd: requestor=%s, isZQadmin=%d, securityId=%s\n", requester.data(), admin,
             identity().user.data());
  }
  // Asked again because checkRight ran before the locks were taken, and a wait for a step may lie
  // between; the owner may have changed since.
  if (!admin && strcmpx(requester.data(), found->owner.data()) != 0) {
    dprintfx(D_ALWAYS, "%sRESERVATION_NO_PERMISSION: %s has no permission to change reservation %s.\n", P1,
             requester.data(), rid);
    return RESERVATION_NO_PERMISSION;
  }
  if (request.ownerFlag > 0) {
    if (single) {
      dprintfx(D_ALWAYS, "%sCan not change recurring reservation's first occurrence owner.\n", P1);
      return RESERVATION_REQUEST_DATA_NOT_VALID;
    }
    if (request.newOwner.length() == 0 || request.newOwner.length() > MakeReservationInboundTransaction::MAX_NAME) {
      dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: new owner string is empty.\n", P1);
      return RESERVATION_REQUEST_DATA_NOT_VALID;
    }
    // Naming the present owner is no error and no change. newOwner stays false, so checkLimits
    // does not test the reservation count of an owner who already has this reservation.
    if (strcmpx(request.newOwner.data(), found->owner.data()) == 0) {
      dprintfx(kRes, "%snew owner is the same as the original owner. Owner will not be changed.\n", P1);
    } else {
      newOwner = true;
      ++changes;
      if (!admin) {
        dprintfx(D_ALWAYS,
                 "%sRESERVATION_NO_PERMISSION: %s has no permission to change owner of reservation %s. Only a ZQ admin is "
                 "allowed to do that.\n",
                 P1, requester.data(), rid);
        return RESERVATION_NO_PERMISSION;
      }
    }
  }
  if (request.groupFlag > 0) {
    if (single) {
      dprintfx(D_ALWAYS, "%sCan not change recurring reservation's first occurrence group.\n", P1);
      return RESERVATION_REQUEST_DATA_NOT_VALID;
    }
    if (request.newGroup.length() == 0 || request.newGroup.length() > MakeReservationInboundTransaction::MAX_NAME) {
      dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: new group owner string is empty.\n", P1);
      return RESERVATION_REQUEST_DATA_NOT_VALID;
    }
    if (strcmpx(request.newGroup.data(), found->group.data()) == 0) {
      dprintfx(D_ALWAYS, "%snew group owner is the same as the original group owner. Group owner will not be changed.\n", P1);
    } else {
      newGroup = true;
      ++changes;
      // A user moves the reservation, and its count, only to a group of the owner's.
      const string& owner = newOwner ? request.newOwner : found->owner;
      if (!admin && !reservationUserInGroup(owner, request.newGroup)) {
        dprintfx(D_ALWAYS, "%sRESERVATION_NO_PERMISSION: %s is not a member of group %s.\n", P1, owner.data(),
                 request.newGroup.data());
        return RESERVATION_NO_PERMISSION;
      }
    }
  }
  // -1 means the request leaves the mode alone; 0 turns it off and a positive value turns it on,
  // as the change does later.
  if (request.shared != -1) {
    if (state == RESERVATION_ACTIVE_SHARED)
      return p2(RESERVATION_WRONG_STATE, (stateName + "Can't change shared mode.\n").data());
    ++changes;
  }
  if (request.removeOnIdle != -1) ++changes;
  if (request.userListKind > 0) {
    ++changes;
    if (request.users.size() == 0) {
      dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: user_list.size() = %d\n", P1, request.users.size());
      return RESERVATION_REQUEST_DATA_NOT_VALID;
    }
  }
  if (request.groupListKind > 0) {
    ++changes;
    if (request.groups.size() == 0) {
      dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: group_list.size() = %d\n", P1, request.groups.size());
      return RESERVATION_REQUEST_DATA_NOT_VALID;
    }
  }
  // The three lists are checked whatever kind of change was asked for, before the loops that
  // compare hosts with the reserved ones.
  if (!reservationListBounded(request.hosts, "host", true, P1) ||
      !reservationListBounded(request.users, "user", false, P1) ||
      !reservationListBounded(request.groups, "group", false, P1))
    return RESERVATION_REQUEST_DATA_NOT_VALID;
  // Together with the refusal of an absolute start above, this means a series reaches the time
  // checks without a start change. Its times move through a new recurrence instead.
  if (request.startKind == ZqChangeReservationParms::START_RELATIVE && recurringWhole) {
    dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: Can not use +/-%lld to change Recurring reservation start time.\n",
             P1, static_cast<long long>(request.startValue < 0 ? -request.startValue : request.startValue));
    return RESERVATION_REQUEST_DATA_NOT_VALID;
  }
  if (single && request.recurrence.length() > 0) {
    dprintfx(D_ALWAYS, "%sCan NOT use crontab format to change recurring reservation's first occurrence's start time.\n", P1);
    return RESERVATION_REQUEST_DATA_NOT_VALID;
  }
  // The new times, as checked sums: a duration must stay a positive int.
  newStart = target->startTime;
  if (request.startKind == ZqChangeReservationParms::START_ABSOLUTE) newStart = request.startValue;
  if (request.startKind == ZqChangeReservationParms::START_RELATIVE) newStart = addSat(target->startTime, request.startValue);
  newDuration = target->duration;
  if (request.durationKind == ZqChangeReservationParms::DURATION_ABSOLUTE) newDuration = request.durationValue;
  if (request.durationKind == ZqChangeReservationParms::DURATION_RELATIVE)
    newDuration = addSat(target->duration, request.durationValue);
  if (startChange) ++changes;
  if (durationChange) ++changes;
  expiration = request.expiration;
  // A sum that was cut off at INT64_MAX is at or above NO_OCCURRENCE and is refused here, and one
  // that fell too low is below 1. After this test the duration fits in an int.
  if (newStart < 1 || newDuration < 1 || newDuration > INT_MAX || expiration < 0 ||
      newStart >= RecurringSchedule::NO_OCCURRENCE || addSat(newStart, newDuration) >= RecurringSchedule::NO_OCCURRENCE) {
    dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: start_time = %lld, duration = %lld, expiration = %lld\n", P1,
             static_cast<long long>(newStart), static_cast<long long>(newDuration), static_cast<long long>(expiration));
    return RESERVATION_REQUEST_DATA_NOT_VALID;
  }
  if (single && expiration > 0) {
    dprintfx(D_ALWAYS, "%sCan not change recurring reservation's first occurrence's expiration.\n", P1);
    return RESERVATION_REQUEST_DATA_NOT_VALID;
  }
  if (single && request.bindingMethod > 0) {
    dprintfx(D_ALWAYS, "%sCan not change recurring reservation's first occurrence's binding method.\n", P1);
    return RESERVATION_REQUEST_DATA_NOT_VALID;
  }
  if (request.bindingMethod != 0 && request.bindingMethod != RESERVATION_FIRM && request.bindingMethod != RESERVATION_SOFT) {
    dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: binding method = %d\n", P1, request.bindingMethod);
    return RESERVATION_REQUEST_DATA_NOT_VALID;
  }
  if (request.bindingMethod != 0) ++changes;
  // For a series, a new recurrence or expiration also counts as a change of the time period,
  // because different occurrences then need machines.
  if (!recurringWhole)
    change_time_period = startChange || durationChange;
  else
    change_time_period = startChange || request.recurrence.length() > 0 || expiration != 0 || durationChange;
  change_machine_resources = change_time_period || kind != -1;
  // When times or machines are worked out anew, the configured set-up time of today applies.
  // Otherwise the reservation keeps the lead it was made with.
  setupUsed = change_machine_resources && q ? q->setup_time : target->setup_lead;
  dprintfx(kRes, "%schange_time_period=%d, change_machine_resources=%d, start_time = %lld, duration = %lld\n", P1,
           change_time_period, change_machine_resources, static_cast<long long>(newStart),
           static_cast<long long>(newDuration));
  const int64_t now = cmModel::now();
  // The configured minimum is in minutes and the times are in seconds: 5 becomes 300. Without
  // reservation queues it is 0.
  const int64_t advance = static_cast<int64_t>(q ? q->min_advance_minutes : 0) * 60;
  int rc = recurringWhole ? checkTimesRecurring(now, advance) : checkTimesOneTime(now, advance);
  if (rc != 0) return rc;
  // Runs after the time checks because checkResources may turn kind back to -1 and clear
  // change_machine_resources when the request adds zero nodes.
  if (kind > 0) {
    rc = checkResources();
    if (rc != 0) return rc;
  }
  // A request without changes is logged and still succeeds; it goes on through the later stages.
  if (changes == 0) dprintfx(D_ALWAYS, "%snumber_of_requested_changes == 0\n", P1);
  return 0;
}

int ChangeReservationInboundTransaction::checkTimesOneTime(int64_t now, int64_t advance) {
  // Set-up begins before the start by the lead: a start of 10000 with a lead of 600 gives 9400. It
  // is this earlier time, not the start, that must not lie in the past when the start is moved.
  setupBegin = startChange ? addSat(newStart, -setupUsed) : target->setupBeginTime();
  end = addSat(newStart, newDuration);
  if (startChange && setupBegin < now) {
    dprintfx(D_ALWAYS,
             "%sRESERVATION_TOO_CLOSE: New reservation start_time can't be in the past: current_time = %lld, begin_time = "
             "%lld\n",
             P1, static_cast<long long>(now), static_cast<long long>(setupBegin));
    return RESERVATION_TOO_CLOSE;
  }
  if (end < now) {
    dprintfx(D_ALWAYS, "%sRESERVATION_TOO_CLOSE: Reservation end_time can't be in the past: current_time = %lld, end_time = %lld\n",
             P1, static_cast<long long>(now), static_cast<long long>(end));
    return RESERVATION_TOO_CLOSE;
  }
  // The least advance is held against a start still to come: a reservation under way that
  // only lengthens or gains machines has no new start.
  const bool started = !startChange && newStart <= now;
  if (!admin && !started && newStart < addSat(now, advance) && change_machine_resources) {
    dprintfx(D_ALWAYS,
             "%sRESERVATION_TOO_CLOSE: RESERVATION_MIN_ADVANCE_TIME = %lld, RESERVATION_SETUP_TIME = %lld, current_time = "
             "%lld, start_time = %lld\n",
             P1, static_cast<long long>(advance), static_cast<long long>(setupUsed), static_cast<long long>(now),
             static_cast<long long>(newStart));
    return RESERVATION_TOO_CLOSE;
  }
  if (single) {
    // The changed occurrence may end exactly when the following one starts, but not later. The
    // time of the next index comes from the series' schedule, which this request leaves as it is.
    const int64_t following = found->schedule->timeAtIndex(target->occurrenceId + 1);
    if (end > following) {
      dprintfx(D_ALWAYS,
               "%sRESERVATION_OCCURRENCE_OVERLAP: The request duration let recurring reservation occurrence overlap with "
               "itself.\n",
               P1);
      return RESERVATION_OCCURRENCE_OVERLAP;
    }
  }
  return 0;
}

// Works out which occurrence the change holds from and when it starts, then checks the series from
// there. It overwrites newStart, which checkRequest had set from the series' record.
int ChangeReservationInboundTransaction::checkTimesRecurring(int64_t now, int64_t advance) {
  const char* overlap =
      "%sRESERVATION_OCCURRENCE_OVERLAP: The request duration let recurring reservation occurrence overlap with itself.\n";
  expirationGiven = expiration > 0;
  // Zero in the request means no new expiration. The old one is then used for the checks below,
  // while expirationGiven remembers that nothing is to be stored.
  if (expiration == 0) expiration = found->expiration;
  if (expirationGiven && expiration <= now) {
    dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: expiration = %lld, current_time = %lld\n", P1,
             static_cast<long long>(expiration), static_cast<long long>(now));
    return RESERVATION_REQUEST_DATA_NOT_VALID;
  }
  const Reservation* o = found->getFirstOccurrence();
  const int cur = o ? o->occurrenceId : 0;
  // A series without a current occurrence is treated like one whose occurrence still waits. With a
  // waiting occurrence 4 the change holds from index 4; if 4 is under way it holds from 5.
  const bool waiting = o == nullptr || o->state == RESERVATION_WAITING;
  int64_t next = found->schedule->timeAtIndex(cur + 1);
  newIndex = waiting ? cur : cur + 1;
  if (waiting) {
    newStart = o ? o->startTime : found->startTime;
    // The present occurrence, lengthened, may reach the next start but not pass it.
    if (durationChange && addSat(newStart, newDuration) > next) {
      dprintfx(D_ALWAYS, overlap, P1);
      return RESERVATION_OCCURRENCE_OVERLAP;
    }
  } else {
    newStart = next;
  }
  setupBegin = addSat(newStart, -setupUsed);
  // Changes are tried on a copy; the series keeps its own schedule until changeReservation.
  newSchedule = *found->schedule;
  if (request.recurrence.length() > 0) {
    RecurringSchedule s;
    // Refuses a recurrence that cannot be parsed and one that has no time left after now.
    if (s.setRecurrence(request.recurrence.data(), now) != 0 || s.nextOccurrence(now) >= RecurringSchedule::NO_OCCURRENCE) {
      dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: recurrence = %s\n", P1, request.recurrence.data());
      return RESERVATION_REQUEST_DATA_NOT_VALID;
    }
    next = s.nextOccurrence(now);
    newStart = next;
    setupBegin = addSat(next, -setupUsed);
    scheduleChanged = true;
    ++changes;
    // An occurrence under way finishes under the old times, so the new schedule's first set-up
    // must not begin before it ends. One that started at 1000 for 600 seconds ends at 1600; a
    // set-up from 1500 is refused.
    if (!waiting && o && setupBegin < o->startTime + o->duration) {
      dprintfx(D_ALWAYS,
               "%sRESERVATION_OCCURRENCE_OVERLAP: The request duration let recurring reservation occurrence overlap with "
               "pre-occurrence.\n",
               P1);
      return RESERVATION_OCCURRENCE_OVERLAP;
    }
    // Ties the first new time to newIndex, so the occurrence numbers go on from the current one.
    s.restartAt(next, newIndex);
    newSchedule = s;
  }
  if (expirationGiven) ++changes;
  end = addSat(newStart, newDuration);
  if (expirationGiven && expiration < newStart) {
    dprintfx(D_ALWAYS, "%sCan not modified in a way that would cause the reservation to immediately expire.\n", P1);
    return RESERVATION_REQUEST_DATA_NOT_VALID;
  }
  // A past set-up time matters when the schedule or the machines change. A new owner or user list
  // alone is accepted for a series whose set-up has begun.
  if (setupBegin < now && (scheduleChanged || change_machine_resources)) {
    dprintfx(D_ALWAYS,
             "%sRESERVATION_TOO_CLOSE: New reservation start_time can't be in the past: current_time = %lld, begin_time = "
             "%lld\n",
             P1, static_cast<long long>(now), static_cast<long long>(setupBegin));
    return RESERVATION_TOO_CLOSE;
  }
  if (!admin && newStart < addSat(now, advance) && change_machine_resources) {
    dprintfx(D_ALWAYS,
             "%sRESERVATION_TOO_CLOSE: RESERVATION_MIN_ADVANCE_TIME = %lld, RESERVATION_SETUP_TIME = %lld, current_time = "
             "%lld, start_time = %lld\n",
             P1, static_cast<long long>(advance), static_cast<long long>(setupUsed), static_cast<long long>(now),
             static_cast<long long>(newStart));
    return RESERVATION_TOO_CLOSE;
  }
  if (change_time_period) {
    // Looks for the occurrence after next; the 60 seconds step past next itself. With next at
    // 100000, the following one at 186400 and a set-up of 600, the room is 85800 seconds, and a
    // duration of 86000 is refused.
    const int64_t n = newSchedule.nextOccurrence(addSat(next, 60));
    // If the series expires before that following occurrence, there is nothing to overlap with. An
    // expiration of -1 is no expiration.
    const bool expiresFirst = expiration != -1 && expiration < n;
    if (!expiresFirst && n - next - setupUsed < newDuration) {
      dprintfx(D_ALWAYS, overlap, P1);
      return RESERVATION_OCCURRENCE_OVERLAP;
    }
  }
  return 0;
}

// Turns the requested kind into counts and host names without looking at which machines are free;
// that is left to selectMachines. newCount starts as the present number and stays so for added or
// deleted hosts, where toAdd and toDelete carry the difference.
int ChangeReservationInboundTransaction::checkResources() {
  ++changes;
  const Vector<string>& reserved = target->machines;
  const int current = reserved.size();
  newCount = current;
  switch (kind) {
    case P::RESERVATION_BY_NODE:
      newCount = request.nodeCount;
      if (newCount < 1) {
        dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: RESERVATION_BY_NODE: number_of_nodes = %d\n", P1, newCount);
        return RESERVATION_REQUEST_DATA_NOT_VALID;
      }
      break;
    case P::RESERVATION_ADD_NUM_NODE: {
      if (request.nodeCount == 0) {
        dprintfx(kRes, "%snumber of nodes to add/delete is 0. Reserved nodes will not be changed.\n", P1);
        // Adding zero nodes is turned into no resource change: the count raised on entry is taken
        // back, and the machine selection is skipped unless the times change.
        kind = -1;
        --changes;
        if (!change_time_period) change_machine_resources = 0;
        break;
      }
      // Summed in 64 bits so that a large count cannot wrap. With 4 reserved nodes, -3 leaves 1
      // and is accepted, while -4 leaves 0 and is refused.
      const int64_t wanted = static_cast<int64_t>(current) + request.nodeCount;
      if (wanted < 1) {
        dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: RESERVATION_ADD_NUM_NODE: number_of_nodes = %lld, number changed = %d\n",
                 P1, static_cast<long long>(wanted), request.nodeCount);
        return RESERVATION_REQUEST_DATA_NOT_VALID;
      }
      if (wanted > INT_MAX) return RESERVATION_REQUEST_DATA_NOT_VALID;
      newCount = static_cast<int>(wanted);
      // Negative when nodes are added, and read as a count where nodes are removed. The test for
      // wanted below 1 has already refused INT_MIN, so the negation cannot overflow.
      toDelete = -request.nodeCount;
      break;
    }
    case P::RESERVATION_BY_HOSTLIST:
    case P::RESERVATION_ADD_HOSTS:
    case P::RESERVATION_DEL_HOSTS: {
      const Vector<string>& in = request.hosts;
      if (in.size() == 0) {
        dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: node_list_input.size() = %d\n", P1, in.size());
        return RESERVATION_REQUEST_DATA_NOT_VALID;
      }
      hostList.clear();
      // At least one machine must remain, so naming as many hosts as are reserved is refused
      // before the names are compared.
      if (kind == P::RESERVATION_DEL_HOSTS && in.size() >= current) {
        dprintfx(D_ALWAYS,
                 "%sRESERVATION_REQUEST_DATA_NOT_VALID: node_list_input.size() = %d, number of nodes to be deleted is not "
                 "less than the total number of reserved nodes(%d)\n",
                 P1, in.size(), current);
        return RESERVATION_REQUEST_DATA_NOT_VALID;
      }
      if (kind == P::RESERVATION_ADD_HOSTS) {
        // The whole list is checked before hostList is filled: one host that is already reserved
        // refuses the request.
        for (int i = 0; i < in.size(); ++i)
          if (indexOf(reserved, in[i]) >= 0) {
            dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: Nodes to be added can't be a reserved node already.\n", P1);
            return RESERVATION_REQUEST_DATA_NOT_VALID;
          }
        for (int i = 0; i < in.size(); ++i) hostList.insert(in[i]);
        for (int i = 0; i < reserved.size(); ++i) hostList.insert(reserved[i]);
        toAdd = in.size();
      } else if (kind == P::RESERVATION_DEL_HOSTS) {
        // hostList starts as the reserved machines and loses the named ones: A, B, C without B
        // leaves A, C. A host named twice is missing on the second pass and so refuses the
        // request.
        for (int i = 0; i < reserved.size(); ++i) hostList.insert(reserved[i]);
        for (int i = 0; i < in.size(); ++i) {
          const int at = indexOf(hostList, in[i]);
          if (at < 0) {
            dprintfx(D_ALWAYS,
                     "%sRESERVATION_REQUEST_DATA_NOT_VALID: Node to be deleted(%s) must be a reserved node of reservation "
                     "%s already.\n",
                     P1, in[i].data(), found->id.data());
            return RESERVATION_REQUEST_DATA_NOT_VALID;
          }
          hostList.remove(at);
        }
        toDelete = in.size();
      } else {
        for (int i = 0; i < in.size(); ++i) {
          hostList.insert(in[i]);
          if (indexOf(reserved, in[i]) < 0) {
            dprintfx(kRes, "%sRESERVATION_BY_HOSTLIST: %s is not yet a reserved node of reservation %s.\n", P1, in[i].data(),
                     found->id.data());
            ++toAdd;
          }
        }
        // The reserved machines absent from the new list. With A, B, C reserved and B, D asked
        // for, toAdd is 1 and toDelete is 3 - 2 + 1 = 2, for A and C.
        toDelete = current - in.size() + toAdd;
      }
      dprintfx(kRes, "%sChange reservation %s: %d to be added; %d to be deleted; %d to be selected.\n", P1,
               found->id.data(), toAdd, toDelete, hostList.size());
      break;
    }
    case P::RESERVATION_BY_JOBSTEP: {
      const int rc = checkJobStep();
      if (rc != 0) return rc;
      break;
    }
    case P::RESERVATION_BY_GX_CNODE:
      if (request.gxCnodes < 1) {
        dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: RESERVATION_BY_GX_CNODE: number_of_gx_cnodes = %d\n", P1,
                 request.gxCnodes);
        return RESERVATION_REQUEST_DATA_NOT_VALID;
      }
      grallix = true;
      break;
    default:
      dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: resources kind = %d\n", P1, kind);
      return RESERVATION_REQUEST_DATA_NOT_VALID;
  }
  // Reached with grallix set either by the cnode kind or by a step of that type. Both tests below
  // refuse, so such a request does not get to the machine selection; they differ in the reason
  // given.
  if (grallix && !(cm::thecm && cm::thecm->cluster().grallix_enabled)) {
    dprintfx(D_ALWAYS, "%sGrallix is absent for a Grallix reservation request.\n", P1);
    return RESERVATION_NO_RESOURCES;
  }
  if (grallix) {
    // No reservation here holds a Grallix partition.
    dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: A non-GX reservation cannot be changed to reserve GX resources.\n",
             P1);
    return RESERVATION_REQUEST_DATA_NOT_VALID;
  }
  return 0;
}

int ChangeReservationInboundTransaction::checkJobStep() {
  static const char* const fn = "int ChangeReservationInboundTransaction::checkRequest()";
  if (request.jobStep.length() == 0) {
    dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: RESERVATION_BY_JOBSTEP: job_step.length() = %d\n", P1, 0);
    return RESERVATION_REQUEST_DATA_NOT_VALID;
  }
  string id = request.jobStep;
  // The lookup's reference is kept in job_step for the selection and binding stages and given back
  // by the destructor.
  job_step = cmModel::the().global_steppath.find(&id);
  if (job_step == nullptr) return RESERVATION_JOBSTEP_NOT_FOUND;
  Step::writeLock(job_step, fn, __LINE__);
  int rc = 0;
  // The requester's own step, unless an administrator asks.
  const bool owns = job_step->job ? strcmpx(job_step->job->credential().userName.data(), requester.data()) == 0
                                  : job_step->isOwner(requester.data()) != 0;
  if (!admin && !owns)
    rc = RESERVATION_NO_PERMISSION;
  else if (job_step->stepVars().flags & StepVars::COSCHEDULED)
    rc = RESERVATION_JOBSTEP_COSCHEDULED;
  else if (job_step->stepVars().flags & StepVars::SCALE_ACROSS)
    rc = RESERVATION_JOBSTEP_NOT_ALLOWED;
  else if (job_step->recurring && request.bindingMethod == RESERVATION_SOFT)
    rc = RESERVATION_RECURRING_SOFT_BIND;
  // Looked at while the step is still locked. The type alone does not refuse here; it sets
  // grallix, which checkResources judges after this returns.
  if (rc == 0 && job_step->jobType == Step::JOB_GRALLIX) {
    grallix = true;
    dprintfx(kRes, "%s%s is a grallix job step.\n", P1, job_step->id().data());
  }
  Step::unlock(job_step, fn, __LINE__);
  return rc;
}

int ChangeReservationInboundTransaction::checkLimits() {
  // Picks the records the reservation would have after the change: the new name's record if one
  // was given, else the one already attached, else a lookup by name. changeReservation uses the
  // same two records.
  user_rec = newOwner ? cmModel::the().do_get_user(request.newOwner.data())
                      : (found->owner_rec ? found->owner_rec : cmModel::the().do_get_user(found->owner.data()));
  group_rec = newGroup ? cmModel::the().do_get_group(request.newGroup.data())
                       : (found->group_rec ? found->group_rec : cmModel::the().do_get_group(found->group.data()));
  if (user_rec == nullptr || group_rec == nullptr) return RESERVATION_REQUEST_DATA_NOT_VALID;
  // Tested for a new owner, because otherwise this user's count does not rise. The limit includes
  // the new one: with a maximum of 3 and 3 already there, the change is refused. A negative
  // maximum skips the test.
  if (newOwner && user_rec->max_reservations >= 0 && user_rec->reservation_count >= user_rec->max_reservations) {
    dprintfx(D_ALWAYS, "%s: RESERVATION_USER_LIMIT_EXCEEDED: UserRec %s, max_reservations = %d, cur_total_reservations = %d\n",
             kLimits, user_rec->name, user_rec->max_reservations, user_rec->reservation_count);
    return RESERVATION_USER_LIMIT_EXCEEDED;
  }
  // Also tested when the owner alone changes, since the existing duration may be too long for the
  // new one. A duration equal to the limit is accepted.
  if ((newOwner || durationChange) && user_rec->max_reservation_duration >= 0 &&
      user_rec->max_reservation_duration < newDuration) {
    dprintfx(D_ALWAYS,
             "%s: RESERVATION_TOO_LONG: The requested duration (%lld seconds) exceeds the max_reservation_duration (%d "
             "seconds) allowed for user %s\n",
             kLimits, static_cast<long long>(newDuration), user_rec->max_reservation_duration, user_rec->name);
    return RESERVATION_TOO_LONG;
  }
  if (newGroup && group_rec->max_reservations >= 0 && group_rec->reservation_count >= group_rec->max_reservations) {
    dprintfx(D_ALWAYS, "%s: RESERVATION_GROUP_LIMIT_EXCEEDED: GroupRec %s, max_reservations = %d, cur_total_reservations = %d\n",
             kLimits, group_rec->name, group_rec->max_reservations, group_rec->reservation_count);
    return RESERVATION_GROUP_LIMIT_EXCEEDED;
  }
  if ((newGroup || durationChange) && group_rec->max_reservation_duration >= 0 &&
      group_rec->max_reservation_duration < newDuration) {
    dprintfx(D_ALWAYS,
             "%s: RESERVATION_TOO_LONG: The requested duration (%lld seconds) exceeds the max_reservation_duration (%d "
             "seconds) allowed for group %s\n",
             kLimits, static_cast<long long>(newDuration), group_rec->max_reservation_duration, group_rec->name);
    return RESERVATION_TOO_LONG;
  }
  // A negative maximum skipped the count tests above, but it does not grant the right to own a
  // reservation. At least one of the two records must have a maximum of 0 or more.
  if ((newOwner || newGroup) && user_rec->max_reservations < 0 && group_rec->max_reservations < 0) {
    dprintfx(D_ALWAYS,
             "%s: RESERVATION_NO_PERMISSION: The new user/group combination can not own a reservation: UserRec %s, "
             "max_reservations = %d; GroupRec %s, max_reservations = %d\n",
             kLimits, user_rec->name, user_rec->max_reservations, group_rec->name, group_rec->max_reservations);
    return RESERVATION_NO_PERMISSION;
  }
  if (recurringWhole && expiration > 0) {
    const int64_t u = user_rec->max_reservation_expiration, g = group_rec->max_reservation_expiration;
    // The stricter of the two limits, where a negative one does not take part: 2592000 for the
    // user and -1 for the group gives 2592000. If both are negative the result is negative and no
    // limit applies.
    int64_t limit = u < 0 ? g : g < 0 ? u : std::min(u, g);
    const int64_t first = found->schedule->firstStartTime();
    // Measured in seconds from the series' first start, not from now, so a long-running series has
    // already used part of its allowance.
    if (limit >= 0 && expiration - first > limit) {
      dprintfx(D_ALWAYS,
               "%s: RESERVATION_EXPIRE_TOO_LONG: The requested expiration exceeds the max_reservation_expiration (%lld "
               "days) allowed\n",
               kLimits, static_cast<long long>(limit / 86400));
      return RESERVATION_EXPIRE_TOO_LONG;
    }
  }
  return 0;
}

// Asks the window's record of running steps about steps bound to this reservation on one machine.
// The removal paths use it so that a machine is not taken from under such a step.
bool ChangeReservationInboundTransaction::runsBoundSteps(const ReservationWindow& w, const cmMachine* m) const {
  return w.running().runningBoundSteps(m, found->id);
}

// Fills selected, added, toRemove, namesToRemove and alternates for changeReservation, without
// touching the reservation's own machine list. Returns at once when neither the times nor the
// machines change.
int ChangeReservationInboundTransaction::selectMachines() {
  if (!change_machine_resources) {
    dprintfx(kRes,
             "%s: Machine resources are not requested to be changed for reservation %s: return code = %d(%s).\n", kSel,
             found->id.data(), 0, reservation_rc(0));
    return 0;
  }
  const int who = admin ? RES_PRIO_ADMIN_ONLY : RES_PRIO_FREE;
  // A one-time Grallix reservation holds a partition, not machines: a new window is checked
  // on that partition.
  if (found->getReservationGxPartition() && !found->isRecurring() && kind == -1 && change_time_period)
    return selectGrallixResources(who);
  const bool high = reservationQueues() && reservationQueues()->priority_high;
  const int64_t now = cmModel::now();
  if (!recurringWhole) {
    // A window that began already is judged from now on.
    ReservationWindow window(std::max(setupBegin, now), end, found, high);
    return selectOneTime(window, who);
  }
  // The usual machines serve the whole series: to its expiration, a year ahead without one.
  const int64_t last = expiration > 0 ? addSat(expiration, newDuration) : addSat(newStart, 31622400);
  ReservationWindow window(std::max(setupBegin, now), last, found, high);
  int rc = selectRecurring(window, who);
  // Machines free for the whole span are tried first. If there are none, occurrences are planned
  // separately. An explicit host list is excluded from that, because other machines would not be
  // what was asked for. Other refusals, such as a step that is not idle, stand.
  if (rc == RESERVATION_NO_RESOURCES && kind != P::RESERVATION_BY_HOSTLIST)
    rc = selectAltResourceForRecurringReservation(who);
  // Success with an empty choice is turned into a refusal, since the series would otherwise be
  // left without machines.
  if (rc == 0 && selected.empty()) return RESERVATION_NO_RESOURCES;
  return rc;
}

int ChangeReservationInboundTransaction::selectGrallixResources(int who) {
  Hard* hard = cm::thecm ? dynamic_cast<Hard*>(cm::thecm->scheduler) : nullptr;
  const int64_t begin = std::max(setupBegin, cmModel::now());
  // Set up or active, it holds its partition really: lifted while that very partition is
  // tested in the new window, where only the other reservations are placed.
  const bool held = found->gx_partition_held;
  if (held) gxReservedPartitionCounts(found, false);
  cmGxPartition* again = nullptr;
  {
    // The block limits the life of the selection space: it is gone before the partition is counted
    // as held again.
    ReservationSelectionSpace window(hard, begin, end, &found->id);
    again = selectGrallixResourcesForReservation(0, begin, end, found, who, hard);
  }
  // Restored whether or not the test succeeded; a refusal must leave the partition counted as it
  // was.
  if (held) gxReservedPartitionCounts(found, true);
  // The same components: the reservation keeps its record.
  if (again) again->rel_ref(nullptr);
  const int rc = again ? 0 : RESERVATION_NO_RESOURCES;
  dprintfx(D_ALWAYS, "RES: ChangeReservationCmd: selectGrallixResources: return code = %d(%s).\n", rc, reservation_rc(rc));
  return rc;
}

int ChangeReservationInboundTransaction::selectAltResourceForRecurringReservation(int who) {
  static const char* const fn = "int ChangeReservationInboundTransaction::selectAltResourceForRecurringReservation(RESPrio)";
  AlternateSearch a;
  a.schedule = &newSchedule;
  a.first = newStart;
  a.duration = newDuration;
  a.setup = setupUsed;
  a.expiration = expiration > 0 ? expiration : -1;
  a.existing = found;
  // The cancelled occurrences belong to the old schedule. After a change of schedule they would
  // strike out times they were not meant for, so they are not passed on.
  a.removed = scheduleChanged ? nullptr : &found->cancelledOccurrences;
  a.high = reservationQueues() && reservationQueues()->priority_high;
  a.who = who;
  a.trace = "ChangeReservationInboundTransaction";
  bool first = true;
  int hostRc = 0;
  // Called by the search with a window and choosing machines for it. The flag first is captured by
  // reference and cleared on the first call, so that one call can be treated differently when the
  // machines are not being changed.
  auto pick = [&](const ReservationWindow& w, MachineChoice& out) {
    const bool isFirst = first;
    first = false;
    ReservationCandidates c;
    switch (kind) {
      case -1:
        // The first occurrence keeps the series' machines; a later one takes as many.
        if (isFirst) return selectMachinesByHostList(found->machines, w, who, 0, hostRc, out) && !out.empty();
        c.gather(w, who);
        return selectMachinesByCount(c, found->machines.size(), out);
      case P::RESERVATION_BY_JOBSTEP: {
        Step::writeLock(job_step, fn, __LINE__);
        const bool ok = job_step->isIdleLike() && selectMachinesForJobStep(job_step, w, who, out);
        Step::unlock(job_step, fn, __LINE__);
        return ok;
      }
      case P::RESERVATION_DEL_HOSTS:
        c.gather(w, who);
        // Here newCount is still the reserved number: 5 reserved and 2 to delete asks for 3
        // machines, none of them a named one. They may differ from those the series has now.
        return selectByCountAndNames(c, newCount - toDelete, request.hosts, false, out);
      case P::RESERVATION_ADD_HOSTS:
        c.gather(w, who);
        // The named hosts are required for an occurrence and the rest filled up to the reserved
        // number plus the added ones: 4 reserved and 2 named gives 6.
        return selectByCountAndNames(c, toAdd + newCount, request.hosts, true, out);
      case P::RESERVATION_BY_NODE:
      case P::RESERVATION_ADD_NUM_NODE:
        c.gather(w, who);
        return selectMachinesByCount(c, newCount, out);
      default: return false;
    }
  };
  const int rc = searchAlternates(a, pick, selected, alternates);
  dprintfx(kRes, "%s: selectAltResourceForRecurringReservation for %s: return code = %d(%s), %d alternates.\n", kSel,
           found->id.data(), rc, reservation_rc(rc), static_cast<int>(alternates.size()));
  return rc;
}

int ChangeReservationInboundTransaction::selectOneTime(const ReservationWindow& window, int who) {
  static const char* const fn = "int ChangeReservationInboundTransaction::selectMachines()";
  const char* rid = found->id.data();
  int rc = 0;
  // Tests whether the present machines can be kept in the new window and leaves them in selected.
  // If the host list selection gives no reason of its own for a failure, lack of resources is
  // reported.
  auto check = [&]() {
    dprintfx(kRes, "%s: Check existing reserved nodes of reservation %s with time period change.\n", kSel, rid);
    if (!selectMachinesByHostList(target->machines, window, who, 0, rc, selected) || selected.empty())
      if (rc == 0) rc = RESERVATION_NO_RESOURCES;
    if (rc == 0)
      dprintfx(kRes, "%s: Okay to change time period of reservation %s: return code = %d(%s).\n", kSel, rid, rc,
               reservation_rc(rc));
    else
      dprintfx(D_ALWAYS, "%s: Unable to change time period of reservation %s: return code = %d(%s).\n", kSel, rid, rc,
               reservation_rc(rc));
    return rc;
  };
  const bool adding = kind == P::RESERVATION_ADD_HOSTS || (kind == P::RESERVATION_ADD_NUM_NODE && request.nodeCount > 0);
  if (kind == -1) return check();
  // When nodes are added and the times change too, the present machines go to selected and the new
  // ones to added. applyMachines later joins the two. With the times unchanged the present ones
  // need no test and selected stays empty.
  if (adding && change_time_period) {
    if (check() != 0) return rc;
    dprintfx(kRes, "%s: Change time period of reservation %s and adding new nodes: Existing nodes are still good.\n", kSel,
             rid);
  }
  switch (kind) {
    case P::RESERVATION_BY_NODE: {
      ReservationCandidates c;
      c.gather(window, who);
      dprintfx(kRes, "RES: ChangeReservationInboundTransaction::selectMachines: RESERVATION_BY_NODE: gatherMachinesAvailableForReservation returned %d nodes, %d requested.\n",
               static_cast<int>(c.size()), newCount);
      if (!selectMachinesByCount(c, newCount, selected)) rc = RESERVATION_NO_RESOURCES;
      dprintfx(kRes, "%s: Select %d new reserved nodes for reservation %s: return code = %d(%s).\n", kSel, newCount, rid, rc,
               reservation_rc(rc));
      break;
    }
    case P::RESERVATION_ADD_NUM_NODE:
      if (request.nodeCount > 0) {
        // Machines the reservation does not hold: its own holds count against them here.
        ReservationWindow others(window.begin(), window.end(), nullptr, reservationQueues()->priority_high);
        ReservationCandidates c;
        c.gather(others, who);
        dprintfx(kRes, "RES: ChangeReservationInboundTransaction::selectMachines: RESERVATION_ADD_NUM_NODE: gatherMachinesAvailableForReservation returned %d nodes, %d requested.\n",
                 static_cast<int>(c.size()), request.nodeCount);
        // The reserved names are excluded here as well, so that a machine which is already held is
        // not counted as a new one.
        if (!selectByCountAndNames(c, request.nodeCount, target->machines, false, added)) {
          rc = RESERVATION_NO_RESOURCES;
          dprintfx(D_ALWAYS, "%s: Failed to select %d new reserved nodes to add to reservation %s: return code = %d(%s).\n",
                   kSel, request.nodeCount, rid, rc, reservation_rc(rc));
        }
      } else {
        int remaining = toDelete;
        dprintfx(kRes, "%s: RESERVATION_ADD_NUM_NODE: Delete %d nodes from reserved nodes of reservation %s\n", kSel, toDelete,
                 rid);
        if (!change_time_period) {
          dprintfx(kRes, "%s: RESERVATION_ADD_NUM_NODE: There are %d reserved nodes in reservation %s, %d need to be deleted.\n",
                   kSel, target->machines.size(), rid, toDelete);
          // Taken from the end of the list, passing over machines that run bound steps. With A to
          // E reserved, 2 to delete and a bound step on E, the choice falls on D and C. Nothing is
          // removed yet.
          for (int i = target->machines.size() - 1; i >= 0 && remaining > 0; --i) {
            cmMachine* m = machineNamed(target->machines[i]);
            // A reserved name without a machine object has no running steps to ask about. It
            // counts as deletable and is remembered by name, because there is no pointer for
            // toRemove.
            if (m == nullptr) {
              namesToRemove.push_back(target->machines[i].data());
              --remaining;
              dprintfx(kRes, "%s: RESERVATION_ADD_NUM_NODE: No cmMachine object: \"%s\" can be deleted, %d remain to be deleted.\n",
                       kSel, target->machines[i].data(), remaining);
            } else if (!runsBoundSteps(window, m)) {
              m->get_ref("ChangeReservationInboundTransaction");
              toRemove.push_back(m);
              --remaining;
              dprintfx(kRes, "%s: RESERVATION_ADD_NUM_NODE: No bound steps running: %s can be deleted, %d remain to be deleted.\n",
                       kSel, m->name().data(), remaining);
            }
          }
        } else {
          // The new window may already cost some of the present machines. Passing toDelete lets
          // that many drop out, since they were to go anyway.
          if (!selectMachinesByHostList(target->machines, window, who, toDelete, rc, selected) || selected.empty()) {
            if (rc == 0) rc = RESERVATION_NO_RESOURCES;
            dprintfx(D_ALWAYS,
                     "%s: RESERVATION_ADD_NUM_NODE: Not enough existing nodes of reservation %s are available during the "
                     "requested time period: return code = %d(%s).\n",
                     kSel, rid, rc, reservation_rc(rc));
            return rc;
          }
          // Enough remain: a host that could not be kept on the way is no refusal.
          rc = 0;
          std::vector<cmMachine*> keep(selected.machines());
          // What is still to be removed after the unavailable machines fell away. With 6 reserved,
          // 2 to delete and 5 available, newCount is 4 and one more has to go.
          remaining = static_cast<int>(keep.size()) - newCount;
          dprintfx(kRes, "%s: RESERVATION_ADD_NUM_NODE: %d reserved nodes of reservation %s are still available, %d remain to be deleted.\n",
                   kSel, static_cast<int>(keep.size()), rid, remaining);
          // Walking backwards keeps the remaining indexes valid when an entry is erased. The
          // machine at the front is not considered.
          for (int i = static_cast<int>(keep.size()) - 1; i >= 1 && remaining > 0; --i) {
            if (runsBoundSteps(window, keep[static_cast<size_t>(i)])) continue;
            dprintfx(kRes, "%s: RESERVATION_ADD_NUM_NODE: No bound steps running: %s can be deleted, %d remain to be deleted.\n",
                     kSel, keep[static_cast<size_t>(i)]->name().data(), remaining - 1);
            keep.erase(keep.begin() + i);
            --remaining;
          }
          selected.clear();
          for (cmMachine* m : keep) selected.add(m);
        }
        if (remaining <= 0) {
          dprintfx(kRes, "%s: RESERVATION_ADD_NUM_NODE: Ok to delete %d reserved nodes from reservation %s: return code = %d(%s).\n",
                   kSel, toDelete, rid, rc, reservation_rc(rc));
        } else {
          // Too few machines are free of bound steps. The request is refused whole and not carried
          // out in part.
          rc = RESERVATION_NO_PERMISSION;
          dprintfx(D_ALWAYS,
                   "%s: RESERVATION_ADD_NUM_NODE: Delete %d nodes from reserved nodes for reservation %s: Can't find enough "
                   "nodes with no bound steps running: return code = %d(%s).\n",
                   kSel, toDelete, rid, rc, reservation_rc(rc));
        }
      }
      break;
    case P::RESERVATION_BY_HOSTLIST:
      if (!selectMachinesByHostList(hostList, window, who, 0, rc, selected) || selected.empty())
        if (rc == 0) rc = RESERVATION_NO_RESOURCES;
      dprintfx(kRes, "%s: Select %d specified hosts as reserved nodes for reservation %s: return code = %d(%s).\n", kSel,
               request.hosts.size(), rid, rc, reservation_rc(rc));
      break;
    case P::RESERVATION_ADD_HOSTS: {
      // Built without the reservation, so its own holds block machines as those of another
      // reservation would.
      ReservationWindow others(window.begin(), window.end(), nullptr, reservationQueues()->priority_high);
      if (!selectMachinesByHostList(request.hosts, others, who, 0, rc, added) || added.empty())
        if (rc == 0) rc = RESERVATION_NO_RESOURCES;
      dprintfx(kRes, "%s: Add %d specified hosts as reserved nodes for reservation %s: return code = %d(%s).\n", kSel,
               request.hosts.size(), rid, rc, reservation_rc(rc));
      break;
    }
    case P::RESERVATION_DEL_HOSTS: {
      const int n = request.hosts.size();
      if (change_time_period) {
        if (!selectMachinesByHostList(hostList, window, who, 0, rc, selected) || selected.empty())
          if (rc == 0) rc = RESERVATION_NO_RESOURCES;
        dprintfx(kRes,
                 "%s: Delete %d specified hosts from reserved nodes for reservation %s: Check remaining nodes with new time "
                 "period: return code = %d(%s).\n",
                 kSel, n, rid, rc, reservation_rc(rc));
        if (rc != 0) return rc;
      }
      // Also runs when the times changed, although selected then replaces the list and toRemove is
      // not applied: a bound step on a named host must refuse the request in both cases.
      for (int i = 0; i < n; ++i) {
        cmMachine* m = machineNamed(request.hosts[i]);
        if (m == nullptr) {
          namesToRemove.push_back(request.hosts[i].data());
          dprintfx(kRes, "%s: Delete %d specified hosts from reserved nodes for reservation %s: %s has no cmMachine object in the CM.\n",
                   kSel, n, rid, request.hosts[i].data());
        } else if (runsBoundSteps(window, m)) {
          rc = RESERVATION_NO_PERMISSION;
          dprintfx(D_ALWAYS,
                   "%s: Delete %d specified hosts from reserved nodes for reservation %s: %s is running bound steps: return "
                   "code = %d(%s).\n",
                   kSel, n, rid, m->name().data(), rc, reservation_rc(rc));
          return rc;
        } else {
          // The reference keeps the machine until the destructor, including when a later host in
          // this loop refuses the request.
          m->get_ref("ChangeReservationInboundTransaction");
          toRemove.push_back(m);
        }
      }
      dprintfx(kRes, "%s: Delete %d specified hosts from reserved nodes for reservation %s: return code = %d(%s).\n", kSel, n,
               rid, rc, reservation_rc(rc));
      break;
    }
    case P::RESERVATION_BY_JOBSTEP:
      // The step's lock is held across both the idle test and the selection, so the step cannot
      // start or change its needs between the two.
      Step::writeLock(job_step, fn, __LINE__);
      if (!job_step->isIdleLike())
        rc = RESERVATION_JOBSTEP_NOT_IDLE;
      else if (!selectMachinesForJobStep(job_step, window, who, selected))
        rc = RESERVATION_NO_RESOURCES;
      Step::unlock(job_step, fn, __LINE__);
      dprintfx(kRes, "%s: Use step %s to select new reserved nodes for reservation %s: return code = %d(%s).\n", kSel,
               request.jobStep.data(), rid, rc, reservation_rc(rc));
      break;
    default: break;
  }
  return rc;
}

// Looks for one set of machines that serves the series over the whole window. A choice that fails
// leaves selected empty, and the closing test turns that into lack of resources, the code on which
// selectMachines goes on to the alternate search.
int ChangeReservationInboundTransaction::selectRecurring(const ReservationWindow& window, int who) {
  static const char* const fn = "int ChangeReservationInboundTransaction::selectMachines()";
  const char* rid = found->id.data();
  int rc = 0;
  ReservationCandidates c;
  switch (kind) {
    case -1:
      if (!selectMachinesByHostList(found->machines, window, who, 0, rc, selected) || selected.empty())
        if (rc == 0) rc = RESERVATION_NO_RESOURCES;
      if (rc == 0)
        dprintfx(kRes, "%s: Okay to change time period of reservation %s: return code = %d(%s).\n", kSel, rid, rc,
                 reservation_rc(rc));
      else
        dprintfx(D_ALWAYS, "%s: Unable to change time period of reservation %s: return code = %d(%s).\n", kSel, rid, rc,
                 reservation_rc(rc));
      break;
    case P::RESERVATION_BY_JOBSTEP:
      Step::writeLock(job_step, fn, __LINE__);
      if (!job_step->isIdleLike())
        rc = RESERVATION_JOBSTEP_NOT_IDLE;
      else
        selectMachinesForJobStep(job_step, window, who, selected);
      Step::unlock(job_step, fn, __LINE__);
      break;
    case P::RESERVATION_BY_HOSTLIST:
      if (!selectMachinesByHostList(hostList, window, who, 0, rc, selected)) selected.clear();
      if (selected.empty()) rc = RESERVATION_NO_RESOURCES;
      break;
    case P::RESERVATION_DEL_HOSTS:
      // Unlike the one-time variant, the series does not trim its present list. It chooses afresh
      // from the candidates, reduced by the number of named hosts and without them.
      c.gather(window, who);
      selectByCountAndNames(c, newCount - toDelete, request.hosts, false, selected);
      break;
    case P::RESERVATION_ADD_HOSTS:
      c.gather(window, who);
      selectByCountAndNames(c, toAdd + newCount, request.hosts, true, selected);
      break;
    case P::RESERVATION_BY_NODE:
    case P::RESERVATION_ADD_NUM_NODE:
      c.gather(window, who);
      selectMachinesByCount(c, newCount, selected);
      break;
    default: break;
  }
  if (rc == 0 && selected.empty()) rc = RESERVATION_NO_RESOURCES;
  dprintfx(kRes, "%s: Select new reserved nodes for the series %s: return code = %d(%s).\n", kSel, rid, rc,
           reservation_rc(rc));
  return rc;
}

// Brings the target's machine list to the result of selectMachines, in one of three ways: adding,
// removing or replacing. With kind -1 none applies and the list stays as it is.
void ChangeReservationInboundTransaction::applyMachines() {
  cmReservation* t = target;
  // A reservation in set-up or under way holds its machines: those it gains are held, those
  // it gives up freed.
  const bool holding = t->state == RESERVATION_SETUP || t->state == RESERVATION_ACTIVE;
  // The old machines are referenced until the hold has been redone, because the steps between may
  // drop the reservation's own link to them.
  std::vector<cmMachine*> before = t->knownMachines();
  for (cmMachine* m : before) m->get_ref("ChangeReservationInboundTransaction");
  const bool adding = kind == P::RESERVATION_ADD_HOSTS || (kind == P::RESERVATION_ADD_NUM_NODE && request.nodeCount > 0);
  const bool removing = kind == P::RESERVATION_DEL_HOSTS || (kind == P::RESERVATION_ADD_NUM_NODE && request.nodeCount < 0);
  if (adding) {
    // selected holds the present machines if the times changed too. After a moved start they were
    // taken off the list earlier and come back here; otherwise selected is empty and just the new
    // ones are added.
    t->addMachines(selected.machines());
    t->addMachines(added.machines());
  } else if (!change_time_period && removing) {
    t->removeMachines(toRemove);
    // Names without a machine object cannot go through removeMachines, so they are cut from the
    // name list directly under the write lock. The position is looked up again for each name,
    // since a removal shifts the later ones.
    t->writeLock("ChangeReservationInboundTransaction::changeReservation");
    for (const std::string& n : namesToRemove) {
      const int at = indexOf(t->machines, string(n.c_str()));
      if (at >= 0) t->machines.remove(at);
    }
    t->unlock("ChangeReservationInboundTransaction::changeReservation");
  } else if (kind > 0) {
    t->replaceMachines(selected.machines());
  }
  // Held again, the hold takes up the machines as they are now: those it gave up are freed
  // unless another reservation holds them too.
  if (holding) ReservationQueues::change_reserved_machine_status(t, 1);
  for (cmMachine* m : before) m->rel_ref("ChangeReservationInboundTransaction");
}

int ChangeReservationInboundTransaction::changeReservation() {
  static const char* const fn = "int ChangeReservationInboundTransaction::changeReservation()";
  ReservationQueues& q = *reservationQueues();
  cmReservation* t = target;
  // Kept because the start may be overwritten below, while the alternate recorded on the series is
  // still filed under the old time.
  const int64_t oldStart = t->startTime;
  // An empty string stands for the name that does not change, while both records are passed.
  if (newOwner || newGroup)
    found->changeReservationOwnerGroup(newOwner ? request.newOwner : string(), user_rec, newGroup ? request.newGroup : string(),
                                       group_rec);
  if (!recurringWhole && (startChange || durationChange)) {
    // Re-filed in every queue and path ordered by its times, so that each finds it again.
    const int inSetup = q.setup_queue.dequeueRes(t);
    const int inStart = q.start_queue.dequeueRes(t);
    const int inEnd = q.end_queue.dequeueRes(t);
    const int inActive = q.active_reservation_path.dequeue(t);
    if (startChange) {
      // New machines come with the resources change below; kept ones stay, and each machine
      // puts the reservation back in its place on its list.
      if (kind != -1) {
        t->removeAllMachines();
        t->removeReservedNodes();
      }
      t->setup_lead = setupUsed;
      t->setReservationStartTime(newStart, single ? 0 : 1);
      if (kind == -1 && !t->isOccurrence)
        for (cmMachine* m : t->knownMachines()) m->requeueReservation(t);
    }
    if (durationChange) {
      t->writeLock(fn);
      t->duration = newDuration;
      t->unlock(fn);
    }
    if (inSetup) q.setup_queue.enqueueRes(t);
    if (inStart) q.start_queue.enqueueRes(t);
    if (inEnd) q.end_queue.enqueueRes(t);
    if (inActive) q.active_reservation_path.enqueue(t, nullptr);
  }
  if (request.userListKind > 0) found->changeUsers(request.userListKind, request.users);
  if (request.groupListKind > 0) found->changeGroups(request.groupListKind, request.groups);
  // Applies the two mode switches, leaving one alone when its value is -1. The log flag controls
  // the trace lines.
  auto modes = [&](cmReservation* r, bool log) {
    if (request.shared == 0) {
      if (log) dprintfx(kRes, "RES:ChangeReservationInboundTransaction::checkRequest: Turn off shared mode of reservation %s.\n", r->id.data());
      r->setModeShared(false);
    } else if (request.shared > 0) {
      if (log) dprintfx(kRes, "RES:ChangeReservationInboundTransaction::checkRequest: Turn on shared mode of reservation %s.\n", r->id.data());
      r->setModeShared(true);
    }
    if (request.removeOnIdle == 0) {
      if (log) dprintfx(kRes, "RES:ChangeReservationInboundTransaction::checkRequest: Turn off remove on idle mode of reservation %s.\n", r->id.data());
      r->setModeRemoveOnIdle(false);
    } else if (request.removeOnIdle > 0) {
      if (log) dprintfx(kRes, "RES:ChangeReservationInboundTransaction::checkRequest: Turn on remove on idle mode of reservation %s.\n", r->id.data());
      r->setModeRemoveOnIdle(true);
    }
  };
  modes(t, true);
  if (!single && request.bindingMethod > 0) {
    // A reservation without the firm bit counts as soft. Both bits are cleared before the new one
    // is set, so they do not end up set together and the other mode bits survive.
    const int current = (t->mode & RESERVATION_FIRM) ? RESERVATION_FIRM : RESERVATION_SOFT;
    if (request.bindingMethod != current) {
      t->writeLock(fn);
      t->mode = (t->mode & ~(RESERVATION_FIRM | RESERVATION_SOFT)) | request.bindingMethod;
      t->unlock(fn);
    }
  }
  if (!recurringWhole) {
    applyMachines();
    if (single && change_machine_resources) {
      // The occurrence's own machines are recorded on the series under its start, so that
      // the occurrence is made with them again (after a series change or a restart).
      found->removeAlternate(oldStart);
      if (t->state == RESERVATION_WAITING && t->setupBeginTime() > cmModel::now())
        found->addAlternate(t->startTime, t->machines);
    }
  } else {
    // The schedule is replaced first, because the lookup of the occurrence's time further down
    // reads it from the series.
    if (scheduleChanged) {
      found->setRecurrence(request.recurrence.data(), newSchedule.firstStartTime());
      found->writeLock(fn);
      found->startTime = newStart;
      found->unlock(fn);
    }
    if (expirationGiven) {
      found->writeLock(fn);
      found->expiration = expiration;
      found->unlock(fn);
    }
    if (durationChange) {
      found->writeLock(fn);
      found->duration = newDuration;
      found->unlock(fn);
    }
    // A kind -1 whose machines the alternate search chose keeps the series' own (the first
    // occurrence was checked for them).
    if (!selected.empty() && kind > 0) found->replaceMachines(selected.machines());
    // New times or machines for the series: its alternates are those found for them.
    if (change_machine_resources) {
      // The old alternates were planned for the former times and machines, so they are dropped
      // even when the search found no new ones. A change of owner or users alone leaves them in
      // place.
      found->clearAlternates();
      for (const ReservationAlternate& alt : alternates) found->addAlternate(alt.start, alt.hosts);
    }
    // A waiting current occurrence is made again from the changed series; one under way
    // keeps what it has, and the change holds from the next.
    auto* o = static_cast<cmReservation*>(found->getFirstOccurrence());
    if (o && o->state == RESERVATION_WAITING) {
      // Holds the old occurrence through its removal from the queue, as its number is still read
      // afterwards. The new occurrence takes that number, or newIndex after a change of schedule,
      // and is queued for set-up in its place.
      o->get_ref(fn);
      q.setup_queue.dequeueRes(o);
      const int index = scheduleChanged ? newIndex : o->occurrenceId;
      const int64_t at = found->schedule->timeAtIndex(index);
      o->rel_ref(fn);
      cmReservation* fresh = ReservationQueues::makeOccurrence(found, index, at);
      q.setup_queue.enqueueRes(fresh);
    }
  }
  cmReservation* whole = found;
  dprintfx(kRes, "RES: reservation %s last modified by %s.\n", whole->id.data(), requester.data());
  // The occurrence changed (alone or with its series) shows who changed it, as the series does.
  std::vector<cmReservation*> modified{whole};
  if (t != whole) modified.push_back(t);
  // Read again from the series, because the block above may have replaced the occurrence. An
  // occurrence changed on its own is already in the list through target.
  auto* current = static_cast<cmReservation*>(whole->getFirstOccurrence());
  if (recurringWhole && current && current != t) modified.push_back(current);
  for (cmReservation* changed : modified) {
    changed->reservationLastModifiedBy(requester);
    changed->writeLock(fn);
    changed->modificationTime = cmModel::now();
    changed->unlock(fn);
  }
  whole->incrementReservationUpdateCount();
  // The next cycle plans each occurrence by the alternates the series records now.
  if (whole->isRecurring()) Hard::renew_alternate_allocations(whole);
  // Asks the scheduler for a new cycle, since machines or times may have become free or been
  // taken.
  cm::thecm->cycle_requested = 1;
  // Done last, when the reservation has its new machines, so the step is bound to the finished
  // state.
  if (kind == P::RESERVATION_BY_JOBSTEP && job_step) bindReservationSteps(job_step, whole, "ChangeReservationCmd");
  if (dprintf_flag_is_set(kRes)) {
    string text;
    dprintfx(kRes, "%s\n", whole->to_string(text).data());
  }
  return 0;
}
