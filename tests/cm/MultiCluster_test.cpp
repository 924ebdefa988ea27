// Messages between the negotiators of a multicluster: the stop notice's one attempt and its
// waiter, the retries of scheduling messages, what the orders own, and which senders the
// handlers of the other clusters' messages hear.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "cm/reservation/ReservationMessages.h"
#include "cm/reservation/cmReservation.h"
#include "cm/trans/ClusterMembership.h"
#include "cm/trans/MultiCluster.h"
#include "lib/frame/NetProcess.h"
#include "lib/model/Reservation.h"
#include "lib/model/ZqMCluster.h"
#include "lib/trans/Machine.h"
#include "lib/trans/MachineQueue.h"
#include "tests/cm/MemoryTransport.h"
#include "tests/support/DaemonTest.h"
#include "tests/zqapi/log/Capture.h"
#include "zqapi/config/ZqConfig.h"

namespace {

// Records the clusters that the daemon is told went down or came up.
class Watcher : public ZqNetProcess {
 public:
  // Every override only records a name and starts no thread, so a cluster reported as down stays
  // usable for the cases that follow.
  Watcher() : ZqNetProcess(1) {}
  void startClusterDownThread(ZqMCluster* c) override { downs.push_back(c->name.data()); }
  void startClusterUpThread(ZqMCluster* c) override { ups.push_back(c->name.data()); }
  void startResetClusterThread(ZqMCluster* c) override { resets.push_back(c->name.data()); }
  // One Watcher serves the whole suite, so these lists carry over from test to test until SetUp or
  // a case clears them.
  std::vector<std::string> downs, ups, resets;
};

// A waiter that counts its releases.
class CountingWaiter : public Semaphore {
 public:
  // Nobody blocks on this semaphore. The tests poll the count instead, which also shows a second
  // release.
  CountingWaiter() : Semaphore(0) {}
  void v() override { ++released; }
  std::atomic<int> released{0};
};

// Returns a borrowed pointer: the reference that find() hands out is dropped at once, so callers
// must not release it. It is null for an unknown name and good until clear_known() in the suite's
// teardown.
ZqMCluster* cluster(const char* name) {
  ZqMCluster* c = ZqMCluster::find(name);
  if (c) c->rel_ref(nullptr);  // the registry keeps it
  return c;
}

// Configuration, keys, cluster registry, fake peer and Watcher are set up once and shared by the
// tests. Only the Watcher's lists are reset for each test; a test that changes other shared state,
// such as meta_answer, has to put it back.
class MultiCluster : public ::testing::Test {
 protected:
  // The order matters: the peer comes first because its port goes into the configuration, and the
  // keys exist before the configuration that names their directory is loaded. Failures are kept in
  // loaded and keys_made, which SetUp asserts on.
  static void SetUpTestSuite() {
    tc = new zqtest::TestCluster;
    // The main cluster's negotiator: reads the stop notice's two names and answers.
    // Scheduling messages are read whole and answered meta_answer.
    peer = new zqtest::FakePeer([](ZqStream& s, const TransHeader& h, const MungeCredential&) {
      string from, named;
      int answer = 1;
      // The low 24 bits are the message number and the top byte holds qualifiers, so 0x32000000 +
      // 125 would give 125 here.
      if ((h.route_flag & 0xFFFFFF) == 172) {
        ContextList<MetaData> list;
        // The received messages are counted references, so the list releases them instead of
        // deleting them outright.
        list.ownsElements = 0;
        list.holdsReferences = 1;
        // The sending cluster's name comes before the list on the wire. The count goes up only
        // when both were read, and before the answer is sent, so a sender that has its answer
        // finds its list already counted.
        if (s.route(from) && receiveMetaList(s, list, "fake main")) ++meta_lists;
        answer = meta_answer.load();
      } else if (s.route(from) && s.route(named)) {
        notice = std::string(from.data()) + "/" + named.data();
      }
      // route() reads or writes according to the stream's direction, so the stream has to be
      // turned round before the answer is routed.
      s.encode();
      s.route(answer);
      s.endofrecord(1);
    });
    // east: the main cluster, its negotiator the fake; north: unreachable.
    std::string admin = tc->writeFile("admin",
                                      "east: type = cluster\n"
                                      "\tcentral_managers = localhost\n"
                                      "\tmain_scale_across_cluster = true\n"
                                      "west: type = cluster\n"
                                      "\tcentral_managers = westcm\n"
                                      "\tallow_scale_across_jobs = true\n"
                                      "north: type = cluster\n"
                                      "\tcentral_managers = 127.0.0.2\n");
    // This process speaks for west with west's key pair; the fake knows east's, and each
    // trusts the other's.
    const std::string west_keys = tc->dir() + "/west_auth", east_keys = tc->dir() + "/east_auth";
    // Each step runs only if the one before it succeeded: the directories must exist before keys
    // are made in them, and both pairs before either is authorised for the other cluster.
    keys_made = mkdir(west_keys.c_str(), 0755) == 0 && mkdir(east_keys.c_str(), 0755) == 0 &&
                zqtest::makeClusterKeys(west_keys) && zqtest::makeClusterKeys(east_keys) &&
                zqtest::authorizeCluster(west_keys, "east", east_keys) &&
                zqtest::authorizeCluster(east_keys, "west", west_keys);
    peer->setClusterKeys(ClusterKeys{string("east"), string(east_keys.c_str())});
    // CLUSTER_NAME makes this process west, the sender's name in its messages. The stream port is
    // the fake's, so what is queued for east's central manager, localhost, reaches the fake.
    std::string conf = tc->writeConfig("ADMIN_FILE = " + admin + "\nCLUSTER_NAME = west\n" +
                                       "CLUSTER_AUTH_DIR = " + west_keys + "\n" +
                                       "SCALE_ACROSS_SCHEDULING = true\n" +
                                       "NEGOTIATOR_STREAM_PORT = " +
                                       std::to_string(peer->port()) + "\n");
    ZqConfigSources src;
    src.config_file = conf.c_str();
    loaded = ZqConfig::load("test_cm_multicluster", &src);
    // The clusters come from the administration file that the configuration names, so this has to
    // follow ZqConfig::load().
    ZqMCluster::load();
    register_meta_records();
    // The Watcher is not handed to the code under test: constructing it is enough for the cluster
    // callbacks to reach it.
    daemon = new Watcher;
  }
  // The TestCluster goes last, because its directory holds the keys and the files that the others
  // were set up with.
  static void TearDownTestSuite() {
    delete daemon;
    delete peer;
    ZqMCluster::clear_known();
    delete tc;
  }
  // Stops a test early when the shared set-up failed, and lets the tests use cluster("east")
  // without a null check. Clearing the lists matters because, for example, the retry test leaves
  // "north" in downs.
  void SetUp() override {
    ASSERT_TRUE(tc->ready()) << tc->error();
    ASSERT_EQ(loaded, 0);
    ASSERT_TRUE(keys_made);
    ASSERT_NE(cluster("east"), nullptr);
    daemon->downs.clear();
    daemon->ups.clear();
    daemon->resets.clear();
  }

  static zqtest::TestCluster* tc;
  static zqtest::FakePeer* peer;
  static Watcher* daemon;
  static int loaded;
  static bool keys_made;
  // The last stop notice the fake read, as sender/named.
  static std::string notice;
  // What the fake answers to a scheduling message, and how many whole lists it has read. Both are
  // atomic because the test thread uses them while the fake is serving.
  static std::atomic<int> meta_answer, meta_lists;
};
std::atomic<int> MultiCluster::meta_answer{1};
std::atomic<int> MultiCluster::meta_lists{0};
zqtest::TestCluster* MultiCluster::tc = nullptr;
zqtest::FakePeer* MultiCluster::peer = nullptr;
Watcher* MultiCluster::daemon = nullptr;
// Starts as a failure, so SetUp passes only after a load that returned 0.
int MultiCluster::loaded = -1;
bool MultiCluster::keys_made = false;
std::string MultiCluster::notice;

TEST_F(MultiCluster, StopNoticeIsTriedOnceAndAlwaysReleasesItsWaiter) {
  // The transaction is given only the waiter's address, so the waiter has to outlive it. Waiting
  // for the release below ensures that.
  CountingWaiter unreachable;
  Machine* north_cm = Machine::get_machine("127.0.0.2");
  // Machine objects and their counters are shared by the process, so the test compares with a
  // starting value and not with an absolute count.
  int64_t sent = north_cm->transactionCounter().getData(TransActionCounter::SENT);
  ASSERT_EQ(queueClusterCM(cluster("north"),
                           new LocalCMShutdownOutboundTransaction(string(), &unreachable)),
            1);
  ASSERT_TRUE(zqtest::within(10, [&] { return unreachable.released.load() > 0; }));
  EXPECT_EQ(unreachable.released.load(), 1);
  EXPECT_EQ(north_cm->transactionCounter().getData(TransActionCounter::SENT), sent + 1)
      << "one attempt, no retry";

  CountingWaiter answered;
  // The first name in the notice is this process's own cluster, the second is the constructor's
  // argument. Both are west here, hence "west/west".
  ASSERT_EQ(queueClusterCM(cluster("east"), new LocalCMShutdownOutboundTransaction(
                                                string("west"), &answered)),
            1);
  ASSERT_TRUE(zqtest::within(10, [&] { return answered.released.load() > 0; }));
  EXPECT_EQ(answered.released.load(), 1);
  EXPECT_EQ(notice, "west/west") << "the sending cluster, then the name the notice carries";
}

// Calls reInit() directly with the number of the retry, so nothing is sent: 1 means try again, 0
// means give up. Retries 1 to 3 are granted without any report, and the fourth call reports north
// down.
TEST_F(MultiCluster, SchedulingMessagesAreRetriedThreeTimesThenTheClusterIsDown) {
  auto* t = new MetaOutboundTransaction("north");
  // The test's own reference keeps the transaction alive over the calls, and the rel_ref at the
  // end lets it go.
  t->get_ref(nullptr);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(t->reInit(i), 1) << i;
  EXPECT_TRUE(daemon->downs.empty());
  EXPECT_EQ(t->reInit(4), 0);
  EXPECT_EQ(daemon->downs, std::vector<std::string>{"north"});
  t->rel_ref(nullptr);
}

// A refusal (-1) fails the send only for a transaction that checks its answer (the
// step-arrival answer): it is tried again and in the end the receiver counts as down; any
// other transaction counts the list as delivered.
TEST_F(MultiCluster, ARefusedListFailsOnlyATransactionThatChecksItsAnswer) {
  Machine* eastcm = Machine::get_machine("localhost");
  // This is the queue that queueClusterCM will use for east, since the configured negotiator port
  // is the peer's. The policy is set before anything is queued, because the refused case needs
  // four sends within the wait below.
  MachineQueue* q = eastcm->queueFor(SOCKET_STREAM, peer->port());
  q->setRetryPolicy({10, 0, 0});
  // A refused list with flag 1 is read 4 times, the first send and three retries, before east is
  // reported down. With flag 0 the same refusal ends after one send and reports nothing.
  struct Case {
    int flag, answer;
    int lists;  // lists the receiver read
    std::vector<std::string> downs;
  } cases[] = {
      {1, -1, 4, {"east"}},
      {0, -1, 1, {}},
      {1, 1, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.flag) + " answered " + std::to_string(c.answer));
    daemon->downs.clear();
    meta_answer = c.answer;
    meta_lists = 0;
    auto* t = new MetaOutboundTransaction("east");
    t->flag = c.flag;
    auto* arrived = new MetaResponseStepArrived;
    arrived->_step_id = "east.1.0";
    ContextList<MetaData>::cursor_t at = nullptr;
    t->messages.insert_last(arrived, at);
    // The delivered count grows from case to case, so a delivery shows only as a rise over this
    // value.
    const int64_t done = eastcm->transactionCounter().getData(TransActionCounter::DELIVERED);
    LogCapture log(D_ALWAYS);
    ASSERT_EQ(queueClusterCM(cluster("east"), t), 1);
    // The list count alone is not enough, because the fake counts a list before it answers. The
    // wait therefore also needs the outcome on the sender's side, either a delivery or a cluster
    // reported down. Using >= lets a surplus list through to the exact check below.
    ASSERT_TRUE(zqtest::within(20, [&] {
      return meta_lists.load() >= c.lists &&
             (c.downs.empty()
                  ? eastcm->transactionCounter().getData(TransActionCounter::DELIVERED) > done
                  : !daemon->downs.empty());
    }));
    EXPECT_EQ(meta_lists.load(), c.lists);
    EXPECT_EQ(daemon->downs, c.downs);
    // The line is logged once for each refused attempt, so 4 times when the answer is checked and
    // refused.
    EXPECT_EQ(log.count("SA: Receiving cluster was unable to accept the transaction."),
              c.flag && c.answer == -1 ? 4 : 0);
  }
  // The value is static, so a refusal left here would reach later tests.
  meta_answer = 1;
}

TEST_F(MultiCluster, OrdersReleaseWhatTheyHold) {
  // Messages held by reference are released once each.
  auto* meta = new MetaOutboundTransaction;
  // This is the only reference to the order, so the rel_ref below destroys it together with its
  // list.
  meta->get_ref(nullptr);
  meta->messages.holdsReferences = 1;
  std::vector<MetaData*> held;
  ContextList<MetaData>::cursor_t at = nullptr;
  for (int i = 0; i < 3; ++i) {
    auto* m = new MetaData;
    // One reference is the test's and insert_last adds the list's, which makes 2. After the order
    // is gone 1 must be left: 2 would be a leak, and a lower count a double release.
    m->get_ref(nullptr);
    meta->messages.insert_last(m, at);
    EXPECT_EQ(m->display_ref(), 2);
    held.push_back(m);
  }
  meta->rel_ref(nullptr);
  for (MetaData* m : held) {
    EXPECT_EQ(m->display_ref(), 1);
    m->rel_ref(nullptr);
  }

  auto* r = new cmReservation;
  r->get_ref(nullptr);
  // The order takes its own reference to the reservation, 1 to 2, and gives it back when it is
  // destroyed.
  auto* remove = new RemoveReservationOutboundTransaction(r);
  remove->get_ref(nullptr);
  EXPECT_EQ(r->display_ref(), 2);
  EXPECT_EQ(remove->routeFlag(), 0x32000000u + 125) << "reservation orders' qualifiers";
  remove->rel_ref(nullptr);
  EXPECT_EQ(r->display_ref(), 1);
  r->rel_ref(nullptr);

  ZqMCluster* west = ZqMCluster::find("west");  // the poll takes this reference over
  // Counted after find() has added its reference. The poll adopts that one without adding another,
  // so its end leaves refs - 1, and a rel_ref here would be one too many.
  int refs = west->display_ref();
  auto* poll = new PollingLocalCMOutboundTransaction(west);
  poll->get_ref(nullptr);
  EXPECT_EQ(poll->reInit(1), 0) << "a poll is sent once";
  poll->rel_ref(nullptr);
  EXPECT_EQ(west->display_ref(), refs - 1);
}

TEST_F(MultiCluster, OnlyACentralManagerOfTheNamedClusterIsHeard) {
  Machine* eastcm = Machine::get_machine("localhost");
  // No cluster in the administration file lists this machine as a central manager.
  Machine* stranger = Machine::get_machine("stranger");
  Machine* north_cm = Machine::get_machine("127.0.0.2");
  // Builds only the body of the notice, the sending cluster and then the named one. The message
  // number and the sender's identity go to runInbound separately.
  auto shutdownNotice = [](const char* from, const char* named) {
    return zqtest::records([&](ZqStream& s) {
      string f(from), n(named);
      s.route(f);
      s.route(n);
    });
  };
  // Two conditions have to hold together: the cluster in the message is the one proven, and the
  // machine is one of its central managers. Localhost proven as east is refused when it names
  // west, and daemon credentials are refused even from the right machine because they prove no
  // cluster.
  struct Case {
    const char* what;
    ProvenIdentity id;
    const char* cluster;
    int answered;
  } cases[] = {
      {"its central manager", zqtest::provenCluster(eastcm, "east"), "east", 1},
      {"naming another cluster than the one proven", zqtest::provenCluster(eastcm, "east"), "west",
       -1},
      {"a machine not of the cluster proven", zqtest::provenCluster(stranger, "east"), "east", -1},
      {"another cluster's central manager", zqtest::provenCluster(north_cm, "north"), "east", -1},
      {"the daemon credentials of this cluster", zqtest::provenSender(eastcm), "east", -1},
      {"an unproven sender", ProvenIdentity{}, "east", -1},
  };
  for (const Case& c : cases) {
    // The accepted case leaves an entry in each list, which would spoil the size checks of the
    // refused cases after it.
    daemon->downs.clear();
    daemon->resets.clear();
    std::vector<char> out = zqtest::runInbound<LocalCMShutdownInboundTransaction>(
        186, shutdownNotice(c.cluster, ""), c.id, c.id.machine);
    EXPECT_EQ(zqtest::answerOf(out), c.answered) << c.what;
    // A refusal must also have no effect, so the answer and the call to the daemon are checked
    // separately.
    EXPECT_EQ(daemon->downs.size(), c.answered == 1 ? 1u : 0u) << c.what;
    out = zqtest::runInbound<LocalCMResetInboundTransaction>(
        185, zqtest::records([&](ZqStream& s) {
          string f(c.cluster);
          s.route(f);
        }),
        c.id, c.id.machine);
    EXPECT_EQ(zqtest::answerOf(out), c.answered) << c.what;
    EXPECT_EQ(daemon->resets.size(), c.answered == 1 ? 1u : 0u) << c.what;
  }

  // A poll is heard only from the main cluster's central manager.
  std::vector<char> empty = zqtest::records([](ZqStream&) {});
  // A poll names no cluster in its body, so the proven identity alone decides.
  EXPECT_EQ(zqtest::answerOf(zqtest::runInbound<PollingLocalCMInboundTransaction>(
                184, empty, zqtest::provenCluster(eastcm, "east"), eastcm)),
            1);
  for (const ProvenIdentity& id : {zqtest::provenCluster(stranger, "east"), zqtest::provenCluster(north_cm, "north"),
                                   zqtest::provenSender(eastcm)})
    EXPECT_EQ(zqtest::answerOf(zqtest::runInbound<PollingLocalCMInboundTransaction>(184, empty, id, id.machine)), -1)
        << id.host.data() << " " << id.cluster.data();
}

// The scheduling messages travel as one bounded list after the sending cluster's name: a list
// that breaks a bound (here a wrapper inside a wrapper) is not answered.
TEST_F(MultiCluster, SchedulingMessagesTravelAsABoundedList) {
  Machine* eastcm = Machine::get_machine("localhost");
  ContextList<MetaData> sent;
  ContextList<MetaData>::cursor_t at = nullptr;
  auto* wrapper = new MetaOrderForScheduling;
  wrapper->_step_id = "east.1.0";
  // A wrapper around a plain order is one level deep, which the receiver accepts.
  wrapper->_meta_data.set(new MetaOrderSchedulingAid);
  sent.insert_last(wrapper, at);
  sent.insert_last(new MetaOrderSynchronize, at);
  std::vector<char> good = zqtest::records([&](ZqStream& s) {
    string from("east");
    s.route(from);
    sendMetaList(s, sent);
  });
  EXPECT_EQ(zqtest::answerOf(zqtest::runInbound<MetaInboundTransaction>(
                172, good, zqtest::provenCluster(eastcm, "east"), eastcm)),
            1);

  // Written word by word, not through sendMetaList, so that the list can have a shape the receiver
  // must refuse.
  std::vector<char> nested = zqtest::records([&](ZqStream& s) {
    string from("east"), id("east.1.0"), none;
    s.route(from);
    for (int word : {0, 0, 0, 1, int(KIND_Integer), 0, int(KIND_MetaOrderForScheduling)}) s.route(word);
    s.route(id);
    // Here the list breaks the rule: the outer wrapper's content is a second wrapper, which in
    // turn holds the scheduling aid.
    int inner = KIND_MetaOrderForScheduling;
    s.route(inner);
    s.route(none);
    int aid = KIND_MetaOrderSchedulingAid, delta = 5;
    s.route(aid);
    s.route(none);
    s.route(delta);
  });
  // Number, sender and machine are those of the accepted message, so the refusal comes from the
  // list.
  EXPECT_EQ(zqtest::answerOf(zqtest::runInbound<MetaInboundTransaction>(
                172, nested, zqtest::provenCluster(eastcm, "east"), eastcm)),
            -1);
}

}  // namespace
