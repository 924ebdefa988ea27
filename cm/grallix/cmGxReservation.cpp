// The Grallix side of advance reservations on the machine model: a reserved partition's
// components in the reservation counts (real while the reservation is active, virtual over
// the spaces a planned one covers), the include marks of the one reservation whose steps are
// being placed, and a partition record made a copy of a reservation's partition so that the
// search can test that very partition again. The counting and marking take no lock: their
// callers serialise them.
#include <functional>

#include "cm/daemon/cm.h"
#include "cm/grallix/cmGxMachine.h"
#include "cm/grallix/cmGxPartition.h"
#include "cm/grallix/cmGxPartitionManager.h"
#include "cm/grallix/cmGxReasons.h"
#include "cm/grallix/cmGxStart.h"
#include "cm/model/ClassRec.h"
#include "cm/model/cmStep.h"
#include "cm/reservation/cmReservation.h"
#include "cm/sched/Accumulator.h"
#include "cm/sched/Scheduler.h"
#include "cm/sched/VirtualSpaces.h"
#include "zqapi/log/Debug.h"

namespace {
constexpr uint64_t D_GX_ION = 0x10000000000ULL;

// The I/O node of the card named n: by its id, or by the card's id, "-" and its id.
cmGxIONode* ioNodeNamed(cmGxNodeCard* nc, const string& n) {
  // The list may hold null entries, so each is tested before use. A node "B" on card "A" answers
  // to "B" and to "A-B"; the first match wins, and an unknown name gives null.
  for (cmGxIONode* io : nc->ioNodes)
    if (io && (io->id == n || nc->id + "-" + io->id == n)) return io;
  return nullptr;
}

// What a reserved partition reaches, found whole before anything is changed.
struct Reached {
  // Plain pointers into the machine's own objects: no reference is taken on them, so they serve
  // only for the length of one call.
  std::vector<cmGxWire*> wires;
  // A BP lands in wholeBPs when the partition names no node cards, and in smallBPs when it names
  // some and so uses just a part of the BP.
  std::vector<cmGxBP*> wholeBPs, smallBPs;
  // A card lands in smallCards when the partition holds merely I/O nodes of it, else in
  // wholeCards.
  std::vector<cmGxNodeCard*> wholeCards, smallCards;
  std::vector<cmGxIONode*> ioNodes;
  // Stays null for whole BPs and for a partition of one card, so users test it first.
  cmGxQuarter* quarter = nullptr;
};

// A partition of one card below 32 c-nodes holds I/O nodes of the card, not the card.
bool onlyIONodes(const cmGxPartition* p) { return p->nodeCardNames.size() == 1 && p->cnodes < 32; }

// False with the error logged (led by "RES: <op>() ERROR: ") at the first component missing.
bool reach(cmGxMachine* m, const cmGxPartition* p, const char* op, Reached& r) {
  for (const string& id : p->wireIds) {
    auto it = m->wireTable.find(id);
    if (it == m->wireTable.end()) {
      dprintfx(D_ALWAYS, "RES: %s() ERROR: wire \"%s\" not found in gx machine\n", op, id.data());
      return false;
    }
    r.wires.push_back(it->value);
  }
  // Each BP is resolved first and the cards are then looked up inside it, since card ids are keys
  // of the BP's own table and not of the machine's.
  for (int i = 0; i < p->bpNames.size(); ++i) {
    auto it = m->bpTable.find(p->bpNames[i]);
    if (it == m->bpTable.end()) {
      dprintfx(D_ALWAYS, "RES: %s() ERROR: bp \"%s\" not found in gx machine\n", op, p->bpNames[i].data());
      return false;
    }
    cmGxBP* bp = it->value;
    // Without card names the BP is reserved as a whole, and its cards, quarters and I/O nodes are
    // not listed one by one.
    if (p->nodeCardNames.size() == 0) {
      r.wholeBPs.push_back(bp);
      continue;
    }
    r.smallBPs.push_back(bp);
    cmGxNodeCard* last = nullptr;
    for (int k = 0; k < p->nodeCardNames.size(); ++k) {
      const string& ncId = p->nodeCardNames[k];
      auto nt = bp->nodeCardTable.find(ncId);
      if (nt == bp->nodeCardTable.end()) {
        dprintfx(D_ALWAYS, "RES: %s() ERROR: nc \"%s\" not found in bp \"%s\" of gx machine\n", op, ncId.data(),
                 bp->id().data());
        return false;
      }
      cmGxNodeCard* nc = last = nt->value;
      // With one card named, 32 c-nodes take the whole card, while 16 go on to the I/O nodes below
      // and leave the card itself marked as partly used.
      if (!onlyIONodes(p)) {
        r.wholeCards.push_back(nc);
        continue;
      }
      r.smallCards.push_back(nc);
      for (int j = 0; j < p->ioNodeNames.size(); ++j) {
        cmGxIONode* io = ioNodeNamed(nc, p->ioNodeNames[j]);
        if (io == nullptr) {
          dprintfx(D_ALWAYS, "RES: %s() ERROR: IONode \"%s\" not found in NC \"%s\" of gx machine\n", op,
                   p->ioNodeNames[j].data(), nc->id.data());
          return false;
        }
        r.ioNodes.push_back(io);
      }
    }
    // Two or more cards also count on a quarter, the one that the last card found belongs to.
    if (p->nodeCardNames.size() > 1 && last) r.quarter = last->quarter;
  }
  return true;
}

// One unit of the verb on each reservation count reached: the requirement set to exactly 1
// first, whatever it held.
int reservedUnits(cmGxMachine* m, cmGxPartition* p, const char* op, void (GxAmount::*verb)()) {
  // A null partition and a component that cannot be found both answer 1, and in both cases no
  // count has been touched yet.
  if (p == nullptr) return 1;
  Reached r;
  if (!reach(m, p, op, r)) return 1;
  // The verb takes no amount of its own: it works by the requirement stored in the GxAmount. That
  // is why a value left there by an earlier use has to be cleared before the single unit is set.
  auto unit = [verb](GxAmount& a) {
    a.resetRequirement();
    a.increaseRequirement(1);
    (a.*verb)();
  };
  // Taking and giving back walk the same lists, so a partition whose names have not changed in
  // between gets back exactly the units it took. Whole and small use go to separate counts of the
  // BP and of the card.
  for (cmGxWire* w : r.wires) unit(w->reserved);
  for (cmGxBP* bp : r.wholeBPs) unit(bp->reserved);
  for (cmGxBP* bp : r.smallBPs) unit(bp->reservedSmall);
  for (cmGxNodeCard* nc : r.wholeCards) unit(nc->reserved);
  for (cmGxNodeCard* nc : r.smallCards) unit(nc->reservedSmall);
  for (cmGxIONode* io : r.ioNodes) unit(io->reserved);
  if (r.quarter) unit(r.quarter->reserved);
  return 0;
}
}  // namespace

// These four differ in the verb and in the name used for the log. Each decrease needs one matching
// increase with the same partition; nothing here remembers what was taken. They answer 0 when
// counted and 1 when nothing was changed.
int cmGxMachine::decreaseVirtualResourcesByReservedPartition(cmGxPartition* p) {
  return reservedUnits(this, p, "decreaseVirtualResourcesByReservedPartition",
                       &GxAmount::decreaseVirtualResourcesByRequirements);
}
int cmGxMachine::increaseVirtualResourcesByReservedPartition(cmGxPartition* p) {
  return reservedUnits(this, p, "increaseVirtualResourcesByReservedPartition",
                       &GxAmount::increaseVirtualResourcesByRequirements);
}
int cmGxMachine::decreaseRealResourcesByReservedPartition(cmGxPartition* p) {
  return reservedUnits(this, p, "decreaseRealResourcesByReservedPartition",
                       &GxAmount::decreaseRealResourcesByRequirements);
}
int cmGxMachine::increaseRealResourcesByReservedPartition(cmGxPartition* p) {
  return reservedUnits(this, p, "increaseRealResourcesByReservedPartition",
                       &GxAmount::increaseRealResourcesByRequirements);
}

// Entry point for callers that hold just the partition: take chooses decrease over increase, real
// chooses the real counts over the virtual ones. It locks the machine itself for the counting. The
// result is not passed on, so a missing component shows only in the log.
void gxReservedPartitionUnits(cmGxPartition* p, bool take, bool real) {
  static const char* const fn = "void gxReservedPartitionUnits(cmGxPartition*, bool, bool)";
  cmGxMachine* m = cm::thecm ? cm::thecm->gxMachine() : nullptr;
  const VirtualSpaceTable* vs = virtual_spaces();
  // The range test concerns virtual counts alone: with current 3 and last 2 the range holds no
  // space and there is nothing to count. Real counts do not depend on the range and go ahead
  // regardless.
  if (m == nullptr || p == nullptr || (!real && vs->last < vs->current)) return;
  lock_write(m->machineLock(), fn, "gx_machine.lock");
  if (real)
    take ? m->decreaseRealResourcesByReservedPartition(p) : m->increaseRealResourcesByReservedPartition(p);
  else
    take ? m->decreaseVirtualResourcesByReservedPartition(p) : m->increaseVirtualResourcesByReservedPartition(p);
  lock_release(m->machineLock(), fn, "gx_machine.lock");
}

// Marks the card together with its I/O nodes. The two directions differ: clearing also drops the
// small mark, while setting leaves it as it was.
void cmGxNodeCard::setReservationInclude(bool mark) {
  for (cmGxIONode* io : ioNodes)
    if (io) io->reservationInclude = mark;
  reservationInclude = mark;
  if (!mark) reservationIncludeSmall = false;
}

// Goes down the whole BP: each card passes the mark on to its I/O nodes, and the quarters are
// marked here because the cards do not reach them. The BP's own small mark is left alone.
void cmGxBP::setReservationInclude(bool mark) {
  for (auto it = nodeCardTable.begin(); it != nodeCardTable.end(); ++it) it->value->setReservationInclude(mark);
  for (cmGxQuarter* q : quarters)
    if (q) q->reservationInclude = mark;
  reservationInclude = mark;
}

// Clearing through setReservationInclude reaches the small marks of the cards but not the BP's
// own, which therefore needs its separate line.
void cmGxBP::initializeReservationIncludeResources() {
  setReservationInclude(false);
  reservationIncludeSmall = false;
}

// Run this before addReservationToIncludeResources, which only sets marks: without it the marks of
// the reservation placed before would stay and be counted as part of the next one. Wires hang on
// the machine and not on a BP, so they have their own loop.
int cmGxMachine::initializeReservationIncludeResources() {
  for (cmGxBP* bp : bpList()) bp->initializeReservationIncludeResources();
  for (cmGxWire* w : wireList()) w->reservationInclude = false;
  return 0;
}

// Marks the components of the reservation's partition. Answers 1 for a null reservation, for one
// without a partition, or when a component is missing, with the marks left as they were; 0
// otherwise.
int cmGxMachine::addReservationToIncludeResources(cmReservation* res) {
  cmGxPartition* p = res ? res->getReservationGxPartition() : nullptr;
  if (p == nullptr) {
    dprintfx(D_ALWAYS, "RES: addReservationToIncludeResources() ERROR: invoked with reservation %s which has NULL partition object\n",
             res ? res->id.data() : "");
    return 1;
  }
  dprintfx(D_FULLDEBUG, "RES: addReservationToIncludeResources(%s)\n", res->id.data());
  Reached r;
  // All lookups come before the first mark, so a failure halfway through the names cannot leave a
  // reservation partly included.
  if (!reach(this, p, "addReservationToIncludeResources", r)) return 1;
  for (cmGxWire* w : r.wires) w->reservationInclude = true;
  for (cmGxBP* bp : r.wholeBPs) bp->setReservationInclude(true);
  // A BP used in part gets the small mark alone. Marking it whole would also include cards and I/O
  // nodes that the reservation does not hold.
  for (cmGxBP* bp : r.smallBPs) bp->reservationIncludeSmall = true;
  for (cmGxNodeCard* nc : r.wholeCards) nc->setReservationInclude(true);
  for (cmGxNodeCard* nc : r.smallCards) nc->reservationIncludeSmall = true;
  for (cmGxIONode* io : r.ioNodes) {
    io->reservationInclude = true;
    dprintfx(D_GX_ION, "RES: ION: addReservationToIncludeResources(): IONode \"%s\" of NC \"%s\" in reservation %s is included.\n",
             io->id.data(), io->nodeCardId.data(), res->id.data());
  }
  if (r.quarter) r.quarter->reservationInclude = true;
  return 0;
}

// Rebuilds this record from src, resolving each name again in this record's own machine instead of
// copying src's pointers. The caller holds the machine lock, as
// selectGrallixResourcesForReservation does. src must be another record, because the lists here
// are emptied before src is read. After false the record may be half filled, and its caller should
// drop it.
bool cmGxPartition::initializeFromGxPartition(const cmGxPartition& src) {
  static const char* const op = "cmGxPartition::initializeFromGxPartition()";
  if (machine == nullptr) {
    dprintfx(D_ALWAYS, "%s ERROR: gx_mach == NULL\n", op);
    return false;
  }
  wireIds.clear();
  bpNames.clear();
  nodeCardNames.clear();
  ioNodeNames.clear();
  wires.clear();
  bps.clear();
  nodeCards.clear();
  ioNodes.clear();
  for (const string& id : src.wireIds) {
    auto it = machine->wireTable.find(id);
    if (it == machine->wireTable.end()) {
      dprintfx(D_ALWAYS, "%s ERROR: wire \"%s\" not found in gx_mach\n", op, id.data());
      return false;
    }
    // Name and pointer are added together, so wireIds and wires keep the same order and length.
    wireIds.push_back(id);
    wires.push_back(it->value);
  }
  for (int i = 0; i < src.bpNames.size(); ++i) {
    auto it = machine->bpTable.find(src.bpNames[i]);
    if (it == machine->bpTable.end()) {
      dprintfx(D_ALWAYS, "%s ERROR: bp \"%s\" not found in gx_mach\n", op, src.bpNames[i].data());
      return false;
    }
    cmGxBP* bp = it->value;
    bpNames.insert(src.bpNames[i]);
    bps.push_back(bp);
    for (int k = 0; k < src.nodeCardNames.size(); ++k) {
      const string& ncId = src.nodeCardNames[k];
      auto nt = bp->nodeCardTable.find(ncId);
      if (nt == bp->nodeCardTable.end()) {
        dprintfx(D_ALWAYS, "%s ERROR: nc \"%s\" not found in bp \"%s\" of gx_mach\n", op, ncId.data(),
                 bp->id().data());
        return false;
      }
      cmGxNodeCard* nc = nt->value;
      nodeCardNames.insert(ncId);
      nodeCards.push_back(nc);
      // The I/O nodes name one card's nodes: only a partition of one card carries them.
      if (src.nodeCardNames.size() != 1) continue;
      for (int j = 0; j < src.ioNodeNames.size(); ++j) {
        cmGxIONode* io = ioNodeNamed(nc, src.ioNodeNames[j]);
        if (io == nullptr) {
          dprintfx(D_ALWAYS, "%s ERROR: IONode \"%s\" not found in NC \"%s\" of gx_mach\n", op,
                   src.ioNodeNames[j].data(), nc->id.data());
          return false;
        }
        ioNodeNames.insert(src.ioNodeNames[j]);
        ioNodes.push_back(io);
      }
    }
  }
  // A record registered under a name keeps it (the manager's table is keyed by it).
  if (name.length() == 0) name = src.name;
  state = src.state;
  connection = src.connection;
  nodeMode = src.nodeMode;
  owner = src.owner;
  mloaderImage = src.mloaderImage;
  tovixImage = src.tovixImage;
  linuxImage = src.linuxImage;
  ramDiskImage = src.ramDiskImage;
  small = src.small;
  cnodes = src.cnodes;
  shape = src.shape;
  cnLoadImage = src.cnLoadImage;
  ioLoadImage = src.ioLoadImage;
  partitionType = src.partitionType;
  linuxMloaderImage = src.linuxMloaderImage;
  linuxCnLoadImage = src.linuxCnLoadImage;
  linuxIoLoadImage = src.linuxIoLoadImage;
  // Set at the very end, so a copy that failed on a missing component is not marked as loaded by
  // this call.
  resourcesLoaded = true;
  return true;
}

// ---- choosing a reservation's partition ----

namespace {
constexpr uint64_t D_RES = 0x100000000ULL;

void logChosen(const cmGxPartition* p) {
  dprintfx(D_RES, "RES: selectGrallixResourcesForReservation: size = %lld  shape = %dx%dx%d\n",
           static_cast<long long>(p->cnodes), p->shape.x, p->shape.y, p->shape.z);
  dprintfx(D_RES, "RES: selectGrallixResourcesForReservation: %lld GX c-nodes have been selected - partition ID:%s.\n",
           static_cast<long long>(p->cnodes), p->name.data());
  dprintfx(D_RES, "RES: BPCount = %d\n", p->bpNames.size());
  for (int i = 0; i < p->bpNames.size(); ++i) dprintfx(D_RES, "RES: %s\n", p->bpNames[i].data());
  dprintfx(D_RES, "RES: wireCount = %d\n", static_cast<int>(p->wireIds.size()));
  for (const string& w : p->wireIds) dprintfx(D_RES, "RES: %s\n", w.data());
  dprintfx(D_RES, "RES: nodeCardCount = %d\n", p->nodeCardNames.size());
  for (int i = 0; i < p->nodeCardNames.size(); ++i) dprintfx(D_RES, "RES: %s\n", p->nodeCardNames[i].data());
  dprintfx(D_RES, "RES: ionodeCount = %lld\n", static_cast<long long>(p->ionodeCount));
  // Bounded by both the names present and ionodeCount: with three names and a count of 1, one name
  // is logged.
  for (int i = 0; i < p->ioNodeNames.size() && i < p->ionodeCount; ++i)
    dprintfx(D_RES, "RES: %s\n", p->ioNodeNames[i].data());
  dprintfx(D_RES, "RES: switchCount = %d\n", p->switches.list.count);
}

// The placeholder step's class: every BP may be used (a reservation's own checks decide).
ClassRec* placeholderClass() {
  // Built at the first call and shared by later ones. It is never freed, so a step may point to it
  // without owning it.
  static ClassRec* c = new ClassRec("fake_res_step");
  return c;
}
}  // namespace

// Searches for a partition that can hold the step for the whole window, and answers it with one
// reference that the caller must release, or null. The step is borrowed: its wall clock limit,
// reservation id and class are changed for the search and put back before its lock is released.
cmGxPartition* selectGrallixResourcesForReservation(cmStep* step, int64_t begin, int64_t end, cmReservation* existing,
                                                    int whoCanReserve, Hard* hard, const GxSearchScope* scope) {
  static const char* const fn =
      "GxPartition* selectGrallixResourcesForReservation(cmStep*, time_t, time_t, cmReservation*, RESPrio)";
  if (step == nullptr) {
    dprintfx(D_RES, "RES: selectGrallixResourcesForReservation: Invalid input: cm_step == NULL\n");
    return nullptr;
  }
  if (step->jobType != Step::JOB_GRALLIX) {
    dprintfx(D_RES, "RES: selectGrallixResourcesForReservation: Invalid input: %s is not a grallix step.\n",
             step->id().data());
    return nullptr;
  }
  // A copy of the caller's scope, so setting objects.own below does not show in the scope that was
  // passed in.
  GxSearchScope objects = scope ? *scope : GxSearchScope::daemon();
  if (hard == nullptr || objects.machine == nullptr || objects.partitions == nullptr) return nullptr;
  cmGxMachine* m = objects.machine;
  dprintfx(D_RES, "RES: selectGrallixResourcesForReservation: Look for resources to run %s\n", step->id().data());
  dprintfx(D_RES, "RES: selectGrallixResourcesForReservation: who_can_reserve = %d, begin_time = %lld, end_time = %lld\n",
           whoCanReserve, static_cast<long long>(begin), static_cast<long long>(end));
  const StepVarsGrallix* gx = step->stepVars().grallix.find();
  // True when the step asks by name for the reservation's own partition. The overload that takes a
  // size brings this about by putting the reservation's id into gxPartition when no size is given.
  const bool sameName = existing && gx && gx->gxPartition == existing->id;
  // The existing reservation's partition placed again: a copy of the selection's own, handed
  // to the search. The shared manager never holds it, so neither a cycle, the query nor the
  // collector can meet a record that stands for nothing in the control system.
  cmGxPartition* copy = nullptr;
  if (existing) {
    dprintfx(D_RES, "RES: selectGrallixResourcesForReservation: existing_res->reservation_id = %s\n", existing->id.data());
    if (sameName) {
      const cmGxPartition* held = existing->getReservationGxPartition();
      copy = new cmGxPartition(m);
      copy->get_ref(nullptr);
      // Named before the copy is filled: initializeFromGxPartition keeps a name that is already
      // there, so the search finds the record under the reservation's id and not under the held
      // partition's name.
      copy->name = existing->id;
      // The copy is filled by lookups in the machine's tables, which must not change meanwhile. A
      // reservation without a partition gives ok false here and ends like a failed copy.
      lock_write(m->machineLock(), fn, "gx_machine.lock");
      const bool ok = held && copy->initializeFromGxPartition(*held);
      lock_release(m->machineLock(), fn, "gx_machine.lock");
      if (!ok) {
        dprintfx(D_RES, "RES: selectGrallixResourcesForReservation: unable to initialize partition from existing reservation\n");
        copy->rel_ref(nullptr);
        return nullptr;
      }
      objects.own = copy;
    }
  }
  // Held for writing until the step has its own values back, so that no other holder of the step's
  // lock sees the borrowed ones.
  Step::writeLock(step, fn, __LINE__);
  dprintfx(D_NEGOTIATE, "Computing resources for reservation.\n");
  ZqLimit* wall = step->stepVars().wallClock();
  const int64_t savedHard = wall ? wall->hard : 0, savedSoft = wall ? wall->soft : 0;
  // The end after the begin: a window the wrong way round lasts nothing.
  const int64_t duration = end > begin ? end - begin : 0;
  // The window's length stands in for the step's own limits: begin 1000 and end 4600 give 3600 for
  // both hard and soft, so the search tests the time that the reservation will last.
  if (wall) wall->hard = wall->soft = duration;
  const string savedReservation = step->reservationId.view();
  // During the search the step carries the id of the existing reservation, as a step bound to it
  // would.
  if (existing) step->reservationId = existing->id;
  ClassRec* savedClass = step->class_rec;
  // A step without a class gets the shared placeholder for the search. savedClass stays null, so
  // the restore below takes the placeholder out again.
  if (savedClass == nullptr) step->class_rec = placeholderClass();

  Accumulator acc(1);
  cmGxPartition* chosen = nullptr;
  // The reasons of this search are its own: the cycle's list belongs to the negotiator thread.
  std::vector<string> reasons;
  {
    // The inner block ends the scope while the list is still alive, as the scope refers to the
    // list. The reasons collected are dropped on return.
    GxReasonScope own(reasons);
    // Only -1 is reported as not enough resources. Any other result still needs a partition in the
    // accumulator; without one chosen stays null and the caller gets null.
    if (hard->schedule_grallix(step, &acc, 1, &objects) == -1) {
      dprintfx(D_RES, "RES: selectGrallixResourcesForReservation: step %s can not be scheduled - not enough grallix resources.\n",
               step->id().data());
    } else if ((chosen = static_cast<cmGxPartition*>(acc.gx_partition)) != nullptr) {
      // The caller's reference is taken before the accumulator is told to let go, so the partition
      // is held throughout.
      chosen->get_ref(nullptr);
      acc.setGxPartition(nullptr);
    }
  }
  // Drops the selection's own hold on the copy. If the search chose the copy itself, the reference
  // taken above keeps it alive for the caller.
  if (copy) copy->rel_ref(nullptr);
  // The values go back whether or not a partition was found; each early return lies before the
  // point where the step is changed.
  if (wall) wall->hard = savedHard, wall->soft = savedSoft;
  if (existing) step->reservationId = savedReservation;
  step->class_rec = savedClass;
  if (chosen) {
    // A partition below a card names its first I/O node.
    if (chosen->name.length() > 0 && chosen->cnodes <= 31 && !chosen->ioNodes.empty() && chosen->ioNodeNames.size() > 0 &&
        chosen->ioNodes[0])
      chosen->ioNodeNames[0] = chosen->ioNodes[0]->id;
    logChosen(chosen);
  }
  Step::unlock(step, fn, __LINE__);
  return chosen;
}

// Does the selection for a plain number of c-nodes by building a step to carry the request. With
// cnodes 512 the step asks for that size; with 0 and an existing reservation it asks for that
// reservation's partition again. The partition returned carries a reference for the caller, as in
// the other overload.
cmGxPartition* selectGrallixResourcesForReservation(int cnodes, int64_t begin, int64_t end, cmReservation* existing,
                                                    int whoCanReserve, Hard* hard, const GxSearchScope* scope) {
  if (cnodes < 1 && existing == nullptr) {
    dprintfx(D_RES, "RES: selectGrallixResourcesForReservation: Invalid input: number_of_cnodes = %d and existing_res == NULL\n",
             cnodes);
    return nullptr;
  }
  // Checked even when a size is given, so an existing reservation without a partition is refused
  // either way.
  if (existing && existing->getReservationGxPartition() == nullptr) {
    dprintfx(D_RES, "RES: selectGrallixResourcesForReservation: Invalid input: existing_res->getReservationGxPartition() == NULL\n");
    return nullptr;
  }
  if (cnodes >= 1)
    dprintfx(D_RES, "RES: selectGrallixResourcesForReservation: Look to reserve at least %d c-nodes.\n", cnodes);
  dprintfx(D_RES, "RES: selectGrallixResourcesForReservation: who_can_reserve = %d, begin_time = %lld, end_time = %lld\n",
           whoCanReserve, static_cast<long long>(begin), static_cast<long long>(end));
  // The placeholder: a Grallix step asking for the size, or for the reservation's own
  // partition when it is placed again.
  auto* step = new cmStep;
  // Holds the placeholder for the length of the call; the matching rel_ref follows the selection.
  step->get_ref(nullptr);
  step->stepId = "fake_res_step";
  step->jobType = Step::JOB_GRALLIX;
  StepVarsGrallix& gx = step->stepVars().grallix.make();
  if (existing) {
    step->reservationId = existing->id;
    dprintfx(D_RES, "RES: selectGrallixResourcesForReservation: existing_res->reservation_id = %s\n", existing->id.data());
  }
  // existing cannot be null in this branch: a size below 1 without a reservation was turned away
  // at the top.
  if (cnodes < 1)
    gx.gxPartition = existing->id;
  else
    gx.gxSize = cnodes;
  cmGxPartition* p = selectGrallixResourcesForReservation(step, begin, end, existing, whoCanReserve, hard, scope);
  // The step can go before the partition is returned, since the partition has its own reference
  // and the step's class pointer has already been put back.
  step->rel_ref(nullptr);
  return p;
}
