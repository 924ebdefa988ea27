// A scale-across job's copies for the local clusters (173) at the job queue daemon object of
// the test's process: which clusters get a copy (137 with the distributing flag, to their
// first inbound daemon), which are reported to the central manager (183), what every step
// lists afterwards, and the answers for a job that cannot be distributed. The copies and
// reports are caught where they would be queued.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/model/ClusterInfo.h"
#include "lib/model/StepVars.h"
#include "schedd/cluster/DistributeJob.h"
#include "schedd/cluster/InboundJob.h"
#include "schedd/cluster/RemoteSubmit.h"
#include "schedd/cluster/ZmStep.h"
#include "tests/cm/MemoryTransport.h"
#include "tests/schedd/ScaleAcrossDaemon.h"

using namespace dispatchtest;

namespace {

struct Caught {
  struct Copy {
    std::string cluster, machine;
    bool distributing;
  };
  std::vector<Copy> copies;
  struct Report {
    std::string step, cluster;
    int reason;
  };
  std::vector<Report> reports;
};
Caught caught;
// The copies caught, each with a reference, when a test delivers them itself.
bool keepCopies = false;
std::vector<OutboundTransAction*> keptCopies;

int catchCopy(OutboundTransAction* tx, const string& machine, int) {
  auto* c = dynamic_cast<SubmitRemoteJobOutboundTransaction*>(tx);
  caught.copies.push_back({tx->peerCluster().data(), machine.data(), c && c->distributing()});
  tx->get_ref(nullptr);
  if (keepCopies)
    keptCopies.push_back(tx);
  else
    tx->rel_ref(nullptr);
  return 1;
}

int catchReport(OutboundTransAction* tx) {
  auto* r = dynamic_cast<DistributeFailOutboundTransaction*>(tx);
  if (r) caught.reports.push_back({r->stepId().data(), r->cluster().data(), r->reason()});
  tx->get_ref(nullptr);
  tx->rel_ref(nullptr);
  return 1;
}

class DistributeJob : public ScaleAcrossDaemon {
 protected:
  void SetUp() override {
    ScaleAcrossDaemon::SetUp();
    caught = Caught();
    distribution::setQueuers(&catchCopy, &catchReport);
  }
  void TearDown() override {
    distribution::setQueuers(nullptr, nullptr);
    ScaleAcrossDaemon::TearDown();
  }
  Job* scaleAcrossJob(int steps, bool withClusterInfo = true) { return storedJob(steps, withClusterInfo); }
  int distribute(const std::string& id, const std::vector<std::string>& names, Machine* from = nullptr) {
    std::vector<char> in = zqtest::records([&](ZqStream& s) {
      string job(id.c_str());
      Vector<string> list;
      for (const std::string& n : names) list.insert(string(n.c_str()));
      s.route(job);
      s.route(list);
    });
    if (from == nullptr) from = Machine::get_machine("localhost");
    return zqtest::answerOf(zqtest::runInbound<DistributeJobInboundTransaction>(
        173, in, zqtest::provenSender(from), from));
  }
  std::vector<std::vector<std::string>> stepClusters(Job* j) {
    std::vector<std::vector<std::string>> out;
    UiLink<Step>* link = nullptr;
    for (Step* s = j->getFirstJobStep(link); s; s = j->getNextJobStep(link)) {
      Step::readLock(s, "test", __LINE__);
      out.push_back(ZmStep::of(s)->stepClusterNames());
      Step::unlock(s, "test", __LINE__);
    }
    return out;
  }
};

// Of the clusters named, each one configured with inbound daemons gets a copy for scheduling
// (once, to its first inbound daemon) and is listed by every step; every other one is
// reported with reason 0 for the first step, and the order is answered as handled.
TEST_F(DistributeJob, EachUsableClusterGetsACopyAndIsListedTheOthersAreReported) {
  using Names = std::vector<std::string>;
  struct Case {
    const char* what;
    Names names;
    Names copied;    // clusters that got a copy
    Names reported;  // clusters reported with 183
  } cases[] = {
      {"one configured, one not", {"west", "nowhere"}, {"west"}, {"nowhere"}},
      {"a cluster without inbound daemons", {"north", "west"}, {"west"}, {"north"}},
      {"this cluster itself", {"east"}, {}, {"east"}},
      {"no usable cluster", {"nowhere", "north"}, {}, {"nowhere", "north"}},
      {"a cluster named twice gets one copy", {"west", "west"}, {"west"}, {}},
      {"no cluster named", {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    startEast();
    caught = Caught();
    Job* j = scaleAcrossJob(2);
    EXPECT_EQ(distribute(j->name.data(), c.names), 0);
    Names copied, reported;
    for (const Caught::Copy& k : caught.copies) {
      copied.push_back(k.cluster);
      EXPECT_EQ(k.machine, "127.0.0.4") << "the first inbound daemon";
      EXPECT_TRUE(k.distributing);
    }
    for (const Caught::Report& r : caught.reports) {
      reported.push_back(r.cluster);
      EXPECT_EQ(r.step, std::string(j->name.data()) + ".0");
      EXPECT_EQ(r.reason, 0);
    }
    EXPECT_EQ(copied, c.copied);
    EXPECT_EQ(reported, c.reported);
    const Names listed = c.copied.empty() ? Names{} : Names{"west"};
    for (const Names& each : stepClusters(j)) EXPECT_EQ(each, listed);
    // The copies carry this cluster as the one that sends them.
    ClusterInfo* info = j->clusterInfo();
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->sendingCluster.data(), "east");
  }
}

// A copy the other cluster's inbound daemon refuses is reported to the central manager for
// the job's first step: reason 1 where a later try may pass (it could not insert the job, or
// is drained), 0 otherwise. The job stays here, its steps still listing the cluster.
TEST_F(DistributeJob, ACopyTheOtherClusterRefusesIsReported) {
  struct Case {
    const char* what;
    int answer;
    int reason;
  } cases[] = {
      {"could not insert", remotesubmit::NOT_INSERTED, 1},
      {"drained", remotesubmit::DRAINED, 1},
      {"an invalid copy", remotesubmit::INVALID_COPY, 0},
      {"not an inbound daemon there", remotesubmit::NOT_INBOUND, 0},
  };
  startEast();
  keepCopies = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    caught = Caught();
    Job* j = scaleAcrossJob(2);
    EXPECT_EQ(distribute(j->name.data(), {"west"}), 0);
    ASSERT_EQ(keptCopies.size(), 1u);
    EXPECT_TRUE(caught.reports.empty()) << "nothing is reported before the answer";
    // The inbound daemon's first answer, with its text.
    std::vector<char> reply = zqtest::records([&](ZqStream& out) {
      int first = c.answer;
      string text("refused there");
      out.route(first);
      out.route(text);
    });
    auto* conn = new MemoryConnection(reply.data(), static_cast<unsigned>(reply.size()));
    ZqStream stream(conn);
    stream.decode();
    stream.skiprecord();
    stream.encode();
    keptCopies[0]->executeCommand(&stream);
    Thread::loseControl();
    keptCopies[0]->rel_ref(nullptr);
    keptCopies.clear();
    ASSERT_EQ(caught.reports.size(), 1u);
    EXPECT_EQ(caught.reports[0].step, std::string(j->name.data()) + ".0");
    EXPECT_EQ(caught.reports[0].cluster, "west");
    EXPECT_EQ(caught.reports[0].reason, c.reason);
    ScheddJob* held = daemon->findJob(j->name);
    EXPECT_NE(held, nullptr) << "the job is this daemon's own";
    if (held) held->dropRef("test");
    for (const std::vector<std::string>& each : stepClusters(j))
      EXPECT_EQ(each, std::vector<std::string>{"west"});
  }
  keepCopies = false;
}

// An order the daemon cannot carry out is answered with why, and nothing is sent.
TEST_F(DistributeJob, AJobThatCannotBeDistributedIsAnsweredAndNothingIsSent) {
  struct Case {
    const char* what;
    const char* cluster;  // this cluster's name
    bool known;
    bool clusterInfo;
    int answer;
  } cases[] = {
      {"an unknown job", "east", false, true, 1},
      {"a job without a cluster record", "east", true, false, 2},
      {"a cluster in no multicluster", "elsewhere", true, true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    startEast(c.cluster);
    caught = Caught();
    Job* j = scaleAcrossJob(1, c.clusterInfo);
    EXPECT_EQ(distribute(c.known ? j->name.data() : "localhost.99", {"west", "nowhere"}), c.answer);
    EXPECT_TRUE(caught.copies.empty());
    EXPECT_TRUE(caught.reports.empty());
    for (const auto& each : stepClusters(j)) EXPECT_TRUE(each.empty());
  }
}

// A request that cannot be read is not answered and changes nothing.
TEST_F(DistributeJob, AnUnreadableRequestIsNotAnswered) {
  startEast();
  Job* j = scaleAcrossJob(1);
  std::vector<char> in = zqtest::records([&](ZqStream& s) {
    string job(j->name);
    s.route(job);
  });
  Machine* cm = Machine::get_machine("localhost");
  EXPECT_TRUE(zqtest::runInbound<DistributeJobInboundTransaction>(173, in, zqtest::provenSender(cm), cm)
                  .empty());
  EXPECT_TRUE(caught.copies.empty());
  EXPECT_TRUE(caught.reports.empty());
}

// A copy for scheduling (137 with the distributing flag) is taken only by a local
// scale-across cluster and only from its main cluster; the copy of a job that is no
// scale-across job is no valid copy.
TEST_F(DistributeJob, ACopyIsTakenOnlyByALocalClusterFromItsMainCluster) {
  struct Case {
    const char* what;
    bool eastLocal;       // east (this daemon's cluster) local, west the main cluster
    const char* sender;   // the proven cluster, from its job queue daemon
    const char* machine;
    int flags;            // the copy's first step
    int first;            // the first answer
  } cases[] = {
      {"at the main cluster", false, "west", "127.0.0.4", StepVars::SCALE_ACROSS, 5},
      {"from a local cluster", true, "north", "127.0.0.7", StepVars::SCALE_ACROSS, 5},
      {"of a job that is no scale-across job", true, "west", "127.0.0.4", 0, 2},
      {"at a local cluster from its main cluster", true, "west", "127.0.0.4", StepVars::SCALE_ACROSS, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    startEast("east", c.eastLocal);
    std::vector<char> in = zqtest::records([&](ZqStream& s) {
      int distributing = 1;
      s.route(distributing);
      Job job;
      job.number = 7;
      job.name = "10.9.9.9.7";
      job.credential().userName = "owner";
      job.executables.insert(string("/bin/true"));
      ClusterInfo& info = job.makeClusterInfo();
      info.sendingCluster = c.sender;
      info.submittingCluster = c.sender;
      info.submittingScheddHost = "10.9.9.9";
      auto* st = static_cast<ZmStep*>(ZmStep::createZmStep());
      st->stepId = "10.9.9.9.7.0";
      st->stepVars().flags = c.flags;
      job.addStep(st);
      Element* e = &job;
      Element::route_element(s, e);
    });
    Machine* from = Machine::get_machine(c.machine);
    const std::vector<char> out = zqtest::runInbound<RemoteJobInboundTransaction>(
        137, in, zqtest::provenCluster(from, c.sender), from);
    EXPECT_EQ(zqtest::answerOf(out), c.first);
    // Nothing of a copy stays here, taken or not.
    ScheddJob* held = daemon->findJob(string("10.9.9.9.7"));
    EXPECT_EQ(held, nullptr);
    if (held) held->dropRef("test");
  }
}

}  // namespace
