/*
 * Takes over jobs that a tool moves into this daemon and tells the other daemons who manages them
 * now. MoveSpoolJobsInboundTransaction receives and stores a job, then queues an order to the
 * negotiator; its answer leads to goOn, which informs the execute nodes. As these answer,
 * machineDone counts down and checkCompletion looks whether the move is finished; report tells the
 * tool and forgets the move. The transactions share g_moves, keyed by job id, and find their entry
 * afresh each time. g_m is held for short blocks that do not take the execution lock.
 */
#include "schedd/cluster/MoveSpool.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "lib/model/Job.h"
#include "lib/model/Status.h"
#include "lib/model/Step.h"
#include "lib/object/Element.h"
#include "lib/query/ZqMoveSpool.h"
#include "lib/stream/ZqStream.h"
#include "lib/thread/Thread.h"
#include "lib/trans/Machine.h"
#include "lib/trans/MachineQueue.h"
#include "schedd/ScheddLockGuard.h"
#include "schedd/steps/StepDispatch.h"
#include "schedd/steps/StepLifeCycle.h"
#include "schedd/daemon/ZmDaemon.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/Printer.h"
#include "zqapi/store/JobQueue.h"
#include "zqapi/util/Durable.h"
#include "zqapi/util/TextUtil.h"

namespace {

const char* const kTool = "zqmovespool";

// One job's move while it runs.
struct Move {
  // port, host and requester say where the final report goes and for whom; they are copied from
  // the request because its connection may be long gone by then.
  int port = -1;
  string host;
  uid_t requester = static_cast<uid_t>(-1);
  // 1 when the tool announced this job as its last; checkCompletion then sees to the reset of the
  // negotiator.
  int lastJob = 0;
  // Active steps whose machines still have to answer, and per step how many machines.
  int steps = 0;
  // steps is the number of entries here that are still above 0. With one step on three machines
  // and another on one, steps starts at 2 and falls to 1 when the single machine has answered.
  std::map<std::string, int> machines;
  // Set by the one completion check that reports the job (answers may end at once).
  bool completing = false;
};

// Guards g_moves. No iterator may be kept past the lock, as report can erase the entry from
// another thread meanwhile.
std::mutex g_m;
std::map<std::string, Move> g_moves;

// A message of the catalogue with its default text.
string text(int set, int number, const char* fmt, ...) {
  // The arguments pass through an ellipsis, so strings go in as data() pointers, in the number and
  // types the format names.
  va_list ap;
  va_start(ap, fmt);
  string t = Printer::format(Printer::textCatalogue(), true, set, number, fmt, ap);
  va_end(ap);
  return t;
}

string lostText(const string& id, bool prefix) {
  return text(56, 18,
              "%s2539-843 The Schedd cannot find the recently arrived job %s in the job tree. No "
              "further processing of the job will occur.\n",
              prefix ? "zqmovespool: " : "", id.data());
}

// Whether the daemon still holds the job.
bool jobKnown(ZmDaemon* d, const string& id, const char* fn) {
  // The lock covers the lookup alone. The job may leave right after it, which is why the functions
  // called later look it up again and cope with null.
  ExecutionLock locked;
  ScheddJob* r = d->findJob(id);
  if (r == nullptr) return false;
  r->dropRef(fn);
  return true;
}

// The tool's report on the job, whose move is over then and forgotten.
void report(const string& id, int rc, const string& message, int transferred) {
  // Copying and erasing the entry under one lock makes the report a single one: of two threads
  // that end the same move, the second finds no entry and returns without sending.
  Move m;
  {
    std::lock_guard<std::mutex> g(g_m);
    auto it = g_moves.find(id.data());
    if (it == g_moves.end()) return;
    m = it->second;
    g_moves.erase(it);
  }
  // The tool may be slow to take the connection; the daemon's other threads are not kept waiting
  // for the execution lock meanwhile.
  WithoutExecutionLock unlocked;
  zq_send_move_spool_return_data(id.data(), 1, rc, message.data(), m.port, m.host.data(),
                                 m.requester, transferred);
}

// False, with the job reported lost (and logged when asked), when it left this daemon while
// its move was under way.
bool stillKnown(ZmDaemon* d, const string& id, bool prefix, bool log, const char* fn) {
  // After false the caller must simply return: report has erased the move, so there is nothing
  // left to count or complete.
  if (jobKnown(d, id, fn)) return true;
  const string t = lostText(id, prefix);
  if (log) dprintfx(D_ALWAYS, "%s", t.data());
  report(id, movespool::JOB_VANISHED, t, 0);
  return false;
}

// The peer's one-int answer, the rest of its record passed over; false when none came.
bool readAnswer(ZqStream& s, int& reply) {
  // On false the callers return with their status still 0, so the attempt counts as failed and
  // reply is not looked at.
  s.decode();
  if (!s.route(reply)) return false;
  s.skiprecord();
  return true;
}

// Removes a job this daemon gives up: its spool files, its record and its place in the trees.
void removeJob(ZmDaemon* d, const string& id) {
  static const char* const fn = "removeMovedJob";
  // The extra reference keeps the Job object alive while terminateJob takes it out of the trees
  // and the runtime record is dropped; it is given back last. The spool files go first, while the
  // job is still in place.
  ExecutionLock locked;
  ScheddJob* r = d->findJob(id);
  if (r == nullptr) return;
  Job* job = r->job();
  job->get_ref(fn);
  d->clearSpoolDirectory(job, 1);
  d->terminateJob(job, 0);
  r->dropRef(fn);
  job->rel_ref(fn);
}

// Relies on the numeric order of the Step states: a state added inside one of the two ranges
// counts as active, and its machines are then contacted and waited for.
bool activeState(int state) {
  return (state >= Step::PENDING && state <= Step::VACATE_PENDING) ||
         (state >= 20 && state <= Step::RESUME_PENDING);
}

// Empty when there is no local machine record. The callers copy the text into a string of their
// own at once.
const char* selfName(ZmDaemon* d) {
  Machine* m = d->localMachine();
  return m ? m->name().data() : "";
}

// The completion check: once no step waits for its machines the tool hears of the success
// (the interactive job's API process first), and after the last job the negotiator is reset
// when it did not know one of the jobs.
void checkCompletion(ZmDaemon* d, const string& id) {
  static const char* const fn = "void ZmDaemon::checkMoveSpoolStartdCompletion(Job*, int)";
  int last = 0;
  {
    // The test and the setting of completing share one lock. Two machines that answer at the same
    // moment can both see steps at 0, but just one of them passes; the other returns here. The
    // entry itself stays until report erases it.
    std::lock_guard<std::mutex> g(g_m);
    auto it = g_moves.find(id.data());
    if (it == g_moves.end() || it->second.steps != 0 || it->second.completing) return;
    it->second.completing = true;
    last = it->second.lastJob;
  }
  dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS) %s: Step Count is zero.\n", fn);
  // The request for a reset is gathered over all jobs of a run. If the negotiator does not know
  // the first of three jobs, setSendReset leaves a 1 that the first two completions do not touch;
  // the completion of the third, with lastJob 1, clears it and calls resetCM once.
  if (last == 1) {
    bool reset = false;
    {
      // Read and cleared under one lock, so a request made after this point is kept for a later
      // reset. resetCM itself runs after the lock is released.
      ScheddLockGuard g(d->sendResetCMLock, fn, "sendResetCMLock");
      reset = d->sendResetCM != 0;
      d->sendResetCM = 0;
    }
    if (reset) {
      dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Processed last job now calling resetCM.\n", fn);
      d->resetCM();
    }
  }
  {
    ExecutionLock locked;
    ScheddJob* r = d->findJob(id);
    if (r != nullptr) {
      Job* job = r->job();
      // The API process of an interactive job listens on apiPort at the submitting host. With the
      // host unknown or the port not above 0 it cannot be told; that is logged, and the move still
      // counts as successful.
      if (job->interactive) {
        Machine* m = Machine::find_machine(job->submitHost.data());
        MachineQueue* q = m && job->apiPort > 0 ? m->queueFor(SOCKET_STREAM, job->apiPort) : nullptr;
        if (q != nullptr) {
          dprintfx(D_FULLDEBUG,
                   "(MOVE_SPOOL_JOBS)%s: Sending transaction to TAVEK on port %d on machine %s \n",
                   fn, job->apiPort, m->name().data());
          // Queued and not waited for: the success is reported below whatever becomes of this
          // transaction.
          q->enQueue(new MoveSpoolJobsAPIOutboundTransaction(id), m);
        } else {
          dprintfx(D_ALWAYS,
                   "(MOVE_SPOOL_JOBS)%s: Could not find machine object for job's submitHost in "
                   "order to contact TAVEK process.\n",
                   fn);
        }
      }
      r->dropRef(fn);
    }
  }
  string t = text(58, 2, "The records for job %1$s were successfully transferred.\n", id.data());
  dprintfx(D_ALWAYS, "%s", t.data());
  report(id, movespool::TRANSFERRED, t, 1);
}

// One machine of a step is done with (answered, gave up or was recovered).
void machineDone(const string& id, const string& stepId) {
  // An unknown job or step, or a count already at 0, is ignored, so a late answer cannot push
  // steps below zero. With two machines the first call leaves 1, the second 0, and that second
  // call lowers steps by one. checkCompletion must be called after this returns, not from inside,
  // because it locks g_m itself.
  std::lock_guard<std::mutex> g(g_m);
  auto it = g_moves.find(id.data());
  if (it == g_moves.end()) return;
  auto st = it->second.machines.find(stepId.data());
  if (st == it->second.machines.end() || st->second <= 0) return;
  if (--st->second == 0) {
    dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS) %s: step machine count is 0.\n", stepId.data());
    --it->second.steps;
  }
}

// The step goes on without the machine: idle again, rejected or removed by its state.
void recoverStep(ZmDaemon* d, const string& stepId, const string& machine) {
  static const char* const fn = "void ZmDaemon::moveSpoolStartdRecovery(string&, Machine*)";
  dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Performing recovery on step %s for %s.\n", fn,
           stepId.data(), machine.data());
  ExecutionLock locked;
  ScheddStep* r = d->findStep(stepId, fn);
  if (r == nullptr) {
    dprintfx(D_ALWAYS, "%s: Could not obtain step in order to change it's state.\n", fn);
    return;
  }
  Step* s = r->step();
  int ended = 0;
  Step::writeLock(s, fn, __LINE__);
  // The position in this list is the index by which updateJobStatus is told the machine, so the
  // list must exist before the search.
  if (r->machines.empty()) dispatch::createMachineList(r);
  int index = 0;
  // An index equal to the size means that the machine does not belong to the step; the step's
  // state is then left alone.
  while (index < static_cast<int>(r->machines.size()) &&
         !r->machines[index]->hasName(machine.data()))
    ++index;
  const int state = s->state;
  if (index < static_cast<int>(r->machines.size())) {
    // The step's state decides how the machine is written off. For a RUNNING step on two machines
    // whose second one is lost, index is 1 and VACATED is recorded for it; a step that was still
    // PENDING or STARTING is rejected as a whole, and one in REMOVE_PENDING gets REMOVED.
    if (state == Step::RUNNING || state == Step::COMPLETE_PENDING ||
        state == Step::REJECT_PENDING || state == Step::VACATE_PENDING ||
        (state >= 20 && state <= Step::RESUME_PENDING)) {
      lifecycle::updateJobStatus(r, Status::VACATED, index);
    } else if (state == Step::PENDING || state == Step::STARTING) {
      char why[512];
      snprintf(why, sizeof why, "The update of schedd_host for step %s on %s failed.",
               stepId.data(), machine.data());
      ended = dispatch::rejectStep(*d, r, machine, string(why));
    } else if (state == Step::REMOVE_PENDING) {
      lifecycle::updateJobStatus(r, Status::REMOVED, index);
    }
  }
  Step::unlock(s, fn, __LINE__);
  // Called after the step's write lock is released but still under the execution lock, and before
  // the reference that keeps r valid is given back. It applies when rejectStep returned 1 or the
  // status update took the step to COMPLETED or beyond.
  if (ended == 1 || s->state >= Step::COMPLETED) d->stepEnded(r);
  r->rel_stepRef(fn);
}

// Tells the execute-node daemons of the job's active steps the new job queue daemon; a
// machine without a record here has its step recovered at once.
void sendStartdUpdates(ZmDaemon* d, const string& id) {
  // Works in three phases: the orders are gathered under the execution lock, their counts entered
  // under g_m, and the transactions queued with neither held by this function. A job or move that
  // has gone by the time of a phase ends the work there.
  static const char* const fn = "void ZmDaemon::sendMoveSpoolStartdUpdates(Job*, int)";
  struct Order {
    string step;
    int64_t dispatched;
    std::vector<ZqMachine*> machines;
  };
  std::vector<Order> orders;
  int last = 0;
  {
    std::lock_guard<std::mutex> g(g_m);
    auto it = g_moves.find(id.data());
    if (it == g_moves.end()) return;
    last = it->second.lastJob;
  }
  {
    ExecutionLock locked;
    ScheddJob* rj = d->findJob(id);
    if (rj == nullptr) return;
    Job* job = rj->job();
    UiLink<Step>* link = nullptr;
    for (Step* s = job->getFirstJobStep(link); s; s = job->getNextJobStep(link)) {
      ScheddStep* r = d->findStep(s->id(), fn);
      if (r == nullptr) continue;
      Step::writeLock(s, fn, __LINE__);
      // A step outside the active states gets no order and is not counted. For a job whose steps
      // are all idle, steps therefore stays 0, and the check in goOn completes the move at once.
      if (!activeState(s->state)) {
        dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS) %s: No need to contact machines for step %s.\n",
                 fn, s->id().data());
      } else {
        if (r->machines.empty()) dispatch::createMachineList(r);
        Order o{s->id(), s->dispatchTime, {}};
        dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS) %s: Need to contact %d machines for step %s\n",
                 fn, static_cast<int>(r->machines.size()), s->id().data());
        // Null entries are left out here because the size of this list becomes the number of
        // answers waited for; one counted without an order would keep the move open for good.
        for (ZqMachine* m : r->machines)
          if (m != nullptr) o.machines.push_back(m);
        orders.push_back(o);
      }
      Step::unlock(s, fn, __LINE__);
      r->rel_stepRef(fn);
    }
    rj->dropRef(fn);
  }
  {
    std::lock_guard<std::mutex> g(g_m);
    auto it = g_moves.find(id.data());
    if (it == g_moves.end()) return;
    // The counts of all steps are entered before the first order is queued. A fast machine could
    // otherwise bring steps to 0 while other steps were still uncounted, and the tool would hear
    // of success too early.
    for (const Order& o : orders) {
      if (o.machines.empty()) continue;
      it->second.machines[o.step.data()] = static_cast<int>(o.machines.size());
      ++it->second.steps;
    }
  }
  for (const Order& o : orders) {
    if (o.machines.empty()) {
      // A step with no machine to tell is not waited for.
      dprintfx(D_ALWAYS, "%s: Unable to queue MoveSpoolJobsStartdOutbound to %s.\n", fn,
               "any machine of step");
      continue;
    }
    for (ZqMachine* m : o.machines) {
      MachineQueue* q = m->queueFor(SOCKET_STREAM, dispatch::startdPort());
      auto* tx = new MoveSpoolJobsStartdOutboundTransaction(id, o.step, o.dispatched, last, m);
      // A queued order brings its own end later, through its do_command or its last reInit; the
      // lines after this block deal with an order that could not be queued.
      if (q != nullptr && q->enQueue(tx, m)) {
        dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS) %s: Sending MoveSpoolJobsStartdOutbound to %s.\n",
                 fn, m->name().data());
        continue;
      }
      dprintfx(D_ALWAYS, "%s: Unable to queue MoveSpoolJobsStartdOutbound to %s.\n", fn,
               m->name().data());
      // This pair of calls gives up the transaction, which no queue took.
      tx->get_ref(fn);
      tx->rel_ref(fn);
      // Stands in for the answer that will never come: the step is put right, then the machine is
      // counted as done. The completion check follows in goOn, after the loop.
      recoverStep(d, o.step, m->name());
      machineDone(id, o.step);
    }
  }
}

// After the negotiator took the job (or could not be reached): the execute nodes, then the
// completion check.
void goOn(ZmDaemon* d, const string& id) {
  // The check right after the orders serves jobs without any machine to wait for. For other jobs
  // it usually finds steps above 0 and returns, and the last machine to finish completes the move.
  sendStartdUpdates(d, id);
  checkCompletion(d, id);
}

// Sets the request and nothing more; checkCompletion clears it when the last job completes.
void setSendReset(ZmDaemon* d, const char* fn) {
  ScheddLockGuard g(d->sendResetCMLock, fn, "sendResetCMLock");
  d->sendResetCM = 1;
}

// Leaves the stream set to encode, so a caller that goes on reading has to call decode first.
int answer(ZqStream& s, int n) {
  s.encode();
  return s.route(n) && s.endofrecord(1) ? 1 : 0;
}

}  // namespace

// ---- 156 from zqmovespool ------------------------------------------------------------------

void MoveSpoolJobsInboundTransaction::do_command() {
  // The exchange runs in rounds, each closed by a one-int answer: the three header fields, the
  // job, the executables, then the flag with the job command file. The answer 1 means go on, 2
  // that this daemon is drained or draining, 3 that it holds the job already, 4 that the job
  // vanished after it was inserted, and -1 any other failure. An interactive job has no rounds for
  // files.
  static const char* const fn = "virtual void MoveSpoolJobsInboundTransaction::do_command()";
  ZmDaemon* d = ZmDaemon::theZmDaemon;
  ZqStream& s = stream();
  const string self = selfName(d);
  // Taken from the identity of the connection, not from a field of the request, so the reports go
  // back to the host that is connected.
  const string from = identity().machine ? identity().machine->name() : identity().host;
  dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS) %s:  Processing job.\n", fn);
  s.decode();
  int last_job = 0, api_port = -1;
  string original;
  if (!s.route(last_job)) {
    dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS): Error receiving last_job from API.\n");
    answer(s, -1);
    return;
  }
  dprintfx(D_ENTRY, "@@@ MoveSpoolJobsCmd lastjob %d\n", last_job);
  if (last_job == 1) dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS) %s: Received last_job.\n", fn);
  if (!s.route(api_port)) {
    dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS): Error receiving api_port from API.\n");
    answer(s, -1);
    return;
  }
  if (!s.route(original) || !s.skiprecord()) {
    dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS): Error receiving original_schedd_host of jobs from API.\n");
    answer(s, -1);
    return;
  }
  if (!answer(s, 1)) return;

  s.decode();
  Element* e = nullptr;
  // An element that is not a Job is freed here and answered with -1; after this test the
  // static_cast below is valid.
  if (!Element::route_decode(s, e) || dynamic_cast<Job*>(e) == nullptr) {
    dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Cannot receive job from zq_move_spool API %s.\n", fn,
             from.data());
    Element::free_elem(e);
    answer(s, -1);
    return;
  }
  Job* job = static_cast<Job*>(e);
  // This reference keeps the job alive while it is not yet in the trees, so the early exits that
  // follow have to release it.
  job->get_ref(fn);
  const string id = job->name;
  // Every later report on the job goes to the tool that asked, as the user who asked.
  Move mine;
  mine.port = api_port;
  mine.host = from;
  mine.requester = identity().uid;
  mine.lastJob = last_job;
  // A job refused before it is taken is reported at once; a move of the same job that is
  // still under way keeps its own record.
  auto refuse = [&](int reply, int rc, const string& t) {
    dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: %s", fn, t.data());
    answer(s, reply);
    WithoutExecutionLock unlocked;
    zq_send_move_spool_return_data(id.data(), 1, rc, t.data(), mine.port, mine.host.data(),
                                   mine.requester, 0);
  };

  if (d->ScheddState == ZmDaemon::DRAINED || d->ScheddState == ZmDaemon::DRAINING) {
    refuse(2, movespool::DRAINED,
           text(58, 7, "%1$s: 2512-726 The Zorq_schedd on host %2$s is in the drained state.\n",
                kTool, self.data()));
    job->rel_ref(fn);
    return;
  }
  // Tested before the lookup, as the id is the key both in the trees and in g_moves, and a job
  // without steps would have nothing to manage.
  if (id.length() == 0 || job->stepCount() < 1) {
    dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: A job without id or steps from %s is refused.\n", fn,
             from.data());
    answer(s, -1);
    job->rel_ref(fn);
    return;
  }
  if (ScheddJob* held = d->findJob(id)) {
    held->dropRef(fn);
    refuse(3, movespool::DUPLICATE,
           text(58, 11,
                "%1$s: 2512-731 The Zorq_schedd on host %2$s is already managing a job that has "
                "the same job identifier as job %3$s.\n",
                kTool, self.data(), id.data()));
    job->rel_ref(fn);
    return;
  }
  // The job's files here are named by a key of this daemon's own store: the former daemon's
  // key may be one a job here holds.
  const int key = d->createCluster();
  string why;
  // The comma expression assigns the key before insertJob runs, and just when the key is valid; a
  // key of 0 or less stops the evaluation at the first test.
  if (key <= 0 || (job->jobQueueKey = key, d->insertJob(job, 0, &why)) != 0) {
    dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Job %s cannot be taken: %s.\n", fn, id.data(),
             key <= 0 ? "no job queue key" : why.data());
    answer(s, -1);
    job->rel_ref(fn);
    return;
  }
  {
    // Entered after insertJob has accepted the job. The refusals above therefore cannot overwrite
    // or erase the entry of a move of the same job that is still running, and from here on report
    // finds its address.
    std::lock_guard<std::mutex> g(g_m);
    g_moves[id.data()] = mine;
  }
  ScheddJob* runtime = d->findJob(id);
  if (runtime == nullptr) {
    const string t = lostText(id, true);
    dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: %s", fn, t.data());
    answer(s, 4);
    d->deleteJob(job);
    report(id, movespool::JOB_VANISHED, t, 0);
    job->rel_ref(fn);
    return;
  }
  // From here the runtime reference is what holds the job; fail takes another one for the time of
  // the removal.
  job->rel_ref(fn);
  // Set before the job is stored, so that the stored record names this daemon as the manager after
  // a restart.
  job->scheddHost = self;

  // From here on a failure removes what was taken.
  auto fail = [&](int rc, const string& t) {
    // The answer goes out first, then the files and the job are removed, and last the tool gets
    // its report. The caller must return directly afterwards: runtime has been dropped, and job
    // may be gone with the last reference.
    dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: %s", fn, t.data());
    answer(s, -1);
    d->clearSpoolDirectory(job, 1);
    job->get_ref(fn);
    d->terminateJob(job, 0);
    runtime->dropRef(fn);
    report(id, rc, t, 0);
    job->rel_ref(fn);
  };
  // Passes over the rest of the job's record before the answer. An interactive job brings no
  // executables, so the file rounds are left out for it.
  if (!job->interactive && !s.skiprecord()) {
    fail(movespool::FILES, text(58, 14,
                                "%1$s: 2512-727 The Zorq_schedd on host %2$s cannot receive the "
                                "executables for job %3$s into the spool directory %4$s.\n",
                                kTool, self.data(), id.data(), d->spoolDirectory().data()));
    return;
  }
  if (!answer(s, 1)) {
    fail(movespool::FILES, string("(MOVE_SPOOL_JOBS) the tool went away during job ") + id + ".\n");
    return;
  }
  if (!job->interactive) {
    int received = 0;
    {
      // The execution lock is given up for the transfer, as large executables would otherwise hold
      // up the whole daemon. The runtime reference keeps job valid meanwhile.
      WithoutExecutionLock unlocked;
      s.decode();
      received = d->receiveSubmitExecutables(s, job);
    }
    if (!received || !s.skiprecord()) {
      fail(movespool::FILES, text(58, 14,
                                  "%1$s: 2512-727 The Zorq_schedd on host %2$s cannot receive the "
                                  "executables for job %3$s into the spool directory %4$s.\n",
                                  kTool, self.data(), id.data(), d->spoolDirectory().data()));
      return;
    }
    answer(s, 1);
    s.decode();
    int flag = 0;
    // A flag of 0 says that no job command file follows, and the job goes straight on to be
    // stored.
    if (!s.route(flag)) {
      fail(movespool::FILES,
           text(58, 9,
                "%1$s: 2512-728 The Zorq_schedd on host %2$s cannot receive the user's job "
                "command file for job %3$s.\n",
                kTool, self.data(), id.data()));
      return;
    }
    if (flag != 0) {
      int ok = 0;
      {
        WithoutExecutionLock unlocked;
        ok = s.skiprecord() && d->receiveSubmitUsersJCF(s, job);
      }
      if (!ok) {
        fail(movespool::FILES,
             text(58, 9,
                  "%1$s: 2512-728 The Schedd %2$s cannot receive the user's job command file for "
                  "job %3$s.\n",
                  kTool, self.data(), id.data()));
        return;
      }
    }
  }
  // The files' names outlast a power loss before the job is stored and confirmed.
  if (durable::syncDirectory(d->spoolDirectory().data()) != 0 ||
      d->jobQueue->store(*job, key) < 0) {
    fail(movespool::STORE,
         text(2, 185, "%1$s: 2512-373 Failure storing job %2$s in JobQueue.\n", kTool, id.data()));
    return;
  }
  // This 1 confirms that the job and its files are kept here, not that the move is complete; the
  // outcome reaches the tool later through report.
  answer(s, 1);
  auto* tx = new MoveSpoolJobsCMOutboundTransaction(id, original, last_job);
  if (!d->queueNegotiator(tx)) {
    // Without a negotiator the move goes on as after a negotiator that cannot be reached.
    dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS): Failed to connect to Central Manager during the "
                       "transfer of job %s.\n",
             id.data());
    setSendReset(d, fn);
    // Given back before goOn, which finds the job again by its id and may see it end.
    runtime->dropRef(fn);
    goOn(d, id);
    return;
  }
  runtime->dropRef(fn);
}

// ---- 156 to the negotiator --------------------------------------------------------------------

MoveSpoolJobsCMOutboundTransaction::MoveSpoolJobsCMOutboundTransaction(const string& jobId,
                                                                       const string& formerHost,
                                                                       int lastJob)
    : OutboundTransAction(156, SOCKET_STREAM),
      job_id_(jobId),
      former_host_(formerHost),
      last_job_(lastJob) {}

void MoveSpoolJobsCMOutboundTransaction::do_command() {
  static const char* const fn = "virtual void MoveSpoolJobsCMOutboundTransaction::do_command()";
  ZmDaemon* d = ZmDaemon::theZmDaemon;
  ZqStream* s = transactionStream();
  status = 0;
  if (s == nullptr) return;
  string self = selfName(d);
  dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS) %s: Job: %s original schedd: %s target schedd: %s.\n",
           fn, job_id_.data(), former_host_.data(), self.data());
  s->encode();
  // route takes its argument for reading as well as writing, so copies are sent and the members
  // stay intact for a repeat.
  string id = job_id_, former = former_host_;
  if (!s->route(id) || !s->route(former) || !s->route(self) || !s->endofrecord(1)) return;
  int reply = 1;
  if (!readAnswer(*s, reply)) return;
  // Set as soon as the negotiator has answered. A refusal is an answer too and must not lead to
  // another attempt, while the returns above leave 0.
  status = 1;

  if (!stillKnown(d, job_id_, true, true, fn)) return;
  string t;
  int rc = movespool::HALTED;
  // Answers 1 and 2 let the move go on; the others end it with the job removed here. An answer of
  // 4, for example, makes a text naming the former host, sets rc to NOT_FENCED, and is reported
  // with 0 for transferred. A value without a case keeps HALTED.
  switch (reply) {
    case 1:
      dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS) %s: CM found job and updated successfully.\n", fn);
      goOn(d, job_id_);
      return;
    case 2:
      dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: CM did not recognize the job, setting sendResetCM.\n",
               fn);
      setSendReset(d, fn);
      goOn(d, job_id_);
      return;
    case 4:
      t = text(58, 10, "%1$s: 2512-730 The Zorq_schedd on host %2$s is not fenced.\n", kTool,
               former_host_.data());
      rc = movespool::NOT_FENCED;
      break;
    case 5:
      t = text(58, 12, "%1$s: 2512-732 The Zorq_schedd on host %2$s is fenced.\n", kTool,
               self.data());
      rc = movespool::FENCED;
      break;
    default:
      // A refusal (the negotiator does not take the move from this sender, or the job is not
      // the former daemon's) is a failure too, not a success.
      t = text(9, 11, "%1$s: 2512-200 Errors encountered, processing halted.\n", kTool);
      dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: The negotiator answered %d for job %s.\n", fn,
               reply, job_id_.data());
      break;
  }
  dprintfx(D_ALWAYS, "%s", t.data());
  // The job is removed before the tool hears of the failure, so a repeat started on that report
  // does not meet the old copy and get refused as a duplicate.
  removeJob(d, job_id_);
  report(job_id_, rc, t, 0);
}

int MoveSpoolJobsCMOutboundTransaction::reInit(int) {
  static const char* const fn = "virtual int MoveSpoolJobsCMOutboundTransaction::reInit(int)";
  // Allows ATTEMPT_LIMIT repeats; the call after those goes on without the negotiator, which does
  // not count as a failure of the move.
  if (++attempts_ <= ATTEMPT_LIMIT) return 1;
  ZmDaemon* d = ZmDaemon::theZmDaemon;
  dprintfx(D_ALWAYS,
           "(MOVE_SPOOL_JOBS): Failed to connect to Central Manager during the transfer of job "
           "%s.\n",
           job_id_.data());
  if (!stillKnown(d, job_id_, true, false, fn)) return 0;
  dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Setting sendResetCM.\n", fn);
  setSendReset(d, fn);
  // The negotiator is brought up to date by the reset after the last job.
  goOn(d, job_id_);
  return 0;
}

// ---- 156 to the execute-node daemons ------------------------------------------------------------

MoveSpoolJobsStartdOutboundTransaction::MoveSpoolJobsStartdOutboundTransaction(
    const string& jobId, const string& stepId, int64_t dispatchTime, int lastJob,
    ZqMachine* machine)
    : OutboundTransAction(156, SOCKET_STREAM),
      job_id_(jobId),
      step_id_(stepId),
      machine_(machine ? machine->name() : string()),
      dispatch_time_(dispatchTime),
      last_job_(lastJob) {
  // As the start orders this daemon sends to execute-node daemons.
  setQualifiers(2, 4);
}

void MoveSpoolJobsStartdOutboundTransaction::do_command() {
  static const char* const fn = "virtual void MoveSpoolJobsStartdOutboundTransaction::do_command()";
  ZmDaemon* d = ZmDaemon::theZmDaemon;
  ZqStream* s = transactionStream();
  status = 0;
  if (s == nullptr) return;
  string self = selfName(d);
  dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS) %s: Step id: %s target schedd: %s.\n", fn,
           step_id_.data(), self.data());
  s->encode();
  string step = step_id_;
  if (!s->route(step) || !s->route(self)) return;
  // A daemon that never spoke to this one has no known version yet: it gets the dispatch time
  // too (an older one skips what it does not read; a newer one waits for it).
  Machine* m = peerMachine();
  const int version = m ? m->getLastKnownVersion() : Machine::VERSION_UNKNOWN;
  // A machine known to be at version 159 gets the step and the host alone; at 160, or with no
  // known version, the dispatch time follows. A negative time is sent as 0.
  if (version == Machine::VERSION_UNKNOWN || version > 159) {
    // Narrow wire field: clamped.
    int when = std::max(0, i64toi32(dispatch_time_));
    if (!s->route(when)) return;
  }
  if (!s->endofrecord(1)) {
    dprintfx(D_ALWAYS, "%s: Error sending endofrecord.\n", fn);
    return;
  }
  int reply = 1;
  if (!readAnswer(*s, reply)) return;
  status = 1;
  // No machineDone is needed on this way out: the move's entry went with the report, and its
  // counts with it.
  if (!stillKnown(d, job_id_, false, true, fn)) return;
  // Only 2 changes the step here; 3 is logged, and other values pass as an accepted update. In all
  // these cases the machine has answered and is counted below.
  if (reply == 2) {
    dprintfx(D_ALWAYS,
             "(MOVE_SPOOL_JOBS) %s: The Startd on host %s did not find the step %s. Calling "
             "recovery function.\n",
             fn, machine_.data(), step_id_.data());
    recoverStep(d, step_id_, machine_);
  } else if (reply == 3) {
    dprintfx(D_ALWAYS,
             "(MOVE_SPOOL_JOBS) %s: The Startd on host %s reports that the step %s is already "
             "terminated.\n",
             fn, machine_.data(), step_id_.data());
  }
  // The order matters: machineDone lowers the count that checkCompletion then reads. The last
  // machine of the last step thus sets off the report to the tool.
  machineDone(job_id_, step_id_);
  checkCompletion(d, job_id_);
}

int MoveSpoolJobsStartdOutboundTransaction::reInit(int) {
  static const char* const fn = "virtual int MoveSpoolJobsStartdOutboundTransaction::reInit(int)";
  if (++attempts_ <= ATTEMPT_LIMIT) return 1;
  ZmDaemon* d = ZmDaemon::theZmDaemon;
  dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Zorq_Schedd failed to contact the Startd on host %s.\n",
           fn, machine_.data());
  // Giving up is handled like an answer of 2. The step is recovered before the machine is counted,
  // so the tool does not hear of completion while the step still shows its old state; without the
  // count the move would stay open.
  recoverStep(d, step_id_, machine_);
  machineDone(job_id_, step_id_);
  checkCompletion(d, job_id_);
  return 0;
}

// ---- 156 to an interactive job's API process ------------------------------------------------------

MoveSpoolJobsAPIOutboundTransaction::MoveSpoolJobsAPIOutboundTransaction(const string& jobId)
    : OutboundTransAction(156, SOCKET_STREAM), job_id_(jobId) {}

void MoveSpoolJobsAPIOutboundTransaction::do_command() {
  static const char* const fn = "virtual void MoveSpoolJobsAPIOutboundTransaction::do_command()";
  ZqStream* s = transactionStream();
  status = 0;
  if (s == nullptr) return;
  string self = selfName(ZmDaemon::theZmDaemon), id = job_id_;
  dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS) %s: Job: %s target schedd: %s.\n", fn, id.data(),
           self.data());
  s->encode();
  if (!s->route(id) || !s->route(self) || !s->endofrecord(1)) return;
  s->decode();
  int reply = 1;
  if (!s->route(reply)) return;
  s->skiprecord();
  // An answer was read, so the order counts as delivered; a reply other than 1 is logged but
  // neither repeated nor passed on to the tool.
  status = 1;
  if (reply != 1)
    dprintfx(D_ALWAYS,
             "(MOVE_SPOOL_JOBS) %s: The API process reported an error processing the inbound "
             "transaction. status = %d\n",
             fn, reply);
}

int MoveSpoolJobsAPIOutboundTransaction::reInit(int) {
  // The number logged below is ATTEMPT_LIMIT + 1, as attempts_ has already been raised by the call
  // that gives up.
  if (++attempts_ <= ATTEMPT_LIMIT) return 1;
  dprintfx(D_ALWAYS,
           "(MOVE_SPOOL_JOBS): Job %s tried to send schedd host update to TAVEK process %d times. "
           "Forcing interactive job to complete.\n",
           job_id_.data(), attempts_);
  // Nobody waits for the job any longer: its steps end as the API process's completion
  // request would end them.
  ZmDaemon* d = ZmDaemon::theZmDaemon;
  ExecutionLock locked;
  if (ScheddJob* r = d->findJob(job_id_)) {
    Job* job = r->job();
    UiLink<Step>* link = nullptr;
    // The ids are gathered first because removing a step may end it and change the job's list
    // during the walk; each step is then looked up again, and one that has gone is skipped.
    std::vector<string> ids;
    for (Step* s = job->getFirstJobStep(link); s; s = job->getNextJobStep(link)) ids.push_back(s->id());
    r->dropRef("MoveSpoolJobsAPIOutboundTransaction::reInit");
    for (const string& sid : ids) {
      ScheddStep* st = d->findStep(sid, "MoveSpoolJobsAPIOutboundTransaction::reInit");
      if (st == nullptr) continue;
      Step::writeLock(st->step(), "MoveSpoolJobsAPIOutboundTransaction::reInit", __LINE__);
      const int ended = d->doJobRemoveCommand(st);
      Step::unlock(st->step(), "MoveSpoolJobsAPIOutboundTransaction::reInit", __LINE__);
      // As in recoverStep, the end of the step is handled after its write lock is released and
      // before its reference is given back.
      if (ended == 1) d->stepEnded(st);
      st->rel_stepRef("MoveSpoolJobsAPIOutboundTransaction::reInit");
    }
  }
  return 0;
}
