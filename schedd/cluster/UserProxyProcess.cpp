/*
 * Runs the helper program zquserproxy as a child process and talks to it over pipes, so that a
 * job's files and its command file are handled in the owner's name. An operation starts the child,
 * hands it the owner's credential, exchanges lists, flags and file contents in a fixed order, then
 * ends the child. File contents are relayed between the child's pipes and the transaction stream
 * that leads to the other side. Both ends must stay in step record by record, so much of the code
 * tracks which side can still be read. A second, smaller group of methods runs programs as the
 * administrative user.
 */
#include "schedd/cluster/UserProxyProcess.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "lib/model/Credential.h"
#include "lib/model/Job.h"
#include "lib/model/Node.h"
#include "lib/model/Step.h"
#include "lib/model/Task.h"
#include "lib/model/TaskVars.h"
#include "lib/object/Element.h"
#include "lib/stream/StreamConnection.h"
#include "lib/stream/ZqStream.h"
#include "lib/thread/Clock.h"
#include "lib/thread/Event.h"
#include "lib/thread/FileDesc.h"
#include "lib/thread/Thread.h"
#include "lib/thread/UserIdentity.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/Printer.h"
#include "zqapi/log/ZqError.h"
#include "zqapi/stream/PipedNetFile.h"
#include "lib/query/ZqCommand.h"

// Adds nothing to Event but a type of its own. spawnChild creates it and hands it to open, and the
// destructor of UserProxyProcess deletes it.
class ExitEvent : public Event {};

namespace {

constexpr uint64_t TRACE = D_MUSTER;
constexpr int PIPE_VERSION = 191;
// A failure of the file itself, not of a stream: the other side stays in step.
constexpr uint64_t FILE_FAILURE = 0x40;

// Gives the limit in seconds for a whole operation: the configured CLUSTER_TIMEOUT, or 300 when no
// cluster configuration is loaded. Callers multiply it by 1000 where milliseconds are wanted.
int clusterTimeout() {
  int seconds = 300;
  if (ZqConfig::this_cluster) {
    seconds = ZqConfig::this_cluster->get_int("CLUSTER_TIMEOUT", 300, 1);
  }
  return seconds;
}

// Joins the names with single spaces for a trace line; an empty vector gives an empty string.
// Names that contain spaces cannot be told apart in the result, so it is for reading and not for
// parsing.
string vectorText(Vector<string>& v) {
  string t;
  for (int i = 0; i < v.size(); ++i) {
    if (i) t += " ";
    t += v[i];
  }
  return t;
}

}  // namespace

// The child's path is the bin directory plus a fixed name, so a bin of /opt/x gives
// /opt/x/zquserproxy. The operation limit is read from the configuration once, here, and a later
// configuration change does not alter it for this object.
UserProxyProcess::UserProxyProcess(string& message, const string& host, const string& bin,
                                   const string& operation, Job* job, int routeCode,
                                   ZqStream* transaction)
    : message_(message),
      host_(host),
      program_path_(bin + "/zquserproxy"),
      operation_(operation),
      job_(job),
      route_code_(routeCode),
      transaction_(transaction),
      operation_s_(clusterTimeout()) {}

// The streams go first, because their connections still refer to descriptors held by the entries
// of fds_. Deleting the descriptors earlier would leave the streams with closed numbers that may
// already have been reused.
UserProxyProcess::~UserProxyProcess() {
  delete to_child_;
  delete from_child_;
  delete exit_event_;
  // The streams own their connections, not the descriptors.
  for (FileDesc*& fd : fds_) {
    delete fd;
    fd = nullptr;
  }
}

int UserProxyProcess::get_ref(const char* label) {
  std::lock_guard<std::mutex> g(ref_lock_);
  int n = ++ref_count_;
  dprintfx(D_REFCOUNT, "%s: User proxy process reference count incremented to %d\n",
           label ? label : "", n);
  return n;
}

// Drops one reference and deletes the object when the count reaches 0. After a return value of 0
// the caller must not touch the object again.
int UserProxyProcess::rel_ref(const char* label) {
  int n;
  {
    // The guard's scope ends before the delete below: the mutex is a member, and destroying it
    // while it is held is undefined. The new count is kept in a local for the same reason, since
    // it is still returned after the object is gone.
    std::lock_guard<std::mutex> g(ref_lock_);
    n = --ref_count_;
  }
  dprintfx(D_REFCOUNT, "%s: User proxy process reference count decremented to %d\n",
           label ? label : "", n);
  if (n < 0) ZQEXCEPT("%s: User proxy process reference count below 0.\n", label ? label : "");
  if (n == 0) delete this;
  return n;
}

// The count may change as soon as the lock is released, so the result suits logging and not a
// decision about the object's lifetime.
int UserProxyProcess::display_ref() {
  std::lock_guard<std::mutex> g(ref_lock_);
  return ref_count_;
}

// Regains root as the effective user unless it is already in force. On failure it writes straight
// to descriptor 2 and leaves with _exit, which runs no exit handlers and flushes no stdio buffers;
// a waiter sees the status -1 as 255.
void UserProxyProcess::initialize() {
  if (geteuid() != 0 && seteuid(0) != 0) {
    dprintf(2, "%s: Unable to SET_EFFECTIVE_ID(%d)\n", "UserProxyProcess::initialize", 0);
    _exit(-1);
  }
}

// errno is passed as an argument and so read before dprintf itself can change it. Nothing that may
// set errno should be put ahead of this statement.
void UserProxyProcess::exec_failure() {
  dprintf(2, "%s: Error: exec of %s process failed, errno = %d.\n",
          "UserProxyProcess::exec_failure", program_path_.data(), errno);
}

// Formats one numbered catalogue message and appends it, so message_ collects the whole story in
// order: first what this side was doing, then for example the text sent by the child or the
// explanation of a ZqError.
void UserProxyProcess::note(int number, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  string text = Printer::format(Printer::textCatalogue(), true, 56, number, fmt, ap);
  va_end(ap);
  message_ += text;
}

void UserProxyProcess::armDeadline() {
  // The deadline is a point in time, not a timeout per read: with a limit of 300 seconds it lies
  // 300000 ms from now, however many records are exchanged. The cast to 64 bits comes before the
  // multiplication, which would overflow an int from 2147484 seconds on.
  const int64_t deadline = Clock::current()->now_ms() + int64_t(operation_s_) * 1000;
  for (ZqStream* s : {to_child_, from_child_})
    if (s && s->connection()) s->connection()->setDeadline(deadline);
}

// Both tests are needed: a pid above 0 shows that a child was started, and has_exited tells
// whether that child is already gone.
bool UserProxyProcess::childAlive() { return pid() > 0 && !has_exited(); }

// Starts the child and sets up the stream pair used by the other methods. Returns 0, or -2 with
// the reason in message_. On failure there are no streams from this call, so the methods that talk
// to the child must not be called after it.
int UserProxyProcess::spawnChild() {
  static const char* const fn = "int UserProxyProcess::spawnChild()";
  if (program_path_.length() == 0 || operation_.length() == 0) {
    // This case replaces whatever message_ held, while the failure further down appends through
    // note.
    message_ = "";
    dprintfToBuf(message_, 0x83,
                 "%s The Schedd on %s cannot prepare arguments necessary to spawn the user proxy "
                 "child process.\n",
                 "", host_.data());
    dprintfx(D_ALWAYS, "(VERIDO) %s: %s", fn, message_.data());
    return -2;
  }
  // The child is run as: zquserproxy -i operation. The casts only satisfy the char* element type
  // that exec-style vectors use.
  char* argv[] = {const_cast<char*>(program_path_.data()), const_cast<char*>("-i"),
                  const_cast<char*>(operation_.data()), nullptr};
  exit_event_ = new ExitEvent;
  // A program that is not there fails here, not as an exit status of the child.
  int rc = access(program_path_.data(), X_OK);
  if (rc == 0) rc = open(exit_event_, fds_, program_path_.data(), argv);
  if (rc < 0) {
    // errno is saved at once, because the formatting and logging that follow may overwrite it. It
    // comes from access or from open, whichever failed.
    int err = errno;
    char buf[128] = "";
    // This form of strerror_r returns the text, which need not lie in buf; the returned pointer is
    // therefore the one to print.
    const char* text = strerror_r(err, buf, sizeof buf);
    note(59, "%s2539-884 The Schedd on %s cannot spawn the process to call %s, errno = %d [%s].\n",
         "", host_.data(), program_path_.data(), err, text);
    dprintfx(D_ALWAYS, "(VERIDO) %s: %s", fn, message_.data());
    return -2;
  }
  // Descriptor 0 of the set is written to and descriptor 1 is read from, as seen from this side.
  // The false argument leaves ownership of the descriptors with fds_, which the destructor relies
  // on.
  to_child_ = new ZqStream(new FdConnection(fds_[0]->fd(), false), 4096, 4096);
  from_child_ = new ZqStream(new FdConnection(fds_[1]->fd(), false), 4096, 4096);
  for (ZqStream* s : {to_child_, from_child_}) {
    s->setTimeout(NetRecordStream::timeout_interval);
    s->setRemoteVersion(PIPE_VERSION);
  }
  // Each stream keeps one direction for its whole life. The later encode and decode calls on them
  // restate it before each exchange.
  to_child_->encode();
  from_child_->decode();
  armDeadline();
  return 0;
}

// First exchange with a new child: sends the owner's credential as one record and waits for the
// child's verdict. Returns 0 only when the child says it is ready, otherwise -2 with the reason
// noted. File lists may follow only after a 0.
int UserProxyProcess::giveChildIdentity() {
  static const char* const fn = "int UserProxyProcess::giveChildIdentity()";
  Credential& cred = job_->credential();
  dprintfx(TRACE, "(VERIDO) %s: Writing user %s credential to zquserproxy child process.\n", fn,
           cred.userName.data());
  Element* e = &cred;
  to_child_->encode();
  if (!Element::route_element(*to_child_, e) || !to_child_->endofrecord(1)) {
    note(60, "%s2539-885 The Schedd on %s cannot write the user %s credentials to the zquserproxy "
             "child process.\n",
         "", host_.data(), cred.userName.data());
    return -2;
  }
  // childIsReady answers 1 for yes and 0 for no; this turns it into the 0 and -2 used by the
  // callers.
  return childIsReady() == 1 ? 0 : -2;
}

// Reads the child's ready flag and returns 1 for any value but 0. A 0 is followed by the child's
// own explanation in the same record, which is why no skiprecord comes before the second read.
int UserProxyProcess::childIsReady() {
  from_child_->decode();
  int ready = 0;
  if (!from_child_->skiprecord() || !from_child_->route(ready)) {
    note(61, "%s2539-886 The Schedd on %s cannot read the ready flag from the zquserproxy child "
             "process.\n",
         "", host_.data());
    return 0;
  }
  if (ready != 0) return 1;
  // Set only when the child really answered no. A flag that could not be read also returns 0 but
  // leaves this unset, so a refusal can be told from a broken pipe.
  child_refused_ = true;
  note(62, "%s2539-887 The zquserproxy child process cannot continue on %s.\n", "",
       host_.data());
  string child;
  if (from_child_->route(child))
    message_ += child;
  else
    note(63, "%s2539-888 The Schedd on %s cannot read the error message from the zquserproxy "
             "child process.\n",
         "", host_.data());
  return 0;
}

// Reads the child's acknowledgement and maps it to the result codes: -1 stays -1, 0 becomes -2
// with the child's text added to message_, and any other number, such as 1, becomes 0. An
// acknowledgement that cannot be read gives -2 as well. The result is thus never above 0, and
// callers keep the lowest one they have seen.
int UserProxyProcess::receiveAck(const char* kind) {
  static const char* const fn = "int UserProxyProcess::receiveAck(const char*)";
  from_child_->decode();
  int ack = 0;
  if (!from_child_->skiprecord() || !from_child_->route(ack)) {
    note(64, "%s2539-889 The Schedd on %s cannot read the acknowledgement from the zquserproxy "
             "child process.\n",
         "", host_.data());
    return -2;
  }
  dprintfx(TRACE, "%s: received ack = %d from zquserproxy.\n", fn, ack);
  if (ack == -1) return -1;
  if (ack != 0) return 0;
  // The kind only selects the heading put before the child's text. The text itself is read for
  // every kind, as it is part of the record.
  if (strcmp(kind, "copy") == 0)
    note(65, "%s2539-890 The zquserproxy child process of the Schedd on %s could not copy all "
             "files.\n",
         "", host_.data());
  else if (strcmp(kind, "delete") == 0)
    note(69, "%s2539-894 The zquserproxy child process of the Schedd on %s could not delete all "
             "files.\n",
         "", host_.data());
  string child;
  if (from_child_->route(child))
    message_ += child;
  else
    note(63, "%s2539-888 The Schedd on %s cannot read the error message from the zquserproxy "
             "child process.\n",
         "", host_.data());
  return -2;
}

// Sends the job command file to the child once the child has raised its ready flag. Returns 0, or
// -1 when the file cannot be opened, the flag is 0 or unreadable, or the transfer throws. The file
// is opened first, so a missing file is found before anything is read from the child.
int UserProxyProcess::sendUsersJCF(const char* path) {
  static const char* const fn = "int UserProxyProcess::sendUsersJCF(const char*)";
  auto cannotStart = [&] {
    note(51, "%s2539-876 The Schedd on %s cannot start the zquserproxy process.\n", "",
         host_.data());
  };
  // O_NOFOLLOW makes the open fail when the last component of the path is a symbolic link; links
  // in the directories before it are still followed.
  FileDesc* fd = FileDesc::open(path, O_RDONLY | O_NOFOLLOW);
  if (fd == nullptr) {
    cannotStart();
    dprintfx(D_ALWAYS | TRACE, "%s: Schedd on %s is unable to create FileDesc object for JCF %s\n",
             fn, host_.data(), path);
    return -1;
  }
  PipedNetFile file(path, fd, from_child_, to_child_);
  from_child_->decode();
  int ready = 0;
  // The flag is routed only if the next record was reached. Otherwise ready keeps its 0 and the
  // failure branch below logs that value.
  int ok = from_child_->skiprecord() && from_child_->route(ready);
  dprintfx(TRACE, "(VERIDO) %s: Received ready = %d\n", fn, ready);
  int rc = 0;
  if (ok && ready != 0) {
    try {
      file.sendFile();
    } catch (ZqError* e) {
      note(52, "%s2539-877 The Schedd on %s encountered the following error while attempting to "
               "transmit the file %s:\n",
           "", host_.data(), path);
      string why;
      message_ += e->explain(why);
      // Errors are thrown as pointers, so the handler owns the object and frees it once its text
      // has been taken.
      delete e;
      rc = -1;
    }
  } else {
    dprintfx(D_ALWAYS,
             "(VERIDO) %s: Error occured reading the ready flag from zquserproxy. Received ready "
             "= %d\n",
             fn, ready);
    cannotStart();
    rc = -1;
  }
  delete fd;
  return rc;
}

// Reads the outcome of the child's parse and acts on it: 1 means a job object follows, 2 a parse
// error described on the child's stderr, 3 a differing number of steps. Other values return 0
// without reading a job object, so merged_, not the 0, tells whether the job was updated.
int UserProxyProcess::getJobObject() {
  static const char* const fn = "int UserProxyProcess::getJobObject()";
  from_child_->decode();
  int flag = 0;
  if (!from_child_->skiprecord() || !from_child_->route(flag)) {
    dprintfx(D_ALWAYS, "(VERIDO) %s: Error occurred reading ready flag from zquserproxy process.\n",
             fn);
    note(53, "%s2539-878 The Schedd on %s encountered an error during remote job submission "
             "parsing.\n",
         "", host_.data());
    return -1;
  }
  switch (flag) {
    case 1:
      return routeJobObject();
    case 2:
      dprintfx(D_ALWAYS,
               "(VERIDO) %s: zquserproxy process returned ready flag %d indicating an error "
               "occurred during parse.\n",
               fn, flag);
      if (fds_[2]) {
        // The time limit keeps a child that holds its stderr open without writing from blocking
        // this read indefinitely.
        fds_[2]->set_timeout(operation_s_, 0);
        reportStdErr(fds_[2], fn, 1, message_);
      }
      return -1;
    case 3:
      dprintfx(D_ALWAYS,
               "(VERIDO) %s: zquserproxy process returned ready flag %d indicating the step "
               "counts do not match between reparsed job object and submitting cluster's job "
               "object.\n",
               fn, flag);
      note(53, "%s2539-878 The Schedd on %s encountered an error during remote job submission "
               "parsing.\n",
           "", host_.data());
      return -1;
    default:
      return 0;
  }
}

// Decodes the child's job object into a temporary Job and merges it only if it arrived whole and
// has as many steps as the daemon's job. On either failure the daemon's job is left unchanged and
// -1 is returned.
int UserProxyProcess::routeJobObject() {
  static const char* const fn = "int UserProxyProcess::routeJobObject()";
  auto parseError = [&] {
    note(53, "%s2539-878 The Schedd on %s encountered an error during remote job submission "
             "parsing.\n",
         "", host_.data());
  };
  dprintfx(TRACE, "(VERIDO) %s: Reading job object over stdout.\n", fn);
  // The top byte is fixed and the low 24 bits carry the route code: code 0x12 gives 0x82000012.
  // The mask keeps a larger or negative code from spilling into the top byte, so -1 gives
  // 0x82FFFFFF.
  from_child_->setRouteFlag(0x82000000u | (static_cast<unsigned>(route_code_) & 0xFFFFFFu));
  from_child_->decode();
  // The child speaks for the owner: its job object is bounded and decoded apart from the
  // daemon's job, and only checked parts of it are taken over.
  const uint64_t limit = from_child_->decodeLimit();
  from_child_->setDecodeLimit(MAX_JOB_OBJECT_BYTES);
  Job* reparsed = new Job;
  reparsed->get_ref(fn);
  int ok = from_child_->skiprecord() && reparsed->routeFastPath(*from_child_);
  // Restored before the result is looked at, so the stream returns to its former limit on success
  // and on failure alike.
  from_child_->setDecodeLimit(limit);
  int rc = 0;
  if (!ok) {
    dprintfx(D_ALWAYS,
             "(VERIDO) %s: Error occurred during transmission of Job object from the zquserproxy "
             "process.\n",
             fn);
    parseError();
    rc = -1;
  } else if (reparsed->stepCount() != job_->stepCount()) {
    // The child's flag 3 is the owner's word; the count is checked here too.
    dprintfx(D_ALWAYS,
             "(VERIDO) %s: The re-parsed job has %d steps, the job that arrived %d.\n", fn,
             reparsed->stepCount(), job_->stepCount());
    parseError();
    rc = -1;
  } else {
    merge(*reparsed);
    dprintfx(TRACE, "(VERIDO) %s: Done reading job object for job %s\n", fn, job_->name.data());
  }
  reparsed->rel_ref(fn);
  return rc;
}

namespace {

// The program of a step's master task as the job arrived (the task's TaskVars), when it has
// one.
struct ArrivedProgram {
  bool known = false;
  string executable, taskExecutable, execArgs, taskExecArgs;
  int execSize = 0;
};

// Calls f for every task of every node of the step. A null link starts each walk, so the inner one
// is declared afresh for each node.
template <class F>
void eachTask(Step* s, F f) {
  UiLink<Node>* nodes = nullptr;
  for (Node* n = s->getFirstNode(nodes); n; n = s->getNextNode(nodes)) {
    UiLink<Task>* tasks = nullptr;
    for (Task* t = n->tasks.list.next(tasks); t; t = n->tasks.list.next(tasks)) f(*t);
  }
}

// Finds the first master task that has TaskVars and copies out its program. The walk cannot be
// broken off, so known makes the lambda ignore later tasks; if it is still false at the end, the
// step had no such task.
ArrivedProgram masterProgram(Step* s) {
  ArrivedProgram p;
  eachTask(s, [&](Task& t) {
    TaskVars* v = t.findTaskVars();
    if (p.known || t.type != Task::MASTER || v == nullptr) return;
    p.known = true;
    p.executable = v->executable;
    p.taskExecutable = v->taskExec;
    p.execArgs = v->execArgs;
    p.taskExecArgs = v->taskExecArgs;
    p.execSize = v->execSize;
  });
  return p;
}

}  // namespace

void UserProxyProcess::merge(Job& reparsed) {
  static const char* const fn = "void UserProxyProcess::merge(Job&)";
  // What the parse decides comes from the child: the steps, the job's type and its command
  // file. Whose job it is, its id, number, key, submitting credential and cluster record stay
  // the daemon's.
  UiLink<Step>* link = nullptr;
  // Both step lists are gathered before anything is moved, because removing a step during a walk
  // would pull the list out from under the link.
  std::vector<Step*> old, fresh;
  for (Step* s = job_->getFirstJobStep(link); s; s = job_->getNextJobStep(link)) old.push_back(s);
  for (Step* s = reparsed.getFirstJobStep(link); s; s = reparsed.getNextJobStep(link)) {
    // This reference keeps the step alive between its removal from the temporary job and its
    // arrival in the daemon's job. It is released after addStep below.
    s->get_ref(fn);
    fresh.push_back(s);
  }
  if (route_code_ == ROUTE_REMOTE) {
    // The program each step runs is the one that arrived with the job (its executables came
    // with it), not what the owner's parse here names: every task of a re-parsed step gets
    // the arrived step's master task's program. The step's scale-across mark follows its
    // option as parsed.
    dprintfx(TRACE, "(VERIDO) %s: Walking each step in the updated job and restoring the TaskVars.\n", fn);
    // Steps are paired by position: the third re-parsed step takes the program of the third
    // arrived step. The caller has compared the counts already, and the double bound keeps the
    // indexes valid in any case.
    for (size_t i = 0; i < fresh.size() && i < old.size(); ++i) {
      const ArrivedProgram p = masterProgram(old[i]);
      if (p.known)
        eachTask(fresh[i], [&](Task& t) {
          TaskVars& v = t.taskVars();
          v.setExecutable(p.executable);
          v.setTaskExecutable(p.taskExecutable);
          v.execArgs = p.execArgs;
          v.taskExecArgs = p.taskExecArgs;
          v.execSize = p.execSize;
        });
      StepVars& vars = fresh[i]->stepVars();
      StepVarsRare* rare = vars.rare.find();
      // The comparison ignores case, so Scale_Across matches too. With another option, or no rare
      // part at all, the mark is cleared rather than left as the child sent it.
      if (rare && strcasecmp(rare->clusterOption.data(), "scale_across") == 0)
        vars.flags |= StepVars::SCALE_ACROSS;
      else
        vars.flags &= ~StepVars::SCALE_ACROSS;
    }
  }
  // The new steps leave the temporary job before the daemon's job takes them, so no step is in two
  // jobs at once. The old steps' programs had to be read earlier, since nothing here holds a
  // reference to those steps once they are removed.
  for (Step* s : fresh) reparsed.removeStep(s);
  for (Step* s : old) job_->removeStep(s);
  for (Step* s : fresh) {
    job_->addStep(s);
    s->rel_ref(fn);
  }
  job_->jobType = reparsed.jobType;
  // Set last, when all steps and the job type are in place.
  merged_ = true;
}

// Runs the whole re-parse with a child that spawnChild has already started. The result tells how
// far it got: -2 if the child did not accept the identity, -1 if the command file was not sent, -3
// if no usable job came back, 0 otherwise. A nonzero keepChild leaves the child running for a
// further operation, and ending it is then up to the caller.
int UserProxyProcess::mergeJobObjects(const char* path, int keepChild) {
  static const char* const fn = "int UserProxyProcess::mergeJobObjects(const char*, int)";
  dprintfx(TRACE, "(VERIDO) %s: calling giveChildIdentity, users_jcf = %s\n", fn, path);
  int rc = giveChildIdentity();
  dprintfx(TRACE, "(VERIDO) %s: giveChildIdentity returned rc = %d\n", fn, rc);
  if (rc != 0) {
    note(51, "%s2539-876 The Schedd on %s cannot start the zquserproxy process.\n", "",
         host_.data());
  } else {
    rc = sendUsersJCF(path);
    if (rc == 0 && getJobObject() != 0) rc = -3;
  }
  if (!keepChild) childTermination();
  return rc;
}

// Ends the child without making the caller wait for its exit: it signals the child, collects its
// stderr into message_ and leaves the reaping to a thread. The caller's own reference is
// untouched.
void UserProxyProcess::childTermination() {
  static const char* const fn = "void UserProxyProcess::childTermination()";
  // Process::kill reaches the child only while it is unreaped: after that its pid may be
  // another process's.
  kill(SIGTERM);
  if (fds_[2]) {
    // Bounds the read for a child that keeps its stderr open after the signal.
    fds_[2]->set_timeout(operation_s_, 0);
    reportStdErr(fds_[2], fn, 1, message_);
  }
  // Taken before the thread starts, on the thread's behalf. The new thread may finish and release
  // it before Thread::start even returns, and without it that release could delete the object
  // while it is still in use here.
  get_ref(fn);
  int rc = Thread::start(Thread::default_attrs, &UserProxyProcess::waitAndDeRef, this, 2,
                         "UserProxyProcess::waitAndDeRef");
  if (rc < 0) {
    dprintfx(D_ALWAYS, "Cannot start new thread to de-reference UserProxyProcess object. rc = %d.\n",
             rc);
    // Without a thread the child is waited for here, bounded, before the reference goes.
    bool timedOut = false;
    wait_for_child(int64_t(operation_s_) * 1000, &timedOut);
    rel_ref(fn);
  }
}

// Thread body for childTermination: waits for the child, then gives back the reference taken
// there. rel_ref must stay the last statement, because it may delete the object.
void UserProxyProcess::waitAndDeRef(void* arg) {
  static const char* const fn = "static void UserProxyProcess::waitAndDeRef(void*)";
  auto* p = static_cast<UserProxyProcess*>(arg);
  // Bounded: a child that ignores signal 15 past the time-out is killed.
  bool timedOut = false;
  p->wait_for_child(int64_t(p->operation_s_) * 1000, &timedOut);
  p->rel_ref(fn);
}

// Writes one or two lists as a single record; a null second list means the operation has only one.
// Each step runs only if the one before it succeeded, and any failure gives -2.
int UserProxyProcess::writeLists(Vector<string>* first, Vector<string>* second) {
  to_child_->encode();
  int ok = first->route(*to_child_);
  if (ok && second) ok = second->route(*to_child_);
  if (ok) ok = to_child_->endofrecord(1);
  if (ok) return 0;
  note(54, "%s2539-879 The Schedd on %s cannot write lists of file names to the zquserproxy child "
           "process.\n",
       "", host_.data());
  return -2;
}

// Sends pairs of names for the child to copy; sources[i] goes to destinations[i]. identity must be
// nonzero for a child that has just been started, and zero for one that already holds the
// credential.
int UserProxyProcess::doCopyLocalFiles(Vector<string>& sources, Vector<string>& destinations,
                                       int identity) {
  static const char* const fn = "int UserProxyProcess::doCopyLocalFiles(Vector<string>&, Vector<string>&, int)";
  if (identity) {
    int rc = giveChildIdentity();
    if (rc != 0) return rc;
  }
  dprintfx(TRACE, "(VERIDO) %s: Writing lists of file names.\n", fn);
  if (writeLists(&sources, &destinations) != 0) return -2;
  // Both negative acknowledgements are folded into -2 here, so a caller sees success or -2 and
  // nothing between.
  return receiveAck("copy") < 0 ? -2 : 0;
}

// Takes no identity argument, as its one caller here starts a new child each time, and that child
// always needs the credential.
int UserProxyProcess::doDeleteFiles(Vector<string>& names) {
  static const char* const fn = "int UserProxyProcess::doDeleteFiles(Vector<string>&)";
  int rc = giveChildIdentity();
  if (rc != 0) return rc;
  dprintfx(TRACE, "(VERIDO) %s: Writing list of file names.\n", fn);
  if (writeLists(&names, nullptr) != 0) return -2;
  return receiveAck("delete") < 0 ? -2 : 0;
}

// Relays one file between the two sides: the size, then pieces until the size is reached, then the
// end of the record. The caller must have moved the source to the right record. Failures are
// thrown as ZqError pointers, which the catcher deletes; tx_failed_ is set when it was the
// transaction stream that broke.
void UserProxyProcess::forwardFile(ZqStream& from, ZqStream& to, const char* name) {
  from.decode();
  to.encode();
  // A failure of the transaction stream is marked: the exchange may be tried again whole.
  auto mark = [&](ZqStream& side) {
    if (&side == transaction_) tx_failed_ = true;
  };
  int64_t total = -1;
  if (!from.route(total)) {
    mark(from);
    throw new ZqError(3, 1, nullptr, "Forwarding file %s: the sender's stream failed.\n", name);
  }
  // The size comes from the other side, so it is checked before it steers the loop or is passed
  // on.
  if (total < 0 || total > PipedNetFile::MAX_FILE_BYTES)
    throw new ZqError(3, 1, nullptr, "Forwarding file %s: a size of %lld bytes is refused.\n",
                      name, static_cast<long long>(total));
  // A negative limit means no limit. With 1000 bytes allowed and 700 received, a file of 300
  // passes and one of 301 is refused. Subtracting on the right avoids the overflow that adding
  // total to received_ could cause. Only the transaction stream is counted, so files read from the
  // child are not.
  if (&from == transaction_ && receive_limit_ >= 0 && total > receive_limit_ - received_) {
    // The job's bound on what it may bring in: the file is refused before any byte of it
    // is written, and the job fails with it.
    auto* e = new ZqError(3, 0, nullptr,
                          "Receiving file %s: %lld bytes are more than the %lld bytes left to "
                          "this job.\n",
                          name, static_cast<long long>(total),
                          static_cast<long long>(receive_limit_ - received_));
    throw e;
  }
  // The size goes out before any content, which lets the receiver know when the pieces are
  // complete. For an empty file it is all that is sent besides the end of the record, as the loop
  // below does not run.
  if (!to.route(total)) {
    mark(to);
    throw new ZqError(3, 1, nullptr, "Forwarding file %s: the receiver's stream failed.\n", name);
  }
  const uint64_t limit = from.decodeLimit();
  int64_t moved = 0;
  std::vector<char> buf(PipedNetFile::CHUNK);
  while (moved < total) {
    // A tight limit is set again for each piece, so that one piece cannot use the larger limit of
    // the stream. Every way out of the loop puts the old limit back.
    from.setDecodeLimit(PipedNetFile::CHUNK + 64);
    // Starts out null, so the buffer is provided by route. It is freed with delete[] in every
    // round, also when the piece is refused.
    datum d{nullptr, 0};
    if (!from.route(&d, PipedNetFile::CHUNK)) {
      from.setDecodeLimit(limit);
      mark(from);
      throw new ZqError(3, 1, nullptr, "Forwarding file %s: the sender's stream failed.\n", name);
    }
    // An empty piece would make no progress and could keep the loop going forever; one that is too
    // long would exceed the announced size. With 10 bytes announced and 8 moved, a piece of 3 is
    // refused.
    if (d.dsize <= 0 || d.dsize > total - moved) {
      delete[] d.dptr;
      from.setDecodeLimit(limit);
      throw new ZqError(3, 1, nullptr, "Forwarding file %s: its pieces do not match its size.\n",
                        name);
    }
    int ok = to.route(&d);
    moved += d.dsize;
    delete[] d.dptr;
    if (!ok) {
      from.setDecodeLimit(limit);
      mark(to);
      throw new ZqError(3, 1, nullptr, "Forwarding file %s: the receiver's stream failed.\n", name);
    }
  }
  from.setDecodeLimit(limit);
  // Counted once, after all the content has passed through; a file that breaks off midway adds
  // nothing to the total.
  if (&from == transaction_) received_ += total;
  if (!to.endofrecord(1)) {
    mark(to);
    throw new ZqError(3, 1, nullptr, "Forwarding file %s: the receiver's stream failed.\n", name);
  }
}

// Passes files from the transaction stream to the child. For each file the sender announces it,
// the child's readiness is sent back, the content is relayed and the child acknowledges; one more
// acknowledgement closes the operation, so two good files give three. Returns 0, -1 when the
// sender or a file is at fault, or -2 when the child or a stream is. childGood and txGood record
// which side may still be read.
int UserProxyProcess::transmitFilesToChild(Vector<string>& names, int identity) {
  static const char* const fn = "int UserProxyProcess::transmitFilesToChild(Vector<string>&, int)";
  if (identity) {
    dprintfx(TRACE, "(VERIDO) %s: Calling getChildIdentity.\n", fn);
    int rc = giveChildIdentity();
    if (rc != 0) return rc;
  }
  dprintfx(TRACE, "(VERIDO) %s: Writing lists of file names.\n", fn);
  if (writeLists(&names, nullptr) != 0) return -2;
  bool childGood = true, txGood = true, senderRefused = false;
  int rc = 0;
  ZqStream& tx = *transaction_;
  for (int i = 0; i < names.size() && rc == 0; ++i) {
    const char* name = names[i].data();
    dprintfx(TRACE, "%s: Step 1: Receiving ready to send file flag from transaction stream for file %s.\n",
             fn, name);
    tx.decode();
    int sender = 0;
    if (!tx.skiprecord() || !tx.route(sender)) {
      note(55, "%s2539-880 The Schedd on %s cannot read the ready flag from the transaction "
               "stream for file %s.\n",
           "", host_.data(), name);
      txGood = false;
      tx_failed_ = true;
      rc = -2;
      break;
    }
    // The child is not told of this refusal. senderRefused keeps the code after the loop from
    // waiting for an acknowledgement that will not come.
    if (sender == 0) {
      senderRefused = true;
      dprintfx(TRACE, "(VERIDO) %s: Sender is NOT READY to transmit file %s.\n", fn, name);
      rc = -1;
      break;
    }
    dprintfx(TRACE, "(VERIDO) %s: Sender is READY to transmit file %s.\n", fn, name);
    dprintfx(TRACE, "(VERIDO) %s: Step 2: Reading ready to receive file flag from zquserproxy process for file %s.\n",
             fn, name);
    from_child_->decode();
    int ready = 0;
    if (!from_child_->skiprecord() || !from_child_->route(ready)) {
      note(56, "%s2539-881 The Schedd on %s cannot read the ready to receive flag from the "
               "zquserproxy child process for file %s.\n",
           "", host_.data(), name);
      childGood = false;
      // The failed read is turned into a plain no for the sender.
      ready = 0;
      rc = -2;
    } else if (ready <= 0) {
      rc = -2;
      dprintfx(TRACE, "(VERIDO) %s: Child zquserproxy process is NOT READY to receive file %s.\n",
               fn, name);
    } else {
      dprintfx(TRACE, "(VERIDO) %s: Child zquserproxy process is READY to receive file %s.\n", fn,
               name);
    }
    dprintfx(TRACE, "(VERIDO) %s: Step 2a: Sending ready to receive flag on transaction stream for file %s.\n",
             fn, name);
    // The answer goes to the sender even when it is a no, since the sender has announced a file
    // and is waiting for a reply.
    tx.encode();
    if (!tx.route(ready) || !tx.endofrecord(1)) {
      note(57, "%s2539-882 The Schedd on %s cannot transmit the ready status on the transaction "
               "stream for file %s.\n",
           "", host_.data(), name);
      txGood = false;
      tx_failed_ = true;
      rc = -2;
      break;
    }
    // The child said no but is still in step, so its acknowledgement is read for the explanation
    // it adds to message_. rc is already -2, the lowest value receiveAck can return.
    if (rc < 0) {
      if (childGood && txGood) {
        int ack = receiveAck("copy");
        if (ack < rc) rc = ack;
      }
      break;
    }
    if (!tx.skiprecord()) {
      txGood = false;
      tx_failed_ = true;
      note(58, "%s2539-883 The Schedd on %s cannot forward the file %s from the transaction "
               "stream to the zquserproxy process.\n",
           "", host_.data(), name);
      rc = -2;
      break;
    }
    dprintfx(D_ALWAYS, "%s: Step 3: Receiving file %s from transaction stream, and transmitting to child zquserproxy process.\n",
             fn, name);
    try {
      forwardFile(tx, *to_child_, name);
    } catch (ZqError* e) {
      // Severity 0 marks a fault of the file alone, such as a file over the job's receive limit,
      // and gives -1; any other error gives -2.
      if (e->severity() == 0) {
        if (rc > -1) rc = -1;
      } else {
        rc = -2;
      }
      note(52, "%s2539-877 The Schedd on %s encountered the following error while attempting to "
               "transmit the file %s:\n",
           "", host_.data(), name);
      string why;
      message_ += e->explain(why);
      bool fileOnly = e->severity() == 0;
      delete e;
      if (fileOnly) {
        // The child waits for content it will not get: it is ended, and the job fails with
        // the file.
        childGood = false;
        break;
      }
      // A stream failure mid-file: neither side is in step any more.
      childGood = false;
      txGood = false;
      break;
    }
    if (childGood && txGood) {
      int ack = receiveAck("copy");
      // Only a worse result replaces rc: an acknowledgement of 0 leaves it, and -1 or -2 lowers it
      // and so ends the loop.
      if (ack < rc) rc = ack;
    }
  }
  // After a sender that was not ready the child still waits to announce the file: it has
  // no final word to give, and is ended.
  if (childGood && txGood && !senderRefused) {
    int ack = receiveAck("copy");
    if (ack < rc) rc = ack;
  }
  if (rc < 0) dprintfx(TRACE, "(VERIDO) %s: files [%s]: %d\n", fn, vectorText(names).data(), rc);
  return rc;
}

// The reverse of transmitFilesToChild: the child announces and sends, the transaction stream
// receives. The child acknowledges once, after the last file, and not per file. No names go out on
// the transaction stream, so the receiver must expect the files in the order of this list.
int UserProxyProcess::transmitFilesFromChild(Vector<string>& names) {
  static const char* const fn = "int UserProxyProcess::transmitFilesFromChild(Vector<string>&)";
  int rc = giveChildIdentity();
  if (rc != 0) return rc;
  dprintfx(TRACE, "(VERIDO) %s: Writing lists of file names to zquserproxy child.\n", fn);
  if (writeLists(&names, nullptr) != 0) return -2;
  bool childGood = true, txGood = true;
  ZqStream& tx = *transaction_;
  for (int i = 0; i < names.size() && rc == 0; ++i) {
    const char* name = names[i].data();
    dprintfx(TRACE, "(VERIDO) %s: Step 1: Reading ready to send file flag from zquserproxy process for file %s.\n",
             fn, name);
    from_child_->decode();
    int ready = 0;
    if (!from_child_->skiprecord() || !from_child_->route(ready)) {
      note(66, "%s2539-891 The Schedd on %s cannot read the ready to send flag from the "
               "zquserproxy child process for file %s.\n",
           "", host_.data(), name);
      childGood = false;
      ready = 0;
    }
    if (ready == 0) {
      rc = -2;
      // Marked only when the child's no was actually read; an unreadable flag clears childGood
      // instead.
      if (childGood) child_refused_ = true;
      dprintfx(TRACE, "(VERIDO) %s: Child zquserproxy process is NOT READY to send file %s.\n", fn,
               name);
    } else {
      dprintfx(TRACE, "(VERIDO) %s: Child zquserproxy process is READY to send file %s.\n", fn,
               name);
    }
    dprintfx(TRACE, "(VERIDO) %s: Step 1a: Sending ready to send flag on transaction stream for file %s.\n",
             fn, name);
    // Sent even for a no, so that the receiver learns that this file will not come instead of
    // waiting for it.
    tx.encode();
    if (!tx.route(ready) || !tx.endofrecord(1)) {
      note(67, "%s2539-892 The Schedd on %s cannot transmit the ready status on the transaction "
               "stream for file %s.\n",
           "", host_.data(), name);
      txGood = false;
      tx_failed_ = true;
      rc = -2;
      break;
    }
    // Leaves only after the refusal has been passed on. If both sides are still in step, the code
    // after the loop then fetches the child's reason.
    if (rc == -2) break;
    dprintfx(TRACE, "%s: Step 2: Receiving ready to receive file flag from transaction stream for file %s.\n",
             fn, name);
    tx.decode();
    int receiver = 0;
    if (!tx.skiprecord() || !tx.route(receiver)) {
      note(55, "%s2539-880 The Schedd on %s cannot read the ready flag from the transaction "
               "stream for file %s.\n",
           "", host_.data(), name);
      txGood = false;
      tx_failed_ = true;
      rc = -2;
      break;
    }
    if (receiver == 0) {
      dprintfx(TRACE, "(VERIDO) %s: Receiver is NOT READY to transmit file %s.\n", fn, name);
      if (rc > -1) rc = -1;
      // The child sends the file it announced, and then the next, without waiting for the
      // receiver's word: it has no final acknowledgement to give in step, and is ended.
      childGood = false;
      break;
    }
    dprintfx(TRACE, "(VERIDO) %s: Receiver is READY to transmit file %s.\n", fn, name);
    from_child_->decode();
    // The ready flag and the content travel in separate records; this moves on to the one with the
    // content.
    if (!from_child_->skiprecord()) {
      note(68, "%s2539-893 The Schedd on %s cannot read files over the pipe from the zquserproxy "
               "process for file %s.\n",
           "", host_.data(), name);
      childGood = false;
      rc = -2;
      break;
    }
    dprintfx(D_ALWAYS, "Step 3: Receiving file %s from child zquserproxy process, and transmitting on transaction stream.\n",
             name);
    try {
      forwardFile(*from_child_, tx, name);
    } catch (ZqError* e) {
      note(52, "%s2539-877 The Schedd on %s encountered the following error while attempting to "
               "transmit the file %s:\n",
           "", host_.data(), name);
      string why;
      message_ += e->explain(why);
      rc = e->severity() == 0 ? (rc > -1 ? -1 : rc) : -2;
      delete e;
      // Whatever the error was, the relay stopped partway through the exchange, so neither side is
      // read again.
      childGood = false;
      txGood = false;
      break;
    }
  }
  if (childGood && txGood) {
    int ack = receiveAck("copy");
    if (ack < rc) rc = ack;
  }
  return rc;
}

// Common frame of the public operations: start a child if asked, run the work, end the child. With
// spawn 0 a child from an earlier spawnChild must be running, and it is ended here too. If the
// start fails, the work is not run and there is no child to end.
int UserProxyProcess::runOperation(const char* fn, int spawn, const std::function<int()>& work) {
  int rc = spawn ? spawnChild() : 0;
  if (rc == 0) {
    // The whole operation, from here, under one deadline.
    armDeadline();
    rc = work();
    // Runs whether or not the work succeeded. The object is still used below, so the caller must
    // hold a reference of its own throughout.
    childTermination();
  }
  if (rc == -2) dprintfx(D_ALWAYS, "(VERIDO) %s: %s", fn, message_.data());
  return rc;
}

// spawn also serves as the identity argument: a child started here has yet to receive the
// credential, while one already running has it.
int UserProxyProcess::copyLocalFiles(Vector<string>& sources, Vector<string>& destinations,
                                     int spawn) {
  return runOperation("int UserProxyProcess::copyLocalFiles(Vector<string>&, Vector<string>&, int)",
                      spawn, [&] { return doCopyLocalFiles(sources, destinations, spawn); });
}

int UserProxyProcess::receiveFiles(Vector<string>& names, int spawn) {
  return runOperation("int UserProxyProcess::receiveFiles(Vector<string>&, int)", spawn,
                      [&] { return transmitFilesToChild(names, spawn); });
}

int UserProxyProcess::sendFiles(Vector<string>& names) {
  return runOperation("int UserProxyProcess::sendFiles(Vector<string>&)", 1,
                      [&] { return transmitFilesFromChild(names); });
}

int UserProxyProcess::deleteFiles(Vector<string>& names) {
  return runOperation("int UserProxyProcess::deleteFiles(Vector<string>&)", 1,
                      [&] { return doDeleteFiles(names); });
}

namespace {

// The job's list, or null when it has none.
ContextList<ClusterFile>* inputList(Job* job) {
  JobClusterFiles* f = job->clusterFiles.find();
  return f == nullptr || f->input.list.count == 0 ? nullptr : &f->input;
}
ContextList<ClusterFile>* outputList(Job* job) {
  JobClusterFiles* f = job->clusterFiles.find();
  return f == nullptr || f->output.list.count == 0 ? nullptr : &f->output;
}

template <class F>
void eachFile(ContextList<ClusterFile>* list, F f) {
  UiLink<ClusterFile>* link = nullptr;
  for (ClusterFile* c = list->list.next(link); c; c = list->list.next(link)) f(*c);
}

// A job without cluster information counts as submitted here.
bool submittedHere(Job* job) {
  ClusterInfo* info = job->clusterInfo();
  return info == nullptr || isThisMyLocalCluster(info->submittingCluster.data());
}

}  // namespace

// Copies each input file from its local path to its remote path. The two vectors are filled
// together, so equal positions belong to one file.
int UserProxyProcess::copyInputFiles(int spawn) {
  ContextList<ClusterFile>* list = inputList(job_);
  if (list == nullptr) return 0;
  Vector<string> src(0, 5), dst(0, 5);
  eachFile(list, [&](ClusterFile& c) {
    // Equal paths name the same file, so there is nothing to copy.
    if (strcmp(c.localPath.data(), c.remotePath.data()) == 0) return;
    src.insert(c.localPath);
    dst.insert(c.remotePath);
  });
  return copyLocalFiles(src, dst, spawn);
}

// The directions are swapped compared with copyInputFiles: results lie at the remote path and are
// brought back to the local one. It always starts its own child.
int UserProxyProcess::copyOutputFiles() {
  ContextList<ClusterFile>* list = outputList(job_);
  if (list == nullptr) return 0;
  Vector<string> src(0, 5), dst(0, 5);
  eachFile(list, [&](ClusterFile& c) {
    if (strcmp(c.localPath.data(), c.remotePath.data()) == 0) return;
    src.insert(c.remotePath);
    dst.insert(c.localPath);
  });
  return copyLocalFiles(src, dst, 1);
}

// Builds the list of files to remove from the job's flags: bit 2 selects the input files and bit 4
// the output files, so a value of 6 takes both. With nothing to remove, no child is started.
int UserProxyProcess::deleteFiles() {
  Vector<string> names(0, 5);
  const bool here = submittedHere(job_);
  auto collect = [&](ContextList<ClusterFile>* list) {
    if (list == nullptr) return;
    eachFile(list, [&](ClusterFile& c) {
      // On the submitting cluster, equal paths mean that no separate copy was made and the remote
      // path is the user's own file, which must stay. On another cluster the file is listed even
      // when the paths are equal.
      if (here && strcmp(c.localPath.data(), c.remotePath.data()) == 0) return;
      names.insert(c.remotePath);
    });
  };
  if (job_->clusterFileFlags & 2) collect(inputList(job_));
  if (job_->clusterFileFlags & 4) collect(outputList(job_));
  if (names.size() == 0) return 0;
  return deleteFiles(names);
}

// On the submitting cluster the files are read from their local paths. Anywhere else they are read
// from the remote paths, which is where receiveInputFiles puts them.
int UserProxyProcess::sendInputFiles() {
  ContextList<ClusterFile>* list = inputList(job_);
  if (list == nullptr) return 0;
  const bool here = submittedHere(job_);
  Vector<string> names(0, 5);
  eachFile(list, [&](ClusterFile& c) { names.insert(here ? c.localPath : c.remotePath); });
  return sendFiles(names);
}

// Uses the child that is already running and its identity, hence the 0. With no input files it
// returns at once and leaves that child running.
int UserProxyProcess::receiveInputFiles() {
  ContextList<ClusterFile>* list = inputList(job_);
  if (list == nullptr) return 0;
  Vector<string> names(0, 5);
  eachFile(list, [&](ClusterFile& c) { names.insert(c.remotePath); });
  return receiveFiles(names, 0);
}

int UserProxyProcess::sendOutputFiles() {
  ContextList<ClusterFile>* list = outputList(job_);
  if (list == nullptr) return 0;
  Vector<string> names(0, 5);
  eachFile(list, [&](ClusterFile& c) { names.insert(c.remotePath); });
  return sendFiles(names);
}

// Writes to the local paths, unlike receiveInputFiles, and starts a child of its own.
int UserProxyProcess::receiveOutputFiles() {
  ContextList<ClusterFile>* list = outputList(job_);
  if (list == nullptr) return 0;
  Vector<string> names(0, 5);
  eachFile(list, [&](ClusterFile& c) { names.insert(c.localPath); });
  return receiveFiles(names, 1);
}

// ---------------------------------------------------------------------------------------

namespace {
// Falls back to zorq both when no cluster configuration is loaded and when the configured name is
// empty, so the result is never empty.
std::string adminUserName() {
  string name;
  if (ZqConfig::this_cluster) name = ZqConfig::this_cluster->get_text("ZORQ_USERID", "zorq");
  return name.length() > 0 ? std::string(name.data()) : std::string("zorq");
}
}  // namespace

// The temporary string lives until the delegated constructor has returned, so the pointer is valid
// for all of its run.
ZorqProcess::ZorqProcess() : ZorqProcess(adminUserName().c_str()) {}

// Looks up the user and prepares the switch to that identity. If the lookup fails, the ids keep
// their initial values and no credentials are set; initialize then stops the child.
ZorqProcess::ZorqProcess(const char* adminUser) : user_(adminUser ? adminUser : "") {
  passwd pw, *found = nullptr;
  std::vector<char> buf(16384);
  // getpwnam_r also returns 0 when there is no such user and reports that through a null result,
  // so both are tested. The strings in pw point into buf, which ends with this constructor; only
  // the numeric ids are taken from it.
  if (getpwnam_r(user_.data(), &pw, buf.data(), buf.size(), &found) == 0 && found) {
    uid_ = static_cast<int>(pw.pw_uid);
    gid_ = static_cast<int>(pw.pw_gid);
    // The library's one identity switch: groups, gid, uid, each checked, and no way back to
    // root; a failed switch ends the child before it runs anything.
    set_credentials(pw.pw_uid, pw.pw_gid, user_.data());
  }
}

// Regains root as the effective user, then checks that the lookup succeeded. The exit status tells
// the two failures apart: 255 for the first, 126 for an unknown user.
void ZorqProcess::initialize() {
  if (geteuid() != 0 && seteuid(0) != 0) {
    dprintf(2, "Error: cannot set uid to %d. errno = %d\n", 0, errno);
    _exit(-1);
  }
  // Without the administrative user the program is not run under any other identity.
  if (uid_ < 0) _exit(126);
}

// Returns only if the exec failed, since a successful one replaces the process image. Without an
// environment of its own the program inherits the one of the calling process.
void VeridoZorqProcess::execIt() {
  // The argument vector goes to the program as it is: no shell re-reads it.
  if (spawn_envp())
    execve(spawn_path(), spawn_argv(), spawn_envp());
  else
    execv(spawn_path(), spawn_argv());
}
