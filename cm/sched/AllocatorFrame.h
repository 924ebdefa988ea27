#pragma once
// What the backfill scheduler's allocators share when they place one step on one fabric:
// the step's nodes, its vector map and firm reservation, the two tests every examined machine
// passes (no overlap with a reservation, inside the reservation the step is bound to), the
// marks that carry a machine's check from one fabric to the next, and the walk over the
// server path in two passes (machines being freed by preemption first), each machine under
// its own shared lock.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/machine/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/reservation/cmReservation.h"
#include "cm/sched/Accumulator.h"
#include "cm/sched/Scheduler.h"
#include "cm/sched/SchedulingReasons.h"
#include "lib/model/Node.h"
#include "lib/model/Reservation.h"
#include "lib/model/StepScheduleResult.h"
#include "lib/model/Task.h"
#include "zqapi/log/Debug.h"
#include "lib/util/Saturating.h"

namespace allocframe {

// Allocator entry and exit traces; a reservation's refusals.
constexpr uint64_t D_ALLOC = 0x40000000000ULL;
constexpr uint64_t D_RES_SCHED = 0x100100000ULL;

inline std::vector<Node*> nodesOf(cmStep* step) {
  std::vector<Node*> out;
  UiLink<Node>* link = nullptr;
  for (Node* n = step->getFirstNode(link); n; n = step->getNextNode(link)) out.push_back(n);
  return out;
}

inline bool scaleAcross(cmStep* s) { return (s->stepVars().flags & StepVars::SCALE_ACROSS) != 0; }

inline int ones(const BitVector* v) {
  int n = 0;
  if (v)
    for (int i = v->firstOne(); i >= 0; i = v->firstOne(i + 1)) ++n;
  return n;
}

// The machine is in node n's part of the step's vector map.
inline bool inMap(cmStep* step, int n, cmMachine* m) {
  if (n < 0 || n >= static_cast<int>(step->step_vector.size())) return false;
  BitVector* v = step->step_vector[static_cast<size_t>(n)];
  const int i = m->machine_index;
  return v != nullptr && i >= 0 && i < v->size() && v->test(i);
}

// The step's firm reservation as it stands now (a series' current occurrence), with a
// reference (null when it is bound to none, or softly).
inline Reservation* firmReservation(cmStep* step) {
  if (step->reservationId.length() == 0 || step->reservationBinding != Step::BIND_FIRM || cm::thecm == nullptr)
    return nullptr;
  return step->getCurrentReservation();
}

inline void releaseReservation(Reservation*& r) {
  if (r) r->rel_ref("BTreeManager::find");
  r = nullptr;
}

inline bool reservesMachine(Reservation* r, cmMachine* m) {
  for (int i = 0; i < r->machines.size(); ++i)
    if (strcmpx(r->machines[i].data(), m->name().data()) == 0) return true;
  return false;
}

// The server path in the order the allocators walk it; a reservation request's candidates
// while it places a step.
inline std::vector<cmMachine*> machineOrder() {
  if (cm::thecm == nullptr) return {};
  if (auto* hard = dynamic_cast<Hard*>(cm::thecm->scheduler))
    if (hard->reservation_machines) return *hard->reservation_machines;
  return cm::thecm->server_path.machines();
}

// The machine would run into a reservation somewhere in the step's window: the reason is
// added and the machine is not to be used. Not tested for an advance reservation's own
// selection, nor while the negotiator holds no reservation.
// The one test of a reservation overlap, for the machine check and the allocators: whether a
// reservation of the machine reaches into the step's window, with the reason's text.
inline bool reservationOverlap(cmMachine* m, string& text) {
  int failed = 0;
  if (m->reservation_count.testVirtual(1, 1, failed)) return false;
  dprintfToBuf(text, 3, "This step cannot run on machine %s because it would overlap with reservation %s\n",
               m->name().data(), m->getOverlapReservationID(failed).data());
  return true;
}

inline bool overlapsReservation(cmMachine* m, const char* allocator, const char* id, int whatfor) {
  if (whatfor == 1 || cm::thecm == nullptr || cm::thecm->global_reservation_path.count() == 0) return false;
  string text;
  if (!reservationOverlap(m, text)) return false;
  dprintfx(D_RES_SCHED, "RES(%s): Step %s: %s", allocator, id, text.data());
  SchedulingReasons::addReason(text);
  return true;
}

// A firmly bound step keeps to its reservation's machines; quietly, or with the reason.
inline bool outsideReservation(Reservation* bound, cmMachine* m, const char* allocator, bool say = true) {
  if (bound == nullptr || reservesMachine(bound, m)) return false;
  if (!say) return true;
  string text;
  dprintfToBuf(text, 3, "Machine %s is not in reservation %s.\n", m->name().data(), bound->id.data());
  dprintfx(D_RES_SCHED, "RES(%s): %s", allocator, text.data());
  SchedulingReasons::addReason(text);
  return true;
}

// The machine passed the check for node n (at most its adapters failed on this fabric):
// the next fabric need not check it again.
inline void markReusable(Accumulator* acc, int n, cmMachine* m, int bits, const char* id) {
  if (n < 0 || n >= acc->entries) return;
  dprintfx(D_NEGOTIATE, "Machine %s is marked reusable for step %s.\n", m->name().data(), id);
  Accumulator::sized(acc->reusable[n], std::max(bits, m->machine_index + 1))->set(m->machine_index);
}

inline void markUnusable(Accumulator* acc, cmMachine* m, int bits) {
  Accumulator::sized(acc->unusable, std::max(bits, m->machine_index + 1))->set(m->machine_index);
}

// The node's consumable requests start unmet in every space.
inline void resetRequirements(Node* node) {
  ContextList<Task>::cursor_t tc = nullptr;
  for (Task* t = node->tasks.list.next(tc); t; t = node->tasks.list.next(tc)) {
    ContextList<ZqResourceReq>::cursor_t rc = nullptr;
    for (ZqResourceReq* r = t->resourceReqs.list.next(rc); r; r = t->resourceReqs.list.next(rc)) r->reset_state(0);
  }
}

// Each machine of the order in two passes, the machines with virtually preempted steps
// first, under its shared lock and with its schedule result set up; visit returns false to
// end the walk.
template <class Visit>
void walkInPasses(const std::vector<cmMachine*>& order, const char* fn, Visit visit) {
  for (int pass = 0; pass < 2; ++pass)
    for (cmMachine* m : order) {
      if ((m->virtually_preempted_steps != 0) != (pass == 0)) continue;
      dprintfx(D_LOCKING, "%s: Requesting shared lock for machine %s.\n", fn, m->name().data());
      m->readLock(fn);
      dprintfx(D_LOCKING, "%s: Acquired shared lock for machine %s.\n", fn, m->name().data());
      StepScheduleResult::setupMachineScheduleResult(m->name().data());
      const bool go = visit(m);
      m->unlock(fn);
      dprintfx(D_LOCKING, "%s: Released lock for machine %s.\n", fn, m->name().data());
      if (!go) return;
    }
}

}  // namespace allocframe
