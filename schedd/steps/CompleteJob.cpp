// The completion order of an interactive job's API process (89 in), and the complete order to
// one machine (89 out).
#include "schedd/steps/CompleteJob.h"

#include <cstring>
#include <vector>

#include "lib/model/Credential.h"
#include "lib/model/Job.h"
#include "lib/model/Status.h"
#include "lib/model/Step.h"
#include "lib/trans/MachineQueue.h"
#include "schedd/cluster/ScaleAcrossSteps.h"
#include "schedd/steps/APINotify.h"
#include "schedd/steps/ForcedChanges.h"
#include "schedd/Heartbeat.h"
#include "schedd/ScheddLockGuard.h"
#include "schedd/steps/StepCompletion.h"
#include "schedd/steps/StepDispatch.h"
#include "schedd/daemon/ZmDaemon.h"
#include "zqapi/identity/SenderClass.h"
#include "zqapi/log/Debug.h"

namespace completejob {

namespace {

// Senders below this protocol version send no submission time.
enum { SUBMIT_TIME_VERSION = 80, RETRY_LIMIT = 5 };


// 89 to the execute-node daemon of machine index: the step id; one int back, 0 when the node
// does not know the step (it is removed there by force). Not reached after its retries, the
// step is removed on that machine by force.
class CompleteJobOutboundTransaction : public OutboundTransAction {
 public:
  CompleteJobOutboundTransaction(ScheddStep* r, int index)
      : OutboundTransAction(89, SOCKET_STREAM), step_(r), index_(index) {
    setQualifiers(2, 4);
    step_->get_stepRef("CompleteJobOutboundTransaction");
  }
  ~CompleteJobOutboundTransaction() override {
    step_->rel_stepRef("CompleteJobOutboundTransaction");
  }
  void do_command() override {
    status = 0;
    ZqStream* s = transactionStream();
    if (s == nullptr) return;
    ZqMachine* m = machine();
    const string q = m ? m->name() : string();
    dprintfx(D_SCHEDD, "COMPLETE_JOB: Step %s transmitting step id to Startd at %s.\n",
             step_->id().data(), q.data());
    s->encode();
    string id = step_->id();
    if (!s->route(id)) {
      dprintfx(D_SCHEDD, "COMPLETE_JOB: Step %s cannot send step id to Startd %s.\n",
               step_->id().data(), q.data());
      return;
    }
    if (!s->endofrecord(1)) return;
    s->decode();
    int reply = 0;
    if (!s->route(reply) || !s->skiprecord()) {
      dprintfx(D_ALWAYS, "COMPLETE_JOB: Step %s cannot receive ack from Startd at %s.\n",
               step_->id().data(), q.data());
      return;
    }
    status = 1;
    if (reply != 0) return;
    dprintfx(D_ALWAYS, "COMPLETE_JOB: Startd cannot find step %s on %s. Calling forceRemoveByMachine.\n",
             step_->id().data(), q.data());
    forced::forceRemoveByMachine(*ZmDaemon::theZmDaemon, step_, m);
  }
  int reInit(int) override {
    if (++retries_ <= RETRY_LIMIT) return 1;
    ZqMachine* m = machine();
    dprintfx(D_ALWAYS, "COMPLETE_JOB: Step %s tried to send to Startd on %s %d times. Giving up.\n",
             step_->id().data(), m ? m->name().data() : "", retries_);
    dprintfx(D_ALWAYS, "COMPLETE_JOB: Removing job step.\n");
    forced::forceRemove(*ZmDaemon::theZmDaemon, step_, index_);
    return 0;
  }

 private:
  ZqMachine* machine() {
    return index_ >= 0 && index_ < static_cast<int>(step_->machines.size())
               ? step_->machines[static_cast<size_t>(index_)]
               : nullptr;
  }
  ScheddStep* step_;
  int index_;
  int retries_ = 0;
};

// The job of an id: a job id, or the id of one of its steps.
ScheddJob* jobOf(ZmDaemon& d, const string& id) {
  if (ScheddJob* j = d.findJob(id)) return j;
  const char* t = id.data() ? id.data() : "";
  const char* dot = strrchr(t, '.');
  if (dot == nullptr || dot == t) return nullptr;
  return d.findJob(string(std::string(t, static_cast<size_t>(dot - t)).c_str()));
}

// The job's owner, or a daemon of the cluster, may end it.
bool mayComplete(Job* job, const ProvenIdentity& who) {
  if (!who.proven()) return false;
  if (is_daemon_sender(who)) return true;
  Credential& c = job->credential();
  if (c.uid >= 0) return static_cast<uid_t>(c.uid) == who.uid;
  return c.userName.length() > 0 && c.userName == who.user;
}

// The step in its state (its write lock held) on the way to the job's end: 1 when it ended.
int completeOne(ZmDaemon& d, ScheddStep* r) {
  static const char* const fn = "int ZmDaemon::completeJobCommand(string&, time_t)";
  Step* s = r->step();
  switch (s->state) {
    case Step::REMOVE_PENDING:
      return d.removeStep(r);
    case Step::NOT_RUN:
      // The API process hears the state its request found first; then the step ends as
      // removed, stored with its history record before it counts towards the job.
      apinotify::tellAPI(r);
      return d.completeStep(r, Step::REMOVED);
    case Step::REMOVED:
      apinotify::tellAPI(r);
      [[fallthrough]];
    case Step::COMPLETED:
      // Ended before the order: it counts now (once) towards the job's end.
      completion::countEnded(d, r);
      return 1;
    default: break;
  }
  dispatch::requeueStep(d, r, Step::COMPLETE_PENDING);
  const int n = s->machines.associations.count;
  dprintfx(D_ALWAYS, "CompleteJobCmd: Sending step %s to %d machines.\n", r->id().data(), n);
  if (n == 0 || r->machines.empty()) return d.completeStep(r, Step::REMOVED);
  for (int i = 0; i < static_cast<int>(r->machines.size()); ++i) {
    ZqMachine* m = r->machines[static_cast<size_t>(i)];
    if (m && queueCompleteOrder(r, i))
      dprintfx(D_SCHEDD, "CompleteJobCmd: Sending CompleteJobCmd to %s.\n", m->name().data());
    else
      dprintfx(D_ALWAYS, "CompleteJobCmd: Unable to queue CompleteJobCmd to %s.\n",
               m ? m->name().data() : "");
  }
  if (d.storeStep(s, fn) < 0)
    dprintfx(D_ALWAYS, "CompleteJobCmd: Step %s could not be written to the job queue.\n",
             r->id().data());
  return 0;
}

}  // namespace

int queueCompleteOrder(ScheddStep* r, int index) {
  ZqMachine* m = index >= 0 && index < static_cast<int>(r->machines.size())
                     ? r->machines[static_cast<size_t>(index)]
                     : nullptr;
  auto* tx = new CompleteJobOutboundTransaction(r, index);
  if (m) scaleacross::toMachineCluster(tx, m->name());
  MachineQueue* q = m ? m->queueFor(SOCKET_STREAM, dispatch::startdPort()) : nullptr;
  if (q && q->enQueue(tx, m)) return 1;
  tx->get_ref("queueCompleteOrder");
  tx->rel_ref("queueCompleteOrder");
  return 0;
}

namespace {
int complete(ZmDaemon& d, const string& id, int64_t submitTime, const ProvenIdentity* whom);
}  // namespace

int completeJobCommand(ZmDaemon& d, const string& id, int64_t submitTime, const ProvenIdentity& who) {
  return complete(d, id, submitTime, &who);
}

int completeJobByDaemon(ZmDaemon& d, const string& id, int64_t submitTime) {
  return complete(d, id, submitTime, nullptr);
}

namespace {

// who: the requester, null for this daemon itself.
int complete(ZmDaemon& d, const string& id, int64_t submitTime, const ProvenIdentity* whom) {
  static const char* const fn = "int ZmDaemon::completeJobCommand(string&, time_t)";
  ScheddJob* j = jobOf(d, id);
  if (j == nullptr) {
    dprintfx(D_ALWAYS, "CompleteJobCmd: Cannot find ScheddJob for job %s.\n", id.data());
    return -1;
  }
  Job* job = j->job();
  if (job == nullptr) {
    dprintfx(D_ALWAYS, "CompleteJobCmd: Cannot locate job with id=%s.\n", id.data());
    j->dropRef(fn);
    return -1;
  }
  static const ProvenIdentity none;
  const ProvenIdentity& who = whom ? *whom : none;
  if (whom != nullptr && !mayComplete(job, who)) {
    dprintfx(D_ALWAYS,
             "CompleteJobCmd: Job %s: completion ordered by %s (uid %d) on %s, who does not own "
             "it; refused.\n",
             id.data(), who.user.data() ? who.user.data() : "", static_cast<int>(who.uid),
             who.host.length() ? who.host.data() : "an unknown machine");
    j->dropRef(fn);
    return -1;
  }
  if (submitTime != 0 && submitTime != job->queueDate) {
    dprintfx(D_ALWAYS, "CompleteJobCmd: found wrong job with id=%s submission time %s.\n",
             id.data(), submitTimeText(job->queueDate).data());
    j->dropRef(fn);
    return -1;
  }
  {
    ScheddLockGuard g(j->completedStepCount_lock, fn, "completedStepCount_lock");
    if (j->completionRequested) {
      dprintfx(D_SCHEDD, "CompleteJobCmd: Job %s is in the process of being completed.\n", id.data());
      j->dropRef(fn);
      return -1;
    }
    // From here on the job's ended steps count towards its termination.
    j->completionRequested = 1;
  }
  // A beat that runs now cannot complete the job a second time underneath.
  if (j->heartbeat != nullptr) j->heartbeat->cancel();
  if (submitTime != 0)
    dprintfx(D_FULLDEBUG, "CompleteJobCmd: found job with id=%s submission time %s.\n", id.data(),
             submitTimeText(job->queueDate).data());
  std::vector<string> ids;
  UiLink<Step>* link = nullptr;
  for (Step* s = job->getFirstJobStep(link); s; s = job->getNextJobStep(link)) ids.push_back(s->id());
  int result = 0;
  for (const string& sid : ids) {
    ScheddStep* r = d.findStep(sid, fn);
    if (r == nullptr) {
      dprintfx(D_ALWAYS, "CompleteJobCmd: Cannot find ScheddStep for step %s.\n", sid.data());
      result = -1;
      break;
    }
    Step::writeLock(r->step(), fn, __LINE__);
    completeOne(d, r);
    Step::unlock(r->step(), fn, __LINE__);
    r->rel_stepRef(fn);
  }
  // A job whose steps have all ended is gone before the answer.
  completion::finishJob(d, j);
  j->dropRef(fn);
  return result;
}

}  // namespace

}  // namespace completejob

void CompleteJobInboundTransaction::do_command() {
  ZqStream& s = stream();
  status = 0;
  s.decode();
  string id;
  int answer = -1;
  if (!s.route(id)) {
    dprintfx(D_ALWAYS, "CompleteJobCmd: Error receiving job id from API.\n");
  } else {
    dprintfx(D_ENTRY, "@@@ COMPLETE_JOB order from API stepid %s\n", id.data());
    int submitted = 0;
    bool ok = true;
    if (remoteVersion() < completejob::SUBMIT_TIME_VERSION) {
      dprintfx(D_ALWAYS, "CompleteJobCmd: Received job id %s from API.\n", id.data());
    } else if (!s.route(submitted)) {
      dprintfx(D_ALWAYS, "CompleteJobCmd: Error receiving job submission time from API.\n");
      ok = false;
    } else {
      dprintfx(D_ALWAYS, "CompleteJobCmd: Received job id %s submission time %s from API.\n",
               id.data(), submitTimeText(submitted).data());
    }
    s.skiprecord();
    // A submission time on the wire is 32 bits; the job's own is compared as sent.
    if (ok)
      answer = completejob::completeJobCommand(*ZmDaemon::theZmDaemon, id,
                                               static_cast<int64_t>(submitted), identity());
  }
  s.encode();
  if (s.route(answer) && s.endofrecord(1)) status = 1;
}
