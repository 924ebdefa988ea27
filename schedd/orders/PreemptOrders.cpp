#include "schedd/orders/PreemptOrders.h"

#include <cerrno>
#include <cstring>

#include "lib/model/Step.h"
#include "lib/thread/Clock.h"
#include "schedd/steps/ForcedChanges.h"
#include "schedd/ScheddRecords.h"
#include "schedd/steps/StepDispatch.h"
#include "schedd/daemon/ZmDaemon.h"
#include "zqapi/log/Debug.h"

namespace {

// The newest execute-node daemon protocol that takes preempt and resume only as a transaction
// of their own, not as a job command of the fan-out.
constexpr int kLastDirectVersion = 139;

// The two orders differ only in these.
struct Kind {
  int command;
  int newState;
  const char* tag;         // "PREEMPT" / "RESUME"
  const char* findTag;     // the lookup's lock-trace tag
  const char* refusal;     // the step's state does not take the order
  const char* fanoutTag;   // "H_JOB_PREEMPT" / "H_JOB_RESUME"
};
const Kind kPreempt = {95, Step::PREEMPT_PENDING, "PREEMPT", "jobPreemptCommand->findStep",
                       "PREEMPT: Step %s not running.  Unable to preempt.\n", "H_JOB_PREEMPT"};
const Kind kResume = {96, Step::RESUME_PENDING, "RESUME", "jobResumeCommand->findStep",
                      "RESUME: Step %s not running or preempted.  Unable to resume.\n",
                      "H_JOB_RESUME"};

bool refused(int state) {
  switch (state) {
    case Step::IDLE:
    case Step::COMPLETE_PENDING:
    case Step::REMOVE_PENDING:
    case Step::VACATE_PENDING:
    case Step::COMPLETED:
    case Step::REMOVED: return true;
    default: return false;
  }
}

bool ack(ZqStream& s, int value) {
  s.encode();
  return s.route(value) && s.endofrecord(1);
}

// One order per machine of the step, in list order, each to that machine alone.
void sendDirect(const Kind& k, ScheddStep* r) {
  for (int i = 0; i < static_cast<int>(r->machines.size()); ++i)
    if (!forced::queueSingleMachineOrder(r, k.command, i))
      dprintfx(D_ALWAYS, "%s: Step %s: the order to machine %d cannot be queued.\n", k.tag,
               r->id().data(), i);
}

// Examines and changes the step (its write lock held); the answer.
int preemptOrResume(ZmDaemon& d, const Kind& k, ScheddStep* r, const string& preempting) {
  Step* st = r->step();
  const string& id = r->id();
  if (refused(st->state)) {
    dprintfx(D_ALWAYS, k.refusal, id.data());
    return 0;
  }
  const string oldOrigin = st->preemptOrigin;
  const int64_t oldTime = st->preemptTime;
  if (k.command == 95) {
    st->preemptOrigin = preempting;
    st->preemptTime = Clock::current()->wall_s();
  } else {
    // The preempt time stays: it tells when the step was last preempted.
    st->preemptOrigin = "";
  }
  if (d.changeStepState(r, k.newState) < 0) {
    const int err = errno;
    dprintfx(D_ALWAYS, "%s: Step %s cannot be stored. errno = %d (%s)\n", k.tag, id.data(), err,
             strerror(err));
    st->preemptOrigin = oldOrigin;
    st->preemptTime = oldTime;
    return -1;
  }
  // Only a stored change goes out to the execute nodes. The version is only ever lowered from
  // what the central manager learnt of the machines; 0 means it learnt none, and every
  // execute-node daemon of this release takes the fan-out.
  const int oldest = st->oldestZqVersion;
  if (oldest > 0 && oldest <= kLastDirectVersion) {
    sendDirect(k, r);
    return 1;
  }
  Vector<string> destinations;
  Step::MachineList::cursor_t link = nullptr;
  dprintfx(D_HIERARCHICAL, "%s: %s: Instantiated Hierachical Communique for step %s.\n",
           k.fanoutTag, k.tag, id.data());
  while (auto* a = st->machines.associations.next(link)) {
    if (a->object == nullptr) continue;
    dprintfx(D_HIERARCHICAL, "%s: %s: Added destination machine %s for step %s.\n", k.fanoutTag,
             k.tag, a->object->name().data(), id.data());
    destinations.insert(a->object->name());
  }
  if (destinations.size() > 0)
    dispatch::sendHierJobCmd(d, id, k.command, destinations, nullptr, st->dispatchTime);
  return 1;
}

int runOrder(ZmDaemon& d, ZqStream& s, const Kind& k) {
  s.decode();
  dprintfx(D_SCHEDD, "%s command received.\n", k.tag);
  string id, preempting;
  if (!s.route(id)) {
    dprintfx(D_ALWAYS, "%s: Cannot receive stepid from CM.\n", k.tag);
    return 0;
  }
  if (k.command == 95 && !s.route(preempting)) {
    dprintfx(D_ALWAYS, "PREEMPT: Step %s cannot receive preempting step id from CM.\n", id.data());
    return 0;
  }
  if (k.command == 95) {
    dprintfx(D_ENTRY, "@@@ JobPreempt stepid %s\n", id.data());
    dprintfx(D_SCHEDD, "Got PREEMPT command for step %s, preempting step %s.\n", id.data(),
             preempting.data());
  } else {
    dprintfx(D_ENTRY, "@@@ JobResume stepid %s\n", id.data());
    dprintfx(D_SCHEDD, "Got RESUME command for step %s.\n", id.data());
  }
  int rc = 1;
  ScheddStep* r = d.findStep(id, k.findTag);
  if (r == nullptr) {
    dprintfx(D_ALWAYS, "%s: Cannot find step %s. Sending Step::STATE_REMOVED to CM.\n", k.tag,
             id.data());
    d.sendStepRemoved(id);
  } else {
    Step::writeLock(r->step(), k.findTag, __LINE__);
    rc = preemptOrResume(d, k, r, preempting);
    Step::unlock(r->step(), k.findTag, __LINE__);
    r->rel_stepRef(k.findTag);
  }
  if (!ack(s, rc)) {
    dprintfx(D_ALWAYS, "%s: Error sending ack to CM for step %s.\n", k.tag, id.data());
    return 0;
  }
  return 1;
}

}  // namespace

void JobPreemptInboundTransaction::do_command() {
  status = runOrder(*ZmDaemon::theZmDaemon, stream(), kPreempt);
}

void JobResumeInboundTransaction::do_command() {
  status = runOrder(*ZmDaemon::theZmDaemon, stream(), kResume);
}
