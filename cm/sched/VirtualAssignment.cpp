// What the backfill scheduler planned for a step and the start order relies on: the check
// that the machines it was planned on are still there, and the undoing of the plan when the
// step does not start after all.
#include "cm/machine/cmMachine.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmStep.h"
#include "cm/sched/Scheduler.h"
#include "lib/model/Node.h"
#include "lib/model/ZqCluster.h"
#include "zqapi/log/Debug.h"

bool Hard::verify_assigned_resources(cmStep* step) {
  ZqCluster* cluster = Scheduler::cluster;
  if (cluster && cluster->isScaleAcrossMain()) return true;
  UiLink<Node>* link = nullptr;
  for (Node* n = step->getFirstNode(link); n; n = step->getNextNode(link)) {
    Node::MachineList::cursor_t each = nullptr;
    while (auto* a = n->machines.associations.next(each)) {
      auto* m = dynamic_cast<cmMachine*>(a->object);
      if (m && m->onServerpath()) continue;
      dprintfx(D_NEGOTIATE, "BF PR: verify_assigned_resources: machine %s is not on server path\n",
               a->object ? a->object->name().data() : "(null)");
      return false;
    }
  }
  return true;
}

void Hard::virtual_unassign_step(cmStep* step) {
  static const char* const fn = "static void Hard::virtual_unassign_step(cmStep*)";
  eachCoscheduledStep(step, fn, virtual_unassign_single_step);
}

void Hard::virtual_unassign_single_step(cmStep* step) {
  dprintfx(D_ENTRY, "virtual_unassign_single_step: Entered\n");
  dprintfx(D_FULLDEBUG, "BF PR: virtual_unassign_step(%s)\n", step->id().data());
  const char* id = step->id().data();
  if (ZqCluster* cluster = Scheduler::cluster) {
    ContextList<ZqResource>::cursor_t rc = nullptr;
    for (ZqResource* r = cluster->resources.list.next(rc); r; r = cluster->resources.list.next(rc))
      r->deleteUsage(id);
  }
  UiLink<Node>* link = nullptr;
  for (Node* n = step->getFirstNode(link); n; n = step->getNextNode(link)) {
    Node::MachineList::cursor_t each = nullptr;
    while (auto* a = n->machines.associations.next(each)) {
      if (a->object) {
        ContextList<ZqResource>::cursor_t rc = nullptr;
        for (ZqResource* r = a->object->resources.list.next(rc); r; r = a->object->resources.list.next(rc))
          r->deleteUsage(id);
      }
      if (a->attribute) a->attribute->unassignAffinityUsages();
    }
  }
  step->removeDispatchData();
  for (int i = 0; i < step->assigned_count && i < static_cast<int>(step->run_mach.size()); ++i)
    step->run_mach[static_cast<size_t>(i)] = nullptr;
  step->assigned_count = 0;
  if (step->jobType == Step::JOB_GRALLIX) {
    if (StepGrallix* gx = step->grallix.find()) gx->gxPartitionId = "";
    step->virtually_counted = 0;
  }
  dprintfx(D_ENTRY, "virtual_unassign_single_step: Exiting(%d)\n", __LINE__);
}
