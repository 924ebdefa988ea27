// Notices the execute-node daemon sends a running step: limits (78), preemption and its end
// (95, 96), the job query (31) and the move of the job's spool (156).
#include <signal.h>

#include <cerrno>

#include "lib/model/Job.h"
#include "lib/model/ProcessLimit.h"
#include "lib/model/QueryParms.h"
#include "lib/model/Step.h"
#include "lib/object/Element.h"
#include "lib/trans/StarterLinks.h"
#include "starter/JobMgr.h"
#include "starter/Starter.h"
#include "starter/StarterProcess.h"
#include "starter/StarterTransactions.h"
#include "starter/StatusMgr.h"
#include "zqapi/log/Debug.h"

namespace {

const char* sid() { return Starter::step_id.data(); }
// Null when there is no starter object; each command below tests the result before using it.
JobMgr* manager() { return Starter::theStarter ? Starter::theStarter->jobMgr() : nullptr; }

// The step's limit of a notice type: 0/1 job CPU, 2/3 wall clock, 4/5 checkpoint time.
ZqLimit* limitOf(Step* step, int type) {
  // Each pair of types shares one limit, the even type being its hard side and the odd one its
  // soft side: 4 and 5 both give index 2. The pointer is to the step's own limit, not a copy.
  if (step == nullptr || type < 0 || type > 5) return nullptr;
  return &step->stepVars().stepLimit(type / 2);
}
const char* const kLimitNames[] = {"cpu", "wall clock", "checkpoint time"};

void chomp(string& text) {
  int n = text.length();
  while (n > 0 && text[n - 1] == '\n') --n;
  text = string(text.data(), static_cast<size_t>(n));
}

}  // namespace

// ---- Limits ----

int JobMgr::limitMessage(int type, bool hard, string& message) {
  // Returns 1 with message filled, or 0 with message untouched when the step has already ended,
  // and then the callers do nothing more about the limit. The type must be 0 to 5, because it
  // indexes kLimitNames unchecked; jobLimitExceeded keeps other values out.
  makeStatus();
  ZqLimit* l = limitOf(step_, type);
  const char* label = kLimitNames[type / 2];
  Status* s = status_mgr_->statusRec();
  if (s && s->isTerminated()) {
    dprintfx(D_STARTER,
             "%s %s %s limit has been exceeded but is being ignored because step is already in a "
             "terminated state (%s).\n",
             sid(), hard ? "hard" : "soft", label, s->stateName());
    return 0;
  }
  // Without a step there is no limit to show, and both values are printed as -1.
  dprintfToBuf(message, 0x82, 19, hard ? 49 : 50,
               hard ? "%s: Hard %s limit exceeded. Soft limit %lld, Hard limit %lld\n"
                    : "%s: Soft %s limit exceeded. Soft limit %lld, Hard limit %lld\n",
               dprintf_command(), label, static_cast<long long>(l ? l->soft : -1),
               static_cast<long long>(l ? l->hard : -1));
  chomp(message);
  return 1;
}

void JobMgr::hardLimitExceeded(int type) {
  makeStatus();
  // Marked before the terminated check below, so it is set even when the notice is then ignored.
  // StatusMgr::abnormalEnd uses it to explain a checkpoint process ended by SIGKILL.
  if (type == 4) status_mgr_->hardCkptLimit = 1;
  string message;
  if (!limitMessage(type, true, message)) return;
  // The REMOVED status and its message are set before the processes are signalled, so the reason
  // is on record by the time they end.
  status_mgr_->stepTerminated(message, Status::REMOVED);
  terminateStep(hardLimitSignal());
}

// A soft limit does not in itself end the step. For checkpoint time it is marked and passed to
// softCkptLimitExceeded; for the other two limits the master gets SIGXCPU and may react to it.
// Only when no process is there to be signalled is the step terminated directly.
void JobMgr::softLimitExceeded(int type) {
  string message;
  if (!limitMessage(type, false, message)) return;
  if (processCount() > 0) status_mgr_->softLimit = 1;
  if (Status* s = status_mgr_->statusRec()) s->setMessage(message.data(), 2);
  dprintfx(D_ALWAYS, "%s %s\n", sid(), message.data());
  if (type == 5) {
    // Read when the checkpoint process ends, to add the soft limit text to the END event.
    status_mgr_->softCkptLimit = 1;
    softCkptLimitExceeded();
  } else if (processCount() == 0) {
    terminateStep(SIGXCPU);
  } else {
    signalMaster(SIGXCPU);
  }
}

void JobMgr::signalMaster(int sig) {
  UiLink<StarterProcess>* l = nullptr;
  for (StarterProcess* p = processes_.next(l); p; p = processes_.next(l))
    if (p->pid() > 0 && p->kind() != StarterProcess::PROGRAM && p->kind() != StarterProcess::TASK)
      ::kill(-p->pid(), sig);
}

void Starter::jobLimitExceeded(int type) {
  // The type comes straight from the stream, so it is checked here, before it is halved and used
  // as an index.
  if (job_mgr_ == nullptr || type > 5 || type < 0) return;
  if (type % 2 == 0)
    job_mgr_->hardLimitExceeded(type);
  else
    job_mgr_->softLimitExceeded(type);
}

// Reads the notice type and then the limit, stores the limit's values on the step and acts on the
// type. No reply is written. If either read fails, the step's limits stay as they were and the
// notice has no effect.
void JobLimitInboundTransaction::do_command() {
  ZqStream& s = stream();
  dprintfx(D_STARTER, "%s Received JOB LIMIT command.\n", sid());
  dprintfx(D_ENTRY, "@@@ JobLimit stepid %s\n", sid());
  s.decode();
  int type = 0;
  if (!(status = s.route(type))) {
    dprintfx(D_ALWAYS, "%s Could not receive limit type, errno=%d.\n", sid(), errno);
    return;
  }
  auto* received = new ZqLimit(ZqLimit::LIMIT_CKPT_TIME);
  received->get_ref("JobLimit");
  Element* e = received;
  // The limit is decoded into the object made above; ending up with any other element counts as a
  // failed receive.
  if (!(status = Element::route_decode(s, e) && e == received)) {
    dprintfx(D_ALWAYS, "%s Could not receive limit, errno=%d.\n", sid(), errno);
    received->rel_ref("JobLimit");
    return;
  }
  s.skiprecord();
  JobMgr* mgr = manager();
  // Resources 17, 18 and 19 are the step's job CPU, wall-clock and checkpoint-time limits.
  if (mgr && mgr->step() && received->kind >= 17 && received->kind <= 19) {
    // Kind 17 gives index 0, 18 gives 1 and 19 gives 2. This is done before jobLimitExceeded, so
    // that the message it builds shows the values just received. Other kinds are not stored, yet
    // the notice is still acted on.
    ZqLimit* mine = &mgr->step()->stepVars().stepLimit(received->kind - 17);
    if (mine) {
      mine->kind = received->kind;
      mine->hard = received->hard;
      mine->soft = received->soft;
    }
  }
  received->rel_ref("JobLimit");
  if (Starter::theStarter) Starter::theStarter->jobLimitExceeded(type);
}

// ---- Preemption ----

void StatusMgr::stepPreempt() {
  Status* s = statusRec();
  // The second test also protects savedStatus: a repeated notice would otherwise store PREEMPTED
  // as the status to go back to.
  if (s == nullptr || s->state_code == Status::PREEMPTED) return;
  savedStatus = s->state_code;
  changeStepState(Status::PREEMPTED);
  sendStatusStartd();
}

void StatusMgr::stepUnpreempt() {
  Status* s = statusRec();
  if (s == nullptr || s->state_code != Status::PREEMPTED) return;
  s->state_code = savedStatus;
  // If the status put back is a terminated one, it is restored but not reported from here.
  if (!s->isTerminated()) sendStatusStartd();
}

void PreemptInboundTransaction::do_command() {
  dprintfx(D_STARTER, "%s Received PREEMPT JOB command.\n", sid());
  dprintfx(D_ENTRY, "@@@ JobPreempt stepid %s\n", sid());
  if (JobMgr* mgr = manager())
    if (mgr->statusMgr()) mgr->statusMgr()->stepPreempt();
}

void UnpreemptInboundTransaction::do_command() {
  dprintfx(D_STARTER, "%s Received UNPREEMPT JOB command.\n", sid());
  dprintfx(D_ENTRY, "@@@ JobResume stepid %s\n", sid());
  if (JobMgr* mgr = manager())
    if (mgr->statusMgr()) mgr->statusMgr()->stepUnpreempt();
}

// ---- Query and spool move ----

void QueryJobInboundTransaction::do_command() {
  // The reply is the job, if the manager has a full one, followed by the integer 9 as end mark.
  // Without a job the client still gets the end mark and can tell that the reply is complete.
  ZqStream& s = stream();
  dprintfx(D_STARTER, "%s Received QUERY JOB command.\n", sid());
  dprintfx(D_ENTRY, "@@@ QueryJob %s\n", sid());
  s.decode();
  Element* parms = nullptr;
  if (!(status = Element::route_decode(s, parms))) {
    dprintfx(D_ALWAYS, "%s Cannot receive query parms, errno=%d.\n", sid(), errno);
    return;
  }
  // The parameters must still be read off the stream before the reply can start, and the element
  // that decoding made is freed here.
  Element::free_elem(parms);  // its content is not used
  s.skiprecord();
  s.encode();
  JobMgr* mgr = manager();
  if (mgr && mgr->fullJob()) {
    s.setRouteFlag(0x5100001f);
    Element* job = mgr->fullJob();
    if (!(status = Element::route_element(s, job))) {
      dprintfx(D_ALWAYS, "%s Cannot send job to client, errno=%d.\n", sid(), errno);
      return;
    }
  }
  Element* end = Element::allocate_int(9);
  status = Element::route_element(s, end) && s.endofrecord(1);
  Element::free_elem(end);
  if (!status) dprintfx(D_ALWAYS, "%s Cannot send ending integer indicator, errno=%d.\n", sid(), errno);
}

// Takes the new schedd host into the job and, when there is a status manager, into the status
// file. The job's copy is set first, so it holds the new host even if the save fails.
void MoveSpoolJobsInboundTransaction::do_command() {
  ZqStream& s = stream();
  dprintfx(D_ENTRY, "@@@ MoveSpoolJobsCmd stepid %s\n", sid());
  s.decode();
  string host;
  if (!(status = s.route(host))) {
    dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s Could not receive the schedd host.\n", sid());
    return;
  }
  s.skiprecord();
  dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS) Step %s receiving request for move spool schedd host %s update.\n",
           sid(), host.data());
  JobMgr* mgr = manager();
  if (mgr == nullptr || mgr->job() == nullptr) {
    dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s Could not obtain job object for step %s.\n", sid(), sid());
  } else if (mgr->statusMgr() == nullptr) {
    mgr->job()->scheddHost = host;
    dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s Could not obtain status manager for step %s.\n", sid(),
             sid());
  } else {
    mgr->job()->scheddHost = host;
    if (mgr->statusMgr()->saveScheddHost(&host) != 0)
      dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s Error updating status file with new schedd host.\n",
               sid());
  }
  s.encode();
  // Sent whichever branch was taken above, so the 1 confirms that the host was received, not that
  // it was saved.
  int one = 1;
  if (!(status = s.route(one) && s.endofrecord(1)))
    dprintfx(D_ALWAYS, "%s: %s could not send acknowledgement.\n", "MoveSpoolJobsInboundTransaction",
             sid());
}
