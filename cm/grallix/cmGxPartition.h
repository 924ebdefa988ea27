#pragma once
// The negotiator's record of one partition of the Grallix machine: a block of whole base
// partitions wired by switch settings, or a small partition of node cards and I/O nodes in
// one base partition. It holds what the control system knows of the partition and pointers
// into the scheduling machine model, valid for the model's generation they were taken in.
// Its operations define, boot, share, free and remove the partition through the bridge.
#include <atomic>
#include <cstdint>
#include <vector>

#include "cm/grallix/cmGxMachine.h"
#include "cm/sched/AccumulatorHeld.h"
#include "lib/model/GxManager.h"

class cmStep;

// Partition ids made by this negotiator: "ZQ", the local time as yymmddHHMMSS and a counter
// 01 to 99 (sixteen characters), and the description that marks them as ours.
constexpr const char* kZorqenPartition = "Zorqen Partition";
string generatePartitionID();
// The counter's next value is one above this (tests start it where they need it).
void setPartitionIDCounter(int value);
// True for an id of our form: "ZQ" and fourteen digits.
bool isZorqenPartitionID(const string& id);
// A user name the partition operations accept: 1 to kGxMaxUserName bytes, no blank or
// control character.
constexpr int kGxMaxUserName = 256;
bool isGxUserName(const string& name);
// The negotiator's own user name (the password entry of its real user id), read once.
const string& gxOwnName();

// The scheduler's accumulator holds the partition it chose with one reference.
class cmGxPartition : public GxPartition, public AccumulatorHeld {
 public:
  explicit cmGxPartition(cmGxMachine* machine);
  ~cmGxPartition() override;
  int get_ref(const char* label) override { return GxPartition::get_ref(label); }
  int rel_ref(const char* label) override { return GxPartition::rel_ref(label); }

  // The fields the partition management keeps beside the library record's (whose bpNames,
  // nodeCardNames, ioNodeNames and userNames are the BP, node card, I/O node and user
  // lists).
  void setDefaultParameters();
  int initResources(rm_element_t* element);
  int loadResources();
  int wipeResources();

  // Control-system operations (0 success, 1 failure).
  // Defines the partition for the step of that id and partition type (its gx_partition_type)
  // and reloads the record from the control system.
  int addPartition(const char* stepId, int stepPartitionType);
  int addPartitionBPs(rm_element_t* handle);
  int addPartitionSwitches(rm_element_t* handle);
  int createPartition();
  int removePartition();
  int destroyPartition();
  int userExists(const string& name) const;
  int checkUser(const string& name) const;
  int setUser(const string& name);
  int addUser(const string& name);
  int ClearUsers();
  int setOwner(const string& name);
  int setPartitionTypeForHTC(int type);
  int SetImageForHTC();

  // The component pointers, when the machine model is still the generation they were
  // taken in; else they are dropped first (the model was wiped and built again).
  bool componentsCurrent();

  // The record of a new partition of whole BPs from the three wirings a fit accepted
  // (cmGxMachine::check_solution): its BPs, wires and switch settings, in the fit's order;
  // called once on a fresh record (cm/grallix/cmGxFit.cpp).
  void setWiring(const cmGxWiring& wx, const cmGxWiring& wy, const cmGxWiring& wz, bool extraSplitWires);
  // The switch between two wires that follow one another gets the port connection that
  // joins them (nothing where either end is a BP).
  void updateSwitches(cmGxWire* first, cmGxWire* next);

  // Reuse weights (cm/grallix/cmGxReuse.cpp). The vector: the distinct non-zero weights of
  // the components the partition would use, ascending, with the ids of the weight-1 and
  // weight-2 partitions it would disturb (a small partition counts only its own node cards).
  void compute_reuse_weight_vector();
  void reuse_weight_vector_insert(int weight, const string& id);
  // True when candidate is preferred to this partition (the best so far).
  bool compare_reuse_weight_vector(const cmGxPartition& candidate) const;
  // "{1, 3},|W2|=0,|W1|=3".
  string reuse_weight_vector_string() const;
  // reuseWeight onto the components the partition occupies.
  void update_reuse_weights();
  // The occupying partitions of its weighted components, appended to list each once.
  void get_interfering_partitions(std::vector<string>& list);
  // A BP drained, or (step given) one the step's class may not use: the partition can not
  // serve. False without a machine.
  bool isOnDrain(cmStep* step);

  // This record made a copy of a reservation's partition on this record's machine: true when
  // every component was found (the lists keep what was found before a missing one).
  bool initializeFromGxPartition(const cmGxPartition& source);

  // Accounting on the partition's own count.
  void initializeRequirementsOnResources() { resources.resetRequirement(); }
  void increaseRequirementsOnResources() { resources.increaseRequirement(1); }
  void decreaseRequirementsOnResources() { resources.decreaseRequirement(1); }

  // The step on the partition this cycle: no reference is held, so a step that lets the
  // partition go or is freed clears it (clearStep).
  cmStep* step = nullptr;
  void clearStep(const cmStep* s) {
    if (step == s) step = nullptr;
  }
  string jobName;
  cmGxMachine* machine;
  std::vector<cmGxBP*> bps;
  std::vector<cmGxWire*> wires;
  std::vector<cmGxNodeCard*> nodeCards;
  std::vector<cmGxIONode*> ioNodes;
  // wireIds, connection, nodeMode, small, cnodes, ionodeCount and the nine images are the
  // library record's (GxPartition).
  bool resourcesLoaded = false;
  bool loadedFromControlSystem = false;
  bool createdByZorqen = false;
  // Goes false only once the control system confirmed the removal or the free.
  std::atomic<bool> existsInControlSystem{true};
  bool topDogInterference = false;
  int reuseWeight = 0;
  bool destroyRequested = false;
  GxAmount resources;
  std::vector<int> reuseWeightVector;
  std::vector<string> reuseWeight1Partitions, reuseWeight2Partitions;
  string usesText;

 private:
  uint64_t generation_ = 0;  // of the machine model when the pointers were taken
  // Reads the control system's state of the partition (its own value) into raw; false when
  // the partition can not be read.
  bool readControlState(int& raw);
};

// Appends text to list unless an equal text is there.
void insert_unique(const string& text, std::vector<string>& list);

// The boot option letter of a high-throughput type ("s", "d", "v", "l"); null for any
// other type. And the type of an option (HPC for anything else).
const char* gxBootOption(int type);
int gxTypeOfBootOption(const string& option);
