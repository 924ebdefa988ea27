#pragma once
// The records that open every connection (and every datagram); how they prove the sender is
// in zqapi/identity/Proof.h.
//
// Header, sender to receiver, the first record:
//   XDR u_int  magic 0x5A515448 ("ZQTH")
//   XDR u_int  route flag word: transaction number in the low 24 bits, qualifiers above
//   XDR int    sender's protocol version (191 for this build)
//   XDR string sender's host name (at most 255 bytes)
//   XDR string destination: the receiver's host as the sender names it (at most 255 bytes;
//              empty on local sockets)
//   XDR int    destination port (0 on local sockets)
//   XDR string nonce (at most 64 bytes): on TCP the sender's challenge to the receiver, on
//              UDP the datagram's sequence number, empty on local sockets
//   XDR string identity token (at most 8192 bytes): on UDP the sender's MUNGE credential,
//              otherwise empty (on TCP the proof follows the receiver's challenge)
//
// Challenge, receiver to sender, on TCP only:
//   XDR u_int  magic 0x5A514348 ("ZQCH")
//   XDR string the receiver's challenge (at most 64 bytes)
//   XDR string the receiver's MUNGE credential, bound to the sender's challenge
//   XDR int    the receiver's protocol version (191 for this build); an older receiver's
//              challenge ends before it
// The sender encodes its transaction for the version the challenge names: what it last
// knew of the receiver may date from before an upgrade, while the receiver reads by the
// sender's header.
//
// Proof, sender to receiver, on TCP only:
//   XDR string the sender's MUNGE credential, bound to the receiver's challenge
//
// each followed by the end of its record; the transaction's own records follow the last.
#include <sys/socket.h>

#include "lib/stream/ZqStream.h"
#include "lib/trans/Identity.h"
#include "lib/util/String.h"

struct TransHeader {
  static constexpr unsigned MAGIC = 0x5A515448;
  enum { MAX_HOST = 255, MAX_NONCE = 64, MAX_TOKEN = 8192 };

  unsigned magic = MAGIC;
  RouteFlag_t route_flag = 0;
  int version = ZqStream::CURRENT_VERSION;
  string host;
  string destination;
  int port = 0;
  string nonce;
  string token;

  int number() const { return static_cast<int>(route_flag & 0xFFFFFF); }
};

struct TransChallenge {
  static constexpr unsigned MAGIC = 0x5A514348;
  string nonce;
  string token;
  // The receiver's protocol version; 0: none (sent as an older receiver's challenge, read
  // from one).
  int version = ZqStream::CURRENT_VERSION;
};

// Each writes its record and ends it (flushed); 1, or 0 with why.
int write_trans_header(ZqStream& stream, const TransHeader& header, string& why);
int write_trans_challenge(ZqStream& stream, const TransChallenge& challenge, string& why);
int write_trans_proof(ZqStream& stream, const string& token, string& why);

enum class HeaderRead { Ok, Closed, Bad };
// Reads the header record of a decoding stream that has read nothing yet and leaves the
// stream at the start of the next record. Closed: the peer ended the connection before
// sending a byte.
HeaderRead read_trans_header(ZqStream& stream, TransHeader& header, string& why);
// Read the receiver's challenge / the sender's proof, each leaving the stream at the start
// of the next record; 1, or 0 with why.
int read_trans_challenge(ZqStream& stream, TransChallenge& challenge, string& why);
int read_trans_proof(ZqStream& stream, string& token, string& why);
