/*
 * Orders the candidate steps for preemption by several criteria at once. JobSortHeuristic wraps
 * each candidate in a StepPosition, finds which limits the given step would run into, and adds a
 * sorter for each, plus two general ones; a coscheduled step gets the preemption rule sorter
 * alone. Its sort lets every sorter order the positions, then merges those orders by random draws
 * and writes the result back to the caller's list. Weights are looked up by a position's index,
 * its place in the candidate list at construction, so that index must not change while positions
 * move.
 */
#include "cm/sched/StepSorter.h"

#include <algorithm>
#include <chrono>
#include <climits>

#include "cm/machine/cmMachine.h"
#include "cm/model/GroupRec.h"
#include "cm/model/UserRec.h"
#include "cm/model/cmStep.h"
#include "cm/sched/ResourceUpdatingContainer.h"
#include "cm/sched/Scheduler.h"
#include "lib/model/Node.h"
#include "lib/model/Task.h"
#include "lib/model/ZqCluster.h"
#include "lib/model/ZqResource.h"
#include "lib/util/Saturating.h"
#include "zqapi/log/Debug.h"

// A list is judged by its first element. A null container, a list without a first element or an
// unsupported type sets status_ to -1 and returns before kind and step are assigned.
StepPosition::StepPosition(ResourceUpdatingContainer* c, int i) : container(c), index(i) {
  const int type = c ? c->type() : -1;
  ResourceUpdatingContainer* standsFor = c;
  if (type == ResourceUpdatingContainer::LIST) {
    standsFor = c->firstElement();
    const int inner = standsFor ? standsFor->type() : -1;
    if (inner != ResourceUpdatingContainer::STEP &&
        inner != ResourceUpdatingContainer::STARTING_STEP) {
      dprintfx(
          D_ALWAYS,
          "BF PR: ERROR - StepPosition constructor received LIST with RUC of unsupported type!\n");
      status_ = -1;
      return;
    }
  } else if (type != ResourceUpdatingContainer::STEP &&
             type != ResourceUpdatingContainer::STARTING_STEP &&
             type != ResourceUpdatingContainer::TOP_DOG) {
    dprintfx(D_ALWAYS,
             "BF PR: ERROR - StepPosition constructor received RUC of unsupported type!\n");
    status_ = -1;
    return;
  }
  const int t = standsFor->type();
  kind = t == ResourceUpdatingContainer::STEP            ? RUNNING
         : t == ResourceUpdatingContainer::STARTING_STEP ? STARTING
                                                         : TOP_DOG;
  step = standsFor->containerStep();
}

// True when a goes before b: fewer preemptions first, then the smaller preemptTime, with the id
// settling ties. A null step goes after a real one, and two nulls count as equal.
bool greater_than_heuristic_2(cmStep* a, cmStep* b) {
  if (a == nullptr || b == nullptr) return a != nullptr && b == nullptr;
  if (a->preempt_count != b->preempt_count) return a->preempt_count < b->preempt_count;
  if (a->preemptTime != b->preemptTime) return a->preemptTime < b->preemptTime;
  return strcmpx(a->id().data(), b->id().data()) < 0;
}

// Insertion sort, which keeps equal positions in their order. It also ends with each position
// still present when the comparison is not a strict weak order, where std::sort would have
// undefined behaviour; the tasksRunning comparisons below look at the user or group of a alone.
void StepSorterImpl::sort() {
  for (size_t i = 1; i < positions_.size(); ++i) {
    StepPosition* p = positions_[i];
    size_t j = i;
    while (j > 0 && (*this)(p, positions_[j - 1])) {
      positions_[j] = positions_[j - 1];
      --j;
    }
    positions_[j] = p;
  }
}

void StepSorterImpl::analyze() {
  for (StepPosition* p : positions_)
    dprintfx(D_ALWAYS,
             "BF PR: analyze; %s step_weight[%d] = %s preempts = %d preemptStart = %lld\n",
             p->step ? p->step->id().data() : "", p->index, getWeightString(p).data(),
             p->step ? p->step->preempt_count : 0,
             static_cast<long long>(p->step ? p->step->preemptTime : 0));
  // Tests each triple for transitivity, so the cost grows with the cube of the number of
  // positions.
  for (StepPosition* p : positions_)
    for (StepPosition* q : positions_)
      for (StepPosition* r : positions_)
        if ((*this)(p, q) && (*this)(q, r) && !(*this)(p, r))
          dprintfx(D_ALWAYS, "BF PR: analyze; SWO broken! %d > %d > %d but %d !> %d\n", p->index,
                   q->index, r->index, p->index, r->index);
}

namespace {

template <class Fn>
int64_t sumOverNodes(cmStep* s, Fn fn) {
  if (s == nullptr) return 0;
  int64_t total = 0;
  s->lookAtNodes([&](Node& n) {
    total = addSaturating(total, fn(&n));
    return true;
  });
  return total;
}

uint64_t mulSat(uint64_t a, uint64_t b) {
  uint64_t p = 0;
  return mulChecked(a, b, p) ? p : UINT64_MAX;
}

// The limit is reached: count at or over a limit that is one (not negative).
bool reached(int limit, int count) { return limit >= 0 && count >= limit; }

// The step's first task that is not a master task; the first task when all are.
Task* firstWorkingTask(cmStep* s) {
  Task* first = nullptr;
  UiLink<Node>* link = nullptr;
  for (Node* n = s->getFirstNode(link); n; n = s->getNextNode(link)) {
    ContextList<Task>::cursor_t c = nullptr;
    for (Task* t = n->tasks.list.next(c); t; t = n->tasks.list.next(c)) {
      if (first == nullptr) first = t;
      if (t->type != Task::MASTER) return t;
    }
  }
  return first;
}

}  // namespace

// A node with 3 instances and 4 initiators adds 12; the product is formed in 64 bits because
// multiplying two ints can overflow an int.
int64_t stepInitiators(cmStep* s) {
  return sumOverNodes(s, [](Node* n) { return int64_t(n->maxInstances) * int64_t(n->initiatorCount(0)); });
}

int64_t stepNodeCount(cmStep* s) {
  return sumOverNodes(s, [](Node* n) { return int64_t(n->maxInstances); });
}

int64_t stepMachinesHeld(cmStep* s) {
  return sumOverNodes(s, [](Node* n) { return int64_t(n->machines.associations.count); });
}

Global_initiators_Sorter::Global_initiators_Sorter(cmStep* s, const std::vector<StepPosition*>& positions,
                                                   int requirement, bool initiatorWeights)
    : WeightSorter<int>(positions, requirement) {
  step = s;
  if (!initiatorWeights) return;
  weights.assign(positions.size(), 0);
  for (StepPosition* p : positions)
    if (p->index >= 0 && static_cast<size_t>(p->index) < weights.size())
      weights[static_cast<size_t>(p->index)] = clampInt(stepInitiators(p->step));
}

const char* Global_initiators_Sorter::named(const char* text) {
  name_ = std::string(text) + std::to_string(target);
  return name_.c_str();
}

// Turns the yes or no of the one-argument operator into weights of 1 and 0, which must be in place
// before the base sort starts comparing.
void Global_partition_Sorter::sort() {
  size_t size = 0;
  // An index of -1 becomes the largest size_t, and adding 1 wraps it to 0, so it asks for no room.
  for (StepPosition* p : positions_) size = std::max(size, static_cast<size_t>(p->index) + 1);
  weights.assign(size, 0);
  for (StepPosition* p : positions_)
    if (p->index >= 0) weights[static_cast<size_t>(p->index)] = (*this)(p) ? 1 : 0;
  StepSorterImpl::sort();
}

bool UserRec_stepsRunning_Sorter::operator()(StepPosition* p) {
  return p->step && step && p->step->user_rec == step->user_rec;
}

bool GroupRec_stepsRunning_Sorter::operator()(StepPosition* p) {
  return p->step && step && p->step->group_rec == step->group_rec;
}

bool Machine_stepsScheduled_Sorter::operator()(StepPosition* p) {
  return p->step && step && p->step->schedd_machine == step->schedd_machine;
}

bool ALL_ENOUGH_Sorter::operator()(StepPosition* p) {
  if (p->step == nullptr || step == nullptr) return false;
  int rule = 1;
  step->getPreemptRuleForStep(p->step, rule);
  return rule == 0;
}

// Only a is checked: a step of another user never goes ahead, while one of the same user is handed
// to the base comparison whatever b is.
bool UserRec_tasksRunning_Sorter::operator()(StepPosition* a, StepPosition* b) {
  if (a->step == nullptr || step == nullptr || a->step->user_rec != step->user_rec) return false;
  return Global_initiators_Sorter::operator()(a, b);
}

bool GroupRec_tasksRunning_Sorter::operator()(StepPosition* a, StepPosition* b) {
  if (a->step == nullptr || step == nullptr || a->step->group_rec != step->group_rec) return false;
  return Global_initiators_Sorter::operator()(a, b);
}

uint64_t JobSortHeuristic::seed_ = 0;

JobSortHeuristic::JobSortHeuristic(cmStep* s, std::vector<ResourceUpdatingContainer*>* list)
    : step(s), candidates(list) {
  draw_.seed(seed_ != 0 ? seed_ : static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  // positions stays empty here, which makes sort return at once and leave the list as it is.
  if (list == nullptr || list->size() < 2 || s == nullptr) return;
  for (size_t i = 0; i < list->size(); ++i) positions.push_back(new StepPosition((*list)[i], static_cast<int>(i)));
  const char* id = s->id().data();
  dprintfx(D_FULLDEBUG, "BF PR: JSH for %s:\n", id);
  if (s->isCoscheduled()) {
    sorters.push_back(new ALL_ENOUGH_Sorter(s, positions));
    return;
  }
  const int64_t need = stepInitiators(s);
  dprintfx(D_FULLDEBUG, "BF PR: JSH - Need in total %d initiators\n", clampInt(need));
  const size_t before = sorters.size();
  UserRec* u = s->user_rec;
  GroupRec* g = s->group_rec;
  cmMachine* m = s->schedd_machine;
  if (u && reached(u->maxjobs, u->steps_running.getVirtual())) {
    dprintfx(D_FULLDEBUG, "BF PR: JSH - too many user_rec->steps_running\n");
    sorters.push_back(new UserRec_stepsRunning_Sorter(s, positions));
  }
  if (g && reached(g->maxjobs, g->steps_running.getVirtual())) {
    dprintfx(D_FULLDEBUG, "BF PR: JSH - too many group_rec->steps_running\n");
    sorters.push_back(new GroupRec_stepsRunning_Sorter(s, positions));
  }
  if (m && reached(m->max_jobs_scheduled, m->steps_scheduled.getVirtual())) {
    dprintfx(D_FULLDEBUG, "BF PR: JSH - too many cm_machine->steps_scheduled\n");
    sorters.push_back(new Machine_stepsScheduled_Sorter(s, positions));
  }
  if (u && u->max_total_tasks >= 0) {
    // How many tasks over the limit the step would take the user: need 8 with 95 running and a
    // limit of 100 gives 3, the sorter's target.
    const int64_t more = need + int64_t(u->cur_total_tasks.getVirtual()) - u->max_total_tasks;
    if (more > 0) {
      dprintfx(D_FULLDEBUG, "BF PR: JSH - too many user_rec->cur_total_tasks (need %d more)\n", clampInt(more));
      sorters.push_back(new UserRec_tasksRunning_Sorter(s, positions, clampInt(more)));
    }
  }
  if (g && g->max_total_tasks >= 0) {
    const int64_t more = need + int64_t(g->cur_total_tasks.getVirtual()) - g->max_total_tasks;
    if (more > 0) {
      dprintfx(D_FULLDEBUG, "BF PR: JSH - too many group_rec->cur_total_tasks (need %d more)\n", clampInt(more));
      sorters.push_back(new GroupRec_tasksRunning_Sorter(s, positions, clampInt(more)));
    }
  }
  ZqCluster* cluster = Scheduler::cluster;
  Task* task = cluster ? firstWorkingTask(s) : nullptr;
  if (task) {
    ContextList<ZqResourceReq>::cursor_t c = nullptr;
    for (ZqResourceReq* r = task->resourceReqs.list.next(c); r; r = task->resourceReqs.list.next(c)) {
      ZqResource* res = cluster->getResource(r->name.data());
      if (res == nullptr) continue;
      const uint64_t want = mulSat(static_cast<uint64_t>(need < 0 ? 0 : need), r->amount);
      // Use above the initial amount counts as nothing available, as the unsigned difference would
      // wrap to a huge value.
      const uint64_t avail = res->used() > res->initial ? 0 : res->initial - res->used();
      if (avail >= want) continue;
      dprintfx(D_FULLDEBUG, "BF PR: JSH - too many ZqResource(%s) used (need %lld, but %lld is available)\n",
               r->name.data(), static_cast<long long>(want), static_cast<long long>(avail));
      // The target is the shortfall: 4 initiators at 50 each want 200, and with 120 available it
      // is 80.
      auto* f = new ZqResource_floating_Sorter(positions, want - avail);
      f->step = s;
      f->resource = r->name;
      // A candidate's weight is a per-task amount times its initiators, the same kind of product
      // as want, so weights and target are in one unit.
      f->weights.assign(positions.size(), 0);
      for (StepPosition* p : positions)
        f->weights[static_cast<size_t>(p->index)] =
            mulSat(p->step ? res->amountUsedByTask(p->step) : 0,
                          static_cast<uint64_t>(std::max<int64_t>(0, stepInitiators(p->step))));
      sorters.push_back(f);
    }
  }
  if (sorters.size() == before) dprintfx(D_FULLDEBUG, "BF PR: JSH - no global constraints found\n");
  // These two are added whether or not a limit was hit, so sort has an order to draw from even
  // without global constraints.
  sorters.push_back(new ALL_ENOUGH_Sorter(s, positions));
  auto* nodes = new NumberNodes_Sorter(s, positions, clampInt(stepNodeCount(s)));
  nodes->weights.assign(positions.size(), 0);
  for (StepPosition* p : positions) nodes->weights[static_cast<size_t>(p->index)] = clampInt(stepMachinesHeld(p->step));
  sorters.push_back(nodes);
}

// positions and sorters are owned here; the containers in candidates are not deleted and stay with
// the caller.
JobSortHeuristic::~JobSortHeuristic() {
  for (StepPosition* p : positions) delete p;
  for (StepSorter* s : sorters) delete s;
}

// Merges the sorters' orders: each turn draws a sorter, takes its first position not yet taken,
// and marks it for all sorters through the shared taken flag. With orders A B C and C A B, drawing
// the first, the second and the first sorter again gives A, C, B.
void JobSortHeuristic::sort() {
  if (positions.size() < 2) return;
  dprintfx(D_FULLDEBUG, "BF PR: JSH - sorting %d steps for each of %d resource(s)\n", static_cast<int>(positions.size()),
           static_cast<int>(sorters.size()));
  std::vector<std::vector<StepPosition*>::iterator> cursors;
  for (StepSorter* s : sorters) {
    dprintfx(D_NEGOTIATE, "BF PR: JSH - StepSorter = %s\n", s->sorterName());
    s->sort();
    cursors.push_back(s->begin());
  }
  for (StepPosition* p : positions) p->taken = false;
  std::vector<StepPosition*> placed;
  // Sorters below a may still have positions to give; those from a on are used up.
  size_t a = sorters.size();
  while (a > 0 && placed.size() < positions.size()) {
    const size_t i = a > 1 ? static_cast<size_t>(draw_() % a) : 0;
    while (cursors[i] != sorters[i]->end() && (*cursors[i])->taken) ++cursors[i];
    if (cursors[i] == sorters[i]->end()) {
      --a;
      // The used-up sorter changes places with the last live one; the cursors swap along, since
      // both vectors share the index.
      if (a > 0 && i != a) {
        std::swap(sorters[i], sorters[a]);
        std::swap(cursors[i], cursors[a]);
      }
      continue;
    }
    StepPosition* p = *cursors[i];
    p->taken = true;
    placed.push_back(p);
    ++cursors[i];
  }
  // Positions that no sorter offered go last in their original order, so no candidate is lost.
  for (StepPosition* p : positions)
    if (!p->taken) {
      p->taken = true;
      placed.push_back(p);
    }
  // If the caller's list has changed size since construction, it is left alone rather than
  // overwritten in part.
  if (candidates == nullptr || candidates->size() != placed.size()) return;
  for (size_t j = 0; j < placed.size(); ++j) {
    (*candidates)[j] = placed[j]->container;
    dprintfx(D_FULLDEBUG, "BF PR: JSH [%d] = %s\n", static_cast<int>(j), placed[j]->container->name().data());
  }
}
