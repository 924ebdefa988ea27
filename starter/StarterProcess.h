#pragma once
// A child process of the starter (a prolog, a program, a task, an epilog, the privilege
// check ...), as the job manager and the status manager see it. Its end is handed to the job
// manager that started it.
#include <sys/resource.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "lib/thread/Process.h"
#include "lib/thread/UserIdentity.h"
#include "lib/util/String.h"

class Environment;
class FileDesc;
class JobMgr;
class StatusFile;
class TaskInstance;

class StarterProcess : public Process {
 public:
  // Process kinds.
  enum Kind {
    PROLOG = 0, UE_PROLOG = 1, CHECK_PRIV = 2, PROGRAM = 3, TASK = 4, EPILOG = 5, UE_EPILOG = 6,
    KIND_7 = 7, KIND_8 = 8, KIND_9 = 9, KIND_10 = 10, KIND_11 = 11
  };
  // Exit code of a privilege check whose identity could not be set; of one that could not be
  // executed.
  enum { EXIT_NO_IDENTITY = 1, EXIT_NO_EXEC = 4 };

  // A process that the job manager starts itself.
  StarterProcess(int kind, JobMgr* mgr) : kind_(kind), mgr_(mgr) {}
  // A process known only by its id (one the starter did not fork).
  StarterProcess(int kind, pid_t pid) : kind_(kind), pid_(pid) {}
  ~StarterProcess() override;

  virtual void readPipe() {}
  // In the child, before the exec: the set-up of the process kind.
  void initialize() override;
  void exec_failure() override;
  // The child ended: its job manager hears of it.
  void terminated() override;

  int kind() const { return kind_; }
  pid_t pid() const { return Process::pid() > 0 ? Process::pid() : pid_; }
  // The wait status once the process has ended: the one set, else the library's record.
  // (The library records the status before it reports the end.)
  int waitStatus() { return Process::pid() > 0 && !wait_status_set_ ? wait_status() : wait_status_; }
  void setWaitStatus(int s) {
    wait_status_ = s;
    wait_status_set_ = true;
  }
  // The usage of the ended child: the library's record of it, or the one set.
  struct rusage usage() {
    return Process::pid() > 0 ? Process::resource_usage() : usage_;
  }
  void setUsage(const struct rusage& u) { usage_ = u; }
  int startupFailed() const { return startup_failed_; }
  void setStartupFailed() { startup_failed_ = 1; }
  // The program the process runs (its name for messages).
  const string& programName() const { return program_; }
  void setProgramName(const string& p) { program_ = p; }
  // The task instance a program or task process runs (not owned).
  TaskInstance* instance() const { return instance_; }
  void setInstance(TaskInstance* i) { instance_ = i; }
  // The identity the child takes (looked up in the parent, taken in the child): its groups
  // are exactly the user's, and it cannot become root again afterwards.
  void setIdentity(uid_t uid, gid_t gid, const char* user, mode_t umask_value);
  void setIdentity(const UserIdentity& identity) {
    switch_identity_ = true;
    identity_ = identity;
  }
  bool hasIdentity() const { return switch_identity_; }
  // In the child: UserIdentity::take of the identity set; 0, or -1 with errno (and the stage
  // that failed in failedStage()). A child without an identity set is refused.
  int switchIdentity();
  UserIdentity::Stage failedStage() const { return failed_stage_; }
  mode_t umaskValue() const { return umask_; }
  // What the child executes, for the check before its exec and the failure's message: the
  // program the shell runs (its first word), the shell, and the whole command line.
  void setCommand(const std::string& shell, const std::string& program, const std::string& line) {
    shell_ = shell;
    program_word_ = program;
    command_line_ = line;
  }
  const std::string& shell() const { return shell_; }
  const std::string& programWord() const { return program_word_; }
  const std::string& commandLine() const { return command_line_; }
  // In the child of a program or task: the exec of failing (the shell or the program it is
  // to run) fails with error. The message ("Cannot exec process for program ...", with a stat
  // check of failing) goes to the job's error file and to the starter; the child ends with
  // 255, a start-up failure.
  [[noreturn]] void execFailed(int error, const std::string& failing);
  // The value of the last NAME= entry of the environment the child is given; null when none.
  const char* environmentValue(const char* name) const;
  // A task whose standard files are the descriptors it is given (a passed connection), not
  // the step's files; and one that opens the step's output and error to append to them (the
  // tasks of an MPICH step share them).
  void setGivenStdio(bool given) { given_stdio_ = given; }
  bool givenStdio() const { return given_stdio_; }
  void setAppendOutput(bool append) { append_output_ = append; }
  bool appendOutput() const { return append_output_; }
  // The environment the child is given (null before a spawn with one).
  char* const* childEnvironment() const { return spawn_envp(); }
  // The directory the child changes to before its exec ("" for none).
  void setHomeDir(const std::string& dir) { home_ = dir; }
  const std::string& homeDir() const { return home_; }
  // The write end a child reports a failure before its exec on (closed at the exec), and the
  // read end the starter keeps; -1 when none.
  int failureFd[2] = {-1, -1};

 private:
  int kind_;
  JobMgr* mgr_ = nullptr;
  pid_t pid_ = -1;
  int wait_status_ = 0;
  bool wait_status_set_ = false;
  struct rusage usage_ {};
  int startup_failed_ = 0;
  string program_;
  TaskInstance* instance_ = nullptr;
  bool switch_identity_ = false;
  UserIdentity identity_;
  UserIdentity::Stage failed_stage_ = UserIdentity::NONE;
  std::string home_;
  std::string shell_, program_word_, command_line_;
  mode_t umask_ = 022;
  bool given_stdio_ = false;
  bool append_output_ = false;
};

// A task process of the step (the master task or another).
class TaskProcess : public StarterProcess {
 public:
  using StarterProcess::StarterProcess;
};

// A child whose output (standard output and error on one pipe) the starter reads on its
// dispatcher as it comes, in readPipe.
class PipedProcess : public StarterProcess {
 public:
  using StarterProcess::StarterProcess;
  ~PipedProcess() override;
  // The pipe; 0, or -errno. The write end goes to the child, then closeWriteEnd().
  int initPipe();
  FileDesc* writeEnd() const { return write_; }
  void closeWriteEnd();
  // Waits for the output on the dispatcher.
  void watch();

 protected:
  // Done with the output: the read end is closed.
  void closeReadEnd();
  FileDesc* read_ = nullptr;

 private:
  static void pipeReady(void* process);
  FileDesc* write_ = nullptr;
};

// The user environment prolog, run as the owner. What it writes (its output and error share
// one pipe) is read as commands: a line "env NAME=value" adds NAME=value to the environment of
// the step's later processes, as data that no shell evaluates. It is complete once it has both
// exited and closed its output; what it left running in its process group is ended when it
// exits, so nothing it started can hold the step up.
class PrologProcess : public PipedProcess {
 public:
  enum { BUFFER = 1024 };
  PrologProcess(JobMgr* mgr, Environment* env, StatusFile* file)
      : PipedProcess(UE_PROLOG, mgr), env_(env), file_(file) {}

  void readPipe() override;
  void terminated() override;
  // Takes the complete lines of text as commands (the reading's second half; tests).
  void take(const char* text, size_t n);

 private:
  void command(const char* line);
  Environment* env_;
  StatusFile* file_;
  char buffer_[BUFFER] = {};
  int count_ = 0;
  // A line longer than the buffer is dropped up to its newline.
  bool dropping_ = false;
  bool pipe_closed_ = false;
  bool exited_ = false;
};
