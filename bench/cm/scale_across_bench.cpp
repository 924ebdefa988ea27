// One dispatching cycle of the main cluster of a scale-across multicluster with 50 waiting
// scale-across steps over two local clusters, whose negotiators are fakes on their own
// loopback addresses (tests/cm/FakeLocalNegotiator.h): each proves its cluster, answers the
// holds and offers two nodes for every step. Every step is held on, asked for its shares,
// divided and started on both clusters, so the cycle does for each step the exchanges of a
// start now (a hold and a share request, each a round trip to both clusters) and queues its
// orders. Target: under 3 s for 50 steps. The line says how many steps started; a cycle in
// which not every step started fails.
//
// Usage: scale_across_bench [steps]   (default 50)
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/cm/BenchDaemon.h"
#include "cm/model/ScaleAcrossStepData.h"
#include "lib/model/Node.h"
#include "lib/model/Task.h"
#include "lib/model/ZqMCluster.h"
#include "lib/trans/Machine.h"
#include "lib/trans/MachineQueue.h"
#include "tests/cm/FakeLocalNegotiator.h"
#include "tests/cm/TestSteps.h"
#include "zqapi/config/ZqConfig.h"

namespace {

int freePortNumber() { return zqtest::freePort(); }

cm* mainCluster(const std::string& keys) {
  const std::string dir = scratch::directory("scale_across_bench");
  if (dir.empty()) return nullptr;
  const std::string admin = dir + "/admin", conf = dir + "/config";
  FILE* a = fopen(admin.c_str(), "w");
  if (a == nullptr) return nullptr;
  fputs("default: type = class\n\tmaxjobs = 1000\n"
        "default: type = user\n\tmaxjobs = 1000\n"
        "default: type = group\n\tmaxjobs = 1000\n"
        "default: type = machine\n"
        "localhost: type = machine\n"
        "east: type = cluster\n\tcentral_managers = localhost\n\tmain_scale_across_cluster = true\n"
        "west: type = cluster\n\tcentral_managers = 127.0.0.2\n\tallow_scale_across_jobs = true\n"
        "north: type = cluster\n\tcentral_managers = 127.0.0.3\n\tallow_scale_across_jobs = true\n",
        a);
  fclose(a);
  FILE* c = fopen(conf.c_str(), "w");
  if (c == nullptr) return nullptr;
  // The job queue daemons' orders (the starts) go to a port where nobody listens.
  fprintf(c,
          "ADMIN_FILE = %s\nCLUSTER_NAME = east\nSCALE_ACROSS_SCHEDULING = true\nSCHEDULER_TYPE = BACKFILL\n"
          "LOCAL_CM_POLLING_INTERVAL = 0\nSCALE_ACROSS_RESPONSE_TIMEOUT = 20\nCLUSTER_AUTH_DIR = %s/east\n"
          "SCHEDD_STREAM_PORT = %d\nSTARTD_STREAM_PORT = %d\nNEGOTIATOR_STREAM_PORT = %d\n",
          admin.c_str(), keys.c_str(), freePortNumber(), freePortNumber(), freePortNumber());
  fclose(c);
  Printer::setDefPrinter(nullptr);
  return bench::configuredDaemon("scale_across_bench", conf);
}

}  // namespace

int main(int argc, char** argv) {
  const int steps = argc > 1 ? std::max(1, atoi(argv[1])) : 50;
  const std::string keys = zqtest::makeTrustingClusterKeys("zq_sa_bench_keys", {"east", "west", "north"});
  if (keys.empty()) {
    fprintf(stderr, "scale_across_bench: cannot make the clusters' keys\n");
    return 1;
  }
  cm* daemon = mainCluster(keys);
  Hard* hard = daemon ? dynamic_cast<Hard*>(daemon->scheduler) : nullptr;
  if (hard == nullptr) {
    fprintf(stderr, "scale_across_bench: the main cluster's negotiator cannot be made\n");
    return 1;
  }
  const int port = ZqConfig::this_cluster->get_int("NEGOTIATOR_STREAM_PORT", 0, 0, 65535);
  int rc = 1;
  {
    zqtest::FakeLocalNegotiator west_cm("west", "127.0.0.2", port), north_cm("north", "127.0.0.3", port);
    west_cm.keys(keys + "/west");
    north_cm.keys(keys + "/north");
    ZqMCluster* west = ZqMCluster::find("west");
    ZqMCluster* north = ZqMCluster::find("north");
    for (ZqMCluster* c : {west, north}) c->changeFlag(ZqMCluster::UP, 1);
    west_cm.offer(0, {{2, 1}});
    north_cm.offer(0, {{2, 1}});

    std::vector<cmStep*> made;
    for (int i = 0; i < steps; ++i) {
      const std::string id = "east." + std::to_string(i + 1);
      cmJob* j = new cmJob;
      j->get_ref("bench");
      j->name = id.c_str();
      j->queueDate = 1000 + i;
      j->scheddHost = "localhost";
      j->credential().userName = "alice";
      cmModel::the().jobpath.enqueue(j, &j->name);
      cmStep* s = cmtest::oneNodeStep((id + ".0").c_str());
      s->get_ref("bench");
      s->stepVars().flags |= StepVars::SCALE_ACROSS;
      s->stepVars().wallClock()->hard = 3600;
      UiLink<Node>* link = nullptr;
      Node* n = s->getFirstNode(link);
      n->minInstances = n->maxInstances = 3;
      bench::fileStep(daemon, j, s);
      // Arrived at both clusters, as their answers to the distribution say.
      ScaleAcrossStepData* sa = s->getScaleAcross();
      s->scale_across_lock.p();
      sa->arrival_states.state(west, ScaleAcross::RECEIVED);
      sa->arrival_states.state(north, ScaleAcross::RECEIVED);
      s->scale_across_lock.v();
      made.push_back(s);
    }
    const auto begin = std::chrono::steady_clock::now();
    hard->do_dispatching();
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
    int started = 0;
    for (cmStep* s : made) started += s->state != Step::IDLE;
    printf("scale-across main cycle: %d steps over 2 local clusters: %8.1f ms (%d started, target 3000 ms)\n", steps,
           ms, started);
    fflush(stdout);
    rc = started == steps ? 0 : 1;
    for (ZqMCluster* c : {west, north}) {
      Machine::get_machine(c->central_managers[0].data())->queueFor(SOCKET_STREAM, port)->drain();
      c->rel_ref("bench");
    }
  }
  std::string rm = "rm -rf '" + keys + "'";
  if (system(rm.c_str()) != 0) fprintf(stderr, "scale_across_bench: cannot remove %s\n", keys.c_str());
  scratch::removeAll();
  // The daemon object, its queues and the steps go with the process.
  fflush(stdout);
  _exit(rc);
}
