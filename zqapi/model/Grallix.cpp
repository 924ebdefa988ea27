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
  static const ZQ_Specification order[] = {
      SPEC_GxPartitionName,  SPEC_GxPartitionOwner, SPEC_GxPartitionBootImage,
      SPEC_GxPartitionDescription, SPEC_GxPartitionShape, SPEC_GxPartitionType,
      SPEC_GxPartitionBPs,   SPEC_GxPartitionNodeCards, SPEC_GxPartitionState,
      SPEC_GxPartitionUsers,
  };
  for (ZQ_Specification spec : order)
    if (!route_variable(stream, spec)) return 0;
  int number = SPEC_GxPartitionSwitches;
  return stream.route(number) && switches.route(stream);
}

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

int routePartition(ZqStream& s, GxPartition& p) {
  return record_fields::fastPath(p, GxPartition::fields, s) && routeSize(s, p.shape);
}
}  // namespace

int GxMachine::routeFastPath(ZqStream& s) {
  for (string& t : texts)
    if (!s.route(t)) return 0;
  for (int i = 0; i < 2; ++i)
    if (!routeSize(s, sizes[i])) return 0;
  if (!s.route(totalJobs) || !s.route(runningJobs) || !s.route(lastUpdate)) return 0;
  if (s.isDecoding()) {
    int n = 0;
    if (!s.route(n) || n < 0 || n > kMaxRoutedBPs) return 0;
    bps.clearList();
    for (int i = 0; i < n; ++i) {
      GxBP* bp = new GxBP;
      UiList<GxBP>::cursor_t cur = nullptr;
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
  for (GxBP* bp = bps.list.next(bc); bp; bp = bps.list.next(bc)) n += bp->routeSwitch ? 1 : 0;
  if (!s.route(n)) return 0;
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

void GxMachine::enableBPRoute(const Vector<string>* names) {
  UiList<GxBP>::cursor_t cur = nullptr;
  for (GxBP* bp = bps.list.next(cur); bp; bp = bps.list.next(cur)) {
    int on = names == nullptr;
    for (int i = 0; !on && i < names->size(); ++i) on = (*names)[i] == bp->name;
    bp->routeSwitch = on;
  }
}

void GxMachine::setLastUpdate() { lastUpdate = static_cast<int64_t>(time(nullptr)); }

void gx_register_records() {
  ContextFactory& f = context_factory();
  f.add_context_allocator(KIND_GxPartition, []() -> Context* { return new GxPartition; });
  f.add_context_allocator(KIND_GxSwitch, []() -> Context* { return new GxSwitch; });
}

namespace {
template <size_t N>
const char* nameOf(const char* const (&names)[N], int value) {
  return value >= 0 && static_cast<size_t>(value) < N ? names[value] : "Unknown";
}
}  // namespace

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

const char* gx_quarter_name(int quarter) {
  static const char* const names[] = {"Q1", "Q2", "Q3", "Q4", "NAV"};
  return nameOf(names, quarter);
}

const char* gx_connection_name(int connection) {
  static const char* const names[] = {"MESH", "TORUS", "NAV", "PREFER_TORUS"};
  return nameOf(names, connection);
}
