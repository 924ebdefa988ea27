/*
 * Tracks whether each machine's job queue daemon (schedd) is up and brings the negotiator's steps
 * back in line with that daemon's queue. A contact, reset or status report that shows the daemon
 * available leads to schedd_reset, which marks its steps VERIFY_REQUESTED and queues a fetch of
 * its jobs plus an enable order. When the fetch's reply has been processed, steps still marked are
 * terminated; SEND_ALL_ACTIVE keeps a second fetch from being queued meanwhile. A shutdown or an
 * unavailable state leads to schedd_down, which requeues the waiting steps. Where both locks are
 * needed, "Update Queues" is taken before the machine's lock.
 */
#include "cm/trans/ScheddTracking.h"

#include "cm/reservation/ReservationSync.h"

#include <malloc.h>
#include <vector>

#include "cm/trans/MultiCluster.h"
#include "cm/trans/StartdTransactions.h"
#include "cm/queues/StepQueues.h"
#include "cm/daemon/cm.h"
#include "cm/model/cmJob.h"
#include "cm/machine/cmMachine.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "lib/model/FairShare.h"
#include "lib/model/ZqMCluster.h"
#include "lib/object/Element.h"
#include "lib/thread/Clock.h"
#include "lib/thread/Semaphore.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/config/ZqStanza.h"
#include "zqapi/log/Debug.h"

namespace {

int64_t now() { return Clock::current()->wall_s(); }

// True for every state but these four, so a finished step passes as well; schedd_down therefore
// also asks for COUNTED_QUEUED before it moves a step.
bool waitingState(int state) {
  return state != Step::PENDING && state != Step::STARTING && state != Step::RUNNING &&
         state != Step::VACATE_PENDING;
}

// The queues are reached through hooks of the model; while a hook is unset the call does nothing.
// Callers hold the step's write lock and pair it with enqueue around a change the queues must see.
void dequeue(cmStep* s) {
  if (cmModel::the().dequeue_step) cmModel::the().dequeue_step(s);
}
void enqueue(cmStep* s) {
  if (cmModel::the().enqueue_step) cmModel::the().enqueue_step(s);
}

// "Update Queues" of the running daemon (none in a unit test without one).
void lockQueues(const char* fn) {
  if (cm::thecm) cm::thecm->lockQueues(fn);
}
void unlockQueues(const char* fn) {
  if (cm::thecm) cm::thecm->unlockQueues(fn);
}

// The user and group queues around a resynchronisation, when queue tracing is on.
void showUserGroupQueues(const char* title) {
  if (cm::thecm == nullptr || !dprintf_flag_is_set(D_QUEUE)) return;
  dprintfx(D_QUEUE, "\n");
  dprintfx(D_QUEUE, "%s", title);
  cm::thecm->stepQueues().show_queues_usergroup();
  dprintfx(D_QUEUE, "\n");
}

// The scale-across local clusters of the multicluster that are up, by the cluster stanzas
// of the configuration (held for reading by the transaction frame).
std::vector<string> activeScaleAcrossClusters() {
  std::vector<string> names;
  const string self = localClusterName();
  ZqStanzaTree* tree = ZqConfig::select_tree(ZQ_STANZA_CLUSTER);
  if (tree == nullptr) return names;
  for (ZqStanza* st : tree->file_order()) {
    // The default stanza describes no cluster of its own, and the local cluster is the one asking,
    // so neither belongs in the result.
    if (st->isDefault() || strcmpx(st->name().data(), self.data()) == 0) continue;
    ZqMCluster* c = ZqMCluster::find(st->name().data());
    if (c == nullptr) continue;
    if (c->hasFlag(ZqMCluster::LOCAL_CLUSTER) && c->hasFlag(ZqMCluster::UP)) names.push_back(c->name);
    // find hands back a counted cluster; the reference is dropped whether or not the name was
    // taken. The name itself was copied into the vector, so it outlives the reference.
    c->rel_ref("activeScaleAcrossClusters");
  }
  return names;
}

// An order whose only content is the end of its record.
int sendEmptyRecord(OutboundTransAction* tx) {
  // Returns 1 or 0 so that the result can serve directly as a transaction's status. The stream is
  // left encoding: a caller that expects an answer must call decode() before it reads.
  ZqStream* s = tx->transactionStream();
  s->encode();
  return s->endofrecord(1) ? 1 : 0;
}

}  // namespace

// Holds the receive and process hooks for arriving jobs. do_command reconciles only when both are
// set; otherwise it skips the reply and terminates nothing.
SendAllJobsCommand::JobResync SendAllJobsCommand::resync;

// Returns a snapshot in which each step carries one reference, taken during the scan so that the
// pointer stays valid afterwards. The caller must release every element, as the loops below do at
// the end of each pass. Step locks are left to the caller, after the scan is over.
std::vector<cmStep*> cmMachine::scheddSteps() {
  struct Collect {
    cmMachine* machine;
    std::vector<cmStep*> out;
  } c{this, {}};
  cmModel::the().global_steppath.scan(
      [](cmStep* s, void* v, void*) {
        auto* c = static_cast<Collect*>(v);
        if (s->schedd_machine != c->machine) return;
        s->get_ref("cmMachine::scheddSteps");
        c->out.push_back(s);
      },
      &c, nullptr);
  return c.out;
}

// Turning the marks on says that the coming fetch has to account for these steps. They must be
// turned off again when a fetch is given up, because verify_steps terminates whatever still
// carries one.
void cmMachine::markSteps(bool on) {
  static const char* const fn = "void cmMachine::markSteps(bool)";
  for (cmStep* s : scheddSteps()) {
    Step::writeLock(s, fn, __LINE__);
    if (on)
      s->step_flags |= cmStep::VERIFY_REQUESTED;
    else
      s->step_flags &= ~cmStep::VERIFY_REQUESTED;
    Step::unlock(s, fn, __LINE__);
    s->rel_ref("cmMachine::scheddSteps");
  }
}

// Called on contact from the machine's own daemon, with no machine lock held. CONNECTED makes it
// cheap: only the first contact after the flag was cleared can go on to a reset.
void cmMachine::schedd_up() {
  static const char* const fn = "schedd_up";
  writeLock(fn);
  if (hasFlag(CONNECTED)) {
    unlock(fn);
    return;
  }
  // A daemon in another state, such as drained, is noted as connected without a reset, so "Update
  // Queues" is not needed on this path.
  if (schedd_state != SCHEDD_AVAIL) {
    setFlag(CONNECTED);
    unlock(fn);
    return;
  }
  // The reset needs "Update Queues", which comes before the machine's lock.
  unlock(fn);
  dprintfx(D_LOCKING, " LOCK: Update Queues lock requested for %s\n", fn);
  lockQueues(fn);
  writeLock(fn);
  // The machine was unlocked while waiting for "Update Queues", so another thread may have
  // connected it or changed its state. Both are tested again; without that, two first contacts
  // could each start a reset.
  if (!hasFlag(CONNECTED)) {
    setFlag(CONNECTED);
    if (schedd_state == SCHEDD_AVAIL) schedd_reset(22);
  }
  unlockQueues(fn);
  unlock(fn);
}

// The caller holds "Update Queues" and the machine's write lock. number is the transaction that
// led here: 180 selects fetch 181 instead of 25, and 22 adds the reservations. A non-empty
// peer_cluster is set on both the fetch and the enable order.
void cmMachine::schedd_reset(int number, const string& peer_cluster) {
  if (!hasFlag(SCHEDD_UP)) dprintfx(D_ALWAYS, "Schedd on machine %s is up\n", name().data());
  schedd_state = SCHEDD_AVAIL;
  setFlag(SCHEDD_UP);
  setLastUpdate(now());

  const int version = getLastKnownVersion();
  OutboundTransAction* enable = nullptr;
  // The version decides the order of queueing. For number 22, a daemon at 133 gets reservations,
  // 25, 118; one at 132 gets 25, 182, reservations; one at 89 gets just 25 and 182. Number 180
  // gives 181 and 182 at any version.
  if (number == 22 && version >= 133) {
    queueSchedd(new SendAllReservationsOutboundTransaction);
    enable = new EnableNegotiatorQueueOutboundTransaction(118);
  }
  // The fetch already under way serves this reset too, and its marks stay as they are. An enable
  // order made above is still queued, since it belongs to the reservation exchange just queued.
  if (hasFlag(SEND_ALL_ACTIVE)) {
    dprintfx(D_ALWAYS,
             "New Send All Command not queued for machine %s because one is already active.\n",
             name().data());
    if (enable) queueSchedd(enable);
  } else {
    // Flag and marks are set before the fetch is queued, so that its reply cannot be processed
    // against unmarked steps.
    setFlag(SEND_ALL_ACTIVE);
    markSteps(true);
    OutboundTransAction* fetch = new SendAllJobsCommand(number == 180 ? 181 : 25);
    if (!enable) enable = new EnableNegotiatorQueueOutboundTransaction(182);
    if (peer_cluster.length()) {
      fetch->setPeerCluster(peer_cluster);
      enable->setPeerCluster(peer_cluster);
    }
    queueSchedd(fetch);
    queueSchedd(enable);
  }
  if (version < 90) {
    dprintfx(D_ALWAYS, "SendAllReservations will not be sent to backlevel Schedd on %s.\n",
             name().data());
    return;
  }
  if (number == 22 && version <= 132) queueSchedd(new SendAllReservationsOutboundTransaction);
}

// Entered and left with the machine's write lock held, but the lock is released while the steps
// are handled. A caller must not rely on machine fields it read before the call. Callers also hold
// "Update Queues", which the requeueing needs.
void cmMachine::schedd_down(int state) {
  static const char* const fn = "void cmMachine::schedd_down()";
  if (hasFlag(SCHEDD_UP)) dprintfx(D_ALWAYS, "Schedd on machine %s is down\n", name().data());
  schedd_state = state;
  clearFlag(SCHEDD_UP);
  unlock(fn);
  // Steps waiting on the daemon's behalf are queued again in the light of its absence; the
  // list is a snapshot, so a step that left meanwhile is only looked at, never requeued twice.
  for (cmStep* s : scheddSteps()) {
    Step::writeLock(s, fn, __LINE__);
    // Set before the step is enqueued again, so the queue code finds the flag already there.
    s->flags |= Step::SCHEDD_DOWN;
    // A step that is starting or running keeps its place: losing the job queue daemon does not
    // take it off its machines. It only gets the flag.
    if ((s->step_flags & cmStep::COUNTED_QUEUED) && waitingState(s->state)) {
      dprintfx(D_FULLDEBUG, "Moving step %s because schedd is down.\n", s->stepId.data());
      dequeue(s);
      enqueue(s);
    } else {
      dprintfx(D_FULLDEBUG, "Schedd is down for step %s, but no need to requeue step.\n",
               s->stepId.data());
    }
    Step::unlock(s, fn, __LINE__);
    s->rel_ref("cmMachine::scheddSteps");
  }
  writeLock(fn);
}

// More than a query: when the daemon is down it also ends a resynchronisation, clearing
// SEND_ALL_ACTIVE and the marks so that a later reset can queue a new fetch. Call it with the
// machine unlocked, as it takes the write lock itself.
int cmMachine::check_schedd() {
  static const char* const fn = "int cmMachine::check_schedd()";
  writeLock(fn);
  int up = hasFlag(SCHEDD_UP);
  if (!up) {
    clearFlag(SEND_ALL_ACTIVE);
    markSteps(false);
  }
  unlock(fn);
  return up;
}

// Runs under "Update Queues" after the reply was processed. Steps without the mark are left alone;
// a marked one that is already TERMINATED is only requeued, so its state change time stays true.
void cmMachine::verify_steps() {
  static const char* const fn = "void cmMachine::verify_steps()";
  for (cmStep* s : scheddSteps()) {
    Step::writeLock(s, fn, __LINE__);
    if (s->step_flags & cmStep::VERIFY_REQUESTED) {
      // The step leaves its queue under the old state and enters again under the new one. Changing
      // the state first would have the queue code remove it by a state it was not entered with.
      dequeue(s);
      if (s->state != Step::TERMINATED) {
        dprintfx(D_ALWAYS, "ZQ: Step %s: state change %s(old)->%s(cur)->%s(new)\n",
                 s->stepId.data(), Step::stateName(s->previousState),
                 Step::stateName(s->state), Step::stateName(Step::TERMINATED));
        s->previousState = s->state;
        s->state = Step::TERMINATED;
        s->stateChangeTime = now();
        s->reportedState = Step::TERMINATED;
      }
      enqueue(s);
    }
    Step::unlock(s, fn, __LINE__);
    s->rel_ref("cmMachine::scheddSteps");
  }
  writeLock(fn);
  // Cleared last, so that no new fetch can be queued while steps of this one are still being
  // terminated.
  clearFlag(SEND_ALL_ACTIVE);
  unlock(fn);
}

// From version 133 the reservations are exchanged on this same connection. An older daemon is only
// told to start, and opens its own transaction for the exchange; here its acknowledgement is all
// that is awaited.
void SendAllReservationsOutboundTransaction::do_command() {
  static const char* const fn = "virtual void SendAllReservationsOutboundTransaction::do_command()";
  Machine* peer = peerMachine();
  const string host = peer ? peer->name() : string();
  const int version = remoteVersion();
  ZqStream* s = transactionStream();
  // Stays 0 on every early return before delivery, which leaves the order counted as failed.
  status = 0;
  if (version >= 133) {
    dprintfx(D_RES_TRACE, "RES:%s: Synchronize reservations with schedd on %s.\n", fn, host.data());
    if (!sendEmptyRecord(this)) {
      dprintfx(D_ALWAYS, "RES:%s: Failed to send transaction to %s\n", fn, host.data());
      return;
    }
    // The order is delivered once its record went: an exchange that fails is logged and not
    // tried again, so that the daemon's later orders (25, 118) are not held up behind it.
    status = 1;
    if (!reservation_sync::syncReservations(*s, host)) return;
    if (!s->endofrecord(1))
      dprintfx(D_ALWAYS, "RES_SYNC: Error sending endofrecord to schedd on %s.\n", host.data());
    return;
  }
  dprintfx(D_ALWAYS,
           "RES:%s: The Schedd version is %d. The Schedd on %s will use the ReservationSync transaction to "
           "synchronize reservation data.\n",
           fn, version, host.data());
  if (!sendEmptyRecord(this)) {
    dprintfx(D_ALWAYS, "RES:%s: Failed to send transaction to %s\n", fn, host.data());
    return;
  }
  // The integer's value is not looked at: receiving it and the end of its record is the
  // acknowledgement.
  s->decode();
  int ack = -1;
  if (!s->route(ack) || !s->skiprecord()) {
    dprintfx(D_ALWAYS, "RES:%s: Failed to receive acknowledgement from %s\n", fn, host.data());
    return;
  }
  status = 1;
}

// Serves both 118 and 182. status ends as 1 only when the empty record went out and an integer
// with its record end came back; the integer's value plays no part.
void EnableNegotiatorQueueOutboundTransaction::do_command() {
  static const char* const fn = "virtual void EnableNegotiatorQueueOutboundTransaction::do_command()";
  const char* name = peerMachine() ? peerMachine()->name().data() : "an unknown machine";
  status = sendEmptyRecord(this);
  if (status < 1) {
    dprintfx(D_ALWAYS, "%s: Failed to send transaction to %s\n", fn, name);
    return;
  }
  ZqStream* s = transactionStream();
  s->decode();
  int ack = -1;
  status = s->route(ack) && s->skiprecord() ? 1 : 0;
  if (status < 1) dprintfx(D_ALWAYS, "%s: Failed to receive acknowledgement from %s\n", fn, name);
}

// Returns 1 to send again and 0 to give up. Asking through check_schedd means that giving up on a
// daemon that is down also clears the marks of a pending fetch.
int EnableNegotiatorQueueOutboundTransaction::reInit(int) {
  auto* m = dynamic_cast<cmMachine*>(peerMachine());
  if (m && m->check_schedd()) {
    dprintfx(D_ALWAYS, "Resending EnableNegotiatorQueueOutboundTransaction to %s\n",
             m->name().data());
    return 1;
  }
  dprintfx(D_ALWAYS,
           "Canceling EnableNegotiatorQueueOutboundTransaction because schedd on %s is down\n",
           m ? m->name().data() : "an unknown machine");
  return 0;
}

// The request is sent and the whole reply read before "Update Queues" is taken, so a slow daemon
// does not hold up the queues. Only the reconciling runs under that lock.
void SendAllJobsCommand::do_command() {
  static const char* const fn = "SendAllJobs::do_command";
  auto* m = dynamic_cast<cmMachine*>(peerMachine());
  if (m == nullptr) zqexcept("SendAllJobsCommand queued without a machine.");
  ZqStream* s = transactionStream();
  s->encode();
  status = 1;
  // The 181 form tells the daemon which cluster asks. If the local cluster is unknown, an empty
  // name is still sent, because the record must carry a string.
  if (number() == 181) {
    string name;
    ZqMCluster* mc = cm::thecm ? cm::thecm->cluster().getMCluster() : nullptr;
    if (mc) {
      name = mc->name;
      mc->rel_ref(fn);
    } else {
      dprintfx(D_ALWAYS,
               "%s: Unable to find local cluster information to send with transaction %s to "
               "schedd at %s.\n",
               fn, "RemoteSendAllJobs", m->name().data());
    }
    status = s->route(name) ? 1 : 0;
  }
  if (status) status = s->endofrecord(1) ? 1 : 0;
  if (status <= 0) return;
  dprintfx(D_FULLDEBUG, "Sent SEND_ALL_JOBS (%d) to %s\n", number(), m->name().data());

  s->decode();
  // A whole queue comes in: grown by a few at a time it would be copied thousands of times.
  SimpleVector<cmJob*> jobs(0, 4096);
  const bool reconcile = resync.receive && resync.process;
  // Without the hooks nothing is decoded, and skiprecord below passes over the reply to keep the
  // stream in step.
  if (reconcile) status = resync.receive(*s, jobs, number(), m);
  if (status) status = s->skiprecord() ? 1 : 0;
  for (int i = 0; i < jobs.size(); ++i) jobs[i]->job_receive_flags |= cmJob::RECEIVED_IN_SEND_ALL;

  // A reply that failed to arrive takes none of the branches below: marks and SEND_ALL_ACTIVE
  // stay, and reInit either marks again and resends or has check_schedd clear them.
  bool processed = false;
  dprintfx(D_LOCKING, " LOCK: Update Queues lock requested for %s\n", fn);
  lockQueues(fn);
  // The daemon may have gone down while its reply was being read. This is asked under "Update
  // Queues", and a negative answer has already cleared the flag and marks, so its steps are not
  // terminated for a stale reply.
  if (!m->check_schedd()) {
    dprintfx(D_ALWAYS, "Not continuing SendAllJobs because schedd on %s went down.\n",
             m->name().data());
    status = 1;  // nothing to retry
  } else if (status == 1 && reconcile) {
    showUserGroupQueues("User and group queues before send all jobs\n");
    resync.process(jobs);
    // Must follow process, which accounts for the jobs just received. With three steps marked and
    // two of them accounted for, only the third is terminated here; run first, it would terminate
    // all three.
    m->verify_steps();
    dprintfx(D_ALWAYS, "SendAllJobs: %d jobs of the schedd on %s reconciled.\n", jobs.size(),
             m->name().data());
    // Reading a whole queue leaves megabytes free in the heap: they go back to the system.
    malloc_trim(0);
    showUserGroupQueues("User and group queues after send all jobs\n");
    processed = true;
  } else if (status == 1) {
    // Without the job arrival code nothing may be terminated for want of a report.
    m->markSteps(false);
    m->writeLock(fn);
    m->clearFlag(cmMachine::SEND_ALL_ACTIVE);
    m->unlock(fn);
  }
  unlockQueues(fn);
  dprintfx(D_LOCKING, " LOCK: Queues lock was released for %s\n", fn);
  // Its running steps are counted now: the machines that run them may be accounted for.
  if (processed) cmMachine::recheck_initiators();

  // The main cluster's daemon also fetches its jobs running in the active local clusters.
  if (processed && cm::thecm && cm::thecm->cluster().isScaleAcrossMain()) {
    // The reference taken here keeps the transaction alive while it is filled and queued. With no
    // active cluster it is not queued, and the release below drops it.
    auto* refetch = new RefetchJobsOutboundTx;
    dprintfx(D_LOCKING, "%s: Transaction reference count incremented to %d\n", fn,
             refetch->get_ref(fn));
    for (const string& name : activeScaleAcrossClusters()) refetch->clusters.insert(name);
    if (refetch->clusters.size() > 0) m->queueSchedd(refetch);
    dprintfx(D_LOCKING, "%s: Transaction reference count decremented to %d\n", fn,
             refetch->display_ref() - 1);
    refetch->rel_ref(fn);
  }

  // The received jobs' references are dropped on every path. After a processed reply the jobs live
  // on through references held elsewhere; otherwise nothing else was done with them here.
  for (int i = 0; i < jobs.size(); ++i) {
    if (!processed)
      dprintfx(D_FULLDEBUG, "SendAllJobsCommand:Deleting cm job %s because schedd is down\n",
               jobs[i]->name.data());
    jobs[i]->rel_ref(fn);
  }
  jobs.clear();
  // The negotiator is woken only for a reconciled queue, since the other outcomes brought it no
  // new jobs.
  if (cm::thecm && processed) cm::thecm->tapNegotiatorThread();
}

// A leading integer tells the daemon whether a cluster list follows: 1 and then the list, or 0 and
// nothing more. The order counts as done only after an integer and its record end come back.
void RefetchJobsOutboundTx::do_command() {
  ZqStream* s = transactionStream();
  s->encode();
  int flag = clusters.size() > 0 ? 1 : 0;
  status = s->route(flag) ? 1 : 0;
  if (status && flag) status = clusters.route(*s);
  if (status) status = s->endofrecord(1) ? 1 : 0;
  if (status <= 0) return;
  s->decode();
  int ack = -1;
  status = s->route(ack) ? 1 : 0;
  if (status) status = s->skiprecord() ? 1 : 0;
}

// Reads SCHEDD_UP under a read lock instead of calling check_schedd, so a failed refetch leaves
// the marks of a running fetch untouched. Without a machine it returns 0 and the order is dropped.
int RefetchJobsOutboundTx::reInit(int) {
  static const char* const fn = "virtual int RefetchJobsOutboundTx::reInit(int)";
  auto* m = dynamic_cast<cmMachine*>(peerMachine());
  const char* name = m ? m->name().data() : "an unknown machine";
  dprintfx(D_ALWAYS, "%s: Failed to send tranaaction to schedd on %s.\n", fn, name);
  int up = 0;
  if (m) {
    m->readLock(fn);
    up = m->hasFlag(cmMachine::SCHEDD_UP);
    m->unlock(fn);
  }
  if (!up)
    dprintfx(D_ALWAYS, "%s: Schedd on %s is down. transaction will not be retried.\n", fn, name);
  return up;
}

// cluster must point to a ZqMCluster. The result is 1 whether or not an order was queued, so a
// machine whose daemon is unavailable is passed over without being reported as a failure.
int cm::sendRefetchTx(cmMachine* machine, void* cluster) {
  if (machine->schedd_state != ZqMachine::SCHEDD_AVAIL) return 1;
  auto* tx = new RefetchJobsOutboundTx;
  tx->clusters.insert(static_cast<ZqMCluster*>(cluster)->name);
  machine->queueSchedd(tx);
  return 1;
}

// The marks are set anew, from a fresh list of steps, since steps may have arrived after the first
// attempt. Check and marking happen under one hold of "Update Queues", so a shutdown cannot come
// between them.
int SendAllJobsCommand::reInit(int) {
  static const char* const fn = "SendAllJobsCommand::reInit";
  auto* m = dynamic_cast<cmMachine*>(peerMachine());
  lockQueues(fn);
  const int up = m && m->check_schedd();
  if (up) m->markSteps(true);
  unlockQueues(fn);
  if (up) {
    dprintfx(D_ALWAYS, "Resending SendAllJobs to %s\n", m->name().data());
    return 1;
  }
  dprintfx(D_ALWAYS, "Canceling SendAllJobs because schedd on %s is down\n",
           m ? m->name().data() : "an unknown machine");
  return 0;
}

// Returns 0 to admit and 1 to refuse. Senders not proven by a cluster go through the ordinary
// daemon check; a cluster sender must be the very machine on the connection and be proven as a job
// queue daemon of another cluster.
int ScheddResetCommand::commandFilter() {
  static const char* const fn = "virtual int ScheddResetCommand::commandFilter()";
  const ProvenIdentity& id = identity();
  if (id.method != ProvenIdentity::CLUSTER) return refuseUnlessStartd("ScheddReset");
  string why;
  ZqMCluster* c = machine() && id.machine == peer()
                      ? provenOtherCluster(id, string(), ClusterMachines::JOB_QUEUE_DAEMONS, why)
                      : nullptr;
  // The counted cluster matters only as proof, so it is released at once.
  if (c) {
    c->rel_ref(fn);
    return 0;
  }
  if (why.length() == 0) why = "the sender is not a proven machine";
  dprintfx(D_ALWAYS, "RemoteScheddReset from %s (cluster %s) refused: %s.\n",
           id.host.length() ? id.host.data() : "an unknown host", id.cluster.data(), why.data());
  return 1;
}

void ScheddResetCommand::do_command() {
  static const char* const fn = "ScheddResetCommand::do_command";
  cmMachine* m = machine();
  const int number = static_cast<int>(stream().transactionNumber());
  dprintfx(D_FULLDEBUG, "Got ScheddReset command from %s\n", m->name().data());
  dprintfx(D_ENTRY, "@@@ ScheddReset machine %s\n", m->name().data());
  // Tested before any lock is taken: a fenced daemon neither changes its record nor starts a
  // fetch.
  if (m->fenced.load()) {
    dprintfx(D_ALWAYS, "ScheddReset command for \"%s\" discarded. Schedd has been fenced.\n",
             m->name().data());
    return;
  }
  dprintfx(D_LOCKING, " LOCK: Update Queues lock requested for %s\n", fn);
  lockQueues(fn);
  m->writeLock(fn);
  if (number == 22) m->set_connected(1);
  const ProvenIdentity& id = identity();
  // The cluster name is passed only for a sender proven by its cluster. For a local daemon the
  // string is empty and the orders carry no peer cluster.
  m->schedd_reset(number, id.method == ProvenIdentity::CLUSTER ? id.cluster : string());
  unlockQueues(fn);
  m->unlock(fn);
}

void ScheddShutdownCommand::do_command() {
  static const char* const fn = "ScheddShutdownCommand::do_command";
  cmMachine* m = machine();
  dprintfx(D_ALWAYS | D_ENTRY, "@@@ ScheddShutdown machine %s\n", m->name().data());
  lockQueues(fn);
  m->writeLock(fn);
  m->setLastUpdate(now());
  // With CONNECTED cleared, the daemon's next contact goes through schedd_up in full again instead
  // of returning at its first test.
  m->clearFlag(cmMachine::CONNECTED);
  // A daemon already counted as down has had its steps requeued; asking first avoids doing it
  // twice.
  if (m->hasFlag(cmMachine::SCHEDD_UP)) m->schedd_down();
  unlockQueues(fn);
  m->unlock(fn);
}

void SendCMDaemonsRunsHereInboundTransaction::do_command() {
  static const char* const fn = "virtual void SendCMDaemonsRunsHereInboundTransaction::do_command()";
  dprintfx(D_ENTRY, "@@@ SendDaemonsRunsHere\n");
  const char* from = peer() ? peer()->name().data() : "an unknown machine";
  ZqStream& s = stream();
  s.decode();
  int startd = -1, schedd = -1;
  // The two values are read independently and each success is remembered, so a report cut short
  // after the first still delivers that one.
  const bool got_startd = s.route(startd);
  if (!got_startd) dprintfx(D_ALWAYS, "Could not receive startd_runs_here from %s\n", from);
  const bool got_schedd = s.route(schedd);
  if (!got_schedd) dprintfx(D_ALWAYS, "Could not receive schedd_runs_here from %s\n", from);

  // Only the proven sender's own record changes, and only from a daemon's user.
  auto* m = dynamic_cast<cmMachine*>(peer());
  const ProvenIdentity& id = identity();
  const bool allowed = m && id.machine == peer() && is_daemon_sender(id);
  if (!allowed) {
    dprintfx(D_ALWAYS, "Cannot find machine %s to set startd/schedd runs here!\n", from);
    return;
  }
  // A value that could not be read leaves the one last reported.
  m->writeLock(fn);
  if (got_startd) m->startd_runs_here = startd;
  if (got_schedd) m->schedd_runs_here = schedd;
  m->unlock(fn);
}

// Returns 0 only when the record does not decode. A fenced machine's report returns 1: it was read
// properly and deliberately not applied. The caller must not hold the machine's lock.
int cmMachine::scheddInfo(ZqStream& stream) {
  static const char* const fn = "int cmMachine::scheddInfo(ZqStream&)";
  dprintfx(D_FULLDEBUG, "SCHEDD update for \"%s\"\n", name().data());
  writeLock(fn);
  const bool discard = fenced.load() != 0;
  // The daemon's record carries every field of a machine, most of them the execute-node
  // daemon's (disk, memory, load, run policy, adapters, resources), which the job queue
  // daemon never fills: decoded into the machine they would undo that daemon's report, and a
  // disk of 0 refuses every step until its next report. Only what the job queue daemon
  // speaks for is taken.
  auto* report = new ZqMachine;
  report->get_ref(fn);
  Element* e = report;
  // The decoder gets the pointer by reference and could leave another object in it; the comparison
  // accepts only a decode into the record made here.
  const int ok = Element::route_decode(stream, e) && e == report ? 1 : 0;
  if (ok && !discard) takeScheddReport(*report);
  report->rel_ref(fn);
  if (!ok) {
    dprintfx(D_ALWAYS, "Cannot receive machine from schedd\n");
    unlock(fn);
    return 0;
  }
  if (discard) {
    dprintfx(D_ALWAYS, "SCHEDD update for \"%s\" discarded. Schedd has been fenced.\n",
             name().data());
    unlock(fn);
    return 1;
  }
  setLastUpdate(now());
  setFlag(CONNECTED);
  // Acts only when the reported state and SCHEDD_UP disagree. Drained while the flag is set leads
  // to schedd_down; available while it is clear leads to a reset as for 22. Available with the
  // flag set changes nothing, so routine reports stay off "Update Queues". The machine is unlocked
  // to take that lock first, hence the state is tested again afterwards.
  if ((schedd_state == SCHEDD_AVAIL) != (hasFlag(SCHEDD_UP) != 0)) {
    static const char* const queues_fn = "ScheddInfoCommand::do_command";
    unlock(fn);
    dprintfx(D_LOCKING, " LOCK: Update Queues lock requested for %s\n", queues_fn);
    lockQueues(queues_fn);
    writeLock(fn);
    // Its steps are placed as for a daemon that is down, while it shows the state it
    // reported (Drained is no Down).
    if (schedd_state != SCHEDD_AVAIL && hasFlag(SCHEDD_UP))
      schedd_down(schedd_state);
    else if (schedd_state == SCHEDD_AVAIL && !hasFlag(SCHEDD_UP))
      schedd_reset(22);
    unlockQueues(queues_fn);
  }
  unlock(fn);
  return 1;
}

// Runs under the machine's write lock. The state copied here is what scheddInfo then compares with
// SCHEDD_UP. A further field the daemon is to speak for must be added here, or its value is lost
// with the temporary record.
void cmMachine::takeScheddReport(const ZqMachine& r) {
  schedd_state = r.schedd_state;
  schedd_running = r.schedd_running;
  schedd_pending = r.schedd_pending;
  schedd_starting = r.schedd_starting;
  schedd_idle = r.schedd_idle;
  schedd_unexpanded = r.schedd_unexpanded;
  schedd_held = r.schedd_held;
  schedd_removed = r.schedd_removed;
  schedd_removed_pending = r.schedd_removed_pending;
  schedd_completed = r.schedd_completed;
  schedd_total_jobs = r.schedd_total_jobs;
}

// A daemon below 130 gets no answer at all. Newer ones get the interval, with 0 standing for fair
// share switched off. A failed send is only logged, since the report itself has been taken.
void ScheddInfoInboundTransaction::answerInterval() {
  static const char* const fn = "virtual void ScheddInfoInboundTransaction::do_command()";
  if (remoteVersion() < 130) return;
  int interval = FairShare::isOn.load() ? FairShare::fair_share_interval.load() : 0;
  const char* to = machine()->name().data();
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Send FAIR_SHARE_INTERVAL=%d to %s\n", fn, interval, to);
  ZqStream& s = stream();
  s.encode();
  if (!s.route(interval)) {
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to send ack=%d to %s\n", fn, interval, to);
    return;
  }
  if (!s.endofrecord(1))
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to send endofrecord to %s\n", fn, to);
}

void ScheddInfoInboundTransaction::do_command() {
  datum* buffer =
      receiveReport("ScheddInfo", "Cannot receive context buffer from schedd at %s\n");
  if (buffer == nullptr) return;
  // The report is applied later from the machine's local queue, and the buffer goes with it. The
  // daemon's answer therefore does not wait for the machine's lock or for "Update Queues".
  machine()->queueLocal(new ScheddInfoLocalTransaction(machine(), buffer));
  answerInterval();
}

void ScheddInfoCommand::do_command() {
  // Read whole first, so that a report that does not decode never reaches the record.
  datum* buffer =
      receiveReport("ScheddInfo", "Cannot receive context buffer from schedd at %s\n");
  if (buffer == nullptr) return;
  // Unlike the queued form, this applies the report before answering, and the buffer stays this
  // method's to delete.
  status = StartdReportLocalTransaction::applyReport(
      machine(), buffer, [](cmMachine* m, ZqStream& s) { return m->scheddInfo(s); });
  delete buffer;
  answerInterval();
}

void ScheddInfoLocalTransaction::do_command() {
  applyBuffer([](cmMachine* m, ZqStream& s) { return m->scheddInfo(s); });
}

// Wakes the negotiator as each such transaction ends, whatever its outcome, so that changes it
// made are looked at promptly.
InboundScheddTransAction::~InboundScheddTransAction() {
  if (cm::thecm) cm::thecm->tapNegotiatorThread();
}

// The proof must belong to the machine on this connection; a valid proof for some other machine
// counts for nothing. The configuration is locked for reading while the user is compared with the
// daemon users.
int proven_daemon_of(const ProvenIdentity& id, Machine* peer) {
  static const char* const fn = "int proven_daemon_of(const ProvenIdentity&, Machine*)";
  if (!id.proven() || peer == nullptr || id.machine != peer) return 0;
  config_read(ZqConfig::configLock(), fn);
  const int daemon = is_daemon_user(id.uid);
  config_release(ZqConfig::configLock(), fn);
  return daemon;
}

void InboundScheddTransAction::log_trans_start() {
  static const char* const fn = "virtual void InboundScheddTransAction::log_trans_start()";
  InboundTransAction::log_trans_start();
  const int number = static_cast<int>(stream().transactionNumber());
  auto* m = dynamic_cast<cmMachine*>(peer());
  if (m == nullptr) {
    // A sender without a machine record is outside input: its reports fail their checks.
    dprintfx(D_ALWAYS, "InboundScheddTransAction created with zqmachine NULL.\n");
    return;
  }
  // A report from another cluster: the main cluster is in contact again.
  if (number >= 174 && number <= 179) {
    // These numbers return early, so a report from another cluster does not count as contact from
    // a local job queue daemon and cannot trigger schedd_up.
    mainClusterHeardFrom(identity());
    return;
  }
  // Contact counts only from the machine's own daemon; anyone else's request is refused later.
  if (!proven_daemon_of(identity(), m)) return;
  // A fenced machine is not brought up by contact, in line with its resets and reports being
  // discarded.
  if (m->fenced.load()) return;
  m->schedd_up();
}

// Does nothing for a sender not proven by its cluster, or when there is no main cluster. The main
// cluster comes back counted and is released at the end, whether or not the thread was started.
void mainClusterHeardFrom(const ProvenIdentity& id) {
  static const char* const fn = "void mainClusterHeardFrom(const ProvenIdentity&)";
  if (id.method != ProvenIdentity::CLUSTER) return;
  ZqMCluster* main = ZqCluster::getMainCluster();
  if (main == nullptr) return;
  string why;
  // The sender's proof is examined only while the main cluster is not marked up, so regular
  // traffic skips that work. Passing the main cluster's name means a daemon of some other cluster
  // does not start the thread.
  if (!main->hasFlag(ZqMCluster::UP) && NetProcess::theNetProcess)
    if (ZqMCluster* c = provenOtherCluster(id, main->name, ClusterMachines::JOB_QUEUE_DAEMONS, why)) {
      NetProcess::theNetProcess->startClusterUpThread(main);
      c->rel_ref(fn);
    }
  main->rel_ref(fn);
}
