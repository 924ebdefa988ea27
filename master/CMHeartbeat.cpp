// The central-manager heartbeat and takeover. The acting central manager's master sends an
// empty heartbeat datagram to the masters of the later entries of the central-manager list;
// a stand-by alternate checks the entries ahead of it, moves one entry forward per check
// while the one it follows is silent, takes over (starts its own negotiator) when the silent
// one is directly ahead of it, and retires (stops its negotiator) when an entry ahead is
// heard again. Every master records the central manager it takes as active in "Zorq_CM".
#include "master/CMHeartbeat.h"

#include <signal.h>

#include <climits>

#include "lib/thread/Clock.h"
#include "lib/thread/Thread.h"
#include "lib/trans/Machine.h"
#include "lib/trans/MachineQueue.h"
#include "lib/util/SimpleVector.h"
#include "master/DaemonProcess.h"
#include "master/Master.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/ErrorLog.h"
#include "zqapi/util/CmRecord.h"

namespace {

const char* const kSource = "master/Master";
// Both reports to the error log, the takeover's and the retirement's, carry this one event id, so
// only their texts tell them apart.
enum : uint32_t { CM_EVENT = 0xEF583C1A };
// How long a stopped negotiator may take to end before it is killed: a takeover or a
// retirement runs under the configuration lock and must not hang the master.
enum { STOP_WAIT_MS = 30000 };

// Wall-clock seconds. Heartbeat times, cm_state_time and the timer's stamps are all taken from
// here, so they may be subtracted from one another and compared with cm_timeout and
// cm_heartbeat_interval. The wait in stopCentralManager counts milliseconds through other Clock
// calls and must not be mixed with these.
int64_t nowS() { return Clock::current()->wall_s(); }

// count is what get_ref or rel_ref has just returned. The name is passed separately because after
// a release the object may be gone, so callers copy the name before they call rel_ref.
void traceRef(const char* fn, const string& name, int count, bool up) {
  dprintfx(D_LOCKING, "%s : %s reference count %s to %d\n", fn, name.data(),
           up ? "incremented" : "decremented", count);
}

// Queues tx on machine's queue (type, port); the queue takes its own reference.
int queueOn(Machine* m, OutboundTransAction* tx, SocketType type, int port) {
  // This reference spans the call, so tx stays valid here whether or not the queue accepts it. If
  // the queue took none, the release below gives up a freshly made transaction, which is why
  // callers never delete what they pass.
  tx->get_ref(nullptr);
  const int ok = m ? m->queueTransaction(tx, type, port) : 0;
  tx->rel_ref(nullptr);
  return ok;
}

// The inbound transaction's read hold on the configuration becomes a write hold for the
// object's life (not atomically: another writer may run in between).
class ConfigWriteHold {
 public:
  // The caller must hold the configuration lock for reading. That hold has to go first, since a
  // writer waits for readers to leave and would otherwise wait for itself. Anything read from the
  // configuration before this point may have changed by the time the write hold is granted.
  explicit ConfigWriteHold(const char* fn) : fn_(fn) {
    SemaphoreConfig& lock = ZqConfig::configLock();
    config_release(lock, fn_);
    config_write(lock, fn_);
  }
  // Ends with a read hold again, because the code that called do_command still counts on the one
  // it had. As in the constructor, another writer may get in between the two calls.
  ~ConfigWriteHold() {
    SemaphoreConfig& lock = ZqConfig::configLock();
    config_release(lock, fn_);
    config_read(lock, fn_);
  }

 private:
  // Keeps the pointer, not a copy of the text, so the name must outlive the object; the handlers
  // pass static strings.
  const char* fn_;
};

// The proven name of a transaction's sender ("" when nothing was proven).
string senderName(const InboundTransAction& tx) {
  // The peer machine's name is preferred to the host in the identity. An empty result means the
  // sender is unknown, and the handlers below test for that before they act.
  const ProvenIdentity& id = tx.identity();
  if (!id.proven()) return string();
  if (tx.peer()) return tx.peer()->name();
  return id.host;
}

// The arrival lines of an inbound transaction; the proven sender's name.
string arrival(const InboundTransAction& tx, const char* received, const char* name) {
  // The parameter received is used as a format string, so it must be a literal with exactly one
  // %s, which takes the sender's name.
  const string from = senderName(tx);
  dprintfx(D_FULLDEBUG, received, from.data());
  dprintfx(D_ENTRY, "@@@ %s machine %s\n", name, from.data());
  return from;
}

// Reads the one string of a request; logs failure with what.
bool receiveName(InboundTransAction& tx, string& name, const char* what) {
  // The stream is switched to reading before route, since route serves both directions. On failure
  // the status is already set to 0 here, so callers just return.
  tx.stream().decode();
  if (tx.stream().route(name)) return true;
  dprintfx(D_ALWAYS, "%s: Cannot receive central manager name.\n", what);
  tx.setStatus(0);
  return false;
}

}  // namespace

// ---- the list and the record -------------------------------------------------------------------

void Master::free_cmr_list() {
  // The count is kept apart from the list and bounds the loops over it, so the two must change
  // together. active_cmr_index keeps its old value; check_on_cm and updateCMRentry test their
  // index against cmr_count before using it.
  cmr_list.clear();
  cmr_count = 0;
}

// Makes entry i the one being followed and stamps it as just heard, which gives it a full
// cm_timeout before a check can count it as silent. An index outside the list, such as the -1 of
// cmrIndex, changes nothing.
void Master::updateCMRentry(int i) {
  if (i < 0 || i >= cmr_count) return;
  active_cmr_index = i;
  cmr_list[i].alive = 1;
  cmr_list[i].last_heartbeat = nowS();
}

// The position is also the rank: a lower index stands ahead. The names must match exactly, the
// first of two equal names wins, and -1 means not listed.
int Master::cmrIndex(const string& name) const {
  for (int i = 0; i < cmr_count; ++i)
    if (strcmpx(cmr_list[i].name.data(), name.data()) == 0) return i;
  return -1;
}

// Announcements are built from current_cm, so this has to run before they are sent; cm_notify
// keeps that order.
void Master::changeLastKnownCM(const string& name) {
  reset_cm_queues(Machine::get_machine(name.data()));
  current_cm = name;
  dprintfx(D_ALWAYS, "Switching central manager to %s\n", name.data());
  write_cm_rec(cm_file_dir.data(), name.data());
}

// Takes charge of tx in every case. For an unknown machine the get and release pair gives up the
// new transaction, just as queueOn does after a refusal. 0 means that nothing was queued.
int Master::queueMaster(const string& name, OutboundTransAction* tx, bool dgram) {
  Machine* m = Machine::get_machine(name.data());
  if (m == nullptr) {
    tx->get_ref(nullptr);
    tx->rel_ref(nullptr);
    return 0;
  }
  return dgram ? queueOn(m, tx, SOCKET_DGRAM, netprocessDgramPort())
               : queueOn(m, tx, SOCKET_STREAM, netprocessStreamPort());
}

// ---- heartbeats --------------------------------------------------------------------------------

void Master::send_heartbeats() {
  // Entries ahead of this one get no heartbeat: with index 1 in a list of four, it goes to 2 and
  // 3, and the last entry sends none. The transaction is made as a datagram to match the queue
  // chosen by the last argument.
  for (int i = my_cmr_index + 1; i < cmr_count; ++i)
    queueMaster(cmr_list[i].name, new CMheartbeatCommandOut(SOCKET_DGRAM), true);
}

// Expects the configuration's write hold, because it can lead through cm_notify to a retirement. A
// sender outside the list is ignored.
void Master::cm_heartbeat(const string& name) {
  const int64_t now = nowS();
  dprintfx(D_FULLDEBUG, "Received heartbeat from machine = %s\n", name.data());
  const int i = cmrIndex(name);
  if (i < 0) return;
  // The old value must be saved before alive is set. Only the change from 0 to 1 leads to
  // cm_notify, so a steady run of heartbeats does not rewrite the record or notify the local
  // daemons each time.
  const int was = cmr_list[i].alive;
  cmr_list[i].last_heartbeat = now;
  cmr_list[i].alive = 1;
  // An entry heard again counts as its announcement.
  if (was == 0) cm_notify(name);
}

void CMRTimer::IntervalAction() {
  if (master_) master_->cmrTick(*this);
}

// In stand-by the tick looks for silence, and while acting it sends heartbeats; each job has its
// own time stamp and interval. With cm_timeout 30 and the last check at 100, a tick at 129 skips
// the check and one at 130 makes it.
void Master::cmrTick(CMRTimer& t) {
  static const char* const fn = "virtual void CMRTimer::IntervalAction()";
  t.tick_time = nowS();
  dprintfx(D_FULLDEBUG, "Entering %s at %lld.\n", fn, static_cast<long long>(t.tick_time));
  if (cm_state == CM_STANDBY) {
    dprintfx(D_FULLDEBUG, "In stand-by state, Last heartbeat check was at %lld.\n",
             static_cast<long long>(t.last_check));
    if (t.tick_time - t.last_check >= cm_timeout) {
      dprintfx(D_FULLDEBUG, "Checking for heartbeat.\n");
      t.last_check = t.tick_time;
      // The write hold covers the whole check, since it alters the list entries and may run a
      // complete takeover, including the start of the negotiator.
      SemaphoreConfig& lock = ZqConfig::configLock();
      config_write(lock, fn);
      check_on_cm(t.tick_time);
      config_release(lock, fn);
    }
  }
  // A second test rather than an else: check_on_cm may just have changed the state, and then the
  // acting branch runs in this same tick.
  if (cm_state == CM_ACTING) {
    dprintfx(D_FULLDEBUG, "In active state, Last heartbeat was sent at %lld.\n",
             static_cast<long long>(t.last_sent));
    if (t.tick_time - t.last_sent >= cm_heartbeat_interval) {
      dprintfx(D_FULLDEBUG, "Queuing heartbeats.\n");
      t.last_sent = t.tick_time;
      send_heartbeats();
    }
  }
}

// Example with own index 2 while following 0: if 0 is silent, this check moves to 1. If 1 is
// silent at the next check, 2 equals 1 + 1 and this machine takes over. Checks are at least
// cm_timeout apart, so each step leaves the next entry that long to take over and be heard.
void Master::check_on_cm(int64_t now) {
  if (cm_state != CM_STANDBY) return;
  // Only entries ahead are aged. The second bound matters when the list is shorter than this
  // machine's own index.
  for (int i = 0; i < my_cmr_index && i < cmr_count; ++i)
    if (now - cmr_list[i].last_heartbeat >= cm_timeout) cmr_list[i].alive = 0;
  if (active_cmr_index < 0 || active_cmr_index >= cmr_count) return;
  if (cmr_list[active_cmr_index].alive != 0) return;
  dprintfx(D_ALWAYS, "NOT receiving heartbeat from central manager %s\n",
           cmr_list[active_cmr_index].name.data());
  if (my_cmr_index != active_cmr_index + 1)
    ++active_cmr_index;
  else
    enter_CM_state();
}

// ---- takeover and retirement -------------------------------------------------------------------

void Master::enter_CM_state() {
  // Reached from check_on_cm with the configuration held for writing. cm_state turns to CM_ACTING
  // only after the negotiator, the record, the own entry and the first heartbeats have been dealt
  // with.
  const string me = localName();
  dprintfx(D_ALWAYS, "Alternate central manager %s will become an active central manager\n",
           me.data());
  OndixErrorLog(CM_EVENT, kSource, __LINE__, "1.0",
                "Alternate Central Manager %s will become an active Central Manager.", me.data());
  startCentralManager();
  changeLastKnownCM(me);
  updateCMRentry(my_cmr_index);
  cmr_timer_interval = cm_heartbeat_interval;
  // Seconds become milliseconds in 64 bits and are then capped: 2147483 s gives 2147483000, which
  // fits an int, while 2147484 s would exceed INT_MAX and is cut to it.
  const int64_t ms = static_cast<int64_t>(cmr_timer_interval) * 1000;
  cmr_timer.update_interval(ms > INT_MAX ? INT_MAX : static_cast<int>(ms));
  send_heartbeats();
  cm_state = CM_ACTING;
  // cm_retiring measures from this moment, so that a negotiator only just started is not recycled.
  cm_state_time = nowS();
  string subject, text;
  dprintfToBuf(subject, 0x82, 20, 32, "Zorqen Problem\n");
  dprintfToBuf(text, 0x82, 20, 40, "Central manager recovery took place");
  mail_to_admin(subject.data(), text.data(), 20);
  schedd_host_timer.update_interval(ScheddHostTimer::FIRST_MS);
}

// i is the entry ahead that was heard again. The caller, cm_notify, records it as central manager
// afterwards, so this function leaves current_cm alone.
void Master::exit_CM_state(int i) {
  const string me = localName();
  dprintfx(D_ALWAYS, "Alternate central manager %s will return to stand-by state\n", me.data());
  OndixErrorLog(CM_EVENT, kSource, __LINE__, "1.0",
                "Alternate Central Manager %s will return to stand-by state", me.data());
  if (i >= 0 && i < cmr_count) {
    dprintfx(D_FULLDEBUG, "Master::exit_CM_state - about to send CM_RETIRING to %s\n",
             cmr_list[i].name.data());
    // Lets the returning manager recycle its negotiator through cm_retiring, if it has been acting
    // long enough.
    queueMaster(cmr_list[i].name, new CMretiringCommandOut);
  }
  cm_state = CM_STANDBY;
  cm_state_time = nowS();
  // Follows entry i with a fresh time stamp; with its old stamp the next check could find it
  // silent and start another takeover.
  updateCMRentry(i);
  stopCentralManager();
  // In stand-by the timer needs to fire only as often as silence is checked for, so it goes from
  // the heartbeat interval back to cm_timeout.
  cmr_timer_interval = cm_timeout;
  const int64_t ms = static_cast<int64_t>(cmr_timer_interval) * 1000;
  cmr_timer.update_interval(ms > INT_MAX ? INT_MAX : static_cast<int>(ms));
  string subject, text;
  dprintfToBuf(subject, 0x82, 20, 41, "Zorqen Information\n");
  dprintfToBuf(text, 0x82, 20, 42, "Alternate central manager returned to stand-by state");
  mail_to_admin(subject.data(), text.data(), 20);
  schedd_host_timer.update_interval(0);
}

void Master::startCentralManager() {
  static const char* const fn = "void Master::startCentralManager()";
  // Held for reading until the end, so a shutdown cannot set the flag between this test and the
  // start of the daemon. The order is shutting_down_lock first, then daemon_list_lock; taking them
  // the other way round elsewhere could deadlock.
  lock_read(shutting_down_lock, fn, "shutting_down_lock");
  if (shutting_down) {
    lock_release(shutting_down_lock, fn, "shutting_down_lock");
    return;
  }
  lock_write(daemon_list_lock, fn, "daemon_list_lock");
  // A reference to the array element, so the assignment to slot below stores the daemon in the
  // list.
  DaemonProcess*& slot = daemon_list[CM];
  if (slot == nullptr) {
    DaemonProcess* d = DaemonProcess::allocateDaemonProcess(CM);
    // This reference belongs to the list; stopCentralManager releases it after taking the daemon
    // out.
    traceRef(fn, d->name(), d->get_ref(fn), true);
    if (d->validate() < 1) {
      // Copied because the release on the next line may destroy d. The slot stays null, so a later
      // call tries again from the start.
      string name = d->name();
      traceRef(fn, name, d->rel_ref(fn), false);
    } else {
      slot = d;
      d->startDaemonThread();
    }
  } else if (slot->validate() > 0) {
    // A negotiator already in the list is told to reconfigure, so a second one is never started
    // beside it. To get a new process, call stopCentralManager first, as cm_retiring does.
    slot->reconfigDaemon();
  }
  lock_release(daemon_list_lock, fn, "daemon_list_lock");
  lock_release(shutting_down_lock, fn, "shutting_down_lock");
}

void Master::stopCentralManager() {
  static const char* const fn = "void Master::stopCentralManager()";
  // The lock covers only the signal and the removal from the list. The wait comes after its
  // release, so that other users of the daemon list are not held up for as long as STOP_WAIT_MS.
  lock_write(daemon_list_lock, fn, "daemon_list_lock");
  DaemonProcess* d = daemon_list[CM];
  if (d) {
    d->terminateDaemon();
    // From here this function owns the list's reference, and a later startCentralManager finds an
    // empty slot and allocates a new daemon.
    daemon_list[CM] = nullptr;
  }
  lock_release(daemon_list_lock, fn, "daemon_list_lock");
  if (d == nullptr) return;
  // Bounded: a negotiator that does not end on SIGTERM is killed.
  const int64_t until = Clock::deadline_in(STOP_WAIT_MS);
  // Polls about every 50 ms, reading the posted flag under the event's own lock without blocking
  // on it. Ending is tested before the deadline, so a daemon that ends at the last moment is not
  // killed.
  for (;;) {
    d->exit_event.lock.p();
    const int ended = d->exit_event.posted;
    d->exit_event.lock.v();
    if (ended) break;
    if (Clock::current()->now_ms() >= until) {
      dprintfx(D_ALWAYS, "%s did not end within %d seconds of SIGTERM; killing it.\n",
               d->name().data(), STOP_WAIT_MS / 1000);
      d->kill(SIGKILL);
      // The exit is awaited even after the kill, so the reference is not dropped while the process
      // is still ending.
      d->waitExit();
      break;
    }
    Clock::current()->poll(nullptr, 0, Clock::deadline_in(50));
  }
  string name = d->name();
  traceRef(fn, name, d->rel_ref(fn), false);
}

// ---- announcements -----------------------------------------------------------------------------

void Master::cm_notify(const string& name) {
  dprintfx(D_FULLDEBUG, "Received CM_NOTIFY from machine = %s\n", name.data());
  // A primary never follows another machine, so whatever is announced to it is ignored.
  if (cm_role & CM_ROLE_PRIMARY) return;
  if (cm_role & CM_ROLE_ALTERNATE) {
    // A name that is not in the list gives -1 and skips the ranking, yet is still recorded below.
    const int i = cmrIndex(name);
    if (i >= 0) {
      // An alternate obeys only entries ahead of it; its own name and later entries are ignored.
      if (i >= my_cmr_index) return;
      // With own index 3 while following 2, news from entry 1 moves the index back to 1. News from
      // 2 while following 1 leaves the index at 1, but 2 still becomes the current central
      // manager.
      if (cm_state == CM_ACTING)
        exit_CM_state(i);
      else if (active_cmr_index > i)
        updateCMRentry(i);
    }
  }
  // Must follow exit_CM_state: the takeover had recorded this machine, and the name is replaced
  // here before the local daemons are told.
  changeLastKnownCM(name);
  sendLocalCMnotifications();
}

void Master::sendCMnotifications() {
  SimpleVector<string> cms, machines;
  // The list is read afresh from the configuration instead of cmr_list. Without a cluster n is 0,
  // and then no machine counts as listed below.
  const int n = ZqConfig::this_cluster ? ZqConfig::this_cluster->get_list("CENTRAL_MANAGER_LIST", cms) : 0;
  for (int i = my_cmr_index + 1; i < n; ++i) {
    dprintfx(D_FULLDEBUG, "Notifying %s, that central manager is %s\n", cms[i].data(),
             current_cm.data());
    queueMaster(cms[i], new CMnotifyStreamCommandOut(current_cm));
  }
  sendLocalCMnotifications();
  const int m = ZqConfig::machine_list(machines);
  for (int k = 0; k < m; ++k) {
    bool listed = false;
    // Leaving out listed machines keeps the later entries from being told twice and the entries
    // ahead from being told at all. The scan stops at the first match.
    for (int i = 0; i < n && !listed; ++i)
      listed = Machine::nameCompare(machines[k].data(), cms[i].data()) == 0;
    if (listed) continue;
    dprintfx(D_FULLDEBUG, "Notifying %s, that central manager is %s\n", machines[k].data(),
             current_cm.data());
    queueMaster(machines[k], new CMnotifyStreamCommandOut(current_cm));
  }
}

void Master::sendLocalCMnotifications() {
  static const char* const fn = "void Master::sendLocalCMnotifications()";
  // Held across the queuing, so a daemon seen in the list is not taken out before its notice is
  // queued.
  lock_read(daemon_list_lock, fn, "daemon_list_lock");
  for (int kind : {STARTD, SCHEDD}) {
    if (daemon_list[kind] == nullptr) continue;
    auto* tx = new CMnotifyStreamCommandOut(current_cm);
    // Keeps the transaction valid until enQueue has returned; the release then leaves it to
    // whatever reference the queue holds.
    tx->get_ref(fn);
    localQueue(kind)->enQueue(tx, localMachine());
    tx->rel_ref(fn);
  }
  lock_release(daemon_list_lock, fn, "daemon_list_lock");
}

// ---- time-outs, requests, retirements ----------------------------------------------------------

void Master::cm_timedout(const string& name) {
  static const char* const fn = "void Master::cm_timeout(string)";
  dprintfx(D_FULLDEBUG, "Received timeout on central manager \"%s\"\n", name.data());
  // The daemon is following another name than the master, so its time-out says nothing about the
  // current central manager. Sending it the right name is enough, and no search is started.
  if (strcmpx(name.data(), current_cm.data()) != 0) {
    dprintfx(D_FULLDEBUG, "A daemon's central manager \"%s\" does not match master's \"%s\"\n",
             name.data(), current_cm.data());
    sendLocalCMnotifications();
    return;
  }
  if (cm_state == CM_ACTING) {
    dprintfx(D_FULLDEBUG, "This machine is an active central manager\n");
    lock_read(daemon_list_lock, fn, "daemon_list_lock");
    // Read under the lock but used after it, so it is a snapshot. When this machine is acting
    // without a negotiator in the list, the code goes on to ask the other entries.
    const bool running = daemon_list[CM] != nullptr;
    lock_release(daemon_list_lock, fn, "daemon_list_lock");
    if (running) {
      string subject, text;
      dprintfToBuf(subject, 0x82, 20, 32, "Zorqen Problem\n");
      dprintfToBuf(text, 3,
                   "A local Zorqen daemon was unable to connect to the central manager on %s.\n",
                   localName().data());
      dprintfx(D_ALWAYS, "%s", text.data());
      mail_to_admin(subject.data(), text.data(), 0);
      return;
    }
  }
  send_CM_requests();
}

void Master::send_CM_requests() {
  dprintfx(D_FULLDEBUG, "Sending CM_REQUEST to %d potential central managers\n", cmr_count);
  // Goes to the whole list, whatever the rank. A master that is not acting stays silent in
  // cm_request, so an answer comes from an acting one.
  for (int i = 0; i < cmr_count; ++i) {
    dprintfx(D_FULLDEBUG, "Sending central manager request to %s\n", cmr_list[i].name.data());
    queueMaster(cmr_list[i].name, new CMrequestCommandOut);
  }
}

void Master::cm_request(const string& host) {
  if (cm_state != CM_ACTING) return;
  queueMaster(host, new CMnotifyStreamCommandOut(current_cm));
}

void Master::cm_retiring(const string& host) {
  dprintfx(D_FULLDEBUG, "Received CM_retiring from machine = %s\n", host.data());
  // Acts only after more than one heartbeat interval in office: with an interval of 60 and acting
  // since 1000, a notice at 1060 is ignored and one at 1061 recycles the negotiator.
  if (cm_state != CM_ACTING || nowS() - cm_state_time <= cm_heartbeat_interval) return;
  string program = ZqConfig::local_machine ? ZqConfig::local_machine->get_text("NEGOTIATOR")
                                           : string();
  dprintfx(D_ALWAYS, "Recycling %s due to retiring alternate central manager %s\n",
           program.data(), host.data());
  // The stop must come first, since startCentralManager would only reconfigure a daemon that is
  // still in the list.
  stopCentralManager();
  startCentralManager();
}

// ---- inbound -----------------------------------------------------------------------------------

void CMtimeoutCommand::do_command() {
  const string from =
      arrival(*this, "CMtimeoutCommand::do_command: Received CMtimeout from machine = %s\n", "CMtimeout");
  Master* m = Master::theMaster;
  // Only a daemon of this machine reports its own time-outs.
  if (m == nullptr || from.length() == 0 || Machine::nameCompare(from.data(), m->localName().data()) != 0) {
    dprintfx(D_ALWAYS, "CM_TIMEOUT: refused from machine %s: only a daemon of this machine may send it.\n",
             from.data());
    status = 0;
    return;
  }
  if (!receiveName(*this, cm_name, "CM_TIMEOUT")) return;
  dprintfx(D_FULLDEBUG, "CM_TIMEOUT: Received timeout on central manager \"%s\"\n", cm_name.data());
  m->cm_timedout(cm_name);
}

void CMnotifyCommandIn::do_command() {
  static const char* const fn = "virtual void CMnotifyCommandIn::do_command()";
  const string from =
      arrival(*this, "CMnotifyCommandIn::do_command: Received CMnotify from machine = %s\n", "CMnotify");
  Master* m = Master::theMaster;
  if (m == nullptr || from.length() == 0) {
    status = 0;
    return;
  }
  // A notice from this machine itself is a request to spread the news. Its body is not read; what
  // goes out is the master's own current_cm.
  if (Machine::nameCompare(from.data(), m->localName().data()) == 0) {
    dprintfx(D_FULLDEBUG,
             "CMnotifyCommandIn::do_command: Notification received from local CM. Forwarding "
             "notifications to the cluster.\n");
    m->sendCMnotifications();
    return;
  }
  if (!receiveName(*this, cm_name, "CM_NOTIFY")) return;
  // A master announces only itself: a name that is not the proven sender's is refused, so no
  // machine of the cluster can point the others at a third host.
  if (Machine::nameCompare(cm_name.data(), from.data()) != 0) {
    dprintfx(D_ALWAYS, "CM_NOTIFY: refused: machine %s announced %s as central manager.\n",
             from.data(), cm_name.data());
    return;
  }
  dprintfx(D_ALWAYS, "CM_NOTIFY: Received new central manager: %s\n", cm_name.data());
  // Taken only after the name has been read and checked, so a slow sender cannot keep the
  // configuration locked for writing.
  ConfigWriteHold hold(fn);
  m->cm_notify(cm_name);
}

void CMheartbeatCommandIn::do_command() {
  static const char* const fn = "virtual void CMheartbeatCommandIn::do_command()";
  const string from =
      arrival(*this, "CMheartbeatCommandIn::do_command: Received CMheartbeat from machine = %s\n", "CMheartbeat");
  Master* m = Master::theMaster;
  if (m == nullptr || from.length() == 0) return;
  // Needed because a heartbeat changes the entry's state and may end in a retirement. The message
  // carries no name, so the proven sender is the only source for it.
  ConfigWriteHold hold(fn);
  m->cm_heartbeat(from);
}

void CMrequestCommandIn::do_command() {
  const string from =
      arrival(*this, "CMrequestCommandIn::do_command: Received CM_request from machine = %s\n", "CMrequest");
  // The answer goes to the proven sender; an unproven one gets none.
  if (Master* m = Master::theMaster)
    if (from.length() > 0) m->cm_request(from);
}

void CMretiringCommandIn::do_command() {
  const string from =
      arrival(*this, "CMretiringCommand::do_command:Received CMretiring from machine = %s\n", "CMretiring");
  Master* m = Master::theMaster;
  // Only an entry of the central-manager list retires.
  if (m == nullptr || from.length() == 0 || m->cmrIndex(from) < 0) return;
  m->cm_retiring(from);
}

// ---- outbound ----------------------------------------------------------------------------------

void CMnotifyStreamCommandOut::do_command() {
  ZqStream* s = transactionStream();
  if (s == nullptr) {
    status = 0;
    return;
  }
  // Switches the stream to writing before route. The status becomes 1 only when both the name and
  // the end of the record have gone through.
  s->encode();
  if (!s->route(cm_name)) {
    dprintfx(D_ALWAYS, "MasterCmnotifyStreamCommandOut: Cannot send Central Manager Name.\n");
    status = 0;
    return;
  }
  status = s->endofrecord(1) ? 1 : 0;
}

int CMnotifyStreamCommandOut::reInit(int) {
  if (Master::theMaster && Master::theMaster->shuttingDown()) {
    dprintfx(D_ALWAYS, "%s: Shutdown in progress, transaction will not be retried.\n",
             "virtual int CMnotifyStreamCommandOut::reInit(int)");
    return 0;
  }
  // 1 allows another attempt. With retries_left at 2 the answers are 1, 1 and then 0.
  return retries_left-- > 0 ? 1 : 0;
}

void CMnotifyStreamCommandOut::set_thread_control() { Thread::loseControl(); }

void CMheartbeatCommandOut::do_command() {
  dprintfx(D_FULLDEBUG, "Sending heartbeat to %s.\n",
           peerMachine() ? peerMachine()->name().data() : "");
  EmptyMasterOut::do_command();
}

int CMheartbeatCommandOut::reInit(int) {
  // A heartbeat that failed as a datagram is sent once more over a stream, as a new transaction.
  // That one is no longer SOCKET_DGRAM, so its own failure ends here and the fallback cannot
  // repeat itself.
  if (socketType() == SOCKET_DGRAM && peerMachine() && Master::theMaster)
    Master::theMaster->queueMaster(peerMachine()->name(), new CMheartbeatCommandOut(SOCKET_STREAM));
  return 0;
}

void EmptyMasterOut::do_command() {
  // Sends no body: for these messages the transaction itself and the sender's identity say
  // everything. Without a stream the status is 0.
  ZqStream* s = transactionStream();
  if (s == nullptr) {
    status = 0;
    return;
  }
  s->encode();
  // A datagram's record is ended by its queue.
  status = socketType() == SOCKET_DGRAM ? 1 : (s->endofrecord(1) ? 1 : 0);
}
