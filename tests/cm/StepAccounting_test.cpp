// The charge of a step to its machines and records and its give-back, the wall-clock ends it
// rebuilds, the rescans and queue positions, and the reconciliation of arriving steps.
#include <gtest/gtest.h>

#include <climits>

#include "cm/sched/Scheduler.h"
#include "tests/cm/QueueFixture.h"

namespace {

const char* const kAdmin =
    "default: type = user\n"
    "erin: type = user\n\tmaxjobs = 2\n"
    "default: type = group\n"
    "default: type = class\n";

class AccountingTest : public QueueFixture {
 protected:
  void SetUp() override {
    QueueFixture::SetUp();
    configure("", kAdmin);
  }
  // A step of one node with initiators instances on each of the machines.
  cmStep* onMachines(const char* id, int initiators, const std::vector<const char*>& names,
                     int state = Step::RUNNING) {
    cmJob* j = job(id, "alice");
    cmStep* s = step(j, (std::string(id) + ".0").c_str(), "small", "staff", state, {initiators});
    assign(s, names);
    return s;
  }
  StepAccounting& acct() { return queues->accounting(); }
  // A user-space adapter of 4 windows on the machine.
  static ZqAdapter* giveAdapter(cmMachine* m) {
    auto* adapter = new ZqAdapter;
    adapter->name = "sw0";
    adapter->total_windows = 4;
    m->addAdapter(adapter);
    return adapter;
  }
  // The step's task uses that adapter's window there.
  static void useWindow(cmStep* s, cmMachine* m, int window) {
    auto* usage = new ZqAdapterUsage;
    usage->adapterName = "sw0";
    usage->mode = ZqAdapterUsage::MODE_US;
    usage->window = window;
    UiLink<Node>* link = nullptr;
    s->getFirstNode(link)->machineUsage(m)->addAdapterUsage(usage);
  }
};

TEST_F(AccountingTest, RunningStepIsChargedToEachMachineAndItsRecords) {
  cmStep* s = onMachines("h.1", 2, {"m1.example.org", "m2.example.org", "m3.example.org"});
  s->machineSharing = 3;
  LogCapture log(D_NEGOTIATE);
  arrive(s);
  for (const char* m : {"m1.example.org", "m2.example.org", "m3.example.org"}) {
    cmMachine* l = machine(m);
    EXPECT_EQ(l->tasks_running.getReal(), 2) << m;
    EXPECT_EQ(l->steps_running.getReal(), 1) << m;
    EXPECT_EQ(l->exclusive_use.getReal(), 1) << m;
    EXPECT_EQ(l->get_runclass(s->class_rec)->steps.getReal(), 2) << m << ": the class's initiators in use";
  }
  EXPECT_EQ(s->user_rec->cur_total_tasks.getReal(), 6);
  EXPECT_EQ(s->group_rec->cur_total_tasks.getReal(), 6);
  EXPECT_EQ(s->class_rec->cur_total_tasks.getReal(), 6);
  EXPECT_EQ(s->user_class_rec->cur_total_tasks.getReal(), 6);
  EXPECT_EQ(log.count("after increment, cur_total_tasks"), 1);
  EXPECT_TRUE(s->step_flags & cmStep::REAL_COUNTED);
  move(s, Step::IDLE);
  for (cmMachine* m : machines()) EXPECT_TRUE(unloaded(m));
  EXPECT_EQ(s->user_rec->cur_total_tasks.getReal(), 0);
  EXPECT_EQ(s->class_rec->cur_total_tasks.getReal(), 0);
  EXPECT_FALSE(s->step_flags & cmStep::REAL_COUNTED);
}

// A running step counts once on each of its machines, whether the hold-and-defer assignment
// placed it there (and holds that count) or the negotiator learnt of it from a report, and
// once among the running steps of its job queue daemon's machine.
TEST_F(AccountingTest, RunningStepsCountOnceOnTheirMachinesAndTheirJobQueueDaemon) {
  cmMachine* schedd = machine("schedd1.example.org");
  cmStep* reported = onMachines("h.1", 1, {"m1.example.org", "m2.example.org"});
  cmStep* assigned = onMachines("h.2", 1, {"m1.example.org"});
  // The assignment's own count, held until the machines are given back.
  cmMachine* m1 = machine("m1.example.org");
  RunClassRec* small = m1->get_runclass(cmModel::the().do_get_class("small"));
  UiLink<Node>* link = nullptr;
  acct().assign(assigned, m1, assigned->getFirstNode(link));
  arrive(reported);
  arrive(assigned);
  EXPECT_EQ(m1->steps_running.getReal(), 2);
  EXPECT_EQ(small->steps.getReal(), 2) << "one initiator each: the assignment's and the reported step's";
  EXPECT_EQ(machine("m2.example.org")->steps_running.getReal(), 1);
  EXPECT_EQ(schedd->steps_scheduled.getReal(), 2);
  EXPECT_EQ(m1->steps_scheduled.getReal(), 0) << "an execute machine runs no job queue daemon";
  move(reported, Step::IDLE);
  EXPECT_EQ(m1->steps_running.getReal(), 1);
  EXPECT_EQ(schedd->steps_scheduled.getReal(), 1);
  move(assigned, Step::IDLE);
  for (cmMachine* m : machines()) EXPECT_TRUE(unloaded(m));
}

// The give-back returns what the charge took, whatever changed on the step meanwhile.
TEST_F(AccountingTest, GiveBackUndoesTheChargeEvenWhenTheStepChanged) {
  for (int kind : {Scheduler::HOLD_AND_DEFER, Scheduler::BACKFILL}) {
    SCOPED_TRACE(kind);
    cmModel::the().scheduler_type = kind;
    cmStep* s = onMachines(kind ? "h.2" : "h.1", 3, {"m1.example.org"});
    s->stepVars().flags |= StepVars::DSTG_IN;
    arrive(s);
    cmMachine* l = machine("m1.example.org");
    EXPECT_EQ(l->dstg_tasks_run.getReal(), 3);
    EXPECT_EQ(l->tasks_running.getReal(), 0);
    s->stepVars().flags &= ~StepVars::DSTG_IN;  // no longer looks like data staging
    acct().decrement_count(s);
    EXPECT_TRUE(unloaded(machine("m1.example.org")));
    EXPECT_EQ(s->user_rec->cur_total_tasks.getReal(), 0);
    EXPECT_EQ(s->class_rec->cur_total_tasks.getReal(), 0);
    LogCapture log(D_JOB);
    acct().decrement_count(s);  // nothing left to give back
    EXPECT_TRUE(log.contains("does not consume real resources"));
    EXPECT_EQ(s->user_rec->cur_total_tasks.getReal(), 0);
    acct().increment_count(s);  // charged again, as the running step it still is
    EXPECT_EQ(machine("m1.example.org")->tasks_running.getReal(), 3);
    leave(s);
    EXPECT_TRUE(unloaded(machine("m1.example.org")));
  }
}

TEST_F(AccountingTest, ConsumableResourcesAreChargedToTheMachinesAndTheClusterAndGivenBack) {
  ZqCluster cluster;
  auto* licences = new ZqResource("Licences", 5);
  ContextList<ZqResource>::cursor_t at = nullptr;
  cluster.resources.insert_last(licences, at);
  acct().setCluster(&cluster);
  std::vector<ZqResource*> memory;
  for (const char* name : {"c1.example.org", "c2.example.org"}) {
    auto* r = new ZqResource("ConsumableMemory", 1000);
    ContextList<ZqResource>::cursor_t c = nullptr;
    machine(name)->resources.insert_last(r, c);
    memory.push_back(r);
  }
  struct Case {
    const char* what;
    int state;
  } cases[] = {{"running", Step::RUNNING}, {"preempted: it still holds them", Step::PREEMPTED}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = "h." + std::to_string(n++);
    // Two tasks on each machine, each asking 300 of memory and one licence.
    cmStep* s = onMachines(id.c_str(), 2, {"c1.example.org", "c2.example.org"}, c.state);
    UiLink<Node>* link = nullptr;
    ContextList<Task>::cursor_t tc = nullptr;
    Task* task = s->getFirstNode(link)->tasks.list.next(tc);
    task->addResourceReq("ConsumableMemory", 300);
    task->addResourceReq("Licences", 1);
    arrive(s);
    for (ZqResource* r : memory) EXPECT_EQ(r->used(), 600u);
    EXPECT_EQ(licences->used(), 4u) << "the floating resource, once per task";
    move(s, Step::IDLE);
    for (ZqResource* r : memory) EXPECT_EQ(r->used(), 0u);
    EXPECT_EQ(licences->used(), 0u);
  }
  acct().setCluster(nullptr);
}

TEST_F(AccountingTest, ProcessorsAreChargedOnceTheDaemonReportedAndGivenBack) {
  struct Case {
    const char* what;
    const char* machine;
    bool reported;
    bool reportsLater;  // the daemon's first report comes while the step runs
    const char* affinity = "";  // the step's core request
    int whole = 0;              // then core 1 is held whole by the step
  } cases[] = {{"the daemon has reported", "p1.example.org", true, false},
               {"no report yet: the step waits to be accounted", "p2.example.org", false, false},
               {"the first report charges the waiting step", "p3.example.org", false, true},
               {"whole cores per task", "p4.example.org", true, false, "core(1)", 1},
               {"CPUs per task, core by core", "p5.example.org", true, false, "cpu(2)", 1},
               {"a core request charged at the first report", "p6.example.org", false, true,
                "core(1)", 1},
               {"a text that is no core request", "p7.example.org", true, false, "core(x)", 0}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cmMachine* m = machine(c.machine);
    std::vector<cmPCore*> core = giveProcessors(m);
    cmCpuManager* cpus = m->affinity.cpuManager();
    if (c.reported) m->setFlag(cmMachine::STARTD_UPDATED);
    cmStep* s = onMachines(("h." + std::to_string(n++)).c_str(), 2, {c.machine});
    s->taskAffinity = c.affinity;
    UiLink<Node>* link = nullptr;
    BitArray two(8);
    two.set(2);
    two.set(3);
    CpuUsage* usage = newCpuUsage(two);
    s->getFirstNode(link)->machineUsage(m)->assignAffinityUsages(*usage);
    usage->rel_ref("test");
    arrive(s);
    EXPECT_EQ(cpus->realUsed().ones(), c.reported ? 2 : 0);
    EXPECT_EQ(core[1]->tasks.getReal(), c.reported ? 1 : 0) << "CPUs 2 and 3 are core 1";
    EXPECT_EQ(core[1]->wholeCore.getReal(), c.reported ? c.whole : 0);
    EXPECT_EQ(core[0]->tasks.getReal(), 0);
    EXPECT_EQ(core[0]->wholeCore.getReal(), 0);
    EXPECT_EQ(m->unaccounted_recovery_steps.size(), c.reported ? 0u : 1u);
    if (c.reportsLater) {
      m->writeLock("test");
      m->accountRecoveredSteps();
      m->setFlag(cmMachine::STARTD_UPDATED);
      m->unlock("test");
      EXPECT_EQ(cpus->realUsed().ones(), 2);
      EXPECT_EQ(core[1]->tasks.getReal(), 1);
      EXPECT_EQ(core[1]->wholeCore.getReal(), c.whole);
      EXPECT_TRUE(m->unaccounted_recovery_steps.empty());
    }
    // What the charge took comes back, whatever the step asks for by then.
    s->taskAffinity = "";
    move(s, Step::IDLE);
    EXPECT_EQ(cpus->realUsed().ones(), 0);
    EXPECT_EQ(core[1]->tasks.getReal(), 0);
    EXPECT_EQ(core[1]->wholeCore.getReal(), 0);
    EXPECT_TRUE(m->unaccounted_recovery_steps.empty());
    EXPECT_TRUE(m->recovered_steps.empty());
  }
}

TEST_F(AccountingTest, UserSpaceWindowsAreMarkedInUseUnlessTheStepIsPreemptedWithoutKeepingThem) {
  cmMachine* m = machine("w1.example.org");
  ZqAdapter* adapter = giveAdapter(m);
  struct Case {
    const char* what;
    int state;
    int preemption;  // the cluster's PREEMPTION_SUPPORT
    int windows;
  } cases[] = {{"running", Step::RUNNING, ZqCluster::PREEMPT_NONE, 1},
               {"preempted: its windows were given back", Step::PREEMPTED, ZqCluster::PREEMPT_NONE, 0},
               {"preempted, the cluster keeps windows", Step::PREEMPTED, ZqCluster::PREEMPT_KEEP_WINDOWS, 1}};
  ZqCluster cluster;
  acct().setCluster(&cluster);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cluster.preemption_support = c.preemption;
    cmStep* s = onMachines(("h." + std::to_string(n++)).c_str(), 1, {"w1.example.org"}, c.state);
    useWindow(s, m, 2);
    arrive(s);
    EXPECT_EQ(adapter->used_windows, c.windows);
    EXPECT_EQ(adapter->windowsInUse.find(2) != 0, c.windows > 0);
    move(s, Step::IDLE);
    EXPECT_EQ(adapter->used_windows, 0);
    EXPECT_FALSE(adapter->windowsInUse.find(2));
  }
  acct().setCluster(nullptr);
}

// The preempted report under the backfill scheduler gives the charge back while the step keeps
// its machines; a cluster that keeps adapter windows keeps them in use until the step is
// charged again or given back, and never counts them twice.
TEST_F(AccountingTest, PreemptionGivesTheChargeBackAndKeepsTheWindowsOnlyWhenTheClusterDoes) {
  cmMachine* m = machine("w2.example.org");
  ZqAdapter* adapter = giveAdapter(m);
  ZqCluster cluster;
  acct().setCluster(&cluster);
  struct Case {
    const char* what;
    int preemption;
    bool resumes;  // else given back (Idle) straight from the preemption
    int released, preempted, resumed;  // windows in use after each
  } cases[] = {// Resumed, the step runs again: charged anew, its window in use again.
               {"windows given back", ZqCluster::PREEMPT_NONE, true, 0, 0, 1},
               {"windows kept", ZqCluster::PREEMPT_KEEP_WINDOWS, true, 1, 1, 1},
               {"windows kept, then the step is given back", ZqCluster::PREEMPT_KEEP_WINDOWS,
                false, 1, 0, 0}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cluster.preemption_support = c.preemption;
    cmStep* s = onMachines(("h." + std::to_string(n++)).c_str(), 1, {"w2.example.org"});
    useWindow(s, m, 3);
    arrive(s);
    ASSERT_EQ(adapter->used_windows, 1);
    s->changeState(Step::PREEMPTED, cmModel::now());
    acct().preempt_release(s);
    // A repeated preempted report (or a recount) changes nothing more.
    for (int again = 0; again < 2; ++again) {
      EXPECT_EQ(m->tasks_running.getReal(), 0);
      EXPECT_FALSE(acct().charged(s));
      EXPECT_EQ(adapter->used_windows, c.released);
      EXPECT_EQ(adapter->windowsInUse.find(3) != 0, c.released > 0);
      acct().preempt_release(s);
    }
    // The report's state change makes no queue move: the step still waits as a running one.
    s->changeState(Step::RUNNING, cmModel::now());
    if (c.resumes) {
      move(s, Step::PREEMPTED);
      EXPECT_EQ(adapter->used_windows, c.preempted);
      move(s, Step::RESUME_PENDING);
      EXPECT_EQ(adapter->used_windows, c.resumed);
      EXPECT_EQ(m->tasks_running.getReal(), 1) << "its tasks count on its machine again";
    }
    move(s, Step::IDLE);
    EXPECT_EQ(adapter->used_windows, 0);
    EXPECT_FALSE(adapter->windowsInUse.find(3));
    EXPECT_TRUE(unloaded(m));
  }
  acct().setCluster(nullptr);
}

TEST_F(AccountingTest, PreemptedStepChargesNoMachineTasks) {
  cmStep* s = onMachines("h.1", 2, {"m1.example.org"}, Step::PREEMPTED);
  arrive(s);
  cmMachine* l = machine("m1.example.org");
  EXPECT_EQ(l->tasks_running.getReal(), 0);
  EXPECT_EQ(l->steps_running.getReal(), 0);
  EXPECT_EQ(l->preempted_initiators, 2);
  EXPECT_TRUE(queues->inUserPreempted(s));
  leave(s);
  EXPECT_TRUE(unloaded(machine("m1.example.org")));
}

TEST_F(AccountingTest, WallClockEndsAreRebuiltIn64BitsAndHeldAtTheLargestValue) {
  struct Case {
    int64_t dispatch, hard, soft, now;
    int64_t hard_end, soft_end;
    int passed;
  } cases[] = {
      {1000, -1, 3600, 4600, 0, 4600, 1},
      {1000, -1, 3600, 4599, 0, 4600, 0},
      {1000, 7200, -1, 0, 8200, 0, 0},
      {2147483647, 100, 100, 0, 2147483747LL, 2147483747LL, 0},  // past 32 bits, not wrapped
      {INT64_MAX - 10, 100, 100, 0, INT64_MAX, INT64_MAX, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dispatch);
    cmStep s;
    s.dispatchTime = c.dispatch;
    s.stepVars().wallClock()->hard = c.hard;
    s.stepVars().wallClock()->soft = c.soft;
    StepAccounting::rebuildEndTimes(&s, c.now);
    EXPECT_EQ(s.hard_end_time, c.hard_end);
    EXPECT_EQ(s.expected_end_time, c.hard_end);
    EXPECT_EQ(s.soft_end_time, c.soft_end);
    EXPECT_EQ(s.soft_limit_reached, c.passed);
  }
}

TEST_F(AccountingTest, StepStoppingAtTheRunningLimitAsksForRescans) {
  // erin may run two steps; one runs, three wait on two classes.
  cmJob* j = job("h.r", "erin");
  cmStep* r = step(j, "h.r.0", "small", "staff", Step::RUNNING);
  assign(r, {"m1.example.org"});
  arrive(r);
  std::vector<cmStep*> idle;
  for (const char* cls : {"small", "small", "big"}) {
    cmJob* k = job(("h.i" + std::to_string(idle.size())).c_str(), "erin");
    idle.push_back(arrive(step(k, (std::string(k->name.data()) + ".0").c_str(), cls)));
  }
  for (cmStep* s : idle) s->class_rec->class_flags &= ~ClassRec::NEEDS_SCAN;
  // One running, limit two: the step that stops was at the limit with the other... not here.
  LogCapture log(D_NEGOTIATE);
  move(r, Step::IDLE);
  EXPECT_EQ(log.count("Rescan needed"), 0);
  // Two running: one stopping frees a place the idle steps could take.
  move(r, Step::RUNNING, {"m1.example.org"});
  cmStep* r2 = idle[2];
  move(r2, Step::RUNNING, {"m2.example.org"});
  ASSERT_EQ(r->user_rec->steps_running.getReal(), 2);
  move(r, Step::COMPLETED);
  EXPECT_EQ(log.count("Rescan needed for step h.i0.0"), 1);
  EXPECT_EQ(log.count("Rescan needed for step h.i1.0"), 1);
  EXPECT_EQ(log.count("Rescan needed for step h.i2.0"), 0);  // running: passed over
  EXPECT_TRUE(idle[0]->class_rec->class_flags & ClassRec::NEEDS_SCAN);
}

TEST_F(AccountingTest, QueuePositionsAreNumberedOnlyForChangedQueues) {
  std::vector<cmStep*> steps;
  for (int i = 0; i < 3; ++i) {
    cmJob* j = job(("h." + std::to_string(i)).c_str(), "alice", 1000 + i);
    steps.push_back(arrive(step(j, (std::string(j->name.data()) + ".0").c_str())));
  }
  queues->update_queue_info();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(steps[i]->queue_kind, StepQueues::GLOBAL_WAIT_DIRTY);
    EXPECT_EQ(steps[i]->queue_position, i + 1);
  }
  EXPECT_EQ(queues->queueDirtyFlags(), 0);
  steps[1]->queue_position = 99;
  queues->update_queue_info();  // nothing changed: nothing renumbered
  EXPECT_EQ(steps[1]->queue_position, 99);
  move(steps[0], Step::PENDING, {"m1.example.org"});
  EXPECT_EQ(steps[0]->queue_position, 0);  // off the queue: cleared
}

TEST_F(AccountingTest, SwapKeyExchangesKeysUnlessOneIsFixed) {
  cmStep a, b;
  a.queueSysPrio = a.prevQueueSysPrio = 5;
  b.queueSysPrio = b.prevQueueSysPrio = 5;
  a.order_date = 10;
  b.order_date = 20;
  a.arrival_seq = 1;
  b.arrival_seq = 2;
  StepQueues::swap_key(&a, &b);
  EXPECT_EQ(a.queueSysPrio, 5);
  EXPECT_EQ(a.prevQueueSysPrio, 5);
  EXPECT_EQ(a.order_date, 20);
  EXPECT_EQ(b.arrival_seq, 1u);
  b.queueSysPrio = 9;
  StepQueues::swap_key(&a, &b);
  EXPECT_EQ(a.queueSysPrio, 9);
  EXPECT_EQ(a.prevQueueSysPrio, 5);
  EXPECT_EQ(b.queueSysPrio, 5);
  EXPECT_EQ(b.prevQueueSysPrio, 9);
  a.flags |= Step::SYSPRIO_FIXED;
  StepQueues::swap_key(&a, &b);
  EXPECT_EQ(a.queueSysPrio, 9);
  EXPECT_EQ(a.order_date, 10);
}

// What a job queue daemon reports about a known step, and what the negotiator makes of it.
TEST_F(AccountingTest, ReportedStatesAreFollowedOrLoggedAsDisagreements) {
  struct Case {
    int ours;
    int reported;
    int expect;
    bool disagreement;
  } cases[] = {
      {Step::PENDING, Step::PENDING, Step::STARTING, false},  // normalised to Starting
      {Step::RUNNING, Step::COMPLETE_PENDING, Step::RUNNING, false},
      {Step::RUNNING, Step::COMPLETED, Step::COMPLETED, false},
      {Step::RUNNING, Step::STARTING, Step::RUNNING, true},
      {Step::HOLD, Step::IDLE, Step::HOLD, false},
      {Step::HOLD, Step::RUNNING, Step::HOLD, true},
      {Step::REMOVE_PENDING, Step::RUNNING, Step::REMOVE_PENDING, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(Step::stateName(c.ours)) + " <- " + Step::stateName(c.reported));
    const std::string id = "h." + std::to_string(++n);
    cmJob* j = job(id.c_str(), "alice");
    cmStep* s = arrive(step(j, (id + ".0").c_str()));
    if (c.ours == Step::HOLD) {
      s->flags |= Step::USER_HOLD;
      move(s, Step::IDLE);
    } else if (c.ours == Step::REMOVE_PENDING) {
      move(s, Step::REMOVE_PENDING);
    } else {
      move(s, c.ours, {"m1.example.org"});
    }
    cmStep reported;
    reported.stepId = s->stepId;
    reported.state = c.reported;
    reported.completionCode = 0x0200;
    LogCapture log(D_ALWAYS);
    queues->update_step_queue(s, &reported);
    EXPECT_EQ(s->state, c.expect);
    EXPECT_EQ(log.contains("differs from Schedd status"), c.disagreement);
    if (c.expect == Step::COMPLETED) {
      EXPECT_EQ(s->completionCode, 0x0200);
    }
    leave(s);
  }
  for (cmMachine* m : machines()) EXPECT_TRUE(unloaded(m));
}

TEST_F(AccountingTest, StepWhoseJobQueueDaemonReturnsIsQueuedAgain) {
  cmStep* s = step(job("h.1", "alice"), "h.1.0");
  s->flags |= Step::SCHEDD_DOWN;
  arrive(s);
  ASSERT_EQ(s->state, Step::NOT_QUEUED);
  int cycles = 0;
  queues->request_cycle = [&] { ++cycles; };
  cmStep reported;
  reported.stepId = s->stepId;
  reported.state = Step::IDLE;
  queues->update_step_queue(s, &reported);
  EXPECT_EQ(s->state, Step::IDLE);
  EXPECT_FALSE(s->flags & Step::SCHEDD_DOWN);
  EXPECT_TRUE(queues->inGlobalWait(s));
  EXPECT_EQ(cycles, 1);
}

}  // namespace
