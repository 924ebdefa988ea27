// Job queue daemon tracking over the machines' real queues: the orders of a reset in the
// daemon's version order to a fake job queue daemon, the resynchronisation from its full job
// list, its going down, and the runs-here report of a machine's master.
#include "cm/trans/ScheddTracking.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/machine/cmMachine.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "lib/object/Element.h"
#include "lib/stream/StreamConnection.h"
#include "lib/trans/MachineQueue.h"
#include "tests/cm/MemoryTransport.h"
#include "tests/support/DaemonTest.h"
#include "zqapi/config/ZqConfig.h"

namespace {

using zqtest::FakePeer;

// A job queue daemon that takes the negotiator's orders. Its answer to a request for all jobs
// is the list of step ids it still holds; a relayed request's cluster name is kept.
class FakeSchedd {
 public:
  // The handler takes the order number from the low 24 bits of the header's route flag and answers
  // in the form that order expects: 131 with a list or an acknowledgement, 118 and 182 with the
  // integer 1, 25 and 181 with the held step ids. Other numbers are read and left without an
  // answer.
  FakeSchedd()
      : peer_([this](ZqStream& s, const TransHeader& h, const MungeCredential&) {
          const int number = static_cast<int>(h.route_flag & 0xFFFFFF);
          if (number == 181) {
            string name;
            // The cluster name leads the body of a relayed request, so it has to be read before
            // skiprecord below drops the rest of the record.
            if (s.route(name)) {
              std::lock_guard<std::mutex> lk(m_);
              cluster_name_ = name.data();
            }
          }
          s.skiprecord();
          s.encode();
          if (number == 131) {
            // A current daemon sends its list (empty) and reads the negotiator's; an older
            // one acknowledges.
            if (h.version >= 133) {
              // Here -1 is the end mark, sent with no entry before it. The stream is then turned
              // back to decoding so that the negotiator's own list is taken off the connection.
              Element* end = Element::allocate_int(-1);
              Element::route_element(s, end);
              Element::free_elem(end);
              s.endofrecord(1);
              s.decode();
              s.skiprecord();
            } else {
              int ack = 0;
              s.route(ack);
              s.endofrecord(1);
            }
            return;
          }
          if (number == 118 || number == 182) {
            int ack = 1;
            s.route(ack);
            s.endofrecord(1);
            return;
          }
          if (number != 25 && number != 181) return;
          std::vector<std::string> held;
          {
            // The list is copied under the lock and sent without it, so a test calling hold()
            // never waits for the network.
            std::lock_guard<std::mutex> lk(m_);
            held = held_;
          }
          // The count followed by the ids is a form private to these tests. The receive function
          // set by installResync reads exactly this, in the same order.
          int n = static_cast<int>(held.size());
          s.route(n);
          for (auto& id : held) {
            string t = id.c_str();
            s.route(t);
          }
          s.endofrecord(1);
        }) {}
  bool ready() const { return peer_.ready(); }
  int port() const { return peer_.port(); }
  std::vector<int> received() { return peer_.received(); }
  void hold(std::vector<std::string> ids) {
    std::lock_guard<std::mutex> lk(m_);
    held_ = std::move(ids);
  }
  std::string clusterName() {
    std::lock_guard<std::mutex> lk(m_);
    return cluster_name_;
  }

 private:
  std::mutex m_;
  std::vector<std::string> held_;
  std::string cluster_name_;
  // Declared last on purpose: its handler uses the mutex and both strings' storage above, which
  // are therefore built before the peer and destroyed after it.
  FakePeer peer_;
};

// The cluster, the fake daemon and the negotiator object are built once for the suite, and the
// tests work on the same "localhost" machine record. What a test leaves in that record reaches the
// next one unless SetUp or the test itself puts it back.
class ScheddTrackingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cluster = new zqtest::TestCluster;
    schedd = new FakeSchedd;
    // The fake daemon must exist before the configuration is written, because its port goes into
    // the file. That entry is what leads the negotiator's orders to it.
    std::string conf =
        cluster->writeConfig("SCHEDD_STREAM_PORT = " + std::to_string(schedd->port()) + "\n");
    ZqConfigSources src;
    src.config_file = conf.c_str();
    loaded = ZqConfig::load("test_cm_scheddtracking", &src);
    daemon = new cm;
  }
  static void TearDownTestSuite() {
    delete daemon;
    delete schedd;
    delete cluster;
  }
  void SetUp() override {
    ASSERT_TRUE(cluster->ready()) << cluster->error();
    // The suite's set-up only stores the load result. Checking it here stops each test before it
    // uses a negotiator without a configuration.
    ASSERT_EQ(loaded, 0);
    ASSERT_TRUE(schedd->ready());
    m = dynamic_cast<cmMachine*>(Machine::get_machine("localhost"));
    ASSERT_NE(m, nullptr);
    m->clearFlag(~0);
    m->schedd_state = ZqMachine::SCHEDD_AVAIL;
    // 133 is the lowest version in the table below that gets reservations first, so a plain
    // reset(22, 3) sends 131, 25, 118 unless a test sets another version.
    m->setLastKnownVersion(133);
    schedd->hold({});
    // The fake daemon's reply is a list of step ids: the daemon object's job intake is
    // replaced where a test needs it.
    SendAllJobsCommand::resync = {};
    // Both hooks write into one list, "-" for leaving a queue and "+" for entering it, so a test
    // can check the order of moves as well as their number.
    cmModel::the().dequeue_step = [this](cmStep* s) { moved.push_back("-" + id(s)); };
    cmModel::the().enqueue_step = [this](cmStep* s) { moved.push_back("+" + id(s)); };
  }
  void TearDown() override {
    // The hooks hold pointers to this fixture object, and the resync functions hold the machine.
    // They live in shared objects that outlast the test, so they must be emptied before the
    // fixture goes.
    SendAllJobsCommand::resync = {};
    cmModel::the().dequeue_step = nullptr;
    cmModel::the().enqueue_step = nullptr;
    for (cmStep* s : steps_) {
      // The step leaves the global path before the fixture gives up its reference, so the path is
      // not left pointing to a step that this release may free.
      cmModel::the().global_steppath.dequeue(&s->stepId);
      s->rel_ref("test");
    }
  }
  static std::string id(cmStep* s) { return s->stepId.data(); }

  cmStep* step(const char* sid, int state, int step_flags = 0) {
    cmStep* s = new cmStep;
    s->get_ref("test");
    s->stepId = sid;
    s->state = state;
    s->step_flags = step_flags;
    // The step keeps a pointer to the machine, so a reference is taken for it.
    m->get_ref("test");
    s->schedd_machine = m;
    EXPECT_EQ(cmModel::the().global_steppath.enqueue(s, &s->stepId), 1);
    steps_.push_back(s);
    return s;
  }
  // Resets the daemon as a reset transaction does; the orders it sent from then on.
  std::vector<int> reset(int number, size_t expect) {
    // The fake daemon's list grows over the whole suite, so only what follows this point belongs
    // to this reset. With 6 orders received before and 3 expected, the wait is for 9 and the
    // result starts at index 6.
    const size_t before = schedd->received().size();
    // The queue lock is taken before the machine's write lock, and both are held while
    // schedd_reset runs. They must be released before the waits below, since the replies are
    // worked in meanwhile.
    daemon->lockQueues("test");
    m->writeLock("test");
    m->schedd_reset(number);
    daemon->unlockQueues("test");
    m->unlock("test");
    EXPECT_TRUE(zqtest::within(10, [&] { return schedd->received().size() >= before + expect; }));
    // The send-all state ends once its reply was worked in.
    EXPECT_TRUE(zqtest::within(10, [&] { return !m->hasFlag(cmMachine::SEND_ALL_ACTIVE); }));
    std::vector<int> got = schedd->received();
    return std::vector<int>(got.begin() + static_cast<long>(before), got.end());
  }

  static zqtest::TestCluster* cluster;
  static FakeSchedd* schedd;
  static cm* daemon;
  static int loaded;
  cmMachine* m = nullptr;
  std::vector<std::string> moved;
  std::vector<cmStep*> steps_;
};
zqtest::TestCluster* ScheddTrackingTest::cluster = nullptr;
FakeSchedd* ScheddTrackingTest::schedd = nullptr;
cm* ScheddTrackingTest::daemon = nullptr;
// -1 differs from the 0 of a successful load, so SetUp fails unless the load ran and succeeded.
int ScheddTrackingTest::loaded = -1;

TEST_F(ScheddTrackingTest, AResetSendsItsOrdersInTheDaemonsVersionOrder) {
  struct Case {
    int version;
    int number;
    std::vector<int> orders;
  } cases[] = {
      {133, 22, {131, 25, 118}},  // current: reservations first
      {140, 22, {131, 25, 118}},
      {132, 22, {25, 182, 131}},  // reservations last
      {90, 22, {25, 182, 131}},
      {89, 22, {25, 182}},        // too old for reservations
      {133, 180, {181, 182}},     // relayed from another cluster
  };
  // The versions sit on both sides of each border: between 133 and 132 the reservations (131) move
  // from first to last, and between 90 and 89 they disappear. Reset 180 sends 181 in place of 25
  // and no 131, even to a daemon at 133.
  for (const Case& c : cases) {
    SCOPED_TRACE("version " + std::to_string(c.version) + ", reset " + std::to_string(c.number));
    m->setLastKnownVersion(c.version);
    EXPECT_EQ(reset(c.number, c.orders.size()), c.orders);
    EXPECT_TRUE(m->hasFlag(cmMachine::SCHEDD_UP));
    EXPECT_EQ(m->schedd_state, ZqMachine::SCHEDD_AVAIL);
  }
}

TEST_F(ScheddTrackingTest, AResetWhileASendAllRunsQueuesNoSecondOne) {
  // The mark is set by hand with no request under way, so no reply will ever clear it. That is why
  // this test cannot use reset(), which waits for the mark to end.
  m->setFlag(cmMachine::SEND_ALL_ACTIVE);
  const size_t before = schedd->received().size();
  daemon->lockQueues("test");
  m->writeLock("test");
  m->schedd_reset(22);
  daemon->unlockQueues("test");
  m->unlock("test");
  ASSERT_TRUE(zqtest::within(10, [&] { return schedd->received().size() >= before + 2; }));
  std::vector<int> got = schedd->received();
  // Of the usual 131, 25, 118 only the request for all jobs is left out; the other two orders are
  // still sent, in the same order.
  EXPECT_EQ(std::vector<int>(got.begin() + static_cast<long>(before), got.end()),
            (std::vector<int>{131, 118}));
  EXPECT_TRUE(m->hasFlag(cmMachine::SEND_ALL_ACTIVE));
}

// The job arrival's part as the tests see it: the reply's step ids; a reported step loses its
// verify mark.
void installResync(cmMachine* m, bool goes_down_meanwhile) {
  // Reads the count and ids that FakeSchedd wrote. It returns 0 when a value cannot be read or the
  // count is outside 0 to 100, and 1 once the ids are stored.
  SendAllJobsCommand::resync.receive = [m, goes_down_meanwhile](ZqStream& s,
                                                                SimpleVector<cmJob*>&, int,
                                                                cmMachine*) {
    int n = 0;
    if (!s.route(n) || n < 0 || n > 100) return 0;
    // The set is static because process uses it after receive has returned. It is emptied on each
    // call, so ids reported in an earlier test do not count in this one.
    static std::set<std::string>* reported = new std::set<std::string>;
    reported->clear();
    for (int i = 0; i < n; ++i) {
      string id;
      if (!s.route(id)) return 0;
      reported->insert(id.data());
    }
    // Clearing the flag here, after the reply was read and before it is processed, stands for a
    // daemon that goes down in the middle of a resynchronisation.
    if (goes_down_meanwhile) m->clearFlag(cmMachine::SCHEDD_UP);
    SendAllJobsCommand::resync.process = [m](SimpleVector<cmJob*>&) {
      for (cmStep* st : m->scheddSteps()) {
        // A step still marked after this loop counts as lost by the daemon. Removing the mark is
        // all that saves a reported step from being terminated.
        if (reported->count(st->stepId.data())) st->step_flags &= ~cmStep::VERIFY_REQUESTED;
        // scheddSteps hands out each step with a reference under this label, so it is released for
        // every step, reported or not.
        st->rel_ref("cmMachine::scheddSteps");
      }
    };
    return 1;
  };
  // Does nothing until receive has read a list and puts the real function in its place.
  SendAllJobsCommand::resync.process = [](SimpleVector<cmJob*>&) {};
}

TEST_F(ScheddTrackingTest, AfterAResetTheStepsTheDaemonLostEndTerminated) {
  cmStep* kept = step("localhost.1.0", Step::IDLE);
  cmStep* lost = step("localhost.2.0", Step::RUNNING);
  cmStep* gone = step("localhost.3.0", Step::TERMINATED);
  // Only the first of the three steps is reported, so it alone loses its verify mark. The second
  // goes from RUNNING to TERMINATED, with the old state kept in previousState, while the third is
  // already there.
  schedd->hold({"localhost.1.0"});
  installResync(m, false);
  EXPECT_EQ(reset(22, 3), (std::vector<int>{131, 25, 118}));
  EXPECT_EQ(kept->state, Step::IDLE);
  EXPECT_EQ(lost->state, Step::TERMINATED);
  EXPECT_EQ(lost->previousState, Step::RUNNING);
  EXPECT_EQ(lost->reportedState, Step::TERMINATED);
  EXPECT_EQ(gone->state, Step::TERMINATED);
  // Every marked step is requeued once; one already Terminated keeps its state.
  EXPECT_EQ(moved, (std::vector<std::string>{"-localhost.2.0", "+localhost.2.0",
                                             "-localhost.3.0", "+localhost.3.0"}));
}

TEST_F(ScheddTrackingTest, ADaemonThatWentDownDuringTheResyncLosesNoStep) {
  cmStep* lost = step("localhost.2.0", Step::RUNNING);
  // The daemon holds no ids after SetUp, so this step is not reported and would end Terminated if
  // the daemon were still up. Instead it keeps its state, and its verify mark is withdrawn.
  installResync(m, true);
  reset(22, 3);
  EXPECT_EQ(lost->state, Step::RUNNING);
  EXPECT_EQ(lost->step_flags & cmStep::VERIFY_REQUESTED, 0);
  EXPECT_TRUE(moved.empty());
}

TEST_F(ScheddTrackingTest, WithoutTheJobArrivalTheReplyTerminatesNothing) {
  cmStep* s = step("localhost.2.0", Step::RUNNING);
  // SetUp left the resync functions empty, so nothing can tell which steps were reported. The
  // marks are taken back and no step is treated as lost.
  reset(22, 3);
  EXPECT_EQ(s->state, Step::RUNNING);
  EXPECT_EQ(s->step_flags & cmStep::VERIFY_REQUESTED, 0);
}

TEST_F(ScheddTrackingTest, ARelayedResetNamesThisCluster) {
  reset(180, 2);
  // Without a multicluster the name is empty, and still sent.
  EXPECT_EQ(schedd->clusterName(), "");
}

TEST_F(ScheddTrackingTest, GoingDownRequeuesOnlyTheStepsWaitingInQueues) {
  m->setFlag(cmMachine::SCHEDD_UP | cmMachine::CONNECTED);
  // Requeuing needs both an idle state and COUNTED_QUEUED. The second step has the flag but is
  // running, the third is idle without the flag, so only the first one moves. The SCHEDD_DOWN flag
  // is set on all three.
  cmStep* waiting = step("localhost.1.0", Step::IDLE, cmStep::COUNTED_QUEUED);
  cmStep* running = step("localhost.2.0", Step::RUNNING, cmStep::COUNTED_QUEUED);
  cmStep* unqueued = step("localhost.3.0", Step::IDLE);
  m->writeLock("test");
  m->schedd_down();
  m->unlock("test");
  EXPECT_EQ(m->schedd_state, ZqMachine::SCHEDD_DOWN);
  EXPECT_FALSE(m->hasFlag(cmMachine::SCHEDD_UP));
  EXPECT_EQ(moved, (std::vector<std::string>{"-localhost.1.0", "+localhost.1.0"}));
  for (cmStep* s : {waiting, running, unqueued}) EXPECT_TRUE(s->flags & Step::SCHEDD_DOWN);
  // A down daemon's send-all state is given up.
  m->setFlag(cmMachine::SEND_ALL_ACTIVE);
  // The send-all state and this mark are set by hand, as if the daemon had gone down with a
  // request open. check_schedd must drop both, or the step would stay marked for a reply that is
  // not coming.
  waiting->step_flags |= cmStep::VERIFY_REQUESTED;
  EXPECT_EQ(m->check_schedd(), 0);
  EXPECT_FALSE(m->hasFlag(cmMachine::SEND_ALL_ACTIVE));
  EXPECT_EQ(waiting->step_flags & cmStep::VERIFY_REQUESTED, 0);
}

TEST_F(ScheddTrackingTest, AFirstContactOfAnAvailableDaemonResetsItOnce) {
  const size_t before = schedd->received().size();
  // SetUp cleared CONNECTED and made the daemon available, which is the case that leads to a full
  // reset with its three orders.
  m->schedd_up();
  EXPECT_TRUE(m->hasFlag(cmMachine::CONNECTED));
  ASSERT_TRUE(zqtest::within(10, [&] { return schedd->received().size() >= before + 3; }));
  ASSERT_TRUE(zqtest::within(10, [&] { return !m->hasFlag(cmMachine::SEND_ALL_ACTIVE); }));
  m->schedd_up();  // connected: nothing more
  // A daemon that is not available is only marked connected.
  m->clearFlag(cmMachine::CONNECTED);
  m->schedd_state = ZqMachine::SCHEDD_DRAINED;
  m->schedd_up();
  EXPECT_TRUE(m->hasFlag(cmMachine::CONNECTED));
  // One count covers both later calls: neither the repeated contact nor the drained daemon added
  // to the first three orders.
  EXPECT_EQ(schedd->received().size(), before + 3);
}

TEST_F(ScheddTrackingTest, ShutdownAndResetArriveAsTransactions) {
  m->setFlag(cmMachine::SCHEDD_UP | cmMachine::CONNECTED);
  auto none = zqtest::records([](ZqStream&) {});
  zqtest::runInbound<ScheddShutdownCommand>(24, none, zqtest::provenSender(m), m);
  EXPECT_FALSE(m->hasFlag(cmMachine::CONNECTED));
  EXPECT_FALSE(m->hasFlag(cmMachine::SCHEDD_UP));
  EXPECT_EQ(m->schedd_state, ZqMachine::SCHEDD_DOWN);

  // Another machine cannot reset this one's daemon; a fenced daemon's reset is dropped.
  Machine* other = Machine::get_machine("exec1");
  const size_t before = schedd->received().size();
  zqtest::runInbound<ScheddResetCommand>(22, none, zqtest::provenSender(other), m);
  EXPECT_FALSE(m->hasFlag(cmMachine::SCHEDD_UP));
  // The sender is now the machine itself, so the fence alone is the reason for the dropped reset.
  m->fenced = 1;
  zqtest::runInbound<ScheddResetCommand>(22, none, zqtest::provenSender(m), m);
  EXPECT_FALSE(m->hasFlag(cmMachine::SCHEDD_UP));
  // The machine record is shared by the suite, so the fence has to be lifted again.
  m->fenced = 0;
  EXPECT_EQ(schedd->received().size(), before);

  zqtest::runInbound<ScheddResetCommand>(22, none, zqtest::provenSender(m), m);
  EXPECT_TRUE(m->hasFlag(cmMachine::SCHEDD_UP | cmMachine::CONNECTED));
  EXPECT_TRUE(zqtest::within(10, [&] { return schedd->received().size() >= before + 3; }));
  // Waiting for the reply to be worked in keeps this reset from running on into the next test.
  EXPECT_TRUE(zqtest::within(10, [&] { return !m->hasFlag(cmMachine::SEND_ALL_ACTIVE); }));
}

// The request of a job queue daemon's report about machine name.
std::vector<char> scheddReport(const char* name, int state, int cpus = 4) {
  auto* rec = new ZqMachine;
  rec->get_ref(nullptr);
  rec->setName(name);
  rec->schedd_state = state;
  rec->set_cpus(cpus);
  // The record is encoded by itself first and then sent as a single datum. The datum only points
  // into bytes, which must therefore stay alive until the second encoding is done.
  std::vector<char> bytes = zqtest::records([&](ZqStream& out) {
    Element* e = rec;
    Element::route_element(out, e);
  });
  rec->rel_ref(nullptr);
  return zqtest::records([&](ZqStream& out) {
    datum d{bytes.data(), static_cast<int>(bytes.size())};
    out.route(&d);
  });
}

TEST_F(ScheddTrackingTest, TheDaemonsOwnReportResetsOrTakesItDown) {
  const size_t before = schedd->received().size();
  m->schedd_state = ZqMachine::SCHEDD_DOWN;
  // Available in the report while not up: reset; a current daemon gets the interval (0:
  // fair share is off).
  auto reply = zqtest::runInbound<ScheddInfoCommand>(23, scheddReport("localhost", 0),
                                                     zqtest::provenSender(m), m, 130);
  EXPECT_EQ(zqtest::answerOf(reply), 0);
  EXPECT_TRUE(m->hasFlag(cmMachine::SCHEDD_UP | cmMachine::CONNECTED));
  ASSERT_TRUE(zqtest::within(10, [&] { return schedd->received().size() >= before + 3; }));
  ASSERT_TRUE(zqtest::within(10, [&] { return !m->hasFlag(cmMachine::SEND_ALL_ACTIVE); }));

  // Drained while up: down. An older daemon gets no answer.
  reply = zqtest::runInbound<ScheddInfoCommand>(23, scheddReport("localhost", 7),
                                                zqtest::provenSender(m), m, 129);
  EXPECT_TRUE(reply.empty());
  EXPECT_FALSE(m->hasFlag(cmMachine::SCHEDD_UP));
  // A drained report is recorded as down; the reported 7 is not kept as the state.
  EXPECT_EQ(m->schedd_state, ZqMachine::SCHEDD_DOWN);
}

TEST_F(ScheddTrackingTest, AReportThatIsNotTheMachinesOwnChangesNothing) {
  // The decodable reports below carry 99 cpus, so a record wrongly taken over would show up
  // against this 4.
  m->set_cpus(4);
  struct Case {
    const char* what;
    std::vector<char> request;
    int fenced;
  } cases[] = {
      {"names another machine", scheddReport("exec1", 0, 99), 0},
      {"does not decode", zqtest::records([](ZqStream& out) {
         char junk[] = "not a machine record";
         datum d{junk, static_cast<int>(sizeof junk)};
         out.route(&d);
       }), 0},
      {"comes from a fenced daemon", scheddReport("localhost", 0, 99), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    m->fenced = c.fenced;
    zqtest::runInbound<ScheddInfoInboundTransaction>(19, c.request, zqtest::provenSender(m), m);
    // Work that the transaction put on the machine's own queue is finished first. Without this the
    // checks could pass merely because nothing had run yet.
    m->localQueue()->drain();
    EXPECT_EQ(m->cpus, 4);
    EXPECT_FALSE(m->hasFlag(cmMachine::SCHEDD_UP));
    EXPECT_FALSE(m->hasFlag(cmMachine::CONNECTED));
  }
  m->fenced = 0;
}

TEST_F(ScheddTrackingTest, RunsHereKeepsAValueThatCouldNotBeRead) {
  m->startd_runs_here = m->schedd_runs_here = 0;
  // The execute daemon's value comes first and the job queue daemon's second; the next record
  // stops after the first.
  auto both = zqtest::records([](ZqStream& s) {
    int a = 1, b = 1;
    s.route(a);
    s.route(b);
  });
  zqtest::runInbound<SendCMDaemonsRunsHereInboundTransaction>(169, both, zqtest::provenSender(m), m);
  EXPECT_EQ(m->startd_runs_here, 1);
  EXPECT_EQ(m->schedd_runs_here, 1);

  auto first = zqtest::records([](ZqStream& s) {
    int a = 0;
    s.route(a);
  });
  zqtest::runInbound<SendCMDaemonsRunsHereInboundTransaction>(169, first, zqtest::provenSender(m), m);
  EXPECT_EQ(m->startd_runs_here, 0);
  EXPECT_EQ(m->schedd_runs_here, 1);  // not -1

  // Not the proven sender's record: nothing changes.
  Machine* other = Machine::get_machine("exec1");
  // The record would set both values to 1, so the 0 left from the previous step shows that it was
  // not applied.
  zqtest::runInbound<SendCMDaemonsRunsHereInboundTransaction>(169, both, zqtest::provenSender(other), m);
  EXPECT_EQ(m->startd_runs_here, 0);
}

}  // namespace
