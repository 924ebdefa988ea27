#include "lib/model/Reservation.h"

#include <cinttypes>

#include "zqapi/log/Debug.h"
#include "zqapi/util/RecurringSchedule.h"
#include "zqapi/util/ReservationId.h"

namespace {

Element* stringArray(const Vector<string>& items) {
  return Element::allocate_array(KIND_String, items);
}
Element* intArray(const SimpleVector<int>& items) {
  return Element::allocate_array(KIND_Integer, items);
}

bool listed(const Vector<string>& items, const char* name) {
  for (int i = 0; i < items.size(); ++i)
    if (strcmpx(items[i].data(), name) == 0) return true;
  return false;
}

// Names come from users' requests: a separator or line end inside one would forge fields or
// entries of the history file, so each such character is written as '_'.
void appendField(string& text, const string& field) {
  for (const char* p = field.data(); *p; ++p)
    text += (*p == '!' || *p == ',' || *p == '\n' || *p == '\r') ? '_' : *p;
}

void appendList(string& text, const Vector<string>& items) {
  for (int i = 0; i < items.size(); ++i) {
    if (i) text += ",";
    appendField(text, items[i]);
  }
}

int compareIds(const Reservation* a, const Reservation* b) {
  return strcmpx(a->id.data(), b->id.data());
}

template <class T>
int order(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

}  // namespace

const char* reservation_state(int state) {
  switch (state) {
    case RESERVATION_WAITING:
      return "WAITING";
    case RESERVATION_SETUP:
      return "SETUP";
    case RESERVATION_ACTIVE:
      return "ACTIVE";
    case RESERVATION_ACTIVE_SHARED:
      return "ACTIVE_SHARED";
    case RESERVATION_CANCEL:
      return "CANCEL";
    case RESERVATION_COMPLETE:
      return "COMPLETE";
    default:
      return "UNDEFINED";
  }
}

const char* reservation_state_abbrev(int state) {
  static const char* const abbrev[] = {"W", "S", "A", "AS", "CA", "C"};
  return state >= 0 && state <= RESERVATION_COMPLETE ? abbrev[state] : "U";
}

const char* reservation_mode(int mode) {
  switch (mode) {
    case 0:
      return "NONE";
    case RESERVATION_SHARED:
      return "SHARED";
    case RESERVATION_REMOVE_ON_IDLE:
      return "REMOVE_ON_IDLE";
    case RESERVATION_FIRM:
      return "FIRM";
    case RESERVATION_SOFT:
      return "SOFT";
    default:
      return "UNKNOWN";
  }
}

const char* reservation_rc(int rc) {
  switch (rc) {
#define ZQ_RC(name) \
  case name:        \
    return #name;
    ZQ_RC(RESERVATION_OK)
    ZQ_RC(RESERVATION_LIMIT_EXCEEDED)
    ZQ_RC(RESERVATION_TOO_CLOSE)
    ZQ_RC(RESERVATION_NO_STORAGE)
    ZQ_RC(RESERVATION_REQUEST_NOT_RECEIVED)
    ZQ_RC(RESERVATION_GROUP_LIMIT_EXCEEDED)
    ZQ_RC(RESERVATION_USER_LIMIT_EXCEEDED)
    ZQ_RC(RESERVATION_HOST_NOT_FOUND)
    ZQ_RC(RESERVATION_HOST_NOT_PERMITTED)
    ZQ_RC(RESERVATION_NO_RESOURCES)
    ZQ_RC(RESERVATION_SCHEDULER_NOT_SUPPORTED)
    ZQ_RC(RESERVATION_JOBSTEP_NOT_FOUND)
    ZQ_RC(RESERVATION_JOBSTEP_NOT_IDLE)
    ZQ_RC(RESERVATION_NOT_EXIST)
    ZQ_RC(RESERVATION_REQUEST_DATA_NOT_VALID)
    ZQ_RC(RESERVATION_NO_PERMISSION)
    ZQ_RC(RESERVATION_TOO_LONG)
    ZQ_RC(RESERVATION_EXPIRE_TOO_LONG)
    ZQ_RC(RESERVATION_NO_ALTERNATE)
    ZQ_RC(RESERVATION_OCCURRENCE_OVERLAP)
#undef ZQ_RC
    default:
      return "UNKNOWN_RESERVATION_RC";
  }
}

Reservation::Reservation()
    : users(0, 5),
      groups(0, 5),
      machines(0, 5),
      boundSteps(0, 5),
      boundStepFirstOccurrence(0, 5),
      cancelledOccurrences(0, 5),
      pendingRemoval(0, 5) {}

Reservation::~Reservation() { delete schedule; }

int Reservation::setRecurrence(const char* text, int64_t first) {
  if (text == nullptr || *text == '\0') {
    delete schedule;
    schedule = nullptr;
    recurrenceFirst_ = first;
    return ZQ_CRONTAB_OK;
  }
  auto* made = new RecurringSchedule;
  int rc = made->setRecurrence(text, first);
  if (rc != ZQ_CRONTAB_OK) {
    delete made;
    return rc;
  }
  delete schedule;
  schedule = made;
  recurrenceFirst_ = first;
  return rc;
}

int Reservation::encode(ZqStream& s) {
  static const ZQ_Specification fields[] = {
      SPEC_ReservationId,
      SPEC_ReservationOwner,
      SPEC_ReservationGroup,
      SPEC_ReservationScheddHost,
      SPEC_ReservationSubmitHost,
      SPEC_ReservationStartTime,
      SPEC_ReservationDuration,
      SPEC_ReservationMode,
      SPEC_ReservationState,
      SPEC_ReservationCreationTime,
      SPEC_ReservationModifiedBy,
      SPEC_ReservationModificationTime,
      SPEC_ReservationUsers,
      SPEC_ReservationGroups,
      SPEC_ReservationMachines,
      SPEC_ReservationBoundSteps,
      SPEC_ReservationBoundStepFirstOccurrence,
      SPEC_ReservationExpiration,
      SPEC_ReservationCancelledOccurrences,
      SPEC_ReservationPendingRemoval,
      SPEC_ReservationActualEndTime,
      SPEC_ReservationUpdateCount,
  };
  for (ZQ_Specification spec : fields)
    if (!route_variable(s, spec)) return 0;
  // The first time goes before the text, so that the receiver numbers the occurrences alike.
  if (schedule)
    return route_variable(s, SPEC_ReservationRecurrenceFirst) &&
           route_variable(s, SPEC_ReservationRecurrence);
  return 1;
}

Element* Reservation::fetch(ZQ_Specification spec) {
  switch (spec) {
    case SPEC_ReservationId:
      return Element::allocate_string(id);
    case SPEC_ReservationStartTime:
      return Element::allocate_int64(startTime);
    case SPEC_ReservationDurationMinutes:
      return Element::allocate_int(static_cast<int>(duration / 60));
    case SPEC_ReservationMachines:
      return stringArray(machines);
    case SPEC_ReservationBoundSteps:
      return stringArray(boundSteps);
    case SPEC_ReservationShared:
      return Element::allocate_int(isShared() ? 1 : 0);
    case SPEC_ReservationRemoveOnIdle:
      return Element::allocate_int(removeOnIdle() ? 1 : 0);
    case SPEC_ReservationState:
      return Element::allocate_int(state);
    case SPEC_ReservationOwner:
      return Element::allocate_string(owner);
    case SPEC_ReservationGroup:
      return Element::allocate_string(group);
    case SPEC_ReservationCreationTime:
      return Element::allocate_int64(creationTime);
    case SPEC_ReservationModifiedBy:
      return Element::allocate_string(modifiedBy);
    case SPEC_ReservationModificationTime:
      return Element::allocate_int64(modificationTime);
    case SPEC_ReservationUsers:
      return stringArray(users);
    case SPEC_ReservationGroups:
      return stringArray(groups);
    case SPEC_ReservationExpiration:
      return Element::allocate_int64(expiration);
    case SPEC_ReservationCancelledOccurrences:
      return intArray(cancelledOccurrences);
    case SPEC_ReservationCancelledCount:
      return Element::allocate_int(cancelledOccurrences.size());
    case SPEC_ReservationRecurrence:
      return Element::allocate_string(schedule ? schedule->to_crontab_text() : string());
    case SPEC_ReservationBindingMethod:
      return Element::allocate_int(mode & (RESERVATION_FIRM | RESERVATION_SOFT));
    case SPEC_ReservationBoundStepFirstOccurrence:
      return intArray(boundStepFirstOccurrence);
    case SPEC_ReservationMode:
      return Element::allocate_int(mode);
    case SPEC_ReservationDuration:
      return Element::allocate_int64(duration);
    case SPEC_ReservationScheddHost:
      return Element::allocate_string(scheddHost);
    case SPEC_ReservationSubmitHost:
      return Element::allocate_string(submitHost);
    case SPEC_ReservationPendingRemoval:
      return intArray(pendingRemoval);
    case SPEC_ReservationActualEndTime:
      return Element::allocate_int64(actualEndTime);
    case SPEC_ReservationUpdateCount:
      return Element::allocate_int(updateCount);
    case SPEC_ReservationRecurrenceFirst:
      return Element::allocate_int64(recurrenceFirst_);
    default:
      return Context::fetch(spec);
  }
}

int Reservation::do_insert(ZQ_Specification spec, Element* v) {
  if (v == nullptr) return Context::do_insert(spec, v);
  long wide = 0;
  auto toTime = [&](int64_t& out) {
    if (!v->to_int64(wide)) return 0;
    out = wide;
    return 1;
  };
  switch (spec) {
    case SPEC_ReservationId:
      v->to_string(id);
      return 1;
    case SPEC_ReservationOwner:
      v->to_string(owner);
      return 1;
    case SPEC_ReservationGroup:
      v->to_string(group);
      return 1;
    case SPEC_ReservationScheddHost:
      v->to_string(scheddHost);
      return 1;
    case SPEC_ReservationSubmitHost:
      v->to_string(submitHost);
      return 1;
    case SPEC_ReservationModifiedBy:
      v->to_string(modifiedBy);
      return 1;
    case SPEC_ReservationStartTime:
      return toTime(startTime);
    case SPEC_ReservationDuration:
      return toTime(duration);
    case SPEC_ReservationCreationTime:
      return toTime(creationTime);
    case SPEC_ReservationModificationTime:
      return toTime(modificationTime);
    case SPEC_ReservationExpiration:
      return toTime(expiration);
    case SPEC_ReservationActualEndTime:
      return toTime(actualEndTime);
    case SPEC_ReservationRecurrenceFirst:
      return toTime(recurrenceFirst_);
    case SPEC_ReservationMode:
      return v->to_int(mode);
    case SPEC_ReservationState:
      return v->to_int(state);
    case SPEC_ReservationUpdateCount:
      return v->to_int(updateCount);
    case SPEC_ReservationUsers:
      return v->to_vector(users);
    case SPEC_ReservationGroups:
      return v->to_vector(groups);
    case SPEC_ReservationMachines:
      return v->to_vector(machines);
    case SPEC_ReservationBoundSteps:
      return v->to_vector(boundSteps);
    case SPEC_ReservationBoundStepFirstOccurrence:
      return v->to_vector(boundStepFirstOccurrence);
    case SPEC_ReservationCancelledOccurrences:
      return v->to_vector(cancelledOccurrences);
    case SPEC_ReservationPendingRemoval:
      return v->to_vector(pendingRemoval);
    case SPEC_ReservationRecurrence: {
      string text;
      v->to_string(text);
      // A recurrence a peer sends must be one this library can compute.
      return setRecurrence(text.data(), recurrenceFirst_) == ZQ_CRONTAB_OK;
    }
    default:
      return Context::do_insert(spec, v);
  }
}

const ContextFieldName* Reservation::fieldNames() const {
  static const ContextFieldName names[] = {
      {"Id", SPEC_ReservationId},
      {"Owner", SPEC_ReservationOwner},
      {"Group", SPEC_ReservationGroup},
      {"ScheddHost", SPEC_ReservationScheddHost},
      {"SubmitHost", SPEC_ReservationSubmitHost},
      {"StartTime", SPEC_ReservationStartTime},
      {"Duration", SPEC_ReservationDuration},
      {"Mode", SPEC_ReservationMode},
      {"State", SPEC_ReservationState},
      {"Users", SPEC_ReservationUsers},
      {"Groups", SPEC_ReservationGroups},
      {"Machines", SPEC_ReservationMachines},
      {"BoundSteps", SPEC_ReservationBoundSteps},
      {"Expiration", SPEC_ReservationExpiration},
      {"Recurrence", SPEC_ReservationRecurrence},
      {nullptr, SPEC_None},
  };
  return names;
}

int Reservation::get_ref(const char* label) {
  string name = id;
  refLock.p();
  int count = ++refCount;
  refLock.v();
  if (dprintf_flag_is_set(D_REFCOUNT))
    dprintfx(D_REFCOUNT, "+REF(RES): %s: count incremented to %d, label %s.\n", name.data(), count,
             label ? label : "NULL");
  return count;
}

int Reservation::rel_ref(const char* label) {
  string name = id;
  refLock.p();
  int count = --refCount;
  refLock.v();
  if (count < 0) abort();
  if (count == 0) delete this;
  if (dprintf_flag_is_set(D_REFCOUNT))
    dprintfx(D_REFCOUNT, "-REF(RES): %s: count decremented to %d, label %s.\n", name.data(), count,
             label ? label : "NULL");
  return count;
}

int Reservation::locate_bound_step(const char* stepId) const {
  for (int i = 0; i < boundSteps.size(); ++i)
    if (strcmpx(boundSteps[i].data(), stepId) == 0) return i;
  return -1;
}

int Reservation::insert_bound_step(const char* stepId, int firstOccurrence) {
  if (stepId == nullptr || locate_bound_step(stepId) >= 0) return 0;
  // Keep the two lists parallel even after a peer sent them of different lengths.
  boundStepFirstOccurrence.resize(boundSteps.size());
  boundSteps.insert(string(stepId));
  boundStepFirstOccurrence.insert(firstOccurrence);
  return 1;
}

int Reservation::canUse(const char* user, const char* userGroup) const {
  if (user && (strcmpx(owner.data(), user) == 0 || listed(users, user))) return 1;
  return userGroup && listed(groups, userGroup) ? 1 : 0;
}

string& Reservation::getHistory(string& text, int occurrence) const {
  int64_t start = startTime;
  string rid = id;
  if (occurrence >= 0) {
    rid += ".";
    rid += static_cast<long long>(occurrence);
    if (schedule) start = schedule->timeAtIndex(occurrence);
  }
  char numbers[160];
  snprintf(numbers, sizeof numbers, "!%" PRId64 "!%" PRId64 "!%" PRId64 "!%" PRId64 "!%d!",
           creationTime, start, duration, actualEndTime, mode);
  appendField(text, rid);
  text += "!";
  appendField(text, owner);
  text += "!";
  appendField(text, group);
  text += "!";
  appendField(text, scheddHost);
  text += numbers;
  text += reservation_state(state);
  text += "!";
  appendList(text, users);
  text += "!";
  appendList(text, groups);
  text += "!";
  appendList(text, machines);
  text += "!";
  appendList(text, boundSteps);
  text += "\n";
  return text;
}

int reservation_compare(void* stored, void* key) {
  return compareIds(static_cast<Reservation*>(stored), static_cast<Reservation*>(key));
}

int reservation_id_compare(void* stored, void* key) {
  const string whole = cut_occurrence_id(*static_cast<string*>(key));
  return strcmpx(static_cast<Reservation*>(stored)->id.data(), whole.data());
}

int reservation_start_time_compare(void* stored, void* key) {
  auto* a = static_cast<Reservation*>(stored);
  auto* b = static_cast<Reservation*>(key);
  if (int c = order(a->startTime, b->startTime)) return c;
  if (int c = order(a->endTime(), b->endTime())) return c;
  return compareIds(a, b);
}

int reservation_end_time_compare(void* stored, void* key) {
  auto* a = static_cast<Reservation*>(stored);
  auto* b = static_cast<Reservation*>(key);
  if (int c = order(a->endTime(), b->endTime())) return c;
  if (int c = order(a->startTime, b->startTime)) return c;
  return compareIds(a, b);
}
