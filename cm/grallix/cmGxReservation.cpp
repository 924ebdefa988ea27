// The Grallix side of advance reservations on the machine model: a reserved partition's
// components in the reservation counts (real while the reservation is active, virtual over
// the spaces a planned one covers), the include marks of the one reservation whose steps are
// being placed, and a partition record made a copy of a reservation's partition so that the
// search can test that very partition again. The counting and marking take no lock: their
// callers serialise them.
#include <functional>

#include "cm/grallix/cmGxMachine.h"
#include "cm/grallix/cmGxPartition.h"
#include "cm/reservation/cmReservation.h"
#include "zqapi/log/Debug.h"

namespace {
constexpr uint64_t D_GX_ION = 0x10000000000ULL;

// The I/O node of the card named n: by its id, or by the card's id, "-" and its id.
cmGxIONode* ioNodeNamed(cmGxNodeCard* nc, const string& n) {
  for (cmGxIONode* io : nc->ioNodes)
    if (io && (io->id == n || nc->id + "-" + io->id == n)) return io;
  return nullptr;
}

// What a reserved partition reaches, found whole before anything is changed.
struct Reached {
  std::vector<cmGxWire*> wires;
  std::vector<cmGxBP*> wholeBPs, smallBPs;
  std::vector<cmGxNodeCard*> wholeCards, smallCards;
  std::vector<cmGxIONode*> ioNodes;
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
  for (int i = 0; i < p->bpNames.size(); ++i) {
    auto it = m->bpTable.find(p->bpNames[i]);
    if (it == m->bpTable.end()) {
      dprintfx(D_ALWAYS, "RES: %s() ERROR: bp \"%s\" not found in gx machine\n", op, p->bpNames[i].data());
      return false;
    }
    cmGxBP* bp = it->value;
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
    if (p->nodeCardNames.size() > 1 && last) r.quarter = last->quarter;
  }
  return true;
}

// One unit of the verb on each reservation count reached: the requirement set to exactly 1
// first, whatever it held.
int reservedUnits(cmGxMachine* m, cmGxPartition* p, const char* op, void (GxAmount::*verb)()) {
  if (p == nullptr) return 1;
  Reached r;
  if (!reach(m, p, op, r)) return 1;
  auto unit = [verb](GxAmount& a) {
    a.resetRequirement();
    a.increaseRequirement(1);
    (a.*verb)();
  };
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

void cmGxNodeCard::setReservationInclude(bool mark) {
  for (cmGxIONode* io : ioNodes)
    if (io) io->reservationInclude = mark;
  reservationInclude = mark;
  if (!mark) reservationIncludeSmall = false;
}

void cmGxBP::setReservationInclude(bool mark) {
  for (auto it = nodeCardTable.begin(); it != nodeCardTable.end(); ++it) it->value->setReservationInclude(mark);
  for (cmGxQuarter* q : quarters)
    if (q) q->reservationInclude = mark;
  reservationInclude = mark;
}

void cmGxBP::initializeReservationIncludeResources() {
  setReservationInclude(false);
  reservationIncludeSmall = false;
}

int cmGxMachine::initializeReservationIncludeResources() {
  for (cmGxBP* bp : bpList()) bp->initializeReservationIncludeResources();
  for (cmGxWire* w : wireList()) w->reservationInclude = false;
  return 0;
}

int cmGxMachine::addReservationToIncludeResources(cmReservation* res) {
  cmGxPartition* p = res ? res->getReservationGxPartition() : nullptr;
  if (p == nullptr) {
    dprintfx(D_ALWAYS, "RES: addReservationToIncludeResources() ERROR: invoked with reservation %s which has NULL partition object\n",
             res ? res->id.data() : "");
    return 1;
  }
  dprintfx(D_FULLDEBUG, "RES: addReservationToIncludeResources(%s)\n", res->id.data());
  Reached r;
  if (!reach(this, p, "addReservationToIncludeResources", r)) return 1;
  for (cmGxWire* w : r.wires) w->reservationInclude = true;
  for (cmGxBP* bp : r.wholeBPs) bp->setReservationInclude(true);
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
  name = src.name;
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
  resourcesLoaded = true;
  return true;
}
