// Whether a step may have a partition: the partition's state against the step, then every
// I/O node, node card, BP and wire it occupies, each judged by its state, its reservation
// counts and include marks and its use counts over the scheduling window. The first refusal
// ends the test and leaves a short reason for the user (gxAddReason) and the same in the log.
// Nothing here changes a count or a mark.
#include <cstdarg>
#include <cstdio>
#include <initializer_list>
#include <vector>

#include "cm/grallix/cmGxMachine.h"
#include "cm/grallix/cmGxPartition.h"
#include "cm/grallix/cmGxReasons.h"
#include "cm/model/ClassRec.h"
#include "cm/model/cmStep.h"
#include "cm/sched/SchedulingReasons.h"
#include "zqapi/log/Debug.h"

namespace {
// Null means reasons go to SchedulingReasons; otherwise it points at the list of the innermost
// GxReasonScope on this thread. The list belongs to whoever opened the scope. Being thread_local,
// a scope on one thread does not catch the reasons of another.
thread_local std::vector<string>* tReasons = nullptr;
constexpr const char* kTest = "GX: test_schedule_with_requirements() - ";

// Formats a reason, adds it, and writes it to the log under mask with the generic line.
void refuse(uint64_t mask, const char* logFormat, const char* fmt, ...) ZQ_PRINTF(3, 4);
// Formats in two passes: the first vsnprintf only measures, the second writes into a buffer of the
// right size. The arguments are copied with va_copy because the first pass uses up ap. A null
// logFormat skips the log line, for callers that have already logged the counts in detail.
void refuse(uint64_t mask, const char* logFormat, const char* fmt, ...) {
  va_list ap, again;
  va_start(ap, fmt);
  va_copy(again, ap);
  const int n = vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  // One more than the length, for the closing zero: a reason of 40 characters gives n = 40 and a
  // buffer of 41. If n is 0 or negative the buffer holds just that zero and the reason is empty.
  std::vector<char> buf(n > 0 ? n + 1 : 1, '\0');
  if (n > 0) vsnprintf(buf.data(), buf.size(), fmt, again);
  va_end(again);
  const string reason(buf.data());
  if (logFormat) dprintfx(mask, logFormat, reason.data());
  gxAddReason(reason);
}

// Set aside for an advance reservation: the count is above 0 in some space of the window.
bool setAside(GxAmount& count) { return !count.testVirtual(1, 1); }

// The exclusive-use rule over the counts that matter: overbooked when one still carries a
// requirement, or, unless the step holds the component itself, is in use over the window.
bool overbooked(bool have, std::initializer_list<GxAmount*> counts) {
  // An outstanding requirement counts even when the step holds the component; use in the window
  // counts only when it does not. With a requirement of 0 and a use of 1, have = true gives false
  // and have = false gives true.
  for (GxAmount* c : counts) {
    if (c->getBoundedAmountRequirement() > 0) return true;
    if (!have && c->getVirtual() > 0) return true;
  }
  return false;
}

// Free now and taken later in a window that starts now: the component waits for a top dog.
bool forTopDog(std::initializer_list<GxAmount*> counts) {
  // A window that starts later, or that has no space after the first, cannot show "free now, taken
  // later", so the answer is false. The callers ask only after overbooked() has said yes, which
  // makes this a choice of wording (top-dog or busy) and not a second test.
  const VirtualSpaceTable* vs = virtual_spaces();
  if (vs->current != 0 || vs->last <= 0) return false;
  // One count in use in space 0 is enough to make the component busy. With current 0, last 3 and
  // both counts at 0 in space 0, the answer is true; with either at 1 there, it is false.
  for (GxAmount* c : counts)
    if (c->getVirtual(0) > 0) return false;
  return true;
}

bool boundToReservation(cmStep* step) { return step && step->reservationId.length() > 0; }

// A missing step and a step without Grallix variables both give 0, the same value as a requested
// type of 0. The machine's test treats any other value as a request that needs a partition in
// state 0.
int requestedType(cmStep* step) {
  if (step == nullptr) return 0;
  const StepVarsGrallix* gx = step->stepVars().grallix.find();
  return gx ? gx->gxPartitionType : 0;
}

// The step's gx_requirements on the BP: true without an expression.
bool requirementsPass(cmStep* step, cmGxBP* bp) {
  return step == nullptr || step->gxRequirementsSatisfied(bp);
}
}  // namespace

// Without a scope the text goes straight to SchedulingReasons. Inside one it goes to the scope's
// list, where a text already present is dropped; the others keep the order in which they first
// came.
void gxAddReason(const string& text) {
  if (tReasons == nullptr) return SchedulingReasons::addReason(text);
  for (const string& r : *tReasons)
    if (r == text) return;
  tReasons->push_back(text);
}

// Scopes nest: the list in force before is remembered and put back by the destructor. They must
// therefore end in the reverse order of their start and on the same thread, and the list must
// outlive its scope.
GxReasonScope::GxReasonScope(std::vector<string>& list) : previous_(tReasons) { tReasons = &list; }
GxReasonScope::~GxReasonScope() { tReasons = previous_; }

// Checks run from reservation to use: set aside, not included, overbooked. No state is looked at,
// so the caller's ignoreState, passed as the unnamed last argument, changes nothing here. Returns
// 1 on a refusal, 0 when the node can be taken.
int cmGxIONode::test_schedule_with_requirements(bool have, cmStep* step, int forReservation, bool) {
  const char* nc = nodeCardId.data();
  if (setAside(reserved)) {
    refuse(D_FULLDEBUG, "GX: test_schedule_with_requirements() - %s",
           "IONode \"%s\" of NC \"%s\" is set aside for advance reservation.\n", id.data(), nc);
    return 1;
  }
  // Only a step bound to a reservation needs the include mark, and a forReservation of 1 waives
  // it. An unbound step is stopped by the reserved count above instead.
  if (boundToReservation(step) && forReservation != 1 && !reservationInclude) {
    refuse(D_FULLDEBUG, "GX: test_schedule_with_requirements() - %s",
           "IONode \"%s\" of NC \"%s\" is not included in advance reservation.\n", id.data(), nc);
    return 1;
  }
  // The counts go to the log here in full, so the refusals below pass mask 0 and no log format and
  // only give the user the short reason.
  if (overbooked(have, {&exclusive})) {
    dprintfx(D_FULLDEBUG,
             "%scmGxIONode::exclusive overbooked (IONode=%s NC=%s have_this_resource=%d exclusive_req=%d "
             "exclusive_virt=%d\n",
             kTest, id.data(), nc, have ? 1 : 0, exclusive.getAmountRequirement(), exclusive.getVirtual());
    if (forTopDog({&exclusive}))
      refuse(0, nullptr, "IONode \"%s\" of NC \"%s\" is set aside for top-dog.\n", id.data(), nc);
    else
      refuse(0, nullptr, "IONode \"%s\" of NC \"%s\" is busy.\n", id.data(), nc);
    return 1;
  }
  return 0;
}

// The answer depends on how much of the card the partition takes: below 32 c-nodes, the "small"
// reservation marks and the count of running steps on the card are read differently. A null
// partition is judged as one that takes the whole card.
int cmGxNodeCard::test_schedule_with_requirements(cmGxPartition* p, bool have, cmStep* step,
                                                  int forReservation, bool ignoreState) {
  // A partition below 32 c-nodes takes I/O nodes of the card, not the card.
  const bool smallerThanCard = p && p->cnodes <= 31;
  const char* q = gx_quarter_name(quarterIndex);
  const char* log = "GX: test_schedule_with_requirements() - %s";
  if (state != 0 && !ignoreState) {
    refuse(D_FULLDEBUG, log, "NodeCard \"%s\" of Quarter \"%s\" BP \"%s\" is not UP at the moment (state=\"%s\").\n",
           id.data(), q, bpId.data(), gx_component_state_name(state));
    return 1;
  }
  // reservedSmall stops only a partition that needs the whole card. One of 16 c-nodes passes here
  // with reservedSmall set, as its I/O nodes have their own reserved counts, tested by the machine
  // before the card.
  if (setAside(reserved) || (!smallerThanCard && setAside(reservedSmall))) {
    refuse(D_FULLDEBUG, log, "NodeCard \"%s\" of Quarter \"%s\" BP \"%s\" is set aside for advance reservation.\n",
           id.data(), q, bpId.data());
    return 1;
  }
  if (boundToReservation(step) && forReservation != 1 &&
      !(reservationInclude || (smallerThanCard && reservationIncludeSmall))) {
    refuse(D_FULLDEBUG, log, "NodeCard \"%s\" of Quarter \"%s\" BP \"%s\" is not included in advance reservation.\n",
           id.data(), q, bpId.data());
    return 1;
  }
  // Running steps on the card bar a partition that wants all of it, but not one that takes a few
  // I/O nodes. The top-dog question below has to use the same set of counts, or the reason could
  // speak of a count that played no part in the refusal.
  const bool over = smallerThanCard ? overbooked(have, {&exclusive}) : overbooked(have, {&exclusive, &steps_running});
  if (over) {
    dprintfx(D_FULLDEBUG,
             "%scmNodeCard::exclusive overbooked (NodeCard=%s BP=%s have_this_resource=%d exclusive_req=%d "
             "exclusive_virtual=%d steps_running_req=%d steps_running_virtual=%d smallerThanNodeCard=%d)\n",
             kTest, id.data(), bpId.data(), have ? 1 : 0, exclusive.getAmountRequirement(), exclusive.getVirtual(),
             steps_running.getAmountRequirement(), steps_running.getVirtual(), smallerThanCard ? 1 : 0);
    const bool topDog = smallerThanCard ? forTopDog({&exclusive}) : forTopDog({&exclusive, &steps_running});
    if (topDog)
      refuse(0, nullptr, "NodeCard \"%s\" of Quarter \"%s\" BP \"%s\" is set aside for top-dog.\n", id.data(), q,
             bpId.data());
    else
      refuse(0, nullptr, "NodeCard \"%s\" of Quarter \"%s\" BP \"%s\" is busy.\n", id.data(), q, bpId.data());
    return 1;
  }
  return 0;
}

// The checks go from the BP itself (state, gx_requirements, drain list, job class) to reservations
// and then use, and the first that fails gives the reason. The reservedSmall,
// reservationIncludeSmall and steps_running rules follow those of the node card, but "small" here
// is the partition's own flag and not a number of c-nodes.
int cmGxBP::test_schedule_with_requirements(cmGxPartition* p, bool have, cmStep* step, int forReservation,
                                            bool ignoreState) {
  const bool isSmall = p && p->small != 0;
  const char* log = "GX: test_schedule_with_requirements() - %s";
  // ignoreState matters only to a partition of whole BPs. For a small one a state other than 0
  // never refuses; it leaves at most a warning in the log, and that only when forReservation is
  // not 1.
  if (state != 0) {
    if (isSmall) {
      // A small partition may live on a BP the control system reports otherwise; its cards decide.
      if (forReservation != 1)
        dprintfx(D_FULLDEBUG, "%sWARNING! cmGxBP is not UP (BP=\"%s\" state=\"%s\")\n", kTest, id().data(),
                 gx_component_state_name(state));
    } else if (!ignoreState) {
      refuse(D_FULLDEBUG, log, "BP \"%s\" is not UP (state=\"%s\").\n", id().data(), gx_component_state_name(state));
      return 1;
    }
  }
  if (!requirementsPass(step, this)) {
    refuse(D_FULLDEBUG, log, "BP \"%s\" does not pass gx_requirements check.\n", id().data());
    return 1;
  }
  if (drained) {
    refuse(D_FULLDEBUG, log, "BP \"%s\" is on drain list.\n", id().data());
    return 1;
  }
  // A null step passes the gx_requirements check above but ends here, because without a class
  // record there is nothing that could permit the BP.
  if (step == nullptr || step->class_rec == nullptr || !step->class_rec->canUseGxClass(id())) {
    refuse(D_FULLDEBUG, log, "BP \"%s\" cannot be used by job class.\n", id().data());
    return 1;
  }
  // A reservation of a small part of the BP blocks partitions that need it whole, while another
  // small partition may still share the BP.
  if (setAside(reserved) || (!isSmall && setAside(reservedSmall))) {
    refuse(D_FULLDEBUG, log, "BP \"%s\" is set aside for advance reservation.\n", id().data());
    return 1;
  }
  if (boundToReservation(step) && forReservation != 1 && !(reservationInclude || (isSmall && reservationIncludeSmall))) {
    refuse(D_FULLDEBUG, log, "BP \"%s\" is not included in advance reservation.\n", id().data());
    return 1;
  }
  const bool over = isSmall ? overbooked(have, {&exclusive}) : overbooked(have, {&exclusive, &steps_running});
  if (over) {
    dprintfx(D_FULLDEBUG,
             "%scmGxBP::exclusive overbooked (BP=\"%s\" have_this_resource=%d exclusive_req=%d exclusive_virtual=%d "
             "steps_running_req=%d steps_running_virtual=%d small_partition=%d)\n",
             kTest, id().data(), have ? 1 : 0, exclusive.getAmountRequirement(), exclusive.getVirtual(),
             steps_running.getAmountRequirement(), steps_running.getVirtual(), isSmall ? 1 : 0);
    const bool topDog = isSmall ? forTopDog({&exclusive}) : forTopDog({&exclusive, &steps_running});
    if (topDog)
      refuse(0, nullptr, "BP \"%s\" is set aside for top-dog.\n", id().data());
    else
      refuse(0, nullptr, "BP \"%s\" is busy.\n", id().data());
    return 1;
  }
  return 0;
}

// Use is judged before state here, the reverse of the node card and BP tests, so a wire that is
// both busy and down is reported as busy. The switches at its two ends come last.
int cmGxWire::test_schedule_with_requirements(bool have, cmStep* step, int forReservation, bool ignoreState) {
  const char* st = gx_component_state_name(state);
  if (overbooked(have, {&exclusive})) {
    dprintfx(D_FULLDEBUG, "%scmGxWire::exclusive overbooked (Wire=\"%s\" have_this_resource=%d exclusive_req=%d exclusive_virt=%d\n",
             kTest, id().data(), have ? 1 : 0, exclusive.getAmountRequirement(), exclusive.getVirtual());
    if (forTopDog({&exclusive}))
      refuse(0, nullptr, "Wire \"%s\" is set aside for top-dog.\n", id().data());
    else
      refuse(0, nullptr, "Wire \"%s\" is busy.\n", id().data());
    return 1;
  }
  if (state != 0 && !ignoreState) {
    dprintfx(D_FULLDEBUG, "%scmGxWire is not UP (Wire=\"%s\" state=\"%s\"\n", kTest, id().data(), st);
    refuse(0, nullptr, "Wire \"%s\" is not UP (state = %s).\n", id().data(), st);
    return 1;
  }
  if (setAside(reserved)) {
    dprintfx(D_FULLDEBUG, "%scmGxWire is set aside for advance reservation (Wire=\"%s\" state=\"%s\"\n", kTest,
             id().data(), st);
    refuse(0, nullptr, "Wire \"%s\" is set aside for advance reservation.\n", id().data());
    return 1;
  }
  if (boundToReservation(step) && forReservation != 1 && !reservationInclude) {
    dprintfx(D_FULLDEBUG, "%scmGxWire is not included in advance reservation (Wire=\"%s\" state=\"%s\"\n", kTest,
             id().data(), st);
    refuse(0, nullptr, "Wire \"%s\" is not included in advance reservation.\n", id().data());
    return 1;
  }
  // A wire works only as well as the switches it joins, so each end is checked. An end without a
  // switch is skipped, and ignoreState waives the check as it does for the wire's own state.
  for (cmGxSwitch* sw : {fromSwitch(), toSwitch()}) {
    if (sw == nullptr || sw->state == 0 || ignoreState) continue;
    const char* sst = gx_component_state_name(sw->state);
    dprintfx(D_FULLDEBUG, "%scmGxSwitch is not UP (Switch=\"%s\" state=\"%s\"\n", kTest, sw->id().data(), sst);
    refuse(0, nullptr, "Switch \"%s\" is not UP (state = %s).\n", sw->id().data(), sst);
    return 1;
  }
  return 0;
}

// First the partition's state decides whether it can be considered and whether the step already
// holds its components (have); then the components are tested with that answer. Each component
// adds its own reason, and a second one naming the partition follows. Returns 0 when usable and 1
// when refused; a null partition is refused without a reason.
int cmGxMachine::test_schedule_with_requirements(cmStep* step, cmGxPartition* p, bool ignoreOwnership,
                                                 int forReservation, bool ignoreState) {
  if (p == nullptr) return 1;
  const char* pid = p->name.data();
  const int wanted = requestedType(step);
  // A requested type other than 0 needs a partition in state 0, so every later branch for another
  // state runs with wanted equal to 0.
  if (p->state != 0 && wanted != 0) {
    refuse(D_NEGOTIATE, "GX: test_schedule_with_requirements() - %s",
           "partition \"%s\" is NOT in FREE state, so can not be used for HTC mode.\n", pid);
    return 1;
  }
  bool have = false;
  const int st = p->state;
  if ((st == 5 || st == 6) && !ignoreState) {
    refuse(D_NEGOTIATE, "GX: test_schedule_with_requirements() - %s. (cmGxMachine)\n",
           "partition \"%s\" is in \"%s\" state so it can not be used.\n", pid, gx_partition_state_name(st));
    return 1;
  } else if (st == 1 || st == 3 || st == 4) {
    // Changing state: usable later only when it is ours to take over (a step on it, or being freed).
    const bool ours = p->step != nullptr || (isTerminatingAndAvailable && isTerminatingAndAvailable(p->name));
    // The hook isTerminatingAndAvailable may be unset; then only a step on the partition makes it
    // ours. When it is ours, have stays false, so its components must still be free over the
    // window.
    if (!ours) {
      refuse(D_NEGOTIATE, "GX: test_schedule_with_requirements() - %s",
             "partition \"%s\" is in \"%s\" state and step is being scheduled in FUTURE but Zorqen does not own "
             "this partition so it cannot be used.\n",
             pid, gx_partition_state_name(st));
      return 1;
    }
  } else if (st == 2) {
    // Since wanted is 0 by now, only a partition whose own type is 0 gets past this line. The
    // mismatch is logged but adds no reason for the user.
    if (wanted != p->partitionType) {
      dprintfx(D_NEGOTIATE,
               "GX: test_schedule_with_requirements() - partition \"%s\" has partition type \"%s\" different from "
               "requested partition type \"%s\" (cmGxMachine)\n",
               pid, gx_partition_type_name(p->partitionType), gx_partition_type_name(wanted));
      return 1;
    }
    // The components of a ready partition are in use by the partition itself. Have = true keeps
    // that use from counting against a step when no step is on the partition or when it is this
    // step's own. With another step on it, have is false and the use refuses it.
    have = p->step == nullptr || (step != nullptr && step->gxPartition() == p);
  } else if (st != 0) {
    string reason;
    dprintfToBuf(reason, 3, "partition \"%s\" has unrecognizable state %d and can not be used.\n", pid, st);
    dprintfx(D_ALWAYS, "GX: ERROR in %s: %s",
             "int cmGxMachine::test_schedule_with_requirements(cmStep*, cmGxPartition*, bool, int, bool)",
             reason.data());
    gxAddReason(reason);
    return 1;
  }
  // With ownership ignored, the use by the partition itself counts like anybody else's.
  if (ignoreOwnership) have = false;

  const char* log = "GX: test_schedule_with_requirements() - %s\n";
  for (cmGxBP* bp : p->bps) {
    if (bp == nullptr) continue;
    // For a small partition the finest parts are tested first, so the user reads of the I/O node
    // or node card before the BP. The limit of 31 c-nodes must match smallerThanCard in the node
    // card's test, which leaves the use of such a partition's I/O nodes to this loop.
    if (p->small) {
      if (p->cnodes <= 31)
        for (cmGxIONode* io : p->ioNodes)
          if (io && io->test_schedule_with_requirements(have, step, forReservation, ignoreState)) {
            refuse(D_NEGOTIATE, log, "IONode \"%s\" of Partition \"%s\" is not available.\n", io->name.data(), pid);
            return 1;
          }
      for (cmGxNodeCard* nc : p->nodeCards)
        if (nc && nc->test_schedule_with_requirements(p, have, step, forReservation, ignoreState)) {
          refuse(D_NEGOTIATE, log, "NodeCard \"%s\" of BP \"%s\" of Partition \"%s\" is not available.\n",
                 nc->id.data(), bp->id().data(), pid);
          return 1;
        }
    }
    if (bp->test_schedule_with_requirements(p, have, step, forReservation, ignoreState)) {
      refuse(D_NEGOTIATE, "GX: test_schedule_with_requirements() - %s",
             "BP \"%s\" of Partition \"%s\" is not available.\n", bp->id().data(), pid);
      return 1;
    }
  }
  // Wires are reached only once every BP has passed. A partition without wires ends here with 0.
  for (cmGxWire* w : p->wires)
    if (w && w->test_schedule_with_requirements(have, step, forReservation, ignoreState)) {
      refuse(D_NEGOTIATE, "GX: test_schedule_with_requirements() - %s",
             "Wire \"%s\" of Partition \"%s\" is not available.\n", w->id().data(), pid);
      return 1;
    }
  return 0;
}
