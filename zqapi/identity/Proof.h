#pragma once
// The proof of who is at the other end of a connection, made fresh for every exchange so
// that nothing a listener catches can be used again:
//
//   TCP       the sender names the destination (host, port) and sends a fresh challenge in
//             its header; the receiver checks that the destination is itself, answers with a
//             challenge of its own and a credential over the sender's challenge; the sender
//             checks that a daemon user of the cluster made it before it sends its own
//             credential over the receiver's challenge, and only then the transaction.
//   UDP       one credential over the destination and a sequence number that only grows,
//             also across restarts and clock steps (next_datagram_sequence); the receiver
//             keeps the last number per sending host and user and refuses any not above it.
//   local     the kernel names both ends (SO_PEERCRED, SCM_CREDENTIALS); no credential.
//
// Credential payloads (every field as the header carries it, numbers in decimal):
//   receiver  "zorq-receiver <version> <destination> <port> <number> <sender's challenge>"
//   sender    "zorq-transaction <version> <host> <destination> <port> <number>
//              <receiver's challenge>"
//   datagram  "zorq-datagram <version> <host> <destination> <port> <number> <sequence>"
#include <sys/socket.h>

#include <cstdint>

#include "lib/stream/ZqStream.h"
#include "lib/trans/Identity.h"
#include "lib/util/String.h"
#include "zqapi/trans/TransHeader.h"

class Machine;
struct MungeCredential;
struct PeerCredentials;

// Seconds a proof credential is good for: the exchange needs a round trip, the rest covers
// clocks of the cluster's machines that differ a little.
enum { PROOF_TTL_S = 30 };
// Seconds a sender waits for the receiver's challenge.
enum { CHALLENGE_WAIT_S = 10 };

string receiver_payload(const TransHeader& h);
string sender_payload(const TransHeader& h, const string& receiver_challenge);
string datagram_payload(const TransHeader& h);
// A fresh random challenge (hexadecimal text).
string fresh_challenge();
// The next datagram sequence number of this process's user on this machine: above every one
// given before, also by an earlier run, whatever the clocks do. The numbers are kept in the
// store set below (the daemon's communication directory): each process takes a block of them
// from its file, synced before the first of them goes out, so a restarted sender goes on
// above its last; a new store begins at the wall clock in microseconds, above what senders of
// earlier builds gave, and only counts from there. 0 (with why) when no number can be given:
// no store was set or its file cannot be used, so no datagram leaves unnumbered.
int64_t next_datagram_sequence(string* why = nullptr);
// The directory of the sequence store: its file is "dgram_sequence.<euid>" there, created
// mode 0600 and used only when it is a regular file of this user, never through a link.
// Setting another directory takes the next block from there (never below a number given).
void set_datagram_sequence_store(const char* directory);
// Numbers a process takes from its store at a time.
enum { DATAGRAM_SEQUENCE_BLOCK = 4096 };

// Sender side. Opens a transaction on a connected stream: the header for flag to destination
// (its host as this cluster names it, and its port), then on TCP the challenge and proof
// exchange, which checks the receiver first; on a local socket (local set) the kernel's
// credentials of the receiver. The stream is left where the transaction's records begin.
// 1, or 0 with why.
int open_transaction(ZqStream& stream, RouteFlag_t flag, const char* destination, int port,
                     bool local, string& why);
// The same to a receiver that may also run as user (a user's own program that waits for
// its job's answers): the receiver proves itself as a daemon user or as that user.
int open_transaction_to_user(ZqStream& stream, RouteFlag_t flag, const char* destination,
                             int port, uid_t user, string& why);
// The header of a datagram to destination (with its credential unless local).
int write_datagram_header(ZqStream& stream, RouteFlag_t flag, const char* destination, int port,
                          bool local, string& why);
// Writes header h and reads the receiver's challenge, which gets CHALLENGE_WAIT_S at most;
// 1, or 0 with why.
int write_header_read_challenge(ZqStream& stream, const TransHeader& h, TransChallenge& c,
                                string& why);
// Checks the receiver's challenge answer to header h; 1, or 0 with why.
int check_receiver(const TransHeader& h, const TransChallenge& c, string& why);

// Receiver side. Each proves the sender of header h and fills id; 1, or 0 with why.
// A stream connection: local set for a local socket (the kernel's credentials of the sender
// and the local machine), else the challenge exchange on stream; peer is the sender's
// address, local_port the port the connection came in on.
int prove_stream_sender(ZqStream& stream, TransHeader& h, const sockaddr* peer,
                        socklen_t peer_len, int local_port, const PeerCredentials* local,
                        Machine* local_machine, ProvenIdentity& id, string& why);
// The challenge exchange alone: answers the sender's challenge with one of our own (naming
// version as this receiver's; 0 names none, as an older receiver), reads its proof into
// h.token and checks it (cred filled), without looking at machines.
int challenge_sender(ZqStream& stream, TransHeader& h, MungeCredential& cred, string& why,
                     int version = ZqStream::CURRENT_VERSION);
// A datagram, received on local_port (creds for a local datagram).
int prove_datagram_sender(const TransHeader& h, const sockaddr* peer, socklen_t peer_len,
                          int local_port, const PeerCredentials* local, Machine* local_machine,
                          ProvenIdentity& id, string& why);
// Forgets the datagram sequences seen so far (tests).
void forget_datagram_sequences();

// The user name of uid ("uid N" form when the password file has none).
string user_name_of(uid_t uid);

// Checks that header h names this machine (local) and the port it arrived on; 1, or 0 with
// why.
int check_trans_destination(const TransHeader& h, int local_port, Machine* local, string& why);

// 1 when d is the machine this process runs on: the local machine's record, or a machine
// one of whose addresses is configured on an interface here.
int is_this_machine(Machine* d, Machine* local);
