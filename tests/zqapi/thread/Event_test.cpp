/*
 * Drives Event from a waiting and a posting side: wait blocks until there is a post and returns
 * its code. The tests hold the event's lock around do_post, but call post_ready, reset and delete
 * without it. Where a thread waits, they first spin on waiter_count, since an earlier post would
 * let wait return without blocking.
 */
#include "lib/thread/Event.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/zqapi/thread/TestSync.h"

namespace {

TEST(EventTest, WaitReturnsThePostedCodeAndStaysPosted) {
  Event ev;
  int got = 0;
  std::thread t([&] { got = ev.wait(); });
  ASSERT_TRUE(spin_until([&] { return ev.waiter_count() == 1; }));
  ev.lock.p();
  ev.do_post(1);
  ev.lock.v();
  t.join();
  EXPECT_EQ(got, 1);
  EXPECT_EQ(ev.wait(), 1);  // posted until the owner clears it
}

TEST(EventTest, PostReadyPostsZeroOnlyOnce) {
  Event ev;
  ev.post_ready();
  EXPECT_EQ(ev.posted, 1);
  EXPECT_EQ(ev.code, 0);

  Event other;
  other.lock.p();
  other.do_post(5);
  other.lock.v();
  other.post_ready();  // already posted: nothing changes
  EXPECT_EQ(other.code, 5);
}

TEST(EventTest, DestroyingAnUnpostedEventWakesEveryWaiterWithMinusOne) {
  auto* ev = new Event;
  int got[2] = {0, 0};
  std::thread a([&] { got[0] = ev->wait(); });
  std::thread b([&] { got[1] = ev->wait(); });
  ASSERT_TRUE(spin_until([&] { return ev->waiter_count() == 2; }));
  // Neither thread touches the event after its wait returns, so only the waits themselves overlap
  // the deletion.
  delete ev;
  a.join();
  b.join();
  EXPECT_EQ(got[0], -1);
  EXPECT_EQ(got[1], -1);
}

TEST(EventTest, ResetClearsThePostAndWakesWaitersOfAnUnpostedEvent) {
  Event ev;
  ev.post_ready();
  ev.reset();
  EXPECT_EQ(ev.posted, 0);

  // A start value no post uses shows that the 0 came from wait.
  int got = -5;
  std::thread t([&] { got = ev.wait(); });
  ASSERT_TRUE(spin_until([&] { return ev.waiter_count() == 1; }));
  ev.reset();
  t.join();
  EXPECT_EQ(got, 0);
  EXPECT_EQ(ev.posted, 0);
}

TEST(EventTest, SimpleWaitConsumesThePost) {
  Event ev;
  ev.lock.p();
  ev.do_post(3);
  ev.lock.v();
  EXPECT_EQ(ev.simple_wait(), 3);
  EXPECT_EQ(ev.posted, 0);
}

}  // namespace
