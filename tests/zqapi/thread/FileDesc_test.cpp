/*
 * Exercises FileDesc on files in a private temporary directory and on pipes: mode and flags at
 * creation, symbolic links, writes larger than a pipe holds, and a read that times out on a fake
 * clock. open and pipe hand out heap objects, which the tests delete.
 */
#include "lib/thread/FileDesc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

#include "tests/zqapi/thread/TestSync.h"

namespace {

class FileDescTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zq-filedesc-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  // The names must go first because rmdir removes only an empty directory; unlinking one that a
  // test never made just fails.
  void TearDown() override {
    unlink((dir + "/file").c_str());
    unlink((dir + "/link").c_str());
    rmdir(dir.c_str());
  }
  std::string dir;
};

TEST_F(FileDescTest, CreatesWithTheModeAndCloseOnExec) {
  // The umask belongs to the whole process, so it is put back right after the open. 022 takes no
  // bits from 0700.
  mode_t old = umask(022);
  FileDesc* f = FileDesc::open((dir + "/file").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0700);
  umask(old);
  ASSERT_NE(f, nullptr);
  struct stat st;
  ASSERT_EQ(fstat(f->fd(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fcntl(f->fd(), F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(f->write("abc", 3), 3);
  EXPECT_EQ(f->sync(), 0);
  EXPECT_EQ(f->close(), 0);
  EXPECT_EQ(f->fd(), -1);
  EXPECT_EQ(f->write("x", 1), -1);
  delete f;
}

TEST_F(FileDescTest, NoFollowRefusesASymbolicLink) {
  std::string file = dir + "/file", link = dir + "/link";
  delete FileDesc::open(file.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  errno = 0;
  EXPECT_EQ(FileDesc::open(link.c_str(), O_RDONLY | O_NOFOLLOW), nullptr);
  EXPECT_EQ(errno, ELOOP);
  FileDesc* plain = FileDesc::open(link.c_str(), O_RDONLY);
  EXPECT_NE(plain, nullptr);
  delete plain;
}

TEST(FileDescPipeTest, WriteSendsEverythingThroughAFullPipe) {
  FileDesc* p[2];
  ASSERT_EQ(FileDesc::pipe(p), 0);
  // 1 MiB is more than a pipe holds by default, so the write can finish only while the reader
  // drains it. The letters set every 4099 bytes (offset 4099 gets 'r') make lost or reordered
  // pieces show.
  std::string data(1 << 20, 'x');
  for (size_t i = 0; i < data.size(); i += 4099) data[i] = char('a' + i % 26);
  std::string got;
  std::thread reader([&] {
    char buf[8192];
    ssize_t n;
    while ((n = p[0]->read(buf, sizeof buf)) > 0) got.append(buf, size_t(n));
  });
  EXPECT_EQ(p[1]->write(data.data(), data.size()), ssize_t(data.size()));
  // Closing the write end gives the reader its end of input; joining first would wait for ever.
  delete p[1];
  reader.join();
  delete p[0];
  EXPECT_EQ(got, data);
}

TEST(FileDescPipeTest, ReadTimesOutOnTheFakeClock) {
  FakeClockScope fc;
  FileDesc* p[2];
  ASSERT_EQ(FileDesc::pipe(p), 0);
  p[0]->set_timeout(5, 0);
  ssize_t rc = 0;
  int err = 0;
  Counter done;
  std::thread reader([&] {
    char c;
    rc = p[0]->read(&c, 1);
    // errno is kept per thread, so it is copied here for the main thread to check.
    err = errno;
    done.inc();
  });
  // Keep moving time until the reader's wait (started at an unknown moment) has run out.
  for (int i = 0; i < 2000 && !done.wait_briefly(1); ++i) fc.clock.advance(1000);
  reader.join();
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(err, ETIMEDOUT);

  ASSERT_EQ(p[1]->write("z", 1), 1);
  char c = 0;
  EXPECT_EQ(p[0]->read(&c, 1), 1);  // data in time: no time-out
  EXPECT_EQ(c, 'z');
  delete p[0];
  delete p[1];
}

}  // namespace
