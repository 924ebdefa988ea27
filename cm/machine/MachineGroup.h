#pragma once
// Machine groups: execute machines whose scheduling-relevant attributes and summaries are equal
// share one group, which keeps one copy of them for all its members, so that the scheduler can
// evaluate one member and hand the result to every member that is not pending (a member whose
// reports changed since it was grouped).
//
// MachineGroupPath, the negotiator's table of all groups (by index, guarded by
// "globalMachineGroup_lock"), places a machine that has just reported into the right group: it
// stays in its group, joins the first other group that accepts it, or founds a group of its own
// (reusing its emptied old group when it can).
//
// Lock order: the machine's lock, then "globalMachineGroup_lock", then a group's lock. Membership
// and pending bits change only under the group lock held for writing; a group's copies and
// summaries change only in init, on a group outside the table, so the comparisons read them without
// the group lock.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>

#include "cm/machine/MachineSummary.h"
#include "lib/thread/Semaphore.h"
#include "lib/util/BitArray.h"
#include "lib/util/String.h"

class cmMachine;

class cmMachineGroup {
 public:
  cmMachineGroup();
  virtual ~cmMachineGroup();
  cmMachineGroup(const cmMachineGroup&) = delete;
  cmMachineGroup& operator=(const cmMachineGroup&) = delete;

  virtual int get_ref(const char* label);
  virtual int rel_ref(const char* label);
  virtual int display_ref();

  // Makes an empty group the image of machine (a new index and name); the machine's summaries move
  // into the group. Does not add the machine.
  void init(cmMachine& machine);
  void addMachine(cmMachine* m);
  void delMachine(cmMachine* m);
  bool isGrouped(cmMachine* m);
  void setPending(cmMachine* m);
  void unsetPending(cmMachine* m);
  bool isPending(cmMachine* m);

  // The members in the table's order: getFirstMachine leaves it on the next one; null past the
  // last. Group lock held (shared at least).
  using iterator = std::map<int, cmMachine*>::const_iterator;
  cmMachine* getFirstMachine(iterator& it);
  cmMachine* getNextMachine(iterator& it);

  // May the ungrouped machine m join? (dynamic, static and configuration comparisons.)
  bool canGroup(cmMachine* m);
  // Does the grouped machine m still belong here? (no configuration comparison.)
  bool isIn(cmMachine* m);
  bool isGroupable_dynamic(cmMachine* m);
  bool isGroupable_static(cmMachine* m);
  bool isGroupable_config(cmMachine* m);

  void cleanAllSummary();
  const MachineSummaries& summaries() const { return summaries_; }

  const string& name() const { return name_; }
  int index() const { return index_; }
  unsigned countAll() const { return count_all_; }
  int exclusiveCount() const { return exclusive_count_; }
  // The group lock (read/write) over membership and pending marks.
  void writeLock(const char* fn);
  void readLock(const char* fn);
  void unlock(const char* fn);

  // Resource enforcement in the negotiator's configuration: off, machines group whatever their own
  // enforcement settings.
  static std::atomic<int> config_enforce_resources;

 private:
  // The tag of a machine in the logs: 'E' exclusive, 'S' otherwise.
  static char tag(cmMachine* m);
  bool compareAttributes(cmMachine* m, int which);

  static std::atomic<int> nameCount;

  string name_{"UNKNOWN"};
  int index_ = 0;
  Semaphore lock_{1, 0, 0};
  BitArray members_{32, 0};
  BitArray pending_{32, 0};
  std::map<int, cmMachine*> machines_;
  unsigned count_all_ = 0;
  int exclusive_count_ = 0;
  std::mutex ref_m_;
  unsigned ref_count_ = 0;

  // The copies of the image machine.
  MachineEnforcement enforcement_;
  int rset_support_ = 3;
  string architecture_{"UNKNOWN"};
  int cpus_ = 0;
  double machine_speed_ = 1.0;
  int master_node_exclusive_ = 0;
  string opsys_{"UNKNOWN"};
  int64_t real_memory_ = 0;
  int avail_state_ = 0;
  int64_t large_page_size_ = 0, large_page_count_ = 0, total_real_memory_ = 0;
  int smt_state_ = 2;
  string level_{"UNKNOWN"};
  string machine_mode_{"UNKNOWN"};
  int max_tasks_ = 0;
  int dstg_max_tasks_ = 0;
  MachineSummaries summaries_{"machineGroup"};
};

class MachineGroupPath {
 public:
  MachineGroupPath() = default;
  // Releases the table's reference on every group.
  ~MachineGroupPath();
  MachineGroupPath(const MachineGroupPath&) = delete;
  MachineGroupPath& operator=(const MachineGroupPath&) = delete;

  // Places a machine that has just reported into its group (see the file comment); frees the
  // machine's own summaries afterwards. A machine without a run policy stays ungrouped.
  void groupMachine(cmMachine* m);

  int count();
  // The group with that index (null when none), with a reference the caller releases.
  cmMachineGroup* find(int index);

 private:
  Semaphore lock_{1, 0, 0};                // "globalMachineGroup_lock"
  std::map<int, cmMachineGroup*> groups_;  // each with the table's reference
};
