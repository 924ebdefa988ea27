#include "lib/model/Reservation.h"

#include <grp.h>
#include <pwd.h>

#include <cinttypes>
#include <ctime>
#include <mutex>
#include <vector>

#include "lib/thread/Clock.h"
#include "zqapi/log/Debug.h"
#include "zqapi/util/Mailer.h"
#include "zqapi/util/RecurringSchedule.h"
#include "zqapi/util/ReservationId.h"
#include "zqapi/model/TracedRef.h"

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

bool listedNoCase(const Vector<string>& items, const char* name) {
  for (int i = 0; i < items.size(); ++i)
    if (stricmp(items[i].data(), name) == 0) return true;
  return false;
}

// A list filter of selectReservation: empty passes; "all" passes any use at all; otherwise
// one of the used names must be listed.
bool passes(const Vector<string>& wanted, const Vector<string>& used) {
  if (wanted.size() == 0) return true;
  if (wanted.size() == 1 && stricmp(wanted[0].data(), "all") == 0) return used.size() > 0;
  for (int i = 0; i < used.size(); ++i)
    if (listedNoCase(wanted, used[i].data())) return true;
  return false;
}

// Applies a replace, add or remove change to a name list; the kind is already checked.
void changeList(Vector<string>& list, int change, const Vector<string>& names) {
  if (change == 0) list.clear();
  if (change == 0 || change == 1) {
    for (int i = 0; i < names.size(); ++i)
      if (!listed(list, names[i].data())) list.insert(names[i]);
    return;
  }
  Vector<string> kept(0, 5);
  for (int i = 0; i < list.size(); ++i)
    if (!listed(names, list[i].data())) kept.insert(list[i]);
  list = kept;
}

// The user database's groups of a user: its primary group and every group that lists it.
Vector<string> databaseGroups(const char* user) {
  Vector<string> out(0, 5);
  if (user == nullptr || *user == '\0') return out;
  passwd entry;
  passwd* found = nullptr;
  std::vector<char> buffer(4096);
  if (getpwnam_r(user, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
    return out;
  int count = 64;
  std::vector<gid_t> gids(count);
  if (getgrouplist(user, entry.pw_gid, gids.data(), &count) < 0) {
    if (count <= 0 || count > 65536) return out;
    gids.resize(count);
    if (getgrouplist(user, entry.pw_gid, gids.data(), &count) < 0) return out;
  }
  std::vector<char> groupBuffer(4096);
  for (int i = 0; i < count; ++i) {
    group grp;
    group* g = nullptr;
    if (getgrgid_r(gids[i], &grp, groupBuffer.data(), groupBuffer.size(), &g) == 0 && g)
      out.insert(string(g->gr_name));
  }
  return out;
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
    ZQ_RC(RESERVATION_CANT_CONNECT)
    ZQ_RC(RESERVATION_REQUEST_NOT_RECEIVED)
    ZQ_RC(RESERVATION_GROUP_LIMIT_EXCEEDED)
    ZQ_RC(RESERVATION_USER_LIMIT_EXCEEDED)
    ZQ_RC(RESERVATION_CM_NO_ANSWER)
    ZQ_RC(RESERVATION_NO_RID)
    ZQ_RC(RESERVATION_BAD_REQUEST)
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
    ZQ_RC(RESERVATION_WRONG_STATE)
    ZQ_RC(RESERVATION_JOBSTEP_COSCHEDULED)
    ZQ_RC(RESERVATION_EXPIRE_TOO_LONG)
    ZQ_RC(RESERVATION_NO_ALTERNATE)
    ZQ_RC(RESERVATION_OCCURRENCE_OVERLAP)
    ZQ_RC(RESERVATION_RECURRING_SOFT_BIND)
    ZQ_RC(RESERVATION_JOBSTEP_NOT_ALLOWED)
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
      pendingRemoval(0, 5),
      alternateTimes(0, 5),
      alternateHostCounts(0, 5),
      alternateMachines(0, 5) {}

Reservation::~Reservation() {
  delete schedule;
  if (firstOccurrence_) firstOccurrence_->rel_ref("virtual Reservation::~Reservation()");
}

Vector<string> (*Reservation::groupsOfUser)(const char* user) = databaseGroups;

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

const RecordField<Reservation> Reservation::fields[] = {
    {SPEC_ReservationId, "Id", &Reservation::id},
    {SPEC_ReservationOwner, "Owner", &Reservation::owner},
    {SPEC_ReservationGroup, "Group", &Reservation::group},
    {SPEC_ReservationScheddHost, "ScheddHost", &Reservation::scheddHost},
    {SPEC_ReservationSubmitHost, "SubmitHost", &Reservation::submitHost},
    {SPEC_ReservationStartTime, "StartTime", &Reservation::startTime},
    {SPEC_ReservationDuration, "Duration", &Reservation::duration},
    {SPEC_ReservationMode, "Mode", &Reservation::mode},
    {SPEC_ReservationState, "State", &Reservation::state},
    {SPEC_ReservationCreationTime, "CreationTime", &Reservation::creationTime},
    {SPEC_ReservationModifiedBy, "ModifiedBy", &Reservation::modifiedBy},
    {SPEC_ReservationModificationTime, "ModificationTime", &Reservation::modificationTime},
    {SPEC_ReservationExpiration, "Expiration", &Reservation::expiration},
    {SPEC_ReservationActualEndTime, "ActualEndTime", &Reservation::actualEndTime},
    {SPEC_ReservationUpdateCount, "UpdateCount", &Reservation::updateCount},
    {SPEC_ReservationNumber, "Number", &Reservation::number},
    {SPEC_ReservationOccurrenceId, "OccurrenceId", &Reservation::occurrenceId},
    {SPEC_ReservationIsOccurrence, "IsOccurrence", &Reservation::isOccurrence},
    {SPEC_ReservationActualStartTime, "ActualStartTime", &Reservation::actualStartTime},
    {SPEC_ReservationType, "ReservationType", &Reservation::reservationType},
    {SPEC_None, nullptr, &Reservation::id},
};

int Reservation::encode(ZqStream& s) {
  static const ZQ_Specification lists[] = {
      SPEC_ReservationUsers,
      SPEC_ReservationGroups,
      SPEC_ReservationMachines,
      SPEC_ReservationBoundSteps,
      SPEC_ReservationBoundStepFirstOccurrence,
      SPEC_ReservationCancelledOccurrences,
      SPEC_ReservationPendingRemoval,
      SPEC_ReservationBasePartitions,
  };
  if (!record_fields::encode(*this, fields, s)) return 0;
  for (ZQ_Specification spec : lists)
    if (!route_variable(s, spec)) return 0;
  // Alternates only when there are any: a peer that does not know them has nothing to skip.
  if (alternateCount() > 0)
    for (ZQ_Specification spec :
         {SPEC_ReservationAlternateTimes, SPEC_ReservationAlternateHostCounts, SPEC_ReservationAlternateHosts})
      if (!route_variable(s, spec)) return 0;
  if (firstOccurrence_) {
    int number = SPEC_ReservationFirstOccurrence;
    if (!s.route(number) || !firstOccurrence_->route(s)) return 0;
  }
  // The first time goes before the text, so that the receiver numbers the occurrences alike.
  if (schedule)
    return route_variable(s, SPEC_ReservationRecurrenceFirst) &&
           route_variable(s, SPEC_ReservationRecurrence);
  return 1;
}

Element* Reservation::fetch(ZQ_Specification spec) {
  if (auto f = record_fields::find(fields, spec)) return record_fields::fetch(*this, *f);
  switch (spec) {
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
    case SPEC_ReservationUsers:
      return stringArray(users);
    case SPEC_ReservationGroups:
      return stringArray(groups);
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
    case SPEC_ReservationPendingRemoval:
      return intArray(pendingRemoval);
    case SPEC_ReservationRecurrenceFirst:
      return Element::allocate_int64(recurrenceFirst_);
    case SPEC_ReservationBasePartitions:
      return stringArray(basePartitions);
    case SPEC_ReservationAlternateTimes:
      return Element::allocate_array(KIND_Int64, alternateTimes);
    case SPEC_ReservationAlternateHostCounts:
      return intArray(alternateHostCounts);
    case SPEC_ReservationAlternateHosts:
      return stringArray(alternateMachines);
    default:
      return Context::fetch(spec);
  }
}

int Reservation::do_insert(ZQ_Specification spec, Element* v) {
  if (v == nullptr) return Context::do_insert(spec, v);
  if (auto f = record_fields::find(fields, spec)) return record_fields::insert(*this, *f, v);
  switch (spec) {
    case SPEC_ReservationRecurrenceFirst: {
      long wide = 0;
      if (!v->to_int64(wide)) return 0;
      recurrenceFirst_ = wide;
      return 1;
    }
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
    case SPEC_ReservationBasePartitions:
      return v->to_vector(basePartitions);
    case SPEC_ReservationAlternateTimes:
      return v->to_vector(alternateTimes);
    case SPEC_ReservationAlternateHostCounts:
      return v->to_vector(alternateHostCounts);
    case SPEC_ReservationAlternateHosts:
      return v->to_vector(alternateMachines);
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

int Reservation::decode(ZQ_Specification spec, ZqStream& stream) {
  if (spec != SPEC_ReservationFirstOccurrence) return Context::decode(spec, stream);
  static const char* const label = "virtual int Reservation::decode(ZQ_Specification, ZqStream&)";
  Element* element = nullptr;
  if (!Element::route_decode(stream, element)) return 0;
  auto* occurrence = dynamic_cast<Reservation*>(element);
  if (occurrence == nullptr || occurrence == this) {
    report_wrong_kind(element, label);
    Element::free_elem(element);
    return 0;
  }
  occurrence->get_ref(label);
  if (firstOccurrence_) firstOccurrence_->rel_ref(label);
  firstOccurrence_ = occurrence;
  return 1;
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
      {"Number", SPEC_ReservationNumber},
      {"OccurrenceId", SPEC_ReservationOccurrenceId},
      {"BasePartitions", SPEC_ReservationBasePartitions},
      {"AlternateTimes", SPEC_ReservationAlternateTimes},
      {"AlternateHostCounts", SPEC_ReservationAlternateHostCounts},
      {"AlternateHosts", SPEC_ReservationAlternateHosts},
      {nullptr, SPEC_None},
  };
  return names;
}

int Reservation::get_ref(const char* label) {
  return traced_ref(refCount, 1, "RES", [&] { return id; }, label);
}

int Reservation::rel_ref(const char* label) {
  const int count = traced_ref(refCount, -1, "RES", [&] { return id; }, label);
  if (count == 0) delete this;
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

int Reservation::canUse(const char* user) const {
  if (user == nullptr) return 0;
  if (strcmpx(owner.data(), user) == 0 || listed(users, user)) return 1;
  if (groups.size() == 0) return 0;
  const Vector<string> mine = groupsOfUser(user);
  for (int i = 0; i < mine.size(); ++i)
    if (listed(groups, mine[i].data())) return 1;
  return 0;
}

int Reservation::selectReservation(const Vector<string>& userList,
                                   const Vector<string>& groupList,
                                   const Vector<string>& hosts,
                                   const Vector<string>& bps) const {
  if (userList.size() > 0 && !listed(userList, owner.data())) return 0;
  if (groupList.size() > 0 && !listed(groupList, group.data())) return 0;
  return passes(hosts, machines) && passes(bps, basePartitions) ? 1 : 0;
}

void Reservation::writeLock(const char* fn) { lockFor(fn, true); }

void Reservation::readLock(const char* fn) { lockFor(fn, false); }

void Reservation::lockFor(const char* fn, bool write) {
  const char* how = write ? "write" : "read";
  dprintfx(D_LOCKING, "RES: %s: Attempting to lock Reservation %s for %s, value = %d\n", fn,
           id.data(), how, recordLock.internal()->value());
  if (write)
    recordLock.p();
  else
    recordLock.pr();
  dprintfx(D_LOCKING, "RES: %s: Got Reservation %s lock, value = %d\n", fn, how,
           recordLock.internal()->value());
}

void Reservation::unlock(const char* fn) {
  dprintfx(D_LOCKING, "RES: %s: Releasing lock on Reservation %s , value = %d\n", fn, id.data(),
           recordLock.internal()->value());
  recordLock.v();
}

void Reservation::setReservationAttributes(const string& host, int rid, const string& submit,
                                           const string& who, const string& grp, int64_t start,
                                           int64_t length, int modeBits,
                                           const Vector<string>& userList,
                                           const Vector<string>& groupList, int newState,
                                           int64_t expiry, const RecurringSchedule* recurrence,
                                           int type) {
  static const char* const fn =
      "void Reservation::setReservationAttributes(const string&, int, const string&, const "
      "string&, const string&, int64_t, int64_t, int, const Vector<string>&, const "
      "Vector<string>&, int, int64_t, const RecurringSchedule*, int)";
  const int64_t now = Clock::current()->wall_s();
  writeLock(fn);
  scheddHost = host;
  number = rid;
  id = host + "." + string(static_cast<long long>(rid)) + ".r";
  submitHost = submit;
  owner = who;
  group = grp;
  startTime = start;
  duration = length;
  mode = modeBits;
  users = userList;
  groups = groupList;
  state = newState;
  expiration = expiry;
  reservationType = type;
  creationTime = now;
  modificationTime = now;
  delete schedule;
  schedule = nullptr;
  if (recurrence && recurrence->hasRecurrence()) {
    schedule = new RecurringSchedule(*recurrence);
    recurrenceFirst_ = schedule->firstStartTime();
  }
  unlock(fn);
}

void Reservation::setReservationStartTime(int64_t t, int renumber) {
  static const char* const fn = "void Reservation::setReservationStartTime(time_t, int)";
  writeLock(fn);
  startTime = t;
  if (renumber && schedule) {
    schedule->restartAt(t, occurrenceId > 0 ? occurrenceId : 0);
    recurrenceFirst_ = schedule->firstStartTime();
  }
  unlock(fn);
}

int Reservation::changeUsers(int kind, const Vector<string>& names) {
  if (kind < RESERVATION_USERLIST || kind > RESERVATION_DEL_USERS) return -1;
  locked("int Reservation::changeUsers(int, Vector<string>&)",
         [&] { changeList(users, kind - RESERVATION_USERLIST, names); });
  return 0;
}

int Reservation::changeGroups(int kind, const Vector<string>& names) {
  if (kind < RESERVATION_GROUPLIST || kind > RESERVATION_DEL_GROUPS) return -1;
  locked("int Reservation::changeGroups(int, Vector<string>&)",
         [&] { changeList(groups, kind - RESERVATION_GROUPLIST, names); });
  return 0;
}

void Reservation::removeReservedNodes() {
  locked("void Reservation::removeReservedNodes()", [&] { machines.clear(); });
}

void Reservation::reservationLastModifiedBy(const string& user) {
  locked("void Reservation::reservationLastModifiedBy(string&)", [&] { modifiedBy = user; });
}

void Reservation::setReservationStatus(int newState) {
  locked("void Reservation::setReservationStatus(Reservation_State_t)", [&] { state = newState; });
}

void Reservation::incrementReservationUpdateCount() {
  locked("void Reservation::incrementReservationUpdateCount()", [&] { ++updateCount; });
}

void Reservation::setActualReservationStartTime(int64_t t) {
  locked("void Reservation::setActualReservationStartTime(time_t)", [&] { actualStartTime = t; });
}

void Reservation::setActualReservationEndTime(int64_t t) {
  locked("void Reservation::setActualReservationEndTime(time_t)", [&] { actualEndTime = t; });
}

void Reservation::setModeShared(bool on) {
  locked("void Reservation::setModeShared(Boolean)",
         [&] { mode = on ? (mode | RESERVATION_SHARED) : (mode & ~RESERVATION_SHARED); });
}

void Reservation::setModeRemoveOnIdle(bool on) {
  locked("void Reservation::setModeRemoveOnIdle(Boolean)", [&] {
    mode = on ? (mode | RESERVATION_REMOVE_ON_IDLE) : (mode & ~RESERVATION_REMOVE_ON_IDLE);
  });
}

void Reservation::setOccurrenceID(int occurrence) {
  locked("void Reservation::setOccurrenceID(int)", [&] { occurrenceId = occurrence; });
}

int Reservation::alternateCount() const {
  const int n = alternateTimes.size();
  if (n == 0 || n > MAX_ALTERNATES || alternateHostCounts.size() != n ||
      alternateMachines.size() > MAX_ALTERNATE_HOSTS)
    return 0;
  int64_t names = 0;
  for (int k = 0; k < n; ++k) {
    if (alternateHostCounts[k] < 0) return 0;
    names += alternateHostCounts[k];
  }
  return names == alternateMachines.size() ? n : 0;
}

int Reservation::alternateIndex(int64_t start) const {
  const int n = alternateCount();
  for (int k = 0; k < n; ++k)
    if (alternateTimes[k] == start) return k;
  return -1;
}

Vector<string> Reservation::alternateHosts(int k) const {
  Vector<string> out(0, 5);
  const int n = alternateCount();
  if (k < 0 || k >= n) return out;
  int from = 0;
  for (int i = 0; i < k; ++i) from += alternateHostCounts[i];
  for (int i = 0; i < alternateHostCounts[k]; ++i) out.insert(alternateMachines[from + i]);
  return out;
}

namespace {
// Rebuilds the flat lists of r leaving out alternate skip (-1: none) and adding (start,
// hosts) when add is set. The caller holds the write lock.
void rebuildAlternates(Reservation& r, int skip, bool add, int64_t start, const Vector<string>& hosts) {
  SimpleVector<int64_t> times(0, 5);
  SimpleVector<int> counts(0, 5);
  Vector<string> names(0, 5);
  const int n = r.alternateCount();
  int from = 0;
  for (int k = 0; k < n; ++k) {
    const int c = r.alternateHostCounts[k];
    if (k != skip) {
      times.insert(r.alternateTimes[k]);
      counts.insert(c);
      for (int i = 0; i < c; ++i) names.insert(r.alternateMachines[from + i]);
    }
    from += c;
  }
  if (add) {
    times.insert(start);
    counts.insert(hosts.size());
    for (int i = 0; i < hosts.size(); ++i) names.insert(hosts[i]);
  }
  r.alternateTimes = times;
  r.alternateHostCounts = counts;
  r.alternateMachines = names;
}
}  // namespace

void Reservation::addAlternate(int64_t start, const Vector<string>& hosts) {
  locked("void Reservation::addAlternate(time_t, std::vector<String>&)",
         [&] { rebuildAlternates(*this, alternateIndex(start), true, start, hosts); });
}

bool Reservation::removeAlternate(int64_t start) {
  bool found = false;
  locked("void Reservation::removeAlternate(time_t)", [&] {
    const int k = alternateIndex(start);
    found = k >= 0;
    if (found) rebuildAlternates(*this, k, false, 0, Vector<string>(0, 5));
  });
  return found;
}

void Reservation::clearAlternates() {
  locked("void Reservation::clearAlternates()", [&] {
    alternateTimes.clear();
    alternateHostCounts.clear();
    alternateMachines.clear();
  });
}

void Reservation::setFirstOccurrence(Reservation* occurrence) {
  static const char* const fn = "void Reservation::setFirstOccurrence(Reservation*)";
  if (occurrence == this) Context::internal_error(fn, "a reservation cannot be its own occurrence");
  if (occurrence) occurrence->get_ref(fn);
  writeLock(fn);
  Reservation* old = firstOccurrence_;
  firstOccurrence_ = occurrence;
  unlock(fn);
  if (old) old->rel_ref(fn);
}

void Reservation::removeMailText(string& subject, string& body) const {
  subject = string("Reservation ") + id + " has been removed";
  char when[64] = "";
  const time_t end = static_cast<time_t>(actualEndTime ? actualEndTime : endTime());
  struct tm parts;
  if (localtime_r(&end, &parts)) strftime(when, sizeof when, "%a %b %d %H:%M:%S %Y", &parts);
  body = string("Reservation ") + id + " (owner=" + owner + ") has been removed.\n";
  body += string("It was to start at ");
  char start[64] = "";
  const time_t begin = static_cast<time_t>(startTime);
  if (localtime_r(&begin, &parts)) strftime(start, sizeof start, "%a %b %d %H:%M:%S %Y", &parts);
  body += string(start) + " and ended at " + when + ".\n";
  if (boundSteps.size() > 0) {
    body += "Job steps bound to it:";
    for (int i = 0; i < boundSteps.size(); ++i) body += string(" ") + boundSteps[i];
    body += "\n";
  }
}

namespace {
std::mutex administratorsLock;
Vector<string> administrators(0, 5);
}  // namespace

void Reservation::setMailAdministrators(const SimpleVector<string>& names) {
  std::lock_guard<std::mutex> hold(administratorsLock);
  administrators.clear();
  for (int i = 0; i < names.size(); ++i) administrators.insert(names[i]);
}

string Reservation::mailRecipients(const string& owner) {
  string to;
  {
    std::lock_guard<std::mutex> hold(administratorsLock);
    for (int i = 0; i < administrators.size(); ++i) to += administrators[i] + " ";
  }
  return to + owner;
}

int Reservation::reservationRemoveMail() {
  const string to = mailRecipients(owner);
  string subject, body;
  removeMailText(subject, body);
  LocalMailer mail;
  mail.initialize(to, string(), subject);
  mail.append_line(body.data());
  return mail.send();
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
