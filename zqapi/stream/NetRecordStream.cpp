#include "lib/stream/NetRecordStream.h"

#include <cstring>

int NetRecordStream::timeout_interval = 300;

// recvsize_ is the record layer's own reading of the size: whole words, 4000 for 0.
NetRecordStream::NetRecordStream(StreamConnection* connection, unsigned sendsize, unsigned recvsize)
    : conn_(connection),
      recvsize_(((recvsize ? recvsize : 4000) + 3) & ~3u),
      timeout_(timeout_interval) {
  xdrrec_create(&xdr_, sendsize, recvsize, this, readit, writeit);
  if (conn_) conn_->setTimeout(timeout_);
}

NetRecordStream::~NetRecordStream() {
  if (xdr_.x_ops) xdr_destroy(&xdr_);
  delete conn_;
}

// The record layer treats -1 as the end of its input; a read of 0 bytes would make it wait
// for ever, so the end of input is reported as -1 as well.
int NetRecordStream::readit(void* handle, void* buffer, int length) {
  auto* stream = static_cast<NetRecordStream*>(handle);
  if (!stream->conn_ || length <= 0) return -1;
  int n = stream->conn_->read(buffer, static_cast<unsigned>(length));
  return n > 0 ? n : -1;
}

int NetRecordStream::writeit(void* handle, void* buffer, int length) {
  auto* stream = static_cast<NetRecordStream*>(handle);
  if (!stream->conn_ || length < 0) return -1;
  return stream->conn_->write(buffer, static_cast<unsigned>(length)) == length ? length : -1;
}

int NetRecordStream::recvfrom(void* buffer, unsigned length) {
  if (!conn_) return -1;
  peer_len_ = sizeof peer_;
  int n = conn_->recvfrom(buffer, length, reinterpret_cast<sockaddr*>(&peer_), &peer_len_);
  if (n < 0) peer_len_ = 0;
  return n;
}

int NetRecordStream::sendto(const void* buffer, unsigned length) {
  if (!conn_) return -1;
  return conn_->sendto(buffer, length, reinterpret_cast<const sockaddr*>(&peer_), peer_len_);
}

void NetRecordStream::close() {
  if (!conn_) return;
  conn_->close();
  delete conn_;
  conn_ = nullptr;
}

void NetRecordStream::setTimeout(int seconds) {
  timeout_ = seconds;
  if (conn_) conn_->setTimeout(seconds);
}

void NetRecordStream::setPeerAddress(const sockaddr* address, socklen_t length) {
  if (address == nullptr || length > sizeof peer_) {
    peer_len_ = 0;
    return;
  }
  memcpy(&peer_, address, length);
  peer_len_ = length;
}

// What the record layer may still hold buffered counts as deliverable too.
int64_t NetRecordStream::deliverable() const {
  int64_t left = conn_ ? conn_->remaining() : 0;
  return left < 0 ? -1 : left + recvsize_;
}
