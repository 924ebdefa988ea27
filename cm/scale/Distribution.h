#pragma once
// The main cluster's distribution of a scale-across job to its local clusters: which
// requested clusters are sent the job (the others noted, for the step's query message), the
// order to the job's own job queue daemon to send the copies (173), the wait for the local
// clusters' StepArrived answers, and the daemon's notices of a copy it could not place
// (183). The arrival states are the step's (ScaleAcrossStepData::arrival_states), changed
// under its "_scale_across_lock".
//
// A cluster is sent the job when it is up with its contact known and the step has no entry
// for it or a NOT_SENT one; SENT, RECEIVED and TIMEOUT entries are left alone, so a job is
// sent to a cluster once until an answer or a failure gives it back (NOT_SENT). An order
// that cannot be queued (no job queue daemon machine) gives back what it made SENT: nothing
// would answer, and the waiter would wait for a timer nobody armed.
#include <cstdint>

#include "cm/model/cmJob.h"
#include "lib/util/SimpleVector.h"
#include "lib/util/String.h"

class Machine;
class ZqStream;
class ZqMCluster;
class cmStep;

// Distributes the job's first step to its requested local clusters (the job's cluster
// information; empty or "any": every local cluster). 1 when an order was queued.
int distributeJob(cmJob* job);
// One cluster's decision for the step: appends the cluster's name to sending (and makes its
// entry SENT) or notes why not. The step's "_scale_across_lock" held for writing.
void insertSendingList(cmStep* step, ZqMCluster* cluster, Vector<string>& sending);
// Waits (bounded by the step timer) until no cluster of the step is SENT; a cluster still
// SENT when the time is up becomes TIMEOUT and is reported down. Then the timer is cancelled
// and the step event reset. 1 everything arrived, 0 timed out, -1 the step went.
int waitForDistribute(cmStep* step);
// The step's distribution notes (a copy; empty when it has none).
string distributionNotes(cmStep* step);

// The job queue daemon's answer to the order (173): a non-zero answer gives every listed
// cluster still SENT or TIMEOUT back (NOT_SENT) and wakes the waiter.
void distributeOrderRefused(const string& job_id, const Vector<string>& clusters, int ack);
// A notice (183) from the proven job queue daemon on machine daemon: the copy of the step
// for cluster could not be placed; reason 1 gives the cluster back (NOT_SENT), any other
// makes it TIMEOUT. Taken only from the step's own job queue daemon and only for a cluster
// the step was sent to; 1 when it changed the step.
int distributeFailed(const string& step_id, int reason, const string& cluster, Machine* daemon);

// The job maps that follow a job sent back by a job queue daemon (181): twice a kind (0:
// none, else the map's route flag) and, for a kind, the map's bytes (at most
// kMaxJobMapBytes). The job's first step becomes a distributed copy. A map is applied only
// when, decoded on a scratch record, it names this very job; its owner, credentials and id
// stay what they were (the map passed through another cluster's job queue daemon). A map
// that cannot be applied is logged and the job kept; 0 when the maps could not be read.
constexpr uint32_t kMaxJobMapBytes = cmJob::MAX_MAP_BYTES;
int receiveJobMaps(ZqStream& stream, cmJob* job);
