// The status manager's side of checkpoints: may one start, the execute-node daemon's
// permission, the checkpoint events it is told of, and the status-file entries.
#include <signal.h>
#include <sys/wait.h>
#include <time.h>

#include <cstring>

#include "lib/model/CkptParms.h"
#include "lib/model/CkptUpdateData.h"
#include "lib/model/Job.h"
#include "lib/model/ProcessLimit.h"
#include "lib/model/Status.h"
#include "lib/model/Step.h"
#include "lib/model/StepVars.h"
#include "lib/thread/Clock.h"
#include "starter/Checkpoint.h"
#include "starter/JobMgr.h"
#include "starter/Starter.h"
#include "starter/StatusMgr.h"
#include "zqapi/log/Debug.h"

namespace {

const char* sid() { return Starter::step_id.data() ? Starter::step_id.data() : ""; }
const char* cmd() { return dprintf_command(); }

// Strips the trailing newlines that the message formats end with, so that the text can be joined
// to another or set inside a log line. An empty string stays empty.
void chomp(string& out) {
  int n = out.length();
  while (n > 0 && out[n - 1] == '\n') --n;
  out = string(out.data(), static_cast<size_t>(n));
}

std::string machineName() {
  return Starter::theStarter && Starter::theStarter->localMachine()
             ? std::string(Starter::theStarter->localMachine()->name().data())
             : std::string("?");
}

void pendingMessage(string& message) {
  dprintfToBuf(message, 0x82, 6, 12,
               "%s: Request to checkpoint job step %s is ignored, a checkpoint is pending or "
               "already in progress.\n",
               cmd(), sid());
  chomp(message);
}

// The text keeps the newline ctime_r ends it with. The completion log lines count on it: their
// formats put nothing but tabs between the start time, the end time and rc.
std::string timeText(int64_t t) {
  char buf[64] = "";
  time_t tt = static_cast<time_t>(t);
  ctime_r(&tt, buf);
  return buf;
}

// The record comes back with one reference held under the tag "StatusMgr::ckpt". The caller drops
// it with the same tag once it has read what it needs from the record. Without a step the step id
// stays empty.
CkptUpdateData* newRecord(Step* step, int event) {
  auto* d = new CkptUpdateData;
  d->get_ref("StatusMgr::ckpt");
  d->stepId = step ? step->id() : string();
  d->event = event;
  return d;
}

// The soft or hard checkpoint-time message, appended to message.
void limitMessage(Step* step, bool hard, string& message) {
  // Index 2 is the checkpoint-time limit, the same one JobMgr reaches with type / 2 for notice
  // types 4 and 5.
  ZqLimit& l = step->stepVars().stepLimit(2);
  string add;
  if (hard)
    dprintfToBuf(add, 0x82, 19, 49, "%s: Hard %s limit exceeded. Soft limit %lld, Hard limit %lld\n",
                 cmd(), "checkpoint time", static_cast<long long>(l.soft), static_cast<long long>(l.hard));
  else
    dprintfToBuf(add, 0x82, 19, 50, "%s: Soft %s limit exceeded. Soft limit %lld, Hard limit %lld\n",
                 cmd(), "checkpoint time", static_cast<long long>(l.soft), static_cast<long long>(l.hard));
  chomp(add);
  // Text already in message is kept and the limit text goes on a new line below it; an empty
  // message gets no leading newline.
  message = message.length() > 0 ? message + "\n" + add : add;
}

}  // namespace

// The transaction's own reference is held across enqueueToStartd, so that t is still valid until
// the result is known. Without a starter object nothing is sent and the result is 1, the same as a
// failed send.
int StatusMgr::sendCkptUpdate(CkptUpdateData* data) {
  auto* t = new CkptUpdateOutboundTransaction(data);
  t->get_ref(nullptr);
  const int failed = Starter::theStarter ? Starter::theStarter->enqueueToStartd(t) : 1;
  t->rel_ref(nullptr);
  return failed;
}

// Returns 1 only when the step runs, no checkpoint is marked on it and no checkpoint process is
// alive. Either refusal sends a START_FAILURE event, but only the one for a step that is not
// running goes through reportCkptStartFailure, which also clears the step's checkpoint marks.
// Without a status record the state counts as NONE, so the request is refused.
int StatusMgr::okayToCkpt() {
  Status* s = statusRec();
  const int code = s ? s->state_code : Status::NONE;
  const bool running = code == Status::SOME_RUNNING || code == Status::RUNNING;
  if (running && !(step_ && step_->ckptInProgress) && !ckptProcessRunning) return 1;
  string message;
  if (running) {
    // The checkpoint that runs is not this order's: the refusal is reported and nothing of
    // the running one is touched (its flags, its start time, the action after it).
    pendingMessage(message);
    dprintfx(D_ALWAYS, "%s Checkpoint request failed for the following reason:\n %s.\n", sid(),
             message.data());
    CkptUpdateData* d = newRecord(step_, CkptUpdateData::START_FAILURE);
    d->message = message;
    d->returnCode = -1;
    sendCkptUpdate(d);
    d->rel_ref("StatusMgr::ckpt");
    dprintfx(D_CKPT, "%s Checkpoint can not be started for the following reason: %s\n", sid(),
             message.data());
    return 0;
  } else {
    dprintfToBuf(message, 0x82, 6, 13,
                 "%s: Request to checkpoint job step %s is ignored because the job step is not "
                 "running, current state = %s.\n",
                 cmd(), sid(), Status::stateName(code));
    chomp(message);
  }
  reportCkptStartFailure(message);
  dprintfx(D_CKPT, "%s Checkpoint can not be started for the following reason: %s\n", sid(),
           message.data());
  return 0;
}

// Asks the daemon for permission and returns 1 only when it was given; otherwise message holds the
// reason. The checks that need no traffic come first. A refusal changes nothing on the step, so a
// checkpoint already marked there keeps its start time. step_ must not be null here, although
// okayToCkpt allows for that.
int StatusMgr::requestCkpt(int64_t time, string& message) {
  int result = 0;
  if (!step_->stepVars().isCheckpointable()) {
    dprintfToBuf(message, 0x82, 6, 15,
                 "%s: Request to checkpoint job step %s is ignored because checkpointing is not "
                 "enabled for the job step.\n",
                 cmd(), sid());
    chomp(message);
  } else if (step_->ckptInProgress) {
    pendingMessage(message);
  } else {
    CkptUpdateData* d = newRecord(step_, CkptUpdateData::REQUEST);
    d->startTime = time;
    // Two different failures are told apart: a non-zero result means the order could not be sent,
    // while an order that was sent but left answer at 0 was denied. The answer is read from d, so
    // d is released only after this chain.
    if (sendCkptUpdate(d) != 0) {
      dprintfToBuf(message, 0x82, 6, 14,
                   "%s: Request to checkpoint job step %s failed because the checkpoint order "
                   "cannot be sent to the %s on node %s.\n",
                   cmd(), sid(), "Startd", machineName().c_str());
      chomp(message);
    } else if (d->answer != 0) {
      dprintfx(D_CKPT, "%s Request to checkpoint was accepted by Startd.\n", sid());
      step_->ckptInProgress = 1;
      step_->ckptTime = time;
      // Limit marks left from an earlier checkpoint are cleared, or this one's end would be
      // explained by a limit it did not reach.
      softCkptLimit = hardCkptLimit = 0;
      result = 1;
    } else {
      dprintfx(D_CKPT, "%s Request to checkpoint was denied by Startd.\n", sid());
      pendingMessage(message);
    }
    d->rel_ref("StatusMgr::ckpt");
  }
  if (result == 0)
    dprintfx(D_CKPT, "%s Request to checkpoint failed for the following reason: %s\n", sid(),
             message.data());
  return result;
}

void StatusMgr::reportCkptStartFailure(string& message) {
  dprintfx(D_ALWAYS, "%s Checkpoint request failed for the following reason:\n %s.\n", sid(),
           message.data());
  CkptUpdateData* d = newRecord(step_, CkptUpdateData::START_FAILURE);
  d->message = message;
  d->returnCode = -1;
  sendCkptUpdate(d);
  d->rel_ref("StatusMgr::ckpt");
  // The marks go before the action after the checkpoint is applied, so that the step no longer
  // counts as being checkpointed by then. The -1 tells enforceActionAfterCkpt that the checkpoint
  // failed.
  step_->ckptInProgress = 0;
  step_->ckptTime = 0;
  mgr_->enforceActionAfterCkpt(-1, 0);
}

// Unlike reportCkptStartFailure, this is for a checkpoint that has a start time. The time is
// copied into the event before ckptTime is set to 0.
void StatusMgr::ckptFailed(string& message) {
  dprintfx(D_ALWAYS, "%s Checkpoint failed for the following reason:\n %s.\n", sid(), message.data());
  CkptUpdateData* d = newRecord(step_, CkptUpdateData::FAILED);
  d->returnCode = -1;
  d->message = message;
  d->startTime = step_->ckptTime;
  sendCkptUpdate(d);
  d->rel_ref("StatusMgr::ckpt");
  step_->ckptInProgress = 0;
  step_->ckptTime = 0;
  mgr_->enforceActionAfterCkpt(-1, 0);
}

void StatusMgr::ckptStarterCompleted(StarterProcess* process) {
  auto* p = static_cast<CkptStarterProcess*>(process);
  const int status = process->waitStatus();
  // Splits the wait status by hand: the low 7 bits are the signal, bit 128 the core flag, the next
  // byte the exit code. For example 512 gives signal 0 and code 2, while 139 gives signal 11 and
  // core 128, so the log shows a core dump as 128 and not as 1.
  const int sig = status & 127, core = status & 128, code = (status >> 8) & 255;
  dprintfx(D_ALWAYS, "%s Checkpoint starter process exited, termsig = %d, coredump = %d, retcode = %d\n",
           sid(), sig, core, code);
  const int64_t end = Clock::current()->wall_s();
  // When no start time is kept, the end time stands in for it, and the event shows a checkpoint of
  // zero length instead of one that began in 1970.
  const int64_t start = step_->ckptTime > 0 ? step_->ckptTime : end;
  // The product session's checkpoint program tells its result by its exit code alone.
  const bool session = mgr_ && mgr_->productSession();
  if (session)
    dprintfx(D_CKPT, "%s Checkpoint starter process with Drovane completed:\n\t\tstart time=%s\t\tend=%s\t\trc=%d\n",
             sid(), timeText(start).c_str(), timeText(end).c_str(), code);
  else
    dprintfx(D_CKPT, "%s Checkpoint starter process completed:\n\t\tstart time=%s\t\tend=%s\t\trc=%d\n"
             "\t\tprimary error=%d\n\t\tsecondary error=%08x/%08x\n\t\tmsg=%s.\n", sid(),
             timeText(start).c_str(), timeText(end).c_str(), p->rc, p->primaryError,
             p->secondaryError1, p->secondaryError2, p->message.data());
  CkptUpdateData* d = newRecord(step_, CkptUpdateData::END);
  d->startTime = start;
  d->endTime = end;
  if (session && sig == 0 && code == 2) {
    // The product could not take the checkpoint.
    d->returnCode = -1;
    ckptPending = 0;
    string message;
    dprintfToBuf(message, 0x82, 6, 21, "%s: %s failed with errno=%d [%s], checkpoint file = %s, checkpoint error file = %s.\n",
                 "Ckpt/Rst", "Drovane Checkpoint", code, strerror(code), mgr_->sessionCkptPath().c_str(), "n/a");
    chomp(message);
    d->message = message;
    d->primaryError = 2;
  } else if (sig == 0 && code == 0) {
    // An exit code of 0 only says that the process ended normally. Outside a product session the
    // checkpoint's own result is p->rc, which may still be non-zero and is what finishCkpt then
    // acts on.
    d->returnCode = session ? code : p->rc;
    d->primaryError = p->primaryError;
    d->secondaryError1 = p->secondaryError1;
    d->secondaryError2 = p->secondaryError2;
    d->message = p->message;
    // Interrupted at a checkpoint-time limit.
    if (p->primaryError == 4) {
      if (softCkptLimit) limitMessage(step_, false, d->message);
      if (hardCkptLimit) limitMessage(step_, true, d->message);
    }
  } else {
    abnormalEnd(d, code, sig,
                "%s: Checkpoint operation failed because the process initiating the checkpoint "
                "terminated abnormally (exit code = %d signal = %d).\n");
  }
  finishCkpt(d, start, end);
}

// Differs from ckptStarterCompleted in that a non-zero exit code without a signal is not an
// abnormal end: the code itself becomes the return code. With exit code 1 and the soft limit mark
// set, the limit text takes the place of the process's own message.
void StatusMgr::veskCkptCompleted(StarterProcess* process) {
  auto* p = static_cast<CkptStarterProcess*>(process);
  const int status = process->waitStatus();
  const int sig = status & 127, core = status & 128, code = (status >> 8) & 255;
  dprintfx(D_ALWAYS, "%s Drovane checkpoint process exited, termsig = %d, coredump = %d, retcode = %d\n",
           sid(), sig, core, code);
  const int64_t end = Clock::current()->wall_s();
  const int64_t start = step_->ckptTime > 0 ? step_->ckptTime : end;
  dprintfx(D_CKPT, "%s Drovane checkpoint process completed:\n\t\tstart time=%s\t\tend=%s\t\trc=%d\n",
           sid(), timeText(start).c_str(), timeText(end).c_str(), code);
  CkptUpdateData* d = newRecord(step_, CkptUpdateData::END);
  d->startTime = start;
  d->endTime = end;
  if (sig == 0) {
    d->returnCode = code;
    if (code == 1 && softCkptLimit)
      limitMessage(step_, false, d->message);
    else
      d->message = p->message;
  } else {
    abnormalEnd(d, code, sig,
                "%1$s: 2512-841 Checkpoint operation failed because the process initiating the "
                "checkpoint terminated abnormally (exit code = %2$d signal = %3$d).\n");
  }
  finishCkpt(d, start, end);
}

void StatusMgr::abnormalEnd(CkptUpdateData* d, int code, int sig, const char* text) {
  d->returnCode = -1;
  string message;
  // A SIGKILL after the hard limit mark was set is put down to that limit, so the message names
  // the limit and not an abnormal end. In other cases text is used as the format and must take the
  // command name, the exit code and the signal, in that order.
  if (sig == SIGKILL && hardCkptLimit) {
    limitMessage(step_, true, message);
  } else {
    dprintfToBuf(message, 0x82, 6, 16, text, cmd(), code, sig);
    chomp(message);
  }
  d->message = message;
  ckptPending = 0;
}

void StatusMgr::finishCkpt(CkptUpdateData* d, int64_t start, int64_t end) {
  sendCkptUpdate(d);
  // The return code is read before the reference is dropped, since d may be gone afterwards.
  const int rc = d->returnCode;
  d->rel_ref("StatusMgr::ckpt");
  step_->ckptInProgress = 0;
  step_->ckptTime = 0;
  // A good checkpoint is dated by its start, not its end. A failed one leaves the time of the last
  // good checkpoint as it was.
  if (rc == 0) step_->goodCkptTime = start;
  // Must follow the clearing of ckptInProgress, because saveCkptEndData writes that field's
  // current value to the status file.
  saveCkptEndData(end, rc);
  mgr_->enforceActionAfterCkpt(rc, mgr_->ckptType() > 1 ? 1 : 0);
}

// Saves the step's current marks, so ckptInProgress and ckptTime have to be set beforehand, as
// requestCkpt does. End and return code are written as 0 so that values of an earlier checkpoint
// do not pass for this one's.
void StatusMgr::saveCkptStartData() {
  const int start = static_cast<int>(step_->ckptTime);
  saveInt(ITEM_CKPT_IN_PROGRESS, step_->ckptInProgress);
  saveInt(ITEM_CKPT_START, start);
  saveInt(ITEM_CKPT_END, 0);
  saveInt(ITEM_CKPT_RC, 0);
}

// The start item is left alone, so after the end the file holds the start, end and return code of
// the same checkpoint.
void StatusMgr::saveCkptEndData(int64_t endTime, int rc) {
  saveInt(ITEM_CKPT_IN_PROGRESS, step_->ckptInProgress);
  saveInt(ITEM_CKPT_END, static_cast<int>(endTime));
  saveInt(ITEM_CKPT_RC, rc);
}
