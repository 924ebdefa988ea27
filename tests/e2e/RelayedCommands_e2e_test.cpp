// Commands given at one cluster for the other (-X), carried out there: two clusters in network
// namespaces, each on keys of its own, the tools run at alpha by its user. beta's inbound job
// queue daemon maps the user (never to root), relays the command to beta's negotiator, which
// acts for that user, and the tool hears the outcome with its exit status. Refusals come back
// with their texts and nothing is relayed; a negotiator killed while relays wait still ends
// each request with one answer.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/NamespacedClusters.h"

namespace {

using namespace e2e;

enum { A = 0, B = 1 };

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class RelayedCommands : public NamespacedClusters {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(setUpClusters({"alpha", "beta"}, "zqrd", "10.239"));
    shared = dir + "/shared";
    ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  }
  void TearDown() override {
    if (stopped > 0) kill(stopped, SIGCONT);
    // Only while the pid is still one of the build's daemons (it may have ended by itself).
    for (pid_t p : orphans) {
      char exe[4096];
      const ssize_t n = readlink(("/proc/" + std::to_string(p) + "/exe").c_str(), exe, sizeof exe - 1);
      if (n > 0 && std::string(exe, n).rfind(build, 0) == 0) kill(p, SIGKILL);
    }
    tearDownClusters({"MasterLog", "NegotiatorLog", "SchedLog"}, {"efused", "annot", "rror", "VERIDO", "elayed"});
  }
  int a() const { return clusters[A].cm(); }
  int b() const { return clusters[B].cm(); }
  // Both clusters, beta's job queue daemon with the user mapper when one is given, each job
  // queue daemon listening.
  void startBoth(const std::string& mapper = "") {
    for (size_t k = 0; k < clusters.size(); ++k)
      ASSERT_NO_FATAL_FAILURE(startCluster(k, k == B && !mapper.empty() ? "CLUSTER_USER_MAPPER = " + mapper + "\n" : ""));
    for (const Cluster& c : clusters) ASSERT_TRUE(waitLog(c.cm(), "SchedLog", "listening on", 60)) << c.name;
  }
  // A job of the test user submitted at beta, where nothing runs it: its id once beta's
  // negotiator keeps it.
  std::string jobAtBeta() {
    const std::string cmd = shared + "/idle.cmd";
    std::ofstream(cmd) << "#!/bin/sh\n# @ job_name = idle\n# @ initialdir = " << shared
                       << "\n# @ output = idle.out\n# @ error = idle.err\n# @ checkpoint = yes\n# @ queue\ntrue\n";
    chmod(cmd.c_str(), 0755);
    const zqtest::Ran sub = zqtest::runInNamespace(nets->names[b()], addr(b()), configFile(b()), shared,
                                                   {"runuser", "-u", user, "--", build + "/commands/zqsubmit", cmd},
                                                   dir + "/idle.submit", 120);
    EXPECT_EQ(sub.status, 0) << sub.out;
    const std::string job = addr(b()) + "." + std::to_string(++submitted);
    const bool kept = zqtest::within(60, [&] { return timesHeld(b(), job) > 0; });
    return kept ? job : "";
  }
  // A tool of the build (or the program of that path) run at alpha, as the test user unless
  // asRoot: exit status, output.
  zqtest::Ran atAlpha(const std::vector<std::string>& args, bool asRoot = false) {
    std::vector<std::string> argv;
    if (!asRoot) argv = {"runuser", "-u", user, "--"};
    argv.push_back(args[0][0] == '/' ? args[0] : build + "/commands/" + args[0]);
    argv.insert(argv.end(), args.begin() + 1, args.end());
    return zqtest::runInNamespace(nets->names[a()], addr(a()), configFile(a()), shared, argv,
                                  dir + "/tool." + std::to_string(++ran), 180);
  }
  // The same started in the background, its output in out.
  pid_t atAlphaLater(const std::vector<std::string>& args, const std::string& out) {
    std::vector<std::string> argv = {"runuser", "-u", user, "--", build + "/commands/" + args[0]};
    argv.insert(argv.end(), args.begin() + 1, args.end());
    pid_t started = -1;
    zqtest::runInNamespace(nets->names[a()], addr(a()), configFile(a()), shared, argv, out, 0, &started);
    return started;
  }
  // beta's job queue daemon's user mapper: the name a file map.<name> holds (with the exit
  // status in rc.<name>), else the name itself; each name asked is added to the file asked.
  std::string mapperAtBeta() {
    mapDir = dir + "/mapping";
    EXPECT_EQ(mkdir(mapDir.c_str(), 0755), 0);
    const std::string path = dir + "/mapper";
    std::ofstream(path) << "#!/bin/sh\necho \"$1\" >> " << mapDir << "/asked\n"
                        << "if [ -f " << mapDir << "/map.$1 ]; then cat " << mapDir << "/map.$1; exit $(cat " << mapDir
                        << "/rc.$1 2>/dev/null || echo 0); fi\necho \"$1\"\n";
    EXPECT_EQ(chmod(path.c_str(), 0755), 0);
    return path;
  }
  void map(const std::string& name, const std::string& to, int rc = 0) {
    std::ofstream(mapDir + "/map." + name) << to << "\n";
    std::ofstream(mapDir + "/rc." + name) << rc << "\n";
  }
  std::string asked() { return zqtest::readFile(mapDir + "/asked"); }

  std::string shared, mapDir;
  int submitted = 0, ran = 0;
  pid_t stopped = -1;  // a master stopped by the test
  std::vector<pid_t> orphans;  // daemons whose master the test killed
};

const std::string kSent = "The remote command has been sent to the central manager in cluster beta.";

// Each command given at alpha acts at beta for alpha's user (the same name there): the tool
// says it was sent and exits 0; a change beta's negotiator refuses comes back with its reason
// and exit 1. The negotiator heard each from beta's inbound daemon, for the user.
TEST_F(RelayedCommands, EachCommandGivenAtOneClusterActsAtTheOther) {
  ASSERT_NO_FATAL_FAILURE(startBoth());
  const std::string job = jobAtBeta();
  ASSERT_FALSE(job.empty()) << log(b(), "SchedLog");
  const std::string step = job + ".0";
  // alpha's root is no user a relayed command acts as at beta.
  const zqtest::Ran root = atAlpha({"zqcancel", "-X", "beta", job}, true);
  EXPECT_EQ(root.status, 1) << root.out;
  EXPECT_EQ(count(root.out, "2539-847 The mapped user name root is not a valid user in cluster beta."), 1u)
      << root.out;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string said;     // in the tool's output
    std::string atBeta;   // in beta's negotiator log afterwards
  } cases[] = {
      {{"zqprio", "-X", "beta", "-p", "80", job}, 0, kSent, "Changed priority of step " + step + " to 80"},
      {{"zqhold", "-X", "beta", job}, 0, kSent, "Hold relayed by " + addr(b()) + " from cluster alpha acts for user " + user},
      {{"zqhold", "-X", "beta", "-r", job}, 0, kSent, "Hold relayed by"},
      {{"zqmodify", "-X", "beta", "-a", "acct7", step}, 0, kSent, "Modify ACCOUNT_NO to be acct7"},
      // An administrator's change, refused: beta's administrators are its own.
      {{"zqmodify", "-X", "beta", "-s", "50", step}, 1,
       "zqmodify: Only a Zorqen administrator may change this attribute of the job step: " + step + ".",
       "User " + user + " cannot change"},
      {{"zqcancel", "-X", "beta", job}, 0, kSent, "Removed step " + step + ", by user " + user},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[3]);
    const zqtest::Ran r = atAlpha(c.args);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_EQ(count(r.out, c.said), 1u) << r.out << log(b(), "SchedLog");
    EXPECT_TRUE(waitLog(b(), "NegotiatorLog", c.atBeta, 30)) << log(b(), "NegotiatorLog");
  }
  const std::string l = log(b(), "NegotiatorLog");
  EXPECT_NE(l.find("Prio relayed by " + addr(b()) + " from cluster alpha acts for user " + user), std::string::npos);
  EXPECT_NE(l.find("ModifyJob relayed by"), std::string::npos);
  EXPECT_EQ(l.find("acts for user root"), std::string::npos);
  // A kind beta does not carry out still ends in an answer, and nothing is relayed.
  const size_t sent = count(log(b(), "SchedLog"), "Sending UserCmdOutboundTransaction");
  const zqtest::Ran favor = atAlpha({build + "/tests/e2e/zq_test_relay", "favor", "beta", job});
  EXPECT_EQ(favor.status, 1) << favor.out;
  EXPECT_EQ(count(favor.out, "RemoteCmd: 2539-851 An error occurred processing the remote command in this cluster."), 1u)
      << favor.out << log(b(), "SchedLog");
  EXPECT_NE(log(b(), "SchedLog").find("Error receiving the subtype = 272."), std::string::npos);
  EXPECT_EQ(count(log(b(), "SchedLog"), "Sending UserCmdOutboundTransaction"), sent);
}

// The user mapper at beta, scripted per name: the requester mapped to root or to a name beta
// does not know, a failing mapper, a user list whose second name fails (the third never
// asked), an empty list. Each refusal comes back to the tool with exit 1; the negotiator hears
// nothing of it.
TEST_F(RelayedCommands, TheUserMapperOfTheOtherClusterDecidesWhoActs) {
  const std::string mapper = mapperAtBeta();
  ASSERT_NO_FATAL_FAILURE(startBoth(mapper));
  const std::string job = jobAtBeta();
  ASSERT_FALSE(job.empty());
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::pair<std::string, int>>> maps;  // name -> (to, rc)
    std::vector<std::string> args;
    int status;
    std::string said;
    std::string asked;  // the names the mapper was asked, in order
    bool relayed;
  } cases[] = {
      {"the requester mapped to root", {{user, {"root", 0}}}, {"zqcancel", "-X", "beta", job}, 1,
       "2539-847 The mapped user name root is not a valid user in cluster beta. The user mapping failed.",
       user + "\n", false},
      {"the requester mapped to nobody known", {{user, {"zqnosuchuser", 0}}}, {"zqcancel", "-X", "beta", job}, 1,
       "2539-847 The mapped user name zqnosuchuser is not a valid user in cluster beta.", user + "\n", false},
      {"the mapper fails for the requester", {{user, {"", 255}}}, {"zqhold", "-X", "beta", job}, 1,
       "RemoteCmd: 2539-832 The user mapper program " + mapper + " failed with rc = -1.", user + "\n", false},
      {"the second of three names fails", {{"nb", {"", 255}}},
       {"zqhold", "-X", "beta", "-u", "na", "nb", "nc", "-h", addr(b())}, 1,
       "RemoteCmd: 2539-848 The user list mapper failed in cluster beta.", user + "\nna\nnb\n", false},
      {"three names mapped", {{"na", {user, 0}}}, {"zqhold", "-X", "beta", "-u", "na", "nb", "nc", "-h", addr(b())}, 0, kSent,
       user + "\nna\nnb\nnc\n", true},
      {"no user list", {}, {"zqprio", "-X", "beta", "-p", "60", job}, 0, kSent, user + "\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zqtest::runQuiet("rm -f " + mapDir + "/*");
    for (const auto& [name, to] : c.maps) map(name, to.first, to.second);
    const size_t before = count(log(b(), "NegotiatorLog"), "relayed by");
    const zqtest::Ran r = atAlpha(c.args);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_EQ(count(r.out, c.said), 1u) << r.out << log(b(), "SchedLog");
    EXPECT_EQ(asked(), c.asked);
    if (c.relayed)
      EXPECT_TRUE(zqtest::within(30, [&] { return count(log(b(), "NegotiatorLog"), "relayed by") > before; }));
    else
      EXPECT_EQ(count(log(b(), "NegotiatorLog"), "relayed by"), before) << log(b(), "NegotiatorLog");
  }
  // The negotiator selected the held jobs by the mapped list: na became the user.
  EXPECT_NE(log(b(), "NegotiatorLog").find("Hold relayed by " + addr(b()) + " from cluster alpha acts for user " + user),
            std::string::npos);
}

// A checkpoint given at alpha (through the library: zqckpt refuses -X here) goes to the job
// queue daemon of its step's host only when that host is a machine of beta; that daemon acts
// for the mapped user, and its refusal comes back with its reason. Nothing runs at beta, so no
// order is taken.
TEST_F(RelayedCommands, ACheckpointGoesOnlyToAJobQueueDaemonOfTheOtherCluster) {
  const std::string mapper = mapperAtBeta();
  ASSERT_NO_FATAL_FAILURE(startBoth(mapper));
  const std::string job = jobAtBeta();
  ASSERT_FALSE(job.empty());
  const std::string step = job + ".0";
  struct Case {
    const char* what;
    std::string mappedTo;
    std::string step;
    std::string said;
    std::string atBeta;  // in beta's job queue daemon's log
  } cases[] = {
      {"the owner", user, step,
       "Zorq_schedd: Request to checkpoint job step " + step +
           " is ignored because the job step is not running, current state = Idle.\n",
       step + " Checkpoint request is ignored, current state = Idle."},
      {"another user of beta", "nobody", step, "Zorq_schedd: User nobody is not authorized to checkpoint the job.\n",
       step + " User nobody is not authorized to request checkpoint operation for this job."},
      {"a step of a host that is no machine of beta", user, addr(a()) + ".1.0",
       "RemoteCmd: 2539-846 A host name is missing from the remote checkpoint request in cluster beta.", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zqtest::runQuiet("rm -f " + mapDir + "/*");
    map(user, c.mappedTo);
    const size_t orders = count(log(b(), "SchedLog"), "queuing transaction to schedd");
    const zqtest::Ran r = atAlpha({build + "/tests/e2e/zq_test_relay", "ckpt", "beta", c.step});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(count(r.out, c.said), 1u) << r.out << log(b(), "SchedLog");
    if (c.atBeta.empty())
      EXPECT_EQ(count(log(b(), "SchedLog"), "queuing transaction to schedd"), orders) << "nothing relayed";
    else
      EXPECT_TRUE(waitLog(b(), "SchedLog", c.atBeta, 30)) << log(b(), "SchedLog");
  }
}

// A request from a cluster that beta's administration file does not name is refused at once
// (answer 2: the tool hears 2512-258, alpha's key in beta's authorized_keys or not); beta's
// negotiator hears nothing.
TEST_F(RelayedCommands, ACommandFromAClusterTheOtherDoesNotKnowIsRefused) {
  std::string text = zqtest::readFile(clusters[B].admin);
  const size_t from = text.find("alpha: type = cluster\n");
  const size_t to = text.find("beta: type = cluster\n");
  ASSERT_NE(from, std::string::npos);
  ASSERT_LT(from, to);
  text.erase(from, to - from);
  cluster.writeFile("Zorq_admin_beta", text);
  ASSERT_NO_FATAL_FAILURE(startBoth());
  const zqtest::Ran r = atAlpha({"zqcancel", "-X", "beta", addr(b()) + ".1"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(count(r.out, "RemoteCmd: 2512-258 Remote Schedd Zorq_schedd is not configured as an inbound_hosts for "
                         "this cluster."),
            1u)
      << r.out << log(a(), "SchedLog");
  EXPECT_NE(log(b(), "SchedLog").find("is not configured to receive remote command from cluster alpha"),
            std::string::npos)
      << log(b(), "SchedLog");
  EXPECT_EQ(log(b(), "NegotiatorLog").find("Got Remove"), std::string::npos);
}

// beta's negotiator is stopped while three commands from alpha wait for it, then killed with
// -9 (its master stopped first, so that nobody starts it again, but not gone: a job queue
// daemon without its master ends): each relay tries its attempts and gives up, and each tool
// hears 2539-849 once, with exit 1.
TEST_F(RelayedCommands, ANegotiatorKilledWhileRelaysWaitStillEndsEachRequestOnce) {
  ASSERT_NO_FATAL_FAILURE(startBoth());
  const std::string job = jobAtBeta();
  ASSERT_FALSE(job.empty());
  const pid_t negotiator = childRunning(masters[b()], "Zorq_negotiator");
  ASSERT_GT(negotiator, 0);
  ASSERT_EQ(kill(masters[b()], SIGSTOP), 0);
  stopped = masters[b()];
  ASSERT_EQ(kill(negotiator, SIGSTOP), 0);
  const std::vector<std::vector<std::string>> commands = {
      {"zqhold", "-X", "beta", job}, {"zqprio", "-X", "beta", "-p", "70", job}, {"zqcancel", "-X", "beta", job}};
  std::vector<pid_t> tools;
  for (size_t i = 0; i < commands.size(); ++i)
    tools.push_back(atAlphaLater(commands[i], dir + "/waiting." + std::to_string(i)));
  EXPECT_TRUE(zqtest::within(60, [&] {
    return count(log(b(), "SchedLog"), "Sending UserCmdOutboundTransaction to CM") == commands.size();
  })) << log(b(), "SchedLog");
  kill(negotiator, SIGKILL);
  for (size_t i = 0; i < tools.size(); ++i) {
    int status = -1;
    const bool ended = zqtest::within(240, [&] { return waitpid(tools[i], &status, WNOHANG) == tools[i]; });
    if (!ended) {
      kill(tools[i], SIGKILL);
      waitpid(tools[i], &status, 0);
    }
    EXPECT_TRUE(ended) << commands[i][0];
    const std::string out = zqtest::readFile(dir + "/waiting." + std::to_string(i));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << commands[i][0] << " " << status << "\n" << out;
    EXPECT_EQ(count(out, "RemoteCmd: 2539-849 The Schedd failed to send the remote command to the central manager "
                         "in cluster beta."),
              1u)
        << commands[i][0] << ": " << out;
    EXPECT_EQ(out.find(kSent), std::string::npos) << out;
  }
  kill(stopped, SIGCONT);
  stopped = -1;
  // One give-up per request, after its attempts (the daemon may drop what waits for a central
  // manager it finds gone before the last one).
  const std::string l = log(b(), "SchedLog");
  EXPECT_EQ(count(l, "(VERIDO) UserCmdOutbound: RemoteCmd: 2539-849"), commands.size()) << l;
  EXPECT_EQ(count(l, "(VERIDO)UserCmdOutbound: Tried to send remote request to CM"), commands.size()) << l;
}

// beta's master is killed (-9) while relays wait for beta's stopped negotiator: beta's job
// queue daemon, orphaned, ends, and before it does every request it took is answered once
// with its failure (2539-849 for the commands, 2539-858 for the query), long before the tools'
// own time runs out.
TEST_F(RelayedCommands, AJobQueueDaemonWhoseMasterDiesAnswersWhatItOwesBeforeItEnds) {
  ASSERT_NO_FATAL_FAILURE(startBoth());
  const std::string job = jobAtBeta();
  ASSERT_FALSE(job.empty());
  const pid_t negotiator = childRunning(masters[b()], "Zorq_negotiator");
  const pid_t schedd = childRunning(masters[b()], "Zorq_schedd");
  ASSERT_GT(negotiator, 0);
  ASSERT_GT(schedd, 0);
  orphans = {negotiator, schedd};
  ASSERT_EQ(kill(negotiator, SIGSTOP), 0);
  struct Ask {
    std::vector<std::string> args;
    std::string said;
  } asks[] = {
      {{"zqhold", "-X", "beta", job},
       "RemoteCmd: 2539-849 The Schedd failed to send the remote command to the central manager in cluster beta."},
      {{"zqprio", "-X", "beta", "-p", "70", job},
       "RemoteCmd: 2539-849 The Schedd failed to send the remote command to the central manager in cluster beta."},
      {{"zqstatus", "-X", "beta"}, "2539-858 The remote Schedd tried to send the remote request to the central manager"},
  };
  std::vector<pid_t> tools;
  for (size_t i = 0; i < std::size(asks); ++i)
    tools.push_back(atAlphaLater(asks[i].args, dir + "/owed." + std::to_string(i)));
  EXPECT_TRUE(zqtest::within(60, [&] {
    const std::string l = log(b(), "SchedLog");
    return count(l, "Sending UserCmdOutboundTransaction to CM") == 2 &&
           count(l, ":ScheddRemoteCmdInbound::do_command: Query") == 1;
  })) << log(b(), "SchedLog");
  ASSERT_EQ(kill(masters[b()], SIGKILL), 0);
  waitpid(masters[b()], nullptr, 0);
  masters[b()] = -1;
  for (size_t i = 0; i < tools.size(); ++i) {
    int status = -1;
    // Well within the tools' own 120 s.
    const bool ended = zqtest::within(60, [&] { return waitpid(tools[i], &status, WNOHANG) == tools[i]; });
    if (!ended) {
      kill(tools[i], SIGKILL);
      waitpid(tools[i], &status, 0);
    }
    const std::string out = zqtest::readFile(dir + "/owed." + std::to_string(i));
    SCOPED_TRACE(asks[i].args[0] + ": " + out);
    EXPECT_TRUE(ended);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
    EXPECT_EQ(count(out, asks[i].said), 1u) << log(b(), "SchedLog");
  }
  EXPECT_TRUE(zqtest::within(60, [&] { return kill(schedd, 0) != 0; })) << "beta's job queue daemon did not end";
  const std::string l = log(b(), "SchedLog");
  EXPECT_NE(l.find("is orphaned! Exiting..."), std::string::npos) << l;
  EXPECT_NE(l.find("3 relayed requests answered with their failure."), std::string::npos) << l;
}

}  // namespace
