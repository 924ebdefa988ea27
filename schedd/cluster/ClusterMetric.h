#pragma once
// The cluster metric exit (CLUSTER_METRIC): a job submitted for several clusters
// (`zqsubmit -X c1 c2 ...`) goes to the one cluster the site's exit picks.
//
// The exit runs as the other installation exits do (ClusterExits.h: the administrative user,
// its own process group, CLUSTER_EXIT_TIMEOUT for the whole run) with the arguments: the job
// id, the number of clusters in decimal, then each cluster in the job's order. Its answer is
// the first line of its output; it must name one of the job's clusters. An exit that cannot be
// started, ends with a status other than 0, is killed by a signal or at its time limit, or
// answers nothing or a cluster the job did not ask for, fails the job: the user is told why
// and the job leaves this daemon.
//
// The exit runs on a thread of its own per job ("metricThread"); the job stays stored, bound
// for the first of its clusters and marked as waiting for the metric, until the choice is
// made; a restart runs the metric again. Once chosen, the job's record names that cluster
// alone, is stored again, and the job goes on as a job submitted for that one cluster.
#include <vector>

#include "lib/util/String.h"

class ScheddJob;

namespace clustermetric {

// The metric's path (CLUSTER_METRIC; empty when none is configured).
string metricPath();
// Runs the exit at path as runAs, at most seconds, for jobId among clusters: 0 with chosen,
// or -1 with the message for the user.
int choose(const string& path, const string& runAs, int seconds, const string& jobId,
           const std::vector<string>& clusters, string& chosen, string& message);
// Starts the metric's thread for the job (which holds a reference on it until the job was
// handed on or failed): 0; 3 with the message for the user when it cannot start.
int processClusterMetric(ScheddJob* runtime, string& message);

}  // namespace clustermetric
