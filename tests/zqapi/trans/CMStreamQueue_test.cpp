// The job queue daemon's queue to its central manager as the daemon makes it (no path, port
// 0) and aims it later: its construction traces, its aiming and its last release, and the
// daemon's sequence when its central manager changes while the queue is held back (re-aim,
// unblock, drain) against a fake central manager.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "lib/trans/Machine.h"
#include "lib/trans/MachineQueue.h"
#include "tests/support/DaemonTest.h"
#include "tests/zqapi/log/Capture.h"

namespace {

class CMStreamQueueTest : public CaptureTest {
 protected:
  void SetUp() override {
    CaptureTest::SetUp();
    install(D_ALWAYS | D_LOCKING);
  }
  // The captured lines that hold text, in order.
  std::vector<std::string> linesWith(const std::string& text) {
    std::vector<std::string> out;
    for (const std::string& l : lines())
      if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
  }
};

TEST_F(CMStreamQueueTest, NewQueueTracesItsCommandThenItsFirstReferenceOnPort0) {
  MachineQueue* q = new CMStreamQueue(nullptr, 0);
  std::vector<std::string> all = lines();
  ASSERT_GE(all.size(), 2u);
  // Its end-of-transmission command is referenced first, then the queue itself.
  EXPECT_NE(all[0].find("Transaction reference count incremented to 1"), std::string::npos)
      << all[0];
  EXPECT_NE(all[1].find(": Machine Queue port 0 reference count incremented to 1"),
            std::string::npos)
      << all[1];
  EXPECT_EQ(q->socketType(), SOCKET_STREAM);
  EXPECT_EQ(q->port(), 0);

  // Aimed at the central manager's stream service, as the daemon's queue set-up does.
  q->setQueueParameters("negotiator", 9614, SOCKET_STREAM);
  EXPECT_STREQ(q->identity().data(), "port 9614");
  EXPECT_STREQ(q->service().data(), "negotiator");
  EXPECT_EQ(q->isBlocked(), 0);

  q->shutdown();
  EXPECT_EQ(q->rel_ref("~ZmDaemon"), 0);
  std::vector<std::string> released =
      linesWith("Machine Queue port 9614 reference count decremented");
  ASSERT_EQ(released.size(), 1u);
  EXPECT_NE(released[0].find("~ZmDaemon: Machine Queue port 9614 reference count decremented to 0"),
            std::string::npos)
      << released[0];
}

// Sends one integer; the queue's end-of-transmission command ends the record.
class IntTx : public OutboundTransAction {
 public:
  explicit IntTx(int v) : OutboundTransAction(7, SOCKET_STREAM), v_(v) {}
  void do_command() override {
    ZqStream& s = *transactionStream();
    s.encode();
    status = s.route(v_);
  }

 private:
  int v_;
};

TEST(CMStreamQueueDelivery, HeldQueueReAimedAtTheNewCentralManagerDeliversThere) {
  zqtest::TestCluster cluster;
  ASSERT_TRUE(cluster.ready()) << cluster.error();
  std::mutex m;
  std::vector<int> got;
  zqtest::FakePeer cm([&](ZqStream& s, const TransHeader&, const MungeCredential&) {
    int v = 0;
    if (s.route(v)) {
      std::lock_guard<std::mutex> lk(m);
      got.push_back(v);
    }
  });
  ASSERT_TRUE(cm.ready());
  // The old central manager's address has no listener; the new one is the fake.
  Machine* old_cm = Machine::get_machine("old-cm.test");
  ASSERT_EQ(old_cm->addAddress("127.0.0.2"), 1);
  Machine* new_cm = Machine::get_machine("new-cm.test");
  ASSERT_EQ(new_cm->addAddress("127.0.0.1"), 1);

  MachineQueue* q = new CMStreamQueue(nullptr, 0);
  q->setQueueParameters("negotiator", cm.port(), SOCKET_STREAM);
  q->block();
  ASSERT_EQ(q->enQueue(new IntTx(1), old_cm), 1);
  ASSERT_EQ(q->enQueue(new IntTx(2), old_cm), 1);
  EXPECT_EQ(q->queuedCount(), 2);
  q->reAim(new_cm);
  q->unBlockQueue(new_cm);
  q->drain();
  EXPECT_EQ(q->queuedCount(), 0);
  EXPECT_TRUE(zqtest::within(10, [&] {
    std::lock_guard<std::mutex> lk(m);
    return got.size() == 2;
  }));
  {
    std::lock_guard<std::mutex> lk(m);
    EXPECT_EQ(got, (std::vector<int>{1, 2}));
  }
  q->shutdown();
  q->rel_ref(nullptr);
  Machine::clear_registry();
}

}  // namespace
