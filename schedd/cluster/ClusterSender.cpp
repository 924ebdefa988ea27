#include "schedd/cluster/ClusterSender.h"

#include <cstring>

#include "lib/model/ZqMCluster.h"
#include "lib/trans/Identity.h"
#include "lib/trans/Machine.h"
#include "zqapi/identity/SenderClass.h"

namespace clustersender {

namespace {

// A daemon user, proven: the first half of the check; 0 with why otherwise.
int daemonUser(const ProvenIdentity& id, string& why) {
  if (!id.proven()) {
    why = "the sender proved no identity";
    return 0;
  }
  if (!is_daemon_user(id.uid)) {
    why = string("user ") + id.user + " is not a daemon user";
    return 0;
  }
  return 1;
}

// Whether the cluster's stanza names the sender's machine among its job queue daemons. A
// stanza may name the machine by another of its names: the machine records are compared too.
bool names(const ZqMCluster& c, const ProvenIdentity& id) {
  for (const Vector<string>* list : {&c.inbound_schedds, &c.outbound_schedds})
    for (int i = 0; i < list->size(); ++i) {
      const char* entry = (*list)[i].data();
      if (strcmpx(entry, id.host.data()) == 0) return true;
      if (id.machine != nullptr && Machine::find_machine(entry) == id.machine) return true;
    }
  return false;
}

string notOne(const ProvenIdentity& id, const char* cluster) {
  return string("host ") + (id.host.length() ? id.host.data() : "(unknown)") +
         " is no job queue daemon of " + (cluster ? (string("cluster ") + cluster) : string("a configured cluster"));
}

}  // namespace

int isClusterDaemonSender(const ProvenIdentity& id, string& why) {
  if (!daemonUser(id, why)) return 0;
  int found = 0;
  for (ZqMCluster* c : ZqMCluster::known()) {
    if (!found && names(*c, id)) found = 1;
    c->rel_ref("clustersender::isClusterDaemonSender");
  }
  if (!found) why = notOne(id, nullptr);
  return found;
}

int isDaemonOfCluster(const ProvenIdentity& id, const char* cluster, string& why) {
  if (!daemonUser(id, why)) return 0;
  ZqMCluster* c = ZqMCluster::find(cluster);
  const int found = c != nullptr && names(*c, id);
  if (c) c->rel_ref("clustersender::isDaemonOfCluster");
  if (!found) why = notOne(id, cluster);
  return found;
}

}  // namespace clustersender
