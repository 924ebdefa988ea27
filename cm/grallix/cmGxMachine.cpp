/*
 * Builds and refreshes an in-memory model of a GX machine from handles read through the bridge
 * calls. A load checks the reported sizes, allocates the location arrays, creates the BPs with
 * their node cards and I/O nodes, then the switches and wires, and in mode 1 links them by id and
 * derives the shape and wiring tables. A refresh walks the same snapshot order but changes
 * existing objects in place, finding BPs by location and the other parts by id. Return code 5
 * means the snapshot no longer fits the model, 4 means inconsistent data on a load, and 1 is the
 * usual code for a failed read. A wipe must come between two loads, because a load refuses to
 * start over existing arrays or lists.
 */
#include "cm/grallix/cmGxMachine.h"

#include "cm/grallix/cmGxBridgeData.h"
#include "cm/grallix/cmGxPartition.h"

#include <cstdlib>

#include "zqapi/log/Debug.h"

using namespace gxbridge;

namespace {

// The smallest partition a BP takes, in c-nodes, from its I/O node count.
int minPartitionSize(int ionodes) {
  // The thresholds are tested from high to low, so a count between two steps takes the lower step:
  // 20 I/O nodes fail the first test, pass the second and give 32 c-nodes. Fewer than 4, including
  // 0, gives 512.
  if (ionodes >= 32) return 16;
  if (ionodes >= 16) return 32;
  if (ionodes >= 8) return 64;
  if (ionodes >= 4) return 128;
  return 512;
}

// A BP reported up whose component count is not 16 is taken as raw state 3.
int upRule(int state, int count) { return state == 0 && count != 16 ? 3 : state; }

bool sameSize(const Size3D& a, const Size3D& b) { return a.x == b.x && a.y == b.y && a.z == b.z; }

const char* partitionStateText(int state) { return gx_partition_state_name(state); }

// The fourth entry is the text for a dimension outside 0 to 2, so a log line can index the table
// after clamping to 3.
const char* const kDimNames[] = {"X", "Y", "Z", "?"};

}  // namespace

const char* availability_name(int code) {
  // Indexed by the availability code, so the order of the names must follow the numeric values. A
  // code outside 0 to 5 gets the fallback text and does not index the array.
  static const char* const names[] = {"FREE", "ALLOC", "SDB", "DOWN", "DRAINED", "MARKED"};
  return code >= 0 && code <= 5 ? names[code] : "(unknown)";
}

// ---- components ----

cmGxBP::cmGxBP() : exclusive(1), steps_running(1), reserved(1), reservedSmall(1) {
  // The BP owns its quarter objects for its whole life. They exist before initResources files node
  // cards under them, and the destructor deletes them.
  for (auto& q : quarters) q = new cmGxQuarter;
}

cmGxBP::~cmGxBP() {
  for (auto& q : quarters) delete q;
}

// Returns the first switch of that dimension, or null. The list is filled by wireBPsAndSwitches,
// so before that step, or in a load whose mode is not 1, there is nothing to find.
cmGxSwitch* cmGxBP::getSwitch(int dimension) const {
  for (cmGxSwitch* s : switches)
    if (s->dimension == dimension) return s;
  return nullptr;
}

// Finds the wire leaving this BP whose far end is a switch of the given dimension. It depends on
// the component pointers that wireBPsAndSwitches sets, and returns null if no wire matches.
cmGxWire* cmGxBP::toSwitchWire(int dimension) const {
  for (cmGxWire* w : toSwitchWires)
    if (cmGxSwitch* s = w->toSwitch(); s && s->dimension == dimension) return w;
  return nullptr;
}

// Mirror of toSwitchWire for wires arriving at the BP: the switch is looked for at the source end.
cmGxWire* cmGxBP::fromSwitchWire(int dimension) const {
  for (cmGxWire* w : fromSwitchWires)
    if (cmGxSwitch* s = w->fromSwitch(); s && s->dimension == dimension) return w;
  return nullptr;
}

// The node's name is built from the card's name, so the card must have its own name and id before
// it creates I/O nodes. Both reads come before the first assignment, so a failure leaves the
// node's fields untouched.
int cmGxIONode::initResources(cmGxNodeCard* card, rm_element_t* h) {
  string ident, ip;
  if (getText(h, RM_IONodeID, ident) != 0 || getText(h, RM_IONodeIP, ip) != 0) {
    dprintfx(D_ALWAYS, "GX: ERROR in %s when initializing resources.\n",
             "GxManager::return_codes cmGxIONode::initResources(cmGxNodeCard*, rm_ionode_t*)");
    return 1;
  }
  id = ident;
  name = card->name + "-" + ident;
  nodeCardId = card->id;
  ipAddress = ip;
  dprintfx(0x10000000000ULL, "GX: ION=%s IP=%s\n", name.data(), ipAddress.data());
  return 0;
}

// Refreshes the partition fields and leaves the identity set by initResources alone. If either
// read fails, the previous partition id and state both stay, so the pair never mixes old and new
// values.
int cmGxIONode::updateResources(rm_element_t* h) {
  string part;
  int pstate = 0;
  if (getText(h, RM_IONodePartID, part) != 0 || getInt(h, RM_IONodePartState, pstate) != 0) {
    dprintfx(D_ALWAYS, "GX: ERROR - Failed to get ionode info from the Bridge API.\n");
    return 1;
  }
  currentPartitionId = part;
  currentPartitionState = rm_to_GxPartitionState_t(pstate);
  dprintfx(0x10000000000ULL, "GX: updateResources() IONode=%s IP=%s currentPartitionId/State=%s/%s\n",
           name.data(), ipAddress.data(), currentPartitionId.data(),
           partitionStateText(currentPartitionState));
  if (currentPartitionState != 0)
    dprintfx(D_ALWAYS, "ZQ: GX: ION=%s PT=%s(%s)\n", name.data(), currentPartitionId.data(),
             partitionStateText(currentPartitionState));
  return 0;
}

// Reads the card's own fields first, then creates its I/O nodes from the same handle. If an I/O
// node fails, the loop stops with code 1, but the card keeps its fields and the nodes made so far.
int cmGxNodeCard::initResources(cmGxBP* bp, rm_element_t* h) {
  string ident;
  int quarterRaw = 0, ions = 0, st = 0, sdbFlag = 0;
  if (getText(h, RM_NodeCardID, ident) != 0 || getInt(h, RM_NodeCardQuarter, quarterRaw) != 0 ||
      getInt(h, RM_NodeCardIONodes, ions) != 0 || getInt(h, RM_NodeCardState, st) != 0 ||
      getByte(h, RM_NodeCardSDB, sdbFlag) != 0) {
    dprintfx(D_ALWAYS, "GX: ERROR in %s when initializing resources.\n",
             "GxManager::return_codes cmGxNodeCard::initResources(cmGxBP*, rm_nodecard_t*)");
    return 1;
  }
  id = ident;
  // Names nest: a card's name is the BP id, a dash and the card id, and an I/O node appends its
  // own id to that. This must be set before the loop below, which passes the card to its nodes.
  name = bp->id() + "-" + ident;
  bpId = bp->id();
  quarterIndex = gxNodeCardQuarter(quarterRaw);
  ionodeCount = ions;
  state = gxNodeCardState(st);
  sdb = sdbFlag;
  int rc = 0;
  for (int i = 0; i < ionodeCount; ++i) {
    rm_element_t* ioh = nullptr;
    // The bridge handle keeps the position of the walk: one tag fetches the first item and another
    // fetches each following one. Items therefore have to be requested in order, starting with i
    // equal to 0. The other loops over bridge elements follow the same pattern.
    if (getHandle(h, i == 0 ? RM_NodeCardFirstIONode : RM_NodeCardNextIONode, ioh) != 0) {
      rc = 1;
      break;
    }
    cmGxIONode* io = new cmGxIONode;
    if (io->initResources(this, ioh) != 0) {
      // The node has not been put in either container yet, so it must be deleted here.
      delete io;
      rc = 1;
      break;
    }
    UiList<GxIONode>::cursor_t cur = nullptr;
    ioNodeList.insert_last(io, cur);
    ioNodes.push_back(io);
  }
  dprintfx(D_ALWAYS, "ZQ: GX: NC=%s Quarter = %d ionodeCount = %d\n", name.data(), quarterIndex,
           ionodeCount);
  dprintfx(0x10000000000ULL, "GX: NC=%s: ex: %s in %s\n", name.data(),
           string(exclusive).data(), bpId.data());
  dprintfx(0x10000000000ULL, "GX: NC=%s: ru: %s in %s\n", name.data(),
           string(steps_running).data(), bpId.data());
  return rc;
}

// Refreshes the card and, when something about it is or was unusual, its I/O nodes. Returns 5 if
// the snapshot names an I/O node the card does not have, which tells the callers to rebuild the
// model.
int cmGxNodeCard::updateResources(rm_element_t* h) {
  string part;
  int pstate = 0, st = 0, ions = 0, sdbFlag = 0;
  if (getText(h, RM_NodeCardPartID, part) != 0 || getInt(h, RM_NodeCardPartState, pstate) != 0 ||
      getInt(h, RM_NodeCardState, st) != 0 || getInt(h, RM_NodeCardIONodes, ions) != 0 ||
      getByte(h, RM_NodeCardSDB, sdbFlag) != 0) {
    dprintfx(D_ALWAYS, "GX: ERROR - Failed to get node card state from the Bridge API.\n");
    return 1;
  }
  // The previous values are kept because the test below needs both sides of a change, and the
  // members are overwritten next.
  const int oldState = state, oldSdb = sdb, oldIons = ionodeCount;
  ionodeCount = ions;
  state = gxNodeCardState(st);
  currentPartitionId = part;
  currentPartitionState = pstate;
  sdb = sdbFlag;
  // I/O nodes are visited when the card is or was in a non-zero state, has or had the SDB flag, or
  // changed its node count. Looking at the old values too gives one more visit when a card returns
  // to normal: state 3 to 0 still walks the nodes, while the next update, 0 to 0, skips them.
  if ((state != 0 || oldState != 0 || sdb || oldSdb || ionodeCount != oldIons) && ionodeCount > 0) {
    for (int i = 0; i < ionodeCount; ++i) {
      rm_element_t* ioh = nullptr;
      string ident;
      if (getHandle(h, i == 0 ? RM_NodeCardFirstIONode : RM_NodeCardNextIONode, ioh) != 0 ||
          getText(ioh, RM_IONodeID, ident) != 0)
        return 1;
      cmGxIONode* found = nullptr;
      for (cmGxIONode* io : ioNodes)
        if (io->id == ident) found = io;
      // Nodes are matched by id and not by position, so the bridge may report them in another
      // order. An unknown id can't be repaired here, since nodes are created only in
      // initResources.
      if (!found) {
        dprintfx(D_ALWAYS, "ERROR in %s: failed to locate ionode %s! Must re-init.\n",
                 "GxManager::return_codes cmGxNodeCard::updateResources(rm_nodecard_t*)",
                 ident.data());
        return 5;
      }
      found->updateResources(ioh);
    }
  }
  if (currentPartitionState != 0)
    dprintfx(D_ALWAYS, "ZQ: GX: NC=%s SDB=%s PT=%s(%s)\n", name.data(), sdb ? "Y" : "N",
             currentPartitionId.data(), partitionStateText(currentPartitionState));
  dprintfx(0x10000000000ULL, "GX: NC=%s: ex: %s in %s\n", name.data(),
           string(exclusive).data(), bpId.data());
  dprintfx(0x10000000000ULL, "GX: NC=%s: ru: %s in %s\n", name.data(),
           string(steps_running).data(), bpId.data());
  return 0;
}

// Fills the BP from its handle, then fetches its node cards by name in a separate bridge call. The
// sum of the cards' I/O nodes decides the smallest partition the BP takes.
int cmGxBP::initResources(rm_element_t* h) {
  string ident;
  Size3D loc;
  int sdbFlag = 0, raw = 0, count = 0;
  getText(h, RM_BPID, ident);
  getSize(h, RM_BPLoc, loc);
  getByte(h, RM_BPSDB, sdbFlag);
  const int rc = getInt(h, RM_BPState, raw) + getInt(h, RM_BPComputeNodeCount, count);
  if (rc != 0) {
    dprintfx(D_ALWAYS, "GX: ERROR - Failed to get BP info from DB\n");
    return rc;
  }
  // The count rule works on the raw state, so it has to run before the translation. The update
  // applies it in the same order: raw state 0 with a count of 8 becomes 3 and is then translated
  // as 3.
  raw = upRule(raw, count);
  sdb = sdbFlag;
  state = basePartitionState(raw);
  name = ident;
  location = loc;
  // Both locations start out equal. The array lookups use location, while the ordering of wires
  // uses topologyLocation, so the two must not be swapped for each other.
  topologyLocation = loc;
  rm_element_t* list = nullptr;
  int cards = 0, sum = 0;
  // The name is the key of this call and must be assigned first. If no list comes back, the BP
  // still initializes, with 0 I/O nodes and so a minimum partition of 512.
  if (rm_get_nodecards_p(name.data(), &list) == 0 && list) {
    if (getInt(list, RM_NodeCardListSize, cards) != 0) cards = 0;
    for (int i = 0; i < cards; ++i) {
      rm_element_t* nch = nullptr;
      if (getHandle(list, i == 0 ? RM_NodeCardListFirst : RM_NodeCardListNext, nch) != 0) break;
      cmGxNodeCard* nc = new cmGxNodeCard;
      nc->initResources(this, nch);
      // The same handle serves both calls: the first sets identity, quarter and I/O nodes, and the
      // second adds the partition fields that initResources does not read.
      nc->updateResources(nch);
      // Index 4 marks a card without a single quarter. It is not filed under a quarter, but it
      // still enters the list and the id table, and its I/O nodes still count in the sum.
      if (nc->quarterIndex != 4) {
        nc->quarter = quarters[nc->quarterIndex];
        quarters[nc->quarterIndex]->addNodeCard(nc);
      }
      UiList<GxNodeCard>::cursor_t cur = nullptr;
      nodeCardList.insert_last(nc, cur);
      nodeCardTable.insert(nc->id, nc);
      sum += nc->ionodeCount;
    }
    // The card handles were taken from this list, so it is released only once the walk is over.
    rm_free_nodecard_list_p(list);
  }
  ionodeCount = sum;
  min_partition_size = minPartitionSize(sum);
  dprintfx(D_ALWAYS,
           "ZQ: GX: BP=%s rm_loc = (%d,%d,%d) nodecard_count = %d ionode_count = %d "
           "min_partition_size = %d\n",
           name.data(), location.x, location.y, location.z, cards, ionodeCount,
           min_partition_size);
  return 0;
}

// Updates the known node cards from a fresh list and adds their I/O node counts to sum, which the
// caller must start at 0. The list is freed on each way out once it has been obtained. Code 5
// reports a card id, or an I/O node id below it, that the model does not hold.
int cmGxBP::refreshNodeCards(int& sum) {
  rm_element_t* list = nullptr;
  int rc = rm_get_nodecards_p(name.data(), &list);
  // A zero return code with a null list is turned into 1, so the caller does not mistake it for a
  // successful refresh.
  if (rc != 0 || !list) return rc ? rc : 1;
  int cards = 0;
  rc = getInt(list, RM_NodeCardListSize, cards);
  if (rc != 0) cards = 0;
  for (int i = 0; i < cards; ++i) {
    rm_element_t* nch = nullptr;
    string ident;
    int r = getHandle(list, i == 0 ? RM_NodeCardListFirst : RM_NodeCardListNext, nch);
    if (r == 0) r = getText(nch, RM_NodeCardID, ident);
    if (r != 0) {
      rc += r;
      break;
    }
    auto it = nodeCardTable.find(ident);
    if (it == nodeCardTable.end()) {
      dprintfx(D_ALWAYS, "ERROR in %s: failed to locate nodecard %s! Must re-init.\n",
               "GxManager::return_codes cmGxBP::updateResources(rm_BP_t*, int)", ident.data());
      rm_free_nodecard_list_p(list);
      return 5;
    }
    cmGxNodeCard* nc = it->value;
    const int u = nc->updateResources(nch);
    if (u == 5) {
      rm_free_nodecard_list_p(list);
      return 5;
    }
    sum += nc->ionodeCount;
  }
  rm_free_nodecard_list_p(list);
  return rc;
}

// Refreshes state, availability and partition fields, and the node cards when needed. If the first
// reads give a non-zero code, the members keep their old values and the closing log line prints
// those.
int cmGxBP::updateResources(rm_element_t* h, int mode) {
  int raw = 0, memory = 0, pstate = 0, sdbFlag = 0, sd = 0, count = 0;
  string part;
  // The codes are added up, so each field is read even after an earlier one failed, and a sum of 0
  // is taken as success.
  int rc = getInt(h, RM_BPState, raw) + getInt(h, RM_BPCnodeMemory, memory) +
           getText(h, RM_BPPartID, part) + getInt(h, RM_BPPartState, pstate) +
           getByte(h, RM_BPSDB, sdbFlag) + getByte(h, RM_BPSD, sd) +
           getInt(h, RM_BPComputeNodeCount, count);
  raw = upRule(raw, count);
  if (rc == 0) {
    const int newState = basePartitionState(raw);
    // A drained BP keeps that availability here whatever the bridge reports. Otherwise the first
    // match wins: a non-zero state, then the SDB flag, then a partition. With state 0, no SDB
    // flag, a partition id and partition state 2 the result is GX_ALLOC; with an empty id it is
    // GX_FREE.
    if (availability != GX_DRAINED) {
      if (newState != 0) availability = GX_DOWN;
      else if (sdbFlag) availability = GX_SDB;
      else if (!part.empty() && pstate != 0) availability = GX_ALLOC;
      else availability = GX_FREE;
    }
    const int oldState = state, oldSdb = sdb;
    currentPartitionId = part;
    state = newState;
    cnodeMemory = basePartitionCnodeMemory(memory);
    currentPartitionState = currentPartitionStateOf(pstate);
    sdb = sdbFlag;
    // Fetching node cards takes another bridge call, so it is skipped for a BP that was and stays
    // normal. Mode 2 forces the refresh. As with the cards, the old values are tested so that a
    // return to normal also reaches the cards.
    if (state != 0 || oldState != 0 || sdb || oldSdb || mode == 2) {
      int sum = 0;
      const int r = refreshNodeCards(sum);
      // Returns before the I/O node count is stored, because sum covers only the cards visited
      // before the mismatch.
      if (r == 5) return 5;
      rc += r;
      ionodeCount = sum;
      min_partition_size = minPartitionSize(sum);
    }
  }
  dprintfx(D_ALWAYS, "ZQ: GX: BP=%s SDB=%s PT=%s(%s)\n", name.data(), sdb ? "Y" : "N",
           currentPartitionId.data(), partitionStateText(currentPartitionState));
  return rc;
}

// Reads the switch's identity. The owning BP is kept as an id for now, and wireBPsAndSwitches
// turns it into a pointer later.
int cmGxSwitch::initResources(rm_element_t* h) {
  string ident, bp;
  int dim = 0;
  const int rc = getText(h, RM_SwitchID, ident) + getText(h, RM_SwitchBPID, bp) +
                 getInt(h, RM_SwitchDim, dim);
  if (rc != 0) {
    dprintfx(D_ALWAYS, "GX: ERROR - Failed to get Switch info from DB\n");
    return rc;
  }
  name = ident;
  bpId = bp;
  dimension = gxSwitchDimension(dim);
  // The dimension has not been checked at this point, so a value outside 0 to 2 is mapped to the
  // "?" entry. The range itself is enforced in wireBPsAndSwitches.
  dprintfx(D_GX_SWITCH, "GX: switch_id=%s bp_id=%s dim=%s (in init)\n", name.data(), bpId.data(),
           kDimNames[dimension >= 0 && dimension < 3 ? dimension : 3]);
  return 0;
}

// Replaces the switch's state and its whole list of port connections with what the snapshot holds.
int cmGxSwitch::updateResources(rm_element_t* h) {
  int st = 0, conns = 0;
  const int rc = getInt(h, RM_SwitchState, st) + getInt(h, RM_SwitchConnNum, conns);
  if (rc != 0) {
    dprintfx(D_ALWAYS, "GX: ERROR - could not get switch state from the Bridge API.\n");
    return rc;
  }
  state = gxSwitchState(st);
  // The connections are rebuilt from nothing on each update, so those that have ended disappear.
  // If a later read fails, the list holds the connections read up to then.
  portConnections.clear();
  dprintfx(D_GX_SWITCH | D_FULLDEBUG, "GX: switch_id=%s state=%d (in update)\n", name.data(), state);
  for (int i = 0; i < conns; ++i) {
    // The partition pointer starts as null, so the copy and the free below also work when the call
    // fills in nothing.
    rm_connection_t c{0, 0, nullptr, 0};
    const int r = rm_get_data_p(h, i == 0 ? RM_SwitchFirstConnection : RM_SwitchNextConnection, &c);
    // The text is copied first and the buffer freed at once, before the return code is looked at.
    // That way the failing path releases it too. The buffer belongs to this code after the call.
    string part = c.partitionId ? c.partitionId : "";
    free(c.partitionId);
    if (r != 0) {
      dprintfx(D_ALWAYS, "GX: ERROR - Failed to get the next Switch Connection from DB\n");
      return r;
    }
    GxPortConnection pc;
    pc.toSwitchPort = c.toPort;
    pc.fromSwitchPort = c.fromPort;
    pc.partitionId = part;
    pc.partitionState = c.partitionState;
    portConnections.push_back(pc);
    dprintfx(D_GX_SWITCH | D_FULLDEBUG, "GX:   conn: from=P%d to=P%d partId=%s partState=%s\n",
             pc.fromSwitchPort, pc.toSwitchPort, part.data(), partitionStateText(pc.partitionState));
  }
  return 0;
}

// Reads the ids and ports of both ends. The ends stay as text until wireBPsAndSwitches resolves
// them, because a wire may lead to a BP or to a switch.
int cmGxWire::initResources(rm_element_t* h) {
  string ident, fromId, toId;
  rm_element_t *fromPortH = nullptr, *toPortH = nullptr;
  int fp = 0, tp = 0;
  int rc = getText(h, RM_WireID, ident) + getHandle(h, RM_WireFromPort, fromPortH) +
           getHandle(h, RM_WireToPort, toPortH);
  // The port handles are used only if the first three reads succeeded; otherwise one of them could
  // still be null.
  if (rc == 0)
    rc = getText(fromPortH, RM_PortComponentID, fromId) + getInt(fromPortH, RM_PortID, fp) +
         getText(toPortH, RM_PortComponentID, toId) + getInt(toPortH, RM_PortID, tp);
  if (rc != 0) {
    dprintfx(D_ALWAYS, "GX: ERROR - Failed to get Wire info from DB\n");
    return rc;
  }
  name = ident;
  fromComponentId = fromId;
  fromPort = fp;
  toComponentId = toId;
  toPort = tp;
  dprintfx(0x10000000000ULL, "GX: initResources() Wire id = %s from %s:%d to %s:%d\n",
           name.data(), fromComponentId.data(), fromPort, toComponentId.data(), toPort);
  return 0;
}

int cmGxWire::updateResources(rm_element_t* h) {
  int st = 0, pstate = 0;
  string part;
  const int rc = getInt(h, RM_WireState, st) + getText(h, RM_WirePartID, part) +
                 getInt(h, RM_WirePartState, pstate);
  if (rc != 0) {
    dprintfx(D_ALWAYS, "GX: ERROR - Failed to get wire state from the Bridge API.\n");
    return rc;
  }
  state = gxWireState(st);
  currentPartitionId = part;
  currentPartitionState = pstate;
  dprintfx(D_GX_SWITCH, "GX: updateResources() Wire=%s from %s:%d to %s:%d curPart=%s state=%d\n",
           name.data(), fromComponentId.data(), fromPort, toComponentId.data(), toPort,
           currentPartitionId.data(), currentPartitionState);
  return 0;
}

// False as long as the wire has not been linked, since the component pointer is then null. The
// same holds for the other end.
bool cmGxWire::isFromBP() const { return fromComponent && fromComponent->sub_type() == KIND_GxBP; }
bool cmGxWire::isToBP() const { return toComponent && toComponent->sub_type() == KIND_GxBP; }
// The cast is valid because sub_type has just identified the object as a switch. A BP at this end,
// or an unlinked wire, gives null.
cmGxSwitch* cmGxWire::fromSwitch() const {
  return fromComponent && fromComponent->sub_type() == KIND_GxSwitch
             ? static_cast<cmGxSwitch*>(fromComponent) : nullptr;
}
cmGxSwitch* cmGxWire::toSwitch() const {
  return toComponent && toComponent->sub_type() == KIND_GxSwitch
             ? static_cast<cmGxSwitch*>(toComponent) : nullptr;
}
// The BP a wire starts from: the source itself if it is a BP, otherwise the BP owning the source
// switch. For a switch the answer depends on its bp pointer, which is set before wires are linked.
cmGxBP* cmGxWire::sourceBP() const {
  if (isFromBP()) return static_cast<cmGxBP*>(fromComponent);
  cmGxSwitch* s = fromSwitch();
  return s ? s->bp : nullptr;
}

// Takes the dimension of whichever end is a switch, the source first. Which end is asked makes no
// difference for a wire between two switches, as wireBPsAndSwitches refuses pairs of unequal
// dimension. Without a switch at either end the result is 3, which sorts after the real
// dimensions.
int cmGxWire::gxDimension() const {
  if (cmGxSwitch* s = fromSwitch()) return s->dimension;
  if (cmGxSwitch* s = toSwitch()) return s->dimension;
  dprintfx(D_ALWAYS, "GX: ERROR in %s: Wire %s doesn't have a switch in at least one of its two ends\n",
           "GxSwitchDimension_t cmGxWire::gxDimension() const", name.data());
  return 3;
}

// Orders wires by dimension, then by the source BP's position along that dimension, then by source
// port. For two X wires, one from x = 1 port 5 and one from x = 2 port 1, the first comes earlier.
// The other two coordinates are not compared, so wires of parallel lines can rank as equal.
bool cmGxWire::operator<(const cmGxWire& other) const {
  const int d = gxDimension(), od = other.gxDimension();
  if (d != od) return d < od;
  // Capturing only this wire's dimension is enough, since both wires have the same one when this
  // is called. A wire with no source BP gets -1 and sorts ahead of the real positions.
  auto coord = [d](const cmGxWire& w) {
    cmGxBP* bp = w.sourceBP();
    if (!bp) return -1;
    const Size3D& t = bp->topologyLocation;
    return d == 0 ? t.x : d == 1 ? t.y : t.z;
  };
  const int c = coord(*this), oc = coord(other);
  if (c != oc) return c < oc;
  return fromPort < other.fromPort;
}

// ---- the machine ----

cmGxMachine::cmGxMachine() = default;

// The references are given back before the wipe, because the wipe also clears the partition list.
cmGxMachine::~cmGxMachine() {
  // The partitions raised since the last set-to-zero hold a reference each.
  for (cmGxPartition* p : requiredPartitions) p->rel_ref(nullptr);
  requiredPartitions.clear();
  wipeResources();
}

// Looks up a BP by coordinates, with x running fastest. In a 4x3x2 machine, (1,2,1) is at 1 + 4 *
// (2 + 3 * 1) = 21. Coordinates outside the machine, or a machine without arrays, give null.
cmGxBP* cmGxMachine::bpAt(int x, int y, int z) {
  if (!BPs || x < 0 || y < 0 || z < 0 || x >= ax_ || y >= ay_ || z >= az_) return nullptr;
  return BPs[x + ax_ * (y + ay_ * z)];
}

// A line is identified by the two coordinates across its direction, so the one along it is
// ignored: for d = 0 any x gives the same vector. The result is null if the tables were not
// allocated, but the coordinates are not range-checked, so the caller must pass valid ones. Values
// of d other than 0 and 1 select Z.
std::vector<cmGxWire*>* cmGxMachine::lineWires(int d, int x, int y, int z) {
  if (d == 0) return xLineWires ? &xLineWires[y][z] : nullptr;
  if (d == 1) return yLineWires ? &yLineWires[x][z] : nullptr;
  return zLineWires ? &zLineWires[x][y] : nullptr;
}

// Allocates the arrays indexed by location and, in mode 1, the shape, wiring and line tables. The
// machine size must already be stored, and earlier arrays must have been wiped, or it returns 1
// and allocates nothing.
int cmGxMachine::allocDataStructures(int mode) {
  dprintfx(D_ALWAYS, "ZQ: GX: cmGxMachine::allocDataStructures() of GX machine start\n");
  if (BPs || rmToZQloc || sizeToShapes) {
    dprintfx(D_ALWAYS,
             "GX: ERROR - BPs or rmToZQloc or sizeToShapes not NULL. Perhaps wipeResources() not "
             "invoked?\n");
    return 1;
  }
  // The extents are copied into their own members so that the wipe frees the nested tables with
  // the lengths used here, even if size() has been changed in between.
  ax_ = size().x, ay_ = size().y, az_ = size().z;
  const int n = ax_ * ay_ * az_;  // bounded by the caller's checks
  // The trailing parentheses set the pointers to null. initComponents relies on this to tell a
  // free slot from a taken one.
  BPs = new cmGxBP*[n]();
  rmToZQloc = new int32_t[n];
  // The mapping starts as the identity, so a BP's slot equals its linear index x + X * (y + Y *
  // z).
  for (int i = 0; i < n; ++i) rmToZQloc[i] = i;
  if (mode == 1) {
    // The extra entry makes index n, the full machine's BP count, valid as well as index 0.
    sizeToShapes = new std::vector<Size3D>[n + 1];
    const int ext[3] = {ax_, ay_, az_};
    // Two sets of three tables, one per dimension. Each table has as many entries as the machine
    // has BPs in that dimension, so its valid indices end at the extent minus 1.
    for (int c = 0; c < 2; ++c) {
      sizeToWirings[c] = new std::vector<cmGxWiring>*[3];
      for (int d = 0; d < 3; ++d) sizeToWirings[c][d] = new std::vector<cmGxWiring>[ext[d]];
    }
    // The index order has to match lineWires: X lines by y then z, Y lines by x then z, Z lines by
    // x then y. The outer lengths are used again when the wipe frees the tables.
    xLineWires = new std::vector<cmGxWire*>*[ay_];
    for (int y = 0; y < ay_; ++y) xLineWires[y] = new std::vector<cmGxWire*>[az_];
    yLineWires = new std::vector<cmGxWire*>*[ax_];
    for (int x = 0; x < ax_; ++x) yLineWires[x] = new std::vector<cmGxWire*>[az_];
    zLineWires = new std::vector<cmGxWire*>*[ax_];
    for (int x = 0; x < ax_; ++x) zLineWires[x] = new std::vector<cmGxWire*>[ay_];
  }
  dprintfx(D_ALWAYS, "ZQ: GX: cmGxMachine::allocDataStructures() of GX machine end\n");
  return 0;
}

// Returns the object to the state a load expects. It also copes with a partly built machine or a
// second call, because freed pointers are set to null and null tables are skipped.
int cmGxMachine::wipeResources() {
  dprintfx(D_ALWAYS, "ZQ: GX: cmGxMachine::wipeResources() of GX machine start\n");
  delete[] BPs;
  BPs = nullptr;
  delete[] rmToZQloc;
  rmToZQloc = nullptr;
  delete[] sizeToShapes;
  sizeToShapes = nullptr;
  // Null entries occur when the load did not run in mode 1, and must be skipped before the inner
  // arrays are reached.
  for (auto& c : sizeToWirings) {
    if (!c) continue;
    for (int d = 0; d < 3; ++d) delete[] c[d];
    delete[] c;
    c = nullptr;
  }
  auto freeLines = [](std::vector<cmGxWire*>**& t, int n) {
    if (!t) return;
    for (int i = 0; i < n; ++i) delete[] t[i];
    delete[] t;
    t = nullptr;
  };
  // These calls need the extents of the allocation, so the extents are zeroed only afterwards.
  freeLines(xLineWires, ay_);
  freeLines(yLineWires, ax_);
  freeLines(zLineWires, ax_);
  ax_ = ay_ = az_ = 0;
  // The tables refer to the same objects as the lists. They are emptied first so that no entry
  // outlives the object it points to when the lists release them.
  bpTable.clear();
  switchTable.clear();
  wireTable.clear();
  bps.clearList();
  switches.clearList();
  wires.clearList();
  partitions.clearList();
  setInitialized(false);
  // The number changes with each wipe, so a value saved earlier no longer matches once the old
  // objects are gone.
  ++generation_;
  dprintfx(D_ALWAYS, "ZQ: GX: cmGxMachine::wipeResources() of GX machine end\n");
  return 0;
}

// Loads a snapshot into an empty machine. All sizes and counts are read and checked before a
// member is changed, so a refusal up to that point leaves the machine as it was. Failed reads
// return 1, and values that are out of range or contradict each other return 4.
int cmGxMachine::initResources(rm_GX_t* h, int mode) {
  dprintfx(D_ALWAYS, "GX: starting initialization of GX Machine resources\n");
  if (initialized()) {
    dprintfx(D_ALWAYS, "GX: ERROR - resources already initialized. Perhaps wipeResources() not invoked?\n");
    return 1;
  }
  // Covers objects left in the lists although the machine is not marked as initialized; adding to
  // them would mix two snapshots.
  if (bps.list.count || switches.list.count || wires.list.count) {
    dprintfx(D_ALWAYS, "GX: ERROR - BPs/Switches/Wires not empty. Perhaps wipeResources() not invoked?\n");
    return 1;
  }
  Size3D msize, bsize;
  int bpNum = 0, swNum = 0, wireNum = 0, rc;
  if ((rc = getSize(h, RM_Msize, msize)) != 0) {
    dprintfx(D_ALWAYS, "GX: ERROR - failed to read machine size from bridge (rc=%d)\n", rc);
    return 1;
  }
  dprintfx(D_ALWAYS, "GX: Mach size from bridge  = %dx%dx%d BPs\n", msize.x, msize.y, msize.z);
  if ((rc = getSize(h, RM_BPSize, bsize)) != 0) {
    dprintfx(D_ALWAYS, "GX: ERROR - failed to read BP size from bridge (rc=%d)\n", rc);
    return 1;
  }
  dprintfx(D_ALWAYS, "GX: BP size from bridge    = %dx%dx%d c-nodes\n", bsize.x, bsize.y, bsize.z);
  if ((rc = getInt(h, RM_BPNum, bpNum)) != 0) {
    dprintfx(D_ALWAYS, "GX: ERROR - failed to read BPCount from bridge (rc=%d)\n", rc);
    return 1;
  }
  dprintfx(D_ALWAYS, "GX: BP count from bridge   = %d BPs\n", bpNum);
  if ((rc = getInt(h, RM_SwitchNum, swNum)) != 0) {
    dprintfx(D_ALWAYS, "GX: ERROR - failed to read SwitchCount from bridge (rc=%d)\n", rc);
    return 1;
  }
  dprintfx(D_ALWAYS, "GX: SW count from bridge   = %d Switches\n", swNum);
  if ((rc = getInt(h, RM_WireNum, wireNum)) != 0) {
    dprintfx(D_ALWAYS, "GX: ERROR - failed to read WireCount from bridge (rc=%d)\n", rc);
    return 1;
  }
  dprintfx(D_ALWAYS, "GX: Wire count from bridge = %d Wires\n", wireNum);

  // The snapshot's sizes index every array below: bound them before anything is made.
  auto inRange = [](int v, int lo, int hi) { return v >= lo && v <= hi; };
  // The extents are tested one by one before the product is formed, and the product is computed in
  // 64 bits, so it is compared with the limit before n is computed as an int.
  if (!inRange(msize.x, 1, kGxMaxExtent) || !inRange(msize.y, 1, kGxMaxExtent) ||
      !inRange(msize.z, 1, kGxMaxExtent) ||
      int64_t(msize.x) * msize.y * msize.z > kGxMaxBPs) {
    dprintfx(D_ALWAYS, "GX: ERROR - machine size %dx%dx%d BPs out of bounds (1 to %d a side, %lld BPs)\n",
             msize.x, msize.y, msize.z, kGxMaxExtent, static_cast<long long>(kGxMaxBPs));
    return 4;
  }
  // The lower bound prevents a division by zero below. The upper bound keeps 8 / size at 1 or
  // more, so that the second division, by BPs per unit, has no zero divisor either.
  if (!inRange(bsize.x, 1, 8) || !inRange(bsize.y, 1, 8) || !inRange(bsize.z, 1, 8)) {
    dprintfx(D_ALWAYS, "GX: ERROR - BP size %dx%dx%d c-nodes out of bounds (1 to 8 a side)\n",
             bsize.x, bsize.y, bsize.z);
    return 4;
  }
  const int n = msize.x * msize.y * msize.z;
  // The counts must agree because initComponents uses the BP count as the length of the location
  // array.
  if (n != bpNum) {
    dprintfx(D_ALWAYS, "GX: ERROR - machine size mismatch (BPs_in_GX=%d rmbpnum=%d)\n", n, bpNum);
    return 4;
  }
  if (swNum < 0 || wireNum < 0) {
    dprintfx(D_ALWAYS, "GX: ERROR - negative switch count %d or wire count %d from bridge\n", swNum, wireNum);
    return 4;
  }
  size() = msize;
  bpSize() = bsize;
  unitSize() = Size3D(8, 8, 8);
  // With BPs of 8 c-nodes a side there is 1 BP per unit, and the size in units equals the size in
  // BPs. With 4 a side there are 2 per unit, so 8 BPs make 4 units. Both divisions drop
  // remainders.
  bpsPerUnit() = Size3D(8 / bsize.x, 8 / bsize.y, 8 / bsize.z);
  sizeInUnits() = Size3D(msize.x / bpsPerUnit().x, msize.y / bpsPerUnit().y, msize.z / bpsPerUnit().z);
  if (allocDataStructures(mode) != 0) {
    dprintfx(D_ALWAYS, "GX: ERROR - Failed to allocate GX data structures in cmGxMachine\n");
    return 1;
  }
  // From here a failure wipes what was built, so that the next load starts afresh.
  rc = initComponents(h, mode, bpNum, swNum, wireNum);
  if (rc != 0) wipeResources();
  return rc;
}

// Creates BPs, switches and wires in that order, then links them. It does not clean up the model
// on failure: it leaves what it built reachable from the lists, and initResources wipes it.
int cmGxMachine::initComponents(rm_GX_t* h, int mode, int bpNum, int swNum, int wireNum) {
  const int X = size().x, Y = size().y, Z = size().z;
  // Starts from the c-node count of a whole BP, for example 8 * 8 * 8 = 512, and is lowered below
  // to the smallest value found among the BPs.
  min_gx_partition = bpSize().x * bpSize().y * bpSize().z;
  // BPs made so far sit in the location array only: hand them to the list, whose wipe
  // releases them.
  auto failBPs = [&](int rc) {
    for (int j = 0; j < bpNum; ++j)
      if (BPs[j]) {
        UiList<GxBP>::cursor_t cur = nullptr;
        bps.insert_last(BPs[j], cur);
      }
    return rc;
  };
  for (int i = 0; i < bpNum; ++i) {
    rm_element_t* bph = nullptr;
    if (getHandle(h, i == 0 ? RM_FirstBP : RM_NextBP, bph) != 0) {
      dprintfx(D_ALWAYS, "GX: ERROR - Failed to get the next BP from DB\n");
      return failBPs(1);
    }
    cmGxBP* bp = new cmGxBP;
    if (bp->initResources(bph) != 0) {
      dprintfx(D_ALWAYS, "GX: ERROR - Failed to initialize BP\n");
      delete bp;
      return failBPs(1);
    }
    // The location comes from the snapshot and is used as an array index next, so it is checked
    // against the extents first.
    const Size3D& l = bp->location;
    if (l.x < 0 || l.y < 0 || l.z < 0 || l.x >= X || l.y >= Y || l.z >= Z) {
      dprintfx(D_ALWAYS, "GX: ERROR - Inconsistent data. BP %s at %dx%dx%d lies outside the machine %dx%dx%d.\n",
               bp->id().data(), l.x, l.y, l.z, X, Y, Z);
      delete bp;
      return failBPs(4);
    }
    const int slot = rmToZQloc[l.x + X * (l.y + Y * l.z)];
    // Both keys must be unique: a repeated location would overwrite a BP pointer and lose the
    // object, and a repeated id would make lookups by id ambiguous.
    if (BPs[slot] || bpTable.find(bp->id()) != bpTable.end()) {
      dprintfx(D_ALWAYS, "GX: ERROR - Inconsistent data. BP %s at %dx%dx%d repeats a BP id or location.\n",
               bp->id().data(), l.x, l.y, l.z);
      delete bp;
      return failBPs(4);
    }
    if (bp->min_partition_size < min_gx_partition) min_gx_partition = bp->min_partition_size;
    BPs[slot] = bp;
    bpTable.insert(bp->id(), bp);
  }
  // Confirms that each slot is filled before the array is used without null checks. The message
  // turns the index back into coordinates: with X = 4 and Y = 3, index 21 gives 21 % 4 = 1, (21 /
  // 4) % 3 = 2 and 21 / 12 = 1.
  for (int i = 0; i < bpNum; ++i) {
    if (!BPs[i]) {
      dprintfx(D_ALWAYS, "GX: ERROR - inconsistent rm locations. Missing BP at %dx%dx%d.\n", i % X,
               (i / X) % Y, i / (X * Y));
      return failBPs(1);
    }
  }
  // The BPs enter the list in array order and not in the order reported. From here on the list's
  // wipe releases them, so later failures return directly without failBPs.
  for (int i = 0; i < bpNum; ++i) {
    UiList<GxBP>::cursor_t cur = nullptr;
    bps.insert_last(BPs[i], cur);
  }
  for (int i = 0; i < swNum; ++i) {
    rm_element_t* sh = nullptr;
    if (getHandle(h, i == 0 ? RM_FirstSwitch : RM_NextSwitch, sh) != 0) {
      dprintfx(D_ALWAYS, "GX: ERROR - Failed to get the next Switch from DB\n");
      return 1;
    }
    cmGxSwitch* s = new cmGxSwitch;
    if (s->initResources(sh) != 0) {
      dprintfx(D_ALWAYS, "GX: ERROR - Failed to initialize Switch\n");
      delete s;
      return 1;
    }
    // Checked before insertion, so a repeated switch can simply be deleted: no container refers to
    // it yet. Wires are handled the same way below.
    if (switchTable.find(s->id()) != switchTable.end()) {
      dprintfx(D_ALWAYS, "GX: ERROR - Inconsistent data. Switch %s is reported twice.\n", s->id().data());
      delete s;
      return 4;
    }
    UiList<GxSwitch>::cursor_t cur = nullptr;
    switches.insert_last(s, cur);
    switchTable.insert(s->id(), s);
  }
  for (int i = 0; i < wireNum; ++i) {
    rm_element_t* wh = nullptr;
    if (getHandle(h, i == 0 ? RM_FirstWire : RM_NextWire, wh) != 0) {
      dprintfx(D_ALWAYS, "GX: ERROR - Failed to get the next Wire from DB\n");
      return 1;
    }
    cmGxWire* w = new cmGxWire;
    if (w->initResources(wh) != 0) {
      dprintfx(D_ALWAYS, "GX: ERROR - Failed to initialize Wire\n");
      delete w;
      return 1;
    }
    if (wireTable.find(w->id()) != wireTable.end()) {
      dprintfx(D_ALWAYS, "GX: ERROR - Inconsistent data. Wire %s is reported twice.\n", w->id().data());
      delete w;
      return 4;
    }
    UiList<GxWire>::cursor_t cur = nullptr;
    wires.insert_last(w, cur);
    wireTable.insert(w->id(), w);
  }
  // Linking resolves ids through the tables, so it can run only when the BPs, switches and wires
  // have all been entered.
  if (int rc = setupDataStructures(mode); rc != 0) {
    dprintfx(D_ALWAYS, "GX: ERROR - Failed to setup GX data structures in cmGxMachine\n");
    return rc;
  }
  // Set as the last step, so a machine whose load failed is never marked as initialized here.
  setInitialized(true);
  return 0;
}

// Refreshes an existing model without creating or deleting BPs, switches or wires. Code 5 asks the
// caller to wipe and load again; 1 means a read or a component update failed. Changes are made in
// place and not rolled back, so after a non-zero code some components may already hold new values.
int cmGxMachine::updateResources(rm_GX_t* h, int mode) {
  dprintfx(D_FULLDEBUG, "GX: starting update of GX Machine resources\n");
  Size3D msize, bsize;
  int bpNum = 0, swNum = 0, wireNum = 0, rc;
  // Differences are collected instead of returned at once, so one update logs each size or count
  // that no longer matches.
  bool changed = false;
  if ((rc = getSize(h, RM_Msize, msize)) != 0) {
    dprintfx(D_ALWAYS, "GX: ERROR - failed to read machine size from bridge (rc=%d)\n", rc);
    return 1;
  }
  dprintfx(D_FULLDEBUG, "GX: Mach size from bridge  = %dx%dx%d BPs\n", msize.x, msize.y, msize.z);
  if (!sameSize(msize, size())) {
    dprintfx(D_ALWAYS, "GX: orig mach size %dx%dx%d BPs doesn't match %dx%dx%d from bridge. Will re-init!\n",
             size().x, size().y, size().z, msize.x, msize.y, msize.z);
    changed = true;
  }
  if ((rc = getSize(h, RM_BPSize, bsize)) != 0) {
    dprintfx(D_ALWAYS, "GX: ERROR - failed to read BP size from bridge (rc=%d)\n", rc);
    return 1;
  }
  dprintfx(D_FULLDEBUG, "GX: BP size from bridge    = %dx%dx%d c-nodes\n", bsize.x, bsize.y, bsize.z);
  if (!sameSize(bsize, bpSize())) {
    dprintfx(D_ALWAYS, "GX: orig BP size %dx%dx%d c-nodes doesn't match %dx%dx%d from bridge. Must re-init!\n",
             bpSize().x, bpSize().y, bpSize().z, bsize.x, bsize.y, bsize.z);
    changed = true;
  }
  if ((rc = getInt(h, RM_BPNum, bpNum)) != 0) {
    dprintfx(D_ALWAYS, "GX: ERROR - failed to read BPCount from bridge (rc=%d)\n", rc);
    return 1;
  }
  dprintfx(D_FULLDEBUG, "GX: BP count from bridge   = %d BPs\n", bpNum);
  if (bpNum != bps.list.count) {
    dprintfx(D_ALWAYS, "GX: orig BP count %d doesn't match %d from bridge. Must re-init!\n",
             bps.list.count, bpNum);
    changed = true;
  }
  if ((rc = getInt(h, RM_SwitchNum, swNum)) != 0) {
    dprintfx(D_ALWAYS, "GX: ERROR - failed to read SwitchCount from bridge (rc=%d)\n", rc);
    return 1;
  }
  dprintfx(D_FULLDEBUG, "GX: SW count from bridge   = %d Switches\n", swNum);
  if (swNum != switches.list.count) {
    dprintfx(D_ALWAYS, "GX: orig switch count %d doesn't match %d from bridge. Must re-init!\n",
             switches.list.count, swNum);
    changed = true;
  }
  if ((rc = getInt(h, RM_WireNum, wireNum)) != 0) {
    dprintfx(D_ALWAYS, "GX: ERROR - failed to read WireCount from bridge (rc=%d)\n", rc);
    return 1;
  }
  dprintfx(D_FULLDEBUG, "GX: Wire count from bridge = %d Wires\n", wireNum);
  if (wireNum != wires.list.count) {
    dprintfx(D_ALWAYS, "GX: orig wire count %d doesn't match %d from bridge. Must re-init!\n",
             wires.list.count, wireNum);
    changed = true;
  }
  // This return comes before the first component is touched, so a size or count mismatch leaves
  // the model as it was. The table is compared too, since it must hold one id per BP.
  if (changed || static_cast<uint64_t>(bpNum) != bpTable.size()) return 5;

  const int X = size().x, Y = size().y, Z = size().z;
  // The minimum is computed again from the full BP size, because it can rise as well as fall
  // between updates. It is stored in the member only after the last BP succeeded.
  int minPart = bpSize().x * bpSize().y * bpSize().z;
  for (int i = 0; i < bpNum; ++i) {
    rm_element_t* bph = nullptr;
    Size3D l;
    if (getHandle(h, i == 0 ? RM_FirstBP : RM_NextBP, bph) != 0 || getSize(bph, RM_BPLoc, l) != 0) {
      dprintfx(D_ALWAYS, "GX: ERROR - Failed to get the next BP from DB\n");
      return 1;
    }
    // A location outside the model can not be looked up: the machine has changed.
    cmGxBP* bp = nullptr;
    if (l.x >= 0 && l.y >= 0 && l.z >= 0 && l.x < X && l.y < Y && l.z < Z)
      bp = BPs[rmToZQloc[l.x + X * (l.y + Y * l.z)]];
    if (!bp) {
      dprintfx(D_ALWAYS, "GX: ERROR - Failed to locate BP at %dx%dx%d. Must re-init!\n", l.x, l.y, l.z);
      return 5;
    }
    const int r = bp->updateResources(bph, mode);
    // Code 5 is passed on unchanged so that the caller can tell a needed rebuild from an ordinary
    // failure, which becomes 1.
    if (r == 5) return 5;
    if (r != 0) {
      dprintfx(D_ALWAYS, "GX: ERROR - Failed to update BP\n");
      return 1;
    }
    if (bp->min_partition_size < minPart) minPart = bp->min_partition_size;
  }
  min_gx_partition = minPart;
  dprintfx(0x10000000000ULL, "GX: min_gx_partition == %d\n", min_gx_partition);
  for (int i = 0; i < swNum; ++i) {
    rm_element_t* sh = nullptr;
    string ident;
    if (getHandle(h, i == 0 ? RM_FirstSwitch : RM_NextSwitch, sh) != 0 ||
        getText(sh, RM_SwitchID, ident) != 0) {
      dprintfx(D_ALWAYS, "GX: ERROR - Failed to get the next switch from DB\n");
      return 1;
    }
    // Switches and wires have no location, so they are matched by id, and their order in the
    // snapshot does not matter.
    auto it = switchTable.find(ident);
    if (it == switchTable.end()) {
      dprintfx(D_ALWAYS, "GX: ERROR - Failed to locate Switch %s. Must re-init!\n", ident.data());
      return 5;
    }
    if (it->value->updateResources(sh) != 0) {
      dprintfx(D_ALWAYS, "GX: ERROR - Failed to update Switch\n");
      return 1;
    }
  }
  for (int i = 0; i < wireNum; ++i) {
    rm_element_t* wh = nullptr;
    string ident;
    if (getHandle(h, i == 0 ? RM_FirstWire : RM_NextWire, wh) != 0 ||
        getText(wh, RM_WireID, ident) != 0) {
      dprintfx(D_ALWAYS, "GX: ERROR - Failed to get the next Wire from DB\n");
      return 1;
    }
    auto it = wireTable.find(ident);
    if (it == wireTable.end()) {
      dprintfx(D_ALWAYS, "GX: ERROR - Failed to locate wire %s. Must re-init!\n", ident.data());
      return 5;
    }
    if (it->value->updateResources(wh) != 0) {
      dprintfx(D_ALWAYS, "GX: ERROR - Failed to update Wire\n");
      return 1;
    }
  }
  dprintfx(D_FULLDEBUG, "GX: update of GX Machine resources ended successfully\n");
  return 0;
}

// Turns the ids read from the bridge into pointers and fills the switch and wire lists of the
// components. The switches go first, because a wire's source BP is found through its switch. The
// lists are appended to, so running this twice on one model would enter each link twice.
int cmGxMachine::wireBPsAndSwitches() {
  UiList<GxSwitch>::cursor_t sc = nullptr;
  for (GxSwitch* g = switches.list.next(sc); g; g = switches.list.next(sc)) {
    cmGxSwitch* s = static_cast<cmGxSwitch*>(g);
    auto it = bpTable.find(s->bpId);
    if (it == bpTable.end()) {
      dprintfx(D_ALWAYS, "GX: ERROR - bp %s assigned to switch %s is not found in bp hash.\n",
               s->bpId.data(), s->id().data());
      return 1;
    }
    // Checked here once, so the wire checks and the later steps can rely on a linked switch having
    // a dimension from 0 to 2.
    if (s->dimension < 0 || s->dimension > 2) {
      dprintfx(D_ALWAYS, "GX: ERROR - Inconsistent data. Switch %s has dimension %d.\n", s->id().data(),
               s->dimension);
      return 4;
    }
    s->bp = it->value;
    it->value->switches.push_back(s);
    dprintfx(0x10000000000ULL, "GX: wireBPsAndSwitches() switch %s assigned to BP %s\n", s->id().data(),
             it->value->id().data());
  }
  UiList<GxWire>::cursor_t wc = nullptr;
  for (GxWire* g = wires.list.next(wc); g; g = wires.list.next(wc)) {
    cmGxWire* w = static_cast<cmGxWire*>(g);
    // Looks among the switches first and then among the BPs, so an id present in both tables
    // resolves to the switch. Null means neither table has it.
    auto resolve = [&](const string& ident) -> Context* {
      auto s = switchTable.find(ident);
      if (s != switchTable.end()) return s->value;
      auto b = bpTable.find(ident);
      return b != bpTable.end() ? b->value : nullptr;
    };
    Context* from = resolve(w->fromComponentId);
    if (!from) {
      dprintfx(D_ALWAYS, "GX: ERROR - wire's %s fromComponentId %s is not found in bp/switch hash.\n",
               w->id().data(), w->fromComponentId.data());
      return 1;
    }
    Context* to = resolve(w->toComponentId);
    if (!to) {
      dprintfx(D_ALWAYS, "GX: ERROR - wire's %s toComponentId %s is not found in bp/switch hash.\n",
               w->id().data(), w->toComponentId.data());
      return 1;
    }
    const bool fromBP = from->sub_type() == KIND_GxBP, toBP = to->sub_type() == KIND_GxBP;
    // Two switches may be joined only within one dimension, which is what lets gxDimension ask
    // either end. The casts hold because resolve returns nothing but switches and BPs, and neither
    // end is a BP.
    if (!fromBP && !toBP) {
      cmGxSwitch* a = static_cast<cmGxSwitch*>(from);
      cmGxSwitch* b = static_cast<cmGxSwitch*>(to);
      if (a->dimension != b->dimension) {
        dprintfx(D_ALWAYS,
                 "GX: ERROR - Inconsistent data. Wire %s connects switch=%s dim=%d to switch=%s dim=%d of "
                 "different dimensions.\n",
                 w->id().data(), a->id().data(), a->dimension, b->id().data(), b->dimension);
        return 4;
      }
    }
    if (fromBP && toBP) {
      dprintfx(D_ALWAYS,
               "GX: ERROR - Inconsistent data. Wire %s connects BP %s to BP %s. Illegal to connect two BPs.\n",
               w->id().data(), w->fromComponentId.data(), w->toComponentId.data());
      return 4;
    }
    // The pointers are set only after the checks, so a refused wire is not entered in any
    // component's list.
    w->fromComponent = from;
    w->toComponent = to;
    // The lists are named from their owner's side: a wire leaving a BP goes into its
    // toSwitchWires, and one leaving a switch goes into its outWires. Each wire ends up in exactly
    // one list per end.
    if (fromBP) static_cast<cmGxBP*>(from)->toSwitchWires.push_back(w);
    else static_cast<cmGxSwitch*>(from)->outWires.push_back(w);
    if (toBP) static_cast<cmGxBP*>(to)->fromSwitchWires.push_back(w);
    else static_cast<cmGxSwitch*>(to)->inWires.push_back(w);
    dprintfx(0x10000000000ULL, "GX: wireBPsAndSwitches() wire %s goes from %s %s to %s %s\n", w->id().data(),
             fromBP ? "BP" : "switch", w->fromComponentId.data(), toBP ? "BP" : "switch",
             w->toComponentId.data());
  }
  return 0;
}

// Runs the linking and the derived tables in mode 1 and does nothing in other modes, where the
// tables were not allocated and the wires keep only their ids.
int cmGxMachine::setupDataStructures(int mode) {
  if (mode != 1) return 0;
  dprintfx(D_ALWAYS, "ZQ: GX: cmGxMachine::setupDataStructures() of GX machine start\n");
  // Must be the first step, since the dimension and source BP of a wire are unknown until its
  // component pointers are set.
  if (int rc = wireBPsAndSwitches(); rc != 0) return rc;
  if (int rc = orderBPsRelativeToTopology(); rc != 0) return rc;
  computeSizeToShapes();
  computeWireIndices();
  // A non-zero result stops here, so a machine that fails this check gets no wirings computed, and
  // the code travels up to initResources, which wipes the model.
  if (int rc = checkLinesCabledAlike(); rc != 0) return rc;
  computeSizeToWirings();
  dprintfx(D_ALWAYS, "ZQ: GX: cmGxMachine::setupDataStructures() of GX machine end\n");
  return 0;
}
