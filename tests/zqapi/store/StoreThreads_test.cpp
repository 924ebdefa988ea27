// The threads of a daemon share one store object.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "tests/zqapi/store/StoreTestUtil.h"
#include "zqapi/store/JobQueue.h"
#include "zqapi/util/Durable.h"

using StoreThreadsTest = SpoolDir;

namespace {

void consistentUnderThreads(const std::string& base, const SpoolStore::Options& options) {
  constexpr int kThreads = 6, kEach = 150;
  std::vector<std::vector<int>> keys(kThreads);
  {
    JobQueue q(base.c_str(), O_RDWR | O_CREAT, 0660, options);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          int k = q.getCluster();
          keys[t].push_back(k);
          std::string body = "t" + std::to_string(t) + "-" + std::to_string(i);
          EXPECT_EQ(q.store(JobQueue::clusterKey(k), 30, body), 0);
          StoreRecord r;
          EXPECT_EQ(q.fetch(JobQueue::clusterKey(k), r), 1);
          EXPECT_EQ(r.body, body);
          if (i % 3 == 0) {
            EXPECT_EQ(q.clearJobQueueKey(k), 1);
          }
          if (i % 50 == 49) {
            EXPECT_EQ(q.compress(), 0);
          }
        }
      });
    for (auto& th : threads) th.join();
  }
  std::vector<int> all;
  for (auto& v : keys) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a key was handed out twice";

  JobQueue q(base.c_str(), O_RDWR, 0);
  EXPECT_EQ(q.openReport(), nullptr);
  EXPECT_EQ(q.count(), kThreads * (kEach - kEach / 3));
}

}  // namespace

// With sync on, changes wait for the group commit while other threads change, read,
// compress (which replaces the journal under a sync in flight) and sync.
TEST_F(StoreThreadsTest, ConcurrentChangesAndKeysStayConsistent) {
  for (bool sync : {false, true}) {
    SCOPED_TRACE(sync ? "sync on" : "sync off");
    const std::string b = dir + (sync ? "/on" : "/off");
    SpoolStore::Options o;
    o.sync = sync;
    consistentUnderThreads(b, o);
  }
}

// Changes of concurrent threads share the journal's syncs: the first sync is held until every
// thread has begun its change, and the changes that piled up meanwhile need one more, not one
// each. Every change is acknowledged only once synced, and all of them are kept.
TEST_F(StoreThreadsTest, ConcurrentChangesShareTheJournalSync) {
  constexpr int kThreads = 8;
  std::atomic<int> entered{0}, syncs{0};
  {
    SpoolStore s(base.c_str(), O_RDWR | O_CREAT, 0660);
    durable::setObserver([&](durable::Kind k, int) {
      if (k != durable::Kind::Data || syncs++ != 0) return;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (entered.load() < kThreads && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        ++entered;
        EXPECT_EQ(s.store("k" + std::to_string(t), 1, "v" + std::to_string(t)), 0);
      });
    for (auto& th : threads) th.join();
    durable::setObserver(nullptr);
    EXPECT_LT(syncs.load(), kThreads);
  }
  SpoolStore s(base.c_str(), O_RDWR, 0);
  EXPECT_EQ(s.openReport(), nullptr);
  EXPECT_EQ(contents(s).size(), size_t(kThreads));
}
