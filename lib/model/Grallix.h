#pragma once
// The model of a Grallix massively parallel machine: the machine, its base partitions,
// switches, wires, node cards, I/O nodes and the partitions made of them. The partition
// management fills these records and gives their members meaning; here they get their
// kinds, keys, list support, creation values and the wire form of the two that travel
// (partitions and switches).
#include "lib/model/RecordFields.h"
#include "lib/object/ContextList.h"
#include "lib/util/Hashtable.h"
#include "lib/util/SimpleVector.h"
#include "lib/util/String.h"

#include <vector>

// Three integers: a shape or a size along the machine's three dimensions.
class Size3D : public Context {
 public:
  Size3D(int a = 0, int b = 0, int c = 0) : x(a), y(b), z(c) {}
  // A value: copies take the three sides, never the record's lock or references.
  Size3D(const Size3D& o) : Context(), x(o.x), y(o.y), z(o.z) {}
  Size3D& operator=(const Size3D& o) {
    x = o.x, y = o.y, z = o.z;
    return *this;
  }
  ZQ_Type sub_type() const override { return KIND_Size3D; }
  const char* type_name() const override { return "Size3D"; }
  int x, y, z;
};

// What every Grallix record shares: lists find them by their name only.
class GxRecord : public Context {
 public:
  Element* key() { return Element::allocate_string(keyName()); }
  int matches(Element*) { return 0; }
  int enableRoute() { return 1; }
  // The machine model is kept locally; only partitions and switches are sent.
  int encode(ZqStream&) override { return 0; }
  virtual const string& keyName() const = 0;
};

class GxNamed : public GxRecord {
 public:
  const string& keyName() const override { return name; }
  string name;
};

class GxNodeCard;
class GxIONode;

// What a partition-carrying component reports about the partition on it.
struct GxPartitionUse {
  string currentPartitionId;
  int currentPartitionState = 0;
};

// A base partition; its name is its id. The converters store the control system's values
// (docs/grallix.md): the states are kept as the bridge numbers them.
class GxBP : public GxNamed, public GxPartitionUse {
 public:
  ZQ_Type sub_type() const override { return KIND_GxBP; }
  const char* type_name() const override { return "GxBP"; }
  int enableRoute() { return routeSwitch; }
  int routeSwitch = 1;

  static int basePartitionState(int raw) { return raw; }
  static int currentPartitionStateOf(int raw) { return raw; }
  static int basePartitionCnodeMemory(int raw) { return raw; }

  int state = 0;  // 0 up
  Size3D location;          // as the control system numbers the BPs
  Size3D topologyLocation;  // along the cables
  int sdb = 0;
  int cnodeMemory = 0;
  int ionodeCount = 0;
  int min_partition_size = 0;
  int drainedFlag = 0;
  // Holds one reference on each node card.
  struct CardList : ContextList<GxNodeCard> {
    CardList() { ownsElements = 0, locateElements = 0, holdsReferences = 1; }
  } nodeCardList;
};

class GxSwitch : public GxNamed {
 public:
  ZQ_Type sub_type() const override { return KIND_GxSwitch; }
  const char* type_name() const override { return "GxSwitch"; }
  int encode(ZqStream& stream) override;
  using Context::fetch;
  Element* fetch(ZQ_Specification spec) override;
  int do_insert(ZQ_Specification spec, Element* value) override;
  int routeFastPath(ZqStream& stream) override {
    return record_fields::fastPath(*this, fields, stream);
  }
  static const RecordField<GxSwitch> fields[];

  static int gxSwitchState(int raw) { return raw; }
  static int gxSwitchDimension(int raw) { return raw; }

  int state = 0;  // set by the partition management
  string bpId;
  int dimension = 0;  // 0 X, 1 Y, 2 Z
  // One port of the switch joined to another, and the partition that set it.
  struct GxPortConnection {
    int toSwitchPort = 0;
    int fromSwitchPort = 0;
    string partitionId;
    int partitionState = 0;
  };
  std::vector<GxPortConnection> portConnections;
};

class GxWire : public GxNamed, public GxPartitionUse {
 public:
  ZQ_Type sub_type() const override { return KIND_GxWire; }
  const char* type_name() const override { return "GxWire"; }
  static int gxWireState(int raw) { return raw; }

  int state = 0;
  string fromComponentId, toComponentId;
  int fromPort = 0, toPort = 0;
};

// A node card: keyed by its id; its name is its BP's id, "-" and the id.
class GxNodeCard : public GxNamed, public GxPartitionUse {
 public:
  ZQ_Type sub_type() const override { return KIND_GxNodeCard; }
  const char* type_name() const override { return "GxNodeCard"; }
  const string& keyName() const override { return id; }
  // The quarter 0 to 3; anything else is 4, none.
  static int gxNodeCardQuarter(int raw) { return raw >= 0 && raw <= 3 ? raw : 4; }
  static int gxNodeCardState(int raw) { return raw; }

  string id, bpId;
  int state = 0;
  int quarterIndex = 4;
  int ionodeCount = 0;
  int sdb = 0;
  struct IONodeList : ContextList<GxIONode> {
    IONodeList() { ownsElements = 0, locateElements = 0, holdsReferences = 1; }
  } ioNodeList;
};

// An I/O node: keyed by its id; its name is its node card's name, "-" and the id.
class GxIONode : public GxNamed, public GxPartitionUse {
 public:
  ZQ_Type sub_type() const override { return KIND_GxIONode; }
  const char* type_name() const override { return "GxIONode"; }
  const string& keyName() const override { return id; }
  static int rm_to_GxPartitionState_t(int raw) { return raw; }

  string id, nodeCardId, ipAddress;
};

class GxPartition : public GxNamed {
 public:
  GxPartition() : bpNames(0, 5), nodeCardNames(0, 5), ioNodeNames(0, 5), userNames(0, 5),
                  extraNames(0, 5) {
    switches.ownsElements = 1;
    switches.locateElements = 0;
    switches.holdsReferences = 1;
  }
  ~GxPartition() override {
    delete nameTable;
    nameTable = nullptr;
  }

  ZQ_Type sub_type() const override { return KIND_GxPartition; }
  const char* type_name() const override { return "GxPartition"; }
  int encode(ZqStream& stream) override;
  int decode(ZQ_Specification spec, ZqStream& stream) override;
  using Context::fetch;
  Element* fetch(ZQ_Specification spec) override;
  int do_insert(ZQ_Specification spec, Element* value) override;
  int get_ref(const char* label) override;
  int rel_ref(const char* label) override;
  static const RecordField<GxPartition> fields[];

  // The members after the name, in the order the partition management knows them.
  Vector<string> bpNames;
  Vector<string> nodeCardNames;
  Vector<string> ioNodeNames;
  Vector<string> userNames;
  ContextList<GxSwitch> switches;  // owned: clearing deletes them
  string owner;
  string bootImage;  // switched with the partition's mode
  string machineDefaults[3];
  string description;
  int state = 0;
  Size3D shape;
  Hashtable<string, int>* nameTable = nullptr;  // made when first needed
  int nameTableCount = 0;
  string modeBootImages[2];
  Vector<string> extraNames;
  int partitionType = 0;
  string extraTexts[3];
  // What the partition management reads from the control system beside the fields above;
  // the Grallix query's detail carries them (routeDetail).
  int connection = 0;  // MESH 0, TORUS 1, PREFER_TORUS 3
  int nodeMode = 0;
  int small = 0;
  int64_t cnodes = 0;
  int64_t ionodeCount = 0;
  string mloaderImage, tovixImage, linuxImage, ramDiskImage, cnLoadImage, ioLoadImage;
  string linuxMloaderImage, linuxCnLoadImage, linuxIoLoadImage;
  std::vector<string> wireIds;
};

class GxMachine : public GxRecord {
 public:
  GxMachine() : sizes{Size3D(), Size3D(), Size3D(1, 1, 1), Size3D(), Size3D()} {}

  ZQ_Type sub_type() const override { return KIND_GxMachine; }
  const char* type_name() const override { return "GxMachine"; }
  const string& keyName() const override { return texts[9]; }

  template <class T>
  struct HeldList : ContextList<T> {
    HeldList() {
      this->ownsElements = 0;
      this->locateElements = 0;
      this->holdsReferences = 1;
    }
  };
  // Clearing these releases one reference on each element, never deleting one outright.
  HeldList<GxBP> bps;
  HeldList<GxSwitch> switches;
  HeldList<GxWire> wires;
  HeldList<GxPartition> partitions;
  Size3D sizes[5];
  // Nine texts from the machine's control-system configuration (boot images of the
  // partition modes among them), then the machine's name.
  string texts[10];
  unsigned char flag = 0;
  void* handle = nullptr;
  int count = 0;

  // The five sizes and the flag by the names the partition management uses.
  Size3D& size() { return sizes[0]; }              // in BPs
  Size3D& bpSize() { return sizes[1]; }            // c-nodes of one BP
  Size3D& unitSize() { return sizes[2]; }
  Size3D& bpsPerUnit() { return sizes[3]; }
  Size3D& sizeInUnits() { return sizes[4]; }
  bool initialized() const { return flag != 0; }
  void setInitialized(bool on) { flag = on ? 1 : 0; }
  int min_gx_partition = 0;
  int totalJobs = 0, runningJobs = 0;
  int64_t lastUpdate = 0;  // when the record was last loaded (seconds)

  // The Grallix query's answer: the texts, sizes, job counts and time of the load, then the
  // BPs that route (a count, then each), then the partitions (a count, then each). A count
  // a peer sends beyond the limits below fails the decode.
  int routeFastPath(ZqStream& stream) override;
  static constexpr int kMaxRoutedBPs = 16384;
  static constexpr int kMaxRoutedPartitions = 65536;
  // Only the named BPs route; null routes them all again.
  void enableBPRoute(const Vector<string>* names);
  // The detail of the Grallix query's answer, a record of its own after the machine's (form
  // kDetailForm, told in the answer's first record): of each BP that routes its c-node
  // memory and, when it is sub-divided busy, its node cards with their I/O nodes (none
  // otherwise), the switches with their connections, the
  // wires, and of each partition the fields the positional form leaves out, its I/O nodes,
  // switch settings and wires. Decoding expects the BPs and partitions routeFastPath just
  // read, in that order; counts beyond the bounds below fail it.
  static constexpr int kDetailForm = 2;
  int routeDetail(ZqStream& stream);
  static constexpr int kMaxRoutedCards = 64;          // node cards of a BP
  static constexpr int kMaxRoutedIONodes = 64;        // I/O nodes of a node card
  static constexpr int kMaxRoutedConnections = 4096;  // port connections of a switch
  static constexpr int kMaxRoutedComponents = 1 << 20;  // switches, wires; names of a partition
  void setLastUpdate();
};

// The records of a list, in order (the list keeps its references).
template <class T>
std::vector<T*> gx_items(ContextList<T>& list) {
  std::vector<T*> out;
  typename UiList<T>::cursor_t c = nullptr;
  for (T* e = list.list.next(c); e; e = list.list.next(c)) out.push_back(e);
  return out;
}

// A new record of class T at the end of a list, which takes what it holds of it.
template <class T, class L>
T* gx_append(L& list) {
  T* e = new T;
  typename UiList<T>::cursor_t cur = nullptr;
  list.insert_last(e, cur);
  return e;
}

// Makes decoded partitions and switches of these classes where the program registered no
// classes of its own.
void gx_register_records();

// The names of a Grallix job's states (as the control system reports them), of the partition
// types and of the partition states; "Unknown" for a value that has none.
const char* gx_job_state_name(int state);
const char* gx_partition_type_name(int type);
const char* gx_partition_state_name(int state);
// The names of a BP's, node card's, wire's or switch's state ("UP", "DOWN", "MISSING",
// "ERROR", "NAV"), of a node card's quarter ("Q1" to "Q4", "NAV" for none) and of a
// partition's connection ("MESH", "TORUS", "NAV", "PREFER_TORUS"); "Unknown" for a value
// that has none.
const char* gx_component_state_name(int state);
const char* gx_quarter_name(int quarter);
const char* gx_connection_name(int connection);
// A partition's node mode: "CO" (0), "VN" (1); "Unknown" otherwise.
const char* gx_node_mode_name(int mode);
