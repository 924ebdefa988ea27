#pragma once
// RemoteSendAllJobs (181): another cluster's central manager asks this daemon for the
// scale-across jobs that concern its cluster (after this daemon's reset notice, 180). It is
// taken only from a proven central manager of the cluster it names (the proof between
// clusters; the door's OTHER_CLUSTER class, the handler checks the cluster's stanza with
// clustersender::isCentralManagerOf).
//
//   in   the requesting cluster's name (string)
//   out  per job whose first step is a scale-across step listing that cluster: the job
//        record (routed as to a central manager, 0x23 above 181), then twice a kind and a
//        buffer: 41503 and the job map, or 0 when the cluster's attribute holds none; 41504
//        and the credential map, or 0. Then an integer element: the number of jobs routed.
//
// The job tree lock is held only while references on the jobs are taken; each job and its
// buffers are encoded under its record's lock and its first step's read lock, and go out on
// the socket after both are let go.
#include "lib/util/String.h"

class ZqStream;

namespace clusterjobs {

// Routes the jobs of cluster on the stream; the number routed whole. The first failure ends
// the routing: that job is not counted, no later job is sent, and every reference taken is
// let go.
int sendClusterJobs(ZqStream& stream, const string& cluster);

}  // namespace clusterjobs
