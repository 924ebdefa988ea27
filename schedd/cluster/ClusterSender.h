#pragma once
// Job queue daemons of other clusters at this daemon's door: the transport proved the
// sender with its cluster's key (zqapi/identity/ClusterProof.h, the door's OTHER_CLUSTER
// class), and the cluster's stanza names the proven machine among its inbound_schedds or
// outbound_schedds. The one check of such senders (RemoteMail 139, CopyOutputFiles 58); and
// the same for other clusters' central managers.
#include "lib/util/SimpleVector.h"
#include "lib/util/String.h"

struct ProvenIdentity;
class MachineQueue;

namespace clustersender {
// 1 when id is a job queue daemon of a configured cluster, proven by that cluster's key.
// Else 0 with why.
int isClusterDaemonSender(const ProvenIdentity& id, string& why);
// The same for the one cluster named.
int isDaemonOfCluster(const ProvenIdentity& id, const char* cluster, string& why);
// 1 when id is the proof of cluster's key from one of that configured cluster's central
// managers, cluster not being this one (108, 109, 181). Else 0 with why.
int isCentralManagerOf(const ProvenIdentity& id, const string& cluster, string& why);
// The inbound job queue daemons of the configured cluster named, in their stanza's order, and
// the port they listen on (this cluster's SCHEDD_STREAM_PORT when the stanza names none). 0
// when no such cluster is configured.
int inboundSchedds(const char* cluster, SimpleVector<string>& machines, int& port);
// The queue of the orders to other clusters' job queue daemons on port, one per port, kept
// for the process.
MachineQueue* queueFor(int port);
}  // namespace clustersender
