#pragma once
// The negotiator's scheduler object, chosen once at start-up by the cluster's scheduler type
// and driven by the negotiator thread: processNewJobs takes the jobs that arrived into the
// queues, do_dispatching runs one dispatching cycle.
//
// The base carries what every scheduler shares to answer "which machines can this step use,
// and if not, why not": the step's machine vector map (VectorMap.cpp), the machine check
// (MachineCheck.cpp), the adapter checks (AdapterCheck.cpp) and the global quotas and
// floating resources (GlobalQuotas.cpp). Why a step cannot run is collected in
// SchedulingReasons::reasons and in the step's static reasons.
#include <atomic>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "cm/grallix/cmGxSchedule.h"
#include "cm/machine/UserExpr.h"
#include "cm/model/ClassRules.h"
#include "cm/sched/JobStartPreemptCollection.h"
#include "cm/sched/SchedulingReasons.h"
#include "lib/object/BTreeManager.h"
#include "lib/model/ResourceAmount.h"
#include "lib/model/ZqAdapter.h"
#include "lib/thread/Semaphore.h"

class Accumulator;
class ClassRec;
class Machine_Allocation;
class Node;
class NodeMachineUsage;
struct McmReq;
class RSetUsage;
struct RSetReq;
class StartClassRec;
class TopDog;
class Reservation;
class ReservationAllocation;
class ResourceAllocation;
class ZqCluster;
class cmJob;
class cmMachine;
class cmStep;
class ZqMCluster;

class Scheduler {
 public:
  // Kind codes.
  enum { HOLD_AND_DEFER = 0, BACKFILL = 1, API = 2 };
  // Bits of a step's flags word that record which limit held it back (the global quotas).
  enum QuotaFlags : unsigned {
    SCHEDD_MAXJOBS = 0x80000000u,
    USER_MAXJOBS = 0x08000000u,
    GROUP_MAXJOBS = 0x10000000u,
    CLASS_MAXJOBS = 0x04000000u,
    UCLASS_MAXJOBS = 0x00002000u,
    USER_TASKS = 0x00000100u,
    GROUP_TASKS = 0x00000200u,
    CLASS_TASKS = 0x00000400u,
    UCLASS_TASKS = 0x00000800u,
    ALL_MAXJOBS = SCHEDD_MAXJOBS | USER_MAXJOBS | GROUP_MAXJOBS | CLASS_MAXJOBS | UCLASS_MAXJOBS,
    ALL_TASKS = USER_TASKS | GROUP_TASKS | CLASS_TASKS | UCLASS_TASKS
  };
  // Codes the vector map leaves in max_machine_tasks for a machine that can never take the step.
  enum MapCode {
    MAP_NO_CLASS = -1,
    MAP_MODE = -2,
    MAP_CONSUMABLES = -3,
    MAP_STARTERS = -4,
    MAP_INITIATORS = -5,
    MAP_AFFINITY = -6,
    MAP_ADAPTER = -7,
    MAP_REQ_UNDETERMINED = -8,
    MAP_REQ_NOT_MET = -9
  };

  Scheduler(int kind, int flag, void* data, int bits);
  virtual ~Scheduler() = default;
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  int kind() const { return scheduler_type; }
  bool isBackfill() const { return scheduler_type == BACKFILL; }
  int bitmapWidth() const { return NumberOfBits; }

  // Prepares the scheduler after creation: groups the classes into domains (classes that
  // share machines), one pass over the machines in index order. Takes "classpath" and each
  // machine's lock.
  virtual void scheduler_init();
  // One dispatching cycle.
  virtual void do_dispatching() = 0;
  // A machine changed in a way that makes vector maps stale (it joined the server path or
  // sent a new execute-node report): its changed time and the domain changed time become now.
  // The caller holds the machine's lock, under which the maps read the machine's time.
  virtual void inform_changes(cmMachine* machine);
  // Keeps the step on the wall-clock hard and soft queues while it is Pending or Running
  // (by its end times), takes it off when it is Idle, Completed or Removed; other states and
  // a limit of -1 leave the queue as it is. The caller holds the step's write lock.
  virtual void manage_wallclockqueue(cmStep* step);
  // The multi-chip-module affinity check of the node's step on the allocation's machine: 0
  // with tasks 2147483647 when the step asks for no such resource set, else the machine's
  // check code (0 placed, -1 not enough, -2 impossible, 1 "sn_single") with tasks the task
  // instances that fit; for when 0 the CPU (and, when the step wants them, adapter) usages
  // found go to the allocation with the preference level. Any other when only tests.
  virtual int check_rset_usage(Node* node, Machine_Allocation* alloc,
                               ZqAdapter::_can_service_when when, int& tasks);
  // The placement's half of it: the CPU usages the machine found (and their adapter usages,
  // when the step wants adapter affinity and every task has one) go to the allocation with the
  // instances placed and the preference level; found ends empty, its records freed.
  static void recordRSetUsages(std::vector<RSetUsage*>& found, const McmReq& mcm, int least, int placed, int level,
                               Machine_Allocation* alloc);

  // --- Node resources (ResourceCheck.cpp). The caller holds the machine's lock. ---
  // Whether one more instance of the node fits on the allocation's machine now and in the
  // planned spaces: 0 yes; 1 all but the adapters; -2 the machine check refused the machine
  // (never for this step); -1 starters, START_CLASS of its top dogs, run class, class
  // initiators or consumables; the affinity check's code when affinity is required and
  // leaves no room. With adapters_only only the machine's adapter part, affinity and
  // adapters are checked. Every refusal leaves its reason. taken: the initiators the step's
  // earlier nodes already take on this machine in the placement being built (a host list
  // that names the machine for more than one node), counted as in use.
  int check_resources(Node* node, Machine_Allocation* alloc, bool adapters_only, int64_t taken = 0);
  // How many tasks of the node the machine can take now (slots), and 0; -2 machine check, -1
  // run class, class initiators, starters or consumables, 1 adapters, else the affinity
  // check's code.
  int get_free_machine_slots(cmStep* step, Node* node, Machine_Allocation* alloc, int& slots,
                             bool adapters_only);
  // The limits a START_CLASS rule sets for cls: "avodadures" into allLimit, cls's own entry
  // into classLimit (2147483647 when none; later entries win). True when either was found.
  static bool getStartClassConstraints(StartClassRec* rule, ClassRec* cls, int& allLimit,
                                       int& classLimit);
  // A top dog of the machine's list that the checks count: it begins in the window (not
  // before the current space) and is present in its own span of spaces.
  static bool countingTopDog(TopDog* dog);
  // The step's resource-set request from its rset setting (with the MCM options for module
  // affinity); false when it asks for none.
  static bool fillRSetReq(cmStep& step, RSetReq& req);
  // The step's MCM affinity options as the job gave them ("mcm_mem_pref mcm_sni_none ...",
  // any case): the first word of each group (memory, adapter, distribution) holds; other
  // words are passed over.
  static void parseMcmOptions(const char* text, McmReq& mcm);
  // How many tasks of the node the machine's adapters can serve (2147483647: no limit), 0
  // when they cannot; fills the allocation's adapter allocations.
  virtual int check_adapter_usage(cmStep* step, Node* node, Machine_Allocation* alloc,
                                  ZqAdapter::_can_service_when when, int unused);
  // START_CLASS restrictions: none in the base.
  virtual int checkStartClass(cmStep* step, bool flag) {
    (void)step;
    (void)flag;
    return 0;
  }
  virtual int checkStartClass(cmStep* step, cmMachine* machine, bool flag) {
    (void)step;
    (void)machine;
    (void)flag;
    return 0;
  }
  // Every scheduler leaves this empty; kept for the machine initialisation's call.
  virtual void addMachine(int index, cmMachine& machine) {
    (void)index;
    (void)machine;
  }
  // Under the "new_jobs_list" write lock: hands the received jobs to the intake, then moves
  // each to out (the caller takes the reference over) or, without out, releases it; the
  // list ends empty.
  virtual void processNewJobs(std::vector<cmJob*>* out);
  // How many times new jobs were taken in: what a search reads may have changed.
  uint64_t intake_count = 0;

  // work on the step, or on every coscheduled step of its job in the job's order: the step
  // itself as it is (the caller holds it), each other one under its write lock (fn names the
  // caller in the lock traces).
  static void eachCoscheduledStep(cmStep* step, const char* fn, const std::function<void(cmStep*)>& work);
  // The vector map: rebuilds the maps of the step (and of the steps coscheduled with it).
  // The caller holds the step's lock (read; promoted for a coscheduled build).
  void create_vector_map(cmStep* step);
  void do_create_vector_map(cmStep* step);
  // The step's tasks that the cluster-wide limits allow (floating resources, max_total_tasks
  // and maxjobs of user, group, class and class-user); explains the limits that bite in the
  // step's static reasons.
  int getMaxTasksPossibleOnCluster(cmStep* step);

  // Whether the machine can take the step now, apart from counting: -1 no, 0 yes, 1 only an
  // "sn_single" adapter requirement failed. Every failure leaves its reason.
  int check_machine(cmStep* step, cmMachine* machine, bool adapters_only);
  // The step's image size against the machine's memory: its swap space alone, or with
  // free_memory its swap, free real memory and (for large-page steps) free large pages
  // (VM_IMAGE_ALGORITHM). 0 fits, -1 with why (when given).
  static int imageSizeCheck(cmStep* step, cmMachine* machine, bool free_memory, string* why);

  int check_au_for_nonstarted_job(cmStep* step, Node* node, Machine_Allocation* alloc,
                                  ZqAdapter::_can_service_when when, int mpl);
  int check_au_for_started_job(cmStep* step, Node* node, Machine_Allocation* alloc,
                               ZqAdapter::_can_service_when when, int mpl);

  // 0 when no job-count limit stops the step, -1 (with its reason and quota flag) when one does.
  int check_global_quotas(cmStep* step);
  // True when the step must be bypassed this cycle; the outputs (2147483647 on entry) end as
  // the largest node and task counts the global limits allow.
  bool globalResource_check(cmStep* step, int& maxNodes, int& maxTasks);

  // Inventory dumps at the start of a cycle, silent (and lock-free) unless their categories
  // are enabled.
  static void consumableResourceInventoryForMachine(cmMachine* machine);
  static void printResourceInventoryForMachine(cmMachine* machine);
  static void consumableResourceInventoryForCluster();
  static void printResourceInventoryForCluster();

  // The machines of the current configuration in index order (the machine tree); the caller
  // holds "MachineSync" for reading while it uses them.
  static std::vector<cmMachine*> machineTree();

  // The cluster whose floating resources, scale-across role, preemption and memory settings
  // the checks read (the daemon's own; a test's). Null: no floating resources, no role.
  static ZqCluster* cluster;

  // Fields, in the order the scheduling parts rely on.
  int scheduler_type;
  int cycle_count_a = 0, cycle_count_b = 0;  // the backfill cycle's own counts
  // When a machine last changed in a way that invalidates vector maps (seconds); written by
  // inform_changes on report threads, read by the negotiator thread.
  std::atomic<int64_t> domain_changed_time{1};
  int number_of_domains = 0;
  int64_t spare = 0;
  // Bits of every machine vector the maps make; grows in steps of 32.
  int NumberOfBits;
  // Machines whose initiators are all free, real and per virtual space (the machines'
  // resource verbs keep it).
  ResourceAmount<int> idle_machines{0};
  // The daemon's limit of steps on a machine that enforces its resources (2147483647: none).
  int max_steps_running_per_machine = INT_MAX;
  // NEGOTIATOR_CYCLE_TIME_LIMIT: seconds a backfill cycle may take (0: no limit).
  int cycle_time_limit = 0;
  // SYSPRIO_THRESHOLD_TO_IGNORE_STEP: a step whose queue system priority is below it is not
  // considered by the backfill scheduler.
  int sysprio_threshold = INT_MIN;

 private:
  int flag_;
  void* data_;
};

// The backfill scheduler.
//
// Its time line: the virtual spaces V0 (the present), V1, ... in time order, added, moved and
// removed here (VirtualSpaces.cpp); the negotiator's resource allocations (top dogs,
// reservations, schedule windows) carry the number of the space where each begins, kept
// current as spaces change places. Top dogs enter and leave the spaces, persist into the next
// cycle and bound the search's reach (TopDogs.cpp). Negotiator thread, "Update Queues" held.
class Hard : public Scheduler {
 public:
  // No more virtual spaces than this: an addition past it is refused.
  enum { MAX_VIRTUAL_SPACES = 65536 };
  // The most fast-path interrupts one call of the interrupt handler serves.
  enum { MAX_INTERRUPTS = 2 };
  Hard() : Scheduler(BACKFILL, 1, nullptr, 32) {}

  // --- The dispatching cycle (Dispatching.cpp) ---
  // One cycle: the picture of free and future resources, then the fast-path, preempted and
  // waiting steps in priority order, each decided; the reservation pass between; the
  // immediate steps that did not start are refused at the end. Takes "serverpath" and
  // "Update Queues".
  void do_dispatching() override;
  // Walks one path (the steps bound to reservation when it is given) and decides each step
  // under the start collection's lock (written: the decision changes the collection) and the
  // step's write lock; ends when the step it stands on left the path, or when the deadline
  // passed.
  void do_dispatching(BTreeManager<cmStep, cmStep>& path, int64_t& deadline, Reservation* reservation);
  // After each step: the new jobs are taken in and pending fast-path interrupts served (at
  // most MAX_INTERRUPTS rounds), the step whose search an interrupt cut short decided again.
  void do_dispatching_process_interrupt(cmStep* step, int& index, int64_t& deadline, Reservation* reservation);
  // The active reservations' waiting bound steps, scheduled inside them; SHARED and
  // REMOVE_ON_IDLE applied. True when a reservation was shared or removed.
  bool do_dispatching_reservation(int64_t& deadline);
  // The immediate steps that neither started nor wait in the start collection are refused
  // (Not Run, JobNotRun to their job queue daemon); those that arrived during the cycle wait
  // for the next one.
  void interactive_steps_post_process();
  // The cycle's picture of the cluster: V0 at now the only space, the free initiators of
  // every machine and class, the idle machines, the persistent top dogs (unless skipped),
  // the availability space discarded.
  void initializeResources(int64_t now, int& freeInitiatorMachines, int& freeDstgInitiatorMachines, int& domains,
                           bool skipPersistentTopDogs, string* reservationName);

  // --- The per-step decision (Decision.cpp) ---
  // Skips the step, starts it, resumes it or makes it a top dog; the reason why it does not
  // run goes into its messages (time is not used). The caller holds the step and the
  // collection's lock.
  void do_dispatching_schedule_step(cmStep* step, int& index, int64_t& time, Reservation* reservation);
  // The top dogs of the allocation list, a coscheduled group once.
  int countOfTopDogs();
  // Preemption planning (PreemptPlanning.cpp): true when preempting the steps the step's
  // PREEMPT_CLASS rules cover lets it start now and it went to the start collection with its
  // victims; false, with every virtual count as on entry, when it cannot help.
  bool schedule_step_using_preemption(cmStep* step);
  // A step started (or waiting in the collection to start) after the cycle's availability space
  // was built enters its time line, so later top-dog searches see when it gives back.
  static void registerStart(cmStep* step, class JobStartPreemptCollection* collection);

  // --- The machine search (MachineSearch.cpp) ---
  // One scheduling attempt of the step (and of its coscheduled group) where the time line
  // stands: the placement found (the caller owns it), or null with the reasons gathered.
  // mode 1 tests for an advance reservation (no interference window, no global pre-checks).
  virtual class Accumulator* schedule_step(cmStep* step, int mode);
  class Accumulator* do_schedule_step(cmStep* step, int mode);
  // Set while a reservation request places a step (mode 1): the machines the allocators walk,
  // the request's candidates in their order, instead of the server path. The request holds
  // "serverpath" and "Update Queues", so no cycle walks meanwhile.
  const std::vector<cmMachine*>* reservation_machines = nullptr;
  // False when the step, firmly bound, would run past its reservation's end.
  bool stepWCLLessThanReservationDuration(cmStep* step, int mode);
  // Whole node instances on machines of the server path: 0 placed, 1 not on this fabric, -1
  // not at all.
  int schedule_by_nodes(cmStep* step, class Accumulator* acc, int64_t fabric, int whatfor);
  // The same answers for the other placements (TaskAllocators.cpp, UserPlacement.cpp):
  // unlimited blocking packs the first node's tasks onto the machines with the most free
  // slots; a blocking factor places whole blocks of them machine by machine in sweeps; a
  // host list names each node's machine; a task geometry fills its rows, one per machine.
  int schedule_by_packing(cmStep* step, class Accumulator* acc, int64_t fabric, int whatfor);
  int schedule_by_blocking(cmStep* step, class Accumulator* acc, int64_t fabric, int whatfor);
  int schedule_by_hostlist(cmStep* step, class Accumulator* acc, int64_t fabric, int whatfor);
  int schedule_by_task_geometry(cmStep* step, class Accumulator* acc, int64_t fabric, int whatfor);

  // --- The top-dog search (TopDogSearch.cpp) ---
  // The earliest future time at which the step fits, by a binary search over the
  // availability space in sub-intervals that future allocations do not change; the step is
  // planned there and a top dog made (one per coscheduled step; the last one answered), or
  // null.
  class TopDog* compute_top_dog_start_time(cmStep* step);

  // A fast-path interrupt is pending and allowed: the search gives its step up. Set
  // fastpath_interrupt to force it.
  bool interruptPending() const;
  std::atomic<bool> fastpath_interrupt{false};
  bool fastpath_interrupts_allowed = true;
  // A search gave its step up because of an interrupt: the handler decides it again.
  bool fastpath_interrupted_step = false;
  // Machines with free initiators, and with free data-staging initiators (each cycle).
  int free_initiator_machines = 0;
  int free_dstg_initiator_machines = 0;
  // The cycle number (back to 0 rather than negative), the total time of all cycles
  // (seconds) and the clock's base, subtracted before converting to microseconds.
  int cycle_number = 0;
  double cumulative_dispatching_time = 0;
  int64_t time_base = 0;
  // Spreads successive searches over the networks.
  uint64_t fabric_rotation = 0;
  // A step alike to one searched since the time line last changed takes that step's answer
  // (AlikeSteps); off, every step is searched in full.
  bool share_alike_steps = true;
  // The step's task bound in the search under way (the global limits and its vector map).
  int max_cluster_tasks_virtual = INT_MAX;
  // The networks of the machines' adapters (each cycle): the fabrics a search tries.
  std::vector<int64_t> networks_;

  // --- Virtual spaces ---
  // A new space at t, after every space that begins at or before t (never before V1), with
  // every count copied from the space before it: its number, or -1 when t is before V0.
  int addVirtualSpace(int64_t t);
  // Moves empty space k (not V0) to t, past the spaces between: its new number, or -1.
  int moveVirtualSpace(int k, int64_t t);
  // Removes empty space k (not V0); refusals are only traced. Always 1.
  int removeVirtualSpace(int k);
  // No allocation begins in space k (false for V0 and numbers outside the spaces).
  bool isEmptyVirtualSpace(int k);
  // The last space before the step's expected end when it starts in the current space.
  int computeLastInterferingVirtualSpace(cmStep* step);
  int computeLastInterferingVirtualSpace_coschedule(cmJob* job);
  // How far ahead the top-dog search looks: past the space's last container by the
  // negotiator's top-dog interval.
  int64_t compute_top_dog_search_interval(class ClusterAvailabilityVSpace& space);
  // The step's interference window from the current space (mode 1: nothing): the
  // reservations a run starting there would meet are entered on the time line first.
  void calculateInterfereTime(cmStep* step, int mode);

  // --- Advance reservations on the time line ---
  // Enters the waiting reservations and future occurrences that fall into from..to and are
  // not there yet, each an allocation in a space of its own from its set-up begin; excludeId
  // leaves out a reservation (excludeFrom -1) or its occurrences from excludeFrom on; a
  // waiting one whose set-up time has passed is entered from now; includeStarted also enters
  // a series' current occurrence that includes from. The number entered.
  int insert_reservation_virtual_space(int64_t from, int64_t to, const string* excludeId, int excludeFrom,
                                       int includeStarted);
  // Each allocation gets its space, takes its machines in its window and enters the
  // negotiator's allocation list and the availability space.
  void addReservationVirtualSpace(const std::vector<ResourceAllocation*>& list);
  // The reverse of one (not deleted): its machines given back, out of the list and the
  // availability space, its space removed.
  void removeReservationAllocation(ResourceAllocation* allocation);
  ReservationAllocation* reservation_in_resource_list(Reservation* r, int64_t start);
  ReservationAllocation* reservation_in_resource_list(Reservation* r);
  // Every allocation of the reservation removed and deleted.
  void removeReservationAllocationfromResourcesAllocationList(Reservation* r);
  // A cancelled reservation leaves the time line; a cancelled occurrence only its own place.
  void cancel_reservation(Reservation* r);
  // The allocation placed for r's start (a one-time reservation's, or an occurrence's by its
  // series, its alternate included) leaves the time line and the list, and is deleted.
  void removeOccurrenceAllocation(Reservation* r);
  // For the placement of a step bound to r: r's allocations from the occurrence on (all for
  // -1) leave the time line into removed; addReservationVirtualSpace puts them back.
  int removeReservationVirtualSpace(Reservation* r, int occurrence, std::vector<ResourceAllocation*>& removed);
  // False when a step bound to a later occurrence of r than the current one must wait.
  bool arrivedOccurrenceDispatchingTime(cmStep* step, Reservation* r);
  // At a cycle's start (the collection's lock held): the reservation allocations of the last
  // time line leave the list; the occurrences' alternates that still stand for an occurrence
  // to come enter the new one (those of excludeId stay in the list, out of it); the others
  // are deleted.
  void recover_alt_resource_reservation_occurrence(const string* excludeId);
  // After what a series records changed (made, changed, adopted, occurrences removed; an
  // occurrence stands for its series): its alternate allocations become those of the
  // alternates it records now for occurrences to come, so the next cycle plans by them.
  // Under "Update Queues"; nothing without the backfill scheduler.
  static void renew_alternate_allocations(Reservation* r);

  // --- Top dogs ---
  // Withdraws a top dog whose step is scheduled anew: its resources given back in its window,
  // the dog taken out of everything and deleted, the step's plan undone.
  void removeTopDogConsumer(class TopDog* dog);
  // At the start of a cycle, after V0's time is set: re-enters the persistent top dogs that
  // can keep (or move to) a start after now; the others are released and deleted.
  void initializePersistentTopDogs();
  // The negotiator's top-dog interval: the longest remaining wall-clock time of the waiting
  // and preempted steps and of the active reservations' bound steps.
  void computeLongestWallClockLimit();
  template <class K>
  static int64_t computeLongestWallClockLimit(BTreeManager<cmStep, K>& queue);

  // True when every machine of every node of the step is still on the server path (or this
  // cluster leads a scale-across multicluster, whose machines are the local clusters'): a
  // start order goes only to machines that are still there.
  static bool verify_assigned_resources(cmStep* step);
  // Undoes a step's planning: its consumable resource usages on the cluster and its machines,
  // its processor and adapter usages, its dispatch data, its assigned machines and its
  // Grallix partition; an idle step's nodes forget the machines the plan gave them. A
  // coscheduled step undoes its whole group, each other step under its own lock (the caller
  // holds the step's).
  static void virtual_unassign_step(cmStep* step);
  static void virtual_unassign_single_step(cmStep* step);

  // --- Virtual assignment (VirtualAssignment.cpp): the accumulator's machines recorded on
  // the step, planned from the current space to its last interfering one. ---
  // The step, or every step of its coscheduled group from the chain's accumulators in
  // group order (the k-th step from the k-th): 0 planned; -1 refused with its reason in
  // SchedulingReasons, every step of the group as it was before. The caller holds the step.
  int virtual_assign_step(cmStep* step, Accumulator* acc);
  int virtual_assign_single_step(cmStep* step, Accumulator* acc);
  // The allocation's CPU and adapter usages of count tasks from task offset first go to the
  // usage record.
  static void virtual_assign_cpus_adps(NodeMachineUsage* usage, Machine_Allocation* alloc, int count, int first);
  // The step's adapter requests (or, for a parallel step without any, an IP usage of the
  // machine's own interface) assigned on the allocation's machine for one node instance: 0,
  // or -1 when an adapter refused a request (its explanation logged, the reason added).
  int virtual_assign_adapters(cmStep* step, Node* node, Machine_Allocation* alloc, NodeMachineUsage* usage,
                              int task_count);
  // Gives back the windows the assignments held on the adapters while they were made.
  void virtual_free_res_adapters(cmStep* step);

  // --- START_CLASS (StartClass.cpp) ---
  // The step may start on the machine as far as the START_CLASS rules of its class and of
  // the "avodadures" stanza go: 0, else -1 with the reason. With with_requirement the
  // planned requirement counts as running.
  int checkStartClass(cmStep* step, cmMachine* machine, bool with_requirement) override;
  // The same over every machine of every node of the step: the first negative result, else
  // the last (0 without machines).
  int checkStartClass(cmStep* step, bool with_requirement) override;

  // --- Step bookkeeping (StepBookkeeping.cpp): what the job query shows of a step. A
  // coscheduled step's data is the same on every step of its group. The caller holds the
  // step. ---
  // Appends text to the step's messages (emptied first with clear).
  void setQueryMessage(cmStep* step, const string& text, bool clear);
  void setConsideredAt(cmStep* step, int64_t when);
  // Clears the quota bits of the step flags word; every other bit stays.
  void clearQueryData(cmStep* step);
  // The messages become the step's own static reasons (each step's its own).
  void addStaticReasons(cmStep* step);
  // True when deadline is not 0 and now is past it (traced with the queue not examined).
  bool do_dispatching_time_is_up(int64_t deadline, const char* queue);
  // After each scheduling attempt: the attempt's schedule result moves into the step.
  void do_dispatching_post_schedule_step(cmStep* step);
  // The top-dog data of the dog's step, under the step's lock.
  static void setTopDogData(TopDog* dog);
  static void clearTopDogData(TopDog* dog);
  static void printTopDogData(TopDog* dog);
  static void formerTopDog(TopDog* dog);

  // --- Scale-across on the main cluster (cm/scale/Main*.cpp): the cycle's preparation and
  // holds of the local clusters, and the flow that starts a step across clusters now, makes
  // it a top dog at a common future start, or leaves it idle with its reasons. ---
  void initializeScaleAcrossStepsMain();
  void prepare_scale_across_step_main(cmStep* step);
  void schedule_scale_across_step_main(cmStep* step);
  bool schedule_scale_across_now_main(cmStep* step, std::vector<ZqMCluster*>& clusters);
  // Null: the dispatching cycle. Returns when every cluster addressed answered or the wait
  // (half the response time-out, at least a second; on a step no longer than its timer) ran out.
  void synchronizeWithLocalClusters(cmStep* step);
  void unsynchronizeWithLocalClusters();
  void get_scale_across_scheduling_aid_main(cmStep* step, std::vector<ZqMCluster*>& clusters);
  bool schedule_scale_across_top_dog_main(cmStep* step, std::vector<ZqMCluster*>& clusters);

  // --- Grallix steps (cm/grallix/cmGxSchedule.cpp and its neighbours, cmGxSchedule.h): a
  // partition of the Grallix machine for the step, by name, reuse, size or shape, handed
  // back in the accumulator with one reference. forReservation 1: the partition of a
  // reservation (no reusable partitions, no user check, no boot). Every refusal adds its
  // reason once. Runs under "gx_machine.lock" then "gx_part_manager.lock", both for
  // writing, taken by schedule_grallix; scope null searches the negotiator's objects. ---
  // 0: a partition is in the accumulator; -1: none.
  int schedule_grallix(cmStep* step, Accumulator* acc, int forReservation, const GxSearchScope* scope = nullptr);
  // The helpers, under its locks; gx_scope is the scope of the search under way.
  int schedule_grallix_by_partition(cmStep* step, Accumulator* acc, class cmGxPartition* partition, int forReservation);
  int schedule_grallix_by_size(cmStep* step, Accumulator* acc, int forReservation);
  int schedule_grallix_by_shapes(cmStep* step, const std::vector<class Size3D>& shapes, Accumulator* acc,
                                 int forReservation);
  int schedule_grallix_by_shape(cmStep* step, const class Size3D& shape, int connection, Accumulator* acc,
                                int forReservation);
  int schedule_grallix_by_small(cmStep* step, int size, Accumulator* acc, int forReservation);
  int schedule_grallix_by_reusable_partition(cmStep* step, Accumulator* acc);
  // 0 when the booted partition of ours may serve the step (connection, drain, size or
  // shape), else -1. Also the per-cycle claim's test (the step's write lock held).
  int check_grallix_reusable_partition(cmStep* step, class cmGxPartition* partition);
  // A new candidate against the best so far by their reuse weight vectors: the loser is
  // deleted (candidate or best, nulled), and true when the search stops.
  bool evaluate_and_compare_grallix_solutions(class cmGxPartition*& candidate, class cmGxPartition*& best,
                                              const char* name);
  GxSearchScope gx_scope;
  // The objects every search of this scheduler takes when its caller names none (tests);
  // null: the negotiator's.
  const GxSearchScope* gx_fixed_scope = nullptr;
  // The Grallix branches of schedule_by_nodes and virtual_assign_single_step: the search
  // (whatfor 1: for a reservation) with a new partition named, and the chosen partition
  // recorded on the step with the reusable partitions it disturbs.
  int schedule_by_nodes_grallix(cmStep* step, Accumulator* acc, int whatfor);
  int virtual_assign_grallix(cmStep* step, Accumulator* acc);

  // --- The Grallix part of the cycle's set-up (cm/grallix/cmGxCycle.cpp): machine, drain
  // list, partitions and jobs read again, steps tied to their partitions, busy and reusable
  // partitions counted, the fair-share compute nodes. The objects are the negotiator's, or
  // a test's. ---
  struct GxCycleScope {
    class cmGxManager* manager = nullptr;
    class cmGxMachine* machine = nullptr;
    class cmGxPartitionManager* parts = nullptr;
    BTreeManager<class cmReservation, string>* reservations = nullptr;
    BTreeManager<cmStep, cmStep>* idle = nullptr;
    // The machine's reload, when it is not the manager's plain load (the daemon's takes the
    // model's lock itself and tells the bridge library where its messages go).
    std::function<int()> loadMachine;
  };
  void initializeGrallixResources();
  void initializeGrallixResources(const GxCycleScope& scope);
  // Each idle Grallix step claims the first reusable partition it could take; the earliest
  // claim weighs most.
  void preschedule_grallix_reusable_partitions(BTreeManager<cmStep, cmStep>& idle);
  void preschedule_grallix_reusable_partitions(BTreeManager<cmStep, cmStep>& idle, class cmGxPartitionManager* parts,
                                               class cmGxMachine* machine);
  static void tieStepToPartition(cmStep* s, class cmGxPartitionManager* parts, int dbId, int jobState);
  static void countGrallixComputeNodes(class cmGxMachine* machine);

  // --- Node selection helpers (NodeSelection.cpp): the accumulator's memory of the
  // machines tried, the rows of a task-geometry step, the preference passes. ---
  // -2 machine unusable; 1 checked before for entry n and reusable; -1 checked before and
  // not; 0 first check (now marked checked).
  int reuse_check(cmStep* step, Accumulator* acc, int n, cmMachine* m);
  // The machine offered to the rows of a task-geometry step: 1 when the rows are complete,
  // else 0 (mode 1: no resource check).
  int check_all_nodes(cmStep* step, Accumulator* acc, cmMachine* m, int& nodes_to_go, int mode);
  int process_secondary_nodes(cmStep* step, Accumulator* acc, Machine_Allocation* alloc, int prefer, int seq);
  int move_top_row_down(cmStep* step, Accumulator* acc, int& nodes_to_go);
  // Rows short of their minimum take parked machines; 0 when every row has its minimum.
  int preference_nodes_for_tg(cmStep* step, Accumulator* acc);
  // Node entries take their non-preferred machines up to the minimum (-1 when one stays
  // short), then up to the maximum (with limit 1 not past the step's remaining tasks).
  int preference_nodes(cmStep* step, Accumulator* acc, int limit);
  // 0 when every node entry holds its minimum, else -1.
  int minimum_nodes(cmStep* step, Accumulator* acc);

  // --- The cycle's first steps (CycleMarks.cpp) ---
  // The just-arrived mark of every step of the fast-path, preempted and global wait queues
  // and of the active reservations' bound steps goes.
  void initializeStepJustArrived();
  // Cycle positions from 0: the preempted queue, the active reservations' bound steps, the
  // global wait queue.
  void initializeStepQueuePositions();
  static int initializeStepQueuePositions(BTreeManager<cmStep, cmStep>& queue, int next);
  // Whether the cycle walking queue examines the step now: a coscheduled step only as the
  // first of its group it meets, when the whole group waits in the queue and is schedulable.
  bool isStepPrimaryCoSchedule(cmStep* step, BTreeManager<cmStep, cmStep>& queue);
  // The waiting steps that a step further down the waiting order may preempt this cycle.
  void initializeStepPreemptDependencies();

  // --- The test against the laid requirements (RequirementsTest.cpp). The caller holds the
  // step's machines, set the window and cleared the step's requirements. ---
  bool do_test_schedule_with_requirements(cmStep* step, BackfillPreemptMethod method);
  // The step, or its coscheduled group by ascending expected end, each tested with the ones
  // before it counted.
  bool test_schedule_with_requirements(cmStep* step, BackfillPreemptMethod method);

  // --- The cycle's last step (PostDispatch.cpp) ---
  // Starts the startable waiting steps, drops stuck ones, carries the top dogs into the next
  // cycle, frees the cycle's allocations and availability space, one virtual space left.
  void do_dispatching_post_process();

 private:
  // The "avodadures" stanza's START_CLASS rule, read once per configuration.
  const StartClassRule& avodaduresRule();
  StartClassRule avodadures_rule_;
  int avodadures_config_ = -1;
  // The windows an assignment holds on adapters until virtual_free_res_adapters.
  std::vector<std::pair<ZqAdapter*, AdapterReq*>> adapter_holds_;
  // The steps' PREFERENCES as node selection read them, each text once per cycle.
  std::unique_ptr<UserExprCache> preference_exprs_;
  // The first node's PREFERENCES for the machine: 1 met, 0 not met or not yet determinable.
  int preferred(cmStep* step, Node* first, cmMachine* m);
  static int64_t wallClockRemaining(cmStep* step);
  static void traceLongestWallClockLimit(bool entering, int64_t longest);
};

// The default scheduler: a negotiation between machines and idle steps.
class HoldandDefer : public Scheduler {
 public:
  HoldandDefer() : Scheduler(HOLD_AND_DEFER, 1, nullptr, 32) {}
  void scheduler_init() override {}
  // The daemon's negotiation (cm::do_negotiations).
  void do_dispatching() override;
  void inform_changes(cmMachine*) override {}
};

// An outside program schedules through the API; the negotiator's own cycle does nothing.
class API_scheduler : public Scheduler {
 public:
  API_scheduler() : Scheduler(API, 1, nullptr, 32) {}
  void scheduler_init() override {}
  void do_dispatching() override {}
  void inform_changes(cmMachine*) override {}
  void manage_wallclockqueue(cmStep*) override {}
};

template <class K>
int64_t Hard::computeLongestWallClockLimit(BTreeManager<cmStep, K>& queue) {
  traceLongestWallClockLimit(true, 0);
  int64_t longest = 0;
  queue.scan(
      [](cmStep* s, void* v, void*) {
        int64_t& most = *static_cast<int64_t*>(v);
        const int64_t e = wallClockRemaining(s);
        if (e > most) most = e;
      },
      &longest, nullptr);
  traceLongestWallClockLimit(false, longest);
  return longest;
}

// The backfill scheduler's start collection lives beside the schedulers.
#include "cm/sched/JobStartPreemptCollection.h"
