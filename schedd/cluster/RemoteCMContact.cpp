/*
 * Passes word that another cluster's central manager has made contact on to this cluster's
 * negotiator, in two steps. The inbound transaction reads the cluster name, checks the sender
 * against that cluster's configuration and queues the outbound one, which sends the name and waits
 * for an ack. The relay holds its own copy of the name, so it does not depend on the cluster
 * record released here.
 */
#include "schedd/cluster/RemoteCMContact.h"

#include "lib/frame/NetProcess.h"
#include "lib/model/ZqMCluster.h"
#include "lib/trans/Machine.h"
#include "zqapi/log/Debug.h"

void RemoteCMContactInboundTransaction::do_command() {
  static const char* const fn = "virtual void RemoteCMContactInboundTransaction::do_command()";
  const ProvenIdentity& id = identity();
  const char* host = id.host.length() ? id.host.data() : "an unknown host";
  ZqStream& s = stream();
  s.decode();
  string from;
  if (!s.route(from) || !s.skiprecord()) {
    dprintfx(D_ALWAYS, "(VERIDO) %s: Failed to receive cluster name from %s.\n", fn, host);
    status = 0;
    return;
  }
  dprintfx(D_ENTRY, "@@@ RemoteCMContactCmd machine %s\n", host);
  ZqMCluster* c = ZqMCluster::find(from.data());
  int answer = 0;
  if (c == nullptr) {
    dprintfx(D_ALWAYS, "(VERIDO) %s: Cluster %s is not configured.\n", fn, from.data());
  } else {
    // The cluster the sender proved with its key, from one of its central managers.
    string why;
    // Leaves why non-empty exactly when the sender is refused: text left by a successful check is
    // cleared and a refusal without a reason gets one, so the length test below decides alone.
    if (c->provenSender(id, ClusterMachines::CENTRAL_MANAGERS, why)) why = "";
    else if (why.length() == 0) why = "the sender did not prove the cluster";
    if (why.length()) {
      dprintfx(D_ALWAYS, "(VERIDO) RemoteCMContact from %s for cluster \"%s\" refused: %s.\n",
               host, from.data(), why.data());
      c->rel_ref(fn);
      status = 0;
      return;
    }
    // 0 without a NetProcess or when queueing fails. 1 means queued; the negotiator's own ack is
    // not waited for.
    answer = NetProcess::theNetProcess &&
             NetProcess::theNetProcess->queueNegotiator(
                 new RemoteCMContactRelayOutboundTransaction(c->name));
    dprintfx(D_MUSTER, "(VERIDO) %s: contact of cluster %s from %s %s.\n", fn, c->name.data(),
             host, answer ? "passed to the negotiator" : "not passed on");
    c->rel_ref(fn);
  }
  s.encode();
  status = s.route(answer) && s.endofrecord(1);
}

void RemoteCMContactRelayOutboundTransaction::do_command() {
  ZqStream* s = transactionStream();
  s->encode();
  status = s->route(cluster_) && s->endofrecord(1);
  if (!status) {
    dprintfx(D_ALWAYS, "(VERIDO) Cannot send RemoteCMContact for cluster %s to the negotiator.\n",
             cluster_.data());
    return;
  }
  s->decode();
  int ack = -1;
  status = s->route(ack) && s->skiprecord();
  if (!status)
    dprintfx(D_ALWAYS, "(VERIDO) Error receiving RemoteCMContact ack from the negotiator.\n");
}
