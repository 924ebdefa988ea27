// The user mapper exit as the job queue daemon runs it: scripted exits for each way an exit
// can answer, end, hang or be killed, and the credential a job from another cluster gets.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "lib/model/Credential.h"
#include "lib/model/Job.h"
#include "schedd/cluster/ClusterExits.h"
#include "schedd/cluster/ClusterMetric.h"
#include "tests/helpers/HelperRun.h"
#include "tests/support/DaemonTest.h"

namespace {

using namespace clusterexits;

class ClusterExits : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the exits run as another user";
    ASSERT_FALSE(dir.path().empty());
    // The exits run as nobody, who must reach them.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  }
  std::string script(const std::string& body) {
    const std::string path = dir / ("exit" + std::to_string(++made));
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0755);
    return path;
  }
  zqtest::TempDir dir;
  int made = 0;
};

TEST_F(ClusterExits, TheUserMapperAnswersWithItsFirstLineAndItsStatus) {
  struct Case {
    const char* what;
    const char* body;
    int rc;
    const char* mapped;   // when rc is 0
    const char* message;  // when rc is -1
  } cases[] = {
      {"a name", "echo alice", 0, "alice", ""},
      {"exit status 1 is still an answer", "echo alice; exit 1", 0, "alice", ""},
      {"exit status 128 is the last that succeeds", "echo alice; exit 128", 0, "alice", ""},
      {"exit status 255 reads as -1", "echo alice; exit 255", -1, "", "2539-832 The user mapper program"},
      {"the first line only", "printf 'alice\\nbob\\n'", 0, "alice", ""},
      {"an answer that comes in pieces", "printf al; sleep 0.3; printf 'ice\\n'", 0, "alice", ""},
      {"an answer without a newline", "printf alice", 0, "alice", ""},
      {"output that begins with a newline", "printf '\\nalice\\n'", -1, "", "2539-831"},
      {"no output", "exit 0", -1, "", "2539-831"},
      {"ended by a signal after answering", "echo alice; kill -15 $$", -1, "", "2539-830"},
      {"killed by signal 9", "kill -9 $$", -1, "", "2539-830"},
      {"lines after the answer, more than a pipe holds", "echo alice; head -c 300000 /dev/zero", 0, "alice", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    string mapped, message;
    const int rc = mapUser(string(script(c.body).c_str()), "nobody", 20, "bob", "east", mapped, message);
    EXPECT_EQ(rc, c.rc) << message.data();
    if (c.rc == 0) {
      EXPECT_STREQ(mapped.data(), c.mapped);
    } else {
      EXPECT_NE(std::string(message.data()).find(c.message), std::string::npos) << message.data();
    }
  }
}

TEST_F(ClusterExits, AHangingUserMapperIsKilledAtItsLimit) {
  const std::string path = script("echo started > " + (dir / "started") + "; exec sleep 60");
  string mapped, message;
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(mapUser(string(path.c_str()), "nobody", 1, "bob", "east", mapped, message), -1);
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_NE(std::string(message.data()).find("2539-830 User mapping was requested for user name bob on cluster east"),
            std::string::npos)
      << message.data();
  EXPECT_NE(std::string(message.data()).find("did not end within 1 seconds"), std::string::npos) << message.data();
  EXPECT_EQ(mapped.length(), 0);
}

TEST_F(ClusterExits, AnExitRunsAsItsUserAndItsAnswerIsBounded) {
  ExitRun r;
  const std::string who = script("id -un");
  ASSERT_TRUE(run(string(who.c_str()), {string(who.c_str())}, "test", "nobody", 10, r));
  EXPECT_STREQ(r.answer.data(), "nobody");
  // 10000 bytes without a newline: the answer is the first 8192.
  const std::string longer = script("head -c 10000 /dev/zero | tr '\\0' x");
  ExitRun l;
  ASSERT_TRUE(run(string(longer.c_str()), {string(longer.c_str())}, "test", "nobody", 10, l));
  EXPECT_EQ(l.answer.length(), MAX_ANSWER);
  EXPECT_EQ(l.status, 0);
  // A path that is not there is refused before anything runs.
  string mapped, message;
  EXPECT_EQ(mapUser(string((dir / "none").c_str()), "nobody", 10, "bob", "east", mapped, message), -1);
  EXPECT_NE(std::string(message.data()).find("2539-826 The Schedd cannot access the cluster_user_mapper"),
            std::string::npos)
      << message.data();
}

// The credential a job from another cluster runs under: the mapped user's, looked up here;
// never root.
TEST_F(ClusterExits, AJobFromAnotherClusterNeverRunsAsRoot) {
  struct Case {
    const char* what;
    int rc;
    const char* mapped;
    const char* submitter;
    const char* user;  // the job's user after, or null when refused with 2539-829
  } cases[] = {
      {"mapped to nobody", 0, "nobody", "bob", "nobody"},
      {"mapped to root", 0, "root", "bob", nullptr},
      {"mapped to a name unknown here", 0, "zq-no-such-user", "bob", nullptr},
      {"no mapping: the submitter's own name", 1, "", "nobody", "nobody"},
      {"no mapping, submitted by root", 1, "", "root", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto* job = new Job;
    job->get_ref("test");
    job->name = "east1.7";
    job->credential().userName = c.submitter;
    job->credential().uid = 0;
    auto* submitting = new Credential;
    submitting->get_ref("test");
    submitting->userName = c.submitter;
    job->setSubmittingCredential(submitting);
    submitting->rel_ref("test");
    const string refused = mapUserCredential(*job, c.rc, string(c.mapped), string());
    if (c.user) {
      EXPECT_EQ(refused.length(), 0) << refused.data();
      EXPECT_STREQ(job->credential().userName.data(), c.user);
      EXPECT_EQ(job->credential().uid, static_cast<int>(getpwnam(c.user)->pw_uid));
    } else {
      EXPECT_NE(std::string(refused.data()).find("2539-829"), std::string::npos) << refused.data();
    }
    job->rel_ref("test");
  }
  // A mapper's failure is the job's refusal, with its words.
  auto* job = new Job;
  job->get_ref("test");
  EXPECT_STREQ(mapUserCredential(*job, -1, string(), string("the mapper failed\n")).data(), "the mapper failed\n");
  job->rel_ref("test");
}

// The cluster metric as the job queue daemon runs it: its arguments, and each way it can
// answer or fail to.
TEST_F(ClusterExits, TheClusterMetricChoosesOneOfTheJobsClusters) {
  const std::vector<string> clusters{string("west"), string("north"), string("south")};
  struct Case {
    const char* what;
    std::string body;
    int seconds;
    const char* chosen;   // when it chose
    const char* message;  // when the job fails
  } cases[] = {
      {"a cluster of the job's", "echo north", 10, "north", ""},
      {"its first line only", "printf 'south\\nwest\\n'", 10, "south", ""},
      {"an answer that comes in pieces", "printf so; sleep 0.3; printf 'uth\\n'", 10, "south", ""},
      {"a cluster the job did not ask for", "echo east", 10, nullptr, "chose cluster east, which job east1.7 did not ask for"},
      {"a valid cluster, but exit status 1", "echo west; exit 1", 10, nullptr, "2539-827 The job east1.7 requested cluster_metric decision"},
      {"exit status 255", "echo west; exit 255", 10, nullptr, "2539-827"},
      {"output that begins with a newline", "printf '\\nwest\\n'", 10, nullptr, "returned NULL cluster name"},
      {"no output", "exit 0", 10, nullptr, "returned NULL cluster name"},
      {"killed by a signal after answering", "echo west; kill -9 $$", 10, nullptr, "ended by signal 9"},
      {"hanging after its answer", "echo west; exec sleep 60", 1, nullptr, "did not end within 1 seconds and was killed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    string chosen, message;
    const auto begin = std::chrono::steady_clock::now();
    const int rc = clustermetric::choose(string(script(c.body).c_str()), "nobody", c.seconds, "east1.7", clusters,
                                         chosen, message);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
    if (c.chosen) {
      EXPECT_EQ(rc, 0) << message.data();
      EXPECT_STREQ(chosen.data(), c.chosen);
    } else {
      EXPECT_EQ(rc, -1) << chosen.data();
      EXPECT_NE(std::string(message.data()).find(c.message), std::string::npos) << message.data();
    }
  }
  // The exit hears the job id, the number of clusters, then each in the job's order, each
  // one word.
  // Written by the exit, as nobody.
  const std::string out = dir / "out";
  ASSERT_EQ(mkdir(out.c_str(), 0777), 0);
  ASSERT_EQ(chmod(out.c_str(), 0777), 0);
  const std::string got = out + "/args";
  const std::string echo = script("for a in \"$@\"; do echo \"$a\"; done > " + got + "; echo west");
  string chosen, message;
  const std::vector<string> spaced{string("west"), string("north")};
  ASSERT_EQ(clustermetric::choose(string(echo.c_str()), "nobody", 10, "east1.7", spaced, chosen, message), 0)
      << message.data();
  EXPECT_EQ(zqtest::readFile(got), "east1.7\n2\nwest\nnorth\n");
}

}  // namespace
