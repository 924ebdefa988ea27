/*
 * Keeps the running status of a step: its state code, times, vacate count, messages and a counted
 * reference to the usage of a dispatch. The plain members sit in two tables, and the usage travels
 * between them, so the order on the stream is first table, usage, later table. Both the tagged and
 * the fast form keep that order, and reader and writer must agree on it.
 */
#include "lib/model/Status.h"

#include "lib/thread/Clock.h"

#include <cstring>

const RecordField<Status> Status::fields[] = {
    {SPEC_StatusState, "State", &Status::state_code},
    {SPEC_StatusExitStatus, "ExitStatus", &Status::exitStatus},
    {SPEC_StatusVacateEvents, "VacateEvents", &Status::vacateEvents},
    {SPEC_StatusTime, "StateTime", &Status::stateTime, true},
    {SPEC_StatusMachine, "Machine", &Status::machineName},
    {SPEC_StatusMessage, "Message", &Status::message},
    {SPEC_None, nullptr, &Status::state_code},
};
ZQ_RECORD_FIELDS_BODY(Status)

const RecordField<Status> Status::laterFields[] = {
    {SPEC_StatusSavedState, "SavedState", &Status::savedState},
    {SPEC_StatusStartTime, "StartTime", &Status::startTime},
    {SPEC_StatusSmtState, "SmtState", &Status::smtState},
    {SPEC_StatusPendingUpdate, "PendingUpdate", &Status::pendingUpdate},
    {SPEC_None, nullptr, &Status::state_code},
};

// The later table is searched here because the first one is handled by the generated body; what
// neither knows goes to the base record.
Element* Status::fetchMore(ZQ_Specification spec) {
  if (auto f = record_fields::find(laterFields, spec)) return record_fields::fetch(*this, *f);
  return ModelRecord::fetchMore(spec);
}

int Status::insertMore(ZQ_Specification spec, Element* value) {
  if (auto f = record_fields::find(laterFields, spec)) return record_fields::insert(*this, *f, value);
  return ModelRecord::insertMore(spec, value);
}

Status::~Status() {
  if (usage) usage->rel_ref("virtual Status::~Status()");
}

void Status::dispatchUsage(DispatchUsage* dispatch) {
  static const char* const label = "void Status::dispatchUsage(DispatchUsage*)";
  // Take the new reference before dropping the old, so that passing the usage already held does
  // not delete it.
  if (dispatch) dispatch->get_ref(label);
  if (usage) usage->rel_ref(label);
  usage = dispatch;
}

void Status::addVacateEvent(int64_t now) {
  ++vacateEvents;
  stateTime = now;
}

void Status::addVacateEvent() { addVacateEvent(Clock::current()->wall_s()); }

int Status::encode(ZqStream& stream) {
  if (!record_fields::encode(*this, fields, stream)) return 0;
  // Without a usage nothing is sent, not even a marker; the reader recognizes one by its
  // specification.
  if (usage != nullptr && !routeChild(stream, SPEC_StatusDispatchUsage, usage)) return 0;
  return record_fields::encode(*this, laterFields, stream);
}

int Status::decode(ZQ_Specification spec, ZqStream& stream) {
  if (spec == SPEC_StatusDispatchUsage)
    return decodeChild(stream, usage, "virtual int Status::decode(ZQ_Specification, ZqStream&)");
  return Context::decode(spec, stream);
}

int Status::routeFastPath(ZqStream& stream) {
  if (!record_fields::fastPath(*this, fields, stream)) return 0;
  // The fast form has no specifications, so a word says whether a usage follows. When decoding,
  // the stream overwrites this value.
  int present = usage != nullptr;
  if (!stream.route(present)) return 0;
  if (present) {
    if (stream.isDecoding() && usage == nullptr) {
      usage = new DispatchUsage;
      usage->get_ref("virtual int Status::routeFastPath(ZqStream&)");
    }
    if (!usage->routeFastPath(stream)) return 0;
  }
  return record_fields::fastPath(*this, laterFields, stream);
}

const char* Status::stateName(int code) {
  switch (code) {
    case NONE: return "None";
    case PENDING: return "Pending";
    case READY: return "Ready";
    case SOME_RUNNING: return "Some Running";
    case RUNNING: return "Running";
    case REMOVE_QUEUED: return "Remove Queued";
    case VACATE_QUEUED: return "Vacate Queued";
    case COMPLETED: return "Completed";
    case REJECTED: return "Rejected";
    case REMOVED: return "Removed";
    case MACHINE_FAILED: return "Machine Failed";
    case VACATED: return "Vacated";
    case ENDED_EXECUTE_SIDE: return "Ended";
    case SKIPPED: return "Skipped";
    case PREEMPTED: return "Preempted";
    default: return "UNKNOWN";
  }
}

// PREEMPTED is not an end: a preempted job still answers 0, as do the queued states for remove and
// vacate.
int Status::isTerminated() const {
  switch (state_code) {
    case COMPLETED:
    case REJECTED:
    case REMOVED:
    case MACHINE_FAILED:
    case VACATED:
    case ENDED_EXECUTE_SIDE:
    case SKIPPED: return 1;
    default: return 0;
  }
}

void Status::setMessage(const char* text, int level) {
  // Line ends at the tail are cut and one is put between messages: "a" followed by "b\n\n" gives
  // "a\nb". Text that is null or all line ends adds nothing, but its level still counts.
  size_t n = text ? strlen(text) : 0;
  while (n > 0 && text[n - 1] == '\n') --n;
  if (n > 0) {
    if (message.length() > 0) message += "\n";
    message += string(text, n);
  }
  // The level can rise but not fall, so it shows the highest one reported so far.
  if (level > messageLevel) messageLevel = level;
}
