#pragma once
// A machine's run policy as its execute-node daemon reports it: the START expression, the most
// tasks the machine runs (MAX_STARTERS) in all and for data-staging classes, the machine mode,
// and per job class (ZqRunclass) the configured initiators, the starters in use and the class's
// state bits. It travels as a child record of the machine; the run classes go as four arrays
// of equal length (names, maxima, starters in use, flags), one entry per class.
#include <vector>

#include "lib/object/Context.h"
#include "lib/util/SimpleVector.h"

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

class ZqRunpolicy : public Context {
 public:
  ZQ_Type sub_type() const override { return KIND_ZqRunpolicy; }
  const char* type_name() const override { return "ZqRunpolicy"; }
  using Element::type_name;
  // Decoding checks the run-class arrays once the record is whole: arrays of different
  // lengths, a count below 0 or an empty class name refuse the record.
  int route(ZqStream& stream) override;
  int encode(ZqStream& stream) override;
  using Context::fetch;
  Element* fetch(ZQ_Specification spec) override;
  Element* fetch(const char* name) override { return Context::fetch(name); }
  int do_insert(ZQ_Specification spec, Element* value) override;

  int get_max_tasks_per_machine() const { return max_tasks_per_machine; }
  int get_dstg_max_tasks_per_machine() const { return dstg_max_tasks_per_machine; }

  string start_expr;    // the START expression's text; empty: none
  string machine_mode;  // the policy's mode name: "exclusive" or another
  int max_tasks_per_machine = 0;
  int dstg_max_tasks_per_machine = 0;
  std::vector<ZqRunclass> runclasses;

 private:
  Element* column(int ZqRunclass::*field) const;
  // The columns as decoded, put together into runclasses by route.
  SimpleVector<string> names_;
  SimpleVector<int> maxima_, inuse_, flags_;
};
