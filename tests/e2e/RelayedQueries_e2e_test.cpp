// Two clusters in network namespaces, each on keys of its own, the tools at alpha: a query for
// beta (-X beta) goes through alpha's job queue daemon to beta's inbound one, which asks its
// own central manager or job queue daemon and sends the records back; the tool lists beta's
// records. With beta's negotiator killed while queries wait, every query still ends with one
// answer (after its retries, 2539-858), none twice. A job queue daemon of beta's that answers
// a count below zero reaches the tool at alpha with its message, once.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/model/SharedRecords.h"
#include "lib/object/Element.h"
#include "tests/e2e/NamespacedClusters.h"
#include "zqapi/net/Munge.h"

namespace {

using namespace e2e;

enum { A = 0, B = 1 };

using zqtest::count;

class RelayedQueryHosts : public NamespacedClusters {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(setUpClusters({"alpha", "beta"}, "zqrq", "10.233")); }
  void TearDown() override {
    if (held > 0) kill(held, SIGCONT);
    fake.reset();
    tearDownClusters({"MasterLog", "NegotiatorLog", "SchedLog"}, {"efused", "annot", "rror", "VERIDO", "2539"});
  }
  void startBoth() {
    for (size_t k = 0; k < clusters.size(); ++k) ASSERT_NO_FATAL_FAILURE(startCluster(k));
    for (const Cluster& c : clusters) ASSERT_TRUE(waitLog(c.cm(), "SchedLog", "listening on", 60)) << c.name;
  }
  // tool with args at host i (as root, or as the test user with asUser), its exit status and
  // output; out names the output file.
  zqtest::Ran tool(int i, const std::string& program, std::vector<std::string> args, const std::string& out,
                   bool asUser = false, int seconds = 240) {
    std::vector<std::string> argv;
    if (asUser) argv = {"runuser", "-u", user, "--"};
    argv.push_back(build + "/commands/" + program);
    for (std::string& a : args) argv.push_back(a);
    return zqtest::runInNamespace(nets->names[i], addr(i), configFile(i), dir, argv, dir + "/" + out, seconds);
  }
  // A job of the test user submitted at beta, where nothing runs it: its id once beta's
  // negotiator holds it.
  std::string idleJobAtB() {
    const int b = clusters[B].cm();
    const std::string cmd = home + "/idle.cmd";
    std::ofstream(cmd) << "#!/bin/sh\n# @ job_name = idle\n# @ initialdir = " << home << "\n# @ queue\ntrue\n";
    chmod(cmd.c_str(), 0755);
    const zqtest::Ran sub = tool(b, "zqsubmit", {cmd}, "idle.submit", true);
    EXPECT_EQ(sub.status, 0) << sub.out;
    const std::string job = addr(b) + ".1";
    // A job that came before the negotiator knew the daemon up is dropped there and sent again.
    const bool kept = zqtest::within(60, [&] { return timesHeld(b, job) > 0; });
    return kept ? job : "";
  }
  pid_t held = -1;  // a master stopped by the test
  std::unique_ptr<zqtest::FakePeer> fake;  // a daemon of the test's own in a host's namespace
};

// Each query kind given at alpha lists beta's records, as the same tool run at beta itself
// lists them: the job queue (from beta's central manager), the machines, the classes, and the
// clusters with beta's daemon's version.
TEST_F(RelayedQueryHosts, EachRelayedQueryListsTheOtherClustersRecords) {
  const int a = clusters[A].cm(), b = clusters[B].cm();
  ASSERT_NO_FATAL_FAILURE(startBoth());
  const std::string job = idleJobAtB();
  ASSERT_FALSE(job.empty()) << log(b, "NegotiatorLog");

  const std::string banner = "===== Cluster beta =====\n\n";
  const zqtest::Ran q = tool(a, "zqq", {"-X", "beta"}, "zqq.out", true);
  const zqtest::Ran ql = tool(b, "zqq", {}, "zqq-local.out", true);
  EXPECT_EQ(q.status, 0) << q.out << log(a, "SchedLog") << log(b, "SchedLog");
  EXPECT_EQ(ql.status, 0) << ql.out;
  EXPECT_EQ(q.out, banner + ql.out);
  EXPECT_NE(q.out.find(job + ".0 "), std::string::npos) << q.out;
  EXPECT_NE(q.out.find("\n1 job step(s) in queue, 1 waiting, 0 pending, 0 running, 0 held, 0 preempted\n"),
            std::string::npos)
      << q.out;

  const std::string wide = "=================== Cluster beta ====================================\n\n";
  const zqtest::Ran cl = tool(a, "zqclass", {"-X", "beta"}, "zqclass.out", true);
  const zqtest::Ran cll = tool(b, "zqclass", {}, "zqclass-local.out", true);
  EXPECT_EQ(cl.status, 0) << cl.out;
  EXPECT_EQ(cl.out, wide + cll.out);

  const zqtest::Ran st = tool(a, "zqstatus", {"-X", "beta"}, "zqstatus.out", true);
  EXPECT_EQ(st.status, 0) << st.out;
  EXPECT_EQ(st.out.rfind(wide, 0), 0u) << st.out;
  EXPECT_NE(st.out.find("\n" + addr(b) + " "), std::string::npos) << st.out;
  EXPECT_EQ(st.out.find(addr(a) + " "), std::string::npos) << "alpha's machine is not beta's: " << st.out;

  const zqtest::Ran mc = tool(a, "zqstatus", {"-X", "beta", "-C"}, "zqstatus-C.out", true);
  EXPECT_EQ(mc.status, 0) << mc.out;
  EXPECT_EQ(mc.out.rfind(wide + "zqstatus: Sending request to Schedd \"" + addr(b) +
                             "\" in cluster \"beta\"\n\nbeta: type = cluster\n\tLocal = True\n",
                         0),
            0u)
      << mc.out;
  EXPECT_NE(mc.out.find("alpha: type = cluster\n\tLocal = False\n"), std::string::npos) << mc.out;
  EXPECT_NE(mc.out.find("\nbeta schedd gateway Version:\n" + addr(b) + ":   "), std::string::npos) << mc.out;
  // No sender was refused at beta: alpha's tools spoke to nobody there (the other refusals:
  // connections before a daemon listened, the job sent before the negotiator knew the daemon).
  const std::string bl = log(b, "SchedLog");
  EXPECT_EQ(count(bl, "refused"), count(bl, "Connection refused") + count(bl, "was refused by central manager"))
      << bl;
}

// Beta's negotiator is killed (-9) with no master to start it again while queries wait: each
// ends with one answer, the give-up after its retries, and the tool says the query failed.
TEST_F(RelayedQueryHosts, QueriesWaitingForAKilledNegotiatorEndOnceEach) {
  const int a = clusters[A].cm(), b = clusters[B].cm();
  ASSERT_NO_FATAL_FAILURE(startBoth());
  // Beta's master is held (it would start the negotiator again), then the negotiator killed.
  const pid_t negotiator = childRunning(masters[b], "Zorq_negotiator");
  ASSERT_GT(negotiator, 0);
  ASSERT_EQ(kill(masters[b], SIGSTOP), 0);
  held = masters[b];
  ASSERT_EQ(kill(negotiator, SIGKILL), 0);

  std::vector<pid_t> tools;
  const std::vector<std::vector<std::string>> asks = {{"zqstatus", "-X", "beta"}, {"zqq", "-X", "beta"},
                                                      {"zqclass", "-X", "beta"}};
  for (size_t k = 0; k < asks.size(); ++k) {
    std::vector<std::string> argv{"runuser", "-u", user, "--", build + "/commands/" + asks[k][0]};
    argv.insert(argv.end(), asks[k].begin() + 1, asks[k].end());
    pid_t p = -1;
    zqtest::runInNamespace(nets->names[a], addr(a), configFile(a), dir, argv, dir + "/killed" + std::to_string(k),
                           0, &p);
    ASSERT_GT(p, 0);
    tools.push_back(p);
  }
  for (size_t k = 0; k < tools.size(); ++k) {
    int status = -1;
    ASSERT_TRUE(zqtest::within(200, [&] { return waitpid(tools[k], &status, WNOHANG) == tools[k]; })) << asks[k][0];
    const std::string out = zqtest::readFile(dir + "/killed" + std::to_string(k));
    SCOPED_TRACE(asks[k][0] + ": " + out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0);
    EXPECT_EQ(count(out, "2539-858"), 1u);
  }
  const std::string bl = log(b, "SchedLog");
  EXPECT_EQ(count(bl, "2539-858"), asks.size()) << bl;
}

// Beta has a second machine, where a job queue daemon of the test's own stands at beta's port.
class RelayedQueryEdges : public RelayedQueryHosts {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(setUpClusters({"alpha", "beta"}, "zqre", "10.241", 2)); }
  // The central managers' masters only: the second machines run nothing of the build.
  void startCentralManagers() {
    for (const Cluster& c : clusters) ASSERT_NO_FATAL_FAILURE(startMaster(c.cm()));
    for (const Cluster& c : clusters) ASSERT_TRUE(waitLog(c.cm(), "SchedLog", "listening on", 60)) << c.name;
  }
};

// Asked of beta's second machine, a job queue daemon there answers the multicluster query with
// a count below zero: the tool at alpha hears -5 with 2539-856 and exits 1, and the daemon is
// not asked again.
TEST_F(RelayedQueryEdges, ACountBelowZeroReachesTheToolOnceAndIsNotAskedAgain) {
  const int a = clusters[A].cm(), b2 = clusters[B].hosts[1];
  register_shared_records();
  // Beta's daemons prove themselves with beta's munged, and so does the daemon here.
  set_munge_socket_path(clusters[B].munged->socket().c_str());
  std::atomic<int> asked{0};
  auto answer = [&](ZqStream& s, const TransHeader& h, const MungeCredential&) {
    if ((h.route_flag & 0xFFFFFF) != 141) return;
    ++asked;
    if (!zqtest::dropRequest(s)) return;
    int below = -1;
    if (s.route(below)) s.endofrecord(1);
  };
  ASSERT_TRUE(zqtest::inNamespace(nets->names[b2], [&] {
    fake = std::make_unique<zqtest::FakePeer>(answer, 9605, addr(b2).c_str(), true);
  }));
  ASSERT_TRUE(fake && fake->ready());
  ASSERT_NO_FATAL_FAILURE(startCentralManagers());
  const zqtest::Ran mc = tool(a, "zqstatus", {"-X", "beta", "-C", addr(b2)}, "zqstatus-C.out", true);
  EXPECT_EQ(mc.status, 1) << mc.out;
  EXPECT_EQ(count(mc.out, "2539-856 A bad ack (<0) was received while reading the MCluster objects from the Schedd.\n"),
            1u)
      << mc.out << log(clusters[B].cm(), "SchedLog");
  EXPECT_NE(mc.out.find("2512-302 Unable to retrieve multicluster information from Schedd \"" + addr(b2) +
                        "\" in cluster \"beta\"."),
            std::string::npos)
      << mc.out;
  EXPECT_EQ(mc.out.find("type = cluster"), std::string::npos) << mc.out;
  EXPECT_EQ(asked.load(), 1);
  EXPECT_EQ(fake->refused(), 0);
}

}  // namespace
