#pragma once
// What user and group records share: the owner's name, its limits from its stanza (or the
// "default" one of its kind), its counts, and its records within each class.
#include <cstdint>

#include "lib/model/ResourceAmount.h"
#include "lib/object/BTreeManager.h"

class AuxClassRec;

class OwnerRec {
 public:
  // kind: ZQ_STANZA_USER or ZQ_STANZA_GROUP. Check valid(): false when neither stanza exists.
  OwnerRec(const char* name, int kind);
  ~OwnerRec();
  OwnerRec(const OwnerRec&) = delete;
  OwnerRec& operator=(const OwnerRec&) = delete;

  bool valid() const { return valid_; }
  const char* getName() const { return name; }
  // What the max-queued tests count as idle.
  int idleCount() const {
    return queued_count - user_preempted_steps_queued - sys_preempted_steps_queued - running_count;
  }

  char* name;
  ResourceAmount<int> steps_running{1};
  ResourceAmount<int> cur_total_tasks{1};
  int running_count = 0;
  int maxjobs = -1;
  int queued_count = 0;
  int max_queued = -1;
  int max_idle = -1;
  int total_count = 0;
  int max_total_tasks = -1;
  int max_reservations = -1;
  int max_reservation_duration = -1;
  int reservation_count = 0;
  int fair_shares = 0;
  int sys_preempted_steps_queued = 0;
  int user_preempted_steps_queued = 0;
  int64_t max_reservation_expiration = -1;
  BTreeManager<AuxClassRec, char> class_records;

 private:
  bool valid_ = false;
};
