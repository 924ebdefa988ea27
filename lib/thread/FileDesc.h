#pragma once
// An owned file descriptor. Descriptors made here are close-on-exec; children started by
// Process get only the ones handed to them. read() and write() retry after EINTR; write()
// writes everything or fails.
#include <sys/types.h>

#include <cstdint>

class FileDesc {
 public:
  explicit FileDesc(int fd) : fd_(fd) {}
  virtual ~FileDesc();
  FileDesc(const FileDesc&) = delete;
  FileDesc& operator=(const FileDesc&) = delete;

  // open(2) with O_CLOEXEC added (pass O_NOFOLLOW, O_EXCL ... as needed); mode applies when
  // creating. Null with errno on failure.
  static FileDesc* open(const char* path, int flags, mode_t mode = 0);
  // open(2) of a file that someone else names (a job's standard file, a user's log): opening a
  // FIFO without a peer or a device that waits for a carrier never blocks (O_NONBLOCK for the
  // open, cleared again afterwards), and a terminal never becomes the controlling one. A
  // FIFO opened for writing that has no reader fails with ENXIO. The raw descriptor
  // (close-on-exec), or -1 with errno. Async-signal-safe: usable in a forked child.
  static int open_nowait(const char* path, int flags, mode_t mode = 0);
  // fds[0] the read end, fds[1] the write end; 0, or -errno with both null.
  static int pipe(FileDesc* fds[2]);

  // Bytes read, 0 at end of file, -1 with errno; with a time-out set, -1 with ETIMEDOUT when
  // nothing arrived in time.
  virtual ssize_t read(void* buf, size_t n);
  // n, or -1 with errno.
  virtual ssize_t write(const void* buf, size_t n);
  virtual int close();
  int sync();
  int fd() const { return fd_; }
  // Reads wait at most this long on the library's clock; 0 and 0: no limit.
  void set_timeout(int seconds, int microseconds);
  // Calls cb(data) once from SingleThread::dispatcher when the descriptor becomes readable;
  // register again for the next time. 0, or -1 for a closed descriptor.
  int register_fd(void (*cb)(void*), void* data);

 private:
  int fd_;
  int64_t timeout_ms_ = 0;
};
