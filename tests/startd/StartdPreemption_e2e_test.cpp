// Zorq_startd's own hold on a running step, with the test double of the starter: preemption
// in place (95, then the tasks frozen while the starter still answers; 96 thaws them and tells
// the starter), with the step's cgroup and without one; a frozen step thawed for its end and
// across the daemon's own kill; the job CPU limit and the wall-clock limit it watches itself;
// class drain; prestarted starters.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "lib/model/AdminParms.h"
#include "tests/startd/StartdFixture.h"

using namespace zqtest;
using namespace startd_test;

namespace {

bool haveCgroups() {
  Cgroup::Mount m;
  return Cgroup::findHierarchy(m);
}

int64_t cpuOf(const std::vector<pid_t>& pids) {
  int64_t sum = 0;
  for (pid_t p : pids) sum += std::max<int64_t>(StartdProgram::cpuMs(p), 0);
  return sum;
}

// The CPU time the daemon counts for the step's tasks: their cgroup's, which keeps the time of
// every process that ran in it to the microsecond, else the processes' own in clock ticks
// (each truncated, so the live processes' sum runs up to a tick each behind the cgroup's).
int64_t countedCpuOf(const std::vector<pid_t>& pids) {
  const std::string dir = pids.empty() ? "" : StartdProgram::cgroupDirOf(pids[0]);
  if (dir.size() > 6 && dir.substr(dir.size() - 6) == "/tasks") {
    for (const std::string& l : StartdProgram::lines(dir + "/cpu.stat"))
      if (l.rfind("usage_usec ", 0) == 0) return atoll(l.c_str() + 11) / 1000;
  }
  return cpuOf(pids);
}

// Whether every process is held (frozen in its cgroup, or stopped by signal without one).
bool held(const std::vector<pid_t>& pids, const std::string& tasks) {
  if (!tasks.empty()) return StartdProgram::cgroupEvent(tasks, "frozen") == 1;
  for (pid_t p : pids)
    if (StartdProgram::processState(p) != 'T') return false;
  return !pids.empty();
}

// For 5 seconds the processes use no CPU time, and the starter answers a ping meanwhile.
void expectFlatForFiveSeconds(StartdProgram& t, const std::vector<pid_t>& pids, pid_t starter,
                              const char* what) {
  const int64_t before = cpuOf(pids);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(t.pingStarter(starter), 1) << what << ": the starter does not answer";
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  EXPECT_EQ(cpuOf(pids), before) << what << ": the held tasks used CPU time";
}

class Preemption : public StartdProgram, public ::testing::WithParamInterface<bool> {};

// Preempted in place: the starter hears 95 before the step's tasks (a task and its child)
// stop; for 5 s they use no CPU while the starter answers; 96 lets them run on.
TEST_P(Preemption, APreemptedStepsTasksAreHeldWhileItsStarterAnswers) {
  const bool withCgroup = GetParam();
  if (withCgroup && !haveCgroups()) GTEST_SKIP() << "no writable cgroup v2 hierarchy here";
  if (!withCgroup) setenv("ZORQ_CGROUP_MOUNTS", (cluster.dir() + "/no-mounts").c_str(), 1);
  start("", "2,4,task:1:2");
  unsetenv("ZORQ_CGROUP_MOUNTS");
  const std::string step = "localhost.30.0";
  ASSERT_EQ(startStep(step), 1);
  ASSERT_TRUE(schedd.waitState(step, 4));
  std::vector<pid_t> pids;
  ASSERT_TRUE(within(20, [&] { return (pids = taskProcesses(step)).size() == 2; })) << starterLog(step);
  const pid_t starter = loggedPid(step, "");
  std::string tasks;
  if (withCgroup) {
    tasks = cgroupDirOf(pids[0]);
    ASSERT_EQ(tasks.substr(tasks.size() - 6), "/tasks") << tasks;
    const std::string own = cgroupDirOf(starter);
    EXPECT_EQ(own, tasks.substr(0, tasks.size() - 6) + "/starter") << "the starter is outside the frozen leaf";
  }
  ASSERT_TRUE(within(10, [&] { return cpuOf(pids) > 0; }));

  ASSERT_TRUE(stepOrder(95, step));
  ASSERT_TRUE(within(10, [&] { return held(pids, tasks); })) << daemon->output();
  const std::string log = starterLog(step);
  EXPECT_NE(log.find("order 95"), std::string::npos) << "the starter is told first";
  expectFlatForFiveSeconds(*this, pids, starter, "preempted");

  ASSERT_TRUE(stepOrder(96, step));
  ASSERT_TRUE(within(10, [&] { return !held(pids, tasks); })) << daemon->output();
  const int64_t thawed = cpuOf(pids);
  EXPECT_TRUE(within(10, [&] { return cpuOf(pids) > thawed; })) << "the tasks do not run on";
  EXPECT_TRUE(within(10, [&] { return starterLog(step).find("order 96") != std::string::npos; }));
  // A second resume has nothing to thaw.
  EXPECT_EQ(command(step, 96), 1);
  ASSERT_TRUE(schedd.waitFailure());
  EXPECT_EQ(schedd.lastFailure().failures.at(0).second, HIC_NOT_APPLICABLE);
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutCgroup, Preemption, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "Cgroup" : "Signals"; });

// Every end of a frozen step thaws it first: a remove reaches its tasks (which end on
// SIGTERM, as the starter sends it) and nothing of it is left. The frozen mark outlives the
// daemon's kill -9: the restarted daemon still thaws the other step on its resume (96 down
// the tree, as job queue daemons of later versions send it).
TEST_F(StartdProgram, AFrozenStepIsThawedForItsEndAndAcrossTheDaemonsRestart) {
  if (!haveCgroups()) GTEST_SKIP() << "no writable cgroup v2 hierarchy here";
  start("", "2,4,task:1:2");
  const std::string removed = "localhost.31.0", kept = "localhost.31.1";
  std::vector<pid_t> gone, stays;
  for (const std::string& step : {removed, kept}) {
    ASSERT_EQ(startStep(step), 1);
    ASSERT_TRUE(schedd.waitState(step, 4));
    ASSERT_EQ(command(step, 95), 1);
  }
  ASSERT_TRUE(within(20, [&] { return (gone = taskProcesses(removed)).size() == 2; }));
  ASSERT_TRUE(within(20, [&] { return (stays = taskProcesses(kept)).size() == 2; }));
  const std::string keptTasks = cgroupDirOf(stays[0]);
  ASSERT_TRUE(within(10, [&] { return held(gone, cgroupDirOf(gone[0])) && held(stays, keptTasks); }));

  ASSERT_EQ(command(removed, 53), 1);
  ASSERT_TRUE(schedd.waitState(removed, Status::REMOVED, 10)) << starterLog(removed);
  for (pid_t p : gone) EXPECT_TRUE(within(10, [&] { return !running(p); })) << p << " runs on";
  EXPECT_NE(starterLog(removed).find("task ended"), std::string::npos) << "it ended on SIGTERM";

  ASSERT_TRUE(daemon->signal(SIGKILL));
  daemon->waitExit(10);
  EXPECT_EQ(cgroupEvent(keptTasks, "frozen"), 1) << "frozen while the daemon is away";
  start("", "2,4,task:1:2");
  ASSERT_TRUE(daemon->waitOutput("is taken over", 20)) << daemon->output();
  EXPECT_EQ(cgroupEvent(keptTasks, "frozen"), 1);
  const int64_t before = cpuOf(stays);
  ASSERT_EQ(command(kept, 96), 1);
  ASSERT_TRUE(within(10, [&] { return cgroupEvent(keptTasks, "frozen") == 0; })) << daemon->output();
  EXPECT_TRUE(within(10, [&] { return cpuOf(stays) > before; }));
}

// A cgroup of the step's name that is there already (what ran under it before) has its
// processes ended before the new dispatch's starter joins it: a process planted in its
// tasks' leaf is gone by the time the step runs.
TEST_F(StartdProgram, AProcessLeftInAReusedStepCgroupIsEndedBeforeTheNewStarterJoinsIt) {
  Cgroup::Mount m;
  if (!Cgroup::findHierarchy(m)) GTEST_SKIP() << "no writable cgroup v2 hierarchy here";
  start();
  const std::string step = "localhost.32.0";
  const std::string cg = Cgroup::ownDirectory(m) + "/" + Cgroup::nameFor(execute.c_str()) + "/" + step +
                         "@" + std::to_string(kDispatch);
  Cgroup group, leaf;
  ASSERT_EQ(group.create(cg), 0) << cg << ": " << strerror(errno);
  ASSERT_EQ(leaf.create(cg + "/tasks"), 0) << strerror(errno);
  const pid_t left = fork();
  ASSERT_GE(left, 0);
  if (left == 0) {
    for (;;) pause();
  }
  struct Reap {
    pid_t pid;
    ~Reap() {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } reap{left};
  ASSERT_EQ(leaf.move(left), 0) << strerror(errno);
  ASSERT_EQ(cgroupDirOf(left), cg + "/tasks");
  ASSERT_EQ(startStep(step), 1);
  ASSERT_TRUE(schedd.waitState(step, 4)) << daemon->output();
  const pid_t starter = loggedPid(step, "");
  ASSERT_GT(starter, 0);
  EXPECT_EQ(cgroupDirOf(starter), cg + "/starter");
  int st = 0;
  EXPECT_EQ(waitpid(left, &st, WNOHANG), left) << "the process left in the cgroup runs on beside the step";
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << st;
}

// The job CPU limit counts every process of the step's tasks: the soft notice (78 type 1)
// comes once their CPU time reaches 2 s, before either of the two spinning processes has used
// that much itself; the hard one (type 0) at 4 s ends the step as removed.
TEST_F(StartdProgram, TheJobCpuLimitCountsTheTasksChildrenAndGivesSoftThenHard) {
  cpuSoft = 2;
  cpuHard = 4;
  start("", "2,4,task:1:2,hardends");
  const std::string step = "localhost.32.0";
  ASSERT_EQ(startStep(step), 1);
  std::vector<pid_t> pids;
  ASSERT_TRUE(within(20, [&] { return (pids = taskProcesses(step)).size() == 2; }));
  ASSERT_TRUE(within(60, [&] { return starterLog(step).find("limit 1 ") != std::string::npos; }))
      << starterLog(step);
  const int64_t atSoft = countedCpuOf(pids);
  EXPECT_GE(atSoft, 2000);
  EXPECT_LT(std::min(cpuMs(pids[0]), cpuMs(pids[1])), 2000) << "the child's time was not counted";
  EXPECT_EQ(starterLog(step).find("limit 0 "), std::string::npos) << "hard before its time";
  ASSERT_TRUE(schedd.waitState(step, Status::REMOVED, 60)) << starterLog(step);
  const std::string log = starterLog(step);
  EXPECT_LT(log.find("limit 1 hard 4 soft 2 kind 17"), log.find("limit 0 hard 4 soft 2 kind 17")) << log;
  EXPECT_EQ(zqtest::count(log, "limit 1 "), 1u);
  EXPECT_EQ(zqtest::count(log, "limit 0 "), 1u);
}

// On the step's first machine the daemon's own timer gives the wall-clock notices (soft,
// then hard) and tells the negotiator (90); the negotiator's relay of the hard one is not
// acted on again. On a later machine of a step only the negotiator's order counts.
TEST_F(StartdProgram, ItsOwnWallClockNoticeComesOnceAlsoWithTheNegotiatorsOrder) {
  start("CENTRAL_MANAGER_LIST = localhost\n");
  wallClockSoft = 1;
  wallClockHard = 2;
  const std::string first = "localhost.33.0", later = "localhost.33.1";
  ASSERT_EQ(startStep(first), 1);
  ASSERT_EQ(startStep(later, {"localhost", "-"}), 1);
  ASSERT_TRUE(within(30, [&] { return starterLog(first).find("limit 2 ") != std::string::npos; }))
      << starterLog(first) << daemon->output();
  std::string log = starterLog(first);
  EXPECT_LT(log.find("limit 3 hard 2 soft 1 kind 18"), log.find("limit 2 hard 2 soft 1 kind 18")) << log;
  ASSERT_TRUE(within(10, [&] {
    auto l = collector.limits();
    return std::count(l.begin(), l.end(), std::make_pair(first, 3)) == 1 &&
           std::count(l.begin(), l.end(), std::make_pair(first, 2)) == 1;
  }));
  EXPECT_EQ(stepLimit(first, 2), 1);
  ASSERT_TRUE(daemon->waitOutput("hard wall-clock limit of step " + first + " was acted on already", 10));
  EXPECT_EQ(zqtest::count(starterLog(first), "limit 2 "), 1u);

  EXPECT_EQ(starterLog(later).find("limit "), std::string::npos) << "only the first machine times the step";
  EXPECT_EQ(stepLimit(later, 3), 1);
  EXPECT_TRUE(within(10, [&] { return starterLog(later).find("limit 3 ") != std::string::npos; }));
  for (auto& [step, kind] : collector.limits()) EXPECT_NE(step, later);
}

// 85/86 from the local master: the named classes drain (flags 0x2 and 0x8 in the next report),
// a class not configured here is logged and passed over, a new step of a drained class is
// refused, and "avodadures" resumes every class.
TEST_F(StartdProgram, DrainedClassesTakeNoNewStepsUntilResumed) {
  start();
  auto classOrder = [&](int number, std::vector<std::string> names) {
    SocketConnection* c = connectLocal(cluster.comm() + "/startd_sun");
    ASSERT_NE(c, nullptr);
    ZqStream s(c);
    ASSERT_TRUE(sendHeader(s, number, false));
    auto* p = new CtlParms;
    p->get_ref("test");
    p->code = number == 85 ? CtlParms::CTL_DRAIN_CLASS : CtlParms::CTL_RESUME_CLASS;
    for (const std::string& n : names) p->words.insert(string(n.c_str()));
    s.encode();
    Element* e = p;
    EXPECT_TRUE(Element::route_element(s, e) && s.endofrecord(1));
    p->rel_ref("test");
  };
  classOrder(85, {"small", "nosuch"});
  ASSERT_TRUE(within(10, [&] { return collector.last().classFlags["small"] == (0x2 | 0x8); })) << daemon->output();
  EXPECT_EQ(collector.last().classFlags["big"], 0);
  EXPECT_TRUE(daemon->waitOutput("the class nosuch to drain is not configured here; it is ignored", 5));
  EXPECT_EQ(startStep("localhost.34.0"), 1);
  ASSERT_TRUE(schedd.waitFailure());
  EXPECT_EQ(schedd.lastFailure().failures.at(0).second, HIC_REFUSED);
  EXPECT_EQ(startStep("localhost.34.1", {"-"}, "big"), 1);
  EXPECT_TRUE(schedd.waitState("localhost.34.1", 4));

  classOrder(86, {"avodadures"});
  ASSERT_TRUE(within(10, [&] { return collector.last().classFlags["small"] == 0; }));
  EXPECT_EQ(startStep("localhost.34.2"), 1);
  EXPECT_TRUE(schedd.waitState("localhost.34.2", 4));
}

// How many prestarted starters the daemon started, as its log tells.
size_t startedPrestarted(const std::string& out) {
  size_t n = 0;
  std::stringstream in(out);
  for (std::string l; std::getline(in, l);)
    n += l.find("prestarted starter ") != std::string::npos && l.size() >= 9 &&
         l.compare(l.size() - 9, 9, " started.") == 0;
  return n;
}

// Two prestarted starters: a start order starts no starter of its own but hands the step
// (128) to one that announced itself, and the count is made up again, within MAX_STARTERS (3
// here, prestarted starters included).
TEST_F(StartdProgram, PrestartedStartersTakeStepsAndTheirCountIsMadeUp) {
  start("PRESTARTED_STARTERS = 2\n");
  ASSERT_TRUE(within(20, [&] { return zqtest::count(daemon->output(), "is ready for a step") == 2; }))
      << daemon->output();
  const std::string step = "localhost.35.0";
  ASSERT_EQ(startStep(step), 1);
  ASSERT_TRUE(schedd.waitState(step, 4)) << daemon->output();
  const std::string log = starterLog(step);
  EXPECT_NE(log.find("prestarted"), std::string::npos) << log;
  EXPECT_EQ(log.find(" -s "), std::string::npos) << "a starter was started for the step";
  EXPECT_NE(daemon->output().find("step " + step + " went to prestarted starter"), std::string::npos);
  // The start order made the count up before it was answered: one step, two waiting.
  EXPECT_EQ(startedPrestarted(daemon->output()), 3u) << daemon->output();
  ASSERT_EQ(startStep("localhost.35.1"), 1);
  ASSERT_TRUE(schedd.waitState("localhost.35.1", 4));
  EXPECT_EQ(startedPrestarted(daemon->output()), 3u) << "two steps and one waiting fill MAX_STARTERS";
}

// MAX_STARTERS counts the steps that run: a machine of one starter refuses a second step
// until the first is preempted, and then takes the step that preempts it.
TEST_F(StartdProgram, APreemptedStepLeavesItsPlaceUnderMaxStartersToTheStepThatPreemptsIt) {
  start("MAX_STARTERS = 1\n");
  const std::string low = "localhost.36.0";
  ASSERT_EQ(startStep(low), 1);
  ASSERT_TRUE(schedd.waitState(low, 4)) << daemon->output();
  EXPECT_EQ(startStep("localhost.36.1"), 1);
  ASSERT_TRUE(schedd.waitFailure());
  EXPECT_EQ(schedd.lastFailure().failures.at(0).second, HIC_REFUSED);
  ASSERT_TRUE(stepOrder(95, low));
  ASSERT_TRUE(daemon->waitOutput("step " + low + " is preempted.", 10)) << daemon->output();
  const std::string urgent = "localhost.36.2";
  EXPECT_EQ(startStep(urgent), 1);
  EXPECT_TRUE(schedd.waitState(urgent, 4)) << daemon->output();
}

// A prestarted starter (the real one) whose daemon is gone before a step came ends by itself.
TEST_F(StartdProgram, APrestartedStarterWhoseDaemonIsKilledEndsByItself) {
  start("PRESTARTED_STARTERS = 1\nSTARTER = " + bin("starter/Zorq_starter") + "\nSTARTER_LOG = " +
        cluster.dir() + "/StarterLog\n");
  ASSERT_TRUE(within(30, [&] { return daemon->output().find("is ready for a step") != std::string::npos; }))
      << daemon->output();
  const std::string out = daemon->output(), key = "prestarted starter ";
  const pid_t pid = atoi(out.c_str() + out.find(key) + key.size());
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(running(pid));
  ASSERT_TRUE(daemon->signal(SIGKILL));
  daemon->waitExit(10);
  // It goes as an orphan does: its log removed with it.
  EXPECT_TRUE(within(30, [&] { return !running(pid); })) << "the orphaned starter " << pid << " runs on";
  EXPECT_FALSE(within(0, [&] {
    struct stat st{};
    return stat((cluster.dir() + "/StarterLog." + std::to_string(pid)).c_str(), &st) == 0;
  }));
}

}  // namespace
