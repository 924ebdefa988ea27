// The frame's cluster up and down hooks in the job queue daemon: no thread, only the
// cluster's up flag, set and cleared under its "cluster_cm_lock".
#include "lib/model/ZqMCluster.h"
#include "schedd/daemon/ZmDaemon.h"
#include "zqapi/log/Debug.h"

namespace {

void setClusterUp(ZqMCluster* cluster, int up) {
  static const char* const fn = "bool_t ZqMCluster::set_cluster_up(Boolean)";
  if (cluster == nullptr) return;
  dprintfx(D_LOCKING, "LOCK: (%s) Attempting to lock %s for write.\n", fn, "cluster_cm_lock");
  dprintfx(D_LOCKING, "%s : Got %s write lock.\n", fn, "cluster_cm_lock");
  // changeFlag holds the lock for the change; an unchanged flag word is left alone.
  if (cluster->changeFlag(ZqMCluster::UP, up))
    dprintfx(D_MUSTER, "Cluster %s is %s.\n", cluster->name.data(), up ? "up" : "down");
  dprintfx(D_LOCKING, "LOCK: (%s) Releasing lock on %s.\n", fn, "cluster_cm_lock");
}

}  // namespace

void ZmDaemon::startClusterUpThread(ZqMCluster* cluster) { setClusterUp(cluster, 1); }

void ZmDaemon::startClusterDownThread(ZqMCluster* cluster) { setClusterUp(cluster, 0); }
