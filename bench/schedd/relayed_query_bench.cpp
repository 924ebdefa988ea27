// A job query for another cluster: two clusters in network namespaces, each on keys of its
// own; N one-step jobs submitted at beta (4 shell loops at once), then `zqq -X beta` run at
// alpha five times, each timed from its start until it has printed beta's N steps. Target: the
// median within 2 s for 1,000 jobs. Run by hand from the release build as root:
// bench/schedd/relayed_query_bench [N] (exit status 1 when a listing was short or the median
// missed the target).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bench/schedd/ClusterBench.h"

namespace {

using namespace e2e;

int g_jobs = 1000;
constexpr int kLoops = 4;
constexpr int kRuns = 5;
constexpr double kTargetSeconds = 2.0;

class RelayedQueryBench : public ClusterBench {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(setUpClusters({"alpha", "beta"}, "zqqb", "10.236")); }
};

TEST_F(RelayedQueryBench, AJobQueryOfTheOtherClusterAnswersWithinTheTarget) {
  for (size_t k = 0; k < clusters.size(); ++k) ASSERT_NO_FATAL_FAILURE(startCluster(k));
  for (const Cluster& c : clusters) ASSERT_TRUE(waitLog(c.cm(), "SchedLog", "listening on", 120)) << c.name;
  const int a = clusters[0].cm(), b = clusters[1].cm();
  ASSERT_NO_FATAL_FAILURE(writeOneJob());
  const std::vector<pid_t> loops = startSubmitLoops(b, g_jobs, kLoops, "");
  for (pid_t p : loops) ASSERT_TRUE(zqtest::within(600, [&] { return waitpid(p, nullptr, WNOHANG) == p; }));
  ASSERT_TRUE(zqtest::within(120, [&] {
    return countIn(log(b, "NegotiatorLog"), "is to be put in jobpath Btree") >= g_jobs;
  })) << "beta's negotiator did not queue the jobs";

  std::vector<double> times;
  int shortListings = 0;
  for (int run = 0; run < kRuns; ++run) {
    const auto begin = std::chrono::steady_clock::now();
    const zqtest::Ran r = zqtest::runInNamespace(nets->names[a], addr(a), configFile(a), work,
                                                 {"runuser", "-u", user, "--", build + "/commands/zqq", "-X", "beta"},
                                                 dir + "/zqq" + std::to_string(run), 120);
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    const std::string total = std::to_string(g_jobs) + " job step(s) in queue";
    if (r.status != 0 || r.out.find(total) == std::string::npos) ++shortListings;
  }
  std::vector<double> sorted = times;
  std::sort(sorted.begin(), sorted.end());
  const double median = sorted[sorted.size() / 2];
  printf("relayed job query: %d jobs of beta listed at alpha in %.2f s median (min %.2f, max %.2f) over %d runs; "
         "%d short listings\n",
         g_jobs, median, sorted.front(), sorted.back(), kRuns, shortListings);
  EXPECT_EQ(shortListings, 0);
  EXPECT_LE(median, kTargetSeconds * g_jobs / 1000.0);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc > 1) g_jobs = std::max(1, atoi(argv[1]));
  return RUN_ALL_TESTS();
}
