/*
 * Serves local sockets from the dispatcher of a single thread, one connection at a time, and
 * delivers outgoing transactions while the caller waits. Listeners are opened, entered in served_
 * and registered with the dispatcher, which calls acceptReady() when a peer connects. The
 * dispatcher keeps a plain pointer to each listener, so stopServing() must be called before a
 * listener is destroyed. Outgoing deliveries share deliverOnce(), which makes one attempt, and the
 * loops around it let the transaction decide on another.
 */
#include "lib/frame/SingleNetProcess.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/thread/FileDesc.h"
#include "lib/thread/SingleThread.h"
#include "lib/trans/Machine.h"
#include "lib/trans/StarterLinks.h"
#include "zqapi/identity/ClusterProof.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/config/ZqStanza.h"
#include "zqapi/log/Debug.h"
#include "zqapi/net/Socket.h"
#include "zqapi/thread/ThreadInternal.h"
#include "zqapi/identity/Proof.h"
#include "zqapi/trans/TransHeader.h"

ZqSingleNetProcess::ZqSingleNetProcess(int kind) : ZqNetProcess(kind) {}

// The dispatcher outlives this object, so the watches are withdrawn here, before the base
// destructors run.
ZqSingleNetProcess::~ZqSingleNetProcess() {
  for (UnixListenInfo*& info : served_)
    if (info != nullptr && info->socket != nullptr) dispatcher_forget_fd(info->socket->fd());
}

// Ends the watch and frees the slot, but neither closes nor deletes the socket, which remains with
// the listener. The descriptor number is read from the socket, so this has to happen while the
// socket still exists. An unknown listener is ignored.
void ZqSingleNetProcess::stopServing(UnixListenInfo* info) {
  for (UnixListenInfo*& s : served_)
    if (s == info) {
      if (info->socket != nullptr) dispatcher_forget_fd(info->socket->fd());
      s = nullptr;
    }
}

// Prepares the new socket completely before touching the old one: on failure the result is -1 and
// info->socket is unchanged. It does not register the new socket, which is left to
// registerListener().
int ZqSingleNetProcess::openUnixSocket(UnixListenInfo* info) {
  string why;
  info->socktype = SOCK_STREAM;
  Socket* s = bindLocalSocket(info, why);
  // An id of -1 tells lchown to leave that part alone: uid 500 with gid -1 changes the owner and
  // keeps the group. If both are -1, the call is skipped.
  if (s != nullptr && (info->uid != static_cast<uid_t>(-1) || info->gid != static_cast<gid_t>(-1)) &&
      lchown(info->path.data(), info->uid, info->gid) != 0) {
    why = string("cannot give ") + info->path + " its owner: " + strerror(errno);
    delete s;
    s = nullptr;
  }
  if (s == nullptr) {
    dprintfx(D_ALWAYS, "%s: cannot listen on %s: %s\n", myName(), info->identity().data(),
             why.data());
    return -1;
  }
  // The socket it replaces is watched no more: its number, free again, may soon be another
  // descriptor's.
  if (info->socket != nullptr) dispatcher_forget_fd(info->socket->fd());
  delete info->socket;
  info->socket = s;
  return 0;
}

int ZqSingleNetProcess::enableUnixConnection(UnixListenInfo* info) {
  if (openUnixSocket(info) != 0) return -1;
  return registerListener(info);
}

int ZqSingleNetProcess::enableUnixConnection() {
  const char* p = netprocessUnixPath();
  if (p == nullptr) return -1;
  unixListener().path = p;
  return enableUnixConnection(&unixListener());
}

// Needs an open socket in info. A listener that is already known keeps its slot and has its
// current socket registered, so reopening one does not use up a second slot. A new one takes the
// first empty slot.
int ZqSingleNetProcess::registerListener(UnixListenInfo* info) {
  bool known = false;
  for (UnixListenInfo* s : served_) known = known || s == info;
  if (!known) {
    UnixListenInfo** slot = nullptr;
    for (UnixListenInfo*& s : served_)
      if (s == nullptr && slot == nullptr) slot = &s;
    if (slot == nullptr) ZQEXCEPT("more local listeners than the frame serves");
    *slot = info;
  }
  dispatcher_register_fd(info->socket->fd(), &ZqSingleNetProcess::acceptReady, info);
  dprintfx(D_DAEMON, "%s: listening on %s.\n", myName(), info->identity().data());
  return 0;
}

// The dispatcher hands back just the pointer given at registration, so the process object is found
// through theNetProcess. If that is not of this class, the event is dropped.
void ZqSingleNetProcess::acceptReady(void* info) {
  auto* self = dynamic_cast<ZqSingleNetProcess*>(theNetProcess);
  if (self != nullptr) self->acceptOne(static_cast<UnixListenInfo*>(info));
}

void ZqSingleNetProcess::acceptOne(UnixListenInfo* info) {
  if (info->socket == nullptr || info->socket->fd() < 0 || isShutdown()) return;
  int err = 0;
  SocketConnection* conn = info->socket->accept(-1, 0, err);
  // Listen again before serving, so that a transaction that ends the listener (or the
  // process) finds it in a consistent state.
  dispatcher_register_fd(info->socket->fd(), &ZqSingleNetProcess::acceptReady, info);
  if (conn == nullptr) {
    // These two errors mean that no connection was waiting after all, for example because the peer
    // gave up, and are not worth a log line.
    if (err != ETIMEDOUT && err != EAGAIN)
      dprintfx(D_ALWAYS, "%s: accept on %s failed: %s\n", myName(), info->identity().data(),
               strerror(err));
    return;
  }
  // One peer at a time is served here: a silent one must not hold the process.
  conn->setTimeout(CONNECTION_TIMEOUT_S);
  serveConnection(conn, info);
}

int ZqSingleNetProcess::validate(ZqStream& stream, Socket* listener) {
  UnixListenInfo* via = nullptr;
  // The listener is recognised by its socket pointer, so that admitLocalPeer() learns through
  // which one the peer came and an override can apply different rules to each.
  for (UnixListenInfo* s : served_)
    if (s != nullptr && s->socket == listener) via = s;
  if (via == nullptr) return 1;
  auto* conn = dynamic_cast<IdentifiedConnection*>(stream.connection());
  const ProvenIdentity& who = conn ? conn->identity : ProvenIdentity::unproven();
  if (admitLocalPeer(via, who, stream.transactionNumber())) return 1;
  dprintfx(D_ALWAYS, "%s: transaction %d from pid %d (uid %d) on %s refused: not a peer of it.\n",
           myName(), stream.transactionNumber(), static_cast<int>(who.pid),
           static_cast<int>(who.uid), via->identity().data());
  return 0;
}

// By default the listener and the transaction number play no part. In a process run by uid 500,
// local peers with uid 0 or 500 are admitted and uid 501 is refused. The uid counts only if it was
// established by the LOCAL_PEER method.
int ZqSingleNetProcess::admitLocalPeer(UnixListenInfo*, const ProvenIdentity& who, int) {
  return who.method == ProvenIdentity::LOCAL_PEER && (who.uid == 0 || who.uid == getuid());
}

const string& ZqSingleNetProcess::localStartdPath() {
  if (startd_path_.length() == 0) startd_path_ = startd_socket_path(commDirectory());
  return startd_path_;
}

// 0 stands for "not read yet", which works because the permitted ports start at 1. The port is
// kept after the first call, so a later rereading does not change it.
int ZqSingleNetProcess::localStartdPort() {
  if (startd_port_ == 0)
    startd_port_ = ZqConfig::this_cluster
                       ? ZqConfig::this_cluster->get_int("STARTD_STREAM_PORT", 9611, 1, 65535)
                       : 9611;
  return startd_port_;
}

string ZqSingleNetProcess::localStartdDestination() {
  if (startd_by_ == STARTD_BY_PORT) return string("port ") + string(localStartdPort());
  return string("path ") + localStartdPath();
}

// Makes a single attempt and returns 1 on success, 0 on failure. A port above 0 selects TCP to the
// machine local, and otherwise path names a local socket. The text in where serves the log
// messages alone.
int ZqSingleNetProcess::deliverOnce(OutboundTransAction* tx, const string& path, int port,
                                    Machine* local, const string& where) {
  string why;
  SocketConnection* conn;
  if (port > 0)
    conn = local ? connect_stream(local->connectAddresses(port), CONNECTION_TIMEOUT_S, -1, why)
                 : nullptr;
  else
    conn = connect_unix(path.data(), CONNECTION_TIMEOUT_S, -1, why);
  if (conn == nullptr) {
    dprintfx(D_ALWAYS, "Cannot connect to %s for transaction %d: %s\n", where.data(), tx->number(),
             why.length() ? why.data() : "no address");
    return 0;
  }
  if (local) tx->setTarget(local);
  ZqStream s(conn);
  // The input side is moved to a record boundary in decode mode, and the stream is then turned
  // round to send the header.
  s.decode();
  s.skiprecord();
  s.encode();
  s.setTimeout(CONNECTION_TIMEOUT_S);
  // A daemon of another cluster knows this one by its cluster key only.
  const int opened = port > 0 && tx->peerCluster().length() > 0
                         ? open_cluster_transaction(s, tx->routeFlag(), local ? local->name().data() : "",
                                                    port, tx->peerCluster(), why)
                         : open_transaction(s, tx->routeFlag(), local && port > 0 ? local->name().data() : "",
                                            port > 0 ? port : 0, port <= 0, why);
  if (!opened) {
    dprintfx(D_ALWAYS, "Cannot send the header of transaction %d to %s: %s\n", tx->number(),
             where.data(), why.data());
    return 0;
  }
  if (tx->executeCommand(&s)) return 1;
  dprintfx(D_ALWAYS, "Transaction %d to %s failed.\n", tx->number(), where.data());
  return 0;
}

// The reference taken here keeps the transaction alive between attempts, and dropping it at the
// end may destroy the transaction if nobody else holds it. After each failure reInit() receives
// the number of attempts made so far, beginning with 1, and a result of 0 ends the loop.
int ZqSingleNetProcess::deliverLocal(OutboundTransAction* tx, const string& path) {
  tx->get_ref(nullptr);
  int delivered = 0;
  Machine* local = theNetProcess ? theNetProcess->localMachine() : nullptr;
  for (int attempts = 1;; ++attempts) {
    delivered = deliverOnce(tx, path, 0, local, string("path ") + path);
    if (delivered || !tx->reInit(attempts)) break;
  }
  tx->rel_ref(nullptr);
  return delivered;
}

int ZqSingleNetProcess::deliverToPort(OutboundTransAction* tx, Machine* machine, int port) {
  // Rejected before any reference is taken, because deliverOnce() would read a port of 0 as a
  // request for a local socket.
  if (machine == nullptr || port <= 0) return 0;
  tx->get_ref(nullptr);
  int delivered = 0;
  const string where = machine->name() + ":" + string(port);
  for (int attempts = 1;; ++attempts) {
    delivered = deliverOnce(tx, string(), port, machine, where);
    if (delivered || !tx->reInit(attempts)) break;
  }
  tx->rel_ref(nullptr);
  return delivered;
}

int ZqSingleNetProcess::queueLocalStartd(OutboundTransAction* tx) {
  tx->get_ref(nullptr);
  int delivered = 0;
  for (int attempts = 1;; ++attempts) {
    // The way to the startd is chosen anew for each attempt, so a change of startd_by_ between two
    // attempts already counts for the next one, in the destination shown in the log as well.
    bool by_port = startd_by_ == STARTD_BY_PORT;
    delivered = deliverOnce(tx, localStartdPath(), by_port ? localStartdPort() : 0, localMachine(),
                            localStartdDestination());
    if (delivered || !tx->reInit(attempts)) break;
  }
  tx->rel_ref(nullptr);
  return delivered;
}

void ZqSingleNetProcess::dispatch() { SingleThread::dispatcher(); }
