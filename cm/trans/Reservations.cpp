/*
 * Creates advance reservations, answers queries about them and exchanges reservation lists with a
 * schedd. A make request passes through sender check, validation, limits, machine selection and
 * creation, each leaving in the transaction what the next one needs: the step, the owner records,
 * the chosen machines or partition. Those stages after the sender check run under the server path,
 * queue and preempt collection locks, and the answer is written once these are released. Creation
 * also binds the requesting job steps to the new reservation. The query handler takes references
 * to the reservations, filters them, encodes the matches apart and then writes them; the sync
 * handler reports success once the schedd has acknowledged.
 */
#include "cm/trans/Reservations.h"

#include <algorithm>
#include <climits>
#include <ctime>
#include <unordered_set>

#include "cm/daemon/cm.h"
#include "cm/grallix/cmGxPartition.h"
#include "cm/grallix/cmGxStart.h"
#include "cm/machine/cmMachine.h"
#include "cm/model/GroupRec.h"
#include "cm/model/UserRec.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/queues/StepQueues.h"
#include "cm/reservation/ReservationBinding.h"
#include "cm/reservation/ReservationQueues.h"
#include "cm/reservation/ReservationSync.h"
#include "cm/reservation/cmReservation.h"
#include "cm/sched/Accumulator.h"
#include "cm/sched/JobStartPreemptCollection.h"
#include "cm/sched/Machine_Allocation.h"
#include "cm/sched/ReservationSelectionSpace.h"
#include "cm/sched/Scheduler.h"
#include "cm/trans/PreemptBind.h"
#include "lib/model/Job.h"
#include "lib/model/QueryParms.h"
#include "lib/model/Reservation.h"
#include "lib/model/StepVars.h"
#include "lib/model/ZqCluster.h"
#include "zqapi/config/Settings.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/identity/SenderClass.h"
#include "zqapi/log/Debug.h"
#include "zqapi/util/RecurringSchedule.h"
#include "zqapi/util/ReservationId.h"

namespace {

constexpr uint64_t kRes = D_RES_TRACE;
// checkJobStep logs with this prefix too, as it runs as a part of checkRequest.
const char* const kMake = "RES: MakeReservationInboundTransaction::checkRequest";
const char* const kLimits = "RES: MakeReservationInboundTransaction::checkLimits";

// Adds without wrapping. The room left is tested before the sum is formed, because signed overflow
// is undefined in C++ and could not be detected afterwards. With a = INT64_MAX - 10 and b = 20, a
// is greater than INT64_MAX - 20, so the result is INT64_MAX.
int64_t addSat(int64_t a, int64_t b) {
  if (b > 0 && a > INT64_MAX - b) return INT64_MAX;
  if (b < 0 && a < INT64_MIN - b) return INT64_MIN;
  return a + b;
}

// Also false while there is no cm object yet, so callers need no null test of their own.
bool grallixEnabled() { return cm::thecm && cm::thecm->cluster().grallix_enabled != 0; }

}  // namespace

const char* reservationSchedulerName(int t) {
  static const char* const names[] = {"ZQ_DEFAULT", "BACKFILL", "API", "GANG"};
  // The range test comes before the index, so a type outside 0 to 3 gives a printable name instead
  // of a read past the table: 3 gives GANG, 4 and -1 give UNKNOWN.
  return t >= 0 && t <= 3 ? names[t] : "UNKNOWN";
}

// Every list within bounds, every name within its length, no host named twice.
bool reservationListBounded(const Vector<string>& list, const char* what, bool unique, const char* prefix) {
  if (list.size() > MakeReservationInboundTransaction::MAX_LIST) {
    dprintfx(D_ALWAYS, "%s: RESERVATION_REQUEST_DATA_NOT_VALID: %d names in the %s list (at most %d).\n", prefix,
             list.size(), what, static_cast<int>(MakeReservationInboundTransaction::MAX_LIST));
    return false;
  }
  // Holds the names in lower case and is filled only when the list has to be free of duplicates.
  std::unordered_set<std::string> seen;
  for (int i = 0; i < list.size(); ++i) {
    if (list[i].length() > MakeReservationInboundTransaction::MAX_NAME) {
      dprintfx(D_ALWAYS, "%s: RESERVATION_REQUEST_DATA_NOT_VALID: a name of the %s list is %d bytes long.\n", prefix,
               what, list[i].length());
      return false;
    }
    // The length test above has already run for this name, so lists that may repeat names still
    // have their lengths checked.
    if (!unique) continue;
    std::string k = list[i].data();
    // Names differing only in case count as the same one: "NodeA" followed by "nodea" is refused.
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char can hold for bytes above 127.
    for (char& c : k) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (!seen.insert(k).second) {
      dprintfx(D_ALWAYS, "%s: RESERVATION_REQUEST_DATA_NOT_VALID: %s is named twice in the %s list.\n", prefix,
               list[i].data(), what);
      return false;
    }
  }
  return true;
}

// Membership is looked up afresh for each call; a user for whom no groups are returned belongs to
// none, so the answer is false.
bool reservationUserInGroup(const string& user, const string& group) {
  Vector<string> groups = Reservation::groupsOfUser(user.data());
  for (int i = 0; i < groups.size(); ++i)
    if (strcmpx(groups[i].data(), group.data()) == 0) return true;
  return false;
}

// Runs the scheduler's own placement on a restricted machine list and copies the machines it
// picked into out. Callers here hold the step's write lock across the call. False means no
// placement, and out is then empty.
bool selectMachinesForJobStep(cmStep* step, const ReservationWindow& window, int who, MachineChoice& out) {
  // The machines on which the scheduler would place the step, walking only the window's
  // candidates, best first.
  out.clear();
  ReservationCandidates c;
  c.gather(window, who);
  dprintfx(kRes, "RES: selectMachinesForReservation: gatherMachinesAvailableForReservation returned %d\n",
           static_cast<int>(c.size()));
  // Only a Hard scheduler can do this placement; with another kind the cast gives null and the
  // step gets no machines.
  auto* hard = cm::thecm ? dynamic_cast<Hard*>(cm::thecm->scheduler) : nullptr;
  if (hard == nullptr || c.size() == 0) return false;
  std::vector<cmMachine*> order;
  // The candidates' order is kept, since it carries their ranking into the scheduler.
  for (const ReservationCandidate& each : c.list()) order.push_back(each.machine);
  hard->create_vector_map(step);
  // The scheduler is lent the address of a local vector for the length of this one search. It has
  // to be taken back before the first return below, or later searches would follow a pointer to a
  // destroyed vector.
  hard->reservation_machines = &order;
  Accumulator* acc = hard->schedule_step(step, 1);
  hard->reservation_machines = nullptr;
  if (acc == nullptr) return false;
  // The step's own placement (a coscheduled group's others follow in the chain).
  for (int n = 0; n < acc->entries; ++n) {
    UiLink<Machine_Allocation>* at = nullptr;
    // The cursor starts at null for each run list and is moved on by next(). A machine can appear
    // in several allocations, for instance for two tasks of the step, and the find keeps it from
    // being added twice.
    for (Machine_Allocation* a = acc->runlist[static_cast<size_t>(n)].next(at); a; a = acc->runlist[static_cast<size_t>(n)].next(at))
      if (std::find(out.machines().begin(), out.machines().end(), a->machine) == out.machines().end()) out.add(a->machine);
  }
  // The placement belongs to this function once schedule_step returns it. The machine pointers
  // have been copied to out by now, so the allocations can go.
  delete acc;
  if (out.empty()) return false;
  for (cmMachine* m : out.machines())
    dprintfx(kRes, "RES: selectMachinesForReservation: %s has been selected to run step %s.\n", m->name().data(),
             step->id().data());
  return true;
}

// Gives back the references held for the life of the transaction. Each pointer stays null until
// its stage has succeeded, so a request refused at an early stage releases just what it took.
MakeReservationInboundTransaction::~MakeReservationInboundTransaction() {
  if (job_step) job_step->rel_ref("MakeReservationInboundTransaction");
  if (made) made->rel_ref("MakeReservationInboundTransaction");
  if (gx_selected) gx_selected->rel_ref(nullptr);
}

// The machines are needed from the start of set-up, not from the start of the reservation: a start
// of 10000 with a set-up time of 300 gives 9700. Without reservation queues the set-up time counts
// as 0.
int64_t MakeReservationInboundTransaction::begin() const {
  const ReservationQueues* q = reservationQueues();
  return addSat(request.startTime, -(q ? q->setup_time : 0));
}

// Like begin(), this follows request.startTime, which do_command may replace by the first
// occurrence of a recurrence, so neither value should be kept from before that step.
int64_t MakeReservationInboundTransaction::end() const { return addSat(request.startTime, request.duration); }

void MakeReservationInboundTransaction::do_command() {
  static const char* const fn = "virtual void MakeReservationInboundTransaction::do_command()";
  JobStartPreemptCollection* collection = JobStartPreemptCollection::instance();
  dprintfx(D_ALWAYS, "RES: Got MakeReservationCmd from Schedd\n");
  dprintfx(D_ENTRY, "@@@ MakeReservation\n");
  // The request is read whole first, so that no answer leaves an unread record behind.
  const int decoded = decode_request(request);
  // The scheduler is tested ahead of the decode result, so a request that is both unreadable and
  // sent to the wrong scheduler is answered with the scheduler's code.
  const int sched = cmModel::the().scheduler_type;
  if (sched != ZqCluster::SCHED_BACKFILL) {
    dprintfx(D_ALWAYS, "RES: MakeReservationCmd: %s: Advance Reservation does not support the %s scheduler.\n",
             reservation_rc(RESERVATION_SCHEDULER_NOT_SUPPORTED), reservationSchedulerName(sched));
    reply(RESERVATION_SCHEDULER_NOT_SUPPORTED);
    return;
  }
  if (!decoded) {
    dprintfx(D_ALWAYS, "RES: MakeReservationInboundTransaction::receiveRequestfromSchedd: Cannot receive reservation request.\n");
    dprintfx(D_ALWAYS, "RES: MakeReservationCmd: receiveRequestfromSchedd failed.\n");
    reply(RESERVATION_REQUEST_NOT_RECEIVED);
    return;
  }
  if (request.recurrence.length() > 0) {
    // The first start of the schedule replaces the start asked for.
    RecurringSchedule s;
    // Without a usable start the schedule is searched from the present time. If it cannot be read
    // or has no occurrence, startTime stays as it came and checkRequest refuses the request when
    // it parses the recurrence again.
    const int64_t from = request.startTime > 0 ? request.startTime : cmModel::now();
    if (s.setRecurrence(request.recurrence.data(), from) == 0 && s.firstStartTime() != RecurringSchedule::NO_OCCURRENCE)
      request.startTime = s.firstStartTime();
  }
  reservation_id = request.reservationId();
  dprintfx(kRes, "RES: MakeReservationCmd: MakeReservationInboundTransaction::receiveRequestfromSchedd: Received request to make reservation %s\n",
           reservation_id.data());
  if (dprintf_flag_is_set(kRes)) request.printData(kRes);

  // Done before the locks are taken, so a refused sender is answered without holding up the
  // queues. It also settles is_admin, on which the later stages depend.
  int rc = checkSender();
  if (rc != 0) {
    reply(rc);
    return;
  }
  cm* d = cm::thecm;
  // The order is server path, then queues, then the preempt collection. They are held together
  // from validation to creation, so that counts, step states and machine choices tested on the way
  // still hold when the reservation is entered.
  d->serverpath_lock.p();
  d->lockQueues(fn);
  // The job of a step's request is acknowledged to its job queue daemon, which relays the
  // request only then, but the negotiator thread files received jobs later: filed now, the
  // step is found rather than refused and later parked on a reservation named "MAKERES".
  if (request.reservationType == ZqReservationParms::RESERVATION_BY_JOBSTEP && d->scheduler != nullptr)
    d->scheduler->processNewJobs(nullptr);
  dprintfx(D_LOCKING, "%s: Attempting to lock JobStartPreemptCollection for write\n", fn);
  collection->lock.p();
  // The order matters: checkRequest finds the step and sets the grallix flag, checkLimits finds
  // the owner records and settles the expiration, selectMachines picks the resources, and
  // makeReservation uses all of these without testing them again. The first nonzero code skips the
  // rest.
  rc = checkRequest();
  if (rc == 0) rc = checkLimits();
  if (rc == 0) rc = selectMachines();
  if (rc == 0) rc = makeReservation();
  if (rc != 0) {
    // A repeat of a request already carried out stopped in checkRequest with a nonzero code, which
    // kept the later stages from making a second reservation. It is turned into success here, and
    // made stays null, so no record is sent again.
    if (already_created) {
      rc = 0;
      dprintfx(D_ALWAYS, "RES: MakeReservationCmd: reservation %s is already created.\n", reservation_id.data());
    } else {
      dprintfx(D_ALWAYS, "RES: MakeReservationCmd: failed to create reservation %s: reason code = %d(%s).\n",
               reservation_id.data(), rc, reservation_rc(rc));
    }
  }
  collection->lock.v();
  d->serverpath_lock.v();
  d->unlockQueues(fn);
  // Queued before the answer: the record it carries is the reservation as made, before any
  // order its owner sends once told.
  if (made) reservationQueues()->sendReservationData(made);
  // The answer says "made" only once the reservation is entered and counted; it goes with
  // no lock held, so that a relay that stops reading holds up nothing.
  reply(rc);
}

// Returns 0 or RESERVATION_NO_PERMISSION. It needs the decoded request and reservation_id, and it
// sets the administrator mark from the owner's name.
int MakeReservationInboundTransaction::checkSender() {
  // Only the job queue daemon that owns the reservation relays it: its machine is the
  // request's schedd host, as the transport proved it.
  const ProvenIdentity& who = identity();
  const char* why = nullptr;
  lock_read(Machine::MachineSync, "MakeReservationInboundTransaction::checkSender", "MachineSync");
  Machine* schedd = Machine::find_machine(request.scheddHost.data());
  lock_release(Machine::MachineSync, "MakeReservationInboundTransaction::checkSender", "MachineSync");
  // The null test on schedd is needed besides the comparison: with an unknown schedd host and a
  // sender without a machine, both pointers would be null and would compare equal.
  if (!is_daemon_sender(who, &why) || schedd == nullptr || who.machine != schedd) {
    dprintfx(D_ALWAYS, "RES: MakeReservationCmd: %s on %s may not make reservation %s for the job queue daemon of %s.\n",
             who.user.data(), who.host.data(), reservation_id.data(), request.scheddHost.data());
    return RESERVATION_NO_PERMISSION;
  }
  // The administrator mark is the owner's, whatever the relay set.
  is_admin = is_administrator(request.owner);
  // Written back into the request as well, so that the mark that came with it is not used further
  // on.
  request.isAdmin = is_admin;
  return 0;
}

// Validates the request and finds out whether it needs Grallix resources. Cheap tests on the
// request itself come first, then group membership, then the rules of its type, and last the
// distance of the start from now. The first rule broken decides the code returned.
int MakeReservationInboundTransaction::checkRequest() {
  cm* d = cm::thecm;
  string key = reservation_id;
  if (cmReservation* known = d->global_reservation_path.find(&key)) {
    // The job queue daemon asks again when it did not hear the answer: the same request
    // is answered 0; another one under a used id is refused.
    const bool same = strcmpx(known->owner.data(), request.owner.data()) == 0 && known->startTime == request.startTime &&
                      known->duration == request.duration && known->reservationType == request.reservationType;
    // ctime_r writes 26 bytes including a newline, which is why the message below has no newline
    // of its own. If the time cannot be converted, the buffer keeps its empty string.
    char when[64] = "";
    const time_t t = static_cast<time_t>(known->startTime);
    ctime_r(&t, when);
    dprintfx(D_ALWAYS, "%s: The requested reservation ID is duplicate of existing reservation %s: owner=%s, start_time=%s", kMake,
             known->id.data(), known->owner.data(), when);
    // The lookup handed out a reference, given back here after the last use of the found
    // reservation.
    known->rel_ref("BTreeManager::find");
    // The code returned is the same for a repeat and for a clash of ids; this flag is what lets
    // do_command tell them apart.
    if (same) already_created = 1;
    return RESERVATION_REQUEST_DATA_NOT_VALID;
  }
  // A recurring request may still have a start of 0 or less at this point, when do_command found
  // no first occurrence. The schedule test further down refuses that case.
  const bool recurring = request.recurrence.length() > 0;
  if ((!recurring && request.startTime <= 0) || request.duration < 1) {
    dprintfx(D_ALWAYS, "%s: RESERVATION_REQUEST_DATA_NOT_VALID: start_time = %lld, duration = %d\n", kMake,
             static_cast<long long>(request.startTime), request.duration);
    return RESERVATION_REQUEST_DATA_NOT_VALID;
  }
  // Times stay below the schedules' last time, so that no start or end can wrap.
  if (request.startTime >= RecurringSchedule::NO_OCCURRENCE ||
      request.startTime + request.duration >= RecurringSchedule::NO_OCCURRENCE) {
    dprintfx(D_ALWAYS, "%s: RESERVATION_REQUEST_DATA_NOT_VALID: start_time = %lld, duration = %d\n", kMake,
             static_cast<long long>(request.startTime), request.duration);
    return RESERVATION_REQUEST_DATA_NOT_VALID;
  }
  // An expiration of 0 means none was given and passes here; checkLimits then fills one in from
  // the owner's and the group's limits.
  if (recurring) {
    RecurringSchedule s;
    // A series that expires before its first occurrence has none.
    if (request.expiration < 0 || s.setRecurrence(request.recurrence.data(), request.startTime) != 0 ||
        s.firstStartTime() == RecurringSchedule::NO_OCCURRENCE ||
        (request.expiration > 0 && request.expiration < s.firstStartTime())) {
      dprintfx(D_ALWAYS, "%s: RESERVATION_REQUEST_DATA_NOT_VALID: expiration = %lld\n", kMake,
               static_cast<long long>(request.expiration));
      return RESERVATION_REQUEST_DATA_NOT_VALID;
    }
  }
  // The cast lets one comparison cover both ends of the range 0 to 15: a negative mode becomes a
  // very large unsigned value and is refused too.
  if (static_cast<unsigned>(request.mode) > 15) {
    dprintfx(D_ALWAYS, "%s: RESERVATION_REQUEST_DATA_NOT_VALID: mode = %d\n", kMake, request.mode);
    return RESERVATION_REQUEST_DATA_NOT_VALID;
  }
  // jobStep is held to its length only. It may be empty here, since just a request by job step
  // needs it, and checkJobStep refuses it there.
  if (request.owner.length() == 0 || request.group.length() == 0 || request.scheddHost.length() == 0 ||
      request.submitHost.length() == 0 || request.owner.length() > MAX_NAME || request.group.length() > MAX_NAME ||
      request.submitHost.length() > MAX_NAME || request.jobStep.length() > MAX_NAME) {
    dprintfx(D_ALWAYS, "%s: RESERVATION_REQUEST_DATA_NOT_VALID: owner:%s zq_group:%s schedd_host:%s submit_host:%s\n",
             kMake, request.owner.data(), request.group.data(), request.scheddHost.data(), request.submitHost.data());
    return RESERVATION_REQUEST_DATA_NOT_VALID;
  }
  // A host may be named once only, while repeated users or groups are accepted.
  if (!reservationListBounded(request.hosts, "host", true, kMake) ||
      !reservationListBounded(request.users, "user", false, kMake) ||
      !reservationListBounded(request.groups, "group", false, kMake))
    return RESERVATION_REQUEST_DATA_NOT_VALID;
  // The owning group must be one of the owner's, unless an administrator asks: a group of
  // another's would spend that group's limit, and let a user who may own none own one.
  if (!is_admin && !reservationUserInGroup(request.owner, request.group)) {
    dprintfx(D_ALWAYS, "%s: RESERVATION_NO_PERMISSION: %s is not a member of group %s.\n", kMake,
             request.owner.data(), request.group.data());
    return RESERVATION_NO_PERMISSION;
  }
  switch (request.reservationType) {
    case ZqReservationParms::RESERVATION_BY_NODE:
      if (request.nodeCount < 1) {
        dprintfx(D_ALWAYS, "%s: RESERVATION_REQUEST_DATA_NOT_VALID: number_of_nodes = %d\n", kMake, request.nodeCount);
        return RESERVATION_REQUEST_DATA_NOT_VALID;
      }
      break;
    case ZqReservationParms::RESERVATION_BY_HOSTLIST:
      if (request.hosts.size() == 0) {
        dprintfx(D_ALWAYS, "%s: RESERVATION_REQUEST_DATA_NOT_VALID: node_list.size() = %d\n", kMake,
                 request.hosts.size());
        return RESERVATION_REQUEST_DATA_NOT_VALID;
      }
      break;
    case ZqReservationParms::RESERVATION_BY_GX_CNODE:
      if (request.gxCnodes < 1) {
        dprintfx(D_ALWAYS, "%s: RESERVATION_REQUEST_DATA_NOT_VALID: number_of_gx_cnodes = %d\n", kMake,
                 request.gxCnodes);
        return RESERVATION_REQUEST_DATA_NOT_VALID;
      }
      // From here on this flag, not the reservation type, sends selectMachines to the partition
      // search. A request by job step can set it as well, in checkJobStep.
      grallix = 1;
      break;
    case ZqReservationParms::RESERVATION_BY_JOBSTEP:
      if (int rc = checkJobStep(); rc != 0) return rc;
      break;
    default:
      // What no selection knows takes no machines: the request is not valid.
      dprintfx(D_ALWAYS, "%s: RESERVATION_REQUEST_DATA_NOT_VALID: reservation type = %d\n", kMake,
               request.reservationType);
      return RESERVATION_REQUEST_DATA_NOT_VALID;
  }
  // Has to follow the switch, because the type and the step decide there whether Grallix is
  // needed.
  if (grallix && !grallixEnabled()) {
    dprintfx(D_ALWAYS, "%s: Grallix is absent for a Grallix reservation request.\n", kMake);
    return RESERVATION_NO_RESOURCES;
  }
  // The advance, in 64 bits: the start no nearer than the least advance, its set-up not past.
  const int64_t now = cmModel::now();
  const ReservationQueues* q = reservationQueues();
  const int64_t advance = static_cast<int64_t>(q ? q->min_advance_minutes : 0) * 60;
  const int64_t setup = q ? q->setup_time : 0;
  // Both conditions must hold. With now = 1000, a least advance of 10 minutes and a set-up time of
  // 300, the start must be at least 1600, and 1599 is too close. With a least advance of 0 the
  // set-up decides, and the start must be at least 1300. A start equal to the bound is accepted.
  if (request.startTime >= addSat(now, advance) && addSat(request.startTime, -setup) >= now) return 0;
  dprintfx(D_ALWAYS,
           "%s: RESERVATION_TOO_CLOSE: RESERVATION_MIN_ADVANCE_TIME = %lld, RESERVATION_SETUP_TIME = %lld, current_time = "
           "%lld, start_time = %lld\n",
           kMake, static_cast<long long>(advance / 60), static_cast<long long>(setup), static_cast<long long>(now),
           static_cast<long long>(request.startTime));
  return RESERVATION_TOO_CLOSE;
}

// Finds the step, checks that the owner may reserve for it and notes whether it is a Grallix step.
// The reference from the lookup stays in job_step for selection and binding, and the destructor
// releases it, also when the step is refused here.
int MakeReservationInboundTransaction::checkJobStep() {
  static const char* const fn = "int MakeReservationInboundTransaction::checkRequest()";
  if (request.jobStep.length() == 0) {
    dprintfx(D_ALWAYS, "%s: RESERVATION_REQUEST_DATA_NOT_VALID: job_step.length() = %d\n", kMake, 0);
    return RESERVATION_REQUEST_DATA_NOT_VALID;
  }
  string id = request.jobStep;
  job_step = cmModel::the().global_steppath.find(&id);
  if (job_step == nullptr) return RESERVATION_JOBSTEP_NOT_FOUND;
  Step::writeLock(job_step, fn, __LINE__);
  int rc = 0;
  // The step's owner is its job's (the credential it was submitted with).
  const bool owns = job_step->job ? strcmpx(job_step->job->credential().userName.data(), request.owner.data()) == 0
                                  : job_step->isOwner(request.owner.data()) != 0;
  // The first rule broken gives the code, permission before the rest: a coscheduled step of
  // another user gives RESERVATION_NO_PERMISSION. An administrator passes the ownership test but
  // not the others. Whether the step is idle is left to selectMachines.
  if (!is_admin && !owns)
    rc = RESERVATION_NO_PERMISSION;
  else if (job_step->stepVars().flags & StepVars::COSCHEDULED)
    rc = RESERVATION_JOBSTEP_COSCHEDULED;
  else if (job_step->stepVars().flags & StepVars::SCALE_ACROSS)
    rc = RESERVATION_JOBSTEP_NOT_ALLOWED;
  else if (job_step->recurring && (request.mode & RESERVATION_SOFT))
    rc = RESERVATION_RECURRING_SOFT_BIND;
  // Set only for an accepted step. The type is read while the step is still locked, and the flag
  // then serves without the lock.
  if (rc == 0 && job_step->jobType == Step::JOB_GRALLIX) {
    grallix = 1;
    dprintfx(kRes, "%s: %s is a grallix job step.\n", kMake, job_step->id().data());
  }
  Step::unlock(job_step, fn, __LINE__);
  return rc;
}

// Compares the request with the limits of the whole cluster, the user and the group, and completes
// the expiration of a recurring request. A negative limit is not compared. The counts read here
// rise only when makeReservation succeeds, so the locks of do_command have to cover both.
int MakeReservationInboundTransaction::checkLimits() {
  const int maxTotal = reservationQueues() ? reservationQueues()->max_reservations : -1;
  // The comparison is >= because this reservation would be one more: with a maximum of 10, a count
  // of 9 passes and 10 is refused. A maximum of 0 refuses every request. The cast is sound because
  // negative values were ruled out first.
  if (maxTotal >= 0 && cmReservation::cur_total_reservations >= static_cast<unsigned>(maxTotal)) {
    dprintfx(D_ALWAYS, "%s: RESERVATION_LIMIT_EXCEEDED: MAX_RESERVATIONS = %d, cur_total_reservations = %u\n", kLimits,
             maxTotal, cmReservation::cur_total_reservations);
    return RESERVATION_LIMIT_EXCEEDED;
  }
  // Both records are kept for makeReservation, which passes them on to the new reservation.
  user_rec = cmModel::the().do_get_user(request.owner.data());
  group_rec = cmModel::the().do_get_group(request.group.data());
  if (user_rec == nullptr || group_rec == nullptr) return RESERVATION_REQUEST_DATA_NOT_VALID;
  if (user_rec->max_reservations >= 0 && user_rec->reservation_count >= user_rec->max_reservations) {
    dprintfx(D_ALWAYS, "%s: RESERVATION_USER_LIMIT_EXCEEDED: UserRec %s, max_reservations = %d, cur_total_reservations = %d\n",
             kLimits, user_rec->name, user_rec->max_reservations, user_rec->reservation_count);
    return RESERVATION_USER_LIMIT_EXCEEDED;
  }
  if (group_rec->max_reservations >= 0 && group_rec->reservation_count >= group_rec->max_reservations) {
    dprintfx(D_ALWAYS, "%s: RESERVATION_GROUP_LIMIT_EXCEEDED: GroupRec %s, max_reservations = %d, cur_total_reservations = %d\n",
             kLimits, group_rec->name, group_rec->max_reservations, group_rec->reservation_count);
    return RESERVATION_GROUP_LIMIT_EXCEEDED;
  }
  // One table lets the same tests run for both records. The user comes first, so when both limits
  // are exceeded the user's is the one logged.
  const struct {
    OwnerRec* rec;
    const char* kind;
  } owners[] = {{user_rec, "user"}, {group_rec, "group"}};
  // The limit itself is allowed: with 86400 seconds, a duration of 86400 passes and 86401 is too
  // long.
  for (const auto& o : owners)
    if (o.rec->max_reservation_duration >= 0 && o.rec->max_reservation_duration < request.duration) {
      dprintfx(D_ALWAYS,
               "%s: RESERVATION_TOO_LONG: The requested duration (%d seconds) exceeds the max_reservation_duration (%d "
               "seconds) allowed for %s %s\n",
               kLimits, request.duration, o.rec->max_reservation_duration, o.kind, o.rec->name);
      return RESERVATION_TOO_LONG;
    }
  if (request.recurrence.length() > 0) {
    // startTime is the first occurrence by now, put there by do_command. The length of the series
    // is measured from it and not from the present: with a first start of 1000000 and a limit of
    // 864000, an expiration of 1864000 passes and 1864001 does not.
    const int64_t first = request.startTime;
    if (request.expiration != 0) {
      for (const auto& o : owners)
        if (o.rec->max_reservation_expiration >= 0 && o.rec->max_reservation_expiration < request.expiration - first) {
          dprintfx(D_ALWAYS,
                   "%s: RESERVATION_EXPIRE_TOO_LONG: The requested expiration exceeds the max_reservation_expiration (%lld "
                   "days) allowed for %s %s\n",
                   kLimits, static_cast<long long>(o.rec->max_reservation_expiration / 86400), o.kind, o.rec->name);
          return RESERVATION_EXPIRE_TOO_LONG;
        }
    } else {
      const int64_t u = user_rec->max_reservation_expiration, g = group_rec->max_reservation_expiration;
      const int64_t smaller = u < g ? u : g;
      request.expiration = smaller < 0 ? -1 : addSat(first, smaller);
    }
    RecurringSchedule s;
    // The result needs no test, since checkRequest has accepted the same recurrence with the same
    // start.
    s.setRecurrence(request.recurrence.data(), first);
    // The search begins 60 seconds after the first start so that it finds the following occurrence
    // and not the first one again.
    const int64_t next = s.nextOccurrence(addSat(first, 60));
    const ReservationQueues* q = reservationQueues();
    const int64_t setup = q ? q->setup_time : 0;
    // An expiration of -1 stands for a series without an end. One that expires before its second
    // occurrence cannot overlap with itself, so the gap is not tested.
    const bool expiresFirst = request.expiration != -1 && request.expiration < next;
    // The gap has to hold the reservation and the set-up of the next one. For a daily series with
    // a set-up time of 600 there are 86400 - 600 = 85800 seconds: a duration of 85800 fits and
    // 85801 overlaps.
    if (!expiresFirst && next - first - setup < request.duration) {
      dprintfx(D_ALWAYS, "%s: RESERVATION_OCCURRENCE_OVERLAP: The requested occurrence overlap with itself.\n", kLimits);
      return RESERVATION_OCCURRENCE_OVERLAP;
    }
  }
  // Skipping negative limits above is not the same as granting: at least one of the two records
  // must set a maximum of 0 or more. A user at -1 in a group at 5 passes; both at -1 may own no
  // reservations.
  if (user_rec->max_reservations < 0 && group_rec->max_reservations < 0) {
    dprintfx(D_ALWAYS, "%s: RESERVATION_NO_PERMISSION: UserRec %s, max_reservations = %d; GroupRec %s, max_reservations = %d\n",
             kLimits, user_rec->name, user_rec->max_reservations, group_rec->name, group_rec->max_reservations);
    return RESERVATION_NO_PERMISSION;
  }
  return 0;
}

// Fills selected, or gx_selected for a Grallix request, and returns 0 only when resources were
// found. For a recurring request it may also fill alternates.
int MakeReservationInboundTransaction::selectMachines() {
  static const char* const fn = "int MakeReservationInboundTransaction::selectMachines()";
  const int who = is_admin ? RES_PRIO_ADMIN_ONLY : RES_PRIO_FREE;
  if (grallix) {
    // Under "Update Queues", as the cycle's search: the two never run at once. The search
    // looks at the window's time line, where the other reservations hold their partitions.
    Hard* hard = cm::thecm ? dynamic_cast<Hard*>(cm::thecm->scheduler) : nullptr;
    // A named object, so that it lives until the search below is over; a temporary would be gone
    // at the end of its own statement.
    ReservationSelectionSpace window(hard, begin(), end(), nullptr);
    // The partition found is kept with a reference that the destructor gives back. A null result
    // means nothing fits.
    gx_selected = request.reservationType == ZqReservationParms::RESERVATION_BY_GX_CNODE
                      ? selectGrallixResourcesForReservation(request.gxCnodes, begin(), end(), nullptr, who, hard)
                      : selectGrallixResourcesForReservation(job_step, begin(), end(), nullptr, who, hard);
    const int rc = gx_selected ? 0 : RESERVATION_NO_RESOURCES;
    dprintfx(D_ALWAYS, "RES: MakeReservationCmd: selectGrallixResources: return code = %d(%s).\n", rc, reservation_rc(rc));
    return rc;
  }
  // A recurring reservation's usual machines serve the whole series: its window reaches its
  // expiration (a year ahead without one).
  int64_t last = end();
  // An occurrence may start right at the expiration, so the window runs one duration further: an
  // expiration of 2000000 with a duration of 3600 gives 2003600. Without one, 31622400 seconds are
  // added, which is 366 days, so a leap year is covered too.
  if (request.recurrence.length() > 0)
    last = request.expiration > 0 ? addSat(request.expiration, request.duration) : addSat(request.startTime, 31622400);
  ReservationWindow window(begin(), last, nullptr, reservationQueues() && reservationQueues()->priority_high);
  int rc = 0;
  switch (request.reservationType) {
    case ZqReservationParms::RESERVATION_BY_NODE: {
      ReservationCandidates c;
      c.gather(window, who);
      dprintfx(kRes, "RES: MakeReservationInboundTransaction::selectMachines: gatherMachinesAvailableForReservation returned %d\n",
               static_cast<int>(c.size()));
      selectMachinesByCount(c, request.nodeCount, selected);
      break;
    }
    case ZqReservationParms::RESERVATION_BY_HOSTLIST:
      selectMachinesByHostList(request.hosts, window, who, 0, rc, selected);
      break;
    case ZqReservationParms::RESERVATION_BY_JOBSTEP: {
      Step::writeLock(job_step, fn, __LINE__);
      // Tested here and not in checkJobStep, because the step's lock was released in between. The
      // test and the placement share one hold of the lock, so the state cannot change between
      // them.
      if (!job_step->isIdleLike()) {
        rc = RESERVATION_JOBSTEP_NOT_IDLE;
      } else {
        selectMachinesForJobStep(job_step, window, who, selected);
      }
      Step::unlock(job_step, fn, __LINE__);
      break;
    }
    default: break;
  }
  // Alternates are searched only when nothing serves the whole window and no particular reason was
  // found, such as a step that is not idle. For requests the search does not handle it returns 0,
  // and the last test of this method turns that into RESERVATION_NO_RESOURCES.
  if (selected.empty() && rc == 0) rc = selectAltResourceForRecurringReservation(who);
  // The step's message is set only for a lack of resources. After RESERVATION_JOBSTEP_NOT_IDLE it
  // would give a wrong reason.
  if (selected.empty() && (rc == 0 || rc == RESERVATION_NO_RESOURCES) &&
      request.reservationType == ZqReservationParms::RESERVATION_BY_JOBSTEP) {
    const char* text = "Not enough resources to make a reservation to run this step.\n";
    Step::writeLock(job_step, fn, __LINE__);
    job_step->setMessages(text);
    job_step->consideredTime = cmModel::now();
    Step::unlock(job_step, fn, __LINE__);
    dprintfx(D_FULLDEBUG, "MakeReservationInboundTransaction::selectMachines: %s", text);
  }
  if (selected.empty() && rc == 0) rc = RESERVATION_NO_RESOURCES;
  dprintfx(D_ALWAYS, "RES: MakeReservationCmd: selectMachines: return code = %d(%s).\n", rc, reservation_rc(rc));
  return rc;
}

// Looks for usual machines plus substitutes for single occurrences. It applies to recurring
// requests by node count or by job step, where the scheduler is free to choose; a host list names
// its machines, so it returns 0 at once. The outcome is in selected and alternates.
int MakeReservationInboundTransaction::selectAltResourceForRecurringReservation(int who) {
  static const char* const fn = "int MakeReservationInboundTransaction::selectAltResourceForRecurringReservation(RESPrio)";
  const int type = request.reservationType;
  if (request.recurrence.length() == 0 ||
      (type != ZqReservationParms::RESERVATION_BY_NODE && type != ZqReservationParms::RESERVATION_BY_JOBSTEP))
    return 0;
  RecurringSchedule schedule;
  if (schedule.setRecurrence(request.recurrence.data(), request.startTime) != 0) return 0;
  const ReservationQueues* q = reservationQueues();
  AlternateSearch a;
  // The search works on the address of a local schedule, so this structure must not be used after
  // the method returns.
  a.schedule = &schedule;
  a.first = schedule.firstStartTime();
  a.duration = request.duration;
  a.setup = q ? q->setup_time : 0;
  a.expiration = request.expiration;
  a.high = q && q->priority_high;
  a.who = who;
  a.trace = "MakeReservationCmd";
  // The search is the same for both request types and gets the way of choosing machines as a
  // callback. Both callbacks capture local variables by reference and are valid only during the
  // call to searchAlternates below.
  std::function<bool(const ReservationWindow&, MachineChoice&)> pick;
  if (type == ZqReservationParms::RESERVATION_BY_NODE) {
    pick = [&](const ReservationWindow& w, MachineChoice& out) {
      ReservationCandidates c;
      c.gather(w, who);
      return selectMachinesByCount(c, request.nodeCount, out);
    };
  } else {
    pick = [&](const ReservationWindow& w, MachineChoice& out) {
      // The lock is taken for each window tried and not for the whole search, so the step's state
      // is tested again each time. A step no longer idle counts as a window without machines.
      Step::writeLock(job_step, fn, __LINE__);
      const bool found = job_step->isIdleLike() && selectMachinesForJobStep(job_step, w, who, out);
      Step::unlock(job_step, fn, __LINE__);
      return found;
    };
  }
  const int rc = searchAlternates(a, pick, selected, alternates);
  dprintfx(kRes, "RES: MakeReservationCmd: selectAltResourceForRecurringReservation: return code = %d(%s), %d alternates.\n",
           rc, reservation_rc(rc), static_cast<int>(alternates.size()));
  return rc;
}

// Builds the reservation from the checked request, enters it in the queues and binds the steps. It
// needs the records from checkLimits and the resources from selectMachines. Either the reservation
// is entered completely and 0 is returned, or it is taken apart again.
int MakeReservationInboundTransaction::makeReservation() {
  auto* r = new cmReservation;
  r->get_ref("MakeReservationInboundTransaction");
  int mode = request.mode;
  // A request with neither bit becomes firm. bindStep later derives the steps' binding from this
  // mode, so it has to be settled before the attributes are set.
  if ((mode & (RESERVATION_FIRM | RESERVATION_SOFT)) == 0) mode |= RESERVATION_FIRM;
  RecurringSchedule schedule;
  const bool recurring = request.recurrence.length() > 0 &&
                         schedule.setRecurrence(request.recurrence.data(), request.startTime) == 0;
  r->setReservationAttributes(request.scheddHost, request.rid, request.submitHost, request.owner, request.group,
                              request.startTime, request.duration, mode, request.users, request.groups,
                              RESERVATION_WAITING, recurring ? request.expiration : -1,
                              recurring ? &schedule : nullptr, request.reservationType);
  r->reservationLastModifiedBy(request.owner);
  r->addMachines(selected.machines());
  if (gx_selected) {
    // The reservation's partition carries its name: placed again, it is asked for by it.
    if (gx_selected->name.length() == 0) gx_selected->name = r->id;
    r->setReservationGxPartition(gx_selected);
    // Emptied first, so that the set holds exactly the base partitions of the chosen partition.
    r->basePartitions.clear();
    for (int i = 0; i < gx_selected->bpNames.size(); ++i) r->basePartitions.insert(gx_selected->bpNames[i]);
  }
  if (recurring)
    for (const ReservationAlternate& alt : alternates) r->addAlternate(alt.start, alt.hosts);
  // Follows the attributes, machines and alternates, so the reservation is complete when it is
  // tied to its owner records. The counts that checkLimits compares are affected from here on,
  // hence the uncount() when queueing fails.
  r->initializeCM(user_rec, group_rec);
  if (!reservationQueues() || !reservationQueues()->enqueue_reservation(r)) {
    // Nothing of it stays: the counts fall again and its machines forget it.
    r->uncount();
    r->removeAllMachines();
    // made is still null here, so the destructor does not release this reference a second time.
    r->rel_ref("MakeReservationInboundTransaction");
    dprintfx(D_ALWAYS, "RES: MakeReservationCmd: makeReservation failed to create a cmReservation object: return code = %d(%s).\n",
             RESERVATION_NO_STORAGE, reservation_rc(RESERVATION_NO_STORAGE));
    return RESERVATION_NO_STORAGE;
  }
  // Set only after queueing has succeeded, which also proves that reservationQueues() is not null.
  // do_command relies on this when it sends the record, and the reference taken above now passes
  // to the destructor.
  made = r;
  // Its alternates hold their occurrences' machines in the plan from the next cycle on.
  if (recurring) Hard::renew_alternate_allocations(r);
  // Asks for a scheduling cycle, since the new reservation changes which machines are free.
  cm::thecm->cycle_requested = 1;
  // Comes after the queueing, so no step is ever bound to a reservation that failed to be entered.
  if (request.reservationType == ZqReservationParms::RESERVATION_BY_JOBSTEP && job_step)
    bindReservationSteps(job_step, made, "MakeReservationCmd");
  // Tested first so that the text is built only when it will be printed.
  if (dprintf_flag_is_set(kRes)) {
    string text;
    dprintfx(kRes, "%s\n", r->to_string(text).data());
  }
  return 0;
}

namespace {
// Moves one step to the reservation under the step's write lock. wholeJob is true when the steps
// of the job are bound together, and false when just the step named in the request is. The step
// must not be locked by the caller's side of this code, as the lock is taken here.
void bindStep(cmStep* s, cmReservation* made, bool wholeJob, const char* cmd) {
  static const char* const fn = "void bindStep(cmStep*)";
  cm& d = *cm::thecm;
  Step::writeLock(s, fn, __LINE__);
  dprintfx(kRes, wholeJob ? "RES: %s: Bind step %s to reservation %s\n" : "RES: %s: Bind step %s only to reservation %s\n",
           cmd, s->id().data(), made->id.data());
  // Taken out of the queues before its binding changes and put back at the end, so that no queue
  // holds the step while its fields are half changed.
  d.dequeue_step(s);
  leave_admission(s);
  // Must come before the new id is stored, because it removes the binding the step has had so far.
  // A step of a job that is not recurring and asked for MAKERES skips it.
  if (!wholeJob || s->recurring) ::unbind_step(s);
  s->reservationId = made->id;
  // The firm bit decides: with both bits set the binding is firm.
  s->reservationBinding = (made->mode & RESERVATION_FIRM) ? Step::BIND_FIRM : Step::BIND_SOFT;
  // Clears the MAKERES mark that bindReservationSteps looks for, so that a later request for the
  // same job does not bind this step again on account of it.
  if (wholeJob) s->requestedReservationId = "";
  d.stepQueues().add_to_user(s);
  d.enqueue_step(s);
  // Sent after the new fields are set and before the lock is released, so the binding cannot
  // change in between.
  sendJobBindInfo(s);
  Step::unlock(s, fn, __LINE__);
}

}  // namespace

// Binds either the one step or the fitting steps of its whole job. The job is taken as a whole
// when the step asked for MAKERES or is recurring; otherwise the other steps are left alone. made
// must not be null, and makeReservation calls this with no step locked.
void bindReservationSteps(cmStep* job_step, cmReservation* made, const char* cmd) {
  const bool makeres = strcmpx(job_step->requestedReservationId.data(), "MAKERES") == 0;
  if (!makeres && !job_step->recurring) {
    bindStep(job_step, made, false, cmd);
    return;
  }
  // Every step of the job that asked for the reservation its job's make request creates.
  std::vector<cmStep*> steps;
  // The list of the job is walked to its end before a step is bound. It yields steps of the base
  // type, so each is looked up by its id; one not found is left out. A step without a job leaves
  // the vector empty and nothing is bound.
  if (Job* j = job_step->job) {
    UiLink<Step>* link = nullptr;
    for (Step* st = j->getFirstJobStep(link); st; st = j->getNextJobStep(link)) {
      string id = st->id();
      if (cmStep* found = cmModel::the().global_steppath.find(&id)) steps.push_back(found);
    }
  }
  const bool gxReservation = false;  // no Grallix partition is ever reserved here
  for (cmStep* s : steps) {
    const bool asked = strcmpx(s->requestedReservationId.data(), "MAKERES") == 0;
    // In a recurring job the steps are bound whether or not they asked by name; in others just
    // those marked MAKERES.
    if (asked || s->recurring) {
      const bool gxStep = s->jobType == Step::JOB_GRALLIX;
      if (gxStep == gxReservation) {
        bindStep(s, made, true, cmd);
      } else if (asked) {
        string text;
        dprintfToBuf(text, 3,
                     gxStep ? "The requested reservation ID of this job step is %1$s. This Grallix step cannot be bound "
                              "to non-GX reservation %2$s.\n"
                            : "The requested reservation ID of this job step is %1$s. This non-GX step cannot be bound "
                              "to Grallix reservation %2$s.\n",
                     "MAKERES", made->id.data());
        job_step->setMessages(text.data());
        job_step->consideredTime = cmModel::now();
        dprintfx(D_ALWAYS, "RES: %s: Step %s: %s\n", cmd, s->id().data(), text.data());
      }
    } else {
      dprintfx(kRes, "RES: %s: Not binding step %s to reservation %s; requested_reservation_id is not MAKERES\n", cmd,
               s->id().data(), made->id.data());
    }
    // Balances the reference from the lookup above, whether or not the step was bound.
    s->rel_ref("BTreeManager::find");
  }
}

// ---- 127 ------------------------------------------------------------------------------------

void QueryReservationsInboundTransaction::do_command() {
  static const char* const fn = "virtual void QueryReservationsInboundTransaction::do_command()";
  dprintfx(kRes, "RES: Got QueryReservationsCmd\n");
  dprintfx(D_ENTRY, "@@@ QueryReservations\n");
  QueryParms parms;
  // Nothing is written after a failed decode; the zero status alone reports it.
  if (!decode_request(parms)) {
    dprintfx(D_ALWAYS, "RES: QueryReservationsCmd: Cannot receive the query.\n");
    status = 0;
    return;
  }
  const int flags = parms.flags;
  const bool byId = flags & 0x800;
  // A list of ids takes precedence: with flags 0x801 byId is true and all is false, so just the
  // listed reservations are returned.
  const bool all = !byId && (flags & 0x1);
  if (byId)
    dprintfx(kRes, "RES: QueryReservationsCmd: %d reservations are on the list\n", parms.reservations.size());
  else if (all)
    dprintfx(kRes, "RES: QueryReservationsCmd: QUERY_ALL\n");
  // Stands in for the lists whose flag is not set, so that leftover names in the query have no
  // effect on the selection.
  Vector<string> none(0, 5);
  const Vector<string>& users = (flags & 0x8) ? parms.users : none;
  const Vector<string>& groups = (flags & 0x10) ? parms.groups : none;
  const Vector<string>& hosts = (flags & 0x40) ? parms.hosts : none;
  const Vector<string>& bps = (flags & 0x4000) ? parms.gxObjects : none;

  std::vector<cmReservation*> taken;
  cm* d = cm::thecm;
  dprintfx(D_LOCKING, "%s: Attempting to lock global_reservation_path.lock for read\n", fn);
  std::vector<cmReservation*> every;
  // The callback does no more than collect, which keeps the scan short; matching and encoding
  // follow after it. The vector travels through the void pointer because a lambda passed as a
  // plain function pointer cannot capture it.
  d->global_reservation_path.scan(
      [](cmReservation* r, void* v, void*) {
        // Keeps the reservation alive once the scan is over, even if it is removed from the path
        // meanwhile. The reference is dropped below, for a mismatch at once and for a match after
        // encoding.
        r->get_ref("QueryReservationsCmd");
        static_cast<std::vector<cmReservation*>*>(v)->push_back(r);
      },
      &every, nullptr);
  dprintfx(D_LOCKING, "%s: Released lock on global_reservation_path.lock\n", fn);
  for (cmReservation* r : every) {
    bool on = false;
    if (byId) {
      // Stops at the first match, so an id listed twice still yields one record. An empty list of
      // ids matches nothing.
      for (int i = 0; i < parms.reservations.size() && !on; ++i)
        on = strcmpx(parms.reservations[i].data(), r->id.data()) == 0;
    } else {
      on = all || r->selectReservation(users, groups, hosts, bps);
    }
    if (on) {
      taken.push_back(r);
    } else {
      dprintfx(D_ALWAYS, "RES: QueryReservationsCmd: Reservation %s is not on the specified list.\n", r->id.data());
      r->rel_ref("QueryReservationsCmd");
    }
  }
  // Every record is encoded under its lock before anything is written: a reader that stops
  // reading holds no reservation's lock. The count is that of the records encoded.
  std::vector<std::vector<char>> bodies;
  ZqStream& s = stream();
  s.encode();
  for (cmReservation* r : taken) {
    std::vector<char> body;
    // Encodes into a separate buffer, so a record that fails halfway leaves no partial bytes in
    // the answer; it is just left out.
    const int ok = s.encodeApart(
        [r](ZqStream& out) {
          static const char* const enc = "QueryReservationsCmd: encode";
          r->readLock(enc);
          Element* e = r;
          const int routed = Element::route_element(out, e);
          r->unlock(enc);
          return routed;
        },
        0x3800007F, body);
    if (ok)
      bodies.push_back(std::move(body));
    else
      dprintfx(D_ALWAYS, "RES: QueryReservationsCmd: Failed to send reservation %s to API.\n", r->id.data());
    dprintfx(kRes, "RES: QueryReservationsCmd: send reservation %s to API.\n", r->id.data());
    r->rel_ref("QueryReservationsCmd");
  }
  // Counted after encoding, since the reader expects as many records as announced: with 5 matches
  // and 1 that failed to encode, 4 is sent, followed by 4 bodies. No match at all sends 0 and the
  // closing records.
  int n = static_cast<int>(bodies.size());
  status = s.route(n) && s.endofrecord(1);
  for (const std::vector<char>& body : bodies)
    if (!s.putApart(body)) {
      // After a failed write the remaining bodies are dropped. The closing record is still tried,
      // but it cannot turn the status back to success.
      status = 0;
      break;
    }
  if (!s.endofrecord(1)) {
    dprintfx(D_ALWAYS, "RES: QueryReservationsCmd: Failed to send endofrecord to API.\n");
    status = 0;
  }
}

// ---- 132 ------------------------------------------------------------------------------------

void ReservationSyncInboundTransaction::do_command() {
  const ProvenIdentity& who = identity();
  // The name comes from the identity of the connection and not from the message, so a sender
  // cannot give a list for another machine. It is empty when no machine was recognised.
  const string host = who.machine ? who.machine->name() : string();
  // Failure is assumed from the start, so each early return below reports it without setting the
  // status again.
  status = 0;
  if (host.length() == 0) {
    dprintfx(D_ALWAYS, "RES_SYNC: A list of reservations from an unproven machine is refused.\n");
    return;
  }
  if (!reservation_sync::syncReservations(stream(), host)) return;
  dprintfx(kRes, "RES_SYNC: Sending endofrecord.\n");
  dprintfx(D_ENTRY, "@@@ ReservationSync\n");
  ZqStream& s = stream();
  if (!s.endofrecord(1)) {
    dprintfx(D_ALWAYS, "RES_SYNC: Error sending endofrecord to schedd on %s.\n", host.data());
    return;
  }
  dprintfx(kRes, "RES_SYNC: Receiving acknowldegement from schedd.\n");
  // Turns the stream round from sending to receiving; the record has to be closed first, so that
  // the schedd has the whole list before its answer is awaited.
  s.decode();
  int ack = 0;
  // The arrival of the acknowledgement is what counts; its value has no influence on the status.
  if (!s.route(ack)) {
    dprintfx(D_ALWAYS, "RES_SYNC: Error Receiving acknowldegement from schedd on %s.\n", host.data());
    return;
  }
  status = 1;
}
