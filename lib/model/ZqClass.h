#pragma once
// One job class as the central manager describes it to the class tools (the records of the
// class query's answer): its priority, user, group and administrator lists, limits, resource
// requirements and bounds, per-user limits and texts, taken from the negotiator's class
// stanza (else the "default" one). Limits are hard and soft pairs, -1 unlimited.
#include <cstdint>

#include "lib/object/Context.h"

class ZqStanza;

class ZqClass : public Context {
 public:
  // The limits, in the order of `limits` (a hard and a soft value each).
  enum Limit {
    LIM_CKPT_TIME, LIM_WALL_CLOCK, LIM_DEF_WALL_CLOCK, LIM_JOB_CPU, LIM_CPU, LIM_DATA,
    LIM_CORE, LIM_FILE, LIM_STACK, LIM_RSS, LIM_AS, LIM_NPROC, LIM_MEMLOCK, LIM_LOCKS,
    LIM_NOFILE, LIMIT_COUNT
  };
  // The resource lists: requirements per task and per node, bounds per task and per node.
  enum ResourceList { RESOURCES, NODE_RESOURCES, MAX_RESOURCES, MAX_NODE_RESOURCES, LISTS };
  // Per-user limits, four a user in `user_limits`.
  enum UserLimit { MAXIDLE, MAXQUEUED, MAXJOBS, MAX_TOTAL_TASKS, USER_LIMITS };

  ZqClass();
  ZQ_Type sub_type() const override { return KIND_ZqClass; }
  const char* type_name() const override { return "ZqClass"; }
  using Element::type_name;
  int encode(ZqStream& stream) override;
  using Context::fetch;
  Element* fetch(ZQ_Specification spec) override;
  int do_insert(ZQ_Specification spec, Element* value) override;
  const ContextFieldName* fieldNames() const override;

  // Fills the record from a class stanza (null: only the name, every value its default).
  // Values that do not read are left at their defaults and named in *bad (blank-separated
  // keys) when given.
  void init(const char* class_name, const ZqStanza* stanza, string* bad = nullptr);

  int64_t hard(Limit l) const { return limits[2 * l]; }
  int64_t soft(Limit l) const { return limits[2 * l + 1]; }
  // -1 for a user whose limits the record does not carry.
  int user_limit(int user, UserLimit l) const {
    const int i = USER_LIMITS * user + l;
    return i < user_limits.size() ? user_limits[i] : -1;
  }

  string name, comment, ckpt_dir, preempt_class, start_class;
  int priority = 0, maxjobs = -1, nice = 0, max_total_tasks = -1, max_protocol_instances = -1,
      max_node = -1, allow_scale_across = 0, stripe_min_networks = 0;
  Vector<string> exclude_users{0, 5}, include_users{0, 5}, exclude_groups{0, 5},
      include_groups{0, 5}, admin{0, 5}, exclude_gx{0, 5}, include_gx{0, 5};
  Vector<int64_t> limits{0, 8};
  Vector<string> resource_names[LISTS];
  Vector<int64_t> resource_values[LISTS];
  Vector<string> user_names{0, 5};
  Vector<int> user_limits{0, 8};

  // Filled by the class query from the answer's lists (not a field of the record): the
  // class's free and maximum job slots and the bits saying what holds them down.
  enum { FREE_BY_STARTERS = 1, MAX_BY_STARTERS = 2, FREE_BY_MAXJOBS = 4 };
  int free_slots = 0, maximum_slots = 0, constraints = 0;
};
