#pragma once
// The routing core of every stream: an XDR handle whose direction says whether the next routes
// write (encode), read (decode) or release what an earlier decode allocated (free), with the
// primitive wire encodings and the record operations. Streams are made as NetRecordStream or
// ZqStream, which put the handle over a connection.
//
// Counts and lengths read from a peer are bounded before anything is allocated: every decode
// that allocates asks admitDecode(), which refuses what the peer cannot still send and what
// would exceed the stream's decode limit for the current record (16 MiB unless changed).
#include <arpa/inet.h>
#include <rpc/xdr.h>

#include <cstdint>
#include <cstring>

#include "lib/thread/Semaphore.h"
#include "lib/util/String.h"

// Opaque bytes (a report or a routed record kept for later decoding). Bytes that a stream
// allocates come from new[]; a free pass of NetStream::route(datum*) releases them.
struct datum {
  char* dptr;
  int dsize;
};

// 64-bit integers on the wire: the XDR hyper encoding (high word first).
bool_t zq_linux_xdr_int64_t(XDR* xdrs, int64_t* value);

// A stream is something a timer can wake (its post_ready does nothing).
class NetStream : public SynchronizationEvent {
 public:
  static constexpr uint64_t DEFAULT_DECODE_LIMIT = 16u << 20;

  NetStream(const NetStream&) = delete;
  NetStream& operator=(const NetStream&) = delete;
  ~NetStream() override = default;

  void post_ready() override {}
  // Raw transfer over the connection; a stream without one answers -1.
  virtual int get_fd() const { return -1; }
  // The transport under the stream: 0 plain, 4 SSL (no SSL transport is built yet).
  enum { PLAIN_STREAM = 0, SSL_STREAM = 4 };
  virtual int streamKind() const { return PLAIN_STREAM; }
  // Closes the secure layer before the connection ends; a plain stream has none.
  virtual void sslShutdown() {}
  virtual int read(void*, unsigned) { return -1; }
  virtual int recvfrom(void*, unsigned) { return -1; }
  virtual int write(const void*, unsigned) { return -1; }
  virtual int send(const void*, unsigned) { return -1; }
  virtual int sendto(const void*, unsigned) { return -1; }

  XDR* xdr() { return &xdr_; }
  void encode() { xdr_.x_op = XDR_ENCODE; }
  void decode() { xdr_.x_op = XDR_DECODE; }
  void setFreeMode() { xdr_.x_op = XDR_FREE; }
  xdr_op direction() const { return xdr_.x_op; }
  bool isEncoding() const { return xdr_.x_op == XDR_ENCODE; }
  bool isDecoding() const { return xdr_.x_op == XDR_DECODE; }

  // End the record being written (flushing it when asked) / move to the start of the next
  // record to read. A decoding stream skips once before its first record. Both trace under
  // D_STREAM and return the XDR result.
  bool_t endofrecord(bool_t flush);
  bool_t skiprecord();
  // How many times skiprecord has been called: the record being decoded is the one before.
  uint64_t recordsSkipped() const { return records_skipped_; }

  // Primitive encodings, 1 on success and 0 on failure. A text travels as an XDR string
  // (length, bytes, padding); a decoded text with a NUL byte inside is refused. A datum
  // travels as XDR variable-length opaque data; decoding replaces the datum's bytes.
  // A record carries hundreds of integers: one that lies whole in the XDR handle's buffer
  // (XDR_INLINE finds room, or on reading the whole word within the current fragment) is read
  // or written there, with the same bytes the handle's integer routine would give; anything
  // else goes through that routine.
  // An encode only reads the value: it may be a default shared by every thread, or a record
  // others read meanwhile under the same shared lock.
  int route(int& value) {
    uint32_t word = static_cast<uint32_t>(value);
    if (!inlineWords(&word, nullptr)) return routeInt(value);
    if (isDecoding()) value = static_cast<int>(word);
    return 1;
  }
  int route(unsigned& value) { return inlineWords(&value, nullptr) ? 1 : routeUnsigned(value); }
  int route(int64_t& value) {
    uint64_t v = static_cast<uint64_t>(value);
    if (!inlineHyper(v)) return routeInt64(value);
    if (isDecoding()) value = static_cast<int64_t>(v);
    return 1;
  }
  int route(uint64_t& value) { return inlineHyper(value) ? 1 : routeUint64(value); }
  int route(string& text);
  int route(datum* data);
  // As route(datum*), refusing in decoding a datum longer than maxBytes before anything is
  // allocated for it.
  int route(datum* data, uint32_t maxBytes);

  // 1 when a decode may allocate count items of itemBytes each, whose wire form takes at
  // least wireBytes each; the amount is charged to the current record. 0 (and a log line)
  // otherwise, before anything is allocated.
  int admitDecode(uint64_t count, uint64_t itemBytes, uint64_t wireBytes);
  uint64_t decodeLimit() const { return decode_limit_; }
  // Also resets what the current record has used.
  void setDecodeLimit(uint64_t bytes) {
    decode_limit_ = bytes;
    decode_used_ = 0;
  }
  // Charges what follows in the current record anew: a list whose items are bounded one by
  // one (jobs of a queue) is read item by item, each within the limit on its own.
  void chargeAnew() { decode_used_ = 0; }
  // Bytes the peer can still deliver, or -1 when unknown.
  virtual int64_t deliverable() const { return -1; }

  // Limit given to new streams.
  static uint64_t default_decode_limit;

 protected:
  NetStream();

  XDR xdr_;

 private:
  // One XDR word (or, with `low`, two: high first) routed in place in the handle's buffer;
  // false, with nothing done, when the handle has no room or no whole words buffered.
  bool inlineWords(uint32_t* high, uint32_t* low) {
    if (xdr_.x_ops == nullptr || (xdr_.x_op != XDR_ENCODE && xdr_.x_op != XDR_DECODE))
      return false;
    const u_int bytes = low ? 8 : 4;
    int32_t* at = XDR_INLINE(&xdr_, bytes);
    if (at == nullptr) return false;
    char* p = reinterpret_cast<char*>(at);
    if (xdr_.x_op == XDR_ENCODE) {
      storeWord(p, *high);
      if (low) storeWord(p + 4, *low);
    } else {
      *high = loadWord(p);
      if (low) *low = loadWord(p + 4);
    }
    return true;
  }
  bool inlineHyper(uint64_t& value) {
    uint32_t high = static_cast<uint32_t>(value >> 32);
    uint32_t low = static_cast<uint32_t>(value);
    if (!inlineWords(&high, &low)) return false;
    if (isDecoding()) value = (static_cast<uint64_t>(high) << 32) | low;
    return true;
  }
  // The buffer's words are big-endian and of any alignment.
  static uint32_t loadWord(const char* at) {
    uint32_t w;
    memcpy(&w, at, 4);
    return ntohl(w);
  }
  static void storeWord(char* at, uint32_t w) {
    w = htonl(w);
    memcpy(at, &w, 4);
  }
  int routeInt(int& value);
  int routeUnsigned(unsigned& value);
  int routeInt64(int64_t& value);
  int routeUint64(uint64_t& value);

  uint64_t decode_limit_;
  uint64_t decode_used_ = 0;
  uint64_t records_skipped_ = 0;
};
