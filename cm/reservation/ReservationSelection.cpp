/*
 * Decides which machines a reservation can take for a time window, and in what order they are
 * offered. Building a ReservationWindow takes one snapshot of the machines other reservations hold
 * and one of the steps occupying machines; grading a machine then only looks into those snapshots.
 * Candidates are graded, filtered by a threshold and sorted, and the two select functions copy the
 * winners into a MachineChoice, which keeps its own references. The search for a recurring request
 * repeats this with a fresh window per occurrence it examines, calling back into the caller's
 * choice function. Snapshots are never refreshed, so a window must not outlive the state it was
 * built from.
 */
#include "cm/reservation/ReservationSelection.h"

#include <algorithm>
#include <cctype>

#include "cm/daemon/cm.h"
#include "cm/machine/cmMachine.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/reservation/cmReservation.h"
#include "lib/model/Reservation.h"
#include "lib/model/Node.h"
#include "zqapi/log/Debug.h"
#include "zqapi/util/RecurringSchedule.h"
#include "zqapi/util/ReservationId.h"

namespace {

constexpr uint64_t kRes = D_RES_TRACE;

// Machine names compare without regard to case.
std::string key(const char* name) {
  // A null name becomes the empty key. Names stored in the hash containers and names looked up
  // there must both go through this function, or a difference in case alone would hide a hold.
  std::string k = name ? name : "";
  // The cast to unsigned char matters because tolower is undefined for negative values other than
  // EOF, which a signed char can yield.
  for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return k;
}

// A step counts before it runs and also while a vacate, preemption or removal is still pending.
// Both the per-machine snapshot and the search horizon use this test; if they disagreed, the
// horizon could end before a step that grading still counts.
bool holdsMachines(int state) {
  return state == Step::PENDING || state == Step::STARTING || state == Step::RUNNING ||
         state == Step::RESUME_PENDING || state == Step::VACATE_PENDING || state == Step::PREEMPT_PENDING ||
         state == Step::REMOVE_PENDING;
}

// A one-time hold from set-up begin to end meets [begin, end): both ends open.
bool meets(int64_t holdBegin, int64_t holdEnd, int64_t begin, int64_t end) {
  // Touching intervals do not collide: a hold from 100 to 200 and a window from 200 to 300 give
  // 200 < 200, which is false. With a hold end of 201 they meet.
  return holdBegin < end && begin < holdEnd;
}

}  // namespace

// Serves as the comparator for std::sort, so it must stay a strict ordering: each key decides only
// when the two values differ, and equal entries must compare false both ways. The name comes last
// to make the order repeatable between machines that are otherwise equal.
bool RESmachine_prio_less(const ReservationCandidate& a, const ReservationCandidate& b) {
  if (a.already_reserved != b.already_reserved) return a.already_reserved > b.already_reserved;
  if (a.prio != b.prio) return a.prio > b.prio;
  if (a.latest_end_time != b.latest_end_time) return a.latest_end_time < b.latest_end_time;
  if (a.machprio != b.machprio) return a.machprio > b.machprio;
  return strcmpx(a.machine->name().data(), b.machine->name().data()) < 0;
}

// Works in two phases: the scan callback only collects steps and takes a reference on each, and
// the nodes are walked after the scan has ended. The reference bridges that gap and is dropped
// once the step's entries are copied, so the entries hold plain values and no step pointers.
RunningSteps::RunningSteps() {
  std::vector<cmStep*> steps;
  cmModel::the().global_steppath.scan(
      [](cmStep* s, void* v, void*) {
        if (!holdsMachines(s->state)) return;
        s->get_ref("RunningSteps");
        static_cast<std::vector<cmStep*>*>(v)->push_back(s);
      },
      &steps, nullptr);
  for (cmStep* s : steps) {
    // An unbound step gets an empty base. A bound one is stored without its occurrence number, so
    // later comparisons must strip theirs too.
    const std::string base = s->reservationId.length() > 0 ? cut_occurrence_id(s->reservationId).data() : "";
    UiLink<Node>* link = nullptr;
    // A step is entered under each machine of each of its nodes, so one step can appear in several
    // lists, and more than once in the same list if two of its nodes use one machine.
    for (Node* n = s->getFirstNode(link); n; n = s->getNextNode(link)) {
      Node::MachineList::cursor_t each = nullptr;
      while (auto* used = n->machines.associations.next(each))
        byMachine_[key(used->object->name().data())].push_back(
            {s->id().data(), base, static_cast<int64_t>(s->expected_end_time), s->preemptable != 0});
    }
    s->rel_ref("RunningSteps");
  }
}

// Null means that the snapshot has no entry for the machine; callers must test for it before
// iterating.
const std::vector<RunningSteps::Entry>* RunningSteps::on(const cmMachine* m) const {
  auto it = byMachine_.find(key(m->name().data()));
  return it == byMachine_.end() ? nullptr : &it->second;
}

int64_t RunningSteps::runningStepsEndtime(const cmMachine* m, StepSubset subset, const cmReservation* existing) const {
  // Asked per machine of a gathering: the traces cost only when they are written.
  const bool trace = dprintf_flag_is_set(kRes);
  const std::vector<Entry>* steps = on(m);
  if (steps == nullptr) {
    if (trace)
      dprintfx(kRes, "RES: cmMachine::runningStepsEndtime: machine %s: There are no running steps on this machine.\n",
               m->name().data());
    // Zero works as "ended long ago": the grading compares the result with the window's begin, so
    // a machine without steps comes out as free for an ordinary begin time.
    return 0;
  }
  const char* name = m->name().data();
  const std::string own = existing ? cut_occurrence_id(existing->id).data() : "";
  if (existing && trace)
    dprintfx(kRes, "RES: cmMachine::runningStepsEndtime: skip checking steps already bound to reservation %s\n",
             own.c_str());
  int64_t latest = 0;
  for (const Entry& e : *steps) {
    // The binding test comes before the subset test, so the steps of the reservation being changed
    // are left out for either subset. They may keep running on its machines without counting
    // against the change.
    if (existing && e.base == own) {
      if (trace)
        dprintfx(kRes, "RES: cmMachine::runningStepsEndtime: skip checking step %s which is bound to this reservation %s.\n",
               e.step.c_str(), own.c_str());
    } else if (subset == NONPREEMPTABLE_STEPS && e.preemptable) {
      if (trace)
        dprintfx(kRes, "RES: cmMachine::runningStepsEndtime: skip checking step %s which is preemptable.\n", e.step.c_str());
    } else {
      // For example, with ends 500, 900 (preemptable) and 700, all unbound, the result is 900 for
      // all steps and 700 for the non-preemptable subset.
      latest = std::max(latest, e.end);
    }
  }
  if (trace)
    dprintfx(kRes, "RES: cmMachine::runningStepsEndtime: machine %s: subset = %d latest_end_time = %lld\n", name,
           static_cast<int>(subset), static_cast<long long>(latest));
  return latest;
}

bool RunningSteps::runningBoundSteps(const cmMachine* m, const string& id) const {
  const char* name = m->name().data();
  const std::vector<Entry>* steps = on(m);
  if (steps == nullptr) {
    dprintfx(kRes, "RES: cmMachine::runningBoundSteps: machine %s: There are no running steps on this machine.\n", name);
    return false;
  }
  // The caller may pass the id of one occurrence or of the whole series; both reduce to the same
  // base and match steps bound to any occurrence.
  const std::string base = cut_occurrence_id(id).data();
  for (const Entry& e : *steps)
    if (e.base == base) {
      dprintfx(kRes, "RES: cmMachine::runningBoundSteps: Step %s bound to %s is running on machine %s.\n", e.step.c_str(),
               id.data(), name);
      return true;
    }
  dprintfx(kRes, "RES: cmMachine::runningBoundSteps: No steps bound to %s is running on machine %s.\n", id.data(), name);
  return false;
}

// Only adds names to out, so the caller can collect the holds of many reservations in one set. A
// series is judged in three parts: its current occurrence, its alternates and then the regular
// schedule, with skip keeping the last part from counting what the first two have dealt with.
void reservationHeldIn(const Reservation* r, int64_t lead, int64_t begin, int64_t end,
                       std::unordered_set<std::string>& out) {
  auto addAll = [&](const Vector<string>& names) {
    for (int i = 0; i < names.size(); ++i) out.insert(key(names[i].data()));
  };
  if (!r->isRecurring()) {
    if (meets(r->startTime - lead, r->endTime(), begin, end)) addAll(r->machines);
    return;
  }
  const Reservation* occ = r->getFirstOccurrence();
  if (occ && meets(occ->startTime - lead, occ->startTime + occ->duration, begin, end)) addAll(occ->machines);
  // A local copy, because the alternates and the current occurrence are added to it below and the
  // reservation's own list must not change.
  SimpleVector<int> skip = r->cancelledOccurrences;
  const int alternates = r->alternateCount();
  for (int k = 0; k < alternates; ++k) {
    const int64_t t = r->alternateTime(k);
    // Marked as skipped even when the alternate lies outside the window or is the current
    // occurrence. Otherwise the schedule test at the end would charge the usual machines for an
    // occurrence that uses other ones.
    skip.insert(r->schedule->indexAtTime(t));
    // The current occurrence was already judged above with its own start, duration and machines,
    // so the alternate list must not add its hosts a second time from older data.
    const bool current = occ && occ->startTime == t;
    if (!current && meets(t - lead, t + r->duration, begin, end) && (r->expiration < 0 || t <= r->expiration))
      addAll(r->alternateHosts(k));
  }
  // Must happen before the schedule test: the current occurrence may hold machines other than the
  // usual ones, and those were added from the occurrence itself.
  if (occ) skip.insert(r->schedule->indexAtTime(occ->startTime));
  // One hit on any remaining occurrence is enough to add all usual machines, since the set records
  // only that a machine is held, not when.
  if (r->schedule->isInterruptRecurringReservation(begin, end, r->expiration, r->duration, lead, &skip))
    addAll(r->machines);
}

// The running-step snapshot is a member and is therefore read before this body starts. The
// reservations are first collected with a reference each and evaluated after the scan, and each
// reference is released as soon as its machine names are copied.
ReservationWindow::ReservationWindow(int64_t begin, int64_t end, const cmReservation* existing, bool highPriority)
    : begin_(begin), end_(end), existing_(existing), high_(highPriority) {
  cm* d = cm::thecm;
  if (d) {
    std::vector<cmReservation*> all;
    d->global_reservation_path.scan(
        [](cmReservation* r, void* v, void*) {
          r->get_ref("ReservationWindow");
          static_cast<std::vector<cmReservation*>*>(v)->push_back(r);
        },
        &all, nullptr);
    for (cmReservation* r : all) {
      const bool over = r->state == RESERVATION_CANCEL || r->state == RESERVATION_COMPLETE;
      // The reservation being changed is recognised by id, not by pointer. Its holds must be left
      // out, or it would block itself on the machines it already has.
      const bool self = existing_ != nullptr && strcmpx(r->id.data(), existing_->id.data()) == 0;
      if (!over && !self) reservationHeldIn(r, r->setup_lead, begin_, end_, reserved_);
      r->rel_ref("ReservationWindow");
    }
  }
}

bool ReservationWindow::reserved(const cmMachine* m) const { return reserved_.count(key(m->name().data())) > 0; }

// The checks run from the strongest obstacle to the weakest, and the first that applies fixes the
// level: permission, another reservation, then running steps. The early returns leave
// latest_end_time at 0, because steps have not been looked at by then.
ReservationCandidate ReservationWindow::grade(cmMachine* m, int whoCanReserve) const {
  ReservationCandidate c;
  c.machine = m;
  c.machprio = m->machprio;
  const char* name = m->name().data();
  if (existing_) dprintfx(kRes, "RES: cmMachine::availableForReservation: existing_res=%s\n", existing_->id.data());
  if (m->reservation_permitted == 0) {
    dprintfx(kRes, "RES: cmMachine::availableForReservation: machine %s: reservation_permitted=False\n", name);
    return c;
  }
  if (existing_ && existing_->reservesMachine(m)) {
    dprintfx(kRes, "RES: %s: machine %s is already reserved by reservation %s.\n",
             "RESPrio cmMachine::availableForReservation(int, int, cmReservation*, RESPrio)", name,
             existing_->id.data());
    // This flag only affects sorting. The machine still goes through the checks below, so one the
    // reservation holds today can fall under the threshold for the new window.
    c.already_reserved = 1;
  }
  if (reserved(m)) {
    dprintfx(kRes, "RES: cmMachine::availableForReservation: machine %s has overlap reservation in begin_time=%lld end_time=%lld\n",
             name, static_cast<long long>(begin_), static_cast<long long>(end_));
    c.prio = RES_PRIO_RESERVED;
    return c;
  }
  const int64_t all = running_.runningStepsEndtime(m, ALL_RUNNING_STEPS, existing_);
  c.latest_end_time = all;
  int64_t firm = 0;
  // Take begin 1000, an ordinary step ending at 900 and a preemptable one ending at 1500. The
  // latest end is 1500, so the machine is not free; for an administrator's threshold with high
  // priority the second query yields 900 and the level becomes RES_PRIO_ADMIN_ONLY, otherwise it
  // is RES_PRIO_RUNNING. A step ending exactly at begin does not count.
  if (all <= begin_) {
    c.prio = RES_PRIO_FREE;
  } else if (whoCanReserve == RES_PRIO_ADMIN_ONLY && high_ &&
             (firm = running_.runningStepsEndtime(m, NONPREEMPTABLE_STEPS, existing_)) <= begin_) {
    // The candidate order then compares the end of the steps that cannot be preempted, not that of
    // the ones to be pushed aside.
    c.latest_end_time = firm;
    c.prio = RES_PRIO_ADMIN_ONLY;
    dprintfx(kRes, "RES: cmMachine::availableForReservation: machine %s: machine can be reserved by ZQ admin only.\n",
             name);
  } else {
    c.prio = RES_PRIO_RUNNING;
    dprintfx(kRes, "RES: cmMachine::availableForReservation: machine %s: the time period overlaps with running steps.\n",
             name);
  }
  return c;
}

ReservationCandidates::~ReservationCandidates() { clear(); }

void ReservationCandidates::clear() {
  // Each entry in the list owns one reference taken by gather under the same tag, so entries must
  // only be added together with get_ref.
  for (ReservationCandidate& c : list_) c.machine->rel_ref("RESserverpath");
  list_.clear();
}

void ReservationCandidates::gather(const ReservationWindow& w, int whoCanReserve) {
  dprintfx(kRes, "RES: gatherMachinesAvailableForReservation: who_can_reserve = %d, begin_time = %lld, end_time = %lld\n",
           whoCanReserve, static_cast<long long>(w.begin()), static_cast<long long>(w.end()));
  // Releases the result of an earlier gathering first, so the object can be reused and stays empty
  // when there is no daemon object.
  clear();
  cm* d = cm::thecm;
  if (d == nullptr) return;
  const bool trace = dprintf_flag_is_set(kRes);
  for (cmMachine* m : d->server_path.machines()) {
    ReservationCandidate c = w.grade(m, whoCanReserve);
    // Levels are ordered numbers, so a threshold of 4 keeps only free machines, and 3 also keeps
    // those blocked by preemptable steps alone.
    if (c.prio < whoCanReserve) continue;
    m->get_ref("RESserverpath");
    list_.push_back(c);
    if (trace)
      dprintfx(kRes,
             "RES: gatherMachinesAvailableForReservation: Machine %s(index=%d) has been enqueued to "
             "RESserverpath(count=%d). rc = %d.\n",
             m->name().data(), m->machine_index, static_cast<int>(list_.size()), 1);
  }
  std::sort(list_.begin(), list_.end(), RESmachine_prio_less);
  if (dprintf_flag_is_set(kRes))
    for (const ReservationCandidate& c : list_)
      dprintfx(kRes,
               "RES: RESserverpath: Machine %s: index=%d, already_reserved=%d, RESprio=%d, latest_end_time=%lld, "
               "machprio=%d\n",
               c.machine->name().data(), c.machine->machine_index, c.already_reserved, c.prio,
               static_cast<long long>(c.latest_end_time), static_cast<int>(c.machprio));
  dprintfx(kRes, "RES: gatherMachinesAvailableForReservation: RESserverpath.count() = %d\n",
           static_cast<int>(list_.size()));
}

MachineChoice::~MachineChoice() { clear(); }

void MachineChoice::add(cmMachine* m) {
  m->get_ref("MachineChoice");
  machines_.push_back(m);
}

void MachineChoice::clear() {
  for (cmMachine* m : machines_) m->rel_ref("MachineChoice");
  machines_.clear();
}

// The candidates are already sorted, so taking the first n takes the best n. A request for 3 with
// 2 candidates fails and leaves out empty, while a request for 0 succeeds with nothing chosen.
bool selectMachinesByCount(const ReservationCandidates& c, int n, MachineChoice& out) {
  out.clear();
  if (n < 0 || c.size() < static_cast<size_t>(n)) {
    dprintfx(kRes, "RES: selectMachinesForReservation: %d machines are available for reservation but %d have been requested.\n",
             static_cast<int>(c.size()), n);
    return false;
  }
  for (int i = 0; i < n; ++i) {
    out.add(c.list()[static_cast<size_t>(i)].machine);
    dprintfx(kRes, "RES: selectMachinesForReservation: %s has been selected as one of the %d machines to reserve.\n",
             c.list()[static_cast<size_t>(i)].machine->name().data(), n);
  }
  return true;
}

bool selectMachinesByHostList(const Vector<string>& hosts, const ReservationWindow& w, int whoCanReserve,
                              int allowed, int& rc, MachineChoice& out) {
  static const char* const fn = "selectMachinesForReservation";
  rc = 0;
  out.clear();
  dprintfx(kRes, "RES: selectMachinesForReservation: who_can_reserve = %d, begin_time = %lld, end_time = %lld\n",
           whoCanReserve, static_cast<long long>(w.begin()), static_cast<long long>(w.end()));
  // The keywords count only as the sole entry; next to other names, "all" is looked up like a
  // machine name. Both go through the threshold, so "all" does not bring in busy or reserved
  // machines.
  if (hosts.size() == 1 && (strcmpx(hosts[0].data(), "all") == 0 || strcmpx(hosts[0].data(), "free") == 0)) {
    ReservationCandidates c;
    c.gather(w, whoCanReserve);
    dprintfx(kRes, "RES: selectMachinesForReservation: %d machines are currently available.\n",
             static_cast<int>(c.size()));
    // The choice takes its own references here, before the local candidate list releases its own
    // at the end of the block.
    for (const ReservationCandidate& each : c.list()) out.add(each.machine);
    return true;
  }
  dprintfx(kRes, "RES: selectMachinesForReservation: %d machine name(s) are in the specified hostlist.\n",
           hosts.size());
  int taken = 0;
  for (int i = 0; i < hosts.size(); ++i) {
    lock_read(Machine::MachineSync, fn, "MachineSync");
    auto* m = dynamic_cast<cmMachine*>(Machine::find_machine(hosts[i].data()));
    lock_release(Machine::MachineSync, fn, "MachineSync");
    if (m == nullptr) {
      rc = RESERVATION_HOST_NOT_FOUND;
      dprintfx(kRes, "RES: selectMachinesForReservation: %s in the specified hostlist is not found in the Zorqen cluster.\n",
               hosts[i].data());
      // With some failures allowed, an unknown name is passed over and the walk goes on, but rc
      // keeps the code. A true result can therefore come with a nonzero rc.
      if (allowed == 0) break;
      continue;
    }
    const ReservationCandidate c = w.grade(m, whoCanReserve);
    // Unlike an unknown name, a machine below the threshold ends the walk whatever allowance there
    // is.
    if (c.prio < whoCanReserve) {
      rc = c.prio == RES_PRIO_NOT_PERMITTED ? RESERVATION_HOST_NOT_PERMITTED : RESERVATION_NO_RESOURCES;
      dprintfx(kRes, "RES: selectMachinesForReservation: %s in the specified hostlist is not available for reservation.\n",
               hosts[i].data());
      break;
    }
    out.add(m);
    ++taken;
    dprintfx(kRes, "RES: selectMachinesForReservation: %s has been selected.\n", hosts[i].data());
  }
  // Names that were never reached count as missing too. With five hosts and the third one busy,
  // taken is 2 and missing is 3, so the call succeeds only if at least 3 may fail.
  const int missing = hosts.size() - taken;
  if (missing <= allowed) {
    dprintfx(kRes,
             "RES: selectMachinesForReservation: Enough machines are available: %d machine(s) from the specified "
             "hostlist have been selected. %d not available (%d allowed).\n",
             taken, missing, allowed);
    return true;
  }
  dprintfx(D_ALWAYS,
           "RES: selectMachinesForReservation: Not enough machines are available: %d machines in the specified "
           "hostlist are not available (%d allowed).\n",
           missing, allowed);
  out.clear();
  return false;
}

namespace {

// The latest end of anything that may hold a machine from begin on: another reservation (a
// series without expiration: unbounded) or a running step. The changed reservation does not
// count.
int64_t latestConflictEnd(int64_t begin, const cmReservation* existing) {
  // Starting from begin means that the result is never earlier than it, even when nothing holds a
  // machine.
  int64_t latest = begin;
  cm* d = cm::thecm;
  if (d == nullptr) return latest;
  struct Scan {
    int64_t* latest;
    const cmReservation* existing;
  } scan{&latest, existing};
  d->global_reservation_path.scan(
      [](cmReservation* r, void* v, void*) {
        auto* sc = static_cast<Scan*>(v);
        if (r->state == RESERVATION_CANCEL || r->state == RESERVATION_COMPLETE) return;
        if (sc->existing && strcmpx(r->id.data(), sc->existing->id.data()) == 0) return;
        int64_t end = r->endTime();
        // The last occurrence may start right at the expiration, so the series can hold machines
        // for one duration beyond it. The comparison avoids overflow by testing against INT64_MAX
        // - duration before adding.
        if (r->isRecurring())
          end = r->expiration < 0 ? INT64_MAX
                                  : (r->expiration > INT64_MAX - r->duration ? INT64_MAX : r->expiration + r->duration);
        *sc->latest = std::max(*sc->latest, end);
      },
      &scan, nullptr);
  // Steps bound to the changed reservation are included here, unlike in the grading. That can only
  // move the horizon later, which costs extra search but misses no conflict.
  cmModel::the().global_steppath.scan(
      [](cmStep* s, void* v, void*) {
        if (holdsMachines(s->state)) *static_cast<int64_t*>(v) = std::max(*static_cast<int64_t*>(v), s->expected_end_time);
      },
      &latest, nullptr);
  return latest;
}

}  // namespace

// The callback pick must fill its MachineChoice for the given window and return false when it
// cannot. Every error return leaves both usual and out empty, so a caller never sees a partly
// served series.
int searchAlternates(const AlternateSearch& a, const std::function<bool(const ReservationWindow&, MachineChoice&)>& pick,
                     MachineChoice& usual, std::vector<ReservationAlternate>& out) {
  out.clear();
  usual.clear();
  const RecurringSchedule* s = a.schedule;
  if (s == nullptr) return RESERVATION_NO_RESOURCES;
  // Adds without overflow by clamping to the range's ends: INT64_MAX - 10 plus 60 gives INT64_MAX.
  // The window bounds and horizon limits below rely on this for extreme start times or durations.
  auto sat = [](int64_t x, int64_t y) {
    if (y > 0 && x > INT64_MAX - y) return INT64_MAX;
    if (y < 0 && x < INT64_MIN - y) return INT64_MIN;
    return x + y;
  };
  // The first occurrence alone.
  {
    ReservationWindow w(sat(a.first, -a.setup), sat(a.first, a.duration), a.existing, a.high);
    if (!pick(w, usual)) {
      dprintfx(D_ALWAYS, "RES: %s: selectAltResourceForRecurringReservation: No enough resource for %d occurrence.\n",
               a.trace, s->indexAtTime(a.first));
      usual.clear();
      return RESERVATION_NO_RESOURCES;
    }
  }
  std::unordered_set<std::string> usualNames;
  for (cmMachine* m : usual.machines()) usualNames.insert(key(m->name().data()));
  // Past the horizon nothing holds a machine: the usual ones serve every later occurrence.
  int64_t horizon = latestConflictEnd(sat(a.first, -a.setup), a.existing);
  // A series without expiration can push the conflict end to INT64_MAX, so the search is capped at
  // 366 days after the first start, and earlier still if the request itself expires.
  horizon = std::min(horizon, sat(a.first, 31622400));
  if (a.expiration >= 0) horizon = std::min(horizon, sat(a.expiration, a.duration));
  int64_t t = a.first;
  int searched = 0;
  for (;;) {
    const int64_t next = s->nextOccurrence(sat(t, 60));
    if (next >= RecurringSchedule::NO_OCCURRENCE || (a.expiration >= 0 && next > a.expiration)) break;
    // Compares the set-up begin, not the start. With a set-up of 600 and a horizon of 10000, an
    // occurrence at 10599 is still searched, and one at 10600 ends the loop.
    if (sat(next, -a.setup) >= horizon) break;
    // The first test prevents an endless loop when the schedule returns no later time. The counter
    // rises before removed occurrences are skipped, so they use up the limit as well.
    if (next <= t || ++searched > AlternateSearch::MAX_ALTERNATE_SEARCH) {
      dprintfx(D_ALWAYS,
               "RES: %s: selectAltResourceForRecurringReservation: gave up at occurrence %d: %s.\n", a.trace,
               s->indexAtTime(t), next <= t ? "the schedule does not move on" : "too many occurrences to search");
      out.clear();
      usual.clear();
      return RESERVATION_NO_ALTERNATE;
    }
    t = next;
    // A removed occurrence needs no machines, so it is passed over before a window is built for
    // it.
    if (a.removed && a.removed->find(s->indexAtTime(t))) continue;
    ReservationWindow w(sat(t, -a.setup), sat(t, a.duration), a.existing, a.high);
    bool allFree = true;
    // One usual machine below the threshold is enough to have the whole occurrence chosen anew;
    // the replacement set may still contain usual machines.
    for (cmMachine* m : usual.machines())
      if (w.grade(m, a.who).prio < a.who) {
        allFree = false;
        break;
      }
    if (allFree) continue;
    MachineChoice chosen;
    if (!pick(w, chosen)) {
      dprintfx(D_ALWAYS, "RES: %s: selectAltResourceForRecurringReservation: No enough resource for %d occurrence.\n",
               a.trace, s->indexAtTime(t));
      out.clear();
      usual.clear();
      return RESERVATION_NO_RESOURCES;
    }
    ReservationAlternate alt{t, Vector<string>(0, 5)};
    bool other = false;
    for (cmMachine* m : chosen.machines()) {
      alt.hosts.insert(m->name());
      if (!usualNames.count(key(m->name().data()))) other = true;
    }
    // A choice made up entirely of usual machines is not recorded, so an alternate always names at
    // least one machine outside the usual set.
    if (!other) continue;
    dprintfx(kRes, "RES: %s: selectAltResourceForRecurringReservation: occurrence %d gets %d alternate machines.\n",
             a.trace, s->indexAtTime(t), alt.hosts.size());
    out.push_back(alt);
  }
  return 0;
}
