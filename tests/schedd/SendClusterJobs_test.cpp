// RemoteSendAllJobs (181) at the job queue daemon object of the test's process: another
// cluster's central manager gets the scale-across jobs that list its cluster, each with the
// maps of that cluster's attribute, and nothing else; a routing that fails stops there and
// leaves no job with an extra reference; a sender that is not a central manager of the
// cluster it names gets nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/model/StepVars.h"
#include "lib/model/ZqMCluster.h"
#include "schedd/cluster/SendClusterJobs.h"
#include "schedd/cluster/ZmStep.h"
#include "schedd/intake/SendAllJobs.h"
#include "tests/cm/MemoryTransport.h"
#include "tests/schedd/ScaleAcrossDaemon.h"

using namespace dispatchtest;

namespace {

datum* buffer(const std::string& bytes) {
  auto* d = new datum;
  d->dsize = static_cast<int>(bytes.size());
  d->dptr = new char[bytes.size()];
  memcpy(d->dptr, bytes.data(), bytes.size());
  return d;
}

// What a central manager reads from 181: per job its id and its two maps ("" for none).
struct Sent {
  std::string job, jobMap, credentialMap;
  bool operator==(const Sent& o) const {
    return job == o.job && jobMap == o.jobMap && credentialMap == o.credentialMap;
  }
};
struct Reply {
  std::vector<Sent> jobs;
  int count = -1;  // the ending integer element; -1 when none came
};

Reply readReply(const std::vector<char>& bytes) {
  Reply r;
  if (bytes.empty()) return r;
  ZqStream in(new MemoryConnection(bytes.data(), static_cast<unsigned>(bytes.size())));
  in.decode();
  if (!in.skiprecord()) return r;
  for (;;) {
    Element* e = nullptr;
    if (!Element::route_decode(in, e) || e == nullptr) return r;
    if (e->type() == KIND_Integer) {
      e->to_int(r.count);
      Element::free_elem(e);
      return r;
    }
    Job* job = dynamic_cast<Job*>(e);
    if (job == nullptr) {
      Element::free_elem(e);
      return r;
    }
    Sent s{job->name.data(), "", ""};
    Element::free_elem(e);
    for (std::string* map : {&s.jobMap, &s.credentialMap}) {
      int kind = -1;
      if (!in.route(kind)) return r;
      if (kind == 0) continue;
      datum d{nullptr, 0};
      if (!in.route(&d)) return r;
      *map = std::to_string(kind) + ":" + std::string(d.dptr, static_cast<size_t>(d.dsize));
      delete[] d.dptr;
    }
    r.jobs.push_back(s);
  }
}

// Fails the one write that would pass limit bytes; the writes after it go through again,
// so only the sender's own stop keeps later jobs off the stream.
class FailingConnection : public MemoryConnection {
 public:
  explicit FailingConnection(size_t limit) : limit_(limit) {}
  int write(const void* b, unsigned n) override {
    if (!failed_ && written().size() + n > limit_) {
      failed_ = true;
      return fail(EPIPE);
    }
    return MemoryConnection::write(b, n);
  }

 private:
  size_t limit_;
  bool failed_ = false;
};

class SendClusterJobs : public ScaleAcrossDaemon {
 protected:
  enum Listing { NOT_SCALE_ACROSS, NOT_LISTED, NO_MAPS, MAPS, JOB_MAP_ONLY };
  // A stored job of steps steps, each listing what listing says of cluster west, and north.
  Job* jobIn(Listing listing, int steps = 1) {
    const int n = static_cast<int>(jobs.size()) + 1;
    return storedJob(steps, false, listing == NOT_SCALE_ACROSS ? 0 : StepVars::SCALE_ACROSS, [&](ZmStep& s) {
      s.stepVars().initialDir = "/home/owner/a/rather/long/initial/directory/for/the/record";
      if (listing != NOT_LISTED) s.addStepCluster(string("west"));
      s.addStepCluster(string("north"));
      if (ZmClusterAttribute* a = s.clusterAttribute(string("west"))) {
        if (listing == MAPS || listing == JOB_MAP_ONLY) a->setJobMap(buffer("jm-" + std::to_string(n)));
        if (listing == MAPS) a->setCredentialMap(buffer("cm-" + std::to_string(n)));
      }
    });
  }
  std::vector<char> ask(const ProvenIdentity& who, const char* cluster) {
    std::vector<char> in = zqtest::records([&](ZqStream& s) {
      string n(cluster);
      s.route(n);
    });
    return zqtest::runInbound<SendAllJobsInboundTransaction>(181, in, who, who.machine);
  }
  ProvenIdentity westCM() { return zqtest::provenCluster(Machine::get_machine("127.0.0.4"), "west"); }
  std::vector<int> refs() {
    std::vector<int> out;
    for (Job* j : jobs) {
      ScheddJob* r = daemon->findJob(j->name);
      out.push_back(r ? r->display_ref() : -1);
      if (r) r->dropRef("test");
    }
    return out;
  }
};

// Only scale-across jobs whose first step lists the cluster go, in tree order, each followed
// by its maps (0 for one the attribute does not hold); the count ends the list.
TEST_F(SendClusterJobs, TheClustersScaleAcrossJobsGoWithTheirMaps) {
  startEast();
  jobIn(MAPS);
  jobIn(NOT_SCALE_ACROSS);
  jobIn(NOT_LISTED);
  jobIn(NO_MAPS);
  jobIn(JOB_MAP_ONLY);
  const Reply r = readReply(ask(westCM(), "west"));
  const std::vector<Sent> want = {{"localhost.1", "41503:jm-1", "41504:cm-1"},
                                  {"localhost.4", "", ""},
                                  {"localhost.5", "41503:jm-5", ""}};
  EXPECT_EQ(r.jobs, want);
  EXPECT_EQ(r.count, 3);
  // A cluster the steps list without maps gets its jobs with two zeros.
  const Reply north = readReply(ask(zqtest::provenCluster(Machine::get_machine("127.0.0.6"), "north"), "north"));
  EXPECT_EQ(north.jobs.size(), 4u);
  EXPECT_EQ(north.count, 4);
}

TEST_F(SendClusterJobs, WithoutJobsOnlyTheCountGoes) {
  startEast();
  const Reply r = readReply(ask(westCM(), "west"));
  EXPECT_TRUE(r.jobs.empty());
  EXPECT_EQ(r.count, 0);
}

// The jobs and their maps are another cluster's users' and credentials: only a central
// manager of the cluster named, proven by that cluster's key, gets them.
TEST_F(SendClusterJobs, OnlyACentralManagerOfTheNamedClusterGetsThem) {
  startEast();
  jobIn(MAPS);
  Machine* westcm = Machine::get_machine("127.0.0.4");
  Machine* westSchedd = Machine::get_machine("127.0.0.5");
  struct Case {
    const char* what;
    ProvenIdentity who;
    const char* cluster;
  } cases[] = {
      {"the cluster's job queue daemon", zqtest::provenCluster(westSchedd, "west"), "west"},
      {"another cluster's central manager", zqtest::provenCluster(Machine::get_machine("127.0.0.6"), "north"),
       "west"},
      {"a cluster other than the one proven", zqtest::provenCluster(westcm, "west"), "north"},
      {"this cluster's own daemon credentials", zqtest::provenSender(westcm), "west"},
      {"this cluster named", zqtest::provenCluster(Machine::get_machine("localhost"), "east"), "east"},
      {"a cluster not configured", zqtest::provenCluster(westcm, "nowhere"), "nowhere"},
  };
  auto up = [](const char* name) {
    ZqMCluster* c = ZqMCluster::find(name);
    const int on = c && c->hasFlag(ZqMCluster::UP);
    if (c) c->rel_ref("test");
    return on;
  };
  for (const Case& c : cases) {
    const Reply r = readReply(ask(c.who, c.cluster));
    EXPECT_TRUE(r.jobs.empty()) << c.what;
    EXPECT_EQ(r.count, -1) << c.what;
    EXPECT_FALSE(up("west")) << c.what;
    EXPECT_FALSE(up("north")) << c.what;
  }
  EXPECT_EQ(readReply(ask(westCM(), "west")).count, 1);
  EXPECT_TRUE(up("west")) << "its central manager asked: the cluster is up";
}

// The frame's cluster hooks start nothing here: up sets the cluster's up flag, down clears
// it, and the rest of the flag word stays as it was.
TEST_F(SendClusterJobs, TheClusterHooksSetAndClearOnlyTheUpFlag) {
  startEast();
  ZqMCluster* west = ZqMCluster::find("west");
  ASSERT_NE(west, nullptr);
  const int others = ZqMCluster::LOCAL_CLUSTER | ZqMCluster::CONTACT_KNOWN;
  struct Case {
    const char* what;
    int before;
    bool hookUp;
    int after;
  } cases[] = {
      {"up on a cluster that is down", others, true, others | ZqMCluster::UP},
      {"up on a cluster that is up", others | ZqMCluster::UP, true, others | ZqMCluster::UP},
      {"down on a cluster that is up", others | ZqMCluster::UP, false, others},
      {"down on a cluster that is down", others, false, others},
  };
  for (const Case& c : cases) {
    west->changeFlag(~0, 0);
    west->changeFlag(c.before, 1);
    if (c.hookUp)
      daemon->startClusterUpThread(west);
    else
      daemon->startClusterDownThread(west);
    int flags = 0;
    for (int bit = 1; bit <= 0x10; bit <<= 1)
      if (west->hasFlag(bit)) flags |= bit;
    EXPECT_EQ(flags, c.after) << c.what;
  }
  daemon->startClusterUpThread(nullptr);
  west->rel_ref("test");
}

// The first routing that fails ends the list: the jobs before it are counted, none after it
// is sent, and every job's reference count is what it was.
TEST_F(SendClusterJobs, AFailureOnTheThirdOfFiveJobsCountsTwoAndLeavesNoReference) {
  startEast();
  for (int k = 0; k < 5; ++k) jobIn(MAPS, 3);
  const std::vector<int> before = refs();
  size_t perJob = 0;
  {
    auto* whole = new MemoryConnection;
    ZqStream s(whole, 256, 256);
    EXPECT_EQ(clusterjobs::sendClusterJobs(s, string("west")), 5);
    s.endofrecord(1);
    perJob = whole->written().size() / 5;
  }
  ASSERT_GT(perJob, 1024u) << "a job takes several buffers";
  {
    auto* failing = new FailingConnection(perJob * 2 + perJob / 2);
    ZqStream s(failing, 256, 256);
    EXPECT_EQ(clusterjobs::sendClusterJobs(s, string("west")), 2);
  }
  EXPECT_EQ(refs(), before);
}

}  // namespace
