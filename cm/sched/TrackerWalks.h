#pragma once
// The walks the preemption resource tracker's parts share: a step's machine associations and
// machines, the steps a coscheduled operation covers, and whether the cluster gives a
// preempted step's adapter windows back.
#include <algorithm>
#include <vector>

#include "cm/machine/cmMachine.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmStep.h"
#include "cm/sched/Scheduler.h"
#include "lib/model/Node.h"
#include "lib/model/ZqCluster.h"

namespace tracker {

// fn(node, machine, usage) for every association of every node of the step with a negotiator
// machine, in node and list order.
template <class Fn>
void eachAssociation(cmStep* step, Fn fn) {
  if (step->serialNode()) return;  // placed nowhere
  UiLink<Node>* link = nullptr;
  for (Node* n = step->getFirstNode(link); n; n = step->getNextNode(link)) {
    Node::MachineList::cursor_t each = nullptr;
    while (auto* a = n->machines.associations.next(each))
      if (auto* m = dynamic_cast<cmMachine*>(a->object)) fn(n, m, a->attribute);
  }
}

// Each negotiator machine of the step once, in node order.
inline std::vector<cmMachine*> machinesInNodeOrder(cmStep* step) {
  std::vector<cmMachine*> out;
  eachAssociation(step, [&](Node*, cmMachine* m, NodeMachineUsage*) {
    if (std::find(out.begin(), out.end(), m) == out.end()) out.push_back(m);
  });
  return out;
}

// Every coscheduled step of the step's job in the job's order (with coscheduled set and a
// coscheduled step), or the step alone.
inline std::vector<cmStep*> stepsOf(cmStep* step, bool coscheduled) {
  std::vector<cmStep*> steps;
  if (coscheduled && step->isCoscheduled() && step->job != nullptr) {
    UiLink<Step>* link = nullptr;
    for (Step* s = step->job->getFirstCoscheduleStep(link); s; s = step->job->getNextCoscheduleStep(link))
      if (auto* c = dynamic_cast<cmStep*>(s)) steps.push_back(c);
  }
  if (steps.empty()) steps.push_back(step);
  return steps;
}

// The windows of a preempted step go back unless the cluster keeps them.
inline bool adapterPreemption() {
  ZqCluster* c = Scheduler::cluster;
  return c == nullptr || c->preemption_support != ZqCluster::PREEMPT_KEEP_WINDOWS;
}

}  // namespace tracker
