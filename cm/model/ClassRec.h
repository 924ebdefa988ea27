#pragma once
// The negotiator's record of one job class: its limits from the class stanza (or the
// "default" one), the usage the scheduler counts, its two step queues, and its START_CLASS
// and PREEMPT_CLASS rules in the form the scheduler's checks read. Records live in the class
// path (cmModel::classpath) from first use to the end of the daemon.
#include <vector>

#include "lib/model/ResourceAmount.h"
#include "lib/object/BTreeManager.h"
#include "lib/util/String.h"

class ClassRec;
class ScanSteps;
class ZqStanza;
class cmStep;

// One START_CLASS rule.
class StartClassRec {
 public:
  std::vector<string> class_names;
  std::vector<ClassRec*> classes;  // null for "avodadures" and for a class without a record
  std::vector<int> limits;
  std::vector<string> excluded_class_names;
  int count() const { return static_cast<int>(class_names.size()); }
};

// One PREEMPT_CLASS rule ("data_stage" entries left out).
class PreemptClassRec {
 public:
  std::vector<string> class_names;
  std::vector<ClassRec*> classes;  // null for "avodadures"
  std::vector<int> selection_modes;
  std::vector<int> preempt_methods;
  std::vector<int> rule_indexes;  // the entry's place in the configured rule
  int count() const { return static_cast<int>(class_names.size()); }
};

class ClassRec {
 public:
  enum { FIRST_NODE_SPECIAL = 0x1, NEEDS_SCAN = 0x2 };

  // Takes the limits from the class's stanza, else the "default" one; check valid() (a
  // record without either stanza is never stored). The rules are read by the path once the
  // record is stored (cmModel::do_get_class).
  explicit ClassRec(const char* name);
  ~ClassRec();
  ClassRec(const ClassRec&) = delete;
  ClassRec& operator=(const ClassRec&) = delete;

  bool valid() const { return valid_; }
  const char* getName() const { return name; }
  // Whether the class's steps may use the Grallix BP: not on its exclude_gx list and, where
  // include_gx names any, on it ("all" stands for every BP).
  bool canUseGxClass(const string& bp) const;

  // Rebuild the rules from the configuration ("classpath" held for writing).
  void readStartClass();
  void readPreemptClass();
  // Sets the scan flag and renews the change stamp of every waiting step.
  void rescan_class();

  // Scan callbacks of the class path; misuse is an internal fault and ends the daemon.
  static void reconfig(ClassRec* c, void* a, void* b);
  static void scan(ClassRec* c, void* steps, void* scanner);
  static void set_scan_off(ClassRec* c, void* a, void* b);

  char* name;
  int class_flags = 0;
  int is_data_stage = 0;
  // The class's steps are decided on the fast path of the backfill scheduler (the stanza's
  // "fastpath" key).
  int fastpath = 0;
  ResourceAmount<int> steps_running{1};
  ResourceAmount<int> num_node_avail{0};
  ResourceAmount<int> num_init_avail{0};
  ResourceAmount<int> cur_total_tasks{1};
  int maxjobs = -1;
  int max_top_dogs = 1;
  int top_dog_count = 0;
  int domain = 0;
  int max_total_tasks = -1;
  std::vector<string> include_gx, exclude_gx;  // BP ids (or "all")
  PreemptClassRec* preempt_rule = nullptr;
  StartClassRec* start_rule = nullptr;
  int last_preemptor_position = 0;
  BTreeManager<cmStep, cmStep> waiting_queue;
  BTreeManager<cmStep, cmStep> not_queued_queue;

 private:
  // The limits a stanza gives.
  void takeLimits(ZqStanza* s);
  static int firstNodeOption(ZqStanza* s);
  bool valid_ = false;
};

// Records by name for the class path's look-ups.
int class_name_compare(void* record, void* key);
