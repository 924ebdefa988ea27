// Two clusters in network namespaces, each on keys of its own: a tool's command for the other
// cluster goes through the job queue daemon of its machine, which relays it to the other
// cluster's inbound job queue daemon (proven with the cluster's key); the answer comes back
// the same way to the waiting tool. A daemon that is not an inbound one of its cluster refuses
// the relay, and the tool hears 2512-258. zqmovejob moves an idle job to the other cluster,
// where it is queued, and the job leaves its home with the user's mail.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/model/ParmRecord.h"
#include "lib/model/ReturnData.h"
#include "lib/object/Element.h"
#include "lib/stream/ZqStream.h"
#include "tests/e2e/NamespacedClusters.h"

namespace {

using namespace e2e;

enum { A = 0, B = 1 };

class CommandRelayHosts : public NamespacedClusters {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(setUpClusters({"alpha", "beta"}, "zqrl", "10.231")); }
  void TearDown() override {
    // With the masters' starts and ends: a daemon that never logs after a restart shows
    // whether its master started it, refused a port still in use, or left an old daemon.
    tearDownClusters({"MasterLog", "NegotiatorLog", "SchedLog"},
                     {"efused", "annot", "rror", "VERIDO", "RemoteCmd", "started, pid", "in use", "not started",
                      "did not end", "shutting down"});
    if (!mapped.empty()) zqtest::userDb("userdel", mapped);
  }
  // zqcancel -X cluster on host i by the test user: its exit status and output.
  zqtest::Ran cancelAt(int i, const std::string& cluster) {
    return zqtest::runInNamespace(nets->names[i], addr(i), configFile(i), dir,
                                  {"runuser", "-u", user, "--", build + "/commands/zqcancel", "-X", cluster, addr(i) + ".1"},
                                  machineDir(i) + "/zqcancel.out", 120);
  }
  // Both clusters for moves: beta maps alpha's user to a user of its own (its mapper waits
  // delay seconds), the user proxy is found in BIN.
  void startForMoves(const std::string& delay) {
    mapped = "zqrv" + std::to_string(getpid() % 100000);
    ASSERT_NO_FATAL_FAILURE(makeTestUser(mapped));
    shared = dir + "/shared";
    ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    const std::string mapper = dir + "/mapper";
    std::ofstream(mapper) << "#!/bin/sh\nsleep " << delay << "\necho " << mapped << "\n";
    ASSERT_EQ(chmod(mapper.c_str(), 0755), 0);
    ASSERT_NO_FATAL_FAILURE(startBoth("BIN = " + build + "/helpers\nCLUSTER_USER_MAPPER = " + mapper + "\n"));
  }
  // A job of the test user submitted at alpha, where nothing runs it: its id once alpha's
  // negotiator has it, empty when not.
  std::string idleJob() {
    const int a = clusters[A].cm();
    const std::string cmd = shared + "/moved.cmd";
    std::ofstream(cmd) << "#!/bin/sh\n# @ job_name = moved\n# @ initialdir = " << shared
                       << "\n# @ output = moved.out\n# @ error = moved.err\n# @ queue\nid -un\n";
    chmod(cmd.c_str(), 0755);
    const zqtest::Ran sub = zqtest::runInNamespace(nets->names[a], addr(a), configFile(a), shared,
                                                   {"runuser", "-u", user, "--", build + "/commands/zqsubmit", cmd},
                                                   dir + "/moved.submit", 120);
    EXPECT_EQ(sub.status, 0) << sub.out;
    const std::string job = addr(a) + ".1";
    // The negotiator keeps the job once it took it after its last drop (it drops jobs of a
    // job queue daemon it does not know to be up yet, and is sent them again).
    const bool kept = zqtest::within(60, [&] { return timesHeld(a, job) > 0; });
    return kept ? job : "";
  }
  // How often what is in text.
  static size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  std::string mapped, shared;
  // Starts both clusters (extra for each host) and waits until each job queue daemon listens.
  void startBoth(const std::string& extra = "") {
    for (size_t k = 0; k < clusters.size(); ++k) ASSERT_NO_FATAL_FAILURE(startCluster(k, extra));
    for (const Cluster& c : clusters) ASSERT_TRUE(waitLog(c.cm(), "SchedLog", "listening on", 60)) << c.name;
  }
};

// The round trip through both job queue daemons, each proven to the other by its cluster's
// key: beta's inbound daemon takes the request from alpha's and answers it; alpha's daemon
// hands the answer to the tool. No tool spoke to beta.
TEST_F(CommandRelayHosts, ACommandForAnotherClusterTravelsThroughBothJobQueueDaemons) {
  const int a = clusters[A].cm(), b = clusters[B].cm();
  ASSERT_NO_FATAL_FAILURE(startBoth());
  const zqtest::Ran r = cancelAt(a, "beta");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("The remote command has been sent to the central manager in cluster beta."), std::string::npos)
      << r.out << log(a, "SchedLog");
  EXPECT_NE(log(a, "SchedLog").find("asks cluster beta"), std::string::npos);
  // No sender refused; a daemon started before its central manager may log a connection
  // refused by the kernel, which is no refusal of the relay.
  for (int h : {a, b}) {
    const std::string l = log(h, "SchedLog");
    EXPECT_EQ(count(l, "refused"), count(l, "Connection refused")) << l;
  }
  EXPECT_TRUE(waitLog(b, "NegotiatorLog", "Remove relayed by " + addr(b) + " from cluster alpha acts for user " + user, 30))
      << log(b, "NegotiatorLog");
}

// beta's own stanza no longer names its daemon an inbound one: it refuses alpha's relay (2),
// which ends at once with 2512-258 and no second try.
TEST_F(CommandRelayHosts, ADaemonThatIsNoInboundOneRefusesTheRelay) {
  const int a = clusters[A].cm(), b = clusters[B].cm();
  std::string text = zqtest::readFile(clusters[B].admin);
  const std::string from = "beta: type = cluster\n\tlocal = true\n\tcentral_managers = " + addr(b) +
                           "\n\tinbound_schedds = " + addr(b);
  const size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, from.size(), "beta: type = cluster\n\tlocal = true\n\tcentral_managers = " + addr(b) +
                                    "\n\tinbound_schedds = " + addr(a));
  cluster.writeFile("Zorq_admin_beta", text);
  ASSERT_NO_FATAL_FAILURE(startBoth());
  const zqtest::Ran r = cancelAt(a, "beta");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("RemoteCmd: 2512-258 Remote Schedd Zorq_schedd is not configured as an inbound_hosts for "
                       "this cluster."),
            std::string::npos)
      << r.out << log(a, "SchedLog");
  EXPECT_NE(log(b, "SchedLog").find("is not configured to receive remote command from cluster alpha"),
            std::string::npos)
      << log(b, "SchedLog");
  EXPECT_EQ(log(a, "SchedLog").find("failed."), std::string::npos) << "no attempt failed";
}

// A job of alpha's user, idle at alpha (no execute machine), moved to beta by the
// administrator: the tool hears each step of the way, beta queues the job as the user beta
// maps alpha's to, and alpha cancels its copy and mails its user. The job is in one cluster.
TEST_F(CommandRelayHosts, AMovedJobEndsOnlyAtTheOtherCluster) {
  const int a = clusters[A].cm(), b = clusters[B].cm();
  ASSERT_NO_FATAL_FAILURE(startForMoves("0"));
  const std::string job = idleJob();
  ASSERT_FALSE(job.empty());
  const zqtest::Ran mv = zqtest::runInNamespace(nets->names[a], addr(a), configFile(a), dir,
                                                {build + "/commands/zqmovejob", "-C", "beta", "-j", job},
                                                dir + "/moved.move", 300);
  EXPECT_EQ(mv.status, 0) << mv.out << log(a, "SchedLog");
  const size_t local = mv.out.find("assigned to local outbound Schedd " + addr(a));
  const size_t remote = mv.out.find("assigned to remote inbound Schedd " + addr(b));
  EXPECT_NE(local, std::string::npos) << mv.out;
  EXPECT_NE(remote, std::string::npos) << mv.out;
  EXPECT_LT(local, remote) << mv.out;

  // Queued at beta as the mapped user; cancelled at alpha, whose user is told.
  EXPECT_TRUE(waitLog(b, "NegotiatorLog", "Job " + job + " is to be put in jobpath", 30)) << log(b, "SchedLog");
  EXPECT_TRUE(waitLog(a, "SchedLog", "Job " + job + " moved to beta. The job will be cancelled on this cluster.", 30))
      << log(a, "SchedLog");
  EXPECT_TRUE(waitLog(a, "SchedLog", "Job " + job + ", jobRef count decremented to 0. Job deleted.", 30));
  ASSERT_TRUE(zqtest::within(30, [&] { return zqtest::readFile(machineDir(a) + "/log/mail").find("moved to cluster beta") != std::string::npos; }));
  const std::string mail = zqtest::readFile(machineDir(a) + "/log/mail");
  EXPECT_NE(mail.find("To: " + user), std::string::npos) << mail;
  EXPECT_NE(mail.find("Your job has been moved to cluster beta."), std::string::npos) << mail;
  EXPECT_NE(mail.find("The job will be cancelled on cluster alpha."), std::string::npos) << mail;
}

// Alpha's job queue daemon stops while beta takes the job in and comes back with the job as
// it held it then (marked as being moved, beta's last answer never heard): it hands the job
// over again, beta answers that it holds it already, and alpha cancels its copy. The job is
// queued at beta once and left at alpha not at all.
TEST_F(CommandRelayHosts, AMoveBrokenOffMidwayEndsInOneCluster) {
  const int a = clusters[A].cm(), b = clusters[B].cm();
  // Beta's first answer waits for the mapper: alpha holds the job, marked, meanwhile.
  ASSERT_NO_FATAL_FAILURE(startForMoves("4"));
  const std::string job = idleJob();
  ASSERT_FALSE(job.empty());
  pid_t tool = -1;
  zqtest::runInNamespace(nets->names[a], addr(a), configFile(a), dir,
                         {build + "/commands/zqmovejob", "-C", "beta", "-j", job}, dir + "/broken.move", 0, &tool);
  ASSERT_TRUE(waitLog(a, "SchedLog", "Sending job " + job + " to remote Schedd", 60)) << log(a, "SchedLog");
  const std::string spool = machineDir(a) + "/spool";
  ASSERT_TRUE(zqtest::runQuiet("cp -a " + spool + " " + dir + "/alpha-spool"));
  int status = -1;
  ASSERT_TRUE(zqtest::within(60, [&] { return waitpid(tool, &status, WNOHANG) == tool; }));
  ASSERT_TRUE(waitLog(a, "SchedLog", "Job " + job + " moved to beta.", 30)) << log(a, "SchedLog");

  stopMasters(&masters[a], 1);
  ASSERT_TRUE(zqtest::runQuiet("rm -rf " + spool + " && cp -a " + dir + "/alpha-spool " + spool));
  zqtest::runQuiet("rm -f " + machineDir(a) + "/log/SchedLog");
  ASSERT_NO_FATAL_FAILURE(startMaster(a));
  EXPECT_TRUE(waitLog(a, "SchedLog", "is moved to cluster beta again", 60)) << log(a, "SchedLog");
  EXPECT_TRUE(waitLog(a, "SchedLog", "holds job " + job + " already.", 60)) << log(a, "SchedLog");
  EXPECT_TRUE(waitLog(a, "SchedLog", "Job " + job + " moved to beta. The job will be cancelled on this cluster.", 30))
      << log(a, "SchedLog");
  EXPECT_TRUE(waitLog(a, "SchedLog", "Job " + job + ", jobRef count decremented to 0. Job deleted.", 30));
  // Held at beta once (a job that came before beta's negotiator knew its daemon up is dropped
  // there and sent again: no second copy).
  EXPECT_TRUE(zqtest::within(30, [&] { return timesHeld(b, job) > 0; })) << log(b, "NegotiatorLog");
  EXPECT_EQ(timesHeld(b, job), 1u) << log(b, "NegotiatorLog");
}

// Beta's job queue daemon is killed (-9) while it takes the job in; its master starts it
// again and alpha's remote submission tries again: the job ends queued at beta once and
// cancelled at alpha.
TEST_F(CommandRelayHosts, AMoveWhoseDestinationDaemonIsKilledMidwayEndsInOneCluster) {
  const int a = clusters[A].cm(), b = clusters[B].cm();
  ASSERT_NO_FATAL_FAILURE(startForMoves("4"));
  const std::string job = idleJob();
  ASSERT_FALSE(job.empty());
  pid_t tool = -1;
  zqtest::runInNamespace(nets->names[a], addr(a), configFile(a), dir,
                         {build + "/commands/zqmovejob", "-C", "beta", "-j", job}, dir + "/killed.move", 0, &tool);
  ASSERT_TRUE(waitLog(b, "SchedLog", "Invoking user mapper installation exit", 60))
      << log(b, "SchedLog") << zqtest::readFile(dir + "/killed.move");
  const pid_t schedd = childRunning(masters[b], "Zorq_schedd");
  ASSERT_GT(schedd, 0);
  ASSERT_EQ(kill(schedd, SIGKILL), 0);
  int status = -1;
  ASSERT_TRUE(zqtest::within(240, [&] { return waitpid(tool, &status, WNOHANG) == tool; }));
  EXPECT_TRUE(waitLog(a, "SchedLog", "Job " + job + " moved to beta. The job will be cancelled on this cluster.", 60))
      << log(a, "SchedLog") << zqtest::readFile(dir + "/killed.move");
  EXPECT_TRUE(waitLog(a, "SchedLog", "Job " + job + ", jobRef count decremented to 0. Job deleted.", 30));
  EXPECT_TRUE(zqtest::within(30, [&] { return timesHeld(b, job) > 0; })) << log(b, "SchedLog");
  EXPECT_EQ(timesHeld(b, job), 1u) << log(b, "NegotiatorLog");
}

// Beta's job queue daemon, proven with beta's key, says a move of alpha's job to beta has
// ended, though no move was asked: alpha takes the record, refuses the end of a move it has not
// pending, and cancels nothing.
TEST_F(CommandRelayHosts, AnEndOfAMoveNeverAskedIsRefusedAndCancelsNothing) {
  const int a = clusters[A].cm(), b = clusters[B].cm();
  ASSERT_NO_FATAL_FAILURE(startForMoves("0"));
  const std::string job = idleJob();
  ASSERT_FALSE(job.empty());
  const std::string alpha = addr(a), beta = addr(b), auth = clusters[B].auth, out = dir + "/peer.out";
  const pid_t p = zqtest::spawnInNamespace(nets->names[b], beta, dir + "/peer.log", [&] {
    register_parameter_records();
    std::unique_ptr<ZqStream> opened = openAsCluster(136, alpha, "alpha", beta, "beta", auth);
    if (!opened) return 3;
    ZqStream& s = *opened;
    auto* r = new ReturnData;
    r->get_ref("peer");
    r->jobId = job.c_str();
    r->cmd = 143;
    r->flags = 1;
    r->rc = 0;
    r->desthostname = alpha.c_str();
    r->socketport = 1;
    s.encode();
    Element* e = r;
    if (!Element::route_element(s, e) || !s.endofrecord(1)) return 4;
    s.decode();
    int answer = 0;
    if (!s.route(answer)) return 5;
    std::ofstream(out) << answer << "\n";
    return 0;
  });
  ASSERT_NO_FATAL_FAILURE(awaitPeer(p, dir + "/peer.log"));
  EXPECT_EQ(zqtest::readFile(out), "1\n");
  EXPECT_TRUE(waitLog(a, "SchedLog", "The end of a move of job " + job + " from cluster beta is refused: the job is not being moved.", 30))
      << log(a, "SchedLog");
  EXPECT_FALSE(waitLog(a, "SchedLog", "The job will be cancelled on this cluster", 10)) << log(a, "SchedLog");
  const zqtest::Ran q = zqtest::runInNamespace(nets->names[a], alpha, configFile(a), dir, {build + "/commands/zqq"},
                                               dir + "/zqq.out", 60);
  EXPECT_NE(q.out.find(job), std::string::npos) << q.out;
}

}  // namespace
