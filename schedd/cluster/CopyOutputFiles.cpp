#include "schedd/cluster/CopyOutputFiles.h"

#include "lib/model/ClusterInfo.h"
#include "lib/model/Job.h"
#include "lib/model/ZqMCluster.h"
#include "lib/object/Element.h"
#include "lib/query/ZqCommand.h"
#include "lib/trans/Machine.h"
#include "schedd/ScheddLockGuard.h"
#include "schedd/ScheddRecords.h"
#include "schedd/cluster/ClusterSender.h"
#include "schedd/cluster/SentJobs.h"
#include "schedd/cluster/UserProxyProcess.h"
#include "schedd/daemon/ZmDaemon.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/Debug.h"
#include "zqapi/util/HostName.h"

namespace {

constexpr uint64_t JOB_RECORD_LIMIT = 16u << 20;

int reply(ZqStream& s, int value) {
  s.encode();
  return s.route(value) && s.endofrecord(1) ? 1 : 0;
}

string binDirectory() {
  return ZqConfig::local_machine ? ZqConfig::local_machine->get_text("BIN") : string();
}

string thisCluster() {
  return ZqConfig::this_cluster ? ZqConfig::this_cluster->get_text("CLUSTER_NAME") : string();
}

int64_t receivedBound() {
  const int mb = ZqConfig::this_cluster
                     ? ZqConfig::this_cluster->get_int("CLUSTER_MAX_RECEIVED_MB", 65536, 0)
                     : 65536;
  return int64_t(mb) << 20;
}

}  // namespace

void CopyOutputFilesInboundTx::do_command() {
  static const char* const fn = "virtual void CopyOutputFilesInboundTx::do_command()";
  ZmDaemon* d = ZmDaemon::theZmDaemon;
  ZqStream& s = stream();
  const ProvenIdentity& who = identity();
  dprintfx(D_MUSTER, "(VERIDO) %s: Receiving remote job from %s.\n", fn,
           who.host.length() ? who.host.data() : "(unknown)");
  s.decode();
  const uint64_t limit = s.decodeLimit();
  s.setDecodeLimit(JOB_RECORD_LIMIT);
  Element* e = nullptr;
  const int decoded = Element::route_decode(s, e) && dynamic_cast<Job*>(e) != nullptr;
  s.setDecodeLimit(limit);
  if (!decoded) {
    dprintfx(D_ALWAYS, "(VERIDO) %s: Cannot receive job from Schedd %s.\n", fn, who.host.data());
    Element::free_elem(e);
    status = 0;
    return;
  }
  // The record names the job, nothing more is taken from it.
  const string id = static_cast<Job*>(e)->name;
  Element::free_elem(e);
  dprintfx(D_ENTRY, "@@@ CopyOutputFilesCmd jobid %s\n", id.data());

  string why;
  ScheddJob* runtime = d ? d->findJob(id) : nullptr;
  // A job this daemon sent on and no longer holds: what it kept of it for this return.
  Job* kept = runtime ? nullptr : sentjobs::find(id);
  Job* own = runtime ? runtime->job() : kept;
  auto release = [&] {
    if (runtime) runtime->dropRef(fn);
    if (kept) kept->rel_ref(fn);
  };
  ClusterInfo* info = own ? own->clusterInfo() : nullptr;
  JobClusterFiles* files = own ? own->clusterFiles.find() : nullptr;
  if (own == nullptr)
    why = "this daemon holds no such job";
  else if (info == nullptr || info->sentToCluster.length() == 0)
    why = "the job was not sent to another cluster";
  else if (files == nullptr || files->output.list.count == 0)
    why = "the job has no output files";
  else if (!clustersender::isDaemonOfCluster(who, info->sentToCluster.data(), why))
    why = string("the job went to cluster ") + info->sentToCluster + ": " + why;
  if (why.length() > 0) {
    dprintfx(D_ALWAYS, "An invalid remote job, %s, was received by inbound Schedd %s: %s.\n",
             id.data(), localOfficialHostname(), why.data());
    status = reply(s, 2);
    release();
    return;
  }
  if (!reply(s, 1)) {
    dprintfx(D_ALWAYS, "(VERIDO) %s: Error sending ack to outbound Schedd for remote job %s.\n",
             fn, id.data());
    release();
    status = 0;
    return;
  }
  // The owner and the local paths as this cluster kept them; the child writes as the owner.
  string text;
  auto* p = new UserProxyProcess(text, string(localOfficialHostname()), binDirectory(),
                                 string("-w"), own, UserProxyProcess::NO_ROUTE, &s);
  p->get_ref(fn);
  p->setReceiveLimit(receivedBound());
  const int rc = p->receiveOutputFiles();
  // A cut link is not the end: the sender keeps the job and tries again, and tells the owner
  // how the return ended.
  const bool cut = p->transactionFailed();
  p->rel_ref(fn);
  bool over = rc == -1;
  if (rc == 0) {
    over = reply(s, 1) != 0;
    if (!over)
      dprintfx(D_ALWAYS, "(VERIDO) %s: Error sending ack to outbound Schedd for remote job %s.\n",
               fn, id.data());
  } else {
    dprintfx(D_ALWAYS, "%s: %s", fn, text.data());
    if (rc != -1 && !cut) {
      string user = own->credential().userName, host = own->submitHost, subject = id;
      d->sendRemoteMail(user, host, subject, text, nullptr);
    }
    status = 0;
  }
  // The return is over once the files came and the sender heard so, or a file was refused
  // (the sender ends it then too); anything else may be tried again, and finds the record.
  if (kept && over) sentjobs::forget(id);
  release();
}

// ---------------------------------------------------------------------------------------
// The sending side, at the cluster that ran the job.

namespace {

constexpr const char* kJobLock = "job record lock";

void copyCredential(const Credential& from, Credential& to) {
  to.uid = from.uid;
  to.gid = from.gid;
  to.userName = from.userName;
  to.groupName = from.groupName;
  to.homeDir = from.homeDir;
  to.groups = from.groups;
  to.flags = from.flags;
}

void copyClusterInfo(const ClusterInfo& from, ClusterInfo& to) {
  to.sendingCluster = from.sendingCluster;
  to.schedulingCluster = from.schedulingCluster;
  to.submittingCluster = from.submittingCluster;
  to.sentToCluster = from.sentToCluster;
  to.outboundSchedd = from.outboundSchedd;
  to.inboundSchedd = from.inboundSchedd;
  to.localOutboundSchedd = from.localOutboundSchedd;
  to.submittingScheddHost = from.submittingScheddHost;
  to.submittingUser = from.submittingUser;
  to.metricRequest = from.metricRequest;
  to.moved = from.moved;
  to.requestedClusters = from.requestedClusters;
  to.clusterHistory = from.clusterHistory;
  to.scheddHistory = from.scheddHistory;
  to.outboundHosts = from.outboundHosts;
}

// What the return tells and does to the job, by the result of the transfer.
enum class Outcome { SENT, REFUSED, FAILED_RUN };

Outcome classify(int rc, const UserProxyProcess& p) {
  if (rc == 0) return Outcome::SENT;
  // A file one side would not take (or a child that said it would not go on) stays refused
  // however often it is asked; a cut link or a broken stream is a failed run.
  if (rc == -1 || (p.childRefused() && !p.transactionFailed())) return Outcome::REFUSED;
  return Outcome::FAILED_RUN;
}

// The receiver's first reply is the first record read after the header (whose records are
// finished); the final one follows records of the transfer that were read but not finished.
int readFirstAnswer(ZqStream& s, int& answer) {
  s.decode();
  return s.route(answer);
}
int readFinalAnswer(ZqStream& s, int& answer) {
  s.decode();
  return s.skiprecord() && s.route(answer) && s.skiprecord();
}

}  // namespace

CopyOutputFilesOutboundTx::CopyOutputFilesOutboundTx(ScheddJob* job,
                                                     const SimpleVector<string>& machines,
                                                     int port, int index)
    : OutboundTransAction(58, SOCKET_STREAM), index_(index), machines_(0, 5), port_(port),
      job_(job) {
  static const char* const fn =
      "CopyOutputFilesOutboundTx::CopyOutputFilesOutboundTx(ScheddJob*, SimpleVector<string>&, int, int)";
  for (int i = 0; i < machines.size(); ++i) machines_.insert(machines[i]);
  if (job_ == nullptr) return;
  const int n = job_->get_ref(fn);
  Job* j = job_->job();
  id_ = j->name;
  if (j->scheddHost.length() > 0)
    dprintfx(D_LOCKING, "%s: Job %s, jobRef count incremented to %d.\n", fn, id_.data(), n);
  ScheddLockGuard g(job_->lock, fn, kJobLock);
  ClusterInfo* info = j->clusterInfo();
  submitting_cluster_ = info ? info->submittingCluster : string();
  user_ = info && info->submittingUser.length() > 0 ? info->submittingUser
                                                     : j->credential().userName;
  submit_host_ = j->submitHost;
}

CopyOutputFilesOutboundTx::~CopyOutputFilesOutboundTx() {
  // The release is traced by the record ("jobRef count decremented").
  if (job_) job_->dropRef("CopyOutputFilesOutboundTx::~CopyOutputFilesOutboundTx()");
}

Job* CopyOutputFilesOutboundTx::snapshot() {
  static const char* const fn = "Job* CopyOutputFilesOutboundTx::snapshot()";
  auto* copy = new Job;
  copy->get_ref(fn);
  ScheddLockGuard g(job_->lock, fn, kJobLock);
  Job* j = job_->job();
  copy->name = j->name;
  copy->number = j->number;
  copy->submitHost = j->submitHost;
  copy->submittingUser = j->submittingUser;
  copy->scheddHost = j->scheddHost;
  copy->queueDate = j->queueDate;
  copy->jobQueueKey = j->jobQueueKey;
  copy->clusterFileFlags = j->clusterFileFlags;
  copyCredential(j->credential(), copy->credential());
  if (ClusterInfo* info = j->clusterInfo()) copyClusterInfo(*info, copy->makeClusterInfo());
  if (JobClusterFiles* f = j->clusterFiles.find()) {
    UiLink<ClusterFile>* link = nullptr;
    for (ClusterFile* c = f->output.list.next(link); c; c = f->output.list.next(link))
      copy->addClusterOutputFile(c->localPath, c->remotePath);
  }
  return copy;
}

void CopyOutputFilesOutboundTx::mailOwner(const string& text) {
  ZmDaemon* d = ZmDaemon::theZmDaemon;
  if (d == nullptr) return;
  string user = user_, host = submit_host_, subject = id_, body = text, cluster = submitting_cluster_;
  d->sendRemoteMail(user, host, subject, body, &cluster);
}

void CopyOutputFilesOutboundTx::do_command() {
  static const char* const fn = "virtual void CopyOutputFilesOutboundTx::do_command()";
  ZmDaemon* d = ZmDaemon::theZmDaemon;
  ZqStream& s = *transactionStream();
  status = 0;
  refused_ = false;
  if (job_ == nullptr) {
    status = 1;
    return;
  }
  remote_host_ = index_ < machines_.size() ? machines_[index_] : string();
  const string here = thisCluster();
  dprintfx(D_MUSTER, "(VERIDO) %s: Sending job %s to remote Schedd %s.\n", fn, id_.data(),
           remote_host_.data());
  // The lists and the owner are taken under the job record's lock; the transfer runs on the
  // copy, without it.
  Job* copy = snapshot();
  Element* e = copy;
  s.encode();
  if (!Element::route_element(s, e)) {
    dprintfx(D_ALWAYS, "(VERIDO) %s: Error sending remote job %s to remote Schedd %s.\n", fn,
             id_.data(), remote_host_.data());
    copy->rel_ref(fn);
    return;
  }
  if (!s.endofrecord(1)) {
    dprintfx(D_ALWAYS, "(VERIDO) %s: Error sending endofrecord.\n", fn);
    copy->rel_ref(fn);
    return;
  }
  int ack = 0;
  if (!readFirstAnswer(s, ack)) {
    dprintfx(D_ALWAYS,
             "(VERIDO) %s: Cannot receive acknowledgement for job %s from remote Schedd %s.\n", fn,
             id_.data(), remote_host_.data());
    copy->rel_ref(fn);
    return;
  }
  if (ack != 1) {
    // This daemon does not take the job (it holds no such job, or never sent it here):
    // nothing would be written there. The next daemon of the cluster may hold it.
    dprintfx(D_ALWAYS, "(VERIDO) %s: Remote Schedd %s answered %d for job %s: it does not take its output files.\n",
             fn, remote_host_.data(), ack, id_.data());
    refused_ = true;
    tries_ = TRIES_PER_MACHINE;
    copy->rel_ref(fn);
    return;
  }
  message_ = "";
  auto* p = new UserProxyProcess(message_, string(localOfficialHostname()), binDirectory(),
                                 string("-r"), copy, UserProxyProcess::NO_ROUTE, &s);
  p->get_ref(fn);
  const int rc = p->sendOutputFiles();
  const Outcome outcome = classify(rc, *p);
  p->rel_ref(fn);
  copy->rel_ref(fn);
  if (outcome == Outcome::FAILED_RUN) {
    // The job and its files stay for the next run.
    dprintfx(D_ALWAYS, "(VERIDO) %s: The output files of job %s did not reach remote Schedd %s; the transaction is tried again: %s",
             fn, id_.data(), remote_host_.data(), message_.data());
    return;
  }
  if (outcome == Outcome::REFUSED) {
    string text;
    dprintfToBuf(text, 0x83, 54, 10,
                 "All output files for job %s have not been copied from cluster %s to cluster %s "
                 "Schedd %s.\n",
                 id_.data(), here.data(), submitting_cluster_.data(), remote_host_.data());
    text += message_;
    dprintfx(D_ALWAYS, "%s: %s", fn, text.data());
    mailOwner(text);
    cleanupJob();
    status = 1;
    return;
  }
  {
    // The output files now exist at the submitting cluster too.
    ScheddLockGuard g(job_->lock, fn, kJobLock);
    job_->job()->clusterFileFlags |= 4;
    if (d && d->storeClusterFileFlags(job_->job()) != 0)
      dprintfx(D_ALWAYS, "Cannot update job %s in JobQueue.\n", id_.data());
  }
  int final = 0;
  if (!readFinalAnswer(s, final)) {
    dprintfx(D_ALWAYS,
             "(VERIDO) %s: Cannot receive acknowledgement for job %s from remote Schedd %s.\n", fn,
             id_.data(), remote_host_.data());
    return;
  }
  status = 1;
  if (final != 0) {
    string text;
    dprintfToBuf(text, 0x83, 54, 11,
                 "The output files for job %s have been successfully copied from cluster %s to "
                 "cluster %s Schedd %s.\n",
                 id_.data(), here.data(), submitting_cluster_.data(), remote_host_.data());
    dprintfx(D_MUSTER, "(VERIDO) %s: %s", fn, text.data());
    mailOwner(text);
  } else {
    dprintfx(D_ALWAYS,
             "(VERIDO) %s: Received an ack indicating the remote Schedd %s is not able to copy "
             "files for job %s.\n",
             fn, remote_host_.data(), id_.data());
  }
  cleanupJob();
}

int CopyOutputFilesOutboundTx::queue() {
  static const char* const fn = "int CopyOutputFilesOutboundTx::queue()";
  if (index_ >= machines_.size()) return 0;
  Machine* m = Machine::get_machine(machines_[index_].data());
  if (m == nullptr) return 0;
  // The connection opens with the proof between clusters: the receiver takes 58 only so.
  setPeerCluster(submitting_cluster_);
  get_ref(fn);
  const int queued = m->queueTransaction(this, SOCKET_STREAM, port_);
  rel_ref(fn);
  return queued;
}

int CopyOutputFilesOutboundTx::reInit(int) {
  static const char* const fn = "virtual int CopyOutputFilesOutboundTx::reInit(int)";
  if (++tries_ <= TRIES_PER_MACHINE) return 1;
  if (!refused_)
    dprintfx(D_ALWAYS, "(VERIDO) %s: Failed to send transction for job %s to Schedd on %s, %d times.\n",
             fn, id_.data(), index_ < machines_.size() ? machines_[index_].data() : "", tries_);
  // The next daemon of the cluster gets the transaction afresh on its own queue.
  for (int next = index_ + 1; next < machines_.size(); ++next) {
    auto* tx = new CopyOutputFilesOutboundTx(job_, machines_, port_, next);
    tx->get_ref(fn);
    const int queued = tx->queue();
    tx->rel_ref(fn);
    if (queued) return 0;
  }
  string text;
  if (refused_) {
    dprintfToBuf(text, 0x83, 54, 10,
                 "All output files for job %s have not been copied from cluster %s to cluster %s "
                 "Schedd %s.\n",
                 id_.data(), thisCluster().data(), submitting_cluster_.data(), remote_host_.data());
    text += "No job queue daemon of the cluster takes the job's output files.\n";
  } else {
    dprintfToBuf(text, 0x83, 54, 9,
                 "The transaction to copy output files for job %s failed to connect to a remote "
                 "Schedd for cluster %s.\n",
                 id_.data(), submitting_cluster_.data());
  }
  dprintfx(D_ALWAYS, "%s: %s", fn, text.data());
  mailOwner(text);
  cleanupJob();
  return 0;
}

void CopyOutputFilesOutboundTx::cleanupJob() {
  ZmDaemon* d = ZmDaemon::theZmDaemon;
  if (d == nullptr || job_ == nullptr) return;
  Job* j = job_->job();
  d->clearSpoolDirectory(j, 1);
  d->terminateJob(j, 1);
}

namespace copyoutput {

int returnOutputFiles(ScheddJob* job) {
  static const char* const fn = "int copyoutput::returnOutputFiles(ScheddJob*)";
  Job* j = job->job();
  JobClusterFiles* files = j->clusterFiles.find();
  ClusterInfo* info = j->clusterInfo();
  if (files == nullptr || files->output.list.count == 0 || info == nullptr ||
      info->submittingCluster.length() == 0 || isThisMyLocalCluster(info->submittingCluster.data()))
    return 0;
  SimpleVector<string> inbound(0, 5);
  int port = -1;
  clustersender::inboundSchedds(info->submittingCluster.data(), inbound, port);
  // The daemon that sent the job here keeps its record (SentJobs.h): it is asked first, when
  // its cluster names it among its job queue daemons.
  SimpleVector<string> machines(0, 5);
  const string& sender = info->outboundSchedd;
  if (sender.length() > 0) {
    ZqMCluster* c = ZqMCluster::find(info->submittingCluster.data());
    if (c && (c->isOutboundSchedd(sender.data()) || c->isInboundSchedd(sender.data()))) machines.insert(sender);
    if (c) c->rel_ref(fn);
  }
  for (int i = 0; i < inbound.size(); ++i)
    if (machines.size() == 0 || Machine::nameCompare(inbound[i].data(), machines[0].data()) != 0)
      machines.insert(inbound[i]);
  auto* tx = new CopyOutputFilesOutboundTx(job, machines, port);
  tx->get_ref(fn);
  if (machines.size() == 0 || !tx->queue()) {
    string text;
    dprintfToBuf(text, 0x83, 54, 15,
                 "No job queue daemon of cluster %s is known to take the output files of job "
                 "%s.\n",
                 info->submittingCluster.data(), j->name.data());
    dprintfx(D_ALWAYS, "%s: %s", fn, text.data());
    ZmDaemon* d = ZmDaemon::theZmDaemon;
    if (d) {
      string user = info->submittingUser.length() > 0 ? info->submittingUser : j->credential().userName;
      string host = j->submitHost, subject = j->name, cluster = info->submittingCluster;
      d->sendRemoteMail(user, host, subject, text, &cluster);
    }
    tx->cleanupJob();
  }
  tx->rel_ref(fn);
  return 1;
}

}  // namespace copyoutput
