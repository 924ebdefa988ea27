// A scale-across local cluster and the job queue daemon of its main cluster, which owns the
// distributed copies this cluster schedules: that daemon's reports (174-179) and resets (180)
// proven by its cluster's key are heard only from a job queue daemon of a cluster of the
// multicluster, and its reports only for the copies it owns; the orders that go back to it
// (108, 109, and the job fetch after its reset) prove this cluster there.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/model/ScaleAcrossStepData.h"
#include "cm/sched/Scheduler.h"
#include "cm/trans/JobIntake.h"
#include "cm/trans/JobStartCommand.h"
#include "cm/trans/MultiCluster.h"
#include "cm/trans/ScheddTracking.h"
#include "cm/trans/StatusUpdates.h"
#include "lib/model/ZqMCluster.h"
#include "tests/cm/QueuesFixture.h"
#include "tests/cm/FakeSchedd.h"
#include "tests/cm/ScheddPeer.h"
#include "tests/zqapi/log/Capture.h"

namespace {

using zqtest::answerOrder;

constexpr int kDispatch = 1700000000;

// What the main cluster's fake job queue daemon was sent: per transaction, its number and the
// cluster its proof proved.
struct Heard {
  int number;
  std::string cluster;
};

class RemoteSchedd : public zqtest::QueuesFixture {
 protected:
  static void SetUpTestSuite() {
    keys_dir = zqtest::makeTrustingClusterKeys("zq_remote_schedd_keys", {"east", "west", "north"});
    // The main cluster's job queue daemon, on localhost, with east's keys: it takes what this
    // cluster proves to it and answers as a daemon that holds nothing new.
    schedd = new zqtest::FakePeer(
        [](ZqStream& s, const TransHeader& h, const MungeCredential&) {
          answerOrder(s, static_cast<int>(h.route_flag & 0xFFFFFF));
        },
        0, "127.0.0.1", true);
    schedd->setClusterKeys(ClusterKeys{string("east"), string((keys_dir + "/east").c_str())});
    // west: this cluster, whose own machines are westnode's; east: the main cluster, its
    // negotiator on eastcm and its job queue daemon on localhost; north another local one.
    startSuiteDaemon(
        "default: type = class\n\tmaxjobs = 100\n"
        "default: type = user\n\tmaxjobs = 100\n"
        "default: type = group\n\tmaxjobs = 100\n"
        "default: type = machine\n"
        "westnode: type = machine\n"
        "east: type = cluster\n\tcentral_managers = 127.0.0.5\n"
        "\tinbound_schedds = localhost\n\tmain_scale_across_cluster = true\n"
        "west: type = cluster\n\tcentral_managers = westnode\n"
        "\tallow_scale_across_jobs = true\n"
        "north: type = cluster\n\tcentral_managers = 127.0.0.6\n"
        "\tinbound_schedds = 127.0.0.7\n\tallow_scale_across_jobs = true\n",
        "MACHINE_LIST = westnode\nCLUSTER_NAME = west\nSCALE_ACROSS_SCHEDULING = true\nLOCAL_CM_POLLING_INTERVAL = 0\n"
        "CLUSTER_AUTH_DIR = " + keys_dir + "/west\n",
        schedd, "test_cm_remote_schedd");
  }
  static void TearDownTestSuite() {
    stopSuiteDaemon();
    delete schedd;
    ZqMCluster::clear_known();
    if (!keys_dir.empty()) EXPECT_EQ(system(("rm -rf " + keys_dir).c_str()), 0);
  }
  void SetUp() override {
    ASSERT_FALSE(keys_dir.empty());
    ASSERT_EQ(loaded, 0);
    ASSERT_TRUE(schedd->ready());
    daemon = suite_daemon;
    local = machine("localhost");
    ASSERT_EQ(scaleAcrossClusterRole(), 1);
    before = schedd->received().size();
  }
  void TearDown() override {
    lock();
    daemon->processPendingStatusUpdates();
    unlock();
    releaseSuiteSteps();
  }

  // A pending copy of east's job, owned by east's job queue daemon (localhost), dispatched
  // at kDispatch; with copy false an ordinary step of the same daemon.
  cmStep* copyOfMain(const char* id, bool copy = true) {
    const std::string job_id = std::string(id).substr(0, std::string(id).rfind('.'));
    cmStep* s = step(job(job_id.c_str(), "alice"), id, Step::PENDING, machine("westnode"));
    s->dispatchTime = kDispatch;
    if (copy) {
      s->stepVars().flags |= StepVars::SCALE_ACROSS | StepVars::DISTRIBUTING_COPY;
      s->initializeScaleAcrossStepData();
    }
    EXPECT_EQ(s->schedd_machine, local);
    return s;
  }
  int started(const char* id, const ProvenIdentity& who, int number = 175) {
    return zqtest::answerOf(zqtest::runInbound<JobStartedCommand>(
        number, zqtest::records([&](ZqStream& out) {
          string step = id;
          int when = kDispatch;
          out.route(step);
          out.route(when);
        }),
        who, who.machine));
  }
  // Since the test began.
  std::vector<Heard> heardSoFar(int number) {
    const std::vector<int> numbers = schedd->received();
    const std::vector<std::string> clusters = schedd->receivedClusters();
    std::vector<Heard> out;
    for (size_t i = before; i < numbers.size() && i < clusters.size(); ++i)
      if (numbers[i] == number) out.push_back({numbers[i], clusters[i]});
    return out;
  }
  size_t before = 0;

  static std::string keys_dir;
  static zqtest::FakePeer* schedd;
};
std::string RemoteSchedd::keys_dir;
zqtest::FakePeer* RemoteSchedd::schedd = nullptr;

TEST_F(RemoteSchedd, ReportsAreHeardOnlyFromTheJobQueueDaemonThatOwnsTheCopy) {
  cmStep* copy = copyOfMain("localhost.1.0");
  cmStep* plain = copyOfMain("localhost.2.0", false);
  Machine* eastcm = Machine::get_machine("127.0.0.5");
  Machine* north_schedd = Machine::get_machine("127.0.0.7");
  struct Case {
    const char* what;
    ProvenIdentity who;
    cmStep* step;
    bool heard;
  } cases[] = {
      {"the main cluster's central manager", zqtest::provenCluster(eastcm, "east"), copy, false},
      {"a daemon of another cluster", zqtest::provenCluster(north_schedd, "north"), copy, false},
      {"the owner's machine proven as another cluster", zqtest::provenCluster(local, "north"), copy, false},
      {"the owner, for a step that is no scale-across copy", zqtest::provenCluster(local, "east"), plain,
       false},
      // Last: once heard, the step runs.
      {"the main cluster's daemon that owns the copy", zqtest::provenCluster(local, "east"), copy, true},
  };
  for (const Case& c : cases) {
    // The answer tells the sender nothing about the step.
    EXPECT_EQ(started(c.step->id().data(), c.who), 1) << c.what;
    EXPECT_EQ(daemon->pendingStatusUpdates(), c.heard ? 1 : 0) << c.what;
    lock();
    daemon->processPendingStatusUpdates();
    unlock();
    if (c.heard) EXPECT_EQ(c.step->state, Step::RUNNING) << c.what;
  }
}

// A completion (178) and a rejection (174) from the owning daemon carry what the local
// reports of those states carry; an older daemon's plain form, which ends after the dispatch
// time, is still taken: a completion without a code, a rejection naming no machine.
TEST_F(RemoteSchedd, RemoteCompletionsAndRejectionsAreReadAsTheLocalOnes) {
  struct Case {
    const char* what;
    int number;
    bool trailing;       // the code or the machine follows the dispatch time
    int to;              // the state once applied
    int completion;      // the completion code recorded; -1: not looked at
    bool westnodeKeptOff;
  } cases[] = {
      {"a completion with its code", 178, true, Step::COMPLETED, 7, false},
      {"an older daemon's completion", 178, false, Step::COMPLETED, JobCompletedCommand::NO_COMPLETION_CODE,
       false},
      {"a rejection naming its machine", 174, true, Step::IDLE, -1, true},
      {"an older daemon's rejection", 174, false, Step::IDLE, -1, false},
  };
  int n = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = "localhost." + std::to_string(n++) + ".0";
    cmStep* copy = copyOfMain(id.c_str());
    const std::vector<char> in = zqtest::records([&](ZqStream& out) {
      string step = id.c_str();
      int when = kDispatch;
      out.route(step);
      out.route(when);
      if (!c.trailing) return;
      if (c.number == 178) {
        int code = c.completion;
        out.route(code);
      } else {
        string m = "westnode";
        out.route(m);
      }
    });
    const ProvenIdentity owner = zqtest::provenCluster(local, "east");
    LogCapture log(D_ALWAYS);
    const int answer = zqtest::answerOf(
        c.number == 178 ? zqtest::runInbound<JobCompletedCommand>(c.number, in, owner, local)
                        : zqtest::runInbound<JobRejectedCommand>(c.number, in, owner, local));
    EXPECT_EQ(answer, 1);
    EXPECT_EQ(log.count("Cannot receive"), 0) << "each form is read whole";
    EXPECT_EQ(daemon->pendingStatusUpdates(), 1);
    lock();
    daemon->processPendingStatusUpdates();
    unlock();
    EXPECT_EQ(copy->state, c.to);
    if (c.completion >= 0) {
      EXPECT_EQ(copy->completionCode, c.completion);
    }
    EXPECT_EQ(daemon->time_delay_queues.reject_queue.isRejected(copy, machine("westnode")), c.westnodeKeptOff);
  }
}

TEST_F(RemoteSchedd, AResetFromTheMainClustersDaemonFetchesItsJobsWithThisClustersProof) {
  Machine* eastcm = Machine::get_machine("127.0.0.5");
  const std::vector<char> empty = zqtest::records([](ZqStream&) {});
  for (const ProvenIdentity& id : {zqtest::provenCluster(eastcm, "east"), zqtest::provenCluster(local, "north")}) {
    zqtest::runInbound<ScheddResetCommand>(180, empty, id, id.machine);
    EXPECT_FALSE(local->hasFlag(cmMachine::SEND_ALL_ACTIVE)) << id.host.data() << " " << id.cluster.data();
  }
  zqtest::runInbound<ScheddResetCommand>(180, empty, zqtest::provenCluster(local, "east"), local);
  // The fetch (181) and the release of the queue (182) reach east's daemon, proven as west.
  ASSERT_TRUE(zqtest::within(20, [&] { return !heardSoFar(181).empty() && !heardSoFar(182).empty(); }));
  for (int number : {181, 182})
    for (const Heard& h : heardSoFar(number)) EXPECT_EQ(h.cluster, "west") << number;
  EXPECT_TRUE(zqtest::within(20, [&] { return !local->hasFlag(cmMachine::SEND_ALL_ACTIVE); }));
}

// A copy announced by an inbound daemon of this cluster belongs to the main cluster's job
// queue daemon that the job names: its maps (108) go there, proven as this cluster, not back
// to the announcer, which kept nothing of the copy.
TEST_F(RemoteSchedd, AnAnnouncedCopysMapsGoToTheDaemonThatOwnsIt) {
  cmMachine* announcer = machine("westnode");
  announcer->setFlag(cmMachine::CONNECTED | cmMachine::SCHEDD_UP);
  cmJob* j = zqtest::wireJob("localhost.20", "localhost", {{"localhost.20.0", Step::IDLE}});
  j->jcfText = "# the copy";
  UiLink<Step>* link = nullptr;
  j->getFirstJobStep(link)->stepVars().flags |= StepVars::SCALE_ACROSS | StepVars::DISTRIBUTING_COPY;
  const std::vector<char> in = zqtest::records([&](ZqStream& out) { zqtest::writeSequence(out, {j}); });
  j->rel_ref("test");
  zqtest::runInbound<JobNewCommand>(7, in, zqtest::provenSender(announcer), announcer);
  ASSERT_TRUE(zqtest::within(20, [&] { return !heardSoFar(108).empty(); }));
  EXPECT_EQ(heardSoFar(108)[0].cluster, "west");
  string key("localhost.20.0");
  if (cmStep* s = cmModel::the().global_steppath.find(&key)) {
    EXPECT_EQ(s->schedd_machine, local) << "the job names its daemon";
    s->rel_ref("test");
  }
}

TEST_F(RemoteSchedd, OrdersToTheOwningDaemonProveThisCluster) {
  cmStep* copy = copyOfMain("localhost.3.0");
  // The machines' resources of this cluster for the copy (109) reach east's daemon as west.
  ASSERT_EQ(JobStartCommand::queueFor(copy), 1);
  ASSERT_TRUE(zqtest::within(20, [&] { return !heardSoFar(109).empty(); }));
  EXPECT_EQ(heardSoFar(109)[0].cluster, "west");

  // A command's change to the copy goes to its daemon as the job's map (108), as west; an
  // order to a daemon of this cluster's own machines proves nothing more.
  OutboundTransAction* map = jobMapInPlaceOf(copy, nullptr);
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(map->number(), 108);
  EXPECT_STREQ(map->peerCluster().data(), "east");
  map->get_ref("test");
  map->rel_ref("test");
  auto* own = new SendJobMapOutboundTransaction("westnode.1", "west", nullptr, nullptr);
  toOwningDaemon(own, machine("westnode"));
  EXPECT_EQ(own->peerCluster().length(), 0);
  own->get_ref("test");
  own->rel_ref("test");
}

}  // namespace

namespace {

// The main cluster's daemon is known here only from the copies it owns: its machine record,
// made after the configuration was read, puts no limit on the steps scheduled for it.
TEST_F(RemoteSchedd, TheOwningDaemonsMachineMadeLaterLimitsNoCopy) {
  cmStep* copy = copyOfMain("localhost.4.0");
  copy->stepVars().wallClock()->hard = 600;
  ASSERT_NE(daemon->scheduler, nullptr);
  EXPECT_EQ(daemon->scheduler->check_global_quotas(copy), 0);
}

}  // namespace
