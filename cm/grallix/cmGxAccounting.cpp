// The Grallix counts: every BP, quarter, node card, I/O node, wire and partition record counts
// its users (0 is free). A partition's requirement is spread over the components it occupies:
// whole BPs and their wires; node cards and quarters in one BP for a small partition; single
// I/O nodes below 32 c-nodes. Decrease verbs take (add the requirement), increase verbs give
// back. Callers hold "gx_machine.lock" for writing around the whole pattern.
#include "cm/grallix/cmGxMachine.h"
#include "cm/grallix/cmGxPartition.h"
#include "zqapi/log/Debug.h"

namespace {
// A single bit above the 32-bit range, hence the 64-bit type. The count lines below are written
// under this flag.
constexpr uint64_t D_GX_COUNTS = 0x10000000000ULL;

// Gives back v on the spaces i..j (or the real amount and spaces 0..j) without going below 0.
template <class Lower>
void clampedLower(int& x, int v, Lower&& log) {
  // The log call comes before x is cleared, so the message shows the count as it was. A give-back
  // of 3 on a count of 2 logs 2 and 3 and leaves 0; a give-back of 2 on 3 leaves 1 and logs
  // nothing.
  if (v > x) {
    log(x, v);
    x = 0;
  } else {
    x -= v;
  }
}
}  // namespace

void GxAmount::decreaseReal(const int& v, const int& j) {
  // Only positive amounts are held at 0 here; zero and negative ones take the base class's path.
  if (v <= 0) return ResourceAmount<int>::decreaseReal(v, j);
  // Shared by the real amount and all the spaces, so one call writes at most one message, for the
  // first count found too low.
  bool logged = false;
  auto log = [&](int had, int wanted) {
    if (!logged)
      dprintfx(D_ALWAYS, "GX: ERROR - a give-back of %d on a count of %d held at 0\n", wanted, had);
    logged = true;
  };
  clampedLower(real_, v, log);
  // Space j is included, and each space is held at 0 by itself. Giving back 1 on a real amount of
  // 1 with spaces 0 and 2 leaves the real amount at 0 and the spaces at 0 and 1, with one message
  // for space 0. A j below 0 changes the real amount alone.
  for (int k = 0; k <= j; ++k) clampedLower(at(k), v, log);
}

void GxAmount::decreaseVirtual(const int& v, const int& i, const int& j) {
  if (v <= 0) return ResourceAmount<int>::decreaseVirtual(v, i, j);
  bool logged = false;
  auto log = [&](int had, int wanted) {
    if (!logged)
      dprintfx(D_ALWAYS, "GX: ERROR - a virtual give-back of %d on a count of %d held at 0\n", wanted, had);
    logged = true;
  };
  // The real amount is not touched. Both ends are included, so i = 1 and j = 3 lower three spaces,
  // and an i above j lowers none.
  for (int k = i; k <= j; ++k) clampedLower(at(k), v, log);
}

// ---- quarters, I/O nodes, wires: one exclusive count each ----

#define ZQ_GX_SIMPLE_VERBS(Class)                                                                 \
  void Class::initializeRequirementsOnResources() { exclusive.resetRequirement(); }              \
  void Class::increaseRequirementsOnResources() { exclusive.increaseRequirement(1); }            \
  void Class::decreaseRequirementsOnResources() { exclusive.decreaseRequirement(1); }            \
  void Class::decreaseVirtualResourcesByRequirements() {                                         \
    exclusive.decreaseVirtualResourcesByRequirements();                                         \
  }                                                                                              \
  void Class::increaseVirtualResourcesByRequirements() {                                         \
    exclusive.increaseVirtualResourcesByRequirements();                                         \
  }                                                                                              \
  void Class::decreaseRealResourcesByRequirements() { exclusive.decreaseRealResourcesByRequirements(); } \
  void Class::increaseRealResourcesByRequirements() { exclusive.increaseRealResourcesByRequirements(); }

// Increasing or decreasing a requirement changes only the pending demand, by one; the counts move
// when one of the four apply verbs runs. All of these verbs work on exclusive alone and leave
// reserved as it is.
ZQ_GX_SIMPLE_VERBS(cmGxQuarter)
ZQ_GX_SIMPLE_VERBS(cmGxIONode)
ZQ_GX_SIMPLE_VERBS(cmGxWire)
#undef ZQ_GX_SIMPLE_VERBS

void cmGxQuarter::initializeVirtualResourcesFromVirtualSpace(int s) {
  exclusive.resetVirtual(s);
  reserved.resetVirtual(s);
}
void cmGxQuarter::cleanPartitionData() {
  exclusive.clean();
  reserved.clean();
}

void cmGxIONode::initializeVirtualResourcesFromVirtualSpace(int s) {
  exclusive.resetVirtual(s);
  reserved.resetVirtual(s);
}
void cmGxIONode::cleanPartitionData() {
  exclusive.clean();
  reserved.clean();
  // The partition's name and state go with the counts, so that a cleaned I/O node does not still
  // name a partition that no longer counts on it.
  currentPartitionId = "";
  currentPartitionState = rm_to_GxPartitionState_t(0);
  // Written after the clean, so the line shows the count as it is left. The flag is tested first
  // because the arguments, with the count's text, would otherwise be built on every call.
  if (dprintf_flag_is_set(D_GX_COUNTS))
    dprintfx(D_GX_COUNTS, "GX: ION=%s: %s in %s\n", name.data(), string(exclusive).data(),
             "void cmGxIONode::cleanPartitionData()");
}

void cmGxWire::initializeVirtualResourcesFromVirtualSpace(int s) {
  exclusive.resetVirtual(s);
  reserved.resetVirtual(s);
}
void cmGxWire::cleanPartitionData() {
  exclusive.clean();
  reserved.clean();
  currentPartitionId = "";
  currentPartitionState = 0;  // free
  reuseWeight = 0;
}

// ---- node cards ----

namespace {
// The counts' texts are made only when their lines are written: the searches reset every
// component's requirements, many times a cycle.
void logCard(cmGxNodeCard* nc, const char* fn) {
  if (!dprintf_flag_is_set(D_GX_COUNTS)) return;
  dprintfx(D_GX_COUNTS, "GX: NC=%s: ex: %s in %s\n", nc->name.data(), string(nc->exclusive).data(), fn);
  dprintfx(D_GX_COUNTS, "GX: NC=%s: ru: %s in %s\n", nc->name.data(), string(nc->steps_running).data(), fn);
}
void logBP(cmGxBP* bp, const char* fn) {
  if (!dprintf_flag_is_set(D_GX_COUNTS)) return;
  dprintfx(D_GX_COUNTS, "GX: BP=%s: ex: %s in %s\n", bp->id().data(), string(bp->exclusive).data(), fn);
  dprintfx(D_GX_COUNTS, "GX: BP=%s: ru: %s in %s\n", bp->id().data(), string(bp->steps_running).data(), fn);
}
// A partition below 32 c-nodes occupies I/O nodes, not the whole node card.
bool onIONodes(const cmGxPartition* p) { return p->cnodes <= 31; }
}  // namespace

void cmGxNodeCard::initializeRequirementsOnResources() {
  // No partition is given here, so all of the card's I/O nodes are reset, whichever of them an
  // earlier search had asked for.
  for (cmGxIONode* io : ioNodes) io->initializeRequirementsOnResources();
  exclusive.resetRequirement();
  steps_running.resetRequirement();
  logCard(this, "void cmGxNodeCard::initializeRequirementsOnResources()");
}

void cmGxNodeCard::increaseRequirementsOnResources(cmGxPartition* p) {
  // From 32 c-nodes up a partition asks for the card itself. A smaller one asks only for its own
  // I/O nodes and leaves the card's exclusive requirement alone, so that others can use the rest
  // of the card. With 16 c-nodes each of its I/O nodes gets 1 and the card's exclusive gets 0. The
  // partition's whole I/O node list is walked for each card this is called on.
  if (!onIONodes(p)) exclusive.increaseRequirement(1);
  else
    for (cmGxIONode* io : p->ioNodes) io->increaseRequirementsOnResources();
  // Raised in both cases: for a partition on I/O nodes this is the only count of the card itself
  // that shows the use.
  steps_running.increaseRequirement(1);
  logCard(this, "void cmGxNodeCard::increaseRequirementsOnResources(cmGxPartition*)");
}

void cmGxNodeCard::decreaseRequirementsOnResources(cmGxPartition* p) {
  // Takes back what increaseRequirementsOnResources added. The c-node count of p must be the same
  // in both calls, as it decides whether the card or the I/O nodes are lowered.
  if (!onIONodes(p)) exclusive.decreaseRequirement(1);
  else
    for (cmGxIONode* io : p->ioNodes) io->decreaseRequirementsOnResources();
  steps_running.decreaseRequirement(1);
  logCard(this, "void cmGxNodeCard::decreaseRequirementsOnResources(cmGxPartition*)");
}

// The I/O nodes an apply verb reaches: the card's own with no partition, the partition's
// when it sits on I/O nodes.
#define ZQ_GX_CARD_APPLY(Verb)                                                     \
  void cmGxNodeCard::Verb(cmGxPartition* p) {                                      \
    if (p == nullptr) {                                                            \
      for (cmGxIONode* io : ioNodes) io->Verb();                                   \
    } else if (onIONodes(p)) {                                                     \
      for (cmGxIONode* io : p->ioNodes) io->Verb();                                \
    }                                                                              \
    exclusive.Verb();                                                              \
    steps_running.Verb();                                                          \
    logCard(this, "void cmGxNodeCard::" #Verb "(cmGxPartition*)");                 \
  }
// With a partition of 32 c-nodes or more no I/O node is reached, only the card's own two counts.
// With a null p every I/O node applies whatever requirement it holds, so requirements left from an
// earlier search must have been reset before.
ZQ_GX_CARD_APPLY(decreaseVirtualResourcesByRequirements)
ZQ_GX_CARD_APPLY(increaseVirtualResourcesByRequirements)
ZQ_GX_CARD_APPLY(decreaseRealResourcesByRequirements)
ZQ_GX_CARD_APPLY(increaseRealResourcesByRequirements)
#undef ZQ_GX_CARD_APPLY

void cmGxNodeCard::initializeVirtualResourcesFromVirtualSpace(int s) {
  // The counts move to the state of space s together, from the I/O nodes up to the card, the
  // reserved ones included. Requirements are not reset here.
  for (cmGxIONode* io : ioNodes) io->initializeVirtualResourcesFromVirtualSpace(s);
  exclusive.resetVirtual(s);
  steps_running.resetVirtual(s);
  reserved.resetVirtual(s);
  reservedSmall.resetVirtual(s);
}

void cmGxNodeCard::cleanPartitionData() {
  for (cmGxIONode* io : ioNodes) io->cleanPartitionData();
  exclusive.clean();
  steps_running.clean();
  reserved.clean();
  reservedSmall.clean();
  currentPartitionId = "";
  currentPartitionState = 0;
  reuseWeight = 0;
}

// ---- base partitions ----

void cmGxBP::initializeRequirementsOnResources() {
  forEachNodeCard([](cmGxNodeCard* nc) { nc->initializeRequirementsOnResources(); });
  // An entry of quarters can be null, so each walk over them tests it.
  for (cmGxQuarter* q : quarters) if (q) q->initializeRequirementsOnResources();
  exclusive.resetRequirement();
  steps_running.resetRequirement();
  logBP(this, "void cmGxBP::initializeRequirementsOnResources()");
}

void cmGxBP::increaseRequirementsOnResources(cmGxPartition* p) {
  // A small partition asks for node cards and quarters and leaves the BP's exclusive requirement
  // alone, so that several small partitions can share one BP. A larger one asks for the BP as a
  // whole, without touching its cards or quarters. steps_running rises by one either way.
  if (p->small) {
    for (cmGxNodeCard* nc : p->nodeCards) nc->increaseRequirementsOnResources(p);
    // A quarter is counted once for the partition, not once for each card. With four cards only
    // the quarter of card 0 rises by 1; with eight, the quarter of card 4 rises as well. This
    // relies on the card list being ordered by quarter, so that index 4 is the first card of the
    // second one.
    if (!p->nodeCards.empty() && p->nodeCards[0]->quarter) p->nodeCards[0]->quarter->increaseRequirementsOnResources();
    // Eight node cards span two quarters.
    if (p->nodeCards.size() > 4 && p->nodeCards[4]->quarter) p->nodeCards[4]->quarter->increaseRequirementsOnResources();
  } else {
    exclusive.increaseRequirement(1);
  }
  steps_running.increaseRequirement(1);
  logBP(this, "void cmGxBP::increaseRequirementsOnResources(cmGxPartition*)");
}

void cmGxBP::decreaseRequirementsOnResources(cmGxPartition* p) {
  // Mirrors the increase branch for branch, with the same two quarters. The small flag and the
  // card list of p must not change between the two calls, or other components would be lowered
  // than were raised.
  if (p->small) {
    for (cmGxNodeCard* nc : p->nodeCards) nc->decreaseRequirementsOnResources(p);
    if (!p->nodeCards.empty() && p->nodeCards[0]->quarter) p->nodeCards[0]->quarter->decreaseRequirementsOnResources();
    if (p->nodeCards.size() > 4 && p->nodeCards[4]->quarter) p->nodeCards[4]->quarter->decreaseRequirementsOnResources();
  } else {
    exclusive.decreaseRequirement(1);
  }
  steps_running.decreaseRequirement(1);
  logBP(this, "void cmGxBP::decreaseRequirementsOnResources(cmGxPartition*)");
}

#define ZQ_GX_BP_APPLY(Verb)                                                                 \
  void cmGxBP::Verb(cmGxPartition* p) {                                                      \
    if (p == nullptr) {                                                                      \
      forEachNodeCard([](cmGxNodeCard* nc) { nc->Verb(nullptr); });                           \
      for (cmGxQuarter* q : quarters) if (q) q->Verb();                                      \
    } else if (p->small) {                                                                   \
      for (cmGxNodeCard* nc : p->nodeCards) nc->Verb(p);                                     \
      for (cmGxQuarter* q : quarters) if (q) q->Verb();                                      \
    }                                                                                        \
    exclusive.Verb();                                                                        \
    steps_running.Verb();                                                                    \
    logBP(this, "void cmGxBP::" #Verb "(cmGxPartition*)");                                   \
  }
// A null p applies the whole BP, down to every I/O node. A small partition reaches its own cards
// but all the quarters of the BP, each by the requirement it holds. For a partition of whole BPs
// only the BP's own two counts are applied.
ZQ_GX_BP_APPLY(decreaseVirtualResourcesByRequirements)
ZQ_GX_BP_APPLY(increaseVirtualResourcesByRequirements)
ZQ_GX_BP_APPLY(decreaseRealResourcesByRequirements)
ZQ_GX_BP_APPLY(increaseRealResourcesByRequirements)
#undef ZQ_GX_BP_APPLY

void cmGxBP::initializeVirtualResourcesFromVirtualSpace(int s) {
  forEachNodeCard([s](cmGxNodeCard* nc) { nc->initializeVirtualResourcesFromVirtualSpace(s); });
  for (cmGxQuarter* q : quarters) if (q) q->initializeVirtualResourcesFromVirtualSpace(s);
  exclusive.resetVirtual(s);
  steps_running.resetVirtual(s);
  reserved.resetVirtual(s);
  reservedSmall.resetVirtual(s);
}

void cmGxBP::cleanPartitionData() {
  forEachNodeCard([](cmGxNodeCard* nc) { nc->cleanPartitionData(); });
  for (cmGxQuarter* q : quarters) if (q) q->cleanPartitionData();
  exclusive.clean();
  steps_running.clean();
  reserved.clean();
  reservedSmall.clean();
  // Clears the label that a real take writes on the BP of a partition that is not small; the cards
  // clear their own above.
  currentPartitionId = "";
  currentPartitionState = currentPartitionStateOf(0);
  reuseWeight = 0;
}

// ---- the machine ----

std::vector<cmGxBP*> cmGxMachine::bpList() {
  // The result is a copy of the pointers, which takes no references, so it is good only while the
  // machine's list keeps its records. The casts are unchecked: each record in the list must have
  // been created as a cmGxBP.
  std::vector<cmGxBP*> out;
  UiList<GxBP>::cursor_t cur = nullptr;
  for (GxBP* b = bps.list.next(cur); b; b = bps.list.next(cur)) out.push_back(static_cast<cmGxBP*>(b));
  return out;
}

std::vector<cmGxWire*> cmGxMachine::wireList() {
  std::vector<cmGxWire*> out;
  UiList<GxWire>::cursor_t cur = nullptr;
  for (GxWire* w = wires.list.next(cur); w; w = wires.list.next(cur)) out.push_back(static_cast<cmGxWire*>(w));
  return out;
}

namespace {
void releaseRequired(std::vector<cmGxPartition*>& list) {
  // Gives back the reference that increaseRequirementsOnResourcesBy took for each entry. A
  // partition entered twice holds two references and is released twice. The list is then emptied,
  // since its pointers may no longer be valid.
  for (cmGxPartition* p : list) p->rel_ref(nullptr);
  list.clear();
}
}  // namespace

int cmGxMachine::initializeRequirementsOnResources(cmGxPartition* p) {
  if (p != nullptr) {
    // The partition's links to BPs and wires are followed only while componentsCurrent() holds.
    // The partition's own requirement is reset in any case. The other functions that take a
    // partition keep to the same rule.
    if (p->componentsCurrent()) {
      for (cmGxBP* bp : p->bps) bp->initializeRequirementsOnResources();
      for (cmGxWire* w : p->wires) w->initializeRequirementsOnResources();
    }
    p->initializeRequirementsOnResources();
  } else {
    for (cmGxBP* bp : bpList()) bp->initializeRequirementsOnResources();
    for (cmGxWire* w : wireList()) w->initializeRequirementsOnResources();
    // The walk over the known partitions is a callable that may not be set; without it only BPs
    // and wires are reset.
    if (forEachKnownPartition)
      forEachKnownPartition([](cmGxPartition* q) { q->initializeRequirementsOnResources(); });
  }
  // The whole list is emptied even when only p was reset, so partitions required earlier take no
  // part in later walks over it. It comes last because the list may hold the last reference to p.
  releaseRequired(requiredPartitions);
  return 0;
}

int cmGxMachine::increaseRequirementsOnResourcesBy(cmGxPartition* p) {
  // First step of the pattern after a reset: the demand of p, which must not be null, is put on
  // its BPs, its wires and its own record. No count changes until an apply verb runs.
  if (p->componentsCurrent()) {
    for (cmGxBP* bp : p->bps) bp->increaseRequirementsOnResources(p);
    for (cmGxWire* w : p->wires) w->increaseRequirementsOnResources();
  }
  p->increaseRequirementsOnResources();
  // The list needs a reference of its own, as the partition must live until a real apply or the
  // next reset walks and empties the list.
  p->get_ref(nullptr);
  requiredPartitions.push_back(p);
  return 0;
}

int cmGxMachine::decreaseRequirementsOnResourcesBy(cmGxPartition* p) {
  // Only the requirements go back. The partition stays in requiredPartitions, with its reference,
  // until the list is released.
  if (p->componentsCurrent()) {
    for (cmGxBP* bp : p->bps) bp->decreaseRequirementsOnResources(p);
    for (cmGxWire* w : p->wires) w->decreaseRequirementsOnResources();
  }
  p->decreaseRequirementsOnResources();
  return 0;
}

#define ZQ_GX_MACHINE_VIRTUAL(Verb)                                                \
  int cmGxMachine::Verb(cmGxPartition* p) {                                        \
    if (p != nullptr) {                                                            \
      if (p->componentsCurrent()) {                                                \
        for (cmGxBP* bp : p->bps) bp->Verb(nullptr);                               \
        for (cmGxWire* w : p->wires) w->Verb();                                    \
      }                                                                            \
      p->resources.Verb();                                                         \
    } else {                                                                       \
      for (cmGxBP* bp : bpList()) bp->Verb(nullptr);                               \
      for (cmGxWire* w : wireList()) w->Verb();                                    \
      for (cmGxPartition* q : requiredPartitions) q->resources.Verb();             \
    }                                                                              \
    return 0;                                                                      \
  }
// The BPs get a null partition, so everything required on them is applied, not just the share of
// p. Without p the walk covers the whole machine and then the required partitions. The list is
// kept, so that a virtual take can be followed by its give-back, or by the real take, with the
// same requirements.
ZQ_GX_MACHINE_VIRTUAL(decreaseVirtualResourcesByRequirements)
ZQ_GX_MACHINE_VIRTUAL(increaseVirtualResourcesByRequirements)
#undef ZQ_GX_MACHINE_VIRTUAL

int cmGxMachine::decreaseRealResourcesByRequirements(cmStep* step, cmGxPartition* p) {
  static const char* const fn =
      "GxManager::return_codes cmGxMachine::decreaseRealResourcesByRequirements(cmStep*, cmGxPartition*)";
  // A given p narrows only the BPs and wires that are counted, and it alone gets the step
  // recorded. The loop over the required partitions below runs in full either way.
  if (p != nullptr) {
    if (p->componentsCurrent()) {
      for (cmGxBP* bp : p->bps) bp->decreaseRealResourcesByRequirements(nullptr);
      for (cmGxWire* w : p->wires) w->decreaseRealResourcesByRequirements();
    }
    p->step = step;
  } else {
    for (cmGxBP* bp : bpList()) bp->decreaseRealResourcesByRequirements(nullptr);
    for (cmGxWire* w : wireList()) w->decreaseRealResourcesByRequirements();
  }
  for (cmGxPartition* q : requiredPartitions) {
    const bool current = q->componentsCurrent();
    UiList<GxSwitch>::cursor_t sc = nullptr;
    for (GxSwitch* ps = q->switches.list.next(sc); current && ps; ps = q->switches.list.next(sc)) {
      // The partition's switch is matched by name to the machine's own. An unknown name is logged
      // and passed over, and the remaining switches are still handled.
      auto found = switchTable.find(ps->name);
      if (found == switchTable.end()) {
        dprintfx(D_ALWAYS, "GX: ERROR in %s: switch \"%s\" of partition \"%s\" not found in hash\n", fn,
                 ps->name.data(), q->name.data());
        continue;
      }
      cmGxSwitch* ms = found->value;
      for (const GxSwitch::GxPortConnection& pc : ps->portConnections) {
        bool matched = false;
        for (GxSwitch::GxPortConnection& mc : ms->portConnections) {
          // A connection is known by its pair of ports. If the machine's switch already has the
          // pair, its entry takes over the partition's name and state; otherwise the connection is
          // added. So a partition bringing two pairs, one of them already there, makes the
          // switch's list longer by one.
          if (mc.fromSwitchPort == pc.fromSwitchPort && mc.toSwitchPort == pc.toSwitchPort) {
            mc.partitionId = pc.partitionId;
            mc.partitionState = pc.partitionState;
            matched = true;
          }
        }
        if (!matched) ms->portConnections.push_back(pc);
      }
    }
    if (current) {
      for (cmGxBP* bp : q->bps) {
        // A small partition labels its node cards and not the BP, which other small partitions may
        // share. One that is not small labels each of its BPs.
        if (q->small) {
          for (cmGxNodeCard* nc : q->nodeCards) {
            nc->currentPartitionId = q->name;
            nc->currentPartitionState = q->state;
          }
        } else {
          bp->currentPartitionId = q->name;
          bp->currentPartitionState = q->state;
        }
      }
      for (cmGxWire* w : q->wires) {
        w->currentPartitionId = q->name;
        w->currentPartitionState = q->state;
      }
    }
    q->resources.decreaseRealResourcesByRequirements();
  }
  // The real take ends the pattern: the references go back and the list is empty, so a second call
  // would change no partition's own count.
  releaseRequired(requiredPartitions);
  return 0;
}

int cmGxMachine::increaseRealResourcesByRequirements(cmGxPartition* p) {
  if (p->componentsCurrent()) {
    // Here the BPs do get p, unlike in the take: a small partition gives back on its own cards and
    // on the BP's quarters, another on the BP's own counts alone. p must not be null. The
    // partition names written on the components by the take are left in place.
    for (cmGxBP* bp : p->bps) bp->increaseRealResourcesByRequirements(p);
    for (cmGxWire* w : p->wires) w->increaseRealResourcesByRequirements();
  }
  for (cmGxPartition* q : requiredPartitions) q->resources.increaseRealResourcesByRequirements();
  releaseRequired(requiredPartitions);
  return 0;
}

int cmGxMachine::initializeVirtualResourcesFromVirtualSpace(int s) {
  for (cmGxBP* bp : bpList()) bp->initializeVirtualResourcesFromVirtualSpace(s);
  for (cmGxWire* w : wireList()) w->initializeVirtualResourcesFromVirtualSpace(s);
  // The partitions' own counts must move to the same space as the components, or a search would
  // compare different states. They are reached only if the walk is set.
  if (forEachKnownPartition)
    forEachKnownPartition([s](cmGxPartition* q) { q->resources.resetVirtual(s); });
  return 0;
}

void cmGxMachine::cleanPartitionData() {
  // Covers the BPs with all their parts, and the wires. The partitions' own counts, the switches'
  // port connections and the list of required partitions are not touched.
  for (cmGxBP* bp : bpList()) bp->cleanPartitionData();
  for (cmGxWire* w : wireList()) w->cleanPartitionData();
}
