#pragma once
// Consumable resources: a machine's or the cluster's resource (ZqResource: its configured
// amount and what the running steps use of it) and a step's request for one (ZqResourceReq;
// the requests of a task are a list of them, those of a node a ResourceReqList).
#include <cstdint>

#include "lib/model/ResourceAmount.h"
#include "lib/object/ContextList.h"
#include "lib/util/SimpleVector.h"

class Step;

// A request for an amount of a named resource. Besides what travels it keeps, per virtual
// space, whether the request is still to be met there (its state) and a saved copy of it.
class ZqResourceReq : public Context {
 public:
  // The state of a request in one virtual space.
  enum _req_state { REQ_NOT_COUNTED = 0, REQ_UNMET = 1, REQ_MET = 2 };

  ZqResourceReq() : ZqResourceReq("", 0) {}
  ZqResourceReq(const char* name, uint64_t amount, int state = REQ_UNMET);

  ZQ_Type sub_type() const override { return KIND_ZqResourceReq; }
  const char* type_name() const override { return "ZqResourceReq"; }
  using Element::type_name;
  int encode(ZqStream& stream) override;
  // Name, amount and space index, in that order.
  int routeFastPath(ZqStream& stream) override;
  using Context::fetch;
  Element* fetch(ZQ_Specification spec) override;
  int do_insert(ZQ_Specification spec, Element* value) override;
  const ContextFieldName* fieldNames() const override;

  Element* key() { return Element::allocate_string(name); }
  int matches(Element* key);
  int enableRoute() { return 1; }
  static ZqResourceReq* allocate(Element& key);

  // The virtual-space index the request is evaluated at.
  void set_mpl_id(int id) { mpl_id = id; }
  int get_mpl_id() const { return mpl_id; }
  int state() const { return req_state[mpl_id]; }
  void set_state(int s) { req_state[mpl_id] = s; }
  // Every space's state to s, then the current one copied into the saved states.
  void reset_state(int s);

  string name;
  uint64_t amount = 0;
  int mpl_id = 0;
  Vector<int> req_state;
  Vector<int> saved_state;
};

// A node's requests, one per resource name; owns them.
class ResourceReqList : public ContextList<ZqResourceReq> {
 public:
  ResourceReqList() { ownsElements = 1; }
  // Sets the amount of name's request, adding one when there is none; the request.
  ZqResourceReq* add(const char* name, uint64_t amount);
  // The request for name (letter case ignored), or null.
  ZqResourceReq* getResourceReq(const char* name);
};

// A consumable resource of a machine (or of the cluster, a floating resource): its configured
// amount and the amount each step uses. The used amount is kept over the virtual spaces
// (connotation 1).
class ZqResource : public Context {
 public:
  // Kinds: processors and memory are counted per task by the scheduler's own rules, the
  // others as configured.
  enum Kind { RESOURCE_OTHER = 0, RESOURCE_CPUS = 1, RESOURCE_MEMORY = 2 };
  // Flags of display().
  enum { DISPLAY_EXHAUSTED = 0x1, DISPLAY_UNUSED = 0x2 };
  // Bits of flags: the resource is given back when a step using it is preempted.
  enum { RELEASED_ON_PREEMPT = 0x2 };
  // Resource types the cluster's resolution works on: all, or those given back on
  // preemption.
  enum { TYPE_ALL = 0, TYPE_PREEMPTABLE = 2 };
  int isType(int type) const { return type != TYPE_PREEMPTABLE || (flags & RELEASED_ON_PREEMPT); }

  ZqResource() : ZqResource("", 0) {}
  ZqResource(const char* name, uint64_t initial);

  ZQ_Type sub_type() const override { return KIND_ZqResource; }
  const char* type_name() const override { return "ZqResource"; }
  using Element::type_name;
  int encode(ZqStream& stream) override;
  // The encoded fields in their order, without numbers.
  int routeFastPath(ZqStream& stream) override;
  using Context::fetch;
  Element* fetch(ZQ_Specification spec) override;
  int do_insert(ZQ_Specification spec, Element* value) override;
  const ContextFieldName* fieldNames() const override;

  Element* key() { return Element::allocate_string(name); }
  int matches(Element* key);
  int enableRoute() { return 1; }
  static ZqResource* allocate(Element& key);

  // Charges amount to the step (added to what it uses already). 0 when the resource does
  // not have that much left, nothing changed.
  int consume(uint64_t amount, const char* step);
  // Gives back everything the step uses.
  void deleteUsage(const char* step);
  uint64_t amountUsedByStep(const char* step) const;
  uint64_t amountUsedByStep(Step* step) const;
  // What each task of the step asks of this resource (its first request by this name), 0
  // when none of its tasks asks for it.
  uint64_t amountUsedByTask(Step* step) const;
  uint64_t used() const { return used_total; }
  uint64_t available() const { return used_total >= initial ? 0 : initial - used_total; }
  // Appends " name(available,initial)" to text; answers the DISPLAY_ bits that apply.
  int display(string& text) const;

  string name;
  int kind = RESOURCE_OTHER;
  uint64_t initial = 0;
  int flags = 0;
  ResourceAmountUnsigned<unsigned long, long> amount{1};
  Vector<string> usage_steps;
  Vector<int64_t> usage_amounts;

 private:
  uint64_t used_total = 0;
};
