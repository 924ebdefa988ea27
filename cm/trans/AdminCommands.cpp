/*
 * Decodes three administrative requests, checks who sent them, and turns each into queued work or
 * a scheduling cycle. The job move and the machine cleaning change steps and machines while
 * holding the daemon's queue lock, and leave messages for job queue daemons with the step queues.
 * The move judges all of a job's steps before it marks one, and answers only after unlocking. The
 * run request touches no step: it answers and then posts the dispatch event.
 */
#include "cm/trans/AdminCommands.h"

#include <algorithm>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/machine/MachineMonitor.h"
#include "cm/machine/cmMachine.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/queues/StepQueues.h"
#include "cm/trans/StepOrders.h"
#include "lib/model/CmdParms.h"
#include "lib/model/StepCmdParms.h"
#include "lib/object/Element.h"
#include "zqapi/identity/SenderClass.h"
#include "zqapi/log/Debug.h"

// The references on the selected steps are given back only here, so one release covers every exit
// from do_command, early or late.
MoveJobInboundTransaction::~MoveJobInboundTransaction() { release_refs(&selection_); }

// No step is turned away at this point; process_step_list judges them later, where a refusal can
// carry its reason to the tool.
int MoveJobInboundTransaction::check_step(cmStep* step) {
  (void)step;
  examined = 1;
  return 1;
}

void MoveJobInboundTransaction::do_command() {
  static const char* const fn = "MoveJobInboundTransaction::do_command";
  dprintfx(D_ALWAYS, "Got MoveJob command\n");
  dprintfx(D_ENTRY, "@@@ MoveJob\n");
  auto* parms = new ZqMoveJobParms;
  // This method holds its own reference on the parameters, and each way out must release it once.
  // The outbound transaction is given the same pointer.
  parms->get_ref(fn);
  if (!decode_request(*parms) || !take_proven_user("MoveJob")) {
    dprintfx(D_ALWAYS, "Error found processing MoveJob command\n");
    parms->rel_ref(fn);
    status = 0;
    return;
  }
  // The job's daemon answers the move to the proven caller on its own machine, as that user.
  parms->uid = static_cast<int>(identity().uid);
  parms->userName = userName();
  if (RemoteCmdParms* env = parms->remote())
    env->origHost = identity().machine ? identity().machine->name() : identity().host;
  job_list.insert(parms->jobId);
  // The administrator test comes before the scan, so an ordinary user gets -1 whether or not the
  // job exists.
  if (!isAdministrator()) {
    dprintfx(D_ALWAYS, "Zorqen administrator must issue MoveJob command\n");
    parms->rel_ref(fn);
    reply(-1);
    return;
  }
  scan_cmdjoblist(&selection_);
  if (selection_.size() == 0) {
    dprintfx(D_ALWAYS, "Job %s does not exist.\n", parms->jobId.data());
    parms->rel_ref(fn);
    reply(-2);
    return;
  }
  dprintfx(D_ALWAYS, "User %s requested to move job %s to cluster %s\n", userName().data(),
           parms->jobId.data(), parms->targetCluster.data());
  // The steps are checked before the answer, so that a move refused for a step's sake tells
  // the tool why (the answer -3, then a record with the text) instead of 0; the answer goes
  // after the lock.
  cm& daemon = *cm::thecm;
  daemon.lockQueues(fn);
  const int moved = process_step_list(&selection_, parms);
  if (moved == 0) {
    // The selection cannot be empty here, since size 0 was answered with -2 above. The first step
    // names the job queue daemon for the whole job.
    cmMachine* target = selection_[0]->schedd_machine;
    if (target)
      daemon.stepQueues().queue_to_schedd(target,
                                          new MoveJobOutboundTransaction(parms, target, selection_));
  }
  daemon.unlockQueues(fn);
  parms->rel_ref(fn);
  if (moved == 0) {
    reply(0);
  } else {
    ZqStream& s = stream();
    s.encode();
    int answer = MOVE_REFUSED;
    string text(refusal_.c_str());
    // The chain stops at the first failed write, so status is true only when both records went out
    // complete.
    status = s.route(answer) && s.endofrecord(1) && s.route(text) && s.endofrecord(1);
  }
  if (daemon.cycle_requested) dprintfx(D_FULLDEBUG, "Tapping the negotiator thread.\n");
}

// Works in two passes under the caller's queue lock: the first only reads and may refuse, the
// second marks. If the third of three steps is running, the first pass returns -32 and the two
// idle ones before it stay unflagged.
int MoveJobInboundTransaction::process_step_list(Vector<cmStep*>* list, ZqMoveJobParms* parms) {
  static const char* const fn =
      "int MoveJobInboundTransaction::process_step_list(Vector<cmStep*>*, ZqMoveJobParms*)";
  const char* job = parms->jobId.data();
  for (int i = 0; i < list->size(); ++i) {
    cmStep* s = (*list)[i];
    // The fields are copied under the read lock, so the tests and the refusal texts below run
    // without holding it.
    Step::readLock(s, fn, __LINE__);
    const int state = s->state;
    const int flags = s->flags;
    const bool interactive = s->job && s->job->interactive;
    const bool scale = (s->stepVars().flags & StepVars::SCALE_ACROSS) != 0;
    const string id = s->id();
    Step::unlock(s, fn, __LINE__);
    // Tested before the state, so a running interactive step yields -1 and its own message, not
    // -32.
    if (interactive) {
      refuse(55, 4, "%s: 2512-385 Cannot move job %s because interactive jobs cannot be moved.\n",
             "zqmovejob", job);
      return -1;
    }
    if (state != Step::IDLE && state != Step::HOLD && state != Step::NOT_QUEUED) {
      refuse(55, 2,
             "%s: 2512-383 Cannot move job %s because step %s is not in an idle state, "
             "current state is %s.\n",
             "zqmovejob", job, id.data(), Step::stateName(state));
      return -32;
    }
    // The second pass below sets this flag, so a repeated request for the same job stops here for
    // as long as the flag stands.
    if (flags & Step::MOVING) {
      refuse(55, 7,
             "%s: 2512-388 Cannot move job %s because the job is already in the process of "
             "being moved.\n",
             "zqmovejob", job);
      return -32;
    }
    // A scale-across job is scheduled across clusters: it does not move as a whole.
    if (scale) {
      refuse(55, 8,
             "%s: 2512-390 Cannot move job %s because it is a scale_across job on the main "
             "cluster.\n",
             "zqmovejob", job);
      return -1;
    }
  }
  cm& daemon = *cm::thecm;
  for (int i = 0; i < list->size(); ++i) {
    cmStep* s = (*list)[i];
    Step::writeLock(s, fn, __LINE__);
    // The step leaves the queues before its flag changes and goes back afterwards, so enqueue_step
    // already sees MOVING.
    daemon.dequeue_step(s);
    s->flags |= Step::MOVING;
    daemon.enqueue_step(s);
    Step::unlock(s, fn, __LINE__);
  }
  daemon.cycle_requested = 1;
  return 0;
}

// The tap comes when the command object is destroyed, after do_command has dropped the queue lock.
// It also follows a request that was turned away.
CleanMachCommand::~CleanMachCommand() {
  if (cm::thecm) cm::thecm->tapNegotiatorThread();
}

void CleanMachCommand::do_command() {
  static const char* const fn = "CleanMachCommand::do_command";
  dprintfx(D_ALWAYS, "Got CleanMach command\n");
  dprintfx(D_ENTRY, "@@@ CleanMachCmd\n");
  ZqStream& s = stream();
  s.decode();
  Element* e = nullptr;
  SimpleVector<string> names(0, 5);
  status = Element::route_decode(s, e) && e != nullptr && e->to_vector(names);
  // The decoded element is freed whether or not it could be turned into a list of names.
  if (e) Element::free_elem(e);
  if (!status) {
    dprintfx(D_ALWAYS, "CleanMachCommand: routing error\n");
    return;
  }
  // Declaring machines down is an administrator's order, or a daemon's of the cluster.
  if (!take_proven_user("CleanMach") || (!isAdministrator() && !is_daemon_sender(identity()))) {
    dprintfx(D_ALWAYS, "CleanMachCommand: %s is not permitted to clean machines\n",
             userName().length() ? userName().data() : "an unproven sender");
    return;
  }
  dprintfx(D_FULLDEBUG, "CleanMachCommand: number of machines to check = %d\n", names.size());
  cm& daemon = *cm::thecm;
  StepQueues& queues = daemon.stepQueues();
  std::vector<cmStep*> affected;
  daemon.lockQueues(fn);
  for (int i = 0; i < names.size(); ++i) {
    auto* m = dynamic_cast<cmMachine*>(Machine::find_machine(names[i].data()));
    if (m == nullptr) {
      dprintfx(D_ALWAYS, "Machine %s not found\n", names[i].data());
      continue;
    }
    std::vector<cmStep*> steps = queues.runningSteps(m);
    std::vector<cmStep*> pending = queues.pendingSteps(m);
    steps.insert(steps.end(), pending.begin(), pending.end());
    dprintfx(D_LOCKING, "%s: Requesting lock for machine %s.\n", fn, m->name().data());
    m->writeLock(fn);
    dprintfx(D_LOCKING, "%s: Acquired lock for machine %s.\n", fn, m->name().data());
    dprintfx(D_ALWAYS, "CleanMachCommand: checking machine =%s with %d steps running\n",
             m->name().data(), static_cast<int>(steps.size()));
    // The flag is read before machine_down runs. When it is not set, no step is noted for a
    // message, but the machine is still declared down.
    if (m->hasFlag(cmMachine::STARTD_UP)) {
      for (cmStep* st : steps) {
        Vector<string>& down = st->dispatch_part.make().down_machine_names;
        down.insert(m->name());
        if (st->schedd_machine && st->schedd_machine->hasFlag(cmMachine::SCHEDD_UP))
          m->setFlag(cmMachine::VERIFY_ON_RETURN);
        // The size is 1 only just after the first name went into an empty list, which keeps a step
        // from being added twice. For a step on two listed machines the sizes are 1 and then 2, so
        // it is added at the first and skipped at the second.
        if (down.size() == 1) {
          dprintfx(D_FULLDEBUG, "cm_step %s added to to_be_added_steps, mode %d\n",
                   st->id().data(), st->jobType);
          // This extra reference keeps the step alive after the list's own reference is released
          // at the end of this machine's turn.
          st->get_ref(fn);
          affected.push_back(st);
        }
      }
    }
    m->machine_down();
    m->unlock(fn);
    dprintfx(D_LOCKING, "%s: Released lock for machine %s.\n", fn, m->name().data());
    for (cmStep* st : steps) st->rel_ref("queueSteps");
  }
  // The messages wait until every listed machine has been handled, so one MachineDownCommand
  // carries all the names gathered for the step.
  for (cmStep* st : affected) {
    cmMachine* schedd = st->schedd_machine;
    if (schedd && schedd->hasFlag(cmMachine::SCHEDD_UP)) {
      queues.queue_to_schedd(schedd, new MachineDownCommand(st, st->dispatch_part.make().down_machine_names));
      dprintfx(D_FULLDEBUG, "Queued MachineDownCommand for step %s to %s\n", st->id().data(),
               schedd->name().data());
    }
    // Matches the reference taken when the step was noted, and is due even when its job queue
    // daemon is not up and nothing was queued.
    st->rel_ref(fn);
  }
  daemon.unlockQueues(fn);
}

void RunSchedulerInboundTransaction::do_command() {
  const char* me = cm::thecm ? cm::thecm->myName() : "Zorq_negotiator";
  dprintfx(D_ENTRY, "@@@ RunScheduler\n");
  CmdParms parms;
  if (!decode_request(parms) || !take_proven_user("RunScheduler"))
    dprintfx(D_ALWAYS, "%s: Error found processing RunSchedulerCommand.\n", me);
  if (!isAdministrator()) {
    dprintfx(D_ALWAYS, "%s: %s has no permissions to issue RunScheduler command\n", me,
             userName().length() ? userName().data() : "an unproven sender");
    reply(RUN_NOT_ADMINISTRATOR);
    return;
  }
  if (cm::thecm->max_cycle_delay.load() != 0) {
    dprintfx(D_ALWAYS, "%s: Negotiator interval must be zero to issue RunScheduler command\n", me);
    reply(RUN_INTERVAL_NOT_ZERO);
    return;
  }
  // The answer goes out before the event is posted, so the tool learns that a cycle was requested,
  // not how it ended.
  reply(RUN_OK);
  dprintfx(D_NEGOTIATE, "%s: Posting event to do negotiation.\n", me);
  cm::thecm->dispatch_event.post_ready();
}
