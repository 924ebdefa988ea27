#pragma once
// The step selection of the user commands and the priority recalculation: a scanner says
// which steps it wants (check_step) and what it does to each (process_step); the negotiator's
// scans (cm::scan_steps) offer it steps and collect the accepted ones, each with a reference,
// in a list that process_step_list later works through.
#include "lib/util/SimpleVector.h"

class cmStep;

class ScanSteps {
 public:
  virtual ~ScanSteps() = default;
  // 1 when the scanner wants the step (every step by default).
  virtual int check_step(cmStep* step) {
    (void)step;
    return 1;
  }
  // Acts on a selected step; the caller holds "Update Queues" for writing.
  virtual void process_step(cmStep* step) { (void)step; }
  // The test the scans ask: check_step's answer.
  virtual bool check(cmStep* step) { return check_step(step) != 0; }
  // Appends step, with a reference, to list when scanner wants it. Null arguments are an
  // internal fault and end the daemon.
  static void update_step_list(cmStep* step, Vector<cmStep*>* list, ScanSteps* scanner);
  // The same as a scan callback of a step tree (list and scanner untyped).
  static void update_list(cmStep* step, void* list, void* scanner);
  // For every listed step: check_step again and, unless the step has been Terminated
  // meanwhile, process_step; then the list's reference is released and the list emptied.
  void process_step_list(Vector<cmStep*>* list);
};
