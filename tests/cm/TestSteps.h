#pragma once
// Step builders and clean-up shared by the negotiator's tests.
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/model/cmStep.h"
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
    if (s->state == Step::TERMINATED) continue;
    Step::writeLock(s, "test", __LINE__);
    daemon->dequeue_step(s);
    s->state = Step::TERMINATED;
    daemon->enqueue_step(s);
    Step::unlock(s, "test", __LINE__);
  }
  daemon->unlockQueues("test");
}

}  // namespace cmtest
