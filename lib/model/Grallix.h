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

// Three integers: a shape or a size along the machine's three dimensions.
class Size3D : public Context {
 public:
  Size3D(int a = 0, int b = 0, int c = 0) : x(a), y(b), z(c) {}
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

class GxBP : public GxNamed {
 public:
  ZQ_Type sub_type() const override { return KIND_GxBP; }
  const char* type_name() const override { return "GxBP"; }
  int enableRoute() { return routeSwitch; }
  int routeSwitch = 1;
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

  int state = 0;  // set by the partition management
};

class GxWire : public GxNamed {
 public:
  ZQ_Type sub_type() const override { return KIND_GxWire; }
  const char* type_name() const override { return "GxWire"; }
};

class GxNodeCard : public GxNamed {
 public:
  ZQ_Type sub_type() const override { return KIND_GxNodeCard; }
  const char* type_name() const override { return "GxNodeCard"; }
};

class GxIONode : public GxNamed {
 public:
  ZQ_Type sub_type() const override { return KIND_GxIONode; }
  const char* type_name() const override { return "GxIONode"; }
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
};

// Makes decoded partitions and switches of these classes where the program registered no
// classes of its own.
void gx_register_records();

// The names of a Grallix job's states (as the control system reports them), of the partition
// types and of the partition states; "Unknown" for a value that has none.
const char* gx_job_state_name(int state);
const char* gx_partition_type_name(int type);
const char* gx_partition_state_name(int state);
