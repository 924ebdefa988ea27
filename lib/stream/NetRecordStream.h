#pragma once
// A NetStream over Sun XDR record marking (each fragment behind a 4-byte header whose top bit
// marks the record's last fragment) on one connection, which the stream owns.
#include <sys/socket.h>

#include "lib/stream/NetStream.h"
#include "lib/stream/StreamConnection.h"

class NetRecordStream : public NetStream {
 public:
  enum { BUFFER_SIZE = 4096 };
  // Seconds a read or write waits for the peer in new streams.
  static int timeout_interval;

  // Takes ownership of the connection (null makes a stream without one).
  explicit NetRecordStream(StreamConnection* connection, unsigned sendsize = BUFFER_SIZE,
                           unsigned recvsize = BUFFER_SIZE);
  ~NetRecordStream() override;

  int get_fd() const override { return conn_ ? conn_->get_fd() : -1; }
  int read(void* buffer, unsigned length) override {
    return conn_ ? conn_->read(buffer, length) : -1;
  }
  // Stores the sender's address for a later sendto.
  int recvfrom(void* buffer, unsigned length) override;
  int write(const void* buffer, unsigned length) override {
    return conn_ ? conn_->write(buffer, length) : -1;
  }
  int send(const void* buffer, unsigned length) override {
    return conn_ ? conn_->send(buffer, length) : -1;
  }
  int sendto(const void* buffer, unsigned length) override;

  StreamConnection* connection() const { return conn_; }
  // Closes and frees the connection; the stream then answers -1 and every route fails.
  void close();

  void setTimeout(int seconds);
  int timeout() const { return timeout_; }

  void setPeerAddress(const sockaddr* address, socklen_t length);
  const sockaddr* peerAddress() const { return reinterpret_cast<const sockaddr*>(&peer_); }
  socklen_t peerAddressLength() const { return peer_len_; }

  int64_t deliverable() const override;

 private:
  static int readit(void* handle, void* buffer, int length);
  static int writeit(void* handle, void* buffer, int length);

  StreamConnection* conn_;
  unsigned recvsize_;
  int timeout_;
  sockaddr_storage peer_{};
  socklen_t peer_len_ = 0;
};
