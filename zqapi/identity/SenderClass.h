#pragma once
// Who the cluster's daemons run as, and the sender classes of the doors.
//
// The one sender check at a daemon's door. Every row of its inbound command table names who
// may send its number (the last argument of NetProcess::registerCommand); before any handler
// runs, the frame holds the sender proven by the transport against that class
// (NetProcess::validate):
//   ANY              every proven sender: a user;
//   DAEMON           a daemon of the cluster: a proven machine of the cluster (the proof
//                    finds only registered machines) and the administrative user
//                    (ZORQ_USERID) or root; where a step's machines matter (the step
//                    reports), the handler checks that the machine is one of the step's;
//   CENTRAL_MANAGER  the configured central manager's negotiator: the proven machine is the
//                    central manager and the proven user is the administrative user
//                    (ZORQ_USERID) or root, whom the daemons run as;
//   CM_OR_SA_MAIN    the central manager; anyone while this cluster is the scale-across main;
//   ADMINISTRATOR    a user of the ZORQ_ADMIN list (exact names);
//   OTHER_CLUSTER    a daemon of another cluster of the multicluster, proven by that
//                    cluster's key (ClusterProof.h); the handler checks which cluster and
//                    which of its machines. Such a sender passes no other door.
//   DAEMON_OR_OTHER_CLUSTER  a daemon of the cluster (as DAEMON) or another cluster's sender
//                    (as OTHER_CLUSTER: the handler checks which).
// A refusal is logged and answered with DOOR_REFUSED; the handler never runs.
#include <sys/types.h>

#include "lib/trans/Identity.h"
#include "lib/util/SimpleVector.h"
#include "lib/util/String.h"

// 1 for the users the system's daemons run as: root, this process's own user and the
// administrative user (ZORQ_USERID).
int is_daemon_user(uid_t uid);
// Names the administrative user (the frame calls it whenever it reads the configuration);
// before the first call, is_daemon_user reads ZORQ_USERID from the configuration in place.
void set_daemon_user(const char* name);
// 1 when id is a daemon of the cluster: proven, from a registered machine, and run as a
// daemon user (is_daemon_user); else 0 with the reason in why. The check every door and
// handler uses for transactions that only daemons send.
int is_daemon_sender(const ProvenIdentity& id, const char** why = nullptr);

class Machine;

// Declared without its values in lib/frame/NetProcess.h; ANY stays first (the default).
enum class Sender {
  ANY = 0, CENTRAL_MANAGER, CM_OR_SA_MAIN, ADMINISTRATOR, DAEMON, OTHER_CLUSTER,
  DAEMON_OR_OTHER_CLUSTER
};

// The integer a refused sender is answered with, in a record of its own.
enum { DOOR_REFUSED = -3 };

// What the door knows of the configuration (taken when it is read).
struct DoorPolicy {
  Machine* centralManager = nullptr;
  bool daemonUserKnown = false;
  uid_t daemonUid = static_cast<uid_t>(-1);
  SimpleVector<string> administrators;
  bool scaleAcrossMain = false;
};

// 1 when id may send a transaction of class who; else 0 with the reason in why.
int door_admits(Sender who, const ProvenIdentity& id, const DoorPolicy& policy, string& why);
const char* sender_text(Sender who);
