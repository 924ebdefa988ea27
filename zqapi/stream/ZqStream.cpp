/*
 * Routes values whose wire form depends on the peer's version or on what the record still holds,
 * and lets a part of a record be encoded apart and put in later. For the latter, encodeApart fills
 * a plain byte body and putApart writes that body into this stream.
 */
#include "lib/stream/ZqStream.h"

#include <arpa/inet.h>

#include <cstring>

#include "lib/stream/StreamConnection.h"
#include "lib/util/Saturating.h"
#include "lib/util/SimpleVector.h"

int ZqStream::route(GenericVector& vector) { return vector.route(*this); }

int ZqStream::routeTime(int64_t& time) {
  if (remote_version_ >= WIDE_TIME_VERSION) return route(time);
  // When decoding, this first value is only a filler that route overwrites. time changes only
  // after the read succeeded.
  int narrow = clampInt(time);
  if (!route(narrow)) return 0;
  if (isDecoding()) time = narrow;
  return 1;
}

namespace {
template <class T>
int routeTrailingField(ZqStream& s, T& value) {
  if (!s.isDecoding()) return s.route(value) ? 1 : 0;
  // When decoding, 0 means that readAhead failed and the value was not touched, while -1 means
  // that the read itself failed. When encoding, 0 is a failure.
  if (!s.readAhead(s.decodeLimit())) return 0;
  return s.route(value) ? 1 : -1;
}
}  // namespace

int ZqStream::routeTrailing(int& value) { return routeTrailingField(*this, value); }
int ZqStream::routeTrailing(string& text) { return routeTrailingField(*this, text); }

int ZqStream::encodeApart(const std::function<int(ZqStream&)>& encode, RouteFlag_t flag,
                          std::vector<char>& body) const {
  auto* memory = new MemoryConnection;
  ZqStream out(memory);
  out.encode();
  // The body must come out as this stream would have encoded it, so the settings that steer
  // routing are carried over.
  out.setRouteFlag(flag);
  out.setRemoteVersion(remote_version_);
  out.listMergeMode = listMergeMode;
  out.listLocate = listLocate;
  out.listOwnership = listOwnership;
  out.mergeMode = mergeMode;
  out.locateMode = locateMode;
  body.clear();
  if (!encode(out) || !out.endofrecord(1)) return 0;
  // The memory record's fragments, their marks taken off.
  const std::vector<char>& bytes = memory->written();
  for (size_t at = 0; at + 4 <= bytes.size();) {
    uint32_t mark;
    memcpy(&mark, &bytes[at], 4);
    // The top bit of the mark flags the last fragment and the other 31 give the length: 0x8000000c
    // is a last fragment of 12 bytes.
    const size_t length = ntohl(mark) & 0x7fffffffu;
    at += 4;
    if (length > bytes.size() - at) {
      body.clear();
      return 0;
    }
    body.insert(body.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
    at += length;
  }
  return 1;
}

int ZqStream::putApart(const std::vector<char>& body) {
  if (body.empty()) return 1;
  return XDR_PUTBYTES(xdr(), const_cast<char*>(body.data()), static_cast<u_int>(body.size())) ? 1
                                                                                              : 0;
}
