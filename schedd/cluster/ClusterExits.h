#pragma once
// The installation exits of a multicluster that the job queue daemon runs: the user mapper
// (CLUSTER_USER_MAPPER), which names the user of this cluster a job from another cluster's
// user runs as, and the cluster metric (CLUSTER_METRIC), which picks a cluster.
//
// An exit runs as the administrative user (ZorqProcess), directly with its argument vector,
// in a process group of its own, its standard input closed at once. Its answer is its
// standard output up to the first newline, the end of the file or 8192 bytes, however many
// reads that takes. Each run has a time limit (CLUSTER_EXIT_TIMEOUT seconds, 30 by default)
// for everything: past it the exit's group is killed and the run has failed. An exit ended by
// a signal has failed too; an exit status of 129 to 255 is read as negative (status - 256).
#include <vector>

#include "lib/util/String.h"

class Job;

namespace clusterexits {

constexpr int MAX_ANSWER = 8192;

struct ExitRun {
  int started = 0;   // the program was started
  int timedOut = 0;  // killed at the time limit
  int signal = 0;    // the signal that ended it (0 none)
  int core = 0;
  int status = 0;    // its exit status, 129-255 read as negative
  string answer;     // its first line
  int answered = 0;  // anything at all came on its output
  int error = 0;     // errno of a failed start
};

// The time limit of one run, in seconds.
int exitSeconds();
// Runs path with args (path itself first) as user runAs, at most seconds; false when it could
// not be started.
bool run(const string& path, const std::vector<string>& args, const char* label,
         const string& runAs, int seconds, ExitRun& r);

// The user mapper's path (empty: none configured).
string userMapperPath();
// Maps user of cluster to a user name here: 0 with mapped; -1 with message.
int userMapperProcess(const string& user, const string& cluster, string& mapped, string& message);
// The same with the exit path, its user and its time limit given.
int mapUser(const string& path, const string& runAs, int seconds, const string& user,
            const string& cluster, string& mapped, string& message);
// Sets job's credential for its run here from the mapper's outcome (rc of userMapperProcess,
// or 1 when no mapper is configured): the mapped user's, or the submitting user's with this cluster's home
// directory. Never root or the administrative user. Empty, or the reason it cannot run.
string mapUserCredential(Job& job, int rc, const string& mapped, const string& message);

}  // namespace clusterexits
