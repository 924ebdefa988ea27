#pragma once
// Step builders and clean-up shared by the negotiator's tests.
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/sched/PreemptResourcesTracker.h"
#include "lib/model/Node.h"
#include "lib/model/Task.h"

namespace cmtest {

// A one-node, one-task step of class "small" and group "staff", in no path yet; the caller
// owns it (no reference taken).
inline cmStep* oneNodeStep(const char* id) {
  cmStep* s = new cmStep;
  s->stepId = id;
  s->stepVars().className = "small";
  s->stepVars().group = "staff";
  Node* n = new Node;
  Task* t = new Task;
  t->instanceCount = 1;
  n->addTask(t);
  s->addNode(n);
  return s;
}

// Ends each step as a terminated one does: off its queues and its path. Takes "Update Queues".
inline void terminateSteps(cm* daemon, const std::vector<cmStep*>& steps) {
  daemon->lockQueues("test");
  for (cmStep* s : steps) {
    // Under the lock: an order's answer may still move the step meanwhile.
    Step::writeLock(s, "test", __LINE__);
    if (s->state == Step::TERMINATED) {
      Step::unlock(s, "test", __LINE__);
      continue;
    }
    daemon->dequeue_step(s);
    s->state = Step::TERMINATED;
    daemon->enqueue_step(s);
    Step::unlock(s, "test", __LINE__);
  }
  daemon->unlockQueues("test");
}

// Step s of job j runs on machine m until end: filed on the global step path and charged on
// the machine as a started step is.
inline void runOn(cmJob* j, cmStep* s, ZqMachine* m, int64_t end) {
  s->state = Step::RUNNING;
  UiLink<Node>* link = nullptr;
  s->getFirstNode(link)->addMachine(m);
  j->addStep(s);
  s->initialize();
  string key = s->id();
  cmModel::the().global_steppath.enqueue(s, &key);
  s->expected_end_time = end;
  PreemptResourcesTracker::decreaseRealResourcesBy(s, TERMINATE);
}

}  // namespace cmtest
