// The negotiator's time-delay queues on the fake clock: what each does with a record whose time has
// come, the order of the records, the timer's re-arming and the cycle requests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/model/ClassRec.h"
#include "cm/trans/StartdTransactions.h"
#include "cm/queues/StepQueues.h"
#include "cm/queues/cmTimeDelayQueues.h"
#include "tests/cm/ModelFixture.h"
#include "tests/zqapi/thread/TestSync.h"

namespace {

// The step queues as the delay queues see them: what they were asked to do.
struct RecordingStepQueues : StepQueues {
  // Only the id is kept and the base method is not called, so a firing that gets here is seen by
  // the test but changes nothing else.
  void release_deferred(cmStep* s) override { released.push_back(s->id().data()); }
  void give_back_machines(cmStep* s) override { given.push_back(s->id().data()); }
  std::vector<std::string> released, given;
};

// The delay queues reach their surroundings through env and the model's enqueue and dequeue hooks.
// The fixture replaces these with recorders, so a test moves the fake clock and then reads moves,
// limits and dispatch to see what a firing did.
class TimeDelayQueues : public ModelFixture {
 protected:
  void SetUp() override {
    ModelFixture::SetUp();
    env.update_queues = &update_queues;
    env.dispatch_event = &dispatch;
    // Reads the member at each call, so a test can change interval after the queues have been
    // built.
    env.negotiator_interval = [this] { return interval; };
    env.queue_to_startd = [this](cmMachine* m, OutboundTransAction* tx) {
      // An order of another type gives null here and is recorded with an empty step and kind 0.
      auto* order = dynamic_cast<StepLimitOutboundTransaction*>(tx);
      limits.push_back(
          {m->name().data(), order ? order->stepId().data() : "", order ? order->kind() : 0});
      // This hook stands where a machine's queue would take the order over, so it frees it, after
      // its fields have been copied.
      delete tx;
      return 1;
    };
    cmModel::the().enqueue_step = [this](cmStep* s) {
      // The state is written down at the moment of the call. A "dequeue ... Completed" followed by
      // "enqueue ... Terminated" thus shows that the state changed between the two.
      moves.push_back(std::string("enqueue ") + s->id().data() + " " + Step::stateName(s->state));
    };
    cmModel::the().dequeue_step = [this](cmStep* s) {
      moves.push_back(std::string("dequeue ") + s->id().data() + " " + Step::stateName(s->state));
    };
    queues = new cmTimeDelayQueues(env);
  }
  void TearDown() override {
    // The queues go first: records still waiting hold references to machines and steps, which must
    // be given back before the machines and the model go.
    delete queues;
    for (cmMachine* m : machines_) m->rel_ref("test");
    ModelFixture::TearDown();
  }

  // Moves the fake clock and waits until the queue's firing at that moment has ended.
  template <class Pred>
  void advanceUntil(TimeDelayQueue& q, int64_t ms, Pred done) {
    // The condition may turn true in the middle of a firing, for example when the count drops
    // before the cycle is requested. Waiting for the queue to become inactive lets the checks that
    // follow see the whole result. A failed ASSERT leaves only this helper; the test itself goes
    // on.
    ASSERT_TRUE(advance_settled(fc.clock, ms));
    ASSERT_TRUE(spin_until(done));
    q.wait_till_inactive();
  }
  bool cycleRequested() {
    // Looks at the event without consuming it, so the answer stays true until a test calls
    // dispatch.reset().
    dispatch.lock.p();
    int posted = dispatch.posted;
    dispatch.lock.v();
    return posted != 0;
  }
  cmMachine* machine(const char* name) {
    cmMachine* m = new cmMachine;
    // This reference is given back in TearDown, so tests never release a machine themselves.
    m->get_ref("test");
    m->setName(name);
    machines_.push_back(m);
    return m;
  }
  // Whole seconds of the fake clock, which stands still between advances; sums such as now() + 10
  // can therefore be compared exactly.
  int64_t now() { return Clock::current()->wall_s(); }
  // What the scheduler asks, as it asks it: under the step's lock.
  bool rejected(cmStep* s, cmMachine* m) {
    // The lock matters in the polling conditions, which run while a firing may be taking a record
    // off the step's list.
    Step::readLock(s, "test", __LINE__);
    const bool r = RejectQueue::isRejected(s, m);
    Step::unlock(s, "test", __LINE__);
    return r;
  }

  struct Limit {
    std::string machine, step;
    // Zero when the order was not a step limit order.
    int kind;
  };

  // Declared before the other members, so the fake clock is in place before they are built and is
  // removed after they are gone.
  FakeClockScope fc;
  // Firings take this lock; a test that holds it can stop one halfway.
  Semaphore update_queues{1, 0, 0};
  Event dispatch;
  int interval = 60;
  DelayQueueEnv env;
  cmTimeDelayQueues* queues = nullptr;
  std::vector<std::string> moves;
  std::vector<Limit> limits;
  std::vector<cmMachine*> machines_;
};

// The record ids in queue order.
std::vector<std::string> order(TimeDelayQueue& q, std::string (*id)(Context*)) {
  struct Acc {
    std::vector<std::string> ids;
    std::string (*id)(Context*);
  } acc{{}, id};
  // The scan takes a plain function and untyped arguments, so the lambda can capture nothing and
  // reaches the list and the id function through acc. Returning 1 keeps the scan going.
  q.scan(
      [](Context* rec, void* a, void*) {
        Acc* acc = static_cast<Acc*>(a);
        acc->ids.push_back(acc->id(rec));
        return 1;
      },
      &acc, nullptr);
  return acc.ids;
}

TEST_F(TimeDelayQueues, ARejectingMachineIsAvoidedForTheDelayThenACycleIsAsked) {
  configure("", "small: type = class\nstaff: type = group\n");
  cmStep* s = step(job("h.1", "alice"), "h.1.0");
  ClassRec cls("small");
  // The record lives on this test's stack, so the pointer is cleared at the end, before the
  // fixture's clean-up can follow it.
  s->class_rec = &cls;
  cmMachine* a = machine("alpha");
  RejectQueue& q = queues->reject_queue;
  q.set_delay(60);

  ASSERT_EQ(q.reject(s, a), 1);
  EXPECT_EQ(q.reject(s, a), 0) << "a machine is avoided once per step";
  EXPECT_TRUE(q.isRejected(s, a));
  EXPECT_EQ(q.interval(), 60000);

  // The delay is 60 s: at 59 s nothing may have happened, and the last 1000 ms below reach the due
  // time exactly.
  ASSERT_TRUE(advance_settled(fc.clock, 59000));
  q.wait_till_inactive();
  EXPECT_TRUE(q.isRejected(s, a)) << "still avoided before the delay has passed";
  EXPECT_FALSE(cycleRequested());

  advanceUntil(q, 1000, [&] { return !rejected(s, a); });
  EXPECT_EQ(q.count(), 0);
  EXPECT_TRUE(q.rejectedMachines(s).empty());
  EXPECT_TRUE(cls.class_flags & ClassRec::NEEDS_SCAN) << "an Idle step's class is scanned again";
  EXPECT_TRUE(cycleRequested());
  EXPECT_EQ(dispatch.code, 1);
  EXPECT_EQ(q.interval(), 86400000) << "an empty queue waits a day";
  s->class_rec = nullptr;
}

// Here the records are built by hand instead of through reject(), and both ways must leave the
// same picture: the same list, the same duplicate check and the same freeing on expiry.
TEST_F(TimeDelayQueues, RecordsQueuedByTheRejectionUpdateAreAvoidedLatestFirstAndFreedOnExpiry) {
  cmStep* s = step(nullptr, "h.13.0", "small", "staff", Step::RUNNING);
  cmMachine* a = machine("alpha");
  cmMachine* b = machine("bravo");
  const int a_refs = a->display_ref(), s_refs = s->display_ref();
  RejectQueue& q = queues->reject_queue;
  q.set_delay(30);
  // As the rejection status update records them: on the queue, then first on the step's list.
  auto rejectAs = [&](cmMachine* m) {
    auto* r = new RejectedStepMach(s, m);
    ASSERT_EQ(q.enqueue(r), 1);
    s->dispatch_part.make().reject_list.insert_first(r);
  };
  rejectAs(a);
  fc.clock.advance(5000);
  rejectAs(b);
  EXPECT_TRUE(RejectQueue::isRejected(s, a));
  EXPECT_TRUE(RejectQueue::isRejected(s, b));
  EXPECT_EQ(RejectQueue::rejectedMachines(s), (std::vector<cmMachine*>{b, a}));
  EXPECT_EQ(q.reject(s, a), 0) << "already avoided";
  // One record holds one reference to its machine; the refused duplicate just above added none.
  EXPECT_EQ(a->display_ref(), a_refs + 1);

  // alpha was queued at 0 s and is due at 30 s, bravo at 5 s and due at 35 s. The clock stands at
  // 5 s, so 25 s more expire alpha alone and another 5 s expire bravo.
  advanceUntil(q, 25000, [&] { return q.count() == 1; });
  EXPECT_FALSE(RejectQueue::isRejected(s, a));
  EXPECT_EQ(RejectQueue::rejectedMachines(s), std::vector<cmMachine*>{b});
  EXPECT_EQ(a->display_ref(), a_refs) << "the expired record is freed";
  advanceUntil(q, 5000, [&] { return q.count() == 0; });
  EXPECT_EQ(s->dispatch_part.view().reject_list.count, 0);
  EXPECT_EQ(s->display_ref(), s_refs);
}

TEST_F(TimeDelayQueues, RecordsStillWaitingAtShutdownAreFreed) {
  cmStep* s = step(nullptr, "h.14.0");
  cmMachine* a = machine("alpha");
  const int refs = a->display_ref();
  queues->reject_queue.set_delay(600);
  ASSERT_EQ(queues->reject_queue.reject(s, a), 1);
  delete queues;
  // Cleared so that the delete in TearDown does nothing.
  queues = nullptr;
  EXPECT_EQ(s->dispatch_part.view().reject_list.count, 0);
  EXPECT_EQ(a->display_ref(), refs);
}

// Each case breaks one condition for asking a cycle: the first step is not Idle, the second runs
// with a negotiator interval of 0. The records must expire all the same.
TEST_F(TimeDelayQueues, ARejectionOfARunningStepAsksNoCycleNorWithoutAnInterval) {
  struct Case {
    int state;
    int interval;
  } cases[] = {{Step::RUNNING, 60}, {Step::IDLE, 0}};
  for (const Case& c : cases) {
    // Both cases share one fixture, so a request left by the first would be taken for the
    // second's.
    dispatch.reset();
    interval = c.interval;
    cmStep* s =
        step(nullptr, ("h.2." + std::to_string(c.state)).c_str(), "small", "staff", c.state);
    RejectQueue& q = queues->reject_queue;
    q.set_delay(1);
    q.reject(s, machine("alpha"));
    advanceUntil(q, 1000, [&] { return q.count() == 0; });
    EXPECT_FALSE(cycleRequested()) << "state " << c.state << ", interval " << c.interval;
  }
}

// Due time decides first, then step id, then machine name. The first three go in against that
// order, and h.3.0/able, first by name, must still come last because it is due a second later.
TEST_F(TimeDelayQueues, SameSecondRejectionsOrderByStepThenMachineName) {
  cmStep* s1 = step(nullptr, "h.3.1");
  cmStep* s0 = step(nullptr, "h.3.0");
  RejectQueue& q = queues->reject_queue;
  q.set_delay(60);
  q.reject(s1, machine("bravo"));
  q.reject(s1, machine("alpha"));
  q.reject(s0, machine("charlie"));
  fc.clock.advance(1000);
  q.reject(s0, machine("able"));  // a second later: last
  auto ids = order(q, [](Context* r) {
    auto* rec = static_cast<RejectedStepMach*>(r);
    return std::string(rec->step()->id().data()) + "/" + rec->machine()->name().data();
  });
  EXPECT_EQ(
      ids, (std::vector<std::string>{"h.3.0/charlie", "h.3.1/alpha", "h.3.1/bravo", "h.3.0/able"}));
}

TEST_F(TimeDelayQueues, AnInactiveJobIsForgottenAfterTheDelayAndTheTimerReArmsAsTheTableSays) {
  cmJob* j = job("h.4", "alice");
  cmStep* s0 = step(j, "h.4.0", "small", "staff", Step::COMPLETED);
  step(j, "h.4.1", "small", "staff",
       Step::COMPLETED);  // not in the step path: only logged
  cmModel::the().global_steppath.enqueue(s0, &s0->stepId);
  cmJob* later = job("h.5", "alice");
  InactiveQueue& q = queues->inactive_queue;

  // No delay is set and nothing is queued, so the timer is not armed yet.
  EXPECT_EQ(q.interval(), 0);
  q.set_delay(5);
  LogCapture log(D_ALWAYS);
  // The model must also count the job as inactive, otherwise its record is dropped on expiry and
  // no step is terminated.
  cmModel::the().enqueueInactive(j);
  ASSERT_EQ(q.enqueueJob(j), 1);
  EXPECT_EQ(q.inactiveUntil(j), now() + 5);
  EXPECT_EQ(q.interval(), 5000) << "due in 5 s";
  // A new delay applies to jobs queued from now on; the first job stays due in 5 s.
  q.set_delay(90000);
  ASSERT_EQ(q.enqueueJob(later), 1);
  EXPECT_EQ(q.enqueueJob(later), 0) << "once";
  EXPECT_EQ(q.interval(), 5000) << "a later record does not move the timer";

  advanceUntil(q, 5000, [&] { return q.count() == 1; });
  EXPECT_EQ(moves,
            (std::vector<std::string>{"dequeue h.4.0 Completed", "enqueue h.4.0 Terminated"}));
  EXPECT_EQ(s0->state, Step::TERMINATED);
  EXPECT_TRUE(log.contains("Step h.4.1 was not terminated because it was not found in steppath"));
  // 90000 s less the 5 s passed leaves 89995 s, more than the 86400 s the timer is armed for at
  // most.
  EXPECT_EQ(q.interval(), 86400000) << "a record due in 89995 s re-arms for a day";
  EXPECT_EQ(q.inactiveUntil(j), 0);

  ASSERT_EQ(q.dequeueJob(later), 1);
  // Wakes the timer by hand with the queue now empty. The pass runs on its own time, hence the
  // polling for the interval.
  q.wakeup();
  q.wait_till_inactive();
  ASSERT_TRUE(spin_until([&] { return q.interval() == 86400000; }));
  cmModel::the().global_steppath.dequeue(&s0->stepId);
}

TEST_F(TimeDelayQueues, AJobActiveAgainIsNotForgottenAndOneInactiveAgainWaitsAFullDelay) {
  cmJob* j = job("h.12", "alice");
  cmStep* s = step(j, "h.12.0", "small", "staff", Step::COMPLETED);
  cmModel::the().global_steppath.enqueue(s, &s->stepId);
  InactiveQueue& q = queues->inactive_queue;
  q.set_delay(10);
  cmModel& model = cmModel::the();
  model.enqueueInactive(j);
  q.jobInactive(j);
  // A new step arrived: the job is active again and its record is only dropped.
  model.dequeueInactive(j);
  // The record comes due and leaves the queue, but the job is no longer inactive in the model, so
  // its completed step is left alone.
  advanceUntil(q, 10000, [&] { return q.count() == 0; });
  EXPECT_TRUE(moves.empty());
  EXPECT_EQ(s->state, Step::COMPLETED);

  // Inactive again later: a full delay from then, however long ago it was queued before.
  model.enqueueInactive(j);
  q.jobInactive(j);
  fc.clock.advance(4000);
  q.jobInactive(j);
  // Queued at t, the job was due at t + 10. Reported again at t + 4, it is due at t + 14, and its
  // record has been moved rather than doubled.
  EXPECT_EQ(q.inactiveUntil(j), now() + 10);
  EXPECT_EQ(q.count(), 1);
  // A step that leaves an inactive job keeps it waiting; one that leaves it active takes it off.
  q.stepLeft(j);
  EXPECT_EQ(q.count(), 1);
  model.dequeueInactive(j);
  q.stepLeft(j);
  EXPECT_EQ(q.count(), 0);
  model.global_steppath.dequeue(&s->stepId);
}

// With no steps there is nothing to terminate, yet the record must leave the queue, or it would
// come due again and again.
TEST_F(TimeDelayQueues, AJobWithoutStepsIsOnlyLogged) {
  cmJob* j = job("h.6", "alice");
  InactiveQueue& q = queues->inactive_queue;
  q.set_delay(1);
  LogCapture log(D_ALWAYS);
  cmModel::the().enqueueInactive(j);
  q.enqueueJob(j);
  advanceUntil(q, 1000, [&] { return q.count() == 0; });
  EXPECT_TRUE(log.contains("Job h.6 was not terminated because no steps could be found."));
  EXPECT_TRUE(moves.empty());
}

TEST_F(TimeDelayQueues, ADeferredStepIsReleasedAtItsStartDateAndACycleIsAsked) {
  cmStep* s = step(nullptr, "h.7.0", "small", "staff", Step::DEFERRED);
  // This queue has no set_delay: the due time comes from the step itself, here 10 s ahead, which
  // gives the interval of 10000 ms.
  s->deferred_until = now() + 10;
  RecordingStepQueues steps;
  queues->env.step_queues = &steps;
  DeferredQueue& q = queues->deferred_queue;
  ASSERT_EQ(q.enqueue(s), 1);
  EXPECT_EQ(q.interval(), 10000);

  advanceUntil(q, 10000, [&] { return q.count() == 0; });
  EXPECT_EQ(s->state, Step::IDLE);
  EXPECT_EQ(steps.released, std::vector<std::string>{"h.7.0"});
  EXPECT_EQ(moves, std::vector<std::string>{"enqueue h.7.0 Idle"});
  EXPECT_TRUE(cycleRequested());

  // Already gone from the queue: nothing moves, but a cycle is asked all the same.
  dispatch.reset();
  moves.clear();
  q.process(s);
  EXPECT_TRUE(moves.empty());
  EXPECT_TRUE(cycleRequested());
  // The recorder is a local of this test while the queues live on until TearDown, so the pointer
  // is taken back first.
  queues->env.step_queues = nullptr;
}

// The firing is stopped at the queues lock, the step is dequeued and let go, and the firing then
// continues. It must hold its own reference to the step and look again whether the step is still
// queued.
TEST_F(TimeDelayQueues, AStepThatLeavesWhileItsFiringWaitsForTheQueuesIsStillSound) {
  auto* s = new cmStep;
  // Built by hand rather than with the fixture's step(), so that the test can drop its reference
  // halfway.
  s->get_ref("test");
  s->stepId = "h.15.0";
  s->state = Step::DEFERRED;
  s->deferred_until = now() + 1;
  DeferredQueue& q = queues->deferred_queue;
  ASSERT_EQ(q.enqueue(s), 1);
  LogCapture log(D_LOCKING);
  update_queues.p();  // as a status update holds them
  fc.clock.advance(1000);
  // The message shows that the firing has started and is at the lock; dequeuing sooner would not
  // exercise this order of events.
  ASSERT_TRUE(spin_until(
      [&] { return log.contains("Update Queues lock requested for DeferredQueue::process"); }));
  // Meanwhile the step leaves its queue and the negotiator.
  ASSERT_EQ(q.dequeue(s), 1);
  // From here on the test may not touch the step, as the firing may hold the last reference.
  s->rel_ref("test");
  update_queues.v();
  ASSERT_TRUE(spin_until([&] { return log.contains("Queues lock was released for DeferredQueue:process"); }));
  q.wait_till_inactive();
  EXPECT_TRUE(moves.empty()) << "a step no longer queued is not released";
}

TEST_F(TimeDelayQueues, AnAssignedStepGivesItsMachinesBackAfterTheHoldInterval) {
  cmStep* s = step(nullptr, "h.8.0", "small", "staff", Step::IDLE);
  cmStep* other = step(nullptr, "h.8.1", "small", "staff", Step::IDLE);
  RecordingStepQueues steps;
  queues->env.step_queues = &steps;
  AssignedQueue& q = queues->assigned_queue;
  q.set_delay(30);
  q.enqueue(s);
  fc.clock.advance(1000);
  q.enqueue(other);
  // Queued a second ago with a hold of 30 s, so 29 s remain. The other step is due one second
  // after it, which is why the firing below takes only the first.
  EXPECT_EQ(s->assigned_stamp, now() + 29);
  EXPECT_EQ(order(q, [](Context* r) { return std::string(static_cast<cmStep*>(r)->id().data()); }),
            (std::vector<std::string>{"h.8.0", "h.8.1"}));

  advanceUntil(q, 29000, [&] { return q.count() == 1; });
  EXPECT_EQ(steps.given, std::vector<std::string>{"h.8.0"});
  EXPECT_EQ(moves, (std::vector<std::string>{"dequeue h.8.0 Idle", "enqueue h.8.0 Idle"}));
  EXPECT_TRUE(cycleRequested());
  EXPECT_EQ(q.interval(), 1000) << "the next step is due a second later";
  // Taken off before the recorder goes, so that no later firing finds this step.
  q.dequeue(other);
  queues->env.step_queues = nullptr;
}

// The steps sit on different machines, and the 300 s hold is far from over after 1.5 s. What moves
// is therefore due to release_assigned alone, not to the timer.
TEST_F(TimeDelayQueues, AMachineLeavingTheServerPathReleasesOnlyTheStepsAssignedToIt) {
  configure("", "small: type = class\nstaff: type = group\n");
  ClassRec cls("small");
  cmMachine* a = machine("alpha");
  cmMachine* b = machine("bravo");
  cmStep* on_a = step(nullptr, "h.11.0");
  cmStep* on_b = step(nullptr, "h.11.1");
  UiLink<Node>* link = nullptr;
  on_a->getFirstNode(link)->addMachine(a);
  on_b->getFirstNode(link)->addMachine(b);
  on_a->class_rec = &cls;
  AssignedQueue& q = queues->assigned_queue;
  q.set_delay(300);
  q.enqueue(on_a);
  q.enqueue(on_b);
  fc.clock.advance(1500);  // a change stamp counts from the daemon's start
  q.release_assigned(a);
  EXPECT_EQ(moves, (std::vector<std::string>{"dequeue h.11.0 Idle", "enqueue h.11.0 Idle"}));
  EXPECT_EQ(q.count(), 1) << "bravo's step still waits";
  EXPECT_TRUE(cls.class_flags & ClassRec::NEEDS_SCAN);
  // The 1500 ms on the fake clock, in microseconds.
  EXPECT_EQ(on_a->change_stamp, 1500000.0);
  q.dequeue(on_b);
  on_a->class_rec = nullptr;
}

// Each row gives the queue, the condition that may hold the order back and the kind expected. The
// last row calls process() on a step that was never queued, which is how a firing finds a step
// that left while it waited.
TEST_F(TimeDelayQueues, AWallClockLimitSendsItsOrderToTheFirstMachine) {
  struct Case {
    bool hard;
    bool scale_across_main;
    bool has_machine;
    int kind;  // of the order, 0 for none
    bool queued = true;  // false: the step left the queue while its firing waited for the queues
  } cases[] = {
      {true, false, true, StepLimitOutboundTransaction::HARD_LIMIT},
      {false, false, true, StepLimitOutboundTransaction::SOFT_LIMIT},
      {true, true, true, 0},     // the main cluster of a scale-across step leaves it to its locals
      {false, false, false, 0},  // nothing to tell: logged, no crash
      {true, false, true, 0, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    limits.clear();
    cmStep* s =
        step(nullptr, ("h.9." + std::to_string(n++)).c_str(), "small", "staff", Step::RUNNING);
    if (c.has_machine) s->first_machine = machine("exec1");
    s->stepVars().flags |= StepVars::SCALE_ACROSS;
    queues->env.scale_across_main = [&] { return c.scale_across_main ? 1 : 0; };
    // The cast gives both arms of the choice the common base type, so one reference can stand for
    // either queue.
    WallClockQueue& q = c.hard ? static_cast<WallClockQueue&>(queues->wallclock_hard_queue)
                               : queues->wallclock_soft_queue;
    (c.hard ? s->hard_end_time : s->soft_end_time) = now() + 3;
    if (c.queued) {
      ASSERT_EQ(q.enqueue(s), 1);
      advanceUntil(q, 3000, [&] { return q.count() == 0; });
    } else {
      q.process(s);
    }
    if (c.kind) {
      ASSERT_EQ(limits.size(), 1u);
      EXPECT_EQ(limits[0].machine, "exec1");
      EXPECT_EQ(limits[0].step, s->id().data());
      EXPECT_EQ(limits[0].kind, c.kind);
    } else {
      EXPECT_TRUE(limits.empty());
    }
    // Reaching the soft limit is marked on the step even where no order could be sent, as in the
    // row without a machine; the hard limit never sets the mark.
    EXPECT_EQ(s->soft_limit_reached, c.hard ? 0 : 1);
    s->first_machine = nullptr;
  }
}

TEST_F(TimeDelayQueues, InsertContextTakesAReference) {
  cmStep* s = step(nullptr, "h.10.0");
  std::vector<Context*> taken;
  const int before = s->display_ref();
  // The arguments have the shape of a scan callback, with the vector passed as the untyped one.
  // The reference keeps a collected record valid after the scan, and whoever collected it must
  // give it back, as the last line does.
  insert_context(s, &taken, nullptr);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(s->display_ref(), before + 1);
  s->rel_ref(nullptr);
}

}  // namespace
