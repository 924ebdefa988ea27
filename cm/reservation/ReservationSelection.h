#pragma once
// Which machines a new reservation may take for its window, and which of them first.
//
// A machine's level for a window (begin = start less the set-up lead, end = start plus the
// duration) is its RESPrio: 0 it never takes reservations, 1 another reservation holds it in
// part of the window (a one-time reservation from its set-up begin to its end; a recurring
// one in every occurrence of its schedule that is not removed, and its current occurrence), 2
// a step running there ends after begin, 3 only preemptable steps do and the reservation
// priority is "high" (an administrator's request may take it), 4 free. A request takes the
// machines of at least its threshold: 3 for an administrator, 4 otherwise.
//
// The holds and the running steps are read once per window (ReservationWindow), so that a
// gathering over many machines and reservations costs one pass over each. The caller holds
// "serverpath" and "Update Queues": nothing changes the reservations, steps or machines while
// a window is judged.
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "lib/util/SimpleVector.h"
#include "lib/util/String.h"

class cmMachine;
class cmReservation;
class RecurringSchedule;
class Reservation;

enum RESPrio {
  RES_PRIO_NOT_PERMITTED = 0,
  RES_PRIO_RESERVED = 1,
  RES_PRIO_RUNNING = 2,
  RES_PRIO_ADMIN_ONLY = 3,
  RES_PRIO_FREE = 4,
};

// Which running steps count for a machine's latest end.
enum StepSubset { ALL_RUNNING_STEPS = 0, NONPREEMPTABLE_STEPS = 1 };

// The steps that hold machines, per machine, read in one pass over the step path: what the
// grading of a window and a change's choice of machines to give up ask of each machine. Steps
// are compared with a reservation by base id, so every occurrence of a series counts as it.
class RunningSteps {
 public:
  RunningSteps();
  // The latest expected end of the machine's steps of the subset, leaving out those bound to
  // existing (when given); 0 when none counts.
  int64_t runningStepsEndtime(const cmMachine* m, StepSubset subset, const cmReservation* existing) const;
  // Whether a step bound to the reservation id (any occurrence) runs on the machine.
  bool runningBoundSteps(const cmMachine* m, const string& id) const;

 private:
  struct Entry {
    std::string step;
    std::string base;  // the base id of the reservation it is bound to, "" unbound
    int64_t end;
    bool preemptable;
  };
  const std::vector<Entry>* on(const cmMachine* m) const;
  std::unordered_map<std::string, std::vector<Entry>> byMachine_;
};

// One machine's grade for a window, with the keys of the candidate order copied when it was
// graded: a later change of the machine cannot move it within a sorted list.
struct ReservationCandidate {
  cmMachine* machine = nullptr;  // counted while in a ReservationCandidates
  int prio = RES_PRIO_NOT_PERMITTED;
  int64_t latest_end_time = 0;
  int already_reserved = 0;  // the reservation being changed holds it
  float machprio = 0;
};

// The candidate order: the machine the changed reservation holds first, then the higher
// level, the earlier latest end, the higher MACHPRIO, then the name.
bool RESmachine_prio_less(const ReservationCandidate& a, const ReservationCandidate& b);

// The machine names (lower case) the reservation holds somewhere in [begin, end), lead its
// set-up time: a one-time one its own from set-up begin to end; a series its current
// occurrence's, its usual ones in every other occurrence neither removed nor served by an
// alternate, and each alternate's in its own occurrence.
void reservationHeldIn(const Reservation* r, int64_t lead, int64_t begin, int64_t end,
                       std::unordered_set<std::string>& out);

class ReservationWindow {
 public:
  // existing: the reservation being changed (its own holds and bound steps do not count), or
  // null. highPriority: the cluster's reservation priority is "high".
  ReservationWindow(int64_t begin, int64_t end, const cmReservation* existing, bool highPriority);

  // The machine's grade (Debug traces name each reason).
  ReservationCandidate grade(cmMachine* m, int whoCanReserve) const;
  // The reservations that hold the machine in the window: ids in id order.
  bool reserved(const cmMachine* m) const;

  int64_t begin() const { return begin_; }
  int64_t end() const { return end_; }
  const RunningSteps& running() const { return running_; }

 private:
  int64_t begin_, end_;
  const cmReservation* existing_;
  bool high_;
  std::unordered_set<std::string> reserved_;
  RunningSteps running_;
};

// The machines of at least a threshold, best first: the one the changed reservation holds,
// higher level, earlier latest end, higher MACHPRIO, then by name. Holds a reference on each.
class ReservationCandidates {
 public:
  ReservationCandidates() = default;
  ~ReservationCandidates();
  ReservationCandidates(const ReservationCandidates&) = delete;
  ReservationCandidates& operator=(const ReservationCandidates&) = delete;

  // Every machine of the server path graded; those at the threshold or above kept, sorted.
  void gather(const ReservationWindow& w, int whoCanReserve);
  const std::vector<ReservationCandidate>& list() const { return list_; }
  size_t size() const { return list_.size(); }

 private:
  void clear();
  std::vector<ReservationCandidate> list_;
};

// The machines chosen for a request, each with a reference.
class MachineChoice {
 public:
  MachineChoice() = default;
  ~MachineChoice();
  MachineChoice(const MachineChoice&) = delete;
  MachineChoice& operator=(const MachineChoice&) = delete;
  void add(cmMachine* m);
  void clear();
  bool empty() const { return machines_.empty(); }
  const std::vector<cmMachine*>& machines() const { return machines_; }

 private:
  std::vector<cmMachine*> machines_;
};

// Alternates of a recurring request whose machines are not free for the whole series: the
// usual machines are chosen for the first occurrence alone, then each later occurrence, up
// to the latest end of what could hold a machine in the series (other reservations, running
// steps; a year ahead at most), keeps them when they are all free at its time, else gets the
// machines pick finds there as its alternate. 0; -13 (every alternate and the usual machines
// given up) when the first occurrence or a later one finds none; -38 when the schedule does
// not move on or more than MAX_ALTERNATE_SEARCH later occurrences lie before that end.
struct ReservationAlternate {
  int64_t start;
  Vector<string> hosts;
};
struct AlternateSearch {
  enum { MAX_ALTERNATE_SEARCH = 1000 };
  const RecurringSchedule* schedule = nullptr;
  int64_t first = 0;  // start of the first occurrence served
  int64_t duration = 0;
  int64_t setup = 0;
  int64_t expiration = -1;
  const cmReservation* existing = nullptr;  // a change's reservation
  const SimpleVector<int>* removed = nullptr;
  bool high = false;
  int who = RES_PRIO_FREE;
  const char* trace = "";  // names the request in the failure trace
};
int searchAlternates(const AlternateSearch& a, const std::function<bool(const ReservationWindow&, MachineChoice&)>& pick,
                     MachineChoice& usual, std::vector<ReservationAlternate>& out);

// The first n candidates; false (nothing chosen) when there are fewer.
bool selectMachinesByCount(const ReservationCandidates& c, int n, MachineChoice& out);
// The listed machines, each graded for the window; up to allowed of them may fail. rc: 0,
// -11 a name the negotiator does not know (the walk stops unless allowed), -12 a machine that
// takes no reservations, -13 one that is reserved or busy (the walk stops). The list "free" or
// "all" alone takes every candidate (none: empty, rc 0). False when too many failed.
bool selectMachinesByHostList(const Vector<string>& hosts, const ReservationWindow& w, int whoCanReserve,
                              int allowed, int& rc, MachineChoice& out);
