#pragma once
// Job queue daemons of other clusters at this daemon's door: the transport proved the
// sender with its cluster's key (zqapi/identity/ClusterProof.h, the door's OTHER_CLUSTER
// class), and the cluster's stanza names the proven machine among its inbound_schedds or
// outbound_schedds. The one check of such senders (RemoteMail 139, CopyOutputFiles 58).
#include "lib/util/String.h"

struct ProvenIdentity;
class MachineQueue;

namespace clustersender {
// 1 when id is a job queue daemon of a configured cluster, proven by that cluster's key.
// Else 0 with why.
int isClusterDaemonSender(const ProvenIdentity& id, string& why);
// The same for the one cluster named.
int isDaemonOfCluster(const ProvenIdentity& id, const char* cluster, string& why);
// The queue of the orders to other clusters' job queue daemons on port, one per port, kept
// for the process.
MachineQueue* queueFor(int port);
}  // namespace clustersender
