/*
 * Keeps a job's two step counts and moves the job between the job path and the inactive set as
 * they reach zero. A step that arrives raises both counts; one that completes lowers the active
 * count, and one that leaves lowers the present count. The counts change only under the job's
 * lock, while the inactive set has a mutex of its own inside the model. The job can also be routed
 * into a memory buffer under a read lock.
 */
#include "cm/model/cmJob.h"

#include <csignal>
#include <vector>

#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "lib/object/Registry.h"
#include "lib/stream/StreamConnection.h"
#include "lib/stream/ZqStream.h"
#include "zqapi/log/Debug.h"

void cmJob::lockJob(const char* where) {
  dprintfx(D_LOCKING, " LOCK: Requested lock for cmJob for job %s in %s\n", name.data(), where);
  recordLock.p();
  dprintfx(D_LOCKING, " LOCK: Acquired lock for cmJob for job %s in %s\n", name.data(), where);
}

void cmJob::unlockJob(const char* where) {
  // The trace below still reads name after the release, so the record must outlive this call;
  // job_terminated takes a reference for that reason.
  recordLock.v();
  dprintfx(D_LOCKING, " LOCK: Released lock for cmJob for job %s in %s\n\n", name.data(), where);
}

datum* cmJob::prepareMap(RouteFlag_t flag) {
  static const char* const fn = "datum* cmJob::prepareMap(RouteFlag_t)";
  // The low 24 bits give the transaction number: JOB_MAP, 0x3A000069, is named as transaction
  // 0x69.
  const char* what = transaction_name(static_cast<int>(flag & 0xFFFFFF));
  auto* mem = new MemoryConnection;
  ZqStream out(mem);
  out.encode();
  out.setRouteFlag(flag);
  out.setRemoteVersion(191);
  dprintfx(D_LOCKING, " LOCK: Requested read lock for cmJob for job %s in %s\n", name.data(), fn);
  // Held over the whole routing, so that no writer changes the job between two fields of the map.
  recordLock.pr();
  Element* e = this;
  const int routed = Element::route_element(out, e) && out.endofrecord(1);
  recordLock.v();
  dprintfx(D_LOCKING, " LOCK: Released lock for cmJob for job %s in %s\n\n", name.data(), fn);
  // A map the receiver would refuse to read makes it drop the job when it comes back.
  if (!routed || mem->written().size() > MAX_MAP_BYTES) {
    // A map of exactly 4194304 bytes still passes; one byte more ends here.
    dprintfx(D_ALWAYS, "%s: SA: Routing of %s data to buffer failed for job %s.\n", fn, what,
             name.data());
    return nullptr;
  }
  return mem->writtenDatum();
}

void cmJob::job_new() {
  // A job whose steps had all completed becomes active again; for a job not in the set this does
  // nothing.
  cmModel::the().dequeueInactive(this);
  lockJob("cmJob::job_new");
  steps_present += 1;
  active_steps += 1;
  // Both values serve the trace only and stay 0 when the job has no step yet.
  int minInstances = 0;
  int tasks = 0;
  UiLink<Step>* link = nullptr;
  if (Step* first = getFirstJobStep(link)) {
    first->lookAtNodes([&](Node& n) {
      minInstances = n.minInstances;
      tasks = n.initiatorCount(0);
      return false;
    });
  }
  dprintfx(D_FULLDEBUG, "Job %s has %d active steps, min_instance %d, tasks # is %d\n", name.data(),
           active_steps, minInstances, tasks);
  unlockJob("cmJob::job_new");
}

int cmJob::job_completed() {
  lockJob("cmJob::job_completed");
  active_steps -= 1;
  dprintfx(D_FULLDEBUG, "Job %s has %d active steps\n", name.data(), active_steps);
  if (active_steps < 0)
    ZQEXCEPT("Invalid active job count of %d for Job %s.", active_steps, name.data());
  if (active_steps == 0) {
    if (!cmModel::the().enqueueInactive(this))
      ZQEXCEPT("Job %s already in inactive queue.", name.data());
    dprintfx(D_FULLDEBUG, "Job %s enqueued inactive\n", name.data());
  }
  // Copied while the lock is held, since another thread may change the count once it is released.
  const int left = active_steps;
  unlockJob("cmJob::job_completed");
  return left;
}

void cmJob::job_terminated() {
  cmModel& model = cmModel::the();
  lockJob("cmJob::job_terminated");
  steps_present -= 1;
  if (steps_present == 0) {
    // The set holds bare pointers, so the job must leave it before its record can go.
    model.dequeueInactive(this);
    // The path's reference may be the last: keep the record until the lock is let go.
    get_ref("void cmJob::job_terminated()");
    model.jobpath.lock().p();
    const int removed = model.jobpath.do_dequeue(&name);
    model.jobpath.lock().v();
    if (!removed) {
      dprintfx(D_ALWAYS, "Job %s, at location %p, not in jobpath queue.", name.data(),
               static_cast<void*>(this));
      ZQEXCEPT("Job %s is not in the job path.", name.data());
    }
    dprintfx(D_FULLDEBUG, "Job %s terminated\n", name.data());
    unlockJob("cmJob::job_terminated");
    // A step holds its job and the job its steps: the job lets go of them now, and each step
    // keeps the job until it goes itself, so that neither outlives the other's last user.
    std::vector<Step*> ended;
    // Collected first, because removeStep changes the list that this walk follows.
    UiLink<Step>* link = nullptr;
    for (Step* s = getFirstJobStep(link); s; s = getNextJobStep(link)) ended.push_back(s);
    for (Step* s : ended) removeStep(s);
    // The record may be gone after this, so the return must not reach the unlock below.
    rel_ref("void cmJob::job_terminated()");
    return;
  }
  unlockJob("cmJob::job_terminated");
}
