/*
 * Holds a step that spans several clusters until their machines are in, then starts it as one
 * step. A dispatch drops the clusters that were not chosen and waits under RESOURCE_WAIT with a
 * timer, while transaction 109 fills each cluster's attribute. Whichever of the two completes the
 * set starts the step; a timeout or differing dispatch times vacate it instead. State changes are
 * reported to the clusters' central managers. A table filled at the start remembers which cluster
 * a machine is reached through. The step's write lock guards the wait, and the list of waiting
 * steps has its own mutex.
 */
#include "schedd/cluster/ScaleAcrossSteps.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "lib/model/Job.h"
#include "lib/model/Status.h"
#include "lib/model/StepVars.h"
#include "lib/model/Task.h"
#include "lib/model/ZqMCluster.h"
#include "lib/trans/Machine.h"
#include "schedd/ScheddRecords.h"
#include "schedd/cluster/ClusterSender.h"
#include "schedd/cluster/ZmStep.h"
#include "schedd/daemon/ZmDaemon.h"
#include "schedd/dispatch/StartOrder.h"
#include "schedd/steps/StepDispatch.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/config/ZqStanza.h"
#include "zqapi/identity/ClusterProof.h"
#include "zqapi/log/Debug.h"
#include "zqapi/util/Format.h"
#include "zqapi/util/TextUtil.h"

namespace scaleacross {

namespace {

// Null selects the queueing built into queueClusterCM. Atomic, because it is set and read without
// a lock.
std::atomic<ClusterCMQueue> g_queue{nullptr};

// The steps whose resource wait has a thread, so that the daemon's end can wake them.
std::mutex g_waits_m;
// An entry stays valid because the waiting thread holds a step reference, taken before the entry
// is added and released after waitEnds has removed it.
std::vector<ScheddStep*> g_waits;

void waitEnds(ScheddStep* r) {
  std::lock_guard<std::mutex> g(g_waits_m);
  g_waits.erase(std::remove(g_waits.begin(), g_waits.end(), r), g_waits.end());
}

// buf needs NLS_TIME_BUF characters and must outlive the returned text. A message that prints two
// times needs two buffers, as in matchingDispatchTimes.
const char* timeText(int64_t t, char* buf) { return t == 0 ? "UNKNOWN" : NLS_Time_r(buf, t); }

// The negotiator's number for a state reported from another cluster's job queue daemon.
int remoteNumber(int state) {
  // A state without a number here, such as IDLE, gives -1, which makes queueClusterReport send
  // nothing.
  switch (state) {
    case Step::REJECTED: return 174;
    case Step::RUNNING: return 175;
    case Step::REMOVED: return 176;
    case Step::VACATED: return 177;
    case Step::COMPLETED: return 178;
    case Step::PENDING: return 179;
    default: return -1;
  }
}

// 180: this daemon asks another cluster's negotiator to fetch its steps again.
class ClusterResetOutboundTransaction : public OutboundTransAction {
 public:
  ClusterResetOutboundTransaction() : OutboundTransAction(180, SOCKET_STREAM) {}
  void do_command() override {
    ZqStream* s = transactionStream();
    status = 0;
    if (s == nullptr) return;
    s->encode();
    // The transaction carries no data: the empty record is the whole message, and status stays 0
    // unless it went out.
    status = s->endofrecord(1) ? 1 : 0;
    if (!status) dprintfx(D_ALWAYS, "Cannot send the reset notice to a remote central manager.\n");
  }
};

// The configured cluster named (with a reference), when the transaction's sender is one of
// its central managers; null when no such cluster is configured (logged), and null with
// refused set when the sender is not its central manager.
ZqMCluster* senderCluster(InboundTransAction& t, const string& name, const char* fn, bool& refused) {
  const string own =
      ZqConfig::this_cluster ? ZqConfig::this_cluster->get_text("CLUSTER_NAME") : string();
  // These transactions come from other clusters, so this cluster's own name counts as not
  // configured. If this cluster has no name, no sender can be told apart from it and the result is
  // null as well.
  ZqMCluster* c = own.length() == 0 || strcmpx(own.data(), name.data()) == 0
                      ? nullptr
                      : ZqMCluster::find(name.data());
  if (c == nullptr) {
    dprintfx(D_ALWAYS, "%s: Transaction received from cluster %s, which is not a configured cluster.\n",
             fn, name.data());
    // refused stays false, so the caller goes on without a cluster and still answers with its
    // failure result. The refusal further down gets no answer at all.
    return nullptr;
  }
  string why;
  if (clustersender::isCentralManagerOf(t.identity(), name, why)) return c;
  const ProvenIdentity& id = t.identity();
  dprintfx(D_ALWAYS, "%s: Transaction from %s for cluster %s refused: %s.\n", fn,
           id.host.length() ? id.host.data() : "an unknown machine", name.data(), why.data());
  // On success the reference from find passes to the caller, who releases it. A refusal returns
  // null, so it has to be released here.
  c->rel_ref(fn);
  refused = true;
  return nullptr;
}

// The name of the machine the step's master task runs on ("" when none is placed).
string masterMachineName(ZmStep* s) {
  string name;
  // Returning false ends the walk at the first node with a master task. Only that task's first
  // instance is looked at; if it has no machine yet, the name stays empty and the machine order is
  // left alone.
  s->lookAtNodes([&](Node& n) {
    ContextList<Task>::cursor_t tc = nullptr;
    for (Task* t = n.tasks.list.next(tc); t; t = n.tasks.list.next(tc)) {
      if (t->type != Task::MASTER) continue;
      ContextList<TaskInstance>::cursor_t ic = nullptr;
      TaskInstance* i = t->instances.list.next(ic);
      if (i && i->machineName.length()) name = i->machineName;
      return false;
    }
    return true;
  });
  return name;
}

// Moves the master task's machine to the front of the first attribute that holds it, and
// that cluster to the front of the step's list.
void moveMasterMachineToFront(ZmStep* s) {
  const string master = masterMachineName(s);
  if (master.length() == 0) return;
  ZmStep::ClusterList* list = s->stepClusters();
  ZmStep::Cursor cursor = nullptr;
  for (ZqMCluster* c = s->firstStepCluster(cursor); c; c = s->nextStepCluster(cursor)) {
    ZmClusterAttribute* a = s->clusterAttribute(cursor);
    if (a == nullptr) break;
    auto* m = dynamic_cast<ZqMachine*>(Machine::find_machine(master.data()));
    // A cluster that does not hold the machine makes moveMachineToFront fail, and the search goes
    // on with the next cluster.
    if (m == nullptr || !a->moveMachineToFront(m)) continue;
    // The association itself moves: its references stay as they are.
    ZmStep::ClusterList::AttributedAssociation* entry = cursor->elem;
    list->associations.delete_elem(entry, cursor);
    list->associations.insert_first(entry);
    // The list was changed under the cursor, so the walk must not continue.
    return;
  }
}

// The step's machine list becomes the clusters' machines, in cluster order.
void takeClusterMachines(ZmStep* s) {
  // Emptied first, so that a step dispatched again keeps no machine of an earlier dispatch. The
  // entries are owned by the list and are deleted with their removal.
  while (Step::MachineList::AttributedAssociation* a = s->machines.associations.delete_first())
    delete a;
  ZmStep::Cursor cursor = nullptr;
  for (ZqMCluster* c = s->firstStepCluster(cursor); c; c = s->nextStepCluster(cursor)) {
    ZmClusterAttribute* a = s->clusterAttribute(cursor);
    if (a == nullptr) break;
    ZmClusterAttribute::MachineSet::cursor_t at = nullptr;
    while (auto* e = a->machines.associations.next(at)) {
      // Each machine gets a Status of its own, carrying its name, as the attribute of its
      // association.
      auto* status = new Status;
      status->machineName = e->object->name();
      s->machines.associations.insert_last(
          new Step::MachineList::AttributedAssociation(e->object, status));
    }
  }
}

bool matchingDispatchTimes(ZmStep* s) {
  static const char* const fn = "bool ZmStep::matchingDispatchTimes()";
  // A differing time means that a cluster's machines belong to another dispatch of the step. With
  // a step time of 1000 and clusters at 1000 and 990 the result is false. The loop runs on after a
  // mismatch so that each differing cluster is logged.
  const int64_t expected = s->dispatchTime;
  bool match = true;
  ZmStep::Cursor cursor = nullptr;
  for (ZqMCluster* c = s->firstStepCluster(cursor); c; c = s->nextStepCluster(cursor)) {
    ZmClusterAttribute* a = s->clusterAttribute(cursor);
    if (a == nullptr) break;
    if (a->dispatchTime == expected) continue;
    char b1[NLS_TIME_BUF], b2[NLS_TIME_BUF];
    dprintfx(D_ALWAYS,
             "%s: Dispatch time (%s) sent by cluster %s for step %s is inconsistent with the step "
             "dispatch time (%s).\n",
             fn, timeText(a->dispatchTime, b1), c->name.data(), s->id().data(),
             timeText(s->dispatchTime, b2));
    match = false;
  }
  return match;
}

// The clusters forget the step's machines and dispatch.
void clearClusterDispatch(ZmStep* s) {
  // The machine sets have to be emptied before the next dispatch: transaction 109 turns down
  // machines for an attribute that already holds some, and allResourcesIn would take the old ones
  // for a new delivery.
  ZmStep::Cursor cursor = nullptr;
  for (ZqMCluster* c = s->firstStepCluster(cursor); c; c = s->nextStepCluster(cursor))
    if (ZmClusterAttribute* a = s->clusterAttribute(cursor)) {
      while (auto* e = a->machines.associations.delete_first()) delete e;
      a->state = 0;
      a->dispatchTime = 0;
    }
}

// A step that waited for its clusters never went out to a machine: its dispatch ends here,
// the central manager and the clusters hear it vacated, and it stays Idle for the next one.
void vacateWaiting(ZmDaemon& d, ScheddStep* r) {
  static const char* const fn = "void scaleacross::vacateWaiting(ScheddStep*)";
  ZmStep* s = ZmStep::of(r->step());
  s->flags &= ~ZmStep::RESOURCE_WAIT;
  cancelSATimer(s);
  // A step that has left Idle takes the ordinary vacate path. What follows is for a step that is
  // still waiting in Idle.
  if (s->state != Step::IDLE) {
    d.vacateStep(r);
    return;
  }
  // The clusters hear it with the central manager.
  dispatch::tellCM(d, r, Step::VACATED);
  // Follows the report, because it wipes the machines and dispatch times of the very dispatch that
  // the report is about.
  clearClusterDispatch(s);
  s->removeDispatchData();
  if (d.storeStep(s, fn) < 0)
    dprintfx(D_ALWAYS, "%s: Step %s could not be written to the job queue.\n", fn, r->id().data());
}

void waitThread(void* arg, void*) {
  static const char* const fn = "void ZmStep::scaleAcrossTimer(ScheddStep*)";
  static const char* const label = "static void ZmStep::scaleAcrossTimerThread(void*)";
  auto* r = static_cast<ScheddStep*>(arg);
  ZmStep* s = ZmStep::of(r->step());
  bool vacated = false;
  for (;;) {
    s->saEvent->wait();
    Step::writeLock(s, fn, __LINE__);
    // Reset only once the write lock is held. An arming made earlier under that lock is seen by
    // armed() below, and a later one sets the event again when it fires, so no wakeup is lost.
    s->saEvent->reset();
    // Armed again while this thread was waking: it waits for that arming.
    if (s->saTimer->armed()) {
      Step::unlock(s, fn, __LINE__);
      continue;
    }
    // Cleared while the lock is still held. This thread will not wait again, so a later
    // startSATimer has to see false and start a new one.
    s->saWaiting = false;
    // A daemon that is going away acts no more.
    ZmDaemon* d = ZmDaemon::theZmDaemon;
    // The timer may have been cancelled, the wait flag cleared, or the last machines delivered
    // just before the lock was taken. In each of these cases there is nothing left to vacate and
    // the thread simply ends.
    if (d && s->saTimer->fired() && (s->flags & ZmStep::RESOURCE_WAIT) && !allResourcesIn(s)) {
      dprintfx(D_ALWAYS, "%s: Step %s timed out waiting for resources.\n", fn, r->id().data());
      vacateWaiting(*d, r);
      vacated = true;
    }
    Step::unlock(s, fn, __LINE__);
    // Runs after the unlock, as the step may be finished here. The daemon pointer is read again
    // because the daemon may have gone away in the meantime.
    if (vacated && ZmDaemon::theZmDaemon) ZmDaemon::theZmDaemon->stepEnded(r);
    break;
  }
  // The entry leaves the list before the reference is released. In the other order
  // endResourceWaits could take a reference on a step that no longer exists.
  waitEnds(r);
  r->rel_stepRef(label);
}

}  // namespace

void setClusterCMQueue(ClusterCMQueue queue) { g_queue.store(queue); }

int queueClusterCM(ZqMCluster* c, OutboundTransAction* tx) {
  // A queue set through setClusterCMQueue replaces everything below, including the choice of
  // machine, port and peer cluster.
  if (ClusterCMQueue q = g_queue.load()) return q(c, tx);
  Machine* cm = c && c->central_managers.size() > 0
                    ? Machine::get_machine(c->central_managers[0].data())
                    : nullptr;
  if (cm == nullptr) {
    dprintfx(D_ALWAYS, "Transaction %d not sent: cluster %s has no central manager.\n",
             tx->number(), c ? c->name.data() : "(none)");
    // Nothing else will take over the unsent transaction, so one reference is taken and dropped to
    // run its reference-counted release.
    tx->get_ref(nullptr);
    tx->rel_ref(nullptr);
    return 0;
  }
  // The port comes from this cluster's configuration, 9614 if unset, so it must also be the one
  // the other cluster's negotiator listens on.
  const int port = ZqConfig::this_cluster
                       ? ZqConfig::this_cluster->get_int("NEGOTIATOR_STREAM_PORT", 9614, 1, 65535)
                       : 9614;
  // Another cluster's negotiator knows this one by its cluster key only.
  tx->setPeerCluster(c->name);
  return cm->queueTransaction(tx, SOCKET_STREAM, port);
}

int queueClusterReport(ZqMCluster* c, const string& stepId, int64_t dispatchTime, int state,
                       int completionCode, const string& rejectMachine) {
  const int number = remoteNumber(state);
  // A rejection, for example, goes out as 174 in the REJECT form and a completion as 178 in the
  // COMPLETION form. A state without a number returns 0 and no transaction is created.
  if (c == nullptr || number < 0) return 0;
  if (number == 176)
    dprintfx(D_NEGOTIATE, "JobStatusOutboundTransAction instantiated with STRING step id = %s.\n",
             stepId.data());
  // The other cluster's negotiator reads a remote report as it reads the local one of the
  // same state: a completion with its code, a rejection with its machine.
  const JobStatusOutboundTransaction::Form form =
      state == Step::COMPLETED  ? JobStatusOutboundTransaction::COMPLETION
      : state == Step::REJECTED ? JobStatusOutboundTransaction::REJECT
                                : JobStatusOutboundTransaction::STATUS;
  return queueClusterCM(c, new JobStatusOutboundTransaction(number, stepId, dispatchTime, form,
                                                            completionCode, rejectMachine));
}

int tellClusterCM(ZqMCluster* c, const string& stepId, int64_t dispatchTime, int state,
                  int completionCode, const string& rejectMachine) {
  if (c == nullptr) return 0;
  // Only a cluster marked up whose central manager's contact is known hears a state: one
  // that is down learns its steps again from the reset that brings it back.
  if (!c->hasFlag(ZqMCluster::UP) || !c->hasFlag(ZqMCluster::CONTACT_KNOWN)) {
    dprintfx(D_MUSTER, "Step %s: cluster %s is not up with a known contact; its state is not sent there.\n",
             stepId.data(), c->name.data());
    return 0;
  }
  return queueClusterReport(c, stepId, dispatchTime, state, completionCode, rejectMachine);
}

void tellClusterCMs(ZmStep* s, int state, int completionCode, const string& rejectMachine) {
  // The results are ignored on purpose of the loop: a cluster that cannot be told does not keep
  // the next ones from hearing the state.
  ZmStep::Cursor cursor = nullptr;
  for (ZqMCluster* c = s->firstStepCluster(cursor); c; c = s->nextStepCluster(cursor))
    tellClusterCM(c, s->id(), s->dispatchTime, state, completionCode, rejectMachine);
}

bool allResourcesIn(ZmStep* s) {
  ZmStep::Cursor cursor = nullptr;
  for (ZqMCluster* c = s->firstStepCluster(cursor); c; c = s->nextStepCluster(cursor)) {
    ZmClusterAttribute* a = s->clusterAttribute(cursor);
    if (a == nullptr) break;
    // One cluster without machines is enough to keep the step waiting: with 3 machines from one
    // cluster and 0 from another the answer is false.
    if (a->machines.associations.count == 0) return false;
  }
  return true;
}

int dispatchScaleAcross(ZmDaemon& d, ZqStream&, ScheddStep* r, const Vector<string>& chosen) {
  static const char* const fn =
      "int ZmDaemon::dispatchScaleAcross(ZqStream&, ScheddStep*, ZmStep*, Vector<string>&)";
  ZmStep* s = ZmStep::of(r->step());
  // Transaction 109 tests this flag before it starts a step. Without it, machines arriving later
  // would be stored but the step would never be started by them.
  s->flags |= ZmStep::RESOURCE_WAIT;
  std::vector<ZqMCluster*> removed;
  ZmStep::Cursor cursor = nullptr;
  for (ZqMCluster* c = s->firstStepCluster(cursor); c; c = s->nextStepCluster(cursor)) {
    if (s->clusterAttribute(cursor) == nullptr) break;
    bool named = false;
    for (int i = 0; i < chosen.size() && !named; ++i)
      named = strcmpx(chosen[i].data(), c->name.data()) == 0;
    if (named) {
      dprintfx(D_MUSTER, "%s: Dispatching step %s on cluster %s.\n", fn, r->id().data(),
               c->name.data());
    } else {
      dprintfx(D_MUSTER, "%s: Removing cluster %s from step %s.\n", fn, c->name.data(),
               r->id().data());
      // Collected here and removed after the loop, because removal changes the list being walked.
      // The extra reference keeps the cluster usable for the REMOVED report once the step has let
      // go of it.
      c->get_ref(fn);
      removed.push_back(c);
    }
  }
  s->removeStepClusters(removed);
  for (ZqMCluster* c : removed) {
    dprintfx(D_MUSTER, "%s: Sending REMOVED status to cluster %s for step %s.\n", fn,
             c->name.data(), r->id().data());
    tellClusterCM(c, r->id(), s->dispatchTime, Step::REMOVED);
    c->rel_ref(fn);
  }
  // Machines can arrive before this dispatch does. Transaction 109 then finds RESOURCE_WAIT unset
  // and only stores them, so starting the step falls to this check.
  if (allResourcesIn(s)) {
    cancelSATimer(s);
    return startScaleAcrossStep(d, r);
  }
  startSATimer(r);
  // Saves the wait flag with the step, which is what lets stepRestored resume the wait after a
  // restart. The result 1 stands for a dispatch taken on, even though the step has not started.
  if (d.storeStep(s, fn) < 0)
    dprintfx(D_ALWAYS, "%s: Step %s could not be written to the job queue.\n", fn, r->id().data());
  return 1;
}

int startScaleAcrossStep(ZmDaemon& d, ScheddStep* r) {
  static const char* const fn = "int ZmDaemon::startScaleAcrossStep(ScheddStep*, ZmStep*)";
  ZmStep* s = ZmStep::of(r->step());
  // The clusters may all have delivered, yet for different dispatches. Such a set is not started:
  // the dispatch is vacated and -1 returned.
  if (!matchingDispatchTimes(s)) {
    vacateWaiting(d, r);
    return -1;
  }
  dprintfx(D_MUSTER, "%s: All clusters are ready to start step %s.\n", fn, r->id().data());
  s->verify_content();
  // Comes before takeClusterMachines, which copies the order made here. With clusters A (a1, a2)
  // and B (b1, b2) and the master task on b2, the clusters become B (b2, b1) and A (a1, a2), and
  // the step's list b2, b1, a1, a2.
  moveMasterMachineToFront(s);
  takeClusterMachines(s);
  // Noted before the start, so that toMachineCluster can already give transactions to these
  // machines their cluster.
  noteMachineClusters(s);
  const int rc = dispatch::initiateStepStart(d, r);
  // The wait is over whatever the start returned. Only a start that returned 1 is reported as
  // PENDING, to the own central manager and to the clusters.
  s->flags &= ~ZmStep::RESOURCE_WAIT;
  if (rc == 1) {
    dispatch::tellCM(d, r, Step::PENDING);
    tellClusterCMs(s, Step::PENDING);
  }
  return rc;
}

void startSATimer(ScheddStep* r) {
  static const char* const fn = "void ZmStep::startSATimer(ScheddStep*)";
  static const char* const label = "static void ZmStep::scaleAcrossTimerThread(void*)";
  ZmStep* s = ZmStep::of(r->step());
  if (s == nullptr) return;
  // Created at the first wait and used again for later ones of the same step.
  if (s->saTimer == nullptr) {
    s->saTimer = new Timer;
    s->saEvent = new Event;
  }
  const int64_t seconds =
      ZqConfig::this_cluster ? ZqConfig::this_cluster->get_int("CLUSTER_TIMEOUT", 300, 1) : 300;
  // The setting is in seconds and the timer in milliseconds: the default of 300 arms it for
  // 300000.
  if (s->saTimer->enable(seconds * 1000, s->saEvent) != 1) return;
  // Its thread waits already: the new arming is the one it waits for.
  if (s->saWaiting) return;
  // This reference belongs to the thread, which releases it as its last act. It is taken before
  // the thread exists, so that the step cannot go away first; the failure branch below releases it
  // instead.
  r->get_stepRef(label);
  s->saWaiting = true;
  const string name = string("Scale across timer for step ") + r->id();
  dprintfx(D_MUSTER, "%s: Starting the resource wait of step %s.\n", fn, r->id().data());
  {
    std::lock_guard<std::mutex> g(g_waits_m);
    g_waits.push_back(r);
  }
  if (ZmDaemon::startWorker(&waitThread, r, nullptr, name.data()) < 0) {
    // No thread will ever run waitThread's ending, so all that was set up for it is undone here.
    // With saWaiting left true, a later call would arm the timer for a thread that does not exist.
    waitEnds(r);
    s->saTimer->cancel();
    s->saEvent->reset();
    s->saWaiting = false;
    dprintfx(D_ALWAYS, "%s: Cannot start scale across timer thread for step %s.\n", fn,
             r->id().data());
    r->rel_stepRef(label);
  }
}

void cancelSATimer(ZmStep* s) {
  // A step that never waited has no timer. Cancelling does not stop the waiting thread directly:
  // it wakes, finds that the timer has not fired, and ends without vacating.
  if (s && s->saTimer) s->saTimer->cancel();
}

void endResourceWaits() {
  static const char* const fn = "void scaleacross::endResourceWaits()";
  std::vector<ScheddStep*> waiting;
  {
    // Only references are taken under this mutex; the step locks follow after it is released.
    // startSATimer takes the mutex while its caller may hold a step lock, so locking steps in here
    // would reverse that order and could deadlock.
    std::lock_guard<std::mutex> g(g_waits_m);
    for (ScheddStep* r : g_waits) {
      r->get_stepRef(fn);
      waiting.push_back(r);
    }
  }
  // Each thread wakes as cancelled and ends without acting; the step keeps its wait in the
  // store, and waits again after the next start.
  for (ScheddStep* r : waiting) {
    ZmStep* s = ZmStep::of(r->step());
    if (s) {
      Step::writeLock(s, fn, __LINE__);
      cancelSATimer(s);
      Step::unlock(s, fn, __LINE__);
    }
    // Keeps the step alive between the copy of the list and this point, even if its thread has
    // ended and dropped its own reference.
    r->rel_stepRef(fn);
  }
}

void stepRequeued(ScheddStep* r, int oldState, int newState) {
  ZmStep* s = ZmStep::of(r->step());
  if (s == nullptr || s->stepClusters() == nullptr) return;
  // The clusters' states follow the step on each call, also when the state did not change. Only a
  // real change to IDLE or IDLE2 goes on to drop the wait and the clusters' machines.
  s->markClusterStates(newState);
  if (oldState == newState || (newState != Step::IDLE && newState != Step::IDLE2)) return;
  s->flags &= ~ZmStep::RESOURCE_WAIT;
  cancelSATimer(s);
  clearClusterDispatch(s);
}

void stepRestored(ScheddStep* r) {
  ZmStep* s = ZmStep::of(r->step());
  if (s == nullptr || (s->flags & ZmStep::RESOURCE_WAIT) == 0) return;
  // The wait begins anew with the full CLUSTER_TIMEOUT, since the time already waited is not
  // carried over. A step past Idle keeps its flag but gets no timer.
  if (s->state == Step::IDLE) startSATimer(r);
}

int checkJobClasses(Job& job, string& message) {
  UiLink<Step>* link = nullptr;
  Step* first = job.getFirstJobStep(link);
  // The first step speaks for the whole job: without SCALE_ACROSS there, the later steps are not
  // looked at and the job passes.
  if (first == nullptr || (first->stepVars().flags & StepVars::SCALE_ACROSS) == 0) return 0;
  ZqMCluster* own = nullptr;
  if (ZqConfig::this_cluster) {
    const string name = ZqConfig::this_cluster->get_text("CLUSTER_NAME");
    own = name.length() ? ZqMCluster::find(name.data()) : nullptr;
  }
  const bool main = own && own->isMain();
  // A copy for scheduling is marked on its first step.
  const bool copy = (first->stepVars().flags & StepVars::DISTRIBUTING_COPY) != 0;
  // isMain has been read by now, so the reference from find is no longer needed.
  if (own) own->rel_ref("int scaleacross::checkJobClasses(Job&, string&)");
  int rc = 0;
  // Starts over from the first step. The loop ends at the first failure, so message describes that
  // step: -4 for its class, -5 for its wall clock limit.
  link = nullptr;
  for (Step* st = job.getFirstJobStep(link); st && rc == 0; st = job.getNextJobStep(link)) {
    ZmStep* s = ZmStep::of(st);
    if (s == nullptr) continue;
    Step::writeLock(s, "int scaleacross::checkJobClasses(Job&, string&)", __LINE__);
    if ((main || copy) && !s->validClass(message)) rc = -4;
    // Only a copy for scheduling has its limit checked and the class defaults filled in, and only
    // once both checks have passed. The main cluster checks the class alone.
    if (rc == 0 && copy) {
      if (!s->validWallClockLimit(message))
        rc = -5;
      else
        s->applyClassDefaultResources();
    }
    Step::unlock(s, "int scaleacross::checkJobClasses(Job&, string&)", __LINE__);
  }
  return rc;
}

bool listsCluster(ZmDaemon& d, const string& stepId, const string& cluster) {
  static const char* const fn = "bool scaleacross::listsCluster(string&, string&)";
  ScheddStep* r = d.findStep(stepId, fn);
  if (r == nullptr) return false;
  ZmStep* s = ZmStep::of(r->step());
  bool listed = false;
  if (s) {
    Step::readLock(s, fn, __LINE__);
    ZmStep::Cursor cursor = nullptr;
    // The answer is taken under the read lock, because the cluster list can change while the step
    // is dispatched. An unknown step counts as not listing the cluster.
    listed = (s->stepVars().flags & StepVars::SCALE_ACROSS) && s->stepCluster(cluster, cursor);
    Step::unlock(s, fn, __LINE__);
  }
  r->rel_stepRef(fn);
  return listed;
}

namespace {
std::mutex g_machine_clusters_m;
// Machine name to the cluster it is reached through. An empty value means that this cluster's own
// credentials are used, the same as for a machine with no entry. A later note for the same name
// replaces the earlier one.
std::map<std::string, std::string> g_machine_clusters;
}  // namespace

void noteMachineClusters(ZmStep* s) {
  if (s == nullptr) return;
  const string own = this_cluster_keys().cluster;
  // A machine of this cluster's configuration is reached with its own credentials, whoever
  // gave it. The configuration's snapshot, read without "Configuration" (after the step lock).
  SimpleVector<string> ours;
  const int n = ZqConfig::machine_list(ours);
  // Asks the machine with hasName instead of comparing with its main name, so another name it is
  // known by in the configuration counts too.
  auto ourMachine = [&](Machine* m) {
    for (int i = 0; i < n; ++i)
      if (m->hasName(ours[i].data())) return true;
    return false;
  };
  std::lock_guard<std::mutex> g(g_machine_clusters_m);
  ZmStep::Cursor cursor = nullptr;
  for (ZqMCluster* c = s->firstStepCluster(cursor); c; c = s->nextStepCluster(cursor)) {
    ZmClusterAttribute* a = s->clusterAttribute(cursor);
    if (a == nullptr) continue;
    const bool local = strcmp(c->name.data(), own.data()) == 0;
    ZmClusterAttribute::MachineSet::cursor_t at = nullptr;
    // A machine gets the empty value if its cluster is this one or if this cluster configures it,
    // even when another cluster delivered it. Otherwise the name of the delivering cluster is
    // stored.
    while (auto* e = a->machines.associations.next(at))
      if (e->object)
        g_machine_clusters[e->object->name().data()] = local || ourMachine(e->object) ? "" : c->name.data();
  }
}

std::vector<std::pair<string, std::vector<string>>> groupByCluster(const std::vector<string>& machines) {
  std::vector<std::pair<string, std::vector<string>>> groups;
  std::lock_guard<std::mutex> g(g_machine_clusters_m);
  for (const string& m : machines) {
    // Groups appear in the order their first machine does, and machines keep their order within a
    // group. If m1 and m3 belong to cluster A and m2 has no entry, the list m1, m2, m3 gives A
    // with m1 and m3, then the empty name with m2.
    auto it = g_machine_clusters.find(m.data());
    const string cluster = it == g_machine_clusters.end() ? string() : string(it->second.c_str());
    auto group = std::find_if(groups.begin(), groups.end(),
                              [&](const auto& k) { return strcmp(k.first.data(), cluster.data()) == 0; });
    if (group == groups.end()) group = groups.insert(groups.end(), {cluster, {}});
    group->second.push_back(m);
  }
  return groups;
}

void toMachineCluster(OutboundTransAction* tx, const string& machine) {
  std::lock_guard<std::mutex> g(g_machine_clusters_m);
  auto it = g_machine_clusters.find(machine.data());
  // Without an entry, or with an empty one, the transaction is left as it is and goes out as one
  // within this cluster.
  if (tx && it != g_machine_clusters.end() && !it->second.empty()) tx->setPeerCluster(it->second.c_str());
}

bool fromStepClusterMachine(Step* step, const ProvenIdentity& id, string& why) {
  // Both the proven cluster and the known machine are needed below: the first selects the step's
  // attribute, the second is compared with its machines.
  if (id.method != ProvenIdentity::CLUSTER || id.machine == nullptr) {
    why = "the sender did not prove a cluster";
    return false;
  }
  ZmStep* s = ZmStep::of(step);
  if (s == nullptr || (s->stepVars().flags & StepVars::SCALE_ACROSS) == 0) {
    why = "the step is not a scale-across step";
    return false;
  }
  ZmClusterAttribute* a = s->clusterAttribute(id.cluster);
  if (a == nullptr) {
    why = string("the step does not list cluster ") + id.cluster;
    return false;
  }
  ZmClusterAttribute::MachineSet::cursor_t at = nullptr;
  // Being a machine of a listed cluster is not enough; it must be among those delivered for this
  // step. A match by name covers a sender held as a different object than the one in the set.
  while (auto* e = a->machines.associations.next(at))
    if (e->object && (e->object == id.machine || id.machine->hasName(e->object->name().data()))) return true;
  why = string("the machine is not one that cluster ") + id.cluster + " gave the step";
  return false;
}

bool otherClusterSenderOk(Step* step, const ProvenIdentity& id, const string& stepId, const char* what) {
  // The test concerns senders from other clusters only, so a sender identified in another way
  // passes here and must be judged by the caller's own checks.
  if (id.method != ProvenIdentity::CLUSTER) return true;
  string why;
  if (step && fromStepClusterMachine(step, id, why)) return true;
  if (step == nullptr) why = "the step is not known here";
  dprintfx(D_ALWAYS, "%s for step %s from %s of cluster %s refused: %s.\n", what, stepId.data(),
           id.host.length() ? id.host.data() : "an unknown host", id.cluster.data(), why.data());
  return false;
}

}  // namespace scaleacross

// ---- 108 ------------------------------------------------------------------------------------

namespace {

void freeBuffer(datum*& d) {
  // Takes the pointer by reference and nulls it, so a second call on the same buffer does nothing.
  // The bytes and the datum are separate allocations.
  if (d == nullptr) return;
  delete[] d->dptr;
  delete d;
  d = nullptr;
}

}  // namespace

SendJobMapInboundTransaction::~SendJobMapInboundTransaction() {
  // Frees what do_command did not hand over, such as maps read before a failure or for a job that
  // was not found.
  freeBuffer(jobMap_);
  freeBuffer(credentialMap_);
}

void SendJobMapInboundTransaction::do_command() {
  static const char* const fn = "virtual void SendJobMapInboundTransaction::do_command()";
  ZqStream& s = stream();
  status = 0;
  const char* from = identity().host.length() ? identity().host.data() : "an unknown machine";
  s.decode();
  // As the negotiators send it: the cluster's name, the job id, then each map behind its
  // presence mark (an int); a map that is marked absent, or empty, stands for none.
  string jobId, cluster;
  if (!s.route(cluster)) {
    dprintfx(D_ALWAYS, "%s: SA: Failed to route cluster_name from CM on %s.\n", fn, from);
    return;
  }
  if (!s.route(jobId)) {
    dprintfx(D_ALWAYS, "%s: SA: Failed to route job id from CM on %s for job %s.\n", fn, from, "");
    return;
  }
  dprintfx(D_ENTRY, "@@@ SendJobMapCmd jobid %s\n", jobId.data());
  auto readMap = [&](datum*& into, const char* flagFailed, const char* mapFailed) {
    int present = 0;
    if (!s.route(present)) {
      dprintfx(D_ALWAYS, flagFailed, fn, from, jobId.data());
      return false;
    }
    if (present == 0) return true;
    // into is one of the transaction's members, so a read that fails halfway leaves its buffer to
    // the destructor.
    into = new datum{nullptr, 0};
    if (!s.route(into, ZmClusterAttribute::MAX_MAP_BYTES)) {
      dprintfx(D_ALWAYS, mapFailed, fn, from, jobId.data());
      return false;
    }
    // An empty map is turned into a null pointer, so that the code below sees it just like one
    // marked absent.
    if (into->dsize == 0) freeBuffer(into);
    return true;
  };
  if (!readMap(jobMap_, "%s: SA: Failed to route job map flag from CM on %s for job %s.\n",
               "%s: SA: Failed to route job map buffer from CM on %s for job %s.\n") ||
      !readMap(credentialMap_, "%s: SA: Failed to route cred map flag from CM on %s for job %s.\n",
               "%s: SA: Failed to send cred map buffer from CM on %s for job %s.\n"))
    return;
  s.skiprecord();

  int result = 0;
  bool refused = false;
  ZqMCluster* c = scaleacross::senderCluster(*this, cluster, fn, refused);
  // Refused: no answer, nothing changed, nothing sent to that cluster.
  if (refused) return;
  ZmDaemon& d = *ZmDaemon::theZmDaemon;
  ScheddJob* j = c ? d.findJob(jobId) : nullptr;
  if (c && j == nullptr)
    dprintfx(D_ALWAYS, "%s: SA: Job %s not found to receive data from cluster %s.\n", fn,
             jobId.data(), cluster.data());
  if (j) {
    UiLink<Step>* link = nullptr;
    // The maps are kept on the job's first step only; the other steps are not touched.
    ZmStep* st = ZmStep::of(j->job()->getFirstJobStep(link));
    if (st) {
      Step::writeLock(st, fn, __LINE__);
      ZmStep::Cursor cursor = nullptr;
      ZmClusterAttribute* a = st->stepCluster(cluster, cursor) ? st->clusterAttribute(cursor) : nullptr;
      if (st->stepCluster(cluster, cursor) == nullptr) {
        dprintfx(D_ALWAYS, "%s: SA: Step %s does not contain a cluster entry for %s.\n", fn,
                 st->id().data(), cluster.data());
      } else if (a == nullptr) {
        dprintfx(D_ALWAYS, "%s: SA: Step %s does not contain an attribute object for cluster %s.\n",
                 fn, st->id().data(), cluster.data());
      } else {
        // The attribute owns the buffer from here on, and the member is nulled so that the
        // destructor does not free it a second time. It is set even when no job map came, while a
        // missing credential map leaves the attribute's present one in place.
        a->setJobMap(jobMap_);
        jobMap_ = nullptr;
        if (credentialMap_) {
          a->setCredentialMap(credentialMap_);
          credentialMap_ = nullptr;
        }
        if (d.storeStep(st, fn) < 0)
          dprintfx(D_ALWAYS, "%s: Step %s could not be written to the job queue.\n", fn,
                   st->id().data());
        result = 1;
      }
      Step::unlock(st, fn, __LINE__);
    }
    j->dropRef(fn);
  }
  if (c) c->rel_ref(fn);
  // Also reached with an unconfigured cluster or an unknown job, where result is still 0. It is 1
  // once the maps are on the step, even if writing the step to the job queue failed.
  s.encode();
  if (!s.route(result) || !s.endofrecord(1))
    dprintfx(D_ALWAYS, "%s: SA: Failed to send ack to CM on %s for job %s.\n", fn, from, jobId.data());
  status = 1;
}

// ---- 109 ------------------------------------------------------------------------------------

namespace {

// The most machines one step can use: one per instance of each of its nodes.
int machinesUsable(Step* s) {
  int n = 0;
  s->lookAtNodes([&](Node& node) {
    // A node without a positive maximum counts as one machine: nodes with 4 and 0 give 5. The walk
    // stops once MAX_HOSTS is reached, and the result never exceeds it.
    n += node.maxInstances > 0 ? node.maxInstances : 1;
    return n < Step::MAX_HOSTS;
  });
  return n < Step::MAX_HOSTS ? n : Step::MAX_HOSTS;
}

// Whether machine m is one this daemon's own cluster configures, or one another cluster of
// the step delivered.
bool claimedElsewhere(ZmStep* s, ZmClusterAttribute* mine, ZqMachine* m) {
  ZqStanza* stanza = ZqConfig::find_stanza(m->name().data(), ZQ_STANZA_MACHINE);
  if (stanza) {
    // A stanza that is merely built in does not make the machine one of this cluster's; a
    // configured one does.
    const bool real = stanza->where() != "built-in";
    stanza->rel_ref("claimedElsewhere");
    if (real) return true;
  }
  ZmStep::Cursor cursor = nullptr;
  for (ZqMCluster* c = s->firstStepCluster(cursor); c; c = s->nextStepCluster(cursor)) {
    ZmClusterAttribute* a = s->clusterAttribute(cursor);
    // The sender's own attribute is passed over, as the question is whether some other cluster of
    // the step delivered the machine.
    if (a == nullptr || a == mine) continue;
    ZmClusterAttribute::MachineSet::cursor_t at = nullptr;
    if (a->machines.find(*m, at)) return true;
  }
  return false;
}

}  // namespace

void LocalResourcesInboundTransaction::do_command() {
  static const char* const fn =
      "int ZmDaemon::receiveLocalResources(ZqStream&, ZqMachine*, LocalResourcesInboundTransaction*)";
  dprintfx(D_ENTRY, "@@@ LocalResourcesTx\n");
  ZqStream& s = stream();
  status = 0;
  const char* from = identity().host.length() ? identity().host.data() : "an unknown machine";
  s.decode();
  string stepId, cluster;
  int64_t dispatched = 0;
  if (!s.route(stepId)) {
    dprintfx(D_ALWAYS, "%s: Cannot receive step id from CM at %s.\n", fn, from);
    return;
  }
  if (!s.route(cluster)) {
    dprintfx(D_ALWAYS, "%s: Cannot receive cluster id from CM at %s.\n", fn, from);
    return;
  }
  // In the sender's width: an older negotiator sends 32 bits.
  if (!s.routeTime(dispatched)) {
    dprintfx(D_ALWAYS, "%s: Cannot receive dispatch_time from CM at %s on cluster %s for step %s.\n",
             fn, from, cluster.data(), stepId.data());
    return;
  }
  char when[NLS_TIME_BUF];
  scaleacross::timeText(dispatched, when);

  bool refused = false;
  ZqMCluster* c = scaleacross::senderCluster(*this, cluster, fn, refused);
  // Refused: no answer, nothing changed, nothing sent to that cluster.
  if (refused) return;
  ZmDaemon& d = *ZmDaemon::theZmDaemon;
  ScheddStep* r = c ? d.findStep(stepId, fn) : nullptr;
  ZmStep* st = r ? ZmStep::of(r->step()) : nullptr;
  // Held until after the answer is sent, so that the state test, the new machines and a possible
  // start are one change to anyone else who takes the step's lock.
  if (st) Step::writeLock(st, fn, __LINE__);
  int result = -1;
  ZmClusterAttribute* attribute = nullptr;
  if (c && st == nullptr) {
    dprintfx(D_ALWAYS, "%s: Step %s cannot be found for resources sent by CM at %s on cluster %s.\n",
             fn, stepId.data(), from, cluster.data());
    // Told whatever that cluster's flags: it sent resources for a step this daemon lacks.
    scaleacross::queueClusterReport(c, stepId, 0, Step::REMOVED);
  } else if (st && st->state != Step::IDLE) {
    dprintfx(D_ALWAYS, "%s: Step %s is not ready to receive resources. Step is in %s state.\n", fn,
             stepId.data(), Step::stateName(st->state));
    scaleacross::queueClusterCM(c, new scaleacross::ClusterResetOutboundTransaction);
  } else if (st) {
    ZmStep::Cursor cursor = nullptr;
    if (st->stepCluster(cluster, cursor) == nullptr) {
      dprintfx(D_ALWAYS, "%s: Step cluster, %s, not found for step %s.\n", fn, cluster.data(),
               stepId.data());
      scaleacross::tellClusterCM(c, stepId, st->dispatchTime, Step::REMOVED);
    } else if ((attribute = st->clusterAttribute(cursor)) == nullptr) {
      dprintfx(D_ALWAYS, "%s: Step cluster attribute for %s not found for step %s.\n", fn,
               cluster.data(), stepId.data());
      scaleacross::tellClusterCM(c, stepId, st->dispatchTime, Step::REMOVED);
    } else if (attribute->machines.associations.count > 0) {
      dprintfx(D_ALWAYS,
               "%s: CM at %s on cluster %s unexpectedly sent resources for Step %s (dispatched at "
               "%s). %d machines have already been received from cluster %s.\n",
               fn, from, cluster.data(), stepId.data(), when, attribute->machines.associations.count,
               cluster.data());
      // result stays -1 and the machines received earlier remain. A second delivery neither adds
      // to them nor replaces them.
      attribute = nullptr;
    } else {
      result = 1;
    }
  }
  // The step record is read into a scratch copy, so that the sender's owner, program and
  // limits never become the step's; only its machines are taken.
  s.setRouteFlag(0x32000000 | 109);
  Element* scratch = nullptr;
  // Read even when the delivery is already turned down, so that the whole request is off the
  // stream before the answer is written.
  const int read = Element::route_decode(s, scratch);
  s.setRouteFlag(0);
  s.skiprecord();
  if (!read) {
    dprintfx(D_ALWAYS, "%s: Failed to receive step %s from CM at %s on cluster %s.\n", fn,
             stepId.data(), from, cluster.data());
    result = -1;
  } else if (result == 1) {
    Step* sent = dynamic_cast<Step*>(scratch);
    std::vector<ZqMachine*> taken;
    if (sent) {
      Step::MachineList::cursor_t link = nullptr;
      while (auto* a = sent->machines.associations.next(link)) {
        ZqMachine* m = a->object;
        if (m == nullptr) continue;
        bool dup = false;
        // A machine listed twice counts once: m1, m1, m2 gives two machines, for the limit below
        // as well as for the attribute.
        for (ZqMachine* t : taken) dup = dup || t == m;
        if (dup) continue;
        if (claimedElsewhere(st, attribute, m)) {
          dprintfx(D_ALWAYS, "%s: Machine %s sent by cluster %s for step %s is not that cluster's; "
                   "the resources are refused.\n", fn, m->name().data(), cluster.data(),
                   stepId.data());
          // One machine that is not the sender's refuses the whole delivery, not just that
          // machine.
          result = -1;
          break;
        }
        taken.push_back(m);
      }
    }
    // A step with nodes of 2 and 1 instances can use 3 machines, so a delivery of 4 is refused as
    // a whole rather than cut down.
    const int usable = machinesUsable(st);
    if (result == 1 && static_cast<int>(taken.size()) > usable) {
      dprintfx(D_ALWAYS, "%s: Cluster %s sent %d machines for step %s, which can use %d; the "
               "resources are refused.\n", fn, cluster.data(), static_cast<int>(taken.size()),
               stepId.data(), usable);
      result = -1;
    }
    if (result == 1) {
      dprintfx(D_NEGOTIATE,
               "%s: Received local resources from CM at %s on cluster %s for step %s (dispatched at %s).\n",
               fn, from, cluster.data(), stepId.data(), when);
      // Machines enter the attribute only after the whole list has passed. A refused delivery
      // therefore leaves it empty, and the cluster can send again.
      for (ZqMachine* m : taken)
        attribute->machines.associations.insert_last(
            new ZmClusterAttribute::MachineSet::AttributedAssociation(m, nullptr));
      attribute->state = Step::PENDING;
      attribute->dispatchTime = dispatched;
      // Without RESOURCE_WAIT this cluster's own dispatch has not come yet, so the machines are
      // just saved and dispatchScaleAcross finds them later. With it, the delivery that fills the
      // last gap starts the step.
      if ((st->flags & ZmStep::RESOURCE_WAIT) && scaleacross::allResourcesIn(st)) {
        scaleacross::cancelSATimer(st);
        // The sender's answer becomes the result of the start, so -1 tells it that the dispatch
        // times did not match and the step was vacated.
        result = scaleacross::startScaleAcrossStep(d, r);
      } else if (d.storeStep(st, fn) < 0) {
        dprintfx(D_ALWAYS, "%s: Step %s could not be written to the job queue.\n", fn,
                 stepId.data());
      }
    }
  }
  // The scratch step goes, while the machines taken from it stay in use through the associations
  // made above.
  Element::free_elem(scratch);
  s.encode();
  if (!s.route(result) || !s.endofrecord(1)) {
    dprintfx(D_NEGOTIATE,
             "%s: Cannot send acknowledgement to CM at %s on cluster %s for step %s (dispatched at %s).\n",
             fn, from, cluster.data(), stepId.data(), when);
  } else {
    status = 1;
  }
  if (c) c->rel_ref(fn);
  if (st) Step::unlock(st, fn, __LINE__);
  // A start refused or a vacate may have ended the step, and its job.
  if (r && st && result < 0) d.stepEnded(r);
  // Released last, after stepEnded has used the record.
  if (r) r->rel_stepRef(fn);
}
