/*
 * Decides whether a proven identity may speak for another cluster, and finds the machines, port
 * and queue for orders to that cluster's daemons. The checks look the cluster up in the
 * configuration and leave the machine test to its stanza. A stanza obtained from ZqMCluster::find
 * is held by a reference and must be released on the way out.
 */
#include "schedd/cluster/ClusterSender.h"

#include <map>
#include <mutex>

#include "lib/model/ZqMCluster.h"
#include "lib/trans/MachineQueue.h"
#include "lib/trans/Identity.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/identity/ClusterProof.h"

namespace clustersender {

// A null cluster accepts a daemon of whichever configured cluster the proof names.
int isDaemonOfCluster(const ProvenIdentity& id, const char* cluster, string& why) {
  if (id.method != ProvenIdentity::CLUSTER) {
    why = "the sender is not proven by another cluster's key";
    return 0;
  }
  if (cluster != nullptr && strcmpx(id.cluster.data(), cluster) != 0) {
    why = string("the sender is of cluster ") + id.cluster + ", not of cluster " + cluster;
    return 0;
  }
  ZqMCluster* c = ZqMCluster::find(id.cluster.data());
  if (c == nullptr) {
    why = string("cluster ") + id.cluster + " is not configured";
    return 0;
  }
  const int found = c->provenSender(id, ClusterMachines::JOB_QUEUE_DAEMONS, why);
  c->rel_ref("clustersender::isDaemonOfCluster");
  return found;
}

int isCentralManagerOf(const ProvenIdentity& id, const string& cluster, string& why) {
  if (cluster == this_cluster_keys().cluster) {
    why = "the cluster named is this one";
    return 0;
  }
  ZqMCluster* c = ZqMCluster::find(cluster.data());
  if (c == nullptr) {
    why = "the cluster is not configured";
    return 0;
  }
  const int ok = c->provenSender(id, ClusterMachines::CENTRAL_MANAGERS, why);
  c->rel_ref("clustersender::isCentralManagerOf");
  return ok;
}

// Names are appended to machines, which is not cleared. The port is set before the lookup, so it
// is usable even when 0 is returned.
int inboundSchedds(const char* cluster, SimpleVector<string>& machines, int& port) {
  port = ZqConfig::this_cluster ? ZqConfig::this_cluster->get_int("SCHEDD_STREAM_PORT", 9605, 1, 65535)
                                : 9605;
  ZqMCluster* c = cluster ? ZqMCluster::find(cluster) : nullptr;
  if (c == nullptr) return 0;
  for (int i = 0; i < c->inbound_schedds.size(); ++i) machines.insert(c->inbound_schedds[i]);
  if (c->inbound_schedd_port > 0) port = c->inbound_schedd_port;
  c->rel_ref("clustersender::inboundSchedds");
  return 1;
}

// q refers to the map's own slot, so the assignment stores the new queue. Queues are not removed,
// which keeps the returned pointers valid after the lock is released.
MachineQueue* queueFor(int port) {
  static std::mutex lock;
  static std::map<int, MachineQueue*> queues;
  std::lock_guard<std::mutex> g(lock);
  MachineQueue*& q = queues[port];
  if (q == nullptr) q = new MachineStreamQueue(nullptr, port);
  return q;
}

int isClusterDaemonSender(const ProvenIdentity& id, string& why) {
  return isDaemonOfCluster(id, nullptr, why);
}

}  // namespace clustersender
