// Two clusters of a multicluster in network namespaces, each on keys of its own: a job that a
// user of east submits with `zqsubmit -X west` goes through east's outbound job queue daemon
// to west's inbound one, which maps the user, re-parses the command file as the mapped user
// and queues the job; it runs once at west, as the mapped user, the user reads the three
// messages of its way in order, and east keeps nothing of it. A job west cannot take is
// refused with its reason, and east keeps nothing of it either.
#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/model/ClusterInfo.h"
#include "lib/model/Job.h"
#include "lib/model/SharedRecords.h"
#include "lib/model/Step.h"
#include "lib/object/Element.h"
#include "lib/stream/SpoolFileTransfer.h"
#include "lib/stream/ZqStream.h"
#include "tests/e2e/NamespacedClusters.h"
#include "lib/query/SubmitReturn.h"
#include "zqapi/identity/ClusterProof.h"
#include "zqapi/identity/Proof.h"
#include "zqapi/net/Socket.h"

namespace {

using namespace e2e;

enum { EAST = 0, WEST = 1 };

class RemoteSubmitHosts : public NamespacedClusters {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(setUpClusters(clusterNames(), "zqrs", "10.218", 2));
    if (IsSkipped()) return;
    // The user west maps east's user to, and a directory both may write.
    mapped = "zqrm" + std::to_string(getpid() % 100000);
    ASSERT_NO_FATAL_FAILURE(makeTestUser(mapped));
    shared = dir + "/shared";
    ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    mapper = script("mapper", "#!/bin/sh\necho " + mapped + "\n");
  }
  virtual std::vector<std::string> clusterNames() const { return {"east", "west"}; }
  void TearDown() override {
    tearDownClusters({"MasterLog", "NegotiatorLog", "SchedLog", "StartLog"},
                     {"VERIDO", "efused", "annot", "rror", "zqsubmit", "RemoteJob"});
    if (!mapped.empty()) zqtest::userDb("userdel", mapped);
  }
  // An executable file of the test named name.
  std::string script(const std::string& name, const std::string& text) {
    const std::string path = dir + "/" + name;
    std::ofstream(path) << text;
    EXPECT_EQ(chmod(path.c_str(), 0755), 0);
    return path;
  }
  // East as made; west with its second host an execute machine, and westExtra for both of
  // its hosts.
  // The daemons find zquserproxy in BIN.
  std::string helpers() const { return "BIN = " + build + "/helpers\n"; }
  // With eastSecond, east's second host runs a job queue daemon too, which is no outbound one:
  // it hands the jobs for west to east's central manager's daemon.
  void startBoth(const std::string& westExtra, bool eastSecond = false) {
    if (eastSecond) {
      ASSERT_NO_FATAL_FAILURE(startEastSecond());
      ASSERT_NO_FATAL_FAILURE(startMaster(clusters[EAST].cm()));
    } else {
      ASSERT_NO_FATAL_FAILURE(startCluster(EAST, helpers()));
    }
    ASSERT_NO_FATAL_FAILURE(startWest(westExtra));
    for (int k : {EAST, WEST}) ASSERT_TRUE(waitLog(clusters[k].cm(), "SchedLog", "listening on", 60)) << clusters[k].name;
  }
  // West alone, its second host an execute machine, its user mapper the test's.
  void startWest(const std::string& westExtra) {
    const Cluster& w = clusters[WEST];
    for (int h : w.hosts) {
      std::string text = withKeyword(clusterConfig(h, westExtra), "BIN", build + "/helpers");
      if (h != w.cm()) {
        text = withKeyword(text, "STARTD_RUNS_HERE", "true");
        text += "CLASS = No_Class(1)\n";
      }
      writeConfig(h, text);
      ASSERT_NO_FATAL_FAILURE(startMaster(h));
    }
  }
  void startBothWest() {
    ASSERT_NO_FATAL_FAILURE(startWest("CLUSTER_USER_MAPPER = " + mapper + "\n"));
    for (int k : {EAST, WEST}) ASSERT_TRUE(waitLog(clusters[k].cm(), "SchedLog", "listening on", 60)) << clusters[k].name;
  }
  // East's configurations written, its second host's with a job queue daemon; that host's
  // master started.
  void startEastSecond() {
    const Cluster& e = clusters[EAST];
    writeConfig(e.cm(), clusterConfig(e.cm(), helpers()));
    writeConfig(e.hosts[1], withKeyword(clusterConfig(e.hosts[1], helpers()), "SCHEDD_RUNS_HERE", "true"));
    ASSERT_NO_FATAL_FAILURE(startMaster(e.hosts[1]));
    ASSERT_TRUE(waitLog(e.hosts[1], "SchedLog", "listening on", 60));
  }
  // zqsubmit -X cluster of a command file with body, as the test user on east's central
  // manager, in the shared directory: its exit status and output.
  // With started given, the tool is only started, its pid there.
  zqtest::Ran submit(const std::string& cluster, const std::string& name, const std::string& body,
                    const std::string& statements = "", pid_t* started = nullptr) {
    return submitAt(clusters[EAST].cm(), cluster, name, body, statements, started);
  }
  // The same on host h.
  zqtest::Ran submitAt(int h, const std::string& cluster, const std::string& name, const std::string& body,
                       const std::string& statements = "", pid_t* started = nullptr) {
    return submitTo(h, {cluster}, name, body, statements, started);
  }
  // zqsubmit -X with several clusters, on east's central manager.
  zqtest::Ran submitMany(const std::vector<std::string>& names, const std::string& name, const std::string& body) {
    return submitTo(clusters[EAST].cm(), names, name, body, "", nullptr);
  }
  zqtest::Ran submitTo(int h, const std::vector<std::string>& targets, const std::string& name, const std::string& body,
                       const std::string& statements, pid_t* started) {
    const std::string cmd = shared + "/" + name + ".cmd";
    std::ofstream(cmd) << "#!/bin/sh\n# @ job_name = " << name << "\n# @ initialdir = " << shared
                       << "\n# @ output = " << name << ".out\n# @ error = " << name << ".err\n" << statements
                       << "# @ queue\n" << body;
    chmod(cmd.c_str(), 0755);
    std::vector<std::string> args{"runuser", "-u", user, "--", build + "/commands/zqsubmit", "-X"};
    args.insert(args.end(), targets.begin(), targets.end());
    args.push_back(cmd);
    return zqtest::runInNamespace(nets->names[h], addr(h), configFile(h), shared, args, dir + "/" + name + ".submit", 120,
                                  started);
  }
  // The texts of a job's way from east's outbound daemon to west, in order, in a tool's out.
  void expectTheWay(const std::string& out) {
    const size_t local = out.find("assigned to local outbound Schedd " + addr(clusters[EAST].cm()));
    const size_t remote = out.find("assigned to remote inbound Schedd " + addr(clusters[WEST].cm()));
    const size_t there = out.find("has been submitted to cluster \"west\"");
    ASSERT_NE(local, std::string::npos) << out;
    ASSERT_NE(remote, std::string::npos) << out;
    ASSERT_NE(there, std::string::npos) << out;
    EXPECT_LT(local, remote) << out;
    EXPECT_LT(remote, there) << out;
  }
  // Job 41 of east's daemon on host, for west, of the test user: what a fake peer sends.
  Job* fakeJob(const std::string& host) {
    auto* job = new Job;
    job->get_ref("peer");
    job->name = (host + ".41").c_str();
    job->number = 41;
    job->jobQueueKey = 41;
    job->scheddHost = host.c_str();
    job->credential().userName = user.c_str();
    auto* st = new Step;
    st->stepId = (host + ".41.0").c_str();
    job->addStep(st);
    job->executables.insert(string("/bin/true"));
    ClusterInfo& info = job->makeClusterInfo();
    info.sendingCluster = "east";
    info.submittingCluster = "east";
    info.submittingScheddHost = host.c_str();
    info.requestedClusters.insert(string("west"));
    return job;
  }
  // The job files of host i's spool (job queue keys' executables and command files).
  std::vector<std::string> spoolJobFiles(int i) {
    std::vector<std::string> out;
    DIR* d = opendir((machineDir(i) + "/spool").c_str());
    if (d == nullptr) return out;
    while (dirent* e = readdir(d))
      if (strncmp(e->d_name, "job0", 4) == 0) out.push_back(e->d_name);
    closedir(d);
    return out;
  }
  std::string mapped, shared, mapper;
};

TEST_F(RemoteSubmitHosts, AJobSubmittedToTheOtherClusterRunsThereOnceAsTheMappedUser) {
  ASSERT_NO_FATAL_FAILURE(startBoth("CLUSTER_USER_MAPPER = " + mapper + "\n"));
  // West's own job, held, takes west's first job queue key, which the job from east also has
  // at east: a key means nothing to the other cluster.
  {
    const std::string held = shared + "/held.cmd";
    std::ofstream(held) << "#!/bin/sh\n# @ job_name = held\n# @ initialdir = " << shared
                        << "\n# @ hold = user\n# @ queue\ntrue\n";
    chmod(held.c_str(), 0755);
    const int w = clusters[WEST].cm();
    const zqtest::Ran h = zqtest::runInNamespace(nets->names[w], addr(w), configFile(w), shared,
                                                 {"runuser", "-u", user, "--", build + "/commands/zqsubmit", held},
                                                 dir + "/held.submit", 60);
    ASSERT_EQ(h.status, 0) << h.out;
  }
  // An input file of east's user, which arrives at west at its remote path before the job.
  const std::string input = shared + "/far.in";
  std::ofstream(input) << "from east\n";
  ASSERT_EQ(chown(input.c_str(), uid, gid), 0);
  ASSERT_EQ(chmod(input.c_str(), 0600), 0);
  const zqtest::Ran r = submit("west", "far",
                               "# @ cluster_input_file = " + input + ", " + shared +
                                   "/far.in.west\nid -un >> far.ran\nhostname >> far.ran\ncat far.in.west > far.got\n");
  ASSERT_EQ(r.status, 0) << r.out;
  // The three messages, in the order of the job's way.
  ASSERT_NO_FATAL_FAILURE(expectTheWay(r.out));

  // It runs at west's execute machine, as the user east's user is mapped to, once.
  const std::string ran = shared + "/far.ran";
  ASSERT_TRUE(zqtest::within(90, [&] { return zqtest::readFile(ran).find(addr(clusters[WEST].hosts[1])) != std::string::npos; }))
      << zqtest::readFile(ran);
  EXPECT_EQ(zqtest::readFile(ran), mapped + "\n" + addr(clusters[WEST].hosts[1]) + "\n");
  EXPECT_TRUE(zqtest::within(30, [&] { return zqtest::readFile(shared + "/far.got") == "from east\n"; }));
  struct stat st {};
  ASSERT_EQ(stat((shared + "/far.in.west").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, getpwnam(mapped.c_str())->pw_uid) << "written there as the mapped user";
  // East keeps no copy: no record, no spool file; west's negotiator had it, east's never.
  EXPECT_TRUE(zqtest::within(30, [&] { return spoolJobFiles(clusters[EAST].cm()).empty(); }));
  EXPECT_TRUE(waitLog(clusters[EAST].cm(), "SchedLog", "Job " + addr(clusters[EAST].cm()) + ".1, jobRef count decremented to 0. Job deleted.", 10));
}

// The job's output file, written at west, comes back to its local path at east, written as
// east's user, though east keeps no copy of the job: only the record the return needs, which
// goes once the file is back.
TEST_F(RemoteSubmitHosts, TheOutputFilesOfAJobSentToTheOtherClusterComeBack) {
  ASSERT_NO_FATAL_FAILURE(startBoth("CLUSTER_USER_MAPPER = " + mapper + "\n"));
  const int east = clusters[EAST].cm();
  const std::string local = shared + "/back.east", remote = shared + "/back.west";
  const zqtest::Ran r = submit("west", "back", "echo made at west > " + remote + "\n",
                               "# @ cluster_output_file = " + local + ", " + remote + "\n");
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string id = addr(east) + ".1";
  ASSERT_TRUE(zqtest::within(120, [&] { return zqtest::readFile(local) == "made at west\n"; }))
      << zqtest::readFile(local);
  struct stat st {};
  ASSERT_EQ(stat(local.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid) << "written as east's user";
  EXPECT_TRUE(waitLog(east, "SchedLog", "The record of job " + id + " is dropped", 30));
  // East's queue knows nothing of the job.
  EXPECT_TRUE(spoolJobFiles(east).empty());
  const zqtest::Ran q = zqtest::runInNamespace(nets->names[east], addr(east), configFile(east), shared,
                                               {"runuser", "-u", user, "--", build + "/commands/zqq"},
                                               dir + "/zqq.out", 60);
  EXPECT_EQ(q.out.find(id), std::string::npos) << q.out;
}

// East's daemon restarts while the job runs at west: the record it kept is on disk, and the
// output file still comes back.
TEST_F(RemoteSubmitHosts, TheOutputFilesComeBackAfterARestartOfTheDaemonThatSentTheJob) {
  ASSERT_NO_FATAL_FAILURE(startBoth("CLUSTER_USER_MAPPER = " + mapper + "\n"));
  const int east = clusters[EAST].cm();
  const std::string local = shared + "/later.east", remote = shared + "/later.west", go = shared + "/later.go";
  const zqtest::Ran r = submit("west", "later",
                               "while [ ! -e " + go + " ]; do sleep 0.2; done\necho made at west > " + remote + "\n",
                               "# @ cluster_output_file = " + local + ", " + remote + "\n");
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string id = addr(east) + ".1";
  ASSERT_TRUE(waitLog(east, "SchedLog", "The record of job " + id + " is kept.", 30));
  stopMasters(&masters[east], 1);
  ASSERT_NO_FATAL_FAILURE(startMaster(east));
  ASSERT_TRUE(waitLog(east, "SchedLog", "listening on", 60));
  std::ofstream(go) << "go\n";
  ASSERT_TRUE(zqtest::within(120, [&] { return zqtest::readFile(local) == "made at west\n"; }))
      << zqtest::readFile(local);
  EXPECT_TRUE(waitLog(east, "SchedLog", "The record of job " + id + " is dropped.", 30));
}

// An input file that west's user may not create at its remote path: west refuses the file,
// the job goes nowhere, and the user's tool hears why at once (it used to wait for an outcome
// that never came).
TEST_F(RemoteSubmitHosts, AnInputFileTheOtherClusterRefusesEndsTheUsersWait) {
  ASSERT_NO_FATAL_FAILURE(startBoth("CLUSTER_USER_MAPPER = " + mapper + "\n"));
  const std::string input = shared + "/mine.in", locked = dir + "/locked";
  std::ofstream(input) << "from east\n";
  ASSERT_EQ(chown(input.c_str(), uid, gid), 0);
  ASSERT_EQ(mkdir(locked.c_str(), 0700), 0);
  const auto begin = std::chrono::steady_clock::now();
  const zqtest::Ran r = submit("west", "unread", "echo ran > unread.ran\n",
                               "# @ cluster_input_file = " + input + ", " + locked + "/mine.in\n");
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(60));
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("assigned to remote inbound Schedd"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("2512-051 This job has not been submitted"), std::string::npos) << r.out;
  EXPECT_TRUE(zqtest::within(30, [&] { return spoolJobFiles(clusters[EAST].cm()).empty(); }));
  EXPECT_TRUE(zqtest::within(30, [&] { return spoolJobFiles(clusters[WEST].cm()).empty(); }));
  EXPECT_NE(access((shared + "/unread.ran").c_str(), F_OK), 0);
}

// East is stopped while the job is on its way, and starts again from the store it had then,
// when west has taken the job already: east sends the job again, west answers that it holds
// it, and east lets it go. The job is taken once and runs once.
TEST_F(RemoteSubmitHosts, AJobSentAgainAfterARestartIsTakenOnce) {
  const int east = clusters[EAST].cm();
  // West's first answer waits for the mapper: east holds the job, stored, meanwhile.
  const std::string slow = script("slow", "#!/bin/sh\nsleep 4\necho " + mapped + "\n");
  ASSERT_NO_FATAL_FAILURE(startBoth("CLUSTER_USER_MAPPER = " + slow + "\n"));
  pid_t tool = -1;
  submit("west", "twice", "echo ran >> twice.ran\nsleep 25\n", "", &tool);
  const std::string id = addr(east) + ".1";
  ASSERT_TRUE(waitLog(east, "SchedLog", "Sending job " + id + " to remote Schedd", 60));
  const std::string spool = machineDir(east) + "/spool";
  ASSERT_TRUE(zqtest::runQuiet("cp -a " + spool + " " + dir + "/east-spool"));
  int status = -1;
  ASSERT_TRUE(zqtest::within(60, [&] { return waitpid(tool, &status, WNOHANG) == tool; }));
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << zqtest::readFile(dir + "/twice.submit");
  ASSERT_TRUE(zqtest::within(60, [&] { return !zqtest::readFile(shared + "/twice.ran").empty(); }));

  // East again, with the job as it held it before west's answers.
  stopMasters(&masters[east], 1);
  ASSERT_TRUE(zqtest::runQuiet("rm -rf " + spool + " && cp -a " + dir + "/east-spool " + spool));
  zqtest::runQuiet("rm -f " + machineDir(east) + "/log/SchedLog");
  ASSERT_NO_FATAL_FAILURE(startMaster(east));
  EXPECT_TRUE(waitLog(east, "SchedLog", "is sent to cluster west again", 60));
  EXPECT_TRUE(waitLog(east, "SchedLog", "Remote Schedd " + addr(clusters[WEST].cm()) + " holds job " + id + " already.", 60));
  EXPECT_TRUE(waitLog(clusters[WEST].cm(), "SchedLog", "Job " + id + " from cluster east is held here already.", 10));
  EXPECT_TRUE(zqtest::within(30, [&] { return spoolJobFiles(east).empty(); }));
  EXPECT_EQ(zqtest::readFile(shared + "/twice.ran"), "ran\n");
}

// While the tool waits, texts for it come from a machine of east that is not the one it
// submitted to, from its own user, and for another job: it takes none of them, and reads only
// its job queue daemon's.
TEST_F(RemoteSubmitHosts, TheToolTakesTextsOnlyFromItsDaemonForItsJob) {
  const int east = clusters[EAST].cm(), other = clusters[EAST].hosts[1];
  const std::string slow = script("slow", "#!/bin/sh\nsleep 5\necho " + mapped + "\n");
  ASSERT_NO_FATAL_FAILURE(startBoth("CLUSTER_USER_MAPPER = " + slow + "\n"));
  pid_t tool = -1;
  submit("west", "told", "true\n", "", &tool);
  const std::string id = addr(east) + ".1";
  const std::string mark = id + ": for the submitter on " + addr(east) + " port ";
  ASSERT_TRUE(waitLog(east, "SchedLog", mark, 60));
  const std::string l = log(east, "SchedLog");
  const int port = atoi(l.c_str() + l.find(mark) + mark.size());
  ASSERT_GT(port, 0);
  struct Fake {
    const char* what;
    int host;
    bool asUser;
    std::string job;
  } fakes[] = {
      {"another machine of east", other, false, id},
      {"the tool's own user", east, true, id},
      {"another job", east, false, addr(east) + ".9"},
  };
  const std::string socket = clusters[EAST].munged->socket(), to = addr(east);
  const uid_t owner = uid;
  for (const Fake& f : fakes) {
    SCOPED_TRACE(f.what);
    const pid_t p = zqtest::spawnInNamespace(nets->names[f.host], addr(f.host), dir + "/fake.log", [&] {
      setenv("ZORQ_MUNGE_SOCKET", socket.c_str(), 1);
      if (f.asUser && (setgid(gid) != 0 || setuid(owner) != 0)) return 2;
      zq_send_submit_return(to.c_str(), port, owner, f.job.c_str(), 1, 34, 0,
                            (std::string("FAKE from ") + f.what + "\n").c_str());
      return 0;
    });
    int status = -1;
    ASSERT_TRUE(zqtest::within(30, [&] { return waitpid(p, &status, WNOHANG) == p; }));
  }
  int status = -1;
  ASSERT_TRUE(zqtest::within(60, [&] { return waitpid(tool, &status, WNOHANG) == tool; }));
  const std::string out = zqtest::readFile(dir + "/told.submit");
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << out;
  EXPECT_EQ(out.find("FAKE"), std::string::npos) << out;
  EXPECT_NE(out.find("has been submitted to cluster \"west\""), std::string::npos) << out;
}

// West's inbound daemon never answers: after its attempts east gives the job up, the user is
// told so and east keeps nothing.
TEST_F(RemoteSubmitHosts, AJobNoInboundDaemonTakesIsGivenUp) {
  ASSERT_NO_FATAL_FAILURE(startCluster(EAST, helpers()));
  ASSERT_TRUE(waitLog(clusters[EAST].cm(), "SchedLog", "listening on", 60));
  const zqtest::Ran r = submit("west", "lost", "echo ran > lost.ran\n");
  EXPECT_NE(r.status, 0) << r.out;
  const size_t local = r.out.find("assigned to local outbound Schedd");
  const size_t gone = r.out.find("2539-837 The job " + addr(clusters[EAST].cm()) + ".1 failed to connect to the remote Schedd.");
  EXPECT_NE(local, std::string::npos) << r.out;
  EXPECT_NE(gone, std::string::npos) << r.out;
  EXPECT_LT(local, gone) << r.out;
  EXPECT_EQ(r.out.find("assigned to remote inbound Schedd"), std::string::npos) << r.out;
  EXPECT_TRUE(zqtest::within(30, [&] { return spoolJobFiles(clusters[EAST].cm()).empty(); }));
}

// A job queue daemon of east that sends what east's own would not: proven with east's key
// from east's central manager, its job records are refused by west with their reasons, and
// west keeps nothing of them.
TEST_F(RemoteSubmitHosts, JobRecordsThatDoNotMatchTheirProofAreRefused) {
  ASSERT_NO_FATAL_FAILURE(startBoth(""));
  const int east = clusters[EAST].cm(), west = clusters[WEST].cm();
  const std::string eastAddr = addr(east), westAddr = addr(west);
  struct Case {
    const char* what;
    std::function<void(Job&)> change;
    int answer;
    std::string said;
  } cases[] = {
      {"no cluster record", [](Job& j) { j.dropClusterInfo(); }, 2, "2539-840 A remote job, " + eastAddr + ".41,"},
      {"another sending cluster than the proof's", [](Job& j) { j.clusterInfo()->sendingCluster = "north"; }, 5,
       "2539-845 The selected inbound Schedd " + westAddr + " is not configured to receive remote jobs from cluster east."},
      {"an id naming a machine of west",
       [&](Job& j) {
         j.name = (westAddr + ".41").c_str();
         j.clusterInfo()->submittingScheddHost = westAddr.c_str();
       },
       2, "2539-840"},
      {"an id that is not its submitting host's", [](Job& j) { j.clusterInfo()->submittingScheddHost = "elsewhere"; },
       2, "2539-840"},
      {"more executables than steps", [](Job& j) { j.executables.insert(string("/bin/true")); }, 2, "2539-840"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string out = dir + "/peer.out";
    unlink(out.c_str());
    const std::string auth = clusters[EAST].auth;
    const pid_t p = zqtest::spawnInNamespace(nets->names[east], eastAddr, dir + "/peer.log", [&] {
      register_shared_records();
      register_jobstep_records();
      Job* job = fakeJob(eastAddr);
      c.change(*job);
      std::unique_ptr<ZqStream> opened = openAsCluster(137, westAddr, "west", eastAddr, "east", auth);
      if (!opened) return 3;
      ZqStream& s = *opened;
      s.encode();
      int distributing = 0;
      Element* e = job;
      if (!s.route(distributing) || !Element::route_element(s, e) || !s.endofrecord(1)) return 4;
      s.decode();
      int answer = 0;
      string text;
      if (!s.route(answer) || !s.route(text)) return 5;
      std::ofstream(out) << answer << "\n" << text.data();
      return 0;
    });
    ASSERT_NO_FATAL_FAILURE(awaitPeer(p, dir + "/peer.log"));
    const std::string got = zqtest::readFile(out);
    EXPECT_EQ(atoi(got.c_str()), c.answer) << got;
    EXPECT_NE(got.find(c.said), std::string::npos) << got;
    EXPECT_TRUE(spoolJobFiles(west).empty());
  }
}

// A sender of protocol version 179 (before the distributing flag): west reads no flag from it,
// answers it with bare ints, no texts, and sends it no third answer, and takes the job.
TEST_F(RemoteSubmitHosts, AnOlderSenderGetsTheAnswersOfItsVersion) {
  ASSERT_NO_FATAL_FAILURE(startBoth(""));
  const int east = clusters[EAST].cm(), west = clusters[WEST].cm();
  const std::string eastAddr = addr(east), westAddr = addr(west), auth = clusters[EAST].auth;
  const std::string out = dir + "/peer.out", initial = shared;
  const pid_t p = zqtest::spawnInNamespace(nets->names[east], eastAddr, dir + "/peer.log", [&] {
    register_shared_records();
    register_jobstep_records();
    Job* job = fakeJob(eastAddr);
    UiLink<Step>* link = nullptr;
    job->getFirstJobStep(link)->stepVars().initialDir = initial.c_str();
    std::unique_ptr<ZqStream> opened = openAsCluster(137, westAddr, "west", eastAddr, "east", auth, 179);
    if (!opened) return 3;
    ZqStream& s = *opened;
    std::ofstream result(out);
    // No distributing flag: the job record first.
    s.encode();
    Element* e = job;
    if (!Element::route_element(s, e) || !s.endofrecord(1)) return 4;
    // Each answer record holds its int alone.
    auto answer = [&](bool first) {
      s.decode();
      int a = -9;
      string text;
      if ((!first && !s.skiprecord()) || !s.route(a)) return std::string("none");
      return std::to_string(a) + (s.route(text) ? " with text" : "");
    };
    result << answer(true) << "\n";
    const std::string exe = "#!/bin/sh\ntrue\n", jcf = "# @ queue\ntrue\n";
    s.encode();
    if (!SpoolFileTransfer::send(s, "a.out", exe.data(), int64_t(exe.size())) || !s.endofrecord(1)) return 5;
    s.encode();
    if (!SpoolFileTransfer::send(s, "job.cmd", jcf.data(), int64_t(jcf.size())) || !s.endofrecord(1)) return 6;
    result << answer(false) << "\n" << answer(false) << "\n";
    return 0;
  });
  ASSERT_NO_FATAL_FAILURE(awaitPeer(p, dir + "/peer.log"));
  EXPECT_EQ(zqtest::readFile(out), "1\n1\nnone\n");
  EXPECT_TRUE(waitLog(west, "SchedLog", "Job " + eastAddr + ".41 has been submitted to cluster \"west\"", 30))
      << log(west, "SchedLog");
  EXPECT_TRUE(waitLog(west, "NegotiatorLog", "Job " + eastAddr + ".41 is to be put in jobpath", 30));
}

// West's second machine, a daemon of west but not its central manager, asks west's job queue
// daemon to remove a job from east as a duplicate (148): it is refused, and the job stays.
TEST_F(RemoteSubmitHosts, ADuplicateRemovalFromAnotherDaemonOfTheClusterIsRefused) {
  ASSERT_NO_FATAL_FAILURE(startBoth("CLUSTER_USER_MAPPER = " + mapper + "\n"));
  const int west = clusters[WEST].cm(), other = clusters[WEST].hosts[1];
  const zqtest::Ran r = submit("west", "stays", "true\n", "# @ hold = user\n");
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string id = addr(clusters[EAST].cm()) + ".1", westAddr = addr(west);
  const std::string out = dir + "/peer.out", socket = clusters[WEST].munged->socket();
  const pid_t p = zqtest::spawnInNamespace(nets->names[other], addr(other), dir + "/peer.log", [&] {
    setenv("ZORQ_MUNGE_SOCKET", socket.c_str(), 1);
    std::unique_ptr<ZqStream> opened = openAsDaemon(148, westAddr);
    if (!opened) return 3;
    ZqStream& s = *opened;
    s.encode();
    string job = id.c_str();
    if (!s.route(job) || !s.endofrecord(1)) return 4;
    s.decode();
    int answer = -9;
    if (!s.route(answer)) return 5;
    std::ofstream(out) << answer << "\n";
    return 0;
  });
  ASSERT_NO_FATAL_FAILURE(awaitPeer(p, dir + "/peer.log"));
  EXPECT_EQ(zqtest::readFile(out), "-3\n");
  EXPECT_FALSE(waitLog(west, "SchedLog", "Received RemoveDuplicateRemoteJob command.", 5)) << log(west, "SchedLog");
  const zqtest::Ran q = zqtest::runInNamespace(nets->names[west], westAddr, configFile(west), dir,
                                               {build + "/commands/zqq"}, dir + "/zqq.out", 60);
  EXPECT_NE(q.out.find(id), std::string::npos) << q.out;
}

// West refuses the job, each case for a reason of its own: the user is told why, zqsubmit
// fails, the job runs nowhere and east keeps nothing of it.
TEST_F(RemoteSubmitHosts, AJobTheOtherClusterRefusesIsReportedAndLeavesNothing) {
  const Cluster& w = clusters[WEST];
  const std::string westAdmin = zqtest::readFile(w.admin);
  const std::string westCm = addr(w.cm());
  struct Case {
    const char* what;
    std::string westExtra;
    std::function<void()> before, after;
    std::vector<std::string> said;
    std::string statements{};  // more job command file lines, for the case that needs them
  } cases[] = {
      {"west does not count the machine among its inbound daemons", "",
       [&] {
         std::string text = westAdmin;
         const std::string from = "west: type = cluster\n\tlocal = true\n\tcentral_managers = " + westCm +
                                  "\n\tinbound_schedds = " + westCm;
         const size_t at = text.find(from);
         ASSERT_NE(at, std::string::npos) << text;
         text.replace(at, from.size(), "west: type = cluster\n\tlocal = true\n\tcentral_managers = " + westCm +
                                           "\n\tinbound_schedds = " + addr(w.hosts[1]));
         cluster.writeFile("Zorq_admin_west", text);
       },
       [&] {},
       {"2539-845 The selected inbound Schedd " + westCm + " is not configured to receive remote jobs from cluster east.",
        "2512-258 Remote Schedd " + westCm + " is not configured as an inbound_hosts for this cluster."}},
      {"west's job queue daemon is drained", "", [&] {},
       [&] {
         const zqtest::Ran d = zqtest::runInNamespace(nets->names[w.cm()], westCm, configFile(w.cm()), dir,
                                                      {build + "/commands/zqctl", "drain", "schedd"},
                                                      dir + "/drain.out", 60);
         ASSERT_EQ(d.status, 0) << d.out;
         ASSERT_TRUE(waitLog(w.cm(), "SchedLog", "DRAIN_COMMAND: Schedd is draining.", 30));
       },
       {"2539-844 The selected inbound Schedd " + westCm + " is in the drained state."}},
      {"the user is mapped to root", "CLUSTER_USER_MAPPER = " + script("root", "#!/bin/sh\necho root\n") + "\n",
       [&] {}, [&] {}, {"2539-829 The mapped user name root for job"}},
      {"the user mapper hangs",
       "CLUSTER_EXIT_TIMEOUT = 1\nCLUSTER_USER_MAPPER = " + script("hang", "#!/bin/sh\nexec sleep 60\n") + "\n",
       [&] {}, [&] {}, {"2539-830 User mapping was requested for user name " + user + " on cluster east"}},
      {"the job's class is not west's", "",
       [&] {
         std::string text = westAdmin;
         const size_t at = text.find("default: type = class\n");
         ASSERT_NE(at, std::string::npos) << text;
         text.erase(at, strlen("default: type = class\n"));
         cluster.writeFile("Zorq_admin_west", text);
       },
       [&] {}, {"names class eastonly, which cluster west does not know."}, "# @ class = eastonly\n"},
  };
  int n = 0;
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "refused" + std::to_string(++n);
    ASSERT_NO_FATAL_FAILURE(c.before());
    ASSERT_NO_FATAL_FAILURE(startBoth(c.westExtra));
    ASSERT_NO_FATAL_FAILURE(c.after());
    const zqtest::Ran r = submit("west", name, "echo ran > " + name + ".ran\n", c.statements);
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("assigned to local outbound Schedd"), std::string::npos) << r.out;
    for (const std::string& said : c.said) EXPECT_NE(r.out.find(said), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("2512-051 This job has not been submitted"), std::string::npos) << r.out;
    // Each side clears what it took of the job once it has answered: the tool may be told first.
    EXPECT_TRUE(zqtest::within(30, [&] { return spoolJobFiles(clusters[EAST].cm()).empty(); }));
    EXPECT_TRUE(zqtest::within(30, [&] { return spoolJobFiles(w.cm()).empty(); }));
    stopMasters(masters.data(), masters.size());
    EXPECT_NE(access((shared + "/" + name + ".ran").c_str(), F_OK), 0);
    cluster.writeFile("Zorq_admin_west", westAdmin);
    // The next case reads logs of its own.
    for (int h = 1; h <= hosts; ++h) zqtest::runQuiet("rm -f " + machineDir(h) + "/log/*");
  }
}

}  // namespace

namespace {

using namespace e2e;

// East's second host runs a job queue daemon that sends no job out itself: a job for west
// submitted there is handed to east's outbound daemon (on east's central manager), which
// sends it on.
class ForwardedSubmitHosts : public RemoteSubmitHosts {
 protected:
  int second() const { return clusters[EAST].hosts[1]; }
  // A job of the test user submitted at east's second host for east, where nothing runs it:
  // its id once east's negotiator has it, empty when not.
  std::string idleAtSecond(const std::string& name, const std::string& body) {
    const std::string cmd = shared + "/" + name + ".cmd";
    std::ofstream(cmd) << "#!/bin/sh\n# @ job_name = " << name << "\n# @ initialdir = " << shared << "\n# @ output = "
                       << name << ".out\n# @ error = " << name << ".err\n# @ queue\n" << body;
    chmod(cmd.c_str(), 0755);
    const zqtest::Ran sub = zqtest::runInNamespace(nets->names[second()], addr(second()), configFile(second()), shared,
                                                   {"runuser", "-u", user, "--", build + "/commands/zqsubmit", cmd},
                                                   dir + "/" + name + ".submit", 120);
    EXPECT_EQ(sub.status, 0) << sub.out;
    const std::string job = addr(second()) + "." + std::to_string(++submitted);
    // The negotiator keeps the job once it took it after its last drop (it drops jobs of a
    // job queue daemon it does not know to be up yet, and is sent them again).
    const bool kept = zqtest::within(60, [&] { return timesHeld(clusters[EAST].cm(), job) > 0; });
    return kept ? job : "";
  }
  // zqmovejob of job to west by the administrator on east's second host, started there.
  pid_t moveToWest(const std::string& job, const std::string& out) {
    pid_t tool = -1;
    zqtest::runInNamespace(nets->names[second()], addr(second()), configFile(second()), dir,
                           {build + "/commands/zqmovejob", "-C", "west", "-j", job}, out, 0, &tool);
    return tool;
  }
  // How often what is in text.
  static size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  // The job moved from east's second host ended at west only: queued there once, cancelled
  // at its home with its user's mail, never announced by east's outbound daemon.
  // announced: how often east's negotiator had been given the job before the move (npos: not
  // checked, the home daemon announces its jobs again after its restart).
  void expectMovedToWest(const std::string& job, size_t announced) {
    const int east = clusters[EAST].cm(), west = clusters[WEST].cm();
    EXPECT_TRUE(waitLog(second(), "SchedLog", "Job " + job + " moved to west. The job will be cancelled on this cluster.", 60))
        << log(second(), "SchedLog") << log(east, "SchedLog");
    EXPECT_TRUE(waitLog(second(), "SchedLog", "Job " + job + ", jobRef count decremented to 0. Job deleted.", 30));
    EXPECT_TRUE(zqtest::within(30, [&] {
      return zqtest::readFile(machineDir(second()) + "/log/mail").find("Your job has been moved to cluster west.") !=
             std::string::npos;
    })) << zqtest::readFile(machineDir(second()) + "/log/mail");
    EXPECT_TRUE(zqtest::within(30, [&] { return timesHeld(west, job) > 0; })) << log(west, "SchedLog");
    EXPECT_EQ(timesHeld(west, job), 1u) << log(west, "NegotiatorLog");
    if (announced != std::string::npos) {
      EXPECT_EQ(count(log(east, "NegotiatorLog"), "Job " + job + " is to be put in jobpath"), announced)
          << "announced by its home only";
    }
    EXPECT_TRUE(zqtest::within(30, [&] { return spoolJobFiles(second()).empty() && spoolJobFiles(east).empty(); }));
  }
  int submitted = 0;
};

// A job moved from a job queue daemon that sends no job out goes the way of a submission: it is
// handed to east's outbound daemon, which sends it to west; the tool hears every text of the way
// through the job's own daemon, in order, and the job runs at west once, as the mapped user.
TEST_F(ForwardedSubmitHosts, AJobMovedFromADaemonThatSendsNoJobsOutGoesThroughOneThatDoes) {
  ASSERT_NO_FATAL_FAILURE(startBoth("CLUSTER_USER_MAPPER = " + mapper + "\n", true));
  const std::string job = idleAtSecond("movedout", "id -un >> movedout.ran\n");
  ASSERT_FALSE(job.empty()) << log(clusters[EAST].cm(), "NegotiatorLog");
  const size_t announced = count(log(clusters[EAST].cm(), "NegotiatorLog"), "Job " + job + " is to be put in jobpath");
  const std::string out = dir + "/movedout.move";
  const pid_t tool = moveToWest(job, out);
  int status = -1;
  ASSERT_TRUE(zqtest::within(120, [&] { return waitpid(tool, &status, WNOHANG) == tool; })) << zqtest::readFile(out);
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << zqtest::readFile(out) << log(second(), "SchedLog");
  ASSERT_NO_FATAL_FAILURE(expectTheWay(zqtest::readFile(out)));
  ASSERT_NO_FATAL_FAILURE(expectMovedToWest(job, announced));
  const std::string ran = shared + "/movedout.ran";
  ASSERT_TRUE(zqtest::within(90, [&] { return !zqtest::readFile(ran).empty(); })) << log(clusters[WEST].cm(), "SchedLog");
  EXPECT_EQ(zqtest::readFile(ran), mapped + "\n");
}

// The job's own daemon restarts after it handed the move on and before west answered: it holds
// the job, still marked, hands it over again, the outbound daemon answers that it holds it
// already, and the move ends once, with the tool told through the restarted daemon.
TEST_F(ForwardedSubmitHosts, AMoveHandedOnEndsOnceThoughTheJobsDaemonRestartedMeanwhile) {
  const std::string slow = script("slow", "#!/bin/sh\nsleep 6\necho " + mapped + "\n");
  ASSERT_NO_FATAL_FAILURE(startBoth("CLUSTER_USER_MAPPER = " + slow + "\n", true));
  const int east = clusters[EAST].cm();
  const std::string job = idleAtSecond("movedback", "id -un >> movedback.ran\n");
  ASSERT_FALSE(job.empty()) << log(east, "NegotiatorLog");
  const std::string out = dir + "/movedback.move";
  const pid_t tool = moveToWest(job, out);
  ASSERT_TRUE(waitLog(second(), "SchedLog", "Job " + job + " is held by Schedd " + addr(east), 60)) << log(second(), "SchedLog");
  stopMasters(&masters[second()], 1);
  ASSERT_NO_FATAL_FAILURE(startMaster(second()));
  EXPECT_TRUE(waitLog(second(), "SchedLog", "Job " + job + " is moved to cluster west again.", 60)) << log(second(), "SchedLog");
  EXPECT_TRUE(waitLog(second(), "SchedLog", "Schedd " + addr(east) + " holds job " + job + " already.", 60))
      << log(second(), "SchedLog");
  int status = -1;
  ASSERT_TRUE(zqtest::within(120, [&] { return waitpid(tool, &status, WNOHANG) == tool; })) << zqtest::readFile(out);
  const std::string said = zqtest::readFile(out);
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << said;
  EXPECT_NE(said.find("has been submitted to cluster \"west\""), std::string::npos) << said;
  ASSERT_NO_FATAL_FAILURE(expectMovedToWest(job, std::string::npos));
  ASSERT_TRUE(zqtest::within(90, [&] { return !zqtest::readFile(shared + "/movedback.ran").empty(); }));
  EXPECT_EQ(zqtest::readFile(shared + "/movedback.ran"), mapped + "\n");
}

TEST_F(ForwardedSubmitHosts, AJobSubmittedAtADaemonThatSendsNoJobsOutIsHandedToOneThatDoes) {
  ASSERT_NO_FATAL_FAILURE(startBoth("CLUSTER_USER_MAPPER = " + mapper + "\n", true));
  const int east = clusters[EAST].cm();
  const zqtest::Ran r = submitAt(second(), "west", "handed", "id -un >> handed.ran\n");
  ASSERT_EQ(r.status, 0) << r.out;
  // The user hears the outbound daemon's and west's texts through the daemon it submitted to,
  // in the order of the job's way.
  ASSERT_NO_FATAL_FAILURE(expectTheWay(r.out));
  const std::string ran = shared + "/handed.ran";
  ASSERT_TRUE(zqtest::within(90, [&] { return !zqtest::readFile(ran).empty(); })) << zqtest::readFile(ran);
  EXPECT_EQ(zqtest::readFile(ran), mapped + "\n");
  // Neither daemon of east keeps anything of it.
  EXPECT_TRUE(zqtest::within(30, [&] { return spoolJobFiles(second()).empty() && spoolJobFiles(east).empty(); }));
  EXPECT_TRUE(waitLog(second(), "SchedLog", "Job " + addr(second()) + ".1 is held by Schedd " + addr(east), 10));
}

// The output file of a job handed to the outbound daemon comes back through that daemon, which
// sent the job and keeps its record; neither daemon of east keeps the job.
TEST_F(ForwardedSubmitHosts, TheOutputFilesOfAHandedOnJobComeBackThroughTheOutboundDaemon) {
  ASSERT_NO_FATAL_FAILURE(startBoth("CLUSTER_USER_MAPPER = " + mapper + "\n", true));
  const int east = clusters[EAST].cm();
  const std::string local = shared + "/handed.east", remote = shared + "/handed.west";
  const zqtest::Ran r = submitAt(second(), "west", "handedout", "echo made at west > " + remote + "\n",
                                 "# @ cluster_output_file = " + local + ", " + remote + "\n");
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_TRUE(zqtest::within(120, [&] { return zqtest::readFile(local) == "made at west\n"; }))
      << zqtest::readFile(local);
  EXPECT_TRUE(waitLog(east, "SchedLog", "The record of job " + addr(second()) + ".1 is dropped", 30));
  EXPECT_TRUE(spoolJobFiles(second()).empty());
  EXPECT_TRUE(spoolJobFiles(east).empty());
}

// The outbound daemon is down when the job is submitted: the submitting daemon keeps the job,
// stored, and after a restart of its own sends it again; once the outbound daemon is up the
// job goes, once, and the tool that waited all along hears how it ended.
TEST_F(ForwardedSubmitHosts, AJobIsKeptUntilTheOutboundDaemonTakesIt) {
  const Cluster& w = clusters[WEST];
  for (int h : w.hosts) {
    std::string text = withKeyword(clusterConfig(h, "CLUSTER_USER_MAPPER = " + mapper + "\n"), "BIN", build + "/helpers");
    if (h != w.cm()) text = withKeyword(text, "STARTD_RUNS_HERE", "true") + "CLASS = No_Class(1)\n";
    writeConfig(h, text);
    ASSERT_NO_FATAL_FAILURE(startMaster(h));
  }
  ASSERT_NO_FATAL_FAILURE(startEastSecond());
  pid_t tool = -1;
  submitAt(second(), "west", "kept", "echo ran >> kept.ran\n", "", &tool);
  const std::string id = addr(second()) + ".1";
  ASSERT_TRUE(waitLog(second(), "SchedLog", "Cannot connect to " + addr(clusters[EAST].cm()) + " (port 9605) for transaction 138", 60));
  EXPECT_FALSE(spoolJobFiles(second()).empty());
  stopMasters(&masters[second()], 1);
  ASSERT_NO_FATAL_FAILURE(startMaster(second()));
  EXPECT_TRUE(waitLog(second(), "SchedLog", "Job " + id + " is sent to cluster west again.", 60));
  ASSERT_NO_FATAL_FAILURE(startMaster(clusters[EAST].cm()));
  int status = -1;
  ASSERT_TRUE(zqtest::within(120, [&] { return waitpid(tool, &status, WNOHANG) == tool; }));
  const std::string out = zqtest::readFile(dir + "/kept.submit");
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << out;
  EXPECT_NE(out.find("has been submitted to cluster \"west\""), std::string::npos) << out;
  ASSERT_TRUE(zqtest::within(90, [&] { return !zqtest::readFile(shared + "/kept.ran").empty(); }));
  EXPECT_TRUE(zqtest::within(30, [&] { return spoolJobFiles(second()).empty(); }));
  EXPECT_EQ(zqtest::readFile(shared + "/kept.ran"), "ran\n");
}

// The submitting daemon restarts after it handed the job on and before west took it: the
// outbound daemon's texts still reach the tool that waits, through the record the submitting
// daemon kept, which goes with the last of them.
TEST_F(ForwardedSubmitHosts, TheToolHearsTheOutcomeThoughItsDaemonRestartedMeanwhile) {
  const std::string slow = script("slow", "#!/bin/sh\nsleep 6\necho " + mapped + "\n");
  ASSERT_NO_FATAL_FAILURE(startBoth("CLUSTER_USER_MAPPER = " + slow + "\n", true));
  pid_t tool = -1;
  submitAt(second(), "west", "restarted", "echo ran >> restarted.ran\n", "", &tool);
  const std::string id = addr(second()) + ".1";
  ASSERT_TRUE(waitLog(second(), "SchedLog", "Job " + id + " is held by Schedd " + addr(clusters[EAST].cm()), 60));
  stopMasters(&masters[second()], 1);
  ASSERT_NO_FATAL_FAILURE(startMaster(second()));
  int status = -1;
  ASSERT_TRUE(zqtest::within(90, [&] { return waitpid(tool, &status, WNOHANG) == tool; }));
  const std::string out = zqtest::readFile(dir + "/restarted.submit");
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << out;
  EXPECT_NE(out.find("has been submitted to cluster \"west\""), std::string::npos) << out;
  EXPECT_TRUE(waitLog(second(), "SchedLog", "The record of job " + id + " is dropped.", 30));
  ASSERT_TRUE(zqtest::within(90, [&] { return !zqtest::readFile(shared + "/restarted.ran").empty(); }));
  EXPECT_EQ(zqtest::readFile(shared + "/restarted.ran"), "ran\n");
}

// What east's outbound daemon is handed from east's second machine, by a fake daemon there:
// a job it may not take is refused with 0 and kept nowhere; a job it holds from an earlier
// delivery is answered as held (7), not taken twice.
TEST_F(ForwardedSubmitHosts, TheOutboundDaemonTakesOnlyJobsTheSenderNumberedAndEachOnce) {
  const int east = clusters[EAST].cm();
  ASSERT_NO_FATAL_FAILURE(startCluster(EAST, helpers()));
  ASSERT_TRUE(waitLog(east, "SchedLog", "listening on", 60));
  const std::string eastAddr = addr(east), from = addr(second());
  struct Case {
    const char* what;
    std::function<void(Job&)> change;
    bool asUser;
    std::vector<int> answers;  // the first answer of each delivery
  } cases[] = {
      {"a job of another daemon's numbering",
       [&](Job& j) {
         j.name = (eastAddr + ".41").c_str();
         j.scheddHost = eastAddr.c_str();
         j.clusterInfo()->submittingScheddHost = eastAddr.c_str();
         UiLink<Step>* link = nullptr;
         j.getFirstJobStep(link)->stepId = (eastAddr + ".41.0").c_str();
       },
       false, {0}},
      {"a job submitted in another cluster", [](Job& j) { j.clusterInfo()->submittingCluster = "west"; }, false, {0}},
      {"a job for this cluster", [](Job& j) { j.clusterInfo()->requestedClusters[0] = "east"; }, false, {0}},
      {"a move of another daemon's job",
       [&](Job& j) {
         j.clusterInfo()->moved = 1;
         j.scheddHost = eastAddr.c_str();
         UiLink<Step>* link = nullptr;
         j.getFirstJobStep(link)->flags |= Step::MOVING;
       },
       false, {0}},
      {"a move whose steps are not marked", [](Job& j) { j.clusterInfo()->moved = 1; }, false, {0}},
      {"a job sent by a user, not a daemon", [](Job&) {}, true, {-3}},
      {"a job delivered twice", [](Job&) {}, false, {1, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string out = dir + "/peer.out";
    unlink(out.c_str());
    const std::string socket = clusters[EAST].munged->socket();
    const uid_t owner = uid;
    const gid_t group = gid;
    const pid_t p = zqtest::spawnInNamespace(nets->names[second()], from, dir + "/peer.log", [&] {
      setenv("ZORQ_MUNGE_SOCKET", socket.c_str(), 1);
      // Opened before a user's ids are taken: the test's directory is root's.
      std::ofstream result(out);
      if (c.asUser && (setgid(group) != 0 || setuid(owner) != 0)) return 2;
      register_shared_records();
      register_jobstep_records();
      Job* job = fakeJob(from);
      job->credential().uid = static_cast<int>(owner);
      job->credential().gid = static_cast<int>(group);
      c.change(*job);
      for (size_t n = 0; n < c.answers.size(); ++n) {
        std::unique_ptr<ZqStream> opened = openAsDaemon(138, eastAddr);
        if (!opened) return 4;
        ZqStream& s = *opened;
        s.encode();
        Element* e = job;
        if (!Element::route_element(s, e) || !s.endofrecord(1)) return 5;
        s.decode();
        int first = -9;
        if (!s.route(first)) return 6;
        result << first << "\n";
        if (first != 1) continue;
        // The executable, the command file's mark and the command file; then the last answer.
        const std::string exe = "#!/bin/sh\ntrue\n", jcf = "# @ queue\ntrue\n";
        int withFile = 1, last = -9;
        s.encode();
        if (!SpoolFileTransfer::send(s, "a.out", exe.data(), int64_t(exe.size())) || !s.endofrecord(1)) return 7;
        s.encode();
        if (!s.route(withFile) || !s.endofrecord(1)) return 8;
        s.encode();
        if (!SpoolFileTransfer::send(s, "job.cmd", jcf.data(), int64_t(jcf.size())) || !s.endofrecord(1)) return 9;
        s.decode();
        if (!s.skiprecord() || !s.route(last)) return 10;
        result << "last " << last << "\n";
      }
      return 0;
    });
    ASSERT_NO_FATAL_FAILURE(awaitPeer(p, dir + "/peer.log"));
    std::string expected;
    for (int a : c.answers) expected += std::to_string(a) + "\n" + (a == 1 ? "last 1\n" : "");
    EXPECT_EQ(zqtest::readFile(out), expected);
    // One job at most: the one delivered whole.
    EXPECT_EQ(spoolJobFiles(east).size(), c.answers.front() == 1 ? 2u : 0u) << c.what;
  }
}

// A third cluster, north, that never runs: a job for west and north goes where east's cluster
// metric says.
class MetricSubmitHosts : public RemoteSubmitHosts {
 protected:
  std::vector<std::string> clusterNames() const override { return {"east", "west", "north"}; }
};

TEST_F(MetricSubmitHosts, AJobForSeveralClustersGoesWhereTheMetricSays) {
  const std::string metric = script("metric", "#!/bin/sh\necho \"$@\" > " + shared + "/metric.args\necho west\n");
  ASSERT_NO_FATAL_FAILURE(startCluster(EAST, helpers() + "CLUSTER_METRIC = " + metric + "\n"));
  ASSERT_NO_FATAL_FAILURE(startBothWest());
  const zqtest::Ran r = submitMany({"north", "west"}, "chosen", "id -un >> chosen.ran\n");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("has been submitted to cluster \"west\""), std::string::npos) << r.out;
  ASSERT_TRUE(zqtest::within(90, [&] { return !zqtest::readFile(shared + "/chosen.ran").empty(); }));
  EXPECT_EQ(zqtest::readFile(shared + "/chosen.ran"), mapped + "\n");
  EXPECT_EQ(zqtest::readFile(shared + "/metric.args"), addr(clusters[EAST].cm()) + ".1 2 north west\n");
  EXPECT_TRUE(zqtest::within(30, [&] { return spoolJobFiles(clusters[EAST].cm()).empty(); }));
  // "any": every other configured cluster, in the stanzas' order.
  const zqtest::Ran any = submitMany({"any"}, "anywhere", "true\n");
  ASSERT_EQ(any.status, 0) << any.out;
  EXPECT_EQ(zqtest::readFile(shared + "/metric.args"), addr(clusters[EAST].cm()) + ".2 2 west north\n");
  // The metric chooses among other clusters: a list that names this one, or one not
  // configured, submits nothing.
  struct Refused {
    std::vector<std::string> clusters;
    std::string named;
  } refused[] = {{{"east", "west"}, "east"}, {{"west", "south"}, "south"}};
  for (const Refused& c : refused) {
    const zqtest::Ran no = submitMany(c.clusters, "refused", "true\n");
    EXPECT_NE(no.status, 0) << no.out;
    EXPECT_NE(no.out.find("A job cannot be submitted to cluster " + c.named + " from this cluster."), std::string::npos)
        << no.out;
  }
}

// A metric that fails the job: the user is told why, zqsubmit fails and east keeps nothing.
TEST_F(MetricSubmitHosts, AMetricThatDoesNotChooseFailsTheJob) {
  struct Case {
    const char* what;
    std::string metric;  // empty: none configured
    std::string said;
  } cases[] = {
      {"no metric configured", "", "2539-828 The job "},
      {"a cluster the job did not ask for", script("bad", "#!/bin/sh\necho south\n"), "did not ask for"},
      {"a metric that hangs", script("hang", "#!/bin/sh\nexec sleep 60\n"), "did not end within 1 seconds"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string extra = "CLUSTER_EXIT_TIMEOUT = 1\n" + (c.metric.empty() ? "" : "CLUSTER_METRIC = " + c.metric + "\n");
    ASSERT_NO_FATAL_FAILURE(startCluster(EAST, helpers() + extra));
    ASSERT_TRUE(waitLog(clusters[EAST].cm(), "SchedLog", "listening on", 60));
    const zqtest::Ran r = submitMany({"north", "west"}, "failed" + std::to_string(++n), "true\n");
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
    EXPECT_TRUE(zqtest::within(30, [&] { return spoolJobFiles(clusters[EAST].cm()).empty(); }));
    stopMasters(masters.data(), masters.size());
    for (int h = 1; h <= hosts; ++h) zqtest::runQuiet("rm -f " + machineDir(h) + "/log/*");
  }
}

}  // namespace
