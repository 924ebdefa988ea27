/*
 * Carries out the administrators' orders to the daemon, one do_command() for each kind of order.
 * Drain, flush and resume store a new ScheddState through setState(); the first two let
 * scheddIsIdle() choose between the finished and the in-progress state. A purge decodes its
 * request, checks the sender, runs purgeCommand() for each named machine and sends a single
 * answer. The performance request has perf::fill() gather the figures and returns them as one
 * record. The step counts are shared with the rest of the daemon and are read under count_lock.
 */
#include "schedd/daemon/ScheddControl.h"

#include <pwd.h>

#include <climits>
#include <cstdint>

#include <mutex>
#include <vector>

#include "lib/model/AdminParms.h"
#include "lib/model/PerfData.h"
#include "lib/model/QueryParms.h"
#include "lib/object/Element.h"
#include "lib/trans/Machine.h"
#include "schedd/ScheddLockGuard.h"
#include "schedd/steps/StepDispatch.h"
#include "schedd/daemon/ZmDaemon.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/LogFile.h"

namespace {

// No step is pending, starting, running or being removed.
bool scheddIsIdle(ZmDaemon& d) {
  ScheddLockGuard g(d.count_lock, "int ZmDaemon::scheddIsIdle()", "count_lock",
                    ScheddLockGuard::COUNTER);
  // Steps that merely wait in the queue do not matter here: with 40 idle steps and these four
  // counts at zero, the result is still true.
  return d.stepCounts[ZmDaemon::PENDING_STEPS] == 0 &&
         d.stepCounts[ZmDaemon::STARTING_STEPS] == 0 &&
         d.stepCounts[ZmDaemon::RUNNING_STEPS] == 0 &&
         d.stepCounts[ZmDaemon::REMOVE_PENDING_STEPS] == 0;
}

// The new state reaches the central manager now rather than at the next report.
void setState(ZmDaemon& d, int state) {
  // Stored before the wake-up; in the other order the report could go out with the old state.
  d.ScheddState = state;
  d.statusTimer().wakeup();
}

// Every step with work outstanding on the machine is vacated from each of its machines: what
// was on its way to the purged machine is gone, so the step does not wait for it.
void vacateQueuedSteps(ZmDaemon& d, Machine* m) {
  static const char* const fn = "void ZmDaemon::queueVacateOrder(ScheddStep*)";
  auto* sm = dynamic_cast<ScheddMachine*>(m);
  // Only a ScheddMachine has a queue of steps, so for another kind of machine there is nothing to
  // vacate.
  if (sm == nullptr) return;
  std::vector<ScheddStep*> steps;
  {
    // The queue is locked only while it is copied. The reference taken on each step keeps it alive
    // for the second loop, which sends and stores without holding queueLock.
    std::lock_guard<std::mutex> g(sm->queueLock);
    UiList<ScheddStep>::cursor_t c = nullptr;
    while (ScheddStep* r = sm->queuedSteps.next(c)) {
      r->get_stepRef(fn);
      steps.push_back(r);
    }
  }
  for (ScheddStep* r : steps) {
    Step* s = r->step();
    // The step stays write-locked from the vacate orders until it is stored, so no other holder of
    // this lock can change it in between.
    Step::writeLock(s, fn, __LINE__);
    int sent = 0;
    dispatch::sendCommandsCounting(d, r, 56, sent);
    dprintfx(D_SCHEDD, "PURGE: Step %s: vacate order queued to %d machines.\n", r->id().data(),
             sent);
    // A failed store is only logged: the vacate orders are already queued, and the loop goes on
    // with the next step.
    if (d.storeStep(s, fn) < 0)
      dprintfx(D_ALWAYS, "PURGE: Step %s cannot be stored.\n", r->id().data());
    Step::unlock(s, fn, __LINE__);
    // Released last, because the record is used up to this point. This pairs with the
    // get_stepRef() above under the same tag.
    r->rel_stepRef(fn);
  }
}

// Purges one machine. A name that is not known is logged and counts as done, so it does not turn
// the caller's answer into a refusal.
void purgeCommand(const char* host) {
  Machine* m = Machine::find_machine(host);
  if (m == nullptr) {
    dprintfx(D_ALWAYS, "PURGE: Machine %s not known. Purge complete.\n", host);
    return;
  }
  // Cancelling comes before vacating: the vacate orders go to this machine too, and a later cancel
  // would take them away with the old transactions.
  const int n = m->cancelTransactions();
  dprintfx(D_FULLDEBUG, "PURGE: %d transactions to machine %s cancelled.\n", n, host);
  if (ZmDaemon* d = ZmDaemon::theZmDaemon) vacateQueuedSteps(*d, m);
  dprintfx(D_ALWAYS, "PURGE: All transactions to machine %s are purged.\n", host);
}

// Looks the user up in the cluster's ZORQ_ADMIN list. Without a cluster configuration the list
// counts as empty and nobody is an administrator.
bool isAdministrator(const string& user) {
  // Held while the cluster object and its list are read. The function has a single exit, so the
  // release below is always reached.
  config_read(ZqConfig::configLock(), "ControlInboundTransaction::do_command");
  bool found = false;
  if (ZqConfig::this_cluster != nullptr) {
    SimpleVector<string> admins;
    const int n = ZqConfig::this_cluster->get_list("ZORQ_ADMIN", admins);
    for (int i = 0; i < n && !found; ++i) found = strcmpx(admins[i].data(), user.data()) == 0;
  }
  config_release(ZqConfig::configLock(), "ControlInboundTransaction::do_command");
  return found;
}

}  // namespace

void DrainInboundTransaction::do_command() {
  dprintfx(D_ENTRY, "@@@ DrainSchedd\n");
  dprintfx(D_ALWAYS, "DRAIN_COMMAND: Schedd is draining.\n");
  status = 1;
  ZmDaemon* d = ZmDaemon::theZmDaemon;
  if (d == nullptr) return;
  // One running step gives DRAINING; with no step pending, starting, running or being removed it
  // is DRAINED at once.
  setState(*d, scheddIsIdle(*d) ? ZmDaemon::DRAINED : ZmDaemon::DRAINING);
}

void FlushInboundTransaction::do_command() {
  dprintfx(D_ENTRY, "@@@ FlushSchedd\n");
  dprintfx(D_SCHEDD, "FLUSH_COMMAND: Schedd is flushing.\n");
  status = 1;
  ZmDaemon* d = ZmDaemon::theZmDaemon;
  if (d == nullptr) return;
  // The same choice as for a drain, with the flush pair of states.
  setState(*d, scheddIsIdle(*d) ? ZmDaemon::FLUSHED : ZmDaemon::FLUSHING);
}

void ResumeInboundTransaction::do_command() {
  dprintfx(D_ALWAYS, "RESUME_COMMAND: Schedd is resuming..\n");
  dprintfx(D_ENTRY, "@@@ ResumeSchedd\n");
  status = 1;
  // Unconditional: whatever drain or flush state was set before, and whatever the step counts are,
  // the daemon becomes available.
  if (ZmDaemon* d = ZmDaemon::theZmDaemon) setState(*d, ZmDaemon::AVAIL);
}

void DumplogsInboundTransaction::do_command() {
  static const char* const fn = "virtual void DumplogsInboundTransaction::do_command()";
  dprintfx(D_ENTRY, "@@@ Dumplogs\n");
  status = 1;
  dump_log_buffer(fn);
}

void ControlInboundTransaction::do_command() {
  dprintfx(D_ENTRY, "@@@ Purge\n");
  // Counted by reference: each way out of this method must release it under the same tag.
  auto* request = new CtlParms;
  request->get_ref("ControlInboundTransaction");
  stream().decode();
  Element* e = request;
  // The decoder is handed a pointer it may change, so success also requires that it still points
  // to this request.
  status = Element::route_decode(stream(), e) && e == request ? 1 : 0;
  if (!status) {
    dprintfx(D_ALWAYS, "PURGE: Cannot receive cmd parameters from zqctl.\n");
    request->rel_ref("ControlInboundTransaction");
    return;
  }
  // Who asks is the proven sender; the ids inside the request are only compared with it. The
  // answer comes after the checks, so the tool learns whether anything was purged.
  const ProvenIdentity& id = identity();
  struct passwd pw, *found = nullptr;
  std::vector<char> buf(128);
  int rc;
  // ERANGE means the buffer was too small for the entry. It doubles from 128 bytes up to 65536,
  // and a try at that size is the last. The strings of the entry lie in buf, which must therefore
  // outlive the uses of found.
  while ((rc = getpwuid_r(id.uid, &pw, buf.data(), buf.size(), &found)) == ERANGE &&
         buf.size() < 65536)
    buf.resize(buf.size() * 2);
  int answer = -1;
  // A result of 0 with a null entry means that the lookup worked but no such user exists.
  if (rc != 0 || found == nullptr) {
    dprintfx(D_ALWAYS, "PURGE: Invalid userid %d specified by zqctl.\n", static_cast<int>(id.uid));
  } else if (strcmpx(request->userName.data(), found->pw_name) != 0 ||
             strcmpx(id.user.data(), found->pw_name) != 0) {
    dprintfx(D_ALWAYS,
             "PURGE: Sender's %s name does not match userid name %s for id %d on this system.\n",
             request->userName.data(), found->pw_name, static_cast<int>(id.uid));
  } else if (!isAdministrator(id.user)) {
    dprintfx(D_ALWAYS, "PURGE: Only ZQ admin is permitted to issue control commands.\n");
  } else if (request->words.size() == 0) {
    dprintfx(D_ALWAYS, "PURGE: No host specified.\n");
  } else {
    // Reached only after all checks passed, so a refused request purges none of its machines.
    for (int i = 0; i < request->words.size(); ++i) {
      dprintfx(D_ALWAYS, "PURGE: Purging machine %s.\n", request->words[i].data());
      purgeCommand(request->words[i].data());
    }
    answer = 1;
  }
  stream().encode();
  // Refusals are answered too, with -1. From here on status tells whether the answer was sent, not
  // whether the purge was granted.
  status = stream().route(answer) && stream().endofrecord(1);
  request->rel_ref("ControlInboundTransaction");
}

// ---- 82 -------------------------------------------------------------------------------------

namespace {

// Narrows a 64-bit count for the int fields of the record: 3000000000 becomes 2147483647. Only the
// upper end is limited.
int saturated(int64_t n) { return n > INT_MAX ? INT_MAX : static_cast<int>(n); }

}  // namespace

namespace perf {

void fill(ZmDaemon& d, ScheddPerfData& out) {
  // The machine index is only read: Machine::machines takes "MachineSync" shared, and the
  // counters themselves are atomic.
  int64_t sums[TransActionCounter::KINDS] = {};
  for (Machine* m : Machine::machines())
    for (int k = 0; k < TransActionCounter::KINDS; ++k) {
      const int64_t v = m->transactionCounter().getData(k);
      // The room left is tested before adding, since signed overflow is undefined; a sum that
      // would pass the 64-bit limit stays at it.
      sums[k] = v > INT64_MAX - sums[k] ? INT64_MAX : sums[k] + v;
    }
  out.counter0 = saturated(sums[TransActionCounter::SENT]);
  out.counter1 = saturated(sums[TransActionCounter::DELIVERED]);
  out.counter4 = saturated(sums[TransActionCounter::GIVEN_UP]);
  out.counter5 = saturated(sums[TransActionCounter::REFUSED]);
  out.received = saturated(sums[TransActionCounter::RECEIVED]);
  out.failed = saturated(sums[TransActionCounter::FAILED]);
  // Taken only after the walk over the machines, so changes to the step counts do not wait for
  // that walk.
  ScheddLockGuard g(d.count_lock, "int ZmDaemon::performanceDataRequest(ZqStream&)", "count_lock",
                    ScheddLockGuard::SHARED);
  // Widened before adding: two counts of 2000000000 would overflow an int, whereas here their sum
  // is cut to INT_MAX.
  out.idleSteps = saturated(static_cast<int64_t>(d.stepCounts[ZmDaemon::IDLE_STEPS]) +
                            d.stepCounts[ZmDaemon::STATE15_STEPS]);
  out.pendingSteps = d.stepCounts[ZmDaemon::PENDING_STEPS];
  out.startingSteps = d.stepCounts[ZmDaemon::STARTING_STEPS];
  out.runningSteps = d.stepCounts[ZmDaemon::RUNNING_STEPS];
  out.queuedSteps = saturated(d.stepTree.count());
  out.arrivedSteps = d.arrivedSteps;
  out.completedSteps = d.completedSteps;
  out.removedSteps = d.removedSteps;
  out.vacatedSteps = d.vacatedSteps;
  out.rejectedSteps = d.rejectedSteps;
}

}  // namespace perf

void DaemonInfoInboundTransaction::do_command() {
  QueryParms request;
  ZqStream& s = stream();
  s.decode();
  Element* e = &request;
  status = Element::route_decode(s, e) && e == &request ? 1 : 0;
  if (!status) {
    dprintfx(D_ALWAYS, "DAEMON_INFO: Cannot receive command parameters.\n");
    return;
  }
  dprintfx(D_ENTRY, "@@@ DaemonInfo\n");
  // Tests a single bit, so other flags may be set beside it. Without it the method returns with
  // status still 1 and sends nothing.
  if (!(request.flags & QueryParms::QUERY_PERFORMANCE)) {
    dprintfx(D_ALWAYS, "DAEMON_INFO: Request for unknown data type.\n");
    return;
  }
  ScheddPerfData figures;
  perf::fill(*ZmDaemon::theZmDaemon, figures);
  s.encode();
  Element* out = &figures;
  status = Element::route_element(s, out) && s.endofrecord(1);
}
