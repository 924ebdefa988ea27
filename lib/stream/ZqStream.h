#pragma once
// The record stream that transactions and records route themselves on: a NetRecordStream with
// the routing state that records consult (the route flag word, the peer's protocol version,
// and the settings of the list codecs).
#include <cstdint>
#include <functional>
#include <vector>

#include "lib/stream/NetRecordStream.h"

class GenericVector;

// Low 24 bits: the transaction number; above them two 4-bit routing qualifiers that records
// read to choose their fields (0x27000000 the history file, 0x32000000 start orders, ...).
typedef unsigned int RouteFlag_t;

class ZqStream : public NetRecordStream {
 public:
  // A peer counts as speaking this build's protocol until told otherwise.
  static constexpr int CURRENT_VERSION = 191;
  // From this version on a peer sends and reads the dispatch times of its orders (109, the
  // start order of a scale-across message) in 64 bits.
  static constexpr int WIDE_TIME_VERSION = 191;

  explicit ZqStream(StreamConnection* connection, unsigned sendsize = BUFFER_SIZE,
                    unsigned recvsize = BUFFER_SIZE)
      : NetRecordStream(connection, sendsize, recvsize) {}

  RouteFlag_t routeFlag() const { return route_flag_; }
  void setRouteFlag(RouteFlag_t flag) { route_flag_ = flag; }
  int transactionNumber() const { return static_cast<int>(route_flag_ & 0xFFFFFF); }

  int remoteVersion() const { return remote_version_; }
  void setRemoteVersion(int version) { remote_version_ = version; }

  using NetStream::route;
  // Count, increment and elements of a growable array.
  int route(GenericVector& vector);
  // A time in the peer's width: 64 bits from WIDE_TIME_VERSION on; an older peer's 32 bits,
  // a later time sent as the latest they hold, never wrapped.
  int routeTime(int64_t& time);

  // Decodes a field that an older peer's form of the record leaves out at its end: 1 read,
  // -1 the record ended before it (the older form), 0 the peer failed. The rest of the record
  // is taken in first (within the decode limit), so that a read that fails there can only
  // have met the record's end.
  int routeTrailing(int& value);
  int routeTrailing(string& text);

  // Settings of the list codecs. Lists of records: the merge mode sent or received, and the
  // locate and ownership flags to send (0 or 1 as given, 2: each list sends its own).
  int listMergeMode = 0;
  int listLocate = 2;
  int listOwnership = 2;
  // The same two for attributed lists.
  int mergeMode = 0;
  int locateMode = 2;

  // What encode puts on a stream routed as this one (its version and list settings, and
  // flag as the route flag), encoded into memory: body gets the record's bytes without
  // their marks. 0 when encode fails. Lets a caller encode under a lock and send after it.
  int encodeApart(const std::function<int(ZqStream&)>& encode, RouteFlag_t flag,
                  std::vector<char>& body) const;
  int encodeApart(const std::function<int(ZqStream&)>& encode, std::vector<char>& body) const {
    return encodeApart(encode, route_flag_, body);
  }
  // Continues the record being sent with bytes made by encodeApart.
  int putApart(const std::vector<char>& body);

 private:
  RouteFlag_t route_flag_ = 0;
  int remote_version_ = CURRENT_VERSION;
};

// How one element of a routed container travels: by its own route(ZqStream&) when its class
// has one, else by the stream's route for its type. Specialise for other wire forms.
// wireBytes is the least an element takes on the wire, which bounds decoded counts.
template <class T>
struct StreamElement {
  static constexpr uint64_t wireBytes = 4;
  static int route(ZqStream& stream, T& value) {
    if constexpr (requires { value.route(stream); })
      return value.route(stream);
    else
      return stream.route(value);
  }
};
