// A job's cluster input and output files at Zorq_schedd as a program, with the real
// zquserproxy: a job submitted by the user nobody has its input files copied when it arrives
// (the staging flag stored), its output files copied back when its steps have ended, and the
// copies deleted when it leaves; a copy that cannot be made refuses the job and leaves
// nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "lib/model/Job.h"
#include "tests/helpers/HelperRun.h"
#include "tests/schedd/SubmitClient.h"
#include "tests/support/DaemonTest.h"
#include "tests/support/ScheddFixture.h"
#include "zqapi/store/JobQueue.h"

using namespace zqtest;

namespace {

bool exists(const std::string& p) { return pathExists(p); }
uid_t ownerOf(const std::string& p) { return pathOwner(p); }

class ClusterFiles : public ScheddFixture {
 protected:
  void SetUp() override {
    ScheddFixture::SetUp();
    pw = getpwnam("nobody");
    ASSERT_NE(pw, nullptr);
    chmod(dir.path().c_str(), 0755);
    work = dir / "work";
    mkdir(work.c_str(), 0755);
    chown(work.c_str(), pw->pw_uid, pw->pw_gid);
    locked = dir / "locked";
    mkdir(locked.c_str(), 0755);
    start("BIN = " + builtProgram("helpers") + "\n");
  }
  std::string own(const std::string& name, const std::string& text) {
    std::string p = work + "/" + name;
    std::ofstream(p) << text;
    chown(p.c_str(), pw->pw_uid, pw->pw_gid);
    return p;
  }
  // Submits a job of nobody's with the given files, as nobody: the job number, or -100 less
  // the second answer when the job was not taken.
  int submitAsNobody(const std::vector<std::pair<std::string, std::string>>& inputs,
                     const std::vector<std::pair<std::string, std::string>>& outputs) {
    return askAs(cluster, pw->pw_uid, pw->pw_gid, [&] {
      auto [host, number] = getJobId(port);
      JobSpec spec;
      spec.host = host;
      spec.number = number;
      spec.owner = "nobody";
      Job* job = makeJob(spec);
      for (auto& [l, r] : inputs) job->addClusterInputFile(string(l.c_str()), string(r.c_str()));
      for (auto& [l, r] : outputs) job->addClusterOutputFile(string(l.c_str()), string(r.c_str()));
      Submit s = submit(port, job);
      job->rel_ref("test");
      return s.second == 1 ? number : -100 - s.second;
    });
  }
  // The stored job's staging flags (the daemon stopped); -1 when it is not stored.
  int64_t storedFlags(const std::string& id) {
    int64_t flags = -1;
    JobQueue q((spool + "/job_queue").c_str(), O_RDWR | O_CREAT, 0660);
    for (Job* j : q.scan_all()) {
      if (std::string(j->name.data()) == id) flags = j->clusterFileFlags;
      j->rel_ref("test");
    }
    return flags;
  }
  // Removes the step as the central manager (6); the answer.
  int removeStep(const std::string& step) {
    SocketConnection* c = connectTcp(port);
    if (c == nullptr) return -9;
    ZqStream s(c);
    s.setTimeout(10);
    if (!sendHeader(s, 6, true)) return -9;
    s.encode();
    string id(step.c_str()), who("nobody");
    if (!s.route(id) || !s.route(who) || !s.endofrecord(1)) return -9;
    s.decode();
    int answer = -9;
    return s.route(answer) ? answer : -9;
  }

  // 58 with a job record naming id, then (when the answer is 1) one ready flag; the answer,
  // -9 when none came.
  int copyOutputFiles(const std::string& id) {
    SocketConnection* c = connectTcp(port);
    if (c == nullptr) return -9;
    ZqStream s(c);
    s.setTimeout(10);
    if (!sendHeader(s, 58, true)) return -9;
    Job job;
    job.name = id.c_str();
    job.addClusterOutputFile(string((work + "/planted").c_str()), string("/etc/hostname"));
    Element* e = &job;
    s.encode();
    if (!Element::route_element(s, e) || !s.endofrecord(1)) return -9;
    s.decode();
    int answer = -9;
    if (!s.route(answer)) return -9;
    if (answer == 1) {
      int ready = 1;
      s.encode();
      s.route(ready);
      s.endofrecord(1);
    }
    return answer;
  }

  TempDir dir;
  passwd* pw = nullptr;
  std::string work, locked;
};

TEST_F(ClusterFiles, CopiedAsTheOwnerAtArrivalAndAtTheEndThenDeleted) {
  const std::string in = own("in", "input bytes");
  const std::string outRemote = own("out.remote", "output bytes");
  const std::string inRemote = work + "/in.remote", out = work + "/out";
  const int number = submitAsNobody({{in, inRemote}}, {{out, outRemote}});
  ASSERT_GT(number, 0) << daemon->output();
  EXPECT_EQ(readFile(inRemote), "input bytes");
  EXPECT_EQ(ownerOf(inRemote), pw->pw_uid) << "copied by the owner, not by the daemon";
  const std::string host = getJobId(port).first;
  const std::string id = host + "." + std::to_string(number);
  stop();
  EXPECT_EQ(storedFlags(id) & 3, 3) << "held in the store, input copies exist";
  start("BIN = " + builtProgram("helpers") + "\n");

  EXPECT_EQ(removeStep(id + ".0"), 1);
  EXPECT_TRUE(daemon->waitOutput(
      "All output files specified in the cluster_output_file statements have been copied.", 30))
      << daemon->output();
  EXPECT_TRUE(within(30, [&] { return !exists(inRemote) && !exists(outRemote); }))
      << "the copies at the remote paths go with the job";
  EXPECT_EQ(readFile(out), "output bytes");
  EXPECT_EQ(ownerOf(out), pw->pw_uid);
  EXPECT_TRUE(exists(in)) << "the original input stays";
}

TEST_F(ClusterFiles, AnUncopyableInputRefusesTheJobWithTheProxysWordsAndLeavesNothing) {
  const std::string a = own("a", "first"), b = own("b", "second");
  const int rc = submitAsNobody({{a, work + "/a.remote"}, {b, locked + "/b.remote"}}, {});
  EXPECT_EQ(rc, -102) << "the second answer is the refusal";
  EXPECT_TRUE(daemon->waitOutput("could not copy all files", 10)) << daemon->output();
  EXPECT_NE(daemon->output().find(locked + "/b.remote"), std::string::npos)
      << "the child's own message names the file";
  EXPECT_FALSE(exists(work + "/a.remote")) << "the copy made before the failure is undone";
  EXPECT_FALSE(exists(locked + "/b.remote"));
  stop();
  JobQueue q((spool + "/job_queue").c_str(), O_RDWR | O_CREAT, 0660);
  auto jobs = q.scan_all();
  EXPECT_TRUE(jobs.empty()) << "the refused job is not kept";
  for (Job* j : jobs) j->rel_ref("test");
}

// 58 comes only from another cluster, proven by its key: this cluster's root and users are
// refused at the door for a job of this cluster and an unknown one, and nothing is written.
TEST_F(ClusterFiles, OutputFilesAreNotTakenFromThisClustersSenders) {
  const std::string outRemote = own("out.remote", "x");
  const int number = submitAsNobody({}, {{work + "/out", outRemote}});
  ASSERT_GT(number, 0) << daemon->output();
  const std::string id = getJobId(port).first + "." + std::to_string(number);
  EXPECT_EQ(copyOutputFiles(id), -3);
  EXPECT_EQ(copyOutputFiles(id + "0"), -3);
  EXPECT_EQ(askAs(cluster, pw->pw_uid, pw->pw_gid, [&] { return copyOutputFiles(id); }), -3);
  EXPECT_TRUE(daemon->waitOutput("transaction 58 (CopyOutputFilesCmd) from localhost, user root, refused", 10))
      << daemon->output();
  EXPECT_FALSE(exists(work + "/planted"));
  EXPECT_FALSE(exists(work + "/out"));
}

}  // namespace
