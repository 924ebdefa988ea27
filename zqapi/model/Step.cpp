#include "lib/model/Step.h"

#include "lib/model/Job.h"
#include "lib/thread/Clock.h"
#include "zqapi/log/Debug.h"

namespace {

const char* const kStateNames[] = {
    "Idle",      "Pending",     "Starting",         "Running",    "Complete Pending",
    "Reject Pending", "Remove Pending", "Vacate Pending", "Completed", "Rejected",
    "Removed",   "Vacated",     "Canceled",         "Not Run",    "Terminated",
    "Idle",      "Submission Error", "Hold",        "Deferred",   "Not Queued",
    "Preempted", "Preempt Pending", "Resume Pending"};

const char* labelText(const char* label) { return label ? label : "NULL"; }

int64_t wallSeconds() { return Clock::current()->wall_ms() / 1000; }

}  // namespace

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
    {SPEC_StepDispatchData, "DispatchData", &Step::dispatchData},
    {SPEC_StepReservationId, "ReservationId", &Step::reservationId},
    {SPEC_StepReservationBinding, "ReservationBinding", &Step::reservationBinding},
    {SPEC_StepRecurring, "Recurring", &Step::recurring},
    {SPEC_StepDependency, "Dependency", &Step::dependency},
    {SPEC_StepOwner, "Owner", &Step::owner},
    {SPEC_StepPreemptOrigin, "PreemptOrigin", &Step::preemptOrigin},
    {SPEC_StepPreemptTime, "PreemptTime", &Step::preemptTime, true},
    {SPEC_StepUserHoldTime, "UserHoldTime", &Step::userHoldTime, true},
    {SPEC_None, nullptr, &Step::state},
};
ZQ_RECORD_FIELDS_BODY(Step)

Step::Step() : vars(new StepVars), stepLock(1, 0, 0), messagesLock(1, 0, 0) {
  vars->get_ref("Step::Step()");
}

Step::~Step() { vars->rel_ref("virtual Step::~Step()"); }

// The id is copied before the count changes, so that the trace of the release that deleted
// the step can still name it.
int Step::get_ref(const char* label) {
  const bool trace = dprintf_flag_is_set(D_REFCOUNT);
  string name = trace ? stepId : string();
  refLock.p();
  int count = ++refCount;
  refLock.v();
  if (trace)
    dprintfx(D_REFCOUNT, "+REF(STEP): %s: count incremented to %d, label %s.\n", name.data(), count,
             labelText(label));
  return count;
}

int Step::rel_ref(const char* label) {
  const bool trace = dprintf_flag_is_set(D_REFCOUNT);
  string name = trace ? stepId : string();
  refLock.p();
  int count = --refCount;
  refLock.v();
  if (count < 0) abort();
  if (count == 0) delete this;
  if (trace)
    dprintfx(D_REFCOUNT, "-REF(STEP): %s: count decremented to %d, label %s.\n", name.data(), count,
             labelText(label));
  return count;
}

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

int Step::matches(Element* k) {
  string text;
  return k && k->type() == KIND_String && strcmpx(k->to_string(text).data(), stepId.data()) == 0;
}

const char* Step::stateName(int state) {
  if (state < IDLE || state > RESUME_PENDING) return "UNKNOWN";
  return kStateNames[state];
}

const char* Step::stateName() const {
  if (state != HOLD) return stateName(state);
  if ((flags & USER_HOLD) && (flags & SYSTEM_HOLD)) return "User & System Hold";
  if (flags & SYSTEM_HOLD) return "System Hold";
  if (flags & USER_HOLD) return "User Hold";
  return stateName(state);
}

void Step::changeState(int newState, int64_t now) {
  if (state == newState) return;
  dprintfx(D_ALWAYS, "ZQ: Step %s: state change %s(old)->%s(cur)->%s(new)\n", stepId.data(),
           stateName(previousState), stateName(state), stateName(newState));
  previousState = state;
  state = newState;
  stateChangeTime = now;
  lastStateSet = newState;
}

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

void Step::restoreStepToIdle(bool clearDispatch) {
  changeState(IDLE, wallSeconds());
  removeDispatchData();
  if (clearDispatch) dispatchCounter = 0;
}

void Step::removeDispatchData() {
  dispatchData = "";
  dispatchTime = 0;
}

void Step::setMessages(const char* text) {
  messagesLock.p();
  messages = text ? text : "";
  messagesLock.v();
}

void Step::addMessage(const char* text) {
  messagesLock.p();
  messages = messages + (text ? text : "");
  messagesLock.v();
}

void Step::clearMessages() { setMessages(""); }

string Step::getMessages() {
  messagesLock.p();
  string copy = messages;
  messagesLock.v();
  return copy;
}

int Step::execSize() {
  int size = 0;
  UiLink<Node>* link = nullptr;
  for (Node* node = getFirstNode(link); node; node = getNextNode(link))
    size += node->minInstances * node->initiatorCount(0);
  return size;
}

string& Step::to_string(string& out) {
  out = stepId + " " + stateName();
  return out;
}

Element* Step::fetchMore(ZQ_Specification spec) {
  if (spec == SPEC_StepMessages) return Element::allocate_string(getMessages());
  return ModelRecord::fetchMore(spec);
}

int Step::insertMore(ZQ_Specification spec, Element* value) {
  if (spec != SPEC_StepMessages) return ModelRecord::insertMore(spec, value);
  if (value == nullptr || value->type() != KIND_String) return 0;
  string text;
  setMessages(value->to_string(text).data());
  return 1;
}

int Step::encode(ZqStream& stream) {
  return record_fields::encode(*this, fields, stream) &&
         route_variable(stream, SPEC_StepMessages) &&
         routeChild(stream, SPEC_StepVariables, vars) &&
         routeChild(stream, SPEC_StepNodes, &nodes) &&
         routeChild(stream, SPEC_StepMachines, &machines);
}

int Step::decode(ZQ_Specification spec, ZqStream& stream) {
  if (spec == SPEC_StepVariables) return decodeInPlace(stream, *vars);
  if (spec == SPEC_StepNodes) return decodeInPlace(stream, nodes);
  if (spec == SPEC_StepMachines) return decodeInPlace(stream, machines);
  return Context::decode(spec, stream);
}

int Step::routeFastPath(ZqStream& stream) {
  if (!record_fields::fastPath(*this, fields, stream)) return 0;
  string text = getMessages();
  if (!stream.route(text)) return 0;
  if (stream.isDecoding()) setMessages(text.data());
  return vars->routeFastPath(stream) && nodes.routeFastPath(stream) &&
         machines.routeFastPath(stream);
}

void Step::generateMachineList() {
  UiLink<Node>* link = nullptr;
  for (Node* node = getFirstNode(link); node; node = getNextNode(link)) {
    Node::MachineList::cursor_t each = nullptr;
    while (auto* used = node->machines.associations.next(each)) {
      MachineList::cursor_t found = nullptr;
      if (machines.find(*used->object, found)) continue;
      machines.associations.insert_last(new MachineList::AttributedAssociation(used->object));
      machines.associations.last->elem->attribute->machineName = used->object->name();
    }
  }
}

void Step::refreshMachineList() {
  MachineList::cursor_t cursor = nullptr;
  while (MachineList::AttributedAssociation* held = machines.associations.next(cursor)) {
    bool used = false;
    UiLink<Node>* link = nullptr;
    for (Node* node = getFirstNode(link); node && !used; node = getNextNode(link))
      used = node->machineUsage(held->object) != nullptr;
    if (used) continue;
    machines.associations.delete_next(cursor);
    delete held;
  }
  generateMachineList();
}
