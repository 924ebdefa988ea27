#pragma once
// MUNGE credentials: the proof of a sender's user and host on TCP and UDP. The sending side
// asks its munged for a credential over a payload; the receiving side has its own munged
// decode it, which proves the uid and gid of the sender and that the sender holds the same
// key, refuses a credential decoded before (replay) and one past its time to live.
//
// munged's socket: the environment variable ZORQ_MUNGE_SOCKET (not in set-id programs), else
// the configuration keyword MUNGE_SOCKET, else munged's own default.
#include <sys/types.h>

#include <cstdint>

#include "lib/util/String.h"

struct MungeCredential {
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  int64_t encode_time = 0;  // seconds since the epoch, by the encoding munged
  int ttl = 0;              // seconds
  string payload;
};

enum class MungeResult {
  Ok,
  Missing,      // no credential was sent
  Expired,      // past its time to live (by munged, or by this program's clock)
  Replayed,     // decoded before
  Invalid,      // not made with this cluster's key, or damaged
  Unauthorized,  // made for another user to decode
  Malformed,    // no credential at all, or a payload with a NUL byte
  Unreachable,  // munged could not be asked
};

// The text of a result for log lines ("expired", "replayed" ...).
const char* munge_result_text(MungeResult r);

// The socket path in use (a copy: another thread may set it meanwhile; empty: munged's
// default), and the configured one (the keyword's value; null: none).
string munge_socket_path();
void set_munge_socket_path(const char* path);

// A credential over payload into cred, good for ttl_s seconds (0: munged's default); 0, or
// -1 with why.
int munge_make_credential(const string& payload, string& cred, string& why, int ttl_s = 0);
// Decodes cred. A credential whose encode time plus time to live lies behind the library's
// clock counts as expired as well, so tests can age credentials without waiting.
MungeResult munge_check_credential(const char* cred, MungeCredential& out, string& why);
