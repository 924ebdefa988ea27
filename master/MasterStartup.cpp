// The master's start-up checks and report: the central-manager line, the daemons' programs,
// the daemons' ports, the version listing of -V, and the hand-over from the waiting parent.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "master/DaemonProcess.h"
#include "master/Master.h"
#include "lib/util/SimpleVector.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/ErrorLog.h"
#include "zqapi/log/Printer.h"
#include "zqapi/util/Version.h"

namespace {

// Each program of the version listing runs with the single argument "-v", one after the
// other, on the master's standard output.
class VersionProcess : public Process {};

// How long one program may take to print its version line; past it, it is killed and passed
// over, so that no program can hold the master's start.
constexpr int64_t kVersionRunMs = 30000;

void runVersion(const string& program) {
  if (program.length() == 0) return;
  VersionProcess p;
  p.set_own_group();
  if (p.spawnl(nullptr, -1, nullptr, program.data(), program.data(), "-v", nullptr) < 0) return;
  bool late = false;
  p.wait_for_child(kVersionRunMs, &late);
  if (late)
    dprintfx(D_ALWAYS, "%s -v did not end within %lld seconds; it was killed.\n", program.data(),
             static_cast<long long>(kVersionRunMs / 1000));
}

void printVersionLine(const char* program) {
  dprintfx(0x83, 1, 1, "%1$-16s %2$s  %3$s  %4$s  %5$s  %6$d\n", program, zq_release(),
           zq_build_id(), zq_build_date(), zq_os_level(), static_cast<int>(ZQ_PROTOCOL_LEVEL));
}

// Sends SIGKILL to the process that main left waiting, while it still waits: once it is gone
// the parent is whoever adopted the master (init, or a subreaper such as a session manager),
// which is never to be killed.
void endWaitingParent() {
  if (Master::background == 1 && Master::waiting_parent > 1 && getppid() == Master::waiting_parent)
    kill(Master::waiting_parent, SIGKILL);
}

}  // namespace

int Master::daemon_running(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  int busy = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == EADDRINUSE) busy = 1;
  close(fd);
  return busy;
}

void Master::give_startup_errors(const char* name, int port) {
  static bool first = true;
  if (first) {
    dprintfx(0x81, 21, 5,
             "Zorqen daemons are already running on this machine or the ports they require are "
             "already in use.\n");
    dprintfx(0x81, 21, 6,
             "The following daemons must be killed, or the corresponding ports made available, "
             "before startup can continue:\n");
    first = false;
  }
  if (strcmp(name, "final") == 0) {
    dprintfx(0x81, 21, 7, "Zorqen not started.\n");
    exit(1);
    return;
  }
  dprintfx(D_ALWAYS, "\t%s, port %d\n", name, port);
}

void Master::write_to_stderr() {
  if (restarted) endWaitingParent();
  if (reconfig_count || restarted || no_daemons) return;

  SimpleVector<string> cms;
  string primary_cm;
  if (ZqConfig::this_cluster && ZqConfig::this_cluster->get_list("CENTRAL_MANAGER_LIST", cms) > 0)
    primary_cm = cms[0];
  if (primary_cm.length() == 0) {
    dprintfx(D_ALWAYS, "Cannot get name of Primary Central Manager. Cannot continue.\n");
    beginShutdown("void Master::write_to_stderr()");
  }

  Printer* err = new ZqPrinter(new PrinterToStderr, D_ALWAYS);
  Printer* out = new ZqPrinter(new PrinterToStdout, D_ALWAYS);
  err->get_ref();
  out->get_ref();
  if (Printer* first = Printer::acquireDefPrinter()) {
    err->inherit(*first);
    out->inherit(*first);
    first->rel_ref();
  }
  Printer::setDefPrinter(out);

  if (version_listing_count) {
    version_listing();
    return;
  }

  Printer::setDefPrinter(err);
  int flags[DAEMON_KINDS];
  const int valid = validateRunnableDaemons(flags);
  if (valid < 0) {
    dprintfx(D_ALWAYS, "Zorqen will be terminated.\n");
    beginShutdown("void Master::write_to_stderr()");
    out->rel_ref();
    err->rel_ref();
    return;
  }
  if (valid == 0) dprintfx(D_ALWAYS, "Zorqen will be not be terminated.\n");

  set_daemon_port_numbers();
  startup_error = 0;
  const struct {
    int port;
    const char* name;
  } ports[] = {{startd_port_, startdName},
               {cm_port_, cmName},
               {schedd_port_, scheddName},
               {master_port_, masterName}};
  for (const auto& p : ports) {
    if (daemon_running(p.port)) {
      startup_error = 1;
      give_startup_errors(p.name, p.port);
    }
  }
  if (startup_error) give_startup_errors("final", 0);

  Printer::setDefPrinter(out);
  if (!quietmode) {
    printVersionLine(base_name_.data());
    dprintfx(0x83, 21, 1, "CentralManager = %s\n", primary_cm.data());
  }
  Printer::setDefPrinter(err);
  out->rel_ref();

  close(0);
  close(1);
  endWaitingParent();
  if (open("/dev/null", O_RDONLY) < 0)
    fprintf(stderr, "Unable to open /dev/null (errno = %d) to re-direct stdin. Continuing.\n", errno);
  if (open("/dev/null", O_RDWR) < 0)
    fprintf(stderr, "Unable to open /dev/null (errno = %d) to re-direct stdout. Continuing.\n", errno);

  if (ZqConfig::local_machine && !ZqConfig::local_machine->get_bool("START_DAEMONS", 1)) {
    OndixErrorLog(0xAF2764D6, "master/Master", __LINE__, "1.0",
                  "START_DAEMONS flag was set to False. Exiting.");
    dprintfx(D_ALWAYS, "START_DAEMONS flag was set to False.  Exiting.\n");
    err->rel_ref();
    exit(1);
    return;
  }
  // The standard-error printer stays the default until the log printer replaces it.
  err->rel_ref();
}

void Master::version_listing() {
  dprintfx(0x83, 21, 2, "***********************************************\n");
  dprintfx(0x83, 21, 3, "%s\n", localName().data());
  printVersionLine(base_name_.data());
  fflush(stdout);
  // The daemons' programs as this machine configures them.
  static const int kinds[] = {KBDD, CM, SCHEDD, STARTD};
  for (int kind : kinds) {
    DaemonProcess* d = DaemonProcess::allocateDaemonProcess(kind);
    d->configParms();
    runVersion(d->programPath());
    d->get_ref();
    d->rel_ref();
  }
  {
    StarterProcess starter;
    starter.configParms();
    runVersion(starter.programPath());
  }
  bin_dir = ZqConfig::local_machine ? ZqConfig::local_machine->get_text("BIN") : string();
  if (bin_dir.length() == 0) {
    Printer::setDefPrinter(nullptr);
    Printer* err = new ZqPrinter(new PrinterToStderr, D_ALWAYS);
    Printer::setDefPrinter(err);
    dprintfx(D_ALWAYS, "BIN not specified in config file; version option cannot complete.\n");
    exit(1);
    return;
  }
  static const char* const tools[] = {"zqacctmrg", "zqacctval",  "zqcancel",  "zqcheckpriv",
                                      "zqclass",   "zqctl",      "zqfavorjob", "zqfavoruser",
                                      "zqhold",    "zqmodify",   "zqpreempt", "zqprio",
                                      "zqq",       "zqstatus",   "zqsubmit",  "zqsummary",
                                      "xzorq"};
  for (const char* tool : tools) {
    string path = bin_dir;
    path += "/";
    path += tool;
    if (access(path.data(), X_OK) != 0) continue;
    runVersion(path);
  }
  exit(0);
}
