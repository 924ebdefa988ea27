// Signals, shutdown and re-execution of the master. Every path that ends the master goes
// through one shutdown state under "shutting_down_lock": the first caller sets it and starts
// the single shutdown thread; later callers only log.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lib/thread/Thread.h"
#include "master/DaemonProcess.h"
#include "master/Master.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/Printer.h"
#include "zqapi/util/Version.h"

namespace {

[[noreturn]] void endProcess(int code) {
  fflush(nullptr);
  // Daemon threads may still run: the process ends without static destructors under them.
  _exit(code);
}

}  // namespace

void Master::set_sigs() {
  registerSignal(SIGHUP);
  registerSignal(SIGINT);
  registerSignal(SIGQUIT);
  registerSignal(SIGTERM);
  Thread::origin_thread->ignore_signal(SIGPIPE);
}

namespace {

void reconfigMain(void* p) { static_cast<Master*>(p)->reconfigCmd(); }

}  // namespace

void Master::handleSighup() {
  dprintfx(D_ALWAYS, "Received SIGHUP. Rereading configuration files...\n");
  // The signal thread also reaps the children: a reread that waits for a stopped daemon to
  // end must not run on it.
  if (Thread::start(Thread::default_attrs, &reconfigMain, this, 1, "reconfig") < 0) {
    dprintfx(D_ALWAYS, "Cannot start new reconfiguration thread.\n");
  }
}

void Master::handleSigint() {
  dprintfx(D_ALWAYS, "Received SIGINT. Killing and restarting all daemons...\n");
  int rc = Thread::start(Thread::default_attrs, &Master::sigintShutdownRestart, this, 1, nullptr);
  if (rc < 0) {
    dprintfx(D_ALWAYS, "Cannot start new shutdown-restart thread. rc = %d\n", rc);
    endProcess(1);
  }
}

void Master::handleSigquit() {
  dprintfx(D_ALWAYS, "Received SIGQUIT, shutting down master...\n");
  sigShutdown();
}

void Master::handleSigterm() {
  dprintfx(D_ALWAYS, "Received SIGTERM, shutting down master...\n");
  sigShutdown();
}

void Master::shutdownCmd() {
  dprintfx(D_ALWAYS, "Master shutting down now.\n");
  sigShutdown();
}

void Master::sigShutdown() { beginShutdown("void Master::sigShutdown()"); }

void Master::beginShutdown(const char* fn) {
  bool began = false;
  lock_write(shutting_down_lock, fn, "shutting_down_lock");
  if (!shutting_down) {
    exit_code = 0;
    shutting_down = 1;
    began = true;
  }
  lock_release(shutting_down_lock, fn, "shutting_down_lock");
  if (!began) return;
  int rc = Thread::start(Thread::default_attrs, &Master::startShutdown, this, 1, nullptr);
  if (rc < 0) {
    dprintfx(D_ALWAYS, "Cannot start new shutdown thread. rc = %d\n", rc);
    endProcess(1);
  }
}

bool Master::shuttingDown() {
  static const char* const fn = "bool Master::shuttingDown()";
  lock_read(shutting_down_lock, fn, "shutting_down_lock");
  const bool s = shutting_down != 0;
  lock_release(shutting_down_lock, fn, "shutting_down_lock");
  return s;
}

void Master::exit(int status) {
  static const char* const fn = "virtual void Master::exit(int)";
  bool was = false;
  lock_write(shutting_down_lock, fn, "shutting_down_lock");
  if (shutting_down) {
    was = true;
  } else {
    shutting_down = 1;
    exit_code = status;
  }
  lock_release(shutting_down_lock, fn, "shutting_down_lock");
  if (was) {
    dprintfx(D_ALWAYS, "Master::exit() called during shutdown, exiting immediately.\n");
    endProcess(1);
  }
  shutdown();
}

void Master::startShutdown(void* p) {
  auto* m = static_cast<Master*>(p);
  m->stopTimers();
  m->terminateDaemons();
  m->terminateUserProcesses();
  m->shutdown();
}

void Master::sigintShutdownRestart(void* p) {
  auto* m = static_cast<Master*>(p);
  m->terminateDaemons();
  m->terminateUserProcesses();
  // Fresh daemon objects, restart counts 0, the configuration as it is.
  SemaphoreConfig& lock = ZqConfig::configLock();
  config_read(lock, "static void Master::sigintShutdownRestart(void*)");
  m->moveDaemons();
  config_release(lock, "static void Master::sigintShutdownRestart(void*)");
}

void Master::stopTimers() {
  restart_timer.update_interval(0);
  cmr_timer.update_interval(0);
  schedd_host_timer.update_interval(0);
}

void Master::shutdown() {
  static const char* const fn = "void Master::shutdown()";
  lock_read(shutting_down_lock, fn, "shutting_down_lock");
  const int code = exit_code;
  lock_release(shutting_down_lock, fn, "shutting_down_lock");
  // From here the process ends here: the frame's main thread waits for it.
  ending_.store(true);
  exit_status_ = code;
  NetProcess::shutdown();
  if (Printer* p = Printer::acquireDefPrinter()) {
    if (code != 0) p->dumpLogsToFile();
    p->disablePrint();
    p->rel_ref();
  }
  endProcess(code);
}

void Master::reconfigCmd() {
  static const char* const fn = "void Master::reconfigCmd()";
  // One reread at a time.
  std::lock_guard<std::mutex> one(reconfig_m_);
  ++reconfig_count;
  savelog_mail_armed = 1;
  SemaphoreConfig& lock = ZqConfig::configLock();
  config_write(lock, fn);
  // An alternate acting as central manager gives the role back to the first entry first.
  if (cm_state == CM_ACTING && !is_primary_cm) exit_CM_state(0);
  init_params();
  config_release(lock, fn);
  config_read(lock, fn);
  moveDaemons();
  config_release(lock, fn);
  schedd_host_timer.update_interval(cm_state == CM_ACTING ? 5000 : 0);
}

void Master::restart_master() {
  static const char* const fn = "void Master::restart_master()";
  bool was;
  lock_write(shutting_down_lock, fn, "shutting_down_lock");
  was = shutting_down != 0;
  if (!was) shutting_down = 1;
  lock_release(shutting_down_lock, fn, "shutting_down_lock");
  if (was) return;
  // The frame's main thread must not end the process while the daemons stop.
  ending_.store(true);
  NetProcess::shutdown();
  terminateDaemons();
  terminateUserProcesses();
  if (seteuid(0) != 0) {
  }
  const string program = master_program;
  string base = program;
  if (const char* slash = strrchr(program.data(), '/')) base = slash + 1;
  execl(program.data(), base.data(), "-r", static_cast<char*>(nullptr));
  const int err = errno;
  dprintfx(D_ALWAYS, "Error: Exec of \"%s\" on \"%s\" failed - errno = %d. Zorqen will be terminated.\n",
           masterName, localName().data(), err);
  lock_write(shutting_down_lock, fn, "shutting_down_lock");
  shutting_down = 0;
  lock_release(shutting_down_lock, fn, "shutting_down_lock");
  sigShutdown();
}
