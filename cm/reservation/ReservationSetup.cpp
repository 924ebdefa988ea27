// A reservation's set-up: the reserved machines' readiness, the steps that would invade the
// reservation (preemptable ones preempted, the others reported), the Grallix components, and
// one mail to the administrators and the owner when anything cannot be used.
#include <climits>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/grallix/cmGxMachine.h"
#include "cm/grallix/cmGxPartition.h"
#include "cm/machine/cmMachine.h"
#include "cm/model/ClassRules.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/reservation/ReservationQueues.h"
#include "cm/reservation/ReservationSetup.h"
#include "cm/reservation/cmReservation.h"
#include "cm/sched/JobStartPreemptCollection.h"
#include "cm/sched/Scheduler.h"
#include "lib/model/ZqCluster.h"
#include "lib/thread/Clock.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/Debug.h"
#include "zqapi/util/ReservationId.h"

namespace {

constexpr uint64_t kRes = D_RES_TRACE;

// The readiness check counts steps on their way in or out as holding machines too;
// preemptInvadingSteps tests the states for itself and makes a narrower choice, without
// VACATE_PENDING and PREEMPT_PENDING.
bool holdsMachines(int state) {
  return state == Step::PENDING || state == Step::STARTING || state == Step::RUNNING ||
         state == Step::RESUME_PENDING || state == Step::VACATE_PENDING || state == Step::PREEMPT_PENDING;
}

// Takes a reference on each step inside the scan, so the list stays usable after the scan ends.
// The caller must release each one with the same tag, "reservation set-up".
std::vector<cmStep*> allSteps() {
  std::vector<cmStep*> out;
  cmModel::the().global_steppath.scan(
      [](cmStep* s, void* v, void*) {
        s->get_ref("reservation set-up");
        static_cast<std::vector<cmStep*>*>(v)->push_back(s);
      },
      &out, nullptr);
  return out;
}

// A sum past the top stays at INT64_MAX instead of wrapping to a negative time: with a = INT64_MAX
// - 5 and b = 10, a is above INT64_MAX - 10, so the result is INT64_MAX. The test itself cannot
// overflow because b is above zero there.
int64_t addSat(int64_t a, int64_t b) { return (b > 0 && a > INT64_MAX - b) ? INT64_MAX : a + b; }

// 0 suspend, as the configuration's DEFAULT_PREEMPT_METHOD names it.
int defaultPreemptMethod() {
  if (ZqConfig::this_cluster == nullptr) return 0;
  string m = ZqConfig::this_cluster->get_text("DEFAULT_PREEMPT_METHOD", "SU");
  m.strip();
  const int code = preemptMethodCode(m.data());
  return code < 0 ? 0 : code;
}

bool preemptionOn() {
  return Scheduler::cluster && Scheduler::cluster->preemption_support != ZqCluster::PREEMPT_NONE;
}

}  // namespace

// The daemon's state is judged first and ends the check on a match, so the steps are looked at
// only on a machine whose daemon is in none of the four states. It takes no machine lock itself;
// setupReservation holds the write lock around the call.
RESAvailability prepareForReservationUse(cmMachine* m) {
  static const char* const fn = "RESAvailability cmMachine::prepareForReservationUse()";
  const char* name = m->name().data();
  if (m->startd_runs_here == 0) {
    dprintfx(kRes, "RES: %s: Startd is not configured to run on machine %s.\n", fn, name);
    return RES_STARTD_DOWN;
  }
  const string& st = m->startd_state;
  struct {
    const char* state;
    RESAvailability code;
    const char* text;
  } const states[] = {
      {"Down", RES_STARTD_DOWN, "RES: %s: Startd is down on machine %s.\n"},
      {"Suspend", RES_STARTD_SUSPEND, "RES: %s: Startd is in suspend state on machine %s.\n"},
      {"Flush", RES_STARTD_FLUSH, "RES: %s: Startd is flushed on machine %s.\n"},
      {"Drain", RES_STARTD_DRAIN, "RES: %s: Startd is draining or drained on machine %s.\n"},
  };
  for (const auto& s : states)
    if (strcmpx(st.data(), s.state) == 0) {
      dprintfx(kRes, s.text, fn, name);
      return s.code;
    }
  RESAvailability result = RES_AVAILABLE;
  std::vector<cmStep*> steps = allSteps();
  // Runs to the end even after a blocking step is found: each step's reference has to be released,
  // and each blocking step gets its own trace line.
  for (cmStep* s : steps) {
    if (holdsMachines(s->state) && s->usesMachine(m) && s->reservationId.length() == 0 && !s->preemptable) {
      result = RES_NONPREEMPTABLE_RUNNING;
      dprintfx(kRes, "RES: %s: Machine %s is running nonpreemptable step %s.\n", fn, name, s->id().data());
    }
    s->rel_ref("reservation set-up");
  }
  if (result == RES_AVAILABLE) dprintfx(kRes, "RES: %s: Machine %s is available for use by a reservation.\n", fn, name);
  return result;
}

namespace {
// The collision test with the step's end given.
bool overlapUntil(cmStep* step, cmReservation* r, int64_t end) {
  static const char* const fn = "bool cmStep::overlapWith(cmReservation*, int)";
  if (r->state == RESERVATION_ACTIVE_SHARED || r->state == RESERVATION_CANCEL || r->state == RESERVATION_COMPLETE) {
    dprintfx(kRes, "RES: Ignore overlap with reservation %s which is in the %s state.\n", r->id.data(),
             reservation_state(r->state));
    return false;
  }
  // The occurrence part is cut from the step's id only; r->id is compared as it stands.
  if (strcmpx(cut_occurrence_id(step->reservationId).data(), r->id.data()) == 0) {
    dprintfx(kRes, "RES: Ignore overlap with reservation %s to which step %s belongs.\n", r->id.data(), step->id().data());
    return false;
  }
  // An end equal to the set-up begin still collides: with set-up at 1000, a step ending at 999 is
  // clear and one ending at 1000 goes on to the machine test. The reservation's end plays no part,
  // the step being taken as one that holds its machines now or is about to.
  if (end < r->setupBeginTime()) {
    dprintfx(kRes, "RES: reservation %s start time = %lld, greater than step end time %lld\n", r->id.data(),
             static_cast<long long>(r->setupBeginTime()), static_cast<long long>(end));
    return false;
  }
  if (step->usesMachine(r->machines)) {
    dprintfx(kRes, "RES: %s: step %s overlaps with reservation %s.\n", fn, step->id().data(), r->id.data());
    return true;
  }
  return false;
}
}  // namespace

bool overlapWith(cmStep* step, cmReservation* r, int64_t addTime) {
  // Saturated, so a step with a practically endless expected end does not wrap round and look
  // finished before the set-up.
  return overlapUntil(step, r, addSat(step->expected_end_time, addTime));
}

// Checks machines, then steps, then Grallix, and lets none of the findings stop the others; they
// only decide whether a mail goes out. The reservation's own lock is held just to copy the names
// and to build the mail, and is released while the machine, step and collection locks are taken.
void cmReservation::setupReservation() {
  static const char* const fn = "void cmReservation::setupReservation()";
  readLock(fn);
  Vector<string> names = machines;
  unlock(fn);
  std::vector<int> availability;
  bool trouble = false;
  for (int i = 0; i < names.size(); ++i) {
    lock_read(Machine::MachineSync, fn, "MachineSync");
    auto* m = dynamic_cast<cmMachine*>(Machine::find_machine(names[i].data()));
    lock_release(Machine::MachineSync, fn, "MachineSync");
    // A name without a machine, or one whose object is no cmMachine, keeps this code, since
    // dynamic_cast gives null for both.
    int code = RES_NOT_IN_CM;
    if (m) {
      m->writeLock(fn);
      code = prepareForReservationUse(m);
      m->unlock(fn);
    }
    // One code per name, also for unknown machines, so index i here belongs to names[i].
    availability.push_back(code);
    if (code != RES_AVAILABLE) trouble = true;
  }
  const string invading = preemptInvadingSteps();
  const string gx = checkGxResources();
  if (invading.length() > 0 || gx.length() > 0) trouble = true;
  dprintfx(kRes, "RES: %s: invading_steps = %s\n", fn, invading.data());
  dprintfx(kRes, "RES: %s: GX Availability = %s\n", fn, gx.data());
  if (!trouble) return;
  readLock(fn);
  dprintfx(kRes, "RES: %s: One or more machines are not available for reservation %s.\n", fn, id.data());
  dprintfx(kRes, "RES: Sending email notification to Zorqen administrators and reservation owner.\n");
  MailMessage m = setupErrorMail(availability, invading, gx);
  unlock(fn);
  if (ReservationQueues* q = reservationQueues()) q->mail(m);
}

// Works in two passes: steps that hold machines, chosen under the collection's read lock, then
// steps still being started, chosen under its write lock. The preemption of both groups follows
// under that write lock. The collection's lock is taken before a step's lock throughout. Returns
// the ids of the colliding nonpreemptable steps from the first pass, one per line.
string cmReservation::preemptInvadingSteps() {
  static const char* const fn = "string cmReservation::preemptInvadingSteps()";
  string result;
  // With preemption off, colliding steps are neither preempted nor listed here; the machines'
  // readiness codes still tell of nonpreemptable ones.
  if (!preemptionOn()) return result;
  JobStartPreemptCollection* collection = JobStartPreemptCollection::instance();
  const int method = defaultPreemptMethod();
  std::vector<cmStep*> steps = allSteps();
  std::vector<cmStep*> preempt;
  lock_read(collection->lock, fn, "JobStartPreemptCollection");
  for (cmStep* s : steps) {
    Step::readLock(s, fn, __LINE__);
    const int st = s->state;
    bool considered = st == Step::PENDING || st == Step::RUNNING;
    if (st == Step::STARTING || st == Step::RESUME_PENDING) {
      PreemptPendingPos pos = collection->findPreemptPendingStep(s);
      // A step that is starting or resuming is left alone only when its container is already
      // marked for preemption, which keeps it from being preempted twice.
      considered = pos == collection->preemptPendingSet().end() || !(*pos)->on_to_be_preempted;
    }
    if (considered && overlapWith(s, this, 0)) {
      if (!s->preemptable) {
        result += s->id() + "\n";
        dprintfx(kRes, "RES: Nonpreemptable step %s overlaps with reservation %s.\n", s->id().data(), id.data());
      } else if (method != 0 || s->suspendable) {
        dprintfx(kRes, "RES: Step %s in state %s will be preempted.\n", s->id().data(), Step::stateName(st));
        // A second reference, for the preempt list, because the snapshot's own are released before
        // that list is worked off.
        s->get_ref(fn);
        preempt.push_back(s);
      }
    }
    Step::unlock(s, fn, __LINE__);
  }
  lock_release(collection->lock, fn, "JobStartPreemptCollection");
  for (cmStep* s : steps) s->rel_ref("reservation set-up");
  ReservationQueues* q = reservationQueues();
  // The starting set is read only from here on, since it may change between the release of the
  // read lock and this line.
  lock_write(collection->lock, fn, "JobStartPreemptCollection");
  // The steps the scheduler is starting (waiting for others' preemption): one that would run
  // into the reservation is taken out of its start. It has not run yet, so its end is judged
  // from now by its expected run time.
  const int64_t now = Clock::current()->wall_s();
  // Gathered first and preempted later, so that startingSet() is not changed while it is being
  // walked.
  std::vector<StartingCMStepContainer*> starting;
  for (StartingCMStepContainer* c : collection->startingSet()) {
    cmStep* s = c->step;
    Step::readLock(s, fn, __LINE__);
    const bool invades = s->preemptable && overlapUntil(s, this, s->expectedEndTime(now));
    Step::unlock(s, fn, __LINE__);
    if (!invades) continue;
    s->get_ref(fn);
    starting.push_back(c);
    dprintfx(kRes, "RES: Step %s on JobStartPreemptCollection will be preempted.\n", s->id().data());
  }
  // The step's preemption record: by this reservation, now, until the reservation's end;
  // source 0 a running step, 2 a starting one. (Its preemption history gets its line when
  // the job queue daemon reports it preempted.)
  auto record = [&](cmStep* s, int source) {
    Step::writeLock(s, fn, __LINE__);
    cmStepPreemptLog& entry = s->preempt_log.make();
    entry.preempting_steps = id;
    entry.preempt_log_time = now;
    entry.resume_log_time = addSat(startTime, duration);
    entry.preempt_log_source = source;
    entry.preempt_log_kind = 0;
    s->generatePreemptionLog();
    Step::unlock(s, fn, __LINE__);
  };
  for (cmStep* s : preempt) {
    record(s, 0);
    // The hook may be unset; the step's preemption record is written either way.
    if (q && q->preempt_step) q->preempt_step(s, id);
    s->rel_ref(fn);
  }
  for (StartingCMStepContainer* c : starting) {
    cmStep* s = c->step;  // the reference taken above outlives the container
    record(s, 2);
    // Its claim on the machines lives only in a cycle's plan, which the next cycle builds
    // without it.
    collection->preemptStartingCMStep(c);
    // The state is read after preemptStartingCMStep; the virtual assignment is undone only for a
    // step that is IDLE by now.
    if (s->state == Step::IDLE) {
      Step::writeLock(s, fn, __LINE__);
      Hard::virtual_unassign_step(s);
      Step::unlock(s, fn, __LINE__);
    }
    s->rel_ref(fn);
  }
  lock_release(collection->lock, fn, "JobStartPreemptCollection");
  return result;
}

// An empty result means nothing to report; any text makes setupReservation send the mail, so the
// heading is written only once a component has been found that is not up.
string cmReservation::checkGxResources() {
  static const char* const fn = "string cmReservation::checkGxResources()";
  // Its partition, or only its BPs' names for a reservation recovered from the job queue
  // daemon's record.
  cmGxPartition* p = getReservationGxPartition();
  const Vector<string>& names = p ? p->bpNames : basePartitions;
  if (p == nullptr && names.size() == 0) return string();
  string out;
  if (Scheduler::cluster == nullptr || !Scheduler::cluster->grallix_enabled) {
    dprintfToBuf(out, 0x82, 15, 155, "%1$s: 2512-305 Support for Grallix is not enabled.\n", "Zorqen");
    return out;
  }
  if (!Scheduler::cluster->grallix_active) {
    dprintfToBuf(out, 0x82, 15, 156, "%1$s: 2512-306 The Grallix system is not active.\n", "Zorqen");
    return out;
  }
  cmGxMachine* m = cm::thecm ? cm::thecm->gxMachine() : nullptr;
  if (m == nullptr) {
    dprintfx(D_ALWAYS, "GX: %s: gx_mach or _reservation_gx_partition == NULL\n", fn);
    return out;
  }
  // Read under the model's lock: the cycle's reload rebuilds the tables.
  string bps, switches;
  lock_read(m->machineLock(), fn, "gx_machine.lock");
  for (int i = 0; i < names.size(); ++i) {
    auto it = m->bpTable.find(names[i]);
    // A name missing from the table is reported just like a component whose state is not 0.
    if (it == m->bpTable.end() || it->value->state != 0) bps += names[i] + " ";
  }
  ContextList<GxSwitch>::cursor_t c = nullptr;
  // Switches are known only from a partition; for a recovered reservation p is null, the loop does
  // not start and p->switches is not touched.
  for (GxSwitch* sw = p ? p->switches.list.next(c) : nullptr; sw; sw = p->switches.list.next(c)) {
    auto it = m->switchTable.find(sw->name);
    if (it == m->switchTable.end() || it->value->state != 0) switches += sw->name + " ";
  }
  lock_release(m->machineLock(), fn, "gx_machine.lock");
  if (bps.length() == 0 && switches.length() == 0) return out;
  dprintfToBuf(out, 0x82, 53, 13, "2544-812 The following Grallix components are not in the UP state:\n\n");
  if (bps.length() > 0) out += "BP       : " + bps + "\n";
  if (switches.length() > 0) out += "Switch   : " + switches + "\n";
  return out;
}

void preemptThroughCollection(cmStep* step, const string& reason) {
  JobStartPreemptCollection* collection = JobStartPreemptCollection::instance();
  PreemptPendingPos pos = collection->getPreemptPendingCMStepContainer(step);
  (*pos)->method = defaultPreemptMethod();
  (*pos)->preempt(reason.data());
}
