// The compression timer: the verdict on one store, the interval arithmetic, the checked
// store list, and whole passes run by the timer's thread on the fake clock over real stores.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "lib/thread/Clock.h"
#include "schedd/daemon/ScheddTimers.h"
#include "tests/support/DaemonTest.h"
#include "tests/zqapi/log/Capture.h"
#include "zqapi/store/JobQueue.h"

namespace {

TEST(JobQueueTimerArithmetic, ThresholdIsClamped) {
  EXPECT_EQ(JobQueueTimer(9).threshold(), 10);
  EXPECT_EQ(JobQueueTimer(10).threshold(), 10);
  EXPECT_EQ(JobQueueTimer(75).threshold(), 75);
  EXPECT_EQ(JobQueueTimer(90).threshold(), 90);
  EXPECT_EQ(JobQueueTimer(91).threshold(), 90);
  EXPECT_EQ(JobQueueTimer(-5).threshold(), 10);
}

TEST(JobQueueTimerArithmetic, VerdictOfOneStore) {
  struct Case {
    int64_t file;
    int efficiency;
    int threshold;
    JobQueueTimer::Verdict want;
  } cases[] = {
      {20000, 0, 50, JobQueueTimer::LEAVE},               // exactly 20000 bytes: never
      {20001, 30, 50, JobQueueTimer::COMPRESS},           // 70 % empty, 30 % live
      {20001, 10, 50, JobQueueTimer::COMPRESS_AND_HURRY}, // less than a quarter live
      {20001, 24, 50, JobQueueTimer::COMPRESS_AND_HURRY},
      {20001, 25, 50, JobQueueTimer::COMPRESS},           // (100 - 50) / 2 = 25 is not below
      {20001, 50, 50, JobQueueTimer::LEAVE},              // empty equal to the threshold
      {20001, 76, 50, JobQueueTimer::CLEAN},              // less than 25 % empty
      {20001, 75, 50, JobQueueTimer::LEAVE},
      {100, 100, 50, JobQueueTimer::CLEAN},               // an empty store
      {20000, 90, 50, JobQueueTimer::CLEAN},              // small and live
  };
  for (const Case& c : cases)
    EXPECT_EQ(JobQueueTimer::consider(c.file, c.efficiency, c.threshold), c.want)
        << "file " << c.file << " efficiency " << c.efficiency;
}

TEST(JobQueueTimerArithmetic, NextInterval) {
  struct Case {
    int ms;
    bool hurried;
    int clean, stores;
    int want;
  } cases[] = {
      {3600000, true, 0, 3, 3600000},        // two thirds of an hour is raised to the floor
      {43200000, true, 0, 3, 28800000},      // two thirds of 12 hours
      {43200000, false, 3, 3, 64800000},     // all clean: 18 hours
      {43200000, false, 0, 0, 64800000},     // no store counts as all clean
      {43200000, false, 2, 3, 43200000},     // one store neither: unchanged
      {1431655763, false, 1, 1, 2147483644}, // the largest that still grows by half
      {1431655764, false, 1, 1, 2147483647}, // capped
      {2147483647, false, 1, 1, 2147483647},
  };
  for (const Case& c : cases)
    EXPECT_EQ(JobQueueTimer::nextInterval(c.ms, c.hurried, c.clean, c.stores), c.want)
        << c.ms << " hurried " << c.hurried << " clean " << c.clean << "/" << c.stores;
}

// A spool directory with stores, and the fake clock for the timer.
class CompressionPass : public CaptureTest {
 protected:
  void SetUp() override {
    CaptureTest::SetUp();
    install(D_ALWAYS | D_SPOOL);
    char tmpl[] = "/tmp/zq_jqt_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    prev = Clock::install(&clock);
  }
  void TearDown() override {
    timer.reset();
    Clock::install(prev);
    (void)system(("rm -rf " + dir).c_str());
    CaptureTest::TearDown();
  }
  std::unique_ptr<JobQueue> store(const char* name) {
    return std::make_unique<JobQueue>((dir + "/" + name).c_str(), O_RDWR | O_CREAT, 0660);
  }
  // Fills a store past the size floor and removes most of it again.
  void makeMostlyEmpty(JobQueue& q) {
    std::string body(2000, 'x');
    for (int i = 0; i < 100; ++i)
      ASSERT_EQ(q.SpoolStore::store("k" + std::to_string(i), 1, body), 0);
    for (int i = 0; i < 95; ++i) ASSERT_EQ(q.remove("k" + std::to_string(i)), 1);
    ASSERT_GT(q.fileSize(), JobQueueTimer::MIN_COMPRESS_SIZE);
    ASSERT_LT(q.efficiency(), 25);
  }

  // Live data well above three quarters of the file.
  void makeMostlyLive(JobQueue& q) {
    std::string body(4000, 'y');
    for (int i = 0; i < 200; ++i)
      ASSERT_EQ(q.SpoolStore::store("k" + std::to_string(i), 1, body), 0);
    ASSERT_GT(q.efficiency(), 75) << q.dataSize() << " of " << q.fileSize();
  }

  std::string dir;
  FakeClock clock;
  Clock* prev = nullptr;
  std::unique_ptr<JobQueueTimer> timer = std::make_unique<JobQueueTimer>(75);
};

TEST_F(CompressionPass, MostlyEmptyStoreIsCompressedAndTheHourlyIntervalStays) {
  auto dirty = store("job_queue");
  auto clean = store("fair_share_queue");
  makeMostlyEmpty(*dirty);
  const int64_t before = dirty->fileSize();
  ASSERT_EQ(timer->registerStore(dirty.get()), 0);
  ASSERT_EQ(timer->registerStore(clean.get()), 1);
  timer->setThreshold(50);
  timer->update_interval(3600000);
  clock.advance(3600000);
  ASSERT_TRUE(zqtest::within(20, [&] { return contains(lines(), "Queues will be re-examined"); }));
  EXPECT_LT(dirty->fileSize(), before);
  EXPECT_EQ(dirty->count(), 5);
  EXPECT_EQ(timer->interval(), 3600000);
  EXPECT_TRUE(contains(lines(), "compression being performed"));
  EXPECT_TRUE(contains(lines(), "Queues will be re-examined in 3600 seconds."));
}

TEST_F(CompressionPass, FailedCompressionLeavesTheStoreAsItWasAndIsLogged) {
  auto dirty = store("job_queue");
  makeMostlyEmpty(*dirty);
  const int64_t before = dirty->fileSize();
  // Directories where the rewrite puts its new files: the rewrite cannot start.
  ASSERT_EQ(mkdir((dir + "/.job_queue.pag.new").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir + "/.job_queue.dir.new").c_str(), 0700), 0);
  ASSERT_EQ(timer->registerStore(dirty.get()), 0);
  timer->setThreshold(50);
  timer->update_interval(7200000);
  clock.advance(7200000);
  ASSERT_TRUE(zqtest::within(20, [&] { return contains(lines(), "Queues will be re-examined"); }));
  EXPECT_TRUE(contains(lines(), "job_queue failed; the store is left as it was."));
  EXPECT_FALSE(contains(lines(), "JobQueue changed from"));
  EXPECT_EQ(dirty->fileSize(), before);
  EXPECT_EQ(dirty->count(), 5);
  StoreRecord r;
  EXPECT_EQ(dirty->fetch("k99", r), 1);
  EXPECT_EQ(timer->interval(), 7200000) << "a failed pass does not hurry the next one";
}

TEST_F(CompressionPass, CleanStoresGrowTheIntervalByHalf) {
  auto a = store("reservation_queue");
  auto b = store("job_queue");
  makeMostlyLive(*a);
  makeMostlyLive(*b);
  ASSERT_EQ(timer->registerStore(a.get()), 0);
  ASSERT_EQ(timer->registerStore(b.get()), 1);
  timer->setThreshold(50);
  timer->update_interval(JobQueueTimer::BASE_INTERVAL_MS);
  clock.advance(JobQueueTimer::BASE_INTERVAL_MS);
  ASSERT_TRUE(zqtest::within(20, [&] { return timer->interval() == 64800000; }));
  ASSERT_TRUE(zqtest::within(20, [&] { return contains(lines(), "re-examined in 64800 seconds"); }));
  EXPECT_TRUE(contains(lines(), "compression interval being changed from 43200000 to 64800000"));
  EXPECT_FALSE(contains(lines(), "compression being performed"));
}

TEST_F(CompressionPass, NullStoreIsRefusedNotRegistered) {
  EXPECT_EQ(timer->registerStore(nullptr), -1);
  EXPECT_EQ(timer->storeCount(), 0);
}

}  // namespace
