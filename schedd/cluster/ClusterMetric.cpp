/*
 * Sends a job that named several clusters on to the one that an installation program picks.
 * processClusterMetric checks that the program is configured and accessible and starts a worker
 * thread; the thread calls choose, writes the choice into the job's record, stores it and hands
 * the job to remotesubmit. Failures before the thread starts go back to the caller as a message,
 * later ones go to the submitter and the job is dropped. A reference on the ScheddJob, taken
 * before the thread starts, spans the thread's work. choose itself touches no job, so it depends
 * only on its arguments.
 */
#include "schedd/cluster/ClusterMetric.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/model/ClusterInfo.h"
#include "lib/model/Job.h"
#include "schedd/ScheddLockGuard.h"
#include "schedd/ScheddRecords.h"
#include "schedd/cluster/ClusterExits.h"
#include "schedd/cluster/RemoteSubmit.h"
#include "schedd/daemon/ZmDaemon.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/identity/ClusterProof.h"
#include "zqapi/log/Debug.h"
#include "zqapi/store/JobQueue.h"

using remotesubmit::catalogued;

namespace clustermetric {

namespace {

constexpr const char* kLabel = "Cluster Metric";

// The name zorq also stands in when there is no cluster stanza or the configured text is empty, so
// the exit is never started with an empty user name.
string daemonUser() {
  string name;
  if (ZqConfig::this_cluster) name = ZqConfig::this_cluster->get_text("ZORQ_USERID", "zorq");
  return name.length() > 0 ? name : string("zorq");
}

// The text ends with a newline so that choose can append a second sentence naming the cause.
string invokeFailed(const string& jobId) {
  return catalogued(56, 2,
                    "%s2539-827 The job %s requested %s decision, but an error occurred invoking "
                    "the %s installation exit.\n",
                    "zqsubmit: ", jobId.data(), "cluster_metric", "cluster_metric");
}

// The job leaves this daemon, its user told why.
void failJob(ScheddJob* runtime, const string& message) {
  static const char* const fn = "void ZmDaemon::metricProcess(ScheddJob*)";
  Job* job = runtime->job();
  dprintfx(D_ALWAYS, "(VERIDO) %s: %s", "metricProcess", message.data());
  // The submitter is told first, while the job is still held here; nothing may use job after
  // dropJob.
  remotesubmit::tellSubmitter(*job, 1, -1, -1, message);
  remotesubmit::dropJob(job, fn);
}

// The thread's body: the choice, then the job handed on for the chosen cluster.
void metricThread(void* arg, void*) {
  static const char* const fn = "void ZmDaemon::metricThread(void*)";
  auto* runtime = static_cast<ScheddJob*>(arg);
  ZmDaemon* d = ZmDaemon::theZmDaemon;
  Job* job = runtime->job();
  dprintfx(D_MUSTER, "(VERIDO) metricThread: Calling metricProcess.\n");
  // The names are copied out so that choose works on a list of its own; this function takes the
  // ExecutionLock only after the exit has ended, not for the whole run.
  std::vector<string> clusters;
  if (ClusterInfo* info = job->clusterInfo())
    for (int i = 0; i < info->requestedClusters.size(); ++i) clusters.push_back(info->requestedClusters[i]);
  string chosen, message;
  if (choose(metricPath(), daemonUser(), clusterexits::exitSeconds(), job->name, clusters, chosen,
             message) != 0) {
    failJob(runtime, message);
    // Gives back the reference processClusterMetric took for this thread. Both ways out of the
    // function must do so exactly once, as their last use of runtime.
    runtime->dropRef(fn);
    return;
  }
  // The choice is stored before the job goes on: a restart sends it where it was sent.
  int stored = -1;
  {
    // All fields change and are stored under one hold of the lock, so nobody else who takes it
    // sees a half-changed record. It is released before the job is sent.
    ExecutionLock locked;
    ClusterInfo* info = job->clusterInfo();
    const string self = this_cluster_keys().cluster;
    info->schedulingCluster = chosen;
    info->sentToCluster = chosen;
    info->submittingCluster = self;
    info->sendingCluster = self;
    // For a job that asked for c1, c2 and c3 and got c2, the list shrinks to c2 alone and the
    // request mark is cleared, so the stored record no longer asks for a metric.
    info->metricRequest = 0;
    info->requestedClusters.clear();
    info->requestedClusters.insert(chosen);
    stored = d->jobQueue->store(*job, job->jobQueueKey);
  }
  // A job whose choice could not be stored is not sent: the stored record would still ask for the
  // metric, and a restart could choose again for a job already gone.
  if (stored < 0) {
    failJob(runtime, catalogued(2, 185, "%1$s: 2512-373 Failure storing job %2$s in JobQueue.\n",
                                "zqsubmit", job->name.data()));
  } else if (remotesubmit::sendRemoteJob(runtime, "zqsubmit") != 0) {
    // The user was told why.
    remotesubmit::dropJob(job, fn);
  }
  runtime->dropRef(fn);
}

}  // namespace

string metricPath() {
  return ZqConfig::this_cluster ? ZqConfig::this_cluster->get_text("CLUSTER_METRIC") : string();
}

// Writes chosen only on success and message only on failure. With no clusters given it cannot
// succeed, since no answer can match.
int choose(const string& path, const string& runAs, int seconds, const string& jobId,
           const std::vector<string>& clusters, string& chosen, string& message) {
  // Job j.12 with clusters c1 and c2 gives the arguments path, j.12, 2, c1, c2. The
  // blank-separated list below serves the log alone.
  std::vector<string> args{path, jobId, string(static_cast<int>(clusters.size()))};
  for (const string& c : clusters) args.push_back(c);
  string list;
  for (const string& c : clusters) list += c + " ";
  dprintfx(D_MUSTER, "(VERIDO) metricProcess: invoked program %s with jobid %s, size %d, cluster list : %s\n",
           path.data(), jobId.data(), static_cast<int>(clusters.size()), list.data());
  clusterexits::ExitRun r;
  if (!clusterexits::run(path, args, kLabel, runAs, seconds, r)) {
    // The returned pointer is printed, not buf, because the GNU strerror_r may return a fixed text
    // and leave buf untouched.
    char buf[128] = "";
    dprintfx(D_ALWAYS, "(VERIDO) %s: Process::open failed to spawn %s, errno=%d [%s].\n",
             "metricProcess", path.data(), r.error, strerror_r(r.error, buf, sizeof buf));
    message = invokeFailed(jobId);
    return -1;
  }
  if (r.answered) dprintfx(D_MUSTER, "(VERIDO) metricProcess: metric returned cluster %s.\n", r.answer.data());
  dprintfx(D_MUSTER, "(VERIDO) metricProcess: metric program exited with %d\n", r.status);
  // Killed at its limit or by any signal, the exit has not chosen, whatever it wrote.
  if (r.timedOut || r.signal != 0 || r.status != 0) {
    message = invokeFailed(jobId);
    // The time limit is tested before the signal, since a run killed at its limit may carry a
    // signal too. A plain bad status adds no sentence.
    if (r.timedOut)
      message += string("The cluster metric did not end within ") + string(seconds) +
                 " seconds and was killed.\n";
    else if (r.signal != 0)
      message += string("The cluster metric was ended by signal ") + string(r.signal) + ".\n";
    return -1;
  }
  // A status of 0 is not enough: output that begins with a newline gives an empty first line and
  // ends here.
  if (r.answer.length() == 0) {
    message = "zqsubmit:  The cluster_metric installation exit returned NULL cluster name.\n";
    return -1;
  }
  // The exit's answer is outside input: only a cluster the job asked for is taken.
  for (const string& c : clusters)
    if (c == r.answer) {
      chosen = c;
      return 0;
    }
  // Reached when no requested name equals the whole first line; an answer of "c1 c2" matches
  // neither c1 nor c2.
  message = invokeFailed(jobId) + "The cluster metric chose cluster " + r.answer +
            ", which job " + jobId + " did not ask for.\n";
  return -1;
}

// A return of 0 means only that the thread runs; the outcome comes later from there. On 3 no
// thread exists and the extra reference is not held.
int processClusterMetric(ScheddJob* runtime, string& message) {
  Job* job = runtime->job();
  const string path = metricPath();
  dprintfx(D_MUSTER, "(VERIDO) processClusterMetric: CLUSTER_METRIC=%s\n", path.data());
  if (path.length() == 0) {
    message = catalogued(56, 3,
                         "%s2539-828 The job %s requested %s decision, but the cluster is not "
                         "configured for %s.\n",
                         "zqsubmit: ", job->name.data(), "cluster_metric", "CLUSTER_METRIC");
    dprintfx(D_ALWAYS, "(VERIDO) %s: %s", "processClusterMetric", message.data());
    return 3;
  }
  // Existence is tested first, so that errno tells a missing file from a missing permission.
  // Passing does not promise a start, as the exit runs later and as daemonUser(); choose reports a
  // failed start itself.
  for (int mode : {F_OK, R_OK, X_OK})
    if (access(path.data(), mode) != 0) {
      // Saved at once, because the calls below may change errno.
      const int err = errno;
      char buf[128] = "";
      const char* text = strerror_r(err, buf, sizeof buf);
      dprintfx(D_ALWAYS,
               "(VERIDO) processClusterMetric: Cannot access cluster metric installation exit %s. "
               "Job not submitted, errno=%d [%s].\n",
               path.data(), err, text);
      message = catalogued(56, 1, "%s2539-826 The Schedd cannot access the %s installation exit %s. errno=%d [%s].\n",
                           "zqsubmit: ", "cluster_metric", path.data(), err, text);
      dprintfx(D_ALWAYS, "(VERIDO) %s: %s", "processClusterMetric", message.data());
      return 3;
    }
  dprintfx(D_MUSTER, "(VERIDO) processClusterMetric: Invoking cluster metric\n");
  // Taken before the start, because the thread may finish and drop it before startWorker returns.
  // If no thread starts, the reference is dropped below.
  runtime->get_ref("metricThread");
  const int rc = ZmDaemon::startWorker(&metricThread, runtime, nullptr, "metricThread");
  if (rc < 0) {
    dprintfx(D_ALWAYS, "(VERIDO) invokeClusterMetric: Cannot start new thread to run metric for %s. rc = %d.\n",
             job->name.data(), rc);
    runtime->dropRef("metricThread");
    message = invokeFailed(job->name);
    return 3;
  }
  dprintfx(D_MUSTER, "(VERIDO) invokeClusterMetric: Thread TI-%d successfully started.\n", rc);
  dprintfx(D_MUSTER, "(VERIDO) processClusterMetric: invokeClusterMetric returned 0.\n");
  return 0;
}

}  // namespace clustermetric
