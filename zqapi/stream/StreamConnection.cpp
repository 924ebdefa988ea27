/*
 * Carries a stream's bytes over a descriptor or through memory. FdConnection waits for readiness
 * before each transfer, under a time-out and a deadline, and its failures go through fail(), which
 * sets error_ and errno alike and gives -1. MemoryConnection reads from one buffer and appends
 * what is written to another, so written bytes are not read back.
 */
#include "lib/stream/StreamConnection.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "lib/stream/NetStream.h"
#include "lib/thread/Clock.h"

int StreamConnection::fail(int err) {
  error_ = err;
  errno = err;
  return -1;
}

int StreamConnection::recvfrom(void*, unsigned, sockaddr*, socklen_t*) { return fail(EOPNOTSUPP); }

int StreamConnection::sendto(const void*, unsigned, const sockaddr*, socklen_t) {
  return fail(EOPNOTSUPP);
}

FdConnection::FdConnection(int fd, bool owns) : fd_(fd), owns_(owns), socket_(false) {
  struct stat st;
  socket_ = fd >= 0 && fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

FdConnection::~FdConnection() { close(); }

// fd_ is cleared even when the descriptor is not owned, so later transfers fail with EBADF and a
// second close does nothing.
void FdConnection::close() {
  if (owns_ && fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Waits on the library's clock: the time-out from now, and the connection's deadline.
int FdConnection::waitFor(short events) {
  if (fd_ < 0) return fail(EBADF);
  Clock* clock = Clock::current();
  int64_t end = deadline_;
  // The time-out is in seconds: 30 becomes 30000 ms. It starts anew with each wait, while
  // deadline_ bounds them all together; the earlier one wins.
  if (timeout_ > 0) end = std::min(end, Clock::deadline_in(static_cast<int64_t>(timeout_) * 1000));
  pollfd p{fd_, events, 0};
  int r = clock->poll(&p, 1, end);
  if (r > 0) return 1;  // also hang-up and error: the transfer that follows reports them
  if (r == 0) return fail(ETIMEDOUT);
  return fail(errno);
}

static bool retryable(int err) { return err == EINTR || err == EAGAIN || err == EWOULDBLOCK; }

int FdConnection::read(void* buffer, unsigned length) { return readPeer(buffer, length); }

int FdConnection::readPeer(void* buffer, unsigned length) {
  // Zero means the allowance is used up, and a negative limit means there is none. With 10 left, a
  // read of 64 asks for 10; if 4 arrive, 6 remain.
  if (read_limit_ == 0 && length > 0) return fail(EMSGSIZE);
  if (read_limit_ > 0 && length > read_limit_) length = static_cast<unsigned>(read_limit_);
  for (;;) {
    if (waitFor(POLLIN) < 0) return -1;
    ssize_t n = ::read(fd_, buffer, length);
    if (n >= 0) {
      if (read_limit_ > 0) read_limit_ -= n;
      return static_cast<int>(n);
    }
    // Readiness can be gone by the time of the read, so these errors lead back to the wait.
    if (!retryable(errno)) return fail(errno);
  }
}

int FdConnection::write(const void* buffer, unsigned length) {
  const char* p = static_cast<const char*>(buffer);
  unsigned done = 0;
  // The result is the full length or -1. After -1, some of the bytes may already have gone out.
  while (done < length) {
    if (waitFor(POLLOUT) < 0) return -1;
    // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE. It exists only for
    // sockets, hence the choice by socket_.
    ssize_t n = socket_ ? ::send(fd_, p + done, length - done, MSG_NOSIGNAL)
                        : ::write(fd_, p + done, length - done);
    if (n > 0) {
      done += static_cast<unsigned>(n);
    } else if (n == 0) {
      return fail(EIO);
    } else if (!retryable(errno)) {
      return fail(errno);
    }
  }
  return static_cast<int>(length);
}

int FdConnection::recvfrom(void* buffer, unsigned length, sockaddr* from, socklen_t* fromlen) {
  for (;;) {
    if (waitFor(POLLIN) < 0) return -1;
    ssize_t n = ::recvfrom(fd_, buffer, length, 0, from, fromlen);
    if (n >= 0) return static_cast<int>(n);
    if (!retryable(errno)) return fail(errno);
  }
}

int FdConnection::sendto(const void* buffer, unsigned length, const sockaddr* to, socklen_t tolen) {
  for (;;) {
    if (waitFor(POLLOUT) < 0) return -1;
    ssize_t n = ::sendto(fd_, buffer, length, MSG_NOSIGNAL, to, tolen);
    if (n >= 0) return static_cast<int>(n);
    if (!retryable(errno)) return fail(errno);
  }
}

int64_t FdConnection::remaining() const {
  struct stat st;
  // A socket never has a size: known since the descriptor was taken, so no call per read.
  if (fd_ < 0 || socket_ || fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  off_t at = lseek(fd_, 0, SEEK_CUR);
  if (at < 0) return -1;
  // At offset 400 of a 1000-byte file this gives 600. An offset past the end gives 0, while -1
  // means that the amount is unknown.
  return st.st_size > at ? static_cast<int64_t>(st.st_size - at) : 0;
}

// in_ points into own_, so own_ has to be initialised before it.
MemoryConnection::MemoryConnection(const void* bytes, unsigned length)
    : own_(static_cast<const char*>(bytes), static_cast<const char*>(bytes) + length),
      in_(own_.data()),
      in_size_(length) {}

// Nothing is copied here: the caller's bytes must stay in place while this connection reads them.
// A null pointer or a size of zero or less reads as empty.
MemoryConnection::MemoryConnection(const datum& borrowed)
    : in_(borrowed.dptr), in_size_(borrowed.dptr && borrowed.dsize > 0 ? borrowed.dsize : 0) {}

int MemoryConnection::read(void* buffer, unsigned length) {
  size_t n = std::min<size_t>(length, in_size_ - in_pos_);
  if (n > 0) memcpy(buffer, in_ + in_pos_, n);
  in_pos_ += n;
  return static_cast<int>(n);
}

int MemoryConnection::write(const void* buffer, unsigned length) {
  const char* p = static_cast<const char*>(buffer);
  out_.insert(out_.end(), p, p + length);
  return static_cast<int>(length);
}

// The caller owns both the datum and its separately allocated bytes. With nothing written, dptr
// stays null.
datum* MemoryConnection::writtenDatum() const {
  auto* d = new datum{nullptr, static_cast<int>(out_.size())};
  if (!out_.empty()) {
    d->dptr = new char[out_.size()];
    memcpy(d->dptr, out_.data(), out_.size());
  }
  return d;
}
