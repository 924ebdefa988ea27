/*
 * Makes and checks MUNGE credentials through libmunge, with a fresh context for each call. Both
 * directions get that context from make_context, which applies the socket path chosen by
 * munge_socket_path. Checking turns the library's error codes into a MungeResult and adds tests of
 * its own for length, NUL bytes and age. The one piece of shared state is the configured path,
 * guarded by g_path_m.
 */
#include "zqapi/net/Munge.h"

#include <munge.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "lib/thread/Clock.h"

namespace {

std::mutex g_path_m;
string g_configured;

// Credentials larger than this are no credentials of ours (ours are a few hundred bytes).
constexpr size_t MAX_CREDENTIAL = 8192;

// The caller owns the context and must destroy it; null means failure, with the reason in why. An
// empty path leaves the library's default socket in use.
munge_ctx_t make_context(string& why) {
  munge_ctx_t ctx = munge_ctx_create();
  if (ctx == nullptr) {
    why = "cannot create a MUNGE context";
    return nullptr;
  }
  string path = munge_socket_path();
  if (path.length() > 0 && munge_ctx_set(ctx, MUNGE_OPT_SOCKET, path.data()) != EMUNGE_SUCCESS) {
    why = string("cannot use MUNGE socket ") + path;
    munge_ctx_destroy(ctx);
    return nullptr;
  }
  return ctx;
}

}  // namespace

const char* munge_result_text(MungeResult r) {
  switch (r) {
    case MungeResult::Ok:
      return "valid";
    case MungeResult::Missing:
      return "missing";
    case MungeResult::Expired:
      return "expired";
    case MungeResult::Replayed:
      return "replayed";
    case MungeResult::Invalid:
      return "invalid (not made with this cluster's key)";
    case MungeResult::Unauthorized:
      return "not for this user (made for another uid to decode)";
    case MungeResult::Malformed:
      return "malformed";
    case MungeResult::Unreachable:
      return "not checkable (munged unreachable)";
  }
  return "unknown";
}

string munge_socket_path() {
  const char* env = secure_getenv("ZORQ_MUNGE_SOCKET");
  // An empty variable counts as unset. The lock comes after it because it guards g_configured
  // alone.
  if (env != nullptr && env[0] != '\0') return string(env);
  std::lock_guard<std::mutex> g(g_path_m);
  return g_configured;
}

void set_munge_socket_path(const char* path) {
  std::lock_guard<std::mutex> g(g_path_m);
  g_configured = path ? path : "";
}

int munge_make_credential(const string& payload, string& cred, string& why, int ttl_s) {
  munge_ctx_t ctx = make_context(why);
  if (ctx == nullptr) return -1;
  if (ttl_s > 0 && munge_ctx_set(ctx, MUNGE_OPT_TTL, ttl_s) != EMUNGE_SUCCESS) {
    why = "cannot set the credential's time to live";
    munge_ctx_destroy(ctx);
    return -1;
  }
  char* out = nullptr;
  munge_err_t e = munge_encode(&out, ctx, payload.data(), payload.length());
  if (e != EMUNGE_SUCCESS) {
    // The text can belong to the context, so it is copied into why before the context is
    // destroyed.
    why = string("cannot make a MUNGE credential: ") + munge_ctx_strerror(ctx);
    munge_ctx_destroy(ctx);
    free(out);
    return -1;
  }
  cred = out;
  free(out);
  munge_ctx_destroy(ctx);
  return 0;
}

MungeResult munge_check_credential(const char* cred, MungeCredential& out, string& why) {
  // Reset first, so an early return leaves no uid or payload from a previous call in out.
  out = MungeCredential{};
  if (cred == nullptr || cred[0] == '\0') {
    why = "no credential";
    return MungeResult::Missing;
  }
  // The scan stops after 8193 bytes, however long the input is: 8192 characters pass, 8193 are
  // refused before munged is asked.
  if (strnlen(cred, MAX_CREDENTIAL + 1) > MAX_CREDENTIAL) {
    why = "credential too long";
    return MungeResult::Malformed;
  }
  munge_ctx_t ctx = make_context(why);
  if (ctx == nullptr) return MungeResult::Unreachable;
  void* buf = nullptr;
  int len = 0;
  uid_t uid;
  gid_t gid;
  munge_err_t e = munge_decode(cred, ctx, &buf, &len, &uid, &gid);
  MungeResult r = MungeResult::Ok;
  // A rewound credential, encoded in the future by the decoder's clock, is grouped with the
  // expired ones. Socket, time-out and memory errors say nothing about the credential itself,
  // hence Unreachable.
  switch (e) {
    case EMUNGE_SUCCESS:
      break;
    case EMUNGE_CRED_EXPIRED:
    case EMUNGE_CRED_REWOUND:
      r = MungeResult::Expired;
      break;
    case EMUNGE_CRED_REPLAYED:
      r = MungeResult::Replayed;
      break;
    case EMUNGE_CRED_UNAUTHORIZED:
      r = MungeResult::Unauthorized;
      break;
    case EMUNGE_BAD_CRED:
    case EMUNGE_BAD_VERSION:
    case EMUNGE_BAD_LENGTH:
      r = MungeResult::Malformed;
      break;
    case EMUNGE_SOCKET:
    case EMUNGE_TIMEOUT:
    case EMUNGE_SNAFU:
    case EMUNGE_NO_MEMORY:
      r = MungeResult::Unreachable;
      break;
    default:
      r = MungeResult::Invalid;
      break;
  }
  if (r != MungeResult::Ok) {
    why = munge_ctx_strerror(ctx) ? munge_ctx_strerror(ctx) : munge_strerror(e);
    // munge_decode can hand back a payload even with an error, for instance for an expired or
    // replayed credential, so it is freed here too.
    free(buf);
    munge_ctx_destroy(ctx);
    return r;
  }
  time_t encoded = 0;
  int ttl = 0;
  // Encode time and time to live are read from the context that did the decoding, so this must
  // come before it is destroyed.
  munge_ctx_get(ctx, MUNGE_OPT_ENCODE_TIME, &encoded);
  munge_ctx_get(ctx, MUNGE_OPT_TTL, &ttl);
  munge_ctx_destroy(ctx);
  if (len < 0 || (len > 0 && memchr(buf, '\0', len) != nullptr)) {
    free(buf);
    why = "payload with a NUL byte";
    return MungeResult::Malformed;
  }
  out.uid = uid;
  out.gid = gid;
  out.encode_time = encoded;
  out.ttl = ttl;
  out.payload = string(static_cast<const char*>(buf ? buf : ""), static_cast<size_t>(len));
  free(buf);
  // With encode time 1000 and a time to live of 300, second 1300 still passes and 1301 is expired.
  // By now out is filled, so callers must go by the result, not by out.
  if (Clock::current()->wall_s() > out.encode_time + out.ttl) {
    why = "credential older than its time to live";
    return MungeResult::Expired;
  }
  return MungeResult::Ok;
}
