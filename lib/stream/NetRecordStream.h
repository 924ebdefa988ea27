#pragma once
// A NetStream over Sun XDR record marking (each fragment behind a 4-byte header whose top bit
// marks the record's last fragment) on one connection, which the stream owns.
#include <sys/socket.h>

#include <cstdint>
#include <vector>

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

  // Takes the rest of the record being decoded from the peer into memory, at most limit
  // bytes more, so that what follows decodes without waiting on the peer (under a lock, for
  // instance). 1 when the record is all here; 0 when the peer failed or the record is longer.
  int readAhead(uint64_t limit);

 private:
  static int readit(void* handle, void* buffer, int length);
  // Follows the record marks of bytes as they come from the peer.
  void scanMarks(const char* bytes, size_t length);
  static int writeit(void* handle, void* buffer, int length);

  StreamConnection* conn_;
  unsigned recvsize_;
  int timeout_;
  sockaddr_storage peer_{};
  socklen_t peer_len_ = 0;

  // Bytes read ahead from the peer that the record layer has not taken yet.
  std::vector<char> ahead_;
  size_t ahead_at_ = 0;
  // Where the peer's bytes stand in their record marking.
  unsigned mark_bytes_ = 0;  // of the next fragment header, 4 once it is whole
  uint32_t mark_ = 0;
  uint32_t fragment_left_ = 0;
  uint64_t records_received_ = 0;  // records whose last byte has come from the peer
};
