// RemoteSendAllJobs (181) over N queued scale-across jobs (10,000 by default), each listing
// the asking cluster with its two maps, at a job queue daemon object in this process: how
// long the job tree lock is held in all while the jobs go out, and how long the whole list
// takes. A probe thread takes and lets go the tree lock without pause meanwhile; what it
// waits for, added up, is the time the list held the lock. Target: under 20 ms in all.
// Run by hand from the release build: bench/schedd/cluster_jobs_bench [N].
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "lib/model/Job.h"
#include "lib/model/SharedRecords.h"
#include "lib/model/StepVars.h"
#include "lib/model/ZqMCluster.h"
#include "lib/stream/StreamConnection.h"
#include "lib/stream/ZqStream.h"
#include "schedd/cluster/SendClusterJobs.h"
#include "schedd/cluster/ZmStep.h"
#include "schedd/daemon/ZmDaemon.h"
#include "tests/support/DaemonTest.h"
#include "zqapi/config/ZqConfig.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

datum* buffer(size_t bytes) {
  auto* d = new datum;
  d->dsize = static_cast<int>(bytes);
  d->dptr = new char[bytes]();
  return d;
}

Job* makeJob(int n) {
  auto* j = new Job;
  j->get_ref("bench");
  j->number = n;
  j->jobQueueKey = n;
  j->name = string(("localhost." + std::to_string(n)).c_str());
  j->queueDate = 1700000000;
  j->credential().uid = 4242;
  j->credential().userName = "owner";
  auto* s = static_cast<ZmStep*>(ZmStep::createZmStep());
  s->stepId = string((std::string(j->name.data()) + ".0").c_str());
  s->stepVars().flags = StepVars::SCALE_ACROSS;
  s->addStepCluster(string("west"));
  ZmClusterAttribute* a = s->clusterAttribute(string("west"));
  a->setJobMap(buffer(512));
  a->setCredentialMap(buffer(256));
  j->addStep(s);
  return j;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? atoi(argv[1]) : 10000;
  zqtest::TestCluster cluster;
  if (!cluster.ready()) {
    fprintf(stderr, "no test cluster: %s\n", cluster.error().c_str());
    return 2;
  }
  const std::string spool = cluster.dir() + "/spool";
  mkdir(spool.c_str(), 0755);
  const std::string admin = cluster.writeFile(
      "Zorq_admin_mc",
      "east: type = cluster\n\tcentral_managers = localhost\n\tmain_scale_across_cluster = true\n"
      "west: type = cluster\n\tcentral_managers = 127.0.0.4\n\tallow_scale_across_jobs = true\n");
  const std::string conf =
      cluster.writeConfig("SPOOL = " + spool + "\nADMIN_FILE = " + admin + "\nCLUSTER_NAME = east\n");
  ZqConfigSources src;
  src.config_file = conf.c_str();
  if (ZqConfig::load("cluster_jobs_bench", &src) != 0) return 2;
  register_shared_records();
  ZqMCluster::load();
  auto* daemon = new ZmDaemon(1);
  daemon->init_spool();
  for (int i = 1; i <= n; ++i) {
    Job* j = makeJob(i);
    if (daemon->insertJob(j, 0) != 0) {
      fprintf(stderr, "job %d not queued\n", i);
      return 2;
    }
    j->rel_ref("bench");
  }

  std::atomic<bool> done{false};
  double waited = 0, longest = 0;
  std::thread probe([&] {
    while (!done.load()) {
      const auto t0 = Clock::now();
      daemon->globalScheddTreeLock.p();
      const double w = ms(Clock::now() - t0);
      daemon->globalScheddTreeLock.v();
      // An uncontended take costs well under this.
      if (w > 0.02) {
        waited += w;
        if (w > longest) longest = w;
      }
    }
  });
  auto* out = new MemoryConnection;
  int routed = 0;
  size_t bytes = 0;
  const auto t0 = Clock::now();
  {
    ZqStream s(out, 65536, 65536);
    routed = clusterjobs::sendClusterJobs(s, string("west"));
    s.endofrecord(1);
    bytes = out->written().size();
  }
  const double whole = ms(Clock::now() - t0);
  done = true;
  probe.join();
  printf("181 over %d queued jobs: %d routed, %zu bytes in %.1f ms; job tree lock held %.2f ms in "
         "all (longest hold %.2f ms); target under 20 ms in all\n",
         n, routed, bytes, whole, waited, longest);
  return routed == n && waited < 20.0 ? 0 : 1;
}
