/*
 * Runs the master process from its entry to the start of its daemons. main checks for root, keeps
 * the arguments in members and gives control to the frame, which calls back into the overrides
 * here for options, ports, log settings and threads. initialize reads the kept arguments, not its
 * parameters, and fills the command table. startThreads opens the stream and datagram listeners
 * and holds the daemons back until countListener has brought their shared count to 0. Settings
 * come from ZqConfig, with fixed defaults while no configuration is loaded.
 */
#include "master/Master.h"
#include "lib/model/SharedRecords.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/thread/Thread.h"
#include "master/CkptOrder.h"
#include "master/DaemonProcess.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/ErrorLog.h"
#include "zqapi/log/Printer.h"
#include "zqapi/util/HostName.h"
#include "zqapi/util/Version.h"

int Master::background = 1;
pid_t Master::waiting_parent = 0;
Master* Master::theMaster = nullptr;
int quietmode = 0;

namespace {

string localText(const char* key) {
  return ZqConfig::local_machine ? ZqConfig::local_machine->get_text(key) : string();
}
int localInt(const char* key, int dflt) {
  return ZqConfig::local_machine ? ZqConfig::local_machine->get_int(key, dflt) : dflt;
}

}  // namespace

Master::Master() : ZqNetProcess(1) { theMaster = this; }

Master::~Master() {
  static const char* const fn = "virtual Master::~Master()";
  lock_write(daemon_list_lock, fn, "daemon_list_lock");
  for (DaemonProcess*& slot : daemon_list) {
    if (slot == nullptr) continue;
    // The name is copied before the reference is given up, because the release may destroy the
    // daemon and the log line still needs its name. slot is a reference into daemon_list, so
    // setting it to null empties the array entry itself.
    string name = slot->name();
    int n = slot->rel_ref(fn);
    dprintfx(D_LOCKING, "%s : %s reference count decremented to %d\n", fn, name.data(), n);
    slot = nullptr;
  }
  lock_release(daemon_list_lock, fn, "daemon_list_lock");
  restart_timer.stop();
  cmr_timer.stop();
  schedd_host_timer.stop();
  if (theMaster == this) theMaster = nullptr;
}

int Master::main(int argc, char** argv) {
  argc_ = argc;
  argv_ = argv;
  // Either id is enough: a set-user-id binary started by an ordinary user has a real id other than
  // 0 but an effective id of 0, and passes.
  if (getuid() != 0 && geteuid() != 0) {
    dprintfx(D_ALWAYS | D_NOHEADER, "The %s binary must be owned by root and have its set-user-id bit set.\n",
             masterName);
    OndixErrorLog(0x7E329831, "master/Master", __LINE__, "1.0",
                  "%s owner must be root, and set-user-id bit set. Exiting.",
                  argc > 0 && argv[0] ? argv[0] : masterName);
    return 1;
  }
  // The frame reads its own options first; a -C without a value sets nothing here, so it
  // does not reach the frame (which would refuse it).
  int frame_argc = argc;
  // For "master -f -C" argc is 3 and the frame gets 2, while argc_ stays 3 for initialize. With
  // more than 6 the count is left alone, since initialize ends in usage then.
  if (argc > 1 && argc <= 6 && strcmp(argv[argc - 1], "-C") == 0) --frame_argc;
  int rc = NetProcess::main(frame_argc, argv);
  // A shutdown thread that ends the process decides the status.
  if (ending_.load()) {
    std::mutex m;
    std::unique_lock<std::mutex> lk(m);
    std::condition_variable never;
    // Nothing notifies this local condition and its predicate stays false, so the thread waits
    // until the process ends. Returning instead would let main's rc become the exit status ahead
    // of the one the shutdown thread sets.
    never.wait(lk, [] { return false; });
  }
  return rc;
}

// ---- options and the command table -----------------------------------------------------------

void Master::initialize(int, char**) {
  // The frame may have been given one argument less than the process, so the full count and vector
  // that main kept are used.
  const int argc = argc_;
  char** argv = argv_;
  if (Printer* p = Printer::acquireDefPrinter()) {
    p->catalog("zorq.cat", "Zorqen", 0);
    p->rel_ref();
  }
  dprintfx(D_FULLDEBUG, "Entering Master::initialize\n");
  // Checkpoint orders carry the owner's credential.
  register_shared_records();
  program_path_ = argc > 0 && argv[0] ? argv[0] : masterName;
  const char* slash = strrchr(program_path_.data(), '/');
  base_name_ = slash ? slash + 1 : program_path_.data();
  if (argc > 6) usage();
  startd_debug_flag = 0;
  // The frame counted its own view of the options; the master's count.
  foreground_ = 0;
  core_dir_ = "";
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (a == nullptr || a[0] != '-') usage();
    // Just the letter after the dash counts: "-foo" acts as -f, "-fn" sets foreground but not
    // no_daemons, and a lone "-" falls to usage.
    switch (a[1]) {
      case 'C':
        // The next argument is taken as the directory even when it begins with a dash, and ++i
        // keeps the loop from reading it as an option.
        if (i + 1 < argc) core_dir_ = argv[++i];
        break;
      case 'V':
        ++version_listing_count;
        break;
      case 'd':
        startd_debug_flag = 1;
        break;
      case 'f':
        ++foreground_;
        break;
      case 'n':
        ++no_daemons;
        break;
      case 'q':
        quietmode = 1;
        break;
      case 'r':
        ++restarted;
        break;
      case 't':
        ++terminal_output;
        break;
      case 'v': {
        // Standard output as the default printer, the version line, the end.
        Printer* out = new ZqPrinter(new PrinterToStdout, D_ALWAYS);
        Printer::setDefPrinter(out);
        dprintfx(0x83, 1, 1, "%1$-16s %2$s  %3$s  %4$s  %5$s  %6$d\n", base_name_.data(),
                 zq_release(), zq_build_id(), zq_build_date(), zq_os_level(),
                 static_cast<int>(ZQ_PROTOCOL_LEVEL));
        exit(0);
        break;
      }
      default:
        usage();
    }
  }
  initCommandTable();
  registerMasterCommands();
  dprintfx(D_FULLDEBUG, "Leaving Master::initialize\n");
}

void Master::usage() {
  dprintfx(0x81, 21, 4, "Usage: %s [-f] [-n] [-t] [-d] [-q] [-v] [-V]\n",
           base_name_.length() ? base_name_.data() : masterName);
  // Inside this class exit means Master::exit, which hides the C library's function, so leaving
  // here goes through the master's shutdown with status 1.
  exit(1);
}

// ---- names, ports, log settings ----------------------------------------------------------------

const char* Master::myName() { return masterName; }

int Master::netprocessStreamPort() {
  return ZqConfig::this_cluster
             ? ZqConfig::this_cluster->get_int("MASTER_STREAM_PORT", DEFAULT_STREAM_PORT, 1, 65535)
             : DEFAULT_STREAM_PORT;
}

int Master::netprocessDgramPort() {
  return ZqConfig::this_cluster
             ? ZqConfig::this_cluster->get_int("MASTER_DGRAM_PORT", DEFAULT_DGRAM_PORT, 1, 65535)
             : DEFAULT_DGRAM_PORT;
}

void Master::set_daemon_port_numbers() {
  ZqSettings* c = ZqConfig::this_cluster;
  startd_port_ = c ? c->get_int("STARTD_STREAM_PORT", 9611, 1, 65535) : 9611;
  cm_port_ = c ? c->get_int("NEGOTIATOR_STREAM_PORT", 9614, 1, 65535) : 9614;
  schedd_port_ = c ? c->get_int("SCHEDD_STREAM_PORT", 9605, 1, 65535) : 9605;
  // Goes through the same lookup the stream listener uses, so the port checked at start-up and the
  // port opened agree.
  master_port_ = netprocessStreamPort();
}

void Master::form_logfilename(string& name) { name = localText("MASTER_LOG"); }
string Master::get_debugflags() { return localText("MASTER_DEBUG"); }
int Master::get_max_log_size() { return localInt("MAX_MASTER_LOG", 0); }
int Master::get_max_logbuffer_size() { return localInt("MASTER_LOG_BUFFER", 0); }
int Master::get_trunc_on_open() {
  return ZqConfig::local_machine ? ZqConfig::local_machine->get_bool("TRUNC_MASTER_LOG_ON_OPEN", 0)
                                 : 0;
}

string Master::localName() const {
  if (ZqConfig::local_machine && ZqConfig::local_machine->name().length() > 0)
    return ZqConfig::local_machine->name();
  return string(localOfficialHostname());
}

// ---- the log printer and the threads -----------------------------------------------------------

void Master::init_printer(int) {
  write_to_stderr();
  if (terminal_output) return;
  NetProcess::init_printer(4);
  // Standard error is given up at the first configuration and not again at later ones.
  if (ZqConfig::global_config_count.load() == 1) {
    close(2);
    int fd = open("/dev/null", O_RDWR);
    // open returns the lowest free descriptor, normally the 2 just closed. If 0 was free it
    // returns 0, which is then copied to 2 and closed.
    if (fd >= 0 && fd != 2) {
      dup2(fd, 2);
      close(fd);
    }
  }
}

void Master::countListener(int rc) {
  (void)rc;
  {
    std::lock_guard<std::mutex> g(listening_m_);
    // The count stops at 0, so a report beyond the two expected cannot make it negative and leave
    // the test for 0 in startThreads unmet.
    if (listening_count_ > 0) --listening_count_;
  }
  listening_cv_.notify_all();
}

void Master::handleOpenReturn(int rc) {
  // A failed open is counted too; otherwise startThreads would wait forever for a listener that
  // never came up.
  countListener(rc);
  if (rc != 0) beginShutdown("virtual void Master::handleOpenReturn(int)");
}

void Master::startThreads() {
  static const char* const fn = "virtual void Master::startThreads()";
  // Before any order can arrive: what a killed predecessor's checkpoint helpers left.
  recoverCheckpointHelpers();
  {
    std::lock_guard<std::mutex> g(listening_m_);
    // Set before either listener thread starts. A report arriving while the count was still 0
    // would be dropped by countListener, and the wait below would then never end.
    listening_count_ = 2;
  }
  dprintfx(D_LOCKING,
           "LOCK: (%s) Initialized lock listening_count as held for read by %d readers.  Current "
           "state is %s, %d shared locks\n",
           fn, 2, "Shared Lock (value = 0)", 2);
  startStreamConnectionThread();
  dgramListener().port = netprocessDgramPort();
  startDgramConnectionThread(&dgramListener());
  // The daemons start only once the master can be reached.
  {
    std::unique_lock<std::mutex> lk(listening_m_);
    listening_cv_.wait(lk, [&] { return listening_count_ == 0; });
  }
  if (cm_state == CM_ACTING) schedd_host_timer.update_interval(5000);
  moveDaemons();
  Thread::synchronize();
  if (cm_state == CM_ACTING) schedd_host_timer.wakeup();
}
