/*
 * Lets two clusters prove themselves to each other on one connection by signing each other's fresh
 * challenge. The sender writes its header, checks the receiver's signature and only then signs;
 * the receiver signs first, then reads and checks the sender's proof. Both ends build the signed
 * text with the same payload functions, so a change to a field or its order must reach both
 * clusters together. Key files are read again for each signature or check, so a replaced or
 * removed key counts from the next call. Failures return 0 with the reason in why.
 */
#include "zqapi/identity/ClusterProof.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lib/trans/Machine.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/identity/Proof.h"
#include "zqapi/net/Socket.h"
#include "zqapi/util/HostName.h"

namespace {

const char* const CLAIM = "zorq-cluster ";
// Key files are small; anything larger is not one.
constexpr off_t MAX_KEY_FILE = 64 * 1024;
// A signature in hexadecimal: 8192-bit RSA at most.
constexpr size_t MAX_SIGNATURE_HEX = 2048;

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The text of a key file under dir, read without following a link: a regular file that no
// other user may write. 1, or 0 with why.
int read_key_file(const std::string& path, std::string& text, string& why) {
  // The file is opened first and examined through its descriptor, so the checks hold for the very
  // file that is read, even if the path is changed meanwhile. A link as the last part of the path
  // makes open fail.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    why = string(path.c_str()) + ": " + strerror(errno);
    return 0;
  }
  // Closes the descriptor on every way out of the function.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  struct stat st {};
  // The owner must be root or the user this process runs as.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > MAX_KEY_FILE ||
      (st.st_mode & S_IWOTH) != 0 || (st.st_uid != 0 && st.st_uid != geteuid())) {
    why = string(path.c_str()) + " is not a key file of this cluster's administrator";
    return 0;
  }
  text.resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = read(fd, &text[done], text.size() - done);
    // A read interrupted by a signal is repeated; the end of the file or another error stops the
    // loop. The text is then cut to what arrived, so a file that shrank leaves no zero bytes at
    // its end.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  text.resize(done);
  return 1;
}

Key load_key(const std::string& path, bool priv, string& why) {
  // An empty Key still needs its deleter, because a unique_ptr with a function pointer as deleter
  // has no default constructor.
  Key none(nullptr, EVP_PKEY_free);
  std::string text;
  if (!read_key_file(path, text, why)) return none;
  // The BIO reads text in place without copying it, so text must live longer; declared earlier, it
  // is destroyed later.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())),
                                                BIO_free);
  EVP_PKEY* k = nullptr;
  if (bio)
    k = priv ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)
             : PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr);
  if (k == nullptr) {
    why = string(path.c_str()) + " holds no " + (priv ? "private" : "public") + " key";
    return none;
  }
  return Key(k, EVP_PKEY_free);
}

std::string hex(const unsigned char* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out(2 * n, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = digits[p[i] >> 4];
    out[2 * i + 1] = digits[p[i] & 15];
  }
  return out;
}

// Accepts what hex writes: an even, non-zero number of lower-case digits, high half first. "a7"
// gives 10 * 16 + 7 = 167, while "A7" is refused. On failure out may already be resized and partly
// filled.
bool unhex(const string& text, std::vector<unsigned char>& out) {
  const size_t n = static_cast<size_t>(text.length());
  if (n == 0 || n % 2 != 0 || n > MAX_SIGNATURE_HEX) return false;
  auto value = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  out.resize(n / 2);
  for (size_t i = 0; i < n / 2; ++i) {
    const int hi = value(text.data()[2 * i]), lo = value(text.data()[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return true;
}

// The kind opens the signed text, so a signature made for the receiver's part cannot pass as one
// for the sender's.
string common_fields(const char* kind, const TransHeader& h) {
  string p(kind);
  p += " ";
  p += static_cast<long long>(h.version);
  return p;
}

// Begins with its own space, so callers append it directly: destination n1, port 7000 and number
// 12 give " n1 7000 12".
string destination_fields(const TransHeader& h) {
  string p(" ");
  p += h.destination;
  p += " ";
  p += static_cast<long long>(h.port);
  p += " ";
  p += static_cast<long long>(h.number());
  return p;
}

}  // namespace

string cluster_auth_directory() {
  // The empty result stands for no directory, which cluster_sign and cluster_verify both turn into
  // a failure.
  if (ZqConfig::this_cluster == nullptr) return string();
  return ZqConfig::this_cluster->get_text("CLUSTER_AUTH_DIR", "$(RELEASEDIR)/cluster_auth");
}

ClusterKeys this_cluster_keys() {
  ClusterKeys k;
  if (ZqConfig::this_cluster) k.cluster = ZqConfig::this_cluster->get_text("CLUSTER_NAME");
  k.directory = cluster_auth_directory();
  return k;
}

// The name becomes part of a path in cluster_verify and may come straight from a header, so a
// slash must not get through. Spaces are refused too, as they separate the fields of the signed
// text. Dots inside a name, as in "a.b", are allowed.
int cluster_key_name_ok(const string& name) {
  const size_t n = static_cast<size_t>(name.length());
  if (n == 0 || n > 64 || strcmp(name.data(), ".") == 0 || strcmp(name.data(), "..") == 0) return 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = name.data()[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
          c == '-' || c == '_'))
      return 0;
  }
  return 1;
}

string cluster_claim(const string& cluster) { return string(CLAIM) + cluster; }

// The prefix with its space is 13 characters long, so "zorq-cluster east" yields "east". A token
// that is only the prefix yields an empty name, which cluster_key_name_ok then refuses.
string claimed_cluster(const TransHeader& h) {
  const size_t n = strlen(CLAIM);
  if (static_cast<size_t>(h.token.length()) <= n || strncmp(h.token.data(), CLAIM, n) != 0) return string();
  return string(h.token.data() + n);
}

// The header does not name the receiving cluster, so each side supplies it: the sender the peer it
// expects, the receiver its own name. If they differ, the texts differ and the check fails.
// h.nonce is the sender's challenge on both sides.
string cluster_receiver_payload(const TransHeader& h, const string& receiving_cluster) {
  string p = common_fields("zorq-cluster-receiver", h);
  p += " ";
  p += receiving_cluster;
  p += destination_fields(h);
  p += " ";
  p += h.nonce;
  return p;
}

// The host is signed as well, so the name that prove_cluster_sender_as later compares with the
// connection's address is the one the sending cluster vouched for.
string cluster_sender_payload(const TransHeader& h, const string& sending_cluster,
                              const string& receiving_cluster, const string& receiver_challenge) {
  string p = common_fields("zorq-cluster-transaction", h);
  p += " ";
  p += sending_cluster;
  p += " ";
  p += h.host;
  p += " ";
  p += receiving_cluster;
  p += destination_fields(h);
  p += " ";
  p += receiver_challenge;
  return p;
}

int cluster_sign(const ClusterKeys& own, const string& payload, string& signature, string& why) {
  if (own.directory.length() == 0) {
    why = "no CLUSTER_AUTH_DIR holds this cluster's key";
    return 0;
  }
  Key key = load_key(std::string(own.directory.data()) + "/cluster_key.pem", true, why);
  if (!key) return 0;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t len = 0;
  // The first EVP_DigestSign has no buffer and only asks for the largest size a signature can
  // have.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(payload.data()),
                     static_cast<size_t>(payload.length())) != 1) {
    why = "cannot sign with this cluster's key";
    return 0;
  }
  std::vector<unsigned char> sig(len);
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, reinterpret_cast<const unsigned char*>(payload.data()),
                     static_cast<size_t>(payload.length())) != 1) {
    why = "cannot sign with this cluster's key";
    return 0;
  }
  // The second call sets len to the length actually written, which may be less than the buffer, so
  // len and not sig.size() bounds the text.
  signature = string(hex(sig.data(), len).c_str());
  return 1;
}

int cluster_verify(const ClusterKeys& own, const string& peer, const string& payload,
                   const string& signature, string& why) {
  // Must come before the path is built, since peer becomes a file name there.
  if (!cluster_key_name_ok(peer)) {
    why = string("\"") + peer + "\" cannot name a cluster";
    return 0;
  }
  const std::string path = std::string(own.directory.data()) + "/authorized_keys/" + peer.data() + ".pub";
  // A missing key file is tested apart from load_key so that an unknown cluster gets its own
  // message, not a file error.
  if (own.directory.length() == 0 || access(path.c_str(), F_OK) != 0) {
    why = string("the key of cluster ") + peer + " is not authorised here";
    return 0;
  }
  Key key = load_key(path, false, why);
  if (!key) return 0;
  std::vector<unsigned char> sig;
  // The one message covers an empty signature as well as one that is too long, of odd length or
  // not lower-case hexadecimal.
  if (!unhex(signature, sig)) {
    why = string("cluster ") + peer + " sent no signature";
    return 0;
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // EVP_DigestVerify returns 1 only for a match; a mismatch gives 0 and other errors may be
  // negative, so the comparison must be with 1 and not a test for non-zero.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(payload.data()),
                       static_cast<size_t>(payload.length())) != 1) {
    why = string("the signature is not cluster ") + peer + "'s over this connection's challenge";
    return 0;
  }
  return 1;
}

void cluster_proof_thread_end() { OPENSSL_thread_stop(); }

int open_cluster_transaction(ZqStream& stream, RouteFlag_t flag, const char* destination, int port,
                             const string& peer, string& why) {
  return open_cluster_transaction_as(stream, flag, destination, port, this_cluster_keys(), peer, why);
}

int open_cluster_transaction_as(ZqStream& stream, RouteFlag_t flag, const char* destination,
                                int port, const ClusterKeys& own, const string& peer, string& why,
                                const char* host, int version) {
  if (own.cluster.length() == 0) {
    why = "this cluster has no CLUSTER_NAME";
    return 0;
  }
  TransHeader h;
  h.version = version;
  h.route_flag = flag;
  h.host = host ? host : localOfficialHostname();
  h.destination = destination ? destination : "";
  h.port = port;
  h.nonce = fresh_challenge();
  h.token = cluster_claim(own.cluster);
  TransChallenge c;
  if (!write_header_read_challenge(stream, h, c, why)) return 0;
  // Without a challenge from the receiver, the proof would hold nothing that ties it to this
  // connection.
  if (c.nonce.length() == 0) {
    why = "the receiver sent no challenge";
    return 0;
  }
  // The receiver first: nothing is sent to a machine that does not hold the cluster's key.
  if (!cluster_verify(own, peer, cluster_receiver_payload(h, peer), c.token, why)) {
    why = string("the receiver is not cluster ") + peer + ": " + why;
    return 0;
  }
  string proof;
  if (!cluster_sign(own, cluster_sender_payload(h, own.cluster, peer, c.nonce), proof, why)) return 0;
  // A 1 from here means the proof was written. The receiver's verdict is not read in this
  // function.
  return write_trans_proof(stream, proof, why);
}

int challenge_cluster_sender(ZqStream& stream, TransHeader& h, const ClusterKeys& own,
                             string& cluster, string& why, int version) {
  // The claim must be taken now, because read_trans_proof later puts the signature into h.token in
  // its place. cluster is set even when the function fails, so it counts as proven only after a
  // return of 1.
  cluster = claimed_cluster(h);
  if (h.nonce.length() == 0) {
    why = "the sender sent no challenge";
    return 0;
  }
  if (!cluster_key_name_ok(cluster)) {
    why = string("the header claims no cluster that can be named (\"") + cluster + "\")";
    return 0;
  }
  if (own.cluster.length() == 0) {
    why = "this cluster has no CLUSTER_NAME";
    return 0;
  }
  if (strcmp(cluster.data(), own.cluster.data()) == 0) {
    why = string("the sender claims this cluster, ") + cluster + ", which proves itself with its own key";
    return 0;
  }
  TransChallenge c;
  c.nonce = fresh_challenge();
  c.version = version;
  if (!cluster_sign(own, cluster_receiver_payload(h, own.cluster), c.token, why)) {
    why = string("cannot answer the challenge: ") + why;
    return 0;
  }
  if (!write_trans_challenge(stream, c, why) || !read_trans_proof(stream, h.token, why)) return 0;
  // The challenge checked is the one made above for this connection, not anything the sender sent
  // back.
  return cluster_verify(own, cluster, cluster_sender_payload(h, cluster, own.cluster, c.nonce), h.token, why);
}

int prove_cluster_sender(ZqStream& stream, TransHeader& h, const sockaddr* peer, socklen_t peer_len,
                         int local_port, Machine* local_machine, ProvenIdentity& id, string& why) {
  return prove_cluster_sender_as(stream, h, peer, peer_len, local_port, local_machine, this_cluster_keys(), id,
                                 why);
}

int prove_cluster_sender_as(ZqStream& stream, TransHeader& h, const sockaddr* peer, socklen_t peer_len,
                            int local_port, Machine* local_machine, const ClusterKeys& own,
                            ProvenIdentity& id, string& why) {
  // Cleared first and filled only after the last check, so a failed proof leaves no identity from
  // an earlier use of id.
  id = ProvenIdentity{};
  // A header meant for another machine or port is turned away before any key is read or anything
  // signed.
  if (!check_trans_destination(h, local_port, local_machine, why)) return 0;
  string cluster;
  if (!challenge_cluster_sender(stream, h, own, cluster, why)) return 0;
  // Only a proven sender's host is looked up (and registered).
  Machine* m = h.host.length() ? Machine::get_machine(h.host.data()) : nullptr;
  // A valid signature is not enough: the connection must also come from an address of the host
  // that was signed. An empty host gives no machine and fails here.
  if (m == nullptr || !m->hasAddress(peer, peer_len)) {
    why = string("address ") + address_text(peer, peer_len) + " does not belong to " + h.host;
    return 0;
  }
  id.method = ProvenIdentity::CLUSTER;
  id.cluster = cluster;
  id.machine = m;
  // Takes the machine's own name, which may differ from the spelling in the header.
  id.host = m->name();
  id.user = string("cluster ") + cluster;
  return 1;
}

const char* cluster_machines_text(ClusterMachines which) {
  return which == ClusterMachines::CENTRAL_MANAGERS ? "a central manager" : "a job queue daemon";
}

int is_cluster_sender(const ProvenIdentity& id, const string& cluster, const SimpleVector<string>& hosts,
                      ClusterMachines which, string& why) {
  if (id.method != ProvenIdentity::CLUSTER || id.machine == nullptr) {
    why = "the sender did not prove a cluster";
    return 0;
  }
  // The comparison is exact, so a difference in upper and lower case is enough to refuse.
  if (strcmp(id.cluster.data(), cluster.data()) != 0) {
    why = string("the sender proved cluster ") + id.cluster + ", not " + cluster;
    return 0;
  }
  // A listed host matches by one of the machine's names or by leading to the same Machine object.
  // A host that is not found cannot match, since id.machine is not null here, and an empty list
  // refuses everyone. which affects only the wording of the refusal.
  for (int i = 0; i < hosts.size(); ++i)
    if (id.machine->hasName(hosts[i].data()) || Machine::find_machine(hosts[i].data()) == id.machine) return 1;
  why = string("the machine is not ") + cluster_machines_text(which) + " of the cluster";
  return 0;
}
