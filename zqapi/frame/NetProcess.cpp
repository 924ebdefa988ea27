/*
 * Runs the life of a daemon, from option parsing and configuration through signals and threads to
 * a shutdown that happens once. NetProcess::main() reads the configuration under the process-wide
 * configuration lock, starts the threads and then sleeps until shutdown() reports that the frame
 * has stopped. Incoming transactions are looked up in a command table and checked against a door
 * policy, which is copied out under its own mutex. ZqNetProcess adds the central manager: each
 * reading of the configuration can re-aim its two outbound queues and refresh the door policy. The
 * mutex m_ guards the thread count, the active descriptors and the stopping state on which the
 * shutdown relies.
 */
#include "lib/frame/NetProcess.h"

#include "zqapi/frame/FrameThread.h"

#include <signal.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "lib/stream/NetRecordStream.h"
#include "lib/thread/Clock.h"
#include "lib/thread/Thread.h"
#include "lib/trans/Machine.h"
#include "lib/trans/MachineQueue.h"
#include "lib/trans/TransActionCounter.h"
#include "zqapi/config/Keyword.h"
#include "zqapi/config/ZorqUserid.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/config/ZqStanza.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/DebugFlags.h"
#include "zqapi/log/LogFile.h"
#include "zqapi/log/Printer.h"
#include "zqapi/log/ZqError.h"
#include "zqapi/net/Munge.h"
#include "zqapi/net/Socket.h"
#include "zqapi/identity/Proof.h"
#include "zqapi/identity/SenderClass.h"
#include "zqapi/trans/TransHeader.h"
#include "zqapi/trans/TransLock.h"
#include "zqapi/util/HostName.h"
#include "zqapi/util/Mailer.h"
#include "zqapi/util/Version.h"

namespace {

// How long shutdown waits for the frame's threads.
constexpr int64_t SHUTDOWN_WAIT_MS = 10 * 1000;

// Both connection limits stop RESERVED_CONNECTIONS short of MAX_CONNECTIONS, so even the highest
// permitted setting does not let one user or one address take up the whole capacity.
const ZqKeyword kFrameKeywords[] = {
    {"MUNGE_SOCKET", ZqKeywordKind::Text, nullptr, 0, 0, nullptr,
     "socket of the local munged that makes and checks the MUNGE credentials "
     "(environment ZORQ_MUNGE_SOCKET overrides; unset: munged's default)"},
    {"MAIL_FILE", ZqKeywordKind::Text, nullptr, 0, 0, nullptr,
     "mail of the daemons is appended to this file instead of being handed to "
     "/usr/sbin/sendmail (machines without mail, tests); unset: sendmail"},
    {"MAX_CONNECTIONS_PER_USER", ZqKeywordKind::Int, "64", 1,
     NetProcess::MAX_CONNECTIONS - NetProcess::RESERVED_CONNECTIONS, nullptr,
     "proven connections one user who is neither a daemon nor an administrator may have "
     "served at once, on the TCP ports together and on the local sockets apart"},
    {"MAX_CONNECTIONS_PER_SOURCE", ZqKeywordKind::Int, "128", 1,
     NetProcess::MAX_CONNECTIONS - NetProcess::RESERVED_CONNECTIONS, nullptr,
     "proven connections such users may have served at once from one address (TCP)"},
};
// These two references pick their keyword by position. Inserting or moving an entry above them in
// kFrameKeywords means changing the indexes too, or init_params() would read the wrong setting.
const ZqKeyword& kConnectionsPerUser = kFrameKeywords[2];
const ZqKeyword& kConnectionsPerSource = kFrameKeywords[3];
const ZqKeywordTable kFrameTable("frame", kFrameKeywords,
                                 sizeof kFrameKeywords / sizeof kFrameKeywords[0]);

}  // namespace

// True in a thread that is itself counted in threads_. shutdown() needs this to avoid waiting for
// its own caller to end.
thread_local bool tls_frame_thread = false;

// The object that the static callbacks, such as signalDispatch(), act on. The last one constructed
// wins, and a destructor clears the pointer only if it still names that object.
NetProcess* NetProcess::theNetProcess = nullptr;
ZqNetProcess* ZqNetProcess::theZqNetProcess = nullptr;
ZqConfig* ZqNetProcess::theConfig = nullptr;

ListenInfo::~ListenInfo() { delete socket; }

// Closes the socket but keeps the Socket object, which the destructor deletes later. Code that
// still holds the ListenInfo can therefore go on looking at its socket pointer.
void ListenInfo::close() {
  if (socket) socket->close();
}

NetProcess::NetProcess() {
  static std::once_flag registered;
  // The keywords belong to the process, not to the object, so a second NetProcess in the same
  // process must not register them again.
  std::call_once(registered, [] { zq_register_keywords(&kFrameTable); });
  theNetProcess = this;
  door_ = std::make_unique<DoorPolicy>();
  // shutdown() writes to this descriptor to wake pollers. It is non-blocking so that the write
  // cannot hang, and close-on-exec so that programs started by the daemon do not inherit it. If
  // eventfd fails, the value stays negative and later uses are skipped.
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  set_transaction_config_lock(&ZqConfig::configLock());
  stream_listener_.socktype = SOCK_STREAM;
  dgram_listener_.socktype = SOCK_DGRAM;
  unix_listener_.socktype = SOCK_STREAM;
  unix_dgram_listener_.socktype = SOCK_DGRAM;
}

// Stops the frame before any member goes away. After an earlier shutdown has completed, this call
// finds stopping_ and shut_down_ set and returns at once.
NetProcess::~NetProcess() {
  shutdown();
  if (theNetProcess == this) {
    theNetProcess = nullptr;
    set_transaction_config_lock(nullptr);
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

// Options that are not recognised here are passed over without an error, which leaves them for a
// derived class. With the arguments "-c /tmp -f", i is 1 at "-c", takes "/tmp" and moves to 2, and
// the loop goes on with "-f" at 3. A "-c" or "-C" in last place prints the usage and gives -1,
// which ends main() with status 1.
int NetProcess::parseOptions(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (a == nullptr) continue;
    if (strcmp(a, "-f") == 0) {
      ++foreground_;
    } else if (strcmp(a, "-d") == 0) {
      debug_ = 1;
    } else if (strcmp(a, "-c") == 0 || strcmp(a, "-C") == 0) {
      if (i + 1 >= argc || argv[i + 1] == nullptr) {
        usage();
        return -1;
      }
      (a[1] == 'c' ? comm_dir_ : core_dir_) = argv[++i];
    }
  }
  return 0;
}

namespace {
// Set by exit(): the thread that called it ends the process. main, woken by the shutdown,
// must not return meanwhile: two threads running the exit handlers at once free them twice.
std::atomic<bool> g_exit_called{false};
// The thread that runs main, and whether it has parked after the shutdown: another thread's
// exit runs the exit handlers only then (bounded), so that they do not free what main's
// start-up still uses (the configuration lock, a static of the process).
std::thread::id g_main_thread;
// The handshake between main() and exit(): parked is written and read under m, and cv announces
// the change.
struct MainPark {
  std::mutex m;
  std::condition_variable cv;
  bool parked = false;
};
// Never destroyed: the exit handlers run while main may still be returning from its notice.
MainPark& mainPark() {
  static MainPark* const park = new MainPark;
  return *park;
}
}  // namespace

int NetProcess::main(int argc, char** argv) {
  static const char* const fn = "virtual int NetProcess::main(int, char**)";
  g_main_thread = std::this_thread::get_id();
  set_dprintf_command(myName());
  // Every program answers -v alone with its version line, before anything is read.
  if (argc == 2 && argv[1] != nullptr && strcmp(argv[1], "-v") == 0)
    return print_version_line(myName()) == 0 ? 0 : 1;
  if (parseOptions(argc, argv) < 0) return 1;
  // Taken before the longer start-up work, so that check_orphan() also notices a parent that dies
  // while the daemon is still starting.
  initial_ppid_ = getppid();
  initialize(argc, argv);
  SemaphoreConfig& lock = ZqConfig::configLock();
  // config() expects its caller to hold the read lock and hands it back held. The lock is then
  // kept until the threads have been started, so no rereading can change the configuration during
  // that part of the start. Each way out from here must release it.
  config_read(lock, fn);
  config();
  if (config_failed_) {
    config_release(lock, fn);
    return 1;
  }
  init_printer(0);
  set_sigs();
  startThreads();
  config_release(lock, fn);
  waitForShutdown();
  if (g_exit_called.load()) {
    MainPark& park = mainPark();
    {
      std::lock_guard<std::mutex> g(park.m);
      park.parked = true;
    }
    park.cv.notify_all();
    // pause() returns after every handled signal, so it has to be called again. The thread that
    // called exit() ends the process.
    for (;;) pause();
  }
  return exit_status_;
}

void NetProcess::usage() {
  dprintfx(D_ALWAYS | D_TERMLOG, "Usage: %s [-f] [-c comm_directory] [-C core_directory] [-d]\n",
           myName());
}

// Ends the process from whichever thread calls it. The status and the flag are set before
// shutdown(), because shutdown() wakes main(), which then reads the flag to choose between
// returning and parking.
void NetProcess::exit(int status) {
  exit_status_ = status;
  g_exit_called.store(true);
  shutdown();
  // A default thread id means that main() never ran, so there is nobody to wait for. The main
  // thread must not wait either, since it would be waiting for itself to park. Other threads wait
  // up to ten seconds and then exit regardless.
  if (g_main_thread != std::thread::id() && std::this_thread::get_id() != g_main_thread) {
    // Real time: a test's clock may stand still meanwhile.
    SystemClock real;
    MainPark& park = mainPark();
    std::unique_lock<std::mutex> lk(park.m);
    const int64_t deadline = real.now_ms() + SHUTDOWN_WAIT_MS;
    while (!park.parked)
      if (real.wait_until(lk, park.cv, deadline)) break;
  }
  ::exit(status);
}

void NetProcess::initialize(int, char**) { initCommandTable(); }

// Empties the whole table, so commands must be registered after initialize() has run. Anything
// registered earlier is lost.
void NetProcess::initCommandTable() {
  for (CommandEntry& e : table_) e = CommandEntry{};
}

// Valid numbers run from 0 to COMMAND_TABLE_SIZE - 1. Registering a number again overwrites its
// previous entry, and a requestBytes of 0 selects REQUEST_AHEAD_BYTES.
void NetProcess::registerCommand(int number, const char* name, CommandHandler handler,
                                 int keepsControl, Sender who, size_t requestBytes) {
  if (number < 0 || number >= COMMAND_TABLE_SIZE)
    ZQEXCEPT("command %d outside the command table (size %d)", number, COMMAND_TABLE_SIZE);
  table_[number].name = name;
  table_[number].handler = handler;
  table_[number].keepsControl = keepsControl;
  table_[number].sender = who;
  table_[number].requestBytes = requestBytes > 0 ? requestBytes : size_t(REQUEST_AHEAD_BYTES);
}

void NetProcess::setConnectionShares(int perUser, int perSource) {
  std::lock_guard<std::mutex> g(m_);
  per_user_ = perUser;
  per_source_ = perSource;
}

// Returns a copy made under the mutex, so a check in progress keeps a consistent policy while
// another thread installs a new one.
DoorPolicy NetProcess::doorPolicy() const {
  std::lock_guard<std::mutex> g(door_m_);
  return *door_;
}

void NetProcess::setDoorPolicy(const DoorPolicy& policy) {
  std::lock_guard<std::mutex> g(door_m_);
  *door_ = policy;
}

// Null means that the number is outside the table. A number inside it yields an entry even if
// nothing was registered there, so callers must still look at the handler.
const CommandEntry* NetProcess::command(int number) const {
  if (number < 0 || number >= COMMAND_TABLE_SIZE) return nullptr;
  return &table_[number];
}

// Must be called with the configuration read lock held, and returns with it held. The read lock is
// dropped before the write lock is requested, because a thread waiting for exclusive access while
// still reading would block itself. Other threads may get in between, so settings looked up before
// the call have to be looked up again afterwards.
void NetProcess::config() {
  static const char* const fn = "virtual void NetProcess::config()";
  SemaphoreConfig& lock = ZqConfig::configLock();
  config_release(lock, fn);
  config_write(lock, fn);
  init_params();
  config_release(lock, fn);
  config_read(lock, fn);
}

// Loads the configuration and passes its values on to the parts that keep their own copy. config()
// calls it under the write lock. When a reread fails, the steps below run again with the previous
// settings, while a failed first read sets config_failed_, which main() checks.
void NetProcess::init_params() {
  ZqError* err = nullptr;
  if (ZqConfig::load(myName(), nullptr, &err) != 0) {
    delete err;
    // A reread that fails keeps the configuration in place; a first read that fails ends
    // the start.
    if (ZqConfig::this_cluster == nullptr) {
      dprintfx(D_CATALOG | D_ALWAYS, 1, 16, "%1$s: 2512-023 Could not obtain configuration data.\n",
               myName());
      config_failed_ = 1;
      return;
    }
  }
  ZqSettings* cluster = ZqConfig::this_cluster;
  if (cluster == nullptr) return;
  string munge = cluster->get_text("MUNGE_SOCKET");
  set_munge_socket_path(munge.length() > 0 ? munge.data() : nullptr);
  // The mail sink: one file mailer per setting, kept for the process's life (a message being
  // delivered may still use the previous one). A mailer installed by someone else is left.
  static std::mutex mail_m;
  static std::vector<std::unique_ptr<FileMailer>> mailers;
  string mail = cluster->get_text("MAIL_FILE");
  {
    std::lock_guard<std::mutex> g(mail_m);
    if (mail.length() == 0) {
      if (!mailers.empty()) Mailer::install(nullptr);
    } else {
      mailers.push_back(std::make_unique<FileMailer>(mail.data()));
      Mailer::install(mailers.back().get());
    }
  }
  set_daemon_user(cluster->get_text("ZORQ_USERID", "zorq").data());
  setConnectionShares(cluster->get_int(kConnectionsPerUser),
                      cluster->get_int(kConnectionsPerSource));

  // The machines senders are proven against: the configured ones, with their aliases.
  SimpleVector<string> names;
  // Each configured machine gets a Machine object, and the aliases from its stanza are attached to
  // it. An alias that already belongs to another machine is logged and skipped, and the rest are
  // still added.
  int n = ZqConfig::machine_list(names);
  for (int i = 0; i < n; ++i) {
    Machine* m = Machine::get_machine(names[i].data());
    if (m == nullptr) continue;
    // find_stanza() gives a counted reference, which rel_ref() returns at the end of this block.
    if (ZqStanza* st = ZqConfig::find_stanza(names[i].data(), ZQ_STANZA_MACHINE)) {
      SimpleVector<string> aliases;
      int k = st->get_list("alias", aliases);
      for (int j = 0; j < k; ++j)
        if (!m->addAlias(aliases[j].data()))
          dprintfx(D_ALWAYS, "%s: alias %s of %s already names another machine.\n", myName(),
                   aliases[j].data(), names[i].data());
      st->rel_ref();
    }
  }
}

// Without a log file name, debug flags still take effect on the default printer if there is one.
// D_ALWAYS is added to the mask so that no choice of flags can silence the essential messages.
void NetProcess::init_printer(int) {
  string log;
  form_logfilename(log);
  string flags = get_debugflags();
  if (log.length() > 0) {
    init_log_printer(log.data(), flags.data(), get_max_log_size(), get_max_logbuffer_size(),
                     get_trunc_on_open());
  } else if (flags.length() > 0) {
    if (Printer* p = Printer::acquireDefPrinter()) {
      p->setMask(parse_debug_flags(flags.data()) | D_ALWAYS);
      p->rel_ref();
    }
  }
}

void NetProcess::set_sigs() {
  registerSignal(SIGINT);
  registerSignal(SIGTERM);
  registerSignal(SIGHUP);
  // A write to a connection whose peer has gone then fails with EPIPE instead of killing the
  // daemon.
  Thread::origin_thread->ignore_signal(SIGPIPE);
}

void NetProcess::registerSignal(int sig) {
  if (Thread::register_signal_handler(sig, &NetProcess::signalDispatch) != 0)
    dprintfx(D_ALWAYS, "%s: cannot handle signal %d.\n", myName(), sig);
}

// Forwards a signal to the handler method of the current object, so derived classes can change the
// reaction by overriding it. set_sigs() registers SIGINT, SIGTERM and SIGHUP, and the other cases
// matter once registerSignal() has been called for them.
void NetProcess::signalDispatch(int sig) {
  NetProcess* p = theNetProcess;
  if (p == nullptr) return;
  switch (sig) {
    case SIGHUP:
      p->handleSighup();
      break;
    case SIGINT:
      p->handleSigint();
      break;
    case SIGQUIT:
      p->handleSigquit();
      break;
    case SIGTERM:
      p->handleSigterm();
      break;
    case SIGTSTP:
      p->handleSigtstp();
      break;
    case SIGUSR1:
      p->handleSigusr1();
      break;
    case SIGUSR2:
      p->handleSigusr2();
      break;
    case SIGCONT:
      p->handleSigcont();
      break;
    case SIGPIPE:
      p->handleSigpipe();
      break;
  }
}

// Leaves exit_status_ alone: shutdown() wakes main(), which returns whatever status was set
// before.
void NetProcess::handleSigint() {
  dprintfx(D_ALWAYS, "Killed by SIGINT\n");
  shutdown();
}

void NetProcess::handleSigterm() {
  dprintfx(D_ALWAYS, "Killed by SIGTERM\n");
  shutdown();
}

// Takes the read lock first because config() begins by giving it up.
void NetProcess::handleSighup() {
  static const char* const fn = "virtual void NetProcess::handleSighup()";
  dprintfx(D_ALWAYS, "%s: SIGHUP: reading the configuration again.\n", myName());
  SemaphoreConfig& lock = ZqConfig::configLock();
  config_read(lock, fn);
  config();
  config_release(lock, fn);
}

// Returns 1 to let the transaction in and 0 after refusing it. A refusal is logged, counted on the
// sender's machine if that is known, and answered with DOOR_REFUSED so that the sender learns of
// it.
int NetProcess::validate(ZqStream& stream, Socket*) {
  const int number = stream.transactionNumber();
  const CommandEntry* e = command(number);
  const Sender who = e ? e->sender : Sender::ANY;
  // A connection type that carries no identity is treated as unproven, so the door policy has to
  // decide without a known user or host.
  auto* carrier = dynamic_cast<IdentifiedConnection*>(stream.connection());
  const ProvenIdentity& id = carrier ? carrier->identity : ProvenIdentity::unproven();
  string why;
  if (door_admits(who, id, doorPolicy(), why)) return 1;
  dprintfx(D_ALWAYS, "%s: transaction %d (%s) from %s, user %s, refused: only %s may send it: %s.\n",
           myName(), number, e ? e->name.data() : "", id.host.data(), id.user.data(),
           sender_text(who), why.data());
  if (id.machine) id.machine->transactionCounter().incrData(TransActionCounter::REFUSED);
  answerRefusal(stream, DOOR_REFUSED);
  return 0;
}

int NetProcess::protocol_recovery(NetRecordStream&, InboundProtocol& what) {
  dprintfx(D_ALWAYS, "%s: connection from %s closed: %s.\n", myName(),
           what.host.length() ? what.host.data() : "an unknown sender", what.reason.data());
  return 0;
}

// Demands every bit of want and no bit of forbid. With want 0700 and forbid 0022, mode 0755
// passes, while 0775 fails because its group write bit 0020 is forbidden. stat() follows symbolic
// links, so a link is judged by the directory it leads to.
int NetProcess::check_path_permissions(const string& path, unsigned want, unsigned forbid) {
  struct stat st;
  if (stat(path.data(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & want) != want ||
      (st.st_mode & forbid) != 0) {
    dprintfx(D_ALWAYS, "%s: %s is not a directory with the permissions it needs.\n", myName(),
             path.data());
    return -1;
  }
  return 0;
}

// The plain frame knows no central manager: it queues nothing, returns 0 and leaves the
// transaction's references untouched. ZqNetProcess supplies the working versions of these four
// methods.
int NetProcess::queueNegotiator(OutboundTransAction*) { return 0; }
int NetProcess::queueCollector(OutboundTransAction*) { return 0; }
void NetProcess::drainNegotiator() {}
void NetProcess::reset_cm_queues(Machine*) {}

// An orphan is recognised by a changed parent id: started by process 4200, the daemon exits once
// getppid() gives anything else. A daemon started directly by process 1 has no parent to lose and
// is left out.
void NetProcess::check_orphan() {
  if (initial_ppid_ <= 1 || getppid() == initial_ppid_) return;
  dprintfx(D_CATALOG | D_ALWAYS, 28, 78, "%1$s: 2539-452 %2$s is orphaned! Exiting...\n",
           dprintf_command(), myName());
  exit(0);
}

// The name is looked up for the effective user at the first call and then kept, so a later change
// of the effective user does not show here. An empty result is looked up again next time.
const string& NetProcess::getProcessUidName() {
  if (uid_name_.length() == 0) uid_name_ = user_name_of(geteuid());
  return uid_name_;
}

const string& NetProcess::commDirectory() { return comm_dir_; }

// Takes m_, which is not recursive, so it must not be called with m_ held. A lookup that gives
// null is repeated at the next call.
Machine* NetProcess::localMachine() {
  std::lock_guard<std::mutex> g(m_);
  if (local_machine_ == nullptr) local_machine_ = Machine::get_machine(localOfficialHostname());
  return local_machine_;
}

// Waits for shut_down_, which is set at the end of shutdown(), not for stopping_, which is set at
// its start. The condition is tested under m_, so a shutdown that finished earlier is not missed.
void NetProcess::waitForShutdown() {
  std::unique_lock<std::mutex> lk(m_);
  Clock::current()->wait_until(lk, cv_, Clock::FOREVER, [&] { return shut_down_.load(); });
}

// The first caller does the work: it marks the frame as stopping, wakes and disconnects the
// threads, waits for them and announces the end. Later callers wait for that end for a limited
// time, except frame threads, which return immediately because the first caller is waiting for
// them to finish.
void NetProcess::shutdown() {
  // The thread that ends the frame gives up the execution lock, so that transactions
  // waiting for it can end.
  if (Thread::hasControl()) Thread::loseControl();
  std::vector<ListenInfo*> listeners;
  {
    std::unique_lock<std::mutex> lk(m_);
    if (stopping_) {
      if (!tls_frame_thread)
        Clock::current()->wait_until(lk, cv_, Clock::deadline_in(SHUTDOWN_WAIT_MS),
                                     [&] { return shut_down_.load(); });
      return;
    }
    stopping_ = true;
    if (wake_fd_ >= 0) {
      uint64_t one = 1;
      ssize_t w = ::write(wake_fd_, &one, sizeof one);
      (void)w;
    }
    // Shutting a connection down makes blocked reads and writes return, but keeps the descriptor
    // open. Its number therefore cannot be reused while the serving thread still holds it.
    for (int fd : active_fds_) ::shutdown(fd, SHUT_RDWR);
    listeners = listeners_;
  }
  cv_.notify_all();
  idle_cv_.notify_all();
  MachineQueue::shutdownAll();
  {
    std::unique_lock<std::mutex> lk(m_);
    // A frame thread that calls shutdown() is itself counted in threads_, so it waits for the
    // count to fall to 1 instead of 0. If the wait runs out, the listener sockets stay open,
    // because a remaining thread may still be polling them.
    int mine = tls_frame_thread ? 1 : 0;
    if (!Clock::current()->wait_until(lk, cv_, Clock::deadline_in(SHUTDOWN_WAIT_MS),
                                      [&] { return threads_ <= mine; }))
      dprintfx(D_ALWAYS, "%s: %d frame threads still running at shutdown.\n", myName(),
               threads_ - mine);
    // Listener sockets close once no thread polls them.
    if (threads_ <= mine)
      for (ListenInfo* l : listeners) l->close();
    dprintfx(D_DAEMON, "%s: frame shut down.\n", myName());
    // Once this is seen, main may return and destroy the daemon object: nothing of it is
    // touched after the lock is released.
    shut_down_.store(true);
    cv_.notify_all();
  }
}

ZqNetProcess::ZqNetProcess(int kind) : kind_(kind) { theZqNetProcess = this; }

// Calls shutdown() here, before the base destructor does, so that the threads stop while the
// queues and the overrides of this class still exist. The references to the queues are dropped
// after that.
ZqNetProcess::~ZqNetProcess() {
  shutdown();
  if (negotiator_queue_) negotiator_queue_->rel_ref("virtual ZqNetProcess::~ZqNetProcess()");
  if (collector_queue_) collector_queue_->rel_ref("virtual ZqNetProcess::~ZqNetProcess()");
  if (theZqNetProcess == this) theZqNetProcess = nullptr;
}

// The base version must run first, since it loads the settings read here. If there are still none
// after it, nothing of the central manager or the door is changed.
void ZqNetProcess::init_params() {
  NetProcess::init_params();
  ZqSettings* c = ZqConfig::this_cluster;
  if (c == nullptr) return;
  SimpleVector<string> cms;
  // The first name in the list is taken as the central manager. The queues are re-aimed only if it
  // differs from the current one, and an empty list keeps the current one.
  if (c->get_list("CENTRAL_MANAGER_LIST", cms) > 0) {
    Machine* cm = Machine::get_machine(cms[0].data());
    if (cm != cm_machine_) reset_cm_queues(cm);
  }
  // What the door checks senders against.
  DoorPolicy p = doorPolicy();
  p.centralManager = cm_machine_;
  ZqUserInfo daemon;
  // If the daemon user does not exist on this machine, the uid becomes -1 and daemonUserKnown is
  // false, so a uid left from an earlier reading does not stay in the policy.
  p.daemonUserKnown = zq_lookup_user(c->get_text("ZORQ_USERID", "zorq").data(), daemon) == 0;
  p.daemonUid = p.daemonUserKnown ? daemon.uid : static_cast<uid_t>(-1);
  // p started as a copy of the policy in force, so the administrators of the previous reading have
  // to be removed before the current ones are filled in.
  p.administrators.clear();
  c->get_list("ZORQ_ADMIN", p.administrators);
  setDoorPolicy(p);
  // The datagram sequence is kept with the daemon's state, in its communication directory
  // (read here without the checks a daemon's own commDirectory may make).
  string comm = comm_dir_;
  if (comm.length() == 0 && ZqConfig::local_machine != nullptr)
    comm = ZqConfig::local_machine->get_text("COMM");
  set_datagram_sequence_store(comm.data());
}

const string& ZqNetProcess::getProcessUidName() { return NetProcess::getProcessUidName(); }

// A directory given with -c wins, because parseOptions() has already filled comm_dir_. Otherwise
// COMM is taken from the local machine's settings at the first call that finds them, and a
// non-empty value is then kept.
const string& ZqNetProcess::commDirectory() {
  if (comm_dir_.length() == 0 && ZqConfig::local_machine != nullptr)
    comm_dir_ = ZqConfig::local_machine->get_text("COMM");
  return comm_dir_;
}

void ZqNetProcess::drainNegotiator() {
  if (negotiator_queue_) negotiator_queue_->drain();
}

namespace {

// Creates the queue at first use and stores it through the reference in the caller's member, whose
// destructor releases it. The port is read at that moment, so a port changed in the configuration
// later does not affect a queue that already exists.
MachineQueue* cm_queue(MachineQueue*& q, const char* keyword, int dflt) {
  if (q == nullptr) {
    int port = ZqConfig::this_cluster ? ZqConfig::this_cluster->get_int(keyword, dflt, 1, 65535)
                                      : dflt;
    q = new MachineStreamQueue(nullptr, port);
  }
  return q;
}

int queue_to_cm(MachineQueue* q, Machine* cm, OutboundTransAction* tx) {
  if (cm == nullptr) {
    dprintfx(D_CATALOG | D_ALWAYS, 28, 62,
             "%1$s: 2539-436 Cannot find central manager.\n\tUnable to queue command (%2$d) to "
             "central manager.\n",
             dprintf_command(), tx->number());
    // Taking and dropping a reference disposes of a transaction that nobody else holds. A caller
    // that wants to use tx after a return of 0 must hold a reference of its own.
    tx->get_ref(nullptr);
    tx->rel_ref(nullptr);
    return 0;
  }
  return q->enQueue(tx, cm);
}

}  // namespace

int ZqNetProcess::queueNegotiator(OutboundTransAction* tx) {
  if (tx == nullptr) return 0;
  return queue_to_cm(cm_queue(negotiator_queue_, "NEGOTIATOR_STREAM_PORT", 9614), cm_machine_, tx);
}

int ZqNetProcess::queueCollector(OutboundTransAction* tx) {
  if (tx == nullptr) return 0;
  return queue_to_cm(cm_queue(collector_queue_, "NEGOTIATOR_COLLECTOR_PORT", 9612), cm_machine_,
                     tx);
}

// Moves everything that depends on the central manager together: the stored machine, the queues
// that already exist and the door policy. A queue not yet created needs no re-aiming, as
// queue_to_cm() passes the machine with each transaction.
void ZqNetProcess::reset_cm_queues(Machine* m) {
  cm_machine_ = m;
  if (negotiator_queue_) negotiator_queue_->reAim(m);
  if (collector_queue_) collector_queue_->reAim(m);
  // The orders of the central manager come from the one this daemon reports to.
  DoorPolicy p = doorPolicy();
  p.centralManager = m;
  setDoorPolicy(p);
}
