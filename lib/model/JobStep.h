#pragma once
// The step class of a job's step list: a Step that knows the steps that depend on it.
#include "lib/model/Step.h"
#include "lib/util/UiList.h"

class JobStep : public Step {
 public:
  ~JobStep() override { successors.destroy(); }
  void addSucc(Step* step) { successors.insert_last(step); }
  void removeSucc(Step* step) {
    UiLink<Step>* cursor = nullptr;
    successors.delete_elem(step, cursor);
  }
  UiList<Step> successors;  // not counted
};
