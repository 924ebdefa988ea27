#pragma once
// The proof between the clusters of a multicluster. Each cluster's MUNGE key is its own, so
// the transport's proof (Proof.h) proves nothing to another cluster; between clusters the
// cluster key pairs that zqclusterauth makes take its place, with the same exchange:
//
//   header     the token field is "zorq-cluster <sending cluster>" (empty in a cluster's own
//              traffic), the nonce the sender's fresh challenge;
//   challenge  the receiver's fresh challenge and its signature, made with the receiving
//              cluster's private key, over
//              "zorq-cluster-receiver <version> <receiving cluster> <destination> <port>
//               <number> <sender's challenge>"
//              which the sender checks against the receiving cluster's key in its
//              authorized_keys before it sends anything;
//   proof      the sender's signature, with the sending cluster's private key, over
//              "zorq-cluster-transaction <version> <sending cluster> <host>
//               <receiving cluster> <destination> <port> <number> <receiver's challenge>"
//              which the receiver checks against the sending cluster's key in its
//              authorized_keys.
//
// The receiver's challenge is new for every connection and the payload names destination,
// port and transaction, so a proof caught on the wire opens nothing else. Signatures are
// SHA-256 over the payload with the cluster's key (RSA PKCS#1 v1.5 for RSA keys), in
// hexadecimal. The key files live in the cluster's CLUSTER_AUTH_DIR: cluster_key.pem (the
// private key) and authorized_keys/<cluster>.pub (a trusted cluster's public key in PEM,
// the file named after the cluster as the administration file names it).
//
// The proof shows which cluster holds the key and (the connection's address checked) which
// machine sent it; whether that machine is one of the cluster's central managers or job
// queue daemons is asked by the handler (ZqMCluster::provenSender).
#include <sys/socket.h>

#include "lib/stream/ZqStream.h"
#include "lib/trans/Identity.h"
#include "lib/util/SimpleVector.h"
#include "lib/util/String.h"
#include "zqapi/trans/TransHeader.h"

class Machine;

// One cluster's own key material: its name in the multicluster and its cluster_auth
// directory.
struct ClusterKeys {
  string cluster;
  string directory;
};
// This cluster's, from the configuration (CLUSTER_NAME, CLUSTER_AUTH_DIR).
ClusterKeys this_cluster_keys();
// CLUSTER_AUTH_DIR with its default, "$(RELEASEDIR)/cluster_auth".
string cluster_auth_directory();

// 1 when name can name a cluster's key file (letters, digits, '.', '-', '_'; not "." or
// ".."; at most 64 characters).
int cluster_key_name_ok(const string& name);

// The header token that claims a sending cluster, and the claim a header makes (empty when
// it claims none).
string cluster_claim(const string& cluster);
string claimed_cluster(const TransHeader& h);

string cluster_receiver_payload(const TransHeader& h, const string& receiving_cluster);
string cluster_sender_payload(const TransHeader& h, const string& sending_cluster,
                              const string& receiving_cluster, const string& receiver_challenge);

// Signs payload with own's private key; 1 with the signature (hexadecimal), or 0 with why.
int cluster_sign(const ClusterKeys& own, const string& payload, string& signature, string& why);
// Checks that signature over payload was made with the key of cluster peer that own's
// authorized_keys holds; 1, or 0 with why (no such key is "not authorised").
int cluster_verify(const ClusterKeys& own, const string& peer, const string& payload,
                   const string& signature, string& why);

// Frees what signing and checking left in the calling thread (the crypto library keeps a
// random generator and an error queue per thread, freed otherwise only as the thread ends). A
// thread whose end a daemon waits for calls it before it counts itself ended: a thread still
// ending as the process exits, after the library's own clean-up, would leave them unfreed.
void cluster_proof_thread_end();

// Sender side: opens a transaction to the negotiator or job queue daemon of cluster peer on a
// connected stream, with this cluster's keys. 1, or 0 with why.
int open_cluster_transaction(ZqStream& stream, RouteFlag_t flag, const char* destination, int port,
                             const string& peer, string& why);
// The same with own's keys given, naming this machine host (null: its official name), in the
// header of protocol version (an older peer's, to show what a receiver does with one).
int open_cluster_transaction_as(ZqStream& stream, RouteFlag_t flag, const char* destination,
                                int port, const ClusterKeys& own, const string& peer, string& why,
                                const char* host = nullptr,
                                int version = ZqStream::CURRENT_VERSION);

// Receiver side, for a header that claims a cluster: the challenge exchange with own's keys;
// 1 with the proven cluster, or 0 with why.
// version: as challenge_sender's.
int challenge_cluster_sender(ZqStream& stream, TransHeader& h, const ClusterKeys& own,
                             string& cluster, string& why,
                             int version = ZqStream::CURRENT_VERSION);
// The whole proof at a daemon's door: the header names this machine and port, the claimed
// cluster is not this one, the exchange with this cluster's keys, and the header's host is a
// machine with the connection's address. Fills id (method CLUSTER, the cluster, the machine;
// no user); 1, or 0 with why.
int prove_cluster_sender(ZqStream& stream, TransHeader& h, const sockaddr* peer,
                         socklen_t peer_len, int local_port, Machine* local_machine,
                         ProvenIdentity& id, string& why);
// The same with own's keys given.
int prove_cluster_sender_as(ZqStream& stream, TransHeader& h, const sockaddr* peer,
                            socklen_t peer_len, int local_port, Machine* local_machine,
                            const ClusterKeys& own, ProvenIdentity& id, string& why);

const char* cluster_machines_text(ClusterMachines which);
// 1 when id is the proof of cluster, sent from one of the hosts listed (as the
// administration file names them); else 0 with why.
int is_cluster_sender(const ProvenIdentity& id, const string& cluster,
                      const SimpleVector<string>& hosts, ClusterMachines which, string& why);
