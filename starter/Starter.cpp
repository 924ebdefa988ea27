#include "starter/Starter.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/model/Job.h"
#include "lib/model/SharedRecords.h"
#include "lib/model/Step.h"
#include "lib/model/ZqMachine.h"
#include "lib/thread/Thread.h"
#include "zqapi/net/Socket.h"
#include "zqapi/thread/ThreadInternal.h"
#include "lib/trans/StarterLinks.h"
#include "starter/JobMgr.h"
#include "starter/StarterStep.h"
#include "starter/StarterTransactions.h"
#include "zqapi/config/ZorqUserid.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/config/ZqStanza.h"
#include "zqapi/identity/ClusterProof.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/Printer.h"
#include "zqapi/object/ContextFactory.h"
#include "zqapi/util/Mailer.h"
#include "zqapi/util/Version.h"

Starter* Starter::theStarter = nullptr;
string Starter::step_id = "<Uninitialized Job>";

namespace {

const char* const kInit = "<Uninitialized Job>";
constexpr int kDefaultOrphanMs = 5000;

string localText(const char* key) {
  return ZqConfig::local_machine ? ZqConfig::local_machine->get_text(key, "") : string();
}
int localInt(const char* key, int dflt) {
  return ZqConfig::local_machine ? ZqConfig::local_machine->get_int(key, dflt) : dflt;
}

// The core-dump handler's state, prepared before any signal can arrive.
char g_core_dir[4096] = "/tmp";

}  // namespace

const char* Starter::coreDir() { return g_core_dir; }

void Starter::setCoreDir(const char* dir) {
  const size_t n = dir ? strlen(dir) : 0;
  if (n > 0 && n < sizeof g_core_dir) memcpy(g_core_dir, dir, n + 1);
}

namespace {
uid_t g_admin_uid = 0;
gid_t g_admin_gid = 0;

int log_fd() {
  Printer* p = Printer::acquireDefPrinter();
  if (p == nullptr) return -1;
  int fd = -1;
  if (PrinterObj* o = p->output())
    if (FILE* fp = o->get_fp()) fd = fileno(fp);
  p->rel_ref();
  return fd;
}
int g_log_fd = -1;

void write_log(const char* text, size_t n) {
  if (g_log_fd >= 0) {
    ssize_t w = ::write(g_log_fd, text, n);
    (void)w;
  }
}

}  // namespace

extern "C" void coredump_handler(int sig) {
  char num[8];
  int n = 0;
  int v = sig;
  char rev[8];
  do {
    rev[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0 && n < 4);
  for (int i = 0; i < n; ++i) num[i] = rev[n - 1 - i];
  write_log("SIGNAL ", 7);
  write_log(num, static_cast<size_t>(n));
  write_log(" .. performing coredump to /tmp.\n", 33);
  if (setuid(0) == 0) {
  }
  if (setegid(g_admin_gid) == 0 && seteuid(g_admin_uid) == 0) {
  }
  struct rlimit unlimited {RLIM_INFINITY, RLIM_INFINITY};
  setrlimit(RLIMIT_CORE, &unlimited);
  if (chdir("/tmp") != 0) write_log("Unable to chdir to /tmp.\n", 25);
  signal(sig, SIG_DFL);
  if (chdir(g_core_dir) != 0) write_log("Unable to chdir to coredir, defaulting to /tmp.\n", 48);
  kill(getpid(), sig);
}

void OrphanTimerEvent::post_ready() {
  if (starter) starter->check_orphan();
}

Starter::Starter(int kind) : ZqSingleNetProcess(kind) {
  theStarter = this;
  register_shared_records();
}

Starter::~Starter() {
  orphan_timer_.cancel();
  stopServing(&child_listen_);
  stopServing(&pos_listen_);
  // The parallel task socket is watched by the dispatcher directly.
  if (pos_listen_.socket != nullptr) dispatcher_forget_fd(pos_listen_.socket->fd());
  delete config_record_;
  if (job_) job_->rel_ref("Starter::~Starter");
  if (master_listen_.socket != nullptr) dispatcher_forget_fd(master_listen_.socket->fd());
  job_ = nullptr;
  if (theStarter == this) theStarter = nullptr;
}

void Starter::setJob(Job* j) {
  if (j) j->get_ref("Starter::setJob");
  if (job_) job_->rel_ref("Starter::setJob");
  job_ = j;
}

void Starter::setOptions(const string& protocol, const string& comm, const string& step,
                         int recover) {
  startd_protocol_ = protocol;
  startd_comm_ = comm;
  step_id_ = step;
  recovery_ = recover;
}

const string& Starter::commDirectory() {
  comm_ = localText("COMM");
  return comm_;
}

// ---- Start-up ----

int Starter::main(int argc, char** argv) {
  static const char* const fn = "virtual int Starter::main(int, char**)";
  set_dprintf_command(myName());
  initial_ppid_ = getppid();
  initialize(argc, argv);
  SemaphoreConfig& lock = ZqConfig::configLock();
  config_read(lock, fn);
  config();
  init_userid();
  set_sigs();
  // The dispatcher takes the lock itself around what it runs (SIGHUP for writing).
  config_release(lock, fn);
  startThreads();
  return exit_status_;
}

void Starter::initialize(int argc, char** argv) {
  program_path_ = argc > 0 && argv[0] ? argv[0] : "Zorq_starter";
  const char* slash = strrchr(program_path_.data(), '/');
  program_name_ = slash ? slash + 1 : program_path_.data();
  setsid();
  umask(0);
  parseOptions(argc, argv);
  initCommandTable();
  starter_command_table();
}

void Starter::parseOptions(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (a == nullptr || a[0] != '-') continue;
    if (strlen(a) != 2) usage();
    const bool has_value = i + 1 < argc && argv[i + 1] != nullptr;
    switch (a[1]) {
      case 'C':
        if (has_value) core_dir_ = argv[++i];
        break;
      case 'c':
        if (has_value) startd_comm_ = argv[++i];
        break;
      case 'p':
        if (has_value) startd_protocol_ = argv[++i];
        break;
      case 's':
        if (has_value) step_id_ = argv[++i];
        break;
      case 'k':
        // Only a name a cluster's key file can have: it names that file.
        if (has_value && cluster_key_name_ok(string(argv[i + 1]))) schedd_cluster_ = argv[i + 1];
        if (has_value) ++i;
        break;
      case 'r':
        recovery_ = 1;
        break;
      case 'v':
        printVersion();
        ::exit(EXIT_VERSION);
      default:
        usage();
    }
  }
}

void Starter::printVersion() {
  struct utsname u;
  string os = "Linux";
  if (uname(&u) == 0) os = string(u.sysname) + " " + u.release;
  auto* out = new PrinterToStdout();
  out->setName("stdout");
  Printer* p = new Printer(out, D_ALWAYS);
  Printer::setDefPrinter(p);
  dprintfx(D_CATALOG | D_ALWAYS | D_NOHEADER, 1, 1, "%1$-16s %2$s  %3$s  %4$s  %5$s  %6$d\n",
           program_name_.data(), ZQ_RELEASE_TEXT, ZQ_BUILD_LEVEL, zq_build_date(), os.data(),
           ZqStream::CURRENT_VERSION);
}

void Starter::usage() {
  fprintf(stderr, "Usage: %s -p protocol [-c comm_directory] [-C core_directory] [-s step_id] "
                  "[-k cluster] [-r] [-v]\n", program_name_.length() ? program_name_.data() : myName());
  ::exit(EXIT_USAGE);
}

void Starter::config() {
  context_factory().add_context_allocator(KIND_Step, &StarterStep::createStarterStep);
  ZqNetProcess::config();
  if (config_failed_) ::exit(1);
  // Tells later when the configuration files changed.
  delete config_record_;
  config_record_ = allocateConfig();
  // The log is open before anything about the command line is said.
  init_printer(0);
  setCoreDumpHandlers();
  if (startd_protocol_.length() == 0) {
    dprintfx(D_ALWAYS, "Startd protocol version was not passed. Exiting\n");
    ::exit(EXIT_NO_PROTOCOL);
  }
  dprintfx(D_STARTER, "Startd protocol version \"%s\" passed.\n", startd_protocol_.data());
  char* end = nullptr;
  errno = 0;
  long v = strtol(startd_protocol_.data(), &end, 10);
  if (end == startd_protocol_.data() || *end != '\0' || errno != 0) {
    dprintfx(D_ALWAYS, "Non-numeric startd protocol version\"%s\" was passed. Exiting\n",
             startd_protocol_.data());
    ::exit(EXIT_PROTOCOL_NOT_NUMERIC);
  }
  if (v != STARTER_PROTOCOL_VERSION) {
    dprintfx(D_ALWAYS,
             "Startd protocol version \"%s\" does not match starter protocol version \"%d\". "
             "Exiting\n",
             startd_protocol_.data(), STARTER_PROTOCOL_VERSION);
    ::exit(EXIT_PROTOCOL_MISMATCH);
  }
  if (startd_comm_.length() > 0) {
    dprintfx(D_STARTER, "Startd communication directory \"%s\" passed.\n", startd_comm_.data());
    if (startd_comm_ != commDirectory()) {
      reportCommDirError();
      dprintfx(D_ALWAYS, "Starter exiting\n");
      ::exit(EXIT_COMM_MISMATCH);
    }
  }
  startd_sock_path_ = starter_startd_socket_path(commDirectory(), getpid());
  if (step_id_.length() == 0) enableOrphanTimer();
  dprintfx(D_ALWAYS, "%s ********** STARTER starting up ***********\n", step_id.data());
}

void Starter::reportCommDirError() {
  dprintfx(D_STARTER, "Reporting communication directory inconsistency to administrators.\n");
  string to;
  SimpleVector<string> admins(0, 4);
  if (ZqConfig::this_cluster) ZqConfig::this_cluster->get_list("ZORQ_ADMIN", admins);
  for (int i = 0; i < admins.size(); ++i) to += admins[i] + " ";
  LocalMailer mail;
  mail.initialize(to, string(), string("Zorqen Problem\n"));
  string machine = localMachine() ? localMachine()->name() : string("?");
  string line;
  dprintfToBuf(line, 3,
               "The communication directory, \"%s\",  in use by startd on \"%s\", is inconsistent "
               "with the communication directory, \"%s\", specified by the \"COMM\" keyword in the "
               "configuration file.\n",
               startd_comm_.data(), machine.data(), commDirectory().data());
  dprintfx(D_ALWAYS, "%s", line.data());
  mail.append_line(line.data());
  dprintfToBuf(line, 3, "Starter processes cannot run on %s with this inconsistency.\n",
               machine.data());
  dprintfx(D_ALWAYS, "%s", line.data());
  mail.append_line(line.data());
  dprintfToBuf(line, 3,
               "Either the \"COMM\" keyword in the configuration file must be changed, or Zorqen "
               "must be recycled on %s\n",
               machine.data());
  dprintfx(D_ALWAYS, "%s", line.data());
  mail.append_line(line.data());
  mail.send();
}

void Starter::setCoreDumpHandlers() {
  if (core_dir_.length() > 0 && core_dir_.length() < static_cast<int>(sizeof g_core_dir)) {
    setCoreDir(core_dir_.data());
    if (chdir(g_core_dir) != 0) {
    }
  }
  for (int sig : {SIGSEGV, SIGABRT, SIGILL}) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) == 0) sigaction(sig, &old, nullptr);
    signal(sig, coredump_handler);
  }
}

void Starter::form_logfilename(string& name) {
  if (log_file_name_.length() == 0) {
    log_file_name_ = localText("STARTER_LOG");
    if (log_file_name_.length() > 0)
      log_file_name_ += string(".") + string(static_cast<int>(getpid()));
  }
  name = log_file_name_;
}

void Starter::init_printer(int level) {
  int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (fd >= 0 && fd != 2) {
    dup2(fd, 2);
    ::close(fd);
  }
  ZqNetProcess::init_printer(level);
  g_log_fd = log_fd();
}

string Starter::get_debugflags() { return localText("STARTER_DEBUG"); }
int Starter::get_max_log_size() { return localInt("MAX_STARTER_LOG", 0); }
int Starter::get_max_logbuffer_size() { return localInt("STARTER_LOG_BUFFER", 0); }
int Starter::get_trunc_on_open() { return localInt("TRUNC_STARTER_LOG_ON_OPEN", 0); }

void Starter::init_userid() {
  ZorqUserid::init_userid(myName());
  ZqUserInfo info = ZorqUserid::info();
  admin_name_ = info.name;
  admin_group_ = info.group;
  admin_uid_ = info.uid;
  admin_gid_ = info.gid;
  admin_home_ = info.home;
  g_admin_uid = admin_uid_;
  g_admin_gid = admin_gid_;
  if (getegid() != admin_gid_ && setegid(admin_gid_) != 0)
    dprintfx(D_CATALOG | D_ALWAYS, 28, 68,
             "%1$s: 2539-442 Attention: Cannot set groupid to %2$d(%3$s). Attempting to continue...\n",
             dprintf_command(), static_cast<int>(admin_gid_), admin_group_.data());
  if (geteuid() != admin_uid_ && seteuid(admin_uid_) != 0)
    dprintfx(D_CATALOG | D_ALWAYS, 28, 67,
             "%1$s: 2539-441 Attention: Cannot set userid to %2$d(%3$s). Attempting to continue...\n",
             dprintf_command(), static_cast<int>(admin_uid_), admin_name_.data());
}

ZqConfig* Starter::allocateConfig() { return new ZqConfigStart; }

// ---- Orphan watch ----

void Starter::enableOrphanTimer() {
  orphan_timer_.cancel();
  int seconds = ZqConfig::this_cluster
                    ? ZqConfig::this_cluster->get_int("POLLING_FREQUENCY", 5, 0, 86400)
                    : 5;
  int64_t ms = static_cast<int64_t>(seconds) * 1000;
  if (ms == 0) {
    dprintfx(D_ALWAYS, "The \"%s\" value (%d) is not valid. Using default %d milliseconds.\n",
             "POLLING_FEQUENCY", 0, kDefaultOrphanMs);
    ms = kDefaultOrphanMs;
  }
  orphan_timer_.enable(ms, &orphan_event_);
}

void Starter::check_orphan() {
  if (job_ != nullptr) {
    orphan_timer_.cancel();
    return;
  }
  // The parent at start-up is the execute-node daemon; once it is gone the process has a new
  // parent (init, or a subreaper in a container).
  pid_t ppid = getppid();
  if (ppid == 1 || ppid != initial_ppid_) {
    dprintfx(D_CATALOG | D_ALWAYS, 28, 78, "%1$s: 2539-452 %2$s is orphaned! Exiting...\n",
             dprintf_command(), program_name_.data());
    deleteLogFile();
    exit(EXIT_OK);
  }
  if (config_record_ == nullptr) config_record_ = allocateConfig();
  if (!config_record_->isUptoDate()) {
    ZqNetProcess::init_params();
    delete config_record_;
    config_record_ = allocateConfig();
    dprintfx(D_ALWAYS, "%s ***STARTER reconfig due to config files modification****\n",
             step_id.data());
  }
  enableOrphanTimer();
}

void Starter::deleteLogFile() {
  if (log_file_name_.length() > 0) ::unlink(log_file_name_.data());
}

// ---- Signals ----

void Starter::set_sigs() {
  for (int sig : {SIGCONT, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGTSTP, SIGUSR1, SIGUSR2})
    registerSignal(sig);
  Thread::origin_thread->ignore_signal(SIGPIPE);
}

void Starter::handleSigcont() {
  if (job_mgr_) job_mgr_->resumeOrder();
}

void Starter::handleSighup() {
  static const char* const fn = "virtual void Starter::handleSighup()";
  if (job_mgr_) {
    // The order sends the final report, whose transaction reads the configuration: on the
    // one thread the write lock cannot be held across it.
    string why = "Starter::handleSighup: Job is assigned to starter.";
    job_mgr_->rejectOrder(why);
  } else if (step_id_.length() == 0 && job_ == nullptr) {
    SemaphoreConfig& lock = ZqConfig::configLock();
    config_write(lock, fn);
    ZqNetProcess::init_params();
    enableOrphanTimer();
    dprintfx(D_ALWAYS, "%s ********** STARTER reconfig ***********\n", step_id.data());
    config_release(lock, fn);
  }
}

void Starter::handleSigint() {
  if (job_mgr_) {
    job_mgr_->removeOrder();
    return;
  }
  dprintfx(D_ALWAYS, "STARTER received SIGINT before Job Manager is created.Exiting\n");
  exit(EXIT_OK);
}

void Starter::handleSigquit() {
  if (job_mgr_) {
    job_mgr_->killOrder();
    return;
  }
  dprintfx(D_ALWAYS, "STARTER received SIGQUIT before Job Manager is created.Exiting\n");
  exit(EXIT_OK);
}

void Starter::handleSigterm() {
  if (job_mgr_) {
    job_mgr_->vacateOrder();
    return;
  }
  deleteLogFile();
  exit(EXIT_OK);
}

void Starter::handleSigtstp() {
  if (job_mgr_) job_mgr_->vacateOrder();
}

void Starter::handleSigusr1() {
  if (job_mgr_) job_mgr_->suspendOrder();
}

void Starter::handleSigusr2() {
  if (job_mgr_) job_mgr_->flushOrder();
}

// ---- Ending ----

void Starter::exit(int code) {
  child_listen_.close();
  pos_listen_.close();
  if (child_sock_path_.length() > 0) ::unlink(child_sock_path_.data());
  if (pos_listen_.path.length() > 0) ::unlink(pos_listen_.path.data());
  if (startd_sock_path_.length() > 0) ::unlink(startd_sock_path_.data());
  shutdown();
  dprintfx(D_ALWAYS, "%s ********** STARTER exiting ***************\n", step_id.data());
  ::exit(code);
}

// ---- Who may talk to the starter ----

int Starter::admitLocalPeer(UnixListenInfo* via, const ProvenIdentity& who, int number) {
  if (who.method != ProvenIdentity::LOCAL_PEER) return 0;
  const bool child = via == &child_listen_;
  // Process ids of tasks, the Grallix requests and the spawner's errors come from the step's
  // own processes, on the child socket: the kernel's peer process id decides, not the
  // sender's user.
  if (number == 122 || number == 151 || number == 188 || number == 189)
    return child && job_mgr_ != nullptr && job_mgr_->stepProcess(who.pid);
  // Checkpoint orders come from the execute-node daemon, on its own socket, only.
  if (number == 94) return !child && (who.uid == 0 || who.uid == admin_uid_);
  if (who.uid == 0 || who.uid == admin_uid_ || who.uid == getuid()) return 1;
  // The step's own processes run as the job's owner and reach only the child socket, with
  // the transactions meant for them: start-up failures, and checkpoints the job takes itself.
  if (child && job_ != nullptr && static_cast<int>(who.uid) == job_->credential().uid)
    return number == 87 || number == 93;
  return 0;
}
