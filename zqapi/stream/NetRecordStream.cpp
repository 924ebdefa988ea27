/*
 * Connects the XDR record layer to a connection that the stream owns. The record layer pulls input
 * through readit and pushes output through writeit. Alongside, scanMarks follows the record marks
 * in the incoming bytes and counts complete records, which lets readAhead fetch the rest of the
 * current record before it is decoded. Bytes fetched early wait in ahead_ and are handed out
 * before the connection is read again.
 */
#include "lib/stream/NetRecordStream.h"

#include <algorithm>
#include <cstring>

int NetRecordStream::timeout_interval = 300;

// recvsize_ is the record layer's own reading of the size: whole words, 4000 for 0.
NetRecordStream::NetRecordStream(StreamConnection* connection, unsigned sendsize, unsigned recvsize)
    : conn_(connection),
      recvsize_(((recvsize ? recvsize : 4000) + 3) & ~3u),
      timeout_(timeout_interval) {
  // The record layer hands this back as the handle of readit and writeit, so the stream must stay
  // at its address while xdr_ is in use.
  xdrrec_create(&xdr_, sendsize, recvsize, this, readit, writeit);
  if (conn_) conn_->setTimeout(timeout_);
}

NetRecordStream::~NetRecordStream() {
  // The base constructor zeroes xdr_, so a null x_ops means that there is nothing to destroy.
  if (xdr_.x_ops) xdr_destroy(&xdr_);
  delete conn_;
}

// The record layer treats -1 as the end of its input; a read of 0 bytes would make it wait
// for ever, so the end of input is reported as -1 as well.
int NetRecordStream::readit(void* handle, void* buffer, int length) {
  auto* stream = static_cast<NetRecordStream*>(handle);
  if (length <= 0) return -1;
  std::vector<char>& ahead = stream->ahead_;
  // These bytes went through scanMarks when readAhead took them; scanning them again would count
  // their records twice. Fewer bytes than asked for may be returned.
  if (stream->ahead_at_ < ahead.size()) {
    const size_t n = std::min(static_cast<size_t>(length), ahead.size() - stream->ahead_at_);
    memcpy(buffer, ahead.data() + stream->ahead_at_, n);
    stream->ahead_at_ += n;
    if (stream->ahead_at_ == ahead.size()) {
      ahead.clear();
      stream->ahead_at_ = 0;
    }
    return static_cast<int>(n);
  }
  if (!stream->conn_) return -1;
  int n = stream->conn_->read(buffer, static_cast<unsigned>(length));
  if (n <= 0) return -1;
  stream->scanMarks(static_cast<const char*>(buffer), static_cast<size_t>(n));
  return n;
}

// A mark is four bytes, high byte first: the top bit flags a record's last fragment, the other 31
// give its length. After 80 00 00 05 five data bytes follow, and then records_received_ goes up by
// one. The state lives in members because a read may end inside a mark or a fragment.
void NetRecordStream::scanMarks(const char* bytes, size_t length) {
  while (length > 0) {
    if (mark_bytes_ < 4) {
      mark_ = (mark_ << 8) | static_cast<unsigned char>(*bytes++);
      --length;
      if (++mark_bytes_ < 4) continue;
      fragment_left_ = mark_ & 0x7fffffffu;
    } else {
      const size_t n = std::min<size_t>(length, fragment_left_);
      fragment_left_ -= static_cast<uint32_t>(n);
      bytes += n;
      length -= n;
    }
    // Reached straight after a mark as well, so an empty fragment is finished at once.
    if (fragment_left_ == 0) {
      if (mark_ & 0x80000000u) ++records_received_;
      mark_bytes_ = 0;
      mark_ = 0;
    }
  }
}

// Returns 1 when the record being decoded has arrived whole, 0 when the connection ends, fails or
// limit bytes were taken first. While decoding record 3 with 2 received, it reads until the third
// one's last fragment is complete. Bytes taken stay in ahead_ even on 0, including any that belong
// to the next record.
int NetRecordStream::readAhead(uint64_t limit) {
  // Nothing is being decoded before the first skip.
  const uint64_t decoding = recordsSkipped();
  if (decoding == 0 || !isDecoding()) return 1;
  char chunk[BUFFER_SIZE];
  uint64_t taken = 0;
  while (records_received_ < decoding) {
    if (!conn_ || taken >= limit) return 0;
    const unsigned want =
        static_cast<unsigned>(std::min<uint64_t>(sizeof chunk, limit - taken));
    const int n = conn_->read(chunk, want);
    if (n <= 0) return 0;
    scanMarks(chunk, static_cast<size_t>(n));
    ahead_.insert(ahead_.end(), chunk, chunk + n);
    taken += static_cast<uint64_t>(n);
  }
  return 1;
}

int NetRecordStream::writeit(void* handle, void* buffer, int length) {
  auto* stream = static_cast<NetRecordStream*>(handle);
  if (!stream->conn_ || length < 0) return -1;
  // A short write counts as failure, because the record layer does not resend the remainder.
  return stream->conn_->write(buffer, static_cast<unsigned>(length)) == length ? length : -1;
}

int NetRecordStream::recvfrom(void* buffer, unsigned length) {
  if (!conn_) return -1;
  peer_len_ = sizeof peer_;
  // The sender's address is kept in peer_, so a following sendto answers it.
  int n = conn_->recvfrom(buffer, length, reinterpret_cast<sockaddr*>(&peer_), &peer_len_);
  if (n < 0) peer_len_ = 0;
  return n;
}

int NetRecordStream::sendto(const void* buffer, unsigned length) {
  if (!conn_) return -1;
  return conn_->sendto(buffer, length, reinterpret_cast<const sockaddr*>(&peer_), peer_len_);
}

// Later reads from the connection and writes fail with -1, but bytes already in ahead_ can still
// be decoded.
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
  // An address that does not fit is dropped whole, not cut short.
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
  return left < 0 ? -1 : left + recvsize_ + static_cast<int64_t>(ahead_.size() - ahead_at_);
}
