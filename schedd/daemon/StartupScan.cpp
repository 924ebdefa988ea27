// The start-up scan of the stored job queue: every job read back from the job queue store
// enters the trees once, and its steps that were out on execute machines are checked with
// them again.
#include "lib/model/Status.h"
#include "schedd/checkpoint/Checkpoint.h"
#include "schedd/cluster/ScaleAcrossSteps.h"
#include "schedd/steps/StepDispatch.h"
#include "schedd/steps/StepLifeCycle.h"
#include "schedd/daemon/ZmDaemon.h"
#include "zqapi/util/Format.h"
#include "zqapi/log/Debug.h"

namespace {
// Local date and time text of t.
string timeText(int64_t t) {
  char buf[NLS_TIME_BUF];
  return string(NLS_Time_r(buf, t));
}
}  // namespace

void ZmDaemon::doScanQueueJob(Job* job) {
  static const char* const fn = "void ZmDaemon::doScanQueueJob(Job*)";
  string why;
  if (insertJob(job, 1, &why) != 0) {
    // A job the store holds twice (or whose steps another stored job holds) is taken once.
    dprintfx(D_ALWAYS, "doScanQueueJob: Stored job %s (job queue key %d) is skipped: %s.\n",
             job->name.data(), job->jobQueueKey, why.data());
    return;
  }
  UiLink<Step>* link = nullptr;
  for (Step* s = job->getFirstJobStep(link); s; s = job->getNextJobStep(link)) {
    if (s->dispatchTime != 0)
      dprintfx(D_SCHEDD, "doScanQueue: Step %s was dispatched at %s.\n", s->id().data(),
               timeText(s->dispatchTime).data());
    ScheddStep* r = findStep(s->id(), "doScanQueueStep");
    if (r == nullptr) continue;
    Step::writeLock(s, fn, __LINE__);
    // A stored change that had not gone through the life cycle when the daemon stopped
    // goes through it once the scan has ended, each on a thread of its own: an end it
    // applies finds the step already marked when the history file records it.
    {
      Step::MachineList::cursor_t m = nullptr;
      while (auto* a = s->machines.associations.next(m)) {
        if (a->object == nullptr || a->attribute == nullptr || !a->attribute->pendingUpdate) continue;
        if (r->machines.empty()) dispatch::createMachineList(r);
        r->get_stepRef("doScanQueueJob");
        statusesAfterScan.emplace_back(r, a->object);
      }
    }
    dprintfx(D_ALWAYS, "doScanQueueJob: Step %s is marked %s.\n", s->id().data(),
             Step::stateName(s->state));
    // No checkpoint update is owed for marks from before the stop: they would hold off every
    // later order.
    if (checkpoint::dropRestoredMarks(*this, r)) removalsAfterScan.push_back(s->id());
    switch (s->state) {
      case Step::PENDING: case Step::STARTING: case Step::RUNNING: case Step::COMPLETE_PENDING:
      case Step::REJECT_PENDING: case Step::REMOVE_PENDING: case Step::VACATE_PENDING:
      case Step::PREEMPTED: case Step::PREEMPT_PENDING: case Step::RESUME_PENDING:
        verifyJobStatus(r);
        break;
      case Step::COMPLETED: case Step::REMOVED: {
        Vector<string> nodes;
        Step::MachineList::cursor_t m = nullptr;
        while (auto* a = s->machines.associations.next(m))
          if (a->object) nodes.insert(a->object->name());
        if (nodes.size() > 0) sendHierJobCmd(s->id(), 17, nodes, s->dispatchTime);
        break;
      }
      default:
        break;
    }
    scaleacross::stepRestored(r);
    Step::unlock(s, fn, __LINE__);
    r->rel_stepRef("doScanQueueStep");
  }
}

void ZmDaemon::startStatusesAfterScan() {
  for (auto& [r, m] : statusesAfterScan) {
    const int rc = lifecycle::startJobStatusCommand(r, m);
    if (rc < 0)
      dprintfx(D_ALWAYS, "doScanQueueJob: Cannot start thread to update status for step %s.  rc = %d\n",
               r->id().data(), rc);
    r->rel_stepRef("doScanQueueJob");
  }
  statusesAfterScan.clear();
}

void ZmDaemon::verifyJobStatus(ScheddStep* step) {
  dprintfx(D_ALWAYS, "verifyJobStatus: Verifying status of step %s with startd.\n",
           step->id().data());
  switch (step->step()->state) {
    case Step::IDLE:
      // Back in the queue: the central manager hears it vacated, so that it schedules it.
      dispatch::tellCM(*this, step, Step::VACATED);
      return;
    case Step::COMPLETED: case Step::REMOVED: case Step::NOT_RUN:
      // Ended here: the central manager hears the end again (with the exit status).
      dispatch::tellCM(*this, step, step->step()->state);
      return;
    default:
      break;
  }
  if (step->machines.empty()) dispatch::createMachineList(step);
  dispatch::sendCommands(*this, step, 55);
}
