// What the backfill scheduler keeps on each step for the job query: the text that tells why
// the step does not run, when it was last considered, whether it holds a reserved future
// start (a top dog) and since when, and the attempt's schedule result. A coscheduled group
// gets the same data on every step.
#include <cinttypes>

#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/sched/ResourceAllocation.h"
#include "cm/sched/Scheduler.h"
#include "lib/model/StepScheduleResult.h"
#include "zqapi/log/Debug.h"
#include "zqapi/util/Format.h"

namespace {

// The eight quota bits of the flags word; the job queue daemon's max_jobs_scheduled bit and
// every other one stay.
constexpr unsigned kQueryBits = Scheduler::ALL_TASKS | (Scheduler::ALL_MAXJOBS & ~Scheduler::SCHEDD_MAXJOBS);

}  // namespace

void Hard::setQueryMessage(cmStep* step, const string& text, bool clear) {
  static const char* const fn = "void Hard::setQueryMessage(cmStep*, string&, bool)";
  eachCoscheduledStep(step, fn, [&](cmStep* s) {
    if (clear)
      s->setMessages(text.data());
    else
      s->addMessage(text.data());
  });
}

void Hard::setConsideredAt(cmStep* step, int64_t when) {
  static const char* const fn = "void Hard::setConsideredAt(cmStep*, time_t&)";
  eachCoscheduledStep(step, fn, [when](cmStep* s) { s->consideredTime = when; });
}

void Hard::clearQueryData(cmStep* step) {
  static const char* const fn = "void Hard::clearQueryData(cmStep*)";
  eachCoscheduledStep(step, fn, [](cmStep* s) { s->flags &= ~static_cast<int>(kQueryBits); });
}

void Hard::addStaticReasons(cmStep* step) {
  static const char* const fn = "void Hard::addStaticReasons(cmStep*)";
  eachCoscheduledStep(step, fn, [](cmStep* s) { s->setMessages(s->sched_messages.data()); });
}

bool Hard::do_dispatching_time_is_up(int64_t deadline, const char* queue) {
  if (deadline == 0 || cmModel::now() <= deadline) return false;
  dprintfx(D_ALWAYS,
           "Exceeded NEGOTIATOR_CYCLE_TIME_LIMIT of %d, ending this dispatching cycle without examining steps in the "
           "%s queue.\n",
           cycle_time_limit, queue ? queue : "");
  return true;
}

void Hard::do_dispatching_post_schedule_step(cmStep* step) {
  dprintfx(D_ENTRY, "do_dispatching_post_schedule_step: Entered\n");
  // The result is the negotiator thread's own and never sent: the caller's hold on the step
  // keeps the query from reading it half moved.
  StepScheduleResult::transferScheduleResult(step);
  dprintfx(D_SCHED_CALLS, "do_dispatching_post_schedule_step: Exiting(%d)\n", __LINE__);
}

void Hard::setTopDogData(TopDog* dog) {
  static const char* const fn = "void Hard::setTopDogData(TopDog*)";
  Step::writeLock(dog->step, fn, __LINE__);
  dog->step->setTopDogData(dog);
  Step::unlock(dog->step, fn, __LINE__);
}

void Hard::clearTopDogData(TopDog* dog) {
  static const char* const fn = "void Hard::clearTopDogData(TopDog*)";
  Step::writeLock(dog->step, fn, __LINE__);
  dog->step->clearTopDogData();
  Step::unlock(dog->step, fn, __LINE__);
}

void Hard::printTopDogData(TopDog* dog) {
  static const char* const fn = "void Hard::printTopDogData(TopDog*)";
  Step::readLock(dog->step, fn, __LINE__);
  dog->step->printTopDogData(dog);
  Step::unlock(dog->step, fn, __LINE__);
}

void Hard::formerTopDog(TopDog* dog) {
  dprintfx(D_NEGOTIATE, "TD: Step %s is no longer a top dog.\n", dog->step->id().data());
}

// --- The step's own top-dog data ---

void cmStep::setTopDogData(TopDog* dog) {
  top_dog_mark = 1;
  top_dog = dog->persistent ? dog : nullptr;
  topDogStartTime = dog->getStartTime();
}

void cmStep::clearTopDogData() {
  top_dog_mark = 0;
  top_dog = nullptr;
  topDogStartTime = 0;
}

void cmStep::printTopDogData(TopDog* dog) {
  if (!dprintf_flag_is_set(D_NEGOTIATE)) return;
  char when[NLS_TIME_BUF];
  CTime_r(when, dog->getStartTime());
  const char* id = stepId.data();
  if (top_dog_mark == 0) {
    dprintfx(D_NEGOTIATE, "TD: Step %s is a new top dog. Start time is %s", id, when);
    return;
  }
  const int64_t d = dog->getStartTime() - topDogStartTime;
  if (d == 0)
    dprintfx(D_NEGOTIATE, "TD: Step %s remains a top dog, no change in start time. Start time is %s", id, when);
  else if (d > 0)
    dprintfx(D_NEGOTIATE, "TD: Step %s remains a top dog, start time increased by %" PRId64 " seconds. Start time is %s",
             id, d, when);
  else
    dprintfx(D_NEGOTIATE, "TD: Step %s remains a top dog, start time decreased by %" PRId64 " seconds. Start time is %s",
             id, -d, when);
}
