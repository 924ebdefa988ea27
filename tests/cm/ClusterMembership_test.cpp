// How the main cluster's negotiator tracks its local clusters: polls answered 1 or 0, contacts
// unknown then known, resets and shutdowns from the proven sender's own cluster only, the up
// and down markings with their log lines and their orders to the job queue daemons (116, 187),
// and one worker per cluster however many triggers come.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/machine/cmMachine.h"
#include "cm/model/ScaleAcrossStepData.h"
#include "cm/model/cmStep.h"
#include "cm/trans/ClusterMembership.h"
#include "cm/trans/ClusterMembershipSteps.h"
#include "lib/model/ZqMCluster.h"
#include "tests/cm/CommandFixture.h"
#include "tests/cm/ModelFixture.h"
#include "zqapi/config/ZqConfig.h"

namespace {

using Steps = ClusterMembershipSteps;

// A fake local cluster's negotiator at address: answers a poll (184) with poll_answer and a
// contact (104) with 1, and counts both.
class FakeLocalCM {
 public:
  // Its negotiator on neg_port, its inbound job queue daemon on inbound_port.
  FakeLocalCM(const char* address, int neg_port, int inbound_port)
      : peer_([this](ZqStream& s, const TransHeader& h, const MungeCredential&) { serve(s, h); },
              neg_port, address),
        inbound_([this](ZqStream& s, const TransHeader& h, const MungeCredential&) { serve(s, h); },
                 inbound_port, address) {}
  bool ready() const { return peer_.ready() && inbound_.ready(); }
  // It proves itself as cluster name with the key pair in dir.
  void keys(const char* name, const std::string& dir) {
    peer_.setClusterKeys(ClusterKeys{string(name), string(dir.c_str())});
    inbound_.setClusterKeys(ClusterKeys{string(name), string(dir.c_str())});
  }
  // Looking up a number that was never received inserts a zero entry, so the read changes the map
  // and needs the lock like a write does.
  int count(int number) {
    std::lock_guard<std::mutex> g(m_);
    return seen_[number];
  }
  void clear() {
    std::lock_guard<std::mutex> g(m_);
    seen_.clear();
  }
  // A poll answered so closes the connection without a word.
  enum { NO_ANSWER = -1000 };
  // The test sets this while the listeners may be serving, hence the atomic; serve() loads it once
  // per request.
  std::atomic<int> poll_answer{1};

 private:
  // Both listeners end up here, so polls to the negotiator and contacts to the inbound daemon are
  // counted in one map, and the map is shared by whatever threads serve them.
  void serve(ZqStream& s, const TransHeader& h) {
    // The low 24 bits of the route flag carry the transaction number; the bits above them are
    // masked off before it is compared or counted.
    const int number = static_cast<int>(h.route_flag & 0xFFFFFF);
    string from;
    if (number == 104) s.route(from);
    s.skiprecord();
    {
      // The count goes up before the answer leaves, so a test that sees the effect of an answer
      // also finds the request counted.
      std::lock_guard<std::mutex> g(m_);
      ++seen_[number];
    }
    s.encode();
    int answer = number == 184 ? poll_answer.load() : 1;
    // The request has been counted by now, so a test can still wait for a poll that gets no
    // answer.
    if (answer == NO_ANSWER) return;
    s.route(answer);
    s.endofrecord(1);
  }
  std::mutex m_;
  std::map<int, int> seen_;
  zqtest::FakePeer peer_;
  zqtest::FakePeer inbound_;
};

// One scale-across step of the fake step data: its state, its arrival entries and how often
// its timer was armed.
struct FakeStep {
  std::string id;
  bool idle = false, pending = false;
  std::vector<std::pair<ZqMCluster*, int>> entries;
  int timers = 0;
};

// Stands in for the negotiator's steps: the code under test walks them through forEachStep() and
// changes them through a short-lived View, while the test reads the same FakeStep records
// afterwards. The hold flag and the walk count let a test stop a worker at a known point.
class FakeSteps : public Steps {
 public:
  // A view refers to its FakeStep and copies nothing, so changes outlast the view. It must not be
  // kept across a change to the steps vector, which may move the records.
  class View : public Step {
   public:
    View(FakeStep& s, cmMachine* m) : s_(s), m_(m) {}
    string id() override { return s_.id.c_str(); }
    int isIdle() override { return s_.idle; }
    int isPending() override { return s_.pending; }
    cmMachine* scheddMachine() override { return m_; }
    // Clusters are compared by pointer. A cluster without an entry yields NOT_FOUND, which is
    // different from an entry holding NOT_SENT.
    int arrival(ZqMCluster* c) override {
      for (auto& e : s_.entries)
        if (e.first == c) return e.second;
      return NOT_FOUND;
    }
    // Overwrites the cluster's entry or appends one, so calls through here never give a cluster a
    // second entry, and the order of first insertion stays.
    void setArrival(ZqMCluster* c, int state) override {
      for (auto& e : s_.entries)
        if (e.first == c) {
          e.second = state;
          return;
        }
      s_.entries.push_back({c, state});
    }
    std::vector<ZqMCluster*> arrivalClusters() override {
      std::vector<ZqMCluster*> out;
      for (auto& e : s_.entries) out.push_back(e.first);
      return out;
    }
    void startTimer() override { ++s_.timers; }

   private:
    FakeStep& s_;
    cmMachine* m_;
  };

  // The walk is counted and announced before it waits for hold to clear. With the opposite order
  // waitWalks() could not see a worker that is being held.
  void forEachStep(const std::function<void(Step&)>& visit) override {
    {
      std::unique_lock<std::mutex> g(m);
      ++walks;
      cv.notify_all();
      cv.wait(g, [&] { return !hold; });
    }
    // The mutex covers hold and walks but not the steps: it is released here, so a visit may take
    // its time. Tests therefore fill and read the steps while no worker is walking them.
    for (FakeStep& s : steps) {
      View v(s, machine);
      visit(v);
    }
  }
  // While hold is set, a walk waits (the worker stays busy).
  void release() {
    std::lock_guard<std::mutex> g(m);
    hold = false;
    cv.notify_all();
  }
  // The count runs on for the life of the object, so n is a total and not a number of further
  // walks: a caller that read 3 passes 4 to wait for the next one. Returns false after ten
  // seconds.
  bool waitWalks(int n) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::seconds(10), [&] { return walks >= n; });
  }

  std::vector<FakeStep> steps;
  cmMachine* machine = nullptr;
  std::mutex m;
  std::condition_variable cv;
  bool hold = false;
  int walks = 0;
};

// One daemon, one order receiver and one pair of fake clusters serve the whole suite. The cluster
// objects keep their flags from test to test, so SetUp() brings them back to a known state, while
// the fake steps belong to the single test.
class ClusterMembershipTest : public zqtest::CommandFixture {
 protected:
  static void SetUpTestSuite() {
    // The order receiver and the inbound port come first because the configuration text below
    // contains their port numbers; the fakes come last because their negotiator port is read from
    // the loaded configuration.
    orders = new zqtest::FakeDaemon;
    inbound_port = zqtest::freePort();
    const std::string port = std::to_string(inbound_port);
    // Each cluster's key pair, each trusting the others'.
    keys_dir = zqtest::makeTrustingClusterKeys("zq_membership_keys", {"east", "west", "north"});
    keys_made = !keys_dir.empty();
    // east: this cluster, the main one; west and north: local clusters whose negotiators
    // (and, for the contact, inbound job queue daemons) are fakes on their own addresses.
    startSuiteDaemon(
        "default: type = class\n\tmaxjobs = 100\n"
        "default: type = user\n\tmaxjobs = 100\n"
        "default: type = group\n\tmaxjobs = 100\n"
        "default: type = machine\n"
        "localhost: type = machine\n"
        "east: type = cluster\n\tcentral_managers = localhost\n"
        "\tinbound_schedds = localhost\n\tmain_scale_across_cluster = true\n"
        "west: type = cluster\n\tcentral_managers = 127.0.0.2\n"
        "\tinbound_schedds = 127.0.0.2\n\tinbound_schedd_port = " + port + "\n"
        "\tallow_scale_across_jobs = true\n"
        "north: type = cluster\n\tcentral_managers = 127.0.0.3\n"
        "\tinbound_schedds = 127.0.0.3\n\tinbound_schedd_port = " + port + "\n"
        "\tallow_scale_across_jobs = true\n",
        "CLUSTER_NAME = east\nLOCAL_CM_POLLING_INTERVAL = 0\nCLUSTER_AUTH_DIR = " + keys_dir +
            "/east\n",
        orders->port(),
        "test_cm_cluster_membership");
    // Other clusters' negotiators are reached on this cluster's negotiator port.
    neg_port = ZqConfig::this_cluster->get_int("NEGOTIATOR_STREAM_PORT", 0, 0, 65535);
    // Both fakes use the same two port numbers, which works because each has a loopback address of
    // its own.
    west_cm = new FakeLocalCM("127.0.0.2", neg_port, inbound_port);
    north_cm = new FakeLocalCM("127.0.0.3", neg_port, inbound_port);
    west_cm->keys("west", keys_dir + "/west");
    north_cm->keys("north", keys_dir + "/north");
  }
  static void TearDownTestSuite() {
    // Workers may still be talking to the fakes, so they get time to finish before the fakes are
    // deleted.
    if (suite_daemon) suite_daemon->membership().waitIdle(10000);
    delete west_cm;
    delete north_cm;
    CommandFixture::TearDownTestSuite();
    // An empty name means the keys were never made, so there is no directory to remove.
    if (!keys_dir.empty()) { EXPECT_EQ(system(("rm -rf " + keys_dir).c_str()), 0); }
  }
  void SetUp() override {
    CommandFixture::SetUp();
    ASSERT_TRUE(keys_made);
    ASSERT_TRUE(west_cm->ready() && north_cm->ready());
    ASSERT_EQ(daemon->scaleAcrossRole(), 2);
    west = find("west");
    north = find("north");
    ASSERT_TRUE(west && north);
    // A second argument of 0 clears the named flags and 1 sets them. Without this, a cluster left
    // up by the test before would start this one up.
    for (ZqMCluster* c : {west, north}) c->changeFlag(ZqMCluster::STATE_FLAGS, 0);
    west_cm->clear();
    north_cm->clear();
    west_cm->poll_answer = 1;
    // North is polled too; it never comes up in these tests.
    north_cm->poll_answer = 0;
    local->writeLock("test");
    local->setFlag(cmMachine::HEARD_FROM);
    local->unlock("test");
    local->schedd_state = ZqMachine::SCHEDD_AVAIL;
    // Every fake step reports this machine as the one of its job queue daemon, so the orders for
    // all steps of a test go to a single daemon.
    fake.machine = local;
    fake.steps.clear();
    // The daemon outlives the test but this object does not, so TearDown() has to take the pointer
    // back.
    daemon->membership().steps = &fake;
  }
  // The order matters. Releasing first frees a worker that a failed assertion left held, which
  // would otherwise keep waitIdle() from succeeding; the pointer to the fake steps is cleared
  // after the workers had their time to end.
  void TearDown() override {
    fake.release();
    EXPECT_TRUE(daemon->membership().waitIdle(10000));
    daemon->membership().steps = nullptr;
    local->schedd_state = ZqMachine::SCHEDD_DOWN;
    CommandFixture::TearDown();
  }
  static ZqMCluster* find(const char* name) {
    ZqMCluster* c = ZqMCluster::find(name);
    if (c) c->rel_ref(nullptr);  // the registry keeps it
    return c;
  }
  // Folds the two flags into one mask that can be compared with a combination such as UP |
  // CONTACT_KNOWN; other flags do not show up in it.
  static int stateFlags(ZqMCluster* c) {
    return (c->hasFlag(ZqMCluster::UP) ? ZqMCluster::UP : 0) |
           (c->hasFlag(ZqMCluster::CONTACT_KNOWN) ? ZqMCluster::CONTACT_KNOWN : 0);
  }
  // Every change asked for so far has run.
  void settle() { ASSERT_TRUE(daemon->membership().waitIdle(10000)); }
  // A notice (185, 186) with one name, from the central manager at host, proven as its
  // cluster.
  static const char* clusterAt(const char* host) {
    // Any host other than the two fakes' addresses counts as this cluster's own, so localhost
    // gives east.
    return std::string(host) == "127.0.0.2" ? "west" : std::string(host) == "127.0.0.3" ? "north" : "east";
  }
  template <class T>
  int notice(int number, const char* name, const char* host) {
    // Encodes the name as the sender would, runs the transaction directly and returns its answer:
    // 1 for a notice that was taken, -1 for a refused one. The change itself runs on a worker, so
    // callers wait with settle() or quiet() before they look at flags or orders.
    Machine* from = Machine::get_machine(host);
    std::vector<char> in = zqtest::records([&](ZqStream& s) {
      string n(name);
      s.route(n);
    });
    return zqtest::answerOf(
        zqtest::runInbound<T>(number, in, zqtest::provenCluster(from, clusterAt(host)), from));
  }
  // Until nothing more happens to the clusters: no transaction or worker holds them (each
  // holds a reference), no worker runs and the job queue daemon took every order.
  void quiet(const std::vector<int>& refs) {
    // The argument must be what refs() returned before the action. A timeout of 0 makes waitIdle()
    // a plain question, which the surrounding loop repeats for up to ten seconds.
    ASSERT_TRUE(zqtest::within(10, [&] {
      return west->display_ref() == refs[0] && north->display_ref() == refs[1] &&
             daemon->membership().waitIdle(0);
    }));
    // Comes last because a worker can still send orders until it has ended.
    settleOrders();
  }
  std::vector<int> refs() { return {west->display_ref(), north->display_ref()}; }
  std::vector<zqtest::Order> refetches() { return orders->orders(116); }

  static inline int neg_port = 0;
  static inline int inbound_port = 0;
  static inline std::string keys_dir;
  static inline bool keys_made = false;
  static inline FakeLocalCM* west_cm = nullptr;
  static inline FakeLocalCM* north_cm = nullptr;
  ZqMCluster* west = nullptr;
  ZqMCluster* north = nullptr;
  FakeSteps fake;
};

// POLL and MARK_UP call the daemon directly; the other three arrive as notices from west's central
// manager.
enum Action { POLL, MARK_UP, RESET, SHUTDOWN, SHUTDOWN_UNKNOWN };

// Each case puts west into a starting state, triggers one action, waits until everything has come
// to rest and then compares flags, log lines, orders and contacts. Two rules run through the
// table: marking down clears UP but keeps CONTACT_KNOWN, and an order 116 goes out exactly in the
// cases where west goes up.
TEST_F(ClusterMembershipTest, ContactsPollsResetsAndShutdownsEndInTheirFlagsAndLogLines) {
  const int UP = ZqMCluster::UP, KNOWN = ZqMCluster::CONTACT_KNOWN;
  struct Case {
    const char* what;
    int flags;
    Action action;
    // Used by the poll cases; it is also set for the others, where west is not polled.
    int poll_answer;
    int flags_after;
    std::vector<std::string> logged, not_logged;
    // The number of orders 116 that reached the job queue daemon and of contacts 104 that reached
    // west. With the contact unknown, a poll answered 1 gives 0 and 1: west is contacted but not
    // yet marked up.
    int refetches, contacts;
  } cases[] = {
      {"poll answered 0", 0, POLL, 0, 0,
       {"local cluster, west. Cluster does not allow scale across jobs."}, {"west is marked UP"}, 0, 0},
      {"poll answered 1, contact unknown: only the contact is asked for", 0, POLL, 1, KNOWN,
       {"local cluster, west. Cluster allows scale across jobs."}, {"west is marked UP", "cluster west to UP"},
       0, 1},
      {"poll answered 1, contact known", KNOWN, POLL, 1, UP | KNOWN,
       {"SA: Starting thread to mark cluster west to UP state.",
        "Attempting to mark cluster west UP.", "Cluster west is marked UP."},
       {}, 1, 1},
      {"an up cluster that no longer answers its poll", UP | KNOWN, POLL,
       FakeLocalCM::NO_ANSWER, KNOWN,
       {"SA: can't receive ack from cm of local cluster, west", "Cluster west is marked DOWN."},
       {}, 0, 0},
      {"marking up a cluster that is up", UP | KNOWN, MARK_UP, 1, UP | KNOWN,
       {"Cluster west is already up. No action taken."}, {"marked UP"}, 0, 0},
      {"reset while up: down, then up", UP | KNOWN, RESET, 1, UP | KNOWN,
       {"SA: Starting thread to reset cluster west state.", "Cluster west is marked DOWN.",
        "Cluster west is marked UP."},
       {}, 1, 1},
      {"reset while down", KNOWN, RESET, 1, UP | KNOWN, {"Cluster west is marked UP."},
       {"marked DOWN", "already down"}, 1, 1},
      {"shutdown", UP | KNOWN, SHUTDOWN, 1, KNOWN,
       {"SA: Starting thread to mark cluster west to DOWN state.",
        "Cluster west is marked DOWN."},
       {"marked UP"}, 0, 0},
      {"shutdown of a cluster that is down", KNOWN, SHUTDOWN, 1, KNOWN, {},
       {"Starting thread", "marked DOWN"}, 0, 0},
      {"shutdown of an unknown name", UP | KNOWN, SHUTDOWN_UNKNOWN, 1, UP | KNOWN,
       {"Cluster nowhere is not configured."}, {"DOWN"}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clearing everything first makes the state exactly c.flags; setting alone would keep what the
    // case before left behind.
    west->changeFlag(ZqMCluster::STATE_FLAGS, 0);
    west->changeFlag(c.flags, 1);
    west_cm->poll_answer = c.poll_answer;
    west_cm->clear();
    orders->clear();
    // Must be read before the action, since a transaction or worker it starts holds references of
    // its own.
    const std::vector<int> before = refs();
    {
      LogCapture log(D_ALWAYS | D_MUSTER | D_FULLDEBUG);
      switch (c.action) {
        case POLL: daemon->pollingLocalCM(); break;
        case MARK_UP: daemon->markClusterUp(west); break;
        case RESET:
          EXPECT_EQ((notice<LocalCMResetInboundTransaction>(185, "west", "127.0.0.2")), 1);
          break;
        case SHUTDOWN:
          EXPECT_EQ((notice<LocalCMShutdownInboundTransaction>(186, "west", "127.0.0.2")), 1);
          break;
        // An unconfigured name is answered with 1 like a valid one, so only the log and the
        // unchanged flags tell the two apart. Naming a configured cluster other than the sender's
        // gives -1 instead.
        case SHUTDOWN_UNKNOWN:
          EXPECT_EQ((notice<LocalCMShutdownInboundTransaction>(186, "nowhere", "127.0.0.2")), 1);
          break;
      }
      // The poll may still be on its way when pollingLocalCM() returns. Until west has counted it,
      // the references could look settled and quiet() would return too early.
      if (c.action == POLL) { ASSERT_TRUE(zqtest::within(10, [&] { return west_cm->count(184) > 0; })); }
      quiet(before);
      for (const std::string& l : c.logged) EXPECT_TRUE(log.contains(l)) << l;
      for (const std::string& l : c.not_logged) EXPECT_FALSE(log.contains(l)) << l;
      // HasFailure() covers the whole test, so after one failed case the later cases print their
      // log as well. The log's own mutex is held because other threads may still be writing to it.
      if (::testing::Test::HasFailure()) {
        std::lock_guard<std::mutex> g(log.out->mu);
        for (auto& l : log.out->lines) fprintf(stderr, "LOG %s", l.c_str());
      }
    }
    EXPECT_EQ(stateFlags(west), c.flags_after);
    std::vector<zqtest::Order> r = refetches();
    // This must be fatal: the next line reads the first order.
    ASSERT_EQ(r.size(), static_cast<size_t>(c.refetches));
    if (!r.empty()) { EXPECT_EQ(r[0].fields, (std::vector<std::string>{"1", "west"})); }
    EXPECT_EQ(west_cm->count(104), c.contacts);
  }
}

TEST_F(ClusterMembershipTest, ResetsAndShutdownsNamingAnotherClusterAreRefused) {
  // Both clusters start up, so a reset or shutdown wrongly carried out on either one would show in
  // its flags or in the thread count.
  north->changeFlag(ZqMCluster::UP | ZqMCluster::CONTACT_KNOWN, 1);
  west->changeFlag(ZqMCluster::UP | ZqMCluster::CONTACT_KNOWN, 1);
  const int threads = daemon->membership().threadsStarted();
  LogCapture log(D_ALWAYS);
  // West's central manager names north.
  EXPECT_EQ((notice<LocalCMResetInboundTransaction>(185, "north", "127.0.0.2")), -1);
  EXPECT_EQ((notice<LocalCMShutdownInboundTransaction>(186, "north", "127.0.0.2")), -1);
  // A shutdown that names west first and north as the cluster it is about.
  Machine* westcm = Machine::get_machine("127.0.0.2");
  // The first name matches the proven cluster and the second does not. The refusal shows that the
  // check covers the second name too.
  std::vector<char> in = zqtest::records([&](ZqStream& s) {
    string a("west"), b("north");
    s.route(a);
    s.route(b);
  });
  EXPECT_EQ(zqtest::answerOf(zqtest::runInbound<LocalCMShutdownInboundTransaction>(
                186, in, zqtest::provenCluster(westcm, "west"), westcm)),
            -1);
  // A change started by mistake would run on a worker, so the flags are compared only after
  // waiting for it.
  settle();
  EXPECT_EQ(daemon->membership().threadsStarted(), threads) << "no change was started";
  EXPECT_EQ(stateFlags(north), ZqMCluster::UP | ZqMCluster::CONTACT_KNOWN);
  EXPECT_EQ(stateFlags(west), ZqMCluster::UP | ZqMCluster::CONTACT_KNOWN);
  EXPECT_TRUE(log.contains("refused: the sender proved cluster west"));
  EXPECT_TRUE(log.contains("it names cluster \"north\""));
}

// 104 as this cluster's inbound job queue daemon relays it.
TEST_F(ClusterMembershipTest, AContactCountsOnlyWhenThisClustersInboundDaemonRelaysIt) {
  // Here the sender is proven as a machine and not as a cluster, unlike in notice(). The answers
  // differ by cause: -1 for a machine that may not relay, 0 for a cluster name that is not
  // configured, 1 for a contact that was recorded.
  auto relay = [&](const char* host, const char* name) {
    Machine* from = Machine::get_machine(host);
    std::vector<char> in = zqtest::records([&](ZqStream& s) {
      string n(name);
      s.route(n);
    });
    return zqtest::answerOf(zqtest::runInbound<RemoteCMContactInboundTransaction>(
        104, in, zqtest::provenSender(from), from));
  };
  EXPECT_EQ(relay("127.0.0.3", "west"), -1) << "north's machine is no inbound daemon of east";
  EXPECT_FALSE(west->hasFlag(ZqMCluster::CONTACT_KNOWN));
  EXPECT_EQ(relay("localhost", "nowhere"), 0);
  EXPECT_EQ(relay("localhost", "west"), 1);
  EXPECT_TRUE(west->hasFlag(ZqMCluster::CONTACT_KNOWN));
  EXPECT_FALSE(west->hasFlag(ZqMCluster::UP)) << "a known contact alone marks nothing up";
}

// A pending step whose entry for west is SENT or RECEIVED gets TIMEOUT there, its RECEIVED entry
// for north goes back to SENT, its timer is armed once and its id joins the order 187. An idle
// step only gets the TIMEOUT. Steps that are running, have no entry for west or have NOT_SENT stay
// as they were.
TEST_F(ClusterMembershipTest, MarkingDownTimesOutItsEntriesAndVacatesThePendingSteps) {
  west->changeFlag(ZqMCluster::UP | ZqMCluster::CONTACT_KNOWN, 1);
  // The last two arguments are the arrival states for west and north; NOT_FOUND leaves the entry
  // out altogether.
  auto step = [&](const char* id, bool idle, bool pending, int w, int n) {
    FakeStep s;
    s.id = id;
    s.idle = idle;
    s.pending = pending;
    if (w != Steps::NOT_FOUND) s.entries.push_back({west, w});
    if (n != Steps::NOT_FOUND) s.entries.push_back({north, n});
    fake.steps.push_back(s);
  };
  step("pending.sent", false, true, Steps::SENT, Steps::RECEIVED);
  step("idle.received", true, false, Steps::RECEIVED, Steps::RECEIVED);
  step("pending.without.west", false, true, Steps::NOT_FOUND, Steps::RECEIVED);
  step("pending.not.sent", false, true, Steps::NOT_SENT, Steps::RECEIVED);
  step("pending.received", false, true, Steps::RECEIVED, Steps::RECEIVED);
  step("running.received", false, false, Steps::RECEIVED, Steps::RECEIVED);
  EXPECT_EQ((notice<LocalCMShutdownInboundTransaction>(186, "west", "127.0.0.2")), 1);
  settle();
  struct Want {
    int west, north, timers;
  } want[] = {
      {Steps::TIMEOUT, Steps::SENT, 1},     {Steps::TIMEOUT, Steps::RECEIVED, 0},
      {Steps::NOT_FOUND, Steps::RECEIVED, 0}, {Steps::NOT_SENT, Steps::RECEIVED, 0},
      {Steps::TIMEOUT, Steps::SENT, 1},     {Steps::RECEIVED, Steps::RECEIVED, 0},
  };
  for (size_t i = 0; i < fake.steps.size(); ++i) {
    // Reading through a view uses the same lookup as the code under test, so a missing entry
    // compares as NOT_FOUND.
    FakeSteps::View v(fake.steps[i], local);
    SCOPED_TRACE(fake.steps[i].id);
    EXPECT_EQ(v.arrival(west), want[i].west);
    EXPECT_EQ(v.arrival(north), want[i].north);
    EXPECT_EQ(fake.steps[i].timers, want[i].timers);
  }
  settleOrders();
  std::vector<zqtest::Order> down = orders->orders(187);
  ASSERT_EQ(down.size(), 1u) << "one ClusterDown per job queue daemon";
  // The ids are joined by commas in the order of the walk, and only the two vacated steps are
  // named.
  EXPECT_EQ(down[0].fields, (std::vector<std::string>{"west", "pending.sent,pending.received"}));
}

// The negotiator's own scale-across steps: the marking reads and changes their arrival states.
TEST_F(ClusterMembershipTest, TheNegotiatorsStepsAreMarkedThroughTheirArrivalStates) {
  // From here the marking walks the negotiator's own steps and not the fake ones, so the test
  // builds real jobs and reads their ScaleAcross states.
  daemon->membership().steps = scaleAcrossMembershipSteps();
  west->changeFlag(ZqMCluster::UP | ZqMCluster::CONTACT_KNOWN, 1);
  cmStep* s = step(job("localhost.900", "alice"), "localhost.900.0");
  cmStep* other = step(job("localhost.901", "alice"), "localhost.901.0");
  s->state = Step::PENDING;  // sent to the clusters, waiting for their answers
  // This flag is what sets the step apart from the other one, which stays without scale-across
  // data throughout.
  s->stepVars().flags |= StepVars::SCALE_ACROSS;
  s->initializeScaleAcrossStepData();
  ScaleAcrossStepData* sa = s->findScaleAcross();
  ASSERT_NE(sa, nullptr);
  // The arrival states are written under the step's own lock. The reads further down do without it
  // because settle() has seen the workers end.
  lock_write(s->scale_across_lock, "test", "_scale_across_lock");
  sa->arrival_states.state(west, ScaleAcross::SENT);
  sa->arrival_states.state(north, ScaleAcross::RECEIVED);
  lock_release(s->scale_across_lock, "test", "_scale_across_lock");
  EXPECT_EQ((notice<LocalCMShutdownInboundTransaction>(186, "west", "127.0.0.2")), 1);
  settle();
  using E = std::vector<std::pair<string, ScaleAcross::ArrivalState>>;
  EXPECT_EQ(sa->arrival_states.entries(), (E{{"west", ScaleAcross::TIMEOUT}, {"north", ScaleAcross::SENT}}));
  EXPECT_EQ(sa->step_timer.armed(), 1) << "the step waits for north again";
  EXPECT_EQ(other->findScaleAcross(), nullptr);
  settleOrders();
  std::vector<zqtest::Order> down = orders->orders(187);
  ASSERT_EQ(down.size(), 1u);
  EXPECT_EQ(down[0].fields, (std::vector<std::string>{"west", "localhost.900.0"}));
  daemon->membership().steps = &fake;
}

// With the contact known, idle entries in TIMEOUT or RECEIVED go back to SENT, and pending ones
// keep their state; both kinds get their timer armed. With it unknown nothing can be sent, so each
// idle step ends in NOT_SENT, even the one that had no entry, pending steps keep their state and
// no timer is armed.
TEST_F(ClusterMembershipTest, MarkingUpSendsAgainOrForgetsTheIdleStepsEntries) {
  for (int known : {1, 0}) {
    SCOPED_TRACE(known ? "contact known" : "contact unknown");
    west->changeFlag(ZqMCluster::STATE_FLAGS, 0);
    if (known) west->changeFlag(ZqMCluster::CONTACT_KNOWN, 1);
    // The round before has changed the states and timers, so the steps are built afresh.
    fake.steps.clear();
    auto step = [&](const char* id, bool idle, bool pending, int w) {
      FakeStep s;
      s.id = id;
      s.idle = idle;
      s.pending = pending;
      if (w != Steps::NOT_FOUND) s.entries.push_back({west, w});
      fake.steps.push_back(s);
    };
    step("idle.timeout", true, false, Steps::TIMEOUT);
    step("idle.received", true, false, Steps::RECEIVED);
    step("pending.received", false, true, Steps::RECEIVED);
    step("idle.without.west", true, false, Steps::NOT_FOUND);
    step("idle.not.sent", true, false, Steps::NOT_SENT);
    step("pending.sent", false, true, Steps::SENT);
    // Unlike startClusterUpThread(), this call does the marking before it returns, so the checks
    // below need no settle().
    daemon->markClusterUp(west);
    struct Want {
      int state, timers;
    };
    std::vector<Want> want =
        known ? std::vector<Want>{{Steps::SENT, 1}, {Steps::SENT, 1}, {Steps::RECEIVED, 1},
                                  {Steps::NOT_FOUND, 0}, {Steps::NOT_SENT, 0}, {Steps::SENT, 1}}
              : std::vector<Want>{{Steps::NOT_SENT, 0}, {Steps::NOT_SENT, 0},
                                  {Steps::RECEIVED, 0}, {Steps::NOT_SENT, 0},
                                  {Steps::NOT_SENT, 0}, {Steps::SENT, 0}};
    for (size_t i = 0; i < fake.steps.size(); ++i) {
      FakeSteps::View v(fake.steps[i], local);
      SCOPED_TRACE(fake.steps[i].id);
      EXPECT_EQ(v.arrival(west), want[i].state);
      EXPECT_EQ(fake.steps[i].timers, want[i].timers);
    }
    EXPECT_TRUE(west->hasFlag(ZqMCluster::UP));
  }
}

// While one change of a cluster runs, any number of triggers start no further thread, and the
// cluster ends as the last of them says.
TEST_F(ClusterMembershipTest, OneWorkerPerClusterAndTheLastChangeWins) {
  for (bool last_up : {false, true}) {
    SCOPED_TRACE(last_up ? "up last" : "down last");
    west->changeFlag(ZqMCluster::STATE_FLAGS, 0);
    west->changeFlag(ZqMCluster::CONTACT_KNOWN, 1);
    // Thread and walk counts run on through the suite or the test, so the checks compare against
    // the values at the start of the round.
    const int threads = daemon->membership().threadsStarted();
    const int walks = fake.walks;
    // Set before the worker starts, so that it stops in its first walk and the triggers below
    // arrive while it is busy.
    fake.hold = true;
    daemon->startClusterUpThread(west);
    ASSERT_TRUE(fake.waitWalks(walks + 1)) << "the first change is under way";
    // Three triggers a hundred times and the final down make 301, or 302 when up comes last;
    // together they may not add a thread to the one that is running.
    for (int i = 0; i < 100; ++i) {
      daemon->startClusterDownThread(west);
      daemon->startResetClusterThread(west);
      daemon->startClusterUpThread(west);
    }
    daemon->startClusterDownThread(west);
    if (last_up) daemon->startClusterUpThread(west);
    EXPECT_EQ(daemon->membership().threadsStarted(), threads + 1);
    // The held worker cannot finish before this, so settling first would time out.
    fake.release();
    settle();
    EXPECT_EQ(west->hasFlag(ZqMCluster::UP), last_up ? 1 : 0);
    // Checked again after the worker has ended: the change that was left waiting ran on the same
    // thread and not on a new one.
    EXPECT_EQ(daemon->membership().threadsStarted(), threads + 1);
  }
}

}  // namespace
