#pragma once
// The accounting records the scheduling limits are tested against: one GroupRec per group
// (the group path), one AuxClassRec per user and per group within a class, holding the
// owner's limits in the class and its two class queues. Records live from first use to the
// end of the daemon; limits are taken once, at creation.
#include "cm/model/OwnerRec.h"
#include "lib/model/ResourceAmount.h"
#include "lib/object/BTreeManager.h"

class ClassRec;
class UserRec;
class cmStep;

class AuxClassRec {
 public:
  AuxClassRec(ClassRec* c, int (*compare)(void*, void*));
  AuxClassRec(const AuxClassRec&) = delete;
  AuxClassRec& operator=(const AuxClassRec&) = delete;

  // A user's record: the limits of the class stanza's user substanza (or its "default"
  // one); 0 when neither the class stanza nor a user substanza exists, logged, and the
  // record keeps "no limit".
  int initialize(UserRec* u);
  // 1 when the owner may have one more queued and idle step in the class; 0 (and at_max
  // set) when a limit is reached.
  int test_maxqueued();
  int queuedCount() const { return static_cast<int>(queued_queue.count()); }

  unsigned char at_max = 0;
  int max_queued = -1;
  int max_idle = -1;
  int maxjobs = -1;
  int max_total_tasks = -1;
  ResourceAmount<int> steps_running{1};
  ResourceAmount<int> cur_total_tasks{1};
  int idle_count = 0;
  ClassRec* class_rec;
  UserRec* user_rec = nullptr;
  BTreeManager<cmStep, cmStep> queued_queue;
  BTreeManager<cmStep, cmStep> not_queued_queue;
};

class GroupRec : public OwnerRec {
 public:
  enum { AT_MAX = 0x1 };
  // Takes the limits from the group's stanza, else the "default" one; check valid().
  explicit GroupRec(const char* name);
  // The group's record within the class, made on first use.
  AuxClassRec* get_gclass(ClassRec* c);

  int group_flags = 0;
};
