#include "zqapi/query/Exchange.h"

#include <cerrno>
#include <chrono>

#include "lib/query/RemoteRelay.h"
#include "lib/query/ZqCommand.h"
#include "lib/query/ZqQuery.h"
#include "lib/trans/Machine.h"
#include "lib/trans/MachineQueue.h"
#include "lib/model/ZqMCluster.h"
#include "lib/stream/ZqStream.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/identity/Proof.h"
#include "zqapi/identity/SenderClass.h"
#include "zqapi/net/Socket.h"
#include "zqapi/trans/TransHeader.h"
#include "zqapi/log/Debug.h"
#include "zqapi/util/HostName.h"

int daemon_port(int daemon) {
  ZqSettings* c = ZqConfig::this_cluster;
  switch (daemon) {
    case QUERY_CM:
      return c ? c->get_int("NEGOTIATOR_STREAM_PORT", 9614, 1, 65535) : 9614;
    case QUERY_SCHEDD:
      return c ? c->get_int("SCHEDD_STREAM_PORT", 9605, 1, 65535) : 9605;
    case QUERY_STARTD:
      return c ? c->get_int("STARTD_STREAM_PORT", 9611, 1, 65535) : 9611;
  }
  return 0;
}

int relay_to_cluster(CmdParms& parms, const std::string& cluster, int issuedCommand,
                     std::string& text) {
  int rc = -1;
  std::string why;
  const int relayed = zq_relay_command(parms, cluster.c_str(), issuedCommand, REMOTE_WAIT_S, &rc,
                                       why, [&](const ZqRelayAnswer& a) { text += a.messages; });
  if (relayed != 0) {
    text += std::string(dprintf_command()) + ": The request for cluster " + cluster +
            " was not relayed: " + why + ".\n";
    return -1;
  }
  return rc >= 0 ? 0 : -1;
}

void ExchangeTransaction::dequeued() {
  OutboundTransAction::dequeued();
  std::lock_guard<std::mutex> l(done_->m);
  done_->done = true;
  done_->cv.notify_all();
}

bool run_exchange(ExchangeTransaction* tx, ExchangeDone& done, Machine* target, int port,
                  int connect_s, int answer_s, const char* local_path) {
  auto* queue = new MachineStreamQueue(local_path, local_path ? 0 : port);
  queue->setRetryPolicy({1, 1, 1});
  queue->setTimeouts(connect_s, answer_s);
  bool ended = false;
  if (queue->enQueue(tx, target)) {
    std::unique_lock<std::mutex> l(done.m);
    // The queue bounds each step; this bounds the whole exchange as well.
    done.cv.wait_for(l, std::chrono::seconds(connect_s + answer_s + 5), [&] { return done.done; });
    ended = done.done;
    l.unlock();
    if (!ended) tx->purge();
  }
  queue->shutdown();
  queue->waitStopped(10000);
  queue->rel_ref("run_exchange");
  return ended;
}

std::unique_ptr<ZqStream> connect_to_waiting_tool(const char* host, int port, int number,
                                                  uid_t user, bool& reached, string& why) {
  reached = false;
  SocketConnection* c = connect_tcp(host, port, 10, -1, why);
  if (c == nullptr) return nullptr;
  reached = true;
  auto s = std::make_unique<ZqStream>(c);
  // The record layer reads only after a first skip, which reads nothing now.
  s->decode();
  s->skiprecord();
  s->encode();
  s->setTimeout(20);
  if (!open_transaction_to_user(*s, number, host, port, user, why)) return nullptr;
  s->encode();
  return s;
}

std::unique_ptr<ZqStream> accept_daemon_transaction(InternetSocket* socket, int wake, int number,
                                                    Machine* self, Machine* from,
                                                    ProvenIdentity* proven) {
  for (;;) {
    int err = 0;
    SocketConnection* c = socket->accept(wake, -1, err);
    if (c == nullptr) {
      if (err == ECANCELED) return nullptr;
      continue;
    }
    const sockaddr* peer = c->peerAddress();
    const socklen_t len = c->peerAddressLength();
    auto s = std::make_unique<ZqStream>(c);
    s->setTimeout(20);
    TransHeader h;
    string why;
    ProvenIdentity id;
    if (read_trans_header(*s, h, why) != HeaderRead::Ok || h.number() != number ||
        !prove_stream_sender(*s, h, peer, len, socket->port(), nullptr, self, id, why)) {
      dprintfx(D_FULLDEBUG, "%s: a report was refused: %s.\n", dprintf_command(), why.data());
      continue;
    }
    const char* because = nullptr;
    if (id.machine != from || !is_daemon_sender(id, &because)) {
      dprintfx(D_FULLDEBUG, "%s: a report from %s on %s was refused.\n", dprintf_command(),
               id.user.data(), id.host.data());
      continue;
    }
    if (proven) *proven = id;
    return s;
  }
}
