#pragma once
// Sockets of the daemons and tools: TCP and UDP listeners on a given or an ephemeral port,
// local (unix) stream and datagram sockets in the communication directory, outgoing
// connections with a time-out. A connected socket is a stream transport
// (SocketConnection), so a ZqStream works over each kind.
//
// Waits that a stopping program must be able to break off take a wake descriptor: when it
// becomes readable the wait ends with ECANCELED.
#include <sys/socket.h>
#include <sys/types.h>

#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "lib/stream/StreamConnection.h"
#include "lib/trans/Identity.h"
#include "lib/util/String.h"

// Credentials of a local peer as the kernel gives them.
struct PeerCredentials {
  pid_t pid = -1;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
};

// A connected stream socket, with the peer's address and, once the receiving frame has
// checked the sender, its proven identity.
class SocketConnection : public FdConnection, public IdentifiedConnection {
 public:
  // Takes ownership of fd.
  SocketConnection(int fd, const sockaddr* peer, socklen_t length);

  const sockaddr* peerAddress() const { return reinterpret_cast<const sockaddr*>(&peer_); }
  socklen_t peerAddressLength() const { return peer_len_; }
  bool isLocal() const { return peer_.ss_family == AF_UNIX; }
  // The kernel's credentials of a local peer; 0, or -1 (errno) for other sockets.
  int peerCredentials(PeerCredentials& out) const;
  // The peer's address as text ("127.0.0.1:40312", "local socket").
  string peerText() const;

  // Reads from the peer, without handing anything on, until the XDR records counted from the
  // start of the connection have ended `records` times, keeping at most max bytes ahead (and
  // setting aside at most one piece beyond what has come). Later reads take the kept bytes
  // first. observe, when given, is asked after each read with 0, and before a read that needs
  // a new piece with that piece's size, and may stop the read. 1 when the record ended, 0 when
  // max bytes are kept first, -1 when the peer ended or failed (error() set), -2 when observe
  // stopped it.
  int readAhead(int records, size_t max, const std::function<bool(size_t)>& observe = nullptr);
  // Bytes the fragments of the record in progress announced so far (0 between records).
  uint64_t recordAnnounced() const { return record_announced_; }
  // Records ended so far in what was read from the peer.
  int recordsEnded() const { return records_ended_; }
  // The peer closed its side (a read found the end) between two records.
  bool endedBetweenRecords() const {
    return peer_ended_ && mark_have_ == 0 && fragment_left_ == 0;
  }
  // Ends the sending side and reads what the peer still sends, dropping it, until it closes,
  // max bytes passed or ms milliseconds went by (never past the deadline): an answer
  // written just before reaches the peer instead of being lost to the reset that closing
  // over unread bytes sends.
  void lingerClose(int64_t ms, size_t max);

  int read(void* buffer, unsigned length) override;
  // From now on a read takes no byte past the end of the record in progress (the kernel
  // keeps the rest for whoever reads the descriptor next), at the cost of a read per fragment
  // mark.
  void readRecordsExactly() { exact_ = true; }

 private:
  // Bytes that can be read without passing the end of the record in progress.
  uint64_t recordTail() const {
    return fragment_left_ > 0 ? fragment_left_ + ((mark_ & 0x80000000u) ? 0 : 4) : 4 - mark_have_;
  }
  // Follows the record marking of the bytes read from the peer.
  void follow(const char* bytes, size_t n);

  sockaddr_storage peer_{};
  socklen_t peer_len_ = 0;
  // What was read ahead, in pieces of AHEAD_PIECE bytes set aside as they fill: no more
  // than one piece beyond what came, and nothing copied as it grows.
  enum : size_t { AHEAD_PIECE = 16384 };
  struct Piece {
    std::unique_ptr<char[]> bytes;
    size_t used = 0;
  };
  std::deque<Piece> ahead_;
  size_t ahead_pos_ = 0;   // read of the first piece
  size_t ahead_kept_ = 0;  // bytes kept, not read yet
  int records_ended_ = 0;
  unsigned mark_have_ = 0;      // bytes of the current fragment header seen (0-4)
  uint32_t mark_ = 0;
  uint64_t fragment_left_ = 0;  // bytes of the current fragment still to come
  uint64_t record_announced_ = 0;
  bool peer_ended_ = false;
  bool exact_ = false;
};

// The numeric form of an address, without the port.
string address_text(const sockaddr* address, socklen_t length);
// The addresses name resolves to (IPv4 and IPv6), with port set; empty when it resolves to
// none. A numeric address is taken as it is.
std::vector<sockaddr_storage> resolve_host(const char* name, int port, int socktype);
// Replaces the system's name lookup behind resolve_host (tests); null restores it. The
// replacement answers like getaddrinfo for the name, without ports.
typedef std::vector<sockaddr_storage> (*AddressLookup)(const char* name, int socktype);
void set_address_lookup(AddressLookup lookup);
// 1 when a and b are the same host address (ports ignored; IPv4-mapped IPv6 counts as IPv4).
int same_address(const sockaddr* a, const sockaddr* b);

// A TCP connection to one of the addresses; each try waits at most timeout_s seconds (0 or
// less: 30) and ends early when wake_fd becomes readable. Null with why on failure.
SocketConnection* connect_stream(const std::vector<sockaddr_storage>& addresses, int timeout_s,
                                 int wake_fd, string& why);
SocketConnection* connect_tcp(const char* host, int port, int timeout_s, int wake_fd,
                              string& why);
// A local stream connection to path.
SocketConnection* connect_unix(const char* path, int timeout_s, int wake_fd, string& why);

// The communication directory: made with mode 0700 when missing; refused when the path is a
// symbolic link or no directory. 0, or -1 with why.
int prepare_comm_directory(const char* dir, string& why);

// A listening or datagram socket.
class Socket {
 public:
  virtual ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const { return fd_; }
  int type() const { return type_; }  // SOCK_STREAM or SOCK_DGRAM
  virtual void close();

  // The next connection of a stream listener; null with err set (ECANCELED when wake_fd
  // became readable, ETIMEDOUT after timeout_ms when that is 0 or more).
  SocketConnection* accept(int wake_fd, int timeout_ms, int& err);
  // One datagram of a datagram socket into buffer: its length, or -1 with err set. The
  // sender's address goes to from; on a local socket the kernel's credentials of the sender
  // go to creds (pid -1 when the kernel gave none).
  ssize_t receive(void* buffer, size_t length, sockaddr_storage& from, socklen_t& fromlen,
                  PeerCredentials& creds, int wake_fd, int& err);
  // Sends one datagram; its length or -1 with errno.
  ssize_t sendTo(const void* buffer, size_t length, const sockaddr* to, socklen_t tolen);

 protected:
  Socket(int fd, int type) : fd_(fd), type_(type) {}
  int fd_;
  int type_;
};

// A TCP or UDP socket bound to a port of this machine.
class InternetSocket : public Socket {
 public:
  // Binds with SO_REUSEADDR to port (0: an ephemeral one) on address (null: every address)
  // and, for a stream socket, listens. Null with why on failure.
  static InternetSocket* bind(int port, int type, const char* address, string& why);
  // An unbound datagram socket for sending to family's addresses.
  static InternetSocket* sender(int family, string& why);
  // The bound port.
  int port() const { return port_; }

 private:
  InternetSocket(int fd, int type, int port) : Socket(fd, type), port_(port) {}
  int port_;
};

// A local socket at a path in the communication directory. The path is refused when it is a
// symbolic link or something other than a socket; a socket file left there is removed only
// when it is a socket owned by this user that nobody listens on. close() removes the file
// when it is still the one this socket made.
class UnixSocket : public Socket {
 public:
  // mode: the socket file's permissions. Datagram sockets receive their senders'
  // credentials.
  static UnixSocket* bind(const char* path, int type, mode_t mode, string& why);
  // An unbound local datagram socket for sending.
  static UnixSocket* sender(string& why);
  ~UnixSocket() override { close(); }
  void close() override;
  const string& path() const { return path_; }

 private:
  UnixSocket(int fd, int type, const char* path) : Socket(fd, type), path_(path) {}
  string path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// Both ends of a pipe as stream transports (read end first); 0, or -1 with errno.
int make_pipe(StreamConnection* ends[2]);
