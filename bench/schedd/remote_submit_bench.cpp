// Jobs submitted from one cluster to another: two clusters in network namespaces, each on
// keys of its own; N one-step jobs submitted at east with `zqsubmit -X west` by 4 shell loops
// at once, timed from the first submission until west's negotiator has queued them all.
// Target: 100 jobs within 30 s. Run by hand from the release build as root:
// bench/schedd/remote_submit_bench [N] (exit status 1 when the jobs did not all arrive within
// the target).
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bench/schedd/ClusterBench.h"

namespace {

using namespace e2e;

int g_jobs = 100;
constexpr int kLoops = 4;
constexpr int kTargetSeconds = 30;

class RemoteSubmitBench : public ClusterBench {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(setUpClusters({"east", "west"}, "zqrb", "10.226")); }
};

TEST_F(RemoteSubmitBench, JobsFromEastAreQueuedAtWest) {
  const std::string extra = "BIN = " + build + "/helpers\n";
  ASSERT_NO_FATAL_FAILURE(startCluster(0, extra));
  ASSERT_NO_FATAL_FAILURE(startCluster(1, extra));
  for (const Cluster& c : clusters) ASSERT_TRUE(waitLog(c.cm(), "SchedLog", "listening on", 120)) << c.name;
  ASSERT_TRUE(waitLog(clusters[1].cm(), "NegotiatorLog", "listening on", 120));
  ASSERT_NO_FATAL_FAILURE(writeOneJob());
  const int east = clusters[0].cm(), west = clusters[1].cm();
  const auto begin = std::chrono::steady_clock::now();
  const std::vector<pid_t> loops = startSubmitLoops(east, g_jobs, kLoops, "-X west ");
  const std::string queued = "is to be put in jobpath Btree";
  int arrived = 0;
  zqtest::within(120, [&] {
    arrived = countIn(log(west, "NegotiatorLog"), queued);
    return arrived >= g_jobs;
  });
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  for (pid_t p : loops) {
    zqtest::within(60, [&] { return waitpid(p, nullptr, WNOHANG) == p; });
  }
  const int failed = failedSubmissions(kLoops);
  printf("remote submission: %d of %d jobs queued at west's negotiator in %.1f s (%.1f jobs/s); %d submissions failed\n",
         arrived, g_jobs, seconds, arrived / seconds, failed);
  EXPECT_EQ(arrived, g_jobs);
  EXPECT_EQ(failed, 0);
  EXPECT_LE(seconds, kTargetSeconds * g_jobs / 100.0);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc > 1) g_jobs = std::max(1, atoi(argv[1]));
  return RUN_ALL_TESTS();
}
