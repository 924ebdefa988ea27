/*
 * Answers a request to send scheduling-only copies of a job to other clusters, and reports to the
 * central manager the clusters that could not get one. The inbound transaction reads the job id
 * and cluster names, finds the job, and holds its record lock while distributeJob works. That
 * function first builds a transaction per usable cluster, then lists the clusters on the job's
 * steps, and only then queues the copies, because answers may come back at once. Copies and
 * reports leave through two replaceable function pointers shared by the whole process.
 */
#include "schedd/cluster/DistributeJob.h"

#include <string>
#include <vector>

#include "lib/model/ClusterInfo.h"
#include "lib/model/Job.h"
#include "lib/model/Step.h"
#include "lib/model/ZqMCluster.h"
#include "lib/trans/Machine.h"
#include "lib/trans/MachineQueue.h"
#include "schedd/ScheddLockGuard.h"
#include "schedd/ScheddRecords.h"
#include "schedd/cluster/ClusterSender.h"
#include "schedd/cluster/RemoteSubmit.h"
#include "schedd/cluster/ZmStep.h"
#include "schedd/daemon/ZmDaemon.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/identity/ClusterProof.h"
#include "zqapi/log/Debug.h"
#include "zqapi/util/HostName.h"

namespace distribution {

namespace {

// Returns 0 when no machine record can be had for the name. A queuer is handed the transaction for
// good, so the get_ref and rel_ref pair lets go of one that nobody else refers to; a caller with
// its own reference, such as distributeJob, can still read it afterwards.
int queueCopy(OutboundTransAction* tx, const string& machine, int port) {
  Machine* m = Machine::get_machine(machine.data());
  if (m == nullptr) {
    tx->get_ref(nullptr);
    tx->rel_ref(nullptr);
    return 0;
  }
  return clustersender::queueFor(port)->enQueue(tx, m);
}

int queueReport(OutboundTransAction* tx) {
  ZmDaemon* d = ZmDaemon::theZmDaemon;
  if (d == nullptr) {
    tx->get_ref(nullptr);
    tx->rel_ref(nullptr);
    return 0;
  }
  return d->queueNegotiator(tx);
}

// Plain pointers with no lock around them, so a swap through setQueuers must not run beside a
// distribution.
CopyQueuer copyQueuer = &queueCopy;
ReportQueuer reportQueuer = &queueReport;

Step* firstStep(Job& job) {
  UiLink<Step>* link = nullptr;
  return job.getFirstJobStep(link);
}

// The machine record's name is preferred; the official host name serves while there is no daemon
// object or it has no local machine.
string selfName() {
  ZmDaemon* d = ZmDaemon::theZmDaemon;
  Machine* m = d ? d->localMachine() : nullptr;
  return m ? m->name() : string(localOfficialHostname());
}

}  // namespace

void setQueuers(CopyQueuer copies, ReportQueuer reports) {
  copyQueuer = copies ? copies : &queueCopy;
  reportQueuer = reports ? reports : &queueReport;
}

void reportDistributeFail(Job& job, const string& cluster, int reason) {
  static const char* const fn = "void ZmDaemon::reportDistributeFail(Job*, string&, int)";
  Step* first = firstStep(job);
  // The report carries the first step's id, so a job without steps has nothing to be reported
  // under.
  if (first == nullptr) return;
  dprintfx(D_ALWAYS, "SA: %s: The copy of job %s for cluster %s could not be placed (reason %d).\n",
           fn, job.name.data(), cluster.data(), reason);
  // The transaction goes over without a reference taken here, so the queuer alone settles its
  // life.
  reportQueuer(new DistributeFailOutboundTransaction(first->id(), cluster, reason));
}

// With names B, B, C, where only B is configured with inbound daemons, one copy goes to B's first
// daemon, C is reported with reason 0, and the answer is HANDLED.
int distributeJob(ScheddJob* runtime, const Vector<string>& names) {
  static const char* const fn = "int DistributeJobInboundTransaction::distributeJob(ZqMCluster*)";
  Job* job = runtime->job();
  struct Copy {
    SubmitRemoteJobOutboundTransaction* tx;
    string machine;
    int port;
  };
  std::vector<Copy> copies;
  // Holds the reference that find gave for each accepted cluster until the steps have listed them.
  std::vector<ZqMCluster*> kept;
  string destinations;
  std::vector<std::string> seen;
  for (int i = 0; i < names.size(); ++i) {
    const string& name = names[i];
    // A cluster named twice gets one copy: a second would be announced there twice.
    bool again = false;
    for (const std::string& n : seen) again = again || n == name.data();
    if (again) continue;
    seen.push_back(name.data());
    // An empty name is not looked up; it takes the same path as an unknown cluster and is
    // reported.
    ZqMCluster* c = name.length() ? ZqMCluster::find(name.data()) : nullptr;
    SimpleVector<string> machines(0, 5);
    int port = -1;
    // This cluster's own record is no remote cluster to send a copy to.
    if (c != nullptr && c->name == this_cluster_keys().cluster) {
      c->rel_ref(fn);
      c = nullptr;
    }
    if (c == nullptr) {
      dprintfx(D_ALWAYS, "%s: The remote cluster \"%s\" is not configured.\n", "DistributeJob",
               name.data());
    } else {
      clustersender::inboundSchedds(name.data(), machines, port);
      if (machines.size() == 0)
        dprintfx(D_ALWAYS, "%s",
                 remotesubmit::catalogued(1, 134,
                                          "%1$s: 2512-259 No inbound_hosts are configured for the "
                                          "remote cluster \"%2$s\".\n",
                                          "DistributeJob", name.data())
                     .data());
    }
    if (c == nullptr || machines.size() == 0) {
      if (c) c->rel_ref(fn);
      reportDistributeFail(*job, name, 0);
      continue;
    }
    destinations += name;
    destinations += "  ";
    auto* tx = new SubmitRemoteJobOutboundTransaction(runtime, machines, name, port,
                                                      string("DistributeJob"));
    tx->setDistributing();
    tx->setPeerCluster(name);
    // This reference outlives the queuer's, so the log line after a failed queueing can still ask
    // the transaction for its peer cluster.
    const int count = tx->get_ref(fn);
    dprintfx(D_REFCOUNT, "%s: Transaction reference count incremented to %d\n", fn, count);
    copies.push_back({tx, machines[0], port});
    kept.push_back(c);
  }
  dprintfx(D_FULLDEBUG, "SA: %s:sending %s to: %s\n", fn, job->name.data(), destinations.data());
  if (!kept.empty()) {
    // Every step lists its clusters before any copy can come back with the other cluster's
    // answers.
    UiLink<Step>* link = nullptr;
    for (Step* s = job->getFirstJobStep(link); s; s = job->getNextJobStep(link)) {
      ZmStep* z = ZmStep::of(s);
      if (z == nullptr) continue;
      // Each step has a write lock of its own, taken only while its list changes.
      Step::writeLock(s, fn, __LINE__);
      z->addStepClusters(kept);
      Step::unlock(s, fn, __LINE__);
    }
    for (ZqMCluster* c : kept) c->rel_ref(fn);
  }
  for (Copy& c : copies) {
    if (!copyQueuer(c.tx, c.machine, c.port))
      dprintfx(D_ALWAYS, "%s: The copy of job %s for cluster %s cannot be queued to %s.\n", fn,
               job->name.data(), c.tx->peerCluster().data(), c.machine.data());
    const int count = c.tx->rel_ref(fn);
    dprintfx(D_REFCOUNT, "%s: Transaction reference count decremented to %d\n", fn, count);
  }
  return HANDLED;
}

}  // namespace distribution

using namespace distribution;

void DistributeJobInboundTransaction::do_command() {
  static const char* const fn = "virtual void DistributeJobInboundTransaction::do_command()";
  ZmDaemon* d = ZmDaemon::theZmDaemon;
  ZqStream& s = stream();
  // status stays 0 on the early returns: when the id or the list cannot be read, no answer is
  // sent.
  status = 0;
  s.decode();
  string id;
  if (!s.route(id)) {
    dprintfx(D_FULLDEBUG, "SA: %s:can't receive job id\n", fn);
    return;
  }
  Vector<string> names;
  if (!s.route(names)) {
    dprintfx(D_FULLDEBUG, "SA: %s:can't receive cluster list\n", fn);
    return;
  }
  // findJob hands out a reference, dropped only after the answer has been sent.
  ScheddJob* runtime = d ? d->findJob(id) : nullptr;
  dprintfx(D_ENTRY, "@@@ DistributeJobCmd jobid %s\n", id.data());
  int result = UNKNOWN_JOB;
  if (runtime == nullptr || runtime->job() == nullptr) {
    dprintfx(D_ALWAYS, "SA: %s:job %s does not exist:\n", fn, id.data());
  } else {
    // The guard's scope closes before the reply, so a slow peer does not hold up the job record.
    ScheddLockGuard g(runtime->lock, fn, "job record lock");
    Job* job = runtime->job();
    ClusterInfo* info = job->clusterInfo();
    ZqMCluster* mine = nullptr;
    // find runs only when this cluster has a name; the reference it gives is returned after the
    // copies are queued.
    const string self = this_cluster_keys().cluster;
    if (info == nullptr) {
      dprintfx(D_ALWAYS, "SA: %s: Job %s does not have cluster info\n", fn, id.data());
      result = NO_CLUSTER_INFO;
    } else if (self.length() == 0 || (mine = ZqMCluster::find(self.data())) == nullptr) {
      dprintfx(D_ALWAYS, "%s: A mult-cluster environment is not configured for this cluster.\n",
               "DistributeJob");
      result = NO_MULTICLUSTER;
    } else {
      // The copies come from this cluster: the inbound daemons check the sending cluster
      // against the proof, and the id against the submitting daemon.
      info->sendingCluster = self;
      // Only blanks are filled from here on: a job that already names where it was submitted keeps
      // that origin, while the sending cluster is overwritten each time.
      if (info->submittingCluster.length() == 0) info->submittingCluster = self;
      if (info->submittingScheddHost.length() == 0) info->submittingScheddHost = selfName();
      result = distributeJob(runtime, names);
      mine->rel_ref(fn);
    }
  }
  s.encode();
  // Success needs both the answer and the end of its record to be sent.
  status = s.route(result) && s.endofrecord(1);
  dprintfx(D_STREAM, "%s, fd = %d.\n", "DistributeJobCmd: endofrecord", s.get_fd());
  if (runtime) runtime->dropRef(fn);
}

// ---- 183 ----

DistributeFailOutboundTransaction::DistributeFailOutboundTransaction(const string& stepId,
                                                                     const string& cluster,
                                                                     int reason)
    : OutboundTransAction(NUMBER, SOCKET_STREAM), step_id_(stepId), cluster_(cluster), reason_(reason) {}

void DistributeFailOutboundTransaction::do_command() {
  static const char* const fn = "virtual void DistributeFailOutboundTransaction::do_command()";
  ZqStream* s = transactionStream();
  status = 0;
  if (s == nullptr) return;
  s->encode();
  // route can also fill its argument when decoding, so it gets copies and the members stay as they
  // are for another try.
  string id = step_id_, cluster = cluster_;
  int reason = reason_;
  if (!s->route(id) || !s->route(reason) || !s->route(cluster) || !s->endofrecord(1)) {
    dprintfx(D_ALWAYS, "SA: %s: Cannot send the distribute failure of step %s for cluster %s.\n",
             fn, step_id_.data(), cluster_.data());
    return;
  }
  s->decode();
  // The value of the acknowledgement is not looked at; its arrival is what settles the report.
  int ack = 0;
  if (!s->route(ack) || !s->skiprecord()) {
    dprintfx(D_ALWAYS, "SA: %s: Cannot receive the acknowledgement for step %s.\n", fn,
             step_id_.data());
    return;
  }
  status = 1;
}

// Counts failed tries itself and ignores the argument: the first four return 1 for another try,
// the fifth reaches ATTEMPT_LIMIT and returns 0, so a report is sent at most five times.
int DistributeFailOutboundTransaction::reInit(int) {
  if (++attempts_ < ATTEMPT_LIMIT) return 1;
  dprintfx(D_ALWAYS, "SA: The distribute failure of step %s for cluster %s was not sent after %d tries.\n",
           step_id_.data(), cluster_.data(), attempts_);
  return 0;
}
