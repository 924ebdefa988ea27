#pragma once
// The byte carrier under a record stream. A stream owns exactly one connection; sockets and
// listeners add their own kinds beside the two here (a descriptor and a memory buffer).
//
// Results follow the system calls: a byte count, 0 at end of input, -1 on failure with the
// reason kept in error() (ETIMEDOUT when the peer stayed silent for the time-out).
#include <sys/socket.h>

#include <cstdint>
#include <vector>

struct datum;

class StreamConnection {
 public:
  virtual ~StreamConnection() = default;

  virtual int get_fd() const { return -1; }
  // Up to length bytes; 0 at end of input.
  virtual int read(void* buffer, unsigned length) = 0;
  // All length bytes or -1.
  virtual int write(const void* buffer, unsigned length) = 0;
  virtual int send(const void* buffer, unsigned length) { return write(buffer, length); }
  virtual int recvfrom(void* buffer, unsigned length, sockaddr* from, socklen_t* fromlen);
  virtual int sendto(const void* buffer, unsigned length, const sockaddr* to, socklen_t tolen);
  virtual void close() {}

  // Seconds a read or write may wait for the peer; 0 or less waits without limit.
  virtual void setTimeout(int seconds) { timeout_ = seconds; }
  int timeout() const { return timeout_; }
  // A deadline on the library's monotonic clock that no wait passes, however the peer
  // trickles its bytes (Clock::FOREVER: none); a wait that reaches it fails with ETIMEDOUT.
  void setDeadline(int64_t deadline_ms) { deadline_ = deadline_ms; }
  int64_t deadline() const { return deadline_; }
  // Bytes that reads may still take from the peer (-1: no limit); past them a read fails
  // with EMSGSIZE.
  void setReadLimit(int64_t bytes) { read_limit_ = bytes; }
  int64_t readLimit() const { return read_limit_; }

  // Bytes that can still be read, or -1 when the connection cannot tell (a socket, a pipe).
  virtual int64_t remaining() const { return -1; }

  int error() const { return error_; }

 protected:
  int fail(int err);  // stores err and answers -1

  int timeout_ = 0;
  int error_ = 0;
  int64_t deadline_ = INT64_MAX;
  int64_t read_limit_ = -1;
};

// A pipe, a file or an already connected socket. Reads and writes resume after signals; each
// wait for the peer is bounded by the time-out so that a silent peer never holds a thread.
class FdConnection : public StreamConnection {
 public:
  // With owns set the descriptor is closed with the connection.
  FdConnection(int fd, bool owns);
  ~FdConnection() override;

  int get_fd() const override { return fd_; }
  int read(void* buffer, unsigned length) override;
  int write(const void* buffer, unsigned length) override;
  int recvfrom(void* buffer, unsigned length, sockaddr* from, socklen_t* fromlen) override;
  int sendto(const void* buffer, unsigned length, const sockaddr* to, socklen_t tolen) override;
  void close() override;
  // Known for a regular file: its size less the position.
  int64_t remaining() const override;

 private:
  // 1 when the descriptor is ready for events, -1 (error() set) on time-out or failure.
  int waitFor(short events);

 protected:
  // The read itself, under the time-out, deadline and read limit.
  int readPeer(void* buffer, unsigned length);

 private:

  int fd_;
  bool owns_;
  bool socket_;  // sockets are written with send(MSG_NOSIGNAL): a vanished peer is an error
};

// A memory buffer: either bytes to read (copied, or borrowed from a datum that outlives the
// connection) or a growing buffer that collects what is written.
class MemoryConnection : public StreamConnection {
 public:
  MemoryConnection() = default;
  MemoryConnection(const void* bytes, unsigned length);
  // Borrows the datum's bytes; the datum must outlive the connection.
  explicit MemoryConnection(const datum& borrowed);

  int read(void* buffer, unsigned length) override;
  int write(const void* buffer, unsigned length) override;
  int64_t remaining() const override { return static_cast<int64_t>(in_size_ - in_pos_); }

  // What has been written so far.
  const std::vector<char>& written() const { return out_; }
  // A new datum holding a copy of what has been written (bytes from new[]; the free pass of
  // NetStream::route(datum*) releases them).
  datum* writtenDatum() const;

 private:
  std::vector<char> own_;
  const char* in_ = nullptr;
  size_t in_size_ = 0;
  size_t in_pos_ = 0;
  std::vector<char> out_;
};
