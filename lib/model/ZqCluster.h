#pragma once
// The local cluster's settings record, read from the configuration file's keywords
// (ZqConfig::this_cluster): its name in a multicluster, the scheduler type, the preemption
// support, the scale-across flag and the MACHPRIO and SYSPRIO expressions.
#include "lib/model/ZqResource.h"
#include "lib/object/Context.h"

class Node;
class Step;
class ZqMCluster;
class ZqMachine;
class ZqSettings;

class ZqCluster : public Context {
 public:
  // Scheduler types.
  enum { SCHED_DEFAULT = 0, SCHED_BACKFILL = 1, SCHED_API = 2, SCHED_GANG = 3 };
  // Preemption support (PREEMPTION_SUPPORT). The schedulers and the job environment treat 0
  // and 1 as preemption off, so every setting but none lies outside them.
  // PREEMPT_KEEP_WINDOWS: a preempted step keeps its user-space adapter windows.
  enum { PREEMPT_NONE = 0, PREEMPT_FULL = 2, PREEMPT_KEEP_WINDOWS = 3, PREEMPT_NO_ADAPTER = 4 };
  // The setting lets the backfill scheduler preempt (and the job environment announce it).
  static bool preemptionEnabled(int setting) { return setting != 0 && setting != 1; }

  ZQ_Type sub_type() const override { return KIND_ZqCluster; }
  const char* type_name() const override { return "ZqCluster"; }
  using Element::type_name;
  ZqCluster() { resources.ownsElements = 1; }
  int encode(ZqStream& stream) override;
  int decode(ZQ_Specification spec, ZqStream& stream) override;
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

  // Consumable resources of a node's tasks, against the cluster's floating resources (no
  // machine) or a machine's. "when" 0 counts the real use, anything else the current
  // virtual space's; type picks the resources (ZqResource::TYPE_ALL or TYPE_PREEMPTABLE).
  // A request a resource set does not hold is not that set's to meet.
  //
  // Marks every request of the node's tasks for a resource of the type as not met.
  void initializeResourceReqState(Node* node, int type);
  // How many instances of the node the resources can take (INT_MAX when none is asked for).
  int resolveHowManyResources(Node* node, int when, ZqMachine* machine, int mpl, int type);
  // Books one instance of the node on the resources: each request not met yet that the set
  // can still give is met and its amount held as the resource's requirement. 0 when every
  // request of the set is met, else minus the number still unmet.
  int resolveResources(Node* node, int when, ZqMachine* machine, int mpl, int type);
  // Gives back what resolveResources held on the set and marks those requests not met.
  void undoResolveResources(Node* node, ZqMachine* machine, int type);
  // Charges count instances of the node to the machine's resources and the floating ones,
  // under the node's step; 1 when every charge went through (0: the rest still charged).
  int useResources(Node* node, int count, ZqMachine* machine, int type);
  // Gives back what the step uses of the floating resources of the type; the number of
  // resources it used.
  int releaseResources(Step* step, int type);
  // The same for the step of the node on the machine's resources.
  int releaseResources(Node* node, ZqMachine* machine, int type);
  ZqResource* getResource(const char* name);

  // Takes the floating resources of a FLOATING_RESOURCES value ("name(amount) ..."): a
  // resource configured before keeps what steps use of it and takes the new amount; one no
  // longer configured goes. Words that are no "name(amount)" are skipped and named in
  // rejected (space-separated). 1 when every word was taken.
  int setFloatingResources(const SimpleVector<string>& words, string* rejected = nullptr);

  string cluster_name;
  int scheduler_type = SCHED_DEFAULT;
  int preemption_support = PREEMPT_NONE;
  int scale_across = 0;
  // Seconds that bound every scale-across exchange of one step in one cycle (arrival,
  // synchronisation, orders).
  int scale_across_response_timeout = 300;
  // When data-staging steps are scheduled (DSTG_TIME): at submission, the steps only waiting
  // for each other, or just in time, the application step planned into a future window
  // first. The least time between two such windows' starts (seconds).
  enum { DSTG_JIT = 0, DSTG_AT_SUBMIT = 1 };
  int dstg_time = DSTG_AT_SUBMIT;
  int dstg_min_scheduling_interval = 900;
  string machprio;
  string sysprio;
  // How an image size is compared with a machine's memory: "free_paging_space" (the swap
  // space alone) or "free_paging_space_plus_free_real_memory".
  string vm_image_algorithm{"free_paging_space"};
  // The consumable resources the scheduler counts (names, any letter case).
  Vector<string> schedule_by_resources;
  // What the status tools show of the cluster: the negotiator interval (seconds, 0 or less:
  // disabled), the central-manager list, the central manager that answered (set by the
  // negotiator that sends the record; empty elsewhere), the machine list and the machines
  // whose stanza marks them submit-only, and the Grallix flags.
  int negotiator_interval = 60;
  Vector<string> central_managers;
  string active_cm;
  Vector<string> machine_list;
  Vector<string> submit_only;
  int grallix_enabled = 0;
  int grallix_active = 0;
  // The Grallix control system's bridge library (GRALLIX_BRIDGE_LIBRARY).
  string grallix_bridge_library = "libzqgxbridge.so";
  // The bridge configuration file: the partitions' default boot images (GRALLIX_BRIDGE_CONFIG).
  string grallix_bridge_config;
  // Partitions this negotiator created stay booted after their step for a later step of the
  // same size or shape (GRALLIX_PARTITION_REUSE, default false), and the smallest partition
  // a step is given, in c-nodes (GRALLIX_MIN_PARTITION_SIZE, default 0: the machine's own).
  int grallix_partition_reuse = 0;
  int grallix_min_partition_size = 0;
  // The scheduler type's name, as the configuration writes it.
  const char* schedulerTypeName() const;
  ContextList<ZqResource> resources;  // the floating resources

 private:
  ContextList<ZqResource>& resourcesOf(ZqMachine* machine);
};
