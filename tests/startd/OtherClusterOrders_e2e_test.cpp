// Zorq_startd of cluster east taking orders from another cluster's job queue daemon: main's
// daemon (127.0.0.2) may start its scale-across steps here and then vacate, extend, check and
// complete them; nobody else may, with any proof: a cluster that is not configured, main's
// central manager, north's job queue daemon, or main's daemon about a step it did not start
// here, nor take over the id of a step that runs here. Each refusal changes nothing on the
// running steps. The orders that no other cluster gives (checkpoint, preempt, resume to one
// machine) stay refused at the door. A node below the first of this cluster's fan-out runs the
// step for the cluster that sent it.
#include <gtest/gtest.h>

#include "tests/startd/StartdFixture.h"

using namespace zqtest;
using namespace startd_test;

namespace {

struct Sender {
  const char* name;
  const char* cluster;
  const char* from;
};
const Sender kOwner = {"main's job queue daemon", "main", "127.0.0.2"};
const Sender kGhost = {"a cluster that is not configured", "ghost", "127.0.0.2"};
const Sender kMainCM = {"main's central manager", "main", "127.0.0.5"};
const Sender kNorth = {"north's job queue daemon", "north", "127.0.0.3"};

class OtherClusterOrders : public StartdProgram {
 protected:
  void SetUp() override {
    StartdProgram::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    extra = otherClusters();
    ASSERT_FALSE(extra.empty());
    // Every step runs long enough for the orders below.
    wallClockHard = 3600;
  }
  // The start order of step, its job held by the job queue daemon on schedd, sent by who as
  // the communique's originator (a scale-across step when scaleAcross), dispatched at when.
  int startAs(const Sender& who, const std::string& step, const std::string& schedd, bool scaleAcross,
              int64_t when = kDispatch) {
    stepFlags = scaleAcross ? StepVars::SCALE_ACROSS : 0;
    Job* job = makeJob(step, {"-"});
    stepFlags = 0;
    job->findStep(step.c_str())->dispatchTime = when;
    job->scheddHost = schedd.c_str();
    job->submitHost = schedd.c_str();
    HierarchicalCommunique c(2, 4, 1);
    c.originator = who.from;
    c.destinations = {string(host.c_str())};
    auto order = std::make_shared<JobStartOrder>(1);
    order->setJob(job);
    job->rel_ref("test");
    order->stepId = step.c_str();
    c.data = order;
    started.push_back(step);
    return sendAs(who.cluster, who.from, c);
  }
  // One order for one machine from who: the step id (and for 35 an extension of 7 s on the
  // hard limit); the integer answered, -9 when none came (35 answers nothing).
  int orderAs(const Sender& who, int number, const std::string& step, int64_t seconds = 7) {
    std::unique_ptr<ZqStream> s = openAsCluster(who.cluster, who.from, number);
    if (!s) return -9;
    s->encode();
    string id(step.c_str());
    int hard = 1, soft = 0;
    if (!s->route(id) || (number == 35 && !(s->route(seconds) && s->route(hard) && s->route(soft))) ||
        !s->endofrecord(1))
      return -9;
    s->decode();
    int answer = -9;
    s->route(answer);
    return answer;
  }
  bool starterSaw(const std::string& step, const std::string& what) {
    return starterLog(step).find(what) != std::string::npos;
  }
  std::string extra;
};

TEST_F(OtherClusterOrders, OnlyTheOwningDaemonOfAnotherClusterStartsItsScaleAcrossStepHere) {
  start(extra);
  // This cluster's own step, which no other cluster may take over by its id.
  ASSERT_EQ(startStep("localhost.2.0"), 1);
  ASSERT_TRUE(schedd.waitState("localhost.2.0", 4)) << daemon->output();
  struct Case {
    const char* name;
    Sender who;
    std::string step, schedd;
    bool scaleAcross;
    int64_t when = kDispatch;
  } refused[] = {
      {"proven by a cluster that is not configured", kGhost, "mainhost.11.0", "127.0.0.2", true},
      {"main's central manager is not one of its job queue daemons", kMainCM, "mainhost.12.0", "127.0.0.5", true},
      {"a step that is not scale-across", kOwner, "mainhost.13.0", "127.0.0.2", false},
      {"north's daemon with a job main's daemon holds", kNorth, "mainhost.14.0", "127.0.0.2", true},
      // Another dispatch of a step that runs here would end it.
      {"the id of a step this cluster runs here", kOwner, "localhost.2.0", "127.0.0.2", true, kDispatch + 1},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(startAs(c.who, c.step, c.schedd, c.scaleAcross, c.when), -1);
  }
  ASSERT_EQ(startAs(kOwner, "mainhost.1.0", "127.0.0.2", true), 1);
  ASSERT_TRUE(within(20, [&] { return starterSaw("mainhost.1.0", "-k main"); })) << daemon->output();
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    if (c.step != "localhost.2.0") {
      EXPECT_EQ(starterLog(c.step), "") << "a starter ran for a refused order";
    }
  }
  // This cluster's step runs on untouched: no second dispatch ended it.
  EXPECT_FALSE(starterSaw("localhost.2.0", "signal")) << starterLog("localhost.2.0");
  EXPECT_NE(daemon->output().find("localhost.2.0 runs here for another job queue daemon"), std::string::npos)
      << daemon->output();
}

TEST_F(OtherClusterOrders, OrdersForOneMachineComeOnlyFromTheDaemonThatStartedTheStepHere) {
  start(extra);
  ASSERT_EQ(startAs(kOwner, "mainhost.1.0", "127.0.0.2", true), 1);
  ASSERT_EQ(startAs(kNorth, "northhost.3.0", "127.0.0.3", true), 1);
  ASSERT_EQ(startStep("localhost.2.0", {"-"}, "big"), 1);  // small has room for two
  for (const char* step : {"mainhost.1.0", "northhost.3.0", "localhost.2.0"})
    ASSERT_TRUE(within(20, [&] { return starterSaw(step, "pid "); })) << step << daemon->output();
  struct Case {
    const char* name;
    Sender who;
    const char* step;
  } refused[] = {
      {"proven by a cluster that is not configured, from main's daemon's machine", kGhost, "mainhost.1.0"},
      {"main's central manager", kMainCM, "mainhost.1.0"},
      {"a step of this cluster, not scale-across", kOwner, "localhost.2.0"},
      {"a step another daemon owns", kOwner, "northhost.3.0"},
      {"north's daemon for main's step", kNorth, "mainhost.1.0"},
      {"a step main did not start here", kOwner, "mainhost.9.0"},
  };
  // What each order answers when it is refused (35 answers nothing).
  const std::pair<int, int> numbers[] = {{35, -9}, {56, -1}, {64, -1}, {89, 0}};
  for (const Case& c : refused)
    for (auto [number, answer] : numbers) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(number));
      EXPECT_EQ(orderAs(c.who, number, c.step), answer);
    }
  // Each refusal is logged before it is answered: all are in by now.
  const std::string log = daemon->output();
  size_t refusals = 0;
  for (size_t at = log.find("refused: not the step's job queue daemon"); at != std::string::npos;
       at = log.find("refused: not the step's job queue daemon", at + 1))
    ++refusals;
  EXPECT_EQ(refusals, std::size(refused) * std::size(numbers)) << log;
  EXPECT_EQ(log.find("are extended by 7 s"), std::string::npos) << log;
  for (const char* step : {"mainhost.1.0", "northhost.3.0", "localhost.2.0"}) {
    SCOPED_TRACE(step);
    EXPECT_FALSE(starterSaw(step, "signal")) << starterLog(step);
    EXPECT_FALSE(starterSaw(step, "order 64")) << starterLog(step);
    EXPECT_FALSE(starterSaw(step, "order 89")) << starterLog(step);
  }

  // The orders that no other cluster gives are refused at the door, whoever sends them.
  for (int number : {94, 95, 96}) {
    SCOPED_TRACE(number);
    EXPECT_EQ(orderAs(kOwner, number, "mainhost.1.0"), -3);
  }
  EXPECT_FALSE(starterSaw("mainhost.1.0", "checkpoint order")) << starterLog("mainhost.1.0");

  // The daemon that started each step is obeyed.
  EXPECT_EQ(orderAs(kOwner, 35, "mainhost.1.0", 60), -9);
  ASSERT_TRUE(daemon->waitOutput("mainhost.1.0 are extended by 60 s", 10));
  EXPECT_EQ(orderAs(kOwner, 64, "mainhost.1.0"), 0);
  ASSERT_TRUE(within(10, [&] { return starterSaw("mainhost.1.0", "order 64"); })) << starterLog("mainhost.1.0");
  EXPECT_EQ(orderAs(kOwner, 89, "mainhost.1.0"), 1);
  ASSERT_TRUE(within(10, [&] { return starterSaw("mainhost.1.0", "order 89"); })) << starterLog("mainhost.1.0");
  EXPECT_EQ(orderAs(kNorth, 56, "northhost.3.0"), 1);
  ASSERT_TRUE(within(10, [&] { return starterSaw("northhost.3.0", "signal 15"); })) << starterLog("northhost.3.0");
  EXPECT_FALSE(starterSaw("localhost.2.0", "signal")) << starterLog("localhost.2.0");
}

// main's daemon reaches only the first machine of this cluster with its proof; that node
// passes the start order on with this cluster's own. A node below it (this daemon) still
// runs the step for main: its starter speaks for main, and main's daemon is obeyed.
TEST_F(OtherClusterOrders, ANodeBelowTheFirstRunsTheStepForTheClusterThatSentIt) {
  // main's job queue daemon, which hears the step's reports with the proof of east's key.
  FakeSchedd mainSchedd(schedd.port(), "127.0.0.2");
  mainSchedd.setClusterKeys(keysOf("main"));
  start(extra);
  ASSERT_EQ(startStep("localhost.2.0", {"-"}, "big"), 1);
  // This process is the first node ("localhost"), passing main's order on to this daemon.
  auto forwarded = [&](const std::string& step, int64_t when) {
    HierarchicalCommunique c(2, 4, 1);
    c.originator = "127.0.0.2";
    c.fanout = 2;
    c.index = 1;
    c.stride = 2;
    c.destinations = {string("localhost"), string(host.c_str())};
    stepFlags = StepVars::SCALE_ACROSS;
    Job* job = makeJob(step, {"-"});
    stepFlags = 0;
    job->findStep(step.c_str())->dispatchTime = when;
    job->scheddHost = "127.0.0.2";
    job->submitHost = "127.0.0.2";
    auto order = std::make_shared<JobStartOrder>(1);
    order->setJob(job);
    job->rel_ref("test");
    order->stepId = step.c_str();
    order->clusterName = "main";
    c.data = order;
    started.push_back(step);
    return send(c);
  };
  ASSERT_TRUE(schedd.waitState("localhost.2.0", 4)) << daemon->output();
  // Passed on, main's order may no more end a step of this cluster than main's own send.
  EXPECT_EQ(forwarded("localhost.2.0", kDispatch + 1), -1);
  ASSERT_EQ(forwarded("mainhost.5.0", kDispatch), 1);
  ASSERT_TRUE(within(20, [&] { return starterSaw("mainhost.5.0", "pid "); })) << daemon->output();
  EXPECT_TRUE(starterSaw("mainhost.5.0", "-k main")) << starterLog("mainhost.5.0");
  ASSERT_TRUE(mainSchedd.waitState("mainhost.5.0", 4)) << daemon->output();
  for (const std::string& proven : mainSchedd.clusters()) EXPECT_EQ(proven, "east");
  EXPECT_EQ(orderAs(kOwner, 56, "mainhost.5.0"), 1);
  EXPECT_TRUE(within(10, [&] { return starterSaw("mainhost.5.0", "signal 15"); })) << daemon->output();
  EXPECT_FALSE(starterSaw("localhost.2.0", "signal")) << starterLog("localhost.2.0");
}

}  // namespace
