// The road of a scale-across job across three clusters in network namespaces, each on keys
// of its own: main (the main scale-across cluster) and the local clusters west and north,
// each with its negotiator and job queue daemon on its first host and an execute machine as
// its second. A job submitted at main with `zqsubmit -S -X west north` is distributed: main's
// job queue daemon sends each local cluster's inbound daemon a copy for scheduling, which
// that daemon announces to its negotiator and deletes; the job is divided among the local
// clusters and runs once across them.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/HeldAtBreakpoint.h"
#include "tests/e2e/NamespacedClusters.h"

namespace {

using namespace e2e;

enum { MAIN = 0, WEST = 1, NORTH = 2 };

class ScaleAcrossRoad : public NamespacedClusters {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(setUpClusters({"main", "west", "north"}, "zqsa", "10.219", 2));
    if (IsSkipped()) return;
    shared = dir + "/shared";
    ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    // Every cluster's class for scale-across jobs.
    for (const Cluster& c : clusters)
      std::ofstream(c.admin, std::ios::app) << "across: type = class\n\tallow_scale_across_jobs = true\n\twall_clock_limit = 01:00:00\n";
  }
  void TearDown() override {
    if (held) {
      held->release();
      EXPECT_EQ(held->output().find("internal-error"), std::string::npos) << held->output();
      held.reset();
    }
    tearDownClusters({"MasterLog", "NegotiatorLog", "SchedLog", "StartLog"},
                     {"SA", "VERIDO", "efused", "annot", "rror", "istribut", "cale"});
  }
  // Every cluster: its first host the negotiator and job queue daemon, its second an
  // execute machine; the backfill scheduler, which schedules scale-across steps. Returns
  // once main's negotiator has marked both local clusters up (with waitUp; else once the job
  // queue daemons of the clusters started listen). only: the clusters to start (all when
  // empty).
  void startAll(bool waitUp = true, std::vector<int> only = {}) {
    if (only.empty()) only = {MAIN, WEST, NORTH};
    for (int k : only)
      for (int h : clusters[size_t(k)].hosts) {
        const Cluster& c = clusters[size_t(k)];
        std::string text = withKeyword(withKeyword(withKeyword(clusterConfig(h), "BIN", build + "/helpers"),
                                                   "NEGOTIATOR_DEBUG", "D_DAEMON D_MUSTER D_FULLDEBUG D_NEGOTIATE"),
                                       "SCHEDD_DEBUG", "D_DAEMON D_MUSTER D_NEGOTIATE") +
                           "SCHEDULER_TYPE = BACKFILL\n" + extra[h];
        if (h != c.cm()) {
          text = withKeyword(text, "STARTD_RUNS_HERE", "true");
          text += "CLASS = across(2)\n";
        }
        writeConfig(h, text);
        ASSERT_NO_FATAL_FAILURE(startMaster(h));
      }
    for (int k : only) ASSERT_TRUE(waitLog(clusters[size_t(k)].cm(), "SchedLog", "listening on", 60)) << clusters[size_t(k)].name;
    if (!waitUp) return;
    for (int k : {WEST, NORTH})
      ASSERT_TRUE(waitLog(clusters[MAIN].cm(), "NegotiatorLog", "Cluster " + clusters[k].name + " is marked UP", 60))
          << clusters[k].name;
  }
  // zqsubmit -S -X west north of a parallel job of two nodes with body, as the test user on
  // main's central manager: its exit status and output.
  zqtest::Ran submit(const std::string& name, const std::string& body) {
    const std::string cmd = shared + "/" + name + ".cmd";
    std::ofstream(cmd) << "#!/bin/sh\n# @ job_name = " << name << "\n# @ initialdir = " << shared
                       << "\n# @ output = " << name << ".out\n# @ error = " << name << ".err\n"
                       << "# @ class = across\n# @ wall_clock_limit = 00:10:00\n# @ job_type = parallel\n# @ node = 2\n# @ tasks_per_node = 1\n# @ queue\n"
                       << body;
    chmod(cmd.c_str(), 0755);
    const int h = clusters[MAIN].cm();
    return zqtest::runInNamespace(nets->names[h], addr(h), configFile(h), shared,
                                  {"runuser", "-u", user, "--", build + "/commands/zqsubmit", "-S", "-X", "west",
                                   "north", cmd},
                                  dir + "/" + name + ".submit", 120);
  }
  // The job id zqsubmit printed ("... job "<host>.<n>" has been submitted."), or "".
  static std::string jobId(const std::string& out) {
    const size_t at = out.find("job \"");
    if (at == std::string::npos) return "";
    const size_t end = out.find('"', at + 5);
    return end == std::string::npos ? "" : out.substr(at + 5, end - at - 5);
  }
  // zqq -l of step at main, as the test user: its output.
  std::string listStep(const std::string& step, const std::string& tag) {
    const int main = clusters[MAIN].cm();
    return zqtest::runInNamespace(nets->names[main], addr(main), configFile(main), shared,
                                  {"runuser", "-u", user, "--", build + "/commands/zqq", "-l", step},
                                  dir + "/" + tag + ".zqq", 60)
        .out;
  }
  // Every cluster started, the thread of north's negotiator that sends its machines (109)
  // held by gdb as it begins, and a job name submitted that runs hostname into <name>.ran: its step, once main's
  // job queue daemon has west's machines and the start order (110) and waits for north's.
  // The test skips when this machine allows no tracing.
  void waitingForNorth(const std::string& name, std::string& step) {
    const int main = clusters[MAIN].cm(), north = clusters[NORTH].cm();
    // Main's negotiator listens before the local ones start: a local cluster's first word to
    // it (185) is not sent again, and a cluster it misses stays down until its next poll.
    ASSERT_NO_FATAL_FAILURE(startAll(false, {MAIN}));
    ASSERT_TRUE(waitLog(main, "NegotiatorLog", "listening on port 9614", 60));
    ASSERT_NO_FATAL_FAILURE(startAll(true, {WEST, NORTH}));
    const pid_t negotiator = childRunning(masters[size_t(north)], "/cm/Zorq_negotiator");
    ASSERT_GT(negotiator, 0);
    held = std::make_unique<HeldAtBreakpoint>(negotiator, "JobStartCommand::do_command", dir + "/north.gdb");
    if (!held->armed(120)) {
      if (held->refused()) GTEST_SKIP() << "gdb cannot attach to a daemon here (tracing is not allowed): " << held->output();
      FAIL() << "gdb's breakpoint is not set:\n" << held->output();
    }
    const zqtest::Ran r = submit(name, "hostname >> " + name + ".ran\n");
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string id = jobId(r.out);
    ASSERT_FALSE(id.empty()) << r.out;
    step = id + ".0";
    ASSERT_TRUE(held->hit(180)) << held->output() << "\nmain negotiator:\n" << log(main, "NegotiatorLog");
    ASSERT_TRUE(waitLog(clusters[WEST].cm(), "NegotiatorLog", "Received ack=1 from LocalResourcesTx for " + id, 60))
        << log(clusters[WEST].cm(), "NegotiatorLog");
    ASSERT_TRUE(waitLog(main, "SchedLog", "Starting the resource wait of step " + step, 60)) << log(main, "SchedLog");
    ASSERT_EQ(log(main, "SchedLog").find("All clusters are ready to start step " + id), std::string::npos);
  }
  std::string shared;
  // Keywords added to a host's configuration by startAll.
  std::map<int, std::string> extra;
  // gdb on a negotiator, released before the daemons stop.
  std::unique_ptr<HeldAtBreakpoint> held;
};

TEST_F(ScaleAcrossRoad, AJobSubmittedAtTheMainClusterIsDistributedAndRunsOnceAcrossTheLocalClusters) {
  ASSERT_NO_FATAL_FAILURE(startAll());
  // The script runs on the master task's machine; it lasts long enough to be listed.
  const zqtest::Ran r = submit("across", "hostname >> across.ran\nsleep 6\nexit 3\n");
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string id = jobId(r.out);
  ASSERT_FALSE(id.empty()) << r.out;

  // Main's job queue daemon holds the job and sends each local cluster its copy; each local
  // inbound daemon announces the copy to its negotiator and keeps nothing of it.
  for (int k : {WEST, NORTH}) {
    const int h = clusters[k].cm();
    EXPECT_TRUE(waitLog(h, "SchedLog", "SA: delete the distributing SA job " + id, 120))
        << clusters[k].name << "\n"
        << log(h, "SchedLog") << "\nmain:\n"
        << log(clusters[MAIN].cm(), "SchedLog") << "\nmain negotiator:\n"
        << log(clusters[MAIN].cm(), "NegotiatorLog");
    EXPECT_TRUE(waitLog(h, "NegotiatorLog", "Job " + id + " is to be put in jobpath", 60)) << clusters[k].name;
  }
  EXPECT_EQ(log(clusters[MAIN].cm(), "SchedLog").find("SA: delete the distributing SA job"), std::string::npos)
      << "the main cluster keeps its job";

  // Divided between the local clusters: main's negotiator orders the start (110); each
  // local cluster delivers its machines (109) to main's job queue daemon, which takes them
  // and starts the step once all are in.
  const int main = clusters[MAIN].cm();
  EXPECT_TRUE(waitLog(main, "NegotiatorLog", "SA: Solution found for step " + id, 120)) << log(main, "NegotiatorLog");
  EXPECT_TRUE(waitLog(main, "NegotiatorLog", "Sent ScaleAcrossDispatch (110) to schedd on " + addr(main) + " for step " + id, 30));
  for (int k : {WEST, NORTH}) {
    const int h = clusters[k].cm();
    EXPECT_TRUE(waitLog(h, "NegotiatorLog", "Sent LocalResourcesTx (109) to schedd on " + addr(main) + " for step " + id, 30))
        << clusters[k].name << "\n" << log(h, "NegotiatorLog");
    EXPECT_TRUE(waitLog(h, "NegotiatorLog", "Received ack=1 from LocalResourcesTx for " + id, 30)) << clusters[k].name;
    EXPECT_TRUE(waitLog(main, "SchedLog", "Dispatching step " + id + ".0 on cluster " + clusters[k].name, 30));
  }
  ASSERT_TRUE(waitLog(main, "SchedLog", "All clusters are ready to start step " + id, 30)) << log(main, "SchedLog");

  // It runs once across them: each local cluster's execute machine takes the step from
  // main's job queue daemon, and the script runs once, on the master task's machine.
  const std::string step = id + ".0";
  for (int k : {WEST, NORTH}) {
    const int exec = clusters[size_t(k)].hosts[1];
    EXPECT_TRUE(waitLog(exec, "StartLog", "step " + step + " (dispatched at ", 60))
        << clusters[k].name << "\n" << log(exec, "StartLog") << "\nmain schedd:\n" << log(main, "SchedLog");
  }
  const std::string ran = shared + "/across.ran";
  ASSERT_TRUE(zqtest::within(90, [&] { return zqtest::readFile(ran).size() > 0; }))
      << "main schedd:\n" << log(main, "SchedLog");
  const std::string master = zqtest::readFile(ran);
  const std::string masterHost = master.substr(0, master.find('\n'));
  EXPECT_TRUE(masterHost == addr(clusters[WEST].hosts[1]) || masterHost == addr(clusters[NORTH].hosts[1])) << master;

  // Main's job tools list the clusters it runs on.
  const zqtest::Ran q = zqtest::runInNamespace(nets->names[main], addr(main), configFile(main), shared,
                                               {"runuser", "-u", user, "--", build + "/commands/zqq", "-l", step},
                                               dir + "/across.zqq", 60);
  EXPECT_EQ(q.status, 0) << q.out;
  const size_t list = q.out.find("Cluster List");
  ASSERT_NE(list, std::string::npos) << q.out;
  const std::string names = q.out.substr(list, q.out.find('\n', list) - list);
  EXPECT_NE(names.find("west"), std::string::npos) << names;
  EXPECT_NE(names.find("north"), std::string::npos) << names;

  // It ends with the script's exit status, once, at main and on both machines.
  EXPECT_TRUE(waitLog(main, "NegotiatorLog", "Step " + step + " enqueued COMPLETED; completion code 768", 90))
      << log(main, "NegotiatorLog");
  for (int k : {WEST, NORTH}) {
    const int exec = clusters[size_t(k)].hosts[1];
    EXPECT_TRUE(waitLog(exec, "StartLog", "step " + step + " is Completed here", 30)) << log(exec, "StartLog");
    // Its negotiator hears of the end from main's job queue daemon and frees the machine.
    const int h = clusters[size_t(k)].cm();
    EXPECT_TRUE(waitLog(h, "NegotiatorLog", "Got JobCompleted command for " + step, 30)) << log(h, "NegotiatorLog");
  }
  EXPECT_EQ(zqtest::readFile(ran), master) << "the script ran once";
}

// A job that reaches main's negotiator before it has marked the local clusters up waits for
// them: it is distributed to both once they are up, and never started at main alone.
TEST_F(ScaleAcrossRoad, AJobSubmittedBeforeTheLocalClustersAreUpWaitsForThem) {
  // Main alone first: its negotiator takes the job while neither local cluster is up.
  ASSERT_NO_FATAL_FAILURE(startAll(false, {MAIN}));
  const int main = clusters[MAIN].cm();
  const zqtest::Ran r = submit("early", "hostname >> early.ran\n");
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string id = jobId(r.out);
  ASSERT_FALSE(id.empty()) << r.out;
  ASSERT_TRUE(waitLog(main, "NegotiatorLog", "Cluster west: cluster is down", 60)) << log(main, "NegotiatorLog");
  ASSERT_EQ(log(main, "NegotiatorLog").find("is marked UP"), std::string::npos);
  // Some cycles go by with the local clusters down; then they come.
  ASSERT_TRUE(waitLog(main, "NegotiatorLog", "No active clusters available for scale-across step " + id, 60))
      << log(main, "NegotiatorLog");
  ASSERT_NO_FATAL_FAILURE(startAll(true, {WEST, NORTH}));
  for (int k : {WEST, NORTH})
    EXPECT_TRUE(waitLog(clusters[k].cm(), "SchedLog", "SA: delete the distributing SA job " + id, 120))
        << clusters[k].name << "\nmain negotiator:\n" << log(main, "NegotiatorLog");
  EXPECT_TRUE(waitLog(main, "NegotiatorLog", "SA: Solution found for step " + id, 60)) << log(main, "NegotiatorLog");
  EXPECT_TRUE(waitLog(main, "SchedLog", "All clusters are ready to start step " + id, 60)) << log(main, "SchedLog");
  // Never started at main alone.
  const std::string schedd = log(main, "SchedLog");
  EXPECT_EQ(schedd.find("Removing cluster"), std::string::npos) << schedd;
  EXPECT_EQ(schedd.find("has no machines; the order is refused"), std::string::npos) << schedd;
  EXPECT_EQ(log(main, "NegotiatorLog").find("Sent JobStart"), std::string::npos);
}

// A local negotiator killed with -9 after the other local cluster sent its machines: the
// resource wait vacates the step once and nothing starts.
TEST_F(ScaleAcrossRoad, ALocalNegotiatorGoneWhileTheStepWaitsVacatesItOnce) {
  const int main = clusters[MAIN].cm(), north = clusters[NORTH].cm();
  // Main's negotiator, once north is marked down, waits in its cycle for the exchange with
  // the clusters that remain (queries wait with it): short here.
  extra[main] = "CLUSTER_TIMEOUT = 15\nSCALE_ACROSS_RESPONSE_TIMEOUT = 10\n";
  // North's central manager goes for good: its master starts no negotiator again, and ends.
  extra[north] = "RESTARTS_PER_HOUR = 0\n";
  std::string step;
  ASSERT_NO_FATAL_FAILURE(waitingForNorth("gone", step));
  if (IsSkipped()) return;

  // Killed -9 by gdb, which holds it: the master hears of the end at once.
  held->killDaemon();
  ASSERT_TRUE(zqtest::within(90, [&] { return waitpid(masters[size_t(north)], nullptr, WNOHANG) == masters[size_t(north)]; }))
      << log(north, "MasterLog");
  masters[size_t(north)] = -1;

  // The wait runs out; the step is vacated once, Idle again at main, and never started.
  ASSERT_TRUE(waitLog(main, "SchedLog", "Step " + step + " timed out waiting for resources.", 60))
      << log(main, "SchedLog");
  std::string listed;
  EXPECT_TRUE(zqtest::within(90, [&] { return (listed = listStep(step, "gone")).find("Status: Idle") != std::string::npos; }))
      << listed;
  const std::string schedd = log(main, "SchedLog");
  EXPECT_EQ(zqtest::count(schedd, "timed out waiting for resources"), 1u) << schedd;
  EXPECT_EQ(schedd.find("All clusters are ready to start step"), std::string::npos) << schedd;
  for (int k : {WEST, NORTH})
    EXPECT_EQ(log(clusters[size_t(k)].hosts[1], "StartLog").find(step), std::string::npos) << clusters[k].name;
  EXPECT_EQ(zqtest::readFile(shared + "/gone.ran"), "") << "the script never ran";
}

// Main's job queue daemon killed while the step waits: after its restart the step's clusters
// and west's machines come back from the store, and north's machines start it once, never
// twice.
TEST_F(ScaleAcrossRoad, AfterARestartOfMainsJobQueueDaemonTheWaitingStepStartsOnce) {
  const int main = clusters[MAIN].cm(), north = clusters[NORTH].cm();
  // Long enough for the restart: the wait runs out only when something stalls.
  extra[main] = "CLUSTER_TIMEOUT = 120\n";
  std::string step;
  ASSERT_NO_FATAL_FAILURE(waitingForNorth("restart", step));
  if (IsSkipped()) return;
  const std::string waits = "Starting the resource wait of step " + step;
  const size_t before = zqtest::count(log(main, "SchedLog"), waits);
  const pid_t schedd = childRunning(masters[size_t(main)], "Zorq_schedd");
  ASSERT_GT(schedd, 0);
  ASSERT_EQ(kill(schedd, SIGKILL), 0);
  // Its master starts it again, and the step's wait comes back from the store.
  ASSERT_TRUE(zqtest::within(120, [&] {
    const pid_t now = childRunning(masters[size_t(main)], "Zorq_schedd");
    return now > 0 && now != schedd;
  })) << log(main, "MasterLog");
  ASSERT_TRUE(zqtest::within(120, [&] { return zqtest::count(log(main, "SchedLog"), waits) > before; }))
      << log(main, "SchedLog");

  // North's machines go out now.
  held->release();
  EXPECT_TRUE(waitLog(north, "NegotiatorLog", "Sent LocalResourcesTx (109) to schedd on " + addr(main) + " for step " + step, 60))
      << log(north, "NegotiatorLog");
  const std::string ready = "All clusters are ready to start step " + step,
                    out = "Step " + step + " timed out waiting for resources.";
  ASSERT_TRUE(zqtest::within(180, [&] {
    const std::string l = log(main, "SchedLog");
    return l.find(ready) != std::string::npos || l.find(out) != std::string::npos;
  })) << log(main, "SchedLog");
  const std::string ran = shared + "/restart.ran";
  std::string l = log(main, "SchedLog");
  // Both clusters stayed on the step (their job maps are in the store with it), so north's
  // machines complete the wait, long before it could run out: the step starts once, runs
  // and ends.
  EXPECT_EQ(l.find("sent no job map; it leaves the step"), std::string::npos) << l;
  EXPECT_EQ(l.find(out), std::string::npos) << l;
  EXPECT_TRUE(zqtest::within(90, [&] { return zqtest::readFile(ran).size() > 0; })) << log(main, "SchedLog");
  EXPECT_TRUE(waitLog(main, "NegotiatorLog", "Step " + step + " enqueued COMPLETED", 90)) << log(main, "NegotiatorLog");
  EXPECT_EQ(zqtest::count(zqtest::readFile(ran), "\n"), 1u) << "the script ran once";
  // Never twice: one start by the end of the step.
  l = log(main, "SchedLog");
  EXPECT_EQ(zqtest::count(l, ready), 1u) << l;
}

}  // namespace
