/*
 * Implements the job step: its state, messages, host list, nodes, machines, usage and preemption
 * history, and how all of this goes over a stream. Data that many steps lack lives in parts made
 * on first write; reads go through view or find and make nothing. A step with one plain serial
 * node keeps four values instead of node records, and these are turned into records when a real
 * list is needed. Tagged encoding, decoding by specification and the fast path must cover matching
 * data, and the fast path depends on order alone.
 */
#include "lib/model/Step.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "lib/model/FairShare.h"
#include "lib/model/Job.h"
#include "lib/model/StepScheduleResult.h"
#include "lib/thread/Clock.h"
#include "lib/trans/TransAction.h"
#include "zqapi/log/Debug.h"
#include "zqapi/model/TracedRef.h"

namespace {

// Indexed directly by the state code, so the names must stay in the order of the codes. "Idle"
// stands twice, at 0 and at 15, since two codes share that name.
const char* const kStateNames[] = {
    "Idle",      "Pending",     "Starting",         "Running",    "Complete Pending",
    "Reject Pending", "Remove Pending", "Vacate Pending", "Completed", "Rejected",
    "Removed",   "Vacated",     "Canceled",         "Not Run",    "Terminated",
    "Idle",      "Submission Error", "Hold",        "Deferred",   "Not Queued",
    "Preempted", "Preempt Pending", "Resume Pending"};

// Whole seconds, rounded down: 1999 ms gives 1.
int64_t wallSeconds() { return Clock::current()->wall_ms() / 1000; }

}  // namespace

// Rows with a plain member pointer reach the step itself; part_field rows reach a member inside
// one of the parts. The fast path routes these rows without names, so changing their order changes
// the stream.
const RecordField<Step> Step::fields[] = {
    {SPEC_StepId, "StepId", &Step::stepId},
    {SPEC_StepName, "StepName", &Step::name},
    {SPEC_StepNumber, "StepNumber", &Step::number},
    {SPEC_StepState, "State", &Step::state},
    {SPEC_StepPreviousState, "PreviousState", &Step::previousState},
    {SPEC_StepLastStateSet, "LastStateSet", &Step::lastStateSet},
    {SPEC_StepReportedState, "ReportedState", &Step::reportedState},
    {SPEC_StepStateChangeTime, "StateChangeTime", &Step::stateChangeTime, true},
    {SPEC_StepFlags, "StepFlags", &Step::flags},
    {SPEC_StepMarks, "StepMarks", &Step::marks},
    {SPEC_StepCompletionCode, "CompletionCode", &Step::completionCode},
    {SPEC_StepCompletionDate, "CompletionDate", &Step::completionDate, true},
    {SPEC_StepExitStatus, "ExitStatus", &Step::exitStatus},
    {SPEC_StepQueueDate, "QueueDate", &Step::queueDate, true},
    {SPEC_StepDispatchTime, "DispatchTime", &Step::dispatchTime},
    {SPEC_StepDispatchCounter, "DispatchCounter", &Step::dispatchCounter},
    {SPEC_StepDispatchData, "DispatchData", part_field<&Step::dispatchPart, &StepDispatched::dispatchData>()},
    {SPEC_StepReservationId, "ReservationId", rare_field<&Step::reservationId>()},
    {SPEC_StepReservationBinding, "ReservationBinding", &Step::reservationBinding},
    {SPEC_StepRecurring, "Recurring", &Step::recurring},
    {SPEC_StepDependency, "Dependency", rare_field<&Step::dependency>()},
    {SPEC_StepOwner, "Owner", &Step::owner},
    {SPEC_StepPreemptOrigin, "PreemptOrigin", rare_field<&Step::preemptOrigin>()},
    {SPEC_StepPreemptTime, "PreemptTime", &Step::preemptTime, true},
    {SPEC_StepUserHoldTime, "UserHoldTime", &Step::userHoldTime, true},
    {SPEC_StepTaskGeometry, "TaskGeometry", rare_field<&Step::taskGeometry>()},
    {SPEC_StepSavedTaskGeometry, "SavedTaskGeometry", rare_field<&Step::savedTaskGeometry>()},
    {SPEC_StepMplId, "MplId", &Step::mplId},
    {SPEC_StepJobType, "JobType", &Step::jobType},
    {SPEC_StepMachineSharing, "MachineSharing", &Step::machineSharing},
    {SPEC_StepUserStanzaPrio, "UserStanzaPrio", &Step::userStanzaPrio},
    {SPEC_StepGroupPrio, "GroupPrio", &Step::groupPrio},
    {SPEC_StepClassPrio, "ClassPrio", &Step::classPrio},
    {SPEC_StepSysPrio, "SysPrio", &Step::sysPrio},
    {SPEC_StepQueueSysPrio, "QueueSysPrio", &Step::queueSysPrio},
    {SPEC_StepPrevQueueSysPrio, "PrevQueueSysPrio", &Step::prevQueueSysPrio},
    {SPEC_StepOldestZqVersion, "OldestZqVersion", &Step::oldestZqVersion},
    {SPEC_StepWallClockUsed, "WallClockUsed", &Step::wallClockUsed},
    {SPEC_StepPreemptable, "Preemptable", &Step::preemptable},
    {SPEC_StepCkptInProgress, "CkptInProgress", &Step::ckptInProgress},
    {SPEC_StepCkptTime, "CkptTime", &Step::ckptTime, true},
    {SPEC_StepJobKey, "JobKey", &Step::jobKey},
    {SPEC_StepDependencyCount, "DependencyCount", &Step::dependencyCount},
    {SPEC_StepGxPartitionId, "GxPartitionId", part_field<&Step::grallix, &StepGrallix::gxPartitionId>()},
    {SPEC_StepGxSize, "GxSize", part_field<&Step::grallix, &StepGrallix::gxSize>()},
    {SPEC_StepGxShape, "GxShape", part_field<&Step::grallix, &StepGrallix::gxShape>()},
    {SPEC_StepGxConnection, "GxConnection", part_field<&Step::grallix, &StepGrallix::gxConnection>()},
    {SPEC_StepGxJobState, "GxJobState", part_field<&Step::grallix, &StepGrallix::gxJobState>()},
    {SPEC_StepGxDbJobId, "GxDbJobId", part_field<&Step::grallix, &StepGrallix::gxDbJobId>()},
    {SPEC_StepTopDogStartTime, "TopDogStartTime", part_field<&Step::dispatchPart, &StepDispatched::topDogStartTime>(), true},
    {SPEC_StepTopDogSpace, "TopDogSpace", part_field<&Step::dispatchPart, &StepDispatched::topDogSpace>()},
    {SPEC_StepHomeHost, "HomeHost", part_field<&Step::network, &StepNetwork::homeHost>()},
    {SPEC_StepMasterAddress, "MasterAddress", part_field<&Step::network, &StepNetwork::masterAddress>()},
    {SPEC_StepVirtualNetmask, "VirtualNetmask", part_field<&Step::network, &StepNetwork::virtualNetmask>()},
    {SPEC_StepPhysnet, "Physnet", part_field<&Step::network, &StepNetwork::physnet>()},
    {SPEC_StepUserHoldTotal, "UserHoldTotal", &Step::userHoldTotal, true},
    {SPEC_StepSystemHoldTime, "SystemHoldTime", &Step::systemHoldTime, true},
    {SPEC_StepRecorded, "Recorded", &Step::recorded},
    {SPEC_StepTracker, "Tracker", rare_field<&Step::tracker>()},
    {SPEC_StepTrackerArgs, "TrackerArgs", rare_field<&Step::trackerArgs>()},
    {SPEC_StepTaskAffinity, "TaskAffinity", rare_field<&Step::taskAffinity>()},
    {SPEC_StepCpusPerCore, "CpusPerCore", &Step::cpusPerCore},
    {SPEC_StepParallelThreads, "ParallelThreads", &Step::parallelThreads},
    {SPEC_StepUmask, "Umask", &Step::umask},
    {SPEC_None, nullptr, &Step::state},
};
ZQ_RECORD_FIELDS_BODY(Step)

const RecordField<Step> Step::laterFields[] = {
    {SPEC_StepStartCount, "StartCount", &Step::startCount},
    {SPEC_StepSmtMachines, "SmtMachines", part_field<&Step::dispatchPart, &StepDispatched::smtMachines>()},
    {SPEC_StepSmtStates, "SmtStates", part_field<&Step::dispatchPart, &StepDispatched::smtStates>()},
    {SPEC_StepConsideredTime, "ConsideredTime", &Step::consideredTime, true},
    {SPEC_StepPreemptWaitList, "PreemptWaitList", &Step::preemptWaitList},
    {SPEC_StepHicFanout, "HicFanout", &Step::hicFanout},
    {SPEC_StepGoodCkptTime, "GoodCkptTime", &Step::goodCkptTime, true},
    {SPEC_StepFailCkptTime, "FailCkptTime", &Step::failCkptTime, true},
    {SPEC_StepCkptElapseTime, "CkptElapseTime", &Step::ckptElapseTime},
    {SPEC_StepCkptAccumTime, "CkptAccumTime", &Step::ckptAccumTime},
    {SPEC_StepPreemptHistory, "PreemptHistory", rare_field<&Step::preemptHistory>()},
    {SPEC_StepRequestedReservationId, "RequestedReservationId", rare_field<&Step::requestedReservationId>()},
    {SPEC_StepGxPartitionState, "GxPartitionState", part_field<&Step::grallix, &StepGrallix::gxPartitionState>()},
    {SPEC_StepGxIONodes, "GxIONodes", part_field<&Step::grallix, &StepGrallix::gxIONodes>()},
    {SPEC_StepGxErrorText, "GxErrorText", part_field<&Step::grallix, &StepGrallix::gxErrorText>()},
    {SPEC_StepDrovaneJobId, "DrovaneJobId", rare_field<&Step::drovaneJobId>()},
    {SPEC_StepCkptWaitPort, "CkptWaitPort", &Step::ckptWaitPort},
    {SPEC_StepCkptRequester, "CkptRequester", rare_field<&Step::ckptRequester>()},
    {SPEC_StepCkptRequesterUid, "CkptRequesterUid", &Step::ckptRequesterUid},
    {SPEC_StepCkptOrderType, "CkptOrderType", &Step::ckptOrderType},
    {SPEC_StepVacateAfterCkpt, "VacateAfterCkpt", &Step::vacateAfterCkpt},
    {SPEC_StepRemoveAfterCkpt, "RemoveAfterCkpt", &Step::removeAfterCkpt},
    {SPEC_None, nullptr, &Step::state},
};

// The text-list fields, beside the table (which holds plain values only).
Vector<string>* Step::textList(ZQ_Specification spec, bool make) {
  // The host list belongs to the step itself and needs no part. For the Grallix lists, a result
  // obtained with make false may be the shared defaults and must be read but not written.
  if (spec == SPEC_StepHostList) return &hostList;
  if (spec != SPEC_StepGxBPs && spec != SPEC_StepGxSwitches && spec != SPEC_StepGxNodeCards)
    return nullptr;
  // Read without making the part: its defaults are shared and never written.
  StepGrallix& gx = make ? grallix.make() : const_cast<StepGrallix&>(grallix.view());
  switch (spec) {
    case SPEC_StepGxBPs: return &gx.gxBPs;
    case SPEC_StepGxSwitches: return &gx.gxSwitches;
    default: return &gx.gxNodeCards;
  }
}

// Both encode and routeFastPath walk this array, so its order is also the order on the stream.
const ZQ_Specification Step::kTextLists[] = {SPEC_StepHostList, SPEC_StepGxBPs,
                                             SPEC_StepGxSwitches, SPEC_StepGxNodeCards};

Step::Step() : vars(new StepVars), stepLock(1, 0, 0) {
  // This reference is the step's own and is given back in the destructor; others may hold vars for
  // longer than the step lives.
  vars->get_ref("Step::Step()");
}

Step::~Step() {
  delete scheduleResult;
  vars->rel_ref("virtual Step::~Step()");
}

// The id is copied before the count changes, so that the trace of the release that deleted
// the step can still name it.
int Step::get_ref(const char* label) {
  return traced_ref(refCount, 1, "STEP", [&] { return stepId; }, label);
}

int Step::rel_ref(const char* label) {
  const int count = traced_ref(refCount, -1, "STEP", [&] { return stepId; }, label);
  // Whoever drops the last reference deletes the step, so a caller must not touch it after a 0.
  // The count is kept in a local because the member is gone by then.
  if (count == 0) delete this;
  return count;
}

// Takes the exclusive lock. A null step is logged and skipped here and in unlock alike, so a
// caller that pairs the two needs no test of its own.
void Step::writeLock(Step* step, const char* fn, int line) {
  if (step == nullptr) {
    dprintfx(D_LOCKING, "%s: Attempt to lock null Step exclusive at line %d\n", fn, line);
    return;
  }
  dprintfx(D_LOCKING, "%s-%d: Attempting to lock Step %s for write, value = %d\n", fn, line,
           step->stepId.data(), step->stepLock.internal()->value());
  step->stepLock.p();
  dprintfx(D_LOCKING, "%s: Got Step write lock, value = %d\n", fn,
           step->stepLock.internal()->value());
}

void Step::readLock(Step* step, const char* fn, int line) {
  if (step == nullptr) {
    dprintfx(D_LOCKING, "%s: Attempt to lock null Step shared at line %d\n", fn, line);
    return;
  }
  dprintfx(D_LOCKING, "%s-%d: Attempting to lock Step %s for read, value = %d\n", fn, line,
           step->stepId.data(), step->stepLock.internal()->value());
  // pr takes the lock shared, where writeLock uses p; unlock releases either kind with v.
  step->stepLock.pr();
  dprintfx(D_LOCKING, "%s: Got Step read lock, value = %d\n", fn,
           step->stepLock.internal()->value());
}

void Step::unlock(Step* step, const char* fn, int line) {
  if (step == nullptr) {
    dprintfx(D_LOCKING, "%s: Attempt to release lock on null Step at line %d\n", fn, line);
    return;
  }
  dprintfx(D_LOCKING, "%s-%d: Releasing lock on Step %s , value = %d\n", fn, line,
           step->stepId.data(), step->stepLock.internal()->value());
  step->stepLock.v();
}

// A history stream takes no lock. The same test stands in all three context methods, so the stream
// passed to the unlock must have the same route flag as at the lock, or the two no longer pair.
// With a null stream the lock is taken.
void Step::contextLock(ZqStream* stream) {
  if (stream && stream->routeFlag() == HISTORY_ROUTE) return;
  writeLock(this, "virtual void Step::contextLock(ZqStream*)", __LINE__);
}

void Step::contextReadLock(ZqStream* stream) {
  if (stream && stream->routeFlag() == HISTORY_ROUTE) return;
  readLock(this, "virtual void Step::contextReadLock(ZqStream*)", __LINE__);
}

void Step::contextUnLock(ZqStream* stream) {
  if (stream && stream->routeFlag() == HISTORY_ROUTE) return;
  unlock(this, "virtual void Step::contextUnLock(ZqStream*)", __LINE__);
}

// A step is found by its id: the key must be a string equal to stepId, and a null key or one of
// another kind does not match.
int Step::matches(Element* k) {
  string text;
  return k && k->type() == KIND_String && strcmpx(k->to_string(text).data(), stepId.data()) == 0;
}

PCoreReq Step::coreRequest() const {
  PCoreReq req;
  PCoreReq::from_step(taskAffinity.data(), cpusPerCore, parallelThreads, req);
  return req;
}

const char* Step::stateName(int state) {
  // The range test guards the array: a code read from a stream can be any number.
  if (state < IDLE || state > RESUME_PENDING) return "UNKNOWN";
  return kStateNames[state];
}

const char* Step::stateName() const {
  // A held step is named by who holds it, from the two hold flags. With neither flag set it falls
  // back to the plain "Hold" of the table.
  if (state != HOLD) return stateName(state);
  if ((flags & USER_HOLD) && (flags & SYSTEM_HOLD)) return "User & System Hold";
  if (flags & SYSTEM_HOLD) return "System Hold";
  if (flags & USER_HOLD) return "User Hold";
  return stateName(state);
}

void Step::changeState(int newState, int64_t now) {
  // Setting the present state again changes nothing, so previousState and stateChangeTime keep
  // describing the last real change.
  if (state == newState) return;
  dprintfx(D_ALWAYS, "ZQ: Step %s: state change %s(old)->%s(cur)->%s(new)\n", stepId.data(),
           stateName(previousState), stateName(state), stateName(newState));
  // The old state must be saved before it is overwritten. From RUNNING to COMPLETED, previousState
  // becomes RUNNING and both state and lastStateSet become COMPLETED.
  previousState = state;
  state = newState;
  stateChangeTime = now;
  lastStateSet = newState;
}

// Steps that hold no machines yet, whether they may start or not. This and isRunningLike are not
// opposites: a COMPLETED or REMOVED step answers 0 to both.
int Step::isIdleLike() const {
  switch (state) {
    case IDLE:
    case IDLE2:
    case HOLD:
    case DEFERRED:
    case NOT_QUEUED: return 1;
    default: return 0;
  }
}

// Preempted steps and those on their way to an end still count as running here; a state leaves
// this group when its pending change is done.
int Step::isRunningLike() const {
  switch (state) {
    case PENDING:
    case STARTING:
    case RUNNING:
    case COMPLETE_PENDING:
    case REJECT_PENDING:
    case REMOVE_PENDING:
    case VACATE_PENDING:
    case PREEMPTED:
    case PREEMPT_PENDING:
    case RESUME_PENDING: return 1;
    default: return 0;
  }
}

int Step::isOwner(const char* user) const {
  return user != nullptr && strcmpx(user, owner.data()) == 0;
}

// The dispatch data and time go in any case, while the dispatch counter survives unless
// clearDispatch asks for it, so earlier attempts can still be counted.
void Step::restoreStepToIdle(bool clearDispatch) {
  changeState(IDLE, wallSeconds());
  removeDispatchData();
  if (clearDispatch) dispatchCounter = 0;
}

void Step::removeDispatchData() {
  // find rather than make: a step that was never dispatched has nothing to clear and should not
  // get a part for it.
  if (StepDispatched* d = dispatchPart.find()) d->dispatchData = "";
  dispatchTime = 0;
}

void Step::setMessages(const char* text) {
  // Clearing makes no part either: with empty text an existing part is emptied, and a step without
  // one is left alone.
  StepMessages* m = text && *text ? &messages_.make() : messages_.find();
  if (m == nullptr) return;
  m->lock.p();
  m->text = text ? text : "";
  // The shared pieces are placed by offsets into the old text, so they must go when it is
  // replaced.
  m->shared.clear();
  m->lock.v();
}

// Attaches a text that many steps can share without copying it. The step keeps the pointer and the
// place where the text belongs, which is the length of its own text at this moment.
void Step::addSharedMessage(std::shared_ptr<const std::string> text) {
  if (!text || text->empty()) return;
  StepMessages& m = messages_.make();
  m.lock.p();
  m.shared.push_back({static_cast<size_t>(m.text.length()), std::move(text)});
  m.lock.v();
}

void Step::addMessage(const char* text) {
  if (text == nullptr || *text == '\0') return;
  StepMessages& m = messages_.make();
  m.lock.p();
  // In place: the backfill cycle appends several lines to a message of one line per machine.
  m.text += text;
  m.lock.v();
}

void Step::clearMessages() { setMessages(""); }

string Step::getMessages() {
  StepMessages* m = messages_.find();
  if (m == nullptr) return string();
  m->lock.p();
  // Without shared pieces the step's own text is the whole message, and a plain copy will do.
  if (m->shared.empty()) {
    string copy = m->text;
    m->lock.v();
    return copy;
  }
  std::string all;
  // Merges the step's text with the shared pieces. With own text "abc", "X" at 1 and "Y" at 3, the
  // loop appends "a", "X", "bc", "Y", and the last append finds nothing left. Offsets never go
  // down, because own text only grows until setMessages replaces it and drops the pieces, so x.at
  // - from cannot wrap.
  size_t from = 0;
  for (const StepMessages::Shared& x : m->shared) {
    all.append(m->text.data() + from, x.at - from);
    all += *x.part;
    from = x.at;
  }
  all.append(m->text.data() + from);
  m->lock.v();
  return string(all.data(), all.size());
}

int Step::execSize() {
  int size = 0;
  lookAtNodes([&](Node& node) {
    // Instances times tasks, summed over the nodes: 3 instances of 4 tasks and 1 instance of 2
    // give 14.
    size += node.minInstances * node.initiatorCount(0);
    return true;
  });
  return size;
}

namespace {

// "MM/DD hh:mm:ss" in local time: the form of the preemption records' times.
std::string historyTime(int64_t t) {
  const time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  localtime_r(&tt, &tm);
  char text[40];
  // tm_mon counts from 0, hence the 1 added. The year is not kept.
  snprintf(text, sizeof text, "%02d/%02d %02d:%02d:%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
           tm.tm_min, tm.tm_sec);
  return text;
}

// The records of a history text, without their line ends; empty lines dropped.
std::vector<std::string> historyRecords(const string& history) {
  std::vector<std::string> out;
  const std::string text = history.data();
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (end > at) out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// Joins the records with a line end after each and drops whole records from the front until the
// text fits. Three records of 11 characters take 36; with a limit of 30 the first goes and 24
// remain. A single record longer than the limit is dropped as well, which leaves an empty history.
string joinRecords(std::vector<std::string>& records, size_t limit) {
  std::string text;
  size_t total = 0;
  for (const std::string& r : records) total += r.size() + 1;
  size_t first = 0;
  // The oldest records make room for the newest.
  while (total > limit && first < records.size()) total -= records[first++].size() + 1;
  for (size_t i = first; i < records.size(); ++i) text += records[i] + "\n";
  return string(text.c_str());
}

}  // namespace

// Opens a new record at the end of the history, for example "4#05/01 10:00:00#user##E". The fourth
// field, the end time, is empty until recordResumption fills it.
void Step::recordPreemption(int64_t now, const char* preemptor) {
  std::vector<std::string> records = historyRecords(preemptHistory);
  int event = 1;
  // atoi stops at the first "#", so it reads just the event number of the newest record. Numbering
  // goes on from there even when older records were dropped for space.
  if (!records.empty()) event = atoi(records.back().c_str()) + 1;
  // A field of its own: a separator or line end in the name would split the record.
  std::string who = preemptor && *preemptor ? preemptor : "user";
  for (char& c : who)
    if (c == '#' || c == '\n' || c == '\r') c = '_';
  records.push_back(std::to_string(event) + "#" + historyTime(now) + "#" + who + "##E");
  preemptHistory = joinRecords(records, MAX_PREEMPT_HISTORY);
}

// Closes the newest record. With an end at 10:30, "4#05/01 10:00:00#user##E" becomes "4#05/01
// 10:00:00#user#05/01 10:30:00#R". A step with no history, or whose last record already has an
// end, is left unchanged, so a second call does no harm.
void Step::recordResumption(int64_t now) {
  std::vector<std::string> records = historyRecords(preemptHistory);
  if (records.empty()) return;
  std::string& last = records.back();
  // event#time#preemptor#end#state: only an open record (no end yet) is completed.
  std::vector<std::string> fields;
  size_t at = 0;
  // The push comes before the test for the end, so the piece after the last "#" is kept as well,
  // and empty fields keep their place.
  for (;;) {
    const size_t hash = last.find('#', at);
    fields.push_back(last.substr(at, hash == std::string::npos ? std::string::npos : hash - at));
    if (hash == std::string::npos) break;
    at = hash + 1;
  }
  if (fields.size() < 5 || !fields[3].empty()) return;
  fields[3] = historyTime(now);
  fields[4] = "R";
  last = fields[0];
  for (size_t i = 1; i < fields.size(); ++i) last += "#" + fields[i];
  preemptHistory = joinRecords(records, MAX_PREEMPT_HISTORY);
}

string& Step::to_string(string& out) {
  out = stepId + " " + stateName();
  return out;
}

Element* Step::fetchMore(ZQ_Specification spec) {
  // Messages are put together on request, since shared pieces are not in the step's own text.
  if (spec == SPEC_StepMessages) return Element::allocate_string(getMessages());
  // Asked with make false, so that looking at a Grallix list does not give the step a Grallix
  // part.
  if (Vector<string>* list = textList(spec, false)) return Element::allocate_array(KIND_String, *list);
  if (auto f = record_fields::find(laterFields, spec)) return record_fields::fetch(*this, *f);
  return ModelRecord::fetchMore(spec);
}

int Step::insertMore(ZQ_Specification spec, Element* value) {
  if (spec == SPEC_StepHostList) {
    if (value == nullptr || !value->to_vector(hostList)) return 0;
    // A host list longer than any step can use is damaged.
    return hostList.size() <= MAX_HOSTS;
  }
  if (Vector<string>* list = textList(spec, false)) {
    // An empty Grallix list leaves the Grallix part unmade.
    Vector<string> got(0, 5);
    if (value == nullptr || !value->to_vector(got)) return 0;
    // An empty list must still be stored when the step holds names, or the old ones would stay.
    if (got.size() > 0 || list->size() > 0) *textList(spec, true) = got;
    return 1;
  }
  if (auto f = record_fields::find(laterFields, spec)) return record_fields::insert(*this, *f, value);
  if (spec != SPEC_StepMessages) return ModelRecord::insertMore(spec, value);
  if (value == nullptr || value->type() != KIND_String) return 0;
  string text;
  setMessages(value->to_string(text).data());
  return 1;
}

// Writes the first table, messages, text lists, child records and later table in this order and
// stops at the first failure. The child records carry their specification, by which decode picks
// the place to read them into.
int Step::encode(ZqStream& stream) {
  if (!record_fields::encode(*this, fields, stream) || !route_variable(stream, SPEC_StepMessages))
    return 0;
  for (ZQ_Specification spec : kTextLists)
    if (!route_variable(stream, spec)) return 0;
  // A part never made goes out as its defaults, which encoding only reads.
  StepNetwork& net = const_cast<StepNetwork&>(network.view());
  StepDispatched& run = const_cast<StepDispatched&>(dispatchPart.view());
  return routeChild(stream, SPEC_StepVariables, vars) &&
         routeNodes(stream, false) &&
         routeChild(stream, SPEC_StepMachines, &machines) &&
         routeChild(stream, SPEC_StepAdapterReqs, &net.adapterReqs) &&
         routeChild(stream, SPEC_StepSwitchTables, &net.switchTables) &&
         routeChild(stream, SPEC_StepMachineUsages, &run.machineUsages) &&
         routeChild(stream, SPEC_StepUsageTotal, &run.usageTotal) &&
         record_fields::encode(*this, laterFields, stream) && encodeQueriedClusters(stream);
}

// Cluster data goes out just in answers to queries, and only when there are clusters. Returning 1
// in the other cases means there was nothing to send, not that sending failed.
int Step::encodeQueriedClusters(ZqStream& stream) {
  StepQueriedClusters* q = queriedClusters.find();
  if (q == nullptr || stream.routeFlag() != QUERY_ANSWER_ROUTE || q->clusters.list.count == 0)
    return 1;
  if (!routeChild(stream, SPEC_StepScaleAcrossClusters, &q->clusters)) return 0;
  // As the job queue daemon sends them: the asker makes the records of the machines.
  const int locate = stream.locateMode;
  stream.locateMode = 0;
  const int ok = routeChild(stream, SPEC_StepClusterAttributes, &q->attributes);
  // Put back before the result is returned, so a failed child does not leave the stream in the
  // changed mode.
  stream.locateMode = locate;
  return ok;
}

// Nodes point back to their step. Records that come from a stream lack this pointer, so decoding
// must set it afterwards.
void Step::linkNodes() {
  UiLink<Node>* link = nullptr;
  for (Node* node = getFirstNode(link); node; node = getNextNode(link)) node->step = this;
}

namespace {

// Sets the four values a serial form can hold and no others. Anything else in the node must
// therefore be as newSerialNode made it, which hasSerialShape verifies before a step gives up its
// records.
void fill(Node& node, const Step::SerialNode& form) {
  node.minInstances = form.minInstances;
  node.maxInstances = form.maxInstances;
  node.requirements = form.requirements;
  node.preferences = form.preferences;
}

}  // namespace

// Builds the full records for a serial form: one node holding one MASTER task, which holds one
// instance with task id -1. The result also serves as the pattern for hasSerialShape, so a change
// made here changes what that test accepts.
Node* Step::newSerialNode(const SerialNode& form) {
  auto* node = new Node;
  fill(*node, form);
  auto* task = new Task;
  task->type = Task::MASTER;
  auto* instance = new TaskInstance;
  instance->taskId = -1;
  task->addInstance(instance);
  node->addTask(task);
  return node;
}

namespace {

// An empty list flagged as the one in freshly made records.
template <class T>
bool emptyAsMade(const ContextList<T>& list, const ContextList<T>& made) {
  return list.list.count == 0 && list.ownsElements == made.ownsElements &&
         list.locateElements == made.locateElements;
}

bool emptyAsMade(const Node::MachineList& list, const Node::MachineList& made) {
  return list.associations.count == 0 && list.locateObjects == made.locateObjects;
}

// Returns the single element of a list, or null if there are more or fewer, if the list's flags
// differ from the pattern's, or if someone besides the list holds a reference. The last test
// matters because the caller may go on to discard the record.
template <class T>
T* onlyElement(ContextList<T>& list, const ContextList<T>& made) {
  if (list.list.count != 1 || list.ownsElements != made.ownsElements ||
      list.locateElements != made.locateElements)
    return nullptr;
  typename ContextList<T>::cursor_t at = nullptr;
  T* element = list.list.next(at);
  return element->display_ref() == 1 ? element : nullptr;
}

// Whether the node list holds exactly what newSerialNode makes, records no one else holds.
bool hasSerialShape(ContextList<Node>& nodes) {
  // The pattern is built once, on first use, and kept until the process ends. It is compared
  // against and never changed.
  static const ContextList<Node>* const made = [] {
    auto* list = new ContextList<Node>;
    ContextList<Node>::cursor_t at = nullptr;
    list->insert_last(Step::newSerialNode(Step::SerialNode{}), at);
    return list;
  }();
  ContextList<Node>::cursor_t at = nullptr;
  Node* madeNode = const_cast<ContextList<Node>*>(made)->list.next(at);
  ContextList<Task>::cursor_t t = nullptr;
  Task* madeTask = madeNode->tasks.list.next(t);
  ContextList<TaskInstance>::cursor_t i = nullptr;
  TaskInstance* madeInstance = madeTask->instances.list.next(i);

  Node* node = onlyElement(nodes, *made);
  // The serial form has no room for an index, a host index, machines or resource requirements. A
  // node with anything but the made values there must stay a record, or they would be lost.
  if (node == nullptr || node->index != madeNode->index ||
      node->hostIndex != madeNode->hostIndex || !emptyAsMade(node->machines, madeNode->machines) ||
      !emptyAsMade(node->resourceReqs, madeNode->resourceReqs))
    return false;
  Task* task = onlyElement(node->tasks, madeNode->tasks);
  // The same goes for the task: a program, task variables or any differing table field rules the
  // form out.
  if (task == nullptr || task->program.find() || task->findTaskVars() ||
      !record_fields::equal(*task, *madeTask, Task::fields) ||
      !emptyAsMade(task->resourceReqs, madeTask->resourceReqs))
    return false;
  TaskInstance* instance = onlyElement(task->instances, madeTask->instances);
  return instance && record_fields::equal(*instance, *madeInstance, TaskInstance::fields);
}

// What encodes a serial form: its records, made once per thread and refilled for each step.
ContextList<Node>& serialScratch(const Step::SerialNode& form) {
  thread_local ContextList<Node> scratch;
  ContextList<Node>::cursor_t at = nullptr;
  Node* node = scratch.list.next(at);
  if (node == nullptr) {
    node = Step::newSerialNode(form);
    scratch.insert_last(node, at);
  }
  // The list returned is the thread's one scratch list, so it is good until the next call on the
  // same thread refills it.
  fill(*node, form);
  return scratch;
}

// The records lent to readers of serial forms, this thread's, one per reader at once.
struct LentRecords {
  std::vector<Node*> free;
  ~LentRecords() {
    for (Node* n : free) n->rel_ref("LentRecords");
  }
};
thread_local LentRecords lent;

}  // namespace

// Gives a reader node records for a step that has none, reusing a returned node if there is one.
// Two loans at once get two different nodes, so one reader does not overwrite another's values.
// Each node must be handed back through returnSerialRecords.
Node* Step::lendSerialRecords(const SerialNode& form) {
  Node* node = nullptr;
  if (lent.free.empty()) {
    node = Step::newSerialNode(form);
    node->get_ref("LentRecords");
  } else {
    node = lent.free.back();
    lent.free.pop_back();
    fill(*node, form);
  }
  node->step = this;
  return node;
}

void Step::returnSerialRecords(Node* node) {
  // The node may wait long after this step is gone, so it must not keep pointing to it.
  node->step = nullptr;
  lent.free.push_back(node);
}

// Turns the serial form into real node records. One mutex serves all steps, and the flag is tested
// again under it: of two threads that arrive together, the second finds the flag cleared and
// returns without adding another node. The node is inserted and linked before the flag is cleared
// with release order, so a reader that sees it cleared with acquire order also sees the finished
// list.
void Step::makeNodes() {
  static std::mutex making;
  std::lock_guard<std::mutex> hold(making);
  if (!serial_.load(std::memory_order_acquire)) return;
  Node* node = Step::newSerialNode(serialNode_);
  ContextList<Node>::cursor_t at = nullptr;
  nodes_.make().list.insert_last(node, at);
  node->step = this;
  // The form's values stay: an encoding that saw the form may still be reading them.
  serial_.store(false, std::memory_order_release);
}

// The reverse of makeNodes: if the list has the exact serial shape, its four values are kept and
// the records dropped. Any other list stays as it is.
void Step::takeSerialForm() {
  ContextList<Node>& list = nodes_.make().list;
  if (!hasSerialShape(list)) return;
  ContextList<Node>::cursor_t at = nullptr;
  Node* node = list.list.next(at);
  serialNode_.minInstances = node->minInstances;
  serialNode_.maxInstances = node->maxInstances;
  serialNode_.requirements = node->requirements;
  serialNode_.preferences = node->preferences;
  // The values are copied before this because clearing the list can destroy the node. The flag is
  // set last, so that whoever sees it finds the values in place.
  list.clearList();
  serial_.store(true, std::memory_order_release);
}

// Handles the node list for both stream forms and directions. A serial step is written through the
// thread's scratch records, so the reader cannot tell it from a step with a real list.
int Step::routeNodes(ZqStream& stream, bool fastPath) {
  if (stream.isDecoding()) return decodeNodes(stream, fastPath);
  // A list never made goes out as an empty one, which encoding only reads.
  const SerialNode* form = serialNode();
  ContextList<Node>& list = form ? serialScratch(*form)
                                 : const_cast<ContextList<Node>&>(nodes_.view().list);
  return fastPath ? list.routeFastPath(stream) : routeChild(stream, SPEC_StepNodes, &list);
}

int Step::decodeNodes(ZqStream& stream, bool fastPath) {
  // Only a list read into nothing may take the form: records already held may be in use.
  // A list made for the decode and left empty (the form taken, or no node came) is dropped.
  const bool fresh = nodeCount() == 0;
  // The stream is read into a list, so a step in serial form needs its records first. Whether the
  // step began empty is settled before this, since the call adds a node.
  if (serialNode()) makeNodes();
  return nodes_.decodeInto([&](NodeRecords& records) {
    const int ok =
        fastPath ? records.list.routeFastPath(stream) : decodeInPlace(stream, records.list);
    // Done even when decoding failed, so that nodes which did arrive point to the step. The serial
    // form, in contrast, is taken only after success.
    linkNodes();
    if (ok && fresh) takeSerialForm();
    return ok;
  });
}

int Step::decode(ZQ_Specification spec, ZqStream& stream) {
  if (spec == SPEC_StepVariables) return decodeInPlace(stream, *vars);
  if (spec == SPEC_StepNodes) return decodeNodes(stream, false);
  if (spec == SPEC_StepMachines) return decodeInPlace(stream, machines);
  // Adapter requirements and switch tables live in the network part, usages and the total in the
  // dispatch part. decodeInto supplies the part to read into, so specifications that share one can
  // come separately and fill the same part.
  if (spec == SPEC_StepAdapterReqs)
    return network.decodeInto([&](StepNetwork& n) { return decodeInPlace(stream, n.adapterReqs); });
  if (spec == SPEC_StepSwitchTables)
    return network.decodeInto([&](StepNetwork& n) { return decodeInPlace(stream, n.switchTables); });
  if (spec == SPEC_StepMachineUsages)
    return dispatchPart.decodeInto(
                          [&](StepDispatched& d) { return decodeInPlace(stream, d.machineUsages); });
  if (spec == SPEC_StepUsageTotal)
    return dispatchPart.decodeInto(
                          [&](StepDispatched& d) { return decodeInPlace(stream, d.usageTotal); });
  if (spec == SPEC_StepScaleAcrossClusters)
    return queriedClusters.decodeInto(
        [&](StepQueriedClusters& q) { return decodeInPlace(stream, q.clusters); });
  if (spec == SPEC_StepClusterAttributes)
    return queriedClusters.decodeInto(
        [&](StepQueriedClusters& q) { return decodeInPlace(stream, q.attributes); });
  return Context::decode(spec, stream);
}

// One routine reads and writes, told apart by isDecoding, and the values carry no specifications.
// Each step here must stay in the same place for both directions. The queried clusters are not
// sent this way.
int Step::routeFastPath(ZqStream& stream) {
  if (!record_fields::fastPath(*this, fields, stream)) return 0;
  // When decoding, the stream replaces this copy and the result is stored; when encoding, the copy
  // alone is touched.
  string text = getMessages();
  if (!stream.route(text)) return 0;
  if (stream.isDecoding()) setMessages(text.data());
  for (ZQ_Specification spec : kTextLists) {
    if (spec == SPEC_StepHostList) {
      if (!stream.route(hostList)) return 0;
      continue;
    }
    if (!stream.isDecoding()) {
      // route takes a reference it could write through, and this list may be the shared defaults,
      // so a copy is sent instead.
      Vector<string> copy = *textList(spec, false);
      if (!stream.route(copy)) return 0;
      continue;
    }
    Vector<string> got(0, 5);
    if (!stream.route(got)) return 0;
    // As in insertMore, an empty list is stored only to replace one that holds names.
    if (got.size() > 0 || textList(spec, false)->size() > 0) *textList(spec, true) = got;
  }
  if (hostList.size() > MAX_HOSTS) return 0;
  // When encoding, the part is viewed, so a missing one goes out as defaults; when decoding, it is
  // filled through decodeInto. The run helper below does the same for the dispatch part.
  auto net = [&](auto route) {
    if (!stream.isDecoding()) return route(const_cast<StepNetwork&>(network.view()));
    return network.decodeInto(route);
  };
  auto run = [&](auto route) {
    if (!stream.isDecoding()) return route(const_cast<StepDispatched&>(dispatchPart.view()));
    return dispatchPart.decodeInto(route);
  };
  const int ok =
      vars->routeFastPath(stream) && routeNodes(stream, true) &&
      machines.routeFastPath(stream) &&
      net([&](StepNetwork& n) { return n.adapterReqs.routeFastPath(stream); }) &&
      net([&](StepNetwork& n) { return n.switchTables.routeFastPath(stream); }) &&
      run([&](StepDispatched& d) { return d.machineUsages.routeFastPath(stream); }) &&
      run([&](StepDispatched& d) { return d.usageTotal.routeFastPath(stream); }) &&
      record_fields::fastPath(*this, laterFields, stream);
  return ok;
}

void Step::updateSmtStatus(const string& machine, int smt) {
  StepDispatched& d = dispatchPart.make();
  // The two lists run in parallel: entry i of one belongs to entry i of the other. The loop stops
  // at the shorter, as they come from the stream separately and their lengths may differ.
  for (int i = 0; i < d.smtMachines.size() && i < d.smtStates.size(); ++i)
    if (d.smtMachines[i] == machine) {
      d.smtStates[i] = smt;
      return;
    }
  d.smtMachines.insert(machine);
  d.smtStates.insert(smt);
}

int Step::smtStatus(const string& machine) const {
  const StepDispatched& d = dispatchPart.view();
  for (int i = 0; i < d.smtMachines.size() && i < d.smtStates.size(); ++i)
    if (d.smtMachines[i] == machine) return d.smtStates[i];
  // -1 stands for a machine with no recorded state. view is used so that asking makes no part.
  return -1;
}

// Adds the machines used by the nodes to the step's own list, each one once however many nodes use
// it. It removes nothing; refreshMachineList does that first and then calls this.
void Step::generateMachineList() {
  UiLink<Node>* link = nullptr;
  for (Node* node = getFirstNode(link); node; node = getNextNode(link)) {
    Node::MachineList::cursor_t each = nullptr;
    while (auto* used = node->machines.associations.next(each)) {
      MachineList::cursor_t found = nullptr;
      if (machines.find(*used->object, found)) continue;
      machines.associations.insert_last(new MachineList::AttributedAssociation(used->object));
      // The association just inserted is the last one, so the name goes to the new entry.
      machines.associations.last->elem->attribute->machineName = used->object->name();
    }
  }
}

// Drops machines that no node uses any more, then adds the new ones. Entries still in use stay as
// they are, so their attributes survive, which clearing and rebuilding the list would not allow.
void Step::refreshMachineList() {
  MachineList::cursor_t cursor = nullptr;
  while (MachineList::AttributedAssociation* held = machines.associations.next(cursor)) {
    bool used = false;
    UiLink<Node>* link = nullptr;
    for (Node* node = getFirstNode(link); node && !used; node = getNextNode(link))
      used = node->machineUsage(held->object) != nullptr;
    if (used) continue;
    // Taken off the list before it is deleted, so that the walk does not go through freed memory.
    machines.associations.delete_next(cursor);
    delete held;
  }
  generateMachineList();
}

int Step::enableRoute() {
  TransAction* trans = current_transaction();
  // Outside a transaction there is nothing to ask, and routing is allowed.
  return trans ? trans->enableRoute(this) : 1;
}

// Appends a host and returns its index, or -1 when the list is full. A null name is stored as an
// empty one.
int Step::addHostList(const char* name) {
  if (hostList.size() >= MAX_HOSTS) return -1;
  hostList.insert(string(name ? name : ""));
  return hostList.size() - 1;
}

// Sets the host at place i and fills any gap with empty names: with 2 hosts and i = 4, places 2 to
// 4 are added empty and then 4 is set. Returns 0 for an index outside the limit.
int Step::addHostList(const char* name, int i) {
  if (i < 0 || i >= MAX_HOSTS) return 0;
  while (hostList.size() <= i) hostList.insert(string());
  hostList[i] = name ? name : "";
  return 1;
}

// Turns a list with one host per node instance into one with a host per task. With hosts a, b, c,
// a node of 2 instances and 2 tasks gives a a b b, starting at 0, and a next node of 1 instance
// and 3 tasks gives c c c, starting at 4; the result is 7. The host indexes then refer to the new
// list, so a second call would take task entries for instances.
int Step::expandHostList() {
  // Checked whole before anything changes, so a short list leaves the step as it was.
  Vector<string> expanded(0, 1024);
  Vector<int> starts(0, 5);
  int next = 0;
  UiLink<Node>* link = nullptr;
  for (Node* node = getFirstNode(link); node; node = getNextNode(link)) {
    // A node with a host index starts there; one without follows the node before it. Counts of
    // zero or less are taken as 1.
    const int from = node->hostIndex >= 0 ? node->hostIndex : next;
    const int instances = node->minInstances > 0 ? node->minInstances : 1;
    const int tasks = node->initiatorCount(0) > 0 ? node->initiatorCount(0) : 1;
    // Compared by subtraction, because from + instances could overflow with a large index from the
    // stream. With 3 hosts and 2 instances the last start allowed is 1.
    if (from > hostList.size() - instances) return -1;
    if (expanded.size() > MAX_HOSTS - instances * tasks) return -1;
    starts.insert(expanded.size());
    for (int k = 0; k < instances; ++k)
      for (int t = 0; t < tasks; ++t) expanded.insert(hostList[from + k]);
    next = from + instances;
  }
  hostList = expanded;
  // The second walk meets the nodes in the order of the first, so starts[n] belongs to the n-th
  // node.
  int n = 0;
  link = nullptr;
  for (Node* node = getFirstNode(link); node; node = getNextNode(link)) node->hostIndex = starts[n++];
  return hostList.size();
}

// Reads rows of task ids such as "{(0,1)(2)}", which gives the rows 0,1 and 2. Spaces are allowed
// between the signs. Each id from 0 to the highest must appear exactly once, and a row must hold
// at least one. Returns 0, or -1 with the reason in err and no rows.
int Step::parseTaskGeometry(const char* text, std::vector<std::vector<int>>& rows,
                            string& err) {
  rows.clear();
  if (text == nullptr) text = "";
  const size_t length = strlen(text);
  if (length > size_t(MAX_GEOMETRY_TEXT)) {
    err = "The task geometry is longer than 65536 characters.";
    return -1;
  }
  const char* p = text;
  auto skip = [&] {
    while (isspace(static_cast<unsigned char>(*p))) ++p;
  };
  // p stands at the offending place when this is called, so the offset in the message is taken
  // from it.
  auto fail = [&](const char* why) {
    err = string("Task geometry \"") + text + "\" is not valid: " + why + " at offset " +
          string(static_cast<int>(p - text)) + ".";
    rows.clear();
    return -1;
  };
  skip();
  if (*p != '{') return fail("it must begin with \"{\"");
  ++p;
  std::vector<int> seen;
  for (;;) {
    skip();
    if (*p == '}') break;
    if (*p != '(') return fail("a row must begin with \"(\"");
    ++p;
    std::vector<int> row;
    for (;;) {
      skip();
      if (!isdigit(static_cast<unsigned char>(*p))) return fail("a task id must be a number");
      long id = 0;
      while (isdigit(static_cast<unsigned char>(*p))) {
        id = id * 10 + (*p - '0');
        // Tested after each digit, so a long run of digits is stopped while the number is still
        // small enough for a 64-bit long.
        if (id > INT_MAX) return fail("a task id is too large");
        ++p;
      }
      // All lower ids must be in the text too, each taking at least one character, so an id not
      // below the text length cannot be right: "{(9)}" has 5 characters. This also keeps a huge id
      // from growing the seen list out of proportion.
      if (id >= long(length)) return fail("a task id is larger than the number of tasks");
      if (size_t(id) >= seen.size()) seen.resize(size_t(id) + 1, 0);
      if (seen[size_t(id)]) return fail("a task id appears twice");
      seen[size_t(id)] = 1;
      row.push_back(int(id));
      skip();
      if (*p == ',') {
        ++p;
        continue;
      }
      if (*p == ')') break;
      return fail("task ids must be separated by \",\" and a row end with \")\"");
    }
    ++p;
    rows.push_back(row);
  }
  ++p;
  skip();
  if (*p != '\0') return fail("nothing may follow the closing \"}\"");
  if (rows.empty()) return fail("it holds no row");
  // Duplicates were refused above, so what can still be wrong is a gap: "{(0,2)}" leaves entry 1
  // unset and is refused for the missing id 1.
  for (size_t id = 0; id < seen.size(); ++id)
    if (!seen[id]) {
      err = string("Task geometry \"") + text + "\" is not valid: task id " +
            string(static_cast<int>(id)) + " is missing.";
      rows.clear();
      return -1;
    }
  return 0;
}

int Step::setTaskGeometry(const char* text, string& err) {
  std::vector<std::vector<int>> rows;
  // The old geometry stays when the new text is not valid. Null text fails here as well, because
  // it is read as empty and lacks the opening brace, so the assignment below does not meet it.
  if (parseTaskGeometry(text, rows, err) != 0) return -1;
  taskGeometry = text;
  return 0;
}

// Counts the rows, not the tasks: "{(0,1)(2)}" gives 2. Empty or invalid text gives 0.
int Step::taskGeometryCount() const {
  if (taskGeometry.length() == 0) return 0;
  std::vector<std::vector<int>> rows;
  string err;
  return parseTaskGeometry(taskGeometry.data(), rows, err) == 0 ? int(rows.size()) : 0;
}

// Rebuilds the tables from the adapter usages of all nodes, one table for each protocol met, and
// returns how many there are. Old tables are cleared first, so calling it again does not double
// the entries.
int Step::buildSwitchTable() {
  StepNetwork* net = network.find();
  if (net) net->switchTables.clearList();
  UiLink<Node>* link = nullptr;
  for (Node* node = getFirstNode(link); node; node = getNextNode(link)) {
    Node::MachineList::cursor_t each = nullptr;
    while (auto* association = node->machines.associations.next(each)) {
      NodeMachineUsage* usage = association->attribute;
      if (usage == nullptr) continue;
      ContextList<ZqAdapterUsage>::cursor_t cursor = nullptr;
      for (ZqAdapterUsage* u = usage->adapterUsages.list.next(cursor); u;
           u = usage->adapterUsages.list.next(cursor)) {
        // Just usages in MODE_US with an assigned window have an entry; a negative window means
        // none was given.
        if (u->mode != ZqAdapterUsage::MODE_US || u->window < 0) continue;
        const int protocol = ZqSwitchTable::protocolFromName(u->protocol.data());
        ZqSwitchTable* table = nullptr;
        // The network part is made only once a usage needs it. net is set along with it, so the
        // count returned at the end sees the new part.
        ContextList<ZqSwitchTable>& tables = (net = &network.make())->switchTables;
        ContextList<ZqSwitchTable>::cursor_t at = nullptr;
        for (ZqSwitchTable* t = tables.list.next(at); t && !table; t = tables.list.next(at))
          if (t->protocol == protocol) table = t;
        if (table == nullptr) {
          table = new ZqSwitchTable;
          table->protocol = protocol;
          at = nullptr;
          tables.insert_last(table, at);
        }
        table->addEntry(u->window, u->lid, u->networkId);
      }
    }
  }
  return net ? net->switchTables.list.count : 0;
}

void Step::displaySwitchTable() {
  StepNetwork* net = network.find();
  dprintfx(D_SWITCH, "Step %s has %d switch tables.\n", stepId.data(),
           net ? net->switchTables.list.count : 0);
  if (net == nullptr) return;
  ContextList<ZqSwitchTable>::cursor_t at = nullptr;
  for (ZqSwitchTable* t = net->switchTables.list.next(at); t; t = net->switchTables.list.next(at)) {
    string text;
    dprintfx(D_SWITCH, "Step %s switch table %s\n", stepId.data(), t->format(text).data());
  }
}

int Step::requiresFabric() {
  ContextList<AdapterReq>::cursor_t cursor = nullptr;
  for (AdapterReq* r = nextAdapterReq(cursor); r; r = nextAdapterReq(cursor))
    if (r->subsystem == AdapterReq::SUBSYSTEM_US) return 1;
  return 0;
}

// Adds one usage per task for the named adapter, all with the same data. Returns -1 if the
// machine, the usage or the adapter is missing. As their mode is MODE_IP, buildSwitchTable passes
// these entries over.
int Step::addIPAdapter(const char* ifname, ZqMachine* machine, NodeMachineUsage* usage,
                       int tasks, int) {
  if (machine == nullptr || usage == nullptr) return -1;
  ZqAdapter* adapter = machine->get_adapter_by_ifname(ifname);
  if (adapter == nullptr) return -1;
  for (int t = 0; t < tasks; ++t) {
    auto* u = new ZqAdapterUsage;
    u->adapterName = adapter->name;
    u->device = adapter->adapter_name;
    u->protocol = "NOT SPECIFIED";
    u->mode = ZqAdapterUsage::MODE_IP;
    u->lid = adapter->logical_id;
    u->networkId = adapter->network_id;
    u->address = adapter->interface_address;
    usage->addAdapterUsage(u);
  }
  return 0;
}

// Calls fn for each adapter in use until it returns false, and returns the adapter that stopped
// it. Null therefore means that no call refused. Names for which the machine has no adapter are
// skipped.
ZqAdapter* Step::traverseAdapters(StepAdapterFunctor& fn) {
  UiLink<Node>* link = nullptr;
  for (Node* node = getFirstNode(link); node; node = getNextNode(link)) {
    Node::MachineList::cursor_t each = nullptr;
    while (auto* association = node->machines.associations.next(each)) {
      NodeMachineUsage* usage = association->attribute;
      if (usage == nullptr || association->object == nullptr) continue;
      for (int i = 0; i < usage->adapters.size(); ++i) {
        ZqAdapter* adapter = association->object->get_adapter(usage->adapters[i].data());
        if (adapter && !fn(adapter)) return adapter;
      }
    }
  }
  return nullptr;
}

// Looks without creating: null means that the step has no dispatch part or no usage for the
// machine. machineUsage below adds the missing record instead.
MachineUsage* Step::findMachineUsage(const char* machine) {
  StepDispatched* d = dispatchPart.find();
  if (d == nullptr) return nullptr;
  ContextList<MachineUsage>::cursor_t cursor = nullptr;
  for (MachineUsage* u = d->machineUsages.list.next(cursor); u; u = d->machineUsages.list.next(cursor))
    if (strcmpx(u->machineName.data(), machine) == 0) return u;
  return nullptr;
}

MachineUsage* Step::machineUsage(const char* machine) {
  if (MachineUsage* found = findMachineUsage(machine)) return found;
  auto* made = new MachineUsage;
  made->machineName = machine ? machine : "";
  ContextList<MachineUsage>::cursor_t cursor = nullptr;
  dispatchPart.make().machineUsages.insert_last(made, cursor);
  return made;
}

namespace {

// Adds b into a.
void addUsage(DispatchUsage& a, const DispatchUsage& b) {
  a.stepUserTime += b.stepUserTime;
  a.stepSystemTime += b.stepSystemTime;
  // Peak memory is not additive: peaks of 300 and 200 give 300, while times and event counts are
  // summed.
  a.stepMaxRss = a.stepMaxRss > b.stepMaxRss ? a.stepMaxRss : b.stepMaxRss;
  a.starterUserTime += b.starterUserTime;
  a.starterSystemTime += b.starterSystemTime;
  a.starterMaxRss = a.starterMaxRss > b.starterMaxRss ? a.starterMaxRss : b.starterMaxRss;
  a.eventCount += b.eventCount;
}

}  // namespace

void Step::recalcUsageTotal() {
  StepDispatched* d = dispatchPart.find();
  if (d == nullptr) return;  // no machine usage: the total is the default, nothing
  // Summed from nothing and then assigned, so repeated calls give the same total.
  DispatchUsage total;
  ContextList<MachineUsage>::cursor_t cursor = nullptr;
  for (MachineUsage* m = d->machineUsages.list.next(cursor); m; m = d->machineUsages.list.next(cursor)) {
    for (int i = 0; i < m->dispatchCount(); ++i) addUsage(total, *m->dispatch(i));
  }
  d->usageTotal.assign(total);
}

// Sums the step's processor time and puts it into a new table under the user and, if set, the
// group. With flag 1 just the last dispatch on each machine counts, otherwise all of them. Returns
// null when there is no time to charge; otherwise the table is the caller's to free.
FairShareHashtable* Step::getFairShareData(const char* label, int flag) {
  DispatchUsage used;
  StepDispatched* d = dispatchPart.find();
  if (d == nullptr) return nullptr;
  ContextList<MachineUsage>::cursor_t cursor = nullptr;
  for (MachineUsage* m = d->machineUsages.list.next(cursor); m; m = d->machineUsages.list.next(cursor)) {
    if (flag == 1) {
      if (DispatchUsage* last = m->lastDispatch()) addUsage(used, *last);
      continue;
    }
    for (int i = 0; i < m->dispatchCount(); ++i) addUsage(used, *m->dispatch(i));
  }
  // Processor time in seconds; the usage figures are microseconds.
  const double cpu = double(used.stepUserTime + used.stepSystemTime) / 1e6;
  // 90,000,000 microseconds give 90 seconds here. Zero makes no table, so callers must expect null
  // for steps that used no time.
  if (cpu <= 0) return nullptr;
  // Grallix steps are charged by partition size as well.
  const double gxu = jobType == JOB_GRALLIX ? cpu * (grallix.view().gxSize > 0 ? grallix.view().gxSize : 1) : 0;
  const int64_t now = wallSeconds();
  auto* table = new FairShareHashtable(label);
  // The table stays write-locked while its entries go in and is unlocked before it is handed over.
  table->writeLock(label);
  auto* user = new FairShareData(owner, cpu, now, FairShare::USER, -1, gxu);
  table->do_add(user, label);
  delete user;
  if (vars->group.length() > 0) {
    auto* group = new FairShareData(vars->group, cpu, now, FairShare::GROUP, -1, gxu);
    table->do_add(group, label);
    delete group;
  }
  table->releaseLock(label);
  return table;
}

// Shows each mask bit as a letter, from the owner's read bit at 0400 down to 0001. A letter means
// the bit is set in the mask, so that permission is withheld: octal 022 gives "----W--W-".
std::string Step::umaskText(unsigned mask) {
  static const char kLetters[] = "RWXRWXRWX";
  std::string text(9, '-');
  for (int p = 0; p < 9; ++p)
    if (mask & (0400u >> p)) text[p] = kLetters[p];
  return text;
}

// The reverse of umaskText: "----W--W-" gives 020 + 002 = 022 octal. A character that is not the
// letter of its place leaves the bit clear, and so does a text that ends early: "RWX" gives 0700.
// Null or empty text gives the fallback.
unsigned Step::umaskValue(const char* text, unsigned fallback) {
  static const char kLetters[] = "RWXRWXRWX";
  if (text == nullptr || *text == '\0') return fallback;
  unsigned mask = 0;
  for (int p = 0; p < 9 && text[p] != '\0'; ++p)
    if (text[p] == kLetters[p]) mask |= 0400u >> p;
  return mask;
}
