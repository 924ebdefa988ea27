/*
 * Opens, accepts, reads and closes TCP, UDP and local sockets. Outgoing connections run from an
 * address list through connect_stream to connect_one; listeners come from the bind functions and
 * hand out SocketConnection objects through accept. Waits for connecting, accepting and receiving
 * also watch a wake_fd, whose readiness ends them with ECANCELED. SocketConnection follows the
 * record marks in the bytes it reads, so readAhead can store input up to a record's end and read
 * can deliver it later in order.
 */
#include "zqapi/net/Socket.h"


#include <arpa/inet.h>
#include <stdint.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "lib/thread/Clock.h"
#include "zqapi/log/Debug.h"

namespace {

// Connections the kernel holds for a listener until it accepts them (capped by the kernel's
// somaxconn): on one machine hundreds of starters and daemons connect at once, and a full
// queue makes a local connect fail outright.
constexpr int LISTEN_BACKLOG = SOMAXCONN;

// The error number is an argument, so callers pick up errno before building the text can change
// it.
string errtext(const char* what, int err) {
  string s(what);
  s += ": ";
  s += strerror(err);
  return s;
}

// Waits for events on fd, or for wake_fd to become readable (ECANCELED), or timeout_ms
// (ETIMEDOUT; below 0 waits without limit). The kernel does the waiting: socket waits run on
// its monotonic clock. 1 when fd is ready, else -1 with errno set.
int wait_fd(int fd, short events, int wake_fd, int timeout_ms) {
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
    // Without a wake_fd just the first entry is polled.
    int n = ::poll(p, wake_fd >= 0 ? 2 : 1, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    // Looked at before fd, so a request to stop wins when both are ready.
    if (wake_fd >= 0 && (p[1].revents & POLLIN)) {
      errno = ECANCELED;
      return -1;
    }
    // An error or hang-up on fd also counts as ready; the system call that follows reports it.
    return 1;
  }
}

// Connect wants the length that belongs to the family, not the size of the whole storage; an
// unknown family falls back to that size.
socklen_t sockaddr_length(const sockaddr_storage& a) {
  switch (a.ss_family) {
    case AF_INET:
      return sizeof(sockaddr_in);
    case AF_INET6:
      return sizeof(sockaddr_in6);
    case AF_UNIX:
      return sizeof(sockaddr_un);
  }
  return sizeof a;
}

int fill_unix_address(const char* path, sockaddr_un& a, string& why) {
  memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  // The >= keeps one byte for the closing NUL, so strcpy below cannot run past sun_path: with 108
  // bytes, as on Linux, 107 characters fit.
  if (path == nullptr || path[0] == '\0' || strlen(path) >= sizeof a.sun_path) {
    why = "local socket path empty or too long";
    return -1;
  }
  strcpy(a.sun_path, path);
  return 0;
}

// For measuring spans: setting the wall clock does not move it.
int64_t monotonic_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Connects a fresh socket of family to address, bounded by timeout_s and wake_fd.
int connect_one(const sockaddr* address, socklen_t length, int timeout_s, int wake_fd,
                string& why, int& err_out) {
  // Stays 0 when the socket or the connect itself fails; a cancelled or timed-out wait sets it, so
  // connect_stream can tell a stop request from an address that does not answer.
  err_out = 0;
  // Non-blocking, so connect returns at once and the waiting is done in poll, where the time-out
  // and wake_fd apply.
  int fd = ::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    why = errtext("socket", errno);
    return -1;
  }
  // A time-out of 0 or less means 30 seconds.
  const int64_t limit_ms = (timeout_s > 0 ? timeout_s : 30) * 1000LL;
  const int64_t began = monotonic_ms();
  int pause_ms = 1;
  int rc;
  // A local listener whose backlog is full refuses at once with EAGAIN (as a TCP connect does
  // that finds no free local port): nothing is under way then, and the socket, connected to
  // nothing, would poll as writable. Try again a little later, within the time-out.
  while ((rc = ::connect(fd, address, length)) != 0 && errno == EAGAIN) {
    const int64_t left = limit_ms - (monotonic_ms() - began);
    if (left <= 0) {
      err_out = ETIMEDOUT;
      why = "connect: the receiver's queue of connections stayed full";
      ::close(fd);
      return -1;
    }
    pollfd wake{wake_fd, POLLIN, 0};
    // Serves as a sleep that wake_fd can cut short; with no wake_fd it polls nothing and just
    // waits. The pause never exceeds the time left.
    int n = ::poll(&wake, wake_fd >= 0 ? 1 : 0, static_cast<int>(std::min<int64_t>(pause_ms, left)));
    if (n > 0) {
      err_out = ECANCELED;
      why = errtext("connect", ECANCELED);
      ::close(fd);
      return -1;
    }
    // The pauses grow 1, 2, 4, 8, 16, 32 and then stay at 50 ms: quick at first, yet without
    // spinning on a queue that stays full.
    pause_ms = std::min(pause_ms * 2, 50);
  }
  if (rc != 0) {
    if (errno != EINPROGRESS) {
      why = errtext("connect", errno);
      ::close(fd);
      return -1;
    }
    if (wait_fd(fd, POLLOUT, wake_fd, (timeout_s > 0 ? timeout_s : 30) * 1000) < 0) {
      err_out = errno;
      why = errtext("connect", errno);
      ::close(fd);
      return -1;
    }
    // Writable means that the connect has ended, not that it worked; SO_ERROR holds its outcome.
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) {
      why = errtext("connect", err);
      ::close(fd);
      return -1;
    }
  }
  // Non-blocking mode served the connect alone; the caller gets a blocking descriptor.
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace

SocketConnection::SocketConnection(int fd, const sockaddr* peer, socklen_t length)
    : FdConnection(fd, true) {
  // An address larger than peer_ is not copied, so the memcpy stays within the member.
  if (peer != nullptr && length > 0 && length <= sizeof peer_) {
    memcpy(&peer_, peer, length);
    peer_len_ = length;
  }
  // Records are small and answered one by one: waiting to fill a segment would hold each
  // for a delayed acknowledgement.
  if (fd >= 0 && (peer_.ss_family == AF_INET || peer_.ss_family == AF_INET6)) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
}

// Tracks record marking as in ONC RPC over TCP: a four-byte big-endian mark, whose top bit says
// last fragment and whose other 31 bits give the length, then that many bytes. State is kept in
// members, so a mark or fragment may be split over any number of reads. The bytes 80 00 00 05
// announce a last fragment of 5; once five more have passed, records_ended_ goes up by one.
void SocketConnection::follow(const char* bytes, size_t n) {
  size_t i = 0;
  while (i < n) {
    if (fragment_left_ > 0) {
      size_t take = std::min<uint64_t>(fragment_left_, n - i);
      fragment_left_ -= take;
      i += take;
      // mark_ still holds the mark of the fragment just finished, which is why it is not cleared
      // when the fourth byte is in.
      if (fragment_left_ == 0 && (mark_ & 0x80000000u)) {
        ++records_ended_;
        record_announced_ = 0;
      }
      continue;
    }
    // The first byte of a new mark starts from 0, dropping the old mark; later ones shift in from
    // the right.
    mark_ = (mark_have_ == 0 ? 0 : mark_) << 8 | static_cast<unsigned char>(bytes[i++]);
    if (++mark_have_ < 4) continue;
    mark_have_ = 0;
    fragment_left_ = mark_ & 0x7FFFFFFFu;
    // Sums the fragments of the current record: 100 and then 50 make 150. It returns to 0 when the
    // record ends.
    record_announced_ += fragment_left_;
    // An empty last fragment has no bytes to count down, so the branch above would miss the end of
    // its record.
    if (fragment_left_ == 0 && (mark_ & 0x80000000u)) {
      ++records_ended_;
      record_announced_ = 0;
    }
  }
}

// Hands out stored bytes before asking the peer, which keeps the stream in order. Stored bytes
// went through follow when readAhead fetched them and must not be counted again. A call may return
// fewer bytes than asked, since it stops at the end of a piece.
int SocketConnection::read(void* buffer, unsigned length) {
  while (!ahead_.empty()) {
    Piece& p = ahead_.front();
    const size_t n = std::min<size_t>(length, p.used - ahead_pos_);
    memcpy(buffer, p.bytes.get() + ahead_pos_, n);
    ahead_pos_ += n;
    ahead_kept_ -= n;
    // A piece that readAhead added but could not fill has used 0: it is dropped here, and the loop
    // goes on to the next piece or the peer.
    if (ahead_pos_ == p.used) {
      ahead_.pop_front();
      ahead_pos_ = 0;
    }
    if (n > 0) return static_cast<int>(n);
  }
  // With exact_ set, a large buffer does not make this read take more than recordTail() bytes from
  // the peer.
  if (exact_) length = static_cast<unsigned>(std::min<uint64_t>(length, recordTail()));
  int n = readPeer(buffer, length);
  if (n > 0) follow(static_cast<const char*>(buffer), static_cast<size_t>(n));
  return n;
}

// Stores input until records_ended_ reaches records. Returns 1 when it has, 0 when max bytes are
// stored first, -1 when the peer ended or reading failed, and -2 when observe said no. Bytes
// stored so far are kept in every case and go to later reads.
int SocketConnection::readAhead(int records, size_t max,
                                const std::function<bool(size_t)>& observe) {
  while (records_ended_ < records) {
    if (ahead_kept_ >= max) return 0;
    if (ahead_.empty() || ahead_.back().used == AHEAD_PIECE) {
      // observe hears the size of a piece before it is allocated and can refuse it; the call with
      // 0 after each read lets it stop the work without new memory.
      if (observe && !observe(AHEAD_PIECE)) return -2;
      ahead_.push_back(Piece{std::unique_ptr<char[]>(new char[AHEAD_PIECE]), 0});
    }
    Piece& p = ahead_.back();
    // The smallest of three bounds applies: room in the piece, bytes left under max and, with
    // exact_, the record's tail. UINT64_MAX takes the last one out of play.
    int n = readPeer(p.bytes.get() + p.used,
                     static_cast<unsigned>(std::min<uint64_t>(
                         std::min<size_t>(AHEAD_PIECE - p.used, max - ahead_kept_),
                         exact_ ? recordTail() : UINT64_MAX)));
    if (n <= 0) {
      // An end of stream before the wanted records are complete is a failure, reported as a reset
      // connection.
      if (n == 0) {
        peer_ended_ = true;
        fail(ECONNRESET);
      }
      return -1;
    }
    // Must come before p.used moves, because the old value locates the new bytes.
    follow(p.bytes.get() + p.used, static_cast<size_t>(n));
    p.used += static_cast<size_t>(n);
    ahead_kept_ += static_cast<size_t>(n);
    if (observe && !observe(0)) return -2;
  }
  return 1;
}

// Ends the sending side, then reads and discards what the peer still sends. Closing a TCP socket
// with unread input can send a reset, which may cost the peer the last reply. The descriptor
// itself stays open here.
void SocketConnection::lingerClose(int64_t ms, size_t max) {
  if (get_fd() < 0) return;
  ::shutdown(get_fd(), SHUT_WR);
  const int64_t before = deadline();
  // The earlier of the two deadlines counts, so lingering can shorten the time allowed but not
  // extend it.
  setDeadline(std::min(before, Clock::deadline_in(ms)));
  const int64_t limit = readLimit();
  // The read limit is set to -1 for the draining; it and the deadline get their old values back at
  // the end.
  setReadLimit(-1);
  char chunk[4096];
  size_t dropped = 0;
  while (dropped < max) {
    int n = readPeer(chunk, static_cast<unsigned>(std::min(sizeof chunk, max - dropped)));
    if (n <= 0) break;
    dropped += static_cast<size_t>(n);
  }
  setReadLimit(limit);
  setDeadline(before);
}

// The kernel noted these ids when the connection was set up, so they do not follow later changes
// in the peer. Other than local sockets fail with ENOTSOCK.
int SocketConnection::peerCredentials(PeerCredentials& out) const {
  if (!isLocal()) {
    errno = ENOTSOCK;
    return -1;
  }
  ucred c{};
  socklen_t len = sizeof c;
  if (getsockopt(get_fd(), SOL_SOCKET, SO_PEERCRED, &c, &len) != 0) return -1;
  out.pid = c.pid;
  out.uid = c.uid;
  out.gid = c.gid;
  return 0;
}

string SocketConnection::peerText() const {
  if (isLocal()) return string("local socket");
  char port[16];
  int p = 0;
  if (peer_.ss_family == AF_INET) p = ntohs(reinterpret_cast<const sockaddr_in&>(peer_).sin_port);
  if (peer_.ss_family == AF_INET6)
    p = ntohs(reinterpret_cast<const sockaddr_in6&>(peer_).sin6_port);
  snprintf(port, sizeof port, ":%d", p);
  return address_text(peerAddress(), peer_len_) + port;
}

string address_text(const sockaddr* address, socklen_t length) {
  if (address == nullptr || length == 0) return string("unknown");
  char host[NI_MAXHOST];
  if (address->sa_family == AF_UNIX) return string("local socket");
  // Numeric form needs no name lookup, so writing a log line does not wait for a name server.
  if (getnameinfo(address, length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
    return string("unknown");
  return string(host);
}

namespace {
// Atomic, so the lookup can be replaced while another thread resolves. Null means getaddrinfo.
std::atomic<AddressLookup> address_lookup{nullptr};
}  // namespace

void set_address_lookup(AddressLookup lookup) { address_lookup.store(lookup); }

// Returns the addresses in the order found, which is the order connect_stream tries them in. An
// empty result stands for failure.
std::vector<sockaddr_storage> resolve_host(const char* name, int port, int socktype) {
  std::vector<sockaddr_storage> out;
  if (name == nullptr || name[0] == '\0') return out;
  if (AddressLookup lookup = address_lookup.load()) {
    // The lookup is not told the port, so it is filled in here. Its answer is final: an empty one
    // does not fall back to getaddrinfo.
    out = lookup(name, socktype);
    for (auto& a : out) {
      if (a.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in&>(a).sin_port = htons(static_cast<uint16_t>(port));
      else if (a.ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6&>(a).sin6_port = htons(static_cast<uint16_t>(port));
    }
    return out;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socktype;
  addrinfo* res = nullptr;
  char service[16];
  snprintf(service, sizeof service, "%d", port > 0 ? port : 0);
  if (getaddrinfo(name, service, &hints, &res) != 0) return out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    sockaddr_storage s{};
    memcpy(&s, a->ai_addr, a->ai_addrlen);
    bool dup = false;
    // same_address treats an IPv4 address and its IPv6-mapped form as equal, so the family is
    // compared too: both forms stay in the list, since they need different sockets.
    for (auto& o : out) dup = dup || (same_address(reinterpret_cast<sockaddr*>(&o),
                                                   reinterpret_cast<sockaddr*>(&s)) &&
                                      o.ss_family == s.ss_family);
    if (!dup) out.push_back(s);
  }
  freeaddrinfo(res);
  return out;
}

// Compares hosts and ignores ports. Gives 0 for null and for families other than IPv4 and IPv6.
int same_address(const sockaddr* a, const sockaddr* b) {
  if (a == nullptr || b == nullptr) return 0;
  auto v4 = [](const sockaddr* s, in_addr& out) {
    if (s->sa_family == AF_INET) {
      out = reinterpret_cast<const sockaddr_in*>(s)->sin_addr;
      return true;
    }
    if (s->sa_family == AF_INET6) {
      const in6_addr& x = reinterpret_cast<const sockaddr_in6*>(s)->sin6_addr;
      if (IN6_IS_ADDR_V4MAPPED(&x)) {
        // A mapped address carries the IPv4 address in the last 4 of its 16 bytes, hence offset
        // 12.
        memcpy(&out, x.s6_addr + 12, 4);
        return true;
      }
    }
    return false;
  };
  in_addr x4, y4;
  if (v4(a, x4) && v4(b, y4)) return x4.s_addr == y4.s_addr;
  if (a->sa_family == AF_INET6 && b->sa_family == AF_INET6)
    return memcmp(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr,
                  &reinterpret_cast<const sockaddr_in6*>(b)->sin6_addr, sizeof(in6_addr)) == 0;
  return 0;
}

// The first address that answers wins, and the caller owns the result. The time-out holds for each
// address, not for the list, and after a complete failure why tells about the last one tried.
SocketConnection* connect_stream(const std::vector<sockaddr_storage>& addresses, int timeout_s,
                                 int wake_fd, string& why) {
  if (addresses.empty()) {
    why = "no address to connect to";
    return nullptr;
  }
  for (const auto& a : addresses) {
    const sockaddr* sa = reinterpret_cast<const sockaddr*>(&a);
    int err;
    int fd = connect_one(sa, sockaddr_length(a), timeout_s, wake_fd, why, err);
    if (fd >= 0) return new SocketConnection(fd, sa, sockaddr_length(a));
    // A stop request is meant for the whole attempt, so the remaining addresses are not tried.
    if (err == ECANCELED) break;
  }
  return nullptr;
}

SocketConnection* connect_tcp(const char* host, int port, int timeout_s, int wake_fd,
                              string& why) {
  auto addresses = resolve_host(host, port, SOCK_STREAM);
  if (addresses.empty()) {
    why = string("cannot resolve host ") + (host ? host : "");
    return nullptr;
  }
  return connect_stream(addresses, timeout_s, wake_fd, why);
}

SocketConnection* connect_unix(const char* path, int timeout_s, int wake_fd, string& why) {
  sockaddr_un a;
  if (fill_unix_address(path, a, why) != 0) return nullptr;
  int err;
  int fd = connect_one(reinterpret_cast<sockaddr*>(&a), sizeof a, timeout_s, wake_fd, why, err);
  if (fd < 0) return nullptr;
  return new SocketConnection(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

int prepare_comm_directory(const char* dir, string& why) {
  if (dir == nullptr || dir[0] == '\0') {
    why = "no communication directory";
    return -1;
  }
  struct stat st;
  // lstat looks at a link itself, not at its target, which the symbolic link test below depends
  // on.
  if (lstat(dir, &st) != 0) {
    if (errno != ENOENT || mkdir(dir, 0700) != 0) {
      why = errtext(dir, errno);
      return -1;
    }
    // Looked up again after mkdir, so the checks below run on what is really there.
    if (lstat(dir, &st) != 0) {
      why = errtext(dir, errno);
      return -1;
    }
  }
  if (S_ISLNK(st.st_mode)) {
    why = string(dir) + " is a symbolic link";
    return -1;
  }
  if (!S_ISDIR(st.st_mode)) {
    why = string(dir) + " is not a directory";
    return -1;
  }
  return 0;
}

// The derived part is gone by now, so just the descriptor can be closed here.
Socket::~Socket() { Socket::close(); }

void Socket::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second close harmless and lets accept and receive report EBADF.
  fd_ = -1;
}

// The caller owns the connection returned. Null comes with the reason in err: ETIMEDOUT, ECANCELED
// from wake_fd, EBADF for a closed socket, or the system's error.
SocketConnection* Socket::accept(int wake_fd, int timeout_ms, int& err) {
  for (;;) {
    if (fd_ < 0) {
      err = EBADF;
      return nullptr;
    }
    if (wait_fd(fd_, POLLIN, wake_fd, timeout_ms) < 0) {
      err = errno;
      return nullptr;
    }
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    // Flags of the listener are not inherited on Linux: the new descriptor is blocking, and closed
    // on exec because of the flag given here.
    int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd >= 0) return new SocketConnection(fd, reinterpret_cast<sockaddr*>(&peer), len);
    // A connection that went away before it was taken is no reason to stop listening.
    if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED || errno == EPROTO) continue;
    err = errno;
    return nullptr;
  }
}

ssize_t Socket::receive(void* buffer, size_t length, sockaddr_storage& from, socklen_t& fromlen,
                        PeerCredentials& creds, int wake_fd, int& err) {
  // Keeps its default values unless the kernel attaches credentials, so a caller must be ready for
  // a datagram without them.
  creds = PeerCredentials{};
  for (;;) {
    if (fd_ < 0) {
      err = EBADF;
      return -1;
    }
    if (wait_fd(fd_, POLLIN, wake_fd, -1) < 0) {
      err = errno;
      return -1;
    }
    iovec iov{buffer, length};
    // CMSG_SPACE counts the header and padding as well as the ucred, and the buffer needs the
    // alignment of a cmsghdr.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // Poll can report a datagram that is gone by the time it is read. MSG_DONTWAIT turns that into
    // EAGAIN and a new wait, where wake_fd is watched, instead of a block here.
    ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      err = errno;
      return -1;
    }
    fromlen = msg.msg_namelen;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
          c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
        ucred u;
        // Copied out because CMSG_DATA need not be aligned for a ucred.
        memcpy(&u, CMSG_DATA(c), sizeof u);
        creds.pid = u.pid;
        creds.uid = u.uid;
        creds.gid = u.gid;
      }
    }
    // A datagram longer than the buffer is cut; it is refused, not half-read.
    if (msg.msg_flags & MSG_TRUNC) {
      err = EMSGSIZE;
      return -1;
    }
    return n;
  }
}

ssize_t Socket::sendTo(const void* buffer, size_t length, const sockaddr* to, socklen_t tolen) {
  for (;;) {
    // MSG_NOSIGNAL makes a broken connection an EPIPE error instead of a signal that could end the
    // process.
    ssize_t n = ::sendto(fd_, buffer, length, MSG_NOSIGNAL, to, tolen);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// Accepts port 0, for which the kernel picks a free one. A null or empty address listens on all
// IPv4 interfaces. Returns null with why on failure; otherwise the caller owns the socket.
InternetSocket* InternetSocket::bind(int port, int type, const char* address, string& why) {
  if (port < 0 || port > 65535) {
    why = "port out of range";
    return nullptr;
  }
  sockaddr_storage a{};
  socklen_t alen = sizeof(sockaddr_in);
  auto* in = reinterpret_cast<sockaddr_in*>(&a);
  in->sin_family = AF_INET;
  in->sin_port = htons(static_cast<uint16_t>(port));
  in->sin_addr.s_addr = htonl(INADDR_ANY);
  if (address != nullptr && address[0] != '\0') {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&a);
    if (inet_pton(AF_INET, address, &in->sin_addr) != 1) {
      // in and in6 lie over the same storage, so the IPv4 fields are wiped before the address is
      // tried as IPv6; otherwise they would remain in the IPv6 structure.
      memset(&a, 0, sizeof a);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(static_cast<uint16_t>(port));
      if (inet_pton(AF_INET6, address, &in6->sin6_addr) != 1) {
        why = string("not a numeric address: ") + address;
        return nullptr;
      }
      alen = sizeof(sockaddr_in6);
    }
  }
  int fd = ::socket(a.ss_family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    why = errtext("socket", errno);
    return nullptr;
  }
  int on = 1;
  // Lets a restarted program take its port again while old connections linger in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), alen) != 0 ||
      (type == SOCK_STREAM && ::listen(fd, LISTEN_BACKLOG) != 0)) {
    char what[32];
    snprintf(what, sizeof what, "port %d", port);
    why = errtext(what, errno);
    ::close(fd);
    return nullptr;
  }
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  // Asks which port was really bound, which matters when port 0 was requested.
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  int actual = bound.ss_family == AF_INET6
                   ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                   : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  return new InternetSocket(fd, type, actual);
}

InternetSocket* InternetSocket::sender(int family, string& why) {
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    why = errtext("socket", errno);
    return nullptr;
  }
  // Not bound, so the port is recorded as 0; the kernel assigns one at the first send.
  return new InternetSocket(fd, SOCK_DGRAM, 0);
}

// Clears a stale socket from path, then makes the new one: bind, mode, listen, rename. Each
// failure after the socket is opened closes it, and after the bind also removes the name that was
// made.
UnixSocket* UnixSocket::bind(const char* path, int type, mode_t mode, string& why) {
  sockaddr_un a;
  if (fill_unix_address(path, a, why) != 0) return nullptr;
  struct stat st;
  if (lstat(path, &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      why = string(path) + " is a symbolic link";
      return nullptr;
    }
    // Files that are not sockets, and sockets of other users, are left alone.
    if (!S_ISSOCK(st.st_mode) || st.st_uid != geteuid()) {
      why = string(path) + " exists and is not a socket of this user";
      return nullptr;
    }
    // A stream socket with a live listener accepts a trial connection; if the connect fails, the
    // path is taken as left over and removed. Datagram sockets are replaced without such a trial.
    if (type == SOCK_STREAM) {
      string ignored;
      if (SocketConnection* live = connect_unix(path, 2, -1, ignored)) {
        delete live;
        why = string(path) + " is in use by a running program";
        return nullptr;
      }
    }
    if (unlink(path) != 0) {
      why = errtext(path, errno);
      return nullptr;
    }
  } else if (errno != ENOENT) {
    why = errtext(path, errno);
    return nullptr;
  }
  int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    why = errtext("socket", errno);
    return nullptr;
  }
  if (type == SOCK_DGRAM) {
    int on = 1;
    // Has the kernel attach the sender's ids to datagrams, which Socket::receive reads. Stream
    // connections use SO_PEERCRED instead.
    setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
  }
  // The socket is made under a name of its own and renamed into place once it has its mode
  // and listens: a client that finds the path is served, none is refused (or, not yet allowed
  // by the mode, turned away) between the bind and the listen.
  std::string staged = std::string(path) + "." + std::to_string(getpid()) + ".new";
  // For path /tmp/zq and process 412 the name is /tmp/zq.412.new: the same directory, so the
  // rename stays on one file system and replaces the path in one step.
  sockaddr_un at;
  string unused;
  if (fill_unix_address(staged.c_str(), at, unused) != 0) {
    staged = path;  // no room for the longer name: made in place
    at = a;
  } else if (lstat(staged.c_str(), &st) == 0) {
    // Left by a process of this number that was killed while it made its socket.
    if (!S_ISSOCK(st.st_mode) || st.st_uid != geteuid() || unlink(staged.c_str()) != 0) {
      why = string(staged.c_str()) + " exists and is not a socket of this user";
      ::close(fd);
      return nullptr;
    }
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    why = errtext(path, errno);
    ::close(fd);
    return nullptr;
  }
  // True already when the socket was made in place, which skips the rename below.
  bool placed = staged == path;
  // The chain stops at the first failure, and its order matters: mode and listen come before the
  // rename that makes the socket visible, and lstat comes last to read the identity of what lies
  // at path.
  if (chmod(staged.c_str(), mode) != 0 || (type == SOCK_STREAM && ::listen(fd, LISTEN_BACKLOG) != 0) ||
      (!placed && !(placed = rename(staged.c_str(), path) == 0)) || lstat(path, &st) != 0) {
    why = errtext(path, errno);
    ::close(fd);
    // placed tells which of the two names the socket has at this moment.
    unlink(placed ? path : staged.c_str());
    return nullptr;
  }
  auto* s = new UnixSocket(fd, type, path);
  // Device and inode identify this very socket, so close can tell it from a later one at the same
  // path.
  s->dev_ = st.st_dev;
  s->ino_ = st.st_ino;
  return s;
}

UnixSocket* UnixSocket::sender(string& why) {
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    why = errtext("socket", errno);
    return nullptr;
  }
  // The empty path tells close that there is no file to remove.
  return new UnixSocket(fd, SOCK_DGRAM, "");
}

void UnixSocket::close() {
  // Worked out first, because Socket::close sets fd_ to -1. A second call therefore does not touch
  // the path.
  bool bound = fd_ >= 0 && path_.length() > 0;
  Socket::close();
  if (!bound) return;
  struct stat st;
  // Another process may have put its own socket at this path meanwhile; the file is removed if it
  // is still the one made here.
  if (lstat(path_.data(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == dev_ &&
      st.st_ino == ino_)
    unlink(path_.data());
}

// ends[0] is the reading end and ends[1] the writing end; the caller owns both. On failure errno
// is set and ends is left untouched.
int make_pipe(StreamConnection* ends[2]) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  ends[0] = new FdConnection(fds[0], true);
  ends[1] = new FdConnection(fds[1], true);
  return 0;
}
