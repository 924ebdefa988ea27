// The removal of a tree that its owner may change while it goes: nothing outside the tree is
// touched through a link, whether the link was there before or is swapped in during the walk;
// a mount below the tree is left; depth costs no descriptors.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "lib/util/RemoveTree.h"

namespace {

class RemoveTree : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zq_removetree_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    tree = dir + "/tree";
    outside = dir + "/outside";
    ASSERT_EQ(mkdir(tree.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
  }
  void TearDown() override { removetree::remove(dir); }
  static void touch(const std::string& path) { std::ofstream(path) << "x"; }
  static bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
  }
  static int entries(const std::string& path) {
    int n = 0;
    if (DIR* d = opendir(path.c_str())) {
      while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
      closedir(d);
    }
    return n;
  }
  static int openDescriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
      while (readdir(d)) ++n;
      closedir(d);
    }
    return n;
  }
  std::string dir, tree, outside;
};

TEST_F(RemoveTree, EverythingOfTheTreeGoesAndNothingALinkPointsAt) {
  for (int i = 0; i < 5; ++i) touch(outside + "/f" + std::to_string(i));
  ASSERT_EQ(mkdir((tree + "/a").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((tree + "/a/b").c_str(), 0), 0);  // not even searchable by its owner
  touch(tree + "/a/.hidden");
  ASSERT_EQ(mkfifo((tree + "/a/fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink(outside.c_str(), (tree + "/a/b/todir").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/f0").c_str(), (tree + "/tofile").c_str()), 0);
  ASSERT_EQ(symlink("/nonexistent", (tree + "/dangling").c_str()), 0);
  ASSERT_EQ(chmod((tree + "/a/b").c_str(), 0), 0);
  removetree::Result r;
  ASSERT_EQ(removetree::remove(tree, &r), 0) << r.error;
  EXPECT_FALSE(exists(tree));
  EXPECT_EQ(r.removed, 8);
  EXPECT_EQ(r.left, 0);
  EXPECT_EQ(entries(outside), 5);

  // The top itself a link: the link goes, what it names stays.
  const std::string link = dir + "/link";
  ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);
  ASSERT_EQ(removetree::remove(link), 0);
  EXPECT_FALSE(exists(link));
  EXPECT_EQ(entries(outside), 5);

  // Nothing there is no error; a name that is no entry is refused.
  EXPECT_EQ(removetree::remove(dir + "/missing"), 0);
  removetree::Result bad;
  EXPECT_EQ(removetree::removeAt(AT_FDCWD, "..", &bad), -1);
  EXPECT_EQ(bad.error, EINVAL);
  EXPECT_EQ(removetree::removeAt(AT_FDCWD, "a/b", &bad), -1);
}

TEST_F(RemoveTree, ADeepTreeGoesWithAFewDescriptors) {
  std::string p = tree;
  for (int i = 0; i < 300; ++i) {
    p += "/d";
    ASSERT_EQ(mkdir(p.c_str(), 0700), 0) << i;
    if (i % 50 == 0) touch(p + "/f");
  }
  const int before = openDescriptors();
  removetree::Result r;
  ASSERT_EQ(removetree::remove(tree, &r), 0) << r.error;
  EXPECT_FALSE(exists(tree));
  EXPECT_EQ(r.removed, 300 + 6 + 1);
  EXPECT_EQ(openDescriptors(), before);
}

TEST_F(RemoveTree, AMountBelowTheTreeIsLeftAsItIs) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  const std::string mnt = tree + "/a/mnt";
  ASSERT_EQ(mkdir((tree + "/a").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
  touch(tree + "/a/beside");
  ASSERT_EQ(mount("zqtest", mnt.c_str(), "tmpfs", 0, "size=1m"), 0) << strerror(errno);
  touch(mnt + "/inside");
  removetree::Result r;
  EXPECT_EQ(removetree::remove(tree, &r), -1);
  EXPECT_GT(r.left, 0);
  EXPECT_TRUE(exists(mnt + "/inside"));
  EXPECT_FALSE(exists(tree + "/a/beside"));
  ASSERT_EQ(umount(mnt.c_str()), 0);
  EXPECT_EQ(removetree::remove(tree), 0);
}

// The owner swaps a directory of the tree for a link to a directory of files of the same
// names the moment the removal begins to empty it; over many runs, not one file there goes.
TEST_F(RemoveTree, ADirectorySwappedForALinkWhileItIsEmptiedIsNeverFollowed) {
  constexpr int kFiles = 2000;
  for (int i = 0; i < kFiles; ++i) touch(outside + "/f" + std::to_string(i));
  int swapped = 0;
  for (int run = 0; run < 12; ++run) {
    const std::string d = tree + "/d";
    ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
    for (int i = 0; i < kFiles; ++i) touch(d + "/f" + std::to_string(i));
    struct stat before;
    ASSERT_EQ(stat(d.c_str(), &before), 0);
    std::atomic<bool> done{false}, did{false};
    std::thread owner([&] {
      // The first unlink in d changes its time of change: then d is swapped.
      struct stat now;
      while (!done.load()) {
        if (stat(d.c_str(), &now) == 0 && S_ISDIR(now.st_mode) &&
            (now.st_ctim.tv_sec != before.st_ctim.tv_sec || now.st_ctim.tv_nsec != before.st_ctim.tv_nsec)) {
          if (rename(d.c_str(), (tree + "/moved").c_str()) == 0 && symlink(outside.c_str(), d.c_str()) == 0)
            did = true;
          return;
        }
      }
    });
    removetree::Result r;
    const int rc = removetree::remove(tree, &r);
    done = true;
    owner.join();
    swapped += did.load();
    ASSERT_EQ(entries(outside), kFiles) << "run " << run;
    // The link and the directory moved aside went too.
    EXPECT_EQ(rc, 0) << "run " << run << ": " << r.left << " left, " << strerror(r.error);
    EXPECT_FALSE(exists(tree)) << "run " << run;
    removetree::remove(tree);
    ASSERT_EQ(mkdir(tree.c_str(), 0700), 0);
  }
  EXPECT_GT(swapped, 0) << "the swap never came while the walk ran";
}

// The owner flips each subdirectory of the tree with a link to a directory outside it
// (renameat2 RENAME_EXCHANGE, atomically, over and over) while the walk runs, so that a
// subdirectory the walk looked at may be a link by the time it is entered. Over many runs
// not one file outside goes, and the tree goes whole.
TEST_F(RemoveTree, ASubdirectoryFlippedWithALinkDuringTheWalkIsNeverEntered) {
  constexpr int kDirs = 64, kOutside = 200;
  for (int i = 0; i < kOutside; ++i) touch(outside + "/f" + std::to_string(i));
  long flips = 0;
  for (int run = 0; run < 30; ++run) {
    for (int i = 0; i < kDirs; ++i) {
      const std::string d = tree + "/d" + std::to_string(i);
      ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
      for (int j = 0; j < 4; ++j) touch(d + "/f" + std::to_string(j));
      ASSERT_EQ(symlink(outside.c_str(), (tree + "/l" + std::to_string(i)).c_str()), 0);
    }
    std::atomic<bool> done{false};
    std::atomic<long> did{0};
    std::thread owner([&] {
      const int fd = open(tree.c_str(), O_RDONLY | O_DIRECTORY);
      while (!done.load())
        for (int i = 0; i < kDirs; ++i) {
          const std::string d = "d" + std::to_string(i), l = "l" + std::to_string(i);
          if (renameat2(fd, d.c_str(), fd, l.c_str(), RENAME_EXCHANGE) == 0) ++did;
        }
      close(fd);
    });
    // The walk starts once the owner flips: on a loaded machine its thread may otherwise first
    // run when the walk is over.
    while (did.load() == 0) std::this_thread::yield();
    removetree::Result r;
    const int rc = removetree::remove(tree, &r);
    done = true;
    owner.join();
    flips += did.load();
    ASSERT_EQ(entries(outside), kOutside) << "run " << run << ": the walk entered a link";
    EXPECT_EQ(rc, 0) << "run " << run << ": " << r.left << " left, " << strerror(r.error);
    EXPECT_FALSE(exists(tree)) << "run " << run;
    removetree::remove(tree);
    ASSERT_EQ(mkdir(tree.c_str(), 0700), 0);
  }
  EXPECT_GT(flips, 0) << "the owner never flipped a directory while the walk ran";
}

}  // namespace
