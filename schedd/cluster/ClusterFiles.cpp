// A job's cluster input and output files at this daemon: when they are copied, and the
// staging flags that say which copies exist (Job::clusterFileFlags: 1 the job is held in the
// job queue store, 2 input copies exist, 4 output copies exist). Every file is opened only by
// a zquserproxy child running as the job's owner (UserProxyProcess).
#include <cstring>

#include "lib/model/Job.h"
#include "lib/query/ZqCommand.h"
#include "schedd/ScheddRecords.h"
#include "schedd/cluster/CopyOutputFiles.h"
#include "schedd/cluster/UserProxyProcess.h"
#include "schedd/daemon/ZmDaemon.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/Debug.h"
#include "zqapi/store/JobQueue.h"
#include "zqapi/util/HostName.h"

namespace {

constexpr uint64_t TRACE = D_MUSTER;

bool hasList(Job* job, bool input) {
  JobClusterFiles* f = job->clusterFiles.find();
  if (f == nullptr) return false;
  return (input ? f->input.list.count : f->output.list.count) > 0;
}

string binDirectory() {
  return ZqConfig::local_machine ? ZqConfig::local_machine->get_text("BIN") : string();
}

// A new child for one operation on the job, held by the caller's one reference.
UserProxyProcess* newProcess(Job* job, const char* operation, string& text,
                             ZqStream* stream = nullptr) {
  auto* p = new UserProxyProcess(text, string(localOfficialHostname()), binDirectory(),
                                 string(operation), job, UserProxyProcess::NO_ROUTE, stream);
  p->get_ref("ZmJob");
  return p;
}

}  // namespace

int ZmDaemon::storeClusterFileFlags(Job* job) {
  if ((job->clusterFileFlags & 1) == 0 || jobQueue == nullptr) return 0;
  return jobQueue->update(*job) < 0 ? -1 : 0;
}

int ZmDaemon::copyLocalClusterInputFiles(Job* job, UserProxyProcess* process, string& text) {
  static const char* const fn = "int ZmJob::copyLocalClusterInputFiles(UserProxyProcess*, string&)";
  if (!hasList(job, true)) return 0;
  dprintfx(TRACE, "(VERIDO) %s: copies of input files exist for the local job.\n", fn);
  // Marked before the first copy: a crash between the two leaves a mark whose deletion finds
  // nothing, never copies nobody deletes.
  job->clusterFileFlags |= 2;
  if (storeClusterFileFlags(job) != 0) {
    dprintfToBuf(text, 1, "Cannot update job %s in JobQueue.\n", job->name.data());
    job->clusterFileFlags &= ~int64_t(2);
    return -2;
  }
  int rc;
  if (process) {
    process->get_ref(fn);
    rc = process->copyInputFiles(0);
    process->rel_ref(fn);
  } else {
    UserProxyProcess* p = newProcess(job, "-rw", text);
    rc = p->copyInputFiles(1);
    p->rel_ref(fn);
  }
  return rc;
}

int ZmDaemon::copyLocalClusterOutputFiles(Job* job, string& text) {
  static const char* const fn = "int ZmJob::copyLocalClusterOutputFiles(string&)";
  if (!hasList(job, false)) return 0;
  UserProxyProcess* p = newProcess(job, "-rw", text);
  int rc = p->copyOutputFiles();
  p->rel_ref(fn);
  if (rc != 0) return rc;
  job->clusterFileFlags |= 4;
  if (storeClusterFileFlags(job) != 0)
    dprintfx(D_ALWAYS, "Cannot update job %s in JobQueue.\n", job->name.data());
  return 0;
}

int ZmDaemon::deleteClusterFiles(Job* job, string& text) {
  static const char* const fn = "int ZmJob::deleteClusterFiles(string&)";
  const bool inputs = (job->clusterFileFlags & 2) && hasList(job, true);
  const bool outputs = (job->clusterFileFlags & 4) && hasList(job, false);
  if (!inputs && !outputs) return 0;
  UserProxyProcess* p = newProcess(job, "-d", text);
  int rc = p->deleteFiles();
  p->rel_ref(fn);
  job->clusterFileFlags &= ~int64_t(2 | 4);
  return rc;
}

int ZmDaemon::copyOutputFilesAtEnd(ScheddJob* record) {
  Job* job = record->job();
  if (!hasList(job, false)) return 0;
  if (copyoutput::returnOutputFiles(record)) return 1;
  string text;
  if (copyLocalClusterOutputFiles(job, text) != 0)
    dprintfx(D_ALWAYS, "%s", text.data());
  else
    dprintfx(D_ALWAYS | D_CATALOG, 54, 16,
             "All output files specified in the cluster_output_file statements have been "
             "copied.\n");
  return 0;
}
