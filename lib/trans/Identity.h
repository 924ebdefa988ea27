#pragma once
// Who is at the other end of a connection, as the transport proved it: the kernel's peer
// credentials on a local socket, a MUNGE credential on TCP and UDP, or, from another cluster
// of the multicluster, that cluster's key (a machine of that cluster, no user). The receiving frame fills
// this in before any handler runs; handlers compare what a request names with it and never
// trust a user, host or owner carried in the request itself.
#include <sys/types.h>

#include "lib/util/String.h"

class Machine;

struct ProvenIdentity {
  enum Method { NONE = 0, LOCAL_PEER = 1, MUNGE = 2, CLUSTER = 3 };

  int method = NONE;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  pid_t pid = -1;        // local sockets only
  string user;           // the uid's name, or its number when the password file has none
  string host;           // the sending host's name as registered
  Machine* machine = nullptr;
  string cluster;        // CLUSTER only: the cluster whose key made the proof

  bool proven() const { return method != NONE; }
  // The identity of a stream that proved nothing (memory buffers, pipes, tests).
  static const ProvenIdentity& unproven() {
    static const ProvenIdentity none;
    return none;
  }
};

// The machines of another cluster that a handler may hear from (ZqMCluster::provenSender).
enum class ClusterMachines { CENTRAL_MANAGERS, JOB_QUEUE_DAEMONS };

// A transport that carries a proven identity; the frame's socket connections are one.
class IdentifiedConnection {
 public:
  virtual ~IdentifiedConnection() = default;
  ProvenIdentity identity;
};
