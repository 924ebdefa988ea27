// The backfill scheduler's start collection over a negotiator daemon object and its real step
// queues: which steps start at once and which wait, the preempt orders of each method, the
// reports that let a waiting step start, the upkeep of the cross references between starting
// and preempt-pending steps, victims that end rejected or not run, stuck steps, and resumes.
#include "cm/sched/JobStartPreemptCollection.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cm/sched/ResourceAllocation.h"
#include "cm/sched/Scheduler.h"
#include "cm/trans/StepOrders.h"
#include "cm/trans/StepTransactions.h"
#include "lib/thread/Clock.h"
#include "lib/trans/MachineQueue.h"
#include "tests/cm/QueuesFixture.h"

namespace {

struct Sent {
  int number;
  std::string step;
};

class JobStartCollectionTest : public zqtest::QueuesFixture {
 protected:
  void SetUp() override {
    QueuesFixture::SetUp();
    prev_clock_ = Clock::install(&clock_);
    // Start orders wait in the machine's queue, tried again while its daemon counts as up
    // (on the test's clock), until the test's steps end and take them away.
    local->setFlag(cmMachine::SCHEDD_UP);
    // A started step raises the load of its machines on the server path.
    daemon->server_path.insert(local);
    local->setFlag(cmMachine::ON_SERVERPATH);
    daemon->scheduler = new Hard;
    cmModel::the().scheduler_type = Scheduler::BACKFILL;
    // The orders to the job queue daemons, kept (the start order goes to the real queue).
    cmModel::the().queue_to_schedd = [this](cmMachine*, OutboundTransAction* tx) {
      std::string id;
      if (dynamic_cast<PreemptJobOutboundTransaction*>(tx)) id = "preempt";
      if (auto* t = dynamic_cast<JobTerminateCommand*>(tx)) id = t->stepId().data();
      sent.push_back({tx->number(), id});
      tx->get_ref(nullptr);
      tx->rel_ref(nullptr);
      return 1;
    };
    c = std::make_unique<JobStartPreemptCollection>();
  }
  void TearDown() override {
    c.reset();
    if (held_) unlock();
    cmModel::the().scheduler_type = Scheduler::HOLD_AND_DEFER;
    QueuesFixture::TearDown();
    Clock::install(prev_clock_);
  }
  // A step of its own job, in state.
  cmStep* stepIn(const char* id, int state) {
    const std::string job_id = std::string(id).substr(0, std::string(id).rfind('.'));
    // A step out on a machine arrives running there; an idle one holds no machine.
    const int first = state == Step::IDLE ? Step::IDLE : Step::RUNNING;
    cmStep* s = step(job(job_id.c_str(), "alice"), id, first, local);
    if (state != first) moveTo(s, state);
    return s;
  }
  // The caller holds "Update Queues" (or made the step just now, with nobody else about).
  void moveTo(cmStep* s, int state) {
    Step::writeLock(s, "test", __LINE__);
    daemon->dequeue_step(s);
    s->state = state;
    daemon->enqueue_step(s);
    Step::unlock(s, "test", __LINE__);
  }
  // The starting step waits on victims (directly) and others (indirectly). An idle step is
  // placed on the local machine first, as the scheduler's assignment places it.
  void add(cmStep* s, std::vector<cmStep*> victims, std::vector<cmStep*> others = {}) {
    Step::writeLock(s, "test", __LINE__);
    if (s->state == Step::IDLE) zqtest::placeOn(s, local);
    c->addStartingCMStep(s, victims, others);
    Step::unlock(s, "test", __LINE__);
  }
  // "Update Queues", held from here to the end of the test (the steps are made before).
  void hold() {
    lock();
    held_ = true;
  }
  int count(int number) {
    int n = 0;
    for (const Sent& o : sent) n += o.number == number;
    return n;
  }

  FakeClock clock_;
  Clock* prev_clock_ = nullptr;
  bool held_ = false;
  std::unique_ptr<JobStartPreemptCollection> c;
  std::vector<Sent> sent;
};

TEST_F(JobStartCollectionTest, AStepWaitsOnlyForWhatItNeeds) {
  // Nothing to wait for: started at once, never kept.
  cmStep* now = stepIn("localhost.1.0", Step::IDLE);
  cmStep* later = stepIn("localhost.2.0", Step::IDLE);
  hold();
  add(now, {});
  EXPECT_EQ(now->state, Step::PENDING);
  EXPECT_EQ(now->in_start_collection, 0);
  EXPECT_EQ(c->startingCount(), 0);

  // Marked a preemption candidate: kept with no dependencies until the end of the cycle.
  later->preempt_candidate = 1;
  add(later, {});
  EXPECT_EQ(later->state, Step::IDLE);
  EXPECT_EQ(later->in_start_collection, 1);
  EXPECT_EQ(c->startingCount(), 1);
  c->startStartableCMSteps();
  EXPECT_EQ(later->state, Step::PENDING);
  EXPECT_EQ(later->in_start_collection, 0);
  EXPECT_EQ(c->startingCount(), 0);
}

TEST_F(JobStartCollectionTest, EachPreemptionMethodSendsItsOrder) {
  struct Row {
    int method;
    int order;
    int state;
    int hold;  // flag the vacate leaves on the step
  } rows[] = {
      {0, 95, Step::PREEMPT_PENDING, 0},
      {1, 133, Step::VACATE_PENDING, 0},
      {2, 133, Step::REMOVE_PENDING, 0},
      {3, 133, Step::VACATE_PENDING, Step::SYSTEM_HOLD},
      {4, 133, Step::VACATE_PENDING, Step::USER_HOLD},
  };
  std::vector<cmStep*> victims;
  for (size_t i = 0; i < std::size(rows); ++i)
    victims.push_back(stepIn(("localhost." + std::to_string(10 + i) + ".0").c_str(), Step::RUNNING));
  hold();
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.method);
    sent.clear();
    cmStep* v = victims[i];
    PreemptPendingCMStepContainer* pp = *c->getPreemptPendingCMStepContainer(v);
    pp->method = row.method;
    pp->preempt("localhost.99.0");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].number, row.order);
    EXPECT_EQ(v->state, row.state);
    EXPECT_EQ(v->flags & (Step::USER_HOLD | Step::SYSTEM_HOLD), row.hold);
    EXPECT_EQ(v->preemptOrigin, string("localhost.99.0"));
    if (row.method == 0) {
      EXPECT_EQ(v->preempt_count, 1);
    }
  }
}

TEST_F(JobStartCollectionTest, AStartingStepStartsWhenItsLastVictimIsDone) {
  cmStep* s = stepIn("localhost.1.0", Step::IDLE);
  cmStep* v1 = stepIn("localhost.2.0", Step::RUNNING);
  cmStep* v2 = stepIn("localhost.3.0", Step::RUNNING);
  hold();
  add(s, {v1, v2});
  // Both victims are suspended for it at once.
  EXPECT_EQ(count(95), 2);
  EXPECT_EQ(v1->state, Step::PREEMPT_PENDING);
  EXPECT_EQ(c->buildPreemptWaitList(s), 2);
  EXPECT_EQ(s->preempt_wait_list.size(), 2);

  // The first is reported preempted: the step still waits, its wait list marked stale.
  moveTo(v1, Step::PREEMPTED);
  c->preemptSuccessEventHandler(v1);
  EXPECT_EQ(s->state, Step::IDLE);
  EXPECT_EQ(s->preempt_wait_ready, 0);
  EXPECT_EQ(c->pendingCount(), 2);

  // The second ends: the step is freed and starts once the ended one is queued.
  moveTo(v2, Step::COMPLETED);
  StartingPos freed = c->terminateSuccessEventHandler(v2);
  ASSERT_NE(freed, c->startingEnd());
  c->postTerminateSuccessEventHandler(v2, freed);
  EXPECT_EQ(s->state, Step::PENDING);
  EXPECT_EQ(s->in_start_collection, 0);
  EXPECT_EQ(c->startingCount(), 0);
  EXPECT_EQ(c->pendingCount(), 0);
}

// A victim that ends while the starting step still waits for another: the step stays in the
// collection, its wait list marked stale, and now waits for the other one alone.
TEST_F(JobStartCollectionTest, AVictimThatEndsBeforeTheOtherOnlyMarksTheWaitListStale) {
  cmStep* s = stepIn("localhost.1.0", Step::IDLE);
  cmStep* v1 = stepIn("localhost.2.0", Step::RUNNING);
  cmStep* v2 = stepIn("localhost.3.0", Step::RUNNING);
  hold();
  add(s, {v1, v2});
  ASSERT_EQ(c->buildPreemptWaitList(s), 2);
  ASSERT_EQ(s->preempt_wait_ready, 1);
  moveTo(v1, Step::COMPLETED);
  const StartingPos at = c->terminateSuccessEventHandler(v1);
  c->postTerminateSuccessEventHandler(v1, at);
  EXPECT_EQ(s->state, Step::IDLE);
  EXPECT_EQ(s->in_start_collection, 1);
  EXPECT_EQ(s->preempt_wait_ready, 0);
  EXPECT_EQ(c->startingCount(), 1);
  EXPECT_EQ(c->pendingCount(), 1);
  ASSERT_EQ(c->buildPreemptWaitList(s), 1);
  EXPECT_EQ(s->preempt_wait_list[0], string("localhost.3.0"));
}

// A step that is neither starting nor waiting to be preempted: its end changes nothing in the
// collection, but a top dog kept for the next cycle is given up (never restored for a step
// that no longer waits) and an idle step's plan goes with it.
TEST_F(JobStartCollectionTest, AnEndedStepOutsideTheCollectionGivesUpItsKeptTopDog) {
  cmStep* s = stepIn("localhost.1.0", Step::IDLE);
  cmStep* other = stepIn("localhost.2.0", Step::IDLE);
  hold();
  // Planned on the local machine, and a top dog kept across cycles.
  Step::writeLock(s, "test", __LINE__);
  zqtest::placeOn(s, local);
  s->run_mach[0] = local;
  s->assigned_count = 1;
  auto* dog = new TopDog(s, cmModel::now() + 600, cmModel::now());
  dog->persistent = 1;
  s->top_dog = dog;
  auto* kept = new TopDog(other, cmModel::now() + 900, cmModel::now());
  kept->persistent = 1;
  other->top_dog = kept;
  daemon->persistent_top_dogs = {dog, kept};
  daemon->former_top_dogs = {dog, kept};
  EXPECT_EQ(c->terminateSuccessEventHandler(s), c->startingEnd());
  Step::unlock(s, "test", __LINE__);
  EXPECT_EQ(daemon->persistent_top_dogs, std::vector<TopDog*>{kept}) << "the other step's stays";
  EXPECT_EQ(s->top_dog, nullptr);
  EXPECT_EQ(dog->persistent, 0);
  EXPECT_EQ(s->assigned_count, 0);
  EXPECT_EQ(s->first_machine, nullptr);
  UiLink<Node>* link = nullptr;
  EXPECT_EQ(s->getFirstNode(link)->machines.associations.count, 0);
  EXPECT_EQ(c->startingCount(), 0);
  EXPECT_EQ(c->pendingCount(), 0);
  delete dog;
  delete kept;
  EXPECT_TRUE(daemon->former_top_dogs.empty());
}

TEST_F(JobStartCollectionTest, VictimsThatLeaveTheirMachinesWithoutAReportCountAsGone) {
  // A victim can leave Running without a preempt or end report reaching the collection (a
  // resynchronisation, a not-run order): rejected and not run have freed its machines too.
  struct Row {
    int state;
    bool starts;
  } rows[] = {
      {Step::REJECTED, true}, {Step::NOT_RUN, true}, {Step::COMPLETED, true},
      {Step::PREEMPT_PENDING, false}, {Step::RUNNING, false},
  };
  std::vector<cmStep*> starters, victims;
  for (size_t i = 0; i < std::size(rows); ++i) {
    starters.push_back(stepIn(("localhost." + std::to_string(10 + 2 * i) + ".0").c_str(), Step::IDLE));
    victims.push_back(stepIn(("localhost." + std::to_string(11 + 2 * i) + ".0").c_str(), Step::RUNNING));
  }
  hold();
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(Step::stateName(row.state));
    cmStep* s = starters[i];
    cmStep* v = victims[i];
    add(s, {v});
    Step::writeLock(v, "test", __LINE__);
    v->state = row.state;  // as the resynchronisation leaves it
    Step::unlock(v, "test", __LINE__);
    c->startStartableCMSteps();
    EXPECT_EQ(s->state, row.starts ? Step::PENDING : Step::IDLE);
    EXPECT_EQ(c->startingCount(), row.starts ? 0 : 1);
    // Put back where the queues can take it away.
    Step::writeLock(v, "test", __LINE__);
    v->state = Step::PREEMPT_PENDING;
    Step::unlock(v, "test", __LINE__);
    if (!row.starts) c->removeStartingCMStep(*c->findStartingStep(s));
  }
}

TEST_F(JobStartCollectionTest, CrossReferencesFollowTheStepsThatLeave) {
  cmStep* direct = stepIn("localhost.1.0", Step::IDLE);
  cmStep* indirect = stepIn("localhost.2.0", Step::IDLE);
  cmStep* v = stepIn("localhost.3.0", Step::RUNNING);
  hold();
  add(direct, {v});
  add(indirect, {}, {v});
  EXPECT_EQ(count(95), 1);  // ordered once, for the direct preemptor
  PreemptPendingCMStepContainer* pp = *c->findPreemptPendingStep(v);
  EXPECT_EQ(pp->indirect_preemptors.size(), 1u);
  // Only direct dependencies are shown to users.
  EXPECT_EQ(c->buildPreemptWaitList(indirect), 0);
  EXPECT_EQ(c->buildPreemptWaitList(direct), 1);
  EXPECT_EQ(direct->preempt_wait_list[0], string("localhost.3.0"));

  moveTo(v, Step::PREEMPTED);
  c->preemptSuccessEventHandler(v);
  // The direct preemptor started; the victim's container left with it, and the indirect
  // waiter no longer refers to it.
  EXPECT_EQ(direct->state, Step::PENDING);
  EXPECT_EQ(c->pendingCount(), 0);
  ASSERT_EQ(c->startingCount(), 1);
  EXPECT_TRUE((*c->findStartingStep(indirect))->indirect.empty());
  c->startStartableCMSteps();
  EXPECT_EQ(indirect->state, Step::PENDING);

  // A step that is not starting has an empty, current wait list.
  v->preempt_wait_ready = 0;
  EXPECT_EQ(c->buildPreemptWaitList(v), 0);
  EXPECT_EQ(v->preempt_wait_ready, 1);
}

TEST_F(JobStartCollectionTest, AStepStillStartingIsPreemptedWhenItsStartIsConfirmed) {
  cmStep* v = stepIn("localhost.1.0", Step::STARTING);
  cmStep* other = stepIn("localhost.2.0", Step::RUNNING);
  hold();
  PreemptPendingCMStepContainer* pp = *c->getPreemptPendingCMStepContainer(v);
  pp->preempt(nullptr);
  pp->preempt(nullptr);
  EXPECT_EQ(c->toBePreemptedCount(), 1);
  EXPECT_EQ(count(95), 0);
  // Another step's confirmation changes nothing.
  c->startSuccessEventHandler(other);
  EXPECT_EQ(c->toBePreemptedCount(), 1);
  moveTo(v, Step::RUNNING);
  c->startSuccessEventHandler(v);
  EXPECT_EQ(c->toBePreemptedCount(), 0);
  EXPECT_EQ(count(95), 1);
  EXPECT_EQ(v->state, Step::PREEMPT_PENDING);
}

TEST_F(JobStartCollectionTest, AVictimThatEndsWhileWaitingToBePreemptedLeavesNoTrace) {
  cmStep* s = stepIn("localhost.1.0", Step::IDLE);
  cmStep* v = stepIn("localhost.2.0", Step::STARTING);
  hold();
  add(s, {v});
  EXPECT_EQ(c->toBePreemptedCount(), 1);
  // It ends before its start is confirmed: the step waiting for it starts, and the victim's
  // entry is gone from the to-be-preempted list with its container.
  moveTo(v, Step::COMPLETED);
  c->startStartableCMSteps();
  EXPECT_EQ(s->state, Step::PENDING);
  EXPECT_EQ(c->pendingCount(), 0);
  EXPECT_EQ(c->toBePreemptedCount(), 0);
  c->startSuccessEventHandler(v);
  EXPECT_EQ(count(95), 0);
}

TEST_F(JobStartCollectionTest, AStartingStepIsDroppedOnceItWaitedLongerThanThirtyMinutes) {
  cmStep* s = stepIn("localhost.1.0", Step::IDLE);
  cmStep* v = stepIn("localhost.2.0", Step::RUNNING);
  hold();
  add(s, {v});
  clock_.advance(1800 * 1000);
  c->removeStuckStartingCMSteps();
  EXPECT_EQ(c->startingCount(), 1);
  clock_.advance(1000);
  c->removeStuckStartingCMSteps();
  EXPECT_EQ(c->startingCount(), 0);
  EXPECT_EQ(s->in_start_collection, 0);
  EXPECT_EQ(s->state, Step::IDLE);
  // Its victim stays chosen: the preempt order is not withdrawn.
  EXPECT_EQ(c->pendingCount(), 1);
}

TEST_F(JobStartCollectionTest, StartingStepsTakenBackByTheirState) {
  // Running: its preemption is ordered; Idle: only removed.
  cmStep* running = stepIn("localhost.1.0", Step::IDLE);
  cmStep* idle = stepIn("localhost.2.0", Step::IDLE);
  hold();
  running->preempt_candidate = idle->preempt_candidate = 1;
  add(running, {});
  add(idle, {});
  moveTo(running, Step::RUNNING);
  c->preemptStartingCMStep(*c->findStartingStep(running));
  c->preemptStartingCMStep(*c->findStartingStep(idle));
  EXPECT_EQ(c->startingCount(), 0);
  EXPECT_EQ(count(95), 1);
  EXPECT_EQ(running->state, Step::PREEMPT_PENDING);
  EXPECT_EQ(idle->state, Step::IDLE);
  EXPECT_EQ(idle->in_start_collection, 0);
}

TEST_F(JobStartCollectionTest, APreemptedStepResumesWithTheResumeOrder) {
  cmStep* s = stepIn("localhost.1.0", Step::PREEMPTED);
  hold();
  s->mplID(-1);
  s->preemptOrigin = "localhost.9.0";
  add(s, {});
  EXPECT_EQ(s->state, Step::RESUME_PENDING);
  EXPECT_EQ(count(96), 1);
  EXPECT_EQ(s->mplID(), 0);
  EXPECT_EQ(s->preemptOrigin, string(""));
  EXPECT_EQ(c->startingCount(), 0);
}

TEST_F(JobStartCollectionTest, NoOrderGoesToAMachineThatLeftTheServerPath) {
  cmStep* idle = stepIn("localhost.1.0", Step::IDLE);
  cmStep* preempted = stepIn("localhost.2.0", Step::PREEMPTED);
  hold();
  for (cmStep* s : {idle, preempted}) {
    s->run_mach = {local};
    s->assigned_count = 1;
  }
  local->clearFlag(cmMachine::ON_SERVERPATH);
  {
    LogCapture log(D_ALWAYS);
    add(idle, {});
    add(preempted, {});
    EXPECT_EQ(log.count("some resources of step"), 2);
  }
  // The start's plan is undone: the step waits Idle for the next cycle.
  EXPECT_EQ(idle->state, Step::IDLE);
  EXPECT_EQ(idle->assigned_count, 0);
  EXPECT_EQ(idle->run_mach[0], nullptr);
  // The resume keeps its plan and the step stays Preempted.
  EXPECT_EQ(preempted->state, Step::PREEMPTED);
  EXPECT_EQ(preempted->assigned_count, 1);
  EXPECT_EQ(count(96), 0);

  // Back on the path, the same steps start and resume (the idle one planned again, as the
  // next cycle plans it: undoing the plan took its machine off it).
  local->setFlag(cmMachine::ON_SERVERPATH);
  Step::writeLock(idle, "test", __LINE__);
  zqtest::placeOn(idle, local);
  idle->run_mach = {local};
  idle->assigned_count = 1;
  Step::unlock(idle, "test", __LINE__);
  c->dispatchStartCMStepTransactionWithLocking(idle);
  c->dispatchStartCMStepTransactionWithLocking(preempted);
  EXPECT_EQ(idle->state, Step::PENDING);
  EXPECT_EQ(preempted->state, Step::RESUME_PENDING);
  EXPECT_EQ(count(96), 1);
}

TEST_F(JobStartCollectionTest, AStartingStepThatLeavesUnstartedLosesItsPlan) {
  struct Row {
    const char* name;
    int state;
    bool preempt_report;  // else the end report
    unsigned char released;
    int assigned_after;
  } rows[] = {
      {"ended", Step::COMPLETED, false, 0, 0},
      {"reported preempted", Step::PREEMPTED, true, 0, 0},
      {"reported preempted, its resources given back", Step::PREEMPTED, true, 1, 1},
  };
  std::vector<cmStep*> steps;
  for (size_t i = 0; i < std::size(rows); ++i)
    steps.push_back(stepIn(("localhost." + std::to_string(10 + i) + ".0").c_str(), Step::IDLE));
  hold();
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE(r.name);
    cmStep* s = steps[i];
    s->preempt_candidate = 1;
    s->run_mach = {local};
    s->assigned_count = 1;
    add(s, {});
    ASSERT_EQ(c->startingCount(), 1);
    moveTo(s, r.state);
    s->preempt_released = r.released;
    if (r.preempt_report)
      c->preemptSuccessEventHandler(s);
    else
      c->terminateSuccessEventHandler(s);
    EXPECT_EQ(c->startingCount(), 0);
    EXPECT_EQ(s->in_start_collection, 0);
    EXPECT_EQ(s->assigned_count, r.assigned_after);
    s->preempt_released = 0;
  }
}

TEST_F(JobStartCollectionTest, AGrallixStepWithoutAPartitionGetsNoOrder) {
  cmStep* s = stepIn("localhost.1.0", Step::IDLE);
  hold();
  s->jobType = Step::JOB_GRALLIX;
  s->grallix.make().gxPartitionId = "R00-M0";
  s->run_mach = {local};
  s->assigned_count = 1;
  LogCapture log(D_ALWAYS);
  add(s, {});
  EXPECT_EQ(s->state, Step::IDLE);
  EXPECT_EQ(s->assigned_count, 0);
  EXPECT_EQ(s->grallix.view().gxPartitionId, string(""));
  EXPECT_TRUE(log.contains("grallix step's partition is NULL!"));
}

TEST_F(JobStartCollectionTest, TheStepsAStartingStepWaitsForAreLockedExceptTheHeldOne) {
  cmStep* s = stepIn("localhost.1.0", Step::IDLE);
  cmStep* v1 = stepIn("localhost.2.0", Step::RUNNING);
  cmStep* v2 = stepIn("localhost.3.0", Step::RUNNING);
  hold();
  add(s, {v1, v2});
  StartingCMStepContainer* waiting = *c->findStartingStep(s);
  LogCapture log(D_LOCKING);
  waiting->lock_p_steps(v1);
  waiting->unlock_p_steps(v1);
  EXPECT_EQ(log.count("Attempting to lock Step localhost.2.0"), 0) << "the held step is not locked again";
  EXPECT_EQ(log.count("Releasing lock on Step localhost.2.0"), 0);
  EXPECT_EQ(log.count("Attempting to lock Step localhost.3.0"), 1);
  EXPECT_EQ(log.count("Releasing lock on Step localhost.3.0"), 1);
}

TEST_F(JobStartCollectionTest, AStartWhoseOrderCannotBeQueuedRaisesNoLoad) {
  // The queue to its job queue daemon is shut down: the order cannot be queued, the step is
  // Idle again with its machines given back, so no machine's load is raised for it.
  cmStep* lost = step(job("schedd9.1", "alice", "schedd9"), "schedd9.1.0");
  cmStep* sent_ok = stepIn("localhost.2.0", Step::IDLE);
  lost->schedd_machine->scheddQueue(lost)->shutdown();
  hold();
  add(lost, {});
  EXPECT_EQ(lost->state, Step::IDLE);
  EXPECT_EQ(local->loadavg_adjust_count, 0);
  add(sent_ok, {});
  EXPECT_EQ(sent_ok->state, Step::PENDING);
  EXPECT_EQ(local->loadavg_adjust_count, 1);
}

}  // namespace
