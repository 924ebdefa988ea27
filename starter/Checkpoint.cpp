// Checkpoints of the running step: the orders, the checkpoint processes and what happens
// after a checkpoint. A checkpoint program runs as the job's owner in a process group of its
// own and only it opens the checkpoint files.
#include "starter/Checkpoint.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/model/CkptParms.h"
#include "lib/model/Job.h"
#include "lib/model/Status.h"
#include "lib/model/Step.h"
#include "lib/model/StepVars.h"
#include "lib/model/TaskInstance.h"
#include "lib/model/ZqMachine.h"
#include "lib/thread/Clock.h"
#include "lib/thread/FileDesc.h"
#include "platform/ckpt/crcalls.h"
#include "starter/JobMgr.h"
#include "starter/ParallelMgr.h"
#include "starter/Starter.h"
#include "starter/StatusMgr.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/Debug.h"

namespace {

// A missing step id becomes an empty string here, because the result goes straight to a %s in the
// log calls and a null pointer there is undefined behaviour.
const char* sid() { return Starter::step_id.data() ? Starter::step_id.data() : ""; }
const char* cmd() { return dprintf_command(); }
std::string text(const string& s) { return s.data() ? std::string(s.data()) : std::string(); }

// Status texts are handed on without their line end: "failed\n\n" becomes "failed", and a text of
// newlines alone becomes empty. Newlines inside the text stay.
void chomp(string& out) {
  int n = out.length();
  while (n > 0 && out[n - 1] == '\n') --n;
  out = string(out.data(), static_cast<size_t>(n));
}

// The product's current generation: the one "ckpt_current" names.
int drovaneCkptTag(const std::string& dir) {
  char target[256];
  // readlink writes no terminator, so one byte of target is held back for it. The link's text must
  // be exactly ckpt_0 or ckpt_1; a longer path ending in one of them gives -1, as does a missing
  // link.
  ssize_t n = readlink((dir + "/ckpt_current").c_str(), target, sizeof target - 1);
  if (n <= 0) return -1;
  target[n] = '\0';
  if (strcmp(target, "ckpt_0") == 0) return 0;
  if (strcmp(target, "ckpt_1") == 0) return 1;
  return -1;
}

}  // namespace

// ---- The checkpoint process ----

void CkptStarterProcess::readPipe() {
  // One call does one read. Every branch either calls watch() to be told of more output or goes to
  // endOfOutput(), so a new branch must do one of the two, or the end of the process is never
  // passed on.
  if (read_ == nullptr) return;
  char piece[512];
  ssize_t n;
  // The first bytes from a KIND_7 program are a binary header, unless the output was marked as
  // text only. They may arrive in pieces: header_count_ keeps the place, and a read in this state
  // asks just for the missing bytes, so no text slips into the header.
  const bool header = kind() == KIND_7 && !text_only_ && header_count_ < sizeof header_;
  if (header)
    n = ::read(read_->fd(), header_ + header_count_, sizeof header_ - header_count_);
  else
    n = ::read(read_->fd(), piece, 511);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
    watch();
    return;
  }
  if (n <= 0) {
    if (n < 0) {
      const int e = errno;
      dprintfx(D_ALWAYS, "%s Error from pipe read: errno=%d [%s]\n", sid(), e, strerror(e));
    }
    endOfOutput();
    return;
  }
  if (header) {
    header_count_ += static_cast<size_t>(n);
  } else if (text_.size() < MAX_TEXT) {
    // The text is capped; what comes after the cap is read and dropped.
    text_.append(piece, std::min(static_cast<size_t>(n), MAX_TEXT - text_.size()));
  }
  watch();
}

// The end of the pipe and the end of the process come in either order. This method and
// terminated() each set their own flag, and whichever comes second calls
// StarterProcess::terminated(), so the exit is handled once and with the full output at hand.
void CkptStarterProcess::endOfOutput() {
  eof_ = true;
  closeReadEnd();
  // The -1 stands for "no result told": it stays for a program that died before writing four
  // bytes, for text-only output and for KIND_11, which has no header.
  rc = -1;
  primaryError = secondaryError1 = secondaryError2 = 0;
  int32_t v[4] = {0, 0, 0, 0};
  memcpy(v, header_, sizeof v);
  // Four 32-bit numbers in the machine's own byte order are expected, and a number counts only
  // when it came whole. With 10 bytes holding 5 and 12 first, rc is 5 and primaryError 12, while
  // secondaryError1 would need 12 bytes and stays 0.
  if (kind() == KIND_7 && !text_only_ && header_count_ >= 4) {
    rc = v[0];
    if (rc != 0) {
      if (header_count_ >= 8) primaryError = v[1];
      if (header_count_ >= 12) secondaryError1 = v[2];
      if (header_count_ >= 16) secondaryError2 = v[3];
    }
  }
  message = string(text_.c_str());
  if (exited_) StarterProcess::terminated();
}

// The counterpart of endOfOutput(). The group is killed even though its leader has ended, since a
// surviving child that holds the write end would put off the end of file, and with it the handling
// of this exit.
void CkptStarterProcess::terminated() {
  exited_ = true;
  // What it left in its process group would keep the pipe open and the step waiting.
  if (pid() > 0) ::kill(-pid(), SIGKILL);
  if (eof_) StarterProcess::terminated();
}

// Helper programs are looked for in the directory of the starter's own program: /opt/x/starter
// gives /opt/x/name. A program path without a slash, or none at all, gives ./name, relative to the
// current directory.
std::string JobMgr::besideStarter(const char* name) {
  string self = Starter::theStarter ? Starter::theStarter->programPath() : string();
  const char* slash = strrchr(self.data() ? self.data() : "", '/');
  std::string dir = slash ? std::string(self.data(), static_cast<size_t>(slash - self.data())) : ".";
  return dir + "/" + name;
}

// ---- Names and the current generation ----

bool JobMgr::underProduct() {
  return step_ && (step_->stepVars().flags & StepVars::DROVANE);
}

// An absolute file name wins over every directory. With no file, step id n1.5.0, no checkpoint
// directory and initial directory /home/u, the result is /home/u/n1.5.0.ckpt. Under the product's
// launch or session the result is a directory, otherwise a prefix to which setCkptFileNames adds
// the generation.
string JobMgr::ckptPath() {
  StepVars& v = step_->stepVars();
  // A step's generations under the product lie in the checkpoint directory itself, where the
  // product's restart helper and the master look for them.
  if (productLaunch() || productSession()) return string(v.productCkptDir().c_str());
  std::string file = text(v.rare.view().ckptFile);
  // A step that names no file keeps its checkpoint under its job's name.
  if (file.empty()) file = text(step_->id()) + ".ckpt";
  if (file[0] == '/') return string(file.c_str());
  // A step that names no checkpoint directory keeps it in its initial directory (where a job
  // command file puts it too), never at the root.
  const std::string dir = text(v.ckptDir).empty() ? text(v.initialDir) : text(v.ckptDir);
  return string((dir + "/" + file).c_str());
}

// Sets tag to the current generation, 0 or 1, or to -1 when there is none or the look as the owner
// failed. The value crosses from run_as_user raised by one, so -1, 0 and 1 travel as 0, 1 and 2
// and are lowered again afterwards. It also tells a product session the checkpoint path.
void JobMgr::setCkptFileTag(string& path, int& tag) {
  const Credential& cred = job_->credential();
  const UserIdentity owner = UserIdentity::of(static_cast<uid_t>(cred.uid),
                                              static_cast<gid_t>(cred.gid), cred.userName.data());
  const std::string p = text(path);
  const bool product = underProduct();
  // The files are the owner's: looked at by the owner, never by root.
  const UserActResult r = run_as_user(owner, USER_ACT_MS, [&](UserActOut& out) {
    out.value = (product ? drovaneCkptTag(p) : getCkptFileTag(p.c_str())) + 1;
    return 0;
  });
  tag = r.ok() ? r.value - 1 : -1;
  if (productSession()) session_.setCkptPath(p);
}

// Two generations take turns, so that a new checkpoint is not written over the current one. Tag 0
// gives new 1 and old 0; tag 1 gives new 0 and old 1. Tag -1 also gives new 0 and old 1, so the
// old name may belong to a file that does not exist.
void JobMgr::setCkptFileNames(string& newFile, string& errorFile, string& oldFile) {
  string path = ckptPath();
  int tag = -1;
  setCkptFileTag(path, tag);
  const int fresh = tag == 0 ? 1 : 0;
  const int old = 1 - fresh;
  const std::string p = text(path);
  if (underProduct()) {
    newFile = string((p + "/ckpt_" + std::to_string(fresh)).c_str());
    oldFile = string((p + "/ckpt_" + std::to_string(old)).c_str());
    errorFile = string((p + "/ckpt_err").c_str());
  } else {
    newFile = string((p + "." + std::to_string(fresh)).c_str());
    oldFile = string((p + "." + std::to_string(old)).c_str());
    errorFile = string((p + ".err").c_str());
  }
}

// Covers both kinds of checkpoint process and returns null when none is in the list. The walk
// starts because the link is null, and next() moves it on.
StarterProcess* JobMgr::ckptProcess() {
  StarterProcess* found = nullptr;
  UiLink<StarterProcess>* l = nullptr;
  for (StarterProcess* p = processes_.next(l); p; p = processes_.next(l))
    if (p->kind() == StarterProcess::KIND_7 || p->kind() == StarterProcess::KIND_11) found = p;
  return found;
}

// ---- Running the checkpoint program ----

void JobMgr::runCkptProcess(int type) {
  // Nothing is returned: a failure is told through status_mgr_->ckptFailed, and success shows as
  // ckptProcessRunning being set. Each early return must therefore report first and free what was
  // made up to that point.
  string message;
  StarterProcess* master = nullptr;
  UiLink<StarterProcess>* l = nullptr;
  for (StarterProcess* p = processes_.next(l); p; p = processes_.next(l))
    if (p->kind() == StarterProcess::PROGRAM) master = p;
  // The id is asked for only while the master's task is RUNNING; otherwise crid is -1. Any value
  // of 0 or less refuses the checkpoint before a file name is worked out or a process made.
  const int crid = master && master->instance() &&
                           master->instance()->state_code == TaskInstance::RUNNING
                       ? getcrid(master->pid())
                       : -1;
  if (crid <= 0) {
    dprintfToBuf(message, 0x82, 6, 13,
                 "%s: Request to checkpoint job step %s is ignored because the job step is not "
                 "running, current state = %s.\n",
                 cmd(), sid(), "READY");
    chomp(message);
    status_mgr_->ckptFailed(message);
    return;
  }
  string newFile, errorFile, oldFile;
  setCkptFileNames(newFile, errorFile, oldFile);
  const char* flag = type <= CkptParms::CKPT_CONTINUE ? "continue" : "terminate";
  // A parallel step under the product may also have a session. The session is tested first below,
  // so helper matters only for a step without one.
  const bool helper = step_->jobType == Step::JOB_PARALLEL && underProduct();
  const bool session = productSession();
  const std::string crid_text = std::to_string(crid);
  std::vector<std::string> args;
  std::string program;
  int kind;
  if (session) {
    // The product's session checkpoints its program: 0 goes on, 1 ends it, 2 holds it.
    kind = StarterProcess::KIND_7;
    session_.setCkptMode(type <= CkptParms::CKPT_CONTINUE ? 0 : type == CkptParms::CKPT_HOLD ? 2 : 1);
    args = session_.setupCkpt(text(step_->drovaneJobId), text(newFile));
    program = args[0];
    args.pop_back();  // the vector's last slot ends it
    // The log line reads args[0] to args[4], so the list from setupCkpt must still hold at least
    // five entries after its last slot was removed.
    dprintfx(D_CKPT, "%s Using execv to start vantrel checkpoint process, ckpt binary=%s, ckpt_dir=%s, %s, "
             "terminate=%s\n", sid(), args[0].c_str(), args[2].c_str(), args[3].c_str(), args[4].c_str());
  } else if (helper) {
    // This kind makes readPipe() take all output as text, so rc stays -1 for it and its exit goes
    // to veskCheckpointExit rather than ckptStarterExit. The -k is added for every type above
    // CKPT_CONTINUE.
    kind = StarterProcess::KIND_11;
    program = besideStarter("zq_vesk-checkpoint");
    args = {"zq_vesk-checkpoint", text(step_->drovaneJobId), text(newFile)};
    if (type > CkptParms::CKPT_CONTINUE) args.push_back("-k");
    dprintfx(D_CKPT, "%s Using execv to start checkpoint process, command(argv0)=%s, jobid(argv1)=%s, "
             "directory(argv2)=%s, flag(argv3)=%s.\n", sid(), args[0].c_str(), args[1].c_str(),
             args[2].c_str(), args.size() > 3 ? args[3].c_str() : "NULL");
  } else {
    kind = StarterProcess::KIND_7;
    program = besideStarter("zqckptstarter");
    args = {"zqckptstarter", text(newFile), text(errorFile), text(oldFile), flag, crid_text};
    dprintfx(D_CKPT, "%s Using execv to start checkpoint process, ckpt file=%s, err file=%s, old "
             "file=%s, flag=%s, crid=%s\n", sid(), newFile.data(), errorFile.data(), oldFile.data(),
             flag, crid_text.c_str());
  }
  auto* p = new CkptStarterProcess(kind, this);
  // The session's program shares KIND_7 with zqckptstarter but sends no binary header. Without
  // this mark the first bytes of its text would be taken for result numbers.
  if (session) p->textOnly();
  p->setProgramName(string(args[0].c_str()));
  FileDesc* input = FileDesc::open("/dev/null", O_RDONLY);
  if (input == nullptr) {
    const int e = errno;
    delete p;
    dprintfToBuf(message, 0x82, 1, 3, "%s: Cannot open file %s in mode %o. errno=%d [%s]\n", cmd(),
                 "/dev/null", 0, e, strerror(e));
    chomp(message);
    status_mgr_->ckptFailed(message);
    return;
  }
  // initPipe() returns a negative errno instead of setting errno, hence the -rc in the message:
  // -24 is reported as 24.
  if (int rc = p->initPipe(); rc != 0) {
    delete input;
    delete p;
    dprintfToBuf(message, 0x82, 1, 5, "%s: Cannot create pipe for %s. errno=%d [%s]\n", cmd(),
                 args[0].c_str(), -rc, strerror(-rc));
    chomp(message);
    status_mgr_->ckptFailed(message);
    return;
  }
  Credential& cred = job_->credential();
  p->setIdentity(static_cast<uid_t>(cred.uid), static_cast<gid_t>(cred.gid), cred.userName.data(),
                 setUmask());
  // env and args own the characters that the pointer arrays passed to spawnve refer to. They must
  // stay in scope and unchanged until the spawn is done.
  std::vector<std::string> env = env_.taskView();
  std::vector<char*> envp = envArray(env);
  std::vector<char*> argv = envArray(args);
  // Standard output and standard error share one pipe, so header, messages and errors arrive as a
  // single stream in the order written.
  FileDesc* fds[3] = {input, p->writeEnd(), p->writeEnd()};
  // The object is in the list before the child exists, so that even a child that ends at once is
  // found there by processExited(). A failed spawn takes it out again and deletes it; after a good
  // one it must not be deleted here.
  processes_.insert_first(p);
  const int rc = p->spawnve(nullptr, 3, fds, program.c_str(), argv.data(), envp.data());
  // errno is kept now because the delete and the close that follow may change it before the
  // message is built.
  const int e = errno;
  delete input;
  // While the starter holds a write end of its own, the read end never reports end of file.
  // endOfOutput() would then not run and the checkpoint would seem to go on for ever.
  p->closeWriteEnd();
  if (rc < 0) {
    processes_.delete_elem(p);
    delete p;
    dprintfToBuf(message, 0x82, 19, 18, "%s: Cannot fork process for %s. errno=%d [%s]\n", cmd(),
                 args[0].c_str(), e, strerror(e));
    chomp(message);
    status_mgr_->ckptFailed(message);
    return;
  }
  // Set after a successful spawn and cleared when the exit is handled. Meanwhile holdMasterExit()
  // keeps back the master's end, haltThroughSession() puts off a halt, and flushByCheckpoint()
  // asks for a vacate afterwards instead of a second checkpoint.
  status_mgr_->ckptProcessRunning = 1;
  p->watch();
  dprintfx(D_ALWAYS, "%s Checkpoint program, %s, started (pid=%d process count=%d).\n", sid(),
           program.c_str(), static_cast<int>(p->pid()), processCount());
}

// ---- Orders ----

void SerialMgr::ckptOrder(CkptParms* parms) {
  makeStatus();
  dprintfx(D_ALWAYS, "%s Received checkpoint order (%s) for serial job.\n", sid(), parms->typeName());
  // An abort starts nothing and leaves the stored checkpoint type alone; the running checkpoint
  // program is interrupted and its exit is handled in the usual way.
  if (parms->ckpt_type == CkptParms::CKPT_ABORT) {
    signalCkptStarter(SIGINT);
    return;
  }
  // A second order while one runs does not take over the running one's action.
  if (!(step_->ckptInProgress || status_mgr_->ckptProcessRunning)) setCkptType(parms->ckpt_type);
  if (status_mgr_->okayToCkpt() != 1) return;
  string message;
  const int64_t now = Clock::current()->wall_s();
  // The request must be granted before the program is started. A refusal puts its reason into
  // message and is reported as a start failure, with no process made.
  if (status_mgr_->requestCkpt(now, message)) {
    runCkptProcess(parms->ckpt_type);
    status_mgr_->saveCkptStartData();
  } else {
    status_mgr_->reportCkptStartFailure(message);
  }
}

// Three ways lead from here: an abort signals what is running; an interactive job or a flush
// outside the product signals the tasks, which checkpoint themselves; everything else starts a
// checkpoint program through runCkptProcess.
void ParallelMgr::ckptOrder(CkptParms* parms) {
  makeStatus();
  const bool product = underProduct();
  UiLink<StarterProcess>* l = nullptr;
  if (parms->ckpt_type == CkptParms::CKPT_ABORT) {
    // Unlike the serial case, which signals one starter, this goes on through the whole list:
    // every running task outside the product, and every KIND_11 helper.
    for (StarterProcess* p = processes_.next(l); p; p = processes_.next(l)) {
      if (p->kind() == StarterProcess::TASK && !product && p->instance() &&
          p->instance()->state_code == TaskInstance::RUNNING) {
        dprintfx(D_ALWAYS, "%s Sending checkpoint signal %d to task %d process (%d).\n", sid(), 28,
                 p->instance()->taskId, static_cast<int>(p->pid()));
        ::kill(p->pid(), 28);
      } else if (p->kind() == StarterProcess::KIND_11) {
        dprintfx(D_ALWAYS, "%s Sending SIGINT to %s (%d).\n", sid(), p->programName().data(),
                 static_cast<int>(p->pid()));
        ::kill(p->pid(), SIGINT);
      }
    }
    return;
  }
  if (!(step_->ckptInProgress || status_mgr_->ckptProcessRunning)) setCkptType(parms->ckpt_type);
  const bool interactive = job_ && job_->interactive;
  bool started = false;
  if (!(step_->stepVars().flags & StepVars::DROVANE) &&
      (interactive || parms->ckpt_type == CkptParms::CKPT_FLUSH)) {
    dprintfx(D_ALWAYS, "%s Received checkpoint order (%s) for parallel interactive job.\n", sid(),
             parms->typeName());
    // Only 0 stops the order on this path, whereas the batch path below goes on only with 1. Any
    // other answer from okayToCkpt() thus lets the signals out here but starts no program there.
    if (status_mgr_->okayToCkpt() == 0) return;
    for (StarterProcess* p = processes_.next(l); p; p = processes_.next(l)) {
      if ((p->kind() == StarterProcess::TASK || p->kind() == StarterProcess::PROGRAM) &&
          p->instance() && p->instance()->state_code == TaskInstance::RUNNING) {
        dprintfx(D_ALWAYS, "%s Sending checkpoint signal %d to task %d process (%d).\n", sid(), 28,
                 p->instance()->taskId, static_cast<int>(p->pid()));
        ::kill(p->pid(), 28);
        started = true;
      }
    }
    // A single signalled process counts as a start. With none, there is no process whose exit
    // could report the outcome, so the failure is told at once.
    if (!started) {
      dprintfx(D_ALWAYS, "%s Checkpoint signal (%d) for interactive job cannot be sent because no "
               "parallel tasks are runing.\n", sid(), 28);
      string message;
      dprintfToBuf(message, 0x82, 6, 13,
                   "%s: Request to checkpoint job step %s is ignored because the job step is not "
                   "running, current state = %s.\n",
                   cmd(), sid(), "READY");
      chomp(message);
      status_mgr_->reportCkptStartFailure(message);
    }
  } else {
    dprintfx(D_ALWAYS, "%s Received checkpoint order (%s) for parallel batch job.\n", sid(),
             parms->typeName());
    if (status_mgr_->okayToCkpt() != 1) return;
    if (product) {
      string message;
      if (status_mgr_->requestCkpt(Clock::current()->wall_s(), message)) {
        runCkptProcess(parms->ckpt_type);
        status_mgr_->saveCkptStartData();
      } else {
        status_mgr_->reportCkptStartFailure(message);
      }
    } else {
      runCkptProcess(parms->ckpt_type);
    }
    // runCkptProcess() returns nothing, so the flag it sets after a good spawn is what tells
    // whether a checkpoint really began.
    started = status_mgr_->ckptProcessRunning != 0;
  }
  // The range test relies on the order of the CkptParms values: those from CKPT_TERMINATE to
  // CKPT_FLUSH must stay together. The <= CKPT_CONTINUE tests elsewhere depend on that order too.
  if (started && !interactive && parms->ckpt_type >= CkptParms::CKPT_TERMINATE &&
      parms->ckpt_type <= CkptParms::CKPT_FLUSH)
    status_mgr_->ckptPending = 1;
}

void JobMgr::signalCkptStarter(int sig) {
  StarterProcess* starter = nullptr;
  UiLink<StarterProcess>* l = nullptr;
  for (StarterProcess* p = processes_.next(l); p && !starter; p = processes_.next(l))
    if (p->kind() == StarterProcess::KIND_7) starter = p;
  if (starter == nullptr) {
    dprintfx(D_ALWAYS, "%s Request to abort checkpoint operation is ignored, job step is not "
             "currently checkpointing.\n", sid());
    return;
  }
  // Under the product the signal goes to the negative pid, that is, to the whole process group, so
  // programs the starter runs get it as well. Otherwise the starter alone gets it and can stop its
  // checkpoint in its own way.
  dprintfx(D_ALWAYS, "%s Sending %d to checkpoint starter process (%d), to interrupt checkpoint.\n",
           sid(), sig, static_cast<int>(starter->pid()));
  ::kill(underProduct() ? -starter->pid() : starter->pid(), sig);
}

// A running checkpoint program takes precedence: the master gets SIGINT only when there is none,
// and then with its whole group. With neither in the list nothing is sent.
void SerialMgr::softCkptLimitExceeded() {
  StarterProcess *starter = nullptr, *master = nullptr;
  UiLink<StarterProcess>* l = nullptr;
  for (StarterProcess* p = processes_.next(l); p; p = processes_.next(l)) {
    if (p->kind() == StarterProcess::KIND_7) starter = p;
    if (p->kind() == StarterProcess::PROGRAM) master = p;
  }
  if (starter) {
    dprintfx(D_ALWAYS, "%s Soft checkpoint time limit has been exceeded, sending SIGINT to "
             "checkpoint starter process (%d).\n", sid(), static_cast<int>(starter->pid()));
    ::kill(underProduct() ? -starter->pid() : starter->pid(), SIGINT);
  } else if (master) {
    dprintfx(D_ALWAYS, "%s Soft checkpoint time limit has been exceeded, sending SIGINT to master "
             "process (%d).\n", sid(), static_cast<int>(master->pid()));
    ::kill(-master->pid(), SIGINT);
  }
}

// Tasks are signalled here whatever their state, while a checkpoint order picks only those that
// are RUNNING. Under the product the tasks are left alone and its checkpoint helper gets SIGINT.
void ParallelMgr::softCkptLimitExceeded() {
  const bool product = underProduct();
  UiLink<StarterProcess>* l = nullptr;
  for (StarterProcess* p = processes_.next(l); p; p = processes_.next(l)) {
    if (p->kind() == StarterProcess::TASK && !product) {
      dprintfx(D_ALWAYS, "%s Soft checkpoint time limit has been exceeded, sending SIGWINCH to "
               "parallel job process (%d).\n", sid(), static_cast<int>(p->pid()));
      ::kill(p->pid(), 28);
    } else if (p->kind() == StarterProcess::KIND_11) {
      dprintfx(D_ALWAYS, "%s Soft checkpoint time limit has been exceeded, sending SIGINT to %s (%d).\n",
               sid(), p->programName().data(), static_cast<int>(p->pid()));
      ::kill(p->pid(), SIGINT);
    }
  }
}

// ---- After the checkpoint ----

void JobMgr::enforceActionAfterCkpt(int rc, int terminated) {
  makeStatus();
  // The type is copied because ckpt_type_ is cleared before the step is vacated or terminated; a
  // later exit must not find the old action still set.
  const int type = ckpt_type_;
  // A flush that came during the checkpoint outranks the checkpoint's own action and applies
  // whatever rc says. The flag is cleared first, so the vacate happens once.
  if (status_mgr_->vacateAfterCkpt) {
    status_mgr_->vacateAfterCkpt = 0;
    ckpt_type_ = 0;
    vacateOrder();
    return;
  }
  // A zero code means that the step runs on. CKPT_HOLD with rc 0 gives VACATED, but with rc 5 it
  // leaves 0 and the step survives the failed checkpoint. CKPT_FLUSH gives VACATED for any rc,
  // since the step has to leave the machine either way.
  int code = 0;
  if (type == CkptParms::CKPT_TERMINATE && rc == 0) code = Status::REMOVED;
  if ((type == CkptParms::CKPT_HOLD || type == CkptParms::CKPT_VACATE) && rc == 0)
    code = Status::VACATED;
  if (type == CkptParms::CKPT_FLUSH) code = Status::VACATED;
  ckpt_type_ = 0;
  if (code == 0) return;
  status_mgr_->stepTerminated(code);
  // A signal is needed when the checkpoint did not end the processes itself. A failed flush is
  // signalled even if terminated is set: type CKPT_FLUSH, rc 5 and terminated 1 still sends
  // SIGUSR1.
  const bool signal = type == CkptParms::CKPT_TERMINATE
                          ? terminated == 0
                          : terminated == 0 || (type == CkptParms::CKPT_FLUSH && rc != 0);
  if (signal) {
    terminateStep(type == CkptParms::CKPT_TERMINATE ? SIGTERM : SIGUSR1);
  } else {
    // The checkpoint ended the processes itself; what does not end is killed in time.
    exit_timer_.enable(EXIT_WAIT_MS, &exit_event_);
  }
}

// A checkpoint that ends the step can make the master exit before its own result is known. True
// tells processExited() to leave this exit alone; ckptStarterExit() or veskCheckpointExit() later
// passes it to masterTaskExit(). With type CKPT_CONTINUE, or no checkpoint running, the exit is
// handled at once.
bool JobMgr::holdMasterExit(StarterProcess* master) {
  if (status_mgr_ == nullptr || !status_mgr_->ckptProcessRunning || ckpt_type_ <= CkptParms::CKPT_CONTINUE)
    return false;
  dprintfx(D_ALWAYS, "%s Task process (%d) exited while its checkpoint runs; its end is taken up "
           "when the checkpoint ends.\n", sid(), static_cast<int>(master->pid()));
  // A borrowed pointer: processExited() has already moved the object to its list of ended
  // processes, which keeps it until the manager goes.
  held_master_ = master;
  return true;
}

void JobMgr::ckptStarterExit(StarterProcess* process) {
  dprintfx(D_FULLDEBUG, "%s Checkpoint start process (%d) exited, process_count=%d.\n", sid(),
           static_cast<int>(process->pid()), processCount());
  // Cleared before the result is worked on, because haltThroughSession() would otherwise still see
  // a checkpoint in progress and put off a halt that no later exit would carry out.
  status_mgr_->ckptProcessRunning = 0;
  // Completing the checkpoint may itself clean the job up. An unchanged count afterwards shows
  // that it did not, so cleanupJob() is not run twice for the same end.
  const int cleanups = cleanups_;
  status_mgr_->ckptStarterCompleted(process);
  // A held master takes the place of the direct cleanup, as its own exit handling goes on from
  // there. The pointer is emptied first so that it is handed over once.
  if (StarterProcess* master = held_master_) {
    held_master_ = nullptr;
    masterTaskExit(master);
  } else if (processCount() == 0 && cleanups == cleanups_) {
    cleanupJob();
  }
  terminateAfterCkpt();
}

void JobMgr::terminateAfterCkpt() {
  // A terminate order that came while the product's checkpoint ran is carried out now.
  if (!session_.terminateAfterCkpt || !(productSession() || underProduct())) return;
  // Set by haltThroughSession() when it answers 2. It is cleared before terminateStep(), so one
  // delayed order is carried out once.
  session_.terminateAfterCkpt = false;
  dprintfx(D_STARTER, "Terminating %s after checkpoint completed.\n", sid());
  terminateStep(SIGTERM);
}

// The same sequence as ckptStarterExit(), differing in the completion call; a change to the order
// of steps in one belongs in the other too.
void JobMgr::veskCheckpointExit(StarterProcess* process) {
  dprintfx(D_FULLDEBUG, "%s Drovane checkpoint process (%d) exited, process_count=%d.\n", sid(),
           static_cast<int>(process->pid()), processCount());
  status_mgr_->ckptProcessRunning = 0;
  const int cleanups = cleanups_;
  status_mgr_->veskCkptCompleted(process);
  if (StarterProcess* master = held_master_) {
    held_master_ = nullptr;
    masterTaskExit(master);
  } else if (processCount() == 0 && cleanups == cleanups_) {
    cleanupJob();
  }
  terminateAfterCkpt();
}

// True means the flush is taken care of, now or when a checkpoint ends; false leaves the vacating
// to the caller. Under the product, where this starter has no master task, it answers true without
// ordering anything.
bool JobMgr::flushByCheckpoint() {
  if (step_ == nullptr) return false;
  if (step_->ckptInProgress || status_mgr_->ckptProcessRunning) {
    if (underProduct() && master_task_ == nullptr) return true;
    status_mgr_->vacateAfterCkpt = 1;
    dprintfx(D_ALWAYS, "%s Flush order received but checkpoint is already in progress, step will be "
             "vacated after checkpoint completes.\n", sid());
    return true;
  }
  // A step that never asked to be checkpointed is vacated at once.
  if (!step_->stepVars().isCheckpointable()) return false;
  if (underProduct() && master_task_ == nullptr) return true;
  dprintfx(D_ALWAYS, "%s Flush order received, step will be checkpointed and then terminated.\n", sid());
  auto* parms = new CkptParms(CmdParms::CMD_DAEMON);
  // The reference holds parms for the whole of ckptOrder(), which still reads the type after
  // starting the program. After rel_ref() the object must not be touched.
  parms->get_ref("JobMgr::flushOrder");
  parms->ckpt_type = CkptParms::CKPT_FLUSH;
  ckptOrder(parms);
  parms->rel_ref("JobMgr::flushOrder");
  return true;
}

// ---- The product's launch and restart helpers ----

VeskHelperProcess::~VeskHelperProcess() {
  delete out_;
  delete err_;
}

// Returns 0, or -1 with the message filled in. Output and errors get a pipe each, because the
// first output line is used as a value and error text must not mix with it. The helper gets no
// arguments, just the environment.
int VeskHelperProcess::run(char* const* environment, string& message) {
  FileDesc* input = FileDesc::open("/dev/null", O_RDONLY);
  if (input == nullptr) {
    const int e = errno;
    dprintfToBuf(message, 0x82, 1, 3, "%s: Cannot open file %s in mode %o. errno=%d [%s]\n", cmd(),
                 "/dev/null", 0, e, strerror(e));
    chomp(message);
    return -1;
  }
  FileDesc* out[2] = {nullptr, nullptr};
  FileDesc* err[2] = {nullptr, nullptr};
  int rc = FileDesc::pipe(out);
  if (rc == 0) rc = FileDesc::pipe(err);
  if (rc != 0) {
    delete input;
    // Whichever ends were made are freed; deleting a null pointer does nothing. The members are
    // set only once both pipes exist, so the destructor has nothing here to free a second time.
    for (FileDesc* f : {out[0], out[1], err[0], err[1]}) delete f;
    dprintfToBuf(message, 0x82, 1, 5, "%s: Cannot create pipe for %s. errno=%d [%s]\n", cmd(),
                 helperName(), -rc, strerror(-rc));
    chomp(message);
    return -1;
  }
  out_ = out[0];
  err_ = err[0];
  const std::string path = JobMgr::besideStarter(helperName());
  setProgramName(string(helperName()));
  dprintfx(D_CKPT, "%s CKPT: Starting %s process.\n", sid(), helperName());
  char* argv[] = {const_cast<char*>(helperName()), nullptr};
  FileDesc* fds[3] = {input, out[1], err[1]};
  rc = spawnve(nullptr, 3, fds, path.c_str(), argv, environment);
  const int e = errno;
  delete input;
  // Both write ends go from this process, also after a failed spawn. If one stayed open,
  // readPipe() would see no end of output and run into its deadline.
  delete out[1];
  delete err[1];
  if (rc < 0) {
    dprintfToBuf(message, 0x82, 19, 18, "%s: Cannot fork process for %s. errno=%d [%s]\n", cmd(),
                 helperName(), e, strerror(e));
    chomp(message);
    return -1;
  }
  return 0;
}

// The first call may block for up to READ_MS while the helper writes; later calls return the
// stored line. It is empty when the output held no complete line.
const string& VeskHelperProcess::getVeskInsert() {
  if (!eof_) readPipe();
  dprintfx(D_CKPT, "%s: CKPT: veskInsert is %s.\n", "const String& VeskHelperProcess::getVeskInsert()",
           insert_.data());
  return insert_;
}

void VeskHelperProcess::readPipe() {
  // One deadline covers all the reads, so a helper that keeps sending a little at a time cannot
  // stretch the wait.
  const int64_t deadline = Clock::current()->now_ms() + READ_MS;
  while (!eof_) {
    const int64_t left = deadline - Clock::current()->now_ms();
    if (left <= 0) {
      // It keeps its output open: it and what it started end, and so does the step.
      timed_out_ = true;
      eof_ = true;
      if (pid() > 0) ::kill(-pid(), SIGKILL);
      break;
    }
    struct pollfd p = {out_->fd(), POLLIN, 0};
    // Each wait is at most 100 ms and never past the deadline: with 30 ms left it waits 30. A
    // timeout or an interrupted poll just goes round again to the deadline check.
    const int r = poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 100)));
    if (r <= 0) continue;
    const ssize_t n = ::read(out_->fd(), buffer_ + count_, static_cast<size_t>(BUFFER - 1 - count_));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof_ = true;
      break;
    }
    // The first newline is overwritten with a zero byte, which marks the line as found even when
    // it is empty. If a lone newline comes first and "abc\n" in a second read, insert_ stays
    // empty. The search stops at count_, so the terminator written behind the data is not mistaken
    // for that mark.
    const bool had_line = insert_.length() > 0 || memchr(buffer_, '\0', static_cast<size_t>(count_));
    count_ += static_cast<int>(n);
    buffer_[count_] = '\0';
    if (!had_line) {
      // The search covers the whole buffer and not just the new piece, so "AB" followed by
      // "C\nrest" gives "ABC".
      if (char* nl = static_cast<char*>(memchr(buffer_, '\n', static_cast<size_t>(count_)))) {
        *nl = '\0';
        insert_ = string(buffer_);
      }
    }
  }
  // If the process has ended already, its exit was waiting for the end of the output and is passed
  // on now; otherwise terminated() does it later.
  if (exited_) {
    dprintfx(D_CKPT, "CKPT: VeskHelperProcess terminated and EOF read on pipe.\n");
    collectStdErr();
    StarterProcess::terminated();
  }
}

void VeskHelperProcess::terminated() {
  exited_ = true;
  if (eof_) {
    // Standard error is gathered before the exit is passed on, because veskHelperExit() reads the
    // error text.
    collectStdErr();
    StarterProcess::terminated();
  }
}

void VeskHelperProcess::collectStdErr() {
  if (err_ == nullptr) return;
  Process::reportStdErr(err_, helperName(), 1, error_text_);
  delete err_;
  err_ = nullptr;
}

std::string JobMgr::jobInfoBytes() { return job_->fileBytes(); }

// Step n1.5.0 with core directory /tmp/c gives /tmp/c/zqjob.n1.5.0. productSetup() writes this
// name and removeJobInfoFile() unlinks it, so both must take it from here.
std::string JobMgr::jobInfoPath() { return std::string(Starter::coreDir()) + "/zqjob." + text(step_->id()); }

void JobMgr::removeJobInfoFile(bool masterHere) {
  if (!productLaunch() || !masterHere) return;
  // Left behind, the owner's file would keep another user's step of this id from writing its
  // own; it goes as the owner, who made it.
  const Credential& cred = job_->credential();
  const UserIdentity owner = UserIdentity::of(static_cast<uid_t>(cred.uid), static_cast<gid_t>(cred.gid),
                                              cred.userName.data());
  const std::string path = jobInfoPath();
  const UserActResult r = run_as_user(owner, USER_ACT_MS, [&](UserActOut&) {
    // A file that is already gone counts as removed. Other errors are returned as the act's result
    // and merely logged, since the step is over by then.
    return unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : errno;
  });
  if (!r.ok())
    dprintfx(D_ALWAYS, "%s Cannot remove %s. errno=%d [%s]\n", sid(), path.c_str(), r.error, strerror(r.error));
}

// Returns 0 to go on, or 1 after the step has been rejected through stepError(). The job file is
// written for a parallel launch only; the checkpoint directory is for every step under the product
// that is not restarting.
int JobMgr::productSetup() {
  if (!underProduct()) return 0;
  const Credential& cred = job_->credential();
  const UserIdentity owner = UserIdentity::of(static_cast<uid_t>(cred.uid), static_cast<gid_t>(cred.gid),
                                              cred.userName.data());
  string message;
  if (productLaunch()) {
    // The product's helpers read the whole job from here; written as the owner, whose it is.
    const std::string path = jobInfoPath();
    const std::string bytes = jobInfoBytes();
    // One another user's step of this id left (its starter killed before it could remove
    // it) would keep the owner from making this one: it goes first. unlink takes the name
    // only, never what a link names.
    struct stat left;
    // lstat looks at the name itself, so a symbolic link is judged by the link's owner and not by
    // its target's.
    if (lstat(path.c_str(), &left) == 0 && left.st_uid != static_cast<uid_t>(cred.uid)) {
      dprintfx(D_ALWAYS, "%s Removing %s, left by user %d.\n", sid(), path.c_str(), static_cast<int>(left.st_uid));
      if (unlink(path.c_str()) != 0 && errno != ENOENT)
        dprintfx(D_ALWAYS, "%s Cannot remove %s. errno=%d [%s]\n", sid(), path.c_str(), errno, strerror(errno));
    }
    const UserActResult r = bytes.empty() ? UserActResult{EINVAL} : run_as_user(owner, USER_ACT_MS, [&](UserActOut&) {
      if (unlink(path.c_str()) != 0 && errno != ENOENT) return errno;
      // O_EXCL makes the open fail if the name has come back since the unlink, so the job is not
      // written into a file or through a link someone else placed there. Mode 0600 keeps it to the
      // owner.
      const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0) return errno;
      // write may take less than it was given: after 4096 of 10000 bytes the next round starts at
      // 4096. A return of 0 becomes EIO, so the loop cannot spin without progress.
      for (size_t done = 0; done < bytes.size();) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          // The error is saved before close and unlink can change errno. The half-written file is
          // removed so that no helper reads a cut-off job.
          const int e = n < 0 ? errno : EIO;
          close(fd);
          unlink(path.c_str());
          return e;
        }
        done += static_cast<size_t>(n);
      }
      return close(fd) == 0 ? 0 : errno;
    });
    if (!r.ok()) {
      dprintfToBuf(message, 0x82, 1, 11, "%1$s: 2512-016 Unable to write file %2$s.\n", cmd(), path.c_str());
      chomp(message);
      stepError(message, Status::REJECTED);
      return 1;
    }
    // The variable is set after the file is complete, so the helpers are not pointed at a file
    // that is missing or partial.
    env_.addUserVar("ZORQ_JOBINFO_FILE=" + path, status_file_);
  }
  if (restartsFromCkpt()) return 0;
  // The checkpoint subdirectory, the owner's; one there already is taken as it is.
  const std::string dir = text(ckptPath());
  const UserActResult r = run_as_user(owner, USER_ACT_MS, [&](UserActOut& out) {
    // Only the last part of the path is made: a missing parent gives ENOENT and the step is
    // rejected. The later stat follows links, so a link to a directory is accepted and a plain
    // file gives ENOTDIR.
    if (mkdir(dir.c_str(), 0755) == 0) return 0;
    const int e = errno;
    struct stat st;
    if (e == EEXIST && stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    out.value = e == EEXIST ? 1 : 0;  // there, but cannot be looked at
    return e;
  });
  if (r.ok()) return 0;
  // The act can fail without an errno of its own; EPERM then stands in, so that the message does
  // not report error 0.
  const int e = r.error ? r.error : EPERM;
  Machine* m = Starter::theStarter ? Starter::theStarter->localMachine() : nullptr;
  const std::string here = m && m->name().data() ? m->name().data() : "?";
  if (r.value == 1)
    dprintfToBuf(message, 0x82, 1, 22, "%1$s: 2512-030 Cannot stat file %2$s.\n", cmd(), dir.c_str());
  else
    dprintfToBuf(message, 0x82, 1, 4, "%s: Cannot create the %s directory, %s, on %s. uid=%d errno=%d [%s]\n", cmd(),
                 "ckpt_subdir", dir.c_str(), here.c_str(),
                 static_cast<int>(cred.uid), e, strerror(e));
  chomp(message);
  stepError(message, Status::REJECTED);
  return 1;
}

bool JobMgr::productLaunch() { return step_ && step_->jobType == Step::JOB_PARALLEL && underProduct(); }

bool JobMgr::productSession() { return VantrelSession::DrovaneProcessingNeeded(step_); }

int JobMgr::haltThroughSession(int sig) {
  // The answer is 0 when the session does not handle the signal, 1 when the halt program was
  // tried, even if it could not be started, and 2 when the halt waits for a checkpoint. SIGKILL
  // gets 0, so a forced end does not depend on a halt program.
  if (sig == SIGKILL || step_ == nullptr) return 0;
  // A parallel step under the product is ended by the product's halt program, a serial one
  // by its session's.
  const bool parallel = step_->jobType != Step::JOB_SERIAL;
  if (!(parallel ? underProduct() || productSession() : productSession())) return 0;
  StarterProcess* master = nullptr;
  UiLink<StarterProcess>* l = nullptr;
  for (StarterProcess* p = processes_.next(l); p && !master; p = processes_.next(l))
    if (p->kind() == StarterProcess::PROGRAM && p->pid() > 0) master = p;
  if (master == nullptr) return 0;
  if (status_mgr_ && status_mgr_->ckptProcessRunning) {
    session_.terminateAfterCkpt = true;
    dprintfx(D_STARTER, "Received terminate order for %s when checkpoint was in progress. Delaying step "
             "termination until checkpoint completes.\n", sid());
    return 2;
  }
  const std::string jobid = text(step_->drovaneJobId);
  std::vector<std::string> args;
  std::string program;
  if (parallel) {
    program = besideStarter("zq_vesk-halt");
    args = {"zq_vesk-halt", jobid};
    dprintfx(D_ALWAYS, "%s Sending %s command to drovane jobid %s.\n", sid(), args[0].c_str(), jobid.c_str());
  } else {
    program = VantrelSession::haltProgram;
    args = {program, jobid};
    dprintfx(D_ALWAYS, "%s Sending yorl-halt command to the serial process (%d).\n", sid(),
             static_cast<int>(master->pid()));
  }
  // The owner's, in a group of its own; not in the process list and not waited for (the
  // library reaps it).
  auto* halt = new StarterProcess(StarterProcess::KIND_8, this);
  const Credential& cred = job_->credential();
  halt->setIdentity(static_cast<uid_t>(cred.uid), static_cast<gid_t>(cred.gid), cred.userName.data(), setUmask());
  halt->setProgramName(string(parallel ? "zq_vesk-halt" : "zq_yorl-halt"));
  std::vector<char*> argv = envArray(args);
  std::vector<std::string> env = env_.taskView();
  std::vector<char*> envp = envArray(env);
  FileDesc* input = FileDesc::open("/dev/null", O_RDONLY);
  FileDesc* fds[3] = {input, nullptr, nullptr};
  // Only standard input is passed, as /dev/null. If that could not be opened, the count is 0 and
  // the halt program is started all the same.
  if (halt->spawnve(nullptr, input ? 1 : 0, input ? fds : nullptr, program.c_str(), argv.data(), envp.data()) < 0)
    dprintfx(D_ALWAYS, "%s Cannot start %s. errno=%d [%s]\n", sid(), program.c_str(), errno, strerror(errno));
  delete input;
  delete halt;
  return 1;
}

// The environment is completed first, then the helper runs with it, and the line it prints becomes
// VESK_INSERT. Returns 1 when the launch cannot go on.
int JobMgr::startVeskLaunch() {
  env_.setCkptJobID(text(step_->drovaneJobId));
  env_.setVeskPhysnet(dynamic_cast<ZqMachine*>(Starter::theStarter ? Starter::theStarter->localMachine() : nullptr),
                      status_file_);
  const std::string logs = ZqConfig::this_cluster ? text(ZqConfig::this_cluster->get_text("LOG", "")) : std::string();
  if (!logs.empty()) env_.setVeskDebug(logs, getpid(), status_file_);
  for (const char* var : {"YORL_FD_RESTORESTDIO=strict", "YORL_PROC_IGNORE_ORPHANGROUPS=1"}) {
    // The name is the part before the equals sign. A value the user set is left alone, so these
    // two act as defaults.
    const std::string name(var, strchr(var, '=') - var);
    if (env_.findUserVar(name) == nullptr) env_.addUserVar(var, status_file_);
  }
  auto* helper = new VeskHelperProcess(restartsFromCkpt() ? StarterProcess::KIND_10 : StarterProcess::KIND_9, this);
  const Credential& cred = job_->credential();
  helper->setIdentity(static_cast<uid_t>(cred.uid), static_cast<gid_t>(cred.gid), cred.userName.data(),
                      setUmask());
  // A copy taken at this point: variables added further down, VESK_INSERT among them, do not reach
  // the helper.
  std::vector<std::string> env = env_.taskView();
  std::vector<char*> envp = envArray(env);
  string message;
  if (helper->run(envp.data(), message) != 0) {
    delete helper;
    stepError(message, Status::REJECTED);
    return 1;
  }
  // From here the list holds the helper and its end comes through processExited(), so it must not
  // be deleted in this method any more. Before this, a failed run() left it to the caller to
  // delete.
  processes_.insert_first(helper);
  const std::string insert = text(helper->getVeskInsert());
  // One that kept its output open was ended; its end rejects the step.
  if (helper->timedOut()) return 1;
  vesk_insert_ = insert;
  env_.addUserVar("VESK_INSERT=" + insert, status_file_);
  return 0;
}

void JobMgr::veskHelperExit(StarterProcess* process) {
  // The cast is valid because processExited() sends only KIND_9 and KIND_10 here, and
  // startVeskLaunch() makes both as VeskHelperProcess.
  auto* p = static_cast<VeskHelperProcess*>(process);
  const bool execute = process->kind() == StarterProcess::KIND_9;
  dprintfx(D_FULLDEBUG, execute ? "%s vesk execute process (%d) exited, process_count=%d.\n"
                                : "%s vesk restart process (%d) exited, process_count=%d.\n",
           sid(), static_cast<int>(process->pid()), processCount());
  // The status is taken apart by hand below: 256 is an exit with code 1, and 9 is an end by signal
  // 9 with code 0.
  const int ws = process->waitStatus();
  dprintfx(D_FULLDEBUG, execute ? "%s vesk execute process exited, termsig=%d, coredump=%d, retcode=%d\n"
                                : "%s vesk restart process exited, termsig=%d, coredump=%d, retcode=%d\n",
           sid(), ws & 127, ws & 128, (ws >> 8) & 255);
  if (p->timedOut()) {
    // startVeskLaunch() returns 1 on a timeout without reporting it, so the rejection is made
    // here, once the killed helper's exit arrives.
    string message;
    dprintfToBuf(message, 0, "%s: %s did not close its output within %d seconds.", cmd(),
                 p->helperName(), static_cast<int>(VeskHelperProcess::READ_MS / 1000));
    stepError(message, Status::REJECTED);
  } else if (ws != 0 && p->errorText().length() > 0) {
    // Inside this branch the local variable hides the text() helper of the same name.
    string text = p->errorText();
    chomp(text);
    if (Status* s = status_mgr_->statusRec()) s->setMessage(text.data(), 2);
  }
  // With no process left there is nothing for the exit timer to kill. taskCompletes() follows in
  // every case, after a rejection too.
  if (processCount() == 0) exit_timer_.cancel();
  taskCompletes();
}
