/*
 * Finds machines that have been silent for longer than the given interval, marks them down and,
 * one pass later, tells the job queue daemons of the steps on them. Each pass of monitor_machines
 * first picks candidates under shared machine locks, then takes the Update Queues lock and checks
 * them again under write locks. Machines with steps wait in down_list_ until the next pass; those
 * whose execute-node daemon is still not up then have their steps collected, and
 * MachineDownCommand sends each step's list of machines. Machines and steps travel between these
 * stages with a reference that the last stage releases.
 */
#include "cm/machine/MachineMonitor.h"

#include <algorithm>

#include "cm/trans/StartdTransactions.h"
#include "cm/machine/cmMachine.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "lib/object/Element.h"
#include "lib/stream/ZqStream.h"
#include "lib/thread/Clock.h"
#include "lib/trans/Machine.h"
#include "zqapi/log/Debug.h"

namespace {
const char* const kMonitorFn = "cm::monitor_machines";
const char* const kRefLabel = "void cm::monitor_machines(int)";

int64_t now() { return Clock::current()->wall_s(); }

// machine_down clears both flags, so a machine already declared down is not timed out again until
// one of them is set.
bool daemonUp(cmMachine* m) {
  return m->hasFlag(cmMachine::CONNECTED) || m->hasFlag(cmMachine::STARTD_UP);
}
}  // namespace

// --- 2

MachineDownCommand::MachineDownCommand(cmStep* step, const Vector<string>& machines)
    : OutboundStepTransAction(2, SOCKET_STREAM, step),
      step_id_(step ? step->id() : string()),
      machines_(machines) {}

void MachineDownCommand::do_command() {
  const char* machine = peerMachine() ? peerMachine()->name().data() : "an unknown machine";
  dprintfx(D_FULLDEBUG, "Sent MachineDown transaction for %s\n", step_id_.data());
  ZqStream* s = transactionStream();
  s->encode();
  // The message is the step id, the array of machine names and an end of record, each sent only if
  // the one before went through. The elements are deallocated whether or not routing worked.
  Element* id = Element::allocate_string(step_id_);
  status = id->route(*s);
  id->deallocate();
  if (status) {
    Element* names = Element::allocate_array(KIND_String, machines_);
    status = names->route(*s);
    names->deallocate();
  }
  if (status) status = s->endofrecord(1);
  if (!status) {
    dprintfx(D_ALWAYS, "Cannot send MachineDown command to schedd on %s\n", machine);
    return;
  }
  s->decode();
  // The answer is one integer that is logged and not acted on; -1 is only the value before
  // anything has been read.
  int ack = -1;
  status = s->route(ack) && s->skiprecord();
  if (!status) {
    dprintfx(D_ALWAYS, "Error receiving MachineDown ack from %s\n", machine);
    return;
  }
  dprintfx(D_FULLDEBUG, "Received ack=%d from MachineDown for %s\n", ack, step_id_.data());
}

// --- machine_down

void cmMachine::machine_down() {
  dprintfx(D_ALWAYS, "Schedd on %s no longer available.\n", name().data());
  clearFlag(CONNECTED);
  schedd_state = SCHEDD_DOWN;
  // Besides noting when the machine went down, this makes the last update nonzero, so the monitor
  // no longer treats the machine as one that has never reported.
  setLastUpdate(now());
  if (hasFlag(STARTD_UP)) {
    clearFlag(STARTD_UP);
    set_startd_state("Down");
    dprintfx(D_ALWAYS, "Startd on machine %s is down\n", name().data());
    update_serverpath();
  }
  // The job queue daemon's side: its waiting steps are requeued as schedd-down ("Update
  // Queues" is held by every caller; the machine lock is let go meanwhile).
  if (hasFlag(SCHEDD_UP)) schedd_down();
}

// --- monitor

MachineMonitor::MachineMonitor(Semaphore* update_queues) : update_queues_(update_queues) {}

MachineMonitor::~MachineMonitor() {
  // down_list_ owns one reference per machine; those still waiting are given back here.
  for (cmMachine* m : down_list_) m->rel_ref(kRefLabel);
}

std::vector<cmMachine*> MachineMonitor::machineDownList() {
  // The copy carries no references of its own, so the list's reference is what keeps a returned
  // machine alive.
  std::lock_guard<std::mutex> g(down_m_);
  return down_list_;
}

void MachineMonitor::lockQueues() {
  dprintfx(D_LOCKING, " LOCK: Update Queues lock requested for %s\n", "monitor_machines");
  update_queues_->p();
  dprintfx(D_LOCKING, " LOCK: Update Queues lock was acquired for %s\n", "monitor_machines");
}

void MachineMonitor::unlockQueues() {
  update_queues_->v();
  dprintfx(D_LOCKING, " LOCK: Queues lock was released for %s\n", "monitor_machines");
}

std::vector<cmStep*> MachineMonitor::stepsOn(cmMachine* m) {
  std::vector<cmStep*> out;
  for (int i = 0; i < m->step_list.size(); ++i) {
    string id = m->step_list[i];
    // Each step found comes with a reference, which the caller must release with rel_ref. Ids
    // without a step in the path are skipped, so the result can be shorter than step_list.
    if (cmStep* s = cmModel::the().global_steppath.find(&id)) out.push_back(s);
  }
  return out;
}

void MachineMonitor::monitor_machines(int update) {
  static const char* const fn = "void cm::monitor_machines(int)";
  // Read once, so all machines are measured against the same moment. One that reports during the
  // pass gets a later time, the difference drops to 0 or below, and it is not a candidate.
  const int64_t t = now();
  dprintfx(D_FULLDEBUG, "Entering Monitor Machines interval - %d secs \n", update);

  // First pass: the machines of the current configuration, in name order.
  std::vector<cmMachine*> all;
  lock_read(Machine::MachineSync, fn, "MachineSync");
  for (Machine* base : Machine::machines()) {
    cmMachine* m = dynamic_cast<cmMachine*>(base);
    if (m && m->isCurrent()) {
      // Taken while MachineSync is held, so the machines stay valid after the list is unlocked.
      m->get_ref(kRefLabel);
      all.push_back(m);
    }
  }
  lock_release(Machine::MachineSync, fn, "MachineSync");
  std::sort(all.begin(), all.end(), [](cmMachine* a, cmMachine* b) {
    return strcmpx(a->name().data(), b->name().data()) < 0;
  });

  std::vector<cmMachine*> candidates;
  for (cmMachine* m : all) {
    dprintfx(D_LOCKING, " LOCK: Requested shared lock for cm_machine for machine %s in %s\n",
             m->name().data(), kMonitorFn);
    m->readLock(fn);
    bool candidate = false;
    if (daemonUp(m)) {
      dprintfx(D_FULLDEBUG, "DEBUG cm_machine %s current time - time_stamp %d, update %d \n",
               m->name().data(), static_cast<int>(t - m->lastUpdate()), update);
      // Strictly greater: with an interval of 300, a machine silent for 300 seconds is left alone
      // and one silent for 301 is a candidate.
      if (t - m->lastUpdate() > update) candidate = true;
    }
    const bool verify_work =
        m->hasFlag(cmMachine::VERIFY_JOBS_NEXT) || m->hasFlag(cmMachine::INITIATORS_MISSING);
    const bool never_up = m->lastUpdate() == 0;
    m->unlock(fn);

    if (verify_work) {
      // The verification marks change under the write lock; checked again once it is held.
      OutboundTransAction* verify = nullptr;
      m->writeLock(fn);
      if (m->hasFlag(cmMachine::VERIFY_JOBS_NEXT)) {
        dprintfx(D_FULLDEBUG, "Queueing VerifyJobsOutboundTransaction to Startd %s\n",
                 m->name().data());
        verify = new VerifyJobsOutboundTransaction;
        m->clearFlag(cmMachine::VERIFY_JOBS_NEXT);
      } else if (m->hasFlag(cmMachine::INITIATORS_MISSING)) {
        // Missing initiators only set the mark here, so the query goes out at the next pass if the
        // mark is still set then.
        m->setFlag(cmMachine::VERIFY_JOBS_NEXT);
      }
      m->unlock(fn);
      if (verify) m->queueStartd(verify);
    }

    if (never_up) {
      std::vector<cmStep*> steps = stepsOn(m);
      if (!steps.empty()) {
        dprintfx(D_ALWAYS, "cm_machine %s is never up, but jobs are running in that machine\n",
                 m->name().data());
        candidate = true;
      }
      for (cmStep* s : steps) s->rel_ref(nullptr);
    }
    if (candidate) {
      // A second reference for the candidate list, because the one taken for the walk is released
      // for all machines below.
      m->get_ref(kRefLabel);
      candidates.push_back(m);
    }
  }
  for (cmMachine* m : all) m->rel_ref(kRefLabel);

  std::vector<cmMachine*> waiting;
  {
    std::lock_guard<std::mutex> g(down_m_);
    // With nothing to declare down or report, the pass ends without taking the Update Queues lock;
    // no references are held at this point.
    if (candidates.empty() && down_list_.empty()) return;
    // The references move to waiting along with the machines, so the list is cleared without
    // releasing them.
    waiting = down_list_;
    down_list_.clear();
  }

  lockQueues();
  std::vector<cmMachine*> down_candidates;  // with the candidates' references
  for (cmMachine* m : candidates) {
    m->writeLock(fn);
    bool keep = false;
    // Checked again under the write lock, as the machine may have reported since the first look;
    // it is then dropped and its reference released.
    if (daemonUp(m) && t - m->lastUpdate() > update) {
      // Has to be asked before machine_down, which clears this flag. A machine without steps is
      // marked down too but not kept, since there would be nothing to report for it.
      if (m->hasFlag(cmMachine::STARTD_UP)) {
        std::vector<cmStep*> steps = stepsOn(m);
        if (!steps.empty()) {
          keep = true;
          dprintfx(D_ALWAYS, "cm_machine %s added to machine-down-candidate list\n",
                   m->name().data());
        }
        for (cmStep* s : steps) s->rel_ref(nullptr);
      }
      dprintfx(D_ALWAYS, "cm_machine %s down\n", m->name().data());
      m->machine_down();
    } else if (m->lastUpdate() == 0) {
      keep = true;
      dprintfx(
          D_ALWAYS,
          "cm_machine %s added tomachine-down-candidate list because there is nostartd update\n",
          m->name().data());
    }
    m->unlock(fn);
    if (keep)
      down_candidates.push_back(m);
    else
      m->rel_ref(kRefLabel);
  }

  // The machines declared down at the last pass: still without their execute-node daemon, their
  // steps are reported.
  std::vector<cmStep*> noted;  // each with a reference
  for (cmMachine* m : waiting) {
    m->writeLock(fn);
    // A machine whose daemon came back since the last pass is dropped without a report; only its
    // reference is released.
    if (!m->hasFlag(cmMachine::STARTD_UP)) {
      m->down_count += 1;
      dprintfx(D_ALWAYS, "cm_machine %s down count is now %d\n", m->name().data(), m->down_count);
      for (cmStep* s : stepsOn(m)) {
        Step::writeLock(s, fn, __LINE__);
        dprintfx(D_ALWAYS, "cm_step %s added to to_be_added_steps, mode %d\n", s->id().data(),
                 s->jobType);
        Vector<string>& down = s->dispatch_part.make().down_machine_names;
        down.insert(m->name());
        if (s->schedd_machine && s->schedd_machine->hasFlag(cmMachine::SCHEDD_UP))
          m->setFlag(cmMachine::VERIFY_ON_RETURN);
        // The names were cleared after the previous report, so a size of 1 marks the first down
        // machine of the step in this pass. A step on three down machines is noted once, at size
        // 1, and its one command lists all three.
        const bool first = down.size() == 1;
        Step::unlock(s, fn, __LINE__);
        if (first)
          noted.push_back(s);
        else
          s->rel_ref(nullptr);
      }
    }
    m->unlock(fn);
    m->rel_ref(kRefLabel);
  }

  {
    // Filled only after the waiting machines were handled, so a machine declared down in this pass
    // has until the next one to return before its steps are reported.
    std::lock_guard<std::mutex> g(down_m_);
    for (cmMachine* m : down_candidates) {
      const bool found = std::find(down_list_.begin(), down_list_.end(), m) != down_list_.end();
      dprintfx(D_ALWAYS, "cm_machine %s is to be added to machine_down_list, found %d\n",
               m->name().data(), found ? 1 : 0);
      if (found)
        m->rel_ref(kRefLabel);
      else
        down_list_.push_back(m);
    }
  }

  for (cmStep* s : noted) {
    Step::writeLock(s, fn, __LINE__);
    cmMachine* schedd = s->schedd_machine;
    if (schedd && schedd->hasFlag(cmMachine::SCHEDD_UP)) {
      schedd->queueSchedd(new MachineDownCommand(s, s->dispatch_part.make().down_machine_names));
      dprintfx(D_FULLDEBUG, "Queued command MachineMayBeDown for step %s to %s\n", s->id().data(),
               schedd->name().data());
    } else if (!schedd) {
      dprintfx(D_ALWAYS, "Step %s has no job queue daemon machine: no MachineDown is sent\n",
               s->id().data());
    }
    // Cleared whether or not a command was queued; otherwise the next pass would not see a size of
    // 1 and would never note the step again.
    if (cmStepDispatch* part = s->dispatch_part.find()) part->down_machine_names.clear();
    Step::unlock(s, fn, __LINE__);
    s->rel_ref(nullptr);
  }
  unlockQueues();
}
