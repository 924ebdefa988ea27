/*
 * Carries out checkpoint orders in the master. A received order is checked and answered with a
 * START or START_FAILURE notice; a thread then runs the helper under the job owner's ids and
 * reports its result in an END notice. An ABORT order starts nothing: it finds the running helper
 * in the master's process list and interrupts it, and the thread that waits for that helper
 * reports the outcome. Running helpers are also kept in a state file in the log directory, from
 * which recoverCheckpointHelpers ends and reports those that a killed master left behind.
 */
#include "master/CkptOrder.h"

#include <fcntl.h>
#include <libgen.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <vector>

#include "lib/model/CkptParms.h"
#include "lib/model/CkptUpdateData.h"
#include "lib/object/Element.h"
#include "lib/thread/Clock.h"
#include "lib/thread/FileDesc.h"
#include "lib/thread/Thread.h"
#include "lib/trans/Machine.h"
#include "lib/trans/MachineQueue.h"
#include "lib/trans/StarterLinks.h"
#include "master/Master.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/Debug.h"
#include "zqapi/util/Durable.h"

extern char** environ;

namespace {

const char* const kSource = "master/MasterCommands";

int64_t nowS() { return Clock::current()->wall_s(); }

// The daemons of the cluster run as root or as the administrative user.
bool daemonUser(const string& user) {
  if (user == "root") return true;
  static const char* const fn = "bool daemonUser(const string&)";
  // The name is copied while the read lock is held, so the comparison can follow the release.
  // Without a cluster record the name is "zorq".
  config_read(ZqConfig::configLock(), fn);
  const string admin = ZqConfig::this_cluster ? ZqConfig::this_cluster->get_text("ZORQ_USERID", "zorq")
                                              : string("zorq");
  config_release(ZqConfig::configLock(), fn);
  return user == admin;
}

// The transaction takes its own reference to data, so the caller may release its reference right
// after this call, but must hold one during it: without a master the transaction is deleted here
// and gives its reference back. The failure flag only selects the log text; the event is the
// caller's to set.
void queueUpdate(Machine* machine, CkptUpdateData* data, bool failure) {
  auto* tx = new CkptUpdateOutboundTransaction(data);
  if (failure)
    dprintfx(D_ALWAYS, "CKPT: Queueing CkptUpdateOutboundTransaction(%s) to Startd on %s. Error is:\n%s",
             CkptUpdateData::eventName(data->event), machine->name().data(), data->errorText.data());
  else
    dprintfx(D_CKPT, "CKPT: Queueing CkptUpdateOutboundTransaction(%s) to Startd on %s.\n",
             CkptUpdateData::eventName(data->event), machine->name().data());
  if (Master::theMaster)
    Master::theMaster->queueStartd(tx, machine);
  else
    delete tx;
}

// The helper's standard error to its end. Once the helper has exited, what it left in its
// process group is ended, so that nothing it started can keep the pipe, and the order, open.
void readHelperErrors(MasterUserProcess* p, FileDesc* fd, string& text) {
  if (fd == nullptr) return;
  bool ended = false;
  int64_t give_up = 0;
  for (;;) {
    struct pollfd w = {fd->fd(), POLLIN, 0};
    // The timeout lets the loop notice the helper's exit even while another process holds the
    // write end open and no end of file comes.
    const int r = poll(&w, 1, 200);
    if (r > 0) {
      char piece[512];
      const ssize_t n = ::read(fd->fd(), piece, sizeof piece);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
      // Past the limit the output is still read but dropped, so the helper cannot block on a full
      // pipe. The length is tested before the append, so the text may pass the limit by up to 511
      // bytes: 65535 plus a piece of 512 gives 66047.
      if (n > 0 && text.length() < 65536) text += string(piece, static_cast<size_t>(n));
      continue;
    }
    // Reached only when poll reports nothing to read, so output already in the pipe is taken
    // before the group is killed.
    if (!ended && p->has_exited()) {
      ended = true;
      ::kill(-p->pid(), SIGKILL);
      // The kill normally closes the pipe and the next read sees its end. A process that has left
      // the group could still hold it, so the wait stops after about five seconds.
      give_up = nowS() + 5;
    } else if (ended && nowS() >= give_up) {
      return;
    }
  }
}

// ---- the helpers that run, kept across a kill of the master ----------------------------------

struct RunningHelper {
  pid_t pid;
  // Process ids are reused, so the id alone does not identify a helper after a restart; recovery
  // kills only when id and start time both match.
  unsigned long long start;
  std::string machine, step;
};

// Guards the list and running_path, and is held through the file write too, so that an older list
// cannot be written over a newer one.
std::mutex running_m;
std::vector<RunningHelper> running;
std::string running_path;  // the state file the list was last written to

// The start time of a process (clock ticks since boot, /proc/<pid>/stat field 22); 0 when it
// does not run.
unsigned long long processStart(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The process name stands in parentheses and may itself hold blanks or parentheses, so fields
  // are counted from the last one: in "12 (a) b) S 1" the rest begins at "S". A file that cannot
  // be read gives an empty text and so 0.
  const size_t paren = text.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream fields(text.substr(paren + 1));
  std::string f;
  // Field 3 (the state) follows the name; field 22 is 20 further on.
  for (int i = 3; i <= 22 && (fields >> f); ++i)
    if (i == 22) return strtoull(f.c_str(), nullptr, 10);
  return 0;
}

// A field that a line of the state file can carry whole.
bool plainField(const std::string& f) {
  // The line is read back with >>, which splits at white space: an empty field or one with a blank
  // would shift the fields after it.
  if (f.empty() || f.size() > 1024) return false;
  for (char c : f)
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\0') return false;
  return true;
}

// Rewrites the state file from the list (called with running_m held): a new file beside it,
// synced, renamed over it, the directory synced.
void writeRunning(const std::string& path) {
  if (path.empty()) return;
  std::string text;
  for (const RunningHelper& r : running)
    text += std::to_string(r.pid) + " " + std::to_string(r.start) + " " + r.machine + " " + r.step + "\n";
  const std::string temp = path + ".new";
  // A temporary file left by an interrupted write would make the exclusive open below fail.
  unlink(temp.c_str());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool ok = fd >= 0;
  if (ok) {
    // A write may take only part of the text, so the loop goes on from done; an interrupted call
    // is repeated, and a result of 0 counts as failure.
    size_t done = 0;
    while (ok && done < text.size()) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) done += static_cast<size_t>(n);
    }
    // The data must be on disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    ok = ok && durable::syncData(fd) == 0;
    // close stands first in the condition so that the descriptor is closed even after a failed
    // write.
    ok = ::close(fd) == 0 && ok;
  }
  ok = ok && rename(temp.c_str(), path.c_str()) == 0 && durable::syncDirectoryOf(path.c_str()) == 0;
  if (!ok) {
    // Saved first, because unlink may change errno. A failure is only logged; the checkpoint
    // itself goes on.
    const int err = errno;
    unlink(temp.c_str());
    dprintfx(D_ALWAYS, "CKPT: The checkpoint state file %s cannot be written: %s.\n", path.c_str(),
             strerror(err));
  }
}

void recordRunning(const std::string& path, pid_t pid, const std::string& machine, const std::string& step) {
  if (path.empty()) return;
  // Such a helper runs as usual, but a later master will not know of it.
  if (!plainField(machine) || !plainField(step)) {
    dprintfx(D_ALWAYS, "CKPT: The helper of step %s is not kept in the state file: its names do not fit it.\n",
             step.c_str());
    return;
  }
  std::lock_guard<std::mutex> g(running_m);
  // A start time of 0, for a process already gone, is kept as it is; recovery then reports the
  // helper but kills nothing.
  running.push_back({pid, processStart(pid), machine, step});
  running_path = path;
  writeRunning(path);
}

void forgetRunning(pid_t pid) {
  std::lock_guard<std::mutex> g(running_m);
  const size_t before = running.size();
  running.erase(std::remove_if(running.begin(), running.end(),
                               [pid](const RunningHelper& r) { return r.pid == pid; }),
                running.end());
  // A helper that was never recorded leaves the size unchanged, and the file is not rewritten.
  if (running.size() != before) writeRunning(running_path);
}

}  // namespace

// Tells which of the two directories holds the newer checkpoint; the caller directs the helper to
// the other. With ckpt_0 changed at 100.5 s and ckpt_1 at 100.7 s the result is 1 and the next
// checkpoint goes to ckpt_0. With neither present it is also 1, so the first goes to ckpt_0; with
// equal times it is 0.
int getDrovaneCkptTag(const string& dir) {
  struct stat a, b;
  const bool has0 = stat((std::string(dir.data()) + "/ckpt_0").c_str(), &a) == 0 && S_ISDIR(a.st_mode);
  const bool has1 = stat((std::string(dir.data()) + "/ckpt_1").c_str(), &b) == 0 && S_ISDIR(b.st_mode);
  // has1 is tested before b is used, since b is filled only when the second stat succeeds.
  if (has0 && (!has1 || a.st_mtim.tv_sec > b.st_mtim.tv_sec ||
               (a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec >= b.st_mtim.tv_nsec)))
    return 0;
  return 1;
}

// ---- 93 ------------------------------------------------------------------------------------

CkptUpdateOutboundTransaction::CkptUpdateOutboundTransaction(CkptUpdateData* data)
    : OutboundTransAction(93, SOCKET_STREAM), data_(data) {
  data_->get_ref("CkptUpdateOutboundTransaction");
  setQualifiers(ROUTE_MASTER, ROUTE_STARTD);
}

CkptUpdateOutboundTransaction::~CkptUpdateOutboundTransaction() {
  data_->rel_ref("CkptUpdateOutboundTransaction");
}

void CkptUpdateOutboundTransaction::do_command() {
  ZqStream* s = transactionStream();
  if (s == nullptr) {
    status = 0;
    return;
  }
  s->encode();
  Element* e = data_;
  // The status is 1 only if both the object and the end of the record went out.
  status = Element::route_element(*s, e) && s->endofrecord(1) ? 1 : 0;
}

// ---- 94 ------------------------------------------------------------------------------------

MasterCkptOrderInboundTransaction::~MasterCkptOrderInboundTransaction() {
  // Still null if do_command never ran.
  if (parms_) parms_->rel_ref("MasterCkptOrderInboundTransaction");
}

void MasterCkptOrderInboundTransaction::do_command() {
  static const char* const fn = "virtual void MasterCkptOrderInboundTransaction::do_command()";
  auto* notice = new CkptUpdateData;
  notice->get_ref(fn);
  notice->event = CkptUpdateData::START;
  dprintfx(D_CKPT, "CKPT: Received CkptOrder.\n");
  dprintfx(D_ENTRY, "@@@ CkptOrder\n");
  parms_ = new DrovaneCkptParms;
  parms_->get_ref("MasterCkptOrderInboundTransaction");
  // The checks below form one chain: the first that fails sets the reason, and later ones rely on
  // earlier ones, as the sender check needs the machine that was looked up before it.
  const char* reason = nullptr;
  int line = 0;
  stream().decode();
  Element* e = parms_;
  const ProvenIdentity& id = identity();
  // The order counts as received only if decoding leaves e on the object made here, since
  // everything after reads parms_.
  if (!(Element::route_decode(stream(), e) && e == parms_)) {
    reason = "Unable to receive CkptParms object.";
    line = __LINE__;
  } else if (parms_->stepId.length() == 0) {
    reason = "Unable to receive job step id.";
    line = __LINE__;
  } else if ((requesting_ = Machine::get_machine(parms_->requesterHost.data())) == nullptr) {
    reason = "Unable to receive requesting machine.";
    line = __LINE__;
  } else if (!id.proven() || !daemonUser(id.user) ||
             Machine::nameCompare(peer() ? peer()->name().data() : id.host.data(),
                                  requesting_->name().data()) != 0) {
    // The helper runs as whoever the order names: only the execute-node daemon of the
    // machine it names may ask for it.
    reason = "The order does not come from the execute-node daemon of the requesting machine.";
    line = __LINE__;
    // Cleared so that the failure is only logged: no notice goes to a machine named by a sender
    // that was not accepted.
    requesting_ = nullptr;
  } else if (parms_->drovaneJobId.length() == 0) {
    reason = "Unable to receive Drovane jobid.";
    line = __LINE__;
  } else if (parms_->credential() == nullptr || parms_->credential()->uid <= 0) {
    // Never as root in the owner's place.
    reason = "Unable to receive the job step owner's credential.";
    line = __LINE__;
  }
  const char* step = parms_->stepId.length() ? parms_->stepId.data() : "<unknown>";
  if (reason) {
    string message;
    dprintfToBuf(message, 0x82, 6, 30,
                 "%1$s: 2512-753 Checkpoint of job step %2$s failed due to an internal error "
                 "(\"%3$s\", File: %4$s, Line: %5$d).\n",
                 "Zorq_master", step, reason, kSource, line);
    // An abort order gets no notice of its own, whether it is refused or carried out.
    if (parms_->ckpt_type != CkptParms::CKPT_ABORT) {
      if (parms_->stepId.length() && requesting_) {
        notice->event = CkptUpdateData::START_FAILURE;
        notice->stepId = parms_->stepId;
        notice->errorText += message;
        queueUpdate(requesting_, notice, true);
      } else {
        dprintfx(D_ALWAYS, "CKPT: CkptOrder: Unable to send CkptUpdate to Startd.  Error is:\n%s",
                 message.data());
      }
    }
    notice->rel_ref(fn);
    return;
  }
  dprintfx(D_CKPT, "CKPT: CkptOrder: step=%s, startd=%s.\n", step, requesting_->name().data());
  Master* m = Master::theMaster;
  if (parms_->ckpt_type == CkptParms::CKPT_ABORT) {
    // No thread is needed: the one already waiting for the helper sends the END notice once the
    // helper ends.
    if (m) m->abortCheckpoint(parms_->stepId, parms_->limitAbort);
    notice->rel_ref(fn);
    return;
  }
  // Kept in the transaction so that the START and END notices carry the same start time.
  reception_time_ = nowS();
  notice->stepId = parms_->stepId;
  notice->startTime = reception_time_;
  // Queued before the thread exists, so that START enters the queue ahead of END.
  queueUpdate(requesting_, notice, false);
  // This reference belongs to the thread and keeps the transaction alive after do_command returns.
  // It is taken before the start because the thread may finish first; if the start fails it is
  // given back here.
  const int count = get_ref(fn);
  dprintfx(D_LOCKING, "%s: Transaction reference count incremented to %d\n", fn, count);
  if (Thread::start(Thread::default_attrs, &MasterCkptOrderInboundTransaction::ckptProcessThread,
                    this, 1, "MasterCkptOrderInboundTransaction::ckptProcessThread") < 0)
    rel_ref(fn);
  notice->rel_ref(fn);
}

// Must run before the spawn: it makes all the memory that initialize() and execIt() use, since
// initialize() must not allocate.
void MasterUserVeskCheckpointProcess::prepare() {
  static const char kName[] = "ZQ_VESK_LOG=";
  env_.clear();
  // A value of this variable in the master's own environment is left out, so the helper sees it
  // only if it is added below.
  for (char** e = environ; e && *e; ++e)
    if (strncmp(*e, kName, sizeof kName - 1) != 0) env_.emplace_back(*e);
  envp_.clear();
  // These pointers lead into the strings of env_, which must not change between here and the exec.
  for (std::string& e : env_) envp_.push_back(e.data());
  logEntry_.clear();
  if (!veskLogPrefix.empty()) {
    logEntry_.assign(kName, kName + sizeof kName - 1);
    logEntry_.insert(logEntry_.end(), veskLogPrefix.begin(), veskLogPrefix.end());
    // Room for the process id and its terminator; a 64-bit number has at most 20 digits.
    logEntry_.resize(logEntry_.size() + 24, '\0');
    // The entry is the last before the closing null, so initialize() can drop it by setting this
    // slot to null without losing another variable.
    logSlot_ = envp_.size();
    envp_.push_back(logEntry_.data());
  }
  envp_.push_back(nullptr);
}

void MasterUserVeskCheckpointProcess::initialize() {
  MasterUserProcess::initialize();
  if (logEntry_.empty()) return;
  // The process id after the prefix, by hand: no allocation here.
  char digits[24];
  int n = 0;
  // Digits come out lowest first and are copied back in reverse: 4071 is stored as 1, 7, 0, 4 and
  // written as "4071". Testing n == 0 gives at least one digit.
  for (unsigned long v = static_cast<unsigned long>(getpid()); n == 0 || v != 0; v /= 10)
    digits[n++] = static_cast<char>('0' + v % 10);
  char* at = logEntry_.data() + (logEntry_.size() - 24);
  while (n > 0) *at++ = digits[--n];
  *at = '\0';
  const char* path = logEntry_.data() + strlen("ZQ_VESK_LOG=");
  // The exclusive open refuses a file or link that already has this name, so nothing existing is
  // written to or given away.
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool owned = fd >= 0;
  if (owned) {
    // The helper runs under the owner's ids, so the log is handed to that user; if this fails the
    // new file is removed again.
    owned = fchown(fd, ownerUid, ownerGid) == 0;
    ::close(fd);
    if (!owned) unlink(path);
  }
  if (!owned) envp_[logSlot_] = nullptr;  // the last entry: no trace log
}

void MasterUserVeskCheckpointProcess::execIt() {
  // Empty only when prepare() was not called, since prepare() adds at least the closing null.
  if (envp_.empty()) {
    Process::execIt();
    return;
  }
  execve(spawn_path(), spawn_argv(), envp_.data());
}

void MasterCkptOrderInboundTransaction::ckptProcessThread(void* order) {
  auto* t = static_cast<MasterCkptOrderInboundTransaction*>(order);
  t->runCkptProcess();
  // Worked out before the release, which may delete the transaction.
  const int left = t->display_ref() - 1;
  dprintfx(D_LOCKING, "%s: Transaction reference count decremented to %d\n",
           "static void MasterCkptOrderInboundTransaction::ckptProcessThread(void*)", left);
  t->rel_ref(nullptr);
}

void MasterCkptOrderInboundTransaction::runCkptProcess() {
  static const char* const fn = "void MasterCkptOrderInboundTransaction::runCkptProcess()";
  const std::string dir = parms_->ckptDir.data() ? parms_->ckptDir.data() : "";
  const std::string subdir = dir + "/ckpt_" + (getDrovaneCkptTag(parms_->ckptDir) == 0 ? "1" : "0");
  // A reread may replace the machine's record meanwhile.
  SemaphoreConfig& lock = ZqConfig::configLock();
  config_read(lock, fn);
  std::string starter = ZqConfig::local_machine ? ZqConfig::local_machine->get_text("STARTER").data()
                                                : "";
  const string log_dir = ZqConfig::local_machine ? ZqConfig::local_machine->get_text("LOG", "")
                                                 : string();
  config_release(lock, fn);
  // dirname may change its argument, so it gets a writable, terminated copy. "/a/bin/starter"
  // gives "/a/bin/zq_vesk-checkpoint"; an empty text gives "./zq_vesk-checkpoint".
  std::vector<char> copy(starter.begin(), starter.end());
  copy.push_back('\0');
  const std::string helper = std::string(dirname(copy.data())) + "/zq_vesk-checkpoint";
  std::vector<std::string> args = {helper, parms_->drovaneJobId.data(), subdir};
  if (parms_->ckpt_type != CkptParms::CKPT_NONE && parms_->ckpt_type != CkptParms::CKPT_CONTINUE)
    args.push_back("-k");
  std::string joined;
  for (const std::string& a : args) joined += (joined.empty() ? "" : " ") + a;
  dprintfx(D_CKPT, "CKPT: Invoking \"%s\".\n", joined.c_str());
  std::vector<char*> argv;
  // The pointers lead into args, which must stay unchanged until the helper is spawned.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  auto* end = new CkptUpdateData;
  end->get_ref(fn);
  end->event = CkptUpdateData::END;
  end->stepId = parms_->stepId;
  end->startTime = reception_time_;
  auto* p = new MasterUserVeskCheckpointProcess(parms_->stepId.data());
  p->get_ref(fn);
  // Without the debug flag or a log directory the prefix stays empty, and the helper gets no trace
  // log.
  if (dprintf_flag_is_set(D_CKPT) && log_dir.length() > 0)
    p->veskLogPrefix = std::string(log_dir.data()) + "/ckptlog.";
  Credential* cred = parms_->credential();
  p->ownerUid = static_cast<uid_t>(cred->uid);
  p->ownerGid = static_cast<gid_t>(cred->gid);
  p->set_credentials(static_cast<uid_t>(cred->uid), static_cast<gid_t>(cred->gid),
                     cred->userName.data());
  // Its input and output are /dev/null; its standard error is read to its end, so that a
  // helper that writes much cannot block on a full pipe.
  FileDesc* pipe[2] = {nullptr, nullptr};
  FileDesc* none = FileDesc::open("/dev/null", O_RDWR);
  int rc = FileDesc::pipe(pipe);
  if (rc == 0 && none != nullptr) {
    FileDesc* fds[3] = {none, none, pipe[1]};
    p->prepare();
    rc = p->spawnv(nullptr, 3, fds, helper.c_str(), argv.data()) < 0 ? -1 : 0;
  } else {
    rc = -1;
  }
  // Saved before the deletes below, which may change errno before the message is made.
  const int err = errno;
  delete none;
  // The master's copy of the write end has to go, or reading the other end would never reach end
  // of file.
  delete pipe[1];
  if (rc != 0) {
    end->returnCode = rc;
    end->endTime = nowS();
    string message;
    dprintfToBuf(message, 0x82, 19, 18, "%1$s: 2512-905 Cannot fork process for %2$s. errno=%3$ld [%4$s]\n",
                 "Zorq_master", "zq_vesk-checkpoint", static_cast<long>(err), strerror(err));
    end->errorText += message;
  } else {
    Master* m = Master::theMaster;
    // Listed before the wait, so that an abort order can find the helper while it runs.
    if (m) m->listUserProcess(p);
    recordRunning(checkpointStatePath(log_dir), p->pid(), requesting_->name().data(), parms_->stepId.data());
    string errors;
    // Read before waiting: a helper blocked on a full pipe would never exit.
    readHelperErrors(p, pipe[0], errors);
    const int ws = p->wait_for_child();
    const int limit = m ? m->unlistUserProcess(p) : p->limitAbort;
    end->endTime = nowS();
    // Splits the wait status: 0x0100 is exit code 1 without a signal, 9 is code 0 with signal 9.
    const int code = (ws >> 8) & 0xff, sig = ws & 0x7f;
    dprintfx(D_CKPT, "CKPT: zq_vesk-checkpoint exits with rc=%d, termsig=%d, coredump=%d.\n", code,
             sig, ws & 0x80);
    string message;
    if (sig != 0) {
      dprintfToBuf(message, 0x82, 6, 16,
                   "%1$s: 2512-841 Checkpoint operation failed because the process initiating the "
                   "checkpoint terminated abnormally (exit code = %2$d signal = %3$d).\n",
                   "Zorq_master", code, sig);
      end->returnCode = -1;
    } else if (code == 1 && limit) {
      // Exit code 1 means an exceeded limit only if the abort order set the limit flag; otherwise
      // it is reported below with the helper's own text.
      dprintfToBuf(message, 0x82, 19, 50, "%s: Soft %s limit exceeded. Soft limit %lld, Hard limit %lld\n",
                   "Zorq_master", parms_->limit.softLabel(),
                   static_cast<long long>(parms_->limit.soft), static_cast<long long>(parms_->limit.hard));
      end->returnCode = 1;
    } else {
      // Also the successful case: code 0 goes out with whatever the helper wrote to its standard
      // error.
      message = errors;
      end->returnCode = code;
    }
    end->errorText += message;
  }
  delete pipe[0];
  // Read before the release, which may free the process object.
  const pid_t pid = p->pid();
  p->rel_ref(fn);
  queueUpdate(requesting_, end, false);
  end->rel_ref(fn);
  // Only now: a master killed before the end notice was queued reports the end at its start.
  if (rc == 0) forgetRunning(pid);
}

std::string checkpointStatePath(const string& log_dir) {
  // An empty path tells the callers that no state is kept.
  if (log_dir.length() == 0) return std::string();
  return std::string(log_dir.data()) + "/Zorq_master.ckpt";
}

void recoverCheckpointHelpers() {
  static const char* const fn = "void recoverCheckpointHelpers()";
  SemaphoreConfig& lock = ZqConfig::configLock();
  config_read(lock, fn);
  const string log_dir = ZqConfig::local_machine ? ZqConfig::local_machine->get_text("LOG", "") : string();
  config_release(lock, fn);
  const std::string path = checkpointStatePath(log_dir);
  if (path.empty()) return;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  // No file means no helper was recorded, and there is nothing to recover.
  if (fd < 0) return;
  struct stat st;
  std::string text;
  // Only a file of the master's own making is believed.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_size <= (1 << 20)) {
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream in(line);
    long pid = 0;
    unsigned long long start = 0;
    std::string machine, step;
    // Broken lines are skipped, and so are ids up to 1: kill with -1 would signal every process it
    // may reach, and with 0 the master's own group.
    if (!(in >> pid >> start >> machine >> step) || pid <= 1) continue;
    // If the file has "4071 88000" but process 4071 now started at 93000, the id has been reused
    // and that process is left alone.
    const bool runs = start != 0 && processStart(static_cast<pid_t>(pid)) == start;
    if (runs) {
      // The helper leads its own process group.
      ::kill(static_cast<pid_t>(-pid), SIGKILL);
      ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
    dprintfx(D_ALWAYS, "CKPT: zq_vesk-checkpoint (pid %ld) of step %s was left by the previous master%s.\n",
             pid, step.c_str(), runs ? " and is ended" : "");
    Machine* m = Machine::get_machine(machine.c_str());
    if (m == nullptr) {
      dprintfx(D_ALWAYS, "CKPT: CkptOrder: Unable to send CkptUpdate to Startd on %s.\n", machine.c_str());
      continue;
    }
    // An entry still in the file means its removal after the END notice was not reached, so an END
    // is sent whether or not the helper still runs. Its real result is unknown; it is reported as
    // killed, with return code -1.
    auto* end = new CkptUpdateData;
    end->get_ref(fn);
    end->event = CkptUpdateData::END;
    end->stepId = step.c_str();
    end->endTime = nowS();
    end->returnCode = -1;
    string message;
    dprintfToBuf(message, 0x82, 6, 16,
                 "%1$s: 2512-841 Checkpoint operation failed because the process initiating the "
                 "checkpoint terminated abnormally (exit code = %2$d signal = %3$d).\n",
                 "Zorq_master", 0, SIGKILL);
    end->errorText += message;
    queueUpdate(m, end, true);
    end->rel_ref(fn);
  }
  std::lock_guard<std::mutex> g(running_m);
  running_path = path;
  // Written from the list in memory, which drops the entries just handled. This comes after their
  // notices are queued, so an interrupted recovery finds them again.
  writeRunning(path);
}

// ---- the master's share ----------------------------------------------------------------------

void Master::queueStartd(OutboundTransAction* tx, Machine* machine) {
  localQueue(STARTD)->enQueue(tx, machine);
}

void Master::listUserProcess(MasterUserProcess* p) {
  static const char* const fn = "void MasterCkptOrderInboundTransaction::runCkptProcess()";
  lock_write(user_process_list_lock, fn, "user_process_list_lock");
  // The list holds its own reference, so an entry stays valid for abortCheckpoint;
  // unlistUserProcess gives it back.
  p->get_ref(fn);
  user_process_list.insert_last(p);
  lock_release(user_process_list_lock, fn, "user_process_list_lock");
}

int Master::unlistUserProcess(MasterUserProcess* p) {
  static const char* const fn = "void MasterCkptOrderInboundTransaction::runCkptProcess()";
  lock_write(user_process_list_lock, fn, "user_process_list_lock");
  auto* v = dynamic_cast<MasterUserVeskCheckpointProcess*>(p);
  // Read under the same lock hold as the removal, so a limit abort cannot slip in between. Other
  // process types give 0.
  const int limit = v ? v->limitAbort : 0;
  const bool listed = user_process_list.delete_elem(p) != nullptr;
  lock_release(user_process_list_lock, fn, "user_process_list_lock");
  // Released only if the process was in the list, since only then did the list hold a reference.
  if (listed) p->rel_ref(fn);
  return limit;
}

void Master::abortCheckpoint(const string& step_id, int limit_abort) {
  static const char* const fn = "virtual void MasterCkptOrderInboundTransaction::do_command()";
  // Held until after the signal: removal needs the write lock, so the entry cannot leave the list
  // meanwhile.
  lock_read(user_process_list_lock, fn, "user_process_list_lock");
  UiLink<MasterUserProcess>* link = nullptr;
  while (MasterUserProcess* p = user_process_list.next(link)) {
    // The type test also makes the cast below valid.
    if (p->type() != 1 || !(p->creatorText() == step_id)) continue;
    dprintfx(D_CKPT, "CKPT: ABORT checkpoint for step %s. Sending SIGINT to pid %d.\n", step_id.data(),
             static_cast<int>(p->pid()));
    // Set before the signal, so that the flag is in place when the helper exits and its result is
    // judged.
    if (limit_abort) static_cast<MasterUserVeskCheckpointProcess*>(p)->limitAbort = 1;
    p->kill(SIGINT);
    // One helper at most is signalled; if none matches the step, the order has no effect.
    break;
  }
  lock_release(user_process_list_lock, fn, "user_process_list_lock");
}
