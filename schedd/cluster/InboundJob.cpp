#include "schedd/cluster/InboundJob.h"

#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "lib/model/ClusterInfo.h"
#include "lib/model/Credential.h"
#include "lib/model/Job.h"
#include "lib/model/Step.h"
#include "lib/model/StepVars.h"
#include "lib/model/ZqMCluster.h"
#include "lib/object/Element.h"
#include "lib/trans/Identity.h"
#include "lib/trans/Machine.h"
#include "schedd/cluster/ScaleAcrossSteps.h"
#include "schedd/ScheddLockGuard.h"
#include "schedd/ScheddRecords.h"
#include "schedd/cluster/ClusterExits.h"
#include "schedd/cluster/ClusterSender.h"
#include "schedd/cluster/RemoteSubmit.h"
#include "schedd/cluster/UserProxyProcess.h"
#include "schedd/daemon/ZmDaemon.h"
#include "schedd/intake/JobArrival.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/config/ZqStanza.h"
#include "zqapi/identity/ClusterProof.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/Printer.h"
#include "zqapi/store/JobQueue.h"
#include "zqapi/util/Durable.h"
#include "zqapi/util/HostName.h"

using namespace remotesubmit;

namespace {

constexpr uint64_t JOB_RECORD_LIMIT = 16u << 20;

int64_t receivedBound() {
  const int mb = ZqConfig::this_cluster
                     ? ZqConfig::this_cluster->get_int("CLUSTER_MAX_RECEIVED_MB", 65536, 0)
                     : 65536;
  return int64_t(mb) << 20;
}

bool hasInputFiles(Job& job) {
  JobClusterFiles* f = job.clusterFiles.find();
  return f && f->input.list.count > 0;
}

// Whether host is a machine of this cluster (its MACHINE_LIST, or this machine).
bool ownHost(const string& host, const string& self) {
  if (Machine::nameCompare(host.data(), self.data()) == 0) return true;
  SimpleVector<string> machines(0, 5);
  if (ZqConfig::this_cluster) ZqConfig::this_cluster->get_list("MACHINE_LIST", machines);
  for (int i = 0; i < machines.size(); ++i)
    if (Machine::nameCompare(machines[i].data(), host.data()) == 0) return true;
  return false;
}

// The ids of the jobs whose delivery runs now, each held by one transaction.
class Arriving {
 public:
  explicit Arriving(const string& id) : id_(id.data()) {
    std::lock_guard<std::mutex> g(lock_);
    mine_ = ids_.insert(id_).second;
  }
  ~Arriving() {
    if (!mine_) return;
    std::lock_guard<std::mutex> g(lock_);
    ids_.erase(id_);
  }
  bool mine() const { return mine_; }

 private:
  static std::mutex lock_;
  static std::set<std::string> ids_;
  std::string id_;
  bool mine_ = false;
};
std::mutex Arriving::lock_;
std::set<std::string> Arriving::ids_;

}  // namespace

namespace inboundjob {

int reparseArgument(Job& job, const char* copyOption, string& argument) {
  UiLink<Step>* link = nullptr;
  Step* first = job.getFirstJobStep(link);
  ClusterInfo* info = job.clusterInfo();
  if (first == nullptr || info == nullptr || job.executables.size() == 0) return -1;
  const int distributing = (first->stepVars().flags & 0x2000) != 0;
  const string fields[] = {string("-p"),
                           first->stepVars().initialDir,
                           string(job.number),
                           info->submittingScheddHost,
                           string(job.stepCount()),
                           job.executables[0],
                           string(distributing ? UserProxyProcess::ROUTE_SCALE_ACROSS
                                               : UserProxyProcess::ROUTE_REMOTE)};
  argument = "";
  for (const string& f : fields) {
    if (f.length() == 0 || strpbrk(f.data(), " \t\r\n") != nullptr) return -1;
    if (argument.length()) argument += " ";
    argument += f;
  }
  if (hasInputFiles(job)) {
    argument += " ";
    argument += copyOption;
  }
  return 0;
}

}  // namespace inboundjob

void RemoteJobInboundTransaction::do_command() {
  static const char* const fn = "virtual void RemoteJobInboundTransaction::do_command()";
  ZmDaemon* d = ZmDaemon::theZmDaemon;
  ZqStream& s = stream();
  const ProvenIdentity& who = identity();
  Machine* me = d->localMachine();
  const string self = me ? me->name() : string(localOfficialHostname());
  const string cluster = this_cluster_keys().cluster;
  const int v = s.remoteVersion();
  status = 0;
  dprintfx(D_MUSTER, "(VERIDO) %s: Receiving remote job from %s.\n", fn,
           who.host.length() ? who.host.data() : "(unknown)");
  s.decode();
  int distributing = 0;
  if (v > DISTRIBUTING_VERSION && !s.route(distributing)) {
    dprintfx(D_ALWAYS, "SA: %s: Cannot receive distributing from outbound Schedd %s.\n", fn,
             who.host.data());
    return;
  }
  const uint64_t limit = s.decodeLimit();
  s.setDecodeLimit(JOB_RECORD_LIMIT);
  Element* e = nullptr;
  const int decoded = Element::route_decode(s, e) && dynamic_cast<Job*>(e) != nullptr;
  s.setDecodeLimit(limit);
  if (!decoded) {
    dprintfx(D_ALWAYS, "(VERIDO) %s: Cannot receive job from outbound Schedd %s.\n", fn,
             who.host.data());
    Element::free_elem(e);
    return;
  }
  Job* job = static_cast<Job*>(e);
  job->get_ref(fn);
  const string id = job->name;
  dprintfx(D_ENTRY, "@@@ RemoteJobCmd jobid %s\n", id.data());
  // The sender's job queue key names its own spool files, nothing here; this daemon's key
  // comes after the first answer.
  job->jobQueueKey = 0;
  UiLink<Step>* firstLink = nullptr;
  Step* firstStep = job->getFirstJobStep(firstLink);
  if (distributing && firstStep) firstStep->stepVars().flags |= StepVars::DISTRIBUTING_COPY;
  // One delivery of a job at a time: another one, while this one runs, is a retry of a sender
  // that lost this connection; it gets no answer and comes again, to find the job held or not.
  Arriving arriving(id);
  if (!arriving.mine()) {
    dprintfx(D_ALWAYS, "(VERIDO) %s: Job %s from %s is being received already.\n", fn, id.data(),
             who.host.data());
    job->rel_ref(fn);
    return;
  }

  // Each answer is an int and, to peers above 179, the text for the user.
  auto answer = [&](int value, const string& text) {
    s.encode();
    string t = text;
    int a = value;
    const int ok = s.route(a) && (v <= DISTRIBUTING_VERSION || s.route(t)) && s.endofrecord(1);
    if (!ok)
      dprintfx(D_ALWAYS, "(VERIDO) %s: Error sending ack to outbound Schedd for remote job %s.\n",
               fn, id.data());
    return ok;
  };
  auto refuse = [&](int code, const string& text, const string& why) {
    dprintfx(D_ALWAYS, "(VERIDO) %s %s", fn, text.data());
    if (why.length()) dprintfx(D_ALWAYS, "(VERIDO) %s: job %s from %s: %s.\n", fn, id.data(),
                               who.host.data(), why.data());
    status = answer(code, text);
    job->rel_ref(fn);
  };
  ClusterInfo* info = job->clusterInfo();
  const string invalid = catalogued(56, 15, "%s2539-840 A remote job, %s, received by inbound Schedd %s is not valid.\n",
                                    "", id.data(), self.data());
  if (info == nullptr) {
    refuse(INVALID_COPY, invalid, "the job has no cluster record");
    return;
  }
  const string command = info->moved ? "zqmovejob" : "zqsubmit";
  const string prefix = command + ": ";
  string why;
  if (distributing && (firstStep == nullptr || !(firstStep->stepVars().flags & StepVars::SCALE_ACROSS))) {
    refuse(INVALID_COPY, invalid, "a copy for scheduling of a job that is no scale-across job");
    return;
  }
  // The sending cluster is the one whose key proved the connection, from one of its job
  // queue daemons; this machine takes jobs in for this cluster.
  const string notInbound =
      catalogued(56, 20, "%s2539-845 The selected inbound Schedd %s is not configured to receive remote jobs from cluster %s.\n",
                 prefix.data(), self.data(), who.cluster.data());
  if (!clustersender::isClusterDaemonSender(who, why)) {
    refuse(NOT_INBOUND, notInbound, why);
    return;
  }
  if (info->sendingCluster != who.cluster) {
    refuse(NOT_INBOUND, notInbound,
           string("the job names sending cluster ") + info->sendingCluster + ", the proof " + who.cluster);
    return;
  }
  {
    ZqMCluster* mine = ZqMCluster::find(cluster.data());
    const int inbound = mine && mine->isInboundSchedd(self.data());
    if (mine) mine->rel_ref(fn);
    if (!inbound) {
      refuse(NOT_INBOUND, notInbound, "this machine is not an inbound job queue daemon of this cluster");
      return;
    }
  }
  if (distributing) {
    dprintfx(D_MUSTER, "(VERIDO) %s: Checking if this Schedd allows scale-across jobs. Job %s.\n", fn,
             id.data());
    // Copies are taken by a local scale-across cluster only, from its main cluster.
    ZqMCluster* mine = ZqMCluster::find(cluster.data());
    ZqMCluster* main = ZqMCluster::findMain();
    const int local = mine && mine->hasFlag(ZqMCluster::LOCAL_CLUSTER) && !mine->isMain();
    const int fromMain = main && main->name == who.cluster;
    if (mine) mine->rel_ref(fn);
    if (main) main->rel_ref(fn);
    if (!local || !fromMain) {
      dprintfx(D_ALWAYS, "%s This cluster %s is not configured to allow scale-across jobs.\n", fn,
               cluster.length() ? cluster.data() : "unknown");
      refuse(NOT_INBOUND, notInbound,
             !local ? "this cluster is no local scale-across cluster" : "the sender is not the main cluster");
      return;
    }
  }
  // The id names the submitting daemon's host, of the other cluster, and the job's number.
  const string idHost = info->submittingScheddHost;
  if (idHost.length() == 0 || id != idHost + "." + string(job->number) || ownHost(idHost, self) ||
      info->submittingCluster.length() == 0 || info->submittingCluster == cluster) {
    refuse(INVALID_COPY, invalid, "its id, submitting host or submitting cluster is not of the other cluster");
    return;
  }
  const int steps = job->stepCount();
  const int exes = job->executables.size();
  if (steps < 1 || steps > d->maxJobSteps() || job->interactive || exes < 1 || exes > steps) {
    refuse(INVALID_COPY, invalid,
           string("it has ") + string(steps) + " steps and " + string(exes) + " executables");
    return;
  }
  dprintfx(D_MUSTER, "(VERIDO) %s: Checking if this Schedd is in the drained state.\n", fn);
  if (d->ScheddState == ZmDaemon::DRAINED || d->ScheddState == ZmDaemon::DRAINING) {
    refuse(DRAINED, catalogued(56, 19, "%s2539-844 The selected inbound Schedd %s is in the drained state.\n",
                               prefix.data(), self.data()),
           string());
    return;
  }
  const string submitted = catalogued(2, 180, "Job %1$s has been submitted to cluster \"%2$s\"\n",
                                      id.data(), cluster.data());
  {
    ExecutionLock locked;
    if (ScheddJob* held = d->findJob(id)) {
      ClusterInfo* hi = held->job()->clusterInfo();
      const bool same = hi && hi->sendingCluster == who.cluster &&
                        hi->submittingCluster == info->submittingCluster;
      held->dropRef(fn);
      if (same) {
        // Taken in before; the sender missed the last answer.
        dprintfx(D_ALWAYS, "(VERIDO) %s: Job %s from cluster %s is held here already.\n", fn,
                 id.data(), who.cluster.data());
        status = answer(ALREADY_HELD, submitted);
        job->rel_ref(fn);
        return;
      }
    }
    if (d->checkInsertJob(job, &why) != 0) {
      refuse(NOT_INSERTED, catalogued(56, 16, "%s2539-841 The Schedd cannot insert job %s into the Schedd BTrees.\n",
                                      prefix.data(), id.data()),
             why);
      return;
    }
  }
  // The user mapper runs before anything of the job is kept, and without a lock.
  Credential* submitting = job->submittingCredential();
  const string user = submitting ? submitting->userName : job->credential().userName;
  string mapped, mapMessage;
  int mapRc = 1;
  if (clusterexits::userMapperPath().length() > 0)
    mapRc = clusterexits::userMapperProcess(user, info->submittingCluster, mapped, mapMessage);

  dprintfx(D_MUSTER, "(VERIDO) %s: Sending first ack.\n", fn);
  if (!answer(ACCEPTED, string())) {
    job->rel_ref(fn);
    return;
  }
  int key = 0;
  {
    ExecutionLock locked;
    key = d->createCluster();
  }
  job->jobQueueKey = key;
  dprintfx(D_MUSTER, "(VERIDO) %s: Setting the jobqueue_key for job, %s, to %d.\n", fn, id.data(), key);
  UserProxyProcess* proxy = nullptr;
  auto dropFiles = [&] {
    for (int n = 0; n < exes; ++n) unlink(d->spoolFileName(key, "ickpt", n).data());
    unlink(d->spoolFileName(key, "jcf").data());
  };
  // After the first answer a failure leaves nothing of the job here.
  auto fail = [&](const string& text) {
    dprintfx(D_ALWAYS, "(VERIDO) %s: %s", fn, text.data());
    status = answer(0, text);
    if (proxy) proxy->rel_ref(fn);
    dropFiles();
    job->rel_ref(fn);
  };
  if (key <= 0) {
    fail(catalogued(56, 16, "%s2539-841 The Schedd cannot insert job %s into the Schedd BTrees.\n",
                    prefix.data(), id.data()));
    return;
  }
  if (!distributing) dprintfx(D_MUSTER, "(VERIDO) %s: Receiving executables.\n", fn);
  s.decode();
  // A copy for scheduling comes without its executables: it runs nothing here.
  if (!distributing && (!s.skiprecord() || !d->receiveSubmitExecutables(s, job))) {
    fail(catalogued(56, 13, "%s2539-838 The remote Schedd %s cannot receive the executables from the outbound Schedd for job %s.\n",
                    prefix.data(), self.data(), id.data()));
    return;
  }
  dprintfx(D_MUSTER, "(VERIDO) %s: Receiving users JCF.\n", fn);
  if (!s.skiprecord() || !d->receiveSubmitUsersJCF(s, job)) {
    fail(catalogued(56, 14, "%s2539-839 The remote Schedd %s cannot receive the user's JCF from the outbound Schedd for job %s.\n",
                    prefix.data(), self.data(), id.data()));
    return;
  }
  dprintfx(D_MUSTER, "(VERIDO) %s: Calling mapUserCredential.\n", fn);
  const string refused = clusterexits::mapUserCredential(*job, mapRc, mapped, mapMessage);
  if (refused.length()) {
    fail(refused);
    return;
  }
  // Relative remote paths of the cluster files are the user's home here.
  if (!distributing && job->resolveRemoteClusterFiles() < 0) {
    fail(prefix + "The home directory of user " + job->credential().userName +
         ", in which the job's cluster files are named, is not known on cluster " + cluster + ".\n");
    return;
  }
  info->outboundSchedd = who.machine ? who.machine->name() : who.host;
  info->inboundSchedd = self;
  info->scheddHistory.insert(self);
  // A copy for scheduling stays the job of its own job queue daemon in the main cluster.
  if (!distributing) job->scheddHost = self;
  // The steps' scale-across marks of the arrived copy; the re-parse's steps take them.
  std::vector<int> arrivedScale;
  if (distributing) {
    UiLink<Step>* link = nullptr;
    for (Step* st = job->getFirstJobStep(link); st; st = job->getNextJobStep(link))
      arrivedScale.push_back(st->stepVars().flags & StepVars::SCALE_ACROSS);
  }
  // The command file is parsed again here, as the user: the steps that run are this parse's.
  string argument;
  if (inboundjob::reparseArgument(*job, "-w", argument) != 0) {
    fail(catalogued(56, 53, "%s2539-878 The Schedd on %s encountered an error during remote job submission parsing.\n",
                    "", self.data()));
    return;
  }
  dprintfx(D_MUSTER, "(VERIDO) %s: Executing zquserproxy to reparse user's JCF.\n", fn);
  dprintfx(D_MUSTER,
           "(VERIDO) startUserProxy: Creating UserProxyProcess args_ptr = %s and calling spawnChild.\n",
           argument.data());
  string message;
  proxy = new UserProxyProcess(message, self,
                               ZqConfig::local_machine ? ZqConfig::local_machine->get_text("BIN") : string(),
                               argument, job, UserProxyProcess::ROUTE_REMOTE, &s);
  proxy->get_ref(fn);
  int rc = proxy->spawnChild();
  const bool inputs = !distributing && hasInputFiles(*job);
  if (rc == 0) {
    dprintfx(D_MUSTER, "(VERIDO) startUserProxy: Calling mergeJobObjects.\n");
    rc = proxy->mergeJobObjects(d->spoolFileName(key, "jcf").data(), inputs ? 1 : 0);
  }
  if (rc == 0 && (job->stepCount() < 1 || job->stepCount() > d->maxJobSteps())) rc = -3;
  if (rc == 0 && distributing) {
    UiLink<Step>* link = nullptr;
    size_t k = 0;
    for (Step* st = job->getFirstJobStep(link); st; st = job->getNextJobStep(link), ++k) {
      StepVars& vars = st->stepVars();
      vars.flags &= ~StepVars::SCALE_ACROSS;
      if (k < arrivedScale.size()) vars.flags |= arrivedScale[k];
      if (k == 0) vars.flags |= StepVars::DISTRIBUTING_COPY;
    }
  }
  if (rc != 0) {
    if (message.length() == 0)
      message = catalogued(56, 53, "%s2539-878 The Schedd on %s encountered an error during remote job submission parsing.\n",
                           "", self.data());
    fail(prefix + message);
    return;
  }
  // The re-parse's steps are the owner's, and this cluster's stanzas must know the user, the
  // groups and the classes they name, as for a job submitted here.
  {
    const Credential& cred = job->credential();
    string unknown;
    if (!jobarrival::hasStanza(cred.userName, ZQ_STANZA_USER))
      unknown = string("user ") + cred.userName;
    UiLink<Step>* link = nullptr;
    for (Step* st = job->getFirstJobStep(link); st; st = job->getNextJobStep(link)) {
      st->owner = cred.userName;
      StepVars& v = st->stepVars();
      const string& group = v.group.length() ? v.group : cred.groupName;
      if (unknown.length() == 0 && !jobarrival::hasStanza(group, ZQ_STANZA_GROUP))
        unknown = string("group ") + group;
      if (unknown.length() == 0 && !jobarrival::hasStanza(v.className, ZQ_STANZA_CLASS))
        unknown = string("class ") + v.className;
    }
    if (unknown.length()) {
      if (inputs) proxy->childTermination();
      fail(prefix + "The job " + id + " names " + unknown + ", which cluster " + cluster +
           " does not know.\n");
      return;
    }
  }
  // A scale-across job's classes must take it here (and a distributing copy's limits).
  {
    string refusal;
    if (scaleacross::checkJobClasses(*job, refusal) != 0) {
      if (inputs) proxy->childTermination();
      fail(prefix + refusal);
      return;
    }
  }
  dprintfx(D_MUSTER, "(VERIDO) %s: Sending second ack.\n", fn);
  const string said = message;
  message = "";
  if (!answer(1, said)) {
    proxy->rel_ref(fn);
    dropFiles();
    job->rel_ref(fn);
    return;
  }
  if (inputs) {
    dprintfx(D_MUSTER, "(VERIDO) %s: Receiving cluster input files.\n", fn);
    proxy->setReceiveLimit(receivedBound());
    rc = proxy->receiveInputFiles();
    if (rc != 0) {
      dprintfx(D_ALWAYS, "(VERIDO) %s: %s", fn, message.data());
      proxy->rel_ref(fn);
      string discarded;
      d->deleteClusterFiles(job, discarded);
      dropFiles();
      job->rel_ref(fn);
      return;
    }
    job->clusterFileFlags |= 2;
  }
  proxy->rel_ref(fn);
  proxy = nullptr;

  // Queued here: stored for good, in the trees, told to the central manager.
  dprintfx(D_MUSTER, "(VERIDO) processRemoteJob: Checking job %s for submission.\n", id.data());
  ScheddJob* runtime = nullptr;
  string failure;
  {
    ExecutionLock locked;
    job->clusterFileFlags |= 1;
    // A copy for scheduling is not kept: it leaves once its central manager has it.
    if (!distributing &&
        (durable::syncDirectory(d->spoolDirectory().data()) != 0 || d->jobQueue->store(*job, key) < 0)) {
      dprintfx(D_ALWAYS,
               "(VERIDO) processRemoteJob: Cannot store job %s in JobQueue. No further processing "
               "will occur.\n",
               id.data());
      failure = catalogued(2, 185, "%1$s: 2512-373 Failure storing job %2$s in JobQueue.\n",
                           command.data(), id.data());
    } else if (d->insertJob(job, 0, &why) != 0 || (runtime = d->findJob(id)) == nullptr) {
      if (!distributing) d->jobQueue->terminate(*job);
      failure = catalogued(56, 16, "%s2539-841 The Schedd cannot insert job %s into the Schedd BTrees.\n",
                           prefix.data(), id.data());
    }
  }
  if (failure.length()) {
    dprintfx(D_ALWAYS, "(VERIDO) %s: %s", fn, failure.data());
    string discarded;
    d->deleteClusterFiles(job, discarded);
    dropFiles();
    status = answer(1, failure);
    job->rel_ref(fn);
    return;
  }
  auto* tx = new JobArrivedOutboundTransaction(runtime, job);
  d->queueJobUpdateToNegotiator(tx, id);
  if (distributing) {
    // The announcement holds the copy until it went; nothing of it stays here.
    {
      ExecutionLock locked;
      d->deleteJob(job);
    }
    dropFiles();
    dprintfx(D_ALWAYS, "SA: delete the distributing SA job %s\n", id.data());
  } else {
    ScheddLockGuard g(d->count_lock, fn, "count_lock", ScheddLockGuard::COUNTER);
    d->arrivedSteps += job->stepCount();
  }
  runtime->dropRef(fn);
  job->rel_ref(fn);
  dprintfx(D_MUSTER, "SA %s: Sending third ack.\n", fn);
  if (v > DISTRIBUTING_VERSION) status = answer(0, submitted);
  else status = 1;
  dprintfx(D_ALWAYS, "(VERIDO) %s: %s", fn, submitted.data());
}
