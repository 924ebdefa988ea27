/*
 * Encodes and decodes basic values, texts and datums over an XDR handle, with the same route calls
 * serving both directions according to x_op. Decoded lengths come from the peer, so they pass
 * through admitDecode before memory is allocated for them. It weighs them against what can still
 * arrive and against a byte budget that skiprecord renews for each record. The route calls return
 * 1 for success and 0 for failure.
 */
#include "lib/stream/NetStream.h"

#include <climits>
#include <cstring>
#include <memory>

#include "zqapi/log/Debug.h"

uint64_t NetStream::default_decode_limit = NetStream::DEFAULT_DECODE_LIMIT;

bool_t zq_linux_xdr_int64_t(XDR* xdrs, int64_t* value) { return xdr_int64_t(xdrs, value); }

// The limit is copied here, so changing default_decode_limit affects only streams created
// afterwards.
NetStream::NetStream() : decode_limit_(default_decode_limit) {
  memset(&xdr_, 0, sizeof xdr_);
  xdr_.x_op = XDR_ENCODE;
}

bool_t NetStream::endofrecord(bool_t flush) {
  bool_t rc = xdrrec_endofrecord(&xdr_, flush);
  dprintfx(D_STREAM, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", get_fd());
  return rc;
}

bool_t NetStream::skiprecord() {
  dprintfx(D_STREAM, "%s, fd = %d.\n", "bool_t NetStream::skiprecord()", get_fd());
  // Must be called before each record is decoded: it starts a fresh budget and advances the record
  // number, even if the skip itself then fails.
  decode_used_ = 0;
  ++records_skipped_;
  return xdrrec_skiprecord(&xdr_);
}

int NetStream::routeInt(int& value) { return xdr_int(&xdr_, &value) ? 1 : 0; }

int NetStream::routeUnsigned(unsigned& value) { return xdr_u_int(&xdr_, &value) ? 1 : 0; }

int NetStream::routeInt64(int64_t& value) { return zq_linux_xdr_int64_t(&xdr_, &value) ? 1 : 0; }

// Travels as the signed value with the same 64 bits, so the largest uint64_t goes out as -1 and
// comes back unchanged. When encoding, the caller's value is not written to.
int NetStream::routeUint64(uint64_t& value) {
  int64_t v = static_cast<int64_t>(value);
  if (!zq_linux_xdr_int64_t(&xdr_, &v)) return 0;
  if (isDecoding()) value = static_cast<uint64_t>(v);
  return 1;
}

// Admits count items that take itemBytes each in memory and at least wireBytes each on the wire,
// and charges them to the record's budget. With a limit of 1000 and 400 used, six items of 100
// bytes pass and seven do not. With 40 bytes deliverable and 8 per item on the wire, at most five
// pass. A zero size switches off its test.
int NetStream::admitDecode(uint64_t count, uint64_t itemBytes, uint64_t wireBytes) {
  const int64_t left = deliverable();
  const uint64_t budget = decode_used_ < decode_limit_ ? decode_limit_ - decode_used_ : 0;
  // Dividing the bound avoids multiplying an unchecked count, which could overflow. The product
  // added to decode_used_ below is then known to fit the budget.
  const bool tooLong =
      left >= 0 && wireBytes > 0 && count > static_cast<uint64_t>(left) / wireBytes;
  const bool tooBig = itemBytes > 0 && count > budget / itemBytes;
  if (tooLong || tooBig) {
    dprintfx(D_ALWAYS,
             "%s: Refused to decode %llu items of %llu bytes on fd %d: %s (limit %llu bytes, "
             "%llu left in this record).\n",
             dprintf_command(), static_cast<unsigned long long>(count),
             static_cast<unsigned long long>(itemBytes), get_fd(),
             tooLong ? "more than the peer can still send" : "above the decode limit",
             static_cast<unsigned long long>(decode_limit_),
             static_cast<unsigned long long>(budget));
    return 0;
  }
  decode_used_ += count * itemBytes;
  return 1;
}

// Checks a decoded length before anything is allocated for it.
static int admitLength(NetStream& stream, u_int length) {
  // Stopping below INT_MAX leaves room for the extra byte in the text buffer and lets a datum's
  // length fit its int dsize.
  if (length > static_cast<u_int>(INT_MAX - 1)) {
    dprintfx(D_ALWAYS, "%s: Refused a length of %u bytes on fd %d.\n", dprintf_command(), length,
             stream.get_fd());
    return 0;
  }
  return stream.admitDecode(length, 1, 1);
}

// Reads a length word and checks it.
static int decodeLength(NetStream& stream, u_int& length) {
  return xdr_u_int(stream.xdr(), &length) && admitLength(stream, length);
}

int NetStream::route(string& text) {
  switch (xdr_.x_op) {
    case XDR_ENCODE: {
      // The length ends at the first NUL. xdr_opaque pads to a multiple of four, so a text of 5
      // bytes takes 4 + 5 + 3 = 12 on the wire.
      u_int length = static_cast<u_int>(strlen(text.data()));
      if (!xdr_u_int(&xdr_, &length)) return 0;
      return xdr_opaque(&xdr_, const_cast<char*>(text.data()), length) ? 1 : 0;
    }
    case XDR_DECODE: {
      u_int length;
      if (!decodeLength(*this, length)) return 0;
      std::unique_ptr<char[]> bytes(new char[length + 1]);
      if (!xdr_opaque(&xdr_, bytes.get(), length)) return 0;
      // Encoding measures with strlen, so a text with a NUL inside would be cut short when sent
      // on.
      if (memchr(bytes.get(), '\0', length) != nullptr) {
        dprintfx(D_ALWAYS, "%s: Refused a text with a NUL byte inside on fd %d.\n",
                 dprintf_command(), get_fd());
        return 0;
      }
      // A record decoded again in place keeps a text that did not change: a step's id is read
      // without the step's lock (its key, the lock traces), and a rewrite with the same bytes
      // would still free the buffer under those readers.
      if (static_cast<u_int>(text.length()) != length || memcmp(text.data(), bytes.get(), length) != 0)
        text = string(bytes.get(), length);
      return 1;
    }
    case XDR_FREE:
      return 1;
  }
  return 0;
}

// Sets no cap of its own; the checks in admitLength still apply.
int NetStream::route(datum* data) { return route(data, UINT32_MAX); }

// When decoding or freeing, dptr must be null or come from new[], because it is released with
// delete[]. An empty datum decodes to a null dptr and a dsize of 0.
int NetStream::route(datum* data, uint32_t maxBytes) {
  if (data == nullptr) return 0;
  switch (xdr_.x_op) {
    case XDR_ENCODE: {
      if (data->dsize < 0 || (data->dsize > 0 && data->dptr == nullptr)) return 0;
      u_int length = static_cast<u_int>(data->dsize);
      if (!xdr_u_int(&xdr_, &length)) return 0;
      return xdr_opaque(&xdr_, data->dptr, length) ? 1 : 0;
    }
    case XDR_DECODE: {
      u_int length;
      if (!xdr_u_int(&xdr_, &length)) return 0;
      // Tested before admitLength, so a datum over the caller's cap is not charged to the record's
      // budget.
      if (length > maxBytes) {
        dprintfx(D_ALWAYS, "%s: Refused a datum of %u bytes on fd %d (at most %u here).\n",
                 dprintf_command(), length, get_fd(), maxBytes);
        return 0;
      }
      if (!admitLength(*this, length)) return 0;
      std::unique_ptr<char[]> bytes(length > 0 ? new char[length] : nullptr);
      if (!xdr_opaque(&xdr_, bytes.get(), length)) return 0;
      // The old buffer goes only after the new bytes have been read in full, so a failed decode
      // leaves the datum as it was.
      delete[] data->dptr;
      data->dptr = bytes.release();
      data->dsize = static_cast<int>(length);
      return 1;
    }
    case XDR_FREE:
      delete[] data->dptr;
      // Clearing the pointer makes a second free of the same datum harmless.
      data->dptr = nullptr;
      data->dsize = 0;
      return 1;
  }
  return 0;
}
