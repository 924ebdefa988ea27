#pragma once
// A machine's run policy as its execute-node daemon reports it: the START expression, the most
// tasks the machine runs (MAX_STARTERS) in all and for data-staging classes, and per job class
// the configured initiators, the starters in use and the class's state bits. The negotiator
// rebuilds a machine's run classes and initiator limits from it (cmMachine::set_initiators)
// and checks that every starter in use is one it knows of (cmMachine::check_initiators).
#include <vector>

#include "lib/util/String.h"

class ZqRunclass {
 public:
  // State bits: a class with one of OFF_BITS takes no new starters (its maximum counts as 0);
  // with one of DRAIN_BITS the starters in use beyond its maximum are draining.
  enum { OFF_BITS = 0x2 | 0x4, DRAIN_BITS = 0x2 | 0x4 | 0x8 };

  ZqRunclass() = default;
  ZqRunclass(const char* n, int max, int inuse, int f = 0)
      : name(n), max_count(max), starters_inuse(inuse), flags(f) {}

  string name;
  int max_count = 0;
  int starters_inuse = 0;
  int flags = 0;
};

class ZqRunpolicy {
 public:
  int get_max_tasks_per_machine() const { return max_tasks_per_machine; }
  int get_dstg_max_tasks_per_machine() const { return dstg_max_tasks_per_machine; }

  string start_expr;  // the START expression's text; empty: none
  string machine_mode;  // [machine groups] the policy's mode name: "exclusive" or another
  int max_tasks_per_machine = 0;
  int dstg_max_tasks_per_machine = 0;
  std::vector<ZqRunclass> runclasses;
};
