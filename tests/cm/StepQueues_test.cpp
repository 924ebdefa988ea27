// The step queues: where a step of each state stands (queues, marks, counts), completion and
// its codes, discarded steps, dependencies and the steps that wait on them, and a random walk
// of legal moves that must keep every queue and amount consistent and give everything back.
#include <gtest/gtest.h>

#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "cm/sched/Scheduler.h"
#include "cm/trans/StepTransactions.h"
#include "cm/machine/cmMachine.h"
#include "tests/cm/QueueFixture.h"

namespace {

// Steps are built with job() and step(), put in the queues by arrive(), driven by move() and taken
// out by leave(), and the tests compare queue membership, counters, captured log lines and sent
// orders with expected values. Tests that call the queues' own transitions directly take the
// step's write lock around the call. The steps belong to one user, alice, so counts add up on
// shared records and each table row must give back what it took before the next begins.
// DependencyTest adds pairs of steps where the end of one moves the other. RandomWalkTest
// recomputes the totals from the steps after each move and compares them with the stored ones.
const char* const kAdmin =
    "default: type = user\n"
    "bob: type = user\n\tmaxqueued = 0\n"
    "default: type = group\n"
    "default: type = class\n";

class StepQueuesTest : public QueueFixture {
 protected:
  // The base SetUp runs first, then the administration text above is configured, so the user,
  // group and class defaults are in place before a test creates its first step.
  void SetUp() override {
    QueueFixture::SetUp();
    configure("", kAdmin);
  }
  // Everything the queues count, for one user, group and class.
  struct Amounts {
    // The defaulted operator== compares the fields in one go, so a single ASSERT_EQ covers them
    // all. The order here must match the braces in amounts() and in the expected values, since
    // they are filled by position and all are int: a swap would compile.
    int queued, running, idle, steps_running, tasks, class_tasks, total;
    bool operator==(const Amounts&) const = default;
  };
  // The numbers come from three records: the user's, the class's, and the one for the user within
  // the class, which holds the idle count. The step must have arrived first so that these pointers
  // are set.
  Amounts amounts(cmStep* s) {
    return {s->user_rec->queued_count,           s->user_rec->running_count,
            s->user_class_rec->idle_count,       s->user_rec->steps_running.getReal(),
            s->user_rec->cur_total_tasks.getReal(), s->class_rec->cur_total_tasks.getReal(),
            s->user_rec->total_count};
  }
};

// How a step of each state is placed.
struct Placement {
  // The state asked of move(). It differs from expect_state where a hold or a later start date
  // diverts an Idle step: IDLE with USER_HOLD ends in HOLD, and IDLE with a start of 100000 ends
  // in DEFERRED.
  int state;
  bool machines;    // given machines when it moves there
  int hold;         // bits set before the move (a held Idle step becomes Hold)
  // Relative to the current time; 0 means no start date at all and is stored as 0, not as now.
  int64_t start;    // a start date after now (an Idle step becomes Deferred)
  int expect_state;
  bool counted_queued, global_wait, class_waiting, class_not_queued, hold_q, deferred_q,
      completed_q, pending_q, running_q, user_preempted;
  // The expected amounts after the move, for one step of two tasks. idle and running_count are not
  // opposites: a RESUME_PENDING step has 0 in both yet 1 in steps_running.
  int idle, running_count, steps_running, tasks;
};

TEST_F(StepQueuesTest, EachStateHasItsQueuesMarksAndCounts) {
  // Each step has two tasks, so a charged machine shows 2. PENDING and STARTING still count as
  // idle although they already hold a machine. VACATE_PENDING keeps its place among the running
  // steps, but its tasks are already off the machine. The preempted states stay counted as queued
  // and hold neither tasks nor a running slot here.
  const Placement table[] = {
      // st  mach hold start  expect            cq  gw  cw  cnq hq  dq  cmp pq  rq  up   idle run sr tasks
      {Step::IDLE, false, 0, 0, Step::IDLE, true, true, true, false, false, false, false, false, false, false, 1, 0, 0, 0},
      {Step::IDLE, false, Step::USER_HOLD, 0, Step::HOLD, false, false, false, false, true, false, false, false, false, false, 0, 0, 0, 0},
      {Step::IDLE, false, 0, 100000, Step::DEFERRED, false, false, false, false, false, true, false, false, false, false, 0, 0, 0, 0},
      {Step::PENDING, true, 0, 0, Step::PENDING, true, false, false, false, false, false, false, true, false, false, 1, 0, 1, 2},
      {Step::STARTING, true, 0, 0, Step::STARTING, true, false, false, false, false, false, false, true, false, false, 1, 0, 1, 2},
      {Step::RESUME_PENDING, true, 0, 0, Step::RESUME_PENDING, true, false, false, false, false, false, false, true, false, false, 0, 0, 1, 2},
      {Step::RUNNING, true, 0, 0, Step::RUNNING, true, false, false, false, false, false, false, false, true, false, 0, 1, 1, 2},
      {Step::VACATE_PENDING, true, 0, 0, Step::VACATE_PENDING, true, false, false, false, false, false, false, false, true, false, 0, 1, 1, 0},
      {Step::REMOVE_PENDING, false, 0, 0, Step::REMOVE_PENDING, false, false, false, false, false, false, true, false, false, false, 0, 0, 0, 0},
      {Step::COMPLETED, false, 0, 0, Step::COMPLETED, false, false, false, false, false, false, true, false, false, false, 0, 0, 0, 0},
      {Step::REMOVED, false, 0, 0, Step::REMOVED, false, false, false, false, false, false, true, false, false, false, 0, 0, 0, 0},
      {Step::CANCELED, false, 0, 0, Step::CANCELED, false, false, false, false, false, false, true, false, false, false, 0, 0, 0, 0},
      {Step::NOT_RUN, false, 0, 0, Step::NOT_RUN, false, false, false, false, false, false, true, false, false, false, 0, 0, 0, 0},
      {Step::PREEMPTED, true, 0, 0, Step::PREEMPTED, true, false, false, false, false, false, false, false, false, true, 0, 0, 0, 0},
      {Step::PREEMPT_PENDING, true, 0, 0, Step::PREEMPT_PENDING, true, false, false, false, false, false, false, false, false, true, 0, 0, 0, 0},
  };
  // Numbers the jobs h.1, h.2 and so on, so that no two rows share a job or step id.
  int row = 0;
  for (const Placement& p : table) {
    SCOPED_TRACE(Step::stateName(p.expect_state));
    cmJob* j = job((std::string("h.") + std::to_string(++row)).c_str(), "alice");
    cmStep* s = step(j, (std::string(j->name.data()) + ".0").c_str(), "small", "staff", Step::IDLE, {2});
    arrive(s);
    // One queued, idle step in total, with nothing running and no tasks charged. As all rows share
    // the same user, this also proves that the row before left nothing behind; ASSERT stops the
    // test, because later numbers would mean nothing.
    const Amounts start{1, 0, 1, 0, 0, 0, 1};
    ASSERT_EQ(amounts(s), start);
    // Hold bits and start date go in after the arrival and before the move, since it is the move
    // to Idle that turns them into Hold or Deferred.
    s->flags |= p.hold;
    s->stepVars().startDate = p.start ? cmModel::now() + p.start : 0;
    if (p.state == Step::IDLE) {
      move(s, Step::IDLE);
    } else {
      move(s, p.state, p.machines ? std::vector<const char*>{"m1.example.org"} : std::vector<const char*>{});
    }
    cmMachine* m1 = machine("m1.example.org");
    EXPECT_EQ(s->state, p.expect_state);
    EXPECT_EQ((s->step_flags & cmStep::COUNTED_QUEUED) != 0, p.counted_queued);
    EXPECT_EQ(queues->inGlobalWait(s), p.global_wait);
    // rel_ref runs only when find returned the step, because && stops at a null result. This pairs
    // each successful lookup with one release; calling it without a hit would drop a reference
    // that the lookup never gave.
    EXPECT_EQ(s->class_rec->waiting_queue.find(s) != nullptr && s->rel_ref(nullptr) >= 0, p.class_waiting);
    EXPECT_EQ(queues->inHold(s), p.hold_q);
    EXPECT_EQ(queues->inDeferred(s), p.deferred_q);
    EXPECT_EQ(queues->inCompleted(s), p.completed_q);
    EXPECT_EQ(queues->inPending(m1, s), p.pending_q);
    EXPECT_EQ(queues->inRunning(m1, s), p.running_q);
    EXPECT_EQ(queues->inUserPreempted(s), p.user_preempted);
    EXPECT_EQ(s->user_class_rec->idle_count, p.idle);
    EXPECT_EQ(s->user_rec->running_count, p.running_count);
    EXPECT_EQ(s->user_rec->steps_running.getReal(), p.steps_running);
    EXPECT_EQ(m1->tasks_running.getReal(), p.tasks);
    // The schedd machine's running count follows the same rule as the user's steps_running, so one
    // table column serves for both.
    EXPECT_EQ(queues->scheddRunning(s->schedd_machine), p.steps_running);
    // Pending and running steps must also be on the step path of the machine. The count of the
    // global step path is tested further down, after the step has left.
    if (p.pending_q || p.running_q) {
      EXPECT_TRUE(queues->onStepPath(m1, s));
    }
    // A plain completion keeps code 0, while removed and canceled steps both get 1001, and a step
    // that was not run gets 1002. The codes come from the transition itself, as the test sets
    // none.
    if (p.state == Step::COMPLETED || p.state == Step::REMOVED || p.state == Step::CANCELED) {
      EXPECT_EQ(s->completionCode, p.state == Step::COMPLETED ? 0 : 1001);
    }
    if (p.state == Step::NOT_RUN) {
      EXPECT_EQ(s->completionCode, 1002);
    }
    // Whatever state the row ended in, leaving must bring the user, the class, the machine and the
    // schedd back to zero. For a RUNNING row that means one running step and two tasks are given
    // back; for a COMPLETED row they must not be taken off a second time.
    leave(s);
    EXPECT_EQ(s->user_rec->queued_count, 0);
    EXPECT_EQ(s->user_rec->total_count, 0);
    EXPECT_EQ(s->user_class_rec->idle_count, 0);
    EXPECT_EQ(s->user_rec->steps_running.getReal(), 0);
    EXPECT_EQ(s->user_rec->cur_total_tasks.getReal(), 0);
    EXPECT_TRUE(unloaded(m1));
    EXPECT_EQ(queues->scheddRunning(s->schedd_machine), 0);
    EXPECT_EQ(cmModel::the().global_steppath.count(), 0);
  }
}

// The user's queued count goes 1, 0, 1. Clearing the hold bit does not move the step by itself;
// readmit() is what puts it back in the queues.
TEST_F(StepQueuesTest, HeldStepReturnsToIdleAndUnheldIsQueuedAgain) {
  cmStep* s = arrive(step(job("h.1", "alice"), "h.1.0"));
  s->flags |= Step::USER_HOLD;
  move(s, Step::IDLE);
  ASSERT_EQ(s->state, Step::HOLD);
  EXPECT_EQ(s->user_rec->queued_count, 0);
  s->flags &= ~Step::USER_HOLD;
  readmit(s);
  EXPECT_EQ(s->state, Step::IDLE);
  EXPECT_TRUE(queues->inGlobalWait(s));
  EXPECT_EQ(s->user_rec->queued_count, 1);
}

// Both steps name the same reservation, so only the binding differs. Both wait in the class, hence
// the count of 2, but the firm one must stay out of the global wait queue.
TEST_F(StepQueuesTest, FirmlyBoundStepWaitsOnlyInItsClass) {
  cmStep* firm = step(job("h.1", "alice"), "h.1.0");
  firm->reservationId = "r.1";
  firm->reservationBinding = Step::BIND_FIRM;
  cmStep* soft = step(job("h.2", "alice"), "h.2.0");
  soft->reservationId = "r.1";
  soft->reservationBinding = Step::BIND_SOFT;
  arrive(firm);
  arrive(soft);
  EXPECT_FALSE(queues->inGlobalWait(firm));
  EXPECT_TRUE(queues->inGlobalWait(soft));
  EXPECT_EQ(firm->class_rec->waiting_queue.count(), 2);
}

TEST_F(StepQueuesTest, FastPathStepWaitsOnTheFastPath) {
  cmStep* s = step(job("h.1", "alice"), "h.1.0");
  // Set before arrive(), because the arrival chooses between the fast path and the global wait
  // queue.
  s->fastpath = 1;
  arrive(s);
  EXPECT_TRUE(queues->inFastpath(s));
  EXPECT_FALSE(queues->inGlobalWait(s));
  // Equality and not a bit test: the arrival must mark the fast path dirty and no other queue.
  EXPECT_EQ(queues->queueDirtyFlags(), StepQueues::FASTPATH_DIRTY);
}

// Mode 2 on a running step vacates it and also sets a user hold with its time. Contrast mode 0 on
// an idle step in the next test, which ends in REMOVE_PENDING.
TEST_F(StepQueuesTest, VacateWithUserHoldQueuesOneTerminateOrder) {
  cmStep* s = arrive(step(job("h.1", "alice"), "h.1.0"));
  move(s, Step::RUNNING, {"m1.example.org"});
  // terminate() is called straight on the queues, so the test holds the step's write lock for the
  // duration of the call and lets go of it before looking at the results.
  Step::writeLock(s, "test", __LINE__);
  queues->terminate(s, string("root"), 2);
  Step::unlock(s, "test", __LINE__);
  EXPECT_EQ(s->state, Step::VACATE_PENDING);
  EXPECT_TRUE(s->flags & Step::USER_HOLD);
  EXPECT_GT(s->userHoldTime, 0);
  // This has to be an ASSERT, since the next lines index orders[0] and would read past the end of
  // an empty list.
  ASSERT_EQ(ordersOf(133), 1);
  auto* order = dynamic_cast<JobTerminateCommand*>(orders[0]);
  ASSERT_NE(order, nullptr);
  EXPECT_EQ(order->mode(), 2);
  EXPECT_STREQ(order->requester().data(), "root");
  EXPECT_EQ(order->step(), s);
}

TEST_F(StepQueuesTest, RemoveAsksForACycleAndShowsTheQueues) {
  cmStep* s = arrive(step(job("h.1", "alice"), "h.1.0"));
  int cycles = 0;
  // Counts the requests for a scheduling cycle. The expected 1 rules out both a missing request
  // and a repeated one for a single removal.
  queues->request_cycle = [&] { ++cycles; };
  // The capture starts after the arrival and before the removal, so that the exact count of queue
  // lines below covers the removal alone.
  LogCapture log(D_QUEUE);
  Step::writeLock(s, "test", __LINE__);
  queues->terminate(s, string("alice"), 0);
  Step::unlock(s, "test", __LINE__);
  EXPECT_EQ(s->state, Step::REMOVE_PENDING);
  // The removal code is already there in REMOVE_PENDING, before the step reaches its final state.
  EXPECT_EQ(s->completionCode, 1001);
  EXPECT_EQ(cycles, 1);
  EXPECT_EQ(ordersOf(133), 1);
  EXPECT_TRUE(log.contains("Queues before remove"));
  // Before: the user's and group's queued queues and the class waiting queue; after: the
  // user's and group's not queued queues.
  EXPECT_EQ(log.count("Found step h.1.0"), 5);
}

TEST_F(StepQueuesTest, SuspendedStepRemembersTheStateItHadBefore) {
  cmStep* s = arrive(step(job("h.1", "alice"), "h.1.0"));
  move(s, Step::RUNNING, {"m1.example.org"});
  Step::writeLock(s, "test", __LINE__);
  queues->preempt_hold(s);
  Step::unlock(s, "test", __LINE__);
  EXPECT_EQ(s->state, Step::PREEMPT_PENDING);
  // queued_state keeps the state from before the suspension, while state already shows
  // PREEMPT_PENDING. Both must be looked at to know where the step came from.
  EXPECT_EQ(s->queued_state, Step::RUNNING);
  EXPECT_TRUE(queues->inUserPreempted(s));
  EXPECT_EQ(s->user_rec->user_preempted_steps_queued, 1u);
  EXPECT_EQ(machine("m1.example.org")->preempted_initiators, 1);
}

TEST_F(StepQueuesTest, SecondCompletionIsRefusedAndTheStepStaysCompleted) {
  cmStep* s = arrive(step(job("h.1", "alice"), "h.1.0"));
  move(s, Step::RUNNING, {"m1.example.org"});
  move(s, Step::COMPLETED);
  LogCapture log(D_ALWAYS);
  Step::writeLock(s, "test", __LINE__);
  // The step is dequeued first, so the refused completion must still end with the step in the
  // completed queue and not leave it outside. The return value 1 reports the refusal, and the
  // job's active count must stay at 0 and not drop to -1.
  queues->dequeue_step(s);
  EXPECT_EQ(queues->enqueue_step_completed(s, 0), 1);
  Step::unlock(s, "test", __LINE__);
  EXPECT_TRUE(log.contains("Step h.1.0 already COMPLETED"));
  EXPECT_TRUE(queues->inCompleted(s));
  EXPECT_EQ(s->cm_job->active_steps, 0);  // counted out of its job once
}

// The job learns how each named step ended.
TEST_F(StepQueuesTest, CompletedNamedStepsGiveTheirJobTheirReturnCode) {
  // The expected value follows the layout of a wait status. 0x0300 has no signal bits, so the exit
  // code is its high byte, 3; 0x0009 has signal bits and is passed on whole, as 9. For REMOVED and
  // NOT_RUN the state decides, and the stored 0 is replaced by 1001 or 1002.
  struct Case {
    const char* name;
    int state;
    int code;
    // Whether the job must have an attribute of this name. The last row ends with 0x0300 just like
    // the first, but a step named only by its number leaves nothing on the job.
    bool attribute;
    int rc;
  } cases[] = {
      {"step_a", Step::COMPLETED, 0x0300, true, 3},
      {"step_b", Step::COMPLETED, 0x0009, true, 9},  // killed by a signal: the status itself
      {"step_c", Step::REMOVED, 0, true, 1001},
      {"step_d", Step::NOT_RUN, 0, true, 1002},
      {"0", Step::COMPLETED, 0x0300, false, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cmJob* j = job((std::string("h.") + std::to_string(++n)).c_str(), "alice");
    cmStep* s = step(j, (std::string(j->name.data()) + ".0").c_str());
    s->name = c.name;
    arrive(s);
    move(s, Step::RUNNING, {"m1.example.org"});
    // Set between the start and the end of the step, because the final move is what turns the
    // status into the job's attribute.
    s->completionCode = c.code;
    move(s, c.state);
    Element* e = j->fetch(c.name);
    ASSERT_EQ(e != nullptr, c.attribute);
    if (e) {
      // Starts at -1, which no row expects, so a conversion that leaves the variable alone cannot
      // pass unnoticed.
      int value = -1;
      EXPECT_TRUE(e->to_int(value));
      EXPECT_EQ(value, c.rc);
      // The fetched element has to be given back by the caller, which is why it is deallocated
      // here, inside the null check.
      e->deallocate();
    }
  }
}

TEST_F(StepQueuesTest, RunningStepWithoutMachinesIsDiscarded) {
  cmJob* j = job("h.1", "alice");
  // Created directly in PENDING with no machines, so the fault is met during arrive() and not in a
  // later move. The step must end in TERMINATED with its counts at zero and be missing from the
  // schedd's steps as well.
  cmStep* s = step(j, "h.1.0", "small", "staff", Step::PENDING);
  LogCapture log(D_ALWAYS);
  arrive(s);
  EXPECT_TRUE(log.contains(">>>> No machines assigned to pending or running step h.1.0; step discarded"));
  EXPECT_EQ(log.count(">>>>"), 5);
  EXPECT_EQ(s->state, Step::TERMINATED);
  EXPECT_EQ(cmModel::the().global_steppath.count(), 0);
  EXPECT_EQ(s->user_rec->total_count, 0);
  EXPECT_EQ(s->user_rec->queued_count, 0);
  EXPECT_FALSE(queues->inScheddSteps(s));
  // The step was already discarded during its arrival, so it is dropped from live too.
  live.clear();
}

TEST_F(StepQueuesTest, EachMachineOfAStartedStepIsLockedWhileItsStepsChange) {
  cmStep* s = arrive(step(job("h.2", "alice"), "h.2.0"));
  LogCapture log(D_LOCKING);
  move(s, Step::PENDING, {"m1.example.org", "m2.example.org"});
  // No machines are named here: the step keeps the two it got when it became PENDING, and both
  // must be locked again for the running queues.
  move(s, Step::RUNNING);
  std::vector<std::string> lines;
  {
    // The captured lines are shared under their own mutex, so they are copied under it and
    // searched afterwards without holding it.
    std::lock_guard<std::mutex> lk(log.out->mu);
    lines = log.out->lines;
  }
  // Gives the index of the first matching line, or lines.size() when there is none. A missing line
  // therefore sorts after every real one and fails the ordering tests below.
  auto at = [&](const std::string& text) {
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find(text) != std::string::npos) return i;
    return lines.size();
  };
  // Both ends are excluded, so the request and acquire lines themselves cannot satisfy the search.
  auto between = [&](size_t from, size_t to, const std::string& text) {
    for (size_t i = from + 1; i < to && i < lines.size(); ++i)
      if (lines[i].find(text) != std::string::npos) return true;
    return false;
  };
  for (const char* where : {"cmMachine::enqueue_pending", "cmMachine::enqueue_running"}) {
    // Restarts for each queue: m1 is cm_machine[0] and m2 is cm_machine[1] in both the pending and
    // the running traces.
    int i = 0;
    for (const char* m : {"m1.example.org", "m2.example.org"}) {
      SCOPED_TRACE(std::string(where) + " " + m);
      const std::string which = "lock for cm_machine[" + std::to_string(i++) + "] for machine " +
                                m + " in " + where;
      const size_t requested = at(" LOCK: Requested " + which);
      const size_t acquired = at(" LOCK: Acquired " + which);
      const size_t released = at(" LOCK: Released " + which);
      // Testing the last line alone is enough to know that all three exist: if released is a real
      // index and requested < acquired < released, the other two are real as well.
      ASSERT_LT(released, lines.size());
      ASSERT_LT(requested, acquired);
      ASSERT_LT(acquired, released);
      // The traces name a lock that is really taken, and let go, between them.
      EXPECT_TRUE(between(requested, acquired, "Got cm_machine write lock"));
      EXPECT_TRUE(between(acquired, released, "Releasing lock on cm_machine"));
    }
  }
}

// Adds a pair of steps to the queue tests. The members point at the pair made last, so a test that
// calls twoSteps() again loses its hold on the earlier one.
class DependencyTest : public StepQueuesTest {
 protected:
  // A job of a named first step and a second that depends on it.
  void twoSteps(const char* dependency, const std::string& jobId = "h.1") {
    j = job(jobId.c_str(), "alice");
    first = step(j, (jobId + ".0").c_str());
    // The names must be set before the steps arrive, as the dependency text refers to the first
    // step by step_a.
    first->name = "step_a";
    second = step(j, (jobId + ".1").c_str());
    second->name = "step_b";
    second->dependency = dependency;
    // Stays 1 even when the text is empty, so an empty dependency is still treated as one to be
    // evaluated.
    second->dependencyCount = 1;
    // The first step arrives ahead of the second and has not ended by then, so a dependency on its
    // result is undecided when the second comes in.
    arrive(first);
    arrive(second);
  }
  cmJob* j = nullptr;
  cmStep* first = nullptr;
  cmStep* second = nullptr;
};

// No move is made on the second step. Its way from NOT_QUEUED to IDLE, and the clearing of its
// flag, come solely from the completion of the first. No order of kind 65 may go out, as that is
// kept for a dependency that failed.
TEST_F(DependencyTest, UndecidedDependencyWaitsAndRejoinsWhenItsStepEnds) {
  twoSteps("step_a == 0");
  EXPECT_EQ(second->state, Step::NOT_QUEUED);
  EXPECT_TRUE(second->flags & Step::UNRESOLVED_DEPENDENCY);
  EXPECT_FALSE(queues->inGlobalWait(second));
  move(first, Step::RUNNING, {"m1.example.org"});
  move(first, Step::COMPLETED);  // exit status 0
  EXPECT_EQ(second->state, Step::IDLE);
  EXPECT_FALSE(second->flags & Step::UNRESOLVED_DEPENDENCY);
  EXPECT_TRUE(queues->inGlobalWait(second));
  EXPECT_EQ(ordersOf(65), 0);
}

TEST_F(DependencyTest, FalseDependencyMarksTheStepNotRunAndTellsItsJobQueueDaemon) {
  twoSteps("step_a == 0");
  move(first, Step::RUNNING, {"m1.example.org"});
  // Exit status 1 in wait layout, 0x0100 >> 8 = 1, so step_a == 0 is decided and false. The second
  // step ends at once with code 1002 and takes its place among the completed ones.
  first->completionCode = 0x0100;
  move(first, Step::COMPLETED);
  EXPECT_EQ(second->state, Step::NOT_RUN);
  EXPECT_EQ(second->completionCode, 1002);
  EXPECT_FALSE(second->flags & Step::UNRESOLVED_DEPENDENCY);
  EXPECT_NE(std::string(second->getMessages().data()).find("2544-869 Step h.1.1 was marked \"not runnable\""),
            std::string::npos);
  EXPECT_EQ(ordersOf(65), 1);
  EXPECT_TRUE(queues->inCompleted(second));
}

TEST_F(DependencyTest, EmptyDependencyCountsAsTrue) {
  twoSteps("");
  EXPECT_EQ(second->state, Step::IDLE);
  EXPECT_TRUE(queues->inGlobalWait(second));
}

// How the first step's end decides the second's dependency: met (it is queued), not yet
// (it waits aside), never (Not Run, its job queue daemon told once).
TEST_F(DependencyTest, TheFirstStepsEndDecidesTheDependency) {
  // The comparison uses the same values the job learns. 0x0200 gives 2 and meets the second
  // alternative; 0x0009 gives 9, which is not 0. A removed step counts as 1001 whatever its stored
  // status, so it fails step_a == 0 and meets CC_REMOVED but not CC_NOTRUN.
  struct Case {
    const char* dependency;
    int firstEnd;  // -1: the first has not ended
    int code;
    int secondState;
  } cases[] = {
      {"step_a == 0", Step::COMPLETED, 0x0000, Step::IDLE},
      {"step_a == 0", -1, 0, Step::NOT_QUEUED},
      {"step_a == 0", Step::COMPLETED, 0x0100, Step::NOT_RUN},
      {"step_a == 0", Step::REMOVED, 0, Step::NOT_RUN},
      {"(step_a == 0) || (step_a == 2)", Step::COMPLETED, 0x0200, Step::IDLE},
      {"step_a != 0", Step::COMPLETED, 0x0009, Step::IDLE},  // killed by a signal
      {"step_a == CC_REMOVED", Step::REMOVED, 0, Step::IDLE},
      {"step_a == CC_NOTRUN", Step::REMOVED, 0, Step::NOT_RUN},
      {"step_a == CC_NOTRUN", Step::NOT_RUN, 0, Step::IDLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.dependency) + ", first ends in " + std::to_string(c.firstEnd));
    // Orders pile up over the rows, so each row looks only at the difference from this count.
    const int before = ordersOf(65);
    // &c - cases is the row number, which works only because the loop takes c by reference. It
    // gives each row its own job, t.0 to t.8, as the jobs of earlier rows are not removed in
    // between.
    twoSteps(c.dependency, "t." + std::to_string(&c - cases));
    // A step that is not run never started, so it goes straight from IDLE without a machine or an
    // exit status.
    if (c.firstEnd == Step::NOT_RUN) {
      move(first, Step::NOT_RUN);
    } else if (c.firstEnd >= 0) {
      move(first, Step::RUNNING, {"m1.example.org"});
      first->completionCode = c.code;
      move(first, c.firstEnd);
    } else {
      // With -1 the first step is left running, so the second must still be waiting with its
      // unresolved flag set.
      move(first, Step::RUNNING, {"m1.example.org"});
    }
    EXPECT_EQ(second->state, c.secondState);
    EXPECT_EQ(ordersOf(65) - before, c.secondState == Step::NOT_RUN ? 1 : 0);
    EXPECT_EQ(queues->inGlobalWait(second), c.secondState == Step::IDLE);
    EXPECT_EQ(bool(second->flags & Step::UNRESOLVED_DEPENDENCY), c.secondState == Step::NOT_QUEUED);
  }
}

// The user's text is one operand: it cannot close the parenthesis around it and add its own
// alternative.
TEST_F(DependencyTest, DependencyTextCannotChangeTheExpressionAroundIt) {
  // Pasted between parentheses as it stands, this text would read (step_a == 0) || (1), which is
  // true whatever step_a does. The step must instead become NOT_RUN on arrival, while the first is
  // still only idle, and exactly one order is sent.
  twoSteps("step_a == 0) || (1");
  EXPECT_EQ(second->state, Step::NOT_RUN);
  EXPECT_EQ(ordersOf(65), 1);
}

// Random legal moves of many steps: after each one every queue and count agrees with the
// steps' states; at the end every amount is back where it started.
class RandomWalkTest : public StepQueuesTest, public ::testing::WithParamInterface<int> {
 protected:
  // Rebuilds the expected totals from the steps alone and then compares them with the stored
  // counters. The ASSERT macros return from this function only, so the caller has to wrap the call
  // to stop at the first mismatch.
  void check(const std::vector<cmStep*>& steps) {
    int queued = 0, running = 0, idle = 0, stepsRunning = 0, tasks = 0;
    // Reading a missing key of these maps creates a zero, so a machine or core without any charged
    // step is compared with 0 without special handling.
    std::map<ZqMachine*, int> machineTasks;
    std::map<ZqMachine*, uint64_t> machineMemory;
    std::map<ZqMachine*, int> machineWindows;
    std::map<std::pair<ZqMachine*, int>, int> coreTasks, coreWhole;
    for (cmStep* s : steps) {
      const bool counted = s->step_flags & cmStep::COUNTED_QUEUED;
      queued += counted;
      const bool inQueued = s->user_class_rec->queued_queue.find(s) && s->rel_ref(nullptr) >= 0;
      const bool inNotQueued = s->user_class_rec->not_queued_queue.find(s) && s->rel_ref(nullptr) >= 0;
      // A step must be in exactly one of the two queues of its user and class: neither in both nor
      // in none. The next line ties the choice to the COUNTED_QUEUED mark.
      ASSERT_NE(inQueued, inNotQueued) << s->id().data();
      ASSERT_EQ(inQueued, counted) << s->id().data();
      // The counts fall out of the case order. PENDING and STARTING add to idle and fall through
      // to add to stepsRunning; RESUME_PENDING enters below and adds to stepsRunning only, as in
      // the placement table.
      switch (s->state) {
        case Step::IDLE:
          ASSERT_TRUE(queues->inGlobalWait(s)) << s->id().data();
          ++idle;
          break;
        case Step::PENDING:
        case Step::STARTING:
          ++idle;
          [[fallthrough]];
        case Step::RESUME_PENDING:
          ASSERT_TRUE(queues->inPending(s->first_machine, s));
          ++stepsRunning;
          break;
        case Step::RUNNING:
          ASSERT_TRUE(queues->inRunning(s->first_machine, s));
          ++running;
          ++stepsRunning;
          break;
        case Step::HOLD: ASSERT_TRUE(queues->inHold(s)); break;
        case Step::NOT_QUEUED:
          ASSERT_TRUE(s->class_rec->not_queued_queue.find(s) && s->rel_ref(nullptr) >= 0);
          break;
        case Step::COMPLETED:
        case Step::REMOVED: ASSERT_TRUE(queues->inCompleted(s)); break;
        case Step::PREEMPTED: ASSERT_TRUE(queues->inUserPreempted(s)); break;
        // A state outside the cases fails the test, so a new move added to the walk needs its own
        // case here.
        default: FAIL() << "unexpected state " << s->state;
      }
      // This depends on the scheduler type: under HOLD_AND_DEFER the same preempted step adds
      // nothing.
      if (s->state == Step::PREEMPTED && cmModel::the().scheduler_type == Scheduler::BACKFILL)
        ++stepsRunning;  // a preempted step still counts against the running limits
      // Tasks, memory and cores follow the accounting's own record of what is charged, not the
      // state, because a preempted step can still be charged.
      if (queues->accounting().charged(s)) {
        ++tasks;
        machineTasks[s->first_machine] += 1;
        machineMemory[s->first_machine] += kMemoryPerTask;
        // Two CPUs make a core, so CPU 5 belongs to core 5 / 2 = 2.
        coreTasks[{s->first_machine, cpuOf(s) / 2}] += 1;
        if (s->coreRequest().kind != PCoreReq::NONE) coreWhole[{s->first_machine, cpuOf(s) / 2}] += 1;
        // A running or pending step holds its window (one charged while preempted may not).
        if (s->state != Step::PREEMPTED && s->previousState != Step::PREEMPTED)
          machineWindows[s->first_machine] += 1;
      }
    }
    // All steps share one user, group and class, so the records of the first step hold the totals
    // for the whole list. The list must not be empty.
    UserRec* u = steps[0]->user_rec;
    ASSERT_EQ(u->queued_count, queued);
    ASSERT_EQ(u->running_count, running);
    ASSERT_EQ(steps[0]->user_class_rec->idle_count, idle);
    ASSERT_EQ(u->steps_running.getReal(), stepsRunning);
    ASSERT_EQ(u->cur_total_tasks.getReal(), tasks);
    ASSERT_EQ(steps[0]->group_rec->cur_total_tasks.getReal(), tasks);
    for (cmMachine* m : machines()) {
      ASSERT_EQ(m->tasks_running.getReal(), machineTasks[m]) << m->name().data();
      ASSERT_EQ(memoryOf(m)->used(), machineMemory[m]) << m->name().data();
      // Windows are taken by a charge made outside preemption and kept through a preemption
      // until the give-back: counted once each, never more than the charged steps.
      ZqAdapter* sw = m->get_adapter("sw0");
      ASSERT_EQ(sw->used_windows, sw->windowsInUse.size()) << m->name().data();
      ASSERT_LE(sw->used_windows, machineTasks[m]) << m->name().data();
      ASSERT_GE(sw->used_windows, machineWindows[m]) << m->name().data();
      for (int k = 0; k < 4; ++k) {
        // The extra parentheses keep the macro from splitting its argument at the comma inside the
        // braces.
        ASSERT_EQ(coresOf(m)[k]->tasks.getReal(), (coreTasks[{m, k}])) << m->name().data() << " core " << k;
        ASSERT_EQ(coresOf(m)[k]->wholeCore.getReal(), (coreWhole[{m, k}])) << m->name().data() << " core " << k;
      }
    }
  }
  // Each machine has 8 CPUs in 4 cores of two and an adapter of 64 windows; each step uses
  // one CPU (its number modulo 8) and its own window there; every third step asks for whole
  // cores.
  void giveProcessorsAndWindows() {
    for (cmMachine* m : machines()) {
      // Besides serving the checks, a filled cores_ is what makes assigned() start handing out
      // CPUs and windows, so this has to run before the first step is given a machine.
      cores_[m] = giveProcessors(m);
      auto* adapter = new ZqAdapter;
      adapter->name = "sw0";
      adapter->total_windows = 64;
      m->addAdapter(adapter);
      m->setFlag(cmMachine::STARTD_UPDATED);
    }
  }
  std::vector<cmPCore*>& coresOf(cmMachine* m) { return cores_[m]; }
  // Reads the job number out of the id: "h.13.0" without its first two characters is "13.0", stoi
  // stops at the dot, and 13 % 8 = 5. It relies on a host name of one letter.
  static int cpuOf(cmStep* s) { return std::stoi(std::string(s->id().data()).substr(2)) % 8; }
  // Fills in what each step uses on each of its machines. It does nothing while cores_ is empty.
  void assigned(cmStep* s) override {
    if (cores_.empty()) return;
    UiLink<Node>* link = nullptr;
    Node* n = s->getFirstNode(link);
    Step::MachineList::cursor_t c = nullptr;
    for (ZqMachine* m = s->getFirstMachine(c); m;) {
      NodeMachineUsage* usage = n->machineUsage(m);
      // An adapter usage already present means that this machine was served before; skipping it
      // keeps the step from getting a second window there.
      if (usage && usage->adapterUsages.list.count == 0) {
        BitArray one(8);
        one.set(cpuOf(s));
        CpuUsage* cpu = newCpuUsage(one);
        usage->assignAffinityUsages(*cpu);
        // Lets go of the local reference once the usage has been assigned; cpu must not be used
        // after this.
        cpu->rel_ref("test");
        auto* window = new ZqAdapterUsage;
        window->adapterName = "sw0";
        window->mode = ZqAdapterUsage::MODE_US;
        // The step's number serves as its window. The walk has 40 steps, numbered 0 to 39, so they
        // all fit in the 64 windows and no two steps ever want the same one.
        window->window = std::stoi(std::string(s->id().data()).substr(2));
        usage->addAdapterUsage(window);
      }
      Step::MachineList::AttributedAssociation* a = s->machines.associations.next(c);
      m = a ? a->object : nullptr;
    }
  }
  // The cores of each machine, indexed by core number from 0 to 3.
  std::map<cmMachine*, std::vector<cmPCore*>> cores_;
  // Each machine has memory to consume, and each step's task asks for some.
  static constexpr uint64_t kMemoryPerTask = 10;
  // At most 40 steps of 10 each can be charged, 400 out of 1000000, so memory never limits a move
  // and only its bookkeeping is tested.
  void giveMemory() {
    for (cmMachine* m : machines()) {
      ContextList<ZqResource>::cursor_t c = nullptr;
      m->resources.insert_last(new ZqResource("ConsumableMemory", 1000000), c);
    }
  }
  // Returns the first resource of the machine, which is the memory only as long as giveMemory()
  // added it ahead of any other.
  static ZqResource* memoryOf(cmMachine* m) {
    ContextList<ZqResource>::cursor_t c = nullptr;
    return m->resources.list.next(c);
  }
  // Asks on the first task of the first node, so the step must already have both.
  static void askMemory(cmStep* s) {
    UiLink<Node>* link = nullptr;
    ContextList<Task>::cursor_t c = nullptr;
    s->getFirstNode(link)->tasks.list.next(c)->addResourceReq("ConsumableMemory", kMemoryPerTask);
  }
};

TEST_P(RandomWalkTest, LegalMovesKeepEverythingConsistent) {
  cmModel::the().scheduler_type = GetParam();
  // mt19937 gives the same sequence everywhere for a given seed, and the picks below use a plain
  // remainder, so a failure in some round comes back on the next run. The two scheduler types get
  // different seeds and therefore different walks.
  std::mt19937 rng(20261221u + GetParam());
  const char* names[] = {"m1.example.org", "m2.example.org", "m3.example.org"};
  std::vector<cmStep*> steps;
  giveMemory();
  giveProcessorsAndWindows();
  // The step numbers run past the 8 CPUs, so steps 0, 8, 16, 24 and 32 all use CPU 0 and can meet
  // there on one machine. Memory and affinity are set before the arrival.
  for (int i = 0; i < 40; ++i) {
    cmJob* j = job(("h." + std::to_string(i)).c_str(), "alice");
    cmStep* s = step(j, ("h." + std::to_string(i) + ".0").c_str());
    askMemory(s);
    if (i % 3 == 0) s->taskAffinity = "core(1)";
    steps.push_back(arrive(s));
  }
  for (int round = 0; round < 3000; ++round) {
    cmStep* s = steps[rng() % steps.size()];
    // Drawn even when the move needs no machine, so that each round uses exactly three numbers
    // whatever the state.
    const char* m = names[rng() % 3];
    const unsigned pick = rng() % 4;
    switch (s->state) {
      case Step::IDLE:
        // One in four idle steps is held, and the others go to the machine drawn above.
        if (pick == 0) {
          s->flags |= Step::USER_HOLD;
          move(s, Step::IDLE);
        } else {
          move(s, Step::PENDING, {m});
        }
        break;
      case Step::HOLD:
        s->flags &= ~Step::USER_HOLD;
        readmit(s);
        break;
      // From PENDING and STARTING a pick of 0 sends the step back to IDLE, which must return its
      // machine charge before it has ever run.
      case Step::PENDING: move(s, pick ? Step::STARTING : Step::IDLE); break;
      case Step::STARTING: move(s, pick ? Step::RUNNING : Step::IDLE); break;
      case Step::RUNNING:
        // The four ends are equally likely. Half of them finish the step for good, so later rounds
        // land more and more on finished steps, which do not move.
        move(s, pick == 0 ? Step::COMPLETED : pick == 1 ? Step::PREEMPTED : pick == 2 ? Step::IDLE
                                                                                   : Step::REMOVED);
        break;
      // A preempted step either resumes or, on a pick of 0, goes back to IDLE, where whatever it
      // still had charged must be given back.
      case Step::PREEMPTED: move(s, pick ? Step::RESUME_PENDING : Step::IDLE); break;
      case Step::RESUME_PENDING: move(s, Step::RUNNING); break;
      default: break;  // finished: stays
    }
    // A failed ASSERT inside check() would only leave check(); this wrapper ends the walk there
    // and adds the round to the message.
    ASSERT_NO_FATAL_FAILURE(check(steps)) << "round " << round;
  }
  UserRec* u = steps[0]->user_rec;
  // Steps in any state leave here, finished ones included, so the zeros below show that nothing
  // was given back twice or kept.
  leaveAll();
  EXPECT_EQ(u->queued_count, 0);
  EXPECT_EQ(u->running_count, 0);
  EXPECT_EQ(u->total_count, 0);
  EXPECT_EQ(u->steps_running.getReal(), 0);
  EXPECT_EQ(u->cur_total_tasks.getReal(), 0);
  EXPECT_EQ(steps[0]->class_rec->cur_total_tasks.getReal(), 0);
  EXPECT_EQ(steps[0]->class_rec->steps_running.getReal(), 0);
  for (cmMachine* m : machines()) {
    EXPECT_TRUE(unloaded(m));
    EXPECT_EQ(memoryOf(m)->used(), 0u) << m->name().data();
    EXPECT_EQ(m->get_adapter("sw0")->used_windows, 0) << m->name().data();
    // Counts the CPUs still marked as used, which the task and core counts do not show.
    EXPECT_EQ(m->affinity.cpuManager()->realUsed().ones(), 0) << m->name().data();
    for (cmPCore* k : coresOf(m)) {
      EXPECT_EQ(k->tasks.getReal(), 0) << m->name().data();
      EXPECT_EQ(k->wholeCore.getReal(), 0) << m->name().data();
    }
  }
  EXPECT_EQ(queues->globalWaitCount() + queues->holdCount() + queues->completedCount() +
                queues->userPreemptedCount(),
            0);
}

// Runs the walk once for each scheduler type, as they differ in whether a preempted step still
// counts against the running limits.
INSTANTIATE_TEST_SUITE_P(Schedulers, RandomWalkTest,
                         ::testing::Values(Scheduler::HOLD_AND_DEFER, Scheduler::BACKFILL));

}  // namespace
