/*
 * Applies what a machine's execute-node daemon reports to the negotiator's record of it, and hands
 * orders to the machine's queues. A report is decoded straight into the record under the machine's
 * write lock, with the serverpath lock taken first and released last. Flags then tell whether the
 * daemon has just come back, which decides on a dispatching cycle and a job verification; both are
 * sent off after the locks are released.
 */
#include "cm/cmMachine.h"

#include "cm/StartdTransactions.h"
#include "cm/cm.h"
#include "lib/thread/Clock.h"
#include "lib/trans/MachineQueue.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/Debug.h"

namespace {

const char* const kLockName = "cm_machine";

int clusterPort(const char* key, int dflt) {
  return ZqConfig::this_cluster ? ZqConfig::this_cluster->get_int(key, dflt, 1, 65535) : dflt;
}

int64_t now() { return Clock::current()->wall_s(); }

// Asks for a dispatching cycle: with a negotiator interval, the negotiator thread is woken.
void requestCycle(const char* who) {
  dprintfx(D_NEGOTIATE, "%s requests NEGOTIATOR CYCLE\n", who);
  cm* daemon = cm::thecm;
  // A max_cycle_delay below 1 means nobody is woken: the request is only traced.
  if (daemon == nullptr || daemon->max_cycle_delay < 1) return;
  Event& e = daemon->dispatch_event;
  e.lock.p();
  // Tested and posted under the event's own lock, so requests that arrive before the event is
  // consumed merge into one wake-up.
  if (!e.posted) e.do_post(1);
  e.lock.v();
}

// "serverpath" for reading around the application of a report, taken before the machine's
// lock (none without a daemon object).
void serverpathRead(const char* fn) {
  if (cm::thecm) lock_read(cm::thecm->serverpath_lock, fn, "serverpath");
}
void serverpathRelease(const char* fn) {
  if (cm::thecm) lock_release(cm::thecm->serverpath_lock, fn, "serverpath");
}

}  // namespace

cmMachine::cmMachine() {
  schedd_state = SCHEDD_DOWN;
  startd_state = "Down";
}

cmMachine::~cmMachine() {}

void cmMachine::writeLock(const char* fn) { lock_write(lock_, fn, kLockName); }
void cmMachine::readLock(const char* fn) { lock_read(lock_, fn, kLockName); }
void cmMachine::unlock(const char* fn) { lock_release(lock_, fn, kLockName); }

MachineQueue* cmMachine::startdQueue() {
  return queueFor(SOCKET_STREAM, clusterPort("STARTD_STREAM_PORT", 9611));
}
MachineQueue* cmMachine::scheddQueue() {
  return queueFor(SOCKET_STREAM, clusterPort("SCHEDD_STREAM_PORT", 9605));
}
MachineQueue* cmMachine::localQueue() { return queueFor(SOCKET_NONE, 0); }

int cmMachine::queueStartd(OutboundTransAction* tx) { return startdQueue()->enQueue(tx, this); }
int cmMachine::queueSchedd(OutboundTransAction* tx) { return scheddQueue()->enQueue(tx, this); }
int cmMachine::queueLocal(OutboundTransAction* tx) { return localQueue()->enQueue(tx, this); }

// Success needs self to be unchanged as well: a decode that leaves it pointing at another object
// counts as 0, since this record was not the one filled.
int cmMachine::decodeReport(ZqStream& stream) {
  Element* self = this;
  return Element::route_decode(stream, self) && self == this ? 1 : 0;
}

int cmMachine::startdInfo(ZqStream& stream) {
  static const char* const fn = "int cmMachine::startdInfo(ZqStream&)";
  dprintfx(D_ENTRY | D_FULLDEBUG, "STARTD update for \"%s\"\n", name().data());
  // Declared here so that it is queued only after the machine's lock is given back.
  OutboundTransAction* verify = nullptr;
  serverpathRead(fn);
  writeLock(fn);
  // Decided before the decode, because STARTD_UP is set further down and would hide the return.
  // Moving the flag makes it one order per request. Example: flags 0x110 become 0x2100 here and,
  // if the report decodes and touches no flags, 0x3104 at the end.
  if (!hasFlag(STARTD_UP) && hasFlag(VERIFY_ON_RETURN)) {
    verify = new VerifyJobsOutboundTransaction;
    clearFlag(VERIFY_ON_RETURN);
    setFlag(VERIFYING_JOBS);
  }
  int decoded = decodeReport(stream);
  bool cycle = false;
  if (!decoded) {
    dprintfx(D_ALWAYS, "Cannot receive update info from startd at %s\n", name().data());
  } else {
    setLastUpdate(now());
    // Only the change from down to up sets the up time and asks for a cycle; later reports just
    // refresh the last update.
    if (!hasFlag(STARTD_UP)) {
      setFlag(STARTD_UP);
      up_time_.store(now());
      dprintfx(D_ALWAYS, "Marking startd available in machine object for %s\n", name().data());
      cycle = true;
    }
    setFlag(STARTD_UPDATED);
    // Must follow the setting of STARTD_UP, the flag it reads.
    update_serverpath();
  }
  unlock(fn);
  serverpathRelease(fn);
  if (verify) queueStartd(verify);
  // Also left until the locks are back, so the woken thread does not run into them.
  if (cycle) requestCycle("StartdInfoInboundTx::do_command");
  return decoded;
}

// Touches neither the availability flags nor the last-update time: an adapter report alone does
// not bring a machine up.
int cmMachine::adapterInfo(ZqStream& stream) {
  static const char* const fn = "SendAllAdaptersInboundTransaction::do_command";
  dprintfx(D_FULLDEBUG, "Got SendAllAdapters command from %s\n", name().data());
  serverpathRead(fn);
  dprintfx(D_LOCKING, " LOCK: Requested lock for zqmachine for machine %s in %s\n",
           name().data(), fn);
  writeLock(fn);
  dprintfx(D_LOCKING, " LOCK: Acquired lock for zqmachine for machine %s in %s\n", name().data(),
           fn);
  int ok = decodeReport(stream);
  if (!ok)
    dprintfx(D_ALWAYS,
             "SendAllAdaptersInboundTransaction::do_command: Error receiving machine context from "
             "Startd at %s\n",
             name().data());
  unlock(fn);
  dprintfx(D_LOCKING, " LOCK: Released lock for zqmachine for machine %s in %s\n\n",
           name().data(), fn);
  serverpathRelease(fn);
  return ok;
}

void cmMachine::startdShutdown() {
  static const char* const fn = "StartdShutdownCommand::do_command";
  dprintfx(D_LOCKING, " LOCK: Requested lock for zqmachine for machine %s in %s\n",
           name().data(), fn);
  writeLock(fn);
  dprintfx(D_LOCKING, " LOCK: Acquired lock for zqmachine for machine %s in %s\n", name().data(),
           fn);
  setLastUpdate(now());
  set_startd_running(0);
  // With this bit gone update_serverpath stores 0, and the next report that decodes counts as a
  // return: new up time, new cycle request.
  clearFlag(STARTD_UP);
  set_startd_state("Down");
  update_serverpath();
  unlock(fn);
  dprintfx(D_LOCKING, " LOCK: Released lock for zqmachine for machine %s in %s\n\n",
           name().data(), fn);
}

// Both callers hold the machine's write lock, which keeps the flag and the stored place in step.
// The old value serves the trace only.
void cmMachine::update_serverpath() {
  int was = on_serverpath_.load();
  dprintfx(D_FULLDEBUG,
           was ? "machine %s previously on server path \n"
               : "machine %s previously not on server path \n",
           name().data());
  on_serverpath_.store(hasFlag(STARTD_UP) ? 1 : 0);
}
