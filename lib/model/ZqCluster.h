#pragma once
// The local cluster's settings record, read from the configuration file's keywords
// (ZqConfig::this_cluster): its name in a multicluster, the scheduler type, the preemption
// support, the scale-across flag and the MACHPRIO and SYSPRIO expressions.
#include "lib/object/Context.h"

class ZqMCluster;
class ZqSettings;

class ZqCluster : public Context {
 public:
  // Scheduler types.
  enum { SCHED_DEFAULT = 0, SCHED_BACKFILL = 1, SCHED_API = 2, SCHED_GANG = 3 };
  // Preemption support.
  enum { PREEMPT_NONE = 0, PREEMPT_FULL = 1, PREEMPT_NO_ADAPTER = 2 };

  ZQ_Type sub_type() const override { return KIND_ZqCluster; }
  const char* type_name() const override { return "ZqCluster"; }
  using Element::type_name;
  int encode(ZqStream& stream) override;
  using Context::fetch;
  Element* fetch(ZQ_Specification spec) override;
  int do_insert(ZQ_Specification spec, Element* value) override;
  const ContextFieldName* fieldNames() const override;

  // Loads the settings (the installed configuration's when none are given); 0 when there
  // are none.
  int init(const ZqSettings* settings = nullptr);

  // This cluster's multicluster record, with a reference for the caller; null when the
  // cluster is in none.
  ZqMCluster* getMCluster() const;
  // The multicluster's main cluster, with a reference; null when none is marked main.
  static ZqMCluster* getMainCluster();
  // 1 when this cluster does scale-across scheduling as the main (local) cluster.
  int isScaleAcrossMain() const;
  int isScaleAcrossLocal() const;

  string cluster_name;
  int scheduler_type = SCHED_DEFAULT;
  int preemption_support = PREEMPT_NONE;
  int scale_across = 0;
  string machprio;
  string sysprio;
};
