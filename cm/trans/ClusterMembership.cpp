/*
 * Keeps track of which clusters are up, for the negotiators of a scale-across multicluster. Polls,
 * notices and local triggers end in ClusterMembership::request, which folds changes by cluster
 * name and hands them to one worker thread per name. The worker calls back into markClusterUp and
 * markClusterDown, and these flip the UP flag and adjust the arrival states of the scale-across
 * steps. An up through startClusterUpThread needs CONTACT_KNOWN first, which the contact receiver
 * at the end sets, so an up asked for too early sends a contact request instead. Worker
 * bookkeeping is guarded by lock_, which is not held while a change runs.
 */
#include "cm/trans/ClusterMembership.h"

#include <map>

#include "cm/daemon/cm.h"
#include "cm/machine/cmMachine.h"
#include "cm/trans/ClusterMembershipSteps.h"
#include "lib/frame/NetProcess.h"
#include "lib/model/ZqCluster.h"
#include "lib/model/ZqMCluster.h"
#include "lib/thread/Thread.h"
#include "lib/trans/Machine.h"
#include "lib/thread/Clock.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/identity/SenderClass.h"
#include "zqapi/log/Debug.h"

namespace {

// The pointer can lead into id's own string, so it is good only as long as id is; the callers use
// it directly in a log call.
const char* hostOf(const ProvenIdentity& id) {
  return id.host.length() ? id.host.data() : "an unknown host";
}

// True once the cluster has been sent the step, even if its answer came or timed out. NOT_SENT and
// NOT_FOUND are outside the exchange, so marking down passes over such steps.
bool inExchange(int state) {
  return state == ClusterMembershipSteps::SENT || state == ClusterMembershipSteps::RECEIVED ||
         state == ClusterMembershipSteps::TIMEOUT;
}

const char* threadName(ClusterMembership::Change c) {
  switch (c) {
    case ClusterMembership::MARK_UP: return "cm::markClusterUpThread";
    case ClusterMembership::MARK_DOWN: return "cm::markClusterDownThread";
    default: return "cm::resetClusterThread";
  }
}

}  // namespace

// ---- The workers ----

ClusterMembership::~ClusterMembership() {
  // Clearing the queues lets a worker finish the change in hand and then find nothing more to do.
  // The wait must cover running_, since the threads use this object through a bare pointer.
  std::unique_lock<std::mutex> lk(lock_);
  stopping_ = true;
  for (auto& [name, w] : workers_) w.queued.clear();
  idle_.wait(lk, [&] { return running_ == 0; });
}

// With changes queued, the last one decides: an up and a reset both end up, a down does not. With
// none queued the flag itself is the answer.
bool ClusterMembership::upAfterQueued(const Worker& w, ZqMCluster* c) const {
  if (w.queued.empty()) return c->hasFlag(ZqMCluster::UP);
  return w.queued.back() != MARK_DOWN;
}

// Folds the change into the cluster's queue and starts a worker if none runs for that name. A
// reset passes the due test whatever the state; an up or down that would alter nothing returns 0.
int ClusterMembership::request(ZqMCluster* c, Change change) {
  static const char* const fn = "int ClusterMembership::request(ZqMCluster*, Change)";
  std::unique_lock<std::mutex> lk(lock_);
  if (stopping_) return 0;
  Worker& w = workers_[c->name.data()];
  const bool up = upAfterQueued(w, c);
  if ((change == MARK_UP && up) || (change == MARK_DOWN && !up)) return 0;
  switch (change) {
    case MARK_UP:
      dprintfx(D_MUSTER, "SA: Starting thread to mark cluster %s to UP state.\n", c->name.data());
      break;
    case MARK_DOWN:
      dprintfx(D_MUSTER, "SA: Starting thread to mark cluster %s to DOWN state.\n",
               c->name.data());
      break;
    default:
      dprintfx(D_MUSTER, "SA: Starting thread to reset cluster %s state.\n", c->name.data());
      break;
  }
  // The last change asked for is what the cluster ends as; a reset already queued ends up
  // too and also refreshes the steps, so an up behind it adds nothing.
  if (!(change == MARK_UP && !w.queued.empty() && w.queued.back() == RESET)) {
    // A newer change replaces what waits but not what the worker has already taken out. Example:
    // the cluster is up and a down is queued, then an up is asked for; the queue becomes just the
    // up, and markClusterUp later finds the flag set and leaves the steps alone.
    w.queued.clear();
    w.queued.push_back(change);
  }
  // The entry is found by name, so it can hold a different record of the same name; the worker's
  // next change then goes to the new record. The new reference is taken before the old one is
  // dropped.
  if (w.cluster != c) {
    c->get_ref(fn);
    if (w.cluster) w.cluster->rel_ref(fn);
    w.cluster = c;
  }
  if (w.running) return 1;
  // Set and counted before the lock is released: a second request then only queues, and the
  // destructor already waits for a thread that is still being started.
  w.running = true;
  ++running_;
  c->get_ref(fn);  // the thread's
  lk.unlock();
  const int rc = Thread::start(Thread::default_attrs, &ClusterMembership::run, this, c, 1,
                               threadName(change));
  if (rc >= 0) {
    std::lock_guard<std::mutex> g(lock_);
    ++started_;
    return 1;
  }
  dprintfx(D_ALWAYS,
           change == RESET ? "%s: Can not start new thread to reset cluster state. rc = %d\n"
                           : "%s: Can not start new thread to change cluster state. rc = %d\n",
           fn, rc);
  lk.lock();
  // The cluster stays as it is; the next trigger tries again.
  ZqMCluster* held = nullptr;
  // Undoes the bookkeeping of a start that failed: the entry goes, so that the next request is not
  // taken for one with a running worker, and running_ drops so that waiters are not held up. Both
  // references are released after the lock.
  auto at = workers_.find(c->name.data());
  if (at != workers_.end()) {
    held = at->second.cluster;
    workers_.erase(at);
  }
  --running_;
  idle_.notify_all();
  lk.unlock();
  if (held) held->rel_ref(fn);
  c->rel_ref(fn);
  return 0;
}

// Thread entry point: the two untyped arguments are the object and the cluster that request passed
// to Thread::start.
void ClusterMembership::run(void* self, void* cluster) {
  static_cast<ClusterMembership*>(self)->work(static_cast<ZqMCluster*>(cluster));
}

// Runs the queued changes until none is left, then removes the entry and ends. Finding the queue
// empty and erasing the entry happen under one hold of lock_, so a request either lands in the
// queue in time or finds no entry and starts a new thread.
void ClusterMembership::work(ZqMCluster* c) {
  static const char* const fn = "void ClusterMembership::work(ZqMCluster*)";
  const std::string key = c->name.data();
  std::unique_lock<std::mutex> lk(lock_);
  for (;;) {
    Worker& w = workers_[key];
    if (w.queued.empty()) {
      // Read before the erase, which destroys the entry that w refers to.
      ZqMCluster* held = w.cluster;
      workers_.erase(key);
      --running_;
      // Notified under the lock: once it is released the object may go, and nothing of it
      // is touched after.
      idle_.notify_all();
      lk.unlock();
      if (held) held->rel_ref(fn);
      c->rel_ref(fn);
      return;
    }
    const Change change = w.queued.front();
    w.queued.erase(w.queued.begin());
    ZqMCluster* target = w.cluster;
    // Own reference for the time without the lock, when request may put another record into the
    // entry and release this one.
    target->get_ref(fn);
    lk.unlock();
    switch (change) {
      case MARK_UP: daemon_->markClusterUp(target); break;
      case MARK_DOWN: daemon_->markClusterDown(target); break;
      case RESET:
        // A reset of an up cluster goes through both step passes. Example: an idle step in SENT
        // becomes TIMEOUT on the way down and, with the contact known, SENT again with a new timer
        // on the way up. A cluster already down needs just the up.
        if (target->hasFlag(ZqMCluster::UP)) daemon_->markClusterDown(target);
        daemon_->markClusterUp(target);
        break;
      default: break;
    }
    target->rel_ref(fn);
    lk.lock();
  }
}

int ClusterMembership::waitIdle(int64_t timeout_ms) {
  std::unique_lock<std::mutex> lk(lock_);
  return Clock::current()->wait_until(lk, idle_, Clock::deadline_in(timeout_ms),
                                      [&] { return running_ == 0; })
             ? 1
             : 0;
}

int ClusterMembership::threadsStarted() {
  std::lock_guard<std::mutex> g(lock_);
  return started_;
}

// ---- The negotiator's operations ----

ClusterMembership& cm::membership() {
  // Made at first use, once even when several threads come together; the step pass is in place
  // before any caller gets the object.
  std::call_once(membership_once_, [this] {
    membership_.reset(new ClusterMembership(this));
    membership_->steps = scaleAcrossMembershipSteps();
  });
  return *membership_;
}

void cm::startClusterUpThread(ZqMCluster* c) {
  if (c == nullptr) return;
  // An up with the contact unknown is not queued, so nothing here remembers it: the caller has to
  // trigger again after the contact was made.
  if (c->hasFlag(ZqMCluster::CONTACT_KNOWN)) {
    membership().request(c, ClusterMembership::MARK_UP);
    return;
  }
  // Unknown contact: the up waits for a later trigger once the exchange succeeded.
  if (!c->hasFlag(ZqMCluster::UP)) requestRemoteCMContact(c);
}

void cm::startClusterDownThread(ZqMCluster* c) {
  if (c) membership().request(c, ClusterMembership::MARK_DOWN);
}

void cm::startResetClusterThread(ZqMCluster* c) {
  if (c) membership().request(c, ClusterMembership::RESET);
}

// Runs on the cluster's worker. The flag is flipped first, and a call that does not change it
// stops there, so the step pass and the refetch happen once per change from down to up.
void cm::markClusterUp(ZqMCluster* c) {
  static const char* const fn = "void cm::markClusterUp(ZqMCluster*)";
  dprintfx(D_MUSTER, "%s: Attempting to mark cluster %s UP.\n", fn, c->name.data());
  if (!c->changeFlag(ZqMCluster::UP, 1)) {
    dprintfx(D_MUSTER, "%s: Cluster %s is already up. No action taken.\n", fn, c->name.data());
    return;
  }
  dprintfx(D_MUSTER, "%s: Cluster %s is marked UP.\n", fn, c->name.data());
  if (scaleAcrossRole() == 2) {
    const bool known = c->hasFlag(ZqMCluster::CONTACT_KNOWN);
    if (ClusterMembershipSteps* steps = membership().steps) {
      steps->forEachStep([&](ClusterMembershipSteps::Step& s) {
        const int state = s.arrival(c);
        // With the contact known, an idle step goes back to SENT from RECEIVED or TIMEOUT, and the
        // timer is armed for steps in other states too. Without it, an idle step gets NOT_SENT,
        // which also adds an entry where there was none. A step in NOT_SENT with the contact known
        // is left as it is.
        if (known && inExchange(state)) {
          if (s.isIdle()) s.setArrival(c, ClusterMembershipSteps::SENT);
          s.startTimer();
        } else if (!known && s.isIdle()) {
          s.setArrival(c, ClusterMembershipSteps::NOT_SENT);
        }
      });
    }
    // The job queue daemons fetch the cluster's jobs again.
    if (known) send_status(&cm::sendRefetchTx, c);
  }
  // Done in every role and also when the contact is already known, so that the other side learns
  // of this cluster as well.
  requestRemoteCMContact(c);
}

// Runs on the cluster's worker. Losing one cluster can undo a pending step's agreement with the
// others, so the pass changes their states too and collects the steps whose job queue daemons must
// be told.
void cm::markClusterDown(ZqMCluster* c) {
  static const char* const fn = "void cm::markClusterDown(ZqMCluster*)";
  dprintfx(D_MUSTER, "%s: Attempting to mark cluster %s DOWN.\n", fn, c->name.data());
  if (!c->changeFlag(ZqMCluster::UP, 0)) {
    dprintfx(D_MUSTER, "%s: Cluster %s is already down. No action taken.\n", fn, c->name.data());
    return;
  }
  dprintfx(D_MUSTER, "%s: Cluster %s is marked DOWN.\n", fn, c->name.data());
  if (scaleAcrossRole() != 2) return;
  ClusterMembershipSteps* steps = membership().steps;
  if (steps == nullptr) return;
  // The steps to vacate, per job queue daemon machine in order of first appearance.
  std::vector<cmMachine*> machines;
  // Parallel to machines: lists[i] holds the step ids for machines[i], which gives one message per
  // machine however many steps it has.
  std::vector<Vector<string>> lists;
  steps->forEachStep([&](ClusterMembershipSteps::Step& s) {
    if (!inExchange(s.arrival(c))) return;
    const bool idle = s.isIdle(), pending = s.isPending();
    int resent = 0;
    // Example for a pending step with A and B both RECEIVED when A goes down: A becomes TIMEOUT, B
    // goes back to SENT and resent is 1, so the step is listed and its timer armed. Were the step
    // idle, A alone would change and the pass would go on to the next step.
    for (ZqMCluster* other : s.arrivalClusters()) {
      if (other == c) {
        if (idle || pending) s.setArrival(c, ClusterMembershipSteps::TIMEOUT);
      } else if (pending && s.arrival(other) == ClusterMembershipSteps::RECEIVED) {
        s.setArrival(other, ClusterMembershipSteps::SENT);
        ++resent;
      }
    }
    if (resent == 0) return;
    // A step without a known machine gets into no message, yet its timer is still armed below.
    cmMachine* m = s.scheddMachine();
    if (m) {
      size_t i = 0;
      while (i < machines.size() && machines[i] != m) ++i;
      if (i == machines.size()) {
        machines.push_back(m);
        lists.emplace_back(0, 5);
      }
      lists[i].insert(s.id());
    }
    s.startTimer();
  });
  for (size_t i = 0; i < machines.size(); ++i)
    machines[i]->queueSchedd(new ClusterDownOutboundTx(c->name, lists[i]));
}

void cm::pollingLocalCM() {
  static const char* const fn = "void cm::pollingLocalCM()";
  if (scaleAcrossRole() != 2) return;
  dprintfx(D_FULLDEBUG, "SA: polling local CMs.\n");
  for (ZqMCluster* c : ZqMCluster::known()) {
    // Every local cluster is polled: one that is up and no longer answers is marked down
    // (otherwise a cluster gone without a word would stay up for good).
    if (!c->hasFlag(ZqMCluster::MAIN_CLUSTER)) {
      dprintfx(D_MUSTER, "SA: queue polling request for local CM, %s.\n", c->name.data());
      c->get_ref(fn);  // the poll's
      queueClusterCM(c, new PollingLocalCMOutboundTransaction(c));
    }
    // Gives back the reference that came with the list from known(); the poll has its own.
    c->rel_ref(fn);
  }
}

void cm::requestRemoteCMContact(ZqMCluster* c) {
  static const char* const fn = "void cm::requestRemoteCMContact(ZqMCluster*)";
  if (c == nullptr) return;
  // Only asks whether this cluster has a record of its own; without one no contact is requested.
  // The reference is therefore dropped at once.
  ZqMCluster* self = cluster_.getMCluster();
  if (self == nullptr) return;
  self->rel_ref(fn);
  c->get_ref(fn);  // the transaction's
  queueRemoteCMContact(c, new RemoteCMContactOutboundTransaction(c));
}

void cm::requestRemoteCMContacts() {
  static const char* const fn = "void cm::requestRemoteCMContacts()";
  const string self = localClusterName();
  for (ZqMCluster* c : ZqMCluster::known()) {
    if (stricmp(c->name.data(), self.data()) != 0) requestRemoteCMContact(c);
    c->rel_ref(fn);
  }
}

int cm::queueRemoteCMContact(ZqMCluster* c, RemoteCMContactOutboundTransaction* tx) {
  // The contact enters the other cluster through its first inbound job queue daemon.
  Machine* schedd = c->inbound_schedds.size() > 0
                        ? Machine::get_machine(c->inbound_schedds[0].data())
                        : nullptr;
  if (schedd == nullptr) {
    dprintfx(D_ALWAYS | D_MUSTER,
             "(VERIDO) %s: No inbound schedd is configured for cluster %s; the RemoteCMContact "
             "transaction cannot be queued.\n",
             myName(), c->name.data());
    // The transaction reaches no queue here, so a reference is taken and dropped to give it up.
    tx->get_ref(nullptr);
    tx->rel_ref(nullptr);
    return 0;
  }
  // The cluster's own port comes first, then SCHEDD_STREAM_PORT of this cluster's configuration,
  // then 9605. Example: a port of 0 with no configuration loaded gives 9605.
  int port = c->inbound_schedd_port > 0 ? c->inbound_schedd_port : 0;
  if (port <= 0)
    port = ZqConfig::this_cluster
               ? ZqConfig::this_cluster->get_int("SCHEDD_STREAM_PORT", 9605, 1, 65535)
               : 9605;
  // Proven with this cluster's key, as every message to another cluster is.
  tx->setPeerCluster(c->name);
  // Keeps the transaction alive across the queueing call, whatever becomes of it there.
  tx->get_ref("int cm::queueRemoteCMContact()");
  const int rc = schedd->queueTransaction(tx, SOCKET_STREAM, port);
  tx->rel_ref("int cm::queueRemoteCMContact()");
  return rc;
}

// ---- Receivers ----

void PollingLocalCMInboundTransaction::do_command() {
  static const char* const fn = "virtual void PollingLocalCMInboundTransaction::do_command()";
  ZqMCluster* main = senderMainCluster("PollingLocalCMCmd");
  if (main == nullptr) {
    status = 0;
    return;
  }
  dprintfx(D_FULLDEBUG, "SA: get polling request from main CM.\n");
  dprintfx(D_ENTRY, "@@@ PollingLocalCMCmd\n");
  // Whether this cluster is a scale-across local cluster now (its own record's flags).
  ZqMCluster* self = ZqMCluster::find(localClusterName().data());
  // A record flagged both local and main answers 0, as does a missing one.
  const int local = self && self->hasFlag(ZqMCluster::LOCAL_CLUSTER) &&
                    !self->hasFlag(ZqMCluster::MAIN_CLUSTER);
  if (self) self->rel_ref(fn);
  answer(local ? 1 : 0);
  if (!status)
    dprintfx(D_ALWAYS,
             "SA: can't send ack back to main cm when responding PollingLocalCMCmd. errorCode = "
             "%d\n",
             errno);
  // The poll itself shows that the main cluster is there, so it serves as a trigger for marking it
  // up, even if the answer could not be sent.
  if (local && !main->hasFlag(ZqMCluster::UP) && NetProcess::theNetProcess)
    NetProcess::theNetProcess->startClusterUpThread(main);
  main->rel_ref(fn);
}

ZqMCluster* ClusterNoticeInboundTransaction::receiveNotice(const char* fn, const char* what,
                                                          bool log_unknown) {
  const ProvenIdentity& id = identity();
  string name;
  stream().decode();
  if (!stream().route(name)) {
    dprintfx(D_ALWAYS, "%s: Failed to receive cluster name from %s.\n", fn, hostOf(id));
    status = 0;
    return nullptr;
  }
  dprintfx(D_ENTRY, "@@@ %s machine %s\n", what, hostOf(id));
  // Tests just for existence, hence the reference dropped at once. It comes before the sender
  // check so that a name not configured here is answered 1 instead of failing.
  if (ZqMCluster* known = ZqMCluster::find(name.data())) {
    known->rel_ref(fn);
  } else {
    if (log_unknown) dprintfx(D_ALWAYS, "%s: Cluster %s is not configured.\n", fn, name.data());
    answer(1);
    return nullptr;
  }
  ZqMCluster* c = senderCluster(name, what);
  if (c == nullptr) status = 0;
  return c;
}

void LocalCMResetInboundTransaction::do_command() {
  static const char* const fn = "virtual void LocalCMResetInboundTransaction::do_command()";
  // An unknown name is ignored.
  ZqMCluster* c = receiveNotice(fn, "LocalCMResetCmd", false);
  // Null means that receiveNotice has already answered or set the failed status, so nothing more
  // is sent.
  if (c == nullptr) return;
  answer(1);
  if (NetProcess::theNetProcess) NetProcess::theNetProcess->startResetClusterThread(c);
  c->rel_ref(fn);
}

void LocalCMShutdownInboundTransaction::do_command() {
  static const char* const fn = "virtual void LocalCMShutdownInboundTransaction::do_command()";
  ZqMCluster* c = receiveNotice(fn, "LocalCMShutdownCmd", true);
  if (c == nullptr) return;
  // The notice of a reconfiguration names the cluster again; it must be the sender's own.
  string named;
  // The second name may be absent or empty, and case does not count. Example: "alpha" followed by
  // "ALPHA" is accepted, while "alpha" followed by "beta" fails without an answer and without a
  // down.
  if (stream().route(named) && named.length() && stricmp(named.data(), c->name.data()) != 0) {
    dprintfx(D_ALWAYS,
             "LocalCMShutdownCmd from %s for cluster \"%s\" refused: it names cluster \"%s\".\n",
             hostOf(identity()), c->name.data(), named.data());
    status = 0;
    c->rel_ref(fn);
    return;
  }
  answer(1);
  if (NetProcess::theNetProcess) NetProcess::theNetProcess->startClusterDownThread(c);
  c->rel_ref(fn);
}

void RemoteCMContactInboundTransaction::do_command() {
  static const char* const fn = "virtual void RemoteCMContactInboundTransaction::do_command()";
  const ProvenIdentity& id = identity();
  const char* why = nullptr;
  if (is_daemon_sender(id, &why)) {
    // For a job queue daemon the refusal stands until one of the inbound names matches its
    // machine; an empty inbound list or no record of this cluster therefore refuses.
    why = "the machine is not an inbound job queue daemon of this cluster";
    ZqMCluster* self = cm::thecm ? cm::thecm->cluster().getMCluster() : nullptr;
    if (self) {
      for (int i = 0; i < self->inbound_schedds.size(); ++i)
        if (id.machine && id.machine->hasName(self->inbound_schedds[i].data())) why = nullptr;
      self->rel_ref(fn);
    }
  }
  string from;
  stream().decode();
  // The name is read before the refusal is acted on, so that the log can say which cluster was
  // meant.
  if (!stream().route(from)) {
    dprintfx(D_ALWAYS, "%s: Failed to receive cluster name from %s.\n", fn, hostOf(id));
    status = 0;
    return;
  }
  if (why) {
    dprintfx(D_ALWAYS, "RemoteCMContact from %s for cluster \"%s\" refused: %s.\n", hostOf(id),
             from.data(), why);
    status = 0;
    return;
  }
  ZqMCluster* c = ZqMCluster::find(from.data());
  if (c == nullptr) {
    dprintfx(D_ALWAYS, "%s: Cluster %s is not configured.\n", fn, from.data());
    answer(0);
    return;
  }
  // Repeated contacts are answered 1 but logged just the first time. The cluster is not marked up
  // here.
  if (c->changeFlag(ZqMCluster::CONTACT_KNOWN, 1))
    dprintfx(D_MUSTER, "SA: the contact of cluster %s is known.\n", c->name.data());
  answer(1);
  c->rel_ref(fn);
}
