#pragma once
// The negotiator's model of the Grallix machine: base partitions (BPs) with quarters, node
// cards and I/O nodes, a switch per BP and dimension, the wires, and the tables the
// scheduling reads (BPs by location, lines of wires, shapes and wirings by size).
// The machine's four lists own the components through references; every other pointer,
// vector and hash table here is an index.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <vector>

#include "lib/model/GxBridge.h"
#include "lib/model/Grallix.h"
#include "lib/model/ResourceAmount.h"
#include "lib/util/Hashtable.h"

class cmStep;
class cmGxBP;
class cmGxSwitch;
class cmGxWire;
class cmGxNodeCard;
class cmGxIONode;
class cmGxPartition;

// The extents the load accepts: a side of the machine above this many BPs is taken as a
// corrupt snapshot (the tables grow with 2^side and the product).
constexpr int kGxMaxExtent = 64;
// The most BPs a machine may have (X·Y·Z).
constexpr int64_t kGxMaxBPs = 16384;

// A count of the users of a Grallix component (use connotation: 0 is free). Giving back
// never takes it below 0: an overbooked or twice-returned count would otherwise make a busy
// component look free to the next step. Such a give-back is logged.
class GxAmount : public ResourceAmount<int> {
 public:
  explicit GxAmount(int connotation = 1) : ResourceAmount<int>(connotation) {}
  using ResourceAmount<int>::decreaseReal;
  using ResourceAmount<int>::decreaseVirtual;
  void decreaseReal(const int& v, const int& j) override;
  void decreaseVirtual(const int& v, const int& i, const int& j) override;
  // The amount of space k as the window sees it (tests and the debug lines).
  int virtualAt(int k) const { return at(k); }
  // Real amount 0 for spaces 0 to last, then space 0 reset.
  void clean() {
    setReal(0);
    resetVirtual(0);
  }
};

enum availability_codes { GX_FREE = 0, GX_ALLOC = 1, GX_SDB = 2, GX_DOWN = 3, GX_DRAINED = 4,
                          GX_MARKED = 5 };
const char* availability_name(int code);

class cmGxQuarter {
 public:
  cmGxQuarter() : exclusive(1), reserved(1) {}
  void addNodeCard(cmGxNodeCard* card) { nodeCards.push_back(card); }
  // Accounting (each count changed by its own bounded requirement).
  void initializeRequirementsOnResources();
  void increaseRequirementsOnResources();
  void decreaseRequirementsOnResources();
  void decreaseVirtualResourcesByRequirements();
  void increaseVirtualResourcesByRequirements();
  void decreaseRealResourcesByRequirements();
  void increaseRealResourcesByRequirements();
  void initializeVirtualResourcesFromVirtualSpace(int space);
  void cleanPartitionData();
  GxAmount exclusive;
  GxAmount reserved;
  bool reservationInclude = false;
  std::vector<cmGxNodeCard*> nodeCards;
};

class cmGxIONode : public GxIONode {
 public:
  cmGxIONode() : exclusive(1), reserved(1) {}
  ~cmGxIONode() override = default;
  int initResources(cmGxNodeCard* card, rm_element_t* handle);
  int updateResources(rm_element_t* handle);
  // Accounting (each count changed by its own bounded requirement).
  void initializeRequirementsOnResources();
  void increaseRequirementsOnResources();
  void decreaseRequirementsOnResources();
  void decreaseVirtualResourcesByRequirements();
  void increaseVirtualResourcesByRequirements();
  void decreaseRealResourcesByRequirements();
  void increaseRealResourcesByRequirements();
  void initializeVirtualResourcesFromVirtualSpace(int space);
  void cleanPartitionData();
  // May the step use it (0) or not (1); have_this_resource: the step's own use does not count.
  int test_schedule_with_requirements(bool have_this_resource, cmStep* step, int forReservation,
                                      bool ignoreState);
  GxAmount exclusive;
  GxAmount reserved;
  bool reservationInclude = false;
};

class cmGxNodeCard : public GxNodeCard {
 public:
  cmGxNodeCard() : exclusive(1), steps_running(1), reserved(1), reservedSmall(1) {}
  ~cmGxNodeCard() override = default;
  int initResources(cmGxBP* bp, rm_element_t* handle);
  int updateResources(rm_element_t* handle);
  // Accounting: a partition's share of the counts; p null applies every requirement.
  void initializeRequirementsOnResources();
  void increaseRequirementsOnResources(cmGxPartition* p);
  void decreaseRequirementsOnResources(cmGxPartition* p);
  void decreaseVirtualResourcesByRequirements(cmGxPartition* p);
  void increaseVirtualResourcesByRequirements(cmGxPartition* p);
  void decreaseRealResourcesByRequirements(cmGxPartition* p);
  void increaseRealResourcesByRequirements(cmGxPartition* p);
  void initializeVirtualResourcesFromVirtualSpace(int space);
  void cleanPartitionData();
  int test_schedule_with_requirements(cmGxPartition* p, bool have_this_resource, cmStep* step,
                                      int forReservation, bool ignoreState);
  // The card's and its I/O nodes' include marks; clearing clears the small mark too.
  void setReservationInclude(bool mark);
  GxAmount exclusive, steps_running, reserved, reservedSmall;
  bool reservationInclude = false;
  bool reservationIncludeSmall = false;
  int reuseWeight = 0;
  cmGxQuarter* quarter = nullptr;
  std::vector<cmGxIONode*> ioNodes;
};

class cmGxBP : public GxBP {
 public:
  cmGxBP();
  ~cmGxBP() override;
  int initResources(rm_element_t* handle);
  int updateResources(rm_element_t* handle, int mode);
  const string& id() const { return name; }

  cmGxSwitch* getSwitch(int dimension) const;
  // f on each node card, in the BP's order.
  template <class F>
  void forEachNodeCard(F f) {
    UiList<GxNodeCard>::cursor_t cur = nullptr;
    for (GxNodeCard* nc = nodeCardList.list.next(cur); nc; nc = nodeCardList.list.next(cur))
      f(static_cast<cmGxNodeCard*>(nc));
  }
  cmGxWire* toSwitchWire(int dimension) const;
  cmGxWire* fromSwitchWire(int dimension) const;
  // Accounting: a partition's share of the counts; p null applies every requirement.
  void initializeRequirementsOnResources();
  void increaseRequirementsOnResources(cmGxPartition* p);
  void decreaseRequirementsOnResources(cmGxPartition* p);
  void decreaseVirtualResourcesByRequirements(cmGxPartition* p);
  void increaseVirtualResourcesByRequirements(cmGxPartition* p);
  void decreaseRealResourcesByRequirements(cmGxPartition* p);
  void increaseRealResourcesByRequirements(cmGxPartition* p);
  void initializeVirtualResourcesFromVirtualSpace(int space);
  void cleanPartitionData();
  int test_schedule_with_requirements(cmGxPartition* p, bool have_this_resource, cmStep* step,
                                      int forReservation, bool ignoreState);
  // The include marks of the BP, its quarters, node cards and their I/O nodes; and all of
  // them cleared with the BP's small mark.
  void setReservationInclude(bool mark);
  void initializeReservationIncludeResources();

  GxAmount exclusive, steps_running, reserved, reservedSmall;
  bool reservationInclude = false;
  bool reservationIncludeSmall = false;
  bool drained = false;
  int32_t availability = GX_FREE;
  std::vector<cmGxSwitch*> switches;
  std::vector<cmGxWire*> toSwitchWires;
  std::vector<cmGxWire*> fromSwitchWires;
  cmGxQuarter* quarters[4];
  int32_t reuseWeight = 0;
  Hashtable<string, cmGxNodeCard*> nodeCardTable{19, 0.75f};

 private:
  // Reads the BP's node cards again; 5 when one can not be found, else the summed codes.
  int refreshNodeCards(int& sum);
};

class cmGxSwitch : public GxSwitch {
 public:
  cmGxSwitch() = default;
  ~cmGxSwitch() override = default;
  int initResources(rm_element_t* handle);
  int updateResources(rm_element_t* handle);
  const string& id() const { return name; }
  cmGxBP* bp = nullptr;
  std::vector<cmGxWire*> outWires;
  std::vector<cmGxWire*> inWires;
};

class cmGxWire : public GxWire {
 public:
  cmGxWire() : exclusive(1), reserved(1) {}
  ~cmGxWire() override = default;
  int initResources(rm_element_t* handle);
  int updateResources(rm_element_t* handle);
  const string& id() const { return name; }

  bool isFromBP() const;
  bool isToBP() const;
  cmGxSwitch* fromSwitch() const;
  cmGxSwitch* toSwitch() const;
  // Accounting (each count changed by its own bounded requirement).
  void initializeRequirementsOnResources();
  void increaseRequirementsOnResources();
  void decreaseRequirementsOnResources();
  void decreaseVirtualResourcesByRequirements();
  void increaseVirtualResourcesByRequirements();
  void decreaseRealResourcesByRequirements();
  void increaseRealResourcesByRequirements();
  void initializeVirtualResourcesFromVirtualSpace(int space);
  void cleanPartitionData();
  int test_schedule_with_requirements(bool have_this_resource, cmStep* step, int forReservation,
                                      bool ignoreState);
  // The BP the wire starts at: its from end, or the BP of the switch there.
  cmGxBP* sourceBP() const;
  // The dimension of the switch at the start (or at the end when the start is a BP); 3
  // when neither end is a switch.
  int gxDimension() const;
  bool operator<(const cmGxWire& other) const;
  // Whether the wire can join a new partition for the step: 0, or 1 with one reason added
  // (cm/grallix/cmGxFit.cpp).
  int check_solution(cmStep* step, int forReservation);

  Context* fromComponent = nullptr;
  Context* toComponent = nullptr;
  GxAmount exclusive, reserved;
  bool reservationInclude = false;
  int32_t lineIndex = -1;
  int32_t reuseWeight = 0;
};

// A bit vector of positions along a line.
using GxMask = std::vector<bool>;
GxMask int_to_bit_vector(uint64_t value, int length);
int bitsSet(const GxMask& mask);
bool is_contiguous(const GxMask& mask);
bool is_contiguous_wrap(const GxMask& mask);
int getFirstBPinMask(int connection, const GxMask& mask);

class cmGxWiring {
 public:
  void setWires(const std::vector<cmGxWire*>& wires, const std::vector<cmGxBP*>& bps);
  string toString(bool verbose) const;
  GxMask bp_mask;
  GxMask wire_mask;
  std::vector<int32_t> wireIndices;
  string bpNames;
  string wireNames;
};

class cmGxMachine : public GxMachine {
 public:
  cmGxMachine();
  ~cmGxMachine() override;
  cmGxMachine(const cmGxMachine&) = delete;
  cmGxMachine& operator=(const cmGxMachine&) = delete;

  int allocDataStructures(int mode);
  int setupDataStructures(int mode);
  int wipeResources();
  int initResources(rm_GX_t* handle, int mode);
  int updateResources(rm_GX_t* handle, int mode);
  int wireBPsAndSwitches();

  // Ordering and wire indices.
  int orderBPsRelativeToTopology();
  int orderBPsRelativeToTopology(int dimension);
  int computeBPOrderCycle(int dimension, int n, cmGxSwitch** sws, int depth);
  int computeBPOrderXOrder(int dimension, int n, cmGxSwitch** sws);
  static bool SWinSWs(const cmGxSwitch* sw, cmGxSwitch* const* sws, int count);
  int applyBPOrder(cmGxSwitch* const* sws, int dimension);
  int printBPOrders();
  void computeWireIndices();
  static void insertWireToWireIndex(cmGxWire* wire, std::vector<cmGxWire*>& line);
  // The origin line's wire count of each dimension, checked against every line at set-up.
  int checkLinesCabledAlike();

  // Shapes and wirings.
  void computeSizeToShapes();
  void computeSizeToWirings();
  int findWiring(int dimension, int connection, const GxMask& mask,
                 std::vector<cmGxWire*>& wires, std::vector<cmGxBP*>& bps);
  void addNewWiring(int dimension, int connection, const cmGxWiring& wiring);
  void computeSizeToWiringsFromFullyConnectedTorusLoop(std::vector<cmGxWire*> wires,
                                                       std::vector<cmGxBP*> bps);
  void computeSizeToWiringsFromFullyConnectedTorusLoop2(std::vector<cmGxWire*> wires,
                                                        std::vector<cmGxBP*> bps);
  void printWiring(int dimension, int connection);
  // The orderings of shape's sides that fit the machine, appended to list unless there; an
  // ordering too large adds its reason for the step being scheduled. In the negotiator's
  // library (cmGxRotations.cpp), beside the scheduling reasons.
  void addValidRotationsOf(const Size3D& shape, std::vector<Size3D>& list);
  // More of the sides y and z equal to the machine's first, then more of them 1, then the
  // larger y + z.
  void sortShapesByRotationPreference(std::vector<Size3D>& list);
  // Fitting a shape (cm/grallix/cmGxFit.cpp): whether every BP, wire and switch that the
  // three wirings use together can take the step; 0, or 1 with the first refusal's reason
  // added. BPs are tested before wires; the first refusal ends the check.
  int check_solution(const cmGxWiring& wx, const cmGxWiring& wy, const cmGxWiring& wz, cmStep* step,
                     int forReservation, bool extraSplitWires);
  // The X wiring's wire order with the cables both ways between every two of its BPs that
  // it does not use already (the split wires a torus reservation holds).
  void wireOrderWithExtraSplitWires(const cmGxWiring& wx, const std::vector<int>& xs, std::vector<int32_t>& out);
  // The positions set in a wiring's mask, ascending.
  static std::vector<int> usedPositions(const cmGxWiring& w);

  int extent(int dimension) { return dimension == 0 ? size().x : dimension == 1 ? size().y : size().z; }
  int bpCount() { return size().x * size().y * size().z; }
  // The BP at model coordinates, or null.
  cmGxBP* bpAt(int x, int y, int z);
  // The wires of the line of dimension d through the BP at model (x, y, z).
  std::vector<cmGxWire*>* lineWires(int dimension, int x, int y, int z);
  // The record's own lock, traced "gx_machine.lock" (the scheduling model) or
  // "gx_query_machine.lock" (the query model).
  Semaphore& machineLock() { return recordLock; }
  // Raised by every wipe: records that point into the model compare it to drop them.
  uint64_t generation() const { return generation_; }

  cmGxBP** BPs = nullptr;
  int32_t* rmToZQloc = nullptr;
  std::vector<Size3D>* sizeToShapes = nullptr;
  // [connection 0 mesh, 1 torus][dimension] -> extent lists.
  std::vector<cmGxWiring>** sizeToWirings[2] = {nullptr, nullptr};
  std::vector<cmGxWire*>** xLineWires = nullptr;  // [y][z]
  std::vector<cmGxWire*>** yLineWires = nullptr;  // [x][z]
  std::vector<cmGxWire*>** zLineWires = nullptr;  // [x][y]
  // Accounting over the whole model (Grallix counts); callers hold "gx_machine.lock" for
  // writing. A partition given applies its share only; none applies every requirement.
  int initializeRequirementsOnResources(cmGxPartition* p);
  int increaseRequirementsOnResourcesBy(cmGxPartition* p);
  int decreaseRequirementsOnResourcesBy(cmGxPartition* p);
  int decreaseVirtualResourcesByRequirements(cmGxPartition* p);
  int increaseVirtualResourcesByRequirements(cmGxPartition* p);
  int decreaseRealResourcesByRequirements(cmStep* step, cmGxPartition* p);
  int increaseRealResourcesByRequirements(cmGxPartition* p);
  int initializeVirtualResourcesFromVirtualSpace(int space);
  // Every component's counts zeroed and its partition marks cleared, once per cycle.
  void cleanPartitionData();
  // The components in list order (the model's lists hold them as records).
  std::vector<cmGxBP*> bpList();
  std::vector<cmGxWire*> wireList();
  // The partitions whose own counts the model-wide verbs walk (the partition manager's
  // table); set by the manager that holds this model.
  std::function<void(const std::function<void(cmGxPartition*)>&)> forEachKnownPartition;
  std::vector<cmGxPartition*> requiredPartitions;
  // Whether the partition manager holding this model has the id on its terminating-and-
  // available list; set by that manager.
  std::function<bool(const string&)> isTerminatingAndAvailable;
  // Can the step have the partition now or in the window's spaces: its state first, then each
  // I/O node, node card and BP, then each wire; the first refusal leaves its reasons
  // (gxAddReason) and answers 1. In the negotiator's library (cmGxComponentTest.cpp).
  int test_schedule_with_requirements(cmStep* step, cmGxPartition* p, bool ignoreOwnership,
                                      int forReservation, bool ignoreState);
  // A reservation's partition in the reservation counts: one unit on each count it reaches
  // (every component is found before any count changes). 0, or 1 with no partition or a
  // component missing (logged). In the negotiator's library (cmGxReservation.cpp).
  int decreaseVirtualResourcesByReservedPartition(cmGxPartition* p);
  int increaseVirtualResourcesByReservedPartition(cmGxPartition* p);
  int decreaseRealResourcesByReservedPartition(cmGxPartition* p);
  int increaseRealResourcesByReservedPartition(cmGxPartition* p);
  // The include marks of the one reservation whose steps are being placed: all cleared, then
  // those of the reservation's partition set (1 without a partition or a component missing).
  int initializeReservationIncludeResources();
  int addReservationToIncludeResources(class cmReservation* reservation);
  Hashtable<string, cmGxBP*> bpTable{19, 0.75f};
  Hashtable<string, cmGxSwitch*> switchTable{19, 0.75f};
  Hashtable<string, cmGxWire*> wireTable{19, 0.75f};

 private:
  // The sizes the arrays were allocated with (the snapshot may say otherwise later).
  int ax_ = 0, ay_ = 0, az_ = 0;
  uint64_t generation_ = 0;
  // Paths longer than this are not searched for a wiring (a line's wire count bounds it too).
  static constexpr size_t kWiringSearchCap = 200000;
  bool findWiring_CheckSolution(const std::vector<cmGxWire*>& path, const GxMask& mask,
                                cmGxBP* first, int dimension, int connection,
                                std::vector<cmGxBP*>& bps);
  void findWiring_PostProcess(const std::vector<cmGxWire*>& path, std::vector<cmGxWire*>& wires,
                              int dimension, int connection, const GxMask& mask, cmGxBP* first);
  int coordinate(cmGxBP* bp, int dimension);
  int initComponents(rm_GX_t* handle, int mode, int bpNum, int swNum, int wireNum);
  // Offers the mesh of the BPs of an X ring with one or two of them bypassed over the
  // wires given, and the torus that the closing wires make of it.
  void offerRingBypass(const std::vector<cmGxBP*>& bps, std::vector<cmGxWire*> wires,
                       std::initializer_list<cmGxWire*> closing);
};
