// The main cluster's decision about one scale-across step in a dispatching cycle: its old top
// dog withdrawn, the cluster-wide check, the hold on the step, then a start now on the active
// clusters, else a top dog at a common future start, else idle with its reasons.
#include <climits>

#include "cm/daemon/cm.h"
#include "cm/model/ClassRec.h"
#include "cm/model/ScaleAcrossStepData.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/queues/StepQueues.h"
#include "cm/scale/Distribution.h"
#include "cm/scale/MainFlow.h"
#include "cm/scale/MainStart.h"
#include "cm/scale/MetaScheduler.h"
#include "cm/sched/ResourceAllocation.h"
#include "cm/sched/SchedulingReasons.h"
#include "cm/sched/Scheduler.h"
#include "cm/sched/VirtualSpaces.h"
#include "cm/trans/MetaTransaction.h"
#include "lib/model/MetaData.h"
#include "lib/model/ZqMCluster.h"
#include "zqapi/log/Debug.h"
#include "zqapi/util/TextUtil.h"

using namespace ScaleAcross;

namespace {

int globalMaxTopDogs() { return cm::thecm ? cm::thecm->max_top_dogs : 1; }

// A step without a class record has no class limit. Equality counts as reached: 3 top dogs with a
// maximum of 3 leave no room.
bool classLimitReached(cmStep* step) {
  ClassRec* c = step->class_rec;
  return c != nullptr && c->top_dog_count >= c->max_top_dogs;
}

// Keeps a share of an immediate start in its cluster's record: one per start time delta, in
// ascending order.
void saveShares(ScaleAcrossStepData& sa, MetaData* m) {
  static const char* const fn = "ScaleAcrossMain::saveShares";
  dprintfx(D_FULLDEBUG, "SA: save %s for later processing\n", m->type_name());
  auto* r = dynamic_cast<MetaResponseMaxSubStep*>(m);
  // Answers of another type, or without a cluster to file them under, are dropped.
  if (r == nullptr || m->cluster() == nullptr) return;
  // schedule_scale_across_now_main reads these records under the same lock.
  lock_write(sa.step->scale_across_lock, fn, "_scale_across_lock");
  ClusterMetaResourceAllocations* rec = sa.cluster_resources.do_get(m->cluster());
  ContextList<MetaResourceAllocation>::cursor_t at = nullptr;
  for (MetaResourceAllocation* s = r->_max_sub_steps.list.next(at); s; s = r->_max_sub_steps.list.next(at)) {
    // Shares of different clusters later go into one list for the division, so the share itself
    // has to carry its cluster's name.
    s->cluster_name = m->cluster()->name;
    for (MetaResourceAllocation* held : rec->allocations())
      if (held->_start_time_delta == s->_start_time_delta) {
        dprintfx(D_FULLDEBUG, "SA: saveMetaResourceAllocation(): replace mra at start_time_delta = %d\n",
                 s->_start_time_delta);
        break;
      }
    rec->addAllocation(s);
  }
  lock_release(sa.step->scale_across_lock, fn, "_scale_across_lock");
}

}  // namespace

// Works in rounds: the old cluster states are cleared, the waiting scale-across steps are
// collected and distributed, and after the waits the states are filled again from the clusters
// that received a step.
void Hard::initializeScaleAcrossStepsMain() {
  static const char* const fn = "void Hard::initializeScaleAcrossStepsMain()";
  dprintfx(D_SCHED_CALLS, "initializeScaleAcrossStepsMain: Entered\n");
  cm* d = cm::thecm;
  if (d == nullptr) return;
  lock_write(d->scale_across_lock, fn, "_scale_across_lock");
  d->sa_cluster_states.clear();
  lock_release(d->scale_across_lock, fn, "_scale_across_lock");
  std::vector<cmStep*> steps;
  d->stepQueues().globalWaitQueue().scan(
      [](cmStep* s, void* v, void*) {
        // The reference keeps the step alive after the scan, across the distribution and its
        // waits; the last loop gives it back.
        if (s->isScaleAcross()) {
          s->get_ref("Hard::initializeScaleAcrossStepsMain");
          static_cast<std::vector<cmStep*>*>(v)->push_back(s);
        }
      },
      &steps, nullptr);
  // Every distribution goes out before the first wait: they run side by side.
  for (cmStep* s : steps)
    if (s->job) distributeJob(dynamic_cast<cmJob*>(s->job));
  for (cmStep* s : steps) waitForDistribute(s);
  for (cmStep* s : steps) {
    prepare_scale_across_step_main(s);
    s->rel_ref("Hard::initializeScaleAcrossStepsMain");
  }
  dprintfx(D_SCHED_CALLS, "initializeScaleAcrossStepsMain: Exiting(%d)\n", __LINE__);
}

// Enters the clusters where the step arrived into the daemon's cluster states as NOT_SENT. A step
// without scale-across data adds nothing.
void Hard::prepare_scale_across_step_main(cmStep* step) {
  static const char* const fn = "void Hard::prepare_scale_across_step_main(cmStep*)";
  cm* d = cm::thecm;
  ScaleAcrossStepData* sa = step->findScaleAcross();
  if (d == nullptr || sa == nullptr) return;
  std::vector<ZqMCluster*> arrived = sa->arrival_states.clustersIn(RECEIVED);
  lock_write(d->scale_across_lock, fn, "_scale_across_lock");
  for (ZqMCluster* c : arrived) d->sa_cluster_states.state(c, NOT_SENT);
  lock_release(d->scale_across_lock, fn, "_scale_across_lock");
  // Gives back the cluster references that came with the list from clustersIn.
  ScaleAcrossMain::releaseAll(arrived);
}

void Hard::schedule_scale_across_step_main(cmStep* step) {
  static const char* const fn = "void Hard::schedule_scale_across_step_main(cmStep*)";
  dprintfx(D_SCHED_CALLS, "schedule_scale_across_step_main: Entered\n");
  cm* d = cm::thecm;
  ScaleAcrossStepData* sa = step->findScaleAcross();
  const char* id = step->id().data();
  if (d == nullptr || sa == nullptr) {
    dprintfx(D_ALWAYS, "SA: step %s has no scale-across data; it is not scheduled.\n", id);
    return;
  }

  // 1. The step is planned afresh every cycle: its top dog of the last one goes.
  if (step->top_dog) {
    dprintfx(D_NEGOTIATE,
             "SA: schedule_scale_across_step_main(%s) step is TOP_DOG. Since will reschedule it, releasing "
             "resources.\n",
             id);
    // The object to withdraw is the one the daemon's allocation list holds for this step; if none
    // is found, the error is logged and planning goes on.
    TopDog* found = nullptr;
    for (ResourceAllocation* a : d->resource_allocation_list)
      if (auto* dog = dynamic_cast<TopDog*>(a))
        if (dog->step == step) {
          found = dog;
          break;
        }
    if (found)
      removeTopDogConsumer(found);
    else
      dprintfx(D_ALWAYS, "SA: ERROR in %s: expected to find TopDog object for step %s, but it was not found\n", fn,
               id);
  } else {
    // Reset only for a step that was no top dog; one that is planned again keeps its fudge.
    step->top_dog_fudge = 0;
  }

  // 2. The cluster-wide check; failing, no start now, and with a top-dog limit reached no
  // cluster is asked anything.
  bool now_possible = true;
  // Two separate questions: now_possible permits a start in this cycle, exchange permits asking
  // the clusters. A failed check with top-dog room left gives false and true, so the clusters are
  // synchronised but only a top dog is tried.
  bool exchange = true;
  // INT_MAX stands for no bound. A true result from the check means that it failed.
  int maxNodes = INT_MAX, maxTasks = INT_MAX;
  if (globalResource_check(step, maxNodes, maxTasks)) {
    dprintfx(D_NEGOTIATE | D_FULLDEBUG,
             "SA: global resources check did not pass for step %s. The maximum possible nodes = %d, max possible "
             "tasks = %d\n",
             id, maxNodes, maxTasks);
    now_possible = false;
    if (countOfTopDogs() >= globalMaxTopDogs() || classLimitReached(step)) exchange = false;
  }

  bool started = false, top_dog = false;
  std::vector<ZqMCluster*> active;
  if (exchange) {
    // 3. One timer for every exchange of the step in this cycle.
    lock_write(step->scale_across_lock, fn, "_scale_across_lock");
    startScaleAcrossStepTimer(*sa, step->id());
    lock_release(step->scale_across_lock, fn, "_scale_across_lock");
    // 4, 5.
    synchronizeWithLocalClusters(step);
    // The clusters come with references, given back by releaseAll after their last use. Without an
    // exchange the list stays empty, which also rules out the top-dog attempt below.
    active = ScaleAcrossMain::activeSynchronizedClusters(step);
    dprintfx(D_NEGOTIATE, "SA: Scheduling %s on following local clusters:\n", id);
    for (ZqMCluster* c : active) dprintfx(D_NEGOTIATE, "SA:     %s\n", c->name.data());
    if (active.empty()) {
      // 6.
      string text;
      dprintfToBuf(text, 3, "No active clusters available for scale-across step %s\n", id);
      dprintfx(D_ALWAYS, "SA: WARNING - %s", text.data());
      SchedulingReasons::addReason(text);
    } else if (now_possible) {
      // 7.
      started = schedule_scale_across_now_main(step, active);
    }
  }

  if (!started) {
    // 8.
    SchedulingReasons::addReason(string("Not enough resources to start now.\n"));
    // The reasons so far become the step's message and are then cleared, so reasons from the
    // top-dog attempt start a fresh list.
    const string text = SchedulingReasons::joined();
    SchedulingReasons::clear();
    setQueryMessage(step, text, false);
    // 9.
    const int limit = globalMaxTopDogs();
    string why;
    // The limits are tested here as well, because step 2 looks at them only when the cluster-wide
    // check fails.
    if (countOfTopDogs() >= limit) {
      dprintfToBuf(why, 3, "This step can not become a top-dog. Global MAX_TOP_DOGS limit of %d reached.\n", limit);
    } else if (classLimitReached(step)) {
      dprintfToBuf(why, 3, "This step can not become a top-dog. MAX_TOP_DOGS limit of %d reached for class \"%s\".\n",
                   step->class_rec->max_top_dogs, step->class_rec->name);
    } else if (!active.empty()) {
      top_dog = schedule_scale_across_top_dog_main(step, active);
    }
    if (why.length() > 0) {
      dprintfx(D_NEGOTIATE, "SA: TD %s", why.data());
      SchedulingReasons::addReason(why);
    }
    // 10.
    if (!top_dog) {
      dprintfx(D_NEGOTIATE, "SA: NO SOLUTION after NOW and TOP-DOG for step %s\n", id);
      // Leaves no earlier planning time for a later plan to count from.
      sa->previous_t_now = 0;
    }
  }
  ScaleAcrossMain::releaseAll(active);

  // 11. Whatever the outcome, nothing of this cycle's exchanges reaches the next one.
  lock_write(step->scale_across_lock, fn, "_scale_across_lock");
  sa->step_timer.cancel();
  lock_release(step->scale_across_lock, fn, "_scale_across_lock");
  dprintfx(D_FULLDEBUG, "SA: Timer canceled for %s.\n", id);
  sa->step_event.lock.p();
  // Posting first lets go of a waiter still blocked on the event; clearing the flag afterwards
  // keeps that post from ending a wait of the next cycle at once.
  if (!sa->step_event.posted) sa->step_event.do_post(0);
  sa->step_event.posted = 0;
  sa->step_event.lock.v();
  ScaleAcrossMain::clearExchange(*sa);
  dprintfx(D_FULLDEBUG, "SA: Hard::schedule_scale_across_step_main() DONE.\n");
  dprintfx(D_SCHED_CALLS, "schedule_scale_across_top_step_main: Exiting(%d)\n", __LINE__);
}

// Asks the clusters what they could start at once, divides the step over their answers and starts
// it if a division is found. False sends the caller on to the top-dog attempt.
bool Hard::schedule_scale_across_now_main(cmStep* step, std::vector<ZqMCluster*>& clusters) {
  static const char* const fn = "bool Hard::schedule_scale_across_now_main(cmStep*, std::vector<ZqMCluster*>&)";
  dprintfx(D_SCHED_CALLS, "schedule_scale_across_now_main: Entered\n");
  ScaleAcrossStepData* sa = step->findScaleAcross();
  if (sa == nullptr) return false;
  // Shares left from an earlier exchange would otherwise be mixed with the new answers.
  ScaleAcrossMain::clearExchange(*sa);

  auto* order = new MetaOrderScheduleMaxSubStep;
  // A single delta of 0 asks for a start now; scheduleMaxSubStepLocal turns it into the one time
  // 0.
  order->_proposed_start_time_deltas.insert(0);
  MetaOrderForScheduling* wrapper = ScaleAcrossMain::orderFor(step, order);
  ScaleAcrossMain::sendToEach(step, wrapper, clusters);
  // Drops this function's own reference once the order has been sent out.
  wrapper->rel_ref(fn);

  // saveShares files the answers as they are taken. A negative result gives up the start before a
  // share has been assigned, so there is no assignment to undo.
  if (sa->awaitAnswers(sa->response_states, [&](MetaData* m) { saveShares(*sa, m); }) < 0) return false;

  // One list takes the shares of the different clusters, limited to those with delta 0; the
  // division chosen from it goes into the result.
  MetaScheduler::Shares available, result;
  ContextList<MetaResourceAllocation>::cursor_t at = nullptr;
  lock_read(step->scale_across_lock, fn, "_scale_across_lock");
  for (ClusterMetaResourceAllocations* rec : sa->cluster_resources.clusters())
    for (MetaResourceAllocation* s : rec->allocations())
      if (s->_start_time_delta == 0) available.insert_last(s, at);
  lock_release(step->scale_across_lock, fn, "_scale_across_lock");

  DivisionReasons reasons;
  const bool found = MetaScheduler::schedule_step(DivisionStep::of(*step), available, result, reasons);
  // Passed on whether or not a division was found; after a failure the caller puts them into the
  // step's message.
  for (const std::string& r : reasons.texts()) SchedulingReasons::addReason(string(r.c_str()));
  if (found) {
    dprintfx(D_NEGOTIATE, "SA: Solution found for step %s\n", step->id().data());
    ScaleAcrossMain::assign_and_start_step_main(*this, step, result, 0);
  } else {
    dprintfx(D_NEGOTIATE, "SA: NO SOLUTION IN V0 :-(\n");
  }
  dprintfx(D_SCHED_CALLS, "schedule_scale_across_now_main: Exiting(%d)\n", __LINE__);
  return found;
}
