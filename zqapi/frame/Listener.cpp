// The frame's listeners: accepting connections and datagrams, the limits and deadlines of
// unproven connections, the proof of the sender and the dispatch to the command table.
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/frame/NetProcess.h"
#include "lib/stream/NetRecordStream.h"
#include "lib/thread/Clock.h"
#include "lib/thread/Thread.h"
#include "lib/trans/Machine.h"
#include "zqapi/frame/FrameThread.h"
#include "zqapi/identity/ClusterProof.h"
#include "zqapi/identity/Proof.h"
#include "zqapi/identity/SenderClass.h"
#include "zqapi/log/Debug.h"
#include "zqapi/net/Socket.h"
#include "zqapi/trans/TransHeader.h"

namespace {

// Datagrams longer than this are refused (local datagrams may exceed a UDP datagram).
constexpr size_t MAX_DATAGRAM = 256 * 1024;
// Pause of a listener whose accept fails for want of descriptors.
constexpr int64_t ACCEPT_BACKOFF_MS = 100;
// What a refused sender may still send, unread, before its connection closes.
constexpr int64_t REFUSAL_LINGER_MS = 2000;
constexpr size_t REFUSAL_LINGER_BYTES = 64 * 1024;

// A datagram's bytes as a stream transport, with the identity proven for its sender.
class DatagramConnection : public MemoryConnection, public IdentifiedConnection {
 public:
  DatagramConnection(const void* bytes, unsigned length) : MemoryConnection(bytes, length) {}
};

// The port a connection came in on (0 when it has none).
int local_port(int fd) {
  sockaddr_storage here{};
  socklen_t len = sizeof here;
  if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&here), &len) != 0) return 0;
  if (here.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in&>(here).sin_port);
  if (here.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6&>(here).sin6_port);
  return 0;
}

// Drops a descriptor from the set shutdown breaks off.
struct ActiveFd {
  std::mutex& m;
  std::set<int>& fds;
  int fd;
  ~ActiveFd() {
    if (fd < 0) return;
    std::lock_guard<std::mutex> g(m);
    fds.erase(fd);
  }
};

}  // namespace

void NetProcess::startThreads() {
  if (netprocessStreamPort() != 0) startStreamConnectionThread();
  if (netprocessDgramPort() != 0) {
    dgram_listener_.port = netprocessDgramPort();
    startDgramConnectionThread(&dgram_listener_);
  }
  if (netprocessUnixPath() != nullptr) startUnixConnectionThread();
  if (const char* p = netprocessUnixDgramPath()) {
    unix_dgram_listener_.path = p;
    startUnixConnectionThread(&unix_dgram_listener_);
  }
}

int NetProcess::startStreamConnectionThread() {
  stream_listener_.port = netprocessStreamPort();
  if (const char* s = netprocessService()) stream_listener_.service = s;
  return startStreamConnectionThread(&stream_listener_);
}

int NetProcess::startStreamConnectionThread(InetListenInfo* info) {
  info->socktype = SOCK_STREAM;
  string why;
  InternetSocket* s =
      InternetSocket::bind(info->port == EPHEMERAL_PORT ? 0 : info->port, SOCK_STREAM, nullptr, why);
  if (s == nullptr) {
    dprintfx(D_ALWAYS, "%s: cannot listen on %s: %s\n", myName(), info->identity().data(),
             why.data());
    handleOpenReturn(-1);
    return -1;
  }
  delete info->socket;
  info->socket = s;
  info->port = s->port();
  return startListener(info);
}

int NetProcess::startDgramConnectionThread(InetListenInfo* info) {
  info->socktype = SOCK_DGRAM;
  string why;
  InternetSocket* s =
      InternetSocket::bind(info->port == EPHEMERAL_PORT ? 0 : info->port, SOCK_DGRAM, nullptr, why);
  if (s == nullptr) {
    dprintfx(D_ALWAYS, "%s: cannot receive datagrams on %s: %s\n", myName(),
             info->identity().data(), why.data());
    handleOpenReturn(-1);
    return -1;
  }
  delete info->socket;
  info->socket = s;
  info->port = s->port();
  return startListener(info);
}

int NetProcess::startUnixConnectionThread() {
  const char* p = netprocessUnixPath();
  if (p == nullptr) return -1;
  unix_listener_.path = p;
  unix_listener_.socktype = SOCK_STREAM;
  unix_listener_.mode = netprocessUnixMode();
  return startUnixConnectionThread(&unix_listener_);
}

Socket* NetProcess::bindLocalSocket(UnixListenInfo* info, string& why) {
  string dir(info->path);
  const char* slash = strrchr(info->path.data(), '/');
  if (slash != nullptr) dir = string(info->path.data(), slash - info->path.data());
  if (slash == nullptr || prepare_comm_directory(dir.data(), why) == 0)
    return UnixSocket::bind(info->path.data(), info->socktype, info->mode, why);
  return nullptr;
}

int NetProcess::startUnixConnectionThread(UnixListenInfo* info) {
  string why;
  Socket* s = bindLocalSocket(info, why);
  if (s == nullptr) {
    dprintfx(D_ALWAYS, "%s: cannot listen on %s: %s\n", myName(), info->identity().data(),
             why.data());
    handleOpenReturn(-1);
    return -1;
  }
  delete info->socket;
  info->socket = s;
  return startListener(info);
}

bool NetProcess::enterThread() {
  std::lock_guard<std::mutex> g(m_);
  if (stopping_) return false;
  ++threads_;
  return true;
}

void NetProcess::leaveThread() {
  {
    std::lock_guard<std::mutex> g(m_);
    --threads_;
  }
  cv_.notify_all();
}

int NetProcess::frameThreads() {
  std::lock_guard<std::mutex> g(m_);
  return threads_;
}

int NetProcess::idleConnectionThreads() {
  std::lock_guard<std::mutex> g(m_);
  return idle_threads_;
}

size_t NetProcess::bytesReadAhead() {
  std::lock_guard<std::mutex> g(m_);
  return ahead_total_;
}

void NetProcess::holdListeners() {
  std::lock_guard<std::mutex> g(m_);
  holding_ = true;
}

int NetProcess::serveHeldListeners() {
  std::vector<ListenInfo*> held;
  {
    std::lock_guard<std::mutex> g(m_);
    holding_ = false;
    held.swap(held_);
  }
  int rc = 0;
  for (ListenInfo* info : held)
    if (startListener(info) < 0) rc = -1;
  return rc;
}

int NetProcess::startListener(ListenInfo* info) {
  {
    std::lock_guard<std::mutex> g(m_);
    if (holding_) {
      held_.push_back(info);
      dprintfx(D_DAEMON, "%s: bound %s; served once the daemon has started.\n", myName(),
               info->identity().data());
      return 0;
    }
  }
  if (!enterThread()) return -1;
  {
    std::lock_guard<std::mutex> g(m_);
    listeners_.push_back(info);
  }
  int rc = Thread::start(Thread::default_attrs, &NetProcess::listenerMain, info, this, 0,
                         "listener");
  if (rc < 0) {
    leaveThread();
    handleOpenReturn(-1);
    return -1;
  }
  dprintfx(D_DAEMON, "%s: listening on %s.\n", myName(), info->identity().data());
  handleOpenReturn(0);
  return 0;
}

void NetProcess::listenerMain(void* i, void* p) {
  auto* info = static_cast<ListenInfo*>(i);
  auto* self = static_cast<NetProcess*>(p);
  tls_frame_thread = true;
  info->thread = pthread_self();
  int expected = ListenInfo::NO_THREAD;
  info->state.compare_exchange_strong(expected, ListenInfo::SERVING);
  self->listenerLoop(info);
  expected = ListenInfo::SERVING;
  info->state.compare_exchange_strong(expected, ListenInfo::NO_THREAD);
  self->leaveThread();
}

void NetProcess::listenerLoop(ListenInfo* info) {
  if (info->socktype == SOCK_STREAM) {
    if (auto* unix_info = dynamic_cast<UnixListenInfo*>(info))
      acceptUnixConnection(unix_info);
    else
      acceptStreamConnection(static_cast<InetListenInfo*>(info));
    return;
  }
  std::vector<char> buffer(MAX_DATAGRAM);
  const bool local = dynamic_cast<UnixListenInfo*>(info) != nullptr;
  for (;;) {
    sockaddr_storage from{};
    socklen_t fromlen = sizeof from;
    PeerCredentials creds;
    int err = 0;
    ssize_t n = info->socket->receive(buffer.data(), buffer.size(), from, fromlen, creds, wake_fd_,
                                      err);
    if (n < 0) {
      if (err == ECANCELED || err == EBADF) return;
      dprintfx(D_ALWAYS, "%s: datagram on %s refused: %s\n", myName(), info->identity().data(),
               strerror(err));
      continue;
    }
    serveDatagram(buffer.data(), static_cast<size_t>(n), reinterpret_cast<sockaddr*>(&from),
                  fromlen, local ? &creds : nullptr, info);
  }
}

int NetProcess::acceptStreamConnection(InetListenInfo* info) { return acceptLoop(info); }

int NetProcess::acceptUnixConnection(UnixListenInfo* info) { return acceptLoop(info); }

int NetProcess::acceptLoop(ListenInfo* info) {
  for (;;) {
    int err = 0;
    SocketConnection* conn = info->socket ? info->socket->accept(wake_fd_, -1, err) : nullptr;
    if (conn == nullptr) {
      if (err == ECANCELED || err == EBADF || info->socket == nullptr) return 0;
      dprintfx(D_ALWAYS, "%s: accept on %s failed: %s\n", myName(), info->identity().data(),
               strerror(err));
      // Out of descriptors: give the connections being served time to end.
      std::unique_lock<std::mutex> lk(m_);
      Clock::current()->wait_until(lk, cv_, Clock::deadline_in(ACCEPT_BACKOFF_MS),
                                   [&] { return stopping_; });
      if (stopping_) return 0;
      continue;
    }
    if (records_read_exactly_) conn->readRecordsExactly();
    uint64_t opening = 0;
    bool handed = false;
    {
      std::lock_guard<std::mutex> g(m_);
      if (!stopping_) {
        opening = admitOpening(conn);
        // A thread that waits idle takes it; each waiting one takes one connection.
        handed = idle_threads_ > static_cast<int>(handed_.size());
        if (handed)
          handed_.push_back(Accepted{conn, info, opening});
        else
          ++threads_;
      }
    }
    if (opening == 0) {
      delete conn;
      continue;
    }
    if (handed) {
      idle_cv_.notify_one();
      continue;
    }
    auto* job = new Accepted{conn, info, opening};
    if (Thread::start(Thread::default_attrs, &NetProcess::connectionMain, job, this, 0,
                      "connection") < 0) {
      endOpening(opening);
      delete job;
      delete conn;
      leaveThread();
    }
  }
}

namespace {

// Whether the sender of an opening has sent nothing: its header is not read yet and no byte
// of it waits on the socket. Under load a connection's thread may come to its header well
// after the header came; counted as silent, such a sender was closed for a newer one in the
// middle of its transaction.
bool sentNothing(bool heard, int fd) {
  if (heard) return false;
  int waiting = 0;
  return ioctl(fd, FIONREAD, &waiting) != 0 || waiting == 0;
}

}  // namespace

uint64_t NetProcess::admitOpening(SocketConnection* conn) {
  const bool local = conn->isLocal();
  std::string source =
      local ? std::string("local")
            : std::string(address_text(conn->peerAddress(), conn->peerAddressLength()).data());
  int of_source = 0, of_kind = 0;
  for (const auto& [key, o] : openings_) {
    if (o.local != local) continue;
    ++of_kind;
    if (o.source == source) ++of_source;
  }
  // The oldest opening of this kind (of this source only, when given) whose sender has sent
  // nothing in the for_ms since it was accepted; checked only when a limit is reached, from
  // the oldest on.
  const int64_t now = Clock::current()->now_ms();
  auto oldestSilent = [&](const std::string* of, int64_t for_ms) {
    for (auto it = openings_.begin(); it != openings_.end(); ++it)
      if (it->second.local == local && (of == nullptr || it->second.source == *of) &&
          now - it->second.accepted_ms >= for_ms && sentNothing(it->second.heard, it->second.fd))
        return it;
    return openings_.end();
  };
  auto evict = openings_.end();
  // An address at its limit loses a connection that has been silent a while; one whose
  // openings are all under way, or just made, loses none. On one machine every daemon,
  // starter and tool shares the address, and under load more than the limit wait for
  // credentials at once, or have connected and not yet written: closing the oldest of them
  // failed its transaction (a start order failed so rejected its step for minutes).
  if (!local && of_source >= MAX_OPENINGS_PER_SOURCE)
    evict = oldestSilent(&source, SILENT_AFTER_MS);
  if (evict == openings_.end() && of_kind >= MAX_OPENINGS) {
    evict = oldestSilent(nullptr, SILENT_AFTER_MS);
    if (evict == openings_.end()) evict = oldestSilent(nullptr, 0);
    if (evict == openings_.end())
      for (auto it = openings_.begin(); it != openings_.end() && evict == openings_.end(); ++it)
        if (it->second.local == local) evict = it;
  }
  if (evict != openings_.end()) {
    // Its thread sees the connection end and goes; the descriptor stays open until then.
    dprintfx(D_FULLDEBUG, "%s: unproven connection from %s closed for a newer one.\n", myName(),
             evict->second.source.c_str());
    ::shutdown(evict->second.fd, SHUT_RDWR);
    openings_.erase(evict);
  }
  uint64_t key = ++next_opening_;
  openings_[key] = Opening{conn->get_fd(), source, local, false, now};
  return key;
}

int NetProcess::endOpening(uint64_t key) {
  std::lock_guard<std::mutex> g(m_);
  return openings_.erase(key) ? 1 : 0;
}

void NetProcess::heardOpening(uint64_t key) {
  std::lock_guard<std::mutex> g(m_);
  auto it = openings_.find(key);
  if (it != openings_.end()) it->second.heard = true;
}

void NetProcess::connectionMain(void* j, void* p) {
  auto* self = static_cast<NetProcess*>(p);
  Accepted next = *static_cast<Accepted*>(j);
  delete static_cast<Accepted*>(j);
  tls_frame_thread = true;
  for (;;) {
    self->serveAccepted(next.connection, next.via, next.opening);
    // Kept for the next connection a while instead of a new thread for it.
    std::unique_lock<std::mutex> lk(self->m_);
    if (self->stopping_ || self->idle_threads_ >= MAX_IDLE_THREADS) break;
    ++self->idle_threads_;
    Clock::current()->wait_until(lk, self->idle_cv_, Clock::deadline_in(IDLE_THREAD_MS), [&] {
      return self->stopping_ || !self->handed_.empty();
    });
    --self->idle_threads_;
    // One handed over while it waited is served even at a stop (serveAccepted closes it then).
    if (self->handed_.empty()) break;
    next = self->handed_.front();
    self->handed_.pop_front();
  }
  cluster_proof_thread_end();
  self->leaveThread();
}

void NetProcess::serveConnection(StreamConnection* connection, ListenInfo* via) {
  serveAccepted(connection, via, 0);
}

void NetProcess::serveAccepted(StreamConnection* connection, ListenInfo* via, uint64_t opening) {
  // An opening still registered when the connection goes is ended with it.
  struct OpeningEnd {
    NetProcess* self;
    uint64_t& key;
    ~OpeningEnd() {
      if (key) self->endOpening(key);
    }
  } opening_end{this, opening};
  auto* sock = dynamic_cast<SocketConnection*>(connection);
  ActiveFd active{m_, active_fds_, -1};
  {
    std::lock_guard<std::mutex> g(m_);
    if (stopping_) {
      delete connection;
      return;
    }
    if (sock) {
      active.fd = sock->get_fd();
      active_fds_.insert(active.fd);
    }
  }
  ZqStream stream(connection);
  string from = sock ? sock->peerText() : string("a pipe");
  if (sock) stream.setPeerAddress(sock->peerAddress(), sock->peerAddressLength());
  // The header and the proof: a short deadline and few bytes.
  connection->setDeadline(Clock::deadline_in(OPENING_DEADLINE_S * 1000LL));
  connection->setReadLimit(OPENING_BYTES);

  TransHeader h;
  string why;
  HeaderRead r = read_trans_header(stream, h, why);
  if (r == HeaderRead::Closed) {
    dprintfx(D_FULLDEBUG, "%s: %s closed the connection before a transaction.\n", myName(),
             from.data());
    return;
  }
  InboundProtocol what;
  what.route_flag = h.route_flag;
  what.version = h.version;
  what.host = from;
  if (r == HeaderRead::Bad) {
    what.reason = why;
    protocol_recovery(stream, what);
    return;
  }
  if (opening) heardOpening(opening);
  ProvenIdentity id;
  PeerCredentials creds;
  const PeerCredentials* local = nullptr;
  if (sock && sock->isLocal()) {
    if (sock->peerCredentials(creds) != 0) creds = PeerCredentials{};
    local = &creds;
  }
  int proven = 0;
  if (sock == nullptr)
    why = "the transport cannot prove who sent it";
  else if (local == nullptr && claimed_cluster(h).length() > 0)
    // Another cluster of the multicluster: its key, not this cluster's credentials.
    proven = prove_cluster_sender(stream, h, sock->peerAddress(), sock->peerAddressLength(),
                                  local_port(sock->get_fd()), localMachine(), id, why);
  else
    proven = prove_stream_sender(stream, h, sock->peerAddress(), sock->peerAddressLength(),
                                 local_port(sock->get_fd()), local, localMachine(), id, why);
  if (!proven) {
    if (Machine* m = Machine::find_machine(h.host.data()))
      m->transactionCounter().incrData(TransActionCounter::REFUSED);
    dprintfx(D_ALWAYS, "%s: transaction %u from %s (claims host %s) refused: %s.\n", myName(),
             h.route_flag & 0xFFFFFF, from.data(), h.host.data(), why.data());
    return;
  }
  // Proven: from here the connection counts against the daemon's limit. A proven sender
  // that finds the daemon full waits a while for a connection to end rather than being sent
  // away at once. A user who is neither a daemon nor an administrator has a share of the
  // connections, and so have the users of one address: one beyond a share of its own is
  // closed at once, and such users leave RESERVED_CONNECTIONS to the others.
  const bool ordinary = ordinarySender(id);
  const int kind = sock->isLocal() ? 1 : 0;
  const std::string source =
      kind ? std::string() : std::string(address_text(sock->peerAddress(), sock->peerAddressLength()).data());
  int& proven_count = kind ? proven_local_ : proven_tcp_;
  const char* full = nullptr;  // the share of its own that is taken
  bool room = false;
  {
    std::unique_lock<std::mutex> lk(m_);
    if (opening) openings_.erase(opening);
    opening = 0;
    auto ownShareFull = [&]() -> const char* {
      if (!ordinary) return nullptr;
      auto u = proven_users_[kind].find(id.uid);
      if (u != proven_users_[kind].end() && u->second >= per_user_) return "of the user";
      auto a = kind ? proven_sources_.end() : proven_sources_.find(source);
      if (a != proven_sources_.end() && a->second >= per_source_) return "from the address";
      return nullptr;
    };
    full = ownShareFull();
    if (full == nullptr) {
      room = Clock::current()->wait_until(lk, cv_, Clock::deadline_in(OPENING_DEADLINE_S * 1000LL), [&] {
        if (stopping_) return true;
        if (proven_count >= MAX_CONNECTIONS) return false;
        return !ordinary || (proven_ordinary_[kind] < MAX_CONNECTIONS - RESERVED_CONNECTIONS &&
                             ownShareFull() == nullptr);
      }) && !stopping_;
    }
    if (room) {
      ++proven_count;
      if (ordinary) {
        ++proven_ordinary_[kind];
        ++proven_users_[kind][id.uid];
        if (!kind) ++proven_sources_[source];
      }
    }
  }
  if (full != nullptr) {
    dprintfx(D_ALWAYS, "%s: transaction %u from %s, user %s, closed: too many connections %s.\n",
             myName(), h.route_flag & 0xFFFFFF, id.host.data(), id.user.data(), full);
    return;
  }
  if (!room) {
    dprintfx(D_ALWAYS, "%s: transaction %u from %s closed: too many connections.\n", myName(),
             h.route_flag & 0xFFFFFF, id.host.data());
    return;
  }
  struct ProvenEnd {
    NetProcess* self;
    int& count;
    bool ordinary;
    int kind;
    uid_t uid;
    const std::string& source;
    ~ProvenEnd() {
      {
        std::lock_guard<std::mutex> g(self->m_);
        --count;
        if (ordinary) {
          --self->proven_ordinary_[kind];
          auto u = self->proven_users_[kind].find(uid);
          if (u != self->proven_users_[kind].end() && --u->second <= 0) self->proven_users_[kind].erase(u);
          auto a = kind ? self->proven_sources_.end() : self->proven_sources_.find(source);
          if (a != self->proven_sources_.end() && --a->second <= 0) self->proven_sources_.erase(a);
        }
      }
      // A proven sender may be waiting for room.
      self->cv_.notify_all();
    }
  } proven_end{this, proven_count, ordinary, kind, id.uid, source};
  sock->identity = id;
  // One deadline for the whole transaction, however the peer trickles its bytes.
  connection->setReadLimit(-1);
  connection->setDeadline(
      Clock::deadline_in(static_cast<int64_t>(NetRecordStream::timeout_interval) * 1000));
  serveProven(stream, h, id, via, from, ordinary);
}

bool NetProcess::ordinarySender(const ProvenIdentity& id) const {
  // The daemons of the other clusters keep room of their own, as this cluster's do.
  if (id.method == ProvenIdentity::CLUSTER) return false;
  const DoorPolicy policy = doorPolicy();
  string why;
  return !door_admits(Sender::DAEMON, id, policy, why) &&
         !door_admits(Sender::ADMINISTRATOR, id, policy, why);
}

void NetProcess::answerRefusal(ZqStream& stream, int answer) {
  stream.encode();
  if (!(stream.route(answer) && stream.endofrecord(1))) return;
  // The request was not read: closing over its bytes would reset the connection, and the
  // answer could be lost with it.
  if (auto* sock = dynamic_cast<SocketConnection*>(stream.connection()))
    sock->lingerClose(REFUSAL_LINGER_MS, REFUSAL_LINGER_BYTES);
}

void NetProcess::serveProven(ZqStream& stream, const TransHeader& h, const ProvenIdentity& id,
                             ListenInfo* via, const string& from, bool ordinary) {
  stream.setRemoteVersion(h.version);
  stream.setRouteFlag(h.route_flag);
  id.machine->setLastKnownVersion(h.version);
  if (!validate(stream, via ? via->socket : nullptr)) {
    dprintfx(D_ALWAYS, "%s: transaction %u from %s not admitted.\n", myName(),
             h.route_flag & 0xFFFFFF, id.host.data());
    return;
  }
  int number = static_cast<int>(h.route_flag & 0xFFFFFF);
  const CommandEntry* e = command(number);
  if (e == nullptr || e->handler == nullptr) {
    id.machine->transactionCounter().incrData(TransActionCounter::REFUSED);
    dprintfx(D_ALWAYS, "%s: transaction %d from %s (%s) is not served here; connection closed.\n",
             myName(), number, id.host.data(), from.data());
    return;
  }
  // A number that takes the execution lock has its request, the first record after the
  // opening, read whole here, under a deadline fitted to its size within the transaction's:
  // a sender that stalls or trickles in it holds this connection only, never the lock. Every
  // sender ends that record, empty when it has nothing to say, before it waits for an
  // answer. A number that carries no request waits for none.
  auto* sock = dynamic_cast<SocketConnection*>(stream.connection());
  size_t ahead = 0;  // bytes of the shares held for what was read ahead
  struct AheadEnd {
    NetProcess* self;
    uid_t uid;
    bool ordinary;
    size_t& bytes;
    ~AheadEnd() {
      if (bytes > 0) self->giveAhead(uid, ordinary, bytes);
    }
  } ahead_end{this, id.uid, ordinary, ahead};
  if (sock != nullptr && (e->keepsControl == CommandEntry::KEEPS ||
                          e->keepsControl == CommandEntry::RELEASES_READ_WHOLE) &&
      !readRequestAhead(sock, number, *e, id, ordinary, ahead))
    return;
  dprintfx(D_FULLDEBUG, "%s: transaction %d (%s) from %s, user %s (uid %d).\n", myName(), number,
           e->name.data(), id.host.data(), id.user.data(), static_cast<int>(id.uid));
  TransAction::setDispatchControl(e->keeps());
  int rc = e->handler(stream, id.machine, nullptr);
  TransAction::setDispatchControl(1);
  if (!rc)
    dprintfx(D_FULLDEBUG, "%s: transaction %d (%s) from %s did not end well.\n", myName(), number,
             e->name.data(), id.host.data());
  // A sender that ended an empty record after all: taken in, so that closing over it does not
  // reset the connection before the answer is read.
  if (sock != nullptr && e->keepsControl == CommandEntry::KEEPS_NO_REQUEST && stream.connection())
    sock->lingerClose(REFUSAL_LINGER_MS, REFUSAL_LINGER_BYTES);
}

bool NetProcess::readRequestAhead(SocketConnection* sock, int number, const CommandEntry& e,
                                  const ProvenIdentity& id, bool ordinary, size_t& taken) {
  const int opening_records = sock->isLocal() ? 1 : 2;
  // Only daemons and administrators may send the numbers of the other sender classes, and the
  // door has held them to it: their long records (the whole jobs of a spool move, the
  // reservations of a job queue daemon) are read on by the handler.
  const bool streams = e.sender != Sender::ANY;
  const int64_t whole = sock->deadline();
  const int64_t began = Clock::current()->now_ms();
  string why;
  auto observe = [&](size_t piece) {
    const uint64_t announced = sock->recordAnnounced();
    if (!streams && announced > e.requestBytes) {
      why = ("its request is longer than " + std::to_string(e.requestBytes) + " bytes").c_str();
      return false;
    }
    if (piece > 0) {
      if (!takeAhead(id.uid, ordinary, piece, why)) return false;
      taken += piece;
    }
    const int64_t fitted = began + REQUEST_WAIT_MS +
                           static_cast<int64_t>(std::min<uint64_t>(announced, 1ull << 40) * 1000 / REQUEST_RATE);
    sock->setDeadline(std::min(whole, fitted));
    return true;
  };
  // What is kept holds the fragments' marks too; a record cut into pieces of fewer than 32
  // bytes on average is refused as too long.
  const size_t kept = e.requestBytes + e.requestBytes / 8 + 4096;
  int r = sock->readAhead(opening_records + 1, streams ? e.requestBytes : kept, observe);
  sock->setDeadline(whole);
  if (r == 0 && !streams) {
    why = ("its request is longer than " + std::to_string(e.requestBytes) + " bytes").c_str();
    r = -2;
  }
  if (r == -2) {
    dprintfx(D_ALWAYS, "%s: transaction %d (%s) from %s, user %s, closed: %s.\n", myName(), number,
             e.name.data(), id.host.data(), id.user.data(), why.data());
    return false;
  }
  // A sender that closed right after its opening sent an empty request: its handler runs
  // and finds nothing more to read.
  if (r < 0 && !(sock->endedBetweenRecords() && sock->recordsEnded() == opening_records)) {
    dprintfx(D_ALWAYS, "%s: transaction %d (%s) from %s closed: its request did not arrive: %s.\n",
             myName(), number, e.name.data(), id.host.data(), strerror(sock->error()));
    return false;
  }
  return true;
}

bool NetProcess::takeAhead(uid_t uid, bool ordinary, size_t bytes, string& why) {
  std::lock_guard<std::mutex> g(m_);
  if (ahead_total_ + bytes > REQUEST_AHEAD_TOTAL) {
    why = "the requests being read take all the room for them";
    return false;
  }
  if (ordinary) {
    if (ahead_ordinary_ + bytes > REQUEST_AHEAD_TOTAL / 2) {
      why = "the users' requests being read take their share";
      return false;
    }
    auto u = ahead_users_.find(uid);
    if ((u == ahead_users_.end() ? 0 : u->second) + bytes > REQUEST_AHEAD_PER_USER) {
      why = "the user's requests being read take the user's share";
      return false;
    }
    ahead_users_[uid] += bytes;
    ahead_ordinary_ += bytes;
  }
  ahead_total_ += bytes;
  return true;
}

void NetProcess::giveAhead(uid_t uid, bool ordinary, size_t bytes) {
  std::lock_guard<std::mutex> g(m_);
  ahead_total_ -= std::min(ahead_total_, bytes);
  if (!ordinary) return;
  ahead_ordinary_ -= std::min(ahead_ordinary_, bytes);
  auto u = ahead_users_.find(uid);
  if (u == ahead_users_.end()) return;
  u->second -= std::min(u->second, bytes);
  if (u->second == 0) ahead_users_.erase(u);
}

void NetProcess::serveDatagram(const void* bytes, size_t length, const sockaddr* from,
                               socklen_t fromlen, const PeerCredentials* creds, ListenInfo* via) {
  auto* conn = new DatagramConnection(bytes, static_cast<unsigned>(length));
  ZqStream stream(conn);
  string who = address_text(from, fromlen);
  TransHeader h;
  string why;
  HeaderRead r = read_trans_header(stream, h, why);
  if (r != HeaderRead::Ok) {
    dprintfx(D_ALWAYS, "%s: datagram from %s dropped: %s.\n", myName(), who.data(),
             r == HeaderRead::Closed ? "empty" : why.data());
    return;
  }
  ProvenIdentity id;
  auto* inet = dynamic_cast<InetListenInfo*>(via);
  if (!prove_datagram_sender(h, from, fromlen, inet ? inet->port : 0, creds, localMachine(), id,
                             why)) {
    dprintfx(D_ALWAYS, "%s: datagram transaction %u from %s (claims host %s) refused: %s.\n",
             myName(), h.route_flag & 0xFFFFFF, who.data(), h.host.data(), why.data());
    return;
  }
  conn->identity = id;
  serveProven(stream, h, id, via, who, ordinarySender(id));
}
