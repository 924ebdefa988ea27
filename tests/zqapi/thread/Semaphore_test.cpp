/*
 * Exercises Semaphore as a reader-writer lock, as a counter and as a signal, mostly by reading its
 * state text and internal value. For a lock made with a count of 1 the value is 1 when free, 0
 * when shared and -1 when held exclusively, and a waiter lowers it by one more. The threaded tests
 * rely on this: they poll until the value shows a thread waiting, check that it has not got
 * through, then release. The last tests cover the trace messages written around locking.
 */
#include "lib/thread/Semaphore.h"

#include <gtest/gtest.h>

#include "tests/zqapi/log/Capture.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "lib/thread/Thread.h"
#include "tests/zqapi/thread/TestSync.h"
#include "zqapi/log/Printer.h"

namespace {

// Copies the text into a std::string within the same expression, so the result doesn't depend on
// how long the object returned by state() lives.
std::string state(Semaphore& s) { return s.internal()->state().data(); }

TEST(SemaphoreTest, StateTextsFollowTheHolds) {
  Semaphore lock(1, 0, 0);
  EXPECT_EQ(state(lock), "Unlocked (value = 1)");
  lock.pr();
  EXPECT_EQ(state(lock), "Shared Lock (value = 0)");
  EXPECT_EQ(lock.internal()->shared_count(), 1);
  lock.v();
  lock.p();
  EXPECT_EQ(state(lock), "Locked Exclusive (value = -1)");
  EXPECT_EQ(lock.internal()->shared_count(), 0);
  lock.v();
  // A surplus release of a free lock changes nothing.
  lock.v();
  EXPECT_EQ(state(lock), "Unlocked (value = 1)");

  // With a count of 2 each p() takes one, 2 to 1 to 0. The text then says plain "Locked", as no
  // single holder excludes the rest.
  Semaphore two(2, 0, 0);
  EXPECT_EQ(state(two), "Unlocked (value = 2)");
  two.p();
  two.p();
  EXPECT_EQ(state(two), "Locked (value = 0)");
}

TEST(SemaphoreTest, ReadersShareWritersExclude) {
  Semaphore lock(1, 0, 0);
  Counter reader_in, release_reader;
  std::thread r([&] {
    lock.pr();
    reader_in.inc();
    release_reader.wait_for(1);
    lock.v();
  });
  ASSERT_TRUE(reader_in.wait_for(1));
  lock.pr();  // a second reader does not wait
  EXPECT_EQ(lock.internal()->shared_count(), 2);
  lock.v();

  // A writer waits for the reader: one waiter below "Shared Lock (value = 0)".
  Counter writer_in;
  std::thread w([&] {
    lock.p();
    writer_in.inc();
    lock.v();
  });
  // An exclusive hold also reads -1, but the reader thread hasn't released yet, so here it can
  // only be the writer waiting: 0 less 1.
  ASSERT_TRUE(spin_until([&] { return lock.internal()->value() == -1; }));
  EXPECT_EQ(writer_in.get(), 0);
  release_reader.inc();
  EXPECT_TRUE(writer_in.wait_for(1));
  r.join();
  w.join();
  EXPECT_EQ(state(lock), "Unlocked (value = 1)");
}

TEST(SemaphoreTest, NoWriterEverOverlapsAnotherHolder) {
  Semaphore lock(1, 0, 0);
  std::atomic<int> readers{0}, writers{0}, bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 400; ++i) {
        // About a third of the rounds write, shifted by thread: thread 0 writes at i = 0, 3, 6 and
        // thread 1 at i = 2, 5, 8, so reads and writes keep mixing.
        if ((t + i) % 3 == 0) {
          lock.p();
          // Both counts change only while the lock is held, so a nonzero one here means another
          // holder got in. Readers make the matching check on writers, which catches an overlap
          // from either side.
          if (writers.fetch_add(1) != 0 || readers.load() != 0) ++bad;
          writers.fetch_sub(1);
          lock.v();
        } else {
          lock.pr();
          readers.fetch_add(1);
          if (writers.load() != 0) ++bad;
          readers.fetch_sub(1);
          lock.v();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(state(lock), "Unlocked (value = 1)");
}

TEST(SemaphoreTest, PromoteAndDemote) {
  Semaphore lock(1, 0, 0);
  lock.pr();
  EXPECT_EQ(lock.promote(), 1);
  EXPECT_EQ(state(lock), "Locked Exclusive (value = -1)");
  // Demoting keeps a shared hold instead of freeing the lock, so one v() is still owed afterwards.
  lock.demote();
  EXPECT_EQ(state(lock), "Shared Lock (value = 0)");
  EXPECT_EQ(lock.internal()->shared_count(), 1);
  lock.v();
  EXPECT_EQ(state(lock), "Unlocked (value = 1)");
}

TEST(SemaphoreTest, PromoteWaitsForTheOtherReaders) {
  Semaphore lock(1, 0, 0);
  Counter other_in, release_other, promoted;
  std::thread other([&] {
    lock.pr();
    other_in.inc();
    release_other.wait_for(1);
    lock.v();
  });
  ASSERT_TRUE(other_in.wait_for(1));
  int result = -1;
  std::thread promoter([&] {
    // Joining the other reader leaves the value at 0, so the -1 polled for below can come only
    // from the wait inside promote().
    lock.pr();
    result = lock.promote();
    promoted.inc();
    lock.v();
  });
  // The promoter waits (value 0 less one waiter) until the other reader leaves.
  ASSERT_TRUE(spin_until([&] { return lock.internal()->value() == -1; }));
  EXPECT_EQ(promoted.get(), 0);
  release_other.inc();
  ASSERT_TRUE(promoted.wait_for(1));
  EXPECT_EQ(result, 1);
  other.join();
  promoter.join();
}

TEST(SemaphoreTest, TwoPromotersDoNotDeadlock) {
  Semaphore lock(1, 0, 0);
  Counter both_read;
  std::atomic<int> writers{0}, overlap{0};
  int results[2] = {-1, -1};
  std::vector<std::thread> ts;
  for (int i = 0; i < 2; ++i) {
    ts.emplace_back([&, i] {
      lock.pr();
      both_read.inc();
      // Both threads must hold the lock shared before either promotes. Otherwise one could finish
      // alone, both would return 1 and the sum below would be 2.
      both_read.wait_for(2);
      results[i] = lock.promote();
      // Whatever promote() returned, the caller now holds the lock exclusively. That is why both
      // threads run the same overlap check and release once.
      if (writers.fetch_add(1) != 0) ++overlap;
      writers.fetch_sub(1);
      lock.v();
    });
  }
  for (auto& t : ts) t.join();
  // One upgraded in place; the other had to let go first and was told so.
  EXPECT_EQ(results[0] + results[1], 1);
  EXPECT_EQ(overlap.load(), 0);
  EXPECT_EQ(state(lock), "Unlocked (value = 1)");
}

TEST(SemaphoreTest, OnePromotableReaderAtATime) {
  Semaphore lock(1, 0, 0);
  lock.pr_promote();
  Counter plain_in, second_in;
  std::thread plain([&] {
    lock.pr();  // plain readers still share
    plain_in.inc();
    lock.v();
  });
  ASSERT_TRUE(plain_in.wait_for(1));
  plain.join();
  std::thread second([&] {
    lock.pr_promote();
    second_in.inc();
    lock.v();
  });
  // A plain reader got in at value 0, but a second pr_promote() has to wait, which takes the value
  // to -1.
  ASSERT_TRUE(spin_until([&] { return lock.internal()->value() == -1; }));
  EXPECT_EQ(second_in.get(), 0);
  // The waiting thread holds nothing yet, so it doesn't stand in the way of this upgrade.
  EXPECT_EQ(lock.promote(), 1);
  lock.v();
  EXPECT_TRUE(second_in.wait_for(1));
  second.join();
}

TEST(SemaphoreTest, ReleaseOnBehalfOfAnotherThread) {
  Semaphore lock(1, 0, 0);
  Thread* holder = nullptr;
  std::thread t([&] {
    lock.p();
    holder = Thread::self();
  });
  t.join();
  EXPECT_EQ(state(lock), "Locked Exclusive (value = -1)");
  // The calling thread never took this lock, so the release names the thread that did. The join
  // above makes holder readable here.
  lock.v(holder);
  EXPECT_EQ(state(lock), "Unlocked (value = 1)");
}

TEST(SemaphoreTest, SignalSemaphoreStartsBlocked) {
  Semaphore sig(0, 0, 0);
  Counter passed;
  std::thread t([&] {
    sig.p();
    passed.inc();
  });
  ASSERT_TRUE(spin_until([&] { return sig.internal()->value() == -1; }));
  // The value equals that of an exclusive hold, yet the text lacks "Exclusive": with a starting
  // count of 0 it means one waiter and no owner.
  EXPECT_EQ(state(sig), "Locked (value = -1)");
  sig.v();
  EXPECT_TRUE(passed.wait_for(1));
  t.join();
}

TEST(SemaphoreDeathTest, WaitingForOwnWriteLockEndsTheProcess) {
  // This style runs the test binary afresh for the dying child, so threads left by earlier tests
  // don't disturb it. The semaphore is made inside the statement and so belongs to that child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Semaphore lock(1, 0, 0);
        lock.p();
        lock.p();
      },
      "already holds");
}

TEST(LockTraceTest, Texts) {
  // A handmade snapshot fixes the state text and the 2 shared locks, so the expected strings need
  // no real lock. The two Configuration write messages leave the shared count out.
  SemInternal::Snapshot s{0, 2, string("Shared Lock (value = 0)")};
  struct Case {
    LockTrace kind;
    const char* text;
  } cases[] = {
      {LockTrace::ReadAttempt,
       "LOCK: (fn) Attempting to lock Update Queues for read.  Current state is Shared Lock "
       "(value = 0), 2 shared locks\n"},
      {LockTrace::ReadGot,
       "fn : Got Update Queues read lock.  state = Shared Lock (value = 0), 2 shared locks\n"},
      {LockTrace::WriteAttempt,
       "LOCK: (fn) Attempting to lock Update Queues for write.  Current state is Shared Lock "
       "(value = 0), 2 shared locks\n"},
      {LockTrace::WriteGot,
       "fn : Got Update Queues write lock.  state = Shared Lock (value = 0), 2 shared locks\n"},
      {LockTrace::Release,
       "LOCK: (fn) Releasing lock on Update Queues.  state = Shared Lock (value = 0), 2 shared "
       "locks\n"},
      {LockTrace::ConfigReadAttempt,
       "LOCK: fn: Attempting to lock Configuration for read, (Current state is Shared Lock "
       "(value = 0))\n"},
      {LockTrace::ConfigReadGot,
       "fn: Got Configuration read lock, (Current state is Shared Lock (value = 0), shared locks "
       "= 2)\n"},
      {LockTrace::ConfigWriteAttempt,
       "LOCK: fn: Attempting to lock Configuration for write, (Current state is Shared Lock "
       "(value = 0))\n"},
      {LockTrace::ConfigWriteGot,
       "fn: Got Configuration write lock, (Current state is Shared Lock (value = 0))\n"},
      {LockTrace::ConfigUnlock,
       "LOCK: fn: Unlocked Configuration, (Current state is Shared Lock (value = 0), remaining "
       "shared locks = 2)\n"},
  };
  for (const Case& c : cases)
    EXPECT_STREQ(lock_trace_text(c.kind, "fn", "Update Queues", s).data(), c.text);
}

TEST(LockTraceTest, WrittenOnlyWhenLockingIsEnabled) {
  std::vector<std::string> lines;
  Printer::setDefPrinter(new Printer(new LineSink(&lines), D_ALWAYS | D_LOCKING));
  Semaphore lock(1, 0, 0);
  lock_write(lock, "void cm::dequeue_step()", "Update Queues");
  lock_release(lock, "void cm::dequeue_step()", "Update Queues");
  SemaphoreConfig config;
  config_read(config, "int main()");
  config_release(config, "int main()");
  EXPECT_TRUE(contains(lines,
                       "LOCK: (void cm::dequeue_step()) Attempting to lock Update Queues for "
                       "write.  Current state is Unlocked (value = 1), 0 shared locks\n"));
  EXPECT_TRUE(contains(lines,
                       "void cm::dequeue_step() : Got Update Queues write lock.  state = Locked "
                       "Exclusive (value = -1), 0 shared locks\n"));
  // This message is written before the lock is let go, so it still shows the exclusive hold. The
  // Configuration unlock message below comes after the release and shows the lock free.
  EXPECT_TRUE(contains(lines,
                       "LOCK: (void cm::dequeue_step()) Releasing lock on Update Queues.  state "
                       "= Locked Exclusive (value = -1), 0 shared locks\n"));
  EXPECT_TRUE(contains(lines,
                       "int main(): Got Configuration read lock, (Current state is Shared Lock "
                       "(value = 0), shared locks = 1)\n"));
  EXPECT_TRUE(contains(lines,
                       "LOCK: int main(): Unlocked Configuration, (Current state is Unlocked "
                       "(value = 1), remaining shared locks = 0)\n"));
  // Three messages for each lock: attempt, got and release. The count also covers the
  // Configuration read attempt, which isn't matched by text above.
  EXPECT_EQ(lines.size(), 6u);

  lines.clear();
  // Same sink target but without D_LOCKING, so the calls below must lock and release without
  // adding a line.
  Printer::setDefPrinter(new Printer(new LineSink(&lines), D_ALWAYS));
  lock_read(lock, "f", "Update Queues");
  lock_release(lock, "f", "Update Queues");
  EXPECT_TRUE(lines.empty());
  // The sink was given the address of the local vector, so the default printer is reset before
  // that vector goes out of scope.
  Printer::setDefPrinter(nullptr);
}

}  // namespace
