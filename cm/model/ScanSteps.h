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
  // Widens a selection to whole sets of co-scheduled steps: a co-scheduled step brings every
  // co-scheduled step of its job when check_step takes each of them, and none of them when it
  // refuses one. Other steps stay; the order is the selection's, each set where its first
  // step stood. The list keeps one reference per entry.
  void check_for_coschedule_steps(Vector<cmStep*>* list);
  // The same for the steps of a recurring job: a recurring step brings every step of its job
  // when check_step takes each of them (each marked recurring), none when it refuses one.
  void check_for_recurring_steps(Vector<cmStep*>* list);
};
