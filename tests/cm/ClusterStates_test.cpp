// The record of one scale-across exchange and the waiting on it: how each post moves a
// cluster's state and what it logs, the time-out of the clusters still waited for, waits
// bounded by the timer's remaining time whether it is armed or not, and a step removed while
// a thread waits on its exchange (run under ThreadSanitizer too).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "cm/model/ScaleAcrossStepData.h"
#include "cm/model/cmStep.h"
#include "cm/scale/ClusterStates.h"
#include "lib/frame/NetProcess.h"
#include "lib/model/MetaData.h"
#include "lib/model/ZqMCluster.h"
#include "lib/thread/Clock.h"
#include "tests/cm/ModelFixture.h"
#include "tests/cm/TestSteps.h"
#include "tests/support/DaemonTest.h"
#include "zqapi/log/Debug.h"

namespace {

using namespace ScaleAcross;

// Records the clusters that the daemon is told went down.
class Watcher : public ZqNetProcess {
 public:
  Watcher() : ZqNetProcess(1) {}
  // Keeps the name in place of the base class's down handling, so a test can check which clusters
  // were reported and in what order. The name is stored as a std::string and does not depend on
  // the cluster living on. The call may come from a waiter thread, so the push holds m; the tests
  // read downs after that thread has been joined.
  void startClusterDownThread(ZqMCluster* c) override {
    std::lock_guard<std::mutex> g(m);
    downs.push_back(c->name.data());
  }
  std::mutex m;
  std::vector<std::string> downs;
};

class ClusterStates : public ::testing::Test {
 protected:
  // The fixture holds one reference, "test", on each cluster. It keeps the clusters alive while
  // records come and go, and gives TearDown a known count to compare with.
  void SetUp() override {
    for (const char* n : {"east", "west", "south"}) {
      auto* c = new ZqMCluster(n);
      c->get_ref("test");
      clusters.push_back(c);
    }
    states.name = "east.7.0";
  }
  void TearDown() override {
    // The record has to be cleared before the counts are read, because an entry holds a reference
    // on its cluster. With it cleared, 1 is the fixture's own reference; a reference left behind
    // would show as 2.
    states.clear();
    for (ZqMCluster* c : clusters) {
      EXPECT_EQ(c->display_ref(), 1) << c->name.data() << ": the record let go of its cluster";
      c->rel_ref("test");
    }
  }
  ZqMCluster* east() { return clusters[0]; }
  ZqMCluster* west() { return clusters[1]; }
  ZqMCluster* south() { return clusters[2]; }
  // Reads the flag under the event's own lock, which is not the record's lock of the fixture.
  bool posted() {
    event.lock.p();
    int p = event.posted;
    event.lock.v();
    return p != 0;
  }
  // The flag stays set until something resets it. Without this call, a case whose post failed to
  // wake anyone would still pass on the flag left by the case before.
  void clearPost() {
    event.lock.p();
    event.posted = 0;
    event.lock.v();
  }

  // The record takes the addresses of the event, the timer and the lock, so these are declared
  // before it and are destroyed after it.
  Event event;
  Timer timer;
  Semaphore lock{1, 0, 0};
  ScaleAcrossClusterStates states{&event, &timer, &lock};
  std::vector<ZqMCluster*> clusters;
};

TEST_F(ClusterStates, EachPostMovesOnlyAWaitedForClusterAndAlwaysWakes) {
  enum Op { POST, RETRY, FAILURE };
  struct Case {
    Op op;
    // NOT_FOUND is also what stateOf() answers for a cluster without an entry, so the same value
    // serves in the after column.
    ArrivalState before;  // NOT_FOUND: no entry
    ArrivalState after;
    // Where the text ends in a newline, the line must stop there. "wake up east.7.0\n" therefore
    // does not match the line that goes on with "after timeout".
    const char* line;
  } cases[] = {
      {POST, SENT, RECEIVED, "SA: post(), wake up east.7.0\n"},
      {POST, TIMEOUT, RECEIVED, "SA: post(), wake up east.7.0 after timeout"},
      {POST, RECEIVED, RECEIVED, "cluster state RECEIVED is not STATE_SENT or STATE_TIMEOUT."},
      {POST, NOT_SENT, NOT_SENT, "cluster state NOT_SENT is not STATE_SENT or STATE_TIMEOUT."},
      {POST, NOT_FOUND, NOT_FOUND, "cluster state NOT_FOUND is not STATE_SENT or STATE_TIMEOUT."},
      {RETRY, SENT, NOT_SENT, "SA: postRetry(), wake up east.7.0\n"},
      {RETRY, TIMEOUT, NOT_SENT, "SA: postRetry(), wake up east.7.0 after timeout"},
      {RETRY, RECEIVED, RECEIVED, "SA: postRetry(), wake up east.7.0, cluster state RECEIVED"},
      {FAILURE, SENT, TIMEOUT, "SA: postFailure(), wake up east.7.0\n"},
      {FAILURE, TIMEOUT, TIMEOUT, "SA: postFailure(), wake up east.7.0 after timeout"},
      {FAILURE, NOT_SENT, NOT_SENT, "SA: postFailure(), wake up east.7.0, cluster state NOT_SENT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(stateName(c.before)) + " -> " + stateName(c.after) + " by " +
                 std::to_string(c.op));
    states.clear();
    clearPost();
    // The record's lock is held over the set-up, the post and the reading of the state, then
    // released before the event is looked at.
    lock.p();
    if (c.before != NOT_FOUND) states.state(west(), c.before);
    // Capturing starts after the entry has been set up, so the line logged by state() is not among
    // those counted.
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    if (c.op == POST) states.post(west());
    if (c.op == RETRY) states.postRetry(west());
    if (c.op == FAILURE) states.postFailure(west());
    EXPECT_EQ(states.stateOf(west()), c.after);
    lock.v();
    EXPECT_EQ(log.count(c.line), 1);
    EXPECT_TRUE(posted()) << "every post wakes the waiter";
    // A post for a cluster without an entry must leave the record empty, while the other cases
    // keep the single entry made above.
    EXPECT_EQ(states.entries().size(), c.before == NOT_FOUND ? 0u : 1u) << "no entry is made";
  }
}

TEST_F(ClusterStates, StateChangesAreLoggedExceptNotSentToNotSent) {
  LogCapture log(D_ALWAYS | D_FULLDEBUG);
  // West is mentioned three times and south once, which must give two entries. The second NOT_SENT
  // changes nothing and is the one call that must log no change.
  lock.p();
  states.state(west(), NOT_SENT);
  states.state(west(), NOT_SENT);
  states.state(west(), SENT);
  states.state(south(), SENT);
  lock.v();
  EXPECT_EQ(log.count("SA: ScaleAcrossStepCluster::state(east.7.0, west) NOT_FOUND->NOT_SENT"), 1);
  EXPECT_EQ(log.count("NOT_SENT->NOT_SENT"), 0);
  EXPECT_EQ(log.count("SA: ScaleAcrossStepCluster::state(east.7.0, west) NOT_SENT->SENT"), 1);
  auto e = states.entries();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_STREQ(e[0].first.data(), "west") << "entries in first-mention order";
  EXPECT_STREQ(e[1].first.data(), "south");
  EXPECT_TRUE(states.isPending());
}

TEST_F(ClusterStates, TimeoutTurnsExactlyTheWaitedForClustersDown) {
  // The record is not handed the Watcher. Constructing it is enough for the time-out to reach it,
  // so it must exist before timeout() is called.
  Watcher daemon;
  lock.p();
  states.state(east(), SENT);
  states.state(west(), RECEIVED);
  states.state(south(), SENT);
  lock.v();
  LogCapture log(D_ALWAYS | D_FULLDEBUG);
  // Called with the lock free, unlike state() and stateOf(). East and south are SENT and go to
  // TIMEOUT, giving two log lines; west has answered and keeps RECEIVED.
  states.timeout();
  EXPECT_EQ(log.count("SENT->TIMEOUT"), 2);
  EXPECT_EQ(daemon.downs, (std::vector<std::string>{"east", "south"}));
  lock.p();
  EXPECT_EQ(states.stateOf(east()), TIMEOUT);
  EXPECT_EQ(states.stateOf(west()), RECEIVED);
  EXPECT_EQ(states.stateOf(south()), TIMEOUT);
  lock.v();
  // Neither TIMEOUT nor RECEIVED counts as pending, so a waiter would have nothing left to wait
  // for.
  EXPECT_FALSE(states.isPending());
}

// Stands for a message queue that is empty: a null message means there is nothing to handle.
MetaData* none() { return nullptr; }

// The wait is bounded by the timer: armed, its time; not armed, none at all.
TEST_F(ClusterStates, WaitsAreBoundedByTheTimerArmedOrNot) {
  Watcher daemon;
  auto ignore = [](MetaData*) {};
  lock.p();
  states.state(west(), SENT);
  lock.v();
  // Nobody armed the timer: the waiter does not block for ever, the cluster times out.
  std::atomic<int> unarmed{99};
  // 99 is a marker for "not returned yet"; the results these tests expect from awaitAnswers are 1
  // for answered, 0 for timed out and -1 for a removed step.
  std::thread first([&] { unarmed = states.awaitAnswers(none, ignore, nullptr); });
  EXPECT_TRUE(zqtest::within(10, [&] { return unarmed.load() != 99; })) << "the wait ended";
  lock.p();
  if (unarmed.load() == 99) states.post(west());  // lets a blocked waiter go
  lock.v();
  first.join();
  EXPECT_EQ(unarmed.load(), 0);
  lock.p();
  EXPECT_EQ(states.stateOf(west()), TIMEOUT);
  // The same entry is put back to SENT for the second half, which is why west is reported down
  // twice at the end.
  states.state(west(), SENT);
  lock.v();

  FakeClock clock;
  // The fake clock goes in before the timer is armed, so the 30 seconds are measured on it and
  // pass only when the test advances it.
  Clock::install(&clock);
  ASSERT_EQ(timer.enable(30 * 1000, &event), 1);
  std::atomic<int> rc{99};
  std::thread waiter([&] { rc = states.awaitAnswers(none, ignore, nullptr); });
  // Waiting, not done: the clock has not moved.
  ASSERT_TRUE(zqtest::within(10, [&] { return event.waiter_count() == 1; }));
  EXPECT_EQ(rc.load(), 99);
  clock.advance(30 * 1000);
  // The waiter has to be finished before the fake clock is taken out, since it may still be
  // reading the time.
  waiter.join();
  Clock::install(nullptr);
  EXPECT_EQ(rc.load(), 0);
  lock.p();
  EXPECT_EQ(states.stateOf(west()), TIMEOUT);
  lock.v();
  EXPECT_EQ(daemon.downs, (std::vector<std::string>{"west", "west"}));
}

TEST_F(ClusterStates, AnAnswerEndsTheWaitAndItsMessageIsHandled) {
  std::vector<MetaData*> queue;
  std::vector<std::string> handled;
  lock.p();
  states.state(west(), SENT);
  states.state(south(), SENT);
  lock.v();
  ASSERT_EQ(timer.enable(60 * 1000, &event), 1);
  // Takes the record's lock itself, so awaitAnswers has to call it with that lock free; a second
  // p() on a count of 1 would block.
  auto pop = [&]() -> MetaData* {
    lock.p();
    MetaData* m = nullptr;
    if (!queue.empty()) {
      m = queue.front();
      queue.erase(queue.begin());
    }
    lock.v();
    return m;
  };
  auto answer = [&](ZqMCluster* c) {
    auto* m = new MetaResponseMaxSubStep;
    m->get_ref("test");
    m->setCluster(c);
    // The message is queued and the state posted under one hold of the lock. A waiter that sees
    // the cluster as RECEIVED therefore also finds its message in the queue.
    lock.p();
    queue.push_back(m);
    states.post(c);
    lock.v();
  };
  std::thread waiter([&] {
    EXPECT_EQ(states.awaitAnswers(pop, [&](MetaData* m) { handled.push_back(m->cluster()->name.data()); },
                                  nullptr),
              1);
  });
  answer(west());
  // The wait must go on after west's answer because south is still SENT. Returning at the first
  // answer would leave south out of handled.
  answer(south());
  waiter.join();
  timer.cancel();
  EXPECT_EQ(handled, (std::vector<std::string>{"west", "south"})) << "both answers, in order";
}

// A removed step wakes the thread waiting on its exchange; the waiter's reference keeps the
// data until it has stopped, and the last reference frees it.
TEST_F(ClusterStates, RemovingAStepWhileItsExchangeWaitsIsClean) {
  cmStep* s = cmtest::oneNodeStep("east.8.0");
  s->get_ref("test");
  // The flag has to be set first: initializeScaleAcrossStepData() makes no data for a step without
  // it.
  s->stepVars().flags |= StepVars::SCALE_ACROSS;
  s->initializeScaleAcrossStepData();
  ScaleAcrossStepData* sa = s->getScaleAcross();
  s->scale_across_lock.p();
  sa->response_states.state(west(), SENT);
  s->scale_across_lock.v();
  // Ten minutes is far longer than the test runs, so a prompt end of the wait comes from the
  // removal and not from the timer.
  ASSERT_EQ(sa->step_timer.enable(600 * 1000, &sa->step_event), 1);
  std::atomic<int> rc{99};
  std::thread waiter([&] { rc = sa->awaitAnswers(sa->response_states, [](MetaData*) {}); });
  ASSERT_TRUE(zqtest::within(10, [&] { return sa->step_event.waiter_count() == 1; }));
  EXPECT_EQ(s->display_ref(), 2) << "the waiter holds the step";
  s->scaleAcrossRemoved();
  // From here on this thread must not touch s or sa, because the waiter may drop the last
  // reference at any moment and free both.
  s->rel_ref("test");  // the step's last holder but the waiter goes
  waiter.join();
  EXPECT_EQ(rc.load(), -1);
}

TEST_F(ClusterStates, StepDataAsTheStepMakesIt) {
  cmStep* plain = cmtest::oneNodeStep("east.9.0");
  plain->get_ref("test");
  plain->initializeScaleAcrossStepData();
  EXPECT_EQ(plain->findScaleAcross(), nullptr) << "only a scale-across step has the data";
  // The totals over all clusters come with the step and make the data.
  Element* nodes = Element::allocate_int(12);
  plain->insert(SPEC_StepScaleAcrossMachineCount, nodes);
  Element* tasks = Element::allocate_int(48);
  plain->insert(SPEC_StepScaleAcrossInitiators, tasks);
  ASSERT_NE(plain->findScaleAcross(), nullptr);
  EXPECT_EQ(plain->findScaleAcross()->total_nodes, 12);
  EXPECT_EQ(plain->findScaleAcross()->total_tasks, 48);
  // The same call that made no data above now runs on a step that has it, and the record must
  // carry the step's id, the name its log lines use.
  plain->initializeScaleAcrossStepData();
  EXPECT_STREQ(plain->findScaleAcross()->arrival_states.name.data(), "east.9.0");
  plain->rel_ref("test");
}

}  // namespace
