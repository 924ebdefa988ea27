// Forced changes of one machine of a step, the end of co-scheduled partners, vacating after a
// cluster went down, and the orders to single machines (56, 95, 96).
#include "schedd/steps/ForcedChanges.h"

#include <cerrno>

#include "lib/model/Job.h"
#include "lib/model/Status.h"
#include "lib/model/ZqMCluster.h"
#include "lib/model/Step.h"
#include "lib/thread/Thread.h"
#include "lib/trans/MachineQueue.h"
#include "schedd/cluster/ScaleAcrossSteps.h"
#include "schedd/steps/StepDispatch.h"
#include "schedd/steps/StepLifeCycle.h"
#include "schedd/steps/StopSteps.h"
#include "schedd/daemon/ZmDaemon.h"
#include "zqapi/log/Debug.h"

namespace forced {

namespace {

// Default for g_starter. It goes through ZmDaemon::startWorker, which starts no thread while the
// daemon is ending, so the functions below must cope with a negative return and free what they
// meant to hand over.
int startWithLibrary(void (*fn)(void*, void*), void* a, void* b, const char* name) {
  return ZmDaemon::startWorker(fn, a, b, name);
}
// Shared by the forced changes, the co-scheduled partners and the vacate list; setThreadStarter
// swaps it for all three at once.
ThreadStarter g_starter = &startWithLibrary;

// Matches by address alone and never looks inside m. Gives the position in the step's present
// machine list, or -1 when the machine is not in it.
int indexOf(ScheddStep* r, ZqMachine* m) {
  for (size_t i = 0; i < r->machines.size(); ++i)
    if (r->machines[i] == m) return static_cast<int>(i);
  return -1;
}

// What one forced change does, by kind.
struct Kind {
  const char* op;          // "forceIdle", "forceRemove", "forceReject"
  const char* thread;      // the thread's name, and its step reference's label
  const char* refLabel;    // the starter's step reference label
  const char* verb;        // "vacate", "remove", "reject"
  int code;                // given to the life cycle
};
// The thread receives a pointer to one of these three constants, so they must outlive it, and
// forcedThread tells a reject from the others by that address.
const Kind kIdle = {"forceIdle", "forceIdleThread", "forceIdle", "vacate", Status::VACATED};
const Kind kRemove = {"forceRemove", "forceRemoveThread", "forceRemove", "remove", Status::REMOVED};
const Kind kReject = {"forceReject", "forceRejectThread", "forceReject", "reject", Status::REJECTED};

// Handed from startForced to forcedThread on the heap. The thread deletes it at its end; when no
// thread starts, startForced does.
struct ForcedArg {
  const Kind* kind;
  ScheddStep* step;
  ZqMachine* machine;
  string reason;  // forceReject only
};

// Runs one forced change. Under the step's write lock it finds the machine again, records a
// message in its status and passes the kind's code to the life cycle, as a report from the machine
// would. It owns arg and one step reference.
void forcedThread(void* a, void*) {
  auto* arg = static_cast<ForcedArg*>(a);
  ScheddStep* r = arg->step;
  const Kind& k = *arg->kind;
  Step* s = r->step();
  Step::writeLock(s, k.thread, __LINE__);
  // The machine may have left the step meanwhile (a new dispatch): then nothing is forced.
  const int i = indexOf(r, arg->machine);
  // The machine is dereferenced only inside this branch, after it was found in the list. The
  // position is the one found now, not the caller's: a machine that was at 2 when the change was
  // asked for may be at 1 by this time.
  if (i >= 0) {
    string text;
    // Compares addresses, not contents: a copy of kReject would get the communication-error text
    // and lose the caller's reason.
    if (&k == &kReject)
      text = string("The Schedd daemon forced this step into reject state. ") + arg->reason;
    else
      text = string("The Schedd daemon forced this job into reject state due to an internal "
                    "communication error, attempting to communicate with startd on ") +
             arg->machine->name() + ".\n";
    // A machine without a status gets no message, but its code still goes through the life cycle.
    if (Status* st = dispatch::statusOf(r, arg->machine)) st->setMessage(text.data(), 2);
    lifecycle::updateJobStatus(r, k.code, i);
  }
  // The lock is given up before stepEnded, and the step reference is kept until after it, because
  // the step may end there and r must still exist while that runs.
  Step::unlock(s, k.thread, __LINE__);
  // The change may have ended the step, and with it its job.
  ZmDaemon::theZmDaemon->stepEnded(r);
  r->rel_stepRef(k.thread);
  delete arg;
}

// Common start of the three kinds. Gives the thread's number, or the starter's negative code once
// the argument and the step reference have been given back.
int startForced(const Kind& k, ScheddStep* r, ZqMachine* m, const string& reason) {
  // Taken before the thread exists, so the step cannot go away between this call and the thread's
  // first use of it. After a successful start the thread is the one to release it.
  r->get_stepRef(k.refLabel);
  auto* arg = new ForcedArg{&k, r, m, reason};
  const int rc = g_starter(&forcedThread, arg, nullptr, k.thread);
  if (rc < 0) {
    dprintfx(D_ALWAYS, "%s: Cannot start thread to %s step %s.  rc = %d\n", k.op, k.verb,
             r->id().data(), rc);
    delete arg;
    r->rel_stepRef(k.refLabel);
    return rc;
  }
  // From here on neither arg nor r may be touched: the thread may already have run and released
  // both. The message therefore uses only the constant kind and rc.
  dprintfx(D_SCHEDD, "%s: Thread TI-%d successfully started to %s step.\n", k.op, rc, k.verb);
  return rc;
}

// Bounds check shared by the whole file: with 3 machines, 0 to 2 give a machine, while -1 and 3
// give null. Callers must test the result.
ZqMachine* machineAt(ScheddStep* r, int index) {
  return index >= 0 && index < static_cast<int>(r->machines.size())
             ? r->machines[static_cast<size_t>(index)]
             : nullptr;
}

}  // namespace

// A null starter puts the default back, so g_starter can be called without a test.
void setThreadStarter(ThreadStarter starter) { g_starter = starter ? starter : &startWithLibrary; }

// The index is turned into a machine here, on the caller's thread, because the same index may mean
// another machine by the time the forced change gets the lock.
int forceIdle(ZmDaemon&, ScheddStep* r, int index) {
  ZqMachine* m = machineAt(r, index);
  if (m == nullptr) {
    dprintfx(D_ALWAYS, "forceIdle: Step %s has no machine %d.\n", r->id().data(), index);
    return -1;
  }
  return startForced(kIdle, r, m, string());
}

int forceRemoveByMachine(ZmDaemon&, ScheddStep* r, ZqMachine* m) {
  static const char* const fn = "int ZmDaemon::forceRemoveByMachine(ScheddStep*, ZqMachine*)";
  Status* st = m ? dispatch::statusOf(r, m) : nullptr;
  // A null machine and a machine without a status in the step end the same way: logged, -1, and no
  // thread.
  if (st == nullptr) {
    dprintfx(D_ALWAYS, "%s: Status requested for machine %s not allocated to step %s.\n", fn,
             m ? m->name().data() : "", r->id().data());
    return -1;
  }
  // A machine that finished or lost its part has nothing left to remove.
  if (st->state_code == Status::COMPLETED || st->state_code == Status::REMOVED) return -1;
  return startForced(kRemove, r, m, string());
}

// An index out of range becomes a null machine, which forceRemoveByMachine logs and turns down.
int forceRemove(ZmDaemon& d, ScheddStep* r, int index) {
  return forceRemoveByMachine(d, r, machineAt(r, index));
}

// The reason is copied into the thread's argument, so the caller's string may go away as soon as
// this returns.
int forceReject(ZmDaemon&, ScheddStep* r, ZqMachine* m, const string& reason) {
  if (m == nullptr) {
    dprintfx(D_ALWAYS, "forceReject: Step %s: no machine to reject the step on.\n", r->id().data());
    return -1;
  }
  return startForced(kReject, r, m, reason);
}

// ScheddJobCmd::reportFailure calls this with the step's write lock held. That works because the
// change runs on another thread, which waits for the lock; making it directly on this thread would
// need purgeIdle or purgeReject instead.
void noVerification(ZmDaemon& d, ScheddStep* r, int index) {
  switch (r->step()->state) {
    case Step::RUNNING: case Step::COMPLETE_PENDING: case Step::REJECT_PENDING:
    case Step::VACATE_PENDING: case Step::PREEMPTED: case Step::PREEMPT_PENDING:
    case Step::RESUME_PENDING:
      forceIdle(d, r, index);
      break;
    case Step::PENDING: case Step::STARTING:
      // The machine is looked up here because its name goes into the reason. The other two cases
      // leave the range check to forceIdle and forceRemove.
      if (ZqMachine* m = machineAt(r, index))
        forceReject(d, r, m,
                    string("Verification of step ") + r->id() + " on " + m->name() + " failed.");
      break;
    case Step::REMOVE_PENDING:
      forceRemove(d, r, index);
      break;
    // In the remaining states, Idle or Hold for example, nothing is forced on the machine.
    default:
      break;
  }
}

// The index is used as it stands, with no new search for the machine, and stepEnded is not called:
// the caller does that once it has released the lock, as the vacate order's cancel does.
void purgeIdle(ScheddStep* r, int index) { lifecycle::updateJobStatus(r, Status::VACATED, index); }
void purgeReject(ScheddStep* r, int index) { lifecycle::updateJobStatus(r, Status::REJECTED, index); }

// ---- co-scheduled partners ---------------------------------------------------------------

char coscheduledPartnerAction(int state, int code) {
  // Codes other than REMOVED count as a vacate. A Running partner gives 'r' for REMOVED and 'v'
  // for VACATED or REJECTED; an Idle one gives 'r' for REMOVED and 0 for the rest.
  switch (state) {
    case Step::PENDING: case Step::STARTING: case Step::RUNNING: case Step::PREEMPTED:
    case Step::PREEMPT_PENDING: case Step::RESUME_PENDING:
      return code == Status::REMOVED ? 'r' : 'v';
    // These partners are not running on machines or are already being stopped, so a vacate has
    // nothing to add; a removal still applies to them.
    case Step::IDLE: case Step::REJECT_PENDING: case Step::VACATE_PENDING: case Step::HOLD:
    case Step::NOT_QUEUED:
      return code == Status::REMOVED ? 'r' : 0;
    default:
      return 0;
  }
}

namespace {

// Ends one partner. It owns the code's heap cell and the step reference that
// terminateCoscheduleSteps took under this function's label.
void terminateCoscheduleStepThread(void* a, void* c) {
  static const char* const fn = "static void ZmDaemon::terminateCoscheduleStepThread(void*, void*)";
  auto* r = static_cast<ScheddStep*>(a);
  auto* codep = static_cast<int*>(c);
  const int code = *codep;
  delete codep;
  ZmDaemon& d = *ZmDaemon::theZmDaemon;
  Step* s = r->step();
  Step::writeLock(s, fn, __LINE__);
  // The decision is made under the write lock, from the state the partner has now: it may have
  // completed or been vacated since the thread was started.
  switch (coscheduledPartnerAction(s->state, code)) {
    case 'r':
      dprintfx(D_ALWAYS,
               "%s: Step %s is being removed because a coschedule step was removed by a "
               "Zorq_startd or Zorq_starter process\n",
               fn, r->id().data());
      d.removeStep(r);
      break;
    case 'v':
      dprintfx(D_ALWAYS,
               "%s: Step %s is being vacated because a coschedule step was rejected or vacated "
               "by a Zorq_startd or Zorq_starter process\n",
               fn, r->id().data());
      d.vacateStep(r);
      break;
    default:
      break;
  }
  Step::unlock(s, fn, __LINE__);
  // Called without the lock, and before the reference goes, since the partner may end here.
  d.stepEnded(r);
  r->rel_stepRef(fn);
}

}  // namespace

// Starts a thread for each other step of the job that can still be found. No partner's lock is
// taken on this thread, so a caller holding the lock of r does not hold two step locks at once.
void terminateCoscheduleSteps(ZmDaemon& d, ScheddStep* r, int code) {
  static const char* const fn = "void ZmDaemon::terminateCoscheduleSteps(ScheddStep*, Status::state_code)";
  ScheddJob* j = r->scheddJob();
  if (j == nullptr) return;
  // Keeps the job in place until the loop is over, even if partners end while later ones are still
  // being started.
  j->get_ref(fn);
  // The ids first: the job's step list is read once, the partners are looked up by id.
  std::vector<string> ids;
  UiLink<Step>* link = nullptr;
  for (Step* s = j->job()->getFirstJobStep(link); s; s = j->job()->getNextJobStep(link))
    ids.push_back(s->id());
  for (const string& id : ids) {
    ScheddStep* p = d.findStep(id, fn);
    if (p == nullptr) continue;
    // The step that caused this is in its own job's list too. It is skipped, but the reference
    // findStep gave must still be released.
    if (p == r) {
      p->rel_stepRef(fn);
      continue;
    }
    // The partner's reference goes with it to its thread, under the thread's label.
    p->get_stepRef("static void ZmDaemon::terminateCoscheduleStepThread(void*, void*)");
    // The new reference was taken first, so the partner is not left without one between the two
    // calls.
    p->rel_stepRef(fn);
    // Each thread deletes its own cell; one cell shared between partners would be freed more than
    // once.
    auto* codep = new int(code);
    const int rc = g_starter(&terminateCoscheduleStepThread, p, codep, "terminateCoscheduleStepThread");
    if (rc < 0) {
      dprintfx(D_ALWAYS, "%s: Cannot start thread to terminate step %s.  rc = %d\n", fn,
               id.data(), rc);
      // No thread will run for this partner, so both things meant for it are given back here. The
      // loop goes on with the next partner.
      delete codep;
      p->rel_stepRef("static void ZmDaemon::terminateCoscheduleStepThread(void*, void*)");
    }
  }
  j->dropRef(fn);
}

// ---- after a cluster went down --------------------------------------------------------------

namespace {

// Works on ids rather than step pointers, so a step that left the daemon before its turn is logged
// and passed over.
void forceVacatesThread(void* a, void*) {
  static const char* const fn = "static void ZmDaemon::forceVacatesThread(void*)";
  auto* list = static_cast<SimpleVector<string>*>(a);
  ZmDaemon& d = *ZmDaemon::theZmDaemon;
  for (int i = 0; i < list->size(); ++i) {
    const string& id = (*list)[i];
    ScheddStep* r = d.findStep(id, fn);
    if (r == nullptr) {
      dprintfx(D_ALWAYS, "%s: Could not find corresponding ScheddStep for %s.\n", fn, id.data());
      continue;
    }
    dprintfx(D_SCHEDD, "%s: Found corresponding ScheddStep for %s.\n", fn, id.data());
    // Locked for one step at a time and released before stepEnded, so a long list does not keep
    // earlier steps locked.
    Step::writeLock(r->step(), fn, __LINE__);
    d.vacateStep(r);
    Step::unlock(r->step(), fn, __LINE__);
    d.stepEnded(r);
    r->rel_stepRef(fn);
  }
  // The ids were used by reference into the list, so it can go only after the last step.
  delete list;
}

}  // namespace

// Takes the list over in both outcomes: the thread frees it at its end, or it is freed here when
// no thread starts. The caller must not use it after this call.
int startForceVacates(ZmDaemon&, SimpleVector<string>* steps) {
  static const char* const fn = "void ClusterFailureInboundTransaction::do_command()";
  const int rc = g_starter(&forceVacatesThread, steps, nullptr, "ZmDaemon::forceVacatesThread");
  if (rc < 0) {
    dprintfx(D_ALWAYS, "%s: Cannot start new thread to vacate steps. rc = %d.\n", fn, rc);
    delete steps;
  }
  return rc;
}

// ---- orders to single machines -----------------------------------------------------------

namespace {

// An order to the execute-node daemon of machine index of a step; holds a step reference.
class SingleMachineOrder : public OutboundTransAction {
 public:
  // The step reference lasts as long as the order, across its retries, and is released by the
  // destructor under the same label.
  SingleMachineOrder(int number, ScheddStep* r, int index, const char* label)
      : OutboundTransAction(number, SOCKET_STREAM), step_(r), index_(index), label_(label) {
    setQualifiers(2, 4);
    step_->get_stepRef(label_);
  }
  ~SingleMachineOrder() override { step_->rel_stepRef(label_); }

 protected:
  // Looked up at each use, since the order may wait in a queue while the step's machines change;
  // an index that no longer exists gives an empty name.
  string machineName() {
    ZqMachine* m = machineAt(step_, index_);
    return m ? m->name() : string();
  }
  ScheddStep* step_;
  int index_;
  const char* label_;
};

// 56: the step id; one int back, -1 when the node refuses to vacate (the step is rejected
// there). Not reached after its retries: the machine is forced idle.
class StartdVacateOutboundTransaction : public SingleMachineOrder {
 public:
  enum { RETRY_LIMIT = 3 };
  StartdVacateOutboundTransaction(ScheddStep* r, int index)
      : SingleMachineOrder(56, r, index, "StartdVacateOutboundTransaction") {}
  void do_command() override {
    static const char* const fn = "virtual void StartdVacateOutboundTransaction::do_command()";
    // Stays 0 on every early return, which marks the order as not delivered. It becomes 1 only
    // after the node's answer has been read in full.
    status = 0;
    ZqStream* s = transactionStream();
    if (s == nullptr) return;
    const string m = machineName();
    dprintfx(D_SCHEDD, "VACATE_FRGN_JOB: Step %s enqueued to Startd on %s.\n", step_->id().data(),
             m.data());
    s->encode();
    string id = step_->id();
    if (!s->route(id)) {
      dprintfx(D_ALWAYS, "VACATE_FRGN_JOB: Step %s cannot send id to %s. errno = %d.\n",
               step_->id().data(), m.data(), errno);
      return;
    }
    int reply = -2;
    // The record with the id must be closed before the stream is turned round to read; the answer
    // is then one int, and the rest of its record is skipped.
    bool got = s->endofrecord(1);
    if (got) {
      s->decode();
      got = s->route(reply) && s->skiprecord();
    }
    if (!got) {
      dprintfx(D_ALWAYS, "VACATE_FRGN_JOB: Step %s cannot receive ack from machine %s. Will requeue.\n",
               step_->id().data(), m.data());
      return;
    }
    // Set before the answer is judged: a refusal is a delivered order too and must not be sent
    // again.
    status = 1;
    // Any other answer, 0 or 1 for example, leaves the step unchanged here.
    if (reply != -1) return;
    // The node will not vacate: the step is rejected there.
    Step::writeLock(step_->step(), fn, __LINE__);
    // The refusing machine leaves the step's queues with no code; the others are vacated.
    const int ended = dispatch::rejectStep(*ZmDaemon::theZmDaemon, step_, m,
                                           string("The vacate order was refused on ") + m + ".");
    Step::unlock(step_->step(), fn, __LINE__);
    // The result is carried out of the locked part so that stepEnded runs without the lock.
    if (ended > 0) ZmDaemon::theZmDaemon->stepEnded(step_);
  }
  int reInit(int) override {
    ++retries_;
    const string m = machineName();
    // Counts retries, not attempts: retries_ is 1, 2 and 3 for three new tries, and at 4 the order
    // is given up, which makes 4 attempts with the first.
    if (retries_ <= RETRY_LIMIT) {
      dprintfx(D_ALWAYS, "VACATE_FRGN_JOB: Step %s retrying vacate request to %s.\n",
               step_->id().data(), m.data());
      return 1;
    }
    dprintfx(D_ALWAYS, "VACATE_FRGN_JOB: Step %s cannot contact Startd on %s. Purging vacate request.\n",
             step_->id().data(), m.data());
    // The forced change takes its own step reference, so it does not depend on this order, which
    // may be gone before the thread runs.
    forceIdle(*ZmDaemon::theZmDaemon, step_, index_);
    return 0;
  }
  void cancel() override {
    static const char* const fn = "virtual void StartdVacateOutboundTransaction::cancel_requeue()";
    dprintfx(D_SCHEDD, "VACATE_FRGN_JOB: Calling purgeIdle for step %s.\n", step_->id().data());
    // The queue may drop the order from anywhere: the change takes the step lock itself.
    Step::writeLock(step_->step(), fn, __LINE__);
    purgeIdle(step_, index_);
    Step::unlock(step_->step(), fn, __LINE__);
    ZmDaemon::theZmDaemon->stepEnded(step_);
  }

 private:
  int retries_ = 0;
};

// 95 or 96: the step id alone, no reply. Retried as the queue's default.
class StartdPreemptResumeOutboundTransaction : public SingleMachineOrder {
 public:
  // Only 95 is told apart; any other number gets the resume label here and the resume tag in the
  // log.
  StartdPreemptResumeOutboundTransaction(int number, ScheddStep* r, int index)
      : SingleMachineOrder(number, r, index,
                           number == 95 ? "StartdPreemptOutboundTransaction"
                                        : "StartdResumeOutboundTransaction") {}
  void do_command() override {
    status = 0;
    ZqStream* s = transactionStream();
    if (s == nullptr) return;
    const char* tag = number() == 95 ? "PREEMPT_JOB" : "RESUME_JOB";
    const string m = machineName();
    dprintfx(D_SCHEDD, "%s: Step %s enqueued to Startd on %s.\n", tag, step_->id().data(), m.data());
    s->encode();
    string id = step_->id();
    if (!s->route(id)) {
      dprintfx(D_ALWAYS, "%s: Step %s cannot send id to %s.  errno = %d.\n", tag,
               step_->id().data(), m.data(), errno);
      return;
    }
    if (!s->endofrecord(1)) {
      dprintfx(D_ALWAYS, "%s: Cannot send endofrecord to %s. errno = %d.\n", tag, m.data(), errno);
      return;
    }
    // There is no answer to wait for, so 1 means that the record was sent, not that the node has
    // acted on it.
    status = 1;
  }
};

// Queues tx for machine index of the step toward its execute-node daemon; 1 when queued.
int queueTo(ScheddStep* r, int index, OutboundTransAction* tx) {
  // Decides who owns tx. Once enQueue has taken it, it belongs to the queue and must not be
  // touched here; in the other cases it is disposed of below and 0 is returned.
  ZqMachine* m = machineAt(r, index);
  if (m) scaleacross::toMachineCluster(tx, m->name());
  MachineQueue* q = m ? m->queueFor(SOCKET_STREAM, dispatch::startdPort()) : nullptr;
  if (q && q->enQueue(tx, m)) return 1;
  // Not taken: the order goes with its step reference.
  tx->get_ref("queueTo");
  // Dropping the reference just taken disposes of the order, and its destructor releases the step.
  tx->rel_ref("queueTo");
  return 0;
}

}  // namespace

void queueVacateOrder(ScheddStep* r) {
  static const char* const fn = "static void ZmDaemon::queueVacateOrder(ScheddStep*)";
  // Held over the whole loop, so that the machine at index i is the same one for the check, the
  // order and the message.
  Step::readLock(r->step(), fn, __LINE__);
  // The count comes from the step's own association list, while machineAt reads the list in
  // ScheddStep; an index found only in the first is logged and passed over.
  const int n = r->step()->machines.associations.count;
  for (int i = 0; i < n; ++i) {
    if (machineAt(r, i) == nullptr) {
      dprintfx(D_ALWAYS, "REJECT_PROC: %s unable to queue vacate order to %s.\n", r->id().data(), "");
      continue;
    }
    // A machine whose order could not be queued does not stop the loop; the remaining ones still
    // get theirs.
    if (!queueTo(r, i, new StartdVacateOutboundTransaction(r, i)))
      dprintfx(D_ALWAYS, "REJECT_PROC: %s unable to queue vacate order to %s.\n", r->id().data(),
               machineAt(r, i)->name().data());
  }
  Step::unlock(r->step(), fn, __LINE__);
}

int queueSingleMachineOrder(ScheddStep* r, int command, int index) {
  // Tested before the order is created, so a bad index costs no step reference. No lock is taken
  // here, unlike in queueVacateOrder.
  if (machineAt(r, index) == nullptr) return 0;
  return queueTo(r, index, new StartdPreemptResumeOutboundTransaction(command, r, index));
}

}  // namespace forced

// ---- 187 ----------------------------------------------------------------------------------------

void ClusterFailureInboundTransaction::do_command() {
  static const char* const fn = "void ClusterFailureInboundTransaction::do_command()";
  ZqStream& s = stream();
  status = 0;
  dprintfx(D_ENTRY, "@@@ ClusterFailure\n");
  const char* from = identity().host.length() ? identity().host.data() : "an unknown machine";
  s.decode();
  string cluster;
  // A Vector: it carries its items on the stream (the plain SimpleVector carries nothing).
  auto* steps = new Vector<string>(0, 5);
  // Read in the order sent, name first; if the name fails the list is not read. Nothing is
  // acknowledged or vacated then, and status stays 0.
  if (!s.route(cluster) || !s.route(*steps)) {
    dprintfx(D_ALWAYS, "%s: Error receiving transaction from Central Manager on %s.\n", fn, from);
    delete steps;
    return;
  }
  s.skiprecord();
  dprintfx(D_ALWAYS, "%s: Received cluster name %s from Central Manager on %s.\n", fn,
           cluster.data(), from);
  s.encode();
  int one = 1;
  // The acknowledgement goes out before any step is looked at. Failing to send it is only logged:
  // the cluster is down all the same, so the work below goes on.
  if (!s.route(one) || !s.endofrecord(1))
    dprintfx(D_ALWAYS, "%s: Error sending acknowledgement for cluster %s.\n", fn, cluster.data());
  status = 1;
  // The cluster's central manager is down: nothing goes to it until it is heard again.
  if (ZqMCluster* c = ZqMCluster::find(cluster.data())) {
    ZmDaemon::theZmDaemon->startClusterDownThread(c);
    // Gives back the reference that came with find.
    c->rel_ref(fn);
  }
  // Only the scale-across steps that run on that cluster are vacated.
  auto* listed = new Vector<string>(0, 5);
  // With ids A and B received and only A running across that cluster, listed holds A, and B is
  // logged and left running.
  for (int i = 0; i < steps->size(); ++i) {
    if (scaleacross::listsCluster(*ZmDaemon::theZmDaemon, (*steps)[i], cluster))
      listed->insert((*steps)[i]);
    else
      dprintfx(D_ALWAYS, "%s: Step %s is not a scale-across step of cluster %s; it is not vacated.\n",
               fn, (*steps)[i].data(), cluster.data());
  }
  delete steps;
  // The list passes to the call, which logs a failed start and frees the list itself, so the
  // result is not needed. An empty list still starts a thread, which ends at once.
  forced::startForceVacates(*ZmDaemon::theZmDaemon, listed);
}
