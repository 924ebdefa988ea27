/*
 * Takes in what job queue daemons report about steps and applies it to the queues in two stages.
 * Each do_command describes its report in a Kind and a few callables; the shared report() reads
 * and acknowledges the data, finds and checks the step, and passes it with a command number to
 * cm::pendingStatusUpdate. Later processPendingStatusUpdate runs the do_work of that command,
 * which tests the step's state again under its write lock, because it may have changed while the
 * update was pending. The reference taken when the step is found travels with it and is released
 * after do_work. Reports that end a run share endRun.
 */
#include "cm/trans/StatusUpdates.h"

#include "cm/model/GroupRec.h"
#include "cm/sched/DstgSchedHelper.h"
#include "cm/sched/Scheduler.h"
#include "cm/trans/MultiCluster.h"
#include "cm/trans/StartdTransactions.h"
#include "cm/queues/StepQueues.h"
#include "cm/model/UserRec.h"
#include "cm/daemon/cm.h"
#include "cm/machine/cmMachine.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "lib/model/ZqMCluster.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/Printer.h"
#include "zqapi/util/Format.h"
#include "zqapi/util/TextUtil.h"

#include <chrono>
#include <thread>

namespace {

const char* const kWork = "void cm::processPendingStatusUpdate(cmStep*, AllCommands)";

// A time as the logs show it; "UNKNOWN" for 0.
string timeText(int64_t t) {
  if (t == 0) return "UNKNOWN";
  char buf[NLS_TIME_BUF];
  return NLS_Time_r(buf, t);
}

// False while no scheduler is set, so the callers need no null test of their own.
bool backfill(cm* d) { return d->scheduler != nullptr && d->scheduler->kind() == Scheduler::BACKFILL; }

// An answer other than null also shows that d->scheduler is set;
// JobResumedInboundTransaction::do_work uses the scheduler on that ground alone.
JobStartPreemptCollection* collectionOf(cm* d) {
  return backfill(d) ? JobStartPreemptCollection::instance() : nullptr;
}

void changeState(cmStep* s, int to) { s->changeState(to, cmModel::now()); }

// The common tail of the commands that end a run (10, 11, 12, 8), after the state change.
void endRun(cm* d, cmStep* s, bool clear_rejecting) {
  // Expects the step's write lock held, the step already off its queue and its new state set. The
  // wall-clock queues are brought up to date first, since the step no longer runs.
  if (d->scheduler) d->scheduler->manage_wallclockqueue(s);
  if (s->flags & cmStep::IMMEDIATE) {
    // Counting down keeps the remaining indexes valid when an entry is removed, and takes out
    // repeated entries of the step as well.
    for (int i = d->interactive_steps.size() - 1; i >= 0; --i)
      if (d->interactive_steps[i] == s) d->interactive_steps.remove(i);
  }
  if (JobStartPreemptCollection* c = collectionOf(d)) {
    // The step is put back on a queue between the two handlers, and the position found by the
    // first is handed to the second. The three calls belong together in this order.
    const StartingPos position = c->terminateSuccessEventHandler(s);
    d->enqueue_step(s);
    c->postTerminateSuccessEventHandler(s, position);
  } else {
    // The backfill collection releases the staging dependents above; here it is done directly.
    if (DstgSchedHelper::hasStaging(s->job)) DstgSchedHelper::instance()->checkDstgDependentSteps(d->stepQueues(), s);
    d->enqueue_step(s);
  }
  // The dispatch mark is cleared on both paths, after the step is back on its queue.
  s->dispatched(0);
  // JobRejectedCommand alone asks for this. find() is used so that a step without a dispatch part
  // does not get one just to have an empty name stored in it.
  if (clear_rejecting)
    if (cmStepDispatch* part = s->dispatch_part.find()) part->rejecting_machine = "";
  d->cycle_requested = 1;
}

// The rejecting machine of a step that is going back to Idle, kept off for the reject delay.
void recordRejectingMachine(cm* d, cmStep* s) {
  // Must run before endRun, which erases the rejecting name, and while the step still lists its
  // assigned machines. An empty name, as from a report that named no machine, records nothing.
  static const char* const fn = "void JobRejectedCommand::do_work(cmStep*)";
  string name = s->dispatch_part.view().rejecting_machine;
  if (name.length() == 0) return;
  const int assigned = s->machines.associations.count;
  Step::MachineList::cursor_t link = nullptr;
  ZqMachine* first = s->getFirstMachine(link);
  bool listed = false;
  // getFirstMachine sets the cursor from which associations.next then goes on, so the two calls
  // must share link. The walk stops at the first machine that answers to the name, aliases
  // included as far as hasName knows them.
  for (ZqMachine* z = first; z && !listed;) {
    listed = z->hasName(name.data());
    Step::MachineList::AttributedAssociation* a = s->machines.associations.next(link);
    z = a ? a->object : nullptr;
  }
  if (!listed) {
    dprintfx(D_ALWAYS,
             "Cannot find cm_machine for rejecting machine %s in list of assigned machines for step %s\n",
             name.data(), s->id().data());
    // A step of one node can only have been rejected where it was placed, so its first machine
    // stands in for the unlisted name. With several nodes the culprit is unclear, and the reported
    // name is kept and looked up as it is.
    if (s->nodeCount() == 1 && first) name = first->name();
  }
  lock_read(Machine::MachineSync, fn, "MachineSync");
  auto* m = dynamic_cast<cmMachine*>(Machine::find_machine(name.data()));
  lock_release(Machine::MachineSync, fn, "MachineSync");
  if (m == nullptr) {
    dprintfx(D_ALWAYS, "Cannot find cm_machine for rejecting machine %s\n", name.data());
    // Last resort when the name leads to no negotiator record: a step with exactly one assigned
    // machine puts the blame on that one. With any other count nothing is recorded, and the step
    // goes back to Idle without a reject delay.
    if (assigned != 1 || (m = dynamic_cast<cmMachine*>(first)) == nullptr) return;
  }
  dprintfx(D_PROC, "Adding rejected_step_mach to rejectqueue for step %s on machine %s\n",
           s->id().data(), m->name().data());
  // A repeated rejection by a machine the step already avoids changes nothing.
  if (!d->time_delay_queues.reject_queue.reject(s, m))
    dprintfx(D_ALWAYS, "Job %s for machine %s already in reject queue.\n", s->id().data(),
             m->name().data());
}

// The user, group and user-class limits of a step that started, tested again: a place that
// freed up admits a held-back step.
void retestLimits(cm* d, cmStep* s) {
  // Each test first asks whether the record exists and stands at its maximum, so the queues are
  // searched only where a step may be held back. For the user-class record test_maxqueued must
  // also agree.
  StepQueues& q = d->stepQueues();
  if (s->user_rec && (s->user_rec->flags & StepQueues::USER_AT_MAX)) q.check_maxqueued_user(s->user_rec);
  if (s->group_rec && (s->group_rec->group_flags & GroupRec::AT_MAX))
    q.check_maxqueued_group(s->group_rec);
  if (s->user_class_rec && s->user_class_rec->at_max && s->user_class_rec->test_maxqueued())
    q.check_maxqueued(s->user_class_rec);
}

// The line number passed on is the one of this helper whoever calls it, so it is fn that tells the
// callers apart in a lock trace.
void lockStep(cmStep* s, const char* fn) { Step::writeLock(s, fn, __LINE__); }
void unlockStep(cmStep* s, const char* fn) { Step::unlock(s, fn, __LINE__); }

}  // namespace

// --- cm: the pending lists and their application ---

void cm::pendingStatusUpdate(cmStep* step, int command) {
  // Takes over the caller's reference on the step. Step and command go into two separate lists, so
  // both inserts must happen under one hold of the lock; otherwise a reader could find a step
  // without its command. Steps marked fastpath have their own pair of lists.
  static const char* const fn = "void cm::pendingStatusUpdate(cmStep*, AllCommands)";
  lock_write(pending_status_lock, fn, "pending_status_update_lock");
  if (step->fastpath) {
    fastpath_status_steps.insert(step);
    fastpath_status_commands.insert(command);
  } else {
    pending_status_steps.insert(step);
    pending_status_commands.insert(command);
  }
  lock_release(pending_status_lock, fn, "pending_status_update_lock");
  cycle_requested = 1;
}

// The command is the number from the report's Kind, not the one on the wire, so a completion
// reported under another transaction number still arrives here as 10.
void cm::processPendingStatusUpdate(cmStep* step, int command) {
  switch (command) {
    case 8: JobRemovedCommand::do_work(step); break;
    case 9: JobStartedCommand::do_work(step); break;
    case 10: JobCompletedCommand::do_work(step); break;
    case 11: JobRejectedCommand::do_work(step); break;
    case 12: JobVacatedCommand::do_work(step); break;
    case 98: JobPreemptedInboundTransaction::do_work(step); break;
    case 99: JobResumedInboundTransaction::do_work(step); break;
    case 114: JobStartingInboundTransaction::do_work(step); break;
    default:
      dprintfx(D_ALWAYS, "ERROR: This function does not process command %d for step %s\n", command,
               step->id().data());
  }
  // Releases the reference from report()'s lookup, for an unknown command too. It may be the last
  // one, so the step must not be used after this.
  step->rel_ref(kWork);
}

// --- the reports ---

int StatusReport::fromStepsSchedd(cmStep* step, const char* what) {
  // Two routes lead to acceptance, by cluster proof or by daemon user, and both require that the
  // sender is the step's own schedd_machine. A step without one is refused on either route. An
  // empty why means accepted, so a refusal must come with a text.
  static const char* const fn = "int StatusReport::fromStepsSchedd(cmStep*, const char*)";
  const ProvenIdentity& id = identity();
  const bool ownMachine =
      step->schedd_machine != nullptr && id.machine == static_cast<Machine*>(step->schedd_machine);
  string why;
  if (id.method == ProvenIdentity::CLUSTER) {
    // Another cluster's job queue daemon reports only the scale-across steps it owns: the
    // copies of its jobs that this cluster schedules with it.
    if (ZqMCluster* c = provenOtherCluster(id, string(), ClusterMachines::JOB_QUEUE_DAEMONS, why)) {
      // The cluster is needed only as proof, so its reference is returned at once.
      c->rel_ref(fn);
      if (!scaleAcrossStep(step))
        why = "the step is not a scale-across step of another cluster";
      else if (!ownMachine)
        why = "the machine is not the one of the step's job queue daemon";
    }
  } else {
    const char* not_daemon = nullptr;
    if (!is_daemon_sender(id, &not_daemon))
      why = not_daemon;
    else if (!ownMachine)
      why = "the machine is not the one of the step's job queue daemon";
  }
  if (why.length() == 0) return 1;
  dprintfx(D_ALWAYS, "%s for step %s from %s (%s %s) refused: %s.\n", what, step->id().data(),
           id.host.length() ? id.host.data() : "an unknown host",
           id.method == ProvenIdentity::CLUSTER ? "cluster" : "user",
           id.method == ProvenIdentity::CLUSTER ? id.cluster.data()
                                                : (id.user.length() ? id.user.data() : "unknown"),
           why.data());
  return 0;
}

bool StatusReport::awaitResync() {
  // A job queue daemon that is sending all its jobs (a restart of this daemon) reports the
  // steps of its list as they change meanwhile: a report can overtake the list's step, and
  // dropped here the step would stay as the list had it, running for good. It is applied
  // once the list is in, within a bound.
  const ProvenIdentity& id = identity();
  auto* m = dynamic_cast<cmMachine*>(id.machine);
  const char* why = nullptr;
  // A sender whose list is not in transit gets false immediately, so a report for a step that is
  // simply unknown costs no waiting.
  if (m == nullptr || !m->hasFlag(cmMachine::SEND_ALL_ACTIVE) || !is_daemon_sender(id, &why)) return false;
  dprintfx(D_FULLDEBUG, "A report for step %s waits for the job list of %s.\n", step_id_.data(),
           m->name().data());
  // A steady clock keeps the bound right when the system time is changed. The daemon is not kept
  // waiting meanwhile, since report() has already sent the acknowledgement.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kResyncWaitSeconds);
  while (m->hasFlag(cmMachine::SEND_ALL_ACTIVE) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // True means that a wait took place, not that the list is complete: it is also the answer when
  // the time ran out. The caller then looks the step up once more.
  return true;
}

// Sorts out reports about an earlier dispatch of a step that has been dispatched again since. A
// dispatchTime of 3000000000 is clamped to 2147483647 and so matches a reported 2147483647.
// Without a time in the report there is nothing to compare, and it passes.
int StatusReport::sameDispatch(cmStep* step, int reported) {
  // The daemon sends the time clamped to 32 bits: compare with the step's clamped the same way.
  if (!has_dispatch_time_ || static_cast<int64_t>(reported) == i64toi32(step->dispatchTime)) return 1;
  dprintfx(D_ALWAYS, "Step %s dispatch time, %s, differs from dispatch time in command, %s.\n",
           step->id().data(), timeText(step->dispatchTime).data(), timeText(reported).data());
  return 0;
}

// These are the forms in which the last field may be missing: for them the completion and
// rejection reports read it with routeTrailing instead of route.
bool StatusReport::remoteReport() {
  const int number = stream().transactionNumber();
  return number >= 174 && number <= 179;
}

// Two pairings count: a distributing copy seen by a local cluster, or a scale-across step seen by
// the main cluster. The flag alone is not enough without the matching role of this cluster.
bool StatusReport::scaleAcrossStep(cmStep* step) {
  cm* d = cm::thecm;
  if (d == nullptr) return false;
  const int vars = step->stepVars().flags;
  return (d->cluster().isScaleAcrossLocal() && (vars & StepVars::DISTRIBUTING_COPY)) ||
         (d->cluster().isScaleAcrossMain() && (vars & StepVars::SCALE_ACROSS));
}

// The callables run in a fixed order. extra reads the fields after the dispatch time, and false
// from it ends the report without an acknowledgement; receipt logs the arrival; accept judges the
// step under its read lock; store writes the report's data into the step under its write lock. All
// run before report() returns, so the lambdas may capture by reference.
template <class Extra, class Receipt, class Accept, class Store>
void StatusReport::report(const Kind& k, Extra extra, Receipt receipt, Accept accept, Store store) {
  static const char* const fn = "void StatusReport::report()";
  ZqStream& s = stream();
  dprintfx(D_XDR, "%s", k.start);
  s.decode();
  if (!s.route(step_id_)) {
    if (k.got_for) dprintfx(D_ALWAYS, k.got_for, step_id_.data());
    dprintfx(D_ALWAYS, "%s", k.no_step_id);
    status = 0;
    return;
  }
  // A daemon of version 5 sends no dispatch time and one of version 6 does. Reading it from the
  // older one would take the next field for the time and shift everything after it.
  has_dispatch_time_ = k.has_dispatch_time && remoteVersion() > 5;
  if (has_dispatch_time_ && !s.route(dispatch_time_)) {
    dprintfx(D_ALWAYS, k.no_dispatch_time, step_id_.data());
    status = 0;
    return;
  }
  if (!extra(s)) {
    status = 0;
    return;
  }
  // The answer goes out before the step is looked at: the daemon learns only that the report
  // arrived; every application checks the step again.
  s.encode();
  int ack = 1;
  // A failed acknowledgement is kept in status but does not stop the processing: the report was
  // read in full and is still applied.
  status = s.route(ack) && s.endofrecord(1) ? 1 : 0;
  dprintfx(D_STREAM, "%s, fd = %d.\n", k.name, s.get_fd());
  receipt();

  cmStep* step;
  // Both branches do the same lookup; command 8 merely goes without the lock tracing.
  if (k.command == 8) {
    step = cmModel::the().global_steppath.find(&step_id_);
  } else {
    dprintfx(D_LOCKING, "%s: Attempting to acquire read lock for global_steppath\n", fn);
    step = cmModel::the().global_steppath.find(&step_id_);
    dprintfx(D_LOCKING, "%s: Acquired, and released read lock for global_steppath\n", fn);
  }
  if (step == nullptr && awaitResync()) step = cmModel::the().global_steppath.find(&step_id_);
  // From here on the step found is held by a reference. Each refusal below gives it back, and an
  // accepted step passes it on to pendingStatusUpdate.
  if (step == nullptr) {
    // JobVacated has no text for this case, so a vacate of an unknown step ends silently.
    if (k.unknown_step) dprintfx(D_ALWAYS, k.unknown_step, step_id_.data());
    return;
  }
  if (!fromStepsSchedd(step, k.name)) {
    step->rel_ref(fn);
    return;
  }
  // Commands 9, 11 and 12 have a state test of their own and must reach accept even when no
  // dispatch time came. The others pass always, so without a time there is nothing to check. A new
  // Kind with a real accept but no dispatch time has to be named here, or its test is skipped.
  if (has_dispatch_time_ || k.command == 9 || k.command == 11 || k.command == 12) {
    Step::readLock(step, fn, __LINE__);
    const bool ok = sameDispatch(step, dispatch_time_) && accept(step);
    Step::unlock(step, fn, __LINE__);
    if (!ok) {
      step->rel_ref(fn);
      return;
    }
  }
  // The read lock was given up in between, so the state may have moved on since accept; do_work
  // therefore repeats the test. Only lastStateSet and the report's own data are written here,
  // while state stays as it is until the update is processed.
  Step::writeLock(step, fn, __LINE__);
  step->lastStateSet = k.last_set_state;
  dprintfx(D_ALWAYS, "ZQ: Step %s: %s from Schedd\n", step->id().data(), Step::stateName(k.last_set_state));
  store(step);
  Step::unlock(step, fn, __LINE__);
  // Without a negotiator object nobody would take over the reference, so it is released here.
  if (cm::thecm)
    cm::thecm->pendingStatusUpdate(step, k.command);
  else
    step->rel_ref(fn);
}

namespace {
bool noExtra(ZqStream&) { return true; }
bool always(cmStep*) { return true; }
void nothing(cmStep*) {}
bool oneOf(int state, std::initializer_list<int> states) {
  for (int s : states)
    if (state == s) return true;
  return false;
}
// The active states a rejection or a vacate may end.
bool activeState(int st) {
  // REMOVE_PENDING is not in the list: a step being removed is not sent back to Idle by a
  // rejection or a vacate. JobCompletedCommand::do_work has a list of its own that does include
  // it.
  return oneOf(st, {Step::PENDING, Step::STARTING, Step::RUNNING, Step::VACATE_PENDING, Step::PREEMPTED,
                    Step::PREEMPT_PENDING, Step::RESUME_PENDING});
}
}  // namespace

// No dispatch time is sent and the step's state is not judged here, so a stray report is first
// caught in do_work. The same holds for the preempted and resumed reports.
void JobStartingInboundTransaction::do_command() {
  static const Kind k = {114, "JobStartingInboundTransaction::do_command", Step::STARTING, false,
                         "Got JobStarting command\n", "Got JobStarting command for %s\n",
                         "Cannot receive stepid for JobStarting command\n", nullptr,
                         "@@@ RemoteStartingJob stepid %s\n",
                         "Step %s not found by JobStarting command.\n"};
  report(k, noExtra,
         [&] {
           dprintfx(D_ENTRY, k.trace, step_id_.data());
           dprintfx(D_FULLDEBUG, "Got JobStarting command for %s errorCode %d \n", step_id_.data(), 1);
         },
         always, nothing);
}

// The state is tested here and again in do_work. The early test keeps a report for a step that is
// not being started from changing lastStateSet or asking for a cycle.
void JobStartedCommand::do_command() {
  static const Kind k = {9, "JobStartedCommand::do_command", Step::RUNNING, true,
                         "Got JobStarted command\n", "Got JobStarted command for %s\n",
                         "Cannot receive stepid for JobStarted command\n",
                         "Cannot receive dispatch_time for step %s JobStarted command\n",
                         "@@@ RemoteJobStarted stepid %s\n", "Step %s not found by JobStarted command.\n"};
  report(k, noExtra,
         [&] {
           dprintfx(D_ENTRY, k.trace, step_id_.data());
           dprintfx(D_FULLDEBUG, "Got JobStarted command for %s errorCode %d \n", step_id_.data(), 1);
         },
         [](cmStep* s) {
           if (s->state == Step::PENDING || s->state == Step::STARTING) return true;
           dprintfx(D_ALWAYS, "Step %s not found in pending queue by JobStarted command.\n", s->id().data());
           return false;
         },
         nothing);
}

void JobCompletedCommand::do_command() {
  static const Kind k = {10, "JobCompletedCommand::do_command", Step::COMPLETED, true,
                         "Got JobCompleted command\n", nullptr,
                         "Cannot receive stepid for JobCompleted command\n",
                         "Cannot receive dispatch_time for step %s JobCompleted command\n",
                         "@@@ JobCompleted stepid %s\n", "Step %s not found by JobCompleted command.\n"};
  // The code is parked in completion_code_cm because do_work is static and gets nothing but the
  // step; it picks the value up from there.
  report(k,
         [&](ZqStream& s) {
           // Below 0 means that the field is absent and 0 that reading it failed. Both store
           // NO_COMPLETION_CODE and go on, so the step still completes and the daemon still gets
           // its acknowledgement.
           const int read = remoteReport() ? s.routeTrailing(completion_code_) : s.route(completion_code_);
           if (read < 0) {
             dprintfx(D_FULLDEBUG, "RemoteJobCompleted for step %s carries no completion code.\n",
                      step_id_.data());
             completion_code_ = NO_COMPLETION_CODE;
           } else if (read == 0) {
             // A missing code does not lose the completion.
             dprintfx(D_ALWAYS, "Cannot receive JobCompleted completion code for step %s\n", step_id_.data());
             completion_code_ = NO_COMPLETION_CODE;
           }
           return true;
         },
         [&] {
           dprintfx(D_ENTRY, k.trace, step_id_.data());
           dprintfx(D_FULLDEBUG, "Got JobCompleted command for %s\n", step_id_.data());
         },
         always, [&](cmStep* s) { s->completion_code_cm = completion_code_; });
}

void JobRejectedCommand::do_command() {
  static const Kind k = {11, "JobRejectedCommand::do_command", Step::IDLE, true, "Got JobRejected command\n",
                         nullptr, "Cannot receive stepid for JobRejected command\n",
                         "Cannot receive dispatch_time for step %s JobRejected command\n",
                         "@@@ RemoteJobRejected stepid %s  machine %s\n",
                         "Step %s not found by JobRejected command.\n"};
  report(k,
         [&](ZqStream& s) {
           // Unlike a completion code, a machine name that cannot be read ends the report before
           // the acknowledgement. A name that is merely absent becomes an empty one, and
           // recordRejectingMachine then records no machine.
           const int read = remoteReport() ? s.routeTrailing(machine_name_) : s.route(machine_name_);
           if (read < 0) {
             dprintfx(D_FULLDEBUG, "RemoteJobRejected for step %s names no rejecting machine.\n",
                      step_id_.data());
             machine_name_ = "";
             return true;
           }
           if (read > 0) return true;
           dprintfx(D_ALWAYS, "Cannot receive rejecting machine name for JobRejected command for step %s\n",
                    step_id_.data());
           return false;
         },
         [&] {
           dprintfx(D_ENTRY, k.trace, step_id_.data(), machine_name_.data());
           dprintfx(D_FULLDEBUG | D_JOB, "Got JobRejected command for %s on machine \"%s\"\n", step_id_.data(),
                    machine_name_.data());
         },
         [](cmStep* s) {
           if (activeState(s->state)) return true;
           dprintfx(D_ALWAYS, "Step %s found to be not pending or running by JobRejected command.\n",
                    s->id().data());
           return false;
         },
         [&](cmStep* s) { s->dispatch_part.make().rejecting_machine = machine_name_; });
}

void JobVacatedCommand::do_command() {
  static const Kind k = {12, "JobVacatedCommand::do_command", Step::IDLE, true, "Got JobVacated command\n",
                         nullptr, "Cannot receive stepid for JobVacated command\n",
                         "Cannot receive dispatch_time for step %s JobVacated command\n",
                         "@@@ JobVacated stepid %s\n", nullptr};
  // An idle step is accepted too when it is a scale-across step of this cluster's role. do_work
  // applies the same rule, and the two tests must be changed together.
  report(k, noExtra,
         [&] {
           dprintfx(D_ENTRY, k.trace, step_id_.data());
           dprintfx(D_FULLDEBUG, "Got JobVacated command for %s\n", step_id_.data());
         },
         [](cmStep* s) {
           const bool scale_across = scaleAcrossStep(s);
           if (activeState(s->state) || (s->state == Step::IDLE && scale_across)) return true;
           dprintfx(D_ALWAYS,
                    "Step %s found neither pending, starting, running, vacate pending preempt pending, "
                    "preempted, nor resume pending by JobVacated command.\n",
                    s->id().data());
           if (scale_across)
             dprintfx(D_ALWAYS, "Also, scale-across step %s is not found idle by JobVacated command.\n",
                      s->id().data());
           return false;
         },
         nothing);
}

// No state is refused here, because a removal means something different in almost every state;
// do_work sorts them out.
void JobRemovedCommand::do_command() {
  static const Kind k = {8, "JobRemovedCommand::do_command", Step::REMOVED, true, "Got JobRemoved command\n",
                         nullptr, "Cannot receive stepid for JobRemoved command\n",
                         "Cannot receive dispatch_time for step %s JobRemoved command\n",
                         "@@@ JobRemoved stepid %s\n", "Step %s not found by JobRemoved command.\n"};
  report(k, noExtra,
         [&] {
           dprintfx(D_ENTRY, k.trace, step_id_.data());
           dprintfx(D_FULLDEBUG, "Got JobRemoved command for %s\n", step_id_.data());
         },
         always, nothing);
}

// No state test takes place here. do_work insists on PREEMPT_PENDING.
void JobPreemptedInboundTransaction::do_command() {
  static const Kind k = {98, "JobPreemptedInboundTransaction::do_command", Step::PREEMPTED, false,
                         "Got JobPreempted command\n", "Got JobPreempted command for %s\n",
                         "Cannot receive stepid for JobPreempted command\n", nullptr,
                         "@@@ PreemptedJob stepid %s\n", "Step %s not found by JobPreempted command.\n"};
  report(k, noExtra,
         [&] {
           dprintfx(D_ENTRY, k.trace, step_id_.data());
           dprintfx(D_FULLDEBUG, "Got JobPreempted command for %s errorCode %d \n", step_id_.data(), 1);
         },
         always, nothing);
}

void JobResumedInboundTransaction::do_command() {
  static const Kind k = {99, "JobResumedInboundTransaction::do_command", Step::RUNNING, false,
                         "Got JobResumed command\n", "Got JobResumed command for %s\n",
                         "Cannot receive stepid for JobResumed command\n", nullptr,
                         "@@@ ResumedJob stepid %s\n", "Step %s not found by JobResumed command.\n"};
  report(k, noExtra,
         [&] {
           dprintfx(D_ENTRY, k.trace, step_id_.data());
           dprintfx(D_FULLDEBUG, "Got JobResumed command for %s errorCode %d \n", step_id_.data(), 1);
         },
         always, nothing);
}

// --- the effects, on the negotiator thread under "Update Queues" ---

void JobStartingInboundTransaction::do_work(cmStep* s) {
  // The step leaves its queue while it still has the old state and returns with the new one. The
  // other do_work methods that move a step keep this order, so that the queue it is taken from and
  // the queue it is put on each fit its state at the time.
  static const char* const fn = "static void JobStartingInboundTransaction::do_work(cmStep*)";
  cm* d = cm::thecm;
  lockStep(s, fn);
  if (s->state == Step::PENDING || s->state == Step::RESUME_PENDING) {
    d->dequeue_step(s);
    changeState(s, Step::STARTING);
    d->enqueue_step(s);
  } else {
    dprintfx(D_ALWAYS, "Step %s not found in pending or resume pending state by JobStarting command.\n",
             s->id().data());
  }
  unlockStep(s, fn);
}

void JobStartedCommand::do_work(cmStep* s) {
  static const char* const fn = "static void JobStartedCommand::do_work(cmStep*)";
  cm* d = cm::thecm;
  lockStep(s, fn);
  // Since report() accepted the step, an earlier pending update may have moved it on. Nothing has
  // been changed yet, so leaving here needs only the unlock.
  if (s->state != Step::PENDING && s->state != Step::STARTING) {
    dprintfx(D_ALWAYS, "Step %s not found in pending queue by JobStarted command.\n", s->id().data());
    unlockStep(s, fn);
    return;
  }
  d->dequeue_step(s);
  changeState(s, Step::RUNNING);
  d->enqueue_step(s);
  unlockStep(s, fn);
  // The collection takes its own locks: the step's is released first.
  if (JobStartPreemptCollection* c = collectionOf(d)) c->startSuccessEventHandler(s);
  // Runs after the start has been entered in the queues, so the limits are judged with this step
  // no longer waiting.
  retestLimits(d, s);
  d->cycle_requested = 1;
}

void JobResumedInboundTransaction::do_work(cmStep* s) {
  static const char* const fn = "static void JobResumedInboundTransaction::do_work(cmStep*)";
  cm* d = cm::thecm;
  lockStep(s, fn);
  // Only a step that waits for its resume qualifies. A step that reached RUNNING by another way is
  // left alone, so its end times are not moved twice.
  if (s->state != Step::RESUME_PENDING) {
    dprintfx(D_ALWAYS, "Step %s not found in resume pending state by JobResumed command.\n", s->id().data());
    unlockStep(s, fn);
    return;
  }
  d->dequeue_step(s);
  changeState(s, Step::RUNNING);
  s->recordResumption(cmModel::now());
  d->enqueue_step(s);
  JobStartPreemptCollection* c = collectionOf(d);
  if (c) {
    // The time spent preempted does not count against the step's limits.
    const int64_t suspended = cmModel::now() - s->preemptTime;
    if (suspended > 0) {
      s->adj_expected_end_time(suspended);
      s->adj_soft_limit_end_time(suspended);
    }
    // Comes after the end times have moved, so that the step is queued with the new ones. It
    // undoes the removal from the two wall-clock queues made at preemption.
    d->scheduler->manage_wallclockqueue(s);
  }
  unlockStep(s, fn);
  if (c) c->startSuccessEventHandler(s);
}

// The step changes state in place, with no dequeue or enqueue around it. A data staging step is
// refused and stays in PREEMPT_PENDING.
void JobPreemptedInboundTransaction::do_work(cmStep* s) {
  static const char* const fn = "static void JobPreemptedInboundTransaction::do_work(cmStep*)";
  cm* d = cm::thecm;
  lockStep(s, fn);
  if (s->state != Step::PREEMPT_PENDING) {
    dprintfx(D_ALWAYS, "Step %s not found in preempt pending state by JobPreempted command.\n", s->id().data());
  } else if (StepAccounting::isDataStaging(s)) {
    dprintfx(D_ALWAYS, "Step %s cannot be preempted since it is data stage step.\n", s->id().data());
  } else {
    changeState(s, Step::PREEMPTED);
    s->recordPreemption(cmModel::now(), s->preemptOrigin.data());
    dprintfx(D_FULLDEBUG, "Step %s state changed to preempted\n", s->id().data());
    // With the backfill scheduler the step gives back what it used before the collection is told.
    // preemptTime starts the span that a resume later adds to the limits, and leaving the hard and
    // soft queues keeps the wall-clock limits from expiring while the step is not running.
    if (JobStartPreemptCollection* c = collectionOf(d)) {
      s->preempt_used_resources();
      c->preemptSuccessEventHandler(s);
      s->preemptTime = cmModel::now();
      d->time_delay_queues.wallclock_hard_queue.dequeue(s);
      d->time_delay_queues.wallclock_soft_queue.dequeue(s);
    }
  }
  unlockStep(s, fn);
}

void JobCompletedCommand::do_work(cmStep* s) {
  static const char* const fn = "static void JobCompletedCommand::do_work(cmStep*)";
  cm* d = cm::thecm;
  lockStep(s, fn);
  // Wider than activeState by REMOVE_PENDING: a step may finish by itself before its removal takes
  // effect, and it then counts as completed.
  if (!oneOf(s->state, {Step::PENDING, Step::STARTING, Step::RUNNING, Step::REMOVE_PENDING, Step::VACATE_PENDING,
                        Step::PREEMPTED, Step::PREEMPT_PENDING, Step::RESUME_PENDING})) {
    dprintfx(D_ALWAYS,
             "Step %s found neither pending, starting, running, preempted, preempt pending, resume pending, "
             "nor remove pending by JobCompleted command.\n",
             s->id().data());
    unlockStep(s, fn);
    return;
  }
  // The parked code goes to both fields and is then cleared, so that a later run of the step does
  // not start with the code of this one.
  s->exitStatus = s->completion_code_cm;
  // The step's completion code is what its job learns of its end (the return code a later
  // step's dependency compares): without it every step would seem to have ended with 0.
  s->completionCode = s->completion_code_cm;
  s->completion_code_cm = 0;
  Printer* p = Printer::defPrinter();
  // Asked once and kept, so the queue listings before and after come as a pair even if logging is
  // switched in between.
  const bool show = p && p->enabled(D_QUEUE);
  if (show) {
    dprintfx(D_QUEUE, "Completing step %s\n", s->id().data());
    dprintfx(D_QUEUE, "\n");
    dprintfx(D_QUEUE, "Queues before completing step\n");
    d->stepQueues().show_queues(s);
    dprintfx(D_QUEUE, "\n");
  }
  d->dequeue_step(s);
  changeState(s, Step::COMPLETED);
  endRun(d, s, false);
  if (show) {
    dprintfx(D_QUEUE, "\n");
    dprintfx(D_QUEUE, "Queues after completing step\n");
    d->stepQueues().show_queues(s);
    dprintfx(D_QUEUE, "\n");
  }
  unlockStep(s, fn);
}

void JobVacatedCommand::do_work(cmStep* s) {
  static const char* const fn = "static void JobVacatedCommand::do_work(cmStep*)";
  cm* d = cm::thecm;
  lockStep(s, fn);
  const bool scale_across = StatusReport::scaleAcrossStep(s);
  // The same rule as in do_command. A scale-across step that is already idle goes through the full
  // sequence below: it is taken off its queue, marked vacated and queued again.
  if (!activeState(s->state) && !(s->state == Step::IDLE && scale_across)) {
    dprintfx(D_ALWAYS,
             "Step %s found neither pending, starting, running, preempt pending, preempted, nor resume "
             "pending by JobVacated command.\n",
             s->id().data());
    if (scale_across)
      dprintfx(D_ALWAYS, "Also, scale-across step %s is not found idle by JobVacated command.\n", s->id().data());
    unlockStep(s, fn);
    return;
  }
  d->dequeue_step(s);
  // Set before the state change and endRun, so that whatever they call already sees the step as
  // vacated.
  s->vacated = 1;
  changeState(s, Step::IDLE);
  endRun(d, s, false);
  unlockStep(s, fn);
}

void JobRemovedCommand::do_work(cmStep* s) {
  static const char* const fn = "static void JobRemovedCommand::do_work(cmStep*)";
  cm* d = cm::thecm;
  lockStep(s, fn);
  // The state is read once, because the branches below change it while still needing to know where
  // the step started.
  const int st = s->state;
  // A finished step is only logged. One already in REMOVED goes on to CANCELED without touching
  // the queues, which its first removal has dealt with.
  if (oneOf(st, {Step::COMPLETED, Step::CANCELED, Step::NOT_RUN, Step::TERMINATED})) {
    dprintfx(D_ALWAYS, "Step %s found already completed by JobRemoved command.\n", s->id().data());
  } else if (st == Step::REMOVED) {
    changeState(s, Step::CANCELED);
  } else {
    const bool was_remove_pending = st == Step::REMOVE_PENDING;
    d->dequeue_step(s);
    // A completion date that is already set is kept, so the removal does not overwrite an earlier
    // end.
    if (s->completionDate == 0) s->completionDate = cmModel::now();
    changeState(s, Step::REMOVED);
    endRun(d, s, false);
    // A step that was waiting for its removal passes through REMOVED, where endRun does its work,
    // and reaches CANCELED within the same report. Other steps stay in REMOVED until a second
    // report. The state is read again because the handlers in endRun may already have canceled it.
    if (was_remove_pending && s->state != Step::CANCELED) changeState(s, Step::CANCELED);
  }
  unlockStep(s, fn);
}

void JobRejectedCommand::do_work(cmStep* s) {
  static const char* const fn = "static void JobRejectedCommand::do_work(cmStep*)";
  cm* d = cm::thecm;
  lockStep(s, fn);
  if (!activeState(s->state)) {
    dprintfx(D_ALWAYS, "Step %s found to be not pending or running by JobRejected command.\n", s->id().data());
    unlockStep(s, fn);
    return;
  }
  d->dequeue_step(s);
  // Comes before endRun, whose last argument has the rejecting name erased. With an external
  // scheduler the machine is not recorded, so no reject delay keeps the step off it.
  if (!d->api_scheduler) recordRejectingMachine(d, s);
  changeState(s, Step::IDLE);
  endRun(d, s, true);
  unlockStep(s, fn);
}
