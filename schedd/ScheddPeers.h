#pragma once
// How every layer of the job queue daemon reaches its peers: the port the execute-node
// daemons take orders on, the lane a step's reports keep towards the central manager, and a
// queue to a user's own program (an interactive job's API process, a waiting checkpoint
// command). The names keep the namespaces of the layers that use them most.
#include <sys/types.h>

#include "lib/util/String.h"

class MachineQueue;

namespace dispatch {

// The port the execute-node daemons take the fan-out and their orders on
// (STARTD_STREAM_PORT).
int startdPort();
// The job ("host.job") of a step id ("host.job.step").
string jobOfStep(const string& stepId);

}  // namespace dispatch

namespace apinotify {

// A new queue (one reference, the caller's) to port of the machines it is given, service
// "API": a user's own program that waits there proves itself as a daemon user or as user
// before it is sent anything. A transaction is tried at most retries + 1 times.
MachineQueue* userQueue(int port, uid_t user, int retries);
// The queue (the daemon's, shared) to the program of user that waits on port of host, made on
// first use; the oldest go once there are many (each waiting program waits for one result).
MachineQueue* waiterQueue(const string& host, int port, uid_t user, int retries);

}  // namespace apinotify
