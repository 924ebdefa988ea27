// The marks the backfill cycle sets on its steps before it walks them: the just-arrived mark
// goes (a step is passed over in the cycle in which it arrives), each step gets its position
// in the cycle's order, a coscheduled group is examined through the first of its steps the
// walk meets, and the waiting steps that a step further down the order may preempt are
// marked, so that a start planned for them waits for the end of the cycle.
#include <functional>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/model/ClassRec.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/queues/StepQueues.h"
#include "cm/sched/Scheduler.h"
#include "lib/model/Reservation.h"
#include "zqapi/log/Debug.h"
#include "zqapi/util/TextUtil.h"

namespace {

// The steps of a queue in its order, each with a reference for the caller.
std::vector<cmStep*> stepsOf(BTreeManager<cmStep, cmStep>& queue) {
  std::vector<cmStep*> out;
  queue.scan(
      [](cmStep* s, void* v, void*) {
        s->get_ref("Hard cycle marks");
        static_cast<std::vector<cmStep*>*>(v)->push_back(s);
      },
      &out, nullptr);
  return out;
}

void releaseAll(std::vector<cmStep*>& steps) {
  for (cmStep* s : steps) s->rel_ref("Hard cycle marks");
  steps.clear();
}

// fn for each bound step of each active reservation (a series by its current occurrence),
// reservations in path order, a reference on the reservation held meanwhile.
void eachActiveReservationStep(const std::function<void(cmStep*)>& fn) {
  static const char* const label = "Hard: active reservation steps";
  cm* d = cm::thecm;
  if (d == nullptr) return;
  dprintfx(D_LOCKING, "%s: Attempting to acquire read lock for active_reservation_path.lock\n", label);
  d->global_reservation_path.scan(
      [](cmReservation* r, void* v, void*) {
        const Reservation* now = r->isRecurring() ? r->getFirstOccurrence() : r;
        if (now == nullptr || (now->state != RESERVATION_ACTIVE && now->state != RESERVATION_ACTIVE_SHARED)) return;
        r->get_ref(label);
        const auto& each = *static_cast<const std::function<void(cmStep*)>*>(v);
        for (int i = 0; i < r->boundSteps.size(); ++i) {
          string id = r->boundSteps[i];
          cmStep* s = cmModel::the().global_steppath.find(&id);
          if (s == nullptr) continue;
          each(s);
          s->rel_ref(label);
        }
        r->rel_ref(label);
      },
      const_cast<std::function<void(cmStep*)>*>(&fn), nullptr);
  dprintfx(D_LOCKING, "%s: Released read lock for active_reservation_path.lock\n", label);
}

void clearJustArrived(cmStep* s) {
  static const char* const fn = "void Hard::initializeStepJustArrived()";
  Step::writeLock(s, fn, __LINE__);
  s->step_flags &= ~cmStep::JUST_ARRIVED;
  Step::unlock(s, fn, __LINE__);
}

bool dataStagingStep(cmStep* s) {
  return (s->stepVars().flags & (StepVars::DSTG_IN | StepVars::DSTG_OUT)) != 0;
}
bool scaleAcrossStep(cmStep* s) { return (s->stepVars().flags & StepVars::SCALE_ACROSS) != 0; }

}  // namespace

void Hard::initializeStepJustArrived() {
  dprintfx(D_ENTRY, "initializeStepJustArrived: Entered\n");
  if (cm* d = cm::thecm) {
    StepQueues& q = d->stepQueues();
    for (BTreeManager<cmStep, cmStep>* queue : {&q.fastpathQueue(), &q.systemPreemptedQueue(), &q.globalWaitQueue()}) {
      std::vector<cmStep*> steps = stepsOf(*queue);
      for (cmStep* s : steps) clearJustArrived(s);
      releaseAll(steps);
    }
    eachActiveReservationStep(clearJustArrived);
  }
  dprintfx(D_SCHED_CALLS, "initializeStepJustArrived: Exiting(%d)\n", __LINE__);
}

int Hard::initializeStepQueuePositions(BTreeManager<cmStep, cmStep>& queue, int next) {
  queue.scan([](cmStep* s, void* v, void*) { s->queue_position = (*static_cast<int*>(v))++; }, &next, nullptr);
  return next;
}

void Hard::initializeStepQueuePositions() {
  dprintfx(D_ENTRY, "initializeStepQueuePositions: Entered\n");
  if (cm* d = cm::thecm) {
    StepQueues& q = d->stepQueues();
    int next = initializeStepQueuePositions(q.systemPreemptedQueue(), 0);
    eachActiveReservationStep([&next](cmStep* s) { s->queue_position = next++; });
    initializeStepQueuePositions(q.globalWaitQueue(), next);
  }
  dprintfx(D_SCHED_CALLS, "initializeStepQueuePositions: Exiting(%d)\n", __LINE__);
}

bool Hard::isStepPrimaryCoSchedule(cmStep* step, BTreeManager<cmStep, cmStep>& queue) {
  static const char* const fn = "bool Hard::isStepPrimaryCoSchedule(cmStep*, BTreeManager<cmStep, cmStep>&)";
  dprintfx(D_ENTRY, "isStepPrimaryCoSchedule: Entered\n");
  if (!step->isCoscheduled() || step->job == nullptr) return true;
  if (step->coschedule_follower == 1) return false;
  Step::writeLock(step, fn, __LINE__);
  bool failed = false;
  UiLink<Step>* link = nullptr;
  for (Step* each = step->job->getFirstCoscheduleStep(link); each; each = step->job->getNextCoscheduleStep(link)) {
    auto* s = dynamic_cast<cmStep*>(each);
    if (s == nullptr) continue;
    dprintfx(D_LOCKING, "%s: Attempting to get read lock for idle_queue.lock\n", fn);
    cmStep* found = queue.find(s);
    dprintfx(D_LOCKING, "%s: Released lock for idle_queue.lock\n", fn);
    string text;
    if (found == nullptr) {
      failed = true;
      dprintfToBuf(text, 3, "Step %s cannot be scheduled because coschedule step %s(state %s) is not in the same queue.\n",
                   step->id().data(), s->id().data(), Step::stateName(s->state));
    } else {
      found->rel_ref(fn);
      if (!s->isSchedulable()) {
        failed = true;
        if (s->state != Step::IDLE && s->state != Step::PREEMPTED)
          dprintfToBuf(text, 3,
                       "Step %s cannot be scheduled because coschedule step %s(state %s) is not in Idle or Preempted "
                       "state.\n",
                       step->id().data(), s->id().data(), Step::stateName(s->state));
        else if (s->in_start_collection)
          dprintfToBuf(text, 3,
                       "Step %s cannot be scheduled because coschedule step %s(state %s) is waiting to be started.\n",
                       step->id().data(), s->id().data(), Step::stateName(s->state));
      }
    }
    if (text.length() > 0) {
      dprintfx(D_NEGOTIATE, "%s", text.data());
      setQueryMessage(step, text, true);
    }
    if (s != step) s->coschedule_follower = 1;
  }
  if (failed) setConsideredAt(step, virtual_spaces()->timeOf(0));
  Step::unlock(step, fn, __LINE__);
  if (failed) dprintfx(D_SCHED_CALLS, "isStepPrimaryCoSchedule: Exiting(%d)\n", __LINE__);
  return !failed;
}

void Hard::initializeStepPreemptDependencies() {
  static const char* const fn = "void Hard::initializeStepPreemptDependencies()";
  dprintfx(D_SCHED_CALLS, "initializeStepPreemptDependencies: Entered\n");
  cm* d = cm::thecm;
  if (d == nullptr) return;
  StepQueues& q = d->stepQueues();
  // The positions are this cycle's: what a class kept from the last one must not count.
  cmModel::the().classpath.scan([](ClassRec* c, void*, void*) { c->last_preemptor_position = 0; }, nullptr, nullptr);
  dprintfx(D_LOCKING, "%s: Attempting to acquire read lock for Sys preempted path lock\n", fn);
  std::vector<cmStep*> order = stepsOf(q.systemPreemptedQueue());
  std::vector<cmStep*> waiting = stepsOf(q.globalWaitQueue());
  order.insert(order.end(), waiting.begin(), waiting.end());
  // The last position whose class may preempt every class.
  int all = 0;
  for (size_t k = 0; k < order.size(); ++k) {
    cmStep* s = order[k];
    const int i = static_cast<int>(k) + 1;
    Step::readLock(s, fn, __LINE__);
    if (PreemptClassRec* rule = s->class_rec ? s->class_rec->preempt_rule : nullptr)
      for (int e = 0; e < rule->count(); ++e) {
        if (strcmpx(rule->class_names[static_cast<size_t>(e)].data(), "avodadures") == 0) {
          all = i;
          continue;
        }
        // An entry naming a class without a record preempts nothing.
        if (ClassRec* c = e < static_cast<int>(rule->classes.size()) ? rule->classes[static_cast<size_t>(e)] : nullptr)
          c->last_preemptor_position = i;
      }
    Step::unlock(s, fn, __LINE__);
  }
  for (size_t k = 0; k < order.size(); ++k) {
    cmStep* s = order[k];
    const int i = static_cast<int>(k) + 1;
    Step::readLock(s, fn, __LINE__);
    const int preemptor = s->class_rec ? s->class_rec->last_preemptor_position : 0;
    if (dataStagingStep(s) || scaleAcrossStep(s) || preemptor <= i)
      s->preempt_candidate = i < all ? 1 : 0;
    else
      s->preempt_candidate = 1;
    Step::unlock(s, fn, __LINE__);
  }
  releaseAll(order);
  dprintfx(D_LOCKING, "%s: Released lock for Sys preempted path lock\n", fn);
  dprintfx(D_SCHED_CALLS, "initializeStepPreemptDependencies: Exiting(%d)\n", 3305);
}
