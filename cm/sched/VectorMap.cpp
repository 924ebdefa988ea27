// The machine vector map of a step: which machines could ever run it, independent of what
// runs on them now, how many of its tasks each could hold, and the static reasons that say
// why the others cannot.
#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <memory>

#include "cm/model/ClassRec.h"
#include "cm/model/GroupRec.h"
#include "cm/daemon/cm.h"
#include "cm/machine/MachineGroup.h"
#include "lib/model/RSetReq.h"
#include "cm/model/RunClassRec.h"
#include "cm/model/UserRec.h"
#include "cm/model/cmJob.h"
#include "cm/machine/cmMachine.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/sched/Machine_Allocation.h"
#include "cm/sched/Scheduler.h"
#include "lib/model/Job.h"
#include "lib/model/Node.h"
#include "lib/model/StepScheduleResult.h"
#include "lib/model/ZqCluster.h"
#include "zqapi/log/Debug.h"
#include "zqapi/util/TextUtil.h"

namespace {

// Builds a step's map by running each machine through a chain of checks whose result is one int: a
// positive number of tasks, a negative MAP_ code for the first reason that failed, or 0 for a
// machine that neither counts nor gets a reason. create_vector_map reaches each coscheduled step,
// and do_create_vector_map sizes the step's vectors, asks getMaxTasksPossibleOnCluster for the
// overall limit and then scans the machines under MachineSync. One machine's result is handed on
// to its machine group, and REQUIREMENTS are then checked for each receiving machine. The vectors,
// max_machine_tasks and node_qualified live on the step between builds, so a later build evaluates
// only machines changed since vector_map_time. The message text is rebuilt on each run, from
// stored codes where a machine is not evaluated again.
constexpr uint64_t D_SCHED_ENTRY = 0x20000000000ULL;
constexpr uint64_t D_SCHED_EXIT = 0x40000000000ULL;
constexpr uint64_t D_AR = 0x100000000ULL;

// Multiplies in 64 bits and caps at INT_MAX, so "no limit" stays "no limit" when scaled: INT_MAX
// times 4 gives INT_MAX, as does 70000 times 40000. A negative product becomes INT_MAX too, while
// a zero factor gives 0.
int taskProduct(int a, int b) {
  const long long p = static_cast<long long>(a) * b;
  return p > INT_MAX || p < 0 ? INT_MAX : static_cast<int>(p);
}

// The step's nodes in list order.
std::vector<Node*> nodesOf(cmStep* step) {
  std::vector<Node*> out;
  UiLink<Node>* link = nullptr;
  for (Node* n = step->getFirstNode(link); n; n = step->getNextNode(link)) out.push_back(n);
  return out;
}

// Sums the least instances of each node times its initiators: nodes with 2 instances of 4 and 1
// instance of 8 need 2*4 + 1*8 = 16 tasks. The sum is kept in 64 bits and capped, and no nodes
// give 0.
int minTasksOf(const std::vector<Node*>& nodes) {
  long long sum = 0;
  for (Node* n : nodes) sum += static_cast<long long>(n->minInstances) * n->initiatorCount(0);
  return sum > INT_MAX ? INT_MAX : static_cast<int>(sum);
}

const char* className(cmStep* step) { return step->stepVars().className.data(); }

// A step without a job counts as batch.
bool interactive(cmStep* step) { return step->job && step->job->interactive; }

// The line for the first machine that gets code.
string firstLine(int code, cmStep* step, cmMachine* m) {
  // A code outside the switch leaves the text empty, so a new MAP_ code needs a case both here and
  // in summaryLine, or its machines are turned down with no text.
  string out;
  const char* name = m->name().data();
  switch (code) {
    case Scheduler::MAP_NO_CLASS:
      dprintfToBuf(out, 3, "Machine %s does not support job class %s.\n", name, className(step));
      break;
    case Scheduler::MAP_MODE:
      if (interactive(step))
        dprintfToBuf(out, 3, "Machine %s cannot run a interactive job.\n", name);
      else
        dprintfToBuf(out, 3, "Machine %s cannot run a batch job.\n", name);
      break;
    case Scheduler::MAP_CONSUMABLES:
      dprintfToBuf(out, 3, "Machine %s does not have enough consumable resources.\n", name);
      break;
    case Scheduler::MAP_STARTERS:
      dprintfToBuf(out, 3, "Machine %s cannot be used: MAX_STARTERS value is not large enough.\n", name);
      break;
    case Scheduler::MAP_INITIATORS:
      dprintfToBuf(out, 3, "Machine %s cannot be used: not enough class initiators in job class %s.\n",
                   name, className(step));
      break;
    case Scheduler::MAP_AFFINITY:
      dprintfToBuf(out, 3, "Machine %s cannot be used: cannot meet the affinity requirement.\n", name);
      break;
    case Scheduler::MAP_ADAPTER:
      dprintfToBuf(out, 3, "Machine %s cannot be used: cannot meet the adapter requirement.\n", name);
      break;
    case Scheduler::MAP_REQ_UNDETERMINED:
      dprintfToBuf(out, 3, "Machine %s cannot be used: REQUIREMENTS cannot be determined.\n", name);
      break;
    case Scheduler::MAP_REQ_NOT_MET:
      dprintfToBuf(out, 3, "Machine %s cannot be used: REQUIREMENTS not met.\n", name);
      break;
  }
  return out;
}

// The summary of count machines with code.
string summaryLine(int code, int count, cmStep* step) {
  string out;
  const bool one = count == 1;
  // Two endings are needed because the messages differ in verb. With "does", a count of 1 gives "1
  // machine does not support" and 3 gives "3 machines do not support"; with "s", only the plural
  // letter changes before "cannot".
  const char* does = one ? " does" : "s do";
  const char* s = one ? "" : "s";
  switch (code) {
    case Scheduler::MAP_NO_CLASS:
      dprintfToBuf(out, 3, "%d machine%s not support job class %s.\n", count, does, className(step));
      break;
    case Scheduler::MAP_MODE:
      if (interactive(step))
        dprintfToBuf(out, 3, "%d machine%s cannot run a interactive job.\n", count, s);
      else
        dprintfToBuf(out, 3, "%d machine%s cannot run a batch job.\n", count, s);
      break;
    case Scheduler::MAP_CONSUMABLES:
      dprintfToBuf(out, 3, "%d machine%s not have enough consumable resources.\n", count, does);
      break;
    case Scheduler::MAP_STARTERS:
      dprintfToBuf(out, 3, "%d machine%s cannot be used: MAX_STARTERS value is not large enough.\n", count, s);
      break;
    case Scheduler::MAP_INITIATORS:
      dprintfToBuf(out, 3, "%d machine%s not have enough initiators for class %s.\n", count, does,
                   className(step));
      break;
    case Scheduler::MAP_AFFINITY:
      dprintfToBuf(out, 3, "%d machine%s cannot meet the affinity requirement.\n", count, s);
      break;
    case Scheduler::MAP_ADAPTER:
      dprintfToBuf(out, 3, "%d machine%s cannot meet the adapter requirement.\n", count, s);
      break;
    case Scheduler::MAP_REQ_UNDETERMINED:
      dprintfToBuf(out, 3, "%d machine%s cannot be used: REQUIREMENTS cannot be evaluated.\n", count, s);
      break;
    case Scheduler::MAP_REQ_NOT_MET:
      dprintfToBuf(out, 3, "%d machine%s cannot be used: REQUIREMENTS not met.\n", count, s);
      break;
  }
  return out;
}

// The attribute lets the compiler check the arguments against the format: parameter 2 is the
// format and the arguments start at 3.
void appendf(string& to, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void appendf(string& to, const char* fmt, ...) {
  va_list ap, again;
  va_start(ap, fmt);
  // The first vsnprintf, which only measures the text, uses up ap, so the second one needs its own
  // copy taken beforehand.
  va_copy(again, ap);
  const int n = vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  // One byte more than the measured length, for the terminating zero. If measuring fails, n is
  // negative and the buffer shrinks to that single byte, so nothing is appended.
  std::vector<char> buf(static_cast<size_t>(n > 0 ? n : 0) + 1);
  vsnprintf(buf.data(), buf.size(), fmt, again);
  va_end(again);
  to += buf.data();
}

// The host the step names for node n, null when it names none.
const char* hostFor(cmStep* step, Node* node, int n) {
  if (step->hostList.size() == 0) return nullptr;
  // The node's own hostIndex wins; without one its position in the step is used. With three hosts
  // and hostIndex -1, node 1 gets entry 1, while node 4 is past the end and gets null, which the
  // caller takes as no demand for a certain host.
  const int at = node->hostIndex >= 0 ? node->hostIndex : n;
  if (at < 0 || at >= step->hostList.size()) return nullptr;
  return step->hostList[at].data();
}

// An alias counts as much as the machine's main name, so the step may name its host by either.
bool namesMachine(const char* host, cmMachine* m) {
  if (Machine::nameCompare(host, m->name().data()) == 0) return true;
  for (const string& alias : m->aliases())
    if (Machine::nameCompare(host, alias.data()) == 0) return true;
  return false;
}

void setMessages(cmStep* step) { step->setMessages(step->sched_messages.data()); }

}  // namespace

// Starts from "no limit" and lowers it by the floating resources and by the user, group, class
// and, under backfill only, class-and-user records. It appends its reasons to sched_messages, so
// the caller must clear that text before the call, not after it.
int Scheduler::getMaxTasksPossibleOnCluster(cmStep* step) {
  const std::vector<Node*> nodes = nodesOf(step);
  const int min_tasks = minTasksOf(nodes);
  int tasks = INT_MAX;
  if (cluster && !nodes.empty()) {
    // The requirement state is reset before each resolve, here and in the machine scan. A null
    // machine asks about the floating resources instead of one machine's, and only the first node
    // is consulted.
    cluster->initializeResourceReqState(nodes.front(), 0);
    tasks = cluster->resolveHowManyResources(nodes.front(), 1, nullptr, 0, 0);
    if (tasks < min_tasks)
      appendf(step->sched_messages, "Floating consumable resources can only support %d tasks\n", tasks);
  }
  const bool backfill = isBackfill();
  UserRec* user = step->user_rec;
  GroupRec* group = step->group_rec;
  ClassRec* cls = step->class_rec;
  AuxClassRec* uclass = backfill ? step->user_class_rec : nullptr;
  const char* uname = user ? user->name : "";
  const char* gname = group ? group->name : "";
  const char* cname = cls ? cls->name : "";
  // Does two things at once: lowers tasks to the limit, and tells whether the limit alone is too
  // small for the step and so worth a message. A negative limit means none. With min_tasks 16, a
  // user limit of 10 and a class limit of 20, tasks becomes 10 and only the user's line is
  // written.
  auto limitTasks = [&](int limit) {
    if (limit >= 0) tasks = std::min(tasks, limit);
    return limit >= 0 && limit < min_tasks;
  };
  if (user && limitTasks(user->max_total_tasks))
    appendf(step->sched_messages, "max_total_tasks = %d for user %s\n", user->max_total_tasks, uname);
  if (group && limitTasks(group->max_total_tasks))
    appendf(step->sched_messages, "max_total_tasks = %d for group %s\n", group->max_total_tasks, gname);
  if (cls && limitTasks(cls->max_total_tasks))
    appendf(step->sched_messages, "max_total_tasks = %d for class %s\n", cls->max_total_tasks, cname);
  if (uclass && limitTasks(uclass->max_total_tasks))
    appendf(step->sched_messages, "max_total_tasks = %d for class %s and user %s\n",
            uclass->max_total_tasks, cname, uname);
  // A job limit of exactly 0 means the step cannot run at all, so tasks drops to 0 whatever the
  // task limits allowed. Other values do not matter here, since the map does not depend on how
  // many jobs run now.
  if (user && user->maxjobs == 0) {
    appendf(step->sched_messages, "maxjob = %d for user %s\n", 0, uname);
    tasks = 0;
  }
  if (group && group->maxjobs == 0) {
    appendf(step->sched_messages, "maxjob = %d for group %s\n", 0, gname);
    tasks = 0;
  }
  if (cls && cls->maxjobs == 0) {
    appendf(step->sched_messages, "maxjob = %d for class %s\n", 0, cname);
    tasks = 0;
  }
  if (uclass && uclass->maxjobs == 0) {
    appendf(step->sched_messages, "maxjob = %d for class %s and user %s\n", 0, cname, uname);
    tasks = 0;
  }
  dprintfx(D_AR,
           "AR: %s: step %s: max_total_tasks=%d/%d/%d/%d(user/group/class/uclass), "
           "maxjobs=%d/%d/%d/%d(user/group/class/uclass)\n",
           "int Scheduler::getMaxTasksPossibleOnCluster(cmStep*)", step->id().data(),
           user ? user->max_total_tasks : -1, group ? group->max_total_tasks : -1,
           cls ? cls->max_total_tasks : -1, uclass ? uclass->max_total_tasks : -1,
           user ? user->maxjobs : -1, group ? group->maxjobs : -1, cls ? cls->maxjobs : -1,
           uclass ? uclass->maxjobs : -1);
  return tasks;
}

void Scheduler::create_vector_map(cmStep* step) {
  static const char* const fn = "void Scheduler::create_vector_map(cmStep*)";
  if (step == nullptr) return;
  // Every coscheduled step of the job in the job's order; the caller holds this step's lock.
  eachCoscheduledStep(step, fn, [this](cmStep* s) { do_create_vector_map(s); });
}

void Scheduler::do_create_vector_map(cmStep* step) {
  static const char* const fn = "void Scheduler::do_create_vector_map(cmStep*)";
  // Set before the early return below, so a scale-across main cluster leaves the step with no
  // usable machines rather than a count from an earlier build.
  step->machine_usable = 0;
  if (cluster && cluster->isScaleAcrossMain()) return;
  dprintfx(D_SCHED_ENTRY, "do_create_vector_map: Entered\n");
  dprintfx(D_AR, "AR: Create_vector_map is called for step %s\n", step->id().data());

  const std::vector<Node*> nodes = nodesOf(step);
  const int N = static_cast<int>(nodes.size());
  const bool geometry = step->taskGeometryCount() > 0;
  // With a task geometry all nodes share one vector, and node_qualified records which place in the
  // geometry order a machine fits. Otherwise each node has its own vector.
  const int V = geometry ? 1 : N;
  // The checks on the machine as a whole use the last node's initiators; the loop over the nodes
  // later compares the capacity with each node's own count.
  const int per_machine = N > 0 ? nodes.back()->initiatorCount(0) : 0;
  const int machine_number = cmMachine::machineCount();

  // Vectors. Fresh vectors make every machine evaluated again: a machine whose bits were not
  // re-created is never left out of the map.
  bool fresh = true;
  std::vector<BitVector*>& vec = step->step_vector;
  // Vectors can be kept only if there is one for each of the V slots. A step that has since gained
  // nodes, or has a null slot, has all of its vectors freed and made anew.
  const bool complete = static_cast<int>(vec.size()) >= V &&
                        std::all_of(vec.begin(), vec.begin() + V, [](BitVector* b) { return b != nullptr; });
  if (!vec.empty() && complete && V > 0) {
    if (step->recreate_step_vector < 1 && NumberOfBits >= machine_number) {
      fresh = false;
    } else {
      dprintfx(D_FULLDEBUG, "create_vector_map: recreate_step_vector = %d\n", step->recreate_step_vector);
      // The step owns its vectors, so each slot is nulled as it is deleted and refilled below.
      // Slots beyond V are left alone.
      for (int i = 0; i < V; ++i) {
        delete vec[static_cast<size_t>(i)];
        vec[static_cast<size_t>(i)] = nullptr;
      }
    }
  } else if (!vec.empty()) {
    if (static_cast<int>(vec.size()) < V)
      dprintfx(D_FULLDEBUG, "Step previously had %d Node objects, reallocating step_vector with %d entries\n",
               static_cast<int>(vec.size()), V);
    for (BitVector* b : vec) delete b;
    vec.clear();
  }
  if (fresh) {
    dprintfx(D_FULLDEBUG, "create_vector_map: server path count:%d; MachineNumber:%d; NumberOfBits %d\n",
             cm::thecm ? cm::thecm->server_path.count() : 0, machine_number, NumberOfBits);
    while (NumberOfBits <= machine_number) NumberOfBits += 32;
    if (static_cast<int>(vec.size()) < V) vec.resize(static_cast<size_t>(V), nullptr);
    // NumberOfBits has by now grown in steps of 32 until it is greater than the machine count:
    // with 64 machines, 64 bits become 96. It is the scheduler's own figure, not the step's, and
    // it does not shrink here.
    for (int i = 0; i < V; ++i) vec[static_cast<size_t>(i)] = new BitVector(NumberOfBits, 0);
  }
  // Decides whether each machine is evaluated or only those changed since the last build.
  const bool full = fresh || step->recreate_step_vector > 0;
  const bool traced = dprintf_flag_is_set(D_FULLDEBUG);
  step->map_machine_number = machine_number;
  if (step->adapterReqCount() > 0)
    dprintfx(D_FULLDEBUG, "Step %s has adapter req't; count is %d\n", step->id().data(), step->adapterReqCount());
  if (static_cast<int>(step->max_machine_tasks.size()) < NumberOfBits)
    step->max_machine_tasks.resize(static_cast<size_t>(NumberOfBits), 0);
  if (geometry && static_cast<int>(step->node_qualified.size()) < NumberOfBits)
    step->node_qualified.resize(static_cast<size_t>(NumberOfBits), -1);

  const int min_tasks = minTasksOf(nodes);
  // Cleared before getMaxTasksPossibleOnCluster, which adds its lines to the same text; the other
  // way round its reasons would be lost.
  step->sched_messages = "";
  appendf(step->sched_messages, "Minimum initiators needed: %d per machine, %d total.\n", per_machine, min_tasks);
  step->max_cluster_tasks = getMaxTasksPossibleOnCluster(step);
  step->remaining_tasks = step->max_cluster_tasks;
  dprintfx(D_AR, "AR: Create_vector_map: step %s: min_tasks=%d cm_step->max_cluster_tasks=%d\n",
           step->id().data(), min_tasks, step->max_cluster_tasks);

  // Taken before the scan, so a machine that changes while the scan runs has a changed_time no
  // older than the map and is evaluated again by the next build.
  const int64_t now = cmModel::now();
  int64_t map_time = now;
  if (step->max_cluster_tasks < min_tasks) {
    // A scale-across step goes on as long as the cluster can hold at least one of its tasks. Any
    // other step must fit whole.
    if (step->max_cluster_tasks > 0 && (step->stepVars().flags & StepVars::SCALE_ACROSS)) {
      dprintfx(D_AR,
               "AR: Create_vector_map: step %s: 0 < max_tasks_possible_on_cluster < min_tasks of step, we "
               "are still trying to create the vector_map since it's a scale across step.\n",
               step->id().data());
    } else {
      dprintfx(D_AR,
               "AR: Create_vector_map: step %s: max_tasks_possible_on_cluster < min_tasks, vector_map will "
               "not be created.\n",
               step->id().data());
      step->sched_messages += "The total resources in the cluster is not enough to run this step.\n";
      setMessages(step);
      // Bits and geometry positions from an earlier build are wiped, so a step that is refused
      // here does not keep machines it qualified for before.
      for (BitVector* b : vec)
        if (b) b->reset(0);
      if (geometry) {
        std::vector<int>& q = step->node_qualified.mut();
        std::fill(q.begin(), q.end(), -1);
      }
      step->vector_map_time = now;
      // The scan sits in a block of its own because C++ forbids a goto that jumps into the scope
      // of initialised variables.
      goto finish;
    }
  }

  {
    // Marks the machines already settled in this scan. A machine that took its result from its
    // group is skipped when the list reaches it, and so is counted once.
    BitVector visited(NumberOfBits, 0);
    int counts[9] = {0};
    long long task_total = 0;
    lock_read(Machine::MachineSync, fn, "MachineSync");
    const std::vector<cmMachine*> machines = machineTree();
    for (cmMachine* M : machines) {
      // A machine made after the count was taken waits for the next build.
      if (M->machine_index >= NumberOfBits || visited.test(M->machine_index)) continue;
      // Held until the result has been handed to the whole group, since the group's members rely
      // on what was read from M.
      M->readLock(fn);
      dprintfx(D_FULLDEBUG, "create_vector_map is looking at machine %s.\n", M->name().data());
      const int mi = M->machine_index;
      // A change stamped with the same time as the map counts as newer: the comparison may repeat
      // work but does not miss a change made at that moment.
      bool evaluated = full || M->changed_time >= step->vector_map_time;
      if (evaluated && M->changed_time >= step->vector_map_time) {
        if (geometry) step->node_qualified.mut()[static_cast<size_t>(mi)] = -1;
        for (int i = 0; i < V; ++i) vec[static_cast<size_t>(i)]->clear(mi);
      }
      int group_qualified = -1;
      std::vector<char> flags(static_cast<size_t>(V), 0);
      if (evaluated) {
        StepScheduleResult::setupMachineScheduleResult(M->name().data());
        // Written back only when it differs, so that a map shared with alike steps stays shared.
        int code = 0;
        // The checks from here run only while code is still 0, so the stored reason is the first
        // that failed, and the order of the checks decides what the user reads.
        RunClassRec* rc = step->class_rec ? M->find_runclass(step->class_rec->name) : M->find_runclass(className(step));
        int capacity = 0, rset_tasks = 0, adapter_tasks = 0;
        if (rc == nullptr) {
          code = MAP_NO_CLASS;
        } else {
          dprintfx(D_FULLDEBUG, "create_vector_map: pass runclass check\n");
          const char* mode = M->runpolicy() ? M->runpolicy()->machine_mode.data() : "";
          dprintfx(D_FULLDEBUG, "create_vector_map: machine %s mode is %s\n", M->name().data(), mode);
          const bool is_interactive = interactive(step);
          // Only the opposite mode refuses: "interactive" turns away batch steps and "batch" turns
          // away interactive ones. Any other mode, or no run policy at all, accepts both.
          if ((!is_interactive && strcmpx(mode, "interactive") == 0) ||
              (is_interactive && strcmpx(mode, "batch") == 0))
            code = MAP_MODE;
        }
        if (code == 0) {
          dprintfx(D_FULLDEBUG, "create_vector_map: pass machine mode check\n");
          if (cluster && N > 0) {
            cluster->initializeResourceReqState(nodes.front(), 0);
            capacity = cluster->resolveHowManyResources(nodes.front(), 1, M, 0, 0);
          } else {
            capacity = INT_MAX;
          }
          if (capacity < per_machine) code = MAP_CONSUMABLES;
        }
        int max_starters = 0;
        if (code == 0) {
          // A data stage class is held to the machine's separate starter limit. In either case a
          // negative limit means none.
          const bool dstg = step->class_rec && step->class_rec->is_data_stage;
          max_starters = dstg ? M->dstg_max_starters : M->max_starters;
          if (max_starters < 0) max_starters = INT_MAX;
          if (max_starters < per_machine) code = MAP_STARTERS;
        }
        if (code == 0) {
          if (rc->max_count < per_machine) code = MAP_INITIATORS;
          dprintfx(D_AR, "AR: %s: machine_max_starters = %d, initiators for job class %s = %d\n", fn,
                   max_starters, className(step), rc->max_count);
          // The tightest of the three limits holds: resources for 12 tasks, 8 starters and 4 class
          // initiators leave room for 4.
          capacity = std::min({capacity, max_starters, rc->max_count});
        }
        if (code == 0) {
          RSetReq req;
          const bool wants_rset = fillRSetReq(*step, req);
          // The affinity check is left out only if the machine has no such support and the step
          // asks for none; either one alone is enough to run it.
          const bool skip_rset = M->rset_support == RSET_NONE && !wants_rset;
          for (int p = 0; p < N; ++p) {
            const int n = geometry && p < static_cast<int>(step->geometry_order.size())
                              ? step->geometry_order[static_cast<size_t>(p)]
                              : p;
            // A geometry order may hold a number that is no node of this step; such an entry is
            // passed over, not used as an index.
            if (n < 0 || n >= N) continue;
            Node* node = nodes[static_cast<size_t>(n)];
            // Only a failure of the last node in the list becomes the machine's code. A failure of
            // another node just leaves that node's bit unset.
            const bool last = n == N - 1;
            if (const char* host = hostFor(step, node, n))
              if (!namesMachine(host, M)) continue;
            const int inits = node->initiatorCount(0);
            if (capacity < inits) continue;
            dprintfx(D_FULLDEBUG, "passed checking max count,consumable resource and MAX_STARTERS\n");
            rset_tasks = INT_MAX;
            if (!skip_rset) {
              // The allocation gives the check somewhere to work and is thrown away afterwards, so
              // building the map reserves nothing on the machine.
              std::unique_ptr<Machine_Allocation> scratch(new Machine_Allocation);
              scratch->machine = M;
              const int r = check_rset_usage(node, scratch.get(), ZqAdapter::VECTOR_MAP, rset_tasks);
              if (r != 0 && last) code = MAP_AFFINITY;
              // A result of -1 rules out this node only and the next one is tried, while -2 ends
              // the search on this machine.
              if (r == -1) continue;
              if (r == -2) break;
            }
            {
              std::unique_ptr<Machine_Allocation> scratch(new Machine_Allocation);
              scratch->machine = M;
              adapter_tasks = check_adapter_usage(step, node, scratch.get(), ZqAdapter::VECTOR_MAP, 2);
            }
            if (adapter_tasks == 0) {
              if (last) code = MAP_ADAPTER;
              continue;
            }
            dprintfx(D_FULLDEBUG, "%s AFNT: Pass MCM check, max_adapter_tasks=%d\n", fn, adapter_tasks);
            // Both counts are scaled by the node's initiators to give tasks: 3 from the adapter
            // check with 4 initiators is 12 tasks. An affinity count still at INT_MAX, as when the
            // check was skipped, stays there.
            rset_tasks = taskProduct(rset_tasks, inits);
            adapter_tasks = taskProduct(adapter_tasks, inits);
            dprintfx(D_AR, "AR: Pass adapter check, max_adapter_tasks=%d\n", adapter_tasks);
            if (!geometry) {
              vec[static_cast<size_t>(n)]->set(mi);
            } else {
              vec[0]->set(mi);
              // Stores the place p in the geometry order, not the node number n. The search stops
              // at the first place that fits, so the earliest one wins.
              step->node_qualified.mut()[static_cast<size_t>(mi)] = p;
              dprintfx(D_FULLDEBUG, "Step %s seq = %d, n = %d, machine index = %d\n", step->id().data(), p, n, mi);
              break;
            }
          }
          // If no node got as far as the adapter check, for example because the step names other
          // hosts, adapter_tasks is still 0 and so is the result: the machine is not usable, yet
          // gets no message. Otherwise capacity 8, adapter tasks 12 and affinity tasks 6 give 6
          // when the step asks for affinity and 8 when it does not.
          if (code >= 0)
            code = wants_rset ? std::min({capacity, adapter_tasks, rset_tasks})
                              : std::min(capacity, adapter_tasks);
        }
        if (step->max_machine_tasks[static_cast<size_t>(mi)] != code)
          step->max_machine_tasks.mut()[static_cast<size_t>(mi)] = code;
        if (geometry) group_qualified = step->node_qualified[static_cast<size_t>(mi)];
        // A copy of M's bits, because M comes first among the takers and may have its own bits
        // cleared by its REQUIREMENTS. The members after it must still get what the shared checks
        // found.
        for (int i = 0; i < V; ++i) flags[static_cast<size_t>(i)] = vec[static_cast<size_t>(i)]->test(mi) ? 1 : 0;
      }

      // The machines that take M's result: M, and the members of its group that are not pending.
      std::vector<cmMachine*> takers{M};
      cmMachineGroup* group = M->getMachineGroup();
      // With a host list the outcome depends on each machine's own name, so M's result says
      // nothing about its group and is not passed on.
      if (evaluated && group && step->hostList.size() == 0) {
        group->get_ref("broadcast vector map");
        dprintfx(D_LOCKING, "%s: Requesting shared lock for machine group %p.\n", fn, static_cast<void*>(group));
        group->readLock(fn);
        dprintfx(D_LOCKING, "%s: Acquired shared lock for machine group %p.\n", fn, static_cast<void*>(group));
        if (!group->isPending(M)) {
          cmMachineGroup::iterator it;
          for (cmMachine* x = group->getFirstMachine(it); x; x = group->getNextMachine(it)) {
            // Members already settled in this scan keep what they have, and those whose index lies
            // beyond the vectors have no bit to set.
            if (x == M || group->isPending(x) || x->machine_index >= NumberOfBits ||
                visited.test(x->machine_index) || !x->isCurrent())
              continue;
            dprintfx(D_FULLDEBUG, "broadcast map result to machine %s\n", x->name().data());
            takers.push_back(x);
          }
        }
        group->unlock(fn);
        dprintfx(D_LOCKING, "%s: Released lock for machine group %p.\n", fn, static_cast<void*>(group));
        group->rel_ref("broadcast vector map");
      }
      // Read once before the loop for the same reason as flags: M's entry may be replaced by a
      // REQUIREMENTS code in the first pass.
      const int result = step->max_machine_tasks[static_cast<size_t>(mi)];
      // The vectors' texts are made only for a log that keeps them: one per machine and step.
      if (evaluated && traced) {
        dprintfx(D_FULLDEBUG, "broadcast attr max_machine_tasks   = %d\n", result);
        dprintfx(D_FULLDEBUG, "broadcast attr taskGeoSeq          = %d\n", group_qualified);
        for (int i = 0; i < V; ++i) {
          dprintfx(D_FULLDEBUG, "broadcast attr stepVectorFlags[%d]  = %c\n", i, flags[static_cast<size_t>(i)] ? 'T' : 'F');
          dprintfx(D_FULLDEBUG, "before broadcast, stepVecror[%d]: %s\n", i, vec[static_cast<size_t>(i)]->to_string().data());
        }
      }
      for (cmMachine* X : takers) {
        if (X != M) X->readLock(fn);
        const int xi = X->machine_index;
        visited.set(xi);
        // A machine that was not evaluated is its own only taker and reuses its stored number or
        // code, so the counts and messages below still cover it.
        int r = evaluated ? result : step->max_machine_tasks[static_cast<size_t>(xi)];
        int qualified = group_qualified;
        if (evaluated && r > 0) {
          // Checked on each taker separately, as machines in one group can still differ in what
          // REQUIREMENTS refers to. Machines already ruled out are not asked, so they keep their
          // earlier reason.
          const int r2 = X->checkStepRequirements(step);
          if (r2 == MAP_REQ_UNDETERMINED)
            dprintfx(D_FULLDEBUG, "\tRequirements cannot yet be determined for step %s on machine %s\n",
                     step->id().data(), X->name().data());
          else if (r2 == MAP_REQ_NOT_MET)
            dprintfx(D_FULLDEBUG, "\tRequirements fails for step %s\n on machine %s\n", step->id().data(),
                     X->name().data());
          if (r2 != 0) {
            r = r2;
            qualified = -1;
          }
        }
        if (r < 0) {
          // The code is about to become an index into counts, so one below the lowest known code
          // must stop here.
          if (r < MAP_REQ_NOT_MET) ZQEXCEPT("Invalid machine vector code %d for step %s.", r, step->id().data());
          // Code -3 is counted in slot 2, and the loop after the scan turns slot 2 back into -3.
          // Only the first machine with a code is named; the others show up in the totals.
          if (counts[-r - 1]++ == 0) step->sched_messages += firstLine(r, step, X);
        }
        if (evaluated) {
          if (step->max_machine_tasks[static_cast<size_t>(xi)] != r)
            step->max_machine_tasks.mut()[static_cast<size_t>(xi)] = r;
          // A machine that ended with no tasks loses its bits on all vectors, even where a node
          // had qualified it. A set bit thus goes with a positive entry in max_machine_tasks.
          for (int i = 0; i < V; ++i) {
            if (flags[static_cast<size_t>(i)] && r > 0)
              vec[static_cast<size_t>(i)]->set(xi);
            else
              vec[static_cast<size_t>(i)]->clear(xi);
          }
          if (geometry && step->node_qualified[static_cast<size_t>(xi)] != qualified)
            step->node_qualified.mut()[static_cast<size_t>(xi)] = qualified;
        }
        // A result of 0 falls between both tests: not usable, and not counted under any reason.
        if (r > 0) {
          step->machine_usable += 1;
          task_total += r;
          if (evaluated) {
            dprintfx(D_AR, "AR: cm_step->max_machine_tasks[%d] = %d\n", xi, r);
            StepScheduleResult::storeMachineTasksMet(r);
          }
        }
        if (X != M) X->unlock(fn);
      }
      if (evaluated && traced)
        for (int i = 0; i < V; ++i)
          dprintfx(D_FULLDEBUG, "after broadcast, stepVecror[%d]: %s\n", i, vec[static_cast<size_t>(i)]->to_string().data());
      M->unlock(fn);
    }
    lock_release(Machine::MachineSync, fn, "MachineSync");

    for (int c = 0; c < 9; ++c)
      if (counts[c] > 0) step->sched_messages += summaryLine(-c - 1, counts[c], step);
    if (step->machine_usable == 0) {
      step->sched_messages += "No machine can be used to run this job step.\n";
    } else {
      // The total cannot exceed the cluster limit: 3 machines with 8 tasks each under a limit of
      // 16 show 16. As that limit is an int, the narrowing below cannot overflow.
      const long long shown = std::min<long long>(step->max_cluster_tasks, task_total);
      appendf(step->sched_messages, "%d machine%s can run at least %d tasks per machine, %d tasks total.\n",
              step->machine_usable, step->machine_usable == 1 ? "" : "s", per_machine, static_cast<int>(shown));
    }
    // An undetermined requirement may be settled later without the machine being marked as
    // changed. Time 0 makes the next build look at the machines again instead of reusing the
    // stored code.
    if (counts[-MAP_REQ_UNDETERMINED - 1] > 0) map_time = 0;
    step->vector_map_time = map_time;
  }

finish:
  for (int i = 0; i < V && i < static_cast<int>(vec.size()) && dprintf_flag_is_set(D_AR); ++i)
    if (vec[static_cast<size_t>(i)])
      dprintfx(D_AR, "AR: Step %s vector[%d]: %s\n", step->id().data(), i, vec[static_cast<size_t>(i)]->to_string().data());
  if (geometry) {
    dprintfx(D_FULLDEBUG, "Step %s node_qualified array:\n", step->id().data());
    string line;
    for (int q : step->node_qualified) {
      line += string(q);
      line += " ";
    }
    dprintfx(D_FULLDEBUG, "%s\n", line.data());
  }
  dprintfx(D_FULLDEBUG, "step machine_usable = %d\n", step->machine_usable);
  dprintfx(D_FULLDEBUG, "step %s static_reasons:\n%s\n", step->id().data(), step->sched_messages.data());
  // Cleared on both ways here, a full scan and a refused step, so one request causes one rebuild.
  // The early return for a scale-across main cluster leaves it set.
  if (step->recreate_step_vector > 0) {
    step->recreate_step_vector = 0;
    dprintfx(D_FULLDEBUG, "Resetting recreate_step_vector to 0\n");
  }
  dprintfx(D_SCHED_EXIT, "do_create_vector_map: Exiting(%d)\n", __LINE__);
}

// Runs work on the step alone, or on each coscheduled step of its job in the job's order. Group
// members that are not cmStep objects are passed over.
void Scheduler::eachCoscheduledStep(cmStep* step, const char* fn, const std::function<void(cmStep*)>& work) {
  if (!step->isCoscheduled() || step->job == nullptr) {
    work(step);
    return;
  }
  UiLink<Step>* link = nullptr;
  for (Step* s = step->job->getFirstCoscheduleStep(link); s; s = step->job->getNextCoscheduleStep(link)) {
    auto* c = dynamic_cast<cmStep*>(s);
    if (c == nullptr) continue;
    // The caller already holds this step's lock, so it is not taken a second time.
    if (c == step) {
      work(c);
      continue;
    }
    // Each of the other steps is locked only while work runs on it, so the group is not locked as
    // a whole and work must not count on the other steps standing still.
    Step::writeLock(c, fn, __LINE__);
    work(c);
    Step::unlock(c, fn, __LINE__);
  }
}
