/*
 * Applies the reports of a machine's daemons to the negotiator's record of that machine and keeps
 * the accounting that follows from them. A report is decoded into the record under its write lock
 * and then drives the run class limits, the check that running starters are accounted for, the
 * load and priority figures, and whether the machine belongs on the server path. Moves on that
 * path run in a thread of their own; flags on the record carry the decision to it. Locks are taken
 * in the order serverpath, machine, then group or classpath. The rest charges and returns
 * reservations, counters and processors.
 */
#include "cm/machine/cmMachine.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

#include "cm/model/ClassRec.h"
#include "cm/machine/MachPrio.h"
#include "cm/machine/cmCpuManager.h"
#include "cm/machine/cmMcmManager.h"
#include "cm/machine/cmPCoreManager.h"
#include "cm/machine/MachineGroup.h"
#include "cm/model/RunClassRec.h"
#include "cm/sched/Scheduler.h"
#include "cm/machine/ServerPath.h"
#include "cm/trans/StartdTransactions.h"
#include "cm/machine/UserExpr.h"
#include "cm/reservation/ReservationSchedule.h"
#include "cm/reservation/cmReservation.h"
#include "cm/daemon/cm.h"
#include "cm/model/cmFairShare.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "lib/model/CpuUsage.h"
#include "lib/model/Job.h"
#include "lib/model/NodeMachineUsage.h"
#include "lib/thread/Clock.h"
#include "lib/thread/Thread.h"
#include "lib/trans/MachineQueue.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/expr/Expr.h"
#include "zqapi/log/Debug.h"
#include "zqapi/object/ContextExprContext.h"

namespace {

const char* const kLockName = "cm_machine";
// The run class's rescan mark in its flags.
const int kRescanMark = 0x2;

int clusterPort(const char* key, int dflt) {
  return ZqConfig::this_cluster ? ZqConfig::this_cluster->get_int(key, dflt, 1, 65535) : dflt;
}

int64_t now() { return Clock::current()->wall_s(); }

// A machine's processors count for the cluster once, at its first good report. Several
// machines' reports are applied at the same time.
void addClusterProcessors(const cmMachine& m) {
  static std::mutex mu;
  std::lock_guard<std::mutex> lk(mu);
  const int old = cmFairShare::number_of_processors;
  cmFairShare::number_of_processors += m.cpus;
  // The processor count is kept up even while fair share is off; only the recomputing of the
  // shares is left out.
  if (!FairShare::isOn.load()) return;
  dprintfx(D_FAIRSHARE,
           "FAIRSHARE: %s: number_of_processors has been changed from %d to %d; Machine %s has "
           "%d processors.\n",
           "int cmMachine::startdInfo(ZqStream&)", old, cmFairShare::number_of_processors,
           m.name().data(), m.cpus);
  cmFairShare::computePerShare("static void cmFairShare::addProcessors(int, const String&, const char*)");
}

// Asks for a dispatching cycle: with a negotiator interval, the negotiator thread is woken.
void requestCycle(const char* who) {
  dprintfx(D_NEGOTIATE, "%s requests NEGOTIATOR CYCLE\n", who);
  cm* daemon = cm::thecm;
  if (daemon == nullptr || daemon->max_cycle_delay < 1) return;
  Event& e = daemon->dispatch_event;
  e.lock.p();
  // A request that finds the event still posted adds nothing, so several reports in a row lead to
  // one wake-up. The test and the post stay under the event's lock so that two threads cannot both
  // post.
  if (!e.posted) e.do_post(1);
  e.lock.v();
}

// "serverpath" for reading around the application of a report, taken before the machine's
// lock (none without a daemon object).
void serverpathRead(const char* fn) {
  if (cm::thecm) lock_read(cm::thecm->serverpath_lock, fn, "serverpath");
}
void serverpathRelease(const char* fn) {
  if (cm::thecm) lock_release(cm::thecm->serverpath_lock, fn, "serverpath");
}

// Two priorities that leave the machine where it is. Priorities that are not numbers are the
// same as each other, so such a machine is not moved (nor its thread started) at every report.
bool samePrio(float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// The machine table: index numbers follow the order of creation and are never reused.
Semaphore& machineNumberLock() {
  static Semaphore lock(1, 0, 0);
  return lock;
}
std::vector<cmMachine*>& machineTable() {
  // The table is never deleted, so a machine destroyed late in the program's exit can still clear
  // its entry.
  static std::vector<cmMachine*>* table = new std::vector<cmMachine*>;
  return *table;
}

int takeIndex(cmMachine* m) {
  static const char* const who = "cmMachine constructor";
  dprintfx(D_LOCKING, " LOCK: Update MachineNumber lock requested for %s\n", who);
  machineNumberLock().p();
  dprintfx(D_LOCKING, " LOCK: Update MachineNumber lock was acquired for %s\n", who);
  // The size before the push is the new machine's index, so the first machine gets 0. Reading the
  // size and pushing must stay under one lock, or two constructors could take the same number. The
  // machine is still being constructed here, so only its address is stored.
  const int index = static_cast<int>(machineTable().size());
  machineTable().push_back(m);
  machineNumberLock().v();
  dprintfx(D_LOCKING, " LOCK: MachineNumber lock was released for %s\n", who);
  return index;
}

bool isDataStage(const RunClassRec* r) { return r->class_rec && r->class_rec->is_data_stage; }

// The negotiator's processor-model classes for every machine record the library decodes.
const ZqMachine::ProcessorAllocators kProcessorAllocators{
    &cmCpuManager::allocCpuMgr, &cmMcmManager::allocMcmMgr, &cmPCoreManager::allocPCoreMgr,
    &cmMcm::allocMcm, &cmPCore::allocPCore};

}  // namespace

cmMachine::cmMachine() : machine_index(takeIndex(this)) {
  schedd_state = SCHEDD_DOWN;
  startd_state = "Down";
  processor_allocators.store(&kProcessorAllocators);
}

cmMachine::~cmMachine() {
  machineNumberLock().p();
  // The entry is emptied, not erased, because the other machines' indexes are positions in this
  // table. byIndex then answers null for the number, while machineCount still counts it.
  machineTable()[static_cast<size_t>(machine_index)] = nullptr;
  machineNumberLock().v();
}

// The lock covers the lookup only and no reference is taken, so the caller has to know by other
// means that the machine stays alive while it uses the pointer.
cmMachine* cmMachine::byIndex(int index) {
  machineNumberLock().pr();
  cmMachine* m = index >= 0 && index < static_cast<int>(machineTable().size())
                     ? machineTable()[static_cast<size_t>(index)]
                     : nullptr;
  machineNumberLock().v();
  return m;
}

int cmMachine::machineCount() {
  machineNumberLock().pr();
  const int n = static_cast<int>(machineTable().size());
  machineNumberLock().v();
  return n;
}

void cmMachine::cmInit(const string& machine_name) {
  dprintfx(D_FULLDEBUG, "Machine Number index is %d, adapter list size is %d\n", machine_index,
           static_cast<int>(adapters.list.count));
  ContextList<ZqAdapter>::cursor_t cursor = nullptr;
  // The machine's list holds only the adapters of the configuration in force.
  for (ZqAdapter* a = adapters.list.next(cursor); a; a = adapters.list.next(cursor))
    dprintfx(D_FULLDEBUG, "The adapter \"%s\" is in machine %s with type %s and isCurrent = %d\n",
             a->name.data(), machine_name.data(), a->network_type.data(), 1);
  // Counted afresh at each call, so a machine without the ConsumableCpus resource ends with 0
  // whatever it had before.
  consumable_cpus = 0;
  ContextList<ZqResource>::cursor_t rc = nullptr;
  for (ZqResource* r = resources.list.next(rc); r; r = resources.list.next(rc))
    if (strcmpx(r->name.data(), "ConsumableCpus") == 0)
      consumable_cpus = static_cast<int>(r->initial);
  if (cm::thecm) cm::thecm->incMachineIndex(this);
}

void cmMachine::writeLock(const char* fn) { lock_write(lock_, fn, kLockName); }
void cmMachine::readLock(const char* fn) { lock_read(lock_, fn, kLockName); }
void cmMachine::unlock(const char* fn) { lock_release(lock_, fn, kLockName); }

MachineQueue* cmMachine::startdQueue() {
  return queueFor(SOCKET_STREAM, clusterPort("STARTD_STREAM_PORT", 9611));
}
MachineQueue* cmMachine::scheddQueue() {
  return queueFor(SOCKET_STREAM, clusterPort("SCHEDD_STREAM_PORT", 9605));
}
MachineQueue* cmMachine::scheddQueue(const cmStep* step) {
  if (step == nullptr) return scheddQueue();
  // A start order waits for the job queue daemon to keep the step: one queue would start
  // steps no faster than one such round trip allows. Lane 0 stays for every other order.
  constexpr int STEP_LANES = 8;
  return queueFor(SOCKET_STREAM, clusterPort("SCHEDD_STREAM_PORT", 9605), nullptr,
                  1 + Machine::laneFor(step->id(), STEP_LANES));
}
MachineQueue* cmMachine::localQueue() { return queueFor(SOCKET_NONE, 0); }

int cmMachine::queueStartd(OutboundTransAction* tx) { return startdQueue()->enQueue(tx, this); }
int cmMachine::queueSchedd(OutboundTransAction* tx) { return scheddQueue()->enQueue(tx, this); }
int cmMachine::queueLocal(OutboundTransAction* tx) { return localQueue()->enQueue(tx, this); }

namespace {
// The machine whose own report this thread decodes (null: none).
thread_local const cmMachine* decoding_report = nullptr;
}  // namespace

// The record is decoded in place. What belongs to the job queue daemon is saved first and put back
// afterwards, also when the decode fails part of the way, since the fields may be overwritten by
// then.
int cmMachine::decodeReport(ZqStream& stream) {
  // Once the job queue daemon of the machine reports for itself (it is up, or in contact but
  // drained or flushed), the execute-node daemon no longer speaks for it: its record's job
  // queue daemon state (never set there) must not take that daemon down between the daemon's
  // own reports, in any of its reports (the machine's and its adapters').
  const int scheddState = schedd_state;
  // Read before the decode, so that the answer rests on what was known until now and not on
  // anything this report changes.
  const bool scheddReports = hasFlag(SCHEDD_UP) || hasFlag(CONNECTED);
  // The job queue daemon's step counts are its own report's: the execute-node daemon's
  // record carries them as 0.
  int* const counts[] = {&schedd_running, &schedd_pending, &schedd_starting, &schedd_idle,
                         &schedd_unexpanded, &schedd_held, &schedd_removed,
                         &schedd_removed_pending, &schedd_completed, &schedd_total_jobs};
  int kept[sizeof counts / sizeof counts[0]];
  for (size_t i = 0; i < sizeof counts / sizeof counts[0]; ++i) kept[i] = *counts[i];
  // The former value is put back afterwards, not null, so a decode nested in another one on the
  // same thread leaves the outer machine marked.
  const cmMachine* outer = decoding_report;
  decoding_report = this;
  Element* self = this;
  // route_decode gets the pointer by reference and may change it; a decode that ends with another
  // object did not fill this record and counts as failed.
  const int ok = Element::route_decode(stream, self) && self == this ? 1 : 0;
  decoding_report = outer;
  if (scheddReports) schedd_state = scheddState;
  for (size_t i = 0; i < sizeof counts / sizeof counts[0]; ++i) *counts[i] = kept[i];
  return ok;
}

// Only the report that decodeReport is applying on this thread may write into the record. Any
// other decode that arrives at this machine is read into a temporary ZqMachine: the data has to be
// consumed so that the stream stays in step, but the negotiator's values are not touched.
int cmMachine::decode(ZQ_Specification spec, ZqStream& stream) {
  if (decoding_report == this) return ZqMachine::decode(spec, stream);
  auto* copy = new ZqMachine;
  copy->get_ref("int cmMachine::decode(ZQ_Specification, ZqStream&)");
  const int ok = copy->decode(spec, stream);
  copy->rel_ref("int cmMachine::decode(ZQ_Specification, ZqStream&)");
  return ok;
}

// policy_reported_ is cleared by startdInfo before the decode and set by setRunpolicy, so here it
// tells whether this report installed a policy. The setRunpolicy call further down sets it as
// well, which does no harm because startdInfo clears it again before the next report.
void cmMachine::takeReportedRunpolicy() {
  // Once the daemon sent a run policy of its own, that policy stands until it sends another.
  if (policy_reported_) policy_on_wire_ = true;
  if (policy_on_wire_) return;
  // Rebuilt from the record's own fields, keeping the run classes and mode already known.
  auto policy = std::make_unique<ZqRunpolicy>();
  if (const ZqRunpolicy* old = runpolicy()) {
    policy->machine_mode = old->machine_mode;
    policy->dstg_max_tasks_per_machine = old->dstg_max_tasks_per_machine;
    policy->runclasses = old->runclasses;
  }
  policy->start_expr = start_expr;
  policy->max_tasks_per_machine = ZqMachine::max_starters;
  // Compared before the new policy is installed, because afterwards runpolicy() is the new one and
  // setRunpolicy has emptied the cached text. With an unchanged expression the text is put back,
  // which spares getSTARTExpr another parse.
  const bool same_start = runpolicy() && runpolicy()->start_expr == start_expr;
  const string cached = start_text_;
  setRunpolicy(std::move(policy));
  if (same_start) start_text_ = cached;
}

// Each newly installed policy empties the START text, since getSTARTExpr formats the expression
// only when that text is empty.
void cmMachine::setRunpolicy(std::unique_ptr<ZqRunpolicy> policy) {
  ZqMachine::setRunpolicy(std::move(policy));
  start_text_ = "";
  policy_reported_ = true;
}

void cmMachine::takeProcessorManager(ZQ_Specification spec, Context* manager) {
  // The manager belongs to this function from here on. One that is not of the negotiator's kind,
  // or whose decoded modules or cores cannot be adopted, is destroyed when made goes out of scope.
  // An accepted one is released from made, then either deleted as a duplicate or handed to
  // affinity.
  std::unique_ptr<Context> made(manager);
  const char* what = "CPU list manager";
  bool taken = false;
  if (spec == SPEC_MachineCpuManager) {
    if (auto* m = dynamic_cast<cmCpuManager*>(manager)) {
      taken = true;
      made.release();
      cmCpuManager* now = affinity.cpuManager();
      // Reports repeat the same CPU set over and over. Keeping the present manager then keeps its
      // used and virtual sets; a new one starts with nothing charged.
      if (now && now->availCpusBArray() == m->cpus) {
        delete m;
      } else {
        // Only the processors are taken: which of them are in use is the negotiator's own
        // accounting of the steps it started.
        m->setMachineCpus(BitArray(m->cpus));
        affinity.setCpuManager(m);
      }
    }
  } else if (spec == SPEC_MachineMcmManager) {
    what = "multi-chip-module manager";
    auto* m = dynamic_cast<cmMcmManager*>(manager);
    if (m && m->adoptDecodedMcms()) {
      taken = true;
      made.release();
      cmMcmManager* now = affinity.mcmManager();
      // As with the CPUs, equal modules leave the present manager in place together with what has
      // been charged to it.
      if (now && now->sameModules(*m))
        delete m;
      else
        affinity.setMcmManager(m);
    }
  } else {
    what = "core manager";
    auto* m = dynamic_cast<cmPCoreManager*>(manager);
    if (m && m->adoptDecodedCores()) {
      taken = true;
      made.release();
      cmPCoreManager* now = affinity.pcoreManager();
      if (now && now->sameCores(*m))
        delete m;
      else
        affinity.setPCoreManager(m);
    }
  }
  if (!taken)
    dprintfx(D_ALWAYS, "Machine %s: the reported %s is not of the negotiator's kind; ignored.\n",
             name().data(), what);
}

Context* cmMachine::sentProcessorManager(ZQ_Specification spec) const {
  switch (spec) {
    case SPEC_MachineCpuManager: return affinity.cpuManager();
    case SPEC_MachineMcmManager: return affinity.mcmManager();
    case SPEC_MachinePCoreManager: return affinity.pcoreManager();
    default: return nullptr;
  }
}

// Copies from the record what the processor managers look up through affinity. It has to run after
// each decode that can change these fields, or the managers would go on with the former values.
void cmMachine::syncAffinity() {
  affinity.name = name();
  // Values a peer sent outside the codes count as not supported / no resource sets.
  affinity.smt = smt_state >= SMT_DISABLED && smt_state <= SMT_NOT_SUPPORTED
                     ? static_cast<SmtStateType>(smt_state)
                     : SMT_NOT_SUPPORTED;
  affinity.rsetSupport = rset_support >= RSET_MCM_AFFINITY && rset_support <= RSET_NONE
                             ? static_cast<RSetSupportType>(rset_support)
                             : RSET_NONE;
  // A yes or no, not an amount: a ConsumableCpus resource with an initial value of 0 still gives
  // 1. cmCpuManager::consumable reads it to decide whether tasks may share CPUs.
  int consumable = 0;
  ContextList<ZqResource>::cursor_t rc = nullptr;
  for (ZqResource* r = resources.list.next(rc); r; r = resources.list.next(rc))
    if (strcmpx(r->name.data(), "ConsumableCpus") == 0) consumable = 1;
  affinity.consumableCpus = consumable;
}

// Compares addresses only and never looks into the adapter passed in, so it can also be asked
// about a pointer whose adapter has left the list.
int cmMachine::hasAdapter(ZqAdapter* adapter) {
  ContextList<ZqAdapter>::cursor_t cursor = nullptr;
  for (ZqAdapter* a = adapters.list.next(cursor); a; a = adapters.list.next(cursor))
    if (a == adapter) return 1;
  return 0;
}

// The steps build on each other: the decode fills the record, the run policy is settled,
// set_initiators derives the limits, check_initiators compares the use, update_from_context
// refreshes the load, and update_serverpath judges the result of them all. A failed decode skips
// this chain but still passes through the affinity and consumables steps. The decode result is
// returned.
int cmMachine::startdInfo(ZqStream& stream) {
  static const char* const fn = "int cmMachine::startdInfo(ZqStream&)";
  dprintfx(D_ENTRY | D_FULLDEBUG, "STARTD update for \"%s\"\n", name().data());
  // Declared here so that it is queued only after the machine's lock is given back.
  OutboundTransAction* verify = nullptr;
  serverpathRead(fn);
  writeLock(fn);
  // Until it is grouped again the group does not answer for this machine.
  if (cmMachineGroup* group = getMachineGroup()) {
    group->writeLock(fn);
    group->setPending(this);
    group->unlock(fn);
  }
  // Only a machine that was not up gets here, so one return leads to one verify order.
  // VERIFYING_JOBS is set before check_initiators runs further down, which then keeps the machine
  // unverified until its starters are cleared up.
  if (!hasFlag(STARTD_UP) && hasFlag(VERIFY_ON_RETURN)) {
    verify = new VerifyJobsOutboundTransaction;
    clearFlag(VERIFY_ON_RETURN);
    setFlag(VERIFYING_JOBS);
  }
  // Taken before the decode overwrites the record; the comparisons of adapters and SMT state below
  // need the former values.
  const StartdReportBaseline before(*this);
  policy_reported_ = false;
  int decoded = decodeReport(stream);
  bool cycle = false;
  if (!decoded) {
    dprintfx(D_ALWAYS, "Cannot receive update info from startd at %s\n", name().data());
  } else {
    setLastUpdate(now());
    takeReportedRunpolicy();
    if (!hasFlag(STARTD_UP)) {
      // A machine that comes up starts from its reported load. Estimates made for steps placed
      // before it went down are dropped along with their count.
      adjusted_loadavg = reportedLoad();
      down_count = 0;
      loadavg_adjust_count = 0;
      setFlag(STARTD_UP);
      up_time_.store(now());
      dprintfx(D_ALWAYS, "Marking startd available in machine object for %s\n", name().data());
      cycle = true;
    }
    // A daemon that reports no configuration time is taken as newly configured every time.
    if (startd_configtime == 0) last_startd_configtime = last_startd_microsec_time = -1;
    // Handed on to update_from_context as its starting answer, so a new configuration counts as a
    // change even when load, disk and swap space are as before.
    int config_changed = 0;
    if (startd_configtime != last_startd_configtime ||
        startd_microsec_time != last_startd_microsec_time) {
      last_startd_configtime = startd_configtime;
      last_startd_microsec_time = startd_microsec_time;
      set_initiators();
      informChanges();
      config_changed = 1;
    } else if (before.adaptersChanged(*this)) {
      informChanges();
    }
    // Must follow set_initiators, which creates the run class records and sets the max_count
    // values that the check works with.
    if (hasFlag(INITIATORS_UNVERIFIED) || hasFlag(VERIFYING_JOBS)) check_initiators();
    if (update_from_context(config_changed)) {
      rescanRunclasses();
      cycle = true;
    }
    update_serverpath();
    // The flag is set just below, so this block runs for the first good report and not again while
    // the flag stays on. A second pass would add the machine's processors to the cluster's total
    // twice.
    if (!hasFlag(STARTD_UPDATED)) {
      accountRecoveredSteps();
      addClusterProcessors(*this);
    }
    setFlag(STARTD_UPDATED);
  }
  // Also after a failed decode: what was decoded before the failure stays.
  syncAffinity();
  if (trimConsumables(*this)) informChanges();
  if (before.smtChanged(*this)) informChanges();
  // A joining machine asks for the cycle itself once it is on the server path.
  const bool ask = cycle && !hasFlag(SERVERPATH_UPDATE);
  // Locks go back in the reverse of the order they were taken, and the verify order and the cycle
  // request wait until both are free, so that neither is done while holding up other users of the
  // record.
  unlock(fn);
  serverpathRelease(fn);
  if (verify) queueStartd(verify);
  if (ask) requestCycle("StartdInfoInboundTx::do_command");
  // Machines are grouped for the backfill scheduler only.
  if (cm::thecm && dynamic_cast<Hard*>(cm::thecm->scheduler))
    cm::thecm->machine_groups.groupMachine(this);
  return decoded;
}

// Takes an adapter report only: the record is decoded, but run policy, initiators and server path
// are left as they are. The machine is set pending in its group here and is not grouped again by
// this method.
int cmMachine::adapterInfo(ZqStream& stream) {
  static const char* const fn = "SendAllAdaptersInboundTransaction::do_command";
  dprintfx(D_FULLDEBUG, "Got SendAllAdapters command from %s\n", name().data());
  serverpathRead(fn);
  dprintfx(D_LOCKING, " LOCK: Requested lock for zqmachine for machine %s in %s\n",
           name().data(), fn);
  writeLock(fn);
  dprintfx(D_LOCKING, " LOCK: Acquired lock for zqmachine for machine %s in %s\n", name().data(),
           fn);
  // Its adapters may change: until it is grouped again the group does not answer for it.
  if (cmMachineGroup* group = getMachineGroup()) {
    group->writeLock(fn);
    group->setPending(this);
    group->unlock(fn);
  }
  int ok = decodeReport(stream);
  if (!ok)
    dprintfx(D_ALWAYS,
             "SendAllAdaptersInboundTransaction::do_command: Error receiving machine context from "
             "Startd at %s\n",
             name().data());
  unlock(fn);
  dprintfx(D_LOCKING, " LOCK: Released lock for zqmachine for machine %s in %s\n\n",
           name().data(), fn);
  serverpathRelease(fn);
  return ok;
}

void cmMachine::startdShutdown() {
  static const char* const fn = "StartdShutdownCommand::do_command";
  dprintfx(D_LOCKING, " LOCK: Requested lock for zqmachine for machine %s in %s\n",
           name().data(), fn);
  writeLock(fn);
  dprintfx(D_LOCKING, " LOCK: Acquired lock for zqmachine for machine %s in %s\n", name().data(),
           fn);
  setLastUpdate(now());
  set_startd_running(0);
  clearFlag(STARTD_UP);
  set_startd_state("Down");
  // Has to come after STARTD_UP is cleared: update_serverpath then finds the machine unavailable
  // and, if it is on the path, marks it for removal.
  update_serverpath();
  unlock(fn);
  dprintfx(D_LOCKING, " LOCK: Released lock for zqmachine for machine %s in %s\n\n",
           name().data(), fn);
}

// The text is formatted on first use and kept. An empty text means not formatted yet, so a missing
// or unparsable expression is stored as "(null)"; left empty, it would be parsed again at every
// call. The reference is to the cached member, whose content changes with the next run policy.
string& cmMachine::getSTARTExpr() {
  if (!runpolicy()) {
    start_text_ = "";
    return start_text_;
  }
  if (start_text_.length() == 0) {
    EXPR* e = runpolicy()->start_expr.length() ? scan(runpolicy()->start_expr.data()) : nullptr;
    char* text = e ? FormatExpression2(e) : nullptr;
    start_text_ = text && *text ? text : "(null)";
    delete[] text;
    free_expr(e);
  }
  return start_text_;
}

bool cmMachine::check_state_avail() {
  const char* state = startd_state.data();
  dprintfx(D_MACHINE, "Machine %s with state %s in check_state_avail\n", name().data(), state);
  return strcmpx(state, "Idle") == 0 || strcmpx(state, "Running") == 0 ||
         strcmpx(state, "Busy") == 0;
}

RunClassRec* cmMachine::find_runclass(const char* class_name) {
  auto it = runclasses_.find(class_name ? class_name : "");
  return it == runclasses_.end() ? nullptr : it->second.get();
}

// Creates the record on first use. The map owns it, and the pointer stays good while other classes
// are added, until set_initiators erases the record as unused.
RunClassRec* cmMachine::get_runclass(ClassRec* cls) {
  if (RunClassRec* r = find_runclass(cls->name)) return r;
  auto made = std::make_unique<RunClassRec>(cls);
  RunClassRec* r = made.get();
  runclasses_.emplace(cls->name, std::move(made));
  return r;
}

void cmMachine::rescanRunclasses() {
  for (auto& [class_name, r] : runclasses_) {
    // Takes out the one mark and leaves the other bits of run_count alone: 7 becomes 5.
    r->run_count &= ~kRescanMark;
    r->run_stamp = 0;
    r->idle_stamp = 0;
  }
}

// RunClassRec's fields as the initiator accounting uses them: max_count the class's
// initiators here, init_used the ones still free (logs only), init_preempted a further count
// that keeps the record alive, steps the class's tasks in use.
void cmMachine::set_initiators() {
  static const char* const fn = "void cmMachine::set_initiators()";
  dprintfx(D_MACHINE, "Updating initiators for %s\n", name().data());
  // Every limit starts from 0, so a class missing from the new policy ends with 0 and can be
  // erased further down.
  for (auto& [class_name, r] : runclasses_) r->max_count = 0;
  const int most = runpolicy() ? runpolicy()->get_max_tasks_per_machine() : 0;
  const int dstg_most = runpolicy() ? runpolicy()->get_dstg_max_tasks_per_machine() : 0;
  int draining = 0;
  cmModel& model = cmModel::the();
  lock_write(model.classpath.lock(), fn, "classpath");
  for (const ZqRunclass& rc : runpolicy() ? runpolicy()->runclasses : std::vector<ZqRunclass>()) {
    ClassRec* cls = model.do_get_class(rc.name.data());
    if (cls == nullptr) {
      // The daemon offers a class this configuration cannot describe: not counted.
      dprintfx(D_ALWAYS, "machine %s offers class %s, which has no class stanza; ignored.\n",
               name().data(), rc.name.data());
      continue;
    }
    RunClassRec* r = get_runclass(cls);
    r->max_count = (rc.flags & ZqRunclass::OFF_BITS) ? 0 : rc.max_count;
    int free_count = r->max_count - rc.starters_inuse;
    int class_draining = 0;
    // More starters in use than the limit allows leaves none free, and with a drain bit the
    // surplus counts as draining: limit 4 with 6 in use gives 2 draining and 0 free. Without a
    // drain bit the surplus is ignored.
    if (free_count < 0) {
      if (rc.flags & ZqRunclass::DRAIN_BITS) class_draining = -free_count;
      free_count = 0;
    }
    draining += class_draining;
    r->init_used = free_count;
    r->run_stamp = 0;
    r->idle_stamp = 0;
    dprintfx(D_ALWAYS, "machine %s,  class %s, count = %i, inuse = %i, draining = %i\n",
             name().data(), rc.name.data(), r->max_count, rc.starters_inuse, class_draining);
  }
  lock_release(model.classpath.lock(), fn, "classpath");

  // Classes the daemon no longer offers and nothing uses go.
  for (auto it = runclasses_.begin(); it != runclasses_.end();) {
    RunClassRec* r = it->second.get();
    // A limit of 0 alone is not enough: a record with tasks in use or a preempted count is still
    // needed when those are given back, so it stays until both are 0.
    if (r->max_count == 0 && r->steps.getReal() == 0 && r->init_preempted == 0)
      it = runclasses_.erase(it);
    else
      ++it;
  }
  max_starters = 0;
  dstg_max_starters = 0;
  for (auto& [class_name, r] : runclasses_) {
    dprintfx(D_MACHINE, "\t\tclass %s   max=%d   count=%d\n", class_name.c_str(), r->max_count,
             r->steps.getReal());
    (isDataStage(r.get()) ? dstg_max_starters : max_starters) += r->max_count;
  }
  // Draining starters still occupy the machine, so they count towards its total, up to the
  // policy's limit: limits adding up to 4 with 2 draining give 6, or 5 when the policy allows 5.
  // Data staging starters are only capped by their own limit.
  max_starters = std::min(most, max_starters + draining);
  dstg_max_starters = std::min(dstg_max_starters, dstg_most);
  if (dstg_max_starters != 0) {
    dprintfx(D_MACHINE, "Max data staging starters is %d\n", dstg_max_starters);
    dprintfx(D_MACHINE, "Draining staging starters is %d\n", 0);
  }
  dprintfx(D_MACHINE, "Max starters is %d\n", max_starters);
  dprintfx(D_MACHINE, "Draining starters is %d\n", draining);
}

// Compares the starters the daemon says are in use with the tasks this negotiator has charged to
// each run class, with data staging classes totalled apart from the others. The outcome is left in
// the record's flags, which check_server_avail and recheck_initiators read.
void cmMachine::check_initiators() {
  static const char* const fn = "void cmMachine::check_initiators()";
  bool accounted = true;
  int inuse = 0, counted = 0, dstg_inuse = 0, dstg_counted = 0;
  cmModel& model = cmModel::the();
  lock_write(model.classpath.lock(), fn, "classpath");
  for (const ZqRunclass& rc : runpolicy() ? runpolicy()->runclasses : std::vector<ZqRunclass>()) {
    ClassRec* cls = model.do_get_class(rc.name.data());
    if (cls == nullptr) {
      // Starters of a class that cannot be described are starters nobody accounts for.
      accounted = false;
      continue;
    }
    RunClassRec* r = get_runclass(cls);
    dprintfx(D_MACHINE, "cmMachine::check_initiators: class %s, max_count=%d,starter_inuse=%d\n",
             rc.name.data(), rc.max_count, rc.starters_inuse);
    const bool dstg = cls->is_data_stage != 0;
    const int real = r->steps.getReal();
    (dstg ? dstg_inuse : inuse) += rc.starters_inuse;
    (dstg ? dstg_counted : counted) += real;
    if (rc.flags & ZqRunclass::OFF_BITS) r->max_count = 0;
    dprintfx(D_MACHINE, "\t\tclass %s   max=%d count=%d avail=%d\n", rc.name.data(), r->max_count,
             real, std::max(r->max_count - rc.starters_inuse, 0));
    // A difference within one class is held against the machine only while no initiators of its
    // kind are preempted. With some preempted it cannot be told here which class they belong to,
    // so the matter is left to the totals below.
    const int preempted = dstg ? dstg_preempted_initiators : preempted_initiators;
    if (rc.starters_inuse != real && preempted == 0) {
      dprintfx(D_MACHINE,
               dstg ? "Class %s dstg initiators not accounted for.\n"
                    : "Class %s initiators not accounted for.\n",
               rc.name.data());
      accounted = false;
    }
  }
  lock_release(model.classpath.lock(), fn, "classpath");

  const int verified = INITIATORS_UNVERIFIED | INITIATORS_MISSING | VERIFY_JOBS_NEXT;
  // A machine without a policy, or with one that lists no classes, gives nothing to compare and is
  // treated as not accounted for.
  if (!accounted || !runpolicy() || runpolicy()->runclasses.empty()) {
    dprintfx(D_ALWAYS, "All initiators NOT accounted for; machine %s\n", name().data());
    setFlag(INITIATORS_MISSING);
  } else {
    dprintfx(D_FULLDEBUG,
             "cmMachine::check_initiator: total_dstg_starter_inuse=%d, "
             "total_dstg_runclass_count=%d, machine dstg preempt count=%d\n",
             dstg_inuse, dstg_counted, dstg_preempted_initiators);
    if (dstg_counted + dstg_preempted_initiators < dstg_inuse) {
      dprintfx(D_ALWAYS, "All data stage initiators NOT accounted for; machine %s\n",
               name().data());
      setFlag(INITIATORS_MISSING);
    } else {
      dprintfx(D_ALWAYS, "All data stage initiators accounted for; machine %s\n", name().data());
      clearFlag(verified);
    }
    dprintfx(D_FULLDEBUG,
             "cmMachine::check_initiator: total_starter_inuse=%d, total_runclass_count=%d, "
             "machine preempt count=%d\n",
             inuse, counted, preempted_initiators);
    // Preempted initiators make up for starters that are still in use without a charged task: 3
    // tasks and 2 preempted cover 5 in use, while 4 tasks and none preempted do not.
    if (counted + preempted_initiators >= inuse) {
      dprintfx(D_ALWAYS, "All initiators accounted for; machine %s\n", name().data());
      clearFlag(verified);
    } else {
      dprintfx(D_ALWAYS, "All initiators NOT accounted for; machine %s\n", name().data());
      setFlag(INITIATORS_MISSING);
    }
  }
  // This comes after the totals because they may have just cleared INITIATORS_UNVERIFIED. While
  // the starters in use exceed the preempted ones the flag is set again, and check_server_avail
  // then keeps the machine off the path. A machine with no starter in use passes at once, as 0 < 0
  // is false.
  if (hasFlag(VERIFYING_JOBS)) {
    if (preempted_initiators < inuse || dstg_preempted_initiators < dstg_inuse) {
      setFlag(INITIATORS_UNVERIFIED);
      dprintfx(D_ALWAYS,
               "Machine %s has not yet verified all jobs after being down, not yet added to "
               "server path\n",
               name().data());
    } else {
      clearFlag(VERIFYING_JOBS);
    }
  }
}

void cmMachine::recheck_initiators() {
  static const char* const fn = "static void cmMachine::recheck_initiators()";
  // Works in two passes. The machines are collected under MachineSync, each with a reference, and
  // that lock is given back before any serverpath or machine lock is requested. The references
  // keep the machines alive in between and are dropped one by one in the second pass.
  std::vector<cmMachine*> all;
  lock_read(Machine::MachineSync, fn, "MachineSync");
  for (Machine* base : Machine::machines())
    if (auto* m = dynamic_cast<cmMachine*>(base)) {
      m->get_ref(fn);
      all.push_back(m);
    }
  lock_release(Machine::MachineSync, fn, "MachineSync");
  for (cmMachine* m : all) {
    serverpathRead(fn);
    m->writeLock(fn);
    // A machine back from being down verifies its jobs with its daemon first.
    if (m->hasFlag(STARTD_UPDATED) && m->hasFlag(INITIATORS_UNVERIFIED) && !m->hasFlag(VERIFYING_JOBS) &&
        m->runpolicy()) {
      m->check_initiators();
      // The check may have cleared INITIATORS_UNVERIFIED, which is one of the things that hold a
      // machine off the path, so its place is judged again at once under the same locks.
      m->update_serverpath();
    }
    m->unlock(fn);
    serverpathRelease(fn);
    m->rel_ref(fn);
  }
}

// Needs room for starters, verified initiators and a START expression that is true for this
// machine. result begins as 1, so an empty expression means the machine is available, while one
// that cannot be parsed or evaluated makes it unavailable.
bool cmMachine::check_server_avail() {
  if (max_starters <= 0 || hasFlag(INITIATORS_UNVERIFIED)) return false;
  int result = 1;
  const char* start = runpolicy() ? runpolicy()->start_expr.data() : "";
  if (start && *start) {
    EXPR* e = scan(start);
    ContextExprContext record(this);
    const int rc = e ? evaluate_bool(e, &result, &record) : -EXPR_ERR_SYNTAX;
    free_expr(e);
    if (rc != 0) {
      dprintfx(D_ALWAYS, "Machine %s - start expression cannot be evaluated\n", name().data());
      return false;
    }
  }
  dprintfx(D_MACHINE, "%s: %s START expression evaluates to %s\n",
           "bool_t cmMachine::check_server_avail()", name().data(), result ? "TRUE" : "FALSE");
  return result != 0;
}

// Without a scheduler object there is nobody to tell, so only the time of the change is noted on
// the record.
void cmMachine::informChanges() {
  if (cm::thecm && cm::thecm->scheduler)
    cm::thecm->scheduler->inform_changes(this);
  else
    changed_time = now();
}

string cmMachine::getOverlapReservationID(int space) { return overlapReservationId(this, space); }

namespace {
constexpr uint64_t kResPath = D_RESERVATION | D_FULLDEBUG;

// Where id stands in the machine's reservation list (kept in id order), and whether it is there.
int reservationSlot(Vector<string>& list, const string& id, bool& there) {
  // The walk stops at the first entry that is not smaller. In a list of a and c, looking for b
  // gives place 1 and not there, looking for c gives place 1 and there, and looking for d gives 2,
  // the end of the list.
  int at = 0;
  while (at < list.size() && strcmpx(list[at].data(), id.data()) < 0) ++at;
  there = at < list.size() && strcmpx(list[at].data(), id.data()) == 0;
  return at;
}

// The id is appended and then swapped forward to its place: b put at 1 into a, c, d goes through
// a, c, d, b and a, c, b, d to a, b, c, d. The order of the other entries does not change.
void insertAt(Vector<string>& list, int at, const string& id) {
  list.insert(id);
  for (int i = list.size() - 1; i > at; --i) std::swap(list[i], list[i - 1]);
}

}  // namespace

void cmMachine::addReservation(cmReservation* r) {
  static const char* const fn = "void cmMachine::addReservation(cmReservation*)";
  if (r == nullptr) {
    dprintfx(D_RES_TRACE, "RES: cmMachine::addReservation: machine %s: cm_res==NULL\n", name().data());
    return;
  }
  writeLock(fn);
  Vector<string>& list = get_reservation_list();
  bool there = false;
  const int at = reservationSlot(list, r->id, there);
  // An id already in the list is left alone, so adding a reservation twice leaves one entry and a
  // single remove takes it off again.
  if (there) {
    dprintfx(kResPath,
             "RES: ATTENTION: cmMachine::addReservation: reservation %s was already enqueued to reservation_path of "
             "machine %s(OK).\n",
             r->id.data(), name().data());
  } else {
    insertAt(list, at, r->id);
    dprintfx(kResPath, "RES: cmMachine::addReservation: reservation %s has been enqueued to reservation_path of machine %s(OK).\n",
             r->id.data(), name().data());
  }
  unlock(fn);
}

void cmMachine::removeReservation(cmReservation* r) {
  static const char* const fn = "void cmMachine::removeReservation(cmReservation*)";
  if (r == nullptr) {
    dprintfx(D_RES_TRACE, "RES: cmMachine::removeReservation: machine %s: cm_res==NULL\n", name().data());
    return;
  }
  writeLock(fn);
  Vector<string>& list = get_reservation_list();
  bool there = false;
  const int at = reservationSlot(list, r->id, there);
  if (there) {
    list.remove(at);
    dprintfx(kResPath,
             "RES: cmMachine::removeReservation: reservation %s has been dequeued from reservation_path of machine %s(OK).\n",
             r->id.data(), name().data());
  } else {
    dprintfx(kResPath, "RES: ATTENTION: cmMachine::removeReservation: reservation %s is not enqueued to reservation_path of machine %s.\n",
             r->id.data(), name().data());
  }
  unlock(fn);
}

void cmMachine::requeueReservation(cmReservation* r) {
  static const char* const fn = "void cmMachine::requeueReservation(cmReservation*)";
  if (r == nullptr) {
    dprintfx(D_RES_TRACE, "RES: cmMachine::requeueReservation: machine %s: cm_res==NULL\n", name().data());
    return;
  }
  writeLock(fn);
  Vector<string>& list = get_reservation_list();
  // An entry out of its place (the list was built before it was kept in order) is found by a
  // walk of the whole list.
  for (int i = 0; i < list.size(); ++i)
    if (strcmpx(list[i].data(), r->id.data()) == 0) {
      list.remove(i);
      dprintfx(kResPath, "RES: cmMachine::requeueReservation: reservation %s has been dequeued from reservation_path of machine %s.\n",
               r->id.data(), name().data());
      break;
    }
  bool there = false;
  // The place is looked up only now, after the removal, because taking an entry out shifts the
  // ones behind it. A reservation that was not in the list is simply added.
  insertAt(list, reservationSlot(list, r->id, there), r->id);
  dprintfx(kResPath, "RES: cmMachine::requeueReservation: reservation %s has been enqueued to reservation_path of machine %s.\n",
           r->id.data(), name().data());
  unlock(fn);
}

std::vector<RunClassRec*> cmMachine::runclassList() const {
  std::vector<RunClassRec*> out;
  for (auto& [class_name, r] : runclasses_) out.push_back(r.get());
  return out;
}

// Decides under the caller's machine lock whether the machine belongs on the server path and with
// what priority, but leaves the move to a thread. The move needs the serverpath lock itself, which
// has to be taken before the machine's lock, and the caller already holds the latter.
void cmMachine::update_serverpath() {
  // A thread already started, or a pending move, picks this change up itself.
  const bool may_start = !hasFlag(SERVERPATH_UPDATE) && samePrio(new_machprio, machprio);
  bool avail = false;
  if (hasFlag(STARTD_UP) && check_state_avail()) {
    float prio = 0;
    if (MachPrio::evaluate(*this, adjusted_loadavg, &prio) != 0) {
      dprintfx(D_ALWAYS, "Cannot evaluate \"MACHPRIO\"for machine %s\n", name().data());
      new_machprio = MachPrio::UNEVALUABLE;
    } else {
      new_machprio = prio;
      dprintfx(D_FULLDEBUG, "machine %s has new MACHPRIO %f\n", name().data(),
               static_cast<double>(prio));
    }
    avail = check_server_avail();
  }
  // SERVERPATH_UPDATE asks for the membership to be turned round: removal for a machine on the
  // path, insertion for one that is off it. A machine that stays but needs another place is
  // recognized by new_machprio differing from machprio, with the flag clear.
  if (hasFlag(ON_SERVERPATH)) {
    dprintfx(D_ALWAYS, "machine %s previously on server path \n", name().data());
    if (avail) {
      clearFlag(SERVERPATH_UPDATE);
      if (samePrio(new_machprio, machprio)) return;
    } else {
      setFlag(SERVERPATH_UPDATE);
    }
  } else {
    dprintfx(D_ALWAYS, "machine %s previously not on server path \n", name().data());
    // Off the path no list order depends on machprio, so it follows at once. do_update_serverpath
    // relies on this and raises an exception when a machine outside the list has two different
    // priorities.
    machprio = new_machprio;
    if (!avail) {
      clearFlag(SERVERPATH_UPDATE);
      return;
    }
    informChanges();
    setFlag(SERVERPATH_UPDATE);
  }
  if (!may_start || cm::thecm == nullptr) return;
  dprintfx(D_ALWAYS, "update server path thread with machine %s \n", name().data());
  // The thread holds the record while it runs.
  Context::get_ref("void cmMachine::update_serverpath()");
  // Counted before the start, so the count already covers a thread that begins and ends before
  // Thread::start returns.
  cm::thecm->server_path.threadStarted();
  const int rc = Thread::start(Thread::default_attrs, &cmMachine::start_update_serverpath, this,
                               0, "update_serverpath");
  if (rc < 0) ZQEXCEPT("Cannot start thread for start_update_serverpath. rc = %d", rc);
}

void cmMachine::start_update_serverpath(void* machine) {
  auto* m = static_cast<cmMachine*>(machine);
  m->do_update_serverpath();
  // The daemon pointer is fetched before the reference is dropped. That reference may be the last
  // one, so m must not be used after rel_ref. threadEnded comes last, which means that a thread
  // counted as ended no longer holds its machine.
  cm* daemon = cm::thecm;
  m->Context::rel_ref("void cmMachine::update_serverpath()");
  if (daemon) daemon->server_path.threadEnded();
}

void cmMachine::do_update_serverpath() {
  static const char* const fn = "void cmMachine::do_update_serverpath()";
  cm* daemon = cm::thecm;
  if (daemon == nullptr) return;
  ServerPath& path = daemon->server_path;
  dprintfx(D_LOCKING, " LOCK: Requested lock for serverpath in cmMachine::do_update_serverpath\n");
  daemon->serverpath_lock.p();
  dprintfx(D_LOCKING, " LOCK: Acquired lock for serverpath in cmMachine::do_update_serverpath\n");
  writeLock(fn);
  bool added = false;
  // Asked again under both locks, since reports may have changed the decision between the start of
  // the thread and now. If nothing is left to do, the path stays as it is.
  if (hasFlag(SERVERPATH_UPDATE) || !samePrio(new_machprio, machprio)) {
    // The machine is taken out first in every case, even when it only changes its place: machprio
    // may be altered only while the machine is outside the ordered list.
    const bool was_on = path.remove(this) != 0;
    if (was_on) {
      if (!hasFlag(ON_SERVERPATH))
        ZQEXCEPT("Machine %s on serverpath and ON_SERVERPATH=OFF.", name().data());
      clearFlag(ON_SERVERPATH);
      dprintfx(D_MACHINE, "Deleting machine %s from server list \n", name().data());
      machprio = new_machprio;
    } else if (!samePrio(new_machprio, machprio)) {
      ZQEXCEPT("Invalid state for machine %s, not on server list and %f != %f.", name().data(),
               static_cast<double>(machprio), static_cast<double>(new_machprio));
    }
    const bool update = hasFlag(SERVERPATH_UPDATE);
    // Four cases: on the path without the flag, it goes back in with its new priority; on the path
    // with the flag, it stays out; off the path with the flag, it is put in; off the path without
    // the flag, nothing happens. Only the third is a newly added machine.
    if (update != was_on) {
      if (hasFlag(ON_SERVERPATH) || !path.insert(this))
        ZQEXCEPT("Machine %s already in server list.", name().data());
      setFlag(ON_SERVERPATH);
      dprintfx(D_MACHINE, "Adding machine %s to server list with priority %f\n", name().data(),
               static_cast<double>(machprio));
      added = !was_on;
    }
    // From here on a later update_serverpath may start a thread again, which it does not do while
    // the flag is set.
    clearFlag(SERVERPATH_UPDATE);
  }
  if (added) {
    dprintfx(D_ALWAYS, "set machine rescan in machine %s \n", name().data());
    informChanges();
    rescanRunclasses();
    requestCycle("do_update_server_path");
  }
  // Read while the machine's lock is still held; the value is used after that lock is gone, with
  // the serverpath lock still in force.
  const bool off = !hasFlag(ON_SERVERPATH);
  unlock(fn);
  path.print("Server list reordered\n");
  if (off && path.release_assigned) path.release_assigned(this);
  daemon->serverpath_lock.v();
  dprintfx(D_LOCKING, " LOCK: Released lock for serverpath in cmMachine::do_update_serverpath\n");
}

// Returns 1 when the report moved the figures enough to matter. changed has to be 0 or 1, because
// the block that stores the new base values tests for exactly 1.
int cmMachine::update_from_context(int changed) {
  dprintfx(D_MACHINE, "Updating from context for %s\n", name().data());
  // Only growth counts, measured from the values kept at the last change and not from the last
  // report. Two steps of 3000 each stay silent at first and add up to 6000, which is a change.
  if (static_cast<int64_t>(swap_space) - last_swap_space >= 5121 ||
      static_cast<int64_t>(disk) - last_disk >= 5121)
    changed = 1;
  const float la = reportedLoad();
  const float adj = adjusted_loadavg;
  const double inc = cm::thecm ? cm::thecm->loadavg_increment : 0.0;
  const float up = adj - la, down = la - adj;
  // A load above the adjusted figure by more than the increment always counts, but one below it
  // only when no adjustment is pending, because steps just placed may not show in the load yet.
  // With increment 0.5, adjusted 2.0 and reported 1.2, the fall of 0.8 counts only at count 0.
  const bool load_changed =
      (static_cast<double>(up) > inc && loadavg_adjust_count == 0) || static_cast<double>(down) > inc;
  int result = changed;
  if (load_changed) {
    dprintfx(D_MACHINE, "Machine %s  loadavg = %5.2f, old loadavg = %5.2f, LoadAvgIncrement = %5.2f\n",
             name().data(), static_cast<double>(la), static_cast<double>(adj), inc);
    adjusted_loadavg = la;
    result = 1;
  } else {
    dprintfx(D_MACHINE,
             "Machine %s  loadavg = %5.2f, old loadavg = %5.2f, LoadAvgIncrement = %5.2f, NOT "
             "CHANGED\n",
             name().data(), static_cast<double>(la), static_cast<double>(adj), inc);
  }
  if (result == 1) {
    last_swap_space = swap_space;
    last_disk = disk;
    // While adjustments are pending, a change of another kind does not overwrite the estimated
    // load.
    if (loadavg_adjust_count == 0) adjusted_loadavg = la;
  }
  // Each report uses up one pending adjustment, so after three adjustments it takes three reports
  // until the load may fall freely again.
  if (loadavg_adjust_count > 0) --loadavg_adjust_count;
  return result;
}

void cmMachine::adjust_loadavg(int n) {
  const double inc = cm::thecm ? cm::thecm->loadavg_increment : 0.0;
  if (loadavg_adjust_count <= 0)
    adjusted_loadavg = static_cast<float>(static_cast<double>(reportedLoad()) + n * inc);
  else
    adjusted_loadavg = static_cast<float>(static_cast<double>(adjusted_loadavg) + n * inc);
  ++loadavg_adjust_count;
  float prio = 0;
  if (MachPrio::evaluate(*this, adjusted_loadavg, &prio) != 0) {
    dprintfx(D_ALWAYS, "Cannot evaluate \"MACHPRIO\" for machine %s\n", name().data());
    machprio = new_machprio = MachPrio::UNEVALUABLE;
  } else {
    // Both priorities get the same value, so update_serverpath does not take this for a move that
    // is still pending.
    machprio = new_machprio = prio;
    dprintfx(D_ALWAYS, "MACHPRIO for machine %s is %f\n", name().data(),
             static_cast<double>(prio));
  }
}

// Returns 0 when the requirements are met or there are none, -9 when they are not met and -8 when
// they cannot be evaluated. Only the step's first node is looked at. A negative trace leaves the
// choice of logging to the D_NEGOTIATE flag.
int cmMachine::checkStepRequirements(cmStep* step, UserExprCache* cache, int trace) {
  UiLink<Node>* link = nullptr;
  Node* first = step ? step->getFirstNode(link) : nullptr;
  if (first == nullptr || first->requirements.length() == 0) return 0;
  const char* text = first->requirements.data();
  if (trace < 0) trace = dprintf_flag_is_set(D_NEGOTIATE);
  if (trace) dprintfx(D_NEGOTIATE, "requirement str %s \n", userStatementText("REQUIREMENTS", text).data());
  ContextExprContext machine(this), stepVars(step), job(step->job);
  int met = 0;
  const int rc = cache ? cache->evaluateBool(first->requirements, &met, &machine, &stepVars, step->job ? &job : nullptr)
                       : evaluateUserBool(text, &met, &machine, &stepVars, step->job ? &job : nullptr);
  if (rc != 0) return -8;
  return met ? 0 : -9;
}

// Gathers the counters and run class records in the form the free counting functions take. It is
// built anew for each operation, because set_initiators may erase run class records between two of
// them.
MachineCounts cmMachine::counts() {
  MachineCounts m{steps_running, tasks_running, dstg_tasks_run, exclusive_use, steps_scheduled,
                  reservation_count, max_starters, dstg_max_starters, {}, nullptr,
                  shareRunclassCounts};
  for (auto& [class_name, r] : runclasses_) m.runclasses.push_back(r.get());
  if (cm::thecm && cm::thecm->scheduler) m.idle_machines = &cm::thecm->scheduler->idle_machines;
  return m;
}

// This method and the four after it pass on to free functions of the same names. The leading :: is
// needed: without it the name would mean the method itself.
void cmMachine::decreaseRequirementsOnResources(int role, cmStep* step, int tasks, int exclusive,
                                                cmStep* other, int dstgTasks) {
  MachineCounts m = counts();
  // Looked up with find_runclass, which does not create a record; a step without a class, or with
  // a class this machine has no record of, passes null on.
  RunClassRec* runclass =
      step && step->class_rec ? find_runclass(step->class_rec->name) : nullptr;
  ::decreaseRequirementsOnResources(m, role, step, tasks, exclusive, other, dstgTasks, runclass);
}

void cmMachine::decreaseRealResourcesByRequirements(int role) {
  MachineCounts m = counts();
  ::decreaseRealResourcesByRequirements(m, role);
}

void cmMachine::increaseRealResourcesByRequirements(int role) {
  MachineCounts m = counts();
  ::increaseRealResourcesByRequirements(m, role);
}

void cmMachine::decreaseVirtualResourcesByRequirements(int role) {
  MachineCounts m = counts();
  ::decreaseVirtualResourcesByRequirements(m, role);
}

void cmMachine::increaseVirtualResourcesByRequirements(int role) {
  MachineCounts m = counts();
  ::increaseVirtualResourcesByRequirements(m, role);
}

// Unites the CPUs and modules of all the step's nodes on this machine: nodes with {0, 1} and {1,
// 4} give {0, 1, 4}. The result is null when no node has a CPU here; otherwise it is a new usage
// whose one reference passes to the caller.
CpuUsage* cmMachine::stepCpuUsage(cmStep* step) {
  CpuUsage* usage = nullptr;
  UiLink<Node>* nodes = nullptr;
  for (Node* n = step->getFirstNode(nodes); n; n = step->getNextNode(nodes)) {
    NodeMachineUsage* u = n->machineUsage(this);
    if (u == nullptr || u->cpu_usage == nullptr || u->cpu_usage->cpus.ones() == 0) continue;
    if (usage == nullptr) usage = newCpuUsage(BitArray(0));
    usage->cpus.resize(std::max(usage->cpus.size(), u->cpu_usage->cpus.size()));
    usage->cpus |= u->cpu_usage->cpus;
    for (int i = 0; i < u->cpu_usage->mcms.size(); ++i)
      if (!usage->mcms.find(u->cpu_usage->mcms[i])) usage->mcms.insert(u->cpu_usage->mcms[i]);
  }
  return usage;
}

// Each manager is optional and charged by itself. To give the processors back, returnProcessors
// needs the same usage and core request, so the caller has to keep both.
void cmMachine::takeProcessors(CpuUsage* usage, const PCoreReq& req) {
  if (cmCpuManager* cpus = affinity.cpuManager()) cpus->decreaseRealResources(usage);
  if (cmMcmManager* mcms = affinity.mcmManager()) mcms->decreaseRealResources(usage);
  if (cmPCoreManager* cores = affinity.pcoreManager()) cores->decreaseRealResources(usage, req);
}

void cmMachine::returnProcessors(CpuUsage* usage, const PCoreReq& req) {
  if (cmCpuManager* cpus = affinity.cpuManager()) cpus->increaseRealResources(usage);
  if (cmMcmManager* mcms = affinity.mcmManager()) mcms->increaseRealResources(usage);
  if (cmPCoreManager* cores = affinity.pcoreManager()) cores->increaseRealResources(usage, req);
}

// Charges the processors of steps that were listed before their use could be accounted. Each entry
// either gives up its step reference, when the step has no CPUs here, or moves to recovered_steps
// with the usage and core request that releaseRecoveredStep needs later.
void cmMachine::accountRecoveredSteps() {
  for (cmStep* step : unaccounted_recovery_steps) {
    CpuUsage* usage = stepCpuUsage(step);
    if (usage == nullptr) {
      step->rel_ref("unaccounted_recovery_steps_list");
      continue;
    }
    const PCoreReq cores = step->coreRequest();
    takeProcessors(usage, cores);
    dprintfx(D_FULLDEBUG, "Removing step %s from unaccounted_recovery_steps_list.\n", step->id().data());
    // The list's step reference stays with the entry.
    recovered_steps.push_back({step, usage, cores});
  }
  unaccounted_recovery_steps.clear();
}

// A step still waiting in the unaccounted list was never charged, so only the list's reference is
// dropped. A step already charged first gets its processors returned. A step in neither list is
// ignored, so a second call for the same step does nothing.
void cmMachine::releaseRecoveredStep(cmStep* step) {
  auto listed = std::find(unaccounted_recovery_steps.begin(), unaccounted_recovery_steps.end(), step);
  if (listed != unaccounted_recovery_steps.end()) {
    dprintfx(D_FULLDEBUG, "Removing step %s from unaccounted_recovery_steps_list.\n", step->id().data());
    unaccounted_recovery_steps.erase(listed);
    step->rel_ref("unaccounted_recovery_steps_list");
    return;
  }
  for (auto it = recovered_steps.begin(); it != recovered_steps.end(); ++it) {
    if (it->step != step) continue;
    // Copied out of the entry because erase invalidates it. The usage is released only after the
    // managers have read it, and the step reference goes last.
    CpuUsage* usage = it->usage;
    returnProcessors(usage, it->cores);
    recovered_steps.erase(it);
    usage->rel_ref("StepAccounting");
    step->rel_ref("unaccounted_recovery_steps_list");
    return;
  }
}
