#include "lib/model/ZqAdapter.h"

#include <arpa/inet.h>

#include "lib/model/NodeMachineUsage.h"
#include "lib/model/Step.h"
#include "zqapi/config/Settings.h"
#include "zqapi/log/ZqError.h"
#include "zqapi/object/ContextFactory.h"

namespace {

const ZQ_Specification kBaseFields[] = {
    SPEC_AdapterStanzaName,      SPEC_AdapterDeviceName,    SPEC_AdapterNetworkType,
    SPEC_AdapterInterfaceAddress, SPEC_AdapterInterfaceName, SPEC_AdapterLogicalId,
    SPEC_AdapterPortNumber,      SPEC_AdapterNetworkId,     SPEC_AdapterTotalWindows,
    SPEC_AdapterUsedWindows,     SPEC_AdapterMemory,        SPEC_AdapterReady,
    SPEC_AdapterNetmask};

int read_int(Element* value, int& into) { return value != nullptr && value->to_int(into); }

}  // namespace

int ZqAdapter::encode(ZqStream& stream) {
  for (ZQ_Specification f : kBaseFields)
    if (!route_variable(stream, f)) return 0;
  return encodeMore(stream);
}

Element* ZqAdapter::fetch(ZQ_Specification spec) {
  switch (spec) {
    case SPEC_AdapterStanzaName: return Element::allocate_string(name);
    case SPEC_AdapterDeviceName: return Element::allocate_string(adapter_name);
    case SPEC_AdapterNetworkType: return Element::allocate_string(network_type);
    case SPEC_AdapterInterfaceAddress: return Element::allocate_string(interface_address);
    case SPEC_AdapterInterfaceName: return Element::allocate_string(interface_name);
    case SPEC_AdapterLogicalId: return Element::allocate_int(logical_id);
    case SPEC_AdapterPortNumber: return Element::allocate_int(port_number);
    case SPEC_AdapterNetworkId: return Element::allocate_int64(network_id);
    case SPEC_AdapterTotalWindows: return Element::allocate_int(total_windows);
    case SPEC_AdapterUsedWindows: return Element::allocate_int(used_windows);
    case SPEC_AdapterMemory: return Element::allocate_int64(memory);
    case SPEC_AdapterReady: return Element::allocate_int(ready);
    case SPEC_AdapterNetmask: return Element::allocate_string(netmask);
    default: return Context::fetch(spec);
  }
}

int ZqAdapter::do_insert(ZQ_Specification spec, Element* value) {
  string* text = nullptr;
  switch (spec) {
    case SPEC_AdapterStanzaName: text = &name; break;
    case SPEC_AdapterDeviceName: text = &adapter_name; break;
    case SPEC_AdapterNetworkType: text = &network_type; break;
    case SPEC_AdapterInterfaceAddress: text = &interface_address; break;
    case SPEC_AdapterInterfaceName: text = &interface_name; break;
    case SPEC_AdapterNetmask: text = &netmask; break;
    case SPEC_AdapterLogicalId: return read_int(value, logical_id);
    case SPEC_AdapterPortNumber: return read_int(value, port_number);
    case SPEC_AdapterNetworkId: {
      long v = 0;
      if (value == nullptr || !value->to_int64(v)) return 0;
      network_id = v;
      return 1;
    }
    case SPEC_AdapterTotalWindows: return read_int(value, total_windows);
    case SPEC_AdapterUsedWindows: return read_int(value, used_windows);
    case SPEC_AdapterMemory: {
      long v = 0;
      if (value == nullptr || !value->to_int64(v)) return 0;
      memory = v;
      return 1;
    }
    case SPEC_AdapterReady: return read_int(value, ready);
    default: return Context::do_insert(spec, value);
  }
  if (value) value->to_string(*text);
  return 1;
}

const ContextFieldName* ZqAdapter::fieldNames() const {
  static const ContextFieldName names[] = {{"Name", SPEC_AdapterStanzaName},
                                           {"AdapterName", SPEC_AdapterDeviceName},
                                           {"NetworkType", SPEC_AdapterNetworkType},
                                           {"InterfaceAddress", SPEC_AdapterInterfaceAddress},
                                           {"InterfaceName", SPEC_AdapterInterfaceName},
                                           {"LogicalId", SPEC_AdapterLogicalId},
                                           {"PortNumber", SPEC_AdapterPortNumber},
                                           {"NetworkId", SPEC_AdapterNetworkId},
                                           {"TotalWindows", SPEC_AdapterTotalWindows},
                                           {"UsedWindows", SPEC_AdapterUsedWindows},
                                           {"Memory", SPEC_AdapterMemory},
                                           {"Ready", SPEC_AdapterReady},
                                           {"Netmask", SPEC_AdapterNetmask},
                                           {nullptr, SPEC_None}};
  return names;
}

int ZqAdapter::matches(Element* key) {
  string text;
  return key != nullptr && key->type() == KIND_String &&
         strcmpx(key->to_string(text).data(), name.data()) == 0;
}

void ZqAdapter::initFromStanza(const char* stanzaName, const ZqSettings& s) {
  name = stanzaName;
  adapter_name = s.get_text("adapter_name");
  network_type = s.get_text("network_type");
  interface_address = s.get_text("interface_address");
  interface_name = s.get_text("interface_name");
  logical_id = s.get_int("logical_id", 0, 0);
  port_number = s.get_int("port_number", 0, 0, 65535);
  network_id = s.get_int64("network_id", 0, 0);
  total_windows = s.get_int("max_windows", 0, 0);
  netmask = s.get_text("interface_netmask");
}

ZqAdapter* ZqAdapter::make(ZQ_Type kind) {
  switch (kind) {
    case KIND_ZqAdapter: return new ZqAdapter;
    case KIND_ZqSwitchAdapter: return new ZqSwitchAdapter;
    case KIND_ZqUnlistedSwitchAdapter: return new ZqUnlistedSwitchAdapter;
    case KIND_ZqRCxtSwitchAdapter: return new ZqRCxtSwitchAdapter;
    case KIND_ZqIbSwitchAdapter: return new ZqIbSwitchAdapter;
    case KIND_ZqIbUsageSwitchAdapter: return new ZqIbUsageSwitchAdapter;
    case KIND_ZqAdapterManager: return new ZqAdapterManager;
    case KIND_ZqAggregateAdapter: return new ZqAggregateAdapter;
    case KIND_ZqStripedAdapter: return new ZqStripedAdapter;
    default: return nullptr;
  }
}

void ZqAdapter::register_kinds() {
  ContextFactory& f = context_factory();
  f.add_context_allocator(KIND_ZqAdapter, [] { return static_cast<Context*>(make(KIND_ZqAdapter)); });
#define ZQ_ADAPTER_KIND(k) f.add_context_allocator(k, [] { return static_cast<Context*>(make(k)); })
  ZQ_ADAPTER_KIND(KIND_ZqSwitchAdapter);
  ZQ_ADAPTER_KIND(KIND_ZqUnlistedSwitchAdapter);
  ZQ_ADAPTER_KIND(KIND_ZqRCxtSwitchAdapter);
  ZQ_ADAPTER_KIND(KIND_ZqIbSwitchAdapter);
  ZQ_ADAPTER_KIND(KIND_ZqIbUsageSwitchAdapter);
  ZQ_ADAPTER_KIND(KIND_ZqAdapterManager);
  ZQ_ADAPTER_KIND(KIND_ZqAggregateAdapter);
  ZQ_ADAPTER_KIND(KIND_ZqStripedAdapter);
#undef ZQ_ADAPTER_KIND
  f.add_context_allocator(KIND_AdapterReq, []() -> Context* { return new AdapterReq; });
  f.add_context_allocator(KIND_ZqAdapterUsage, []() -> Context* { return new ZqAdapterUsage; });
}

int ZqAdapter::serves(const AdapterReq& req) const {
  const char* n = req.name.data();
  if (isType(KIND_ZqSwitchAdapter) &&
      (strcmpx(n, "sn_all") == 0 || strcmpx(n, "sn_single") == 0))
    return 1;
  return strcmpx(n, name.data()) == 0 || strcmpx(n, adapter_name.data()) == 0 ||
         (network_type.length() > 0 && stricmp(n, network_type.data()) == 0);
}

int ZqAdapter::canService(Node& node, ZqAdapter_Allocation* alloc, int instances,
                          _can_service_when, ZqError*& err) {
  err = nullptr;
  Step* step = node.step;
  if (step == nullptr || alloc == nullptr) return 0;
  if (!ready) {
    err = new ZqError(D_ALWAYS, 1, nullptr, "Adapter %s on machine is not ready.\n", name.data());
    return 0;
  }
  // Every task of the node instances asked about needs its windows on this adapter.
  const int tasks = node.initiatorCount(0) * (instances > 0 ? instances : 1);
  int least = INT_MAX;
  ContextList<AdapterReq>::cursor_t cursor = nullptr;
  for (AdapterReq* req = step->nextAdapterReq(cursor); req;
       req = step->nextAdapterReq(cursor)) {
    if (req->satisfied || !serves(*req)) continue;
    int served = INT_MAX;
    if (req->subsystem == AdapterReq::SUBSYSTEM_US) {
      const int per_task = req->instances > 0 ? req->instances : 1;
      served = freeWindows() / per_task;
      if (served < tasks) {
        err = new ZqError(D_ALWAYS, 1, nullptr,
                          "Adapter %s has %d free windows; %d tasks need %d each.\n",
                          name.data(), freeWindows(), tasks, per_task);
        continue;
      }
    }
    alloc->addSatisfied(req);
    if (served < least) least = served;
  }
  if (alloc->satisfiedCount() == 0) return 0;
  if (least != INT_MAX && err) {
    delete err;
    err = nullptr;
  }
  return least;
}

void ZqAdapter::initVirtualSpaces() {
  windowUse.setReal(used_windows);
  windowUse.resetRequirement();
}

int ZqAdapter::freeWindowsVirtual() {
  const int used = windowUse.getVirtual();
  return total_windows > used ? total_windows - used : 0;
}

namespace {

int windowsOf(const AdapterReq& req, int tasks) {
  if (req.subsystem != AdapterReq::SUBSYSTEM_US || tasks <= 0) return 0;
  const int per_task = req.instances > 0 ? req.instances : 1;
  return per_task > INT_MAX / tasks ? INT_MAX : per_task * tasks;
}

}  // namespace

void ZqAdapter::addRequirement(const AdapterReq& req, int tasks) {
  windowUse.increaseRequirement(windowsOf(req, tasks));
}

void ZqAdapter::subtractRequirement(const AdapterReq& req, int tasks) {
  const int held = windowUse.getAmountRequirement();
  const int n = windowsOf(req, tasks);
  windowUse.decreaseRequirement(n < held ? n : held);
}

void ZqAdapter::applyRequirementsVirtual() {
  windowUse.decreaseVirtualResourcesByRequirements();
  windowUse.resetRequirement();
}

void ZqAdapter::takeRealRequirements() {
  windowUse.decreaseRealResourcesByRequirements();
  windowUse.resetRequirement();
  used_windows = windowUse.getReal();
}

void ZqAdapter::releaseReal(int windows) {
  const int real = windowUse.getReal();
  if (windows > real) windows = real;
  if (windows > 0) windowUse.decreaseReal(windows);
  used_windows = windowUse.getReal();
}

ZqError* ZqAdapter::assignVirtual(AdapterReq& req, NodeMachineUsage& usage,
                                  ZqAdapter_Allocation*) {
  const int need = windowsOf(req, 1);
  const int left = freeWindowsVirtual() - windowUse.getAmountRequirement();
  if (need > left)
    return new ZqError(D_ALWAYS, 1, nullptr,
                       "Adapter %s has %d windows left in the planned spaces; %d are needed.\n",
                       name.data(), left > 0 ? left : 0, need);
  addRequirement(req, 1);
  auto* u = new ZqAdapterUsage;
  u->adapterName = name;
  u->device = adapter_name;
  u->protocol = req.protocol;
  u->mode = req.subsystem == AdapterReq::SUBSYSTEM_US ? ZqAdapterUsage::MODE_US
                                                      : ZqAdapterUsage::MODE_IP;
  u->exclusive = req.sharing == AdapterReq::NOT_SHARED;
  u->lid = logical_id;
  u->networkId = network_id;
  u->address = interface_address;
  u->instances = req.instances;
  u->rcxtBlocks = req.rcxtBlocks;
  usage.addAdapterUsage(u);
  return nullptr;
}

int ZqAdapter::allocateWindow() {
  for (int w = 0; w < total_windows; ++w)
    if (!windowsInUse.find(w)) {
      windowsInUse.insert(w);
      return w;
    }
  return -1;
}

void ZqAdapter::releaseWindow(int window) {
  const int at = windowsInUse.locate(window, 0);
  if (at >= 0) windowsInUse.remove(at);
}

int ZqAdapter::canServiceStartedJob(const ZqAdapterUsage& usage, _can_service_when, int) {
  if (!ready) return 0;
  if (usage.mode == ZqAdapterUsage::MODE_US && usage.window >= total_windows) return 0;
  return INT_MAX;
}

const RecordField<AdapterReq> AdapterReq::fields[] = {
    {SPEC_AdapterReqName, "Name", &AdapterReq::name},
    {SPEC_AdapterReqProtocol, "Protocol", &AdapterReq::protocol},
    {SPEC_AdapterReqSubsystem, "Subsystem", &AdapterReq::subsystem},
    {SPEC_AdapterReqSharing, "Sharing", &AdapterReq::sharing},
    {SPEC_AdapterReqInstances, "Instances", &AdapterReq::instances},
    {SPEC_AdapterReqRcxtBlocks, "RcxtBlocks", &AdapterReq::rcxtBlocks},
    {SPEC_None, nullptr, &AdapterReq::name},
};
ZQ_RECORD_FIELDS_BODY(AdapterReq)

string& AdapterReq::format(string& out) const {
  out += "(";
  out += name;
  out += ",";
  out += protocol;
  out += sharing == NOT_SHARED ? ",not_shared" : ",shared";
  out += subsystem == SUBSYSTEM_US ? ",US" : ",IP";
  out += ",instances=";
  out += string(instances);
  if (rcxtBlocks > 0) {
    out += ",rcxtblocks=";
    out += string(rcxtBlocks);
  }
  out += ")";
  return out;
}

const RecordField<ZqAdapterUsage> ZqAdapterUsage::fields[] = {
    {SPEC_AdapterUsageName, "Name", &ZqAdapterUsage::adapterName},
    {SPEC_AdapterUsageDevice, "Device", &ZqAdapterUsage::device},
    {SPEC_AdapterUsageProtocol, "Protocol", &ZqAdapterUsage::protocol},
    {SPEC_AdapterUsageMode, "Mode", &ZqAdapterUsage::mode},
    {SPEC_AdapterUsageWindow, "Window", &ZqAdapterUsage::window},
    {SPEC_AdapterUsageExclusive, "Exclusive", &ZqAdapterUsage::exclusive},
    {SPEC_AdapterUsageLid, "Lid", &ZqAdapterUsage::lid},
    {SPEC_AdapterUsageNetworkId, "NetworkId", &ZqAdapterUsage::networkId},
    {SPEC_AdapterUsageMemory, "Memory", &ZqAdapterUsage::memory},
    {SPEC_AdapterUsageAddress, "Address", &ZqAdapterUsage::address},
    {SPEC_AdapterUsageVirtualAddress, "VirtualAddress", &ZqAdapterUsage::virtualAddress},
    {SPEC_AdapterUsageInstances, "Instances", &ZqAdapterUsage::instances},
    {SPEC_AdapterUsageRcxtBlocks, "RcxtBlocks", &ZqAdapterUsage::rcxtBlocks},
    {SPEC_AdapterUsageFurther, "UsageCount", &ZqAdapterUsage::further},
    {SPEC_None, nullptr, &ZqAdapterUsage::mode},
};
ZQ_RECORD_FIELDS_BODY(ZqAdapterUsage)

ZqAdapter_Allocation* ZqAdapter_Allocation::createAdapterAllocation(ZqAdapter& adapter,
                                                                    void* table) {
  return new ZqAdapter_Allocation(adapter, table);
}

void ZqAdapter_Allocation::addSatisfied(AdapterReq* req) {
  if (req == nullptr) return;
  req->satisfied = 1;
  satisfied.insert(req);
}

void ZqAdapter_Allocation::clearSatisfiedReqs() {
  for (int i = 0; i < satisfied.size(); ++i) satisfied[i]->satisfied = 0;
  satisfied.clear();
}

string& ZqAdapter_Allocation::format(string& out) const {
  out += adapter ? adapter->name : string("(no adapter)");
  out += ":";
  if (satisfied.size() == 0) out += " none";
  for (int i = 0; i < satisfied.size(); ++i) {
    out += " ";
    satisfied[i]->format(out);
  }
  return out;
}

int getPrimaryAdapterInfo(ZqMachine* machine, string& address, string& netmask) {
  if (machine == nullptr) return -1;
  ZqAdapter* chosen = nullptr;
  ContextList<ZqAdapter>::cursor_t cursor = nullptr;
  for (ZqAdapter* a = machine->adapters.list.next(cursor); a && !chosen;
       a = machine->adapters.list.next(cursor))
    if (a->interface_address.length() > 0 && machine->hasName(a->interface_name.data()))
      chosen = a;
  cursor = nullptr;
  for (ZqAdapter* a = machine->adapters.list.next(cursor); a && !chosen;
       a = machine->adapters.list.next(cursor))
    if (a->interface_address.length() > 0) chosen = a;
  if (chosen == nullptr) return -1;
  address = chosen->interface_address;
  netmask = chosen->netmask;
  return 0;
}

int EvaluateAdapterPhysnet(const string& address, const string& netmask, string& network) {
  network = "";
  in_addr a{}, m{};
  if (inet_pton(AF_INET, address.data(), &a) != 1 || inet_pton(AF_INET, netmask.data(), &m) != 1)
    return -1;
  in_addr n{};
  n.s_addr = a.s_addr & m.s_addr;
  char text[INET_ADDRSTRLEN];
  if (inet_ntop(AF_INET, &n, text, sizeof text) == nullptr) return -1;
  network = text;
  return 0;
}

int evaluateAdapterPhysnet(ZqMachine* machine, const ZqAdapterUsage& usage, string& network) {
  network = "";
  if (usage.window < 0 || machine == nullptr) return 0;
  const ZqAdapter* adapter = nullptr;
  ContextList<ZqAdapter>::cursor_t cursor = nullptr;
  for (ZqAdapter* a = machine->adapters.list.next(cursor); a && !adapter; a = machine->adapters.list.next(cursor))
    if (a->name == usage.adapterName) adapter = a;
  if (adapter == nullptr || adapter->netmask.length() == 0) return 0;
  const string& address = usage.address.length() ? usage.address : adapter->interface_address;
  return EvaluateAdapterPhysnet(address, adapter->netmask, network) == 0 ? 1 : -1;
}

Element* ZqRCxtSwitchAdapter::fetch(ZQ_Specification spec) {
  return spec == SPEC_AdapterRcxtBlocks ? Element::allocate_int(rcxt_blocks) : ZqAdapter::fetch(spec);
}

int ZqRCxtSwitchAdapter::do_insert(ZQ_Specification spec, Element* value) {
  return spec == SPEC_AdapterRcxtBlocks ? read_int(value, rcxt_blocks)
                                        : ZqAdapter::do_insert(spec, value);
}

int ZqRCxtSwitchAdapter::encodeMore(ZqStream& stream) {
  return route_variable(stream, SPEC_AdapterRcxtBlocks);
}

Element* ZqIbUsageSwitchAdapter::fetch(ZQ_Specification spec) {
  return spec == SPEC_AdapterUsageCount ? Element::allocate_int(usage_count) : ZqAdapter::fetch(spec);
}

int ZqIbUsageSwitchAdapter::do_insert(ZQ_Specification spec, Element* value) {
  return spec == SPEC_AdapterUsageCount ? read_int(value, usage_count)
                                        : ZqAdapter::do_insert(spec, value);
}

int ZqIbUsageSwitchAdapter::encodeMore(ZqStream& stream) {
  return route_variable(stream, SPEC_AdapterUsageCount);
}

int ZqAdapterManager::encodeMore(ZqStream& stream) {
  int number = SPEC_AdapterManaged;
  return stream.route(number) && managed.route(stream);
}

int ZqAdapterManager::decode(ZQ_Specification spec, ZqStream& stream) {
  if (spec != SPEC_AdapterManaged) return ZqAdapter::decode(spec, stream);
  Element* list = &managed;
  return Element::route_decode(stream, list);
}

bool ZqAdapterManager::traverse(const std::function<bool(ZqAdapter*)>& fn) {
  ContextList<ZqAdapter>::cursor_t cursor = nullptr;
  for (ZqAdapter* a = managed.list.next(cursor); a; a = managed.list.next(cursor))
    if (!fn(a)) return false;
  return true;
}

void ZqAdapterManager::manage(ZqAdapter* adapter) {
  ContextList<ZqAdapter>::cursor_t cursor = nullptr;
  managed.insert_last(adapter, cursor);
}
