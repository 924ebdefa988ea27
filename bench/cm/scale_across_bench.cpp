// One dispatching cycle of the main cluster of a scale-across multicluster with 50 waiting
// scale-across steps over two local clusters, whose negotiators are fakes on their own
// loopback addresses (tests/cm/FakeLocalNegotiator.h): each proves its cluster, answers the
// holds and offers two nodes for every step. Every step is held on, asked for its shares,
// divided and started on both clusters, so the cycle does for each step the exchanges of a
// start now (a hold and a share request, each a round trip to both clusters) and queues its
// orders. Target: under 3 s for 50 steps. The line says how many steps started; a cycle in
// which not every step started fails.
//
// With --netns (as root) the main cluster and each local cluster sit in network namespaces
// of their own, joined by a routing namespace: the orders cross real links.
//
// Usage: scale_across_bench [steps] [--netns]   (default 50)
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <thread>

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
#include "tests/support/NetNamespaces.h"
#include "zqapi/config/ZqConfig.h"

namespace {

int freePortNumber() { return zqtest::freePort(); }

// Moves the calling thread into network namespace ns; what it makes afterwards stays there.
bool enter(const std::string& ns) {
  const int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  const bool in = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
  if (fd >= 0) close(fd);
  return in;
}

// The central managers of west and north.
std::string west_cm = "127.0.0.2", north_cm = "127.0.0.3";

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
        "east: type = cluster\n\tcentral_managers = localhost\n\tmain_scale_across_cluster = true\n",
        a);
  fprintf(a,
          "west: type = cluster\n\tcentral_managers = %s\n\tallow_scale_across_jobs = true\n"
          "north: type = cluster\n\tcentral_managers = %s\n\tallow_scale_across_jobs = true\n",
          west_cm.c_str(), north_cm.c_str());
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
  int steps = 50;
  bool netns = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--netns")
      netns = true;
    else
      steps = std::max(1, atoi(argv[i]));
  }
  // Made before any thread: the process's own thread then moves into the main cluster's.
  std::unique_ptr<zqtest::NetNamespaces> nets;
  if (netns) {
    nets = std::make_unique<zqtest::NetNamespaces>(4, "zqsb", "10.238");
    if (!nets->ok || !enter(nets->names[1])) {
      fprintf(stderr, "scale_across_bench: cannot make or enter the network namespaces (root needed)\n");
      return 1;
    }
    west_cm = nets->address(2);
    north_cm = nets->address(3);
  }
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
    // Each fake made on a thread in its cluster's namespace, when there is one.
    std::unique_ptr<zqtest::FakeLocalNegotiator> west_fake, north_fake;
    auto make = [&](std::unique_ptr<zqtest::FakeLocalNegotiator>& into, const char* name, const std::string& at, int k) {
      std::thread([&] {
        if (nets && !enter(nets->names[k])) return;
        into = std::make_unique<zqtest::FakeLocalNegotiator>(name, at.c_str(), port);
      }).join();
    };
    make(west_fake, "west", west_cm, 2);
    make(north_fake, "north", north_cm, 3);
    if (!west_fake || !north_fake || !west_fake->ready() || !north_fake->ready()) {
      fprintf(stderr, "scale_across_bench: the fake local negotiators cannot listen\n");
      nets.reset();
      _exit(1);
    }
    zqtest::FakeLocalNegotiator& west_cm = *west_fake;
    zqtest::FakeLocalNegotiator& north_cm = *north_fake;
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
    printf("scale-across main cycle: %d steps over 2 local clusters%s: %8.1f ms (%d started, target 3000 ms)\n",
           steps, nets ? " in network namespaces" : "", ms, started);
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
  nets.reset();
  // The daemon object, its queues and the steps go with the process.
  fflush(stdout);
  _exit(rc);
}
