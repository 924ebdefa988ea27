/*
 * Runs the execute-node daemon around its job steps: it reads the configuration, restores the
 * steps kept by an earlier run, reports the machine to the central manager and ends the starters
 * at shutdown. The step table, the run classes and the machine state are shared between detached
 * threads under m_, while stop_m_ guards the stop flag and the reporter's wake count. startThreads
 * relies on the paths and settings that init_params and config leave behind. Starters can outlive
 * the daemon and be taken over by the next one, which then has to look for their end by pid.
 */
#include "startd/Startd.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "lib/hier/Hierarchical.h"
#include "lib/hier/StartdLink.h"
#include "lib/model/Job.h"
#include "lib/model/SharedRecords.h"
#include "lib/model/Status.h"
#include "lib/model/Step.h"
#include "lib/model/SwitchWindows.h"
#include "lib/model/ZqMCluster.h"
#include "lib/model/ZqMachine.h"
#include "lib/model/ZqRunpolicy.h"
#include "lib/thread/Clock.h"
#include "lib/thread/Thread.h"
#include "lib/trans/Machine.h"
#include "lib/trans/MachineQueue.h"
#include "startd/StartdTransactions.h"
#include "zqapi/config/ZorqUserid.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/config/ZqStanza.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/Printer.h"
#include "zqapi/object/RecordBuffer.h"
#include "zqapi/util/HostName.h"

extern char** environ;

Startd* Startd::theStartd = nullptr;

namespace {

const char* const kStateFile = "startd.state";

// Gives dflt as long as no local machine configuration is loaded, so callers need no null check of
// their own.
string localText(const char* key, const char* dflt = "") {
  return ZqConfig::local_machine ? ZqConfig::local_machine->get_text(key, dflt) : string(dflt);
}
int localInt(const char* key, int dflt, int lo = INT_MIN, int hi = INT_MAX) {
  return ZqConfig::local_machine ? ZqConfig::local_machine->get_int(key, dflt, lo, hi) : dflt;
}

int64_t wallSeconds() { return Clock::current()->wall_ms() / 1000; }

// How often a shutdown looks whether the starters it took over at its start have ended.
constexpr int64_t kAdoptedTickMs = 100;

}  // namespace

// Signal 0 only tests whether the process exists, and EPERM means that it does, under another
// user. Pids of 0 and below are refused first because kill would take them as process groups.
bool pidAlive(pid_t pid) {
  if (pid <= 0) return false;
  if (kill(pid, 0) != 0) return errno == EPERM;
  // A zombie nobody reaped yet has ended all the same.
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  // The command name stands in parentheses and may itself hold spaces or a ')', so the state
  // letter is looked for after the last one: in "42 (a) b) Z 1" it is found two characters further
  // on. If the stat file gives no text, the process counts as alive.
  size_t close = text.rfind(')');
  return !(close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z');
}

Startd::Startd() : ZqNetProcess(1) {
  theStartd = this;
  // A task spawner's connection goes to the step's starter with what follows its step id.
  records_read_exactly_ = true;
  register_shared_records();
}

Startd::~Startd() {
  // An entry's job and status each hold a reference that is given back here; either pointer may be
  // null.
  for (auto& [id, s] : steps_) {
    if (s.job) s.job->rel_ref("Startd::~Startd");
    if (s.status) s.status->rel_ref("Startd::~Startd");
  }
  // Cleared only while it still points here, so that the end of one object does not wipe out the
  // registration of a later one.
  if (theStartd == this) theStartd = nullptr;
}

// ---- names, ports, log settings ------------------------------------------------------------

int Startd::netprocessStreamPort() {
  return ZqConfig::this_cluster
             ? ZqConfig::this_cluster->get_int("STARTD_STREAM_PORT", DEFAULT_STREAM_PORT, 1, 65535)
             : DEFAULT_STREAM_PORT;
}

const char* Startd::netprocessUnixPath() {
  // Built at the first call and kept, because the returned pointer leads into unix_path_ and has
  // to stay valid after the return.
  if (unix_path_.length() == 0) unix_path_ = commDirectory() + "/" + startd_link::STARTD_UNIX_STREAM;
  return unix_path_.data();
}

const char* Startd::netprocessUnixDgramPath() {
  if (dgram_path_.length() == 0)
    dgram_path_ = commDirectory() + "/" + startd_link::StartdUnixDgramFileName;
  return dgram_path_.data();
}

void Startd::form_logfilename(string& name) { name = localText("STARTD_LOG"); }
string Startd::get_debugflags() {
  string flags = localText("STARTD_DEBUG");
  // -d: the daemon's own categories and the transport's on top of the configured ones.
  if (debugging()) flags += " D_FULLDEBUG D_STARTD D_DAEMON D_HIERARCHICAL D_STREAM";
  return flags;
}
int Startd::get_max_log_size() { return localInt("MAX_STARTD_LOG", 0); }
int Startd::get_max_logbuffer_size() { return localInt("STARTD_LOG_BUFFER", 0); }
int Startd::get_trunc_on_open() { return localInt("TRUNC_STARTD_LOG_ON_OPEN", 0); }

string Startd::myMachineName() {
  Machine* m = localMachine();
  return m ? m->name() : string(localOfficialHostname());
}

int Startd::scheddPort() {
  return ZqConfig::this_cluster
             ? ZqConfig::this_cluster->get_int("SCHEDD_STREAM_PORT", 9605, 1, 65535)
             : 9605;
}

// ---- configuration -----------------------------------------------------------------------------

void Startd::initialize(int argc, char** argv) {
  ZqNetProcess::initialize(argc, argv);
  // The loop stops one short of the last argument, so that a "-c" always has a value behind it.
  // The last "-c" given wins.
  for (int i = 1; i + 1 < argc; ++i)
    if (strcmp(argv[i], "-c") == 0) comm_arg_ = argv[i + 1];
  extern void startd_command_table(Startd*);
  startd_command_table(this);
}

// Also serves a reread, while other threads are running: the settings below change under m_, and
// the counts of classes in use are carried over instead of being reset.
void Startd::init_params() {
  ZqNetProcess::init_params();
  if (config_failed_ || ZqConfig::this_cluster == nullptr) return;
  std::lock_guard<std::mutex> g(m_);
  polling_ = localInt("POLLING_FREQUENCY", 5, 1, 86400);
  polls_per_update_ = localInt("POLLS_PER_UPDATE", 24, 1, 100000);
  cm_recovery_timeout_ = localInt("CM_RECOVERY_TIMEOUT", 300, 0, 86400);
  enforce_resources_ = ZqConfig::this_cluster->get_bool("ENFORCE_RESOURCES", 0) ? 1 : 0;
  // The cluster's value is the default for the machine's own stanza, so a stanza without the
  // keyword leaves it as it is.
  if (ZqStanza* st = ZqConfig::get_stanza(myMachineName().data(), ZQ_STANZA_MACHINE)) {
    enforce_resources_ = st->get_bool("enforce_resources", enforce_resources_) ? 1 : 0;
    st->rel_ref();
  }
  string spool = localText("SPOOL", "/var/spool/zorq");
  execute_dir_ = localText("EXECUTE", (spool + "/execute").data());
  state_file_ = execute_dir_ + "/" + kStateFile;
  starter_program_ = localText("STARTER");
  if (starter_program_.length() == 0) starter_program_ = localText("BIN") + "/Zorq_starter";
  start_expr_ = localText("START");
  HierarchicalCommunique::global_fanout = ZqConfig::this_cluster->get_int("HIERARCHICAL_FANOUT", 2, 1, HierarchicalCommunique::MAX_FANOUT);

  // Run classes: CLASS = name(count) ..., or a name once per initiator. The counts in use
  // carry over a reread.
  SimpleVector<string> items;
  ZqConfig::local_machine->get_list("CLASS", items);
  std::vector<RunClass> fresh;
  for (int i = 0; i < items.size(); ++i) {
    std::string item = items[i].data();
    int count = 1;
    size_t open = item.find('(');
    if (open != std::string::npos && item.back() == ')') {
      // For "small(4)" the parenthesis is at 5 and the size is 8, so one character is taken from
      // position 6: "4". Text that is not a number gives 0, which keeps the class known but
      // without initiators.
      count = atoi(item.substr(open + 1, item.size() - open - 2).c_str());
      item = item.substr(0, open);
    }
    if (item.empty() || count < 0) continue;
    bool merged = false;
    for (RunClass& c : fresh)
      if (strcmp(c.name.data(), item.c_str()) == 0) {
        // "small small" and "small(2)" come to the same maximum of 2, and "small(2) small" to 3.
        c.max += count;
        merged = true;
      }
    if (!merged) fresh.push_back({string(item.c_str()), count, 0, 0});
  }
  int total = 0;
  for (RunClass& c : fresh) {
    total += c.max;
    for (const RunClass& old : classes_)
      if (strcmp(old.name.data(), c.name.data()) == 0) {
        c.inuse = old.inuse;
        c.draining = old.draining;
      }
  }
  classes_ = fresh;
  // Without MAX_STARTERS the bound is the sum over the classes: small(4) and large(2) allow 6.
  max_starters_ = localInt("MAX_STARTERS", total, 0, 100000);
  switch_handled_ = switch_tables::daemonHandles();
  prestarted_count_ = localInt("PRESTARTED_STARTERS", 0, 0, 1000);

  // The multicluster's stanzas: which machines of another cluster run its job queue daemons.
  ZqMCluster::load();
  SimpleVector<string> admins;
  ZqConfig::this_cluster->get_list("ZORQ_ADMIN", admins);
  admins_ = admins;
  string userid = ZqConfig::this_cluster->get_text("ZORQ_USERID", "zorq");
  ZqUserInfo u;
  // An administrative name that cannot be looked up leaves the uid at -1, which is no valid user
  // id.
  admin_uid_ = zq_lookup_user(userid.data(), u) == 0 ? u.uid : static_cast<uid_t>(-1);

  struct timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  config_time_s_ = ts.tv_sec;
  config_time_us_ = ts.tv_nsec / 1000;
}

void Startd::config() {
  ZqNetProcess::config();
  if (config_failed_) return;
  // The starters check their -c against COMM; a daemon started with another directory
  // would start starters that all refuse to run.
  string configured = localText("COMM");
  if (comm_arg_.length() && configured.length() && strcmp(comm_arg_.data(), configured.data()) != 0) {
    dprintfx(D_ALWAYS | D_TERMLOG,
             "%s: the communication directory \"%s\" given with -c differs from COMM \"%s\". "
             "Exiting.\n",
             myName(), comm_arg_.data(), configured.data());
    config_failed_ = 1;
    return;
  }
  struct stat st{};
  if (stat(execute_dir_.data(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    if (mkdir(execute_dir_.data(), 0755) != 0 && errno != EEXIST) {
      dprintfx(D_ALWAYS | D_TERMLOG, "%s: the execute directory %s cannot be made: %s.\n", myName(),
               execute_dir_.data(), strerror(errno));
      config_failed_ = 1;
      return;
    }
  }
  init_printer(0);
  dprintfx(D_ALWAYS, "************************************************\n");
  dprintfx(D_ALWAYS, "**          ZORQ_STARTD STARTING UP           **\n");
  dprintfx(D_ALWAYS, "************************************************\n");
  // Both times begin at the start of the daemon, so keyboard idle time is counted from here until
  // the first activity is reported.
  entered_state_ = wallSeconds();
  last_keyboard_ = entered_state_;
}

void Startd::set_sigs() {
  registerSignal(SIGINT);
  registerSignal(SIGTERM);
  registerSignal(SIGHUP);
  // With SIGPIPE ignored, a write to a connection closed by the other side fails with EPIPE
  // instead of ending the daemon.
  Thread::origin_thread->ignore_signal(SIGPIPE);
}

void Startd::reset_cm_queues(Machine* cm) {
  ZqNetProcess::reset_cm_queues(cm);
}

// ---- start-up ------------------------------------------------------------------------------------

void Startd::startThreads() {
  // Sockets of starters that are gone; live starters' sockets stay (they survive us).
  if (DIR* d = opendir(commDirectory().data())) {
    while (dirent* e = readdir(d)) {
      int pid = 0;
      char tail[32] = {0};
      // ".1234_startd_sun" gives the pid 1234 and the tail "startd_sun". Names without both parts
      // are left alone, as are other tails.
      if (sscanf(e->d_name, ".%d_%31s", &pid, tail) != 2) continue;
      if (strcmp(tail, "startd_sun") != 0 && strcmp(tail, "pos_sun") != 0) continue;
      if (!pidAlive(pid)) unlink((commDirectory() + "/" + e->d_name).data());
    }
    closedir(d);
  }
  // The steps of the state file are in the table before any order can arrive: a start order
  // taken first would rewrite the file without them.
  findCgroups();
  // Every change is kept by the durable rounds, from the start-up's own on.
  std::thread(&Startd::persisterMain, this).detach();
  std::thread(&Startd::viewWriterMain, this).detach();
  loadState();
  cleanCgroups();
  unloadOrphanWindows();
  if (startStreamConnectionThread() < 0 || startUnixConnectionThread() < 0) {
    dprintfx(D_ALWAYS, "%s: a listener could not be started.\n", myName());
    // This is the member Startd::exit, not the library's. A status other than 0 passes over
    // shutdownStarters, so the starters of the steps just loaded keep running.
    exit(1);
  }
  unixDgramListener().path = netprocessUnixDgramPath();
  // Only the daemons and the keyboard daemon (root or the administrative user) may write: the
  // socket appears with that mode, so no later chmod can undo one made meanwhile.
  unixDgramListener().mode = 0770;
  if (startUnixConnectionThread(&unixDgramListener()) < 0) {
    dprintfx(D_ALWAYS, "%s: the datagram socket %s could not be opened.\n", myName(),
             netprocessUnixDgramPath());
    exit(1);
  }
  // On Linux, connecting to a Unix socket needs write permission on its file, so this mode lets
  // processes of any local user reach the stream socket.
  chmod(netprocessUnixPath(), 0777);
  adoptStarters();
  // Both reports count the steps in the table, so they come after loadState and adoptStarters.
  sendAdapters();
  sendReport();
  resendStatuses();
  std::thread(&Startd::reaperMain, this).detach();
  std::thread(&Startd::reportMain, this).detach();
  std::thread(&Startd::limiterMain, this).detach();
  fillPrestarted();
}

// ---- machine reports -----------------------------------------------------------------------------

ZqMachine* Startd::buildReport() {
  auto* m = new ZqMachine;
  m->get_ref("Startd::buildReport");
  m->setName(myMachineName().data());
  struct utsname u{};
  if (uname(&u) == 0) {
    m->set_architecture(string(u.machine));
    m->set_opsys(string(u.sysname) + string(u.release));
  }
  m->set_cpus(static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)));
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) m->set_load_average(load[0]);
  struct sysinfo si{};
  if (sysinfo(&si) == 0) {
    // A mem_unit of 0 is taken as 1, as the products below would otherwise all be 0.
    const long unit = si.mem_unit ? si.mem_unit : 1;
    // Memory is given in MiB, while swap and disk space are in KiB: 8589934592 bytes of memory
    // become 8192.
    m->set_real_memory(static_cast<long>(si.totalram * unit >> 20));
    m->set_total_real_memory(static_cast<long>(si.totalram * unit >> 20));
    m->set_free_real_memory(static_cast<long>(si.freeram * unit >> 20));
    m->set_swap_space(static_cast<long>(si.freeswap * unit >> 10));
  }
  struct statvfs vs{};
  if (statvfs(execute_dir_.data(), &vs) == 0)
    m->set_disk(static_cast<long>(vs.f_bavail * vs.f_frsize >> 10));
  if (statvfs("/tmp", &vs) == 0) m->set_tmp(static_cast<long>(vs.f_bavail * vs.f_frsize >> 10));
  // This takes m_ itself, so it has to stay ahead of the lock below: a std::mutex cannot be locked
  // twice by the same thread.
  m->set_keyboard_idle(keyboardIdleSeconds());
  m->set_startd_zqversion(string("191"));

  std::lock_guard<std::mutex> g(m_);
  int running = 0, inuse = 0, capacity = 0;
  for (auto& [id, s] : steps_)
    if (!s.terminated && !s.killedQuietly) ++running;
  for (const RunClass& c : classes_) {
    inuse += c.inuse;
    capacity += c.max;
  }
  // A drain, flush or suspend hides the load. Otherwise either bound makes the machine busy: with
  // 6 initiators in all and max_starters_ at 4, four running steps are enough. A max_starters_ of
  // 0 sets no bound here, and a machine without initiators is not called busy.
  const char* text = "Idle";
  if (state_ == DRAIN)
    text = "Drain";
  else if (state_ == FLUSH)
    text = "Flush";
  else if (state_ == SUSPEND)
    text = "Suspend";
  else if (capacity > 0 && (inuse >= capacity || (max_starters_ > 0 && running >= max_starters_)))
    text = "Busy";
  else if (running > 0)
    text = "Running";
  m->set_startd_state(string(text));
  m->set_startd_running(running);
  m->set_startd_configtime(static_cast<int>(config_time_s_));
  m->set_startd_microsec_time(static_cast<int>(config_time_us_));
  m->set_startd_enteredstate(static_cast<int>(entered_state_ > INT_MAX ? INT_MAX : entered_state_));
  auto p = std::make_unique<ZqRunpolicy>();
  p->start_expr = start_expr_;
  p->max_tasks_per_machine = max_starters_;
  // A drained class: 0x8 (its starters in use drain) and 0x2, so that the negotiator places
  // no new step in it and the tools show it drained.
  for (const RunClass& c : classes_)
    p->runclasses.emplace_back(c.name.data(), c.max, c.inuse, c.draining ? (0x2 | 0x8) : 0);
  m->setRunpolicy(std::move(p));
  addAdapters(m);
  return m;
}

// Called with m_ held, which covers the reading of bad_windows_.
void Startd::addAdapters(ZqMachine* m) {
  ZqStanza* mine = ZqConfig::get_stanza(myMachineName().data(), ZQ_STANZA_MACHINE);
  if (mine == nullptr) return;
  SimpleVector<string> names;
  mine->get_list("adapter_stanzas", names);
  mine->rel_ref();
  for (int i = 0; i < names.size(); ++i) {
    ZqAdapter* a = adapter_from_stanza(names[i].data());
    if (a == nullptr) {
      dprintfx(D_ALWAYS, "%s: the adapter stanza %s of this machine is missing; the adapter is not "
               "reported.\n", myName(), names[i].data());
      continue;
    }
    // Windows that could not be cleaned are not offered again.
    int bad = 0;
    // Bad windows may be filed under the stanza's name or the adapter's own, so both are compared.
    // Of 16 windows with 3 bad ones, 13 are reported; the count does not go below 0.
    for (const auto& [adapter, windows] : bad_windows_)
      if (adapter == a->name.data() || adapter == a->adapter_name.data()) bad += static_cast<int>(windows.size());
    a->total_windows = a->total_windows > bad ? a->total_windows - bad : 0;
    m->addAdapter(a);
    a->rel_ref("adapter_from_stanza");
  }
}

void Startd::switchTableFailure(const string& adapter, const std::vector<int>& windows) {
  // Declared outside the inner block, so its destructor runs at the return, when m_ is free again.
  // The block itself ends before sendAdapters, because buildReport locks m_.
  KeptBeforeAnswer kept{*this};
  {
    std::lock_guard<std::mutex> g(m_);
    noteBadWindowsLocked(adapter, windows);
  }
  sendAdapters();
}

// Needs m_ held. The windows are kept as a set, so one that is noted twice lowers the offered
// number only once.
void Startd::noteBadWindowsLocked(const string& adapter, const std::vector<int>& windows) {
  std::set<int>& bad = bad_windows_[adapter.data()];
  bad.insert(windows.begin(), windows.end());
  persistLocked();
  std::string ids;
  for (int w : windows) ids += " " + std::to_string(w);
  dprintfx(D_ALWAYS, "%s: windows%s of adapter %s could not be cleaned; they are not offered any "
           "more.\n", myName(), ids.c_str(), adapter.data());
}

// Builds the same report as sendReport but sends it as transaction 120 instead of 20. The record
// is made before the machine object is given back, and only the record goes into the transaction.
void Startd::sendAdapters() {
  ZqMachine* m = buildReport();
  datum* d = record_buffer(m);
  m->rel_ref("Startd::sendAdapters");
  if (d == nullptr || !queueCollector(new MachineReportOutboundTransaction(120, d)))
    dprintfx(D_ALWAYS, "%s: the adapter list could not be queued to the central manager.\n", myName());
}

void Startd::sendReport() {
  ZqMachine* m = buildReport();
  datum* d = record_buffer(m);
  m->rel_ref("Startd::sendReport");
  if (d == nullptr || !queueCollector(new MachineReportOutboundTransaction(20, d)))
    dprintfx(D_ALWAYS, "%s: the machine report could not be queued to the central manager.\n", myName());
}

void Startd::setSchedulerSettings(int schedulerType, int preemptionSupport) {
  std::lock_guard<std::mutex> g(m_);
  scheduler_type_ = schedulerType;
  preemption_support_ = preemptionSupport;
  dprintfx(D_STARTD, "%s: the central manager's scheduler type is %d, preemption support %d.\n",
           myName(), schedulerType, preemptionSupport);
}

void Startd::cmReached() {
  std::lock_guard<std::mutex> g(m_);
  cm_failing_since_ms_ = -1;
  cm_timeout_sent_ = false;
}

// The first failure after a success starts the count, and -1 means that no outage is running. The
// lock is dropped before cmRecovery, which takes it again.
void Startd::cmFailed() {
  int64_t now = Clock::current()->now_ms();
  int seconds;
  {
    std::lock_guard<std::mutex> g(m_);
    if (cm_failing_since_ms_ < 0) cm_failing_since_ms_ = now;
    seconds = static_cast<int>((now - cm_failing_since_ms_) / 1000);
  }
  Machine* cm = centralManager();
  cmRecovery(cm ? cm->name() : string(), seconds);
}

void Startd::cmRecovery(string cm, int seconds) {
  {
    std::lock_guard<std::mutex> g(m_);
    // With a timeout of 300, a failure at 300 seconds is still passed over and one at 301 is
    // reported. Test and mark share one lock, so two threads failing at the same time send one
    // message; cmReached clears the mark for the next outage.
    if (seconds <= cm_recovery_timeout_ || cm_timeout_sent_) return;
    cm_timeout_sent_ = true;
  }
  dprintfx(D_ALWAYS, "cmRecovery: CM \"%s\" timed out after %d seconds.\n", cm.data(), seconds);
  Machine* me = localMachine();
  const int port = ZqConfig::this_cluster
                       ? ZqConfig::this_cluster->get_int("MASTER_STREAM_PORT", 9616, 1, 65535)
                       : 9616;
  // The message goes to the MASTER_STREAM_PORT of this machine, not to the central manager that
  // cannot be reached.
  if (me == nullptr ||
      !me->queueTransaction(new CMtimeoutOutboundTransaction(cm), SOCKET_STREAM, port))
    dprintfx(D_ALWAYS, "cmRecovery: Unable to queue CMtimeout to %s.\n", myMachineName().data());
}

void Startd::keyboardActivity() {
  std::lock_guard<std::mutex> g(m_);
  last_keyboard_ = wallSeconds();
  dprintfx(D_STARTD, "%s: keyboard or mouse activity reported.\n", myName());
}

int Startd::keyboardIdleSeconds() {
  std::lock_guard<std::mutex> g(m_);
  // If the wall clock was set back since the last activity, the difference is negative and 0 is
  // reported.
  int64_t idle = wallSeconds() - last_keyboard_;
  return idle < 0 ? 0 : idle > INT_MAX ? INT_MAX : static_cast<int>(idle);
}

void Startd::reportMain(void* self) { static_cast<Startd*>(self)->reporter(); }

// Polls every polling_ seconds and sends a report at every polls_per_update_-th poll: 5 seconds
// and 24 polls make about 120 seconds. A raised report_wake_ ends the wait early, sends the report
// at once and starts the count again.
void Startd::reporter() {
  int polls = 0;
  for (;;) {
    int every;
    {
      std::lock_guard<std::mutex> g(m_);
      every = polling_;
    }
    {
      std::unique_lock<std::mutex> lk(stop_m_);
      Clock::current()->wait_until(lk, stop_cv_, Clock::deadline_in(int64_t(every) * 1000),
                                   [&] { return stopping_ || report_wake_ > 0; });
      if (stopping_) return;
      // The workload is sampled without stop_m_, so that exit can set stopping_ meanwhile; that is
      // why the flag is tested again afterwards. A wake that arrives during the sampling is
      // answered by this same round's report.
      lk.unlock();
      sampleWorkload();
      lk.lock();
      if (stopping_) return;
      bool woken = report_wake_ > 0;
      report_wake_ = 0;
      if (!woken && ++polls < polls_per_update_) {  // read without m_: a plain int set by config
        lk.unlock();
        // Starters taken over after a restart are not our children: their end shows here.
        std::vector<pid_t> gone;
        {
          std::lock_guard<std::mutex> g(m_);
          for (auto& [id, s] : steps_)
            if (s.adopted && s.starterPid > 0 && !pidAlive(s.starterPid)) gone.push_back(s.starterPid);
        }
        // Only a parent can collect an exit status, so -1 is passed in its place. The pids were
        // gathered first because starterExited is called without m_.
        for (pid_t p : gone) starterExited(p, -1);
        continue;
      }
      polls = 0;
    }
    sendReport();
  }
}

// ---- signals and shutdown ----------------------------------------------------------------------

void Startd::handleSighup() {
  static const char* const fn = "virtual void Startd::handleSighup()";
  dprintfx(D_ALWAYS, "SIGHUP occurred. Rereading configuration files.\n");
  SemaphoreConfig& lock = ZqConfig::configLock();
  config_write(lock, fn);
  // The base class is named explicitly: Startd::config would write the start-up banner again and
  // reset the entered-state and keyboard times.
  ZqNetProcess::config();
  init_printer(0);
  config_release(lock, fn);
  sendReport();
}

namespace {
void shutdownMain(void* d) { static_cast<Startd*>(d)->exit(0); }
}  // namespace

void Startd::handleSigterm() {
  dprintfx(D_ALWAYS, "SIGTERM occurred, shutting down.\n");
  // The shutdown may wait for the starters up to STARTD_SHUTDOWN_WAIT seconds, so it gets its own
  // thread and the handler returns at once.
  std::thread(shutdownMain, this).detach();
}
void Startd::handleSigint() {
  dprintfx(D_ALWAYS, "SIGINT occurred, shutting down.\n");
  std::thread(shutdownMain, this).detach();
}

// Ends the starters in two stages: SIGTERM to each, then SIGKILL for those of unfinished steps
// still alive at the deadline. Call it without m_; it gathers the pids under the lock, signals
// after releasing it, and takes it again for the wait.
void Startd::shutdownStarters() {
  std::vector<pid_t> pids;
  {
    std::lock_guard<std::mutex> g(m_);
    for (auto& [id, s] : steps_) {
      if (s.starterPid <= 0 || s.terminated) continue;
      // A vacate reaches a frozen step's tasks only once they are thawed.
      if (s.frozen) thawLocked(s);
      pids.push_back(s.starterPid);
    }
    // Prestarted starters without a step end at once (their SIGTERM before a job: exit 0).
    for (const PrestartedStarter& p : prestarted_) pids.push_back(p.pid);
  }
  for (pid_t p : pids) kill(p, SIGTERM);
  const int wait_s = localInt("STARTD_SHUTDOWN_WAIT", 120, 0, 3600);
  const int64_t deadline = Clock::deadline_in(int64_t(wait_s) * 1000);
  // Reads the step table, so it has to run with m_ held, as it does inside the wait and at the end
  // of each round. A starter that is gone counts as ended even before its step is marked
  // terminated.
  auto allEnded = [&] {
    for (auto& [id, s] : steps_)
      if (s.starterPid > 0 && !s.terminated && pidAlive(s.starterPid)) return false;
    return true;
  };
  std::unique_lock<std::mutex> lk(m_);
  for (;;) {
    // Starters taken over after a restart are not our children: no SIGCHLD wakes this wait
    // at their end, and the poll that finds it has stopped with the daemon. They are looked
    // at here, at each tick.
    Clock::current()->wait_until(lk, steps_cv_, std::min(deadline, Clock::deadline_in(kAdoptedTickMs)),
                                 allEnded);
    std::vector<pid_t> gone;
    for (auto& [id, s] : steps_)
      if (s.adopted && s.starterPid > 0 && !pidAlive(s.starterPid)) gone.push_back(s.starterPid);
    lk.unlock();
    for (pid_t p : gone) starterExited(p, -1);
    lk.lock();
    if (allEnded() || Clock::current()->now_ms() >= deadline) break;
  }
  // A starter that did not end in time is ended with its session (it leads its own), and
  // the step is reported ended here.
  for (auto& [id, s] : steps_) {
    if (s.starterPid <= 0 || s.terminated || !pidAlive(s.starterPid)) continue;
    // A negative pid signals the whole process group. The second call reaches the starter itself
    // even if no group of that number exists.
    kill(-s.starterPid, SIGKILL);
    kill(s.starterPid, SIGKILL);
    endProcesses(cgroupOf(s), s.starterPid, false);
    makeOwnStatusLocked(s, 16, "The execute-node daemon ended the job step at its shutdown.");
  }
}

void Startd::exit(int status) {
  {
    std::lock_guard<std::mutex> g(stop_m_);
    // A second call, such as from a repeated SIGTERM while the first still waits for starters,
    // ends the process at once.
    if (stopping_) _exit(status);
    // Set under the mutex that the reporter waits with, so the change cannot fall between its test
    // of the flag and its sleep and leave the notify unheard.
    stopping_ = true;
  }
  stop_cv_.notify_all();
  wakeLimits();
  dprintfx(D_ALWAYS, "%s shutting down now.\n", myName());
  // Only an orderly end stops the starters and says goodbye. After a failed start-up they are left
  // running, for a later daemon to take over.
  if (status == 0) {
    shutdownStarters();
    // The starters' last reports go out, once kept, before the daemon does.
    flushPersisted();
    std::vector<MachineQueue*> reports;
    {
      std::lock_guard<std::mutex> g(m_);
      for (auto& [id, s] : steps_)
        if (Machine* m = Machine::find_machine(s.scheddHost.data()))
          reports.push_back(reportQueue(m, s.id));
    }
    // Steps of the same schedd can share a queue, so duplicates are removed and each queue is
    // drained once. The draining is done after m_ is released, as it may have to wait for the
    // network.
    std::sort(reports.begin(), reports.end());
    reports.erase(std::unique(reports.begin(), reports.end()), reports.end());
    for (MachineQueue* q : reports) q->drain();
    // Queued after the step reports have been drained. Its own queue is drained as well, because
    // _exit would drop whatever is still waiting there.
    queueNegotiator(new StartdShutdownOutboundTransaction);
    if (negotiatorQueue()) negotiatorQueue()->drain();
    removeCgroups();
  }
  NetProcess::shutdown();
  dprintfx(D_ALWAYS, "Shutdown completed. Exiting now.\n");
  if (Printer* p = Printer::acquireDefPrinter()) {
    p->disablePrint();
    p->rel_ref();
  }
  // _exit runs no destructors or exit handlers, which keeps static objects intact for the detached
  // threads still running. It does not flush stdio either, so that is done here.
  fflush(nullptr);
  _exit(status);
}
