#pragma once
// Network adapters of a machine: the base adapter (its adapter stanza of the administration
// file and what the execute-node daemon reports), the switch adapters and the managers that
// group adapters (an aggregate or striped adapter over several). A class answers isType for
// its own kind and for each of its bases' kinds.
//
// Kinds: 209 plain adapter; 67 switch adapter; 70 a switch adapter left out of connectivity
// listings; 94 a switch adapter with rCxt blocks; 144 and 145 InfiniBand switch adapters (145
// with one further usage count); 93 adapter manager; 95 aggregate and 99 striped adapters,
// both managers.
#include <cstdint>
#include <functional>

#include "lib/object/ContextList.h"

class ZqSettings;

class ZqAdapter : public Context {
 public:
  ZqAdapter() = default;
  ZQ_Type sub_type() const override { return KIND_ZqAdapter; }
  const char* type_name() const override { return "ZqAdapter"; }
  using Element::type_name;
  // 1 for this class's kind and its bases' kinds.
  virtual int isType(ZQ_Type kind) const { return kind == KIND_ZqAdapter; }

  int encode(ZqStream& stream) override;
  using Context::fetch;
  Element* fetch(ZQ_Specification spec) override;
  int do_insert(ZQ_Specification spec, Element* value) override;
  const ContextFieldName* fieldNames() const override;

  Element* key() { return Element::allocate_string(name); }
  int matches(Element* key);
  int enableRoute() { return 1; }

  // Loads an adapter stanza's values.
  void initFromStanza(const char* stanzaName, const ZqSettings& stanza);
  // An adapter of the class for kind (null for a kind that is no adapter), for the decoders.
  static ZqAdapter* make(ZQ_Type kind);
  // Registers every adapter kind with the context factory.
  static void register_kinds();

  string name;               // the stanza name
  string adapter_name;       // the device ("en0", "ib0")
  string network_type;       // "ethernet", "InfiniBand" ...
  string interface_address;  // numeric address
  string interface_name;     // the host name on the adapter
  int logical_id = 0;
  int port_number = 0;
  int64_t network_id = 0;
  int total_windows = 0;
  int used_windows = 0;
  int64_t memory = 0;
  int ready = 0;

 protected:
  // The fields a subclass adds after the base's.
  virtual int encodeMore(ZqStream&) { return 1; }
};

class ZqSwitchAdapter : public ZqAdapter {
 public:
  ZQ_Type sub_type() const override { return KIND_ZqSwitchAdapter; }
  const char* type_name() const override { return "ZqSwitchAdapter"; }
  int isType(ZQ_Type kind) const override {
    return kind == KIND_ZqSwitchAdapter || ZqAdapter::isType(kind);
  }
};

class ZqUnlistedSwitchAdapter : public ZqSwitchAdapter {
 public:
  ZQ_Type sub_type() const override { return KIND_ZqUnlistedSwitchAdapter; }
  const char* type_name() const override { return "ZqUnlistedSwitchAdapter"; }
  int isType(ZQ_Type kind) const override {
    return kind == KIND_ZqUnlistedSwitchAdapter || ZqSwitchAdapter::isType(kind);
  }
};

class ZqRCxtSwitchAdapter : public ZqSwitchAdapter {
 public:
  ZQ_Type sub_type() const override { return KIND_ZqRCxtSwitchAdapter; }
  const char* type_name() const override { return "ZqRCxtSwitchAdapter"; }
  int isType(ZQ_Type kind) const override {
    return kind == KIND_ZqRCxtSwitchAdapter || ZqSwitchAdapter::isType(kind);
  }
  using ZqAdapter::fetch;
  Element* fetch(ZQ_Specification spec) override;
  int do_insert(ZQ_Specification spec, Element* value) override;
  int rcxt_blocks = 0;

 protected:
  int encodeMore(ZqStream& stream) override;
};

class ZqIbSwitchAdapter : public ZqSwitchAdapter {
 public:
  ZQ_Type sub_type() const override { return KIND_ZqIbSwitchAdapter; }
  const char* type_name() const override { return "ZqIbSwitchAdapter"; }
  int isType(ZQ_Type kind) const override {
    return kind == KIND_ZqIbSwitchAdapter || ZqSwitchAdapter::isType(kind);
  }
};

class ZqIbUsageSwitchAdapter : public ZqIbSwitchAdapter {
 public:
  ZQ_Type sub_type() const override { return KIND_ZqIbUsageSwitchAdapter; }
  const char* type_name() const override { return "ZqIbUsageSwitchAdapter"; }
  int isType(ZQ_Type kind) const override {
    return kind == KIND_ZqIbUsageSwitchAdapter || ZqIbSwitchAdapter::isType(kind);
  }
  using ZqAdapter::fetch;
  Element* fetch(ZQ_Specification spec) override;
  int do_insert(ZQ_Specification spec, Element* value) override;
  int usage_count = 0;

 protected:
  int encodeMore(ZqStream& stream) override;
};

// An adapter that stands for the adapters it manages (sent with it).
class ZqAdapterManager : public ZqAdapter {
 public:
  ZqAdapterManager() { managed.ownsElements = 1; }
  ZQ_Type sub_type() const override { return KIND_ZqAdapterManager; }
  const char* type_name() const override { return "ZqAdapterManager"; }
  int isType(ZQ_Type kind) const override {
    return kind == KIND_ZqAdapterManager || ZqAdapter::isType(kind);
  }
  int decode(ZQ_Specification spec, ZqStream& stream) override;

  // Calls fn on each managed adapter in order until it answers false; false then, else true.
  bool traverse(const std::function<bool(ZqAdapter*)>& fn);
  // Takes the adapter over (the manager deletes it).
  void manage(ZqAdapter* adapter);

  ContextList<ZqAdapter> managed;

 protected:
  int encodeMore(ZqStream& stream) override;
};

class ZqAggregateAdapter : public ZqAdapterManager {
 public:
  ZQ_Type sub_type() const override { return KIND_ZqAggregateAdapter; }
  const char* type_name() const override { return "ZqAggregateAdapter"; }
  int isType(ZQ_Type kind) const override {
    return kind == KIND_ZqAggregateAdapter || ZqAdapterManager::isType(kind);
  }
};

class ZqStripedAdapter : public ZqAdapterManager {
 public:
  ZQ_Type sub_type() const override { return KIND_ZqStripedAdapter; }
  const char* type_name() const override { return "ZqStripedAdapter"; }
  int isType(ZQ_Type kind) const override {
    return kind == KIND_ZqStripedAdapter || ZqAdapterManager::isType(kind);
  }
};
