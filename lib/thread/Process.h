#pragma once
// Child processes and their manager.
//
// A Process starts a program without a shell: fork, then in the child the subclass's
// initialize(), the descriptor set-up, the optional resource limits and credentials, and
// execIt() (execv, or execve when an environment was given); when the exec returns,
// exec_failure() and exit status 127 (126 when the limits or credentials could not be set, after
// init_failure()). The child keeps only the descriptors handed to it: with nfds = -1 its
// standard input, output and error are the parent's; with nfds >= 0 descriptor i is fds[i]
// (/dev/null for a null entry and for any of 0-2 not given); everything else is closed.
//
// When the child ends, the process manager (on the signal thread, or on the dispatcher's
// thread) records the wait status, calls terminated(), posts the exit event (post_ready) and
// then wakes wait_for_child(). Only children started here are reaped; a Process destroyed
// before its child ended leaves the child to be reaped quietly.
#include <sys/resource.h>
#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "lib/thread/UserIdentity.h"
#include "lib/util/String.h"

class FileDesc;
class SynchronizationEvent;
class ProcessMgr;

// getrlimit/setrlimit with 64-bit limits; resources as the system numbers them (0 CPU,
// 1 FSIZE, 2 DATA, 3 STACK, 4 CORE, 5 RSS, 6 NPROC, 7 NOFILE, 8 MEMLOCK, 9 AS, 10 LOCKS ...).
// 0, or -1 with errno (EINVAL for an unknown resource).
int zq_linux_getrlimit64(int resource, struct rlimit64* lim);
int zq_linux_setrlimit64(int resource, const struct rlimit64* lim);

class Process {
 public:
  Process();
  virtual ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  virtual void execIt();
  virtual void init_failure() {}
  virtual void initialize() {}
  virtual void exec_failure() {}
  virtual void terminated() {}

  // Each returns the child's process id, or -1 with errno. The argument list of spawnl ends
  // with a null pointer.
  int spawnl(SynchronizationEvent* event, int nfds, FileDesc** fds, const char* path,
             const char* arg0, ...);
  int spawnv(SynchronizationEvent* event, int nfds, FileDesc** fds, const char* path,
             char* const argv[]);
  int spawnve(SynchronizationEvent* event, int nfds, FileDesc** fds, const char* path,
              char* const argv[], char* const envp[]);
  // Starts the program with pipes as its standard input, output and error; the parent's ends
  // come back in fds (0 writes to the child's input, 1 and 2 read its output and error; the
  // caller owns them). 0, or -1 with errno and fds all null.
  int open(SynchronizationEvent* event, FileDesc* fds[3], const char* path, char* const argv[]);

  // Sends sig to the child; -1 with ESRCH once it has been reaped or before it started.
  int kill(int sig);
  // The wait status of a child that someone else waited for (its end is known, its status is
  // not): neither an exit nor a signal to WIFEXITED and WIFSIGNALED.
  static constexpr int STATUS_UNKNOWN = -1;
  // Blocks until the child has been reaped and its end delivered; its wait status (-1 when it
  // was never started, STATUS_UNKNOWN when another waiter took it).
  int wait_for_child();
  // The same, at most timeout_ms on the library's clock: past it the child (its whole process
  // group when it has one of its own) gets SIGKILL and is then waited for; *timed_out says so.
  int wait_for_child(int64_t timeout_ms, bool* timed_out);

  // Reads what is left on fd (up to end of file, its time-out or 64 KiB) and appends it to
  // text; with flag 0 each line is also logged as "name: line". Bytes read, or -1 on a read
  // error other than the time-out.
  static int reportStdErr(FileDesc* fd, const char* name, int flag, string& text);
  // The child handler registered for SIGCHLD: reaps every ended child started here.
  static void handle(int sig);

  // In the child: puts the spawn's descriptors in place and closes all others.
  void set_up_fds();
  // With nfds = -1: one descriptor (close-on-exec) the child keeps through the set-up up to
  // its exec, to report a failed exec on; -1 for none.
  void keep_descriptor(int fd) { keep_fd_ = fd; }

  // Optional set-up in the child before the exec. Groups: the user's supplementary groups
  // (looked up now, in the parent) or gid alone when user is null. The child takes the whole
  // identity (UserIdentity::take) or ends with 126 before it runs anything.
  void set_credentials(uid_t uid, gid_t gid, const char* user);
  // The child leads a process group of its own (first thing after the fork), so that a signal
  // to the group reaches whatever it starts.
  void set_own_group() { own_group_ = true; }
  void set_limit(int resource, rlim64_t soft, rlim64_t hard);

  pid_t pid() const { return pid_; }  // -1 until started
  int wait_status();
  // The resource usage of the ended child (zero until it was reaped).
  struct rusage resource_usage();
  int has_exited();
  SynchronizationEvent* exit_event() const { return event_; }

 protected:
  const char* spawn_path() const { return path_.c_str(); }
  char* const* spawn_argv() const { return argv_ptrs_.data(); }
  char* const* spawn_envp() const { return has_env_ ? env_ptrs_.data() : nullptr; }

 private:
  // How often wait_for_child with a time-out looks for the child's end itself.
  static constexpr int64_t REAP_SLICE_MS = 20;
  // Reaps this child if it ended and no reaper took it yet, and delivers its end; true then.
  bool reapSelf();
  friend class ProcessMgr;
  friend struct ProcessRegistry;
  int start(SynchronizationEvent* event, int nfds, FileDesc** fds, const char* path,
            char* const argv[], char* const envp[]);
  [[noreturn]] void run_child();

  pid_t pid_ = -1;
  int status_ = 0;
  struct rusage usage_ {};
  bool exited_ = false;  // reaped and delivered
  SynchronizationEvent* event_ = nullptr;
  std::mutex m_;
  std::condition_variable cv_;

  std::string path_;
  std::vector<std::string> argv_, env_;
  std::vector<char*> argv_ptrs_, env_ptrs_;
  bool has_env_ = false;
  int nfds_ = -1;
  std::vector<int> fds_;
  int keep_fd_ = -1;

  bool set_creds_ = false;
  bool own_group_ = false;
  UserIdentity identity_;
  struct Limit {
    int resource;
    struct rlimit64 lim;
  };
  std::vector<Limit> limits_;
};

class ProcessMgr {
 public:
  virtual ~ProcessMgr() = default;
  // The first time only: registers Process::handle for SIGCHLD.
  virtual void init();
  virtual void lock() { init(); }
  virtual void unlock() {}
  virtual void ready() {}
  virtual int initial_code() { return 0; }
  // Forks and runs the child side of p; 0, or -1 with errno.
  virtual int spawn(Process* p);
  // Forks only: the child's id in the parent (the child is reaped as p's), 0 in the child, -1
  // with errno on failure.
  virtual int fork(Process* p);
  // The end of p's child: terminated(), then the exit event.
  virtual void post(Process* p);

 protected:
  int initialized = 0;
};

class ProcessQueuedInterrupt {
 public:
  // The process manager every Process uses; the library's own unless a program installs one.
  static ProcessMgr* process_manager;
};
