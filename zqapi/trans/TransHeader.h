#pragma once
// The transaction header: the first record of every connection (and of every datagram).
//
//   XDR u_int  magic 0x5A515448 ("ZQTH")
//   XDR u_int  route flag word: transaction number in the low 24 bits, qualifiers above
//   XDR int    sender's protocol version (191 for this build)
//   XDR string sender's host name (at most 255 bytes)
//   XDR string identity token (at most 8192 bytes): a MUNGE credential on TCP and UDP, empty
//              on local sockets, where the kernel names the sender
//
// then the end of the record; the transaction's own records follow. The credential's
// payload is "zorq-transaction <version> <host>": the receiver takes version and host from
// the credential, refuses a header whose plain fields say otherwise, and refuses a host that
// is not a registered machine or that the connection's address does not belong to.
#include <sys/socket.h>

#include "lib/stream/ZqStream.h"
#include "lib/trans/Identity.h"
#include "lib/util/String.h"

class Machine;
struct PeerCredentials;

struct TransHeader {
  static constexpr unsigned MAGIC = 0x5A515448;
  enum { MAX_HOST = 255, MAX_TOKEN = 8192 };

  unsigned magic = MAGIC;
  RouteFlag_t route_flag = 0;
  int version = ZqStream::CURRENT_VERSION;
  string host;
  string token;
};

// The credential payload for a version and host.
string trans_credential_payload(int version, const char* host);

// Writes the header record (with a fresh credential when with_credential is set) and ends
// it; 1, or 0 with why.
int write_trans_header(ZqStream& stream, RouteFlag_t flag, int with_credential, string& why);

enum class HeaderRead { Ok, Closed, Bad };
// Reads the header record of a decoding stream that has read nothing yet. Closed: the peer
// ended the connection before sending a byte.
HeaderRead read_trans_header(ZqStream& stream, TransHeader& header, string& why);

// Proves who sent header: on a local socket (local set) the kernel's credentials and the
// local machine; otherwise the credential, checked as above against the sender's address.
// Fills id and answers 1, or answers 0 with why.
int prove_sender(const TransHeader& header, const sockaddr* peer, socklen_t peer_len,
                 const PeerCredentials* local, Machine* local_machine, ProvenIdentity& id,
                 string& why);

// The user name of uid ("uid N" form when the password file has none).
string user_name_of(uid_t uid);
