// The threads of a daemon share one store object.
#include <algorithm>
#include <thread>
#include <vector>

#include "tests/zqapi/store/StoreTestUtil.h"
#include "zqapi/store/JobQueue.h"

using StoreThreadsTest = SpoolDir;

TEST_F(StoreThreadsTest, ConcurrentChangesAndKeysStayConsistent) {
  constexpr int kThreads = 6, kEach = 150;
  std::vector<std::vector<int>> keys(kThreads);
  {
    JobQueue q(base.c_str(), O_RDWR | O_CREAT, 0660, noSync());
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
