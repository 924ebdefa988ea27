// The limits the execute-node daemon watches, on a fake monotonic clock: each notice type is
// due once, a soft one before its hard one, a checkpoint's time counts from its start, CPU
// time is compared as measured, and a start that lies far back or limits that would overflow
// neither wrap nor fire early.
#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "lib/thread/Clock.h"
#include "startd/LimitWatch.h"

namespace {

using V = std::vector<int>;

class Watch : public ::testing::Test {
 protected:
  void SetUp() override { Clock::install(&clock); }
  void TearDown() override { Clock::install(nullptr); }
  int64_t now() { return Clock::current()->now_ms(); }
  // The notices due now, marked sent as a daemon marks them.
  V take(const LimitWatch& w, int64_t cpuMs = -1) {
    V due = w.due(now(), cpuMs, sent);
    for (int t : due) sent |= 1 << t;
    return due;
  }
  FakeClock clock;
  int sent = 0;
};

TEST_F(Watch, ACheckpointsSoftAndHardTimeLimitsComeOnceEachFromItsStart) {
  LimitWatch w;
  w.ckpt = {10, 20};
  EXPECT_EQ(take(w), V{}) << "no checkpoint runs";
  w.ckptStartMs = now();
  clock.advance(9999);
  EXPECT_EQ(take(w), V{});
  EXPECT_EQ(w.nextDeadline(sent), now() + 1);
  clock.advance(1);
  EXPECT_EQ(take(w), V{LimitWatch::SOFT_CKPT});
  clock.advance(5000);
  EXPECT_EQ(take(w), V{}) << "the soft notice is not repeated";
  clock.advance(5000);
  EXPECT_EQ(take(w), V{LimitWatch::HARD_CKPT});
  clock.advance(60000);
  EXPECT_EQ(take(w), V{});
  EXPECT_EQ(w.nextDeadline(sent), INT64_MAX);
}

TEST_F(Watch, LimitsPassedTogetherGiveTheSoftNoticeFirst) {
  struct Case {
    const char* name;
    LimitWatch::Pair wall;
    int64_t after_s;
    V due;
  } cases[] = {
      {"both passed", {5, 8}, 9, {LimitWatch::SOFT_WALL, LimitWatch::HARD_WALL}},
      {"only the soft", {5, 8}, 6, {LimitWatch::SOFT_WALL}},
      {"hard without soft", {-1, 8}, 9, {LimitWatch::HARD_WALL}},
      {"a limit of 0", {0, -1}, 0, {LimitWatch::SOFT_WALL}},
      {"none", {-1, -1}, 1000000, {}},
  };
  for (const Case& c : cases) {
    LimitWatch w;
    w.wall = c.wall;
    w.wallStartMs = now();
    EXPECT_EQ(w.due(now() + c.after_s * 1000, -1, 0), c.due) << c.name;
  }
  // Without a start (another machine of the step keeps the wall clock) nothing is due.
  LimitWatch w;
  w.wall = {1, 2};
  EXPECT_EQ(w.due(now() + 10000, -1, 0), V{});
}

TEST_F(Watch, CpuTimeIsComparedAsMeasuredAndOnlyWhileALimitWaits) {
  LimitWatch w;
  w.cpu = {2, 4};
  EXPECT_TRUE(w.watchesCpu(sent));
  EXPECT_EQ(take(w, -1), V{}) << "not measured";
  EXPECT_EQ(take(w, 1999), V{});
  EXPECT_EQ(take(w, 2000), V{LimitWatch::SOFT_CPU});
  EXPECT_TRUE(w.watchesCpu(sent));
  EXPECT_EQ(take(w, 3999), V{});
  EXPECT_EQ(take(w, 4000), V{LimitWatch::HARD_CPU});
  EXPECT_FALSE(w.watchesCpu(sent)) << "nothing left to measure for";
  EXPECT_EQ(w.nextDeadline(sent), INT64_MAX) << "CPU time has no deadline on the clock";
}

TEST_F(Watch, HugeLimitsAndFarStartsNeitherWrapNorFireEarly) {
  LimitWatch w;
  w.wall = {INT64_MAX, INT64_MAX};
  w.cpu = {INT64_MAX / 10, -1};
  w.wallStartMs = now();
  clock.advance(int64_t{1} << 40);
  EXPECT_EQ(take(w, INT64_MAX / 2), V{});
  EXPECT_EQ(w.nextDeadline(sent), INT64_MAX);

  // A start recorded long ago (a restart reads it back): due at once, not never.
  LimitWatch old;
  old.wall = {60, 120};
  old.wallStartMs = LimitWatch::monotonicStart(0, now(), 1700000000);
  EXPECT_EQ(old.due(now(), -1, 0), (V{LimitWatch::SOFT_WALL, LimitWatch::HARD_WALL}));
  // A start in the future (the wall clock went back) counts as now.
  EXPECT_EQ(LimitWatch::monotonicStart(1700000100, now(), 1700000000), now());
  EXPECT_EQ(LimitWatch::monotonicStart(1700000000 - 30, now(), 1700000000), now() - 30000);
}

}  // namespace
