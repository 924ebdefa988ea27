#pragma once
// A job queue daemon object of cluster east (the main scale-across cluster, its inbound and
// outbound daemon this machine) in the test's
// process, in a multicluster of east, west (central manager 127.0.0.4, inbound daemons
// 127.0.0.4 and 127.0.0.5) and north (central manager 127.0.0.6, outbound daemon 127.0.0.7,
// no inbound daemon); and
// its stored jobs of ZmSteps. Nothing listens on those addresses.
#include <functional>
#include <string>

#include "lib/model/StepVars.h"
#include "lib/model/ZqMCluster.h"
#include "schedd/cluster/ZmStep.h"
#include "tests/schedd/InProcessSchedd.h"
#include "zqapi/util/HostName.h"

namespace dispatchtest {

class ScaleAcrossDaemon : public InProcessSchedd {
 protected:
  void TearDown() override {
    InProcessSchedd::TearDown();
    ZqMCluster::clear_known();
  }
  // The daemon, of the cluster named own; with eastLocal, east is a local cluster and west
  // the main one.
  void startEast(const std::string& own = "east", bool eastLocal = false) {
    const char* const mainMark = "\tmain_scale_across_cluster = true\n";
    const char* const localMark = "\tallow_scale_across_jobs = true\n";
    // The daemon knows itself by this machine's official name.
    const std::string self = localOfficialHostname();
    const std::string admin = cluster.writeFile(
        "Zorq_admin_mc",
        "east: type = cluster\n\tcentral_managers = localhost\n\tinbound_schedds = " + self +
            "\n\toutbound_schedds = " + self + "\n" +
            (eastLocal ? localMark : mainMark) +
            "west: type = cluster\n\tcentral_managers = 127.0.0.4\n\tinbound_schedds = 127.0.0.4 127.0.0.5\n" +
            (eastLocal ? mainMark : localMark) +
            "north: type = cluster\n\tcentral_managers = 127.0.0.6\n\toutbound_schedds = 127.0.0.7\n"
            "\tallow_scale_across_jobs = true\n");
    start("ADMIN_FILE = " + admin + "\nCLUSTER_NAME = " + own + "\n");
    ZqMCluster::load();
  }
  // A stored job "localhost.<n>" of steps scale-across steps (flags given), each made as
  // shape says, with a cluster record when asked.
  Job* storedJob(int steps, bool clusterInfo, int flags = StepVars::SCALE_ACROSS,
                 const std::function<void(ZmStep&)>& shape = nullptr) {
    auto* j = new Job;
    j->get_ref("test");
    j->number = static_cast<int>(jobs.size()) + 1;
    j->jobQueueKey = j->number;
    j->name = string(("localhost." + std::to_string(j->number)).c_str());
    j->queueDate = 1700000000;
    j->credential().uid = 4242;
    j->credential().userName = "owner";
    if (clusterInfo) j->makeClusterInfo();
    for (int k = 0; k < steps; ++k) {
      auto* s = static_cast<ZmStep*>(ZmStep::createZmStep());
      s->stepId = string((std::string(j->name.data()) + "." + std::to_string(k)).c_str());
      s->stepVars().flags = flags;
      if (shape) shape(*s);
      j->addStep(s);
    }
    jobs.push_back(j);
    EXPECT_EQ(daemon->jobQueue->store(*j, j->jobQueueKey), 0);
    EXPECT_EQ(daemon->insertJob(j, 0), 0);
    return j;
  }
};

}  // namespace dispatchtest
