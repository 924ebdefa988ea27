#include "schedd/intake/JobArrival.h"

#include "schedd/steps/APINotify.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "lib/thread/Clock.h"
#include "lib/thread/Thread.h"
#include "lib/trans/MachineQueue.h"
#include "schedd/ScheddLockGuard.h"
#include "schedd/cluster/ForwardJob.h"
#include "schedd/cluster/RemoteSubmit.h"
#include "schedd/daemon/ZmDaemon.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/config/ZqStanza.h"
#include "zqapi/log/Debug.h"
#include "zqapi/store/History.h"
#include "zqapi/store/JobQueue.h"
#include "zqapi/util/Durable.h"

namespace {

const char* const kTree = "globalScheddTreeLock";

int reply(ZqStream& s, int n) {
  s.encode();
  return s.route(n) && s.endofrecord(1) ? 1 : 0;
}

// The job's steps in order.
template <class Fn>
void eachStep(Job* job, Fn fn) {
  UiLink<Step>* link = nullptr;
  for (Step* s = job->getFirstJobStep(link); s; s = job->getNextJobStep(link)) fn(s);
}

}  // namespace

// A stanza counts when the administration file names it, or names a "default" of its kind;
// the built-in default that every kind gets at load does not.
bool jobarrival::hasStanza(const string& name, int kind) {
  for (const char* n : {name.data(), "default"}) {
    if (n[0] == '\0') continue;
    ZqStanza* s = ZqConfig::find_stanza(n, kind);
    if (s == nullptr) continue;
    bool real = s->where() != "built-in";
    s->rel_ref("hasStanza");
    if (real) return true;
  }
  return false;
}

namespace {

using jobarrival::hasStanza;

// This build has no service that forwards a user's delegated credentials: the submitter's
// record says whether it offers any (an int count). 0 none offered; -1 offered or unreadable.
int receiveExportedCreds(ZqStream& s) {
  s.decode();
  int offered = -1;
  if (!s.skiprecord() || !s.route(offered)) return -1;
  return offered == 0 ? 0 : -1;
}

}  // namespace

// ---- job numbers ---------------------------------------------------------------------------

int ZmDaemon::createCluster() {
  static const char* const fn = "int ZmDaemon::createCluster()";
  int64_t data0 = 0, file0 = 0;
  const bool sizes = dprintf_flag_is_set(D_SPOOL) && jobQueue;
  if (sizes) {
    dprintfx(D_SPOOL, "Writing clusterid to job Q\n");
    data0 = jobQueue->dataSize();
    file0 = jobQueue->fileSize();
  }
  int key = -1;
  {
    ScheddLockGuard g(globalScheddTreeLock, fn, kTree);
    if (jobQueue) key = jobQueue->getCluster();
  }
  if (sizes) {
    int64_t d = jobQueue->dataSize(), f = jobQueue->fileSize();
    dprintfx(D_SPOOL,
             "%s: Generated cluster id %d -- Data size changed by %+lld(%lld), File size changed "
             "by %+lld(%lld)\n",
             fn, key, static_cast<long long>(d - data0), static_cast<long long>(d),
             static_cast<long long>(f - file0), static_cast<long long>(f));
  }
  return key;
}

int ZmDaemon::createRid() {
  static const char* const fn = "int ZmDaemon::createRid()";
  int n = -1;
  dprintfx(D_LOCKING, "RES: %s: Attempting to get globalScheddReservationTreeLock, value = %d\n",
           fn, globalScheddReservationTreeLock.internal()->value());
  globalScheddReservationTreeLock.p();
  dprintfx(D_LOCKING, "RES: %s: Got globalScheddReservationTreeLock lock, value = %d\n", fn,
           globalScheddReservationTreeLock.internal()->value());
  if (reservationQueue) n = reservationQueue->getCluster();
  globalScheddReservationTreeLock.v();
  dprintfx(D_LOCKING, "RES: %s: Releasing globalScheddReservationTreeLock, value = %d\n", fn,
           globalScheddReservationTreeLock.internal()->value());
  return n;
}

void GetJobidInboundTransaction::do_command() {
  ZmDaemon* d = ZmDaemon::theZmDaemon;
  // The number is taken under the execution lock, the answer sent after it.
  bool drained;
  string host = "Drained";
  int number = -1;
  {
    ExecutionLock locked;
    drained = d->ScheddState == ZmDaemon::DRAINED || d->ScheddState == ZmDaemon::DRAINING;
    if (!drained) {
      Machine* m = d->localMachine();
      host = m ? m->name() : string();
      if (host.length() > 1023) host = host.substr(0, 1023);
      number = d->createCluster();
      if (number > 0) d->rememberJobNumber(number, identity().uid);
    }
  }
  ZqStream& s = stream();
  s.encode();
  if (!s.route(host)) {
    dprintfx(D_ALWAYS, "GET_JOBID: Error routing schedd host %s for jobid %d.\n", host.data(),
             number);
    status = 0;
    return;
  }
  if (!s.route(number) || !s.endofrecord(1)) {
    dprintfx(D_ALWAYS, "GET_JOBID: Error routing jobid %d.\n", number);
    status = 0;
    return;
  }
  if (drained) {
    dprintfx(D_ALWAYS, "GET_JOBID: Schedd is drained. No jobid returned.\n");
  } else {
    dprintfx(D_SCHEDD, "GET_JOBID: Returned jobid %d.\n", number);
    dprintfx(D_ENTRY, "@@@ GetJobid jobid %d\n", number);
  }
}

void ZmDaemon::rememberJobNumber(int number, uid_t uid) {
  std::lock_guard<std::mutex> g(issued_m_);
  if (issued_.emplace(number, uid).second) issued_order_.push_back(number);
  while (issued_order_.size() > MAX_ISSUED_NUMBERS) {
    issued_.erase(issued_order_.front());
    issued_order_.pop_front();
  }
}

bool ZmDaemon::claimJobNumber(int number, uid_t uid) {
  std::lock_guard<std::mutex> g(issued_m_);
  auto it = issued_.find(number);
  if (it == issued_.end() || it->second != uid) return false;
  issued_.erase(it);
  // Its place in the order goes when it comes to the front.
  return true;
}

// ---- job arrival -----------------------------------------------------------------------------

void JobArrivedInboundTransaction::do_command() {
  dprintfx(D_ENTRY, "@@@ JobArrived\n");
  ZmDaemon::theZmDaemon->jobArrivedFromSubmit(stream(), identity());
}

int ZmDaemon::checkArrivingJob(Job& job, const ProvenIdentity& who, string& why) {
  Credential& cred = job.credential();
  const string& owner = cred.userName;
  if (!who.proven()) {
    why = "the sender is not proven";
    return -1;
  }
  // The owner is the proven sender; nobody, root or an administrator included, submits a job
  // for someone else.
  if (owner.length() == 0) {
    why = "the job's credential names no user";
    return -1;
  }
  if (owner != who.user || (cred.uid != -1 && cred.uid != static_cast<int>(who.uid)) ||
      (job.submittingUser.length() > 0 && job.submittingUser != who.user)) {
    why = string("the job claims owner ") + owner + " but was sent by user " + who.user;
    return -1;
  }
  // A job for another cluster: its record is this daemon's to fill.
  if (remotesubmit::admitSubmitted(job, who, why) != 0) return -1;
  if (job.name.length() == 0 || job.number <= 0 || job.jobQueueKey <= 0) {
    why = "the job has no id, job number or job queue key";
    return -1;
  }
  // The job is numbered by this daemon: its id is "<this host>.<number>" and its key that
  // number, handed out to this sender (nobody takes numbers that are due to others).
  Machine* self = localMachine();
  const string expected = (self ? self->name() : string()) + "." + string(job.number);
  if (job.name != expected || job.jobQueueKey != job.number) {
    why = string("job ") + job.name + " with job queue key " + string(job.jobQueueKey) +
          " is not numbered by this daemon (the id must be " + expected + ", the key " +
          string(job.number) + ")";
    return -1;
  }
  if (checkArrivingSteps(job, why) != 0) return -1;
  if (!claimJobNumber(job.number, who.uid)) {
    why = string("job number ") + string(job.number) + " was not handed out to user " +
          who.user + " by this daemon";
    return -1;
  }
  // The ids the job runs under are the proven sender's.
  cred.uid = static_cast<int>(who.uid);
  cred.gid = static_cast<int>(who.gid);
  return 0;
}

int ZmDaemon::checkArrivingSteps(Job& job, string& why) {
  Credential& cred = job.credential();
  const string& owner = cred.userName;
  const int steps = job.stepCount();
  if (steps < 1) {
    why = "the job has no steps";
    return -1;
  }
  if (steps > maxJobSteps()) {
    why = string("the job has ") + string(steps) + " steps, more than SCHEDD_MAX_JOB_STEPS (" +
          string(maxJobSteps()) + ")";
    return -1;
  }
  // Executable n belongs to step n.
  const int exes = job.executables.size();
  if (!job.interactive && (exes < 1 || exes > steps)) {
    why = string("the job names ") + string(exes) + " executables for " + string(steps) +
          " steps";
    return -1;
  }
  if (!hasStanza(owner, ZQ_STANZA_USER)) {
    why = string("user ") + owner + " has no user stanza and there is no default user stanza";
    return -1;
  }
  const string prefix = job.name + ".";
  int bad = 0;
  eachStep(&job, [&](Step* s) {
    if (bad) return;
    const string& id = s->id();
    StepVars& v = s->stepVars();
    const string& group = v.group.length() ? v.group : cred.groupName;
    if (strncmp(id.data(), prefix.data(), static_cast<size_t>(prefix.length())) != 0 ||
        id.length() == prefix.length()) {
      why = string("step id ") + id + " is not a step of job " + job.name;
      bad = 1;
    } else if (s->owner.length() > 0 && s->owner != owner) {
      why = string("step ") + id + " claims owner " + s->owner;
      bad = 1;
    } else if (!hasStanza(group, ZQ_STANZA_GROUP)) {
      why = string("group ") + group + " of step " + id +
            " has no group stanza and there is no default group stanza";
      bad = 1;
    } else if (!hasStanza(v.className, ZQ_STANZA_CLASS)) {
      why = string("class ") + v.className + " of step " + id +
            " has no class stanza and there is no default class stanza";
      bad = 1;
    }
  });
  return bad ? -1 : 0;
}

string ZmDaemon::receiveSubmitFiles(ZqStream& s, Job* job, std::vector<std::string>& copied) {
  bool synced = false;
  s.decode();
  if (!s.skiprecord() || !receiveSubmitExecutables(s, job, &copied, &synced))
    return "JOB_ARRIVED: Cannot receive executables from request.\n";
  if (s.remoteVersion() > 99) {
    s.decode();
    int flag = 0;
    if (!s.skiprecord() || !s.route(flag))
      return "JOB_ARRIVED: Cannot receive JCF flag from request.\n";
    if (flag != 0) {
      dprintfx(D_MUSTER, "(VERIDO)JOB_ARRIVED: Receiving users JCF.\n");
      if (!s.skiprecord() || !receiveSubmitUsersJCF(s, job, &copied, &synced))
        return "JOB_ARRIVED: Cannot receive users JCF from request.\n";
    }
  }
  // A file too large for a copy in the journal was synced itself: its name must outlast a
  // power loss before the job is confirmed too; arrivals at the same time share the
  // directory's sync. A copied file's name is made durable with the file, after the reply.
  if (synced && durable::syncDirectoryShared(spoolDirectory().data()) != 0)
    return string("JOB_ARRIVED: Cannot sync spool directory ") + spoolDirectory() + " for job " +
           job->name + ": " + strerror(errno) + ".\n";
  return string();
}

void ZmDaemon::jobArrivedFromSubmit(ZqStream& s, const ProvenIdentity& who) {
  static const char* const fn = "void ZmDaemon::jobArrivedFromSubmit(ZqStream&)";
  // The transaction runs without the execution lock: the job is read, answered and its files
  // taken at the submitter's pace, and the journal synced, with the lock given up; it is taken
  // only where the trees and the job's runtime records change.
  dprintfx(D_ALWAYS, "JOB_ARRIVED: Receiving job from request.\n");
  s.decode();
  Element* e = nullptr;
  if (!Element::route_decode(s, e) || dynamic_cast<Job*>(e) == nullptr) {
    dprintfx(D_ALWAYS, "JOB_ARRIVED: Cannot receive job from submit process.\n");
    Element::free_elem(e);
    return;
  }
  Job* job = static_cast<Job*>(e);
  // A decoded record comes without a reference; arrival's is the first.
  job->get_ref(fn);
  auto release = [&] { job->rel_ref(fn); };
  dprintfx(D_ENTRY, "@@@ JOB_ARRIVED from zqsubmit jobid %d sched %s\n", job->number,
           job->scheddHost.data());
  // A submission another daemon of this cluster hands on (138): that daemon checked the user
  // and numbered the job; here it gets a job queue key of this daemon's.
  const bool forwarded = s.transactionNumber() == remotesubmit::FORWARD_NUMBER;
  if (forwarded) {
    string why;
    const int taken = forwardjob::takeForwarded(*this, *job, who, why);
    if (taken != 1) {
      if (taken == 0)
        dprintfx(D_ALWAYS, "JOB_ARRIVED: Forwarded job %s from %s is refused: %s.\n",
                 job->name.data(), who.host.data(), why.data());
      reply(s, taken == remotesubmit::ALREADY_HELD ? remotesubmit::ALREADY_HELD : 0);
      release();
      return;
    }
  }

  // The record is stored marked as arriving: a crash before the final reply leaves a job
  // the submitter was never told of, which start-up drops with its files. The mark, the
  // record and the mark's removal are journalled in that order and synced once, after the
  // files: a crash keeps a prefix of them, so a record never outlives its mark unless the
  // files were on disk first.
  const int key = job->jobQueueKey;
  std::optional<SpoolStore::Batch> batch(std::in_place, *jobQueue);
  // The job enters the trees only once its arrival is committed: until then no query,
  // announcement or order sees it, and a start order cannot come for a step whose
  // executable is still on its way.
  bool visible = false;
  // What a failed arrival leaves goes: the files, the record (and the trees' records once
  // it is visible), then the mark. Called under the execution lock.
  auto dropArrival = [&](bool files) {
    if (files) {
      if (visible)
        clearSpoolDirectory(job, 1);
      else
        clearArrivalFiles(job);
    }
    terminateJob(job, 1);
    jobQueue->clearArriving(key);
  };
  auto refusedInsert = [&](const string& why) {
    dprintfx(D_ALWAYS,
             "JOB_ARRIVED: InsertJob failed for Job %s.%d. No further processing will occur.\n",
             job->scheddHost.data(), job->number);
    dprintfx(D_ALWAYS, "JOB_ARRIVED: Job %s is refused: %s.\n", job->name.data(), why.data());
  };
  // Checked (against the trees too) and stored, under the execution lock; false when
  // refused (what it made is undone then).
  auto admit = [&]() -> bool {
    ExecutionLock locked;
    string why;
    if ((forwarded ? checkArrivingSteps(*job, why) : checkArrivingJob(*job, who, why)) != 0) {
      dprintfx(D_ALWAYS, "JOB_ARRIVED: Job %s.%d failed security validation. Owner is %s\n",
               job->scheddHost.data(), job->number, job->credential().userName.data());
      dprintfx(D_ALWAYS, "JOB_ARRIVED: Job %s is refused: %s.\n", job->name.data(), why.data());
      return false;
    }
    if (checkInsertJob(job, &why) != 0) {
      refusedInsert(why);
      return false;
    }
    // A job bound for another cluster has its remote paths resolved and its input files
    // copied there, as its user there.
    const bool bound = remotesubmit::boundFor(*job).length() > 0;
    if (JobClusterFiles* f = job->clusterFiles.find();
        !bound && f && (f->input.list.count > 0 || f->output.list.count > 0)) {
      // Relative remote paths are the owner's home directory here, as the user database
      // tells it; the job is held in the store, so its staging flags are written there.
      if (job->credential().resetHomeDir() != 0 || job->resolveRemoteClusterFiles() < 0) {
        dprintfx(D_ALWAYS,
                 "JOB_ARRIVED: Job %s is refused: the home directory of user %s, in which its "
                 "cluster files are named, is not known.\n",
                 job->name.data(), job->credential().userName.data());
        return false;
      }
      job->clusterFileFlags |= 1;
    }
    // A record already kept under the key (one the trees do not hold: a damaged or doubled
    // record) is not overwritten.
    StoreRecord held;
    if (jobQueue->SpoolStore::fetch(JobQueue::clusterKey(key), held) != 0) {
      dprintfx(D_ALWAYS,
               "JOB_ARRIVED: Job %s is refused: job queue key %d holds a stored record.\n",
               job->name.data(), key);
      return false;
    }
    if (jobQueue->markArriving(key) != 0) {
      dprintfx(D_ALWAYS, "JOB_ARRIVED: Cannot mark job %s as arriving in JobQueue.\n",
               job->name.data());
      return false;
    }
    // The credential it was submitted with is stored with the job, in its one record.
    job->setSubmittingCredential(&job->credential());
    int64_t data0 = jobQueue->dataSize(), file0 = jobQueue->fileSize();
    if (jobQueue->store(*job, key) < 0) {
      dprintfx(D_ALWAYS,
               "JOB_ARRIVED: Cannot store job %s in JobQueue. No further processing will "
               "occur.\n",
               job->name.data());
      dropArrival(false);
      return false;
    }
    if (dprintf_flag_is_set(D_SPOOL)) {
      int64_t d = jobQueue->dataSize(), f = jobQueue->fileSize();
      dprintfx(D_SPOOL,
               "%s: Job %s[%s] stored in Job Queue -- Data size changed by %+lld(%lld), File "
               "size changed by %+lld(%lld)\n",
               fn, job->name.data(), job->name.data(), static_cast<long long>(d - data0),
               static_cast<long long>(d), static_cast<long long>(f - file0),
               static_cast<long long>(f));
    }
    return true;
  };
  if (!admit()) {
    reply(s, 0);
    release();
    return;
  }
  if (!reply(s, 1)) {
    ExecutionLock locked;
    dropArrival(false);
    release();
    return;
  }
  // Undoes the whole arrival and answers the submitter no when answer is set.
  auto cleanUp = [&](bool answer) {
    {
      ExecutionLock locked;
      dropArrival(true);
    }
    if (answer) reply(s, 0);
    release();
  };
  // The kinds of the files whose bytes the journal holds until they are synced themselves.
  std::vector<std::string> copied;
  if (!job->interactive) {
    // The files come at the submitter's pace. The job is stored marked arriving meanwhile,
    // and only this transaction makes or touches its spool files.
    string failure = receiveSubmitFiles(s, job, copied);
    if (failure.length() > 0) {
      dprintfx(D_ALWAYS, "%s", failure.data());
      cleanUp(true);
      return;
    }
  }

  // The files are on disk, or their bytes in the journal: the job is no longer arriving, and
  // once the journal holds that too it is confirmed. This commit is the one wait of the
  // arrival, shared with every arrival that commits at the same time.
  int committed = jobQueue->clearArriving(key);
  if (batch->commit() != 0) committed = -1;
  batch.reset();
  if (committed != 0) {
    dprintfx(D_ALWAYS, "JOB_ARRIVED: Cannot clear the arriving mark of job %s in JobQueue.\n",
             job->name.data());
    cleanUp(true);
    return;
  }

  // Committed: now the job enters the trees.
  Step* first = nullptr;
  {
    UiLink<Step>* link = nullptr;
    first = job->getFirstJobStep(link);
  }
  ScheddStep* firstStep = nullptr;
  {
    ExecutionLock locked;
    string why;
    if (insertJob(job, 0, &why) != 0) {
      refusedInsert(why);
    } else {
      visible = true;
      firstStep = findStep(first->id(), fn);
    }
  }
  if (!visible) {
    cleanUp(true);
    return;
  }
  if (firstStep == nullptr) {
    dprintfx(D_ALWAYS, "%s: Unable to find job step %s on Schedd BTree for recently added job %s.\n",
             fn, first->id().data(), job->name.data());
    cleanUp(true);
    return;
  }
  // The input files are copied as the owner before the job is confirmed: a copy that fails
  // refuses the job with the proxy's words and leaves nothing.
  if (remotesubmit::boundFor(*job).length() == 0) {
    string text;
    if (copyLocalClusterInputFiles(job, nullptr, text) != 0) {
      dprintfx(D_ALWAYS, "JOB_ARRIVED: Job %s is refused: %s", job->name.data(), text.data());
      firstStep->rel_stepRef(fn);
      // The copies go here, without the execution lock: the owner's child may take its time,
      // and the drop below (under the lock) then finds none to delete.
      string discarded;
      deleteClusterFiles(job, discarded);
      cleanUp(false);
      s.encode();
      int two = 2;
      if (!s.route(two) || !s.route(text) || !s.endofrecord(1))
        dprintfx(D_ALWAYS, "JOB_ARRIVED: Cannot send the refusal of job %s.\n",
                 job->name.data());
      return;
    }
  }
  // The first step is locked only once the job's record has been rewritten below: the
  // store's encoding takes every step's lock for reading.
  bool locked = false;
  auto unlockFirst = [&] {
    if (locked) {
      Step::unlock(first, fn, __LINE__);
      dprintfx(D_RES_TRACE, "AR: %s: step %s is unlocked.\n", fn, first->id().data());
    }
    firstStep->rel_stepRef(fn);
  };
  // The job is committed: an answer that cannot be sent now does not undo it (the
  // submitter that misses it asks whether the job is queued). Nothing more comes then.
  const bool answered = reply(s, 1) != 0;
  if (!answered)
    dprintfx(D_ALWAYS, "JOB_ARRIVED: Cannot send the last answer for job %s; the job is kept.\n",
             job->name.data());

  int creds = 0;
  if (answered && s.transactionNumber() == 34) creds = receiveExportedCreds(s);
  ExecutionLock held;
  if (creds < 0) {
    if (job->interactive) {
      string text = string("Error occured obtaining delegated DCE credentials for job ") +
                    job->name + "[" + job->name + "]. Job is not run.";
      unlockFirst();
      dontRun(job, text);
      release();
      return;
    }
    putJobOnUserHold(job);
  }

  Step::writeLock(first, fn, __LINE__);
  locked = true;
  dprintfx(D_RES_TRACE, "AR: %s: step %s is locked.\n", fn, first->id().data());
  ScheddJob* runtime = findJob(job->name);
  if (runtime == nullptr) {
    dprintfx(D_ALWAYS,
             "Unable to find recently arrived job %s[%s] in job tree. No further processing "
             "will occur.\n",
             job->name.data(), job->name.data());
    unlockFirst();
    cleanUp(false);
    return;
  }
  if (remotesubmit::boundFor(*job).length() > 0) {
    // Not this cluster's to schedule: it is sent on, and kept until it is taken there. The
    // submitter hears of it over the network, with no lock held.
    unlockFirst();
    int sent;
    {
      WithoutExecutionLock unlocked;
      sent = remotesubmit::sendOn(runtime);
    }
    if (sent != 0) {
      clearSpoolDirectory(job, 1);
      job->get_ref(fn);
      terminateJob(job, 0);
      job->rel_ref(fn);
    }
    runtime->dropRef(fn);
    release();
    queueSpoolFlush(key, std::move(copied));
    return;
  }
  auto* tx = new JobArrivedOutboundTransaction(runtime, job);
  if (first->reservationId == "MAKERES")
    queueNegotiator(tx);
  else
    queueJobUpdateToNegotiator(tx, job->name);
  {
    ScheddLockGuard g(count_lock, fn, "count_lock", ScheddLockGuard::COUNTER);
    arrivedSteps += job->stepCount();
  }
  runtime->dropRef(fn);
  unlockFirst();
  release();
  // The submitter has its answer: the files' own syncs follow, off its path. A job that
  // failed on the way here took its files and their copies with it.
  queueSpoolFlush(key, std::move(copied));
}

int ZmDaemon::queueJobUpdateToNegotiator(OutboundTransAction* tx, const string& job) {
  Machine* cm = centralManager();
  CMStreamQueue* q = cmStreamQueues[job.length() ? Machine::laneFor(job, CM_LANES) : 0];
  // Held across the attempt: a queue that refuses a transaction nobody holds frees it.
  tx->get_ref("queueJobUpdateToNegotiator");
  const int queued = cm != nullptr && q != nullptr && q->enQueue(tx, cm);
  if (!queued) {
    dprintfx(D_ALWAYS | D_CATALOG, 28, 62,
             "%1$s: 2539-436 Cannot find central manager.\n\tUnable to queue command (%2$d) to "
             "central manager.\n",
             myName(), tx->number());
    dprintfx(D_ALWAYS | D_CATALOG, 28, 20,
             "%1$s: Verify configuration files and reconfigure this daemon.\n", myName());
  }
  tx->rel_ref("queueJobUpdateToNegotiator");
  return queued;
}

void ZmDaemon::putJobOnUserHold(Job* job) {
  static const char* const fn = "void ZmDaemon::putJobOnUserHold(Job*)";
  dprintfx(D_ALWAYS,
           "%s: Error occured obtaining delegated DCE credentials for job %s[%s]. Job will be "
           "placed on User Hold.\n",
           fn, job->name.data(), job->name.data());
  const int64_t now = Clock::current()->wall_s();
  eachStep(job, [&](Step* s) {
    s->flags |= Step::USER_HOLD;
    s->userHoldTime = now;
  });
  if (jobQueue->update(*job) < 0)
    dprintfx(D_ALWAYS,
             "%s: Unable to update JobQueue with job %s[%s], for failure to obtain delegated DCE "
             "credentials.\n",
             fn, job->name.data(), job->name.data());
}

void ZmDaemon::dontRun(Job* job, const string& text) {
  static const char* const fn = "void ZmDaemon::dontRun(Job*, string&)";
  dprintfx(D_ALWAYS, "%s: %s\n", fn, text.data());
  const int64_t now = Clock::current()->wall_s();
  eachStep(job, [&](Step* s) {
    s->addMessage(text.data());
    dprintfx(D_SCHEDD, "NOT_RUN: Forwarding NOTRUN to API.\n");
    s->changeState(Step::NOT_RUN, now);
    s->completionCode = Step::COMPLETION_NOT_RUN;
    if (ScheddStep* r = findStep(s->id(), fn)) {
      r->flags |= ScheddStep::CM_NOT_TOLD;
      apinotify::tellAPI(r);
      r->rel_stepRef(fn);
    }
  });
}

int ZmDaemon::terminateJob(Job* job, int record) {
  static const char* const fn = "int ZmDaemon::terminateJob(Job*, int)";
  dprintfx(D_SCHEDD, "TERMINATE_JOB: Job %s is terminating.\n", job->name.data());
  if (record == 1) recordHistory(job, fn);
  int64_t data0 = jobQueue ? jobQueue->dataSize() : 0, file0 = jobQueue ? jobQueue->fileSize() : 0;
  int rc = jobQueue ? jobQueue->terminate(*job) : 0;
  if (jobQueue && dprintf_flag_is_set(D_SPOOL)) {
    int64_t d = jobQueue->dataSize(), f = jobQueue->fileSize();
    dprintfx(D_SPOOL,
             "terminateJob: Job %s[%s] removed from Job Queue -- Data size change by %+lld(%lld), "
             "File size changed by %+lld(%lld)\n",
             job->name.data(), job->name.data(), static_cast<long long>(d - data0),
             static_cast<long long>(d), static_cast<long long>(f - file0),
             static_cast<long long>(f));
  }
  deleteJob(job);
  return rc;
}

void ZmDaemon::recordHistory(Job* job, const char* caller) {
  UiLink<Step>* link = nullptr;
  for (Step* s = job->getFirstJobStep(link); s; s = job->getNextJobStep(link)) {
    ScheddStep* r = findStep(s->id(), caller);
    if (r == nullptr) continue;
    Step::writeLock(s, caller, __LINE__);
    if (r->step() == s) recordStep(r);
    Step::unlock(s, caller, __LINE__);
    r->rel_stepRef(caller);
  }
}

void ZmDaemon::reconcileHistory() {
  static const char* const fn = "void ZmDaemon::reconcileHistory()";
  if (!(accountingFlags() & JOB_ACCOUNTING) || jobHistoryFile == nullptr) return;
  // A record torn off by a stop in its write goes before anything is appended after it; its
  // step is not marked recorded, so its end is recorded again.
  if (history::drop_torn_tail(jobHistoryFile->path().data()) < 0 && errno != ENOENT)
    dprintfx(D_ALWAYS, "%s: Cannot cut a torn record off history file %s: %s.\n", fn,
             jobHistoryFile->path().data(), strerror(errno));
  // A record written just before a stop whose step was not stored as recorded: the step is
  // marked now, so that its end is not recorded twice.
  history::read_jobs(jobHistoryFile->path().data(), [&](Job* j) {
    UiLink<Step>* link = nullptr;
    for (Step* h = j->getFirstJobStep(link); h; h = j->getNextJobStep(link)) {
      ScheddStep* r = findStep(h->id(), fn);
      if (r == nullptr) continue;
      Step* s = r->step();
      Step::writeLock(s, fn, __LINE__);
      if (!s->recorded) {
        dprintfx(D_ALWAYS, "%s: Step %s is recorded in the history file already.\n", fn,
                 s->id().data());
        s->recorded = 1;
        if (storeStep(s, fn) < 0)
          dprintfx(D_ALWAYS, "%s: Step %s cannot store its recorded mark.\n", fn, s->id().data());
      }
      Step::unlock(s, fn, __LINE__);
      r->rel_stepRef(fn);
    }
    j->rel_ref("history");
    return 0;
  });
}

// ---- JobArrived (7) to the central manager -------------------------------------------------

JobArrivedOutboundTransaction::JobArrivedOutboundTransaction(ScheddJob* runtime, Job* job)
    : OutboundTransAction(NUMBER, SOCKET_STREAM), runtime_(runtime), job_(job) {
  setQualifiers(2, 3);
  runtime_->get_ref("JobArrivedOutboundTransaction");
  job_->get_ref("JobArrivedOutboundTransaction");
}

JobArrivedOutboundTransaction::~JobArrivedOutboundTransaction() {
  job_->rel_ref("JobArrivedOutboundTransaction");
  runtime_->rel_ref("JobArrivedOutboundTransaction");
}

void JobArrivedOutboundTransaction::do_command() {
  ZqStream* s = transactionStream();
  const char* id = job_->name.data();
  status = 0;
  if (s == nullptr) return;
  dprintfx(D_SCHEDD, "JOB_NEW: Job %s queued to CM.\n", id);
  s->encode();
  Element* e = job_;
  if (!Element::route_element(*s, e)) {
    dprintfx(D_ALWAYS, "JOB_NEW: Error sending job %s to CM.\n", id);
    return;
  }
  // The sequence ends with an integer element: the receiver reads elements until one comes.
  Element* ending = Element::allocate_int(ENDING_INTEGER);
  const bool ended = Element::route_element(*s, ending) && s->endofrecord(1);
  Element::free_elem(ending);
  if (!ended) {
    dprintfx(D_ALWAYS, "JOB_NEW: Error sending ending integer for job %s to CM.\n", id);
    return;
  }
  s->decode();
  int ack = 0;
  if (!s->route(ack)) {
    dprintfx(D_ALWAYS,
             "JOB_NEW: Cannot receive acknowledgement for job %s from central manager. Will "
             "retry.\n",
             id);
    return;
  }
  if (ack != 1) {
    // The central manager filed nothing (it counts this daemon as down): the job is not told.
    dprintfx(D_ALWAYS, "JOB_NEW: Job %s was refused by central manager (answer %d). Will retry.\n",
             id, ack);
    return;
  }
  status = 1;
}

int JobArrivedOutboundTransaction::reInit(int) {
  ++attempts_;
  if (attempts_ < ATTEMPT_LIMIT) return 1;
  const char* id = job_->name.data();
  dprintfx(D_ALWAYS, "JOB_NEW(%s): Job %s tried to send to central manager %d times. Giving up.\n",
           id, id, attempts_);
  dprintfx(D_ALWAYS, "JOB_NEW(%s): Queuing ResetCMOutboundTransaction to central manager.\n", id);
  ZmDaemon::theZmDaemon->resetCM();
  return 0;
}
