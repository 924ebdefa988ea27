#include "zqapi/trans/TransHeader.h"

#include <cerrno>

#include "lib/stream/StreamConnection.h"

namespace {

// Room for the header's own texts and nothing more: a peer cannot make the header allocate.
constexpr uint64_t HEADER_DECODE_LIMIT =
    2 * TransHeader::MAX_HOST + TransHeader::MAX_NONCE + TransHeader::MAX_TOKEN + 64;

int route_bounded(ZqStream& s, string& text, int max) {
  if (!s.route(text)) return 0;
  return s.isDecoding() && text.length() > max ? 0 : 1;
}

// Restores the stream's decode limit when a read ends.
struct DecodeLimit {
  ZqStream& s;
  uint64_t before;
  explicit DecodeLimit(ZqStream& stream) : s(stream), before(stream.decodeLimit()) {
    s.setDecodeLimit(HEADER_DECODE_LIMIT);
  }
  ~DecodeLimit() { s.setDecodeLimit(before); }
};

const char* read_failure(ZqStream& s, const char* what) {
  StreamConnection* c = s.connection();
  if (c && c->error() == ETIMEDOUT) return "no answer in time";
  return what;
}

}  // namespace

int write_trans_header(ZqStream& stream, const TransHeader& h, string& why) {
  stream.encode();
  unsigned magic = h.magic;
  unsigned word = h.route_flag;
  int version = h.version, port = h.port;
  string host = h.host, destination = h.destination, nonce = h.nonce, token = h.token;
  int ok = stream.route(magic) && stream.route(word) && stream.route(version) &&
           stream.route(host) && stream.route(destination) && stream.route(port) &&
           stream.route(nonce) && stream.route(token) && stream.endofrecord(1);
  if (!ok) why = "cannot write the transaction header";
  return ok ? 1 : 0;
}

int write_trans_challenge(ZqStream& stream, const TransChallenge& c, string& why) {
  stream.encode();
  unsigned magic = TransChallenge::MAGIC;
  string nonce = c.nonce, token = c.token;
  int version = c.version;
  int ok = stream.route(magic) && stream.route(nonce) && stream.route(token) &&
           (version <= 0 || stream.route(version)) && stream.endofrecord(1);
  if (!ok) why = "cannot write the challenge";
  return ok ? 1 : 0;
}

int write_trans_proof(ZqStream& stream, const string& token, string& why) {
  stream.encode();
  string t = token;
  int ok = stream.route(t) && stream.endofrecord(1);
  if (!ok) why = "cannot write the proof";
  return ok ? 1 : 0;
}

HeaderRead read_trans_header(ZqStream& stream, TransHeader& h, string& why) {
  DecodeLimit limit(stream);
  stream.decode();
  unsigned magic = 0;
  int ok = stream.skiprecord() && stream.route(magic);
  if (!ok) {
    StreamConnection* c = stream.connection();
    if (c && c->error() == 0) return HeaderRead::Closed;
    why = c && c->error() == ETIMEDOUT ? "no transaction header in time"
                                        : "cannot read the transaction header";
    return HeaderRead::Bad;
  }
  if (magic != TransHeader::MAGIC) {
    why = "not a transaction header";
    return HeaderRead::Bad;
  }
  unsigned word = 0;
  ok = stream.route(word) && stream.route(h.version) &&
       route_bounded(stream, h.host, TransHeader::MAX_HOST) &&
       route_bounded(stream, h.destination, TransHeader::MAX_HOST) && stream.route(h.port) &&
       route_bounded(stream, h.nonce, TransHeader::MAX_NONCE) &&
       route_bounded(stream, h.token, TransHeader::MAX_TOKEN);
  // The transaction's records start after the header record.
  if (ok) ok = stream.skiprecord();
  if (!ok) {
    why = read_failure(stream, "damaged transaction header");
    return HeaderRead::Bad;
  }
  h.magic = magic;
  h.route_flag = word;
  return HeaderRead::Ok;
}

int read_trans_challenge(ZqStream& stream, TransChallenge& c, string& why) {
  DecodeLimit limit(stream);
  stream.decode();
  unsigned magic = 0;
  int ok = stream.route(magic) && magic == TransChallenge::MAGIC &&
           route_bounded(stream, c.nonce, TransHeader::MAX_NONCE) &&
           route_bounded(stream, c.token, TransHeader::MAX_TOKEN);
  if (ok) {
    const int version = stream.routeTrailing(c.version);
    if (version == 0) ok = 0;
    if (version < 0 || c.version <= 0) c.version = 0;
  }
  if (ok) ok = stream.skiprecord();
  if (!ok) why = read_failure(stream, "no challenge from the receiver");
  return ok;
}

int read_trans_proof(ZqStream& stream, string& token, string& why) {
  DecodeLimit limit(stream);
  stream.decode();
  int ok = route_bounded(stream, token, TransHeader::MAX_TOKEN) && stream.skiprecord();
  if (!ok) why = read_failure(stream, "no proof from the sender");
  return ok;
}
