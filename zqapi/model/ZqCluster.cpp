#include "lib/model/ZqCluster.h"

#include "lib/model/ZqMCluster.h"
#include "zqapi/config/ZqConfig.h"

int ZqCluster::encode(ZqStream& stream) {
  static const ZQ_Specification fields[] = {
      SPEC_ClusterName,    SPEC_ClusterScaleAcross,  SPEC_ClusterMachPrio,
      SPEC_ClusterSysPrio, SPEC_ClusterSchedulerType, SPEC_ClusterPreemptionSupport};
  for (ZQ_Specification f : fields)
    if (!route_variable(stream, f)) return 0;
  return 1;
}

Element* ZqCluster::fetch(ZQ_Specification spec) {
  switch (spec) {
    case SPEC_ClusterName: return Element::allocate_string(cluster_name);
    case SPEC_ClusterScaleAcross: return Element::allocate_int(scale_across);
    case SPEC_ClusterMachPrio: return Element::allocate_string(machprio);
    case SPEC_ClusterSysPrio: return Element::allocate_string(sysprio);
    case SPEC_ClusterSchedulerType: return Element::allocate_int(scheduler_type);
    case SPEC_ClusterPreemptionSupport: return Element::allocate_int(preemption_support);
    default: return Context::fetch(spec);
  }
}

int ZqCluster::do_insert(ZQ_Specification spec, Element* value) {
  switch (spec) {
    case SPEC_ClusterName:
      if (value) value->to_string(cluster_name);
      return 1;
    case SPEC_ClusterScaleAcross: return value && value->to_int(scale_across);
    case SPEC_ClusterMachPrio:
      if (value) value->to_string(machprio);
      return 1;
    case SPEC_ClusterSysPrio:
      if (value) value->to_string(sysprio);
      return 1;
    case SPEC_ClusterSchedulerType: return value && value->to_int(scheduler_type);
    case SPEC_ClusterPreemptionSupport: return value && value->to_int(preemption_support);
    default: return Context::do_insert(spec, value);
  }
}

const ContextFieldName* ZqCluster::fieldNames() const {
  static const ContextFieldName names[] = {{"ClusterName", SPEC_ClusterName},
                                           {"ScaleAcross", SPEC_ClusterScaleAcross},
                                           {"MachPrio", SPEC_ClusterMachPrio},
                                           {"SysPrio", SPEC_ClusterSysPrio},
                                           {"SchedulerType", SPEC_ClusterSchedulerType},
                                           {"PreemptionSupport", SPEC_ClusterPreemptionSupport},
                                           {nullptr, SPEC_None}};
  return names;
}

int ZqCluster::init(const ZqSettings* s) {
  if (s == nullptr) s = ZqConfig::this_cluster;
  if (s == nullptr) return 0;
  cluster_name = s->get_text("CLUSTER_NAME");
  string type = s->get_text("SCHEDULER_TYPE", "ZQ_DEFAULT");
  type.strip();
  scheduler_type = stricmp(type.data(), "BACKFILL") == 0 ? SCHED_BACKFILL
                   : stricmp(type.data(), "API") == 0    ? SCHED_API
                   : stricmp(type.data(), "GANG") == 0   ? SCHED_GANG
                                                         : SCHED_DEFAULT;
  string preempt = s->get_text("PREEMPTION_SUPPORT", "none");
  preempt.strip();
  preemption_support = stricmp(preempt.data(), "full") == 0         ? PREEMPT_FULL
                       : stricmp(preempt.data(), "no_adapter") == 0 ? PREEMPT_NO_ADAPTER
                                                                    : PREEMPT_NONE;
  scale_across = s->get_bool("SCALE_ACROSS_SCHEDULING", 0);
  machprio = s->get_text("MACHPRIO", "0 - (LoadAvg)");
  sysprio = s->get_text("SYSPRIO", "0 - (QDate)");
  return 1;
}

ZqMCluster* ZqCluster::getMCluster() const {
  if (cluster_name.length() == 0) return nullptr;
  return ZqMCluster::find(cluster_name.data());
}

ZqMCluster* ZqCluster::getMainCluster() { return ZqMCluster::findMain(); }

int ZqCluster::isScaleAcrossMain() const {
  if (scale_across == 0) return 0;
  ZqMCluster* m = getMCluster();
  if (m == nullptr) return 0;
  const int main = (m->flags & ZqMCluster::MAIN_CLUSTER) != 0;
  m->rel_ref("Boolean ZqCluster::isScaleAcrossMain()");
  return main;
}

int ZqCluster::isScaleAcrossLocal() const {
  if (scale_across == 0) return 0;
  ZqMCluster* m = getMCluster();
  if (m == nullptr) return 0;
  const int local = (m->flags & (ZqMCluster::MAIN_CLUSTER | ZqMCluster::LOCAL_CLUSTER)) ==
                    ZqMCluster::LOCAL_CLUSTER;
  m->rel_ref("Boolean ZqCluster::isScaleAcrossLocal()");
  return local;
}
