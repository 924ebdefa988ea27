// Zorq_startd as a program, started from a test configuration with a private munged: its
// machine report to the real negotiator, and the serial road of a step with a test double of
// the starter, driven by a fake job queue daemon on loopback: start order down the fan-out,
// the starter's exact command line, its job fetched with 88, its statuses relayed (63, 60
// before the final one), job commands (vacate, remove, verify, drop, remove files), refusals
// reported back with their code bits, a kill -9 of the daemon with the step taken over after
// the restart, kept statuses and steps that outlive a power loss, the keyboard datagram, and forged or broken input refused while the daemon
// goes on. Everything is bounded in time.
#include <algorithm>
#include <gtest/gtest.h>

#include "lib/model/ZqSwitchTable.h"
#include "tests/startd/StartdFixture.h"
#include "tests/support/PowerLoss.h"
#include "zqapi/store/RecordBytes.h"

using namespace zqtest;
using namespace startd_test;

namespace {

TEST_F(StartdProgram, VersionLine) {
  DaemonProcess v("startd/Zorq_startd", config(), {"-v"}, cluster.dir() + "/version.out");
  ASSERT_TRUE(v.start());
  int st = v.waitExit(10);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  std::string out = v.output();
  EXPECT_EQ(out.rfind("Zorq_startd ", 0), 0u) << out;
  EXPECT_NE(out.find(" 191\n"), std::string::npos) << out;
}

TEST_F(StartdProgram, RefusesACommunicationDirectoryOtherThanComm) {
  std::string other = cluster.dir() + "/other";
  ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
  DaemonProcess d("startd/Zorq_startd", config(), {"-f", "-c", other}, cluster.dir() + "/comm.out");
  ASSERT_TRUE(d.start());
  int st = d.waitExit(20);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_NE(WEXITSTATUS(st), 0);
  EXPECT_NE(d.output().find("differs from COMM"), std::string::npos) << d.output();
}

// The real negotiator takes the machine report: the run classes and initiators of CLASS,
// the machine on the server path, and the machine down after the shutdown notice.
TEST_F(StartdProgram, TheNegotiatorPutsTheMachineOnTheServerPath) {
  negotiator_port = freePort();
  collector_port = freePort();
  std::string admin = cluster.writeFile(
      "Zorq_admin", "default: type = class\nsmall: type = class\nbig: type = class\n"
                    "default: type = user\ndefault: type = group\n");
  std::string conf = config("ADMIN_FILE = " + admin +
                            "\nNEGOTIATOR_DEBUG = D_FULLDEBUG D_ENTRY D_MACHINE\n");
  DaemonProcess cm("cm/Zorq_negotiator", conf, {"-f", "-c", cluster.comm()},
                   cluster.dir() + "/negotiator.out");
  ASSERT_TRUE(cm.start());
  ASSERT_TRUE(within(20, [&] { return listening(negotiator_port) && listening(collector_port); }));
  start("ADMIN_FILE = " + admin + "\n");
  EXPECT_TRUE(cm.waitOutput("@@@ SendAllAdapters machine " + host, 20)) << cm.output();
  EXPECT_TRUE(cm.waitOutput("machine " + host + ",  class small, count = 2, inuse = 0, draining = 0", 20))
      << cm.output();
  EXPECT_TRUE(cm.waitOutput("machine " + host + ",  class big, count = 1, inuse = 0, draining = 0", 20));
  EXPECT_TRUE(cm.waitOutput("All initiators accounted for; machine " + host, 20));
  EXPECT_TRUE(cm.waitOutput("Adding machine " + host + " to server list", 20)) << cm.output();
  EXPECT_TRUE(daemon->waitOutput("the central manager's scheduler type is", 20));

  ASSERT_TRUE(daemon->signal(SIGTERM));
  int st = daemon->waitExit(30);
  ASSERT_TRUE(WIFEXITED(st)) << st;
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_TRUE(cm.waitOutput("@@@ StartdShutdown machine " + host, 20)) << cm.output();
  cm.signal(SIGTERM);
  cm.waitExit(20);
}

// A central manager that does not answer for longer than CM_RECOVERY_TIMEOUT is named to the
// local master once (66).
TEST_F(StartdProgram, ASilentCentralManagerIsNamedToTheMaster) {
  std::mutex m;
  std::vector<std::string> named;
  FakePeer master([&](ZqStream& s, const TransHeader& h, const MungeCredential&) {
    if ((h.route_flag & 0xFFFFFF) != 66) return;
    s.decode();
    string cm;
    if (!s.route(cm)) return;
    std::lock_guard<std::mutex> g(m);
    named.push_back(cm.data());
  });
  collector_port = freePort();  // nobody listens there
  start("CM_RECOVERY_TIMEOUT = 0\nMASTER_STREAM_PORT = " + std::to_string(master.port()) + "\n");
  ASSERT_TRUE(master.waitReceived(66, 30)) << daemon->output();
  ASSERT_TRUE(daemon->waitOutput("cmRecovery: CM \"" + host + "\" timed out after", 10));
  std::lock_guard<std::mutex> g(m);
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(named[0], host);
}

// The serial road: start order, the starter's command line and job, every status relayed,
// usage before the final status, the initiators back, and the files gone with 17.
TEST_F(StartdProgram, RunsAStepThroughItsStarterAndRelaysItsStatuses) {
  start();
  const std::string step = "localhost.1.0";
  ASSERT_EQ(startStep(step), 1);
  ASSERT_TRUE(schedd.waitState(step, 4)) << daemon->output() << starterLog(step);
  std::string log = starterLog(step);
  EXPECT_NE(log.find("argv " + bin("tests/startd/zq_fake_starter") + " -p 192 -c " + cluster.comm() +
                     " -s " + step + "\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("job received"), std::string::npos);
  EXPECT_EQ(schedd.states(step), (std::vector<int>{2, 4}));
  for (const Event& e : schedd.events())
    if (e.number == 63) {
      EXPECT_EQ(e.dispatch, kDispatch);
    }
  EXPECT_TRUE(within(20, [&] {
    return collector.last().state == "Running" && collector.last().inuse == 1;
  })) << collector.last().state;

  // A duplicate order of the same dispatch starts nothing more.
  ASSERT_EQ(startStep(step), 1);
  EXPECT_TRUE(daemon->waitOutput("is already here; the order is ignored", 10));

  // Vacate: the starter is told by SIGTERM, reports 15; the usage goes before the final status.
  ASSERT_EQ(command(step, 56), 1);
  ASSERT_TRUE(schedd.waitState(step, Status::VACATED)) << daemon->output();
  std::vector<int> numbers;
  for (const Event& e : schedd.events())
    if (e.step == step) numbers.push_back(e.number);
  ASSERT_GE(numbers.size(), 2u);
  EXPECT_EQ(numbers[numbers.size() - 2], 60);
  EXPECT_EQ(numbers.back(), 63);
  EXPECT_TRUE(within(20, [&] { return collector.last().state == "Idle" && collector.last().inuse == 0; }));
  EXPECT_NE(starterLog(step).find("signal 15"), std::string::npos);

  // 17: the step's files go; a verify afterwards finds no step (0x8 back to the originator).
  ASSERT_EQ(mkdir((execute + "/" + step).c_str(), 0755), 0);
  ASSERT_EQ(command(step, 17), 1);
  ASSERT_TRUE(within(10, [&] {
    struct stat st{};
    return stat((execute + "/" + step).c_str(), &st) != 0;
  }));
  ASSERT_EQ(command(step, 55), 1);
  ASSERT_TRUE(schedd.waitFailure());
  Event f = schedd.lastFailure();
  EXPECT_EQ(f.command, 55);
  ASSERT_EQ(f.failures.size(), 1u);
  EXPECT_EQ(f.failures[0].first, host);
  EXPECT_EQ(f.failures[0].second, HIC_NOT_APPLICABLE);
}

// A report the job queue daemon is slow to take holds back the later reports of its own step
// only: another step's reports pass it, and the held step's arrive in their order.
TEST_F(StartdProgram, ReportsOfOneStepKeepTheirOrderWhileOtherStepsPassThem) {
  start();
  const std::string held = "localhost.1.0";
  schedd.hold(held);
  ASSERT_EQ(startStep(held), 1);
  ASSERT_TRUE(within(20, [&] { return schedd.holding(); })) << daemon->output();
  // Its starter's later report waits behind the held one.
  ASSERT_TRUE(within(20, [&] { return starterLog(held).find("reported 4") != std::string::npos; }))
      << starterLog(held);
  // Two more steps (one per class with room): some of them goes to the job queue daemon
  // beside the held report.
  ASSERT_EQ(startStep("localhost.2.0"), 1);
  ASSERT_EQ(startStep("localhost.3.0", {"-"}, "big"), 1);
  EXPECT_TRUE(within(20, [&] {
    return schedd.states("localhost.2.0").size() + schedd.states("localhost.3.0").size() > 0;
  })) << daemon->output();
  EXPECT_TRUE(schedd.states(held).empty());
  schedd.release();
  ASSERT_TRUE(schedd.waitState(held, 4)) << daemon->output();
  EXPECT_EQ(schedd.states(held), (std::vector<int>{2, 4}));
}

// Remove, verify, complete and the quiet drop of a stale dispatch, each on a running step.
TEST_F(StartdProgram, JobCommandsEndOrCheckARunningStep) {
  start();
  struct Case {
    std::string step;
    int command;
    int expect;  // the state the job queue daemon hears last; -1: none after 4
  } cases[] = {
      {"localhost.1.1", 53, Status::REMOVED},
      {"localhost.1.2", 55, Status::RUNNING},
      {"localhost.1.3", 161, -1},
  };
  for (const Case& k : cases) {
    ASSERT_EQ(startStep(k.step), 1);
    ASSERT_TRUE(schedd.waitState(k.step, 4)) << k.step << daemon->output();
    size_t before = schedd.states(k.step).size();
    ASSERT_EQ(command(k.step, k.command), 1);
    if (k.expect == Status::REMOVED) {
      ASSERT_TRUE(schedd.waitState(k.step, Status::REMOVED)) << daemon->output();
    } else if (k.expect == Status::RUNNING) {
      // Verify: the status is sent again.
      ASSERT_TRUE(within(20, [&] { return schedd.states(k.step).size() > before; }));
      EXPECT_EQ(schedd.states(k.step).back(), 4);
    } else {
      ASSERT_TRUE(within(20, [&] { return starterLog(k.step).find("signal 3") != std::string::npos; }));
      ASSERT_TRUE(within(20, [&] { return starterLog(k.step).find("end") != std::string::npos; }));
      EXPECT_EQ(schedd.states(k.step).size(), before) << "a dropped step is not reported";
    }
  }
  // The job queue daemon refuses a status for good: the step ends here, unreported.
  schedd.refuseWith(-1);
  ASSERT_EQ(startStep("localhost.1.4"), 1);
  ASSERT_TRUE(within(20, [&] { return starterLog("localhost.1.4").find("signal 3") != std::string::npos; }))
      << daemon->output();
  schedd.refuseWith(1);

  // A verify of another dispatch ends the local copy without a report (0x8 back).
  ASSERT_EQ(command("localhost.1.2", 55, kDispatch + 7), 1);
  ASSERT_TRUE(within(20, [&] { return starterLog("localhost.1.2").find("signal 3") != std::string::npos; }));
}

// The negotiator's wall-clock order reaches the step's starter once, with the limit as the
// job queue daemon extended it; flush and suspend reach the starters, resume continues them.
TEST_F(StartdProgram, WallClockOrdersAndMachineStatesReachTheStarter) {
  // This process speaks as localhost: here it is the central manager too.
  start("CENTRAL_MANAGER_LIST = localhost\n");
  const std::string step = "localhost.8.0";
  wallClockHard = 3600;
  ASSERT_EQ(startStep(step), 1);
  ASSERT_TRUE(schedd.waitState(step, 4));
  {
    // 35 from the step's job queue daemon: one minute more on the hard limit.
    SocketConnection* c = connectTcp(port);
    ASSERT_NE(c, nullptr);
    ZqStream s(c);
    ASSERT_TRUE(sendHeader(s, 35, true));
    s.encode();
    string id(step.c_str());
    int64_t seconds = 60;
    int hard = 1, soft = 0;
    ASSERT_TRUE(s.route(id) && s.route(seconds) && s.route(hard) && s.route(soft) && s.endofrecord(1));
  }
  ASSERT_TRUE(daemon->waitOutput("are extended by 60 s", 10));
  for (int i = 0; i < 2; ++i) ASSERT_NE(stepLimit(step, 2), -9);
  ASSERT_TRUE(within(10, [&] { return starterLog(step).find("limit 2 hard 3660") != std::string::npos; }))
      << starterLog(step);
  ASSERT_TRUE(daemon->waitOutput("was acted on already", 10));

  // 50 from the central manager: every step's status goes again.
  size_t before = schedd.states(step).size();
  EXPECT_EQ(askInt(connectTcp(port), 50, true), -1) << "no answer, the connection closes";
  ASSERT_TRUE(within(10, [&] { return schedd.states(step).size() > before; }));
  EXPECT_EQ(schedd.states(step).back(), 4);
  std::string log = starterLog(step);
  EXPECT_EQ(log.find("limit 2"), log.rfind("limit 2")) << "one notice per limit";

  local(48);
  ASSERT_TRUE(within(10, [&] { return starterLog(step).find("signal 10") != std::string::npos; }));
  ASSERT_TRUE(within(10, [&] { return collector.last().state == "Suspend"; }));
  local(46);
  ASSERT_TRUE(within(10, [&] { return starterLog(step).find("signal 18") != std::string::npos; }));
  local(47);
  ASSERT_TRUE(within(10, [&] { return starterLog(step).find("signal 12") != std::string::npos; }));
  ASSERT_TRUE(within(10, [&] { return collector.last().state == "Flush"; }));
}

// The job queue daemon's orders for one machine, answered as it reads them: known steps get
// their effect at the starter, unknown ones the refusal value.
TEST_F(StartdProgram, SingleMachineOrdersAreAnsweredByWhetherTheStepRunsHere) {
  start();
  const std::string step = "localhost.10.0";
  ASSERT_EQ(startStep(step), 1);
  ASSERT_TRUE(schedd.waitState(step, 4));
  auto order = [&](int number, const std::string& id) {
    SocketConnection* c = connectTcp(port);
    if (c == nullptr) return -9;
    ZqStream s(c);
    if (!sendHeader(s, number, true)) return -9;
    s.encode();
    string text(id.c_str());
    if (!s.route(text) || !s.endofrecord(1)) return -9;
    s.decode();
    int answer = -9;
    s.route(answer);
    return answer;
  };
  struct Case {
    int number;
    const char* id;
    int answer;
  } cases[] = {
      {56, "localhost.10.9", -1}, {64, "localhost.10.9", -1}, {89, "localhost.10.9", 0},
      {64, "localhost.10.0", 0},  {89, "localhost.10.0", 1},
  };
  // The master task's port, down the fan-out, goes to the step's starter as 163.
  HierarchicalCommunique c(2, 4, 1);
  c.originator = "localhost";
  c.destinations = {string(host.c_str())};
  auto mp = std::make_shared<HierMasterPort>();
  mp->stepId = step.c_str();
  mp->port = 4242;
  mp->masterMachine = host.c_str();
  c.data = mp;
  ASSERT_EQ(send(c), 1);
  ASSERT_TRUE(within(10, [&] { return starterLog(step).find("order 163") != std::string::npos; }));

  for (const Case& k : cases) EXPECT_EQ(order(k.number, k.id), k.answer) << k.number << " " << k.id;
  // 64 reached the starter; 89 completed the step there.
  ASSERT_TRUE(schedd.waitState(step, Status::COMPLETED)) << starterLog(step);
  EXPECT_NE(starterLog(step).find("order 64"), std::string::npos);
  // After the end a vacate finds nothing to do.
  EXPECT_EQ(order(56, step), -1);
}

// Refusals go back to the originator as one failure report naming the machine with 0x1; a
// drained machine takes no step until it is resumed.
TEST_F(StartdProgram, RefusedStartsAreReportedWithTheirCodes) {
  start();
  struct Case {
    const char* what;
    std::string step, cls;
    std::vector<std::string> machines;
  } cases[] = {
      {"a class the machine does not have", "localhost.2.0", "nosuch", {"-"}},
      {"a step that does not run here", "localhost.2.1", "small", {}},
  };
  for (const Case& k : cases) {
    size_t before = schedd.events().size();
    ASSERT_EQ(startStep(k.step, k.machines, k.cls), 1) << k.what;
    ASSERT_TRUE(within(20, [&] {
      auto ev = schedd.events();
      for (size_t i = before; i < ev.size(); ++i)
        if (ev[i].number == 102 && ev[i].step == k.step) return true;
      return false;
    })) << k.what;
    Event f = schedd.lastFailure();
    ASSERT_EQ(f.failures.size(), 1u) << k.what;
    EXPECT_EQ(f.failures[0].second, HIC_REFUSED) << k.what;
    EXPECT_EQ(starterLog(k.step), "") << "no starter for " << k.what;
  }
  // A step takes the initiators of its tasks: two instances fill class small at once.
  taskInstances = 2;
  ASSERT_EQ(startStep("localhost.2.2"), 1);
  ASSERT_TRUE(schedd.waitState("localhost.2.2", 4));
  ASSERT_TRUE(within(20, [&] { return collector.last().inuse == 2; }));
  taskInstances = 0;
  ASSERT_EQ(startStep("localhost.2.3"), 1);
  ASSERT_TRUE(within(20, [&] { return schedd.lastFailure().step == "localhost.2.3"; }));
  ASSERT_EQ(command("localhost.2.2", 56), 1);
  ASSERT_TRUE(schedd.waitState("localhost.2.2", Status::VACATED));
  ASSERT_TRUE(within(20, [&] { return collector.last().inuse == 0; }));

  // The class has two initiators: the third step of it is refused.
  ASSERT_EQ(startStep("localhost.3.0"), 1);
  ASSERT_EQ(startStep("localhost.3.1"), 1);
  ASSERT_TRUE(schedd.waitState("localhost.3.1", 4));
  ASSERT_TRUE(within(20, [&] { return collector.last().state == "Running" && collector.last().inuse == 2; }));
  ASSERT_EQ(startStep("localhost.3.2"), 1);
  ASSERT_TRUE(within(20, [&] { return schedd.lastFailure().step == "localhost.3.2"; }));

  // A node that cannot reach its child reports the child (0x4) and what lies below it (0x20),
  // and runs its own part all the same.
  ASSERT_EQ(startStep("localhost.3.3", {"-"}, "big", {"127.0.0.2", "127.0.0.3"}, 1), 1);
  ASSERT_TRUE(within(20, [&] { return schedd.lastFailure().step == "localhost.3.3"; }));
  Event lost = schedd.lastFailure();
  ASSERT_EQ(lost.failures.size(), 2u);
  EXPECT_EQ(lost.failures[0], (std::pair<std::string, int>{"127.0.0.2", HIC_UNREACHABLE}));
  EXPECT_EQ(lost.failures[1], (std::pair<std::string, int>{"127.0.0.3", HIC_COLLATERAL}));
  ASSERT_TRUE(schedd.waitState("localhost.3.3", 4));

  // Drain from the local master: reported, new steps refused; resume takes them again.
  local(45);
  ASSERT_TRUE(within(20, [&] { return collector.last().state == "Drain"; }));
  ASSERT_EQ(startStep("localhost.4.0", {"-"}, "small"), 1);
  ASSERT_TRUE(within(20, [&] { return schedd.lastFailure().step == "localhost.4.0"; }));
  EXPECT_NE(daemon->output().find("the start order of step localhost.4.0 is refused: the machine is drained"),
            std::string::npos);
  local(46);
  ASSERT_TRUE(within(20, [&] { return collector.last().state != "Drain"; }));
  ASSERT_EQ(command("localhost.3.0", 56), 1);
  ASSERT_TRUE(schedd.waitState("localhost.3.0", Status::VACATED));
  ASSERT_EQ(startStep("localhost.4.1", {"-"}, "small"), 1);
  ASSERT_TRUE(schedd.waitState("localhost.4.1", 4));
}

// An orderly shutdown vacates the running steps, relays their last status, then tells the
// negotiator (27) and exits 0.
TEST_F(StartdProgram, ShutdownVacatesItsStepsFirst) {
  start();
  const std::string step = "localhost.9.0";
  ASSERT_EQ(startStep(step), 1);
  ASSERT_TRUE(schedd.waitState(step, 4));
  ASSERT_TRUE(daemon->signal(SIGTERM));
  int st = daemon->waitExit(30);
  ASSERT_TRUE(WIFEXITED(st)) << st;
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_EQ(schedd.states(step).back(), Status::VACATED);
  ASSERT_TRUE(collector.waitReceived(27, 10));

  // A starter that does not end in time is killed, and the step reported ended here (16).
  start("STARTD_SHUTDOWN_WAIT = 1\n", "2,4,stubborn");
  const std::string stubborn = "localhost.9.1";
  ASSERT_EQ(startStep(stubborn), 1);
  ASSERT_TRUE(schedd.waitState(stubborn, 4));
  ASSERT_TRUE(daemon->signal(SIGTERM));
  st = daemon->waitExit(30);
  ASSERT_TRUE(WIFEXITED(st)) << st;
  EXPECT_EQ(schedd.states(stubborn).back(), Status::ENDED_EXECUTE_SIDE) << daemon->output();
  std::vector<pid_t> pids = starterPids();
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_TRUE(within(10, [&] { return kill(pids[1], 0) != 0; })) << "the starter was killed";
}

// A starter that ends without a final status gets a recovery starter (-r), whose status
// reaches the job queue daemon.
TEST_F(StartdProgram, ALostStarterIsRecovered) {
  start("", "2,exit:3");
  const std::string step = "localhost.5.0";
  ASSERT_EQ(startStep(step), 1);
  ASSERT_TRUE(schedd.waitState(step, Status::VACATED)) << daemon->output();
  EXPECT_NE(starterLog(step).find(" -r -s " + step), std::string::npos) << starterLog(step);
}

// A starter that ends at once, before it asks for its job, may end before its spawn has named
// it: its end is taken all the same, and each step is rejected here (no recovery starter can
// make its end final either).
TEST_F(StartdProgram, AStarterThatEndsAtOnceRejectsItsStep) {
  start("STARTER = /bin/true\n");
  std::vector<std::string> steps;
  for (int i = 0; i < 6; ++i) {
    steps.push_back("localhost." + std::to_string(30 + i) + ".0");
    ASSERT_EQ(startStep(steps.back()), 1);
  }
  for (const std::string& step : steps)
    EXPECT_TRUE(schedd.waitState(step, Status::REJECTED)) << step << "\n" << daemon->output();
}

// A start order's sender hears that it arrived only once the step is taken: the step is
// already in the daemon's state file when the answer comes, so a kill after the answer
// cannot lose it.
TEST_F(StartdProgram, AStartOrderIsAnsweredOnceTheStepIsKept) {
  start();
  const std::string step = "localhost.8.0";
  ASSERT_EQ(startStep(step), 1);
  EXPECT_NE(daemon->output().find("step " + step + " (dispatched at"), std::string::npos)
      << "started before the answer";
  ASSERT_TRUE(schedd.waitState(step, 4));
}

// The starter's last report arrives after its exit was seen and a recovery starter was
// started: it is the step's end here (Completed), and the recovery's is not relayed.
TEST_F(StartdProgram, AStartersReportThatOutrunsItsExitIsKept) {
  start("", "2,4,late:11");
  const std::string step = "localhost.7.0";
  ASSERT_EQ(startStep(step), 1);
  ASSERT_TRUE(schedd.waitState(step, Status::COMPLETED)) << daemon->output() << starterLog(step);
  EXPECT_NE(starterLog(step).find(" -r -s " + step), std::string::npos) << starterLog(step);
  EXPECT_TRUE(within(20, [&] { return starterLog(step).find("reported 15") != std::string::npos; }));
  const std::vector<int> got = schedd.states(step);
  EXPECT_EQ(std::count(got.begin(), got.end(), Status::VACATED), 0) << "the recovery's end is not relayed";
}

// kill -9 of the daemon while a step runs: the starter goes on; the restarted daemon takes
// it over from its state file and the starter's socket, and the step's end still reaches
// the job queue daemon.
TEST_F(StartdProgram, SurvivesItsOwnKillWhileAStepRuns) {
  start();
  const std::string step = "localhost.6.0";
  ASSERT_EQ(startStep(step), 1);
  ASSERT_TRUE(schedd.waitState(step, 4));
  ASSERT_TRUE(daemon->signal(SIGKILL));
  daemon->waitExit(10);
  std::vector<pid_t> pids = starterPids();
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_EQ(kill(pids[0], 0), 0) << "the starter goes on";

  // A second step whose starter dies while the daemon is down.
  start();
  const std::string lost = "localhost.6.1";
  ASSERT_EQ(startStep(lost), 1);
  ASSERT_TRUE(schedd.waitState(lost, 4));
  ASSERT_TRUE(daemon->signal(SIGKILL));
  daemon->waitExit(10);
  pids = starterPids();
  ASSERT_EQ(pids.size(), 2u);
  ASSERT_EQ(kill(pids[1], SIGKILL), 0);

  start();
  ASSERT_TRUE(daemon->waitOutput("of step " + step + " is running; it is taken over", 20));
  // The lost one is made final by a recovery starter that fetched the kept job.
  ASSERT_TRUE(schedd.waitState(lost, Status::VACATED)) << daemon->output();
  EXPECT_NE(starterLog(lost).find(" -r -s " + lost), std::string::npos);
  EXPECT_TRUE(within(20, [&] { return collector.last().inuse == 1; })) << "the taken-over step's initiator is counted again";
  ASSERT_EQ(command(step, 56), 1);
  ASSERT_TRUE(schedd.waitState(step, Status::VACATED)) << daemon->output();
  EXPECT_EQ(starterLog(step).find(" -r "), std::string::npos) << "no recovery was needed";
}

// The keyboard daemon's datagram resets the idle time; forged and broken input is refused
// and logged, and the daemon goes on.
TEST_F(StartdProgram, KeyboardDatagramAndForgedInput) {
  start();
  // A datagram of 28 on COMM/startd_dgram (header only).
  {
    auto* mem = new MemoryConnection;
    ZqStream s(mem);
    string why;
    ASSERT_TRUE(write_datagram_header(s, startd_link::route(0, 4, 28), "", 0, true, why));
    ASSERT_TRUE(s.endofrecord(1));
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string path = cluster.comm() + "/startd_dgram";
    strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    const auto& bytes = mem->written();
    ASSERT_EQ(sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
              static_cast<ssize_t>(bytes.size()));
    close(fd);
  }
  ASSERT_TRUE(daemon->waitOutput("keyboard or mouse activity reported", 20));

  // Garbage on the port, an unknown number, and a status from a process that is no starter.
  {
    SocketConnection* c = connectTcp(port);
    ASSERT_NE(c, nullptr);
    const char junk[] = "\x00\x00\x00\x10garbage garbage!";
    ASSERT_GT(write(c->get_fd(), junk, sizeof junk), 0);
    delete c;
  }
  EXPECT_EQ(askInt(connectTcp(port), 499, true), -1) << "an unknown number is closed";
  // The communication directory is open to all users, as the master requires.
  ASSERT_EQ(chmod(cluster.dir().c_str(), 0755), 0);
  ASSERT_EQ(chmod(cluster.comm().c_str(), 0755), 0);
  // An ordinary user on the local socket claims to be a starter.
  DaemonProcess forged("tests/startd/zq_fake_starter", config(), {"--forge", cluster.comm()},
                       cluster.dir() + "/forged.out");
  ASSERT_TRUE(forged.start());
  int st = forged.waitExit(20);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the forged starter is refused: " << st;
  EXPECT_TRUE(daemon->waitOutput("refused: only a starter of this daemon may send it", 10));

  // A start order whose originator is not the job's job queue daemon.
  HierarchicalCommunique c(2, 4, 1);
  c.originator = "127.0.0.1";
  c.destinations = {string(host.c_str())};
  auto order = std::make_shared<JobStartOrder>(1);
  Job* job = makeJob("localhost.7.0", {"-"});
  job->scheddHost = "elsewhere";
  order->setJob(job);
  job->rel_ref("test");
  order->stepId = "localhost.7.0";
  c.data = order;
  EXPECT_EQ(send(c), -1);
  EXPECT_TRUE(daemon->waitOutput("is refused: the sender is neither the originator", 10) ||
              daemon->output().find("does not come from the job's job queue daemon") != std::string::npos);
  EXPECT_EQ(starterLog("localhost.7.0"), "");

  // CMnotify from the local master re-aims the reports: the adapter list goes again.
  {
    int before = 0;
    for (int n : collector.received()) before += n == 120;
    SocketConnection* c = connectLocal(cluster.comm() + "/startd_sun");
    ASSERT_NE(c, nullptr);
    ZqStream s(c);
    ASSERT_TRUE(sendHeader(s, 67, false));
    s.encode();
    string cm(host.c_str());
    ASSERT_TRUE(s.route(cm) && s.endofrecord(1));
    ASSERT_TRUE(within(20, [&] {
      int now = 0;
      for (int n : collector.received()) now += n == 120;
      return now > before;
    }));
  }

  // Still serving.
  EXPECT_EQ(askInt(connectTcp(port), 75, true), 1);
}

// What the job queue daemons, the central manager, the local master, the starters and the
// keyboard daemon send, sent by an ordinary user, is refused at the door and changes nothing:
// no handler runs for it. The ping and the statistics query stay open to every user.
TEST_F(StartdProgram, DaemonOnlyNumbersAreRefusedToAnOrdinaryUser) {
  start();
  const uid_t nobody = 65534;
  for (int n : {28, 35, 36, 45, 46, 47, 48, 50, 56, 63, 64, 67, 88, 89, 90, 103, 111, 112, 117,
                129, 170})
    EXPECT_EQ(askAs(cluster, nobody, nobody, [&] { return askInt(connectTcp(port), n, true); }),
              int(DOOR_REFUSED))
        << n;
  EXPECT_EQ(askAs(cluster, nobody, nobody, [&] { return askInt(connectTcp(port), 75, true); }), 1);
  ASSERT_TRUE(daemon->waitOutput("transaction 75 (Ping) from localhost, user nobody (uid", 10));
  EXPECT_EQ(servedFor(daemon->output(), "nobody"), std::set<int>{75});
}

// zqq -w -h asks the daemon for the workload statistics of one step: the figures are
// counted from the step's own processes (the fake starter's task holds 32 MiB and spins), a
// step that does not run here and a machine that does not enforce consumable resources get
// their notices, a daemon that cannot be reached fails the run, and an unproven query is
// refused at the door.
TEST_F(StartdProgram, ZqqShowsTheWorkloadStatisticsOfAStepCountedFromItsProcesses) {
  string name(host.c_str());
  adjustHostName(name);
  const std::string step = std::string(name.data()) + ".1.0";
  start("ENFORCE_RESOURCES = true\n", "2,task:200,4");
  ASSERT_EQ(startStep(step), 1);
  ASSERT_TRUE(schedd.waitState(step, 4)) << daemon->output() << starterLog(step);
  const std::string conf = cluster.dir() + "/Zorq_config";
  int runs = 0;
  auto zqq = [&](const std::vector<std::string>& args, const std::string& extra = "") {
    std::string c = cluster.writeFile("zqq_config", readFile(conf) + extra);
    return runWithConfig("commands/zqq", c, args,
                         cluster.dir() + "/zqq" + std::to_string(++runs) + ".out");
  };

  // The block's layout, with the figures read back.
  struct Block {
    long long cpuSnap = -1, cpuTotal = -1, realSnap = -1, realHigh = -1, virtSnap = -1,
              virtHigh = -1, largeSnap = -1;
  };
  auto parse = [&](const std::string& out, Block& b) {
    const std::string head = "===== Job Step " + step + " =====\n" + host + ":\n";
    if (out.rfind(head, 0) != 0) return false;
    return sscanf(out.c_str() + head.size(),
                  "\tResource: CPU\n\t\tsnapshot: %lld\n\t\ttotal: %lld\n"
                  "\tResource: Real Memory\n\t\tsnapshot: %lld\n\t\thigh water: %lld\n"
                  "\tResource: Virtual Memory\n\t\tsnapshot: %lld\n\t\thigh water: %lld\n"
                  "\tResource: Large Page Memory\n\t\tsnapshot: %lld",
                  &b.cpuSnap, &b.cpuTotal, &b.realSnap, &b.realHigh, &b.virtSnap, &b.virtHigh,
                  &b.largeSnap) == 7;
  };
  Block b;
  ToolRun r;
  // The task needs a moment to touch its memory, and the snapshot a window of a second.
  EXPECT_TRUE(within(30, [&] {
    r = zqq({"-w", "-h", host, "-j", step});
    return r.status == 0 && parse(r.out, b) && b.realSnap >= 200 * 1024 && b.cpuSnap > 0 &&
           b.cpuTotal > 0;
  })) << r.status << "\n" << r.out << daemon->output();
  // The task touched 200 MB: the high water shows all of it.
  EXPECT_GE(b.realHigh, 200 * 1024);
  EXPECT_GE(b.realHigh, b.realSnap);
  EXPECT_GE(b.virtSnap, b.realSnap);
  EXPECT_GE(b.virtHigh, b.virtSnap);
  EXPECT_EQ(b.largeSnap, 0);
  // One spinning task uses at most about one processor.
  EXPECT_LE(b.cpuSnap, 150);
  // Nothing but the block.
  const std::string tail = "\tResource: Large Page Memory\n\t\tsnapshot: 0\n";
  EXPECT_EQ(r.out.size() - r.out.rfind(tail), tail.size()) << r.out;

  // A step the daemon does not run: the host and the notice, no failure.
  const std::string other = std::string(name.data()) + ".9.0";
  r = zqq({"-w", "-h", host, "-j", other});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, host + ":\n\tStep " + other + " is not currently running.\n");

  // Without enforcement in the tool's cluster nothing is asked.
  r = zqq({"-w", "-h", host, "-j", step}, "ENFORCE_RESOURCES = false\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "zqq: Consumable resources are not being enforced for this cluster.\n");

  // A daemon that cannot be reached.
  r = zqq({"-w", "-h", host, "-j", step}, "STARTD_STREAM_PORT = " + std::to_string(freePort()) + "\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("zqq: 2512-301 An error occurred while receiving data from the Zorq_startd "
                       "daemon on host " + host + ".\n"),
            std::string::npos)
      << r.out;

  // An unproven query is refused before it is read: no answer at all.
  {
    SocketConnection* c = connectTcp(port);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(askInt(c, 31, false), -1);
    EXPECT_TRUE(daemon->waitOutput("transaction 31 from 127.0.0.1", 10));
  }

  // The machine stops enforcing (its stanza, reread on SIGHUP): the notice under the host.
  const std::string stanza = cluster.writeFile(
      "Zorq_admin", host + ": type = machine\n\tenforce_resources = false\n");
  config("ENFORCE_RESOURCES = true\nADMIN_FILE = " + stanza + "\n");
  ASSERT_TRUE(daemon->signal(SIGHUP));
  EXPECT_TRUE(within(20, [&] {
    r = zqq({"-w", "-h", host, "-j", step});
    return r.out == host + ":\n\tConsumable Resources are not being enforced.\n";
  })) << r.out;
  EXPECT_EQ(r.status, 0);
}

// zqq -w without a host asks the central manager (here a fake one) for the selected jobs and
// each machine of every Running step for its statistics: step 1.0 runs here (two names of
// this machine, two blocks), 1.1 is Running for the central manager but not here (2512-301,
// status 1), 1.2 is Idle (nothing).
TEST_F(StartdProgram, ZqqWithoutAHostAsksEveryMachineOfEachRunningStep) {
  string name(host.c_str());
  adjustHostName(name);
  const std::string base = std::string(name.data()) + ".1.";
  start("ENFORCE_RESOURCES = true\n", "2,task:1,4");
  ASSERT_EQ(startStep(base + "0"), 1);
  ASSERT_TRUE(schedd.waitState(base + "0", 4)) << daemon->output();

  std::atomic<int> flags{-1};
  FakePeer cm([&](ZqStream& s, const TransHeader&, const MungeCredential&) {
    s.decode();
    Element* e = nullptr;
    if (!Element::route_decode(s, e) || e == nullptr) return;
    if (auto* q = dynamic_cast<QueryParms*>(e)) flags = q->flags;
    Element::free_elem(e);
    s.skiprecord();
    // 1.0 on this machine by both its names, 1.1 here too, 1.2 nowhere yet.
    Job* job = makeJob(base + "0", {"-", "localhost"});
    for (int i = 1; i <= 2; ++i) {
      Job* more = makeJob(base + std::to_string(i), i == 1 ? std::vector<std::string>{"-"}
                                                           : std::vector<std::string>{});
      UiLink<Step>* link = nullptr;
      Step* st = more->getFirstJobStep(link);
      st->get_ref("test");
      more->removeStep(st);
      job->addStep(st);
      st->rel_ref("test");
      more->rel_ref("test");
    }
    UiLink<Step>* link = nullptr;
    int n = 0;
    for (Step* st = job->getFirstJobStep(link); st; st = job->getNextJobStep(link), ++n) {
      st->number = n;
      st->state = n < 2 ? Step::RUNNING : Step::IDLE;
    }
    s.encode();
    s.setRouteFlag(0x3100001F);
    Element* je = job;
    Element::route_element(s, je);
    job->rel_ref("test");
    Element* end = Element::allocate_int(0);
    Element::route_element(s, end);
    Element::free_elem(end);
    s.endofrecord(1);
  });
  ASSERT_TRUE(cm.ready());
  std::string c = cluster.writeFile(
      "zqq_config", readFile(cluster.dir() + "/Zorq_config") +
                        "CENTRAL_MANAGER_LIST = localhost\nNEGOTIATOR_STREAM_PORT = " +
                        std::to_string(cm.port()) + "\n");
  ToolRun r = runWithConfig("commands/zqq", c, {"-w"}, cluster.dir() + "/zqq.out");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(flags.load(), QueryParms::QUERY_ALL);
  const std::string first = "===== Job Step " + base + "0 =====\n" + host + ":\n\tResource: CPU\n";
  EXPECT_EQ(r.out.rfind(first, 0), 0u) << r.out;
  EXPECT_EQ(count(r.out, "\tResource: Large Page Memory\n"), 2u) << r.out;
  EXPECT_NE(r.out.find("localhost:\n\tResource: CPU\n"), std::string::npos) << r.out;
  const std::string last = "===== Job Step " + base + "1 =====\n"
                           "zqq: 2512-301 An error occurred while receiving data from the "
                           "Zorq_startd daemon on host " + host + ".\n";
  EXPECT_EQ(r.out.size() - r.out.rfind(last), last.size()) << r.out;
  EXPECT_EQ(r.out.find(base + "2"), std::string::npos) << r.out;

  // A job list asks for its jobs; no running step at all is no error.
  flags = -1;
  r = runWithConfig("commands/zqq", c, {"-w", "localhost.1"}, cluster.dir() + "/zqq2.out");
  EXPECT_EQ(flags.load(), QueryParms::QUERY_JOBID);
}

// The central manager's orders (50, 90) from a machine of the cluster that is not the
// central manager are refused at the door: no status is sent again, no limit reaches the
// starter.
TEST_F(StartdProgram, CentralManagerOrdersFromAnotherMachineOfTheClusterAreRefused) {
  // The central manager is this machine's own name; this process speaks as localhost.
  start();
  const std::string step = "localhost.11.0";
  wallClockHard = 3600;
  ASSERT_EQ(startStep(step), 1);
  ASSERT_TRUE(schedd.waitState(step, 4));
  const size_t before = schedd.states(step).size();
  EXPECT_EQ(askInt(connectTcp(port), 50, true), -3);
  EXPECT_EQ(stepLimit(step, 2), -3);
  for (int number : {50, 90})
    EXPECT_TRUE(daemon->waitOutput("transaction " + std::to_string(number), 10) &&
                daemon->waitOutput("refused: only the central manager may send it: the sender is not "
                                   "the central manager", 10))
        << number;
  EXPECT_EQ(count(daemon->output(), "refused: only the central manager may send it"), 2u);
  // A status that goes out meanwhile (the verify below) shows what was done before it.
  ASSERT_EQ(command(step, 55), 1);
  ASSERT_TRUE(within(20, [&] { return schedd.states(step).size() > before; }));
  EXPECT_EQ(schedd.states(step).size(), before + 1) << "50 sent no status again";
  EXPECT_EQ(starterLog(step).find("limit 2"), std::string::npos) << starterLog(step);
}

// A keyboard event on the daemon's datagram socket from a local user who is not root (the
// socket opened to all for the test) is refused; root's is taken.
TEST_F(StartdProgram, KeyboardEventsOfAnOrdinaryLocalUserAreRefused) {
  start();
  ASSERT_EQ(chmod(cluster.dir().c_str(), 0755), 0);
  ASSERT_EQ(chmod(cluster.comm().c_str(), 0755), 0);
  const std::string path = cluster.comm() + "/startd_dgram";
  ASSERT_EQ(chmod(path.c_str(), 0777), 0);
  // The datagram is made before the fork: the child of this threaded process only calls
  // what is safe there (an allocation could wait for ever on a lock another thread held).
  auto* mem = new MemoryConnection;
  ZqStream event(mem);
  string why;
  ASSERT_TRUE(write_datagram_header(event, startd_link::route(0, 4, 28), "", 0, true, why) &&
              event.endofrecord(1))
      << why.data();
  const auto bytes = mem->written();
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  auto sendAs = [&](uid_t uid) {
    const pid_t child = fork();
    if (child == 0) {
      if (uid != 0 && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(2);
      int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
      _exit(sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
                    static_cast<ssize_t>(bytes.size())
                ? 0
                : 4);
    }
    int st = -1;
    waitpid(child, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  };
  ASSERT_EQ(sendAs(65534), 0);
  ASSERT_TRUE(daemon->waitOutput("refused: only the local keyboard daemon may send it", 10)) << daemon->output();
  ASSERT_EQ(sendAs(0), 0);
  ASSERT_TRUE(daemon->waitOutput("keyboard or mouse activity reported", 10));
  EXPECT_EQ(count(daemon->output(), "keyboard or mouse activity reported"), 1u) << "the user's event was not taken";
}

// Job command 17 for a step whose starter still runs does not apply (0x8): the step's files
// stay and it runs on; once it has ended, 17 removes them.
TEST_F(StartdProgram, RemovingTheFilesOfAStepThatStillRunsIsRefused) {
  start();
  const std::string step = "localhost.12.0";
  ASSERT_EQ(startStep(step), 1);
  ASSERT_TRUE(schedd.waitState(step, 4));
  const std::string run = execute + "/" + step;
  ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
  std::ofstream(run + "/staged") << "x";
  std::ofstream(execute + "/" + step + ".status") << "zorq-status 1\n";
  ASSERT_EQ(command(step, 17), 1);
  ASSERT_TRUE(schedd.waitFailure()) << daemon->output();
  const Event f = schedd.lastFailure();
  EXPECT_EQ(f.command, 17);
  ASSERT_EQ(f.failures.size(), 1u);
  EXPECT_EQ(f.failures[0].second, HIC_NOT_APPLICABLE);
  struct stat st;
  EXPECT_EQ(stat((run + "/staged").c_str(), &st), 0);
  std::vector<pid_t> pids = starterPids();
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_EQ(kill(pids[0], 0), 0) << "the step runs on";
  // Ended: 17 takes the run directory and the starter's status file.
  ASSERT_EQ(command(step, 53), 1);
  ASSERT_TRUE(schedd.waitState(step, Status::REMOVED));
  ASSERT_EQ(command(step, 17), 1);
  EXPECT_TRUE(within(20, [&] {
    return stat(run.c_str(), &st) != 0 && stat((execute + "/" + step + ".status").c_str(), &st) != 0;
  }));
}


// A status its starter was answered for outlives a kill -9 and a power loss of the execute
// directory (the disk keeps only what was synced): the job queue daemon, which had not taken
// it, hears it from the restarted daemon.
TEST_F(StartdProgram, AnAnsweredStatusOutlivesAKillAndAPowerLoss) {
  if (PowerLossDisk::shim().empty()) GTEST_SKIP() << "the power-loss shim was not built";
  const std::string step = "localhost.9.0";
  PowerLossDisk disk(execute, cluster.dir() + "/shadow");
  disk.reset();
  disk.arm(0);
  start();
  disk.disarm();
  // The first report stays with the job queue daemon unanswered; the second waits behind it.
  schedd.hold(step);
  ASSERT_EQ(startStep(step), 1);
  ASSERT_TRUE(within(20, [&] { return starterLog(step).find("reported 4\n") != std::string::npos; }))
      << starterLog(step);
  ASSERT_TRUE(daemon->signal(SIGKILL));
  daemon->waitExit(10);
  disk.powerLoss();
  schedd.release();
  const std::vector<int> before = schedd.states(step);
  ASSERT_EQ(std::count(before.begin(), before.end(), 4), 0) << "reported before the kill";

  start();
  EXPECT_TRUE(schedd.waitState(step, 4)) << daemon->output();
}

// Steps started together are kept by rounds that sync the journal alone, once a round; a
// kill and a power loss after every step was confirmed Running lose none of them: the
// restarted daemon takes each over and reports each end. Steps whose reports the job queue
// daemon had not taken are reported again from the kept statuses.
TEST_F(StartdProgram, ARoundSyncsOnlyItsJournalAndLosesNothingToAPowerLoss) {
  if (PowerLossDisk::shim().empty()) GTEST_SKIP() << "the power-loss shim was not built";
  PowerLossDisk disk(execute, cluster.dir() + "/shadow");
  disk.reset();
  disk.arm(0);
  start("CLASS = small(6) big\n");
  disk.disarm();
  // Listening: the start-up's snapshot of the journal is made.
  const size_t startUp = disk.syncs().size();
  const int kSteps = 6;
  std::vector<std::string> steps;
  for (int i = 0; i < kSteps; ++i) steps.push_back("localhost.12." + std::to_string(i));
  schedd.hold(steps.back());
  for (const std::string& step : steps) ASSERT_EQ(startStep(step), 1) << step;
  for (size_t i = 0; i + 1 < steps.size(); ++i) ASSERT_TRUE(schedd.waitState(steps[i], 4)) << steps[i];
  ASSERT_TRUE(within(20, [&] { return starterLog(steps.back()).find("reported 4\n") != std::string::npos; }));
  const std::vector<std::string> syncs = disk.syncs();
  EXPECT_GT(syncs.size(), startUp);
  // Each round: one fdatasync of the journal, nothing else.
  for (size_t i = startUp; i < syncs.size(); ++i) {
    const std::string& line = syncs[i];
    EXPECT_TRUE(line.find(" fdatasync ") != std::string::npos &&
                line.size() > 15 && line.compare(line.size() - 15, 15, "/startd.journal") == 0)
        << line;
  }

  ASSERT_TRUE(daemon->signal(SIGKILL));
  daemon->waitExit(10);
  disk.powerLoss();
  schedd.release();
  const std::vector<int> before = schedd.states(steps.back());
  ASSERT_EQ(std::count(before.begin(), before.end(), 4), 0) << "reported before the kill";
  start("CLASS = small(6) big\n");
  for (const std::string& step : steps)
    EXPECT_TRUE(daemon->waitOutput("of step " + step + " is running; it is taken over", 20))
        << step << daemon->output();
  EXPECT_TRUE(schedd.waitState(steps.back(), 4)) << "the held report is sent again";
  EXPECT_TRUE(within(20, [&] { return collector.last().inuse == kSteps; }));
  for (const std::string& step : steps) ASSERT_EQ(command(step, 56), 1) << step;
  for (const std::string& step : steps) EXPECT_TRUE(schedd.waitState(step, Status::VACATED)) << step;
}

// A daemon that kept its steps in files of their own (the state file, <step>.startd_job,
// <step>.startd_status) and no journal: its steps are read from those files, the kept status
// goes to the job queue daemon again, the lost starter's step is recovered with the kept job,
// and the files go once the journal holds them.
TEST_F(StartdProgram, StepsKeptInFilesOfTheirOwnAreReadWhereThereIsNoJournal) {
  const std::string step = "localhost.13.0";
  Job* job = makeJob(step, {"-"});
  const std::string jobBytes = job->fileBytes();
  job->rel_ref("test");
  auto* st = new Status;
  st->get_ref("test");
  st->state_code = 4;
  st->machineName = host.c_str();
  const std::string statusBytes = record_bytes::encode(*st, Job::STORE_ROUTE);
  st->rel_ref("test");
  ASSERT_FALSE(jobBytes.empty());
  ASSERT_FALSE(statusBytes.empty());
  auto write = [](const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  };
  mkdir(execute.c_str(), 0755);
  write(execute + "/" + step + ".startd_job", jobBytes);
  write(execute + "/" + step + ".startd_status", statusBytes);
  // Its starter (a pid no process has) is gone.
  write(execute + "/startd.state", "ZORQ_STARTD_STATE 1\nstate 0\nstep " + step + " " +
                                       std::to_string(kDispatch) +
                                       " localhost small 1 4194302 4 0 0 0 0 0 0 - 1 -1 0 0 0 0 -1 -1 0 0 0\n");
  started.push_back(step);
  start();
  EXPECT_NE(daemon->output().find("1 steps read from"), std::string::npos) << daemon->output();
  EXPECT_TRUE(schedd.waitState(step, 4)) << "the kept status is sent again";
  ASSERT_TRUE(schedd.waitState(step, Status::VACATED)) << daemon->output();
  EXPECT_NE(starterLog(step).find(" -r -s " + step), std::string::npos) << starterLog(step);
  EXPECT_NE(access((execute + "/startd.journal").c_str(), F_OK), -1);
  EXPECT_EQ(access((execute + "/" + step + ".startd_job").c_str(), F_OK), -1);
  EXPECT_EQ(access((execute + "/" + step + ".startd_status").c_str(), F_OK), -1);
}

}  // namespace

namespace {

ZqSwitchTable* tableOf(int window, int lid, int network) {
  auto* t = new ZqSwitchTable;
  t->protocol = 0;
  t->addEntry(window, lid, network);
  return t;
}

}  // namespace

// Under the backfill scheduler this daemon, not the starter, loads a step's switch tables
// before its starter runs and unloads them when the step goes: a table an adapter that needs
// all of them cannot load refuses the start, a window that cannot be cleaned is not offered
// again, and windows a gone step left behind are unloaded when the daemon starts.
TEST_F(StartdProgram, UnderTheBackfillSchedulerTheDaemonLoadsAndUnloadsTheSwitchTables) {
  const std::string sw = cluster.dir() + "/switch";
  ASSERT_EQ(mkdir(sw.c_str(), 0700), 0);
  std::ofstream(sw + "/swA.1.windows") << "9 localhost.0.0\n";
  const std::string adapter = "\tnetwork_type = switch\n\tmax_windows = 16\n";
  const std::string admin = cluster.writeFile(
      "Zorq_admin", "default: type = class\n" + host + ": type = machine\n\tadapter_stanzas = swA swC swE\n" +
                        "swA: type = adapter\n\tadapter_name = swA\n" + adapter + "\tlogical_id = 1\n\tnetwork_id = 11\n" +
                        "swC: type = adapter\n\tadapter_name = swC\n" + adapter +
                        "\tlogical_id = 3\n\tnetwork_id = 13\n\tswitch_test_load_result = 1\n\tall_tables_required = true\n" +
                        "swE: type = adapter\n\tadapter_name = swE\n" + adapter +
                        "\tlogical_id = 5\n\tnetwork_id = 15\n\tswitch_test_unload_result = 1\n"
                        "\tswitch_test_clean_results = 2:-1\n");
  start("ADMIN_FILE = " + admin + "\nSCHEDULER_TYPE = BACKFILL\nSWITCH_STATE_DIR = " + sw + "\n");
  auto windows = [&](const std::string& file) { return readFile(sw + "/" + file); };
  EXPECT_EQ(windows("swA.1.windows"), "") << "the window of a step that is gone stays loaded";

  struct Case {
    const char* what;
    std::string step;
    int window, lid, network;
    const char* file;
    bool refused;
    std::string afterEnd;  // the adapter's windows once the step has gone
  } cases[] = {
      {"a table loaded for the step and unloaded at its end", "localhost.1.0", 3, 1, 11, "swA.1.windows", false, ""},
      {"an adapter that needs all tables cannot load one", "localhost.2.0", 4, 3, 13, "swC.3.windows", true, ""},
      {"a window that cannot be cleaned stays, not offered", "localhost.3.0", 2, 5, 15, "swE.5.windows", false,
       "2 localhost.3.0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    decorate = [&](Step& s) {
      ContextList<ZqSwitchTable>::cursor_t cursor = nullptr;
      s.network.make().switchTables.insert_last(tableOf(c.window, c.lid, c.network), cursor);
    };
    ASSERT_EQ(startStep(c.step), 1);
    if (c.refused) {
      ASSERT_TRUE(within(20, [&] { return schedd.lastFailure().step == c.step; })) << daemon->output();
      ASSERT_EQ(schedd.lastFailure().failures.size(), 1u);
      EXPECT_EQ(schedd.lastFailure().failures[0].second, HIC_REFUSED);
      EXPECT_EQ(starterLog(c.step), "") << "a starter ran";
      EXPECT_NE(daemon->output().find("Switch table load on adapter swC failed for step " + c.step), std::string::npos);
      EXPECT_EQ(windows(c.file), "");
      continue;
    }
    ASSERT_TRUE(schedd.waitState(c.step, 4)) << daemon->output();
    EXPECT_EQ(windows(c.file), std::to_string(c.window) + " " + c.step + "\n");
    ASSERT_EQ(command(c.step, 56), 1);
    ASSERT_TRUE(schedd.waitState(c.step, Status::VACATED));
    ASSERT_EQ(command(c.step, 17), 1);
    EXPECT_TRUE(within(10, [&] { return windows(c.file) == c.afterEnd; })) << windows(c.file);
  }
  EXPECT_TRUE(daemon->waitOutput("windows 2 of adapter swE could not be cleaned", 10));
}
