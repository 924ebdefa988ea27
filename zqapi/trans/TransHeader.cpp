#include "zqapi/trans/TransHeader.h"

#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "lib/trans/Machine.h"
#include "zqapi/log/Debug.h"
#include "zqapi/net/Munge.h"
#include "zqapi/net/Socket.h"
#include "zqapi/util/HostName.h"

namespace {

// Room for the header's own texts and nothing more: a peer cannot make the header allocate.
constexpr uint64_t HEADER_DECODE_LIMIT = TransHeader::MAX_HOST + TransHeader::MAX_TOKEN + 64;

int route_bounded(ZqStream& s, string& text, int max) {
  if (!s.route(text)) return 0;
  return s.isDecoding() && text.length() > max ? 0 : 1;
}

}  // namespace

string trans_credential_payload(int version, const char* host) {
  string p("zorq-transaction ");
  p += static_cast<long long>(version);
  p += " ";
  p += host ? host : "";
  return p;
}

int write_trans_header(ZqStream& stream, RouteFlag_t flag, int with_credential, string& why) {
  TransHeader h;
  h.route_flag = flag;
  h.host = localOfficialHostname();
  if (with_credential &&
      munge_make_credential(trans_credential_payload(h.version, h.host.data()), h.token, why) != 0)
    return 0;
  stream.encode();
  unsigned magic = h.magic;
  unsigned word = h.route_flag;
  int ok = stream.route(magic) && stream.route(word) && stream.route(h.version) &&
           stream.route(h.host) && stream.route(h.token) && stream.endofrecord(1);
  if (!ok) why = "cannot write the transaction header";
  return ok ? 1 : 0;
}

HeaderRead read_trans_header(ZqStream& stream, TransHeader& h, string& why) {
  uint64_t limit = stream.decodeLimit();
  stream.setDecodeLimit(HEADER_DECODE_LIMIT);
  stream.decode();
  unsigned magic = 0;
  int ok = stream.skiprecord() && stream.route(magic);
  if (!ok) {
    StreamConnection* c = stream.connection();
    stream.setDecodeLimit(limit);
    if (c && c->error() == 0) return HeaderRead::Closed;
    why = c && c->error() == ETIMEDOUT ? "no transaction header in time"
                                        : "cannot read the transaction header";
    return HeaderRead::Bad;
  }
  if (magic != TransHeader::MAGIC) {
    stream.setDecodeLimit(limit);
    why = "not a transaction header";
    return HeaderRead::Bad;
  }
  unsigned word = 0;
  ok = stream.route(word) && stream.route(h.version) &&
       route_bounded(stream, h.host, TransHeader::MAX_HOST) &&
       route_bounded(stream, h.token, TransHeader::MAX_TOKEN);
  // The transaction's records start after the header record.
  if (ok) ok = stream.skiprecord();
  stream.setDecodeLimit(limit);
  if (!ok) {
    why = "damaged transaction header";
    return HeaderRead::Bad;
  }
  h.magic = magic;
  h.route_flag = word;
  return HeaderRead::Ok;
}

string user_name_of(uid_t uid) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw;
  passwd* found = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found)
    return string(found->pw_name);
  return string("uid ") + string(static_cast<unsigned>(uid));
}

int prove_sender(const TransHeader& h, const sockaddr* peer, socklen_t peer_len,
                 const PeerCredentials* local, Machine* local_machine, ProvenIdentity& id,
                 string& why) {
  id = ProvenIdentity{};
  if (local != nullptr) {
    if (local->pid < 0 || local_machine == nullptr) {
      why = "the kernel gave no credentials of the local sender";
      return 0;
    }
    id.method = ProvenIdentity::LOCAL_PEER;
    id.uid = local->uid;
    id.gid = local->gid;
    id.pid = local->pid;
    id.user = user_name_of(local->uid);
    id.machine = local_machine;
    id.host = local_machine->name();
    return 1;
  }
  MungeCredential cred;
  string detail;
  MungeResult r = munge_check_credential(h.token.data(), cred, detail);
  if (r != MungeResult::Ok) {
    why = string("credential ") + munge_result_text(r) + " (" + detail + ")";
    return 0;
  }
  if (cred.payload != trans_credential_payload(h.version, h.host.data())) {
    why = "the credential does not name the header's host and version";
    return 0;
  }
  Machine* m = Machine::find_machine(h.host.data());
  // A sender that names itself by its full name while the configuration lists the short one.
  const char* dot = strchr(h.host.data(), '.');
  if (m == nullptr && dot != nullptr && !isAddressLiteral(h.host.data()))
    m = Machine::find_machine(string(h.host.data(), dot - h.host.data()).data());
  if (m == nullptr) {
    why = string("host ") + h.host + " is not a machine of this cluster";
    return 0;
  }
  if (!m->hasAddress(peer, peer_len)) {
    why = string("address ") + address_text(peer, peer_len) + " does not belong to " + h.host;
    return 0;
  }
  id.method = ProvenIdentity::MUNGE;
  id.uid = cred.uid;
  id.gid = cred.gid;
  id.user = user_name_of(cred.uid);
  id.machine = m;
  id.host = m->name();
  return 1;
}
