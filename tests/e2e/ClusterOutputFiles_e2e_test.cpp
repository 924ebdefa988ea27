// The output files of a job that ran in another cluster go back to the cluster it was
// submitted on (CopyOutputFilesCmd, 58), between job queue daemons of clusters in network
// namespaces, each on keys of its own, each file read and written by the real zquserproxy as
// the test user; mail for the user travels between the clusters (149, 139) to the file mailer
// of the user's cluster.
//
// Until a job can arrive from another cluster, each side's job is put in its daemon's job
// queue store before the daemon starts, as each side keeps it: at east (where it was
// submitted) a queued job whose cluster record says it was sent to west, at west (where it
// ran) the same job with its steps ended and a cluster record naming east as the submitting
// cluster. West's start-up finds the steps ended and returns the job's files.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/model/Job.h"
#include "lib/model/Step.h"
#include "lib/stream/ZqStream.h"
#include "tests/e2e/NamespacedClusters.h"
#include "tests/helpers/HelperRun.h"
#include "tests/schedd/SubmitClient.h"
#include "zqapi/net/Socket.h"
#include "zqapi/store/JobQueue.h"

namespace {

using namespace e2e;

enum { EAST = 0, WEST = 1, NORTH = 2 };
constexpr int kScheddPort = 9605;

// One output file: its path at east (where it goes), at west (where the job wrote it), the
// bytes west holds.
struct OutFile {
  std::string local, remote, bytes;
};

class ClusterOutputFiles : public NamespacedClusters {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(setUpClusters({"east", "west", "north"}, "zqco", "10.227"));
    if (IsSkipped()) return;
    // zquserproxy is found in BIN; a job's end shows under D_SCHEDD.
    for (const Cluster& c : clusters)
      writeConfig(c.cm(), withKeyword(withKeyword(clusterConfig(c.cm()), "BIN", build + "/helpers"), "SCHEDD_DEBUG",
                                      "D_DAEMON D_MUSTER D_SCHEDD"));
    eastHost = addr(clusters[EAST].cm());
    for (const char* d : {"/east", "/west", "/east/locked"}) {
      const std::string p = home + d;
      ASSERT_EQ(mkdir(p.c_str(), 0755), 0);
      ASSERT_EQ(chown(p.c_str(), uid, gid), 0);
    }
    // A directory of east's that the user cannot write in.
    ASSERT_EQ(chown((home + "/east/locked").c_str(), 0, 0), 0);
  }
  void TearDown() override {
    tearDownClusters({"SchedLog", "MasterLog"}, {"VERIDO", "rror", "annot", "efused", "58", "Copy", "mail", "Mail"});
  }

  // A file of the user's at path with bytes (mode 0644); an unreadable one (root's, 0600)
  // when unreadable.
  void userFile(const std::string& path, const std::string& bytes, bool unreadable = false) {
    std::ofstream(path) << bytes;
    if (unreadable) {
      ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    } else {
      ASSERT_EQ(chown(path.c_str(), uid, gid), 0);
    }
  }

  // Job number n of the test user, submitted at east, with files: the copy that host's daemon
  // keeps. At east (ended false) its step is idle and its cluster record names sentTo as the
  // cluster it went to; at west (ended true) its step has completed and its record names
  // east as the submitting cluster.
  Job* job(int n, const std::vector<OutFile>& files, bool ended, const std::string& sentTo = "west") {
    auto* j = new Job;
    j->get_ref("test");
    j->number = n;
    j->jobQueueKey = n;
    j->name = string((eastHost + "." + std::to_string(n)).c_str());
    j->submitHost = eastHost.c_str();
    j->scheddHost = eastHost.c_str();
    j->queueDate = 1700000000;
    j->submittingUser = user.c_str();
    Credential& c = j->credential();
    c.userName = user.c_str();
    c.uid = static_cast<int>(uid);
    c.gid = static_cast<int>(gid);
    c.homeDir = home.c_str();
    if (group* g = getgrgid(gid)) c.groupName = g->gr_name;
    ClusterInfo& info = j->makeClusterInfo();
    info.submittingCluster = "east";
    info.submittingUser = user.c_str();
    info.submittingScheddHost = eastHost.c_str();
    if (ended)
      info.sendingCluster = "east";
    else
      info.sentToCluster = sentTo.c_str();
    for (const OutFile& f : files) j->addClusterOutputFile(string(f.local.c_str()), string(f.remote.c_str()));
    j->executables.insert(string("/bin/true"));
    auto* s = new Step;
    s->stepId = string((std::string(j->name.data()) + ".0").c_str());
    s->number = 0;
    s->stepVars().className = "No_Class";
    s->state = ended ? Step::COMPLETED : Step::IDLE;
    j->addStep(s);
    return j;
  }
  // Puts jobs into the job queue store of host (its daemon not running); lets them go.
  void store(int host, const std::vector<Job*>& jobs) {
    const std::string spool = machineDir(host) + "/spool";
    JobQueue q((spool + "/job_queue").c_str(), O_RDWR | O_CREAT, 0660);
    SpoolStore::Batch batch(q);
    int last = 0;
    for (Job* j : jobs) {
      ASSERT_EQ(q.store(*j, j->number), 0) << j->name.data();
      char name[64];
      snprintf(name, sizeof name, "/job%06d.ickpt.0", j->number);
      std::ofstream(spool + name) << "#!/bin/sh\n";
      last = std::max(last, j->number);
      j->rel_ref("test");
    }
    ASSERT_EQ(q.setCluster(last), 0);
    ASSERT_EQ(batch.commit(), 0);
  }
  std::string id(int n) const { return eastHost + "." + std::to_string(n); }

  // Starts cluster k and waits until its job queue daemon listens.
  void startAndWait(size_t k) {
    ASSERT_NO_FATAL_FAILURE(startCluster(k));
    ASSERT_TRUE(waitLog(clusters[k].cm(), "SchedLog", "listening on", 90)) << clusters[k].name;
  }

  // The mails in host's mail file whose subject is subject.
  std::vector<std::string> mails(int host, const std::string& subject) {
    std::vector<std::string> out;
    const std::string all = zqtest::readFile(machineDir(host) + "/log/mail");
    size_t at = 0;
    while (at < all.size()) {
      size_t end = all.find("%%\n", at);
      if (end == std::string::npos) end = all.size();
      const std::string m = all.substr(at, end - at);
      if (m.find("\nSubject: " + subject + "\n") != std::string::npos) out.push_back(m);
      at = end + 3;
    }
    return out;
  }
  // Whether host's daemon has let job n go (its end, after its files, is in the log).
  bool terminated(int host, int n) {
    return log(host, "SchedLog").find("TERMINATE_JOB: Job " + id(n) + " is terminating.") != std::string::npos;
  }
  // Names in directory d, sorted.
  static std::vector<std::string> entries(const std::string& d) {
    std::vector<std::string> out;
    if (DIR* dir = opendir(d.c_str())) {
      while (dirent* e = readdir(dir))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) out.push_back(e->d_name);
      closedir(dir);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string eastHost;
};

// Three jobs returned at once, each with three output files: one whose files all arrive; one
// whose second file east's user cannot create (the first arrives, the third is not
// announced); one whose first file west's user cannot read (nothing arrives). Each job leaves
// west after its return; the user hears of each at east.
TEST_F(ClusterOutputFiles, ThreeFilesPerJobReturnedOrRefusedWithMailsOnBothSides) {
  const std::string e = home + "/east/", w = home + "/west/";
  struct Case {
    int n;
    std::vector<OutFile> files;
    std::vector<bool> arrives;
    bool unreadableFirst;
  } cases[] = {
      {1, {{e + "a1", w + "a1", "first of one"}, {e + "b1", w + "b1", "second of one"}, {e + "c1", w + "c1", "third"}},
       {true, true, true}, false},
      {2, {{e + "a2", w + "a2", "first of two"}, {e + "locked/b2", w + "b2", "second"}, {e + "c2", w + "c2", "third"}},
       {true, false, false}, false},
      {3, {{e + "a3", w + "a3", "unreadable"}, {e + "b3", w + "b3", "second"}, {e + "c3", w + "c3", "third"}},
       {false, false, false}, true},
  };
  std::vector<Job*> eastJobs, westJobs;
  for (const Case& c : cases) {
    for (size_t i = 0; i < c.files.size(); ++i)
      ASSERT_NO_FATAL_FAILURE(userFile(c.files[i].remote, c.files[i].bytes, i == 0 && c.unreadableFirst));
    eastJobs.push_back(job(c.n, c.files, false));
    westJobs.push_back(job(c.n, c.files, true));
  }
  ASSERT_NO_FATAL_FAILURE(store(clusters[EAST].cm(), eastJobs));
  ASSERT_NO_FATAL_FAILURE(store(clusters[WEST].cm(), westJobs));
  const int east = clusters[EAST].cm(), west = clusters[WEST].cm();
  ASSERT_NO_FATAL_FAILURE(startAndWait(EAST));
  ASSERT_NO_FATAL_FAILURE(startAndWait(WEST));

  for (const Case& c : cases) {
    SCOPED_TRACE("job " + std::to_string(c.n));
    ASSERT_TRUE(zqtest::within(120, [&] { return terminated(west, c.n); })) << "west lets the job go after its return";
    for (size_t i = 0; i < c.files.size(); ++i) {
      const OutFile& f = c.files[i];
      if (c.arrives[i]) {
        EXPECT_EQ(zqtest::readFile(f.local), f.bytes) << f.local;
        EXPECT_EQ(zqtest::pathOwner(f.local), uid) << "written as the user";
      } else {
        EXPECT_FALSE(zqtest::pathExists(f.local)) << f.local;
      }
      // West's copies go with the job once they were all sent; a return that failed leaves
      // them to the user.
      if (c.n == 1)
        EXPECT_TRUE(zqtest::within(30, [&] { return !zqtest::pathExists(f.remote); })) << f.remote;
      else
        EXPECT_TRUE(zqtest::pathExists(f.remote)) << f.remote;
    }
  }
  // Nothing half-written stays at east (a child ended at a refusal removes its temporary
  // file as it goes).
  const std::vector<std::string> arrived{"a1", "a2", "b1", "c1", "locked"};
  EXPECT_TRUE(zqtest::within(30, [&] { return entries(home + "/east") == arrived; }))
      << testing::PrintToString(entries(home + "/east"));
  EXPECT_EQ(entries(home + "/east/locked"), std::vector<std::string>{});
  const std::string from = "from cluster west to cluster east Schedd " + eastHost + ".";
  ASSERT_TRUE(zqtest::within(60, [&] { return mails(east, id(1)).size() == 1 && mails(east, id(2)).size() == 2 &&
                                               mails(east, id(3)).size() == 1; }))
      << zqtest::readFile(machineDir(east) + "/log/mail");
  // All three arrived: west says so.
  const std::string one = mails(east, id(1))[0];
  EXPECT_NE(one.find("To: " + user + "\n"), std::string::npos) << one;
  EXPECT_NE(one.find("The output files for job " + id(1) + " have been successfully copied " + from), std::string::npos)
      << one;
  // The second could not be created: east tells why (the child's own words name the file),
  // west that not all came.
  const std::vector<std::string> two = mails(east, id(2));
  const std::string both = two[0] + two[1];
  EXPECT_NE(both.find("could not copy all files"), std::string::npos) << both;
  EXPECT_NE(both.find(e + "locked/b2"), std::string::npos) << both;
  EXPECT_NE(both.find("All output files for job " + id(2) + " have not been copied " + from), std::string::npos) << both;
  // The first could not be read at west: only west has something to tell.
  const std::string three = mails(east, id(3))[0];
  EXPECT_NE(three.find("All output files for job " + id(3) + " have not been copied " + from), std::string::npos)
      << three;
  EXPECT_EQ(log(west, "SchedLog").find("tried again"), std::string::npos) << "a refusal is not retried";
}

// The job queue daemon of one side killed with -9 in the middle of a large file: no partial
// file stays at east, west keeps the job and its file and sends it again (its queue tries
// again when east's daemon went; its start-up, which finds the job's steps ended, when its
// own went), and once the master has started the daemon again the file arrives whole. Only
// then does west let the job go, and the user hears of the return once, when it is done.
class KilledMidFile : public ClusterOutputFiles {
 protected:
  void run(int victim) {
    const int east = clusters[EAST].cm(), west = clusters[WEST].cm();
    const std::string local = home + "/east/big", remote = home + "/west/big";
    constexpr off_t kSize = 1LL << 30;
    {
      const int fd = open(remote.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(ftruncate(fd, kSize), 0);
      ASSERT_EQ(pwrite(fd, "end", 3, kSize - 3), 3);
      close(fd);
      ASSERT_EQ(chown(remote.c_str(), uid, gid), 0);
    }
    ASSERT_NO_FATAL_FAILURE(store(east, {job(1, {{local, remote, ""}}, false)}));
    ASSERT_NO_FATAL_FAILURE(store(west, {job(1, {{local, remote, ""}}, true)}));
    ASSERT_NO_FATAL_FAILURE(startAndWait(EAST));
    const int host = clusters[victim].cm();
    const std::string key = "Zorq_schedd started, pid = ";
    if (victim == EAST) ASSERT_NO_FATAL_FAILURE(startAndWait(WEST));
    else ASSERT_NO_FATAL_FAILURE(startCluster(WEST));
    ASSERT_TRUE(zqtest::within(60, [&] { return log(host, "MasterLog").find(key) != std::string::npos; }));
    const std::string masterLog = log(host, "MasterLog");
    const pid_t schedd = atoi(masterLog.c_str() + masterLog.rfind(key) + key.size());
    ASSERT_GT(schedd, 0);

    // The file is on its way once east's child writes its temporary file beside the
    // destination.
    auto partial = [&] {
      for (const std::string& name : entries(home + "/east")) {
        struct stat st;
        if (name != "locked" && stat((home + "/east/" + name).c_str(), &st) == 0 && st.st_size > 0) return true;
      }
      return false;
    };
    ASSERT_TRUE(zqtest::within(120, partial)) << "the transfer did not begin";
    ASSERT_EQ(kill(schedd, SIGKILL), 0);
    EXPECT_TRUE(zqtest::within(30, [&] { return entries(home + "/east") == std::vector<std::string>{"locked"}; }))
        << "a partial file stays at east";
    EXPECT_TRUE(zqtest::pathExists(remote)) << "west keeps the job's file";
    EXPECT_FALSE(terminated(west, 1)) << "west keeps the job";

    ASSERT_TRUE(zqtest::within(180, [&] { return terminated(west, 1); })) << "the return was not completed";
    struct stat st;
    ASSERT_EQ(stat(local.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, kSize);
    EXPECT_EQ(st.st_uid, uid);
    {
      char tail[3] = {};
      const int fd = open(local.c_str(), O_RDONLY);
      ASSERT_GE(fd, 0);
      EXPECT_EQ(pread(fd, tail, 3, kSize - 3), 3);
      close(fd);
      EXPECT_EQ(std::string(tail, 3), "end");
    }
    if (victim == EAST) { EXPECT_NE(log(west, "SchedLog").find("the transaction is tried again"), std::string::npos); }
    EXPECT_TRUE(zqtest::within(30, [&] { return !zqtest::pathExists(remote); })) << "west's copy goes with the job";
    EXPECT_TRUE(zqtest::within(60, [&] {
      const std::vector<std::string> m = mails(east, id(1));
      return m.size() == 1 && m[0].find("have been successfully copied") != std::string::npos;
    })) << zqtest::readFile(machineDir(east) + "/log/mail");
  }
};

TEST_F(KilledMidFile, TheReceiver) { run(EAST); }
TEST_F(KilledMidFile, TheSender) { run(WEST); }

// A 58 that east must not act on writes nothing there: from west for a job east holds but
// never sent anywhere, and from north, which east's administration file does not name.
TEST_F(ClusterOutputFiles, AReturnForAJobNeverSentOrFromAClusterNotConfiguredWritesNothing) {
  const int east = clusters[EAST].cm(), west = clusters[WEST].cm(), north = clusters[NORTH].cm();
  const std::string fromWest = home + "/east/from-west", fromNorth = home + "/east/from-north";
  ASSERT_NO_FATAL_FAILURE(userFile(home + "/west/x", "planted by west"));
  ASSERT_NO_FATAL_FAILURE(userFile(home + "/west/y", "planted by north"));
  // East holds job 1 as its own (never sent), and job 2 as sent to north, which its
  // administration file does not name (north still holds east's key).
  ASSERT_NO_FATAL_FAILURE(store(east, {job(1, {{fromWest, home + "/west/x", ""}}, false, ""),
                                       job(2, {{fromNorth, home + "/west/y", ""}}, false, "north")}));
  ASSERT_NO_FATAL_FAILURE(store(west, {job(1, {{fromWest, home + "/west/x", ""}}, true)}));
  ASSERT_NO_FATAL_FAILURE(store(north, {job(2, {{fromNorth, home + "/west/y", ""}}, true)}));
  {
    std::string text = zqtest::readFile(clusters[EAST].admin);
    const size_t at = text.find("north: type = cluster\n");
    ASSERT_NE(at, std::string::npos);
    const size_t end = text.find("\n", text.find("allow_scale_across_jobs", at));
    text.erase(at, end + 1 - at);
    cluster.writeFile("Zorq_admin_east", text);
  }
  ASSERT_NO_FATAL_FAILURE(startAndWait(EAST));
  ASSERT_NO_FATAL_FAILURE(startAndWait(WEST));
  ASSERT_NO_FATAL_FAILURE(startAndWait(NORTH));
  EXPECT_TRUE(waitLog(east, "SchedLog", "An invalid remote job, " + id(1), 60));
  EXPECT_TRUE(zqtest::within(60, [&] { return terminated(west, 1); })) << "west gives the return up";
  // West tells the user at east that no daemon there took the files.
  EXPECT_TRUE(zqtest::within(60, [&] {
    const std::vector<std::string> m = mails(east, id(1));
    return m.size() == 1 && m[0].find("All output files for job " + id(1) + " have not been copied from cluster west") !=
                                std::string::npos;
  })) << zqtest::readFile(machineDir(east) + "/log/mail");
  EXPECT_TRUE(waitLog(east, "SchedLog", "An invalid remote job, " + id(2), 60));
  EXPECT_NE(log(east, "SchedLog").find("cluster north is not configured"), std::string::npos);
  EXPECT_TRUE(zqtest::within(60, [&] { return terminated(north, 2); })) << "north gives the return up";
  EXPECT_FALSE(zqtest::pathExists(fromWest));
  EXPECT_FALSE(zqtest::pathExists(fromNorth));
  EXPECT_EQ(entries(home + "/east"), std::vector<std::string>{"locked"});
}

// West reaches no job queue daemon of east: each of the two that west's stanza of east names
// runs the return six times, then the job leaves west with its file, and the user's mail,
// which cannot reach east either, goes to west's administrators.
TEST_F(ClusterOutputFiles, AReturnThatReachesNoDaemonIsGivenUpAfterSixRunsOnEach) {
  const int west = clusters[WEST].cm();
  const std::string other = addr(clusters[NORTH].cm()), remote = home + "/west/out";
  ASSERT_NO_FATAL_FAILURE(userFile(remote, "never returned"));
  ASSERT_NO_FATAL_FAILURE(store(west, {job(1, {{home + "/east/out", remote, ""}}, true)}));
  {
    std::string text = zqtest::readFile(clusters[WEST].admin);
    const std::string from = "east: type = cluster\n\tcentral_managers = " + eastHost + "\n\tinbound_schedds = " + eastHost;
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << text;
    text.insert(at + from.size(), " " + other);
    cluster.writeFile("Zorq_admin_west", text);
  }
  // Neither east's daemons nor north's run.
  ASSERT_NO_FATAL_FAILURE(startAndWait(WEST));
  ASSERT_TRUE(zqtest::within(240, [&] { return terminated(west, 1); })) << "the return was not given up";
  // The queue tells of the last attempt once the job is gone.
  EXPECT_TRUE(waitLog(west, "SchedLog", "Transaction 58 to " + other + " given up after 6 attempt(s).", 30));
  const std::string text = log(west, "SchedLog");
  auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  for (const std::string& host : {eastHost, other}) {
    EXPECT_EQ(count("Transaction 58 to " + host + " given up after 6 attempt(s)."), 1u) << host;
    EXPECT_EQ(count("Failed to send transction for job " + id(1) + " to Schedd on " + host + ", 6 times."), 1u) << host;
  }
  EXPECT_TRUE(zqtest::pathExists(remote)) << "the file was never sent: it stays for the user";
  EXPECT_TRUE(zqtest::within(90, [&] {
    return zqtest::readFile(machineDir(west) + "/log/mail")
               .find("Original message:\nThe transaction to copy output files for job " + id(1) +
                     " failed to connect to a remote Schedd for cluster east.") != std::string::npos;
  })) << zqtest::readFile(machineDir(west) + "/log/mail");
}

// Mail for a user of east given to a job queue daemon of west (149, from one of west's
// daemons) is carried to east (139) and delivered there.
TEST_F(ClusterOutputFiles, ForwardedMailReachesTheUserOnItsCluster) {
  const int east = clusters[EAST].cm(), west = clusters[WEST].cm();
  ASSERT_NO_FATAL_FAILURE(startAndWait(EAST));
  ASSERT_NO_FATAL_FAILURE(startAndWait(WEST));
  const std::string westAddr = addr(west), sock = clusters[WEST].munged->socket();
  const std::string subject = "Job " + id(7) + " ended";
  const std::vector<std::string> texts{"east", user, eastHost, subject, "The job's words for its user."};
  // As root on west's central manager: one of west's daemons.
  const pid_t p = zqtest::spawnInNamespace(nets->names[west], westAddr, machineDir(west) + "/forward.out", [&] {
    setenv("ZORQ_MUNGE_SOCKET", sock.c_str(), 1);
    string why;
    SocketConnection* c = connect_tcp(westAddr.c_str(), kScheddPort, 10, -1, why);
    if (c == nullptr) return 2;
    ZqStream s(c);
    s.setTimeout(10);
    if (!zqtest::sendHeader(s, 149, true, ZqStream::CURRENT_VERSION, westAddr, westAddr)) return 3;
    s.encode();
    for (const std::string& t : texts) {
      string text(t.c_str());
      if (!s.route(text)) return 4;
    }
    if (!s.endofrecord(1)) return 4;
    s.decode();
    int answer = 0;
    return s.route(answer) && answer == 1 ? 0 : 5;
  });
  int status = -1;
  ASSERT_TRUE(zqtest::within(30, [&] { return waitpid(p, &status, WNOHANG) == p; }));
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << zqtest::readFile(machineDir(west) + "/forward.out");
  ASSERT_TRUE(zqtest::within(60, [&] { return !mails(east, subject).empty(); }))
      << zqtest::readFile(machineDir(east) + "/log/mail");
  const std::string m = mails(east, subject)[0];
  EXPECT_NE(m.find("To: " + user + "\n"), std::string::npos) << m;
  EXPECT_NE(m.find("The job's words for its user."), std::string::npos) << m;
  // West heard east take it: the relay is done, and not sent again.
  EXPECT_TRUE(waitLog(west, "SchedLog", "RemoteMailOutboundTransaction: The mail for " + user + " went to " + eastHost, 30));
  EXPECT_EQ(mails(east, subject).size(), 1u);
  EXPECT_EQ(zqtest::readFile(machineDir(west) + "/log/mail"), "") << "west delivers nothing itself";
}

}  // namespace
