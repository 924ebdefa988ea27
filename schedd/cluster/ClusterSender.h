#pragma once
// Job queue daemons of other clusters at this daemon's door. Until the transport proves the
// cluster of a peer, a job queue daemon of a configured cluster is known by its machine: a
// cluster stanza names it among its inbound_schedds or outbound_schedds. The one check of
// such senders (RemoteMail 139, CopyOutputFiles 58).
#include "lib/util/String.h"

struct ProvenIdentity;

namespace clustersender {
// 1 when id is a job queue daemon of a configured cluster: proven, run as a daemon user
// (root or ZORQ_USERID), from a host (or the machine record of a host) that a cluster stanza
// names among its job queue daemons. Else 0 with why.
int isClusterDaemonSender(const ProvenIdentity& id, string& why);
// The same for the one cluster named.
int isDaemonOfCluster(const ProvenIdentity& id, const char* cluster, string& why);
}  // namespace clustersender
