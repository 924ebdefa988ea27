#include "schedd/cluster/ClusterSender.h"

#include <map>
#include <mutex>

#include "lib/model/ZqMCluster.h"
#include "lib/trans/MachineQueue.h"
#include "lib/trans/Identity.h"

namespace clustersender {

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
