#pragma once
// An advance reservation: machines held for a time for given users and groups, taken by a job
// queue daemon ("host.rid.r") and run by the negotiator. A recurring reservation carries its
// recurrence; each of its occurrences is numbered from 0.
//
// Fields travel by the numbers of the reservation listings (3800-3830), so that a query and
// a record share them; what the listings do not show takes 3850 on.
#include <cstdint>

#include "lib/model/RecordFields.h"
#include "lib/util/SimpleVector.h"
#include "lib/util/String.h"

class RecurringSchedule;

// Mode bits.
enum ReservationMode {
  RESERVATION_SHARED = 1,
  RESERVATION_REMOVE_ON_IDLE = 2,
  RESERVATION_FIRM = 4,  // binding methods of steps bound to the reservation
  RESERVATION_SOFT = 8,
};

enum ReservationState {
  RESERVATION_WAITING = 0,
  RESERVATION_SETUP = 1,
  RESERVATION_ACTIVE = 2,
  RESERVATION_ACTIVE_SHARED = 3,
  RESERVATION_CANCEL = 4,
  RESERVATION_COMPLETE = 5,
};

// Return codes of the reservation requests.
enum ReservationRc {
  RESERVATION_OK = 0,
  RESERVATION_LIMIT_EXCEEDED = -1,
  RESERVATION_TOO_CLOSE = -2,
  RESERVATION_NO_STORAGE = -3,
  RESERVATION_CANT_CONNECT = -4,  // the library reached no daemon: nothing was sent
  RESERVATION_REQUEST_NOT_RECEIVED = -5,
  RESERVATION_GROUP_LIMIT_EXCEEDED = -6,
  RESERVATION_USER_LIMIT_EXCEEDED = -7,
  RESERVATION_CM_NO_ANSWER = -8,  // the job queue daemon heard nothing from the central manager
  RESERVATION_NO_RID = -9,        // the job queue daemon could draw no reservation number
  RESERVATION_BAD_REQUEST = -10,  // refused by the library before anything was sent
  RESERVATION_HOST_NOT_FOUND = -11,
  RESERVATION_HOST_NOT_PERMITTED = -12,
  RESERVATION_NO_RESOURCES = -13,
  RESERVATION_SCHEDULER_NOT_SUPPORTED = -14,
  RESERVATION_JOBSTEP_NOT_FOUND = -15,
  RESERVATION_JOBSTEP_NOT_IDLE = -16,
  RESERVATION_NOT_EXIST = -17,
  RESERVATION_REQUEST_DATA_NOT_VALID = -18,
  RESERVATION_NO_PERMISSION = -19,
  RESERVATION_TOO_LONG = -20,
  RESERVATION_WRONG_STATE = -21,
  RESERVATION_JOBSTEP_COSCHEDULED = -32,
  RESERVATION_EXPIRE_TOO_LONG = -37,
  RESERVATION_NO_ALTERNATE = -38,
  RESERVATION_OCCURRENCE_OVERLAP = -39,
  RESERVATION_RECURRING_SOFT_BIND = -40,
  RESERVATION_JOBSTEP_NOT_ALLOWED = -41,
};

// "WAITING", "SETUP", "ACTIVE", "ACTIVE_SHARED", "CANCEL", "COMPLETE"; "UNDEFINED" otherwise.
const char* reservation_state(int state);
// The listings' abbreviations: "W", "S", "A", "AS", "CA", "C"; "U" otherwise.
const char* reservation_state_abbrev(int state);
// A binding method or mode bit: "SHARED", "REMOVE_ON_IDLE", "FIRM", "SOFT"; "NONE" for 0 and
// "UNKNOWN" otherwise.
const char* reservation_mode(int mode);
// The name of a return code ("RESERVATION_OK" for 0); "UNKNOWN_RESERVATION_RC" otherwise.
const char* reservation_rc(int rc);

// How a change request names the users and groups of a reservation: the list replaces the
// present one, is added to it, or is taken out of it (the codes of the change tool).
enum ReservationListChange {
  RESERVATION_USERLIST = 11,
  RESERVATION_ADD_USERS = 12,
  RESERVATION_DEL_USERS = 13,
  RESERVATION_GROUPLIST = 14,
  RESERVATION_ADD_GROUPS = 15,
  RESERVATION_DEL_GROUPS = 16,
};

class Reservation : public Context {
 public:
  Reservation();
  ~Reservation() override;

  ZQ_Type sub_type() const override { return KIND_Reservation; }
  const char* type_name() const override { return "Reservation"; }
  int encode(ZqStream& stream) override;
  using Context::fetch;
  Element* fetch(ZQ_Specification spec) override;
  int do_insert(ZQ_Specification spec, Element* value) override;
  int decode(ZQ_Specification spec, ZqStream& stream) override;
  const ContextFieldName* fieldNames() const override;
  int get_ref(const char* label) override;
  int rel_ref(const char* label) override;
  // The plain fields; the lists, the recurrence and the first occurrence are routed apart.
  static const RecordField<Reservation> fields[];

  Element* key() { return Element::allocate_string(id); }
  int matches(Element*) { return 0; }
  int enableRoute() { return 1; }

  bool isShared() const { return mode & RESERVATION_SHARED; }
  bool removeOnIdle() const { return mode & RESERVATION_REMOVE_ON_IDLE; }
  // A recurring reservation has a schedule (null for a one-time one), owned by the record.
  bool isRecurring() const { return schedule != nullptr; }
  // Sets the recurrence from its crontab text with occurrence 0 the first at or after first;
  // an empty text makes the reservation one-time. A ZQ_CRONTAB code; nothing changes on
  // failure.
  int setRecurrence(const char* text, int64_t first);
  int64_t endTime() const { return startTime + duration; }

  // The index of a bound step's id, -1 when not bound.
  int locate_bound_step(const char* stepId) const;
  // Binds a step from occurrence firstOccurrence on; 0 when it is bound already.
  int insert_bound_step(const char* stepId, int firstOccurrence = 0);
  // 1 when the user may run steps under the reservation: its owner, a listed user, or a
  // member of a listed group.
  int canUse(const char* user, const char* group) const;
  // The same for a user known by name only: the groups are those the user database gives
  // the user (primary and supplementary), through groupsOfUser.
  int canUse(const char* user) const;
  // The group names of a user; a program with groups of its own replaces it. The default
  // asks the user database.
  static Vector<string> (*groupsOfUser)(const char* user);

  // 1 when the reservation passes every non-empty list: its owner is one of users, its group
  // one of groups, it reserves one of hosts, it uses one of the base partitions bps. The word
  // "all" as a host or base partition list passes every reservation that reserves any. Host
  // names compare without regard to case. Empty lists pass everything.
  int selectReservation(const Vector<string>& users, const Vector<string>& groups,
                        const Vector<string>& hosts, const Vector<string>& bps) const;

  // The reservation lock (the record lock), traced under D_LOCKING with fn, the caller.
  void writeLock(const char* fn);
  void readLock(const char* fn);
  void unlock(const char* fn);

  // Setters of the shared record. Each takes the write lock for its change: a caller that
  // holds the lock already sets the fields itself.
  // Everything a make request decides; the id becomes "scheddHost.rid.r", the creation and
  // modification times now; schedule (copied) makes the reservation recurring.
  void setReservationAttributes(const string& scheddHost, int rid, const string& submitHost,
                                const string& owner, const string& group, int64_t start,
                                int64_t duration, int mode, const Vector<string>& userList,
                                const Vector<string>& groupList, int state, int64_t expiry,
                                const RecurringSchedule* recurrence, int type);
  // Moves the start. With renumber 1 the start itself changed: a recurring schedule is moved
  // too, so that its first occurrence at or after t keeps the current occurrence's number.
  // With 0 only the start of the occurrence at hand is recorded.
  void setReservationStartTime(int64_t t, int renumber);
  // Changes the users (kinds 11-13) or groups (kinds 14-16); 0, or -1 for a kind of the
  // other list or none (nothing changes). Names are kept once each, in the order given.
  int changeUsers(int kind, const Vector<string>& names);
  int changeGroups(int kind, const Vector<string>& names);
  // Forgets the names of the reserved machines.
  void removeReservedNodes();
  void reservationLastModifiedBy(const string& user);
  void setReservationStatus(int newState);
  void incrementReservationUpdateCount();
  void setActualReservationStartTime(int64_t t);
  void setActualReservationEndTime(int64_t t);
  void setModeShared(bool on);
  void setModeRemoveOnIdle(bool on);
  void setOccurrenceID(int occurrence);
  // Alternates of a recurring reservation: an occurrence whose usual machines are taken gets
  // other machines, recorded under its start time. Appends one (the write lock is taken); a
  // start already recorded has its machines replaced.
  void addAlternate(int64_t start, const Vector<string>& hosts);
  // Takes out the alternate of start; false when none is recorded.
  bool removeAlternate(int64_t start);
  void clearAlternates();
  // The number of alternates; 0 when the three lists do not agree (a record from a peer
  // that sent them cut or of other lengths is read as having none).
  int alternateCount() const;
  // The index of the alternate recorded for start; -1 when none.
  int alternateIndex(int64_t start) const;
  int64_t alternateTime(int k) const { return alternateTimes[k]; }
  // The machines of alternate k, in their order.
  Vector<string> alternateHosts(int k) const;
  // Most alternates a record holds, and most machine names over all of them.
  enum { MAX_ALTERNATES = 100000, MAX_ALTERNATE_HOSTS = 1000000 };

  // Holds the occurrence (a reference is taken; null drops the one held).
  void setFirstOccurrence(Reservation* occurrence);
  // The current occurrence of a recurring reservation; null when none. No reference is taken.
  Reservation* getFirstOccurrence() const { return firstOccurrence_; }

  // Mails the administrators and the owner that the reservation was removed; the result of
  // LocalMailer::send. The caller holds the read lock.
  int reservationRemoveMail();
  // The administrators the reservation mails go to (ZORQ_ADMIN), set by the daemon whenever
  // it reads its configuration: the mails are sent under a reservation lock, where taking the
  // configuration lock would break the lock order.
  static void setMailAdministrators(const SimpleVector<string>& names);
  // The recipients of those mails: the administrators, each followed by a blank, then owner.
  static string mailRecipients(const string& owner);
  // The text of that mail.
  void removeMailText(string& subject, string& body) const;

  // The history entry of an occurrence (-1: the reservation as a whole), one line appended to
  // text; the reservation history file is the concatenation of these lines.
  string& getHistory(string& text, int occurrence) const;

  string id;  // "host.rid.r"
  string owner;
  string group;
  string scheddHost;
  string submitHost;
  int64_t startTime = 0;
  int64_t duration = 0;  // seconds
  int mode = 0;
  int state = RESERVATION_WAITING;
  int64_t creationTime = 0;
  string modifiedBy;
  int64_t modificationTime = 0;
  Vector<string> users;
  Vector<string> groups;
  Vector<string> machines;
  Vector<string> boundSteps;
  SimpleVector<int> boundStepFirstOccurrence;  // parallel to boundSteps
  int64_t expiration = -1;                      // -1: none
  RecurringSchedule* schedule = nullptr;
  SimpleVector<int> cancelledOccurrences;
  SimpleVector<int> pendingRemoval;  // occurrences (or -1, the whole) to write to the history
  int64_t actualEndTime = 0;
  int updateCount = 0;
  int number = 0;          // the reservation number of the job queue daemon that took it
  int occurrenceId = -1;   // the occurrence an occurrence record stands for; -1 none
  int isOccurrence = 0;    // 1 on the record of the current occurrence of a recurring one
  int64_t actualStartTime = 0;
  Vector<string> basePartitions;  // the Grallix base partitions the reservation uses
  int reservationType = 0;  // how the make request named the resources (4, 6, 9 or 21)
  // The alternates, flat as they travel: per alternate its start and its number of machine
  // names; the names of all alternates one after another.
  SimpleVector<int64_t> alternateTimes;
  SimpleVector<int> alternateHostCounts;
  Vector<string> alternateMachines;

 private:
  void lockFor(const char* fn, bool write);
  // One change under the write lock, traced with the setter's signature fn.
  template <class Change>
  void locked(const char* fn, Change change) {
    writeLock(fn);
    change();
    unlock(fn);
  }
  Reservation* firstOccurrence_ = nullptr;
  // The first time the recurrence was given, which travels with its text.
  int64_t recurrenceFirst_ = 0;
};

// Compare functions of the reservation indexes: a stored reservation first, the key second.
// By id (both reservations).
int reservation_compare(void* stored, void* key);
// By id, the key being a string id; an occurrence's id ("host.12.r.3") finds its reservation.
int reservation_id_compare(void* stored, void* key);
// By start time, then by end time, then by id, so that distinct reservations never compare
// equal.
int reservation_start_time_compare(void* stored, void* key);
// By end time (start + duration), then by start time, then by id.
int reservation_end_time_compare(void* stored, void* key);
