/*
 * Loads the cluster-wide settings, passes them over a stream and keeps account of consumable
 * resources. For a node's requests, initializeResourceReqState marks them unmet, resolveResources
 * sets amounts aside for those that fit, and undoResolveResources gives those amounts back.
 * useResources then books real consumption under the step's id, and releaseResources removes it. A
 * request's state and the amount held in its resource must change together, or undo would return
 * too much or too little. A null machine selects the cluster's own floating resources; otherwise
 * most of these methods look at the machine's list.
 */
#include "lib/model/ZqCluster.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "lib/model/Step.h"
#include "lib/model/ZqMCluster.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/config/ZqStanza.h"
#include "zqapi/log/Debug.h"

// Sends the simple fields through route_variable and stops at the first failure. The resource list
// follows last and is routed by hand.
int ZqCluster::encode(ZqStream& stream) {
  static const ZQ_Specification fields[] = {
      SPEC_ClusterName,           SPEC_ClusterScaleAcross,     SPEC_ClusterMachPrio,
      SPEC_ClusterSysPrio,        SPEC_ClusterSchedulerType,   SPEC_ClusterPreemptionSupport,
      SPEC_ClusterNegotiatorInterval, SPEC_ClusterCentralManagers,
      SPEC_ClusterActiveCentralManager, SPEC_ClusterMachineList, SPEC_ClusterSubmitOnly,
      SPEC_ClusterGrallixEnabled, SPEC_ClusterGrallixActive, SPEC_ClusterScheduleByResources};
  for (ZQ_Specification f : fields)
    if (!route_variable(stream, f)) return 0;
  // The specification number goes ahead of the list because decode is called with it and picks its
  // special path by it.
  int number = SPEC_ClusterResources;
  return stream.route(number) && resources.route(stream) ? 1 : 0;
}

// Reads the resource list straight into the existing member; every other field takes the base
// class path.
int ZqCluster::decode(ZQ_Specification spec, ZqStream& stream) {
  if (spec != SPEC_ClusterResources) return Context::decode(spec, stream);
  Element* list = &resources;
  // route_decode can change the pointer it is given. The comparison accepts the result only if the
  // data went into the member and not into some other element.
  return Element::route_decode(stream, list) && list == &resources ? 1 : 0;
}

namespace {

// Shared by fetch and do_insert, so a new string list needs its case only here. Null means that
// the specification is not one of these lists.
Vector<string>* list_of(ZqCluster& c, ZQ_Specification spec) {
  switch (spec) {
    case SPEC_ClusterCentralManagers: return &c.central_managers;
    case SPEC_ClusterMachineList: return &c.machine_list;
    case SPEC_ClusterSubmitOnly: return &c.submit_only;
    case SPEC_ClusterScheduleByResources: return &c.schedule_by_resources;
    default: return nullptr;
  }
}

}  // namespace

Element* ZqCluster::fetch(ZQ_Specification spec) {
  if (Vector<string>* list = list_of(*this, spec)) return Element::allocate_array(KIND_String, *list);
  switch (spec) {
    case SPEC_ClusterNegotiatorInterval: return Element::allocate_int(negotiator_interval);
    case SPEC_ClusterActiveCentralManager: return Element::allocate_string(active_cm);
    case SPEC_ClusterGrallixEnabled: return Element::allocate_int(grallix_enabled);
    case SPEC_ClusterGrallixActive: return Element::allocate_int(grallix_active);
    case SPEC_ClusterName: return Element::allocate_string(cluster_name);
    case SPEC_ClusterScaleAcross: return Element::allocate_int(scale_across);
    case SPEC_ClusterMachPrio: return Element::allocate_string(machprio);
    case SPEC_ClusterSysPrio: return Element::allocate_string(sysprio);
    case SPEC_ClusterSchedulerType: return Element::allocate_int(scheduler_type);
    case SPEC_ClusterPreemptionSupport: return Element::allocate_int(preemption_support);
    default: return Context::fetch(spec);
  }
}

// A missing value leaves a text unchanged and still returns 1, while numbers and lists return 0
// for it.
int ZqCluster::do_insert(ZQ_Specification spec, Element* value) {
  if (Vector<string>* list = list_of(*this, spec)) return value && value->to_vector(*list);
  switch (spec) {
    case SPEC_ClusterNegotiatorInterval: return value && value->to_int(negotiator_interval);
    case SPEC_ClusterActiveCentralManager:
      if (value) value->to_string(active_cm);
      return 1;
    case SPEC_ClusterGrallixEnabled: return value && value->to_int(grallix_enabled);
    case SPEC_ClusterGrallixActive: return value && value->to_int(grallix_active);
    case SPEC_ClusterName:
      if (value) value->to_string(cluster_name);
      return 1;
    case SPEC_ClusterScaleAcross: return value && value->to_int(scale_across);
    case SPEC_ClusterMachPrio:
      if (value) value->to_string(machprio);
      return 1;
    case SPEC_ClusterSysPrio:
      if (value) value->to_string(sysprio);
      return 1;
    case SPEC_ClusterSchedulerType: return value && value->to_int(scheduler_type);
    case SPEC_ClusterPreemptionSupport: return value && value->to_int(preemption_support);
    default: return Context::do_insert(spec, value);
  }
}

const ContextFieldName* ZqCluster::fieldNames() const {
  // SPEC_ClusterResources has no row here, so the resource list has no name in this table. The
  // null name ends it.
  static const ContextFieldName names[] = {{"ClusterName", SPEC_ClusterName},
                                           {"ScaleAcross", SPEC_ClusterScaleAcross},
                                           {"MachPrio", SPEC_ClusterMachPrio},
                                           {"SysPrio", SPEC_ClusterSysPrio},
                                           {"SchedulerType", SPEC_ClusterSchedulerType},
                                           {"PreemptionSupport", SPEC_ClusterPreemptionSupport},
                                           {"NegotiatorInterval", SPEC_ClusterNegotiatorInterval},
                                           {"CentralManagers", SPEC_ClusterCentralManagers},
                                           {"ActiveCentralManager", SPEC_ClusterActiveCentralManager},
                                           {"MachineList", SPEC_ClusterMachineList},
                                           {"SubmitOnly", SPEC_ClusterSubmitOnly},
                                           {"GrallixEnabled", SPEC_ClusterGrallixEnabled},
                                           {"GrallixActive", SPEC_ClusterGrallixActive},
                                           {"ScheduleByResources", SPEC_ClusterScheduleByResources},
                                           {nullptr, SPEC_None}};
  return names;
}

// Uses the given settings, or those of ZqConfig::this_cluster if none are given, and returns 0
// only when both are null. It can run again on a live object: the lists are cleared before they
// are filled, and the floating resources are updated in place.
int ZqCluster::init(const ZqSettings* s) {
  if (s == nullptr) s = ZqConfig::this_cluster;
  if (s == nullptr) return 0;
  cluster_name = s->get_text("CLUSTER_NAME");
  string type = s->get_text("SCHEDULER_TYPE", "ZQ_DEFAULT");
  type.strip();
  // Compared without regard to case and after stripping blanks. Text that matches none of the
  // three, a misspelt one included, selects the default scheduler without a message.
  scheduler_type = stricmp(type.data(), "BACKFILL") == 0 ? SCHED_BACKFILL
                   : stricmp(type.data(), "API") == 0    ? SCHED_API
                   : stricmp(type.data(), "GANG") == 0   ? SCHED_GANG
                                                         : SCHED_DEFAULT;
  string preempt = s->get_text("PREEMPTION_SUPPORT", "none");
  preempt.strip();
  // Any text other than the three named ones turns preemption off.
  preemption_support = stricmp(preempt.data(), "full") == 0                   ? PREEMPT_FULL
                       : stricmp(preempt.data(), "no_adapter") == 0           ? PREEMPT_NO_ADAPTER
                       : stricmp(preempt.data(), "keep_adapter_windows") == 0 ? PREEMPT_KEEP_WINDOWS
                                                                              : PREEMPT_NONE;
  scale_across = s->get_bool("SCALE_ACROSS_SCHEDULING", 0);
  scale_across_response_timeout = s->get_int("SCALE_ACROSS_RESPONSE_TIMEOUT", 300, 1, 86400);
  string dstg = s->get_text("DSTG_TIME", "AT_SUBMIT");
  dstg.strip();
  dstg_time = stricmp(dstg.data(), "JIT") == 0 ? DSTG_JIT : DSTG_AT_SUBMIT;
  dstg_min_scheduling_interval = s->get_int("DSTG_MIN_SCHEDULING_INTERVAL", 900);
  // A negative interval is raised to 0 rather than replaced by the default of 900.
  if (dstg_min_scheduling_interval < 0) dstg_min_scheduling_interval = 0;
  machprio = s->get_text("MACHPRIO", "0 - (LoadAvg)");
  sysprio = s->get_text("SYSPRIO", "0");
  vm_image_algorithm = s->get_text("VM_IMAGE_ALGORITHM", "free_paging_space");
  vm_image_algorithm.strip();
  SimpleVector<string> words;
  s->get_list("SCHEDULE_BY_RESOURCES", words);
  schedule_by_resources.clear();
  for (int i = 0; i < words.size(); ++i) schedule_by_resources.insert(words[i]);
  negotiator_interval = s->get_int("NEGOTIATOR_INTERVAL", 60);
  s->get_list("CENTRAL_MANAGER_LIST", words);
  // words is reused for one list after another, so its content has to be copied out before the
  // next get_list call.
  central_managers.clear();
  for (int i = 0; i < words.size(); ++i) central_managers.insert(words[i]);
  // submit_only becomes a subset of machine_list. A machine for which no stanza is found still
  // enters machine_list but cannot be submit-only.
  ZqConfig::machine_list(words);
  machine_list.clear();
  submit_only.clear();
  for (int i = 0; i < words.size(); ++i) {
    machine_list.insert(words[i]);
    if (ZqStanza* st = ZqConfig::find_stanza(words[i].data(), ZQ_STANZA_MACHINE)) {
      if (st->get_bool("submit_only", 0)) submit_only.insert(words[i]);
      // Gives back the reference that came with the stanza; st must not be used after this.
      st->rel_ref("int ZqCluster::init(const ZqSettings*)");
    }
  }
  grallix_enabled = s->get_bool("GRALLIX_ENABLED", 0);
  grallix_bridge_library = s->get_text("GRALLIX_BRIDGE_LIBRARY", "libzqgxbridge.so");
  grallix_bridge_config = s->get_text("GRALLIX_BRIDGE_CONFIG", "");
  grallix_partition_reuse = s->get_bool("GRALLIX_PARTITION_REUSE", 0);
  grallix_min_partition_size = s->get_int("GRALLIX_MIN_PARTITION_SIZE", 0, 0, 1 << 20);
  s->get_list("FLOATING_RESOURCES", words);
  string rejected;
  // Refused words are logged, but the well-formed ones take effect and init still returns 1.
  if (!setFloatingResources(words, &rejected))
    dprintfx(D_ALWAYS, "FLOATING_RESOURCES: ignoring %s: not of the form name(amount)\n", rejected.data());
  return 1;
}

namespace {

// "name(amount)" into its parts; false for any other text.
bool parseResourceWord(const char* word, string& name, uint64_t& amount) {
  const char* open = strchr(word, '(');
  // Refuses a word with no bracket or with nothing in front of it.
  if (open == nullptr || open == word) return false;
  const size_t len = strlen(word);
  if (len < 3 || word[len - 1] != ')') return false;
  const char* digits = open + 1;
  // Catches empty brackets: in "x()" digits is at position 2, which is also that of the closing
  // bracket.
  if (digits >= word + len - 1) return false;
  uint64_t v = 0;
  for (const char* p = digits; p < word + len - 1; ++p) {
    // Signs, blanks and units are refused, so neither "x(+5)" nor "x(5mb)" passes.
    if (*p < '0' || *p > '9') return false;
    const uint64_t d = static_cast<uint64_t>(*p - '0');
    // Tests for overflow before multiplying. With v at 1844674407370955161 a further 5 just
    // reaches UINT64_MAX and is accepted, while a 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  // The outputs are written only here, so a refused word changes neither of them.
  name = string(word, static_cast<size_t>(open - word));
  amount = v;
  return true;
}

}  // namespace

// Makes the resource list match the words. Known names keep their record and with it their usage,
// new names are added, and records not named by an accepted word are removed. Returns 0 if any
// word was refused, although the others are still applied; rejected may be null.
int ZqCluster::setFloatingResources(const SimpleVector<string>& words, string* rejected) {
  int all = 1;
  std::vector<ZqResource*> keep;
  for (int i = 0; i < words.size(); ++i) {
    string name;
    uint64_t amount = 0;
    if (!parseResourceWord(words[i].data(), name, amount)) {
      all = 0;
      if (rejected) {
        if (rejected->length()) *rejected += " ";
        *rejected += words[i];
      }
      continue;
    }
    // The lookup ignores case and also sees records added earlier in this loop, so "lic(3) LIC(5)"
    // leaves one record with the amount 5.
    ZqResource* r = getResource(name.data());
    if (r == nullptr) {
      r = new ZqResource(name.data(), amount);
      ContextList<ZqResource>::cursor_t cursor = nullptr;
      resources.insert_last(r, cursor);
    } else {
      // Only the total changes. If it falls below what is in use, leftOf reports 0 until enough is
      // released.
      r->initial = amount;
    }
    // Records are remembered by address, which the second pass compares.
    keep.push_back(r);
  }
  ContextList<ZqResource>::cursor_t cursor = nullptr;
  // The loop header does not advance, because the next element has to be fetched differently after
  // a deletion.
  for (ZqResource* r = resources.list.next(cursor); r;) {
    if (std::find(keep.begin(), keep.end(), r) != keep.end()) {
      r = resources.list.next(cursor);
      continue;
    }
    // The list's reference was the last one: unlinking frees the record.
    resources.delete_elem(r, cursor);
    // r may no longer be read here, so the walk goes on from the cursor that delete_elem was
    // given.
    r = resources.list.next(cursor);
  }
  return all;
}

// The result carries the reference taken by ZqMCluster::find, and the caller has to release it.
// Null means an empty cluster name or a cluster not in the table.
ZqMCluster* ZqCluster::getMCluster() const {
  if (cluster_name.length() == 0) return nullptr;
  return ZqMCluster::find(cluster_name.data());
}

// As with getMCluster, a result that is not null has to be released by the caller.
ZqMCluster* ZqCluster::getMainCluster() { return ZqMCluster::findMain(); }

int ZqCluster::isScaleAcrossMain() const {
  if (scale_across == 0) return 0;
  ZqMCluster* m = getMCluster();
  if (m == nullptr) return 0;
  const int main = (m->flags & ZqMCluster::MAIN_CLUSTER) != 0;
  // The flag was copied out first, since the record may go away with this reference.
  m->rel_ref("Boolean ZqCluster::isScaleAcrossMain()");
  return main;
}

int ZqCluster::isScaleAcrossLocal() const {
  if (scale_across == 0) return 0;
  ZqMCluster* m = getMCluster();
  if (m == nullptr) return 0;
  // Compares both bits at once: the answer is 1 only when the local bit is set and the main bit is
  // not. A cluster with both bits counts as main, so the two questions are never both answered
  // with yes for the same flags.
  const int local = (m->flags & (ZqMCluster::MAIN_CLUSTER | ZqMCluster::LOCAL_CLUSTER)) ==
                    ZqMCluster::LOCAL_CLUSTER;
  m->rel_ref("Boolean ZqCluster::isScaleAcrossLocal()");
  return local;
}

namespace {

// Calls fn(task, request) for every request of the node's tasks.
template <class Fn>
void eachRequest(Node* node, Fn fn) {
  // With no node fn is never called, so the callers return their starting values, such as INT_MAX
  // from resolveHowManyResources and 0 from resolveResources.
  if (node == nullptr) return;
  ContextList<Task>::cursor_t cursor = nullptr;
  for (Task* task = node->tasks.list.next(cursor); task; task = node->tasks.list.next(cursor)) {
    // A fresh cursor for each task starts its request list from the beginning.
    ContextList<ZqResourceReq>::cursor_t at = nullptr;
    for (ZqResourceReq* req = task->resourceReqs.list.next(at); req;
         req = task->resourceReqs.list.next(at))
      fn(*task, *req);
  }
}

// Returns the first record whose name matches without regard to case, as a borrowed pointer with
// no reference added.
ZqResource* findIn(ContextList<ZqResource>& list, const char* name) {
  ContextList<ZqResource>::cursor_t cursor = nullptr;
  for (ZqResource* r = list.list.next(cursor); r; r = list.list.next(cursor))
    if (stricmp(r->name.data(), name) == 0) return r;
  return nullptr;
}

// What is left of the resource for this check, before what this resolution holds already.
uint64_t leftOf(ZqResource& r, int when) {
  // 0 measures against real usage; any other value measures against the virtual amount.
  const uint64_t used = when == 0 ? r.used() : r.amount.getVirtual();
  // The subtraction is unsigned, so usage at or above the total must give 0 instead of wrapping to
  // a huge number. With a total of 4 and 6 in use the result is 0.
  return used >= r.initial ? 0 : r.initial - used;
}

// Amount one node instance asks of the request: per task, times the task's instances.
uint64_t perInstance(const Task& task, const ZqResourceReq& req) {
  // A count of zero or less asks for nothing; converted directly, a negative one would become a
  // huge unsigned number.
  const uint64_t n = task.instanceCount > 0 ? uint64_t(task.instanceCount) : 0;
  // An amount of 3 with 4 instances gives 12. A product too large for 64 bits becomes UINT64_MAX,
  // so an enormous request is not mistaken for a small one.
  return n != 0 && req.amount > UINT64_MAX / n ? UINT64_MAX : req.amount * n;
}

}  // namespace

ContextList<ZqResource>& ZqCluster::resourcesOf(ZqMachine* machine) {
  return machine ? machine->resources : resources;
}

// The pointer is borrowed from the list and must not be kept across setFloatingResources, which
// can free the record.
ZqResource* ZqCluster::getResource(const char* name) { return findIn(resources, name); }

// Prepares requests for resolveResources, which skips those still marked met. The type is looked
// up in the cluster's own list; a name not found there, such as that of a machine resource, is
// reset whatever the type.
void ZqCluster::initializeResourceReqState(Node* node, int type) {
  eachRequest(node, [&](Task&, ZqResourceReq& req) {
    ZqResource* r = findIn(resources, req.name.data());
    if (r && !r->isType(type)) return;
    req.set_state(ZqResourceReq::REQ_UNMET);
  });
}

// Returns the smallest number of node instances that any single request allows, without reserving
// anything. If one request finds 10 left and needs 3, and another finds 4 left and needs 2, the
// quotients are 3 and 2 and the result is 2. INT_MAX means that no request sets a limit.
int ZqCluster::resolveHowManyResources(Node* node, int when, ZqMachine* machine, int, int type) {
  ContextList<ZqResource>& set = resourcesOf(machine);
  int most = INT_MAX;
  eachRequest(node, [&](Task& task, ZqResourceReq& req) {
    ZqResource* r = findIn(set, req.name.data());
    if (r == nullptr || !r->isType(type)) return;
    const uint64_t need = perInstance(task, req);
    // A request for nothing sets no limit, and dividing by it would fail.
    if (need == 0) return;
    const uint64_t fits = leftOf(*r, when) / need;
    // Compared in 64 bits before the conversion, so the value stored always fits an int.
    if (fits < uint64_t(most)) most = int(fits);
  });
  return most;
}

// Returns 0 when nothing is lacking, otherwise the negative number of requests that did not fit.
// The walk goes on after a miss, so requests that fit stay reserved even when the result is
// negative, until undoResolveResources returns them.
int ZqCluster::resolveResources(Node* node, int when, ZqMachine* machine, int, int type) {
  ContextList<ZqResource>& set = resourcesOf(machine);
  int unmet = 0;
  eachRequest(node, [&](Task& task, ZqResourceReq& req) {
    ZqResource* r = findIn(set, req.name.data());
    // Skipping met requests keeps a second call from reserving them twice. A resource missing from
    // the chosen list is not counted as unmet.
    if (r == nullptr || !r->isType(type) || req.state() == ZqResourceReq::REQ_MET) return;
    const uint64_t need = perInstance(task, req);
    const uint64_t held = r->amount.getAmountRequirement();
    const uint64_t left = leftOf(*r, when);
    // The first test protects the unsigned subtraction in the second. With 10 left and 4 held, a
    // need of 6 fits and a need of 7 does not.
    if (held > left || need > left - held) {
      ++unmet;
      return;
    }
    // Raised at once, so that later requests for the same resource in this walk find less
    // available.
    r->amount.increaseRequirement(need);
    req.set_state(ZqResourceReq::REQ_MET);
  });
  return -unmet;
}

// Reverses resolveResources. It needs the same machine and type, because they decide which list is
// searched and which requests are touched.
void ZqCluster::undoResolveResources(Node* node, ZqMachine* machine, int type) {
  ContextList<ZqResource>& set = resourcesOf(machine);
  eachRequest(node, [&](Task& task, ZqResourceReq& req) {
    ZqResource* r = findIn(set, req.name.data());
    if (r == nullptr || !r->isType(type) || req.state() != ZqResourceReq::REQ_MET) return;
    const uint64_t need = perInstance(task, req);
    const uint64_t held = r->amount.getAmountRequirement();
    // Limited to what is held, so the unsigned amount cannot drop below zero if the task's
    // instance count has grown since the reservation.
    r->amount.decreaseRequirement(need < held ? need : held);
    req.set_state(ZqResourceReq::REQ_UNMET);
  });
}

// Books the requests of count instances of the node. Returns 0 for unusable arguments or when some
// request could not be consumed; the others stay booked, as nothing is rolled back here.
int ZqCluster::useResources(Node* node, int count, ZqMachine* machine, int type) {
  if (node == nullptr || node->step == nullptr || count <= 0) return 0;
  const char* step = node->step->id().data();
  int ok = 1;
  eachRequest(node, [&](Task& task, ZqResourceReq& req) {
    ZqResource* r = machine ? findIn(machine->resources, req.name.data()) : nullptr;
    // A resource that the machine lacks is taken from the cluster, unlike in resolveResources,
    // which searches one list only.
    if (r == nullptr) r = findIn(resources, req.name.data());
    if (r == nullptr || !r->isType(type)) return;
    const uint64_t need = perInstance(task, req);
    // The division detects a product beyond 64 bits before it is computed; count is known to be
    // positive from the check at the top.
    if (need > UINT64_MAX / uint64_t(count) || !r->consume(need * uint64_t(count), step)) ok = 0;
  });
  return ok;
}

// Covers the cluster's own resources only and returns how many of them the step was using, not the
// amounts.
int ZqCluster::releaseResources(Step* step, int type) {
  if (step == nullptr) return 0;
  int released = 0;
  ContextList<ZqResource>::cursor_t cursor = nullptr;
  for (ZqResource* r = resources.list.next(cursor); r; r = resources.list.next(cursor)) {
    if (!r->isType(type) || r->amountUsedByStep(step) == 0) continue;
    r->deleteUsage(step->id().data());
    ++released;
  }
  return released;
}

// Covers only the machine's list. Whatever useResources took from the cluster for this node is
// given back by the overload for a step.
int ZqCluster::releaseResources(Node* node, ZqMachine* machine, int type) {
  if (node == nullptr || node->step == nullptr || machine == nullptr) return 0;
  int released = 0;
  ContextList<ZqResource>::cursor_t cursor = nullptr;
  for (ZqResource* r = machine->resources.list.next(cursor); r;
       r = machine->resources.list.next(cursor)) {
    // Resources the step does not use are passed over, so they do not enter the count.
    if (!r->isType(type) || r->amountUsedByStep(node->step) == 0) continue;
    r->deleteUsage(node->step->id().data());
    ++released;
  }
  return released;
}

// Gives the configuration word for the type chosen in init; any value without a case reads as the
// default.
const char* ZqCluster::schedulerTypeName() const {
  switch (scheduler_type) {
    case SCHED_BACKFILL: return "BACKFILL";
    case SCHED_API: return "API";
    case SCHED_GANG: return "GANG";
    default: return "ZQ_DEFAULT";
  }
}
