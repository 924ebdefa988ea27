/*
 * Carries the state of a machine, with its BPs, partitions, switches and wires, over a stream in
 * two forms. Partitions and switches can travel as numbered fields through encode, decode and
 * do_insert. GxMachine also has a compact form without numbers: routeFastPath sends the summary
 * and builds the lists on the reading side, then routeDetail fills in the rest of those same
 * records by position. One function mostly serves both directions, so the order of its calls is
 * the wire format and must be the same at both ends. The functions at the end turn state numbers
 * into names.
 */
#include "lib/model/Grallix.h"

#include <ctime>

#include "zqapi/log/Debug.h"
#include "zqapi/object/ContextFactory.h"
#include "zqapi/model/TracedRef.h"

namespace {

// The partition's dimensions travel as three integers.
Element* sizeArray(const Size3D& size) {
  SimpleVector<int> items(3, 0);
  items.insert(size.x);
  items.insert(size.y);
  items.insert(size.z);
  return Element::allocate_array(KIND_Integer, items);
}

// An array that does not hold exactly three integers is refused, and the size keeps its old value.
int sizeFrom(Element* value, Size3D& size) {
  SimpleVector<int> items(3, 5);
  if (!value->to_vector(items) || items.size() != 3) return 0;
  size.x = items[0];
  size.y = items[1];
  size.z = items[2];
  return 1;
}

}  // namespace

const RecordField<GxSwitch> GxSwitch::fields[] = {
    {SPEC_GxSwitchName, "Name", &GxSwitch::name},
    {SPEC_GxSwitchState, "State", &GxSwitch::state},
    {SPEC_None, nullptr, &GxSwitch::state},
};

// Only the name and state go this way. The BP, dimension and port connections of a switch are
// carried by routeSwitch as part of routeDetail.
int GxSwitch::encode(ZqStream& stream) { return record_fields::encode(*this, fields, stream); }

Element* GxSwitch::fetch(ZQ_Specification spec) {
  if (auto f = record_fields::find(fields, spec)) return record_fields::fetch(*this, *f);
  return Context::fetch(spec);
}

int GxSwitch::do_insert(ZQ_Specification spec, Element* value) {
  auto f = record_fields::find(fields, spec);
  if (value == nullptr || f == nullptr) return Context::do_insert(spec, value);
  return record_fields::insert(*this, *f, value);
}

// The shape (27005) is three integers of its own, between the description and the type.
const RecordField<GxPartition> GxPartition::fields[] = {
    {SPEC_GxPartitionName, "Name", &GxPartition::name},
    {SPEC_GxPartitionOwner, "Owner", &GxPartition::owner},
    {SPEC_GxPartitionBootImage, "BootImage", &GxPartition::bootImage},
    {SPEC_GxPartitionDescription, "Description", &GxPartition::description},
    {SPEC_GxPartitionType, "Type", &GxPartition::partitionType},
    {SPEC_GxPartitionBPs, "BPs", &GxPartition::bpNames},
    {SPEC_GxPartitionNodeCards, "NodeCards", &GxPartition::nodeCardNames},
    {SPEC_GxPartitionState, "State", &GxPartition::state},
    {SPEC_GxPartitionUsers, "Users", &GxPartition::userNames},
    {SPEC_None, nullptr, &GxPartition::state},
};

int GxPartition::encode(ZqStream& stream) {
  // The shape is not in the fields table, so the order is spelled out here, with the shape between
  // the description and the type.
  static const ZQ_Specification order[] = {
      SPEC_GxPartitionName,  SPEC_GxPartitionOwner, SPEC_GxPartitionBootImage,
      SPEC_GxPartitionDescription, SPEC_GxPartitionShape, SPEC_GxPartitionType,
      SPEC_GxPartitionBPs,   SPEC_GxPartitionNodeCards, SPEC_GxPartitionState,
      SPEC_GxPartitionUsers,
  };
  for (ZQ_Specification spec : order)
    if (!route_variable(stream, spec)) return 0;
  // The switch list writes itself, so its field number is written by hand first; decode recognises
  // that number on the other side.
  int number = SPEC_GxPartitionSwitches;
  return stream.route(number) && switches.route(stream);
}

// The switches are read straight into the member list, which is why the pointer starts at its
// address and not at null. Other fields take the usual way through do_insert.
int GxPartition::decode(ZQ_Specification spec, ZqStream& stream) {
  if (spec != SPEC_GxPartitionSwitches) return Context::decode(spec, stream);
  Element* list = &switches;
  return Element::route_decode(stream, list);
}

Element* GxPartition::fetch(ZQ_Specification spec) {
  if (spec == SPEC_GxPartitionShape) return sizeArray(shape);
  if (auto f = record_fields::find(fields, spec)) return record_fields::fetch(*this, *f);
  return Context::fetch(spec);
}

int GxPartition::do_insert(ZQ_Specification spec, Element* value) {
  if (value == nullptr) return Context::do_insert(spec, value);
  if (spec == SPEC_GxPartitionShape) return sizeFrom(value, shape);
  if (auto f = record_fields::find(fields, spec)) return record_fields::insert(*this, *f, value);
  return Context::do_insert(spec, value);
}

int GxPartition::get_ref(const char* label) {
  return traced_ref(refCount, 1, "GxPartition", [&] { return name; }, label);
}

int GxPartition::rel_ref(const char* label) {
  // As the last release deletes the partition, a counted one must come from new and must not be
  // used after its release.
  const int count = traced_ref(refCount, -1, "GxPartition", [&] { return name; }, label);
  if (count == 0) delete this;
  return count;
}

namespace {
int routeSize(ZqStream& s, Size3D& size) { return s.route(size.x) && s.route(size.y) && s.route(size.z); }

int routeBP(ZqStream& s, GxBP& bp) {
  return s.route(bp.name) && s.route(bp.state) && routeSize(s, bp.location) &&
         routeSize(s, bp.topologyLocation) && s.route(bp.sdb) && s.route(bp.drainedFlag) &&
         s.route(bp.ionodeCount) && s.route(bp.currentPartitionId) && s.route(bp.currentPartitionState);
}

// Here the shape comes after all the table's fields, unlike in encode, so the two forms are not
// interchangeable.
int routePartition(ZqStream& s, GxPartition& p) {
  return record_fields::fastPath(p, GxPartition::fields, s) && routeSize(s, p.shape);
}
}  // namespace

// The sender writes only BPs whose routeSwitch is set, so enableBPRoute has to be called before
// this to choose them. The reader replaces its lists with what arrives. A failure part way leaves
// the machine partly updated.
int GxMachine::routeFastPath(ZqStream& s) {
  for (string& t : texts)
    if (!s.route(t)) return 0;
  for (int i = 0; i < 2; ++i)
    if (!routeSize(s, sizes[i])) return 0;
  if (!s.route(totalJobs) || !s.route(runningJobs) || !s.route(lastUpdate)) return 0;
  if (s.isDecoding()) {
    int n = 0;
    // The count is checked before the old list is cleared, so a count out of range leaves the
    // present BPs alone and nothing is allocated for it.
    if (!s.route(n) || n < 0 || n > kMaxRoutedBPs) return 0;
    bps.clearList();
    for (int i = 0; i < n; ++i) {
      GxBP* bp = new GxBP;
      UiList<GxBP>::cursor_t cur = nullptr;
      // Put in the list before it is read, so that a record whose reading fails still belongs to
      // the list.
      bps.insert_last(bp, cur);
      if (!routeBP(s, *bp)) return 0;
    }
    if (!s.route(n) || n < 0 || n > kMaxRoutedPartitions) return 0;
    partitions.clearList();
    for (int i = 0; i < n; ++i) {
      GxPartition* p = new GxPartition;
      UiList<GxPartition>::cursor_t cur = nullptr;
      partitions.insert_last(p, cur);
      if (!routePartition(s, *p)) return 0;
    }
    return 1;
  }
  int n = 0;
  UiList<GxBP>::cursor_t bc = nullptr;
  // The count must match what the loop below writes, so both use the same flag: with four BPs and
  // one of them flagged, 1 is sent, followed by one record.
  for (GxBP* bp = bps.list.next(bc); bp; bp = bps.list.next(bc)) n += bp->routeSwitch ? 1 : 0;
  if (!s.route(n)) return 0;
  // A null cursor starts the walk again from the head of the list.
  bc = nullptr;
  for (GxBP* bp = bps.list.next(bc); bp; bp = bps.list.next(bc))
    if (bp->routeSwitch && !routeBP(s, *bp)) return 0;
  n = partitions.list.count;
  if (!s.route(n)) return 0;
  UiList<GxPartition>::cursor_t pc = nullptr;
  for (GxPartition* p = partitions.list.next(pc); p; p = partitions.list.next(pc))
    if (!routePartition(s, *p)) return 0;
  return 1;
}

namespace {
// A count of the detail: written as the list has it, read within [0, limit].
int routeCount(ZqStream& s, int& n, int have, int limit) {
  // The limit holds when writing too: a list of 5 with a limit of 3 fails, though the 5 has
  // already been written.
  if (!s.isDecoding()) n = have;
  return s.route(n) && n >= 0 && n <= limit;
}

// The records of a list that the detail routes: the list's own when encoding; when decoding,
// the count read (within limit) and that many fresh records in the list. False when the
// count does not route.
template <class T, class L>
bool routedItems(ZqStream& s, L& list, int limit, std::vector<T*>& items) {
  // The pointers are borrowed from the list and are good until it is cleared.
  items = gx_items<T>(list);
  int n = 0;
  if (!routeCount(s, n, static_cast<int>(items.size()), limit)) return false;
  if (s.isDecoding()) {
    list.clearList();
    // clearList has just dropped the records these pointers named, so they are replaced by the new
    // ones.
    items.clear();
    for (int i = 0; i < n; ++i) items.push_back(gx_append<T>(list));
  }
  return true;
}

int routeUse(ZqStream& s, GxPartitionUse& u) { return s.route(u.currentPartitionId) && s.route(u.currentPartitionState); }

int routeConnections(ZqStream& s, std::vector<GxSwitch::GxPortConnection>& conns) {
  int n = 0;
  if (!routeCount(s, n, static_cast<int>(conns.size()), GxMachine::kMaxRoutedConnections)) return 0;
  // Sized to the checked count first, so the loop below can serve both directions.
  if (s.isDecoding()) conns.assign(static_cast<size_t>(n), GxSwitch::GxPortConnection{});
  for (GxSwitch::GxPortConnection& c : conns)
    if (!s.route(c.fromSwitchPort) || !s.route(c.toSwitchPort) || !s.route(c.partitionId) || !s.route(c.partitionState))
      return 0;
  return 1;
}

// Used for the machine's own switches and for those inside a partition, so a change of order here
// changes both.
int routeSwitch(ZqStream& s, GxSwitch& sw) {
  return s.route(sw.name) && s.route(sw.state) && s.route(sw.bpId) && s.route(sw.dimension) &&
         routeConnections(s, sw.portConnections);
}

int routeNames(ZqStream& s, std::vector<string>& names) {
  int n = 0;
  if (!routeCount(s, n, static_cast<int>(names.size()), GxMachine::kMaxRoutedComponents)) return 0;
  if (s.isDecoding()) names.assign(static_cast<size_t>(n), string());
  for (string& t : names)
    if (!s.route(t)) return 0;
  return 1;
}

int routeNameVector(ZqStream& s, Vector<string>& names) {
  std::vector<string> v;
  // When decoding, the old names are not copied, as they are about to be replaced.
  for (int i = 0; !s.isDecoding() && i < names.size(); ++i) v.push_back(names[i]);
  if (!routeNames(s, v)) return 0;
  if (s.isDecoding()) {
    // The old names go only after all the new ones have arrived; a failed read leaves the vector
    // as it was.
    names.clear();
    for (const string& t : v) names.insert(t);
  }
  return 1;
}

// Only a sub-divided busy BP's node cards are shown: the others travel as none (a machine
// of many BPs would otherwise pass what a reader takes in one record).
int routeCards(ZqStream& s, GxBP& bp) {
  std::vector<GxNodeCard*> cards;
  // Only the writer tests sdb. The reader takes the 0 as an ordinary count and ends with an empty
  // card list, so it cannot tell a BP without cards from one whose cards were held back.
  if (!s.isDecoding() && !bp.sdb) {
    int none = 0;
    return s.route(none);
  }
  // The layout is nested: each card is followed at once by its count of I/O nodes and those nodes,
  // before the next card.
  if (!routedItems(s, bp.nodeCardList, GxMachine::kMaxRoutedCards, cards)) return 0;
  for (GxNodeCard* nc : cards) {
    if (!s.route(nc->id) || !s.route(nc->name) || !s.route(nc->state) || !s.route(nc->quarterIndex) ||
        !s.route(nc->sdb) || !s.route(nc->ionodeCount) || !routeUse(s, *nc))
      return 0;
    std::vector<GxIONode*> ios;
    if (!routedItems(s, nc->ioNodeList, GxMachine::kMaxRoutedIONodes, ios)) return 0;
    for (GxIONode* io : ios)
      if (!s.route(io->id) || !s.route(io->name) || !s.route(io->ipAddress) || !routeUse(s, *io)) return 0;
  }
  return 1;
}

int routePartitionDetail(ZqStream& s, GxPartition& p) {
  if (!s.route(p.connection) || !s.route(p.nodeMode) || !s.route(p.small) || !s.route(p.cnodes) ||
      !s.route(p.ionodeCount))
    return 0;
  // The order of this list is the order on the wire.
  for (string* t : {&p.mloaderImage, &p.cnLoadImage, &p.ioLoadImage, &p.tovixImage, &p.linuxImage, &p.ramDiskImage})
    if (!s.route(*t)) return 0;
  if (!routeNameVector(s, p.ioNodeNames) || !routeNames(s, p.wireIds)) return 0;
  std::vector<GxSwitch*> sws;
  if (!routedItems(s, p.switches, GxMachine::kMaxRoutedComponents, sws)) return 0;
  for (GxSwitch* sw : sws)
    if (!routeSwitch(s, *sw)) return 0;
  return 1;
}
}  // namespace

// Must follow routeFastPath on the same machine, because details are matched by position alone and
// carry no name for the BP or partition. The routeSwitch flags and the lists must not change
// between the two calls.
int GxMachine::routeDetail(ZqStream& s) {
  // The BPs and partitions as routeFastPath sent or read them: the same count, in order.
  std::vector<GxBP*> routed;
  for (GxBP* bp : gx_items(bps))
    if (s.isDecoding() || bp->routeSwitch) routed.push_back(bp);
  int n = 0;
  // Unlike the other lists, this one is not rebuilt: a count that differs from the BPs at hand
  // would pair details with the wrong records, so it fails.
  if (!routeCount(s, n, static_cast<int>(routed.size()), kMaxRoutedBPs) || n != static_cast<int>(routed.size()))
    return 0;
  for (GxBP* bp : routed)
    if (!s.route(bp->cnodeMemory) || !routeCards(s, *bp)) return 0;

  std::vector<GxSwitch*> sws;
  // The machine's switches and wires are not part of the summary, so the reader creates them here.
  if (!routedItems(s, switches, kMaxRoutedComponents, sws)) return 0;
  for (GxSwitch* sw : sws)
    if (!routeSwitch(s, *sw)) return 0;

  std::vector<GxWire*> ws;
  if (!routedItems(s, wires, kMaxRoutedComponents, ws)) return 0;
  for (GxWire* w : ws)
    if (!s.route(w->name) || !s.route(w->state) || !s.route(w->fromComponentId) || !s.route(w->fromPort) ||
        !s.route(w->toComponentId) || !s.route(w->toPort) || !routeUse(s, *w))
      return 0;

  std::vector<GxPartition*> parts = gx_items(partitions);
  // Partitions came with the summary as well, so their count must also agree exactly.
  if (!routeCount(s, n, static_cast<int>(parts.size()), kMaxRoutedPartitions) || n != static_cast<int>(parts.size()))
    return 0;
  for (GxPartition* p : parts)
    if (!routePartitionDetail(s, *p)) return 0;
  return 1;
}

// Null selects every BP, while an empty vector selects none. Each call sets all flags anew, so an
// earlier choice does not linger, and names that match no BP have no effect.
void GxMachine::enableBPRoute(const Vector<string>* names) {
  UiList<GxBP>::cursor_t cur = nullptr;
  for (GxBP* bp = bps.list.next(cur); bp; bp = bps.list.next(cur)) {
    int on = names == nullptr;
    for (int i = 0; !on && i < names->size(); ++i) on = (*names)[i] == bp->name;
    bp->routeSwitch = on;
  }
}

void GxMachine::setLastUpdate() { lastUpdate = static_cast<int64_t>(time(nullptr)); }

// Lets a decoder create these two kinds from their number in the stream. GxMachine::routeFastPath
// does not need it for partitions, as it makes them itself.
void gx_register_records() {
  ContextFactory& f = context_factory();
  f.add_context_allocator(KIND_GxPartition, []() -> Context* { return new GxPartition; });
  f.add_context_allocator(KIND_GxSwitch, []() -> Context* { return new GxSwitch; });
}

namespace {
template <size_t N>
const char* nameOf(const char* const (&names)[N], int value) {
  // The sign is tested before the cast, as a negative value would turn into a huge index. With six
  // names, 5 gives the last one, and 6 or -1 gives "Unknown".
  return value >= 0 && static_cast<size_t>(value) < N ? names[value] : "Unknown";
}
}  // namespace

// The place in the array is the value: 0 is "Idle" and 2 is "Running". A name put in the middle
// would shift those after it, and the same holds for the tables below.
const char* gx_job_state_name(int state) {
  static const char* const names[] = {"Idle", "Starting", "Running", "Ending", "Terminated",
                                      "Error"};
  return nameOf(names, state);
}

const char* gx_partition_type_name(int type) {
  static const char* const names[] = {"HPC", "HTC_SMP", "HTC_DUAL", "HTC_VN", "HTC_LINUX_SMP"};
  return nameOf(names, type);
}

const char* gx_partition_state_name(int state) {
  static const char* const names[] = {"FREE", "CONFIGURING", "READY", "BUSY", "DEALLOCATING",
                                      "ERROR", "NAV"};
  return nameOf(names, state);
}

const char* gx_component_state_name(int state) {
  static const char* const names[] = {"UP", "DOWN", "MISSING", "ERROR", "NAV"};
  return nameOf(names, state);
}

// "NAV" is a real entry, for 4, and differs from "Unknown", which marks a number outside the
// table.
const char* gx_quarter_name(int quarter) {
  static const char* const names[] = {"Q1", "Q2", "Q3", "Q4", "NAV"};
  return nameOf(names, quarter);
}

const char* gx_node_mode_name(int mode) {
  static const char* const names[] = {"CO", "VN"};
  return nameOf(names, mode);
}

// "NAV" is not last here: it stands for 2, and 3 is "PREFER_TORUS".
const char* gx_connection_name(int connection) {
  static const char* const names[] = {"MESH", "TORUS", "NAV", "PREFER_TORUS"};
  return nameOf(names, connection);
}
