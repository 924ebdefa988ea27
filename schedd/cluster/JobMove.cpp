/*
 * Takes an order to move a job to another cluster, marks the job's steps and follows the move to
 * its end. MoveJobInboundTransaction acknowledges the order, sets MOVING on the steps, points the
 * cluster record at the target and gives the job to remotesubmit::sendRemoteJob. The outcome comes
 * back through submissionEnded or moveAnswered, which both queue a
 * RemoveMovedJobOutboundTransaction to the home daemon. The functions share the MOVING flags and
 * the moved field of the cluster record. The flags are written to the job queue as they change,
 * which lets resendMoves find unfinished moves at start-up.
 */
#include "schedd/cluster/JobMove.h"

#include <vector>

#include "lib/model/ClusterInfo.h"
#include "lib/model/CmdParms.h"
#include "lib/model/Credential.h"
#include "lib/model/Job.h"
#include "lib/model/ReturnData.h"
#include "lib/model/Step.h"
#include "lib/model/StepCmdParms.h"
#include "lib/object/Element.h"
#include "lib/trans/Machine.h"
#include "lib/trans/MachineQueue.h"
#include "schedd/StepGuards.h"
#include "lib/query/SubmitReturn.h"
#include "schedd/cluster/CommandRelay.h"
#include "schedd/cluster/RemoteSubmit.h"
#include "schedd/daemon/ZmDaemon.h"
#include "schedd/steps/StopSteps.h"
#include "zqapi/log/Debug.h"

namespace jobmove {

namespace {

// The ids are copied so that a caller can let go of the job and look each step up afresh under its
// own reference; a step that has gone by then is found as null and skipped.
std::vector<string> stepIds(Job* job) {
  std::vector<string> ids;
  UiLink<Step>* link = nullptr;
  for (Step* s = job->getFirstJobStep(link); s; s = job->getNextJobStep(link)) ids.push_back(s->id());
  return ids;
}

// The home daemon is contacted on this daemon's own stream port number, so both must use the same
// one; 9605 serves when there is no daemon object.
int scheddPort() {
  return ZmDaemon::theZmDaemon ? ZmDaemon::theZmDaemon->netprocessStreamPort() : 9605;
}

// The job's cluster record as a move to env's target sets it.
void pointAtDestination(Job* job, const RemoteCmdParms& env) {
  // Read before makeClusterInfo creates the record, as the two cases could not be told apart
  // afterwards. A record that existed keeps its submitting cluster, user, host and history, so the
  // job's origin survives a further move.
  const bool made = job->clusterInfo() == nullptr;
  ClusterInfo& c = job->makeClusterInfo();
  // Emptied first, so that the target is the one requested cluster left, whatever list the job was
  // submitted with.
  c.requestedClusters.resize(0);
  c.requestedClusters.insert(env.targetCluster);
  c.schedulingCluster = env.targetCluster;
  c.sendingCluster = env.origCluster;
  c.metricRequest = 0;
  // destination() and moveAnswered() take a job without this field for one that is not being
  // moved, even when its steps are marked.
  c.moved = 1;
  if (made) {
    c.submittingCluster = env.origCluster;
    c.submittingUser = job->credential().userName;
    c.submittingScheddHost = job->scheddHost;
    c.scheddHistory.resize(0);
    c.scheddHistory.insert(job->scheddHost);
  }
}

}  // namespace

// Looks at the step flags alone; destination() also asks for a cluster record with moved set.
int isBeingMoved(ScheddJob& r) {
  Job* job = r.job();
  UiLink<Step>* link = nullptr;
  for (Step* s = job->getFirstJobStep(link); s; s = job->getNextJobStep(link))
    if (s->flags & Step::MOVING) return 1;
  return 0;
}

// Steps without the mark are passed over, so a second call for the same job changes nothing and
// sends nothing to the central manager. A job that is not held here is ignored.
void releaseMove(ZmDaemon& d, const string& jobId) {
  static const char* const fn = "jobmove::releaseMove";
  ScheddJob* r = d.findJob(jobId);
  if (r == nullptr) return;
  const std::vector<string> ids = stepIds(r->job());
  r->dropRef(fn);
  for (const string& sid : ids) {
    StepRef ref(d.findStep(sid, fn), fn);
    ScheddStep* st = ref.get();
    if (st == nullptr) continue;
    // Carried out of the locked block, so that the release order goes out after the write lock is
    // gone.
    bool marked = false;
    {
      StepWriteLock lock(st->step(), fn);
      marked = (st->step()->flags & Step::MOVING) != 0;
      if (marked) {
        st->step()->flags &= ~Step::MOVING;
        // A failed store is logged and no more: the mark is off in memory and the central manager
        // is still told.
        if (d.storeStep(st->step(), fn) < 0)
          dprintfx(D_ALWAYS, "%s: Step %s released from its move could not be stored.\n", fn,
                   sid.data());
      }
    }
    // The central manager held the step for the move; it lets it go at this daemon's word.
    if (marked) stop::holdStep(d, st, ZqHoldParms::HOLD_RELEASE_MOVE);
  }
}

// An empty host or one without a machine record gives 0 with nothing queued; otherwise the result
// is that of enQueue, which says nothing yet about delivery.
int queueRemoveMoved(const string& host, const string& jobId, int code) {
  Machine* m = host.length() ? Machine::get_machine(host.data()) : nullptr;
  if (m == nullptr) {
    dprintfx(D_ALWAYS, "(VERIDO) %s: Could not obtain machine object for host %s.\n",
             "jobmove::queueRemoveMoved", host.data());
    return 0;
  }
  return m->queueFor(SOCKET_STREAM, scheddPort())->enQueue(
      new RemoveMovedJobOutboundTransaction(jobId, code, m->name()), m);
}

// Both conditions are needed. releaseMove clears the step flags but leaves the cluster record as
// it is, so a record with moved set may belong to a move that has ended; the flags tell that the
// move is still under way.
string destination(Job& job) {
  ClusterInfo* c = job.clusterInfo();
  if (c == nullptr || !c->moved) return string();
  UiLink<Step>* link = nullptr;
  for (Step* s = job.getFirstJobStep(link); s; s = job.getNextJobStep(link))
    if (s->flags & Step::MOVING) return c->targetCluster();
  return string();
}

// For a job of this cluster whose scheddHost is nodeA, this gives 1 on nodeB and 0 on nodeA
// itself. resendMoves uses it to leave such jobs out.
int handedHere(Job& job) {
  ClusterInfo* c = job.clusterInfo();
  return c != nullptr && destination(job).length() > 0 && c->sendingCluster == relay::thisCluster() &&
         Machine::nameCompare(job.scheddHost.data(), remotesubmit::selfName().data()) != 0;
}

// Any failure is sent as -1: an rc of -34 and one of -1 look the same to the home daemon. The
// result is 1 even when queueRemoveMoved could not queue the order, because the job still belongs
// to the move.
int submissionEnded(Job& job, int rc) {
  if (destination(job).length() == 0) return 0;
  // Cancelled at home only once the destination holds it; released otherwise.
  queueRemoveMoved(job.scheddHost, job.name, rc == 0 ? 0 : -1);
  return 1;
}

void resendMoves(ZmDaemon& d) {
  static const char* const fn = "jobmove::resendMoves";
  // collectJobs hands over a reference with each job; it is dropped at the end of the loop body,
  // also for the jobs passed over.
  for (ScheddJob* j : d.collectJobs(fn)) {
    const string to = destination(*j->job());
    if (to.length() > 0 && !handedHere(*j->job())) {
      dprintfx(D_ALWAYS, "(VERIDO) %s: Job %s is moved to cluster %s again.\n", fn, j->id().data(),
               to.data());
      // A job the submission does not take is released at once. Its steps would otherwise stay
      // marked with no transfer under way that could end the move.
      if (remotesubmit::sendRemoteJob(j, "zqmovejob") != 0) releaseMove(d, j->id());
    }
    j->dropRef(fn);
  }
}

// An answer is acted on when why stays empty. Take a job moving to cluster B and a late answer
// with rc 0 from cluster A: without the comparison of names the job would be cancelled at home
// before B holds it. Here it is refused with 0 and the move to B goes on.
int moveAnswered(const ReturnData& answer, const string& answering) {
  static const char* const fn = "jobmove::moveAnswered";
  ZmDaemon* d = ZmDaemon::theZmDaemon;
  ScheddJob* r = d ? d->findJob(answer.jobId) : nullptr;
  string why;
  string home;
  if (r == nullptr) {
    why = "the job is not held here";
  } else {
    ClusterInfo* c = r->job()->clusterInfo();
    if (!isBeingMoved(*r) || c == nullptr || !c->moved)
      why = "the job is not being moved";
    else if (strcmpx(c->targetCluster().data(), answering.data()) != 0)
      why = string("the job is being moved to cluster ") + c->targetCluster();
    // Copied while the reference is held, as r is not touched after dropRef.
    home = r->job()->scheddHost;
    r->dropRef(fn);
  }
  if (why.length()) {
    // An answer that ends no move pending here cancels and releases nothing.
    dprintfx(D_ALWAYS, "(VERIDO) The end of a move of job %s from cluster %s is refused: %s.\n",
             answer.jobId.data(), answering.data(), why.data());
    return 0;
  }
  return queueRemoveMoved(home, answer.jobId, answer.rc);
}

}  // namespace jobmove

namespace {

// Hands the marked job to the remote submission towards its destination (the submission
// tells the requester where the job goes and how it ends); 0 when it took the job.
int handOver(ScheddJob& r, ZqMoveJobParms& parms) {
  // The requester's host and port go into the cluster record, where the submission finds the
  // address for its reports.
  ClusterInfo* c = r.job()->clusterInfo();
  if (RemoteCmdParms* env = parms.remote(); c != nullptr && env != nullptr) {
    c->returnHost = env->origHost;
    c->returnPort = env->socketPort;
  }
  return remotesubmit::sendRemoteJob(&r, "zqmovejob");
}

}  // namespace

// The order is acknowledged before the job is looked at, so a refusal cannot travel on this
// stream: it goes to the requester through zq_send_submit_return. status is set to 0 for a failed
// exchange, not for a refused move.
void MoveJobInboundTransaction::do_command() {
  static const char* const fn = "MoveJobInboundTransaction::do_command";
  ZmDaemon* d = ZmDaemon::theZmDaemon;
  const char* me = d->myName();
  ZqStream& s = stream();
  s.decode();
  Element* e = nullptr;
  ZqMoveJobParms* parms = nullptr;
  // An element of another type leaves parms null and is freed below, and the exchange ends without
  // an ack.
  if (Element::route_decode(s, e) && e != nullptr) parms = dynamic_cast<ZqMoveJobParms*>(e);
  if (parms == nullptr) {
    dprintfx(D_ALWAYS, "MoveJob: Cannot receive command parameters.\n");
    Element::free_elem(e);
    status = 0;
    return;
  }
  // Held until the end, as parms and env, which comes from it, are read throughout; the exits
  // below release it.
  parms->get_ref(fn);
  s.skiprecord();
  s.encode();
  int ack = -1;
  if (!s.route(ack) || !s.endofrecord(1)) {
    dprintfx(D_ALWAYS, "MoveJob: Error sending ack to central manager.\n");
    parms->rel_ref(fn);
    status = 0;
    return;
  }
  RemoteCmdParms* env = parms->remote();
  if (env != nullptr) {
    // The answers go to the process that asked, on this daemon's word alone.
    env->origCluster = relay::thisCluster();
    env->origSchedd = relay::thisHost();
    env->targetCluster = parms->targetCluster;
  }
  // alreadyMoving sets a refusal caused by an earlier move apart from other failures; it decides
  // at the end whether the marks are taken off.
  int result = 0, alreadyMoving = 0;
  string text;
  ScheddJob* r = d->findJob(parms->jobId);
  if (r == nullptr) {
    dprintfToBuf(text, 0x82, 55, 1, "%s: Cannot move job %s because the job was not found.\n", me,
                 parms->jobId.data());
    result = -33;
  } else {
    Job* job = r->job();
    // Checking and marking happen in one pass, so a failure can come after some steps are marked.
    // With steps 0 and 1 idle and step 2 running, 0 and 1 are marked and stored, step 2 gives -32,
    // and releaseMove at the end clears the first two.
    for (const string& sid : jobmove::stepIds(job)) {
      StepRef ref(d->findStep(sid, fn), fn);
      ScheddStep* st = ref.get();
      if (st == nullptr) continue;
      // Held over the test of the state, the mark and the store, so the step cannot leave IDLE
      // between the test and the mark.
      StepWriteLock lock(st->step(), fn);
      Step* step = st->step();
      if (step->state != Step::IDLE) {
        dprintfToBuf(text, 0x82, 55, 2,
                     "%s: 2512-383 Cannot move job %s because step %s is not in an idle state. "
                     "Current state is %s\n",
                     me, parms->jobId.data(), sid.data(), step->stateName());
        result = -32;
      } else if (step->flags & Step::MOVING) {
        dprintfToBuf(text, 0x82, 55, 7,
                     "%s: 2512-388 Cannot move job %s because the job is already in the process of "
                     "being moved.\n",
                     me, parms->jobId.data());
        result = -32;
        ++alreadyMoving;
      } else {
        step->flags |= Step::MOVING;
        if (env) {
          // Runs once per step with the same result: the first call may create the record, later
          // ones find it and write the same target again.
          jobmove::pointAtDestination(job, *env);
          job->apiPort = env->socketPort;
        }
        if (d->storeStep(step, fn) < 0) {
          dprintfToBuf(text, 0x82, 55, 3,
                       "%s: Cannot move job %s because update of job queue on %s failed.\n", me,
                       parms->jobId.data(), relay::thisHost().data());
          result = -34;
        }
      }
      if (result != 0) break;
    }
    // With env null the cluster record was never pointed anywhere, so there is nothing to hand
    // over; the marks set above come off again below.
    if (result == 0 && env == nullptr) {
      text = string(me) + ": Cannot move job " + parms->jobId + ": the request names no destination.\n";
      result = -1;
    }
    if (result == 0) {
      result = handOver(*r, *parms);
      // The submission told the requester why it did not take the job.
      if (result != 0) text = "";
    }
    // Dropped before releaseMove looks the job up again by its id. From here r is compared with
    // null and not followed.
    r->dropRef(fn);
  }
  if (result != 0) {
    if (text.length()) {
      dprintfx(D_ALWAYS, "%s", text.data());
      if (env)
        zq_send_submit_return(env->origHost.data(), env->socketPort, static_cast<uid_t>(parms->uid),
                              parms->jobId.data(), 1, 143, result, text.data());
    }
    // A move under way keeps its hold.
    if (alreadyMoving == 0 && r != nullptr) jobmove::releaseMove(*d, parms->jobId);
  }
  parms->rel_ref(fn);
}

RemoveMovedJobOutboundTransaction::RemoveMovedJobOutboundTransaction(const string& jobId, int code,
                                                                     const string& host)
    : OutboundTransAction(144, SOCKET_STREAM), job_id_(jobId), code_(code), host_(host) {}

// One record carries the job id and the code, and the peer answers with one int. An answer other
// than 1 counts as a failed attempt, just like a broken connection.
void RemoveMovedJobOutboundTransaction::do_command() {
  const char* me = ZmDaemon::theZmDaemon ? ZmDaemon::theZmDaemon->myName() : "Zorq_schedd";
  ZqStream& s = *transactionStream();
  s.encode();
  if (!s.route(job_id_) || !s.route(code_) || !s.endofrecord(1)) {
    dprintfx(D_ALWAYS, "%s: Cannot send data to schedd on %s\n", me, host_.data());
    status = 0;
    return;
  }
  s.decode();
  int ack = -1;
  if (!s.route(ack)) {
    dprintfx(D_ALWAYS, "%s: Error receiving ack from %s\n", me, host_.data());
    status = 0;
    return;
  }
  s.skiprecord();
  status = ack == 1;
}

// tries_ runs from 1 to 5 with the result 1, which gives five repeats after the first attempt; the
// sixth call logs the failure and returns 0.
int RemoveMovedJobOutboundTransaction::reInit(int) {
  if (++tries_ <= ATTEMPT_LIMIT) return 1;
  dprintfx(D_ALWAYS, "%s: Could not send cancel order for job %s to schedd on %s.\n",
           ZmDaemon::theZmDaemon ? ZmDaemon::theZmDaemon->myName() : "Zorq_schedd", job_id_.data(),
           host_.data());
  return 0;
}
