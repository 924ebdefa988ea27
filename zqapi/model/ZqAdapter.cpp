#include "lib/model/ZqAdapter.h"

#include "zqapi/config/Settings.h"
#include "zqapi/object/ContextFactory.h"

namespace {

const ZQ_Specification kBaseFields[] = {
    SPEC_AdapterStanzaName,      SPEC_AdapterDeviceName,    SPEC_AdapterNetworkType,
    SPEC_AdapterInterfaceAddress, SPEC_AdapterInterfaceName, SPEC_AdapterLogicalId,
    SPEC_AdapterPortNumber,      SPEC_AdapterNetworkId,     SPEC_AdapterTotalWindows,
    SPEC_AdapterUsedWindows,     SPEC_AdapterMemory,        SPEC_AdapterReady};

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
