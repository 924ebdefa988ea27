// Stand-ins for two operations of the partition search that the start and the component
// tests call, until the search's own land: a step's gx_requirements on one BP (the
// expression read once at submission, the BP's c-node memory as Memory, its id as Name), and
// whether a starting step's interfering partitions are gone or free.
#include "cm/grallix/cmGxMachine.h"
#include "cm/grallix/cmGxPartitionManager.h"
#include "cm/daemon/cm.h"
#include "cm/model/cmStep.h"
#include "cm/sched/Scheduler.h"
#include "zqapi/expr/Expr.h"
#include "zqapi/log/Debug.h"

bool cmStep::gxRequirementsSatisfied(cmGxBP* bp) {
  const StepVarsGrallix* gx = stepVars().grallix.find();
  if (gx == nullptr || gx->gxRequirements.length() == 0) return true;
  const EXPR* e = gx_requirements_expr(stepVars());
  if (e == nullptr || bp == nullptr) return false;
  const int64_t memory = bp->cnodeMemory < 0 ? 0 : bp->cnodeMemory;
  dprintfx(D_NEGOTIATE, "gx_requirements = %s \n", gx->gxRequirements.data());
  dprintfx(D_NEGOTIATE, "%s C-node memory = %lld mb\n", bp->id().data(), static_cast<long long>(memory));
  MapExprContext values;
  values.set("Memory", ExprValue::Int64(memory));
  values.set("Name", ExprValue::String(bp->id().data()));
  int result = 0;
  if (evaluate_bool(e, &result, &values) < 0) {
    dprintfx(D_NEGOTIATE, "\tgx_requirements cannot yet be determined for step %s\n", id().data());
    return false;
  }
  return result == 1;
}

bool cmStep::interferingPartitionsAreFree(cmGxPartitionManager* manager) const {
  if (manager == nullptr && cm::thecm) manager = cm::thecm->gxPartitionManager();
  if (manager == nullptr) return true;
  lock_read(manager->lock, "bool cmStep::interferingPartitionsAreFree(cmGxPartitionManager*) const",
            "gx_part_manager.lock");
  bool free = true;
  for (const string& id : gx_interfering) {
    cmGxPartition* p = manager->findPartition(id);
    if (p && p->state != 0) free = false;
  }
  lock_release(manager->lock, "bool cmStep::interferingPartitionsAreFree(cmGxPartitionManager*) const",
               "gx_part_manager.lock");
  return free;
}

void cmGxPartition::update_reuse_weights() {
  if (!componentsCurrent()) return;
  for (cmGxBP* bp : bps) bp->reuseWeight = reuseWeight;
  for (cmGxWire* w : wires) w->reuseWeight = reuseWeight;
  for (cmGxNodeCard* nc : nodeCards) nc->reuseWeight = reuseWeight;
}

int Hard::check_grallix_reusable_partition(cmStep* step, cmGxPartition* p) {
  const StepVarsGrallix* gx = step->stepVars().grallix.find();
  return gx && gx->gxSize > 0 && p->cnodes >= gx->gxSize ? 0 : -1;
}
