// Small partitions inside one BP: an I/O node's share of a node card (16 c-nodes), a node
// card (32), a pair of node cards (64), a quarter (128) or two quarters (256). BPs and
// quarters that already hold small partitions are tried first, so that they pack together.
#include <algorithm>

#include "cm/grallix/cmGxReasons.h"
#include "cm/grallix/cmGxPartitionManager.h"
#include "cm/model/ClassRec.h"
#include "cm/model/cmStep.h"
#include "cm/sched/Accumulator.h"
#include "cm/sched/Scheduler.h"
#include "cm/sched/SchedulingReasons.h"
#include "lib/model/StepVars.h"
#include "zqapi/log/Debug.h"

namespace {

// Filters the machine's BPs once, looks inside the ones that pass for places of the requested
// size, and builds a candidate partition for each place found until the comparison says to stop.
// CardTests holds the node card checks that the sizes share; the lambda offer turns a place into a
// partition and keeps the better one in best. Refusals go through refuse to the step's reasons,
// with a few added directly or just logged. The winner gets its boot settings last and is handed
// over in the accumulator, so the search needs gx_scope and the virtual spaces set up beforehand.
const char* const kName = "schedule_grallix_by_small";

// A refusal: its reason added and written to the detail log.
void refuse(const string& reason) {
  // The level sends this to the detail log, while gxAddReason below keeps the same text as a
  // reason; callers that must not leave a reason use dprintfx directly instead.
  dprintfx(D_FULLDEBUG, "GX: schedule_grallix_by_small: %s", reason.data());
  gxAddReason(reason);
}

// "set aside for top-dog" when the window starts now, reaches into the future and the unit
// is free now; "busy" otherwise.
const char* useText(bool freeNow) {
  // Callers reach this after finding the unit in use somewhere in the window, so a unit that is
  // free now clashes with a later use. With current 0, last 3 and freeNow true the text is "set
  // aside for top-dog"; with last 0 it is "busy".
  const VirtualSpaceTable* vs = virtual_spaces();
  return vs->current == 0 && vs->last > 0 && freeNow ? "set aside for top-dog" : "busy";
}

// True makes both callers refuse, but differently: the BP loop just logs it, while
// CardTests::reservable also gives the step a reason.
bool setAside(GxAmount& a) { return a.testVirtual(1, 1) == 0; }

// The node card tests the sizes share: state, set aside for a reservation, outside the
// reservation the step is bound to. 0, or 1 with the reason given.
struct CardTests {
  // Needed for the reason texts alone; the tests themselves look at the node card.
  cmGxBP* bp;
  bool bound;  // the step is bound to a reservation and this is no reservation's search
  // State 0 is the one state a node card may be in, which is stricter than the BP loop, where
  // state 3 passes as well. False means the reason has already been given.
  bool up(cmGxNodeCard* nc) const {
    if (nc->state == 0) return true;
    string r;
    dprintfToBuf(r, 3, "NodeCard \"%s\" of Quarter \"%s\" of BP \"%s\" is not UP (state = %s).\n", nc->id.data(),
                 gx_quarter_name(nc->quarterIndex), bp->name.data(), gx_component_state_name(nc->state));
    refuse(r);
    return false;
  }
  // Checks the reservation hold first, then, for a bound step, the include mark. A false return
  // has added exactly one reason, so callers just go on to the next place.
  bool reservable(cmGxNodeCard* nc) const {
    string r;
    if (setAside(nc->reserved)) {
      dprintfToBuf(r, 3, "NodeCard \"%s\" of Quarter \"%s\" of BP \"%s\" is set aside for advance reservation.\n",
                   nc->id.data(), gx_quarter_name(nc->quarterIndex), bp->name.data());
      refuse(r);
      return false;
    }
    // The mark has to be current before a bound step is searched for; gxIncludeReservation resets
    // the marks and sets those of the step's reservation.
    if (bound && !nc->reservationInclude) {
      dprintfToBuf(r, 3, "NodeCard \"%s\" of Quarter \"%s\" of BP \"%s\" is not part of advance reservation.\n",
                   nc->id.data(), gx_quarter_name(nc->quarterIndex), bp->name.data());
      refuse(r);
      return false;
    }
    return true;
  }
  // Free of every use over the window (32 and 64).
  bool unused(cmGxNodeCard* nc) const {
    if (nc->exclusive.getVirtual() <= 0 && nc->steps_running.getVirtual() <= 0) return true;
    const bool freeNow = nc->exclusive.getVirtual(0) == 0 && nc->steps_running.getVirtual() == 0;
    string r;
    dprintfToBuf(r, 3, "NodeCard \"%s\" of Quarter \"%s\" of BP \"%s\" is %s.\n", nc->id.data(),
                 gx_quarter_name(nc->quarterIndex), bp->name.data(), useText(freeNow));
    refuse(r);
    return false;
  }
};

}  // namespace

// Returns 0 with the chosen partition in acc, or -1 with acc untouched. Sizes up to 64 are
// searched by node card inside each quarter, 128 and 256 by whole quarters. forReservation equal
// to 1 lifts the limit to the bound reservation's hardware.
int Hard::schedule_grallix_by_small(cmStep* step, int size, Accumulator* acc, int forReservation) {
  static const char* const fn = "int Hard::schedule_grallix_by_small(cmStep*, int, Accumulator*, int)";
  dprintfx(D_SCHED_CALLS, "schedule_grallix_by_small: Entered\n");
  // Logs the source line of the exit, not the return code, so the log tells the failing exits
  // apart; rc is passed through unchanged.
  auto exiting = [](int line, int rc) {
    dprintfx(D_SCHED_CALLS, "schedule_grallix_by_small: Exiting(%d)\n", line);
    return rc;
  };
  // The sizes handled below rely on this: after the branches for 16, 32, 64 and 128, whatever is
  // left is taken as 256.
  if (std::find(std::begin(kGxSmallSizes), std::end(kGxSmallSizes), size) == std::end(kGxSmallSizes)) {
    dprintfx(D_ALWAYS, "GX: ERROR in %s: invoked with size = %d; valid sizes are 16, 32, 64, 128 or 256 only\n", fn,
             size);
    return exiting(__LINE__, -1);
  }
  const GxStepRequest req = gxRequestOf(step);
  // A strict TORUS request ends here before a BP is looked at. PREFER_TORUS goes on, because it
  // can be met with MESH, which offer and the final settings put in its place.
  if (req.connection == StepVarsGrallix::TORUS) {
    gxAddReason("gx_connection=TORUS not supported for small partitions.\n");
    return exiting(__LINE__, -1);
  }
  cmGxMachine* m = gx_scope.machine;
  const bool bound = req.boundToReservation && forReservation != 1;

  // The BPs that may hold the partition, those running the most steps first.
  std::vector<std::pair<cmGxBP*, int>> candidates;
  // The tests run in a fixed order and stop at the first failure, so a BP contributes at most one
  // reason.
  for (cmGxBP* bp : m->bpList()) {
    const char* id = bp->name.data();
    string r;
    if (bp->state != 0 && bp->state != 3) {
      dprintfToBuf(r, 3, "BP \"%s\" is in %s state.\n", id, gx_component_state_name(bp->state));
      gxAddReason(r);
      continue;
    }
    if (bp->drained) {
      dprintfToBuf(r, 3, "BP \"%s\" is on drain list.\n", id);
      refuse(r);
      continue;
    }
    if (size < bp->min_partition_size) {
      dprintfToBuf(r, 3, "BP \"%s\" has insufficient I/O nodes to support partitions of size %d.\n", id, size);
      refuse(r);
      continue;
    }
    // A step without a class record is refused on each BP that gets this far, the same as a class
    // that may not use the BP.
    if (step->class_rec == nullptr || !step->class_rec->canUseGxClass(bp->name)) {
      dprintfToBuf(r, 3, "BP \"%s\" cannot be used by job class.\n", id);
      refuse(r);
      continue;
    }
    if (setAside(bp->reserved)) {
      // A BP a reservation holds whole leaves no reason: the step may not wait for it.
      dprintfx(D_FULLDEBUG, "GX: schedule_grallix_by_small: BP \"%s\" is set aside for advance reservation.\n", id);
      continue;
    }
    // Either mark lets the BP through, as a reservation may hold just part of it. Which of its
    // node cards belong to the reservation is then decided in CardTests::reservable.
    if (bound && !bp->reservationInclude && !bp->reservationIncludeSmall) {
      dprintfToBuf(r, 3, "BP \"%s\" is not part of advance reservation.\n", id);
      refuse(r);
      continue;
    }
    if (!step->gxRequirementsSatisfied(bp)) {
      dprintfToBuf(r, 3, "BP \"%s\" fails gx_requirements check.\n", id);
      refuse(r);
      continue;
    }
    if (bp->exclusive.getVirtual() > 0) {
      dprintfToBuf(r, 3, "BP \"%s\" is %s.\n", id, useText(bp->exclusive.getVirtual(0) == 0));
      refuse(r);
      continue;
    }
    // Keeps the list sorted by running steps, highest first, with ties in machine order. Counts 2,
    // 0, 3, 2 arriving in that order give 2, then 2 0, then 3 2 0, then 3 2 2 0. A BP running
    // nothing goes straight to the end.
    const int running = bp->steps_running.getVirtual();
    auto at = candidates.end();
    if (running > 0)
      at = std::find_if(candidates.begin(), candidates.end(), [running](const auto& c) { return c.second < running; });
    candidates.insert(at, {bp, running});
  }
  // The single reasons were added in the loop; this adds the summary for the case where no BP is
  // left to look into.
  if (candidates.empty()) {
    dprintfx(D_NEGOTIATE, "GX: schedule_grallix_by_small: all BPs are busy/drained; no solution for step %s\n",
             step->id().data());
    gxAddReason("All BPs are busy and/or drained.\n");
    return exiting(__LINE__, -1);
  }

  // Weights matter when partitions may be reused or when some are on the terminating-and-available
  // list; otherwise the vector is not computed.
  const bool weigh = gx_scope.reuse() || !gx_scope.partitions->terminatingAndAvailablePartitions.empty();
  cmGxPartition* best = nullptr;
  bool stop = false;
  // Takes a place that has passed its tests. The partition starts with one reference, and the
  // comparison updates best and sets stop, which the loops below check before trying another
  // place. cards must not be empty when ion is given, since the I/O node's name is built from the
  // first card.
  auto offer = [&](cmGxBP* bp, const std::vector<cmGxNodeCard*>& cards, cmGxIONode* ion) {
    auto* p = new cmGxPartition(m);
    p->get_ref(nullptr);
    p->name = "";
    p->connection = req.connection == StepVarsGrallix::PREFER_TORUS ? int(StepVarsGrallix::MESH) : req.connection;
    p->bps.push_back(bp);
    p->bpNames.insert(bp->name);
    for (cmGxNodeCard* nc : cards) {
      p->nodeCards.push_back(nc);
      p->nodeCardNames.insert(nc->id);
    }
    if (ion) {
      p->ioNodes.push_back(ion);
      // The node card's id in front keeps apart I/O nodes that have the same id on different
      // cards.
      p->ioNodeNames.insert(cards.front()->id + "-" + ion->id);
    }
    // A small partition covers no whole BP, so its shape is 0x0x0 and its size is carried by
    // cnodes alone.
    p->shape = Size3D(0, 0, 0);
    p->cnodes = size;
    // Marked small before it is weighed: it disturbs only the node cards it takes.
    p->small = 1;
    if (weigh) p->compute_reuse_weight_vector();
    stop = evaluate_and_compare_grallix_solutions(p, best, kName);
  };

  for (const auto& candidate : candidates) {
    if (stop) break;
    // A plain variable: the lambdas below take it, which a structured binding cannot be.
    cmGxBP* const bp = candidate.first;
    cmGxQuarter* const* q = bp->quarters;
    dprintfx(D_FULLDEBUG, "GX: schedule_grallix_by_small: considering BP \"%s\"; steps virtual Q1=%d, Q2=%d, Q3=%d, Q4=%d\n",
             bp->name.data(), q[0]->exclusive.getVirtual(), q[1]->exclusive.getVirtual(), q[2]->exclusive.getVirtual(),
             q[3]->exclusive.getVirtual());
    const CardTests t{bp, bound};
    if (size <= 64) {
      // Sorts quarter indexes by use, highest first; the stable sort leaves equal quarters in
      // index order. Counts 0, 2, 0, 1 for Q1 to Q4 give the order Q2, Q4, Q1, Q3.
      std::vector<int> order = {0, 1, 2, 3};
      std::stable_sort(order.begin(), order.end(),
                       [&](int a, int b) { return q[a]->exclusive.getVirtual() > q[b]->exclusive.getVirtual(); });
      for (int qi : order) {
        if (stop) break;
        const std::vector<cmGxNodeCard*>& cards = q[qi]->nodeCards;
        if (size == 64) {
          // Pairs of the quarter's order; a pair needs both of its cards.
          for (size_t k = 0; k + 1 < cards.size() && k < 4 && !stop; k += 2) {
            // The loop yields cards 0 and 1, then 2 and 3. In a quarter with three cards the
            // second pair is not formed and card 2 is left out.
            cmGxNodeCard* a = cards[k];
            cmGxNodeCard* b = cards[k + 1];
            if (!t.up(a)) continue;
            // One I/O node on either card is enough for the pair to boot, so the pair fails here
            // when both have none.
            if (a->ionodeCount <= 0 && b->ionodeCount <= 0) {
              string r;
              dprintfToBuf(r, 3, "NodeCard \"%s\" of Quarter \"%s\" of BP \"%s\" has no io_nodes.\n", a->id.data(),
                           gx_quarter_name(a->quarterIndex), bp->name.data());
              refuse(r);
              continue;
            }
            // Short-circuiting stops at the first failed test, so a rejected pair leaves one
            // reason, and b is not examined once a has failed.
            if (!t.reservable(a) || !t.unused(a)) continue;
            if (!t.up(b) || !t.reservable(b) || !t.unused(b)) continue;
            dprintfx(D_NEGOTIATE,
                     "GX: schedule_grallix_by_small: NodeCards \"%s\" and \"%s\" of Quarter \"%s\" of BP \"%s\" are "
                     "available!\n",
                     a->id.data(), b->id.data(), gx_quarter_name(a->quarterIndex), bp->name.data());
            offer(bp, {a, b}, nullptr);
          }
          continue;
        }
        for (cmGxNodeCard* nc : cards) {
          if (stop) break;
          const char* quarter = gx_quarter_name(nc->quarterIndex);
          if (!t.up(nc)) continue;
          string r;
          if (size == 32 && nc->ionodeCount < 1) {
            dprintfToBuf(r, 3, "NodeCard \"%s\" of Quarter \"%s\" of BP \"%s\" has no io_nodes.\n", nc->id.data(),
                         quarter, bp->name.data());
            refuse(r);
            continue;
          }
          if (size == 16) {
            // A 16 c-node partition is one I/O node's half of a 32 c-node card, so the card needs
            // two I/O nodes to be split.
            if (nc->ionodeCount < 2) {
              dprintfToBuf(r, 3, "NodeCard \"%s\" of Quarter \"%s\" of BP \"%s\" does not have 2 io_nodes.\n",
                           nc->id.data(), quarter, bp->name.data());
              refuse(r);
              continue;
            }
            // One running step is tolerated, as it may occupy the other half of the card; the I/O
            // node loop below finds out which half is free. With two steps running, or an
            // exclusive use, the card has nothing left to give.
            if (nc->exclusive.getVirtual() > 0 || nc->steps_running.getVirtual() > 1) {
              const bool freeNow = nc->exclusive.getVirtual(0) == 0 && nc->steps_running.getVirtual(0) <= 1;
              dprintfToBuf(r, 3, "NodeCard \"%s\" of Quarter \"%s\" of BP \"%s\" is %s.\n", nc->id.data(), quarter,
                           bp->name.data(), useText(freeNow));
              refuse(r);
              continue;
            }
          }
          if (!t.reservable(nc)) continue;
          if (size == 32) {
            if (!t.unused(nc)) continue;
            dprintfx(D_NEGOTIATE,
                     "GX: schedule_grallix_by_small: NodeCard \"%s\" of Quarter \"%s\" of BP \"%s\" is available!\n",
                     nc->id.data(), quarter, bp->name.data());
            offer(bp, {nc}, nullptr);
            continue;
          }
          // Both I/O nodes of an idle card are offered as separate candidates; with one half in
          // use, the busy I/O node is refused and the other offered.
          for (cmGxIONode* ion : nc->ioNodes) {
            if (stop) break;
            if (ion->exclusive.getVirtual() > 0) {
              dprintfToBuf(r, 3, "IONode \"%s\" of NodeCard \"%s\" of BP \"%s\" is %s.\n", ion->id.data(),
                           nc->id.data(), bp->name.data(), useText(ion->exclusive.getVirtual(0) == 0));
              refuse(r);
              continue;
            }
            dprintfx(D_NEGOTIATE,
                     "GX: schedule_grallix_by_small: IONode \"%s\" of NodeCard \"%s\" of BP \"%s\" is available!\n",
                     ion->id.data(), nc->id.data(), bp->name.data());
            offer(bp, {nc}, ion);
          }
        }
      }
      continue;
    }
    // 128 and 256: whole quarters, in their order. A quarter holds such a partition only
    // with all four of its node cards.
    auto quarterPasses = [&](int qi, int64_t& ionodes) {
      string r;
      const char* qn = gx_quarter_name(qi);
      if (q[qi]->exclusive.getVirtual() > 0) {
        dprintfToBuf(r, 3, "Quarter \"%s\" of BP \"%s\" is %s.\n", qn, bp->name.data(),
                     useText(q[qi]->exclusive.getVirtual(0) == 0));
        refuse(r);
        return false;
      }
      // The size test guards the indexing below and the copy in firstFour.
      const std::vector<cmGxNodeCard*>& cards = q[qi]->nodeCards;
      if (cards.size() < 4) {
        dprintfToBuf(r, 3, "Quarter \"%s\" of BP \"%s\" has fewer than 4 node cards.\n", qn, bp->name.data());
        refuse(r);
        return false;
      }
      ionodes = 0;
      // Use was judged above by the quarter's own count, so the cards are checked here for state
      // and reservation.
      for (size_t k = 0; k < 4; ++k) {
        if (!t.up(cards[k]) || !t.reservable(cards[k])) return false;
        ionodes += cards[k]->ionodeCount;
      }
      if (ionodes == 0) {
        dprintfToBuf(r, 3,
                     size == 128 ? "Quarter \"%s\" of BP \"%s\" does not have a nodecard with > 0 io_nodes.\n"
                                 : "Quarter \"%s\" of BP \"%s\" do not have a nodecard with > 0 io_nodes.\n",
                     qn, bp->name.data());
        refuse(r);
        return false;
      }
      return true;
    };
    // Appends, so that two calls collect eight cards for 256. Call it after quarterPasses has
    // succeeded, because it assumes four cards are there.
    auto firstFour = [&](int qi, std::vector<cmGxNodeCard*>& out) {
      out.insert(out.end(), q[qi]->nodeCards.begin(), q[qi]->nodeCards.begin() + 4);
    };
    if (size == 128) {
      for (int qi = 0; qi < 4 && !stop; ++qi) {
        int64_t ions = 0;
        if (!quarterPasses(qi, ions)) continue;
        dprintfx(D_NEGOTIATE, "GX: schedule_grallix_by_small: Quarter \"%s\" of BP \"%s\" is available!\n",
                 gx_quarter_name(qi), bp->name.data());
        std::vector<cmGxNodeCard*> cards;
        firstFour(qi, cards);
        offer(bp, cards, nullptr);
      }
      continue;
    }
    // Stepping by two pairs Q1 with Q2 and Q3 with Q4; Q2 with Q3 is not a possible partition.
    for (int qi = 0; qi < 4 && !stop; qi += 2) {
      int64_t first = 0, second = 0;
      if (!quarterPasses(qi, first) || !quarterPasses(qi + 1, second)) continue;
      // Totals of 4 and 4 go together, 4 and 2 do not, even though each quarter would pass for a
      // 128 partition on its own.
      if (first != second) {
        string r;
        dprintfToBuf(r, 3, "Quarters \"%s\" and \"%s\" of BP \"%s\" do not have the same number of I/O nodes.\n",
                     gx_quarter_name(qi), gx_quarter_name(qi + 1), bp->name.data());
        refuse(r);
        continue;
      }
      dprintfx(D_NEGOTIATE, "GX: schedule_grallix_by_small: Quarters \"%s\" and \"%s\" of BP \"%s\" is available!\n",
               gx_quarter_name(qi), gx_quarter_name(qi + 1), bp->name.data());
      std::vector<cmGxNodeCard*> cards;
      firstFour(qi, cards);
      firstFour(qi + 1, cards);
      offer(bp, cards, nullptr);
    }
  }
  // No place was accepted, and the refusals met on the way have already left their reasons.
  if (best == nullptr) return exiting(__LINE__, -1);
  best->small = 1;
  best->setDefaultParameters();
  // After the defaults, which would reset them: every size is booted the way the step asks.
  best->partitionType = req.partitionType;
  best->connection = req.connection == StepVarsGrallix::PREFER_TORUS ? int(StepVarsGrallix::MESH) : req.connection;
  // The accumulator gets the partition before the reference taken in offer is given back; the
  // other order could free it first.
  acc->setGxPartition(best);
  best->rel_ref(nullptr);
  return exiting(__LINE__, 0);
}
