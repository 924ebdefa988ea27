/*
 * Transfers one job, at the request of a job queue daemon or an administrator, to the machine of
 * another job queue daemon. do_command reads three strings into members, mayMove judges the sender
 * by them, move does the work, and reply sends move's result, or REFUSED, back as one integer. A
 * request that cannot be read whole ends without a reply. Inside move the locks nest as queues,
 * job, step and are released in the reverse order, and the reply goes out after all of them are
 * free.
 */
#include "cm/trans/MoveSpoolJobs.h"

#include <vector>

#include "cm/trans/StartdTransactions.h"
#include "cm/queues/StepQueues.h"
#include "cm/trans/UserCommand.h"
#include "cm/daemon/cm.h"
#include "cm/model/cmJob.h"
#include "cm/machine/cmMachine.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/Debug.h"


namespace {
// Gives null for an unknown host and also for a machine object that is not a cmMachine, since the
// cast then fails. move calls this once with the queues locked, so MachineSync comes after the
// queue lock in the lock order.
cmMachine* lookUp(const string& host) {
  static const char* const fn = "cmMachine* lookUp(const string&)";
  lock_read(Machine::MachineSync, fn, "MachineSync");
  auto* m = dynamic_cast<cmMachine*>(Machine::find_machine(host.data()));
  lock_release(Machine::MachineSync, fn, "MachineSync");
  return m;
}

bool finished(cmStep* s) {
  return s->state == Step::COMPLETED || s->state == Step::REMOVED || s->state == Step::CANCELED ||
         s->state == Step::NOT_RUN;
}
}  // namespace

// Both flags must be clear: a daemon that is connected but not marked up, or marked up but not
// connected, gives 0. m must not be null. move wants 1 for the old daemon and 0 for the new one.
int MoveSpoolJobsInboundTransaction::scheddDown(cmMachine* m) {
  return !m->hasFlag(cmMachine::CONNECTED) && !m->hasFlag(cmMachine::SCHEDD_UP) ? 1 : 0;
}

// Without a proven identity the user name counts for nothing. An administrator may ask from any
// host, a daemon only from the machine named as the new schedd host, so a daemon can take a job
// for itself but cannot assign it to a third machine.
int MoveSpoolJobsInboundTransaction::mayMove() {
  const ProvenIdentity& id = identity();
  if (id.proven()) {
    if (is_administrator(id.user)) return 1;
    if (is_daemon_sender(id) && id.machine->hasName(schedd_host_.data())) return 1;
  }
  dprintfx(D_ALWAYS,
           "(MOVE_SPOOL_JOBS) %s: move of job %s to %s refused: user %s on %s is neither an "
           "administrator nor the job queue daemon of %s.\n",
           job_id_.data(), job_id_.data(), schedd_host_.data(),
           id.user.length() ? id.user.data() : "unknown",
           id.host.length() ? id.host.data() : "an unknown host", schedd_host_.data());
  return 0;
}

// status tells whether the reply went out, not whether the job moved: a REFUSED that was sent
// still leaves status 1.
int MoveSpoolJobsInboundTransaction::reply(int value) {
  ZqStream& s = stream();
  s.encode();
  if (!s.route(value)) {
    status = 0;
    return value;
  }
  status = s.endofrecord(1) ? 1 : 0;
  dprintfx(D_STREAM, "%s, fd = %d.\n", "MoveSpoolJobsInboundTransaction::reply", s.get_fd());
  return value;
}

void MoveSpoolJobsInboundTransaction::do_command() {
  ZqStream& s = stream();
  dprintfx(D_JOB, "MOVE_SPOOL: Receiving movespool from schedd on %s.\n",
           peer() ? peer()->name().data() : "an unknown host");
  s.decode();
  struct Field {
    string* into;
    const char* what;
  } fields[] = {{&job_id_, "job_id"},
                {&old_schedd_host_, "orig_schedd_host"},
                {&schedd_host_, "schedd_host"}};
  // The table's order is the order of the fields in the record, so entries cannot be swapped
  // without changing the message.
  for (Field& f : fields) {
    if (!s.route(*f.into)) {
      dprintfx(D_ALWAYS, "%s: Error receiving %s. \n", "MoveSpoolJobsInboundTransaction::do_command",
               f.what);
      status = 0;
      return;
    }
  }
  reply(mayMove() ? move() : REFUSED);
}

int MoveSpoolJobsInboundTransaction::move() {
  static const char* const fn = "MoveSpoolJobsInboundCommand::do_command";
  const char* job = job_id_.data();
  // Logs the value and passes it through; the sending itself is left to reply, after move has
  // returned.
  auto ack = [&](int value) {
    dprintfx(D_JOB, "(MOVE_SPOOL_JOBS) %s: Sending ack %d.\n", job, value);
    return value;
  };
  cmMachine* old_machine = lookUp(old_schedd_host_);
  if (old_machine == nullptr) {
    // Only the spool of a daemon the negotiator knows to be down may be taken over.
    dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Schedd %s is not known to the negotiator.\n", job,
             old_schedd_host_.data());
    return ack(OLD_NOT_DOWN);
  }
  if (!old_machine->hasFlag(cmMachine::WAS_SCHEDD)) {
    // A machine that never ran a job queue daemon has no spool to take over.
    dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: %s never ran a job queue daemon.\n", job,
             old_schedd_host_.data());
    return ack(OLD_NOT_DOWN);
  }
  if (!scheddDown(old_machine)) {
    dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Schedd %s is not currently fenced.\n", job,
             old_schedd_host_.data());
    return ack(OLD_NOT_DOWN);
  }
  cmMachine* new_machine = lookUp(schedd_host_);
  if (new_machine == nullptr) {
    dprintfx(D_JOB, "(MOVE_SPOOL_JOBS): Couldn't find machine object for %s, sending ack = 3.\n",
             schedd_host_.data());
    return NO_SCHEDD;
  }
  if (scheddDown(new_machine)) {
    dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Schedd %s is currently fenced.\n", job,
             schedd_host_.data());
    return ack(NEW_DOWN);
  }
  cm* daemon = cm::thecm;
  // Tested before any lock of the move is taken, so this return has nothing to release.
  if (daemon == nullptr) {
    dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: the step queues cannot move steps yet.\n", job);
    return ack(NOT_READY);
  }

  // From here on there is one way out: each branch sets result and falls through to unlockQueues.
  // A return added in between would leave the queues locked.
  daemon->lockQueues(fn);
  cmModel& model = cmModel::the();
  int result = MOVED;
  cmJob* j = model.jobpath.find(&job_id_);
  if (j == nullptr) {
    dprintfx(D_JOB, "(MOVE_SPOOL_JOBS): Couldn't find job %s. Sending ack = 2.\n", job);
    result = NO_JOB;
  } else if (cmMachine* owner = lookUp(j->scheddHost); owner != old_machine) {
    // Only the named old daemon's own job moves; one already moved to the new daemon is done.
    dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: the job belongs to the job queue daemon on %s, not %s.\n",
             job, j->scheddHost.data(), old_schedd_host_.data());
    // With a request from A to B, a job already on B gives MOVED, so repeating a request does no
    // harm; a job on C gives REFUSED.
    result = owner != nullptr && owner == new_machine ? static_cast<int>(MOVED) : REFUSED;
    // The job found carries a reference, which this branch gives back as the moving branch does.
    j->rel_ref(fn);
  } else {
    j->lockJob(fn);
    j->scheddHost = schedd_host_;
    // The ids are collected first, so the walk over the job's steps has ended before any step is
    // taken off a queue or put back.
    std::vector<string> ids;
    UiLink<Step>* link = nullptr;
    for (Step* st = j->getFirstJobStep(link); st; st = j->getNextJobStep(link)) ids.push_back(st->id());
    for (string& id : ids) {
      cmStep* step = model.global_steppath.find(&id);
      // Steps the negotiator no longer holds are passed over.
      if (step == nullptr) continue;
      Step::writeLock(step, fn, __LINE__);
      step->flags &= ~Step::SCHEDD_DOWN;
      if (finished(step)) {
        // It has left its job's active steps and waits only to be forgotten: placing it
        // again would count it out of the job a second time.
        daemon->stepQueues().change_schedd(step, new_machine);
      } else {
        // The order matters: the step leaves its queues and its admission while it still belongs
        // to the old machine, then changes machine, and is counted for its user and queued again
        // with the new one.
        daemon->dequeue_step(step);
        leave_admission(step);
        daemon->stepQueues().change_schedd(step, new_machine);
        daemon->stepQueues().add_to_user(step);
        daemon->enqueue_step(step);
      }
      Step::unlock(step, fn, __LINE__);
      // Released after the unlock, because the reference is what keeps the step in existence while
      // its lock is let go.
      step->rel_ref(fn);
    }
    j->unlockJob(fn);
    j->rel_ref(fn);
  }
  daemon->unlockQueues("MoveSpoolJobsInboundTransaction::do_command");
  return result;
}
