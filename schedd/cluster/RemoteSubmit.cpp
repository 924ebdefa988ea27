#include "schedd/cluster/RemoteSubmit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "lib/model/ClusterInfo.h"
#include "lib/model/Job.h"
#include "lib/model/Step.h"
#include "lib/model/StepVars.h"
#include "lib/model/ZqMCluster.h"
#include "lib/object/Element.h"
#include "lib/query/SubmitReturn.h"
#include "lib/stream/SpoolFileTransfer.h"
#include "lib/trans/Identity.h"
#include "lib/trans/Machine.h"
#include "lib/trans/MachineQueue.h"
#include "schedd/ScheddLockGuard.h"
#include "schedd/ScheddRecords.h"
#include "schedd/cluster/ClusterMetric.h"
#include "schedd/cluster/ClusterSender.h"
#include "schedd/cluster/ForwardJob.h"
#include "schedd/cluster/DistributeJob.h"
#include "schedd/cluster/UserProxyProcess.h"
#include "schedd/cluster/JobMove.h"
#include "schedd/cluster/SentJobs.h"
#include "schedd/daemon/ZmDaemon.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/identity/ClusterProof.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/Printer.h"
#include "zqapi/store/JobQueue.h"
#include "zqapi/util/HostName.h"

namespace remotesubmit {

string thisCluster() { return this_cluster_keys().cluster; }

string selfName() {
  ZmDaemon* d = ZmDaemon::theZmDaemon;
  Machine* m = d ? d->localMachine() : nullptr;
  return m ? m->name() : string(localOfficialHostname());
}

string catalogued(int set, int number, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  string text = Printer::format(Printer::textCatalogue(), true, set, number, fmt, ap);
  va_end(ap);
  return text;
}

namespace {
// What a job's cluster record says of where it comes from, from what the transport proved:
// this cluster and daemon, the proven user; the cluster that schedules it.
void fillOwnFields(ClusterInfo& info, const ProvenIdentity& who, const string& self,
                   const string& scheduling) {
  info.sendingCluster = self;
  info.submittingCluster = self;
  info.schedulingCluster = scheduling;
  info.outboundSchedd = "";
  info.inboundSchedd = "";
  info.localOutboundSchedd = "";
  info.submittingScheddHost = selfName();
  info.submittingUser = who.user;
  info.clusterHistory.clear();
  info.scheddHistory.clear();
  info.outboundHosts.clear();
}

bool scaleAcrossJob(Job& job) {
  UiLink<Step>* link = nullptr;
  Step* first = job.getFirstJobStep(link);
  return first && (first->stepVars().flags & StepVars::SCALE_ACROSS);
}
}  // namespace

string boundFor(Job& job) {
  ClusterInfo* info = job.clusterInfo();
  // A move that the job's own daemon handed here (138) goes on from here; at its own daemon
  // the job stays this cluster's until the move ends.
  if (info != nullptr && info->moved) return jobmove::handedHere(job) ? jobmove::destination(job) : string();
  // A scale-across job stays with its own daemon: copies of it go out for scheduling only.
  if (info == nullptr || scaleAcrossJob(job)) return string();
  const string self = thisCluster();
  // A job that came from another cluster runs here.
  if (info->submittingCluster != self) return string();
  const string target = info->targetCluster();
  return target == self ? string() : target;
}

int admitSubmitted(Job& job, const ProvenIdentity& who, string& why) {
  ClusterInfo* info = job.clusterInfo();
  if (info == nullptr) return 0;
  const string self = thisCluster();
  if (scaleAcrossJob(job) && !info->moved && !info->metricRequest) {
    // Scheduled from here across the clusters it names (none: every local one), which only
    // the main scale-across cluster does.
    ZqMCluster* mine = ZqMCluster::find(self.data());
    const int main = mine && mine->isMain();
    if (mine) mine->rel_ref("remotesubmit::admitSubmitted");
    if (!main) {
      why = "a scale-across job is taken only at the main scale-across cluster";
      return -1;
    }
    for (int i = 0; i < info->requestedClusters.size(); ++i) {
      ZqMCluster* c = ZqMCluster::find(info->requestedClusters[i].data());
      const int local = c && c->hasFlag(ZqMCluster::LOCAL_CLUSTER) && !c->isMain();
      if (c) c->rel_ref("remotesubmit::admitSubmitted");
      if (!local) {
        why = string("cluster ") + info->requestedClusters[i] + " is no local scale-across cluster";
        return -1;
      }
    }
    fillOwnFields(*info, who, self, self);
    info->sentToCluster = "";
    info->returnHost = "";
    info->returnPort = -1;
    return 0;
  }
  const int count = info->requestedClusters.size();
  if (info->moved || count < 1 || count > MAX_CLUSTERS) {
    why = string("the job's cluster record asks for a move or names ") + string(count) + " clusters";
    return -1;
  }
  // Several clusters are the metric's to choose among; each must be another configured one.
  info->metricRequest = count > 1 ? 1 : 0;
  for (int i = 0; count > 1 && i < count; ++i) {
    const string& c = info->requestedClusters[i];
    ZqMCluster* known = c == self ? nullptr : ZqMCluster::find(c.data());
    if (known == nullptr) {
      why = string("cluster ") + c + " of the job's clusters is this one or is not configured";
      return -1;
    }
    known->rel_ref("remotesubmit::admitSubmitted");
  }
  const string target = info->targetCluster();
  if (count == 1 && (target == self || target.length() == 0)) {
    // A job for this cluster is a job like any other.
    job.dropClusterInfo();
    return 0;
  }
  ZqMCluster* c = ZqMCluster::find(target.data());
  if (c == nullptr) {
    why = string("cluster ") + target + " is not configured";
    return -1;
  }
  c->rel_ref("remotesubmit::admitSubmitted");
  ZqMCluster* mine = ZqMCluster::find(self.data());
  const int outbound = mine != nullptr && mine->isOutboundSchedd(selfName().data());
  if (mine) mine->rel_ref("remotesubmit::admitSubmitted");
  // A daemon that sends no job out itself hands the job to one that does (138).
  if (!outbound && !forwardjob::hasOtherOutbound()) {
    why = string("this cluster has no outbound job queue daemon for cluster ") + target;
    return -1;
  }
  // What the record says of where the job comes from is this daemon's to say, from what the
  // transport proved; the tool names only the cluster and its own port.
  const int port = info->returnPort;
  fillOwnFields(*info, who, self, count == 1 ? target : string());
  info->sentToCluster = count == 1 ? target : string();
  info->returnHost = who.machine ? who.machine->name() : who.host;
  if (info->returnHost.length() == 0) info->returnHost = selfName();
  info->returnPort = port > 0 && port <= 65535 ? port : -1;
  return 0;
}

void tellSubmitter(Job& job, int kind, int command, int rc, const string& text) {
  ClusterInfo* info = job.clusterInfo();
  dprintfx(D_MUSTER, "(VERIDO) %s: for the submitter on %s port %d: %s", job.name.data(),
           info ? info->returnHost.data() : "", info ? info->returnPort : -1, text.data());
  // A job handed here by the daemon it was submitted to, or moved from: its texts go through
  // that daemon.
  if (!forwardjob::tellThroughSubmitting(job, kind, command, rc, text) && info != nullptr &&
      info->returnPort > 0)
    zq_send_submit_return(info->returnHost.data(), info->returnPort,
                          static_cast<uid_t>(job.credential().uid), job.name.data(), kind, command,
                          rc, text.data());
  // The outcome of the conversation with the other cluster ends a move, after its text: the
  // job's own daemon passes the text on before the end takes the job away.
  if (kind == 1 && (command == 34 || command == 143)) jobmove::submissionEnded(job, rc);
}

int sendRemoteJob(ScheddJob* runtime, const char* command) {
  static const char* const fn = "int ZmDaemon::sendRemoteJob(ClusterInfo*, ScheddJob*, string&)";
  Job* job = runtime->job();
  ClusterInfo* info = job->clusterInfo();
  // A moved job goes to the cluster its record names; any other to the one it is bound for.
  const string target = info && info->moved ? info->targetCluster() : boundFor(*job);
  if (target.length() == 0) {
    dprintfx(D_ALWAYS,
             "(VERIDO)sendRemoteJob: %s: Internal error, job does not have a clusterInfo object.  "
             "Cannot process it as a remote job.\n",
             command);
    return 1;
  }
  dprintfx(D_MUSTER, "(VERIDO)Received request to send job to cluster %s\n", target.data());
  const string self = selfName();
  ZqMCluster* mine = ZqMCluster::find(thisCluster().data());
  const bool outbound = mine != nullptr && mine->isOutboundSchedd(self.data());
  SimpleVector<string> machines(0, 5);
  string text;
  if (outbound) {
    int port = -1;
    clustersender::inboundSchedds(target.data(), machines, port);
    if (machines.size() == 0) {
      text = catalogued(1, 134, "%1$s: 2512-259 No inbound_hosts are configured for the remote cluster \"%2$s\".\n",
                        command, target.data());
      tellSubmitter(*job, 1, -1, -4, text);
      if (mine) mine->rel_ref(fn);
      return -4;
    }
    // The user hears where the job went before any answer of the other cluster can come.
    text = catalogued(2, 182, "Job %1$s assigned to local outbound Schedd %2$s.\n",
                      job->name.data(), self.data());
    tellSubmitter(*job, 0, -1, 0, text);
    auto* tx = new SubmitRemoteJobOutboundTransaction(runtime, machines, target, port,
                                                      string(command));
    tx->setPeerCluster(target);
    tx->get_ref(fn);
    Machine* m = Machine::get_machine(machines[0].data());
    const int queued = m && clustersender::queueFor(port)->enQueue(tx, m);
    tx->rel_ref(fn);
    if (!queued) {
      text = catalogued(56, 12, "%s2539-837 The job %s failed to connect to the remote Schedd.\n",
                        (string(command) + ": ").data(), job->name.data());
      tellSubmitter(*job, 1, -1, -2, text);
      if (mine) mine->rel_ref(fn);
      return -2;
    }
  } else {
    // A submission or a move from here goes through an outbound daemon of this cluster.
    if (mine) mine->rel_ref(fn);
    return forwardjob::queueForward(runtime, command, target);
  }
  if (mine) mine->rel_ref(fn);
  return 0;
}

int sendOn(ScheddJob* runtime) {
  Job* job = runtime->job();
  ClusterInfo* info = job->clusterInfo();
  if (info != nullptr && info->moved) {
    // A move handed here: one that cannot go on ends at the job's own daemon, which keeps it.
    const int rc = sendRemoteJob(runtime, "zqmovejob");
    if (rc != 0) jobmove::submissionEnded(*job, -1);
    return rc;
  }
  if (info == nullptr || !info->metricRequest) return sendRemoteJob(runtime, "zqsubmit");
  string message;
  if (clustermetric::processClusterMetric(runtime, message) == 0) return 0;
  tellSubmitter(*job, 1, 34, -1, message);
  return 3;
}

void dropJob(Job* job, const char* caller) {
  ZmDaemon* d = ZmDaemon::theZmDaemon;
  ExecutionLock locked;
  d->clearSpoolDirectory(job, 1);
  job->get_ref(caller);
  d->terminateJob(job, 0);
  job->rel_ref(caller);
}

void resendBoundJobs() {
  static const char* const fn = "void remotesubmit::resendBoundJobs()";
  ZmDaemon* d = ZmDaemon::theZmDaemon;
  if (d == nullptr) return;
  for (ScheddJob* j : d->collectJobs(fn)) {
    if (boundFor(*j->job()).length() > 0) {
      dprintfx(D_ALWAYS, "(VERIDO) %s: Job %s is sent to cluster %s again.\n", fn,
               j->id().data(), boundFor(*j->job()).data());
      if (sendOn(j) != 0) dropJob(j->job(), fn);
    }
    j->dropRef(fn);
  }
}

}  // namespace remotesubmit

using namespace remotesubmit;

// ---- 137 ----------------------------------------------------------------------------------

SubmitRemoteJobOutboundTransaction::SubmitRemoteJobOutboundTransaction(
    ScheddJob* runtime, const SimpleVector<string>& machines, const string& cluster, int port,
    const string& command)
    : OutboundTransAction(NUMBER, SOCKET_STREAM),
      runtime_(runtime),
      machines_(0, 5),
      cluster_(cluster),
      port_(port),
      command_(command) {
  for (int i = 0; i < machines.size(); ++i) machines_.insert(machines[i]);
  runtime_->get_ref("SubmitRemoteJobOutboundTransaction");
}

SubmitRemoteJobOutboundTransaction::~SubmitRemoteJobOutboundTransaction() {
  runtime_->dropRef("SubmitRemoteJobOutboundTransaction");
}

int SubmitRemoteJobOutboundTransaction::answer(int& value, string& text, bool first) {
  ZqStream& s = *transactionStream();
  s.decode();
  text = "";
  // Each read goes past the rest of the record read before; the first answer is the first
  // record read on the connection.
  if (!first && !s.skiprecord()) return 0;
  if (!s.route(value)) return 0;
  if (s.remoteVersion() > DISTRIBUTING_VERSION) {
    const uint64_t limit = s.decodeLimit();
    s.setDecodeLimit(64 * 1024);
    const int ok = s.route(text);
    s.setDecodeLimit(limit);
    if (!ok) return 0;
  }
  return 1;
}

int SubmitRemoteJobOutboundTransaction::returnCommand() {
  ClusterInfo* info = runtime_->job()->clusterInfo();
  return info && info->moved ? 143 : 34;
}

void SubmitRemoteJobOutboundTransaction::tell(int kind, int command, int rc, const string& text) {
  if (!distributing_) {
    tellSubmitter(*runtime_->job(), kind, command, rc, text);
    return;
  }
  if (text.length())
    dprintfx(rc < 0 ? D_ALWAYS : D_MUSTER, "SA: %s: job %s: %s", command_.data(),
             runtime_->job()->name.data(), text.data());
}

void SubmitRemoteJobOutboundTransaction::cleanupJob(bool taken, int failed) {
  static const char* const fn = "void RemoteJobOutboundTransaction::cleanupJob(int)";
  if (ended_) return;
  ended_ = true;
  if (distributing_) {
    // The job is this daemon's own; only the other cluster's copy failed.
    if (failed >= 0) distribution::reportDistributeFail(*runtime_->job(), cluster_, failed);
    return;
  }
  Job* job = runtime_->job();
  ClusterInfo* info = job->clusterInfo();
  if (info && info->moved && Machine::nameCompare(job->scheddHost.data(), selfName().data()) == 0) {
    // A job moved away from here stays until the move ends.
    dprintfx(D_MUSTER, "(VERIDO) %s: Moved job %s is kept at its job queue daemon.\n", fn,
             job->name.data());
    return;
  }
  // The job went, or will not go: this daemon keeps no copy of it, only, for a job that went,
  // what its output files need to come back.
  // A move keeps no record: the job is the other cluster's from here on, as for a move from
  // its own daemon.
  if (taken && !(info && info->moved)) sentjobs::keep(*job);
  dropJob(job, fn);
}

void SubmitRemoteJobOutboundTransaction::do_command() {
  ZmDaemon* d = ZmDaemon::theZmDaemon;
  ZqStream& s = *transactionStream();
  Job* job = runtime_->job();
  const string id = job->name;
  const string& target = machines_[index_];
  const string prefix = command_ + ": ";
  const int v = s.remoteVersion();
  status = 0;
  dprintfx(D_MUSTER, "(VERIDO) %s: Sending job %s to remote Schedd %s.\n", command_.data(), id.data(),
           target.data());
  s.encode();
  int distributing = distributing_ ? 1 : 0;
  if (v > DISTRIBUTING_VERSION && !s.route(distributing)) {
    dprintfx(D_ALWAYS, "SA:  %s: Error sending distributing %d to remote Schedd %s.\n",
             command_.data(), distributing, target.data());
    return;
  }
  Element* e = job;
  if (!Element::route_element(s, e)) {
    dprintfx(D_ALWAYS, "(VERIDO) %s: Error sending remote job %s to remote Schedd %s.\n",
             command_.data(), id.data(), target.data());
    return;
  }
  if (!s.endofrecord(1)) {
    dprintfx(D_ALWAYS, "(VERIDO) %s: Error sending endofrecord.\n", command_.data());
    return;
  }
  int first = 0;
  string text;
  if (!answer(first, text, true)) {
    dprintfx(D_ALWAYS,
             "(VERIDO) %s: Cannot receive acknowledgement for job %s from remote inbound Schedd.\n",
             command_.data(), id.data());
    return;
  }
  // An answer is final; a break before the last one leaves the job here, sent again (the
  // other side dropped what it got, or holds the job and says so then).
  if (first != ACCEPTED) status = 1;
  if (first == ALREADY_HELD) {
    // The other cluster holds the job from an earlier delivery whose last answer was lost.
    dprintfx(D_ALWAYS, "(VERIDO) %s: Remote Schedd %s holds job %s already.\n", command_.data(),
             target.data(), id.data());
    string done = text.length() ? text
                                : catalogued(2, 180, "Job %1$s has been submitted to cluster \"%2$s\"\n",
                                             id.data(), cluster_.data());
    tell(1, returnCommand(), 0, done);
    cleanupJob(true);
    return;
  }
  if (first != ACCEPTED) {
    string why;
    switch (first) {
      case INVALID_COPY:
        dprintfx(D_ALWAYS, "(VERIDO) %s: Remote Schedd %s received an invalid copy of Job %s.\n",
                 command_.data(), target.data(), id.data());
        break;
      case NOT_INSERTED:
        dprintfx(D_ALWAYS,
                 "(VERIDO) %s: Remote Schedd %s was unable to insert Job %s into its Schedd BTrees.\n",
                 command_.data(), target.data(), id.data());
        break;
      case NOT_FOUND:
        dprintfx(D_ALWAYS,
                 "(VERIDO) %s: Remote Schedd %s was unable to find recently arrived job %s in its "
                 "job tree.\n",
                 command_.data(), target.data(), id.data());
        break;
      case NOT_INBOUND:
        why = catalogued(1, 133,
                         "%1$s: 2512-258 Remote Schedd %2$s is not configured as an inbound_hosts "
                         "for this cluster.\n",
                         command_.data(), target.data());
        dprintfx(D_ALWAYS, "%s", why.data());
        break;
      case DRAINED:
        dprintfx(D_ALWAYS, "(VERIDO) %s: Remote Schedd %s is in the drained state.\n",
                 command_.data(), target.data());
        break;
      default:
        break;
    }
    tell(1, returnCommand(), -1, text.length() ? text + why : why);
    // Insertion failed or drained there: a later try may pass.
    cleanupJob(false, first == NOT_INSERTED || first == DRAINED ? 1 : 0);
    return;
  }
  tell(0, NUMBER, 0,
                catalogued(2, 181, "Job %1$s assigned to remote inbound Schedd %2$s.\n", id.data(),
                           target.data()));
  auto failed = [&](int number, const char* fmt) {
    string m = catalogued(56, number, fmt, prefix.data(), target.data(), id.data());
    dprintfx(D_ALWAYS, "(VERIDO) %s: %s", command_.data(), m.data());
    tell(1, returnCommand(), -1, m);
    cleanupJob(false, 0);
  };
  auto sendSpoolFile = [&](const string& path) -> bool {
    const int fd = open(path.data(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    int64_t sent = 0;
    s.encode();
    const bool ok = SpoolFileTransfer::sendFile(s, path, fd, sent) && s.endofrecord(1);
    close(fd);
    return ok;
  };
  if (!distributing_) dprintfx(D_MUSTER, "%s: Sending executables.\n", command_.data());
  // A copy for scheduling runs nothing there.
  for (int n = 0; !distributing_ && n < job->executables.size(); ++n)
    if (!sendSpoolFile(d->spoolFileName(job->jobQueueKey, "ickpt", n))) {
      failed(13, "%s2539-838 The remote Schedd %s cannot receive the executables from the "
                 "outbound Schedd for job %s.\n");
      return;
    }
  dprintfx(D_MUSTER, "%s: Sending the user's JCF.\n", command_.data());
  if (!sendSpoolFile(d->spoolFileName(job->jobQueueKey, "jcf"))) {
    failed(14, "%s2539-839 The remote Schedd %s cannot receive the user's JCF from the outbound "
               "Schedd for job %s.\n");
    return;
  }
  int second = 0;
  if (!answer(second, text, false)) {
    dprintfx(D_ALWAYS,
             "(VERIDO) %s: Cannot receive acknowledgement for job %s executables from remote "
             "inbound Schedd.\n",
             command_.data(), id.data());
    return;
  }
  status = 1;
  if (second == 0) {
    dprintfx(D_ALWAYS,
             "(VERIDO) %s: Received an ack indicating the remote inbound Schedd encountered an "
             "error during routing of data for remote job %s.\n",
             command_.data(), id.data());
    tell(1, returnCommand(), -1, text);
    cleanupJob(false, 0);
    return;
  }
  // The re-parse's own words, if any.
  if (text.length()) tell(0, NUMBER, 0, text);
  if (JobClusterFiles* f = job->clusterFiles.find(); !distributing_ && f && f->input.list.count > 0) {
    dprintfx(D_MUSTER, "%s: Sending cluster input files.\n", command_.data());
    string message;
    auto* p = new UserProxyProcess(message, selfName(),
                                   ZqConfig::local_machine ? ZqConfig::local_machine->get_text("BIN")
                                                           : string(),
                                   string("-r"), job, UserProxyProcess::NO_ROUTE, &s);
    p->get_ref("SubmitRemoteJobOutboundTransaction");
    const int rc = p->sendInputFiles();
    p->rel_ref("SubmitRemoteJobOutboundTransaction");
    if (rc != 0) {
      dprintfx(D_ALWAYS, "(VERIDO) %s: %s", command_.data(), message.data());
      // A file that failed ends the job too: the user's tool waits for this outcome.
      if (message.length() == 0)
        message = catalogued(2, 186, "%1$s: 2512-374 Error occured processing remote job %2$s.\n",
                             command_.data(), id.data());
      tell(1, returnCommand(), -1, message);
      cleanupJob(false);
      return;
    }
  }
  if (v > DISTRIBUTING_VERSION) {
    dprintfx(D_MUSTER, "%s: Receiving third ack.\n", command_.data());
    int third = 1;
    if (!answer(third, text, false)) {
      dprintfx(D_ALWAYS, "SA: %s: Cannot receive acknowledgement for job %s from remote inbound Schedd.\n",
               command_.data(), id.data());
      status = 0;
      return;
    }
    if (third != 0) {
      dprintfx(D_ALWAYS, "SA: %s: Remote Schedd %s was unable to process Remote Job %s\n",
               command_.data(), target.data(), id.data());
    }
    tell(1, returnCommand(), third == 0 ? 0 : -1, text);
    cleanupJob(third == 0, third == 0 ? -1 : 0);
    return;
  }
  // An older peer sends its outcome no more: the job went.
  tell(1, returnCommand(), 0,
                catalogued(2, 180, "Job %1$s has been submitted to cluster \"%2$s\"\n", id.data(),
                           cluster_.data()));
  cleanupJob(true);
}

int SubmitRemoteJobOutboundTransaction::reInit(int) {
  Job* job = runtime_->job();
  if (++tries_ <= RETRY_LIMIT) return 1;
  dprintfx(D_ALWAYS,
           "(VERIDO) RemoteJobOutboundTransaction: Failed to send remote job %s to Schedd on %s, %d "
           "times.\n",
           job->name.data(), index_ < machines_.size() ? machines_[index_].data() : "", tries_);
  // The next inbound daemon of the cluster gets the order.
  if (index_ + 1 < machines_.size()) {
    Machine* m = Machine::get_machine(machines_[index_ + 1].data());
    if (m) {
      auto* tx = new SubmitRemoteJobOutboundTransaction(runtime_, machines_, cluster_, port_, command_);
      tx->index_ = index_ + 1;
      tx->distributing_ = distributing_;
      tx->setPeerCluster(cluster_);
      tx->get_ref("reQueueTx");
      const int queued = clustersender::queueFor(port_)->enQueue(tx, m);
      tx->rel_ref("reQueueTx");
      if (queued) return 0;
    }
  }
  tell(1, returnCommand(), -2,
                catalogued(56, 12, "%s2539-837 The job %s failed to connect to the remote Schedd.\n",
                           (command_ + ": ").data(), job->name.data()));
  cleanupJob(false, 0);
  return 0;
}
