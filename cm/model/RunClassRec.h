#pragma once
// One class on one execute machine: its initiators there and the class's steps counted on
// the machine. The machine keeps them by class name (runclass_name_compare).
#include <cstdint>

#include "lib/model/ResourceAmount.h"

class ClassRec;

class RunClassRec {
 public:
  explicit RunClassRec(ClassRec* c) : class_rec(c) {}

  ClassRec* class_rec;
  int max_count = 0;  // the class's initiators on the machine
  int init_used = 0;
  int init_preempted = 0;
  ResourceAmount<int> steps{1};
  int run_count = 0;
  int64_t run_stamp = 0;
  int64_t idle_stamp = 0;
};
