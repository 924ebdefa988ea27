/*
 * Proves both ends of a connection to each other before a transaction or datagram is acted on. A
 * stream sender goes through open_as and a stream receiver through prove_stream_sender; each makes
 * a credential whose payload ends with the other's fresh challenge, and compares the payload it
 * gets with one rebuilt from the header. Datagrams have no reply, so a growing sequence number
 * takes the place of the challenge. Local connections skip credentials and rely on what the kernel
 * reports. Two separately locked states live here: the numbers last seen from each sender, and the
 * block of numbers this process may give out.
 */
#include "zqapi/identity/Proof.h"

#include <arpa/inet.h>

#include <ifaddrs.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "lib/stream/StreamConnection.h"
#include "lib/thread/Clock.h"
#include "lib/trans/Machine.h"
#include "zqapi/identity/SenderClass.h"
#include "zqapi/net/Munge.h"
#include "zqapi/net/Socket.h"
#include "zqapi/util/HostName.h"

namespace {

// The last datagram sequence accepted per sending host and user.
std::mutex g_seq_m;
// Keyed by the machine's registered name, so a sender using an alias shares the counter of its
// main name. Held in memory under g_seq_m, so a new process starts with no history.
std::map<std::pair<std::string, uid_t>, int64_t> g_seq;

// Builds the common front of the payloads. Both ends build the text separately and compare it
// whole, so a change of order or spacing must reach sender and receiver together. The kind word
// keeps a credential made for one purpose from matching another. Version 7, host a, destination b,
// port 900 and number 12 give "zorq-datagram 7 a b 900 12".
string fields(const char* kind, const TransHeader& h, bool with_host) {
  string p(kind);
  p += " ";
  p += static_cast<long long>(h.version);
  if (with_host) {
    p += " ";
    p += h.host;
  }
  p += " ";
  p += h.destination;
  p += " ";
  p += static_cast<long long>(h.port);
  p += " ";
  p += static_cast<long long>(h.number());
  return p;
}

// The registered machine a header names: by its name or alias, else by its short name when
// the configuration lists the short one.
Machine* named_machine(const string& host) {
  Machine* m = Machine::find_machine(host.data());
  const char* dot = strchr(host.data(), '.');
  // "n1.site" is tried whole, then as "n1". Address literals are left out, since cutting one at
  // its first dot would look up a bare number as a machine name.
  if (m == nullptr && dot != nullptr && !isAddressLiteral(host.data()))
    m = Machine::find_machine(string(host.data(), dot - host.data()).data());
  return m;
}

// 1 when text is an address literal configured on an interface here (a sender that names
// its peer by address, as the fan-out's nodes name the originator they report to).
int is_local_address(const char* text) {
  if (!isAddressLiteral(text)) return 0;
  in_addr v4{};
  in6_addr v6{};
  const bool four = inet_pton(AF_INET, text, &v4) == 1;
  // The IPv6 parse is tried after IPv4 has failed; text that is neither matches no interface.
  if (!four && inet_pton(AF_INET6, text, &v6) != 1) return 0;
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) return 0;
  int found = 0;
  for (ifaddrs* a = all; a && !found; a = a->ifa_next) {
    // getifaddrs can list an interface without an address, and reading its family would then
    // dereference null.
    if (a->ifa_addr == nullptr) continue;
    if (four && a->ifa_addr->sa_family == AF_INET)
      found = memcmp(&reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, &v4, sizeof v4) == 0;
    else if (!four && a->ifa_addr->sa_family == AF_INET6)
      found = memcmp(&reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, &v6, sizeof v6) == 0;
  }
  freeifaddrs(all);
  return found;
}

// Decodes a credential: 1 with cred, or 0 with why.
int check_credential(const string& token, MungeCredential& cred, string& why) {
  string detail;
  MungeResult r = munge_check_credential(token.data(), cred, detail);
  if (r == MungeResult::Ok) return 1;
  why = string("credential ") + munge_result_text(r) + " (" + detail + ")";
  return 0;
}

// The sending machine of a proven credential, checked against the connection's address.
int prove_machine(const TransHeader& h, const sockaddr* peer, socklen_t peer_len,
                  const MungeCredential& cred, ProvenIdentity& id, string& why) {
  // Callers compare the credential's payload with the header first; here h.host is still a claim,
  // which holds when the connection's address belongs to the machine of that name. id is filled
  // after both checks, so a refusal leaves it untouched.
  Machine* m = named_machine(h.host);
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
  // The registered name replaces the header's spelling; the key of g_seq depends on this.
  id.host = m->name();
  return 1;
}

int prove_local(const PeerCredentials* local, Machine* local_machine, ProvenIdentity& id,
                string& why) {
  // A negative pid marks credentials the kernel did not supply. The header is not consulted on
  // this path: user and machine both come from the caller's arguments.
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

// A local header leaves destination and port unset, as the local paths never reach
// check_trans_destination. The nonce is left for the caller to fill in.
TransHeader header_for(RouteFlag_t flag, const char* destination, int port, bool local) {
  TransHeader h;
  h.route_flag = flag;
  h.host = localOfficialHostname();
  if (!local) {
    h.destination = destination ? destination : "";
    h.port = port;
  }
  return h;
}

}  // namespace

// 1 when d is the machine this process runs on: the local machine's record, or a machine
// one of whose addresses is configured on an interface here.
int is_this_machine(Machine* d, Machine* local) {
  // named_machine gives null for an unregistered name, which therefore counts as some other
  // machine.
  if (d == nullptr) return 0;
  if (d == local) return 1;
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) return 0;
  int found = 0;
  for (ifaddrs* a = all; a && !found; a = a->ifa_next) {
    if (a->ifa_addr == nullptr) continue;
    int fam = a->ifa_addr->sa_family;
    // The list also holds entries of other families, such as link-layer ones; hasAddress gets just
    // the two IP families, with the length that fits each.
    if (fam != AF_INET && fam != AF_INET6) continue;
    socklen_t len = fam == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    found = d->hasAddress(a->ifa_addr, len);
  }
  freeifaddrs(all);
  return found;
}

int check_trans_destination(const TransHeader& h, int local_port, Machine* local, string& why) {
  if (h.destination.length() == 0) {
    why = "the header names no destination";
    return 0;
  }
  // The destination may be a registered name or a bare address. The address test covers a literal
  // that has no machine record of its own.
  if (!is_this_machine(named_machine(h.destination), local) &&
      !is_local_address(h.destination.data())) {
    why = string("the header names destination ") + h.destination + ", not this machine";
    return 0;
  }
  if (h.port != local_port) {
    why = string("the header names port ") + string(h.port) + ", not " + string(local_port);
    return 0;
  }
  return 1;
}

// Ends with the sender's own challenge, taken from h.nonce, and leaves out the host.
string receiver_payload(const TransHeader& h) {
  string p = fields("zorq-receiver", h, false);
  p += " ";
  p += h.nonce;
  return p;
}

// Ends with the receiver's challenge, passed in separately because h.nonce still holds the
// sender's.
string sender_payload(const TransHeader& h, const string& receiver_challenge) {
  string p = fields("zorq-transaction", h, true);
  p += " ";
  p += receiver_challenge;
  return p;
}

// Here h.nonce holds the decimal sequence number, so it must be set before this is called.
string datagram_payload(const TransHeader& h) {
  string p = fields("zorq-datagram", h, true);
  p += " ";
  p += h.nonce;
  return p;
}

string fresh_challenge() {
  unsigned char raw[16];
  size_t got = 0;
  // getrandom may return fewer bytes than asked for, so each round fills on from where the last
  // one stopped.
  while (got < sizeof raw) {
    ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  static const char hex[] = "0123456789abcdef";
  char text[2 * sizeof raw + 1];
  for (size_t i = 0; i < sizeof raw; ++i) {
    // Each byte becomes two digits, high half first: 0xa7 gives 'a' then '7', and 16 bytes give 32
    // characters.
    text[2 * i] = hex[raw[i] >> 4];
    text[2 * i + 1] = hex[raw[i] & 15];
  }
  text[2 * sizeof raw] = '\0';
  return string(text);
}

namespace {

// The sequence store: the block of numbers this process holds, [next, end).
std::mutex g_store_m;
std::string g_store_dir;
// The block is empty when next reaches end, as it is at the start. This and the two variables
// beside it are guarded by g_store_m, which reserve_block expects its caller to hold.
int64_t g_block_next = 0, g_block_end = 0;
// Outlives a change of directory, so a new store with lower numbers cannot take this process
// backwards.
int64_t g_last_given = 0;

// Takes the next block from the store's file: reads the highest number given so far, writes
// and syncs it a block further on; the first number of the block, or 0 with why.
int64_t reserve_block(string& why) {
  if (g_store_dir.empty()) {
    why = "no datagram sequence store is set";
    return 0;
  }
  const std::string path =
      g_store_dir + "/dgram_sequence." + std::to_string(static_cast<unsigned>(geteuid()));
  // O_NOFOLLOW refuses a symbolic link as the file itself. The checks that follow use the open
  // descriptor, so they apply to the very file that is read and written.
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    why = string("the datagram sequence store ") + path.c_str() + " cannot be opened: " +
          strerror(errno);
    return 0;
  }
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1) {
    why = string("the datagram sequence store ") + path.c_str() +
          " is not a file of this user alone";
    return 0;
  }
  // Processes of one user on one machine share the numbers.
  if (flock(fd, LOCK_EX) != 0) {
    why = string("the datagram sequence store cannot be locked: ") + strerror(errno);
    return 0;
  }
  // One byte less than the buffer is read, so the text stays terminated for strtoll.
  char text[32] = {0};
  const ssize_t n = pread(fd, text, sizeof text - 1, 0);
  char* end = nullptr;
  long long stored = n > 0 ? strtoll(text, &end, 10) : 0;
  // Text without leading digits, or a negative number, is treated like an empty file.
  if (n > 0 && (end == text || stored < 0)) stored = 0;
  // A new (or unreadable) store begins above what the wall clock gave earlier builds.
  int64_t first = stored > 0 ? stored + 1 : Clock::current()->wall_ms() * 1000;
  if (first <= g_last_given) first = g_last_given + 1;
  // With 8192 stored, first is 8193 and last is 12288; the file then holds 12288 and the process
  // owns [8193, 12289).
  const int64_t last = first + DATAGRAM_SEQUENCE_BLOCK - 1;
  const std::string out = std::to_string(static_cast<long long>(last)) + "\n";
  // Truncating first keeps digits of a longer old number from trailing the new one. The block is
  // adopted only once synced, so a crash skips the unused rest of it instead of repeating numbers.
  const bool kept = ftruncate(fd, 0) == 0 &&
                    pwrite(fd, out.data(), out.size(), 0) == static_cast<ssize_t>(out.size()) &&
                    fdatasync(fd) == 0;
  flock(fd, LOCK_UN);
  if (!kept) {
    why = string("the datagram sequence store ") + path.c_str() + " cannot be written: " +
          strerror(errno);
    return 0;
  }
  g_block_next = first;
  g_block_end = last + 1;
  return first;
}

}  // namespace

void set_datagram_sequence_store(const char* directory) {
  std::lock_guard<std::mutex> g(g_store_m);
  const std::string dir = directory ? directory : "";
  // Setting the same directory again keeps the current block, so no numbers are wasted.
  if (dir == g_store_dir) return;
  g_store_dir = dir;
  g_block_next = g_block_end = 0;
}

int64_t next_datagram_sequence(string* why) {
  std::lock_guard<std::mutex> g(g_store_m);
  // The first call, a used-up block and a changed directory all arrive here with an empty block.
  if (g_block_next >= g_block_end) {
    string reason;
    if (reserve_block(reason) == 0) {
      if (why) *why = reason;
      return 0;
    }
  }
  g_last_given = g_block_next++;
  return g_last_given;
}

namespace {

// Who may answer a transaction besides the cluster's daemon users: nobody, or one user.
constexpr uid_t kNoUser = static_cast<uid_t>(-1);

}  // namespace

// Run by the sender before it makes its own credential. With kNoUser as user only daemon users
// pass; any other value admits that one user as well.
static int check_receiver_as(const TransHeader& h, const TransChallenge& c, uid_t user,
                             string& why) {
  MungeCredential cred;
  if (!check_credential(c.token, cred, why)) {
    why = string("the receiver's ") + why;
    return 0;
  }
  // The expected payload contains this connection's fresh nonce, so an answer made for another
  // connection does not match.
  if (cred.payload != receiver_payload(h)) {
    why = "the receiver's credential does not answer this connection's challenge";
    return 0;
  }
  if (!is_daemon_user(cred.uid) && (user == kNoUser || cred.uid != user)) {
    why = string("the receiver runs as ") + user_name_of(cred.uid) +
          (user == kNoUser ? string(", not as a user of the cluster's daemons")
                           : string(", neither as a user of the cluster's daemons nor as ") +
                                 user_name_of(user));
    return 0;
  }
  // sender_payload needs this value; without it the sender's proof would not be tied to this
  // exchange.
  if (c.nonce.length() == 0) {
    why = "the receiver sent no challenge";
    return 0;
  }
  return 1;
}

int check_receiver(const TransHeader& h, const TransChallenge& c, string& why) {
  return check_receiver_as(h, c, kNoUser, why);
}

static int open_as(ZqStream& stream, RouteFlag_t flag, const char* destination, int port,
                   bool local, uid_t user, string& why);

int write_header_read_challenge(ZqStream& stream, const TransHeader& h, TransChallenge& c,
                                string& why) {
  // Whoever answers on the port gets a short while for its challenge, not the stream's
  // time-out, so that a trap cannot hold the sender's queue.
  StreamConnection* conn = stream.connection();
  const int64_t before = conn ? conn->deadline() : Clock::FOREVER;
  // Taking the smaller deadline means the wait can be shortened but not extended: with 60 seconds
  // left it becomes 10, with 3 left it stays 3.
  if (conn) conn->setDeadline(std::min(before, Clock::deadline_in(CHALLENGE_WAIT_S * 1000LL)));
  const int answered = write_trans_header(stream, h, why) && read_trans_challenge(stream, c, why);
  // Restored on failure as well as success, so the transaction itself runs under the stream's own
  // deadline.
  if (conn) conn->setDeadline(before);
  // The transaction is encoded for the receiver as it answers now, not as last heard of.
  if (answered && c.version > 0) stream.setRemoteVersion(c.version);
  return answered;
}

int open_transaction(ZqStream& stream, RouteFlag_t flag, const char* destination, int port,
                     bool local, string& why) {
  return open_as(stream, flag, destination, port, local, kNoUser, why);
}

int open_transaction_to_user(ZqStream& stream, RouteFlag_t flag, const char* destination,
                             int port, uid_t user, string& why) {
  return open_as(stream, flag, destination, port, false, user, why);
}

// The receiver is checked before anything that proves the sender leaves. On a local socket the
// check comes even before the header, and user plays no part in it.
static int open_as(ZqStream& stream, RouteFlag_t flag, const char* destination, int port,
                   bool local, uid_t user, string& why) {
  TransHeader h = header_for(flag, destination, port, local);
  if (local) {
    // The kernel names who listens on a local socket.
    auto* sock = dynamic_cast<SocketConnection*>(stream.connection());
    PeerCredentials creds;
    if (sock == nullptr || sock->peerCredentials(creds) != 0) {
      why = "the kernel gave no credentials of the local receiver";
      return 0;
    }
    if (!is_daemon_user(creds.uid)) {
      why = string("the local receiver runs as ") + user_name_of(creds.uid) +
            ", not as a user of the cluster's daemons";
      return 0;
    }
    return write_trans_header(stream, h, why);
  }
  // Must be set before the header is written: the receiver signs the nonce it reads there, and
  // check_receiver_as compares against this same h.
  h.nonce = fresh_challenge();
  TransChallenge c;
  if (!write_header_read_challenge(stream, h, c, why) || !check_receiver_as(h, c, user, why)) return 0;
  string token;
  // The munge call returns 0 for success, the reverse of the 1 used by the functions here.
  if (munge_make_credential(sender_payload(h, c.nonce), token, why, PROOF_TTL_S) != 0) return 0;
  return write_trans_proof(stream, token, why);
}

int write_datagram_header(ZqStream& stream, RouteFlag_t flag, const char* destination, int port,
                          bool local, string& why) {
  TransHeader h = header_for(flag, destination, port, local);
  if (!local) {
    // A failed credential after this point uses up the number. The gap does no harm, as the
    // receiver asks for a higher number, not the next one.
    const int64_t seq = next_datagram_sequence(&why);
    if (seq <= 0) return 0;
    h.nonce = string(static_cast<long long>(seq));
    if (munge_make_credential(datagram_payload(h), h.token, why, PROOF_TTL_S) != 0) return 0;
  }
  return write_trans_header(stream, h, why);
}

// The receiver's half of the exchange in open_as. Its credential goes out first, together with its
// challenge, because the sender holds back its own proof until it has checked the receiver.
int challenge_sender(ZqStream& stream, TransHeader& h, MungeCredential& cred, string& why,
                     int version) {
  if (h.nonce.length() == 0) {
    why = "the sender sent no challenge";
    return 0;
  }
  TransChallenge c;
  c.nonce = fresh_challenge();
  c.version = version;
  if (munge_make_credential(receiver_payload(h), c.token, why, PROOF_TTL_S) != 0) {
    why = string("cannot answer the challenge: ") + why;
    return 0;
  }
  if (!write_trans_challenge(stream, c, why) || !read_trans_proof(stream, h.token, why))
    return 0;
  if (!check_credential(h.token, cred, why)) return 0;
  // c.nonce was made in this call, so a proof recorded from an earlier connection fails to match.
  if (cred.payload != sender_payload(h, c.nonce)) {
    why = "the credential does not answer this connection's challenge";
    return 0;
  }
  return 1;
}

int prove_stream_sender(ZqStream& stream, TransHeader& h, const sockaddr* peer,
                        socklen_t peer_len, int local_port, const PeerCredentials* local,
                        Machine* local_machine, ProvenIdentity& id, string& why) {
  id = ProvenIdentity{};
  if (local != nullptr) return prove_local(local, local_machine, id, why);
  // Comes before the challenge exchange, because the receiver's credential repeats the header's
  // destination and would otherwise vouch for a name that is not this machine's.
  if (!check_trans_destination(h, local_port, local_machine, why)) return 0;
  MungeCredential cred;
  if (!challenge_sender(stream, h, cred, why)) return 0;
  return prove_machine(h, peer, peer_len, cred, id, why);
}

int prove_datagram_sender(const TransHeader& h, const sockaddr* peer, socklen_t peer_len,
                          int local_port, const PeerCredentials* local, Machine* local_machine,
                          ProvenIdentity& id, string& why) {
  id = ProvenIdentity{};
  if (local != nullptr) return prove_local(local, local_machine, id, why);
  if (!check_trans_destination(h, local_port, local_machine, why)) return 0;
  MungeCredential cred;
  if (!check_credential(h.token, cred, why)) return 0;
  if (cred.payload != datagram_payload(h)) {
    why = "the credential does not name the header's fields";
    return 0;
  }
  char* end = nullptr;
  long long seq = strtoll(h.nonce.data(), &end, 10);
  // The whole nonce must be a positive number: "12x" stops at the x and is refused, as are "0" and
  // empty text.
  if (h.nonce.length() == 0 || end == nullptr || *end != '\0' || seq <= 0) {
    why = "the datagram carries no sequence number";
    return 0;
  }
  if (!prove_machine(h, peer, peer_len, cred, id, why)) return 0;
  // Taken after the slower checks and held across compare and store, so two threads cannot both
  // accept one number. Failed proofs return earlier and do not move the counter.
  std::lock_guard<std::mutex> g(g_seq_m);
  // A sender not seen before gets a new entry of 0, so its first positive number passes. With 500
  // stored, 500 and a late 499 are refused, while 501 is accepted and stored.
  int64_t& last = g_seq[{std::string(id.host.data()), cred.uid}];
  if (seq <= last) {
    why = string("datagram sequence ") + h.nonce + " not above the last one seen (" +
          string(static_cast<long long>(last)) + ")";
    // prove_machine has already filled id, so it is cleared to keep a refused datagram from
    // looking proven.
    id = ProvenIdentity{};
    return 0;
  }
  last = seq;
  return 1;
}

void forget_datagram_sequences() {
  std::lock_guard<std::mutex> g(g_seq_m);
  g_seq.clear();
}

string user_name_of(uid_t uid) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no size, and a fixed size is used then.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw;
  passwd* found = nullptr;
  // getpwuid_r also returns 0 when no entry exists, so found must be tested too. Lookup errors end
  // in the "uid N" form as well.
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found)
    return string(found->pw_name);
  return string("uid ") + string(static_cast<unsigned>(uid));
}
