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
#include <climits>
#include <cstdint>
#include <functional>

#include "lib/model/RecordFields.h"
#include "lib/model/ResourceAmount.h"
#include "lib/object/ContextList.h"
#include "lib/util/SimpleVector.h"

class Node;
class NodeMachineUsage;
class ZqAdapter_Allocation;
class ZqError;
class ZqMachine;
class ZqSettings;

// A step's request for network adapters: which network (a network type, an adapter stanza or
// device name, "sn_all" for every switch network, "sn_single" for one), the protocol, user
// space (subsystem 1) or IP (0), shared (0) or not (2), and how many instances per task.
class AdapterReq : public ModelRecord {
 public:
  enum { SUBSYSTEM_IP = 0, SUBSYSTEM_US = 1 };
  enum { SHARED = 0, NOT_SHARED = 2 };
  AdapterReq() = default;
  AdapterReq(const char* n, const char* proto, int subsys, int share, int inst, int rcxt)
      : name(n), protocol(proto), subsystem(subsys), sharing(share), instances(inst),
        rcxtBlocks(rcxt) {}
  ZQ_Type sub_type() const override { return KIND_AdapterReq; }
  const char* type_name() const override { return "AdapterReq"; }
  int encode(ZqStream& stream) override { return record_fields::encode(*this, fields, stream); }
  int routeFastPath(ZqStream& stream) override {
    return record_fields::fastPath(*this, fields, stream);
  }
  ZQ_RECORD_FIELDS(AdapterReq)

  // Requests are kept in their order; none is a key for another.
  Element* key() { return Element::allocate_string(name); }
  int matches(Element*) { return 0; }
  int enableRoute() { return 1; }

  // "(<name>,<protocol>,<shared|not_shared>,<US|IP>,instances=<n>[,rcxtblocks=<n>])"
  // appended to out.
  string& format(string& out) const;
  // 1 when the request names every switch network.
  int isAllNetworks() const { return strcmpx(name.data(), "sn_all") == 0; }

  string name;
  string protocol;
  int subsystem = SUBSYSTEM_IP;
  int sharing = SHARED;
  int instances = 1;
  int rcxtBlocks = 0;
  int satisfied = 0;      // met by an adapter in the current check; never sent
  int allNetworks = 0;    // asked for on every network in the current assignment; never sent
};

// What one task instance uses of one adapter: the adapter, the protocol and mode, the window
// (user space) and the memory it holds there, its addresses.
class ZqAdapterUsage : public ModelRecord {
 public:
  enum { MODE_US = 0, MODE_IP = 1 };
  ZQ_Type sub_type() const override { return KIND_ZqAdapterUsage; }
  const char* type_name() const override { return "ZqAdapterUsage"; }
  int encode(ZqStream& stream) override { return record_fields::encode(*this, fields, stream); }
  int routeFastPath(ZqStream& stream) override {
    return record_fields::fastPath(*this, fields, stream);
  }
  ZQ_RECORD_FIELDS(ZqAdapterUsage)

  Element* key() { return Element::allocate_string(adapterName); }
  int matches(Element*) { return 0; }
  int enableRoute() { return 1; }

  // The address of the virtual interface the task reaches the adapter by.
  const string& interfaceAddressVirtual() const { return virtualAddress; }

  string adapterName;  // the adapter's stanza name
  string device;       // "ib0", "en0"
  string protocol;
  int mode = MODE_IP;
  int window = -1;
  int exclusive = 0;
  int lid = 0;
  int64_t networkId = 0;
  int64_t memory = 0;
  string address;
  string virtualAddress;
  int instances = 1;
  // On adapters that allot rCxt blocks: the blocks this use holds; on InfiniBand adapters
  // that count uses, this use's count.
  int rcxtBlocks = 0;
  int further = 0;
};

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

  // What a check of the scheduler asks for ("when"): now, for the vector map (1), ...
  enum _can_service_when { NOW = 0, VECTOR_MAP = 1, FUTURE = 2, SOMETIME = 3, PREEMPT = 4 };
  // How many tasks of the node this adapter can serve for the requests of the node's step
  // that are not met yet; the requests it meets are marked and recorded in the allocation.
  // 0 when it serves none, with err (the caller's to delete) saying why when the adapter
  // itself is the reason. The third argument is the number of node instances asked about.
  virtual int canService(Node& node, ZqAdapter_Allocation* alloc, int instances,
                         _can_service_when when, ZqError*& err);
  // Whether the adapter can go on serving a usage of a started step: a task count (INT_MAX
  // for no limit), 0 when it cannot.
  virtual int canServiceStartedJob(const ZqAdapterUsage& usage, _can_service_when when,
                                   int mpl);
  // 1 when the request is for this adapter's network.
  int serves(const AdapterReq& req) const;
  int freeWindows() const { return total_windows > used_windows ? total_windows - used_windows : 0; }

  // Window accounting for the scheduler, over the virtual spaces: windowUse counts the
  // windows in use (real and per space) and holds the requirement of the step being placed.
  // Loads the spaces from the windows in use now, with no requirement.
  void initVirtualSpaces();
  // Windows left in the current spaces, before the requirement held.
  int freeWindowsVirtual();
  // The requirement: a user-space request takes its instances' windows per task.
  void clearRequirements() { windowUse.resetRequirement(); }
  void addRequirement(const AdapterReq& req, int tasks);
  void subtractRequirement(const AdapterReq& req, int tasks);
  // Counts the requirement in the current spaces (a plan) and clears it.
  void applyRequirementsVirtual();
  // Counts the requirement as really taken (a start) and clears it.
  void takeRealRequirements();
  // Gives back windows really in use.
  void releaseReal(int windows);
  // Whether the scheduler may assign requests to the adapter.
  int isUsableForAssignment() const { return ready; }
  // Plans one task's use of the request on this adapter: holds its windows as requirement and
  // records the task's usage in the node's usage record. An error (the caller's to delete)
  // when the spaces have too few windows left, nothing changed.
  ZqError* assignVirtual(AdapterReq& req, NodeMachineUsage& usage, ZqAdapter_Allocation* alloc);
  // Real window ids: the lowest free one (-1 when none), and giving one back.
  int allocateWindow();
  void releaseWindow(int window);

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
  string netmask;
  ResourceAmount<int> windowUse{1};  // local: never sent
  Vector<int> windowsInUse;          // the real window ids given out; local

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

// What one adapter commits to one step on one machine while the scheduler checks it: the
// requests the adapter meets. Made for a machine allocation, which keeps one per adapter.
class ZqAdapter_Allocation {
 public:
  ZqAdapter_Allocation(ZqAdapter& a, void* holder) : adapter(&a), table(holder), satisfied(0, 5) {}
  // A new allocation for the adapter, remembering the table that holds it.
  static ZqAdapter_Allocation* createAdapterAllocation(ZqAdapter& adapter, void* table);
  // Records a request as met here (and marks it).
  void addSatisfied(AdapterReq* req);
  int satisfiedCount() const { return satisfied.size(); }
  AdapterReq* satisfiedReq(int i) const { return satisfied[i]; }
  // Forgets the requests met here and clears their marks.
  void clearSatisfiedReqs();
  // "<adapter name>: <request formats, or none>" appended to out.
  string& format(string& out) const;

  ZqAdapter* adapter;
  void* table;
  Vector<AdapterReq*> satisfied;  // the step's requests, not owned
};

// The primary adapter of a machine (the adapter whose interface name is the machine's name,
// else the first with an address): its address and netmask. 0 when found, -1 otherwise.
int getPrimaryAdapterInfo(ZqMachine* machine, string& address, string& netmask);
// The network number of an address under a netmask, both dotted IPv4 texts, into network;
// 0 on success, -1 (network emptied) when either text is not an IPv4 address.
int EvaluateAdapterPhysnet(const string& address, const string& netmask, string& network);
// The physical network of a task's adapter usage on machine, as the virtual addresses of a
// step under the checkpoint product are spread over networks: 1 with network set when the
// usage has a window and its adapter (by stanza name on the machine) a netmask; 0 (network
// empty) when it has neither, so that it goes with the step's own network; -1 (network
// empty) when its network cannot be worked out from the address and netmask.
int evaluateAdapterPhysnet(ZqMachine* machine, const ZqAdapterUsage& usage, string& network);
