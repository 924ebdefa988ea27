/*
 * Hands jobs from one job queue daemon of a cluster to another that is configured as outbound, and
 * passes texts about them back to the waiting tool. The submitting side queues a transaction that
 * sends the job record, its executables and its JCF, retries it, and then turns to the next
 * outbound daemon. The receiving side checks the proven sender against what the job claims before
 * it gives the job a key. Texts return through a mutex-guarded table of waiting tools, which is
 * filled before a job is queued and can be refilled from job records.
 */
#include "schedd/cluster/ForwardJob.h"

#include <fcntl.h>
#include <unistd.h>

#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "lib/model/ClusterInfo.h"
#include "lib/model/Job.h"
#include "lib/model/ReturnData.h"
#include "lib/model/ZqMCluster.h"
#include "lib/object/Element.h"
#include "lib/query/SubmitReturn.h"
#include "lib/stream/SpoolFileTransfer.h"
#include "lib/trans/Identity.h"
#include "lib/trans/Machine.h"
#include "lib/trans/MachineQueue.h"
#include "schedd/ScheddLockGuard.h"
#include "schedd/ScheddRecords.h"
#include "schedd/cluster/CommandRelay.h"
#include "schedd/cluster/JobMove.h"
#include "schedd/cluster/RemoteSubmit.h"
#include "schedd/cluster/SentJobs.h"
#include "schedd/daemon/ZmDaemon.h"
#include "zqapi/identity/ClusterProof.h"
#include "zqapi/log/Debug.h"
#include "zqapi/store/JobQueue.h"
#include "zqapi/util/HostName.h"

using remotesubmit::catalogued;

namespace forwardjob {

namespace {

using remotesubmit::selfName;
using remotesubmit::thisCluster;

// A fixed port serves when there is no daemon object to ask.
int scheddPort() {
  return ZmDaemon::theZmDaemon ? ZmDaemon::theZmDaemon->netprocessStreamPort() : 9605;
}

// An empty first name matches nothing, so an unset host field of a job, passed first, cannot pass
// for a real host. The second name is not tested for emptiness.
bool sameHost(const string& a, const string& b) {
  return a.length() > 0 && Machine::nameCompare(a.data(), b.data()) == 0;
}

// The tools waiting for the texts of jobs this daemon forwarded: by job id, where the tool
// listens, its user, and the outbound daemon that may speak for the job. Kept until the
// outcome passed; the most recent MAX_WAITING.
struct Waiting {
  string host;
  int port = -1;
  uid_t owner = 0;
  string via;
};
constexpr size_t MAX_WAITING = 1024;
// Guards both the table and the order in which ids were added.
std::mutex waiting_m;
std::map<std::string, Waiting> waiting;
std::deque<std::string> waitingOrder;

// An id already in the table is overwritten in place, which is how a job passed to the next
// outbound daemon changes its via. A new id that finds 1024 entries in the order first pushes out
// the front one.
void noteWaiting(const Job& job, const ClusterInfo& info, const string& via) {
  std::lock_guard<std::mutex> g(waiting_m);
  const std::string id = job.name.data();
  if (waiting.find(id) == waiting.end()) {
    if (waitingOrder.size() >= MAX_WAITING) {
      waiting.erase(waitingOrder.front());
      waitingOrder.pop_front();
    }
    waitingOrder.push_back(id);
  }
  Waiting& w = waiting[id];
  w.host = info.returnHost;
  w.port = info.returnPort;
  w.owner = static_cast<uid_t>(const_cast<Job&>(job).credential().uid);
  w.via = via;
}

void forgetWaiting(const string& jobId) {
  std::lock_guard<std::mutex> g(waiting_m);
  waiting.erase(std::string(jobId.data()));
}

// This cluster's outbound job queue daemons, this machine left out.
void otherOutbound(SimpleVector<string>& machines) {
  // Without a record of this cluster the list stays empty, which callers take as no outbound
  // daemon. With outbound daemons a, b and c, daemon b gets a and c.
  ZqMCluster* mine = ZqMCluster::find(thisCluster().data());
  if (mine == nullptr) return;
  const string self = selfName();
  for (int i = 0; i < mine->outbound_schedds.size(); ++i)
    if (!sameHost(mine->outbound_schedds[i], self)) machines.insert(mine->outbound_schedds[i]);
  mine->rel_ref("forwardjob::otherOutbound");
}

}  // namespace

int hasOtherOutbound() {
  SimpleVector<string> machines(0, 5);
  otherOutbound(machines);
  return machines.size() > 0;
}

// Decides whether a job from another daemon of this cluster is taken: 0 with the reason in why,
// ALREADY_HELD for a repeated delivery, or 1 once the job has a queue key of this daemon. The key
// is written only in the last case, so a refused job still carries the sender's.
int takeForwarded(ZmDaemon& d, Job& job, const ProvenIdentity& sender, string& why) {
  static const char* const fn = "int forwardjob::takeForwarded(ZmDaemon&, Job&, ProvenIdentity&)";
  const string self = selfName();
  const string cluster = thisCluster();
  if (!sender.proven() || sender.method == ProvenIdentity::CLUSTER || sender.machine == nullptr) {
    why = "the sender is not a job queue daemon of this cluster";
    return 0;
  }
  // The name comes from the proven machine, not from the job; the hosts the job names are held
  // against it below.
  const string from = sender.machine->name();
  if (sameHost(from, self)) {
    why = "a job is not forwarded by this daemon to itself";
    return 0;
  }
  ClusterInfo* info = job.clusterInfo();
  if (info == nullptr) {
    why = "the job has no cluster record";
    return 0;
  }
  // Moves and a metric's choice are decided at the daemon that holds the job; what comes here
  // is a submission for one other cluster, from the daemon it was submitted to, or a move of
  // a job of the sender's own, every step marked as being moved.
  const bool moved = info->moved != 0;
  if (moved) {
    // A move must belong to the sender, leave from this cluster and have a destination; it is
    // refused if one of the three fails.
    if (!sameHost(job.scheddHost, from) || info->sendingCluster != cluster ||
        jobmove::destination(job).length() == 0) {
      why = string("job ") + job.name + " of daemon " + job.scheddHost +
            " is not a move of the sender's own from this cluster";
      return 0;
    }
  } else if (info->metricRequest || info->requestedClusters.size() != 1) {
    why = "the job's cluster record is not that of a submission for one cluster";
    return 0;
  }
  const string target = info->targetCluster();
  if (target.length() == 0 || target == cluster) {
    why = "the job is not for another cluster";
    return 0;
  }
  ZqMCluster* c = ZqMCluster::find(target.data());
  if (c == nullptr) {
    why = string("cluster ") + target + " is not configured";
    return 0;
  }
  // Only the existence of the record matters here, so its reference goes back at once.
  c->rel_ref(fn);
  ZqMCluster* mine = ZqMCluster::find(cluster.data());
  // A cluster with no record of its own counts as not outbound.
  const int outbound = mine != nullptr && mine->isOutboundSchedd(self.data());
  if (mine) mine->rel_ref(fn);
  if (!outbound) {
    why = string("this job queue daemon is not an outbound one for cluster ") + target;
    return 0;
  }
  if (!moved && (info->submittingCluster != cluster || info->sendingCluster != cluster)) {
    why = string("the job names submitting cluster ") + info->submittingCluster +
          " and sending cluster " + info->sendingCluster;
    return 0;
  }
  // The sender speaks for the jobs it numbered only.
  if (!moved && (!sameHost(info->submittingScheddHost, from) ||
                 job.name != info->submittingScheddHost + "." + string(job.number))) {
    // With submitting daemon nodeA and number 42, the only job name accepted is nodeA.42.
    why = string("job ") + job.name + " with submitting daemon " + info->submittingScheddHost +
          " is not one of the sender " + from;
    return 0;
  }
  // Covers both the lookup of a held job and the making of the key.
  ExecutionLock locked;
  if (ScheddJob* held = d.findJob(job.name)) {
    ClusterInfo* hi = held->job()->clusterInfo();
    // The negations compare moved as yes or no, so differing non-zero values still agree. A held
    // job is the same one only when it is of the same kind and from the same sender; otherwise the
    // id belongs to another job and the new one is refused.
    const bool same = hi && !hi->moved == !moved &&
                      sameHost(moved ? held->job()->scheddHost : hi->submittingScheddHost, from);
    held->dropRef(fn);
    if (same) {
      dprintfx(D_ALWAYS, "(VERIDO) %s: Job %s from %s is held here already.\n", fn,
               job.name.data(), from.data());
      // The sending transaction takes this answer as a success and sends no files.
      return remotesubmit::ALREADY_HELD;
    }
    why = string("another job ") + job.name + " is held here";
    return 0;
  }
  // The sender's key names its own spool files, nothing here.
  const int key = d.createCluster();
  if (key <= 0) {
    why = "no job queue key could be made";
    return 0;
  }
  job.jobQueueKey = key;
  dprintfx(D_MUSTER, "(VERIDO) %s: Job %s forwarded by %s has job queue key %d here.\n", fn,
           job.name.data(), from.data(), key);
  return 1;
}

// Returns 0 when queued, -1 when this cluster has no other outbound daemon, and -2 when the first
// one could not be queued to. On both failures the submitter is told before the return.
int queueForward(ScheddJob* runtime, const char* command, const string& cluster) {
  Job* job = runtime->job();
  SimpleVector<string> machines(0, 5);
  otherOutbound(machines);
  if (machines.size() == 0) {
    remotesubmit::tellSubmitter(
        *job, 1, -1, -1,
        catalogued(1, 131, "%1$s: 2512-256 An outbound schedd for cluster \"%2$s\" is not configured.\n",
                   command, cluster.data()));
    return -1;
  }
  // Noted before queueing, since a text about the job could come back before queue returns.
  // machines[0] matches the transaction's start index of 0.
  if (ClusterInfo* info = job->clusterInfo()) noteWaiting(*job, *info, machines[0]);
  auto* tx = new ForwardRemoteJobOutboundTransaction(runtime, machines, 0, string(command));
  tx->get_ref("forwardjob::queueForward");
  const int queued = tx->queue();
  tx->rel_ref("forwardjob::queueForward");
  if (!queued) {
    forgetWaiting(job->name);
    remotesubmit::tellSubmitter(
        *job, 1, -1, -2,
        catalogued(56, 12, "%s2539-837 The job %s failed to connect to the remote Schedd.\n",
                   (string(command) + ": ").data(), job->name.data()));
    return -2;
  }
  return 0;
}

// Returns 0 when the text does not go through another daemon, which leaves telling the user to the
// caller, and 1 when the matter has been dealt with here.
int tellThroughSubmitting(Job& job, int kind, int command, int rc, const string& text) {
  ClusterInfo* info = job.clusterInfo();
  if (info == nullptr) return 0;
  // A move speaks through the job's own daemon, a submission through the one it came to.
  if (info->moved ? !jobmove::handedHere(job) : info->submittingCluster != thisCluster()) return 0;
  const string from = info->moved ? job.scheddHost : info->submittingScheddHost;
  // An origin that is this daemon itself needs no detour.
  if (from.length() == 0 || sameHost(from, selfName())) return 0;
  Machine* m = Machine::get_machine(from.data());
  if (m == nullptr) {
    dprintfx(D_ALWAYS, "(VERIDO) %s: Could not obtain machine object for host %s.\n",
             "forwardjob::tellThroughSubmitting", from.data());
    return 1;
  }
  auto* r = new ReturnData;
  r->get_ref("forwardjob::tellThroughSubmitting");
  r->jobId = job.name;
  r->desthostname = info->returnHost;
  r->socketport = info->returnPort;
  r->type = 1;
  r->cmd = command;
  // Kind 1 is the last text for the job: on flags 1 relayText at the other end drops what it keeps
  // about the job.
  r->flags = kind == 1 ? 1 : 0;
  r->rc = rc;
  r->messages = text;
  auto* tx = new RemoteReturnDataOutboundTransaction(r);
  // Held across enQueue and given back after it, so the transaction cannot go away in between.
  tx->get_ref("forwardjob::tellThroughSubmitting");
  // One queue per daemon: the texts reach the submitting daemon in the order they were said.
  m->queueFor(SOCKET_STREAM, scheddPort())->enQueue(tx, m);
  tx->rel_ref("forwardjob::tellThroughSubmitting");
  r->rel_ref("forwardjob::tellThroughSubmitting");
  return 1;
}

// Passes a text from the outbound daemon on to the user's tool. Three places are asked in turn for
// the listener: the table, a moved job still held here, and the record kept of a submission.
// Returns 0 when none of them knows the job, and 1 when the text was dealt with, which includes
// one that is refused or has no port to go to.
int relayText(const ReturnData& r, const ProvenIdentity& sender) {
  Waiting w;
  bool found = false;
  {
    // The entry is copied and the mutex let go with this block: waitingFrom below calls
    // noteWaiting, which locks the same non-recursive mutex and would deadlock if it were still
    // held.
    std::lock_guard<std::mutex> g(waiting_m);
    auto it = r.jobId.length() ? waiting.find(std::string(r.jobId.data())) : waiting.end();
    if (it != waiting.end()) {
      w = it->second;
      found = true;
    }
  }
  // After a restart: what this daemon kept of a job it handed on, which names the outbound
  // daemon that took it.
  auto waitingFrom = [&](Job& job) {
    ClusterInfo* info = job.clusterInfo();
    // Without a recorded outbound daemon there is nobody to hold the sender against, so the job
    // counts as not found.
    if (info == nullptr || info->localOutboundSchedd.length() == 0) return;
    // Putting the entry back in the table spares later texts the search; w gets the same values
    // for this one.
    noteWaiting(job, *info, info->localOutboundSchedd);
    w.host = info->returnHost;
    w.port = info->returnPort;
    w.owner = static_cast<uid_t>(job.credential().uid);
    w.via = info->localOutboundSchedd;
    found = true;
  };
  // A move handed on keeps its job here until it ends.
  if (!found && r.jobId.length() && ZmDaemon::theZmDaemon) {
    if (ScheddJob* held = ZmDaemon::theZmDaemon->findJob(r.jobId)) {
      Job* job = held->job();
      // The job must be this daemon's own and have a destination; one held here for another daemon
      // is not answered for.
      if (sameHost(job->scheddHost, selfName()) && jobmove::destination(*job).length()) waitingFrom(*job);
      held->dropRef("forwardjob::relayText");
    }
  }
  // A submission handed on: the record kept when the job left.
  if (!found && r.jobId.length()) {
    if (Job* kept = sentjobs::find(r.jobId)) {
      ClusterInfo* info = kept->clusterInfo();
      // The record counts only when the job was submitted at this daemon.
      if (info && sameHost(info->submittingScheddHost, selfName())) waitingFrom(*kept);
      kept->rel_ref("forwardjob::relayText");
    }
  }
  if (!found) return 0;
  // Only the outbound daemon of this cluster that has the job speaks for it.
  if (sender.method == ProvenIdentity::CLUSTER || sender.machine == nullptr ||
      !sameHost(w.via, sender.machine->name())) {
    // A refused text is logged and dropped while the entry stays, so texts from the right daemon
    // still get through.
    dprintfx(D_ALWAYS, "(VERIDO) A text for job %s from %s is refused: the job was forwarded to %s.\n",
             r.jobId.data(), sender.host.data(), w.via.data());
    return 1;
  }
  // Nothing more is expected after a last text, so both records go; w is a copy and still serves
  // the send below.
  if (r.flags == 1) {
    forgetWaiting(r.jobId);
    sentjobs::forget(r.jobId);
  }
  // A port left at its default of -1 means that no tool is listening.
  if (w.port <= 0) return 1;
  zq_send_submit_return(w.host.data(), w.port, w.owner, r.jobId.data(), r.flags == 1 ? 1 : 0,
                        r.cmd, r.rc, r.messages.data());
  return 1;
}

}  // namespace forwardjob

// ---- 138 at the outbound daemon ---------------------------------------------------------------

void ForwardRemoteJobInboundTransaction::do_command() {
  dprintfx(D_ENTRY, "@@@ ForwardRemoteJobCmd\n");
  ZmDaemon::theZmDaemon->jobArrivedFromSubmit(stream(), identity());
}

// ---- 138 from the submitting daemon -----------------------------------------------------------

ForwardRemoteJobOutboundTransaction::ForwardRemoteJobOutboundTransaction(
    ScheddJob* runtime, const SimpleVector<string>& machines, int index, const string& command)
    : OutboundTransAction(remotesubmit::FORWARD_NUMBER, SOCKET_STREAM),
      runtime_(runtime),
      machines_(0, 5),
      index_(index),
      command_(command) {
  for (int i = 0; i < machines.size(); ++i) machines_.insert(machines[i]);
  // Keeps the job record alive through the retries; the destructor gives the reference back.
  runtime_->get_ref("ForwardRemoteJobOutboundTransaction");
}

ForwardRemoteJobOutboundTransaction::~ForwardRemoteJobOutboundTransaction() {
  runtime_->dropRef("ForwardRemoteJobOutboundTransaction");
}

// Returns 0 when the index is past the list or the machine has no record, else what enQueue
// answers. The reference taken here keeps this object in being until the method is done with it.
int ForwardRemoteJobOutboundTransaction::queue() {
  Machine* m = index_ < machines_.size() ? Machine::get_machine(machines_[index_].data()) : nullptr;
  if (m == nullptr) return 0;
  get_ref("ForwardRemoteJobOutboundTransaction::queue");
  const int queued = m->queueFor(SOCKET_STREAM, forwardjob::scheddPort())->enQueue(this, m);
  rel_ref("ForwardRemoteJobOutboundTransaction::queue");
  return queued;
}

// Settles the order once; later calls do nothing. A refused submission is told to the user and
// dropped, a taken one is recorded and then dropped. A move is not dropped here: on success the
// daemon that took it is stored with the job.
void ForwardRemoteJobOutboundTransaction::end(bool failed, const string& text) {
  static const char* const fn = "void ForwardRemoteJobOutboundTransaction::end(bool, string&)";
  if (ended_) return;
  ended_ = true;
  Job* job = runtime_->job();
  ClusterInfo* info = job->clusterInfo();
  const bool move = info != nullptr && info->moved;
  if (failed) {
    // The text sent below is the last one for the job, so no answer from another daemon is awaited
    // any more.
    forwardjob::forgetWaiting(job->name);
    dprintfx(D_ALWAYS, "(VERIDO) %s: %s", command_.data(), text.data());
    // For a move this ends it: the job is released here (144 with -1).
    remotesubmit::tellSubmitter(*job, 1, move ? 143 : 34, -1, text);
  }
  if (move) {
    // The job stays here until the move ends (144); the daemon that took it speaks for it.
    if (!failed) {
      ExecutionLock locked;
      // Stored with the job so that relayText can find the daemon again after a restart.
      info->localOutboundSchedd = machines_[index_];
      JobQueue* q = ZmDaemon::theZmDaemon->jobQueue;
      if (q == nullptr || q->update(*job) < 0)
        dprintfx(D_ALWAYS, "(VERIDO) %s: Job %s handed to %s could not be stored.\n", fn,
                 job->name.data(), machines_[index_].data());
    }
    return;
  }
  // Taken by the outbound daemon, or refused: this daemon keeps no copy, only, for a job taken,
  // its record until the outbound daemon's last text for the user has passed (which names
  // that daemon as the job's local outbound one).
  if (!failed) {
    // Set before keep, because the kept record must carry it: relayText checks senders against
    // this name once the table has lost the entry. Dropping the job comes after both.
    if (info) info->localOutboundSchedd = machines_[index_];
    sentjobs::keep(*job, true);
  }
  remotesubmit::dropJob(job, fn);
}

// Sends the job record, waits for a first answer, then sends each executable, a flag and the JCF,
// and reads the last answer. A return with status 0 leaves the order open for reInit to try again;
// status 1 goes with a call to end, which closes it. A refusal by the other daemon or an
// unreadable file is therefore final, while a broken stream is not.
void ForwardRemoteJobOutboundTransaction::do_command() {
  ZmDaemon* d = ZmDaemon::theZmDaemon;
  ZqStream& s = *transactionStream();
  Job* job = runtime_->job();
  const string id = job->name;
  const string& target = machines_[index_];
  const string failedText =
      catalogued(2, 186, "%1$s: 2512-374 Error occured processing remote job %2$s.\n",
                 command_.data(), id.data());
  status = 0;
  dprintfx(D_MUSTER, "(VERIDO) ForwardRemoteJobOutboundTransaction: Job %s queued to Schedd %s.\n",
           id.data(), target.data());
  s.encode();
  Element* e = job;
  if (!Element::route_element(s, e)) {
    dprintfx(D_ALWAYS, "(VERIDO) ForwardRemoteJobOutboundTransaction: Error sending remote job %s to Schedd %s.\n",
             id.data(), target.data());
    return;
  }
  if (!s.endofrecord(1)) {
    dprintfx(D_ALWAYS, "(VERIDO) ForwardRemoteJobOutboundTransaction: Error sending endofrecord.\n");
    return;
  }
  s.decode();
  int first = 0;
  if (!s.route(first)) {
    dprintfx(D_ALWAYS,
             "(VERIDO) ForwardRemoteJobOutboundTransaction: Cannot receive acknowledgement for job %s "
             "from Schedd.\n",
             id.data());
    return;
  }
  if (first == remotesubmit::ALREADY_HELD) {
    // Taken by an earlier delivery whose last answer was lost.
    dprintfx(D_ALWAYS, "(VERIDO) ForwardRemoteJobOutboundTransaction: Schedd %s holds job %s already.\n",
             target.data(), id.data());
    status = 1;
    end(false, string());
    return;
  }
  // A refusal closes the order; the remaining outbound daemons are not tried.
  if (first != 1) {
    dprintfx(D_ALWAYS,
             "(VERIDO) ForwardRemoteJobOutboundTransaction: Received ack %d indicating an error from "
             "the Schedd.\n",
             first);
    status = 1;
    end(true, failedText);
    return;
  }
  // A file of the job that cannot be read here ends the order; a broken stream is tried again.
  bool unreadable = false;
  // Sends one spool file, closed by an end of record. O_NOFOLLOW makes open fail when the path
  // itself is a symbolic link, which then counts as unreadable just like a missing file.
  // unreadable is set only by a failed open, so the callers can tell that from a failed stream.
  auto sendSpoolFile = [&](const string& path) -> bool {
    const int fd = open(path.data(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      unreadable = true;
      return false;
    }
    int64_t sent = 0;
    s.encode();
    const bool ok = SpoolFileTransfer::sendFile(s, path, fd, sent) && s.endofrecord(1);
    close(fd);
    return ok;
  };
  // The files are found by this daemon's own queue key; with two executables n is 0, then 1.
  for (int n = 0; n < job->executables.size(); ++n)
    if (!sendSpoolFile(d->spoolFileName(job->jobQueueKey, "ickpt", n))) {
      dprintfx(D_ALWAYS, "(VERIDO) ForwardRemoteJobOutboundTransaction: Error routing executables.\n");
      // When the stream failed instead, status is still 0 and the next try starts again from the
      // job record.
      if (unreadable) {
        status = 1;
        end(true, failedText);
      }
      return;
    }
  s.encode();
  // Sent as 1 on each run, as the JCF always follows.
  int withFile = 1;
  if (!s.route(withFile) || !s.endofrecord(1)) {
    dprintfx(D_ALWAYS,
             "(VERIDO) ForwardRemoteJobOutboundTransaction: Error sending users JCF status to Schedd %s.\n",
             target.data());
    return;
  }
  const string jcf = d->spoolFileName(job->jobQueueKey, "jcf");
  dprintfx(D_MUSTER, "%s: Sending the user's JCF.\n", command_.data());
  dprintfx(D_MUSTER, "(VERIDO) %s: fname =%s\n", command_.data(), jcf.data());
  if (!sendSpoolFile(jcf)) {
    if (unreadable) {
      status = 1;
      end(true, catalogued(56, 14,
                           "%s2539-839 The remote Schedd %s cannot receive the user's JCF from the "
                           "outbound Schedd for job %s.\n",
                           (command_ + ": ").data(), target.data(), id.data()));
    }
    return;
  }
  s.decode();
  // The first answer was read without closing its record; skiprecord moves past it so that last
  // comes from the next one.
  int last = 0;
  if (!s.skiprecord() || !s.route(last)) {
    // The outbound daemon may have stored the job: the next try finds it held there.
    dprintfx(D_ALWAYS,
             "(VERIDO) ForwardRemoteJobOutboundTransaction: Cannot receive acknowledgement for job %s "
             "executables from remote inbound Schedd.\n",
             id.data());
    return;
  }
  // Set before last is looked at: a refusal is as final as an acceptance.
  status = 1;
  if (last != 1) {
    dprintfx(D_ALWAYS,
             "(VERIDO) ForwardRemoteJobOutboundTransaction: Received an ack indicating an error from "
             "the remote inbound Schedd.\n");
    end(true, failedText);
    return;
  }
  dprintfx(D_MUSTER, "(VERIDO) ForwardRemoteJobOutboundTransaction: Job %s is held by Schedd %s.\n",
           id.data(), target.data());
  end(false, string());
}

// Decides what follows a failed run: 0 when the order is already settled, 1 for another try on the
// same daemon, and 0 after passing the order to a later daemon or giving up. With a RETRY_LIMIT of
// 2, the first two failures return 1 and the third moves on.
int ForwardRemoteJobOutboundTransaction::reInit(int) {
  if (ended_) return 0;
  if (++tries_ <= RETRY_LIMIT) return 1;
  Job* job = runtime_->job();
  dprintfx(D_ALWAYS,
           "(VERIDO) RemoteJobOutboundTransaction: Failed to send remote job %s to Schedd on %s, %d "
           "times.\n",
           job->name.data(), index_ < machines_.size() ? machines_[index_].data() : "", tries_);
  // The next outbound daemon of this cluster gets the order.
  for (int next = index_ + 1; next < machines_.size(); ++next) {
    auto* tx = new ForwardRemoteJobOutboundTransaction(runtime_, machines_, next, command_);
    tx->get_ref("reQueueTx");
    // The table must name the new daemon before that daemon can speak, or relayText would refuse
    // its texts.
    if (ClusterInfo* info = job->clusterInfo()) forwardjob::noteWaiting(*job, *info, machines_[next]);
    const int queued = tx->queue();
    tx->rel_ref("reQueueTx");
    // A daemon that cannot be queued to is passed over and the next in the list is asked.
    if (queued) {
      // Settles this transaction without calling end, which would drop a submission that the new
      // transaction is still carrying.
      ended_ = true;
      return 0;
    }
  }
  // Reached when no later daemon could be queued to; end also removes the waiting entry that the
  // loop may have renewed.
  end(true, catalogued(56, 12, "%s2539-837 The job %s failed to connect to the remote Schedd.\n",
                       (command_ + ": ").data(), job->name.data()));
  return 0;
}
