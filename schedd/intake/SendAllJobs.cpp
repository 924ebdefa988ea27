#include "schedd/intake/SendAllJobs.h"

#include <algorithm>
#include <vector>

#include "lib/model/Job.h"
#include "lib/model/ZqMCluster.h"
#include "lib/object/Element.h"
#include "schedd/ScheddLockGuard.h"
#include "schedd/ScheddRecords.h"
#include "schedd/cluster/RemoteSubmit.h"
#include "schedd/cluster/ClusterSender.h"
#include "schedd/cluster/SendClusterJobs.h"
#include "schedd/daemon/ZmDaemon.h"
#include "zqapi/log/Debug.h"

void SendAllJobsInboundTransaction::log_trans_start() {
  InboundTransAction::log_trans_start();
  // A relayed request's queue is the requesting cluster's, which this daemon does not serve.
  if (stream().transactionNumber() == 25) ZmDaemon::theZmDaemon->drainNegotiator();
}

void SendAllJobsInboundTransaction::do_command() {
  static const char* const fn = "virtual void SendAllJobsInboundTransaction::do_command()";
  ZqStream& s = stream();
  const int number = static_cast<int>(s.transactionNumber());
  const char* name = number == 181 ? "RemoteSendAllJobs" : "SendAllJobs";
  dprintfx(D_ENTRY, "@@@ SEND_ALL_JOBS from CM\n");
  int sent = 0;
  if (number == 181) {
    s.decode();
    string cluster;
    if (!s.route(cluster)) {
      dprintfx(D_ALWAYS, "%s: Failed to receive cluster name.\n", fn);
      status = 0;
      return;
    }
    // Another cluster's central manager, proven by its cluster's key, and only for its own
    // cluster's jobs: the maps hold that cluster's users and credentials.
    string why;
    if (!clustersender::isCentralManagerOf(identity(), cluster, why)) {
      dprintfx(D_ALWAYS, "%s: RemoteSendAllJobs for cluster %s refused: %s.\n", fn, cluster.data(),
               why.data());
      status = 0;
      return;
    }
    // Its central manager asks: the cluster is up, and reports for its steps go to it again.
    if (ZqMCluster* c = ZqMCluster::find(cluster.data())) {
      ZmDaemon::theZmDaemon->startClusterUpThread(c);
      c->rel_ref(fn);
    }
    sent = clusterjobs::sendClusterJobs(s, cluster);
  } else {
    sent = ZmDaemon::theZmDaemon->sendAllJobs(s);
  }
  Element* count = Element::allocate_int(sent);
  status = sent >= 0 && Element::route_element(s, count) && s.endofrecord(1) ? 1 : 0;
  Element::free_elem(count);
  if (status)
    dprintfx(D_SCHEDD, "%s: %s completed, sent %d jobs.\n", fn, name, sent);
  else
    dprintfx(D_ALWAYS, "%s: Error encountered routing job list to %s, for transaction %s.\n", fn,
             peerMachine() ? peerMachine()->name().data() : "an unknown machine", name);
}

int ZmDaemon::sendAllJobs(ZqStream& stream) {
  static const char* const fn = "int ZmDaemon::sendAllJobs(ZqStream&)";
  stream.encode();
  std::vector<ScheddJob*> jobs = collectJobs(fn);
  // In the order they were numbered (the tree's is that of their ids as texts): each comes
  // after its user's earlier jobs, where the negotiator files a new job without moving others.
  std::stable_sort(jobs.begin(), jobs.end(), [](ScheddJob* a, ScheddJob* b) {
    return a->job()->number < b->job()->number;
  });
  // The jobs go as they went in JobArrived (7), so the negotiator reads the same fields.
  const RouteFlag_t saved = stream.routeFlag();
  stream.setRouteFlag((RouteFlag_t{2} << 28) | (RouteFlag_t{3} << 24) | 25);
  int written = 0;
  for (ScheddJob* j : jobs) {
    Element* e = j->job();
    // A job held here only until another cluster takes it is not this cluster's to schedule.
    if (e != nullptr && remotesubmit::boundFor(*j->job()).length() > 0) e = nullptr;
    if (written >= 0 && e != nullptr) written = Element::route_element(stream, e) ? written + 1 : -1;
    j->dropRef(fn);
  }
  stream.setRouteFlag(saved);
  return written;
}

std::vector<ScheddJob*> ZmDaemon::collectJobs(const char* fn) {
  std::vector<ScheddJob*> jobs;
  ScheddLockGuard g(globalScheddTreeLock, fn, "globalScheddTreeLock");
  jobTree.do_scan(
      [](ScheddJob* j, void* out, void* tag) {
        j->get_ref(static_cast<const char*>(tag));
        static_cast<std::vector<ScheddJob*>*>(out)->push_back(j);
      },
      &jobs, const_cast<char*>(fn));
  return jobs;
}
