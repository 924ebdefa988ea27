// Syncs of a directory shared by callers at the same time.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/zqapi/thread/TestSync.h"
#include "zqapi/util/Durable.h"

namespace {

TEST(SharedDirectorySync, CallersDuringASyncShareTheNextOneAndEachSeesItsResult) {
  char tmpl[] = "/tmp/zq_durable_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  std::atomic<int> syncs{0};
  std::atomic<bool> hold{true};
  durable::setObserver([&](durable::Kind kind, int) {
    if (kind != durable::Kind::Directory) return;
    // The first sync waits until the test lets it end.
    if (++syncs == 1)
      while (hold.load()) std::this_thread::yield();
  });
  durable::SharedDirectorySync shared(dir);
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  callers.emplace_back([&] { ok += shared.sync() == 0; });
  ASSERT_TRUE(spin_until([&] { return syncs.load() == 1; }));
  // Seven callers arrive while it runs: the running sync began before they asked, so they
  // wait for the next one, which serves them all.
  for (int i = 0; i < 7; ++i) callers.emplace_back([&] { ok += shared.sync() == 0; });
  ASSERT_TRUE(spin_until([&] { return shared.waiting() == 7; }));
  hold = false;
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(syncs.load(), 2);
  // A caller alone gets a sync of its own, not the one that ended before it asked.
  EXPECT_EQ(shared.sync(), 0);
  EXPECT_EQ(syncs.load(), 3);
  durable::setObserver(nullptr);

  // A failed sync is reported to its callers.
  rmdir(dir.c_str());
  durable::SharedDirectorySync gone(dir);
  errno = 0;
  EXPECT_EQ(gone.sync(), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(durable::syncDirectoryShared(dir.c_str()), -1);
}

}  // namespace
