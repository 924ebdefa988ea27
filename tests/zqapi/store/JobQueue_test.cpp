#include "zqapi/store/JobQueue.h"

#include <sys/wait.h>

#include <climits>
#include <vector>

#include "tests/zqapi/store/StoreTestUtil.h"
#include "zqapi/util/Durable.h"

using JobQueueTest = SpoolDir;

TEST_F(JobQueueTest, KeysSurviveCleanAndUncleanEnds) {
  {
    JobQueue q(base.c_str(), O_RDWR | O_CREAT, 0660, noSync());
    EXPECT_EQ(q.getCluster(), 1);
    EXPECT_EQ(q.getCluster(), 2);
    EXPECT_EQ(q.store(JobQueue::clusterKey(2), 30, "job 2"), 0);
  }
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    JobQueue q(base.c_str(), O_RDWR, 0, noSync());
    int k = 0;
    for (int i = 0; i < 3; ++i) k = q.getCluster();
    _exit(k);  // no destructor: the store is left as a killed daemon leaves it
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 5);
  JobQueue q(base.c_str(), O_RDWR, 0);
  EXPECT_EQ(q.getCluster(), 6);
}

TEST_F(JobQueueTest, NeverHandsOutAKeyInUseOrGoesBack) {
  JobQueue q(base.c_str(), O_RDWR | O_CREAT, 0660, noSync());
  for (int k = 1; k <= 3; ++k) ASSERT_EQ(q.store(JobQueue::clusterKey(k), 30, "job"), 0);
  EXPECT_EQ(q.getCluster(), 4);
  EXPECT_EQ(q.setCluster(10), 0);
  EXPECT_EQ(q.getCluster(), 11);
  EXPECT_EQ(q.setCluster(5), 0);
  EXPECT_EQ(q.getCluster(), 12);
  EXPECT_EQ(q.setCluster(0), -1);
  EXPECT_EQ(q.setCluster(-3), -1);
  // At the top the counter wraps, passing over the keys still stored.
  EXPECT_EQ(q.setCluster(INT_MAX), 0);
  EXPECT_EQ(q.getCluster(), 4);
  EXPECT_EQ(q.getCluster(), 5);
}

TEST_F(JobQueueTest, ClearJobQueueKeyRemovesTheRecord) {
  JobQueue q(base.c_str(), O_RDWR | O_CREAT, 0660, noSync());
  ASSERT_EQ(q.store(JobQueue::clusterKey(7), 30, "job 7"), 0);
  EXPECT_EQ(q.clearJobQueueKey(0), 0);
  EXPECT_EQ(q.clearJobQueueKey(-7), 0);
  EXPECT_EQ(q.clearJobQueueKey(7), 1);
  EXPECT_EQ(q.clearJobQueueKey(7), 0);
  StoreRecord r;
  EXPECT_EQ(q.fetch(JobQueue::clusterKey(7), r), 0);
}

TEST_F(JobQueueTest, KeysScanInNumberOrder) {
  JobQueue q(base.c_str(), O_RDWR | O_CREAT, 0660, noSync());
  const int numbers[] = {70000, 2, 256, 255, INT_MAX, 1};
  for (int n : numbers) {
    ASSERT_EQ(JobQueue::clusterOf(JobQueue::clusterKey(n)), n);
    ASSERT_EQ(q.store(JobQueue::clusterKey(n), 30, "job"), 0);
  }
  std::vector<int> seen;
  q.scan([&](std::string_view k, const StoreRecord&) {
    seen.push_back(JobQueue::clusterOf(k));
    return 0;
  });
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 255, 256, 70000, INT_MAX}));
  EXPECT_EQ(JobQueue::clusterOf("abc"), -1);
  EXPECT_EQ(JobQueue::clusterOf(JobQueue::clusterKey(0)), -1);
}

// Arriving marks live beside the records: each a synced change, kept across an unclean end,
// never scanned or counted as a record, and gone once cleared.
TEST_F(JobQueueTest, ArrivingMarksAreSyncedKeptAndCleared) {
  int synced = 0;
  durable::setObserver([&](durable::Kind k, int) { synced += k == durable::Kind::Data; });
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    JobQueue q(base.c_str(), O_RDWR | O_CREAT, 0660);
    int ok = q.markArriving(7) == 0 && q.markArriving(3) == 0 && q.markArriving(9) == 0 &&
             q.clearArriving(9) == 0 && q.store(JobQueue::clusterKey(7), 30, "job 7") == 0;
    _exit(ok ? 0 : 1);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  JobQueue q(base.c_str(), O_RDWR, 0);
  EXPECT_EQ(q.arrivingKeys(), (std::vector<int>{3, 7}));
  EXPECT_EQ(q.count(), 1);
  EXPECT_EQ(q.markArriving(0), -1);
  for (int key : {3, 7}) {
    synced = 0;
    EXPECT_EQ(q.clearArriving(key), 0);
    EXPECT_GT(synced, 0) << key;
  }
  EXPECT_EQ(q.clearArriving(5), 0) << "a key never marked";
  EXPECT_TRUE(q.arrivingKeys().empty());
  durable::setObserver(nullptr);
}

// An arrival's changes in one batch share one sync, made by commit(); numbers are handed out
// without a sync of their own. Until then the changes are read back as made, and a process
// killed before the commit leaves a prefix of them.
TEST_F(JobQueueTest, ABatchSyncsItsChangesOnceAtTheCommit) {
  int synced = 0;
  durable::setObserver([&](durable::Kind k, int) { synced += k == durable::Kind::Data; });
  {
    JobQueue q(base.c_str(), O_RDWR | O_CREAT, 0660);
    synced = 0;
    const int key = q.getCluster();
    EXPECT_EQ(synced, 0) << "a job number";
    SpoolStore::Batch batch(q);
    EXPECT_EQ(q.markArriving(key), 0);
    EXPECT_EQ(q.store(JobQueue::clusterKey(key), 30, "job"), 0);
    EXPECT_EQ(q.clearArriving(key), 0);
    EXPECT_EQ(synced, 0) << "changes inside the batch";
    StoreRecord r;
    EXPECT_EQ(q.fetch(JobQueue::clusterKey(key), r), 1);
    EXPECT_EQ(r.body, "job");
    EXPECT_TRUE(q.arrivingKeys().empty());
    EXPECT_EQ(batch.commit(), 0);
    EXPECT_EQ(synced, 1) << "the commit";
    // After the batch every change waits for its own sync again.
    EXPECT_EQ(q.markArriving(key + 1), 0);
    EXPECT_EQ(synced, 2) << "a change after the batch";
  }
  durable::setObserver(nullptr);

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    JobQueue q(base.c_str(), O_RDWR, 0);
    SpoolStore::Batch batch(q);
    const bool ok = q.markArriving(40) == 0 && q.store(JobQueue::clusterKey(40), 30, "j") == 0;
    _exit(ok ? 0 : 1);  // killed before the commit
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  JobQueue q(base.c_str(), O_RDWR, 0);
  EXPECT_EQ(q.arrivingKeys(), (std::vector<int>{2, 40}));
  StoreRecord r;
  EXPECT_EQ(q.fetch(JobQueue::clusterKey(40), r), 1);
}

// Spool file copies ride in the journal beside their job: kept across an unclean end, found
// again with their key, name and bytes (keys whose bytes hold ':' too), never counted as
// records, and gone with their job's record or when dropped; a copy over the bound, or with
// a name that cannot be told apart again, is refused.
TEST_F(JobQueueTest, SpoolCopiesAreKeptWithTheirJobAndGoWithIt) {
  const int colon = 0x3A3A;  // clusterKey bytes 00 00 3A 3A
  const std::string big(JobQueue::MAX_SPOOL_COPY, 'x');
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    JobQueue q(base.c_str(), O_RDWR | O_CREAT, 0660);
    SpoolStore::Batch batch(q);
    bool ok = q.store(JobQueue::clusterKey(5), 30, "job 5") == 0 &&
              q.keepSpoolCopy(5, "ickpt.0", "#!/bin/sh\n") == 0 &&
              q.keepSpoolCopy(5, "jcf", std::string("a\0b", 3)) == 0 &&
              q.keepSpoolCopy(colon, "jcf", big) == 0 &&
              q.keepSpoolCopy(8, "ickpt.0", "gone") == 0 && q.dropSpoolCopies(8) == 0 &&
              batch.commit() == 0;
    _exit(ok ? 0 : 1);  // no destructor: the store is left as a killed daemon leaves it
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  JobQueue q(base.c_str(), O_RDWR, 0);
  auto copies = [&] {
    std::vector<std::string> seen;
    q.forEachSpoolCopy([&](int key, std::string_view name, std::string_view bytes) {
      seen.push_back(std::to_string(key) + " " + std::string(name) + " " +
                     (bytes.size() > 16 ? std::to_string(bytes.size()) : std::string(bytes)));
    });
    return seen;
  };
  EXPECT_EQ(copies(), (std::vector<std::string>{"5 ickpt.0 #!/bin/sh\n",
                                                "5 jcf " + std::string("a\0b", 3),
                                                std::to_string(colon) + " jcf " +
                                                    std::to_string(big.size())}));
  EXPECT_EQ(q.count(), 1);
  EXPECT_EQ(q.keepSpoolCopy(5, "jcf", big + "x"), -1) << "one byte over the bound";
  EXPECT_EQ(q.keepSpoolCopy(5, "a:b", "x"), -1);
  EXPECT_EQ(q.keepSpoolCopy(0, "jcf", "x"), -1);
  EXPECT_EQ(q.keepSpoolCopy(5, "", "x"), -1);
  EXPECT_EQ(q.eliminate(5), 1);
  EXPECT_EQ(q.dropSpoolCopies(colon), 0);
  EXPECT_TRUE(copies().empty());
}
