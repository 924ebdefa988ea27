/*
 * Carries a job step through its life in the negotiator: it prepares an arriving step, supplies
 * its priority inputs, manages its job key, estimates its end and lets its resources go. Decoding
 * comes first and may already create scale-across data; initialize then links the records,
 * corrects the state, counts the step and computes its priority from those links. Later,
 * dispatched drives the job key: it returns the held key before taking a new one, and the
 * destructor uses the same path with a time of 0. The model singleton supplies the shared tables,
 * locks and key pool, while the scale-across lists travel through decode and encode.
 */
#include "cm/model/cmStep.h"

#include <algorithm>
#include <climits>
#include <cstdio>

#include "cm/grallix/cmGxPartition.h"
#include "cm/model/ClassRec.h"
#include "cm/model/GroupRec.h"
#include "cm/daemon/JobKeys.h"
#include "cm/model/SysPrio.h"
#include "cm/model/UserRec.h"
#include "cm/model/cmJob.h"
#include "cm/machine/cmMachine.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmFairShare.h"
#include "cm/model/ScaleAcrossStepData.h"
#include "lib/model/ZqMCluster.h"
#include "lib/model/FairShare.h"
#include "lib/thread/Clock.h"
#include "lib/trans/TransAction.h"
#include "lib/util/Saturating.h"
#include "zqapi/config/ZqStanza.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/Printer.h"

// Incremented before use, so the first initialized step gets arrival_seq 1 and the default 0 marks
// a step that has not been through initialize.
unsigned cmStep::GlobalStepCnt = 0;

namespace {

// The priority of the stanza of name and kind (or "default"); false when neither exists.
bool stanzaPriority(const char* name, int kind, int& prio) {
  // Both lookups hand over a counted stanza, so the single release below covers whichever one
  // succeeded. When neither does, prio is left as it was.
  ZqStanza* s = ZqConfig::find_stanza(name, kind);
  if (s == nullptr) s = ZqConfig::get_stanza("default", kind);
  if (s == nullptr) return false;
  prio = s->get_int("priority", 0);
  // Released last, because the priority is read through the counted pointer.
  s->rel_ref("void build_step_context(cmStep*)");
  return true;
}

// The SYSPRIO variables that the step itself serves.
struct SysprioVar {
  const char* name;
  int cmStep::*member;
};
// Both ownVariable and fetch by name walk this table, so a row added here is served by both. A
// member must be a plain int; UserHoldTime is kept out because it needs clamping from a wider
// value.
const SysprioVar kSysprioVars[] = {
    {"GroupQueuedJobs", &cmStep::GroupQueuedJobs},
    {"GroupRunningJobs", &cmStep::GroupRunningJobs},
    {"GroupTotalJobs", &cmStep::GroupTotalJobs},
    {"GroupTotalShares", &cmStep::GroupTotalShares},
    {"GroupUsedShares", &cmStep::GroupUsedShares},
    {"GroupUsedGxShares", &cmStep::GroupUsedGxShares},
    {"UserQueuedJobs", &cmStep::UserQueuedJobs},
    {"UserRunningJobs", &cmStep::UserRunningJobs},
    {"UserTotalJobs", &cmStep::UserTotalJobs},
    {"UserTotalShares", &cmStep::UserTotalShares},
    {"UserUsedShares", &cmStep::UserUsedShares},
    {"UserUsedGxShares", &cmStep::UserUsedGxShares},
    {"JobIsGrallix", &cmStep::JobIsGrallix},
    {"QDate", &cmStep::QDate},
};

const char* const kInitFn = "void cmStep::initialize()";

}  // namespace

cmStep::cmStep() = default;

// Swaps the counted partition. Setting the same partition again returns early, so no reference is
// taken twice and the partition's mark on this step is not cleared by mistake.
void cmStep::gxPartition(cmGxPartition* partition) {
  if (partition == gx_partition_) return;
  // The new reference is taken before the old one is dropped, and the old partition forgets the
  // step while this reference still keeps that partition alive.
  if (partition) partition->get_ref("cmStep::gxPartition");
  if (cmGxPartition* was = gx_partition_) {
    was->clearStep(this);
    was->rel_ref("cmStep::gxPartition");
  }
  gx_partition_ = partition;
}

// The job key goes back first, while the step's id and variables, which that path logs and tests,
// are still intact. The partition follows, so that its unreferenced mark on this step is gone
// before the memory is. References to the job and the home machine are dropped after that.
cmStep::~cmStep() {
  static const char* const label = "virtual cmStep::~cmStep()";
  dprintfx(0x28000, "Entering cmStep destructor for Step (%p)%s\n", static_cast<void*>(this),
           stepId.data());
  dispatched(0);
  gxPartition(nullptr);
  // Slots may be null, as initialize fills the vector with nulls and transformStep puts nulls
  // back; delete accepts them.
  for (BitVector* v : step_vector) delete v;
  step_vector.clear();
  if (cm_job) cm_job->rel_ref(label);
  if (schedd_machine) schedd_machine->rel_ref(label);
  if (cmStepDispatch* d = dispatch_part.find()) d->pending_transactions.destroy();
  delete scale_across_data_;
}

// May run when insert or decode has already made the data. The object is then kept with its totals
// and cluster names, and just the log names are refreshed.
void cmStep::initializeScaleAcrossStepData() {
  if (isScaleAcross() && scale_across_data_ == nullptr) scale_across_data_ = new ScaleAcrossStepData(this);
  // Data made while the step was decoded may predate its id: the logs name the step.
  if (scale_across_data_) {
    scale_across_data_->arrival_states.name = id();
    scale_across_data_->response_states.name = id();
  }
}

// A missing record is treated as a broken precondition and raises an exception; callers that are
// unsure use findScaleAcross instead.
ScaleAcrossStepData* cmStep::getScaleAcross() {
  if (scale_across_data_ == nullptr) ZQEXCEPT("_scale_across_step_data != __null");
  return scale_across_data_;
}

const string& cmStep::distributionNotes() const { return distribution_notes_.view().text; }

void cmStep::addDistributionNote(const string& text) { distribution_notes_.make().text += text; }

void cmStep::clearDistributionNotes() {
  // Looks for the part instead of making it, so clearing a step that never had a note allocates
  // nothing.
  if (DistributionNotes* n = distribution_notes_.find()) n->text = string();
}

void cmStep::scaleAcrossRemoved() {
  if (scale_across_data_) scale_across_data_->stepRemoved();
}

// Collects each failure instead of stopping at the first, so a step with an unknown user and an
// unknown class gets both lines in its refusal reason. The links that were found stay set even
// when the result is not empty.
string cmStep::linkRecords() {
  cmModel& model = cmModel::the();
  string why;
  // The job's credential names the user; the step's own owner stands in when there is no job or
  // the credential has no name.
  const string user =
      job && job->credential().userName.length() ? job->credential().userName : owner;
  const char* group = stepVars().group.data();
  const char* cls = stepVars().className.data();
  user_rec = model.do_get_user(user.data());
  group_rec = model.do_get_group(group);
  // The class lookup runs under the class path's write lock, which is held for that lookup alone
  // and not while the stanzas are read.
  lock_write(model.classpath.lock(), kInitFn, "classpath");
  class_rec = model.do_get_class(cls);
  lock_release(model.classpath.lock(), kInitFn, "classpath");
  // The per-user and per-group class records hang off two links each, so they stay unset when
  // either side is missing.
  if (user_rec && class_rec) user_class_rec = user_rec->get_uclass(class_rec);
  if (group_rec && class_rec) group_class_rec = group_rec->get_gclass(class_rec);

  // The stanzas' priorities; a stanza that is missing (and its "default" too) refuses the
  // step: it names a user, group or class this cluster has no rules for.
  if (!user_rec || !stanzaPriority(user.data(), ZQ_STANZA_USER, userStanzaPrio)) {
    dprintfx(D_ALWAYS, "cmStep::build_step_context: User stanza is NULL.\n");
    why = why + "The user " + user + " has neither a user stanza nor a default user stanza.\n";
  }
  if (!group_rec || !stanzaPriority(group, ZQ_STANZA_GROUP, groupPrio)) {
    dprintfx(D_ALWAYS, "cmStep::build_step_context: Group stanza is NULL.\n");
    why = why + "The group " + group + " has neither a group stanza nor a default group stanza.\n";
  } else {
    dprintfx(D_FULLDEBUG, "Step %s group prio is %d\n", stepId.data(), groupPrio);
  }
  if (!class_rec || !stanzaPriority(cls, ZQ_STANZA_CLASS, classPrio)) {
    dprintfx(D_ALWAYS, "cmStep::build_step_context: Class stanza is NULL.\n");
    why = why + "The class " + cls + " has neither a class stanza nor a default class stanza.\n";
  }
  return why;
}

// A pure mapping that changes no step. A state number added elsewhere falls into the default
// branch and is refused until it is listed here.
int cmStep::arrivalPlacement(int reported) {
  switch (reported) {
    case IDLE2:
    case DEFERRED:
    case NOT_QUEUED: return ARRIVES_IDLE;  // the placement decides deferral and admission anew
    case HOLD: return ARRIVES_HELD;
    case PENDING: return ARRIVES_STARTING;
    case COMPLETE_PENDING:
    case REJECT_PENDING: return ARRIVES_RUNNING;
    case REMOVE_PENDING: return ARRIVES_REMOVED;
    case IDLE:
    case STARTING:
    case RUNNING:
    case VACATE_PENDING:
    case COMPLETED:
    case REMOVED:
    case CANCELED:
    case NOT_RUN:
    case TERMINATED:
    case PREEMPTED:
    case PREEMPT_PENDING:
    case RESUME_PENDING: return ARRIVES_AS_IS;
    default: return ARRIVES_REFUSED;  // Rejected, Vacated, Submission Error, unknown numbers
  }
}

// The trace comes first because it prints the old values: a step going from Pending to Starting
// logs its earlier state, Pending and Starting, and then previousState becomes Pending.
void cmStep::correctState(int to) {
  dprintfx(D_ALWAYS, "ZQ: Step %s: state change %s(old)->%s(cur)->%s(new)\n", stepId.data(),
           stateName(previousState), stateName(state), stateName(to));
  previousState = state;
  state = to;
  stateChangeTime = cmModel::now();
  // Kept equal to the corrected state, since verify_content can copy reportedState back into state
  // and would otherwise bring the transient state back.
  reportedState = to;
}

int64_t cmStep::instanceTotal() {
  int64_t total = 0;
  lookAtNodes([&](Node& n) {
    // A negative count adds nothing, so one bad node cannot lower the total of the others.
    total += n.maxInstances > 0 ? n.maxInstances : 0;
    return true;
  });
  return total;
}

// With 10 machines, nodes asking for 3 and 1000000 instances give 3 + 10 = 13 slots. A node with a
// zero or negative count gives none, and the test for that must precede the cast to an unsigned
// type.
size_t cmStep::machineSlots(size_t machines) {
  size_t slots = 0;
  lookAtNodes([&](Node& n) {
    if (n.maxInstances > 0) slots += std::min(static_cast<size_t>(n.maxInstances), machines);
    return true;
  });
  return slots;
}

// Works in a fixed order under the step's write lock: links, arrays, dates, job record, counts,
// state, then priority. A problem is added to refuse_reason and the work goes on, so a refused
// step is still linked, counted and ready for the queues to handle. There is one exit, which
// releases the lock.
int cmStep::initialize() {
  cmModel& model = cmModel::the();
  Step::writeLock(this, kInitFn, __LINE__);

  refuse_reason = "";
  if (job && job->scheddHost.length()) {
    schedd_machine = dynamic_cast<cmMachine*>(Machine::get_machine(job->scheddHost.data()));
    // This reference is given back in the destructor. The cast yields null for a machine of
    // another type, and that is handled below like a missing machine.
    if (schedd_machine) schedd_machine->get_ref(kInitFn);
  }
  // Assigns rather than appends, so it must come before the later steps that add their own lines
  // to the reason.
  refuse_reason = linkRecords();

  UiLink<Node>* link = nullptr;
  // Sized from the machines known at arrival; the null entries mean that nothing is placed yet.
  run_mach.assign(machineSlots(Machine::count()), nullptr);
  has_run_mach = true;
  step_vector.assign(static_cast<size_t>(nodeCount()), nullptr);

  const int64_t jobQueueDate = job ? job->queueDate : queueDate;
  qdate = clampInt(jobQueueDate);
  order_date = jobQueueDate;
  queued_state = -1;
  exec_size = execSize();
  // Relative to the model's start time, so a job queued at 4000 with a start time of 5000 gets
  // -1000. The difference is taken in 64 bits and then clamped to an int.
  QDate = clampInt(jobQueueDate - model.start_time);

  // The job queue daemon's machine is where the Not Run order would go; without one the
  // step can be neither run nor refused to anybody: it is kept, refused, and logged.
  if (schedd_machine == nullptr) {
    dprintfx(D_ALWAYS, "get_machine returned NULL for step %s\n", stepId.data());
    refuse_reason = refuse_reason.view() + "The job names no job queue daemon machine.\n";
  }

  initializeScaleAcrossStepData();
  step_flags |= ACTIVE_IN_JOB;
  queue_entry_time = {0, 0};
  assigned_stamp = 0;
  change_stamp = model.microStamp();

  if (job) {
    dprintfx(D_LOCKING, " LOCK: Requested lock for jobpath in cmStep::cmStep\n");
    // The lookup and job_new share one hold of the lock, so no other user of the job path sees the
    // record between the two.
    model.jobpath.lock().p();
    dprintfx(D_LOCKING, " LOCK: Acquired lock for jobpath in cmStep::cmStep\n");
    cm_job = model.jobpath.do_get(&job->name);
    cm_job->job_new();
    model.jobpath.lock().v();
    dprintfx(D_LOCKING, " LOCK: Released lock for jobpath in cmStep::cmStep\n");
  }

  // Counted before the priority is computed below, so the step is included in its own totals: a
  // user's first step raises total_count from 0 to 1 and sees UserTotalJobs as 1.
  if (user_rec) user_rec->total_count += 1;
  if (group_rec) group_rec->total_count += 1;
  arrival_seq = ++GlobalStepCnt;

  switch (arrivalPlacement(state)) {
    case ARRIVES_AS_IS: break;
    case ARRIVES_HELD:
      // Held steps come as Hold: placed as Idle, their hold bits keep them on the hold path;
      // one without a bit stays held as a system hold rather than becoming runnable.
      if (!(flags & (USER_HOLD | SYSTEM_HOLD))) flags |= SYSTEM_HOLD;
      correctState(IDLE);
      break;
    case ARRIVES_IDLE: correctState(IDLE); break;
    case ARRIVES_STARTING: correctState(STARTING); break;
    case ARRIVES_RUNNING: correctState(RUNNING); break;
    case ARRIVES_REMOVED: correctState(REMOVED); break;
    case ARRIVES_REFUSED: {
      // No queue holds the state: the step is never run here, and its daemon is told so.
      char why[128];
      // The text is built before correctState runs, because that call overwrites the state number
      // being reported.
      snprintf(why, sizeof why,
               "The job queue daemon reported the step in state %d, which no queue can hold.\n",
               state);
      dprintfx(D_ALWAYS, "Step %s: %s", stepId.data(), why);
      refuse_reason = refuse_reason.view() + why;
      correctState(NOT_RUN);
      break;
    }
  }

  if (dependencyCount > 0) {
    dprintfx(D_NEGOTIATE, "Step %s has dependency\n", stepId.data());
    flags |= UNRESOLVED_DEPENDENCY;
  }

  if (taskGeometryCount() > 0) {
    dprintfx(D_NEGOTIATE, "Step %s has task geometry %s\n", stepId.data(), taskGeometry.data());
    // Orders node indexes by falling initiator count. Counts of 2, 5 and 3 give the order 1, 2, 0.
    // The comparison is strict, so equal counts keep the lower index first.
    std::vector<int> counts;
    for (Node* n = getFirstNode(link); n; n = getNextNode(link))
      counts.push_back(n->initiatorCount(0));
    geometry_order.assign(counts.size(), 0);
    for (size_t k = 0; k < counts.size(); ++k) {
      size_t best = 0;
      for (size_t i = 1; i < counts.size(); ++i)
        if (counts[i] > counts[best]) best = i;
      geometry_order[k] = static_cast<int>(best);
      // Marks the node as taken by putting it below any count of 0 or more. The number of rounds
      // equals the number of nodes, so the scan needs no separate list of used entries.
      counts[best] = -1;
    }
    dprintfx(D_NEGOTIATE, "Ordering:\n");
    for (int o : geometry_order) dprintfx(D_NEGOTIATE | D_NOHEADER, "%d ", o);
    dprintfx(D_NEGOTIATE | D_NOHEADER, "\n End ordering.\n");
  }

  if (model.scheduler_type == 1) step_flags |= JUST_ARRIVED;
  setSysprio(calculate_sysprio());

  Step::unlock(this, kInitFn, __LINE__);
  // The reason text alone decides the result: every refusal above leaves a line in it, including a
  // missing home machine and a state that cannot be queued.
  return refuse_reason.length() ? -1 : 0;
}

// From a queue priority of 10, a result of 20 makes the previous value 10. A second result of 20
// changes nothing, so repeated recalculation does not wipe out the last different value.
void cmStep::setSysprio(int p) {
  sysPrio = p;
  if (queueSysPrio != p) {
    prevQueueSysPrio = queueSysPrio;
    queueSysPrio = p;
  }
}

// Zeroes all six values first, so switching fair share off or losing a record cannot leave numbers
// from an earlier calculation in the priority expression.
void cmStep::get_fair_share_values() {
  UserUsedShares = UserUsedGxShares = UserTotalShares = 0;
  GroupUsedShares = GroupUsedGxShares = GroupTotalShares = 0;
  cmModel& model = cmModel::the();
  if (!model.fairShareInEffect()) return;
  const string user = job ? job->credential().userName : owner;
  const string userKey = FairShare::formKey(user, FairShare::USER);
  const string groupKey = FairShare::formKey(stepVars().group, FairShare::GROUP);
  // Used shares come from the table, total shares from the linked records; without a table the
  // totals are still filled in and the used shares stay 0.
  if (cmFairShareHashtable* table = model.fair_share_table) {
    UserUsedShares = table->get_used_shares(userKey, UserUsedGxShares);
    GroupUsedShares = table->get_used_shares(groupKey, GroupUsedGxShares);
  }
  if (user_rec) UserTotalShares = user_rec->fair_shares;
  if (group_rec) GroupTotalShares = group_rec->fair_shares;
  // Asked once: every waiting step comes here on each SYSPRIO recalculation.
  if (Printer::defaultKeeps(D_FAIRSHARE))
    dprintfx(D_FAIRSHARE,
             "FAIRSHARE: %s: Step %s: %s: total_shares = %d, used_shares = %d, used_gx_shares = %d; "
             "%s: total_shares = %d, used_shares = %d, used_gx_shares = %d\n",
             "void cmStep::get_fair_share_values()", stepId.data(), userKey.data(), UserTotalShares,
             UserUsedShares, UserUsedGxShares, groupKey.data(), GroupTotalShares, GroupUsedShares,
             GroupUsedGxShares);
}

// Refreshes the step's variables and then evaluates the expression, which reads them back from the
// step. With a fixed priority none of the variables is refreshed. The result is returned but not
// stored; setSysprio does that.
int cmStep::calculate_sysprio() {
  if (flags & SYSPRIO_FIXED) return queueSysPrio;
  if (user_rec) {
    UserRunningJobs = user_rec->steps_running.getReal();
    UserQueuedJobs = user_rec->queued_count;
    UserTotalJobs = user_rec->total_count;
  }
  if (group_rec) {
    GroupRunningJobs = group_rec->steps_running.getReal();
    GroupQueuedJobs = group_rec->queued_count;
    GroupTotalJobs = group_rec->total_count;
  }
  if (jobType == JOB_GRALLIX) JobIsGrallix = 1;
  get_fair_share_values();
  int value = 0;
  // The variables must be current by this point. A failed evaluation returns 0 rather than the
  // step's earlier priority.
  if (SysPrio::evaluate(this, value) < 0) {
    dprintfx(D_ALWAYS, "Cannot evaluate \"SYSPRIO\" for step %s\n", stepId.data());
    return 0;
  }
  if (cmModel::fairShareOn())
    dprintfx(D_FAIRSHARE | D_FULLDEBUG, "FAIRSHARE: SYSPRIO for step %s is %d \n", stepId.data(),
             value);
  else
    dprintfx(D_FULLDEBUG, "SYSPRIO for step %s is %d \n", stepId.data(), value);
  return value;
}

// Answers two times from the negotiator's own fields and leaves the rest to the shared step. A
// vector map time of 0 means no map has been made, and the shared step then answers for the
// considered time too.
Element* cmStep::fetch(ZQ_Specification spec) {
  if (spec == SPEC_StepDispatchTime) return Element::allocate_int64(last_dispatch_time);
  // The scheduler's last look at the step is the time of its vector map.
  if (spec == SPEC_StepConsideredTime && vector_map_time != 0)
    return Element::allocate_date(vector_map_time);
  Element* e = JobStep::fetch(spec);
  // The null is logged but still returned, so a caller has to be ready for it.
  if (e == nullptr)
    dprintfx(0x20082, 31, 4,
             "%1$s: 2539-568 %2$s is returning a NULL element for specification %3$s(%4$ld)\n",
             dprintf_command(), "virtual Element* cmStep::fetch(ZQ_Specification)",
             specification_name(spec), static_cast<long>(spec));
  return e;
}

// Must accept the same names as the lookup in fetch below, ignoring case. UserHoldTime is tested
// apart in both places.
bool cmStep::ownVariable(const char* name) {
  if (name == nullptr) return false;
  for (const SysprioVar& v : kSysprioVars)
    if (stricmp(v.name, name) == 0) return true;
  return stricmp(name, "UserHoldTime") == 0;
}

// The table is searched first, so its names win over the same names in the shared step. Counts
// come from the members as last refreshed by calculate_sysprio; they are not recomputed here.
Element* cmStep::fetch(const char* name) {
  if (name == nullptr) return nullptr;
  for (const SysprioVar& v : kSysprioVars)
    if (stricmp(v.name, name) == 0) return Element::allocate_int(this->*v.member);
  if (stricmp(name, "UserHoldTime") == 0) return Element::allocate_int(clampInt(userHoldTime));
  return JobStep::fetch(name);
}

// Always answers 1, even when a value is missing or cannot be converted. The two scale-across
// totals are consumed and deallocated here; other values are passed on to the shared step.
int cmStep::insert(ZQ_Specification spec, Element* value) {
  if (spec == SPEC_StepDispatchTime && value) {
    long when = 0;
    // A time of 0 is ignored, so a record without a dispatch time does not erase the one already
    // known. The value is read before the shared step's insert receives it.
    if (value->to_int64(when) && when != 0) last_dispatch_time = when;
  }
  if (spec == SPEC_StepScaleAcrossMachineCount || spec == SPEC_StepScaleAcrossInitiators) {
    // The totals over all clusters; they come only with a scale-across step.
    if (scale_across_data_ == nullptr) scale_across_data_ = new ScaleAcrossStepData(this);
    int n = 0;
    if (value && value->to_int(n)) {
      if (spec == SPEC_StepScaleAcrossMachineCount)
        scale_across_data_->total_nodes = n;
      else
        scale_across_data_->total_tasks = n;
    }
    if (value) value->deallocate();
    return 1;
  }
  JobStep::insert(spec, value);
  return 1;
}

// Reads the clusters into a temporary list and keeps just their names, so no cluster reference
// outlives the call.
int cmStep::decode(ZQ_Specification spec, ZqStream& stream) {
  static const char* const fn = "virtual int cmStep::decode(ZQ_Specification, ZqStream&)";
  if (spec != SPEC_StepScaleAcrossClusters) return JobStep::decode(spec, stream);
  // Known clusters are found by name; a record made for another name goes with the list, so
  // the names kept are bounded by the clusters configured here.
  ContextList<ZqMCluster> clusters;
  clusters.ownsElements = 0;
  clusters.holdsReferences = 1;
  clusters.locateElements = 1;
  Element* element = &clusters;
  // The pointer is passed so that the decoder may replace it; a result other than this list counts
  // as a failure.
  if (!Element::route_decode(stream, element) || element != &clusters) return 0;
  if (scale_across_data_ == nullptr) scale_across_data_ = new ScaleAcrossStepData(this);
  // Cleared after the list has decoded, so a broken stream leaves the earlier names in place. A
  // good list replaces them and is not merged with them.
  scale_across_data_->copy_clusters.clear();
  ContextList<ZqMCluster>::cursor_t at = nullptr;
  for (ZqMCluster* c = clusters.list.next(at); c; c = clusters.list.next(at)) {
    ZqMCluster* known = ZqMCluster::find(c->name.data());
    if (known == nullptr) continue;
    bool listed = false;
    for (const string& n : scale_across_data_->copy_clusters)
      listed = listed || strcmpx(n.data(), known->name.data()) == 0;
    // Each name is kept once even if the stream repeats it. The release that follows is outside
    // this test because the lookup gives a reference for a repeated cluster as well.
    if (!listed) scale_across_data_->copy_clusters.push_back(known->name);
    known->rel_ref(fn);
  }
  return 1;
}

// The state is taken over before the shared step's check runs, so that check sees the reported
// state. Outside a matching transaction the current state stands.
int cmStep::verify_content() {
  TransAction* t = current_transaction();
  if (t && t->routeFlag() == 0x32000019) {
    state = reportedState;
    dprintfx(D_ALWAYS, "ZQ: Step %s: %s from Schedd\n", stepId.data(), stateName(state));
  }
  return JobStep::verify_content();
}

int cmStep::encode(ZqStream& stream) {
  static const char* const fn = "virtual int cmStep::encode(ZqStream&)";
  // The clusters a scale-across step has reached travel only with a job query on the main
  // cluster; every other step, and every start order, sends the shared record alone.
  int ok = JobStep::encode(stream);
  if (stream.routeFlag() != 0x3100001F || scale_across_data_ == nullptr || !isScaleAcross() ||
      scaleAcrossClusterRole() != 2)
    return ok;
  // A copy, taken under the scale-across lock and sent after it: the exchange goes on
  // changing the states on other threads while the query's bytes go out.
  std::vector<ZqMCluster*> arrived = scale_across_data_->arrival_states.clustersIn(ScaleAcross::RECEIVED);
  // An empty result sends neither the specification number nor an empty list.
  if (arrived.empty()) return ok;
  ContextList<ZqMCluster> copy;
  copy.ownsElements = 0;
  copy.holdsReferences = 1;
  ContextList<ZqMCluster>::cursor_t at = nullptr;
  for (ZqMCluster* c : arrived) {
    copy.insert_last(c, at);
    // Released after the insertion, when the list already holds its own reference, so the cluster
    // stays alive until the list has been sent.
    c->rel_ref(fn);  // the list's reference stands
  }
  if (Element::trace_sdo) trace_sdo_encode(SPEC_StepScaleAcrossClusters);
  int number = SPEC_StepScaleAcrossClusters;
  return ok && stream.route(number) && copy.route(stream) ? 1 : 0;
}

// Gives the old key back before asking for a new one, so a step holds at most one key. Clearing
// with 0 leaves last_dispatch_time alone, which keeps the last real start visible.
void cmStep::dispatched(int64_t when) {
  if (job_key != -1) returnJobKey();
  dispatchTime = when;
  if (static_cast<uint32_t>(when) != 0) {
    last_dispatch_time = when;
    createJobKey();
  }
}

// Pool key 5 becomes 0x50000 for a scale-across step and stays 5 for another. A copy that is being
// distributed takes no key and gets -1.
int64_t cmStep::createJobKey() {
  static const char* const fn = "int cmStep::createJobKey()";
  if (stepVars().flags & StepVars::DISTRIBUTING_COPY) return -1;
  const int key = cmModel::the().job_keys->createJobKey();
  dprintfx(D_FULLDEBUG, "%s: Job Key %x is obtained for step %s.\n", fn, key, stepId.data());
  const bool adjusted = (stepVars().flags & StepVars::SCALE_ACROSS) != 0;
  job_key = adjusted ? static_cast<int64_t>(key) << 16 : key;
  // Pool key 0x7fff shifted is 0x7fff0000 and still fits; 0x8000 shifted is 0x80000000, which does
  // not, so the shared field says -1 while job_key keeps the full value.
  jobKey = job_key <= INT_MAX ? static_cast<int>(job_key) : -1;
  dprintfx(D_FULLDEBUG, "%s: %sJob Key %llx assigned to step %s.\n", fn,
           adjusted ? "Adjusted " : "", static_cast<long long>(job_key), stepId.data());
  // Made with the first key and then kept: returning the job key does not reset it, so a step that
  // is started again keeps its accounting key. It must follow the assignment of job_key, which it
  // is built from.
  if (acct_key == 0) {
    createAcctKey();
    dprintfx(D_FULLDEBUG, "Accounting Key %llu assigned to step %s.\n",
             static_cast<unsigned long long>(acct_key), stepId.data());
  }
  return job_key;
}

namespace {
// Undoes the shift of createJobKey, so the pool sees the number it gave out: 0x50000 on a
// scale-across step is 5 again. It relies on the SCALE_ACROSS flag being the same as when the key
// was made.
int poolKey(cmStep* s) {
  return static_cast<int>((s->stepVars().flags & StepVars::SCALE_ACROSS) ? s->job_key >> 16
                                                                         : s->job_key);
}
}  // namespace

// Marks a key that the step already held on arrival as in use, so that the pool knows about it. It
// takes no new key, and a distributing copy records nothing.
void cmStep::recordJobKey() {
  static const char* const fn = "void cmStep::recordJobKey()";
  if (job_key == -1) job_key = jobKey;  // the key the step arrived with
  if (job_key == -1 || (stepVars().flags & StepVars::DISTRIBUTING_COPY)) return;
  const int key = poolKey(this);
  dprintfx(D_FULLDEBUG, "%s: %sJob Key %llx was previously assigned to step %s.\n", fn,
           key != job_key ? "Adjusted " : "", static_cast<long long>(job_key), stepId.data());
  dprintfx(D_FULLDEBUG, "%s: Job Key %x is recorded as in-use for step %s.\n", fn, key,
           stepId.data());
  cmModel::the().job_keys->recordJobKey(this, key);
}

void cmStep::returnJobKey() {
  static const char* const fn = "void cmStep::returnJobKey()";
  if (job_key == -1) return;
  // Worked out before job_key is cleared below. The early return above makes a second call
  // harmless, as the key is then -1.
  const int key = poolKey(this);
  dprintfx(D_FULLDEBUG, "%s: %sJob Key %llx is removed from step %s.\n", fn,
           key != job_key ? "Adjusted " : "", static_cast<long long>(job_key), stepId.data());
  dprintfx(D_FULLDEBUG, "%s: Job Key %x is returned for re-use.\n", fn, key);
  cmModel::the().job_keys->returnJobKey(this, key);
  job_key = -1;
  jobKey = -1;
}

// The low 32 bits of the queue date form the upper half and the low 32 bits of the job key the
// lower half: date 0x10 and key 5 give 0x1000000005. The unsigned casts stop a sign bit from
// spreading into the date half.
void cmStep::createAcctKey() {
  const int64_t qd = job ? job->queueDate : queueDate;
  acct_key =
      (static_cast<uint64_t>(static_cast<uint32_t>(qd)) << 32) | static_cast<uint32_t>(job_key);
}

void cmStep::adj_expected_end_time(int64_t seconds) {
  expected_end_time = addSaturating(expected_end_time, seconds);
}

void cmStep::adj_soft_limit_end_time(int64_t seconds) {
  soft_end_time = addSaturating(soft_end_time, seconds);
}

int64_t cmStep::wallClockHardLimit() {
  ZqLimit* w = stepVars().wallClock();
  return w ? w->hard : -1;
}

// For a preempted or resuming step, what is left is the expected end less the time of preemption:
// an end of 10000 and a preemption at 9400 leave 600. Otherwise the full hard limit counts. With
// no fudge, the fixed 5 seconds then make it 605.
int64_t cmStep::expectedWallClockRemaining() {
  int64_t run = state == PREEMPTED || state == RESUME_PENDING
                    ? addSaturating(expected_end_time, -preemptTime)
                    : wallClockHardLimit();
  return addSaturating(addSaturating(top_dog_fudge, run), 5);
}

int64_t cmStep::expectedEndTime(int64_t now) {
  return addSaturating(now, expectedWallClockRemaining());
}

// A step starting at 1000 with 605 seconds remaining ends at 1605. It overlaps 1600 to 2000 but
// not 1605 to 2000, because touching an edge does not count; willEndBy(1605) is true.
bool cmStep::overlapsTimeRegion(int64_t a, int64_t b) {
  const int64_t start = virtual_spaces()->timeOf(virtual_spaces()->current);
  return start < b && expectedEndTime(start) > a;
}

bool cmStep::willEndBy(int64_t t) { return t >= expectedEndTime(virtual_spaces()->timeOf(virtual_spaces()->current)); }

// Derives the used time from what is left: a limit of 3600 and an expected end of 10000 give 1600
// at time 8000. For a preempted or checkpointing step the clock is read at the moment it stopped,
// so the value does not grow meanwhile.
void cmStep::updateWallClockUsed() {
  if (!isRunningLike()) {
    wallClockUsed = 0;
    return;
  }
  int64_t t = state == PREEMPTED || state == RESUME_PENDING ? preemptTime
              : ckptInProgress                              ? ckptTime
                                                            : cmModel::now();
  wallClockUsed = wallClockHardLimit() - (expected_end_time - t);
}

// Node count and geometry are read before the dispatch data goes, because the comparison below
// needs the layout the step ran with. If neither changed, the vectors are still valid and are
// kept.
void cmStep::transformStep() {
  const bool hadGeometry = taskGeometryCount() > 0;
  int oldNodes = nodeCount();
  // The record's idle form (its dispatch gone) but not its state: the queue placement that
  // calls this has just chosen the state, and a vacated step with a hold is in Hold there.
  removeDispatchData();
  const int newNodes = nodeCount();
  const bool hasGeometry = taskGeometryCount() > 0;
  if (newNodes == oldNodes && (!hadGeometry || hasGeometry)) return;
  dprintfx(D_ALWAYS,
           "Step %s node count modified when step returned to IDLE, new node count = %d.\n",
           stepId.data(), newNodes);
  const int last = hasGeometry ? 1 : oldNodes;
  // Bounded by the vector's size as well, since the running layout may have had more nodes than
  // initialize made slots for. Deleted entries become null so that the destructor does not free
  // them again.
  for (int i = 0; i < last && i < static_cast<int>(step_vector.size()); ++i) {
    delete step_vector[static_cast<size_t>(i)];
    step_vector[static_cast<size_t>(i)] = nullptr;
  }
  // Zero marks the map as not made, so fetch stops reporting its time as the last look at the
  // step.
  vector_map_time = 0;
  sched_node_count = 0;
}

// Only ever lowers the value: from 5, machines at 4 and 6 leave 4. A step without machines keeps
// what it had.
void cmStep::updateOldestZQVersion() {
  MachineList::cursor_t link = nullptr;
  for (ZqMachine* m = getFirstMachine(link); m;) {
    const int v = m->getLastKnownVersion();
    if (oldestZqVersion > v) {
      dprintfx(D_NEGOTIATE,
               "The Oldest ZQ version of Step is %d  and the ZQ verison  on the machine (%s) "
               "assigned to Step is %d.\n",
               oldestZqVersion, m->name().data(), v);
      oldestZqVersion = v;
    }
    MachineList::AttributedAssociation* a = machines.associations.next(link);
    m = a ? a->object : nullptr;
  }
}

void cmStep::removeMachines() {
  UiLink<Node>* link = nullptr;
  for (Node* n = getFirstNode(link); n; n = getNextNode(link)) {
    Node::MachineList::cursor_t each = nullptr;
    // The machines are gathered first because removing one changes the very list that the cursor
    // is walking.
    std::vector<ZqMachine*> held;
    while (auto* used = n->machines.associations.next(each)) held.push_back(used->object);
    for (ZqMachine* m : held) n->removeMachine(m);
  }
}

bool cmStep::usesMachine(ZqMachine* m) {
  if (m == nullptr) return false;
  UiLink<Node>* link = nullptr;
  for (Node* n = getFirstNode(link); n; n = getNextNode(link))
    if (n->machineUsage(m)) return true;
  return false;
}

// True as soon as one named machine is used by a node. An unknown name is logged and skipped, so
// it cannot hide a match later in the list; an empty list gives false.
bool cmStep::usesMachine(Vector<string>& names) {
  static const char* const fn = "bool cmStep::usesMachine(Vector<String>&)";
  for (int i = 0; i < names.size(); ++i) {
    lock_read(Machine::MachineSync, fn, "MachineSync");
    Machine* found = Machine::find_machine(names[i].data());
    lock_release(Machine::MachineSync, fn, "MachineSync");
    ZqMachine* m = dynamic_cast<ZqMachine*>(found);
    if (m == nullptr) {
      dprintfx(D_ALWAYS, "%s: Machine %s was not found.\n", fn, names[i].data());
      continue;
    }
    if (usesMachine(m)) return true;
  }
  return false;
}

void cmStep::removeAdapters() {
  UiLink<Node>* link = nullptr;
  for (Node* n = getFirstNode(link); n; n = getNextNode(link)) {
    Node::MachineList::cursor_t each = nullptr;
    while (auto* used = n->machines.associations.next(each)) {
      NodeMachineUsage* u = used->attribute;
      // Takes the first adapter each time, since the rest move up. It stops when none is left or a
      // removal reports failure, so an adapter that stays cannot keep the loop running forever.
      while (u && u->adapters.size() > 0 && u->removeAdapter(u->adapters[0].data())) {
      }
    }
  }
}

// Appends to out and returns it, so earlier text is kept. Nodes are numbered from 0 in list order,
// and a machine without a usage record is shown by its name alone.
string& cmStep::format(string& out, const string& indent) {
  const string inner = indent + "\t";
  UiLink<Node>* link = nullptr;
  int number = 0;
  for (Node* n = getFirstNode(link); n; n = getNextNode(link), ++number) {
    out += indent + ">>>>>>>>>> Node(" + string(number) + ") <<<<<<<<<<\n";
    out += indent + "\tmaxInstances   = " + string(n->maxInstances) + "\n";
    out += indent + "\tinitiatorCount = " + string(n->initiatorCount(0)) + "\n";
    out += indent + "\tmachineCount = " + string(n->machines.associations.count) + "\n";
    out += indent + "\ttaskCount = " + string(n->tasks.list.count) + "\n";
    out += indent + "\tresourceReqCount = " + string(0) + "\n";
    Node::MachineList::cursor_t each = nullptr;
    while (auto* used = n->machines.associations.next(each)) {
      out += inner + used->object->name();
      if (used->attribute) used->attribute->format(out);
      out += "\n";
    }
  }
  return out;
}

// The first path's lock is released before the second is taken, so the two dumps are separate
// snapshots. The callbacks capture nothing and receive the output file through the untyped
// argument.
void write_step_paths(FILE* out) {
  static const char* const fn = "void print_cmStep(char*)";
  cmModel& model = cmModel::the();
  lock_write(model.orphanpath.lock(), fn, "orphanpath");
  model.orphanpath.do_scan(
      [](cmStep* s, void* f, void*) {
        fprintf(static_cast<FILE*>(f), "orphanpath: %s\n", s->id().data());
      },
      out, nullptr);
  lock_release(model.orphanpath.lock(), fn, "orphanpath");
  fprintf(out, "\n\n");
  lock_write(model.steppath.lock(), fn, "steppath");
  model.steppath.do_scan(
      [](cmStep* s, void* f, void*) {
        string text;
        fprintf(static_cast<FILE*>(f), "%s\n", s->to_string(text).data());
      },
      out, nullptr);
  lock_release(model.steppath.lock(), fn, "steppath");
}
