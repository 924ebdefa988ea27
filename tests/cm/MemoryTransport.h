#pragma once
// Runs an inbound transaction of the negotiator in process: its request comes from a memory
// buffer over a transport that carries the proven identity the test chooses, and what the
// negotiator answered is handed back.
#include <vector>

#include "lib/stream/StreamConnection.h"
#include "lib/stream/ZqStream.h"
#include "lib/trans/CommandDriver.h"
#include "lib/trans/Identity.h"
#include "lib/trans/TransAction.h"
#include "lib/thread/Thread.h"

namespace zqtest {

struct IdentifiedMemory : MemoryConnection, IdentifiedConnection {
  explicit IdentifiedMemory(const std::vector<char>& in)
      : MemoryConnection(in.data(), static_cast<unsigned>(in.size())) {}
};

// The bytes of the records that write writes on an encoding stream (it ends them).
template <class Write>
std::vector<char> records(Write write) {
  auto* mem = new MemoryConnection;
  ZqStream out(mem);
  out.encode();
  write(out);
  out.endofrecord(1);
  return mem->written();
}

// A proven identity of machine m (host its name) and user uid.
inline ProvenIdentity provenSender(Machine* m, uid_t uid = 0) {
  ProvenIdentity id;
  id.method = ProvenIdentity::MUNGE;
  id.uid = uid;
  id.user = uid == 0 ? "root" : "someone";
  id.machine = m;
  if (m) id.host = m->name();
  return id;
}

// The identity that another cluster's key proves: cluster's, from machine m (no user).
inline ProvenIdentity provenCluster(Machine* m, const char* cluster) {
  ProvenIdentity id;
  id.method = ProvenIdentity::CLUSTER;
  id.cluster = cluster;
  id.user = string("cluster ") + cluster;
  id.machine = m;
  if (m) id.host = m->name();
  return id;
}

// Runs T for number from peer on the request; what was written back.
template <class T>
std::vector<char> runInbound(int number, const std::vector<char>& in, const ProvenIdentity& id,
                             Machine* peer, int version = ZqStream::CURRENT_VERSION) {
  auto* c = new IdentifiedMemory(in);
  c->identity = id;
  ZqStream s(c);
  s.decode();
  s.skiprecord();
  s.setRemoteVersion(version);
  s.setRouteFlag(static_cast<RouteFlag_t>(number));
  CommandDriver<T>::run(s, peer, nullptr);
  return c->written();
}

// Runs an outbound transaction against a peer that answers with the one int answer: the
// transaction's status, and in sent (when given) the bytes it wrote.
inline int runOutbound(OutboundTransAction* tx, int answer, std::vector<char>* sent = nullptr) {
  std::vector<char> reply = records([&](ZqStream& s) { s.route(answer); });
  auto* conn = new MemoryConnection(reply.data(), static_cast<unsigned>(reply.size()));
  ZqStream stream(conn);
  // Primed as a machine queue primes its streams: the record layer reads after a first skip.
  stream.decode();
  stream.skiprecord();
  stream.encode();
  tx->executeCommand(&stream);
  // A transaction takes the process-wide execution lock on this thread: given back, so that
  // other threads (the queues' timers) can go on.
  Thread::loseControl();
  if (sent) *sent = conn->written();
  return tx->getStatus();
}

// The one integer of an answer, or -1 when there is none.
inline int answerOf(const std::vector<char>& reply) {
  if (reply.empty()) return -1;
  ZqStream in(new MemoryConnection(reply.data(), static_cast<unsigned>(reply.size())));
  in.decode();
  int v = -1;
  return in.skiprecord() && in.route(v) ? v : -1;
}

}  // namespace zqtest
