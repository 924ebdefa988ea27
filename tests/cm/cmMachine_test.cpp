// The negotiator's machine record: index numbers, the server-path order, initiators and run
// classes rebuilt from a run policy, MACHPRIO and the load raised by started steps, the
// server path kept by its own thread, and a step's REQUIREMENTS on a machine.
#include "cm/machine/cmMachine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "cm/model/ClassRec.h"
#include "cm/machine/MachPrio.h"
#include "cm/model/RunClassRec.h"
#include "cm/sched/Scheduler.h"
#include "cm/machine/ServerPath.h"
#include "cm/daemon/cm.h"
#include "lib/stream/StreamConnection.h"
#include "tests/cm/FakeStartd.h"
#include "tests/cm/ModelFixture.h"
#include "tests/support/DaemonTest.h"

namespace {

const char* const kAdmin =
    "default: type = class\n"
    "A: type = class\n"
    "B: type = class\n"
    "data_stage: type = class\n"
    "default: type = group\n"
    "default: type = user\n";

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// A run policy of at most `most` tasks with the given run classes and START text.
std::unique_ptr<ZqRunpolicy> policy(int most, std::vector<ZqRunclass> classes,
                                    const char* start = "", int dstg_most = 0) {
  auto p = std::make_unique<ZqRunpolicy>();
  p->max_tasks_per_machine = most;
  p->dstg_max_tasks_per_machine = dstg_most;
  p->start_expr = start;
  p->runclasses = std::move(classes);
  return p;
}

class MachineRecord : public ModelFixture {
 protected:
  void SetUp() override {
    ModelFixture::SetUp();
    configure("", kAdmin);
    daemon = new cm;
    daemon->loadavg_increment = 1.0;
    daemon->max_cycle_delay = 60;
    MachPrio::setText(nullptr);
  }
  void TearDown() override {
    ASSERT_TRUE(daemon->server_path.waitIdle(10000));
    daemon->serverpath_lock.p();
    for (cmMachine* m : daemon->server_path.machines()) {
      daemon->server_path.remove(m);
      m->clearFlag(cmMachine::ON_SERVERPATH);
    }
    daemon->serverpath_lock.v();
    for (cmMachine* m : machines) m->Context::rel_ref("test");
    delete daemon;
    MachPrio::setText(nullptr);
    ModelFixture::TearDown();
  }

  cmMachine* machine(const char* name) {
    auto* m = new cmMachine;
    m->Context::get_ref("test");
    m->setName(name);
    machines.push_back(m);
    return m;
  }
  // An execute machine that may be on the server path: its daemon up and idle, one class of
  // 4 initiators, its starters accounted for, its load reported.
  cmMachine* executeMachine(const char* name, double load) {
    cmMachine* m = machine(name);
    m->setRunpolicy(policy(4, {{"A", 4, 0}}));
    m->set_initiators();
    m->clearFlag(cmMachine::INITIATORS_UNVERIFIED);
    m->setFlag(cmMachine::STARTD_UP);
    m->set_startd_state("Idle");
    m->set_load_average(load);
    m->adjusted_loadavg = static_cast<float>(load);
    return m;
  }
  // update_serverpath as a report runs it, then the server-path thread's work.
  void place(cmMachine* m) {
    m->writeLock("test");
    m->update_serverpath();
    m->unlock("test");
    ASSERT_TRUE(daemon->server_path.waitIdle(10000));
  }
  std::vector<std::string> pathNames() {
    daemon->serverpath_lock.p();
    std::vector<std::string> names;
    for (cmMachine* m : daemon->server_path.machines()) names.push_back(m->name().data());
    daemon->serverpath_lock.v();
    return names;
  }
  // Applies a report with these values through the execute-node report path.
  int report(cmMachine* m, double load, int configtime, const char* start = "",
             int max_starters = 4, long swap = 0) {
    return reportTo(&cmMachine::startdInfo, m, load, configtime, start, max_starters, swap);
  }
  // The same record through another of the execute-node daemon's reports (its adapters').
  int reportTo(int (cmMachine::*handler)(ZqStream&), cmMachine* m, double load, int configtime,
               const char* start = "", int max_starters = 4, long swap = 0) {
    auto* r = new ZqMachine;
    r->get_ref(nullptr);
    r->setName(m->name().data());
    r->set_startd_state("Idle");
    r->set_load_average(load);
    r->set_startd_configtime(configtime);
    r->set_swap_space(swap);
    r->start_expr = start;
    r->max_starters = max_starters;
    auto* mem = new MemoryConnection;
    ZqStream out(mem);
    out.encode();
    Element* e = r;
    Element::route_element(out, e);
    out.endofrecord(1);
    r->rel_ref(nullptr);
    datum* d = mem->writtenDatum();
    ZqStream in(new MemoryConnection(d->dptr, static_cast<unsigned>(d->dsize)));
    in.decode();
    in.skiprecord();
    const int rc = (m->*handler)(in);
    delete[] d->dptr;
    delete d;
    return rc;
  }

  // Applies an execute-node daemon's report as it arrives in transaction 20.
  int report(cmMachine* m, const zqtest::FakeStartd::Report& r) {
    datum d = zqtest::FakeStartd::encodeReport(r);
    int rc = 0;
    {
      ZqStream in(new MemoryConnection(d));
      in.decode();
      in.skiprecord();
      rc = m->startdInfo(in);
    }
    delete[] d.dptr;
    return rc;
  }
  // A report carrying a run policy of one class A of two initiators, none in use.
  static zqtest::FakeStartd::Report withPolicy(const char* name, double load) {
    zqtest::FakeStartd::Report r;
    r.name = name;
    r.load = load;
    r.runpolicy = true;
    r.max_tasks = 4;
    r.classes = {{"A", 2, 0, 0}};
    return r;
  }

  cm* daemon = nullptr;
  std::vector<cmMachine*> machines;
};

TEST_F(MachineRecord, IndexNumbersFollowCreationAndAreNeverReused) {
  cmMachine* a = machine("a");
  cmMachine* b = machine("b");
  EXPECT_EQ(b->machine_index, a->machine_index + 1);
  EXPECT_EQ(cmMachine::byIndex(a->machine_index), a);
  EXPECT_EQ(cmMachine::byIndex(b->machine_index), b);
  const int gone_index = [&] {
    auto* c = new cmMachine;
    const int i = c->machine_index;
    delete c;
    return i;
  }();
  EXPECT_EQ(cmMachine::byIndex(gone_index), nullptr) << "a deleted record leaves its slot";
  EXPECT_EQ(machine("d")->machine_index, gone_index + 1);
  EXPECT_EQ(cmMachine::byIndex(-1), nullptr);
  EXPECT_EQ(cmMachine::byIndex(cmMachine::machineCount()), nullptr);

  // By descending index: a (smaller) is after b.
  EXPECT_EQ(machine_index_compare(a, b), 1);
  EXPECT_EQ(machine_index_compare(b, a), -1);
  EXPECT_EQ(machine_index_compare(a, a), 0);
}

TEST_F(MachineRecord, NewMachineIsNotAvailable) {
  cmMachine* m = machine("fresh");
  EXPECT_FALSE(m->check_state_avail());
  EXPECT_EQ(m->flags(), cmMachine::INITIATORS_UNVERIFIED);
  EXPECT_EQ(m->schedd_state, ZqMachine::SCHEDD_DOWN);
  EXPECT_EQ(std::string(m->getSTARTExpr().data()), "") << "no run policy";
  for (const char* state : {"Idle", "Running", "Busy"}) {
    m->set_startd_state(state);
    EXPECT_TRUE(m->check_state_avail()) << state;
  }
  m->set_startd_state("Drained");
  EXPECT_FALSE(m->check_state_avail());
}

TEST_F(MachineRecord, StartTextIsCachedUntilEmptied) {
  cmMachine* m = machine("s");
  m->setRunpolicy(policy(4, {}));
  EXPECT_EQ(std::string(m->getSTARTExpr().data()), "(null)");
  m->setRunpolicy(policy(4, {}, "KeyboardIdle > 15*60"));
  const std::string first = m->getSTARTExpr().data();
  EXPECT_NE(first.find("KeyboardIdle"), std::string::npos) << first;
  m->getSTARTExpr() = "";
  EXPECT_EQ(std::string(m->getSTARTExpr().data()), first) << "recomputed once emptied";
}

TEST_F(MachineRecord, ServerPathOrderIsHighestPriorityFirstAndTotal) {
  struct Case {
    float a, b;
    const char *an, *bn;
    int sign;  // of machine_prio_compare(a, b)
  } cases[] = {
      {10, 5, "x", "y", -1},
      {5, 10, "x", "y", 1},
      {7, 7, "alpha", "beta", -1},
      {7, 7, "beta", "alpha", 1},
      {kNaN, MachPrio::UNEVALUABLE, "a", "b", 1},
      {MachPrio::UNEVALUABLE, kNaN, "b", "a", -1},
      {kNaN, kNaN, "a", "b", -1},
      {-INFINITY, kNaN, "z", "a", 1},
  };
  cmMachine* a = machine("a");
  cmMachine* b = machine("b");
  for (const Case& c : cases) {
    a->setName(c.an);
    b->setName(c.bn);
    a->machprio = c.a;
    b->machprio = c.b;
    const int r = machine_prio_compare(a, b);
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.an << "=" << c.a << " vs " << c.bn << "=" << c.b;
  }
}

TEST_F(MachineRecord, InitiatorsAreRebuiltFromTheRunPolicy) {
  struct Case {
    int most;
    int expected;
  } cases[] = {{10, 9}, {5, 5}};
  for (const Case& c : cases) {
    cmMachine* m = machine("init");
    // A is drained: its maximum falls to 0 and its 6 starters drain.
    m->setRunpolicy(policy(c.most, {{"A", 4, 6, 0x2}, {"B", 3, 1}}));
    m->set_initiators();
    EXPECT_EQ(m->max_starters, c.expected) << c.most;
    ASSERT_NE(m->find_runclass("B"), nullptr);
    EXPECT_EQ(m->find_runclass("B")->max_count, 3);
    EXPECT_EQ(m->find_runclass("A"), nullptr) << "maximum 0 and unused: gone";
  }

  // A class that a running step uses stays, at maximum 0; data staging has its own limit.
  cmMachine* m = machine("kept");
  m->setRunpolicy(policy(8, {{"A", 2, 0}, {"data_stage", 6, 0}}, "", 4));
  m->set_initiators();
  EXPECT_EQ(m->max_starters, 2);
  EXPECT_EQ(m->dstg_max_starters, 4);
  m->find_runclass("A")->steps.increaseReal(1);
  m->setRunpolicy(policy(8, {{"A", 2, 1, 0x4}}));
  m->set_initiators();
  ASSERT_NE(m->find_runclass("A"), nullptr);
  EXPECT_EQ(m->find_runclass("A")->max_count, 0);
  EXPECT_EQ(m->find_runclass("data_stage"), nullptr);
  EXPECT_EQ(m->max_starters, 1) << "its one starter drains";
  EXPECT_EQ(m->dstg_max_starters, 0);
}

TEST_F(MachineRecord, InitiatorsMustBeAccountedForBeforeTheMachineIsVerified) {
  const int verified =
      cmMachine::INITIATORS_UNVERIFIED | cmMachine::INITIATORS_MISSING | cmMachine::VERIFY_JOBS_NEXT;
  struct Case {
    const char* what;
    std::vector<ZqRunclass> classes;
    int counted;    // tasks the negotiator counts on class A
    int preempted;  // initiators held by preempted steps
    bool accounted;
  } cases[] = {
      {"no run class at all", {}, 0, 0, false},
      {"2 in use, 2 counted", {{"A", 4, 2}}, 2, 0, true},
      {"3 in use, 2 counted", {{"A", 4, 3}}, 2, 0, false},
      {"3 in use, 2 counted, one preempted", {{"A", 4, 3}}, 2, 1, true},
  };
  for (const Case& c : cases) {
    cmMachine* m = machine(c.what);
    m->setFlag(cmMachine::VERIFY_JOBS_NEXT);
    m->setRunpolicy(policy(4, c.classes));
    m->set_initiators();
    if (RunClassRec* r = m->find_runclass("A")) r->steps.increaseReal(c.counted);
    m->preempted_initiators = c.preempted;
    m->check_initiators();
    if (c.accounted) {
      EXPECT_EQ(m->flags() & verified, 0) << c.what;
    } else {
      EXPECT_TRUE(m->hasFlag(cmMachine::INITIATORS_MISSING)) << c.what;
      EXPECT_TRUE(m->hasFlag(cmMachine::INITIATORS_UNVERIFIED)) << c.what;
    }
  }

  // Back from being down, with starters in use and nothing preempted: stays unverified.
  cmMachine* m = machine("returning");
  m->setRunpolicy(policy(4, {{"A", 4, 2}}));
  m->set_initiators();
  m->find_runclass("A")->steps.increaseReal(2);
  m->setFlag(cmMachine::VERIFYING_JOBS);
  m->check_initiators();
  EXPECT_TRUE(m->hasFlag(cmMachine::INITIATORS_UNVERIFIED));
  EXPECT_TRUE(m->hasFlag(cmMachine::VERIFYING_JOBS));
  EXPECT_FALSE(m->check_server_avail());
  m->preempted_initiators = 2;
  m->check_initiators();
  EXPECT_FALSE(m->hasFlag(cmMachine::VERIFYING_JOBS));
  EXPECT_FALSE(m->hasFlag(cmMachine::INITIATORS_UNVERIFIED));
}

TEST_F(MachineRecord, ServerPathIsOrderedByMachprioThroughItsThread) {
  cmMachine* busy = executeMachine("busy", 2.0);
  cmMachine* quiet = executeMachine("quiet", 0.2);
  place(busy);
  place(quiet);
  EXPECT_EQ(pathNames(), (std::vector<std::string>{"quiet", "busy"}));
  EXPECT_TRUE(quiet->onServerpath());
  EXPECT_FLOAT_EQ(quiet->machprio, -0.2f);
  EXPECT_EQ(busy->load_average, 2.0) << "the record's load is left as reported";
  EXPECT_TRUE(daemon->dispatch_event.posted) << "a joining machine asks for a cycle";

  // A load change re-sorts the path.
  quiet->adjusted_loadavg = 5.0f;
  place(quiet);
  EXPECT_EQ(pathNames(), (std::vector<std::string>{"busy", "quiet"}));

  // START false: the machine leaves, and its assigned steps are released.
  std::vector<cmMachine*> released;
  daemon->server_path.release_assigned = [&](cmMachine* m) { released.push_back(m); };
  busy->setRunpolicy(policy(4, {{"A", 4, 0}}, "FALSE"));
  place(busy);
  EXPECT_EQ(pathNames(), (std::vector<std::string>{"quiet"}));
  EXPECT_FALSE(busy->onServerpath());
  EXPECT_FALSE(busy->hasFlag(cmMachine::SERVERPATH_UPDATE));
  EXPECT_EQ(released, (std::vector<cmMachine*>{busy}));
  place(busy);
  EXPECT_EQ(pathNames(), (std::vector<std::string>{"quiet"})) << "never joins while false";

  // No initiators, or a START that cannot be evaluated, keeps a machine off too.
  cmMachine* none = executeMachine("none", 0);
  none->setRunpolicy(policy(0, {{"A", 4, 0}}));
  none->set_initiators();
  place(none);
  cmMachine* broken = executeMachine("broken", 0);
  broken->setRunpolicy(policy(4, {{"A", 4, 0}}, "NoSuchVariable > 1"));
  place(broken);
  EXPECT_EQ(pathNames(), (std::vector<std::string>{"quiet"}));
  daemon->server_path.release_assigned = nullptr;
}

TEST_F(MachineRecord, TwoReportsWhileTheThreadWaitsStartOneThread) {
  LogCapture log(D_ALWAYS);
  cmMachine* m = executeMachine("twice", 1.0);
  daemon->serverpath_lock.p();  // the thread cannot run yet
  m->writeLock("test");
  m->update_serverpath();
  m->adjusted_loadavg = 3.0f;
  m->update_serverpath();
  m->unlock("test");
  daemon->serverpath_lock.v();
  ASSERT_TRUE(daemon->server_path.waitIdle(10000));
  EXPECT_EQ(log.count("update server path thread with machine twice"), 1);
  EXPECT_EQ(pathNames(), (std::vector<std::string>{"twice"}));
  EXPECT_FLOAT_EQ(m->machprio, -3.0f) << "the waiting thread took the later priority";
}

TEST_F(MachineRecord, MachprioThatIsNotANumberOrdersLastAndKeepsThePathSound) {
  LogCapture log(D_ALWAYS);
  cmMachine* good = executeMachine("good", 1.0);
  cmMachine* unknown = executeMachine("unknown", 1.0);
  cmMachine* nan = executeMachine("nan", 1.0);
  nan->adjusted_loadavg = kNaN;
  place(nan);
  place(good);
  MachPrio::setText("0 - (LoadAvg) - Nonesuch");
  place(unknown);
  MachPrio::setText(nullptr);
  EXPECT_FLOAT_EQ(unknown->machprio, MachPrio::UNEVALUABLE);
  EXPECT_TRUE(log.contains("Cannot evaluate \"MACHPRIO\"for machine unknown"));
  EXPECT_EQ(pathNames(), (std::vector<std::string>{"good", "unknown", "nan"}));
  // Reports that leave the priority not a number neither move the machine nor start threads.
  const int threads = log.count("update server path thread with machine nan");
  place(nan);
  place(nan);
  EXPECT_EQ(log.count("update server path thread with machine nan"), threads);
  EXPECT_TRUE(nan->onServerpath());
}

TEST_F(MachineRecord, StartedStepsRaiseTheLoadUntilReportsCatchUp) {
  cmMachine* m = executeMachine("loaded", 0.5);
  cmMachine* other = executeMachine("other", 2.0);
  place(m);
  place(other);
  EXPECT_EQ(pathNames(), (std::vector<std::string>{"loaded", "other"}));

  // A step of 4 initiators (one node: one task of 4 instances, once on the machine).
  cmStep* s = step(nullptr, "h.1.0", "A", "staff", Step::RUNNING, {4});
  UiLink<Node>* link = nullptr;
  s->getFirstNode(link)->addMachine(m);
  daemon->serverpath_lock.p();
  daemon->adjust_loadavg(s);
  daemon->serverpath_lock.v();
  EXPECT_FLOAT_EQ(m->adjusted_loadavg, 4.5f);
  EXPECT_EQ(m->loadavg_adjust_count, 1);
  EXPECT_FLOAT_EQ(m->machprio, -4.5f);
  EXPECT_EQ(pathNames(), (std::vector<std::string>{"other", "loaded"})) << "moved down at once";
  s->getFirstNode(link)->removeMachine(m);

  // The next report (load 1.0) keeps the raise and works it off; the one after resets it.
  EXPECT_EQ(report(m, 1.0, 7), 1);
  ASSERT_TRUE(daemon->server_path.waitIdle(10000));
  EXPECT_FLOAT_EQ(m->adjusted_loadavg, 4.5f);
  EXPECT_EQ(m->loadavg_adjust_count, 0);
  EXPECT_EQ(report(m, 1.0, 7), 1);
  ASSERT_TRUE(daemon->server_path.waitIdle(10000));
  EXPECT_FLOAT_EQ(m->adjusted_loadavg, 1.0f);
  EXPECT_EQ(pathNames(), (std::vector<std::string>{"loaded", "other"}));
}

// A machine that runs both daemons: once its job queue daemon is up by its own reports, each
// report of the execute-node daemon (the machine's and its adapters') leaves that daemon's
// state and step counts; before, the report's state is taken.
TEST_F(MachineRecord, AnExecuteNodeReportLeavesAReportingJobQueueDaemonsState) {
  for (auto handler : {&cmMachine::startdInfo, &cmMachine::adapterInfo}) {
    const bool adapters = handler == &cmMachine::adapterInfo;
    cmMachine* m = machine(adapters ? "both2" : "both");
    m->schedd_state = ZqMachine::SCHEDD_AVAIL;
    ASSERT_EQ(reportTo(handler, m, 0.5, 7), 1);
    EXPECT_EQ(m->schedd_state, ZqMachine::SCHEDD_DOWN) << "no report of its own yet; adapters " << adapters;
    m->schedd_state = ZqMachine::SCHEDD_AVAIL;
    m->schedd_idle = 3;
    m->setFlag(cmMachine::SCHEDD_UP);
    ASSERT_EQ(reportTo(handler, m, 0.5, 7), 1);
    EXPECT_EQ(m->schedd_state, ZqMachine::SCHEDD_AVAIL) << "adapters " << adapters;
    EXPECT_EQ(m->schedd_idle, 3) << "adapters " << adapters;
  }
}

TEST_F(MachineRecord, OnlyGrowthOfSwapOrDiskCountsAsAChange) {
  cmMachine* m = machine("swap");
  m->set_load_average(1.0);
  m->adjusted_loadavg = 1.0f;
  m->last_swap_space = 10000;
  struct Case {
    long swap;
    int changed;
  } cases[] = {{10000 + 5120, 0}, {10000 + 5121, 1}, {100, 0}};
  for (const Case& c : cases) {
    m->last_swap_space = 10000;
    m->set_swap_space(c.swap);
    EXPECT_EQ(m->update_from_context(0), c.changed) << c.swap;
  }
  EXPECT_EQ(m->update_from_context(1), 1) << "forced";
}

TEST_F(MachineRecord, ReportsRebuildInitiatorsAndJoinTheServerPath) {
  LogCapture log(D_MACHINE | D_ALWAYS);
  cmMachine* m = machine("reporting");
  m->setRunpolicy(policy(0, {{"A", 4, 0}}));
  EXPECT_EQ(report(m, 0.5, 0, "", 3), 1);
  ASSERT_TRUE(daemon->server_path.waitIdle(10000));
  EXPECT_EQ(m->max_starters, 3) << "the reported MAX_STARTERS bounds the class's 4";
  EXPECT_TRUE(m->onServerpath());
  EXPECT_EQ(pathNames(), (std::vector<std::string>{"reporting"}));

  // A configuration time of 0 rebuilds the initiators at every report; a time that stays
  // the same does not.
  EXPECT_EQ(report(m, 0.5, 0, "", 3), 1);
  EXPECT_EQ(log.count("Updating initiators for reporting"), 2);
  EXPECT_EQ(report(m, 0.5, 42, "", 3), 1);
  EXPECT_EQ(report(m, 0.5, 42, "", 3), 1);
  EXPECT_EQ(log.count("Updating initiators for reporting"), 3);

  // A START that turns false takes the machine off.
  EXPECT_EQ(report(m, 0.5, 42, "FALSE", 3), 1);
  ASSERT_TRUE(daemon->server_path.waitIdle(10000));
  EXPECT_FALSE(m->onServerpath());
  EXPECT_TRUE(pathNames().empty());
}

TEST_F(MachineRecord, RequirementsOverMachinesGiveTheirCodes) {
  cmMachine* m = machine("req");
  m->set_cpus(2);
  std::string many = "Cpus >= 1";
  while (many.size() < 30000) many += " && Cpus >= 1";
  struct Case {
    const char* what;
    std::string text;
    int code;
  } cases[] = {
      {"none", "", 0},
      {"met", "Cpus >= 2", 0},
      {"not met", "Cpus >= 4", -9},
      {"undefined", "Nonesuch > 1", -8},
      {"syntax", "Cpus >=", -8},
      // Brackets in the user's text cannot close the statement around it.
      {"closing bracket", "Cpus >= 4) || (TRUE", -8},
      {"assignment", "REQUIREMENTS = TRUE", -8},
      {"longer than any fixed buffer", many, 0},
  };
  for (const Case& c : cases) {
    cmStep* s = step(nullptr, "h.2.0");
    UiLink<Node>* link = nullptr;
    s->getFirstNode(link)->requirements = c.text.c_str();
    EXPECT_EQ(m->checkStepRequirements(s), c.code) << c.what;
  }
}

TEST_F(MachineRecord, ReportedRunPolicyGivesInitiatorsAndAPlaceByMachprio) {
  cmMachine* busy = machine("busy");
  cmMachine* calm = machine("calm");
  ASSERT_EQ(report(busy, withPolicy("busy", 2.0)), 1);
  ASSERT_EQ(report(calm, withPolicy("calm", 0.5)), 1);
  ASSERT_TRUE(daemon->server_path.waitIdle(10000));
  for (cmMachine* m : {busy, calm}) {
    ASSERT_NE(m->runpolicy(), nullptr);
    EXPECT_EQ(m->max_starters, 2);
    ASSERT_NE(m->find_runclass("A"), nullptr);
    EXPECT_EQ(m->find_runclass("A")->max_count, 2);
    EXPECT_FALSE(m->hasFlag(cmMachine::INITIATORS_UNVERIFIED));
    EXPECT_TRUE(m->onServerpath());
  }
  // MACHPRIO 0 - LoadAvg: the calmer machine first.
  EXPECT_EQ(pathNames(), (std::vector<std::string>{"calm", "busy"}));

  // The busy machine calms down and moves ahead.
  ASSERT_EQ(report(busy, withPolicy("busy", 0.1)), 1);
  ASSERT_TRUE(daemon->server_path.waitIdle(10000));
  EXPECT_EQ(pathNames(), (std::vector<std::string>{"busy", "calm"}));

  // A report without a policy of its own keeps the run classes the last one brought.
  zqtest::FakeStartd::Report plain;
  plain.name = "busy";
  plain.load = 0.1;
  ASSERT_EQ(report(busy, plain), 1);
  ASSERT_TRUE(daemon->server_path.waitIdle(10000));
  ASSERT_NE(busy->runpolicy(), nullptr);
  ASSERT_EQ(busy->runpolicy()->runclasses.size(), 1u);
  EXPECT_EQ(busy->max_starters, 2);
  EXPECT_TRUE(busy->onServerpath());
}

TEST_F(MachineRecord, RunPolicyWithoutUsableClassesKeepsTheMachineOff) {
  struct Case {
    const char* what;
    std::vector<zqtest::FakeStartd::RunClass> classes;
  } cases[] = {
      {"none", {}},
      {"closed", {{"A", 2, 0, 0x2}}},
      {"unaccounted", {{"A", 2, 1, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cmMachine* m = machine(c.what);
    zqtest::FakeStartd::Report r = withPolicy(c.what, 0.5);
    r.classes = c.classes;
    ASSERT_EQ(report(m, r), 1);
    ASSERT_TRUE(daemon->server_path.waitIdle(10000));
    EXPECT_FALSE(m->onServerpath());
  }
}

TEST_F(MachineRecord, ReportedProcessorsBecomeTheNegotiatorsManagers) {
  cmMachine* m = machine("smp");
  zqtest::FakeStartd::Report r = withPolicy("smp", 0.5);
  r.processors = true;
  r.cpus = 8;
  r.mcms = {{0, 1, 2, 3}, {4, 5, 6, 7}};
  r.cores = {{0, 1}, {2, 3}, {4, 5}, {6, 7}};
  r.smt = SMT_DISABLED;
  r.rset = RSET_MCM_AFFINITY;
  r.consumable_cpus = true;
  ASSERT_EQ(report(m, r), 1);

  cmMachineAffinity& a = m->affinity;
  ASSERT_NE(a.cpuManager(), nullptr);
  EXPECT_EQ(a.cpuManager()->availCpusBArray().ones(), 8);
  ASSERT_NE(a.mcmManager(), nullptr);
  ASSERT_EQ(a.mcmManager()->mcmList().size(), 2u);
  for (cmMcm* mcm : a.mcmManager()->mcmList()) EXPECT_EQ(mcm->owner, &a);
  ASSERT_NE(a.pcoreManager(), nullptr);
  EXPECT_EQ(a.pcoreManager()->coreList().size(), 4u);
  EXPECT_EQ(a.getPCoreMgrSiblingCnt(), 2);
  EXPECT_EQ(a.rsetSupport, RSET_MCM_AFFINITY);
  EXPECT_EQ(a.consumableCpus, 1);

  // Memory affinity: every task's CPUs inside one module.
  RSetReq req;
  req.type = RSET_MCM_AFFINITY;
  req.cpu_req = req.mcm.cpu_req = 2;
  req.mcm.memAffinity = McmReq::MEM_REQ;
  req.pcore.count = 2;
  std::vector<RSetUsage*> out;
  int tasksMet = 0, found = 0;
  EXPECT_EQ(a.checkRSetUsage(req, 4, 4, out, 0, tasksMet, found), 0);
  EXPECT_EQ(tasksMet, 4);
  ASSERT_EQ(out.size(), 4u);
  for (RSetUsage* u : out) {
    const BitArray& cpus = u->cpu->cpus;
    EXPECT_EQ(cpus.ones(), 2);
    EXPECT_EQ(cpus.firstOne() / 4, cpus.lastOne() / 4) << cpus.to_string().data();
  }

  // CPUs taken stay taken across a report of the same processors; other processors start
  // the accounting again.
  cmCpuManager* cpu = a.cpuManager();
  cpu->decreaseRealResources(out[0]->cpu);
  releaseUsages(out);
  ASSERT_EQ(report(m, r), 1);
  EXPECT_EQ(a.cpuManager(), cpu);
  EXPECT_EQ(a.cpuManager()->realUsed().ones(), 2);
  r.cpus = 4;
  r.mcms = {{0, 1, 2, 3}};
  ASSERT_EQ(report(m, r), 1);
  EXPECT_EQ(a.cpuManager()->availCpusBArray().ones(), 4);
  EXPECT_EQ(a.cpuManager()->realUsed().ones(), 0);
  EXPECT_EQ(a.mcmManager()->mcmList().size(), 1u);
}

TEST_F(MachineRecord, RunClassesShareTheMachinesVerbs) {
  virtual_spaces()->reset(2);
  daemon->scheduler = new HoldandDefer;
  cmMachine* m = executeMachine("verbs", 0.5);
  RunClassRec* rc = m->find_runclass("A");
  ASSERT_NE(rc, nullptr);
  ClassRec* cls = rc->class_rec;
  ResourceAmount<int>& idle = daemon->scheduler->idle_machines;
  idle.setReal(3);
  cls->num_init_avail.setReal(4);
  cls->num_node_avail.setReal(1);
  // A step of one task of class A planned on the machine, then started.
  m->steps_running.increaseRequirement(1);
  m->tasks_running.increaseRequirement(1);
  rc->steps.increaseRequirement(1);
  m->decreaseRealResourcesByRequirements(CM_MACHINE_TASKS);
  EXPECT_EQ(m->tasks_running.getReal(), 1);
  EXPECT_EQ(rc->steps.getReal(), 1);
  EXPECT_EQ(cls->num_init_avail.getReal(), 3);
  EXPECT_EQ(cls->num_init_avail.getVirtual(1), 3);
  EXPECT_EQ(cls->num_node_avail.getReal(), 1);
  EXPECT_EQ(idle.getReal(), 2);
  EXPECT_EQ(idle.getVirtual(0), 2);

  // Its requirement given back in space 1 alone: the class has its initiator there again.
  virtual_spaces()->current = virtual_spaces()->last = 1;
  m->increaseVirtualResourcesByRequirements(CM_MACHINE_TASKS);
  EXPECT_EQ(cls->num_init_avail.getVirtual(1), 4);
  EXPECT_EQ(cls->num_init_avail.getVirtual(0), 3);
  EXPECT_EQ(idle.getVirtual(1), 3);

  // Lowering the requirement of a step of the class lowers its run class's too.
  cmStep* s = step(nullptr, "h.9.0");
  s->class_rec = cls;
  m->decreaseRequirementsOnResources(CM_MACHINE_TASKS, s, 1, 0, s, 0);
  EXPECT_EQ(rc->steps.getAmountRequirement(), 0);
  EXPECT_EQ(m->tasks_running.getAmountRequirement(), 0);
  virtual_spaces()->reset(1);
}

TEST_F(MachineRecord, HasAdapterAnswersForItsOwnAdapters) {
  cmMachine* m = machine("adapters");
  auto* mine = new ZqAdapter;
  m->addAdapter(mine);
  ZqAdapter other;
  EXPECT_EQ(m->hasAdapter(mine), 1);
  EXPECT_EQ(m->hasAdapter(&other), 0);
  EXPECT_EQ(m->hasAdapter(nullptr), 0);
}

}  // namespace
