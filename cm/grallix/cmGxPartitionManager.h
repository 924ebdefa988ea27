#pragma once
// Every partition record the negotiator knows, by id: reloaded from the control system each
// cycle, looked up by the scheduler, the step start and the reservations. It keeps the
// reusable partitions' view and the terminating-and-available list, turns the records into
// the machine model's counts each cycle, and every ten minutes removes free partitions of
// ours that nothing knows any more.
#include <set>
#include <utility>
#include <vector>

#include "cm/grallix/cmGxPartition.h"
#include "lib/thread/Semaphore.h"

class cmGxManager;

// What the step start needs of a Grallix step for its partition.
struct GxStepStart {
  cmStep* step = nullptr;
  string stepId, owner;
  int partitionType = 0;            // its gx_partition_type
  std::vector<string> userList;     // its gx_user_list
  std::vector<string> interfering;  // ids of the partitions its start must take down
  string message;                   // a refusal's message for the step
};

class cmGxPartitionManager {
 public:
  explicit cmGxPartitionManager(cmGxMachine* machine);
  ~cmGxPartitionManager();
  cmGxPartitionManager(const cmGxPartitionManager&) = delete;
  cmGxPartitionManager& operator=(const cmGxPartitionManager&) = delete;

  // Callers hold the lock ("gx_part_manager.lock"): reads for reading, changes for writing.
  cmGxPartition* findPartition(const string& id);
  cmGxPartition* getPartition(const string& id);
  int removePartition(const string& id);
  // The cycle's reload: the new table is built aside and swapped in, so a reader never sees
  // it half filled. Takes the lock for writing itself around the swap only.
  int loadPartitions();
  // The query's read-only load into machine's partition list: every partition when the
  // first name is "all", else the named ones (unknown names skipped).
  int loadPartitions(GxMachine* machine, const std::vector<string>& names) const;

  bool isOnTerminatingAndAvailablePartitions(const string& id) const;
  void addTerminatingAndAvailablePartition(const string& id);
  void reinitTerminatingAndAvailablePartitions();
  void getReusablePartitions(std::vector<cmGxPartition*>& list);
  static bool isReusable(const cmGxPartition* p);
  // Marks the registered records on the step's interfering list (ids given).
  void setReusablePartitionTopDogInterference(const std::vector<string>& interfering);

  // The ids that steps and the start collection name: the collector leaves them alone. A
  // step notes its partition when it is assigned one and forgets it when it lets it go;
  // under the lock for writing.
  void noteStepPartition(const string& id) { stepPartitions_.insert(id); }
  void forgetStepPartition(const string& id);
  bool namedByStep(const string& id) const { return stepPartitions_.count(id) != 0; }

  // The step start's work on the planned partition, under the lock for writing: the
  // interfering partitions of ours removed (only those still reusable: another step may
  // have taken one since the plan), then a partition already defined shared with the
  // owner, or a new one defined, booted and given its users and owner. 0 ready (the step
  // named on the partition and the partition noted as the step's); 1 refused, why says the
  // log line (the step goes back to idle), and a partition defined here is removed again.
  int startStepPartition(cmGxPartition* p, GxStepStart& start, string& why);

  // Removes free partitions of ours that nothing knows; answers how many were removed.
  // Runs on the timer's thread, gives up the execution lock while it asks the control
  // system and takes it back before it returns.
  int garbageCollector();

  // Per cycle: busy partitions into the real counts, their job names from the manager's
  // table (starting steps' partitions skipped: isStarting answers for a step).
  int setupPartitionData(cmGxManager* manager, bool (*isStarting)(cmStep*) = nullptr);
  // Reusable partitions out of the virtual counts, and exactly those back again.
  void decreaseVirtualByReusablePartitions();
  void increaseVirtualByReusablePartitions();

  // Walks the registered records in table order.
  template <class F>
  void forEach(F f) {
    for (auto it = partitions.begin(); it != partitions.end(); ++it) f(it->value);
  }
  uint64_t size() const { return partitions.size(); }

  Semaphore lock{1, 0, 0};  // "gx_part_manager.lock"
  cmGxMachine* machine;
  Hashtable<string, cmGxPartition*> partitions{19, 0.75f};
  std::vector<string> terminatingAndAvailablePartitions;

 private:
  void releaseAll(Hashtable<string, cmGxPartition*>& table);
  std::multiset<string> stepPartitions_;
  // What the last decrease took out of the virtual counts: the partitions (one reference
  // each) and the range of spaces, per pass.
  struct VirtualTake {
    std::vector<cmGxPartition*> partitions;
    int first = 0, last = 0;
  };
  std::vector<VirtualTake> virtualTaken_;
};
