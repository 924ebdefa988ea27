// The transaction driver CommandDriver<T>::run, reExecute and the route flag word.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "lib/thread/Thread.h"
#include "lib/trans/CommandDriver.h"
#include "lib/trans/Machine.h"
#include "lib/trans/TransAction.h"
#include "lib/object/ListSupport.h"
#include "tests/zqapi/log/Capture.h"

namespace {

// What the probe transaction did, reset by each test.
struct Probe {
  int filter = 0;     // commandFilter's answer
  int keep = 0;       // do_command keeps a reference
  int reruns = 0;     // do_command asks to run again this many times
  int close = 0;      // do_command closes the stream's connection
  int commands = 0;   // do_command calls
  int destroyed = 0;
  int value = -1;     // the integer read
  // Stays -1 if the command never ran; otherwise whether the thread held the execution lock during
  // it.
  int had_control = -1;
  Machine* seen_peer = nullptr;
  // Valid only while the reference taken in do_command is held; the test has to release it.
  TransAction* kept = nullptr;
};
// Global because the driver makes and frees the transaction itself, so a test can neither hand it
// anything nor look at it afterwards.
Probe probe;

class ProbeTx : public InboundTransAction {
 public:
  ProbeTx(ZqStream& s, Machine* m) : InboundTransAction(s, m) {}
  ~ProbeTx() override { ++probe.destroyed; }
  int commandFilter() override { return probe.filter; }
  void do_command() override {
    ++probe.commands;
    probe.had_control = Thread::hasControl();
    // Read while the command runs, since the driver sets the current transaction only for that
    // time.
    probe.seen_peer = current_transaction_peer();
    // A run that asks for another returns before it touches the stream, so the record is still
    // unread for the last run.
    if (probe.reruns > 0) {
      --probe.reruns;
      requestReExecute();
      return;
    }
    stream().decode();
    status = stream().route(probe.value);
    if (probe.keep) {
      get_ref(nullptr);
      probe.kept = this;
    }
    // Closed after the integer was read, so status is already good and only the closed connection
    // can change the driver's answer.
    if (probe.close) stream().close();
  }
};

// A decoding stream over one record holding the integer 42, positioned at its start.
ZqStream* record_with_42() {
  auto* out = new MemoryConnection;
  ZqStream w(out);
  w.encode();
  int v = 42;
  w.route(v);
  // Must come before the bytes are taken: until the record is ended, they may still sit in the
  // stream's buffer.
  w.endofrecord(1);
  const auto& bytes = out->written();
  auto* s = new ZqStream(new MemoryConnection(bytes.data(), static_cast<unsigned>(bytes.size())));
  s->decode();
  s->skiprecord();
  return s;
}

class CommandDriverTest : public CaptureTest {
 protected:
  void SetUp() override {
    install(D_ALWAYS | D_DAEMON);
    probe = Probe{};
  }
  void TearDown() override {
    // Some tests end with the execution lock held; the next one must start without it.
    Thread::loseControl();
    CaptureTest::TearDown();
  }
  int filterLines() {
    auto l = lines();
    return static_cast<int>(std::count_if(l.begin(), l.end(), [](const std::string& s) {
      return s.find("Filter prevented transaction from executing.") != std::string::npos;
    }));
  }
  Machine peer;
};

TEST_F(CommandDriverTest, GoodTransactionRunsOnceIsCountedAndDeleted) {
  std::unique_ptr<ZqStream> s(record_with_42());
  EXPECT_EQ(CommandDriver<ProbeTx>::run(*s, &peer, nullptr), 1);
  EXPECT_EQ(probe.commands, 1);
  EXPECT_EQ(probe.value, 42);
  // The driver held the only reference, so its release destroys the transaction before run
  // returns.
  EXPECT_EQ(probe.destroyed, 1);
  EXPECT_EQ(probe.seen_peer, &peer);
  EXPECT_EQ(peer.transactionCounter().getData(TransActionCounter::RECEIVED), 1);
  EXPECT_EQ(peer.transactionCounter().getData(TransActionCounter::FAILED), 0);
  EXPECT_EQ(Thread::hasControl(), 0) << "run gives the execution lock up";
  EXPECT_EQ(current_transaction(), nullptr);
}

TEST_F(CommandDriverTest, RefusingFilterSkipsTheCommandAndLogsOnce) {
  probe.filter = 1;
  std::unique_ptr<ZqStream> s(record_with_42());
  // Taken beforehand to show the difference: a normal run gives the lock up, while a refused one
  // leaves it with the caller. A refusal also answers 1 and counts as received, not as failed.
  Thread::gainControl();
  EXPECT_EQ(CommandDriver<ProbeTx>::run(*s, &peer, nullptr), 1);
  EXPECT_EQ(probe.commands, 0);
  EXPECT_EQ(filterLines(), 1);
  EXPECT_EQ(peer.transactionCounter().getData(TransActionCounter::RECEIVED), 1);
  EXPECT_EQ(peer.transactionCounter().getData(TransActionCounter::FAILED), 0);
  EXPECT_EQ(probe.destroyed, 1);
  EXPECT_EQ(Thread::hasControl(), 1) << "the refusal path releases nothing";
}

TEST_F(CommandDriverTest, FailedRouteCountsAFailure) {
  // There is no data behind this stream, so the command runs but its route fails and leaves status
  // 0, which the driver counts as a failure.
  auto s = std::make_unique<ZqStream>(new MemoryConnection);
  s->decode();
  s->skiprecord();
  EXPECT_EQ(CommandDriver<ProbeTx>::run(*s, &peer, nullptr), 0);
  EXPECT_EQ(probe.commands, 1);
  EXPECT_EQ(peer.transactionCounter().getData(TransActionCounter::FAILED), 1);
  EXPECT_EQ(probe.destroyed, 1);
}

TEST_F(CommandDriverTest, ClosedConnectionAnswersZeroWithoutFailure) {
  probe.close = 1;
  std::unique_ptr<ZqStream> s(record_with_42());
  // The 0 here tells the caller that the stream is finished. The command itself succeeded, so no
  // failure is counted.
  EXPECT_EQ(CommandDriver<ProbeTx>::run(*s, &peer, nullptr), 0);
  EXPECT_EQ(peer.transactionCounter().getData(TransActionCounter::FAILED), 0);
}

TEST_F(CommandDriverTest, KeptReferenceSurvivesRun) {
  // D_LOCKING brings in the reference count traces that this test searches for.
  install(D_ALWAYS | D_LOCKING);
  probe.keep = 1;
  std::unique_ptr<ZqStream> s(record_with_42());
  EXPECT_EQ(CommandDriver<ProbeTx>::run(*s, &peer, nullptr), 1);
  EXPECT_EQ(probe.destroyed, 0);
  ASSERT_NE(probe.kept, nullptr);
  // The driver's own reference is gone, and the one left is the command's. Releasing it below
  // destroys the transaction.
  EXPECT_EQ(probe.kept->display_ref(), 1);
  auto l = lines();
  bool logged = std::any_of(l.begin(), l.end(), [](const std::string& t) {
    return t.find("CommandDriver<T>::run") != std::string::npos &&
           t.find("[with T = {anonymous}::ProbeTx]") != std::string::npos &&
           t.find("reference count decremented to 1") != std::string::npos;
  });
  EXPECT_TRUE(logged) << "the decremented trace shows one less than before the release";
  probe.kept->rel_ref(nullptr);
  EXPECT_EQ(probe.destroyed, 1);
}

class VersionTx : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override { seen = peer_protocol_version(); }
  // Static, because the transaction is gone by the time run returns.
  static inline int seen = 0;
};

TEST_F(CommandDriverTest, ListCodecsSeeThePeersVersion) {
  std::unique_ptr<ZqStream> s(record_with_42());
  CommandDriver<VersionTx>::run(*s, &peer, nullptr);
  EXPECT_EQ(VersionTx::seen, Machine::VERSION_UNKNOWN);
  peer.setLastKnownVersion(99);
  // The same stream serves twice because this command reads nothing from it.
  CommandDriver<VersionTx>::run(*s, &peer, nullptr);
  EXPECT_EQ(VersionTx::seen, 99);
  EXPECT_EQ(peer_protocol_version(), -1) << "outside a transaction";
}

TEST_F(CommandDriverTest, ReExecuteRunsUntilDone) {
  probe.reruns = 2;
  std::unique_ptr<ZqStream> s(record_with_42());
  EXPECT_EQ(CommandDriver<ProbeTx>::run(*s, &peer, nullptr), 1);
  // Two runs that ask for another and one that reads the integer make three.
  EXPECT_EQ(probe.commands, 3);
  EXPECT_EQ(probe.value, 42);
}

TEST_F(CommandDriverTest, DispatchControlDecidesTheExecutionLock) {
  for (int keeps : {1, 0}) {
    probe = Probe{};
    std::unique_ptr<ZqStream> s(record_with_42());
    TransAction::setDispatchControl(keeps);
    CommandDriver<ProbeTx>::run(*s, &peer, nullptr);
    // The setting is static and would carry over into later tests, so it is put back before
    // anything is checked.
    TransAction::setDispatchControl(1);
    EXPECT_EQ(probe.had_control, keeps);
  }
}

// A new transaction starts with a count of 0, so a release without a get_ref takes it below zero.
// The death test runs this in a child process, and the test program itself goes on.
TEST(TransActionDeathTest, ReleaseBelowZeroAborts) {
  auto s = std::make_unique<ZqStream>(new MemoryConnection);
  EXPECT_DEATH(
      {
        auto* t = new ProbeTx(*s, nullptr);
        t->rel_ref(nullptr);
      },
      "");
}

class Order : public OutboundTransAction {
 public:
  Order(int n) : OutboundTransAction(n, SOCKET_STREAM) {}
  void do_command() override {}
};

TEST(RouteFlag, OutboundComposesQualifiersAndNumber) {
  struct Case {
    int q1, q2, number;
    RouteFlag_t want;
  } cases[] = {
      {0, 0, 7, 0x00000007},         {3, 2, 3, 0x32000003},
      {1, 0x1F, 0x1000001, 0x1F000001}, {0xF, 0xF, 0xFFFFFF, 0xFFFFFFFF},
      {2, 5, 0x58, 0x25000058},
  };
  // The first qualifier fills the top four bits, the second the next four, and the number the low
  // 24: 3, 2 and 3 give 0x32000003. Bits that do not fit are cut off, so 0x1F becomes 0xF and
  // 0x1000001 becomes 1.
  for (const Case& c : cases) {
    Order o(c.number);
    o.setQualifiers(c.q1, c.q2);
    EXPECT_EQ(o.routeFlag(), c.want) << c.q1 << " " << c.q2 << " " << c.number;
  }
}

TEST(RouteFlag, InboundReadsItsStream) {
  ZqStream s(new MemoryConnection);
  // An inbound transaction takes the whole word from its stream; the low 24 bits, here 0x93, are
  // the transaction number.
  s.setRouteFlag(0x31000093);
  ProbeTx t(s, nullptr);
  EXPECT_EQ(t.routeFlag(), 0x31000093u);
  EXPECT_EQ(s.transactionNumber(), 0x93);
}

TEST(RemoteVersion, OutboundFallsBackToTheMachine) {
  Machine m;
  Order o(5);
  EXPECT_EQ(o.remoteVersion(), ZqStream::CURRENT_VERSION);
  o.setTarget(&m);
  // Set after setTarget on purpose: the version is looked up when asked for, not remembered from
  // the time the target was set.
  m.setLastKnownVersion(99);
  EXPECT_EQ(o.remoteVersion(), 99);
}

TEST(UserCommand, TakesTheNameOnlyFromAProvenIdentity) {
  class Cmd : public ZqUserCommand {
   public:
    using ZqUserCommand::ZqUserCommand;
    void do_command() override {}
  };
  ZqStream plain(new MemoryConnection);
  Cmd a(plain, nullptr);
  EXPECT_EQ(a.initialize_for_usercommand(), 0);
  EXPECT_STREQ(a.userName().data(), "");

  // The identity is found through the connection: one that is also an IdentifiedConnection
  // supplies a name, while a plain one gives 0 and leaves the name empty.
  class Carrier : public MemoryConnection, public IdentifiedConnection {};
  auto* c = new Carrier;
  c->identity.method = ProvenIdentity::MUNGE;
  c->identity.user = "alice";
  ZqStream carried(c);
  Cmd b(carried, nullptr);
  EXPECT_EQ(b.initialize_for_usercommand(), 1);
  EXPECT_STREQ(b.userName().data(), "alice");
  // The command refers to the connection's identity and holds no copy, so the connection must
  // outlive any use of it.
  EXPECT_EQ(&b.identity(), &c->identity);
}

}  // namespace
