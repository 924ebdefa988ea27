/*
 * Owns one POSIX descriptor and closes it when the object goes. The open, read and write system
 * calls are repeated when a signal interrupts them, and a read can be given a time limit. Closing
 * tells the dispatcher first and then sets fd_ to -1, after which read, write and sync fail with
 * EBADF.
 */
#include "lib/thread/FileDesc.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "lib/thread/Clock.h"
#include "zqapi/thread/ThreadInternal.h"

FileDesc::~FileDesc() { close(); }

FileDesc* FileDesc::open(const char* path, int flags, mode_t mode) {
  if (!path) {
    errno = EINVAL;
    return nullptr;
  }
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd < 0 ? nullptr : new FileDesc(fd);
}

// O_NONBLOCK keeps the open itself from waiting, for example on a FIFO that has no writer yet; it
// is cleared again unless the caller asked for it. The plain descriptor returned is the caller's
// to close.
int FileDesc::open_nowait(const char* path, int flags, mode_t mode) {
  if (!path) {
    errno = EINVAL;
    return -1;
  }
  int fd;
  do {
    fd = ::open(path, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  // Whoever keeps the descriptor reads and writes it as it would any other.
  const int fl = fcntl(fd, F_GETFL);
  if (!(flags & O_NONBLOCK) && (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0)) {
    // The close below may overwrite errno, so the cause is kept.
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

int FileDesc::pipe(FileDesc* fds[2]) {
  int p[2];
  // Nulled first, so that after a failure the caller may delete both.
  fds[0] = fds[1] = nullptr;
  if (pipe2(p, O_CLOEXEC) != 0) return -errno;
  fds[0] = new FileDesc(p[0]);
  fds[1] = new FileDesc(p[1]);
  return 0;
}

ssize_t FileDesc::read(void* buf, size_t n) {
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  // The limit covers the wait for input to begin; 0 means no limit.
  if (timeout_ms_ > 0) {
    struct pollfd p = {fd_, POLLIN, 0};
    int rc = Clock::current()->poll(&p, 1, Clock::deadline_in(timeout_ms_));
    if (rc < 0) return -1;
    if (rc == 0) {
      errno = ETIMEDOUT;
      return -1;
    }
  }
  ssize_t r;
  do {
    r = ::read(fd_, buf, n);
  } while (r < 0 && errno == EINTR);
  return r;
}

// Loops over short writes until n bytes are out. After -1, part of the data may already be
// written.
ssize_t FileDesc::write(const void* buf, size_t n) {
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  const char* p = static_cast<const char*>(buf);
  size_t done = 0;
  while (done < n) {
    ssize_t w = ::write(fd_, p + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    done += size_t(w);
  }
  return ssize_t(n);
}

int FileDesc::close() {
  if (fd_ < 0) return 0;
  dispatcher_forget_fd(fd_);  // its number may be reused at once
  // Linux releases the descriptor even when close reports EINTR: never retry.
  int rc = ::close(fd_);
  fd_ = -1;
  return rc;
}

int FileDesc::sync() {
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  return fsync(fd_);
}

void FileDesc::set_timeout(int seconds, int microseconds) {
  // Rounded up, so that 1 microsecond gives 1 ms and not 0, which would mean no limit: 2 s and
  // 1500 us make 2000 + 2499 / 1000 = 2002.
  int64_t ms = int64_t(seconds) * 1000 + (int64_t(microseconds) + 999) / 1000;
  timeout_ms_ = ms > 0 ? ms : 0;
}

int FileDesc::register_fd(void (*cb)(void*), void* data) {
  if (fd_ < 0 || !cb) return -1;
  dispatcher_register_fd(fd_, cb, data);
  return 0;
}
