/*
 * Starts, watches, restarts and stops the daemons of this machine, and signals the user processes
 * the master runs. Master::moveDaemons compares the configuration with the daemon table: a missing
 * daemon is validated and given a thread, a running one is reread, and one no longer wanted is
 * stopped. Each daemon's thread stays in runDaemon, which spawns the child, waits on exit_event
 * and spawns again until the daemon is not wanted or fails too often. daemon_lock guards the state
 * the thread shares with the rest of the master, and daemon_list_lock guards the table. Objects
 * live by reference count, one held by the table slot and one by the thread.
 */
#include "master/DaemonProcess.h"

#include "lib/thread/Clock.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/thread/Thread.h"
#include "lib/trans/Machine.h"
#include "lib/util/SimpleVector.h"
#include "master/Master.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/ErrorLog.h"
#include "zqapi/util/AccessX.h"
#include "zqapi/util/Version.h"

namespace {

const char* const kSource = "master/DaemonProcess";
const char* const kRevision = "1.0";
enum : uint32_t { CONFIG_ERROR = 0x7E329831, DAEMON_STARTED = 0xAF2764D6, DAEMON_DIED = 0xFDD5FA3A };

string localText(const char* key) {
  // Gives an empty string while no local machine is configured, which validate() then reports as a
  // missing setting.
  return ZqConfig::local_machine ? ZqConfig::local_machine->get_text(key) : string();
}

int localBool(const char* key, int dflt) {
  return ZqConfig::local_machine ? ZqConfig::local_machine->get_bool(key, dflt) : dflt;
}

// The Master's tracing of a reference count change.
void traceRef(const char* fn, const string& name, int count, bool up) {
  dprintfx(D_LOCKING, "%s : %s reference count %s to %d\n", fn, name.data(),
           up ? "incremented" : "decremented", count);
}

void daemonLock(Semaphore& s, const char* fn, const string& name) {
  lock_write(s, fn, name.data());
}
void daemonUnlock(Semaphore& s, const char* fn, const string& name) {
  lock_release(s, fn, name.data());
}

// Folds one kind's validation result into the combined value (starts at 1): 1 takes the
// next, 0 takes only a negative one, a negative one stays.
int fold(int combined, int result) {
  // For the results 1, 0, 1 the combined value goes 1, 0, 0; for 0, -1, 1 it goes 0, -1, -1. The
  // worst result therefore wins whatever the order of the kinds.
  if (combined == 1) return result;
  if (combined == 0) return result < 0 ? result : 0;
  return combined;
}

}  // namespace

// ---- the kinds ---------------------------------------------------------------------------------

DaemonProcess::DaemonProcess() {
  // Created posted: a wait on a daemon that never ran returns at once.
  exit_event.post_ready();
}

DaemonProcess::~DaemonProcess() {}

DaemonProcess* DaemonProcess::allocateDaemonProcess(int index) {
  // There is no index for the starter, which is not a daemon of the table:
  // StartdProcess::validate() makes one only to check its settings. Callers must expect null for
  // an index without a kind.
  switch (index) {
    case Master::CM:
      return new CMProcess;
    case Master::SCHEDD:
      return new ScheddProcess;
    case Master::STARTD:
      return new StartdProcess;
    case Master::KBDD:
      return new KbddProcess;
    case Master::RVMONITOR:
      return new RVmonitorProcess;
    default:
      return nullptr;
  }
}

void DaemonProcess::readSettings(const char* name, const char* prefix) {
  daemon_name = name;
  // The prefix is both the key of the program and the stem of the others: "SCHEDD" reads SCHEDD,
  // SCHEDD_LOG and SCHEDD_COREDIR.
  string key = prefix;
  // The program defaults to the kind's name in BIN.
  string dflt = "$(BIN)/";
  dflt += name;
  program = ZqConfig::local_machine ? ZqConfig::local_machine->get_text(prefix, dflt.data())
                                    : string();
  log_file = localText((key + "_LOG").data());
  core_dir = localText((key + "_COREDIR").data());
  Master* m = Master::theMaster;
  comm_dir = m ? m->commDirectory() : string();
  restarts_per_hour = m ? m->restartsPerHour() : 0;
}

void CMProcess::configParms() { readSettings(cmName, "NEGOTIATOR"); }
void ScheddProcess::configParms() { readSettings(scheddName, "SCHEDD"); }
void KbddProcess::configParms() { readSettings(kbddName, "KBDD"); }
void StarterProcess::configParms() { readSettings(starterName, "STARTER"); }
void RVmonitorProcess::configParms() { readSettings(rvmonitorName, "RVMONITOR"); }

void StartdProcess::configParms() {
  readSettings(startdName, "STARTD");
  startd_debug = Master::theMaster ? Master::theMaster->startdDebug() : 0;
}

// Rereads the settings first, so it changes the object as well as checking it. On a daemon whose
// thread already runs, the caller must hold daemon_lock, because runDaemon() uses the same
// strings. Returns 1 when usable and -1 when not.
int DaemonProcess::validate() {
  configParms();
  string text;
  if (program.length() == 0) {
    dprintfToBuf(text, 3, "%s not specified in config file.", daemon_name.data());
    OndixErrorLog(CONFIG_ERROR, kSource, __LINE__, kRevision, "%s", text.data());
    dprintfx(D_ALWAYS, "%s\n", text.data());
    return -1;
  }
  int rc = zq_accessx(program.data(), ZQ_ACCESS_EXECUTE, ZQ_ACCESS_CALLER);
  if (rc != 0) {
    // Saved at once, since the formatting and logging that follow may change errno.
    const int err = errno;
    dprintfToBuf(text, 3, "%s=%s: cannot execute.", daemon_name.data(), program.data());
    OndixErrorLog(CONFIG_ERROR, kSource, __LINE__, kRevision, "%s", text.data());
    dprintfx(D_ALWAYS, "%s accessx rc = %d, errno = %d\n", text.data(), rc, err);
    return -1;
  }
  if (log_file.length() == 0) {
    dprintfToBuf(text, 3, "%s log not specified in config file.", daemon_name.data());
    OndixErrorLog(CONFIG_ERROR, kSource, __LINE__, kRevision, "%s", text.data());
    dprintfx(D_ALWAYS, "%s\n", text.data());
    return -1;
  }
  return 1;
}

int StartdProcess::validate() {
  int rc = DaemonProcess::validate();
  if (rc != 1) return rc;
  // A bad starter is reported under the starter's name before the daemon that runs it starts.
  StarterProcess starter;
  return starter.validate();
}

// Turns a failure into 0, so that a badly configured monitor is not started but, through fold(),
// does not end the master as the -1 of another kind does.
int RVmonitorProcess::validate() { return DaemonProcess::validate() < 0 ? 0 : 1; }

int DaemonProcess::spawnCommon() {
  const char* name = daemon_name.data();
  // The argument list ends at the first null, and an empty directory would still be passed as an
  // argument, hence a separate call without -C.
  if (core_dir.length() == 0)
    return spawnl(&exit_event, -1, nullptr, program.data(), name, "-f", "-c", comm_dir.data(),
                  nullptr);
  return spawnl(&exit_event, -1, nullptr, program.data(), name, "-f", "-c", comm_dir.data(), "-C",
                core_dir.data(), nullptr);
}

int DaemonProcess::spawn() { return spawnCommon(); }

int StartdProcess::spawn() {
  // Room for the longest case: name, -f, -d, -C with its directory, -c with its directory and the
  // closing null take 8 of the 9 entries.
  const char* argv[9];
  int n = 0;
  argv[n++] = daemon_name.data();
  argv[n++] = "-f";
  if (startd_debug) argv[n++] = "-d";
  if (core_dir.length() > 0) {
    argv[n++] = "-C";
    argv[n++] = core_dir.data();
  }
  argv[n++] = "-c";
  argv[n++] = comm_dir.data();
  argv[n] = nullptr;
  return spawnv(&exit_event, -1, nullptr, program.data(), const_cast<char* const*>(argv));
}

void DaemonProcess::exec_failure() {
  // The child after a failed exec: no allocation, one write.
  char text[512];
  const int err = errno;
  int n = snprintf(text, sizeof text, "Error: exec of %s process failed, errno = %d.\n",
                   daemon_name.data(), err);
  // snprintf returns the length it wanted, not what it stored: for a message of 600 characters the
  // buffer holds 511 and the null, so 511 are written.
  if (n > 0) {
    ssize_t w = write(2, text, static_cast<size_t>(n) < sizeof text ? n : sizeof text - 1);
    (void)w;
  }
}

// ---- references --------------------------------------------------------------------------------

int RefCount::up() {
  std::lock_guard<std::mutex> g(m_);
  return ++n_;
}

int RefCount::down() {
  int n;
  {
    std::lock_guard<std::mutex> g(m_);
    n = --n_;
  }
  // A count below zero means a release without a reference. Going on could touch or delete an
  // object that is already gone, so the process ends here.
  if (n < 0) abort();
  return n;
}

int RefCount::value() {
  std::lock_guard<std::mutex> g(m_);
  return n_;
}

int DaemonProcess::get_ref(const char*) { return refs_.up(); }

int DaemonProcess::rel_ref(const char*) {
  const int n = refs_.down();
  // Decides on the value down() returned and does not read the count again: of two threads
  // releasing together, just one gets 0 and deletes. The object must not be touched after this
  // call unless the caller holds another reference.
  if (n == 0) delete this;
  return n;
}

int DaemonProcess::display_ref() { return refs_.value(); }

int DaemonProcess::restartCount() {
  static const char* const fn = "int DaemonProcess::restartCount()";
  daemonLock(daemon_lock, fn, daemon_name);
  int n = restart_count;
  daemonUnlock(daemon_lock, fn, daemon_name);
  return n;
}

int DaemonProcess::wanted() {
  static const char* const fn = "int DaemonProcess::wanted()";
  daemonLock(daemon_lock, fn, daemon_name);
  int w = wanted_;
  daemonUnlock(daemon_lock, fn, daemon_name);
  return w;
}

// ---- the restart loop --------------------------------------------------------------------------

void DaemonProcess::startDaemonThread() {
  static const char* const fn = "void DaemonProcess::startDaemonThread()";
  Master* m = Master::theMaster;
  // The object stays in the table without a child. Its exit_event is still posted from the
  // constructor, so a later stop does not wait for it.
  if (m && m->noDaemons()) {
    dprintfx(D_ALWAYS, "NOT Starting \"%s\" because the -n option was specified.\n",
             program.data());
    return;
  }
  // The thread's own reference, taken before the start because the new thread may run to its end
  // and release it before Thread::start returns.
  traceRef(fn, daemon_name, get_ref(fn), true);
  int rc = Thread::start(Thread::default_attrs, &DaemonProcess::startDaemon, this, 0,
                         daemon_name.data());
  if (rc < 0) {
    dprintfx(D_ALWAYS, "Cannot start new %s thread. rc = %d\n", daemon_name.data(), rc);
    traceRef(fn, daemon_name, rel_ref(fn), false);
    // _exit does not flush the standard streams, so the message above could be lost without this.
    fflush(nullptr);
    _exit(1);
  }
}

void DaemonProcess::startDaemon(void* p) {
  static const char* const fn = "static void DaemonProcess::startDaemon(void*)";
  auto* d = static_cast<DaemonProcess*>(p);
  // The loop runs without the configuration lock, so that it can be reread while the daemon
  // runs; the end takes a read hold for the mail and what follows.
  int rc = d->runDaemon();
  SemaphoreConfig& lock = ZqConfig::configLock();
  config_read(lock, fn);
  Master* m = Master::theMaster;
  // The mail goes out before endDaemon(), which for this result starts the shutdown of the master.
  if (rc == TOO_MANY_RESTARTS && m) m->mail_exceeded_restarts_per_hour(d->daemon_name);
  d->endDaemon(rc);
  config_release(lock, fn);
  // Copied because rel_ref may delete the object while the trace still needs its name.
  string name = d->daemon_name;
  traceRef(fn, name, d->rel_ref(fn), false);
}

// Returns why the loop ended: NOT_WANTED, CANNOT_START or TOO_MANY_RESTARTS. daemon_lock is held
// at the top of each pass and given up only while the child runs and while its end is reported.
int DaemonProcess::runDaemon() {
  static const char* const fn = "int DaemonProcess::runDaemon()";
  dprintfx(D_FULLDEBUG, "Entering %s\n", fn);
  Master* m = Master::theMaster;
  const string host = m ? m->localName() : string();
  int result;
  daemonLock(daemon_lock, fn, daemon_name);
  for (;;) {
    // Tested and followed by the spawn under one hold of the lock. terminateDaemon() thus either
    // comes first and no child is started, or comes after and finds a child to signal. Later
    // passes arrive with the lock held since their own test, so this catches a stop that came
    // before the first spawn.
    if (!wanted_) {
      exit_event.post_ready();
      result = NOT_WANTED;
      break;
    }
    exit_event.reset();
    // The master runs as root; the daemons inherit its identity and environment.
    int pid = spawn();
    if (pid < 0) {
      dprintfx(D_ALWAYS, "Cannot spawn new %s Process\n", daemon_name.data());
      // The event was reset just above and no child will post it, so without this stopWithin()
      // would sit out its full waits.
      exit_event.post_ready();
      result = CANNOT_START;
      break;
    }
    dprintfx(D_ALWAYS, "%s started, pid = %d\n", daemon_name.data(), pid);
    OndixErrorLog(DAEMON_STARTED, kSource, __LINE__, "1.0", "Started %s, pid and pgroup = %d",
                  daemon_name.data(), pid);
    // Copies for the report below: once the lock is released, a reread may replace these strings
    // through validate().
    const string name = daemon_name, prog = program, log = log_file;
    // The wait must not hold the lock, or reconfigDaemon() and terminateDaemon() could not reach
    // the running child.
    daemonUnlock(daemon_lock, fn, daemon_name);

    exit_event.wait();
    // The library marks the child reaped just after it posts the event; the next spawn of
    // this object must not come before.
    const int status = wait_for_child();
    // The low seven bits hold the signal and the next byte the exit code: status 256 gives signal
    // 0 and code 1, status 9 gives signal 9.
    const int sig = status & 0x7F;
    const int code = (status >> 8) & 0xFF;

    daemonLock(daemon_lock, fn, daemon_name);
    // Reports only the first death of a series: while restart_count is above 0 further deaths are
    // just logged, until the timer has brought it back to 0. A death by SIGKILL is not reported,
    // nor one that was asked for.
    const bool report = wanted_ && sig != SIGKILL && restart_count == 0;
    daemonUnlock(daemon_lock, fn, daemon_name);
    if (report && m) {
      SemaphoreConfig& lock = ZqConfig::configLock();
      config_read(lock, fn);
      m->obituary(status, name, prog, log);
      config_release(lock, fn);
    }

    daemonLock(daemon_lock, fn, daemon_name);
    if (!wanted_) {
      result = NOT_WANTED;
      break;
    }
    // Tested before the signal, because the bits taken from an unknown status mean nothing.
    if (status == Process::STATUS_UNKNOWN)
      dprintfx(D_ALWAYS, "\"%s\" on \"%s\" ended with an unknown exit status, attempting to restart\n",
               daemon_name.data(), host.data());
    else if (sig != 0)
      dprintfx(D_ALWAYS, "\"%s\" on \"%s\" died due to signal %d, attempting to restart\n",
               daemon_name.data(), host.data(), sig);
    else
      dprintfx(D_ALWAYS,
               "\"%s (configured as %s)\" on \"%s\" exited with status %d, attempting to "
               "restart.\n",
               daemon_name.data(), program.data(), host.data(), code);
    OndixErrorLog(DAEMON_DIED, kSource, __LINE__, kRevision, "The %s (process %d) died.\n",
                  daemon_name.data(), pid);
    // With a limit of 2, the first and second deaths lead to a restart and the third, making 3 >
    // 2, ends the loop. decrementRestartCount() lowers the count over time, so deaths spread
    // widely enough do not add up to the limit.
    if (++restart_count > restarts_per_hour) {
      result = TOO_MANY_RESTARTS;
      break;
    }
  }
  daemonUnlock(daemon_lock, fn, daemon_name);
  dprintfx(D_FULLDEBUG, "Leaving %s\n", fn);
  return result;
}

void DaemonProcess::endDaemon(int result) {
  // A stop that was asked for has no consequences; a daemon that cannot start or keeps dying takes
  // the whole master down.
  if (result == NOT_WANTED) return;
  if (Master::theMaster) Master::theMaster->beginShutdown("void DaemonProcess::endDaemon(int)");
}

void RVmonitorProcess::endDaemon(int result) {
  // Too many restarts only end the monitor's own loop; the master goes on without it.
  if (result == CANNOT_START) DaemonProcess::endDaemon(result);
}

void DaemonProcess::reconfigDaemon() {
  static const char* const fn = "void DaemonProcess::reconfigDaemon()";
  daemonLock(daemon_lock, fn, daemon_name);
  kill(SIGHUP);
  daemonUnlock(daemon_lock, fn, daemon_name);
}

void DaemonProcess::terminateDaemon() {
  static const char* const fn = "void DaemonProcess::terminateDaemon()";
  daemonLock(daemon_lock, fn, daemon_name);
  // Cleared before the signal and under the lock, so that the daemon's thread sees it when the
  // child ends and does not start another.
  wanted_ = 0;
  // Only a child not yet reaped is signalled (the library refuses the others).
  kill(SIGTERM);
  daemonUnlock(daemon_lock, fn, daemon_name);
}

// Call terminateDaemon() first: it sends the SIGTERM this waits for and clears wanted_, without
// which the loop would replace the killed child. Returns true only if the daemon ended by the
// deadline; false covers both an end after SIGKILL and none at all.
bool DaemonProcess::stopWithin(int64_t deadline_ms) {
  // After SIGKILL the end comes at once, unless the kernel holds the process in a wait it
  // cannot break; the master does not wait for that for ever either.
  constexpr int64_t KILL_WAIT_MS = 10 * 1000;
  int code = 0;
  if (exit_event.wait_until(deadline_ms, code)) return true;
  // Taken before the kill so that both messages name the same process.
  const pid_t running = pid();
  dprintfx(D_ALWAYS, "%s (pid %d) did not end after SIGTERM; sending SIGKILL.\n",
           daemon_name.data(), static_cast<int>(running));
  kill(SIGKILL);
  if (!exit_event.wait_until(Clock::deadline_in(KILL_WAIT_MS), code))
    dprintfx(D_ALWAYS, "%s (pid %d) did not end after SIGKILL either; it is left.\n",
             daemon_name.data(), static_cast<int>(running));
  return false;
}

void DaemonProcess::decrementRestartCount() {
  static const char* const fn = "void DaemonProcess::decrementRestartCount()";
  daemonLock(daemon_lock, fn, daemon_name);
  // Stops at 0, so that quiet hours do not build up credit for extra restarts.
  if (restart_count > 0) --restart_count;
  daemonUnlock(daemon_lock, fn, daemon_name);
}

// ---- the master's table ------------------------------------------------------------------------

void Master::runnableDaemons(int flags[DAEMON_KINDS]) {
  static const char* const fn = "void Master::runnableDaemons(int*)";
  // A kind not set below stays 0, which startStopReconfig() takes as an order to stop it if it
  // runs.
  for (int i = 0; i < DAEMON_KINDS; ++i) flags[i] = 0;
  SimpleVector<string> cms;
  // The negotiator runs on the first entry of the central-manager list and on an alternate
  // that took over.
  if ((ZqConfig::this_cluster && ZqConfig::this_cluster->get_list("CENTRAL_MANAGER_LIST", cms) > 0 &&
       Machine::nameCompare(localName().data(), cms[0].data()) == 0) ||
      cm_state == CM_ACTING) {
    flags[CM] = 1;
    dprintfx(D_FULLDEBUG, "%s - CM_runs_here = true\n", fn);
  }
  flags[STARTD] = localBool("STARTD_RUNS_HERE", 1);
  dprintfx(D_FULLDEBUG, "%s - Startd_runs_here = %s\n", fn, flags[STARTD] ? "true" : "false");
  flags[SCHEDD] = localBool("SCHEDD_RUNS_HERE", 1);
  dprintfx(D_FULLDEBUG, "%s - Schedd_runs_here = %s\n", fn, flags[SCHEDD] ? "true" : "false");
  flags[KBDD] = localBool("KBDD_RUNS_HERE", 1);
  dprintfx(D_FULLDEBUG, "%s - Kbdd_runs_here = %s\n", fn, flags[KBDD] ? "true" : "false");
}

// A check without side effects on the table: it builds a throwaway object for each wanted kind and
// combines the results, negative meaning that a daemon the master depends on cannot run.
int Master::validateRunnableDaemons(int flags[DAEMON_KINDS]) {
  runnableDaemons(flags);
  int combined = 1;
  for (int i = 0; i < DAEMON_KINDS; ++i) {
    if (flags[i] != 1) continue;
    DaemonProcess* d = DaemonProcess::allocateDaemonProcess(i);
    if (d == nullptr) continue;
    combined = fold(combined, d->validate());
    // Nobody holds the new object yet, so taking and dropping one reference makes rel_ref delete
    // it.
    d->get_ref();
    d->rel_ref();
  }
  return combined;
}

// Brings the table in line with flags and only signals the daemons to be stopped: they are moved
// to stopped, and the caller must wait for them and release them. The list lock is held
// throughout, so nobody sees a half-changed table.
int Master::startStopReconfig(int flags[DAEMON_KINDS], UiList<DaemonProcess>& stopped) {
  static const char* const fn = "int Master::startStopReconfig(int*, UiList<DaemonProcess>&)";
  int combined = 1;
  lock_write(daemon_list_lock, fn, "daemon_list_lock");
  for (int i = 0; i < DAEMON_KINDS; ++i) {
    DaemonProcess*& slot = daemon_list[i];
    int result = 1;
    if (slot == nullptr && flags[i]) {
      DaemonProcess* d = DaemonProcess::allocateDaemonProcess(i);
      if (d != nullptr) {
        // This reference becomes the table slot's. If validation fails it is dropped again, which
        // deletes the object, and the slot stays empty.
        int n = d->get_ref(fn);
        result = d->validate();
        traceRef(fn, d->name(), n, true);
        if (result < 1) {
          string name = d->name();
          traceRef(fn, name, d->rel_ref(fn), false);
        } else {
          slot = d;
          d->startDaemonThread();
        }
      }
    } else if (slot != nullptr && flags[i]) {
      // The daemon's thread reads the settings validate() is about to replace, so it has to be
      // kept out. The lock is released before reconfigDaemon(), which takes it itself.
      lock_write(slot->daemon_lock, fn, slot->name().data());
      result = slot->validate();
      lock_release(slot->daemon_lock, fn, slot->name().data());
      // A running daemon whose new settings are bad gets no SIGHUP; the result still counts in the
      // combined value.
      if (result > 0) slot->reconfigDaemon();
    } else if (slot != nullptr) {
      slot->terminateDaemon();
      // The slot's reference passes to the list along with the pointer, so no count changes here.
      stopped.insert_last(slot);
      slot = nullptr;
    }
    combined = fold(combined, result);
  }
  lock_release(daemon_list_lock, fn, "daemon_list_lock");
  return combined;
}

void Master::moveDaemons() {
  static const char* const fn = "void Master::moveDaemons()";
  UiList<DaemonProcess> stopped;
  int result = 1;
  // Held for reading until the daemons are started, so that whoever takes it for writing to set
  // the flag cannot do so between the test and the starts.
  lock_read(shutting_down_lock, fn, "shutting_down_lock");
  if (!shutting_down) {
    int flags[DAEMON_KINDS];
    runnableDaemons(flags);
    result = startStopReconfig(flags, stopped);
  }
  lock_release(shutting_down_lock, fn, "shutting_down_lock");
  // The waiting begins after both locks are released, since it may take long and a shutdown must
  // be able to go ahead meanwhile.
  const int64_t deadline = Clock::deadline_in(DAEMON_STOP_WAIT_MS);
  while (DaemonProcess* d = stopped.delete_first()) {
    d->stopWithin(deadline);
    string name = d->name();
    traceRef(fn, name, d->rel_ref(fn), false);
  }
  // A negative result means a needed daemon cannot run, and the master shuts down; 0 comes from an
  // optional kind and is only logged.
  if (result < 0) {
    dprintfx(D_ALWAYS, "Zorqen will be terminated.\n");
    beginShutdown(fn);
  } else if (result == 0) {
    dprintfx(D_ALWAYS, "Zorqen will be not be terminated.\n");
  }
}

void Master::terminateDaemons() {
  static const char* const fn = "void Master::terminateDaemons()";
  UiList<DaemonProcess> stopped;
  lock_write(daemon_list_lock, fn, "daemon_list_lock");
  for (DaemonProcess*& slot : daemon_list) {
    if (slot == nullptr) continue;
    slot->terminateDaemon();
    stopped.insert_last(slot);
    // Emptying the slot under the write lock means daemon() can no longer hand this object out;
    // the list now owns the slot's reference.
    slot = nullptr;
  }
  lock_release(daemon_list_lock, fn, "daemon_list_lock");
  // Every daemon has its SIGTERM before the first wait; one deadline bounds them all, so that
  // a daemon that does not end cannot hold the master (and a stop, or a recycle) for good.
  const int64_t deadline = Clock::deadline_in(DAEMON_STOP_WAIT_MS);
  while (DaemonProcess* d = stopped.delete_first()) {
    d->stopWithin(deadline);
    string name = d->name();
    traceRef(fn, name, d->rel_ref(fn), false);
  }
}

void Master::decrementRestartCounts() {
  static const char* const fn = "void Master::decrementRestartCounts()";
  // A read hold is enough: the slots do not change, and each count is guarded by its daemon's own
  // lock.
  lock_read(daemon_list_lock, fn, "daemon_list_lock");
  for (DaemonProcess* d : daemon_list)
    if (d) d->decrementRestartCount();
  lock_release(daemon_list_lock, fn, "daemon_list_lock");
}

DaemonProcess* Master::daemon(int index) {
  static const char* const fn = "DaemonProcess* Master::daemon(int)";
  if (index < 0 || index >= DAEMON_KINDS) return nullptr;
  lock_read(daemon_list_lock, fn, "daemon_list_lock");
  DaemonProcess* d = daemon_list[index];
  // Taken while the list lock still keeps the slot's reference alive; after the release another
  // thread could stop the daemon and drop it. The caller must call rel_ref on a result that is not
  // null.
  if (d) d->get_ref(fn);
  lock_release(daemon_list_lock, fn, "daemon_list_lock");
  return d;
}

// Only sends the signal: it neither waits for the processes nor takes them off the list. The read
// lock keeps the list unchanged during the walk.
void Master::terminateUserProcesses() {
  static const char* const fn = "void Master::terminateUserProcesses()";
  lock_read(user_process_list_lock, fn, "user_process_list_lock");
  UiLink<MasterUserProcess>* link = nullptr;
  while (MasterUserProcess* p = user_process_list.next(link)) {
    dprintfx(D_ALWAYS, "%s: Sending SIGTERM to pid %lld.\n", fn, static_cast<long long>(p->pid()));
    p->kill(SIGTERM);
  }
  lock_release(user_process_list_lock, fn, "user_process_list_lock");
}

void RestartTimer::IntervalAction() {
  dprintfx(D_FULLDEBUG, "Entering RestartTimer::IntervalAction \n");
  master_->decrementRestartCounts();
}

// ---- user processes ----------------------------------------------------------------------------

MasterUserProcess::MasterUserProcess(const char* program, const char* creator_text)
    : program_(program ? program : ""), creator_text_(creator_text ? creator_text : "") {}

MasterUserProcess::~MasterUserProcess() {}

// Gives the child a process group of its own, so that signals sent to the master's group do not
// reach it and it can be signalled together with its own children.
void MasterUserProcess::initialize() { setpgid(0, 0); }

void MasterUserProcess::exec_failure() {
  char text[512];
  const int err = errno;
  int n = snprintf(text, sizeof text, "%s: Unable to exec. errno=%d [%s].\n", program_.data(), err,
                   strerror(err));
  if (n > 0) {
    ssize_t w = write(2, text, static_cast<size_t>(n) < sizeof text ? n : sizeof text - 1);
    (void)w;
  }
}

int MasterUserProcess::get_ref(const char*) { return refs_.up(); }

// Same contract as for the daemons: the last release deletes the object, so the caller must not
// use it afterwards.
int MasterUserProcess::rel_ref(const char*) {
  const int n = refs_.down();
  if (n == 0) delete this;
  return n;
}

int MasterUserProcess::display_ref() { return refs_.value(); }
