// Machine queues: retries with back-off on the library's clock, giving up, time-outs of a
// silent peer, shutdown during a delivery, block, purge and cancel.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/thread/Clock.h"
#include "lib/trans/Machine.h"
#include "lib/trans/MachineQueue.h"
#include "tests/zqapi/log/Capture.h"
#include "tests/zqapi/thread/TestSync.h"
#include "zqapi/net/Socket.h"

namespace {

// Delivers transactions through a machine queue to a port where nobody listens, or to a Unix
// socket that never answers, and reads the outcome from counters. QTx reports its calls into a
// QProbe that outlives it, so a test can still look after the queue has freed the transaction. The
// delivery thread writes last_status and reinit_args, so tests wait for the destroyed count before
// reading them. An installed FakeClock holds the back-off still until a test moves it. Queues are
// shut down before the test gives up its reference.
struct QProbe {
  Counter starts, commands, reinits, dequeues, cancels, destroyed;
  std::mutex m;
  std::vector<int> reinit_args;
  int reinit_answer = 1;
  int last_status = -1;
};

class QTx : public OutboundTransAction {
 public:
  explicit QTx(QProbe& p) : OutboundTransAction(77, SOCKET_STREAM), p_(p) {}
  ~QTx() override { p_.destroyed.inc(); }
  void start() override { p_.starts.inc(); }
  // Called after a failed attempt with the number made so far, 1 after the first. An answer of 0
  // makes the queue give up. The argument is stored before the counter moves, so a waiter released
  // by the counter finds it in the list.
  int reInit(int attempts) override {
    std::lock_guard<std::mutex> g(p_.m);
    p_.reinit_args.push_back(attempts);
    p_.reinits.inc();
    return p_.reinit_answer;
  }
  // The status is copied before the base class does its part, and the counter moves last, so
  // whoever waits on dequeues finds last_status already set.
  void dequeued() override {
    p_.last_status = getStatus();
    OutboundTransAction::dequeued();
    p_.dequeues.inc();
  }
  void cancel() override { p_.cancels.inc(); }
  // Sends an integer and waits for the acknowledgement.
  void do_command() override {
    // Counted before anything is sent: a test that has waited for this knows the connection was
    // made, while the exchange itself may still be hanging.
    p_.commands.inc();
    ZqStream& s = *transactionStream();
    int v = 1;
    s.encode();
    // A failed send returns at once with status 0 and does not wait for an acknowledgement that
    // cannot come.
    status = s.route(v) && s.endofrecord(1);
    if (!status) return;
    s.decode();
    int ack = -1;
    status = s.route(ack) && s.skiprecord();
  }

 private:
  QProbe& p_;
};

// Port 0 lets the system choose a free port. Deleting the socket gives it back, so a connection to
// the returned number is refused as long as nobody else takes it.
int dead_port() {
  string why;
  InternetSocket* s = InternetSocket::bind(0, SOCK_STREAM, "127.0.0.1", why);
  int port = s->port();
  delete s;
  return port;
}

class QueueTest : public CaptureTest {
 protected:
  void SetUp() override {
    CaptureTest::SetUp();
    // mkdtemp writes the chosen name into this array, so it must be writable; dir then keeps its
    // own copy.
    char tmpl[] = "/tmp/zq_queue_XXXXXX";
    dir = mkdtemp(tmpl);
    machine.addAddress("127.0.0.1");
  }
  void TearDown() override {
    // Done here as well for tests that a failed ASSERT ended early, so that the next test starts
    // on the real clock.
    Clock::install(nullptr);
    std::string cmd = "rm -rf " + dir;
    (void)system(cmd.c_str());
    CaptureTest::TearDown();
  }
  int linesWith(const char* text) {
    auto l = lines();
    return static_cast<int>(std::count_if(l.begin(), l.end(), [&](const std::string& s) {
      return s.find(text) != std::string::npos;
    }));
  }
  std::string dir;
  Machine machine;
  QProbe p;
};

TEST_F(QueueTest, DownDaemonIsRetriedWithBackOffAndGivenUp) {
  FakeClock clock;
  Clock::install(&clock);
  MachineQueue* q = new MachineStreamQueue(nullptr, dead_port());
  // With three attempts and a first pause of one second, failure 1 logs a delay of 1, failure 2 a
  // delay of 2, and failure 3 gives up without a pause. That is why reInit sees 1, 2, 3.
  q->setRetryPolicy({3, 1, 60});
  ASSERT_EQ(q->enQueue(new QTx(p), &machine), 1);
  ASSERT_TRUE(p.reinits.wait_for(1));
  // Each retry waits on the library's clock; move it until the next attempt has failed.
  for (int want = 2; want <= 3; ++want)
    for (int i = 0; i < 2000 && p.reinits.get() < want; ++i) {
      // Many small steps with a short wait after each: a single jump made before the delivery
      // thread has begun its pause might not count towards it.
      clock.advance(250);
      p.reinits.wait_briefly(want);
    }
  ASSERT_TRUE(p.destroyed.wait_for(1));
  EXPECT_EQ(p.reinit_args, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(p.commands.get(), 0) << "nothing runs without a connection";
  EXPECT_EQ(p.dequeues.get(), 1);
  EXPECT_EQ(linesWith("Delaying 1 seconds and retrying"), 1);
  EXPECT_EQ(linesWith("Delaying 2 seconds and retrying"), 1);
  EXPECT_EQ(linesWith("given up after 3 attempt(s)"), 1);
  EXPECT_EQ(machine.transactionCounter().getData(TransActionCounter::GIVEN_UP), 1);
  q->shutdown();
  // The delivery thread may still use the fake clock, which lives on this stack frame, so it has
  // to end before the test returns.
  EXPECT_TRUE(q->waitStopped(20000));
  q->rel_ref(nullptr);
}

// A drain (before a stop) to a daemon that is down: one attempt, not one per waiting
// transaction without the pause, and that failure is not logged as a delay.
TEST_F(QueueTest, ADrainEndsAtTheFirstFailedAttemptWithoutADelay) {
  FakeClock clock;
  Clock::install(&clock);
  MachineQueue* q = new MachineStreamQueue(nullptr, dead_port());
  q->setRetryPolicy({0, 1, 60});
  ASSERT_EQ(q->enQueue(new QTx(p), &machine), 1);
  ASSERT_TRUE(p.reinits.wait_for(1));
  // The first failure handled to its end (a drain begun before would take it as its own).
  for (int i = 0; i < 2000 && linesWith("Delaying 1 seconds and retrying") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The clock stands still, so the first transaction stays in its pause and these four only join
  // it, which makes five waiting.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(q->enQueue(new QTx(p), &machine), 1);
  q->drain();
  // One failure before the drain and one during it make 2. Trying each of the five waiting
  // transactions would have made 6.
  EXPECT_EQ(p.reinits.get(), 2) << "the drain tried again after its first failure";
  EXPECT_EQ(linesWith("Delaying 1 seconds and retrying"), 1);
  EXPECT_EQ(linesWith("Delaying"), 1) << "a failure at the drain was logged as a delay";
  EXPECT_EQ(linesWith("not delivered at the drain of the queue."), 1);
  EXPECT_EQ(q->queuedCount(), 5) << "what was not delivered waits on";
  q->shutdown();
  EXPECT_TRUE(q->waitStopped(20000));
  EXPECT_TRUE(p.destroyed.wait_for(5));
  q->rel_ref(nullptr);
}

// The answer 0 overrides the retry policy: one attempt, no pause, and so no need for a fake clock.
TEST_F(QueueTest, ReInitZeroGivesUpAtOnce) {
  p.reinit_answer = 0;
  MachineQueue* q = new MachineStreamQueue(nullptr, dead_port());
  ASSERT_EQ(q->enQueue(new QTx(p), &machine), 1);
  ASSERT_TRUE(p.destroyed.wait_for(1));
  EXPECT_EQ(p.reinit_args, (std::vector<int>{1}));
  q->shutdown();
  q->rel_ref(nullptr);
}

TEST_F(QueueTest, SilentPeerTimesOut) {
  std::string path = dir + "/silent_sun";
  string why;
  // The system completes a connection to a listening socket even if nobody accepts it, so the
  // command runs here, unlike with a dead port.
  UnixSocket* silent = UnixSocket::bind(path.c_str(), SOCK_STREAM, 0700, why);
  ASSERT_NE(silent, nullptr) << why.data();
  p.reinit_answer = 0;
  MachineQueue* q = new MachineStreamQueue(path.c_str(), 0);
  q->setTimeouts(5, 1);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(q->enQueue(new QTx(p), &machine), 1);
  ASSERT_TRUE(p.destroyed.wait_for(1));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(p.commands.get(), 1);
  EXPECT_EQ(p.last_status, 0);
  // The lower bound shows that the one-second time-out ended the exchange and not an immediate
  // error, with a tenth of a second of slack. The upper bound leaves room for a slow host.
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(10));
  q->shutdown();
  q->rel_ref(nullptr);
  delete silent;
}

TEST_F(QueueTest, ShutdownDoesNotWaitForADelivery) {
  std::string path = dir + "/silent_sun";
  string why;
  UnixSocket* silent = UnixSocket::bind(path.c_str(), SOCK_STREAM, 0700, why);
  ASSERT_NE(silent, nullptr) << why.data();
  MachineQueue* q = new MachineStreamQueue(path.c_str(), 0);
  ASSERT_EQ(q->enQueue(new QTx(p), &machine), 1);
  ASSERT_TRUE(p.commands.wait_for(1));
  auto t0 = std::chrono::steady_clock::now();
  // shutdown only asks the thread to stop, so it must return within a second. The 5 seconds below
  // are measured from the same start and cover the end of the thread too.
  q->shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  EXPECT_TRUE(q->waitStopped(10000));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5))
      << "the delivery was broken off, not waited for";
  EXPECT_TRUE(p.destroyed.wait_for(1));
  EXPECT_EQ(p.reinits.get(), 0) << "a stopping queue retries nothing";

  // A probe of its own keeps the refused transaction's count apart from the first one's. The
  // refusal frees it within enQueue, so the count is read without waiting.
  QProbe late;
  EXPECT_EQ(q->enQueue(new QTx(late), &machine), 0);
  EXPECT_EQ(late.destroyed.get(), 1) << "a refused transaction nobody holds is freed";
  q->rel_ref(nullptr);
  delete silent;
}

// A transaction whose letting go waits (at most a second) until the test says so.
class SlowToLetGo : public QTx {
 public:
  SlowToLetGo(QProbe& p, std::atomic<bool>& go) : QTx(p), go_(go) {}
  void dequeued() override {
    // The limit of 100 waits of 10 ms is needed: the flag is set only after shutdownAll returns,
    // and shutdownAll waits for this thread, so an endless wait would block both.
    for (int i = 0; i < 100 && !go_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    QTx::dequeued();
  }

 private:
  std::atomic<bool>& go_;
};

TEST_F(QueueTest, ShutdownOfEveryQueueReturnsOnceTheirThreadsHaveEnded) {
  // What the process frees at its exit must not be reached by a delivery thread still
  // letting go of its transactions.
  std::string path = dir + "/silent_sun";
  string why;
  UnixSocket* silent = UnixSocket::bind(path.c_str(), SOCK_STREAM, 0700, why);
  ASSERT_NE(silent, nullptr) << why.data();
  MachineQueue* q = new MachineStreamQueue(path.c_str(), 0);
  std::atomic<bool> returned{false};
  ASSERT_EQ(q->enQueue(new SlowToLetGo(p, returned), &machine), 1);
  ASSERT_TRUE(p.commands.wait_for(1));
  MachineQueue::shutdownAll();
  // Sampled before the flag is set. Once the flag lets the thread finish, a later look could find
  // it stopped and hide an early return.
  const int stopped = q->stopped();
  returned = true;
  EXPECT_EQ(stopped, 1) << "shutdownAll returned while the delivery thread still ran";
  EXPECT_EQ(p.destroyed.get(), 1);
  EXPECT_TRUE(q->waitStopped(10000));
  q->rel_ref(nullptr);
  delete silent;
}

TEST_F(QueueTest, BlockedQueueKeepsWorkForPurgeAndCancel) {
  MachineQueue* q = new MachineStreamQueue(nullptr, dead_port());
  // Blocked before the first enQueue, so no delivery can start and the counts below are exact
  // without waiting.
  q->block();
  QTx* second = nullptr;
  for (int i = 0; i < 3; ++i) {
    auto* t = new QTx(p);
    if (i == 1) second = t;
    ASSERT_EQ(q->enQueue(t, &machine), 1);
    EXPECT_EQ(t->queue(), q);
  }
  EXPECT_EQ(q->queuedCount(), 3);
  // Purging the middle one takes just that transaction out and frees it without calling cancel.
  // The other two are cancelled later, which gives 2 cancels but 3 destroyed.
  second->purge();
  EXPECT_EQ(q->queuedCount(), 2);
  EXPECT_EQ(p.destroyed.get(), 1);
  EXPECT_EQ(q->cancelTransactions(), 2);
  EXPECT_EQ(p.cancels.get(), 2);
  EXPECT_EQ(p.destroyed.get(), 3);
  EXPECT_EQ(p.starts.get(), 0);
  q->shutdown();
  q->rel_ref(nullptr);
}

TEST_F(QueueTest, QueueWithoutDestinationRefuses) {
  MachineQueue* q = new CMStreamQueue(nullptr, 0);
  EXPECT_STREQ(q->identity().data(), "port 0");
  EXPECT_EQ(q->enQueue(new QTx(p), &machine), 0);
  EXPECT_EQ(p.destroyed.get(), 1);
  // Now there is a destination, so the next refusal can only come from the null machine.
  q->setQueueParameters("negotiator", dead_port(), SOCKET_STREAM);
  EXPECT_EQ(q->enQueue(new QTx(p), nullptr), 0) << "no machine to deliver to";
  q->shutdown();
  q->rel_ref(nullptr);
}

}  // namespace
