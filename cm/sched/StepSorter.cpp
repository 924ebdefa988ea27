#include "cm/sched/StepSorter.h"

#include "cm/sched/ResourceUpdatingContainer.h"
#include "cm/model/cmStep.h"
#include "zqapi/log/Debug.h"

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

bool greater_than_heuristic_2(cmStep* a, cmStep* b) {
  if (a == nullptr || b == nullptr) return a != nullptr && b == nullptr;
  if (a->preempt_count != b->preempt_count) return a->preempt_count < b->preempt_count;
  if (a->preemptTime != b->preemptTime) return a->preemptTime < b->preemptTime;
  return strcmpx(a->id().data(), b->id().data()) < 0;
}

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
  for (StepPosition* p : positions_)
    for (StepPosition* q : positions_)
      for (StepPosition* r : positions_)
        if ((*this)(p, q) && (*this)(q, r) && !(*this)(p, r))
          dprintfx(D_ALWAYS, "BF PR: analyze; SWO broken! %d > %d > %d but %d !> %d\n", p->index,
                   q->index, r->index, p->index, r->index);
}

JobSortHeuristic::~JobSortHeuristic() {
  for (StepPosition* p : positions) delete p;
  for (StepSorter* s : sorters) delete s;
}
