/*
 * Ends a job here because another cluster holds it, on one of two requests that share one reader
 * and one remover. Each command reads its request and answers it first, then looks the job up,
 * checks that this kind of removal applies to it, and builds two lines of mail text. removeJob
 * sends the mail, then removes the steps one at a time under their own locks. The reference that
 * findJob gives travels with the job: a refusal drops it, otherwise removeJob does. The answer
 * therefore says that the request was read, not that anything was removed.
 */
#include "schedd/cluster/RemoveRemoteJob.h"

#include <vector>

#include "lib/model/ClusterInfo.h"
#include "lib/model/Job.h"
#include "lib/model/Step.h"
#include "lib/model/StepVars.h"
#include "schedd/StepGuards.h"
#include "schedd/cluster/JobMove.h"
#include "schedd/daemon/ZmDaemon.h"
#include "zqapi/log/Debug.h"

namespace remoteremoval {

namespace {

// Reads what the request carries and answers it: 1 once everything was read, else -1.
bool readAndAnswer(ZqStream& s, string& id, int* code, const char* me) {
  // An answer goes out in both cases, so a failed read does not return early: it skips the
  // remaining reads and still turns the stream round to send -1.
  s.decode();
  bool ok = s.route(id) != 0;
  if (!ok) dprintfx(D_ALWAYS, "%s: Error receiving job id.\n", me);
  if (ok && code) {
    ok = s.route(*code) != 0;
    if (!ok) dprintfx(D_ALWAYS, "%s: Error receiving return code.\n", me);
  }
  if (ok) s.skiprecord();
  s.encode();
  int answer = ok ? 1 : -1;
  s.route(answer);
  s.endofrecord(1);
  return ok;
}

}  // namespace

void removeJob(ZmDaemon& d, ScheddJob* r, const string& first, const string& second,
               bool duplicate) {
  static const char* const fn = "remoteremoval::removeJob";
  Job* job = r->job();
  const string jobId = r->id();
  ClusterInfo* info = job->clusterInfo();
  string user, host, cluster;
  // Ids are kept rather than step pointers, because removing one step may end it. Each id is
  // looked up again below, and a step that is gone by then is skipped.
  std::vector<string> steps;
  {
    UiLink<Step>* link = nullptr;
    Step* s = job->getFirstJobStep(link);
    // A notify user on the first step replaces the submitting user, and host then stays empty.
    // Without one, or for a job with no steps, the mail goes to the submitting user at the submit
    // host.
    const string notify = s ? string(s->stepVars().notifyUser.view()) : string();
    if (notify.length() > 0) {
      user = notify;
    } else {
      user = info ? info->submittingUser : string();
      host = job->submitHost;
    }
    if (info) cluster = info->submittingCluster;
    for (; s; s = job->getNextJobStep(link)) steps.push_back(s->id());
  }
  string text, line;
  dprintfToBuf(text, 0x82, 20, 1, "\nZorqen Job step: %s\n", jobId.data());
  text += first;
  text += second;
  dprintfx(D_MUSTER, "(VERIDO) %s: %s", fn, text.data());
  // No lock is held while the mail goes out.
  string subject = jobId;
  d.sendRemoteMail(user, host, subject, text, cluster.length() ? &cluster : nullptr);
  if (duplicate) dprintfx(D_ALWAYS, "%s", text.data());
  for (const string& sid : steps) {
    StepRef ref(d.findStep(sid, fn), fn);
    ScheddStep* st = ref.get();
    if (st == nullptr) continue;
    // Declared outside the block so that stepEnded can run after the write lock is released.
    int ended = 0;
    {
      StepWriteLock lock(st->step(), fn);
      d.recordRemover(st, string("zorq"));
      // The central manager that found the duplicate forgets it itself.
      if (duplicate) st->flags |= ScheddStep::CM_NOT_TOLD;
      ended = d.doJobRemoveCommand(st);
    }
    if (ended == 1) d.stepEnded(st);
  }
  // The caller's reference ends here, so a caller must not touch r or anything it reached through
  // r after this returns.
  r->dropRef(fn);
}

}  // namespace remoteremoval

void RemoveDuplicateRemoteJobInboundTransaction::do_command() {
  ZmDaemon* d = ZmDaemon::theZmDaemon;
  const char* me = d->myName();
  dprintfx(D_ALWAYS, "%s: Received RemoveDuplicateRemoteJob command.\n", me);
  string id;
  if (!remoteremoval::readAndAnswer(stream(), id, nullptr, me)) {
    status = 0;
    return;
  }
  ScheddJob* r = d->findJob(id);
  // The sender already has its answer, so a job that is not found is logged and nothing more.
  if (r == nullptr) {
    dprintfx(D_ALWAYS, "%s: Job %s not found.\n", me, id.data());
    return;
  }
  // Only a copy that came from another cluster is a duplicate here: the door let in the
  // central manager, and this keeps it from cancelling a job of this cluster by name.
  ClusterInfo* info = r->job()->clusterInfo();
  if (info == nullptr) {
    dprintfx(D_ALWAYS,
             "%s: RemoveDuplicateRemoteJob for job %s refused: the job did not come from another "
             "cluster.\n",
             me, id.data());
    r->dropRef("RemoveDuplicateRemoteJobInboundTransaction");
    return;
  }
  string first, second;
  dprintfToBuf(first, 0x82, 54, 6,
               "This job has been submitted to cluster %s, but there is already a job with the "
               "same name on that cluster.\n",
               info->sentToCluster.data());
  dprintfToBuf(second, 0x82, 54, 4, "The job will be cancelled on cluster %s.\n",
               info->sentToCluster.data());
  remoteremoval::removeJob(*d, r, first, second, true);
}

void RemoveMovedJobInboundTransaction::do_command() {
  ZmDaemon* d = ZmDaemon::theZmDaemon;
  const char* me = d->myName();
  dprintfx(D_ALWAYS, "%s: Received RemoveMovedJob command.\n", me);
  string id;
  int code = -1;
  if (!remoteremoval::readAndAnswer(stream(), id, &code, me)) {
    status = 0;
    return;
  }
  ScheddJob* r = d->findJob(id);
  if (r == nullptr) {
    dprintfx(D_ALWAYS, "%s: Job %s not found.\n", me, id.data());
    return;
  }
  if (!jobmove::isBeingMoved(*r)) {
    // A job that is not being moved is no one's to cancel by a move's outcome.
    dprintfx(D_ALWAYS, "%s: RemoveMovedJob for job %s refused: the job is not being moved.\n", me,
             id.data());
    r->dropRef("RemoveMovedJobInboundTransaction");
    return;
  }
  if (code != 0) {
    dprintfx(D_ALWAYS, "%s: Remove job failed for job %s. The job will be released from hold.\n",
             me, id.data());
    // The rest works from the id alone, so the reference is given back first.
    r->dropRef("RemoveMovedJobInboundTransaction");
    jobmove::releaseMove(*d, id);
    return;
  }
  ClusterInfo* info = r->job()->clusterInfo();
  // Copied out of the cluster record now: removeJob gives up the reference on the job, and the log
  // line after it still prints the target's name.
  const string to = info ? info->targetCluster() : string();
  const string here = info ? info->sendingCluster : string();
  string first, second;
  dprintfToBuf(first, 0x82, 54, 3, "Your job has been moved to cluster %s.\n", to.data());
  dprintfToBuf(second, 0x82, 54, 4, "The job will be cancelled on cluster %s.\n", here.data());
  remoteremoval::removeJob(*d, r, first, second, false);
  dprintfx(D_ALWAYS, "%s: Job %s moved to %s. The job will be cancelled on this cluster.\n", me,
           id.data(), to.data());
}
