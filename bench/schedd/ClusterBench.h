#pragma once
// What the benches between two clusters in network namespaces share: a work directory with a
// one-step job's command file, shell loops that submit it as the bench's user at one
// cluster, and the count of their failures.
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/NamespacedClusters.h"

namespace e2e {

// How often what stands in text.
inline int countIn(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class ClusterBench : public NamespacedClusters {
 protected:
  void TearDown() override { tearDownClusters({"SchedLog", "NegotiatorLog"}, {"VERIDO", "efused", "rror"}); }

  // The work directory (every user may write in it) and the job command file in it.
  void writeOneJob() {
    work = dir + "/jobs";
    ASSERT_EQ(mkdir(work.c_str(), 0777), 0);
    ASSERT_EQ(chmod(work.c_str(), 01777), 0);
    cmd = work + "/one.cmd";
    std::ofstream(cmd) << "#!/bin/sh\n# @ job_name = one\n# @ initialdir = " << work << "\n# @ queue\ntrue\n";
    chmod(cmd.c_str(), 0755);
  }

  // loops shell loops at cluster host k, together submitting jobs jobs with `zqsubmit -q
  // <options> cmd`, each printing FAILED for a refused one; their process ids.
  std::vector<pid_t> startSubmitLoops(int k, int jobs, int loops, const std::string& options) {
    std::vector<pid_t> started;
    for (int n = 0; n < loops; ++n) {
      const int mine = jobs / loops + (n < jobs % loops ? 1 : 0);
      const std::string loop = "for i in $(seq " + std::to_string(mine) + "); do " + build +
                               "/commands/zqsubmit -q " + options + cmd + " || echo FAILED; done";
      pid_t p = -1;
      zqtest::runInNamespace(nets->names[k], addr(k), configFile(k), work,
                             {"runuser", "-u", user, "--", "sh", "-c", loop}, dir + "/loop" + std::to_string(n), 0, &p);
      started.push_back(p);
    }
    return started;
  }

  // The submissions the loops printed as failed.
  int failedSubmissions(int loops) {
    int failed = 0;
    for (int n = 0; n < loops; ++n) failed += countIn(zqtest::readFile(dir + "/loop" + std::to_string(n)), "FAILED");
    return failed;
  }

  std::string work, cmd;
};

}  // namespace e2e
