// The job queue daemon's answers about the multicluster as a whole, as a program: the
// multicluster query (141) with and without the version text, outside a multicluster; the
// negotiator's refetch request (116), whose resets (180) reach the other clusters' fake
// negotiators, each proven with this cluster's key; the clearing of a job queue key (152),
// which spares a key a job of the daemon holds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "lib/model/QueryParms.h"
#include "lib/model/SharedRecords.h"
#include "lib/model/ZqMCluster.h"
#include "lib/model/ZqMachine.h"
#include "lib/object/Element.h"
#include "lib/stream/ZqStream.h"
#include "tests/schedd/SubmitClient.h"
#include "tests/support/DaemonTest.h"
#include "tests/support/ScheddFixture.h"
#include "zqapi/identity/ClusterProof.h"
#include "zqapi/net/Socket.h"
#include "zqapi/store/JobQueue.h"

using namespace zqtest;

namespace {

struct MClusterAnswer {
  int count = -1;
  std::vector<std::string> names;
  bool hasVersion = false;
  std::string version;
};

class MultiClusterDaemon : public ScheddFixture {
 protected:
  MultiClusterDaemon() { debug = "D_SCHEDD D_MUSTER D_FULLDEBUG"; }
  void TearDown() override {
    ScheddFixture::TearDown();
    if (!keys.empty()) system(("rm -rf '" + keys + "'").c_str());
  }
  // The daemon of cluster "here" in a multicluster of four: east and north take part in
  // scale-across scheduling, west does not; east's and west's central managers are fakes.
  void startInMulticluster() {
    keys = makeTrustingClusterKeys("zq_refetch_keys", {"here", "east", "west", "north"});
    ASSERT_FALSE(keys.empty());
    const int cm = negotiator->port();
    for (auto [name, address] : {std::pair{"east", "127.0.0.2"}, std::pair{"west", "127.0.0.3"}}) {
      auto peer = std::make_unique<FakePeer>([](ZqStream&, const TransHeader&, const MungeCredential&) {}, cm,
                                             address);
      ASSERT_TRUE(peer->ready()) << address;
      peer->setClusterKeys(ClusterKeys{string(name), string((keys + "/" + name).c_str())});
      peers.push_back(std::move(peer));
    }
    ASSERT_TRUE(launch("CLUSTER_NAME = here\nCLUSTER_AUTH_DIR = " + keys + "/here\n", [&] {
      admin = cluster.writeFile("Zorq_admin",
                                "default: type = user\ndefault: type = group\nbatch: type = class\n"
                                "here: type = cluster\n\tlocal = true\n\tinbound_schedds = localhost\n"
                                "east: type = cluster\n\tcentral_managers = 127.0.0.2\n\tallow_scale_across_jobs = true\n"
                                "west: type = cluster\n\tcentral_managers = 127.0.0.3\n"
                                "north: type = cluster\n\tcentral_managers = 127.0.0.4\n\tallow_scale_across_jobs = true\n");
    })) << (daemon ? daemon->output() : "");
  }
  // 141 from a peer of version version.
  MClusterAnswer queryMCluster(int version = ZqStream::CURRENT_VERSION) {
    MClusterAnswer a;
    SocketConnection* c = connectTcp(port);
    if (c == nullptr) return a;
    ZqStream s(c);
    s.setTimeout(20);
    if (!sendHeader(s, 141, true, version)) return a;
    QueryParms q;
    s.encode();
    Element* e = &q;
    if (!Element::route_element(s, e) || !s.endofrecord(1)) return a;
    s.decode();
    if (!s.route(a.count) || !s.skiprecord()) return a;
    for (int i = 0; i < a.count; ++i) {
      Element* got = nullptr;
      if (!Element::route_decode(s, got) || got == nullptr) return a;
      if (auto* m = dynamic_cast<ZqMCluster*>(got)) a.names.push_back(m->name.data());
      Element::free_elem(got);
    }
    string text;
    a.hasVersion = s.route(text) != 0;
    a.version = text.data();
    return a;
  }
  // 116 as the central manager: mode and, for mode 1, names; the int answered, -9 when none.
  int refetch(int mode, const std::vector<std::string>& names = {}) {
    SocketConnection* c = connectTcp(port);
    if (c == nullptr) return -9;
    ZqStream s(c);
    s.setTimeout(20);
    if (!sendHeader(s, 116, true)) return -9;
    s.encode();
    Vector<string> list(0, 5);
    for (const std::string& n : names) list.insert(string(n.c_str()));
    if (!s.route(mode) || (mode == 1 && !list.route(s)) || !s.endofrecord(1)) return -9;
    s.decode();
    int answer = -9;
    return s.route(answer) ? answer : -9;
  }
  // The resets (180) the fake negotiator of cluster i was sent.
  long resets(int i) {
    const std::vector<int> got = peers[i]->received();
    return std::count(got.begin(), got.end(), 180);
  }
  // Once the first reset to the cluster was delivered.
  bool contactKnown(const std::string& cluster) {
    return within(20, [&] {
      return daemon->output().find("The contact of cluster " + cluster + "'s central manager is known.") !=
             std::string::npos;
    });
  }
  // Once cluster i's fake negotiator was sent n resets.
  bool resetsReach(int i, long n) {
    return within(20, [&] { return resets(i) >= n; });
  }
  std::string keys;
  std::vector<std::unique_ptr<FakePeer>> peers;  // east, west
};

TEST_F(MultiClusterDaemon, TheMulticlusterQueryListsThisClusterFirstAndTheVersionOnlyForNewerPeers) {
  ASSERT_NO_FATAL_FAILURE(startInMulticluster());
  MClusterAnswer a = queryMCluster();
  EXPECT_EQ(a.count, 4);
  EXPECT_EQ(a.names, (std::vector<std::string>{"here", "east", "west", "north"}));
  EXPECT_TRUE(a.hasVersion);
  EXPECT_EQ(a.version.substr(a.version.size() - 5), "  191") << a.version;

  for (int version : {131, 100}) {
    MClusterAnswer old = queryMCluster(version);
    EXPECT_EQ(old.count, 4) << version;
    EXPECT_EQ(old.names.size(), 4u) << version;
    EXPECT_FALSE(old.hasVersion) << version << ": " << old.version;
  }
  EXPECT_TRUE(queryMCluster(132).hasVersion);
}

TEST_F(MultiClusterDaemon, OutsideAMulticlusterTheCountIsZeroAndNothingFollows) {
  start();
  MClusterAnswer a = queryMCluster();
  EXPECT_EQ(a.count, 0);
  EXPECT_TRUE(a.names.empty());
  EXPECT_FALSE(a.hasVersion);
  // The refetch request is answered all the same.
  EXPECT_EQ(refetch(0), 1);
  EXPECT_NE(daemon->output().find("Multi-cluster environment is not configured."), std::string::npos);
}

// Mode 0 resets the scale-across members that are up with a known contact, mode 1 the listed
// clusters, marking them up: a cluster newly up gets one reset as its contact request, one
// already up and known a reset of its own.
TEST_F(MultiClusterDaemon, RefetchResetsTheClustersItIsAskedFor) {
  ASSERT_NO_FATAL_FAILURE(startInMulticluster());
  enum { EAST = 0, WEST = 1 };
  EXPECT_EQ(refetch(0), 1);
  EXPECT_EQ(refetch(1, {}), 1);
  EXPECT_EQ(resets(EAST) + resets(WEST), 0) << "no cluster is up";

  EXPECT_EQ(refetch(1, {"east"}), 1);
  ASSERT_TRUE(contactKnown("east")) << daemon->output();
  ASSERT_TRUE(resetsReach(EAST, 1));

  // East takes part in scale-across scheduling, west does not (and is not up).
  EXPECT_EQ(refetch(0), 1);
  ASSERT_TRUE(resetsReach(EAST, 2)) << daemon->output();

  EXPECT_EQ(refetch(1, {"west", "east"}), 1);
  ASSERT_TRUE(resetsReach(EAST, 3)) << daemon->output();
  ASSERT_TRUE(resetsReach(WEST, 1)) << daemon->output();
  EXPECT_TRUE(contactKnown("west"));

  // West is up now but no scale-across member: mode 0 leaves it.
  EXPECT_EQ(refetch(0), 1);
  ASSERT_TRUE(resetsReach(EAST, 4)) << daemon->output();
  EXPECT_EQ(resets(EAST), 4);
  EXPECT_EQ(resets(WEST), 1);
  EXPECT_EQ(count(daemon->output(), "Queuing reset to cluster north"), 0u);
}

TEST_F(MultiClusterDaemon, ARefetchRequestThatDoesNotReadIsNotAnswered) {
  start();
  EXPECT_EQ(refetch(5), -9);
  EXPECT_NE(daemon->output().find("Error encountered receiving cluster list."), std::string::npos);
}

// 152 clears the record under a key nothing holds (here a job that the start-up scan passed
// over); the key of a queued job, 0 and -1 clear nothing.
TEST_F(MultiClusterDaemon, AKeyHeldByAJobOfTheDaemonIsNotCleared) {
  register_shared_records();
  ZqMachine::register_model_kinds();
  {
    JobQueue q((spool + "/job_queue").c_str(), O_RDWR | O_CREAT, 0660);
    JobSpec spec;
    spec.number = 1;
    Job* job = makeJob(spec);
    ASSERT_EQ(q.store(*job, 1), 0);
    job->rel_ref("test");
    // A job whose step another stored job holds: the start-up scan passes it over.
    spec.number = 2;
    spec.stepIdOverride = "localhost.1.0";
    job = makeJob(spec);
    ASSERT_EQ(q.store(*job, 7), 0);
    job->rel_ref("test");
    ASSERT_EQ(q.setCluster(10), 0);
    std::ofstream(spool + "/job000001.ickpt.0") << "#!/bin/sh\n";
  }
  start();
  ASSERT_TRUE(within(20, [&] {
    return daemon->output().find("Stored job localhost.2 (job queue key 2) is skipped") != std::string::npos;
  })) << daemon->output();
  auto clear = [&](int key) {
    SocketConnection* c = connectTcp(port);
    ASSERT_NE(c, nullptr);
    ZqStream s(c);
    s.setTimeout(20);
    ASSERT_TRUE(sendHeader(s, 152, true));
    s.encode();
    ASSERT_TRUE(s.route(key) && s.endofrecord(1));
  };
  for (int key : {1, 0, -1, 7}) clear(key);
  ASSERT_TRUE(within(20, [&] { return daemon->output().find("Clearing jobqueue_key 7.") != std::string::npos; }));
  EXPECT_NE(daemon->output().find("jobqueue_key 1 belongs to a job of this daemon"), std::string::npos);
  stop();
  JobQueue q((spool + "/job_queue").c_str(), O_RDWR, 0);
  Job* kept = q.fetch(1);
  ASSERT_NE(kept, nullptr) << "the queued job's record was cleared";
  kept->rel_ref("test");
  EXPECT_EQ(q.fetch(7), nullptr);
}

}  // namespace
