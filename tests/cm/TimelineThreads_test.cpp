// The backfill time line on several threads: a reservation request books its machines while
// the cycle plans on the same virtual spaces and an administrator's report walks them, and
// two threads lock steps' shared machines that their nodes list in opposite orders. Each
// ends, bounded in time, with every count where it belongs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "lib/model/Reservation.h"
#include "tests/cm/TimelineFixture.h"
#include "zqapi/log/Debug.h"

namespace {

using T = PreemptResourcesTracker;

// Waits for the threads' work; a deadlock ends the test binary with a message (its threads
// cannot be stopped).
void finishWithin(std::vector<std::future<void>>& work, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (auto& w : work)
    if (w.wait_until(deadline) != std::future_status::ready) {
      ADD_FAILURE() << "the threads did not end: a deadlock";
      std::_Exit(1);
    }
  for (auto& w : work) w.get();
}

class TimelineThreadsTest : public zqtest::TimelineFixture {};

TEST_F(TimelineThreadsTest, AReservationRequestBooksWhileTheCyclePlansAndAReportReads) {
  cmMachine* m = exec("m1");
  cmMachine* n = exec("m2");
  cmStep* running = placed("m1.1.0", Step::RUNNING, {{m, n}});
  running->expected_end_time = 1200;
  cmStep* idle = placed("m1.2.0", Step::IDLE, {{n}});
  auto* r = new Reservation;
  r->get_ref("test");
  r->id = "m2.1.r";
  r->machines.insert("m1");
  r->machines.insert("m2");
  // V0, the top-dog space V1 and a later space V2.
  daemon->lockQueues("test");
  lockCollection();
  ASSERT_EQ(hard->addVirtualSpace(kNow), 1);
  ASSERT_EQ(hard->addVirtualSpace(1500), 2);
  ClusterAvailabilityVSpace* space = daemon->getClusterAvailabilityVSpace();
  setSpaceWindow(1, 1);
  unlockCollection();
  daemon->unlockQueues("test");
  const std::vector<int> before = all(m->steps_running);
  constexpr int kRounds = 300;
  std::vector<std::future<void>> work;
  // The cycle: the top-dog space out along the time line and back, a step planned and
  // unplanned in the window, all under "Update Queues" and the collection's lock.
  work.push_back(std::async(std::launch::async, [&] {
    for (int i = 0; i < kRounds; ++i) {
      daemon->lockQueues("cycle");
      lockCollection();
      space->setCurrentIndex(space->iter(0));
      T::decreaseVirtualResourcesWithLockingBy(idle, TERMINATE);
      T::increaseVirtualResourcesWithLockingBy(idle, TERMINATE);
      space->setCurrentIndex(space->iter(-1));
      unlockCollection();
      daemon->unlockQueues("cycle");
    }
  }));
  // A reservation request: its own window, under "Update Queues" too.
  work.push_back(std::async(std::launch::async, [&] {
    for (int i = 0; i < kRounds; ++i) T::bookReservationRequest(r, 2, 2);
  }));
  // An administrator's report of every counter.
  work.push_back(std::async(std::launch::async, [&] {
    for (int i = 0; i < 20; ++i) T::printInventory();
  }));
  finishWithin(work, 120);
  EXPECT_EQ(all(m->steps_running), before) << "the cycle's moves came back whole";
  EXPECT_EQ(virtual_spaces()->current, 1) << "nobody's window leaked into the cycle's";
  for (cmMachine* each : {m, n}) EXPECT_EQ(all(each->reservation_count), (std::vector<int>{0, 0, 0, kRounds}));
  r->rel_ref("test");
}

TEST_F(TimelineThreadsTest, ThreadsLockingSharedMachinesInOppositeNodeOrdersBothEnd) {
  cmMachine* m = exec("m1");
  cmMachine* n = exec("m2");
  cmMachine* o = exec("m3");
  cmStep* a = placed("m1.1.0", Step::IDLE, {{m}, {n}, {o}});
  cmStep* b = placed("m1.2.0", Step::IDLE, {{o}, {n}, {m}});
  std::atomic<int> rounds{0};
  std::vector<std::future<void>> work;
  for (cmStep* s : {a, b, a, b})
    work.push_back(std::async(std::launch::async, [&, s] {
      for (int i = 0; i < 2000; ++i) {
        T::lockMachinesOf(s, nullptr, false);
        std::this_thread::yield();
        T::unlockMachinesOf(s);
        T::MachineTable table(19, 0.75f);
        T::lockMachinesOf(s, &table, false);
        T::unlockMachinesOf(&table);
        rounds.fetch_add(1);
      }
    }));
  finishWithin(work, 120);
  EXPECT_EQ(rounds.load(), 8000);
}

}  // namespace
