#pragma once
// The negotiator's record of one job step: the shared step plus the links to its job, user,
// group and class records, the arrival data that orders the queues, the inputs of the system
// priority (SYSPRIO), the wall-clock expectations of backfill, and the working state of
// matching and preemption. The library's decoder makes it (the daemon's factory hook);
// initialize() runs once when the step arrives, before it is queued.
#include <sys/time.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "lib/model/JobStep.h"
#include "lib/model/RecordFields.h"
#include "lib/thread/Semaphore.h"
#include "lib/util/BitArray.h"
#include "lib/util/String.h"
#include "cm/model/SharedVector.h"

class AuxClassRec;
class ClassRec;
class GroupRec;
class OutboundTransAction;
class ScaleAcrossStepData;
class TopDog;
class UserRec;
class ZqMachine;
class cmJob;
class cmMachine;
class cmReservation;
class RejectedStepMach;

// What starting a step leaves on it, made the first time one of it is written (an idle step
// that never started holds none): the orders about the step still waiting in machine queues,
// under their own lock; the job key as decimal text, set as a start order is sent; the
// machine named by a job queue daemon's rejection report, kept for the negotiator thread; the
// machines that rejected the step and are avoided by it until their reject queue records
// expire, the latest first (guarded by the step's lock); the machines the hold-and-defer
// assignment charged (one step and one class initiator each), given back with the machines;
// the step's machines reported down, for the notice to its job queue daemon.
struct cmStepDispatch {
  UiList<OutboundTransAction> pending_transactions;
  Semaphore transaction_lock{1, 0, 0};
  string job_key_text;
  string rejecting_machine;
  UiList<RejectedStepMach> reject_list;
  std::vector<cmMachine*> assign_charges;
  Vector<string> down_machine_names{0, 5};
};

// The preemption record of a step, made when a preemption or a resumption is first recorded:
// who preempted the step, when that was decided and when it is planned to end (-1: not
// known), the situation (0 running, 1 preempted, 2 starting, 3 top dog) and the kind (0
// preemption, 1 resumption); generatePreemptionLog appends it to the step's preemption
// history as one line.
struct cmStepPreemptLog {
  string preempting_steps;
  int64_t preempt_log_time = -1;
  int64_t resume_log_time = -1;
  int preempt_log_kind = 1;
  int preempt_log_source = 0;
  string preemption_history;
};

class cmGxPartition;

class cmStep : public JobStep {
 public:
  // Bits of step_flags.
  enum {
    VERIFY_REQUESTED = 0x1,
    QUEUE_CHANGED = 0x2,
    JUST_ARRIVED = 0x4,
    COUNTED_QUEUED = 0x8,
    ACTIVE_IN_JOB = 0x10,
    REAL_COUNTED = 0x20
  };
  // Bits of the shared flags word that only the negotiator reads.
  enum { IMMEDIATE = 0x10000 };

  cmStep();
  ~cmStep() override;

  // Arrival: links the records, corrects a transient state, counts the step and computes its
  // SYSPRIO. 0 when done; -1 when the step's user, group or class has neither its own stanza
  // nor a "default" one: the step is kept, its refusal reason set, and the new-step check
  // refuses it (Not Run) instead of the daemon stopping.
  // A step reported in a state that no queue holds (Rejected, Vacated, Submission Error, a
  // number outside the table) is marked Not Run with its refusal reason set.
  int initialize();
  // Where an arriving step in the reported state goes: as it is, or first corrected.
  enum ArrivalPlacement {
    ARRIVES_AS_IS, ARRIVES_IDLE, ARRIVES_HELD, ARRIVES_STARTING, ARRIVES_RUNNING,
    ARRIVES_REMOVED, ARRIVES_REFUSED
  };
  static int arrivalPlacement(int reported);
  // Why the step cannot be scheduled at all ("" when nothing is known against it).
  const string& refuseReason() const { return refuse_reason; }

  // The SYSPRIO of the step: the fixed queue system priority, or the configured expression
  // evaluated with the step's variables (0 when it cannot be evaluated).
  int calculate_sysprio();
  // Stores a SYSPRIO result: the system priority always, the queue system priority when it
  // changes (the old value kept as the previous one).
  void setSysprio(int p);

  using JobStep::fetch;
  Element* fetch(ZQ_Specification spec) override;
  bool fetchesTableValue(ZQ_Specification spec) const override {
    return spec != SPEC_StepDispatchTime && spec != SPEC_StepConsideredTime;
  }
  // The SYSPRIO variables, then the step's own.
  Element* fetch(const char* name) override;
  // Whether name is one of the variables fetch adds to the shared step's.
  static bool ownVariable(const char* name);
  int insert(ZQ_Specification spec, Element* value) override;
  // The dispatch time goes through insert, which keeps it.
  int decodeValue(ZQ_Specification spec, int kind, ZqStream& stream) override {
    return spec == SPEC_StepDispatchTime ? -1 : JobStep::decodeValue(spec, kind, stream);
  }
  // The clusters a job queue daemon reports holding a copy of a scale-across step (40120):
  // the names of those this negotiator knows, kept in the step's scale-across data.
  int decode(ZQ_Specification spec, ZqStream& stream) override;
  // The state reported by a job queue daemon becomes the current state.
  int verify_content() override;
  // The shared record; a scale-across step adds nothing of its own outside a job query on
  // the main cluster.
  int encode(ZqStream& stream) override;

  // A new dispatch time (0 clears it): the key held is given back and, for a time whose low
  // 32 bits are not 0, a new key taken.
  void dispatched(int64_t when);
  // The job key: a key from the daemon's pool, shifted left by 16 bits for a scale-across
  // step (so it is kept in 64 bits). -1 when none.
  int64_t createJobKey();
  void recordJobKey();
  void returnJobKey();
  void createAcctKey();

  // Wall clock (seconds, 64-bit, saturating instead of wrapping).
  void adj_expected_end_time(int64_t seconds);
  void adj_soft_limit_end_time(int64_t seconds);
  // Under the backfill scheduler a preempted step gives back the real resources it holds on
  // its machines (it keeps the machines) and is marked released by preemption.
  void preempt_used_resources();
  int64_t expectedWallClockRemaining();
  int64_t expectedEndTime(int64_t now);
  // With E the step's expected end when it starts at the current virtual space's time: it
  // runs during [a, b) (starts before b, ends after a); it ends by t. In 64 bits: an end
  // past any 32-bit limit is still compared as it is.
  bool overlapsTimeRegion(int64_t a, int64_t b);
  bool willEndBy(int64_t t);
  virtual void updateWallClockUsed();
  // The step's wall-clock hard limit (-1: none).
  int64_t wallClockHardLimit();
  // Whether the running step, running seconds longer than planned (0: as planned), would
  // meet a reservation occurrence on its machines; a reservation it is bound to (from its
  // occurrence on) is its own. Under "Update Queues" (ReservationOverlap.cpp).
  bool overlapWithReservation(int64_t seconds);

  // Back to the submitted node layout when the step returns to the idle queue.
  void transformStep();
  void updateOldestZQVersion();
  void removeMachines();
  bool usesMachine(ZqMachine* m);
  bool usesMachine(Vector<string>& names);
  // The reservation record the step is bound to now, with a reference the caller releases
  // (rel_ref): a one-time reservation itself, for a recurring one its current occurrence;
  // null when the step is unbound or its reservation is unknown.
  cmReservation* getCurrentReservation();
  void removeAdapters();
  bool isSchedulable() const {
    return (state == IDLE || state == PREEMPTED) && in_start_collection == 0;
  }
  bool isCoscheduled() { return (stepVars().flags & StepVars::COSCHEDULED) != 0; }
  // The step's lock without its trace lines, for loops that asked the printer once that
  // nobody keeps them.
  void writeLockUntraced() { stepLock.p(); }
  void unlockUntraced() { stepLock.v(); }

  // Preemption rules between steps (the PREEMPT_CLASS rule of this step's class).
  int getPreemptRuleForSingleStep(cmStep* other, int& mode, int& method);
  int getPreemptRuleForStep(cmStep* other, int& mode, int& method);
  int getPreemptRuleForStep(cmStep* other, int& mode);
  int canPreemptStep(cmStep* other);
  bool canPreempt();
  bool isStepPreemptable();
  bool sharesMachinesWithStep(cmStep* other);
  // Appends the preemption record to the history as one line: kind, decision time, preempted
  // by, planned time, situation, each followed by "#" (times "%m/%d %H:%M:%S" local, or
  // "N/A" below 0); a resumption line takes the place of a resumption line at the end.
  // Always 0. The step's write lock held.
  long generatePreemptionLog();
  // The preemption log lines of what preempting the step releases (category 0x100000).
  void log_preempted_resources();
  // Precedence of a selection mode and of a preemption method when entries combine; -1 for
  // a code that has none.
  static int modePrecedence(int mode);
  static int methodPrecedence(int method);

  // The active-transactions list (StepTransactions.cpp): a machine queue took or let go of
  // an order about this step; the orders still waiting are purged when the step terminates.
  int enqueued(OutboundTransAction* t);
  void dequeued(OutboundTransAction* t);
  void purgeTransActions();
  // Before a start order encodes the step (JobStartCommand.cpp): the home machine's primary
  // address, netmask and network, and each machine's address and netmask in its usage record,
  // for a checkpointed parallel Drovane step. 0 when done or not needed, -1 when some adapter
  // information is missing (what was stored before stays).
  int drovaneAddTavekPmdAdapterInfo();

  // The top-dog data the job query shows (the scheduler's part, beside its top dogs): the
  // mark and the reserved start from the dog (top_dog set only for a persistent one), their
  // clearing, and the report of how the start changed since the last cycle, made before the
  // new data is set. The caller holds the step's lock.
  void setTopDogData(TopDog* dog);
  void clearTopDogData();
  void printTopDogData(TopDog* dog);

  // A readable text of the step's nodes and their machines, appended to out.
  string& format(string& out, const string& indent);

  // The arrival counter behind arrival_seq.
  static unsigned GlobalStepCnt;

  // The job key: the pool key, shifted left by 16 bits for a scale-across step, in 64 bits
  // so the shift never overflows; -1 when none. The shared step's jobKey mirrors it while it
  // fits an int.
  int64_t job_key = -1;
  uint64_t acct_key = 0;
  int preempt_count = 0;

  // Negotiator fields.
  cmMachine* schedd_machine = nullptr;  // counted
  ZqMachine* first_machine = nullptr;
  UserRec* user_rec = nullptr;
  GroupRec* group_rec = nullptr;
  ClassRec* class_rec = nullptr;
  AuxClassRec* user_class_rec = nullptr;
  AuxClassRec* group_class_rec = nullptr;
  cmJob* cm_job = nullptr;  // counted
  std::vector<ZqMachine*> run_mach;
  bool has_run_mach = false;
  // The node instances the step asks for, summed in 64 bits (a user's counts may be anything).
  int64_t instanceTotal();
  // The machine array's slots: one per node instance a plan can place, each node counted at
  // most once per machine the cluster knows, so a hostile count sizes nothing by itself.
  size_t machineSlots(size_t machines);
  // The parts made on demand: make() to write, view() to read without making, find() for
  // the part itself when it was made.
  OnDemand<cmStepDispatch> dispatch_part;
  OnDemand<cmStepPreemptLog> preempt_log;
  // How many orders about the step still wait in machine queues.
  int pendingTransactionCount();
  // Whether the step's processes can be suspended where it runs (set when the step is made).
  unsigned char suspendable = 1;
  string sched_messages;
  int64_t vector_map_time = 0;
  int qdate = 0;
  int64_t order_date = 0;
  int64_t exec_size = 0;
  unsigned arrival_seq = 0;
  int queued_state = 0;
  struct timeval queue_entry_time = {0, 0};
  int64_t assigned_stamp = 0;
  double change_stamp = 0;
  // The negotiation that last sorted the step among alike steps, its group there (-1:
  // examined alone) and the limit flags of the step as that negotiation left them; the
  // negotiator thread's alone, beside change_stamp so that a look at a step reads one line.
  unsigned negotiation_cycle = 0;
  int negotiation_group = -1;
  unsigned negotiation_limits = 0;
  std::vector<BitVector*> step_vector;
  int map_machine_number = -1;
  int assigned_count = 0;
  int step_flags = 0;
  int in_start_collection = 0;
  std::vector<int> geometry_order;
  // Per machine index, from the vector map; steps that took one alike step's map share it.
  SharedVector<int> node_qualified;
  int recreate_step_vector = 0;
  SharedVector<int> max_machine_tasks;
  int max_cluster_tasks = 0;
  int machine_usable = 0;
  int remaining_tasks = 0;
  unsigned char coschedule_follower = 0;
  unsigned char recurring_checked = 0;
  int64_t expected_end_time = 0;
  int64_t hard_end_time = 0;
  int64_t soft_end_time = 0;
  // SYSPRIO inputs.
  int GroupQueuedJobs = 0, GroupRunningJobs = 0, GroupTotalJobs = 0, GroupTotalShares = 0,
      GroupUsedShares = 0, GroupUsedGxShares = 0;
  int UserQueuedJobs = 0, UserRunningJobs = 0, UserTotalJobs = 0, UserTotalShares = 0,
      UserUsedShares = 0, UserUsedGxShares = 0;
  int JobIsGrallix = 0;
  // What the Grallix job counts hold of the step (cmGxManager::incrementGxJobCounts); 0 none.
  int gx_counted = 0;
  // The step's Grallix partition, with one reference held (null: none). The partition
  // marks the step it runs without a reference: letting the partition go, or the step's
  // end, clears that mark so that it never points at a freed step.
  cmGxPartition* gxPartition() const { return gx_partition_; }
  void gxPartition(cmGxPartition* partition);
  // The reusable partitions (ids) that the planned partition disturbs: emptied when a search
  // considers reusable partitions, filled when the step is assigned a partition; the start
  // takes them down first.
  std::vector<string> gx_interfering;
  // Set while the step holds a planned partition (assigned by the scheduler, cleared when the
  // plan is undone).
  int gx_partition_assigned = 0;
  // The partition type of a named partition booted for the step in a high-throughput mode;
  // -1 when none was.
  int gx_booted_partition_type = -1;
  // True when every interfering partition is gone from the manager (null: the daemon's) or
  // FREE; the starting step waits for it. No lock of its own (cm/grallix/cmGxReuse.cpp).
  bool interferingPartitionsAreFree(class cmGxPartitionManager* manager = nullptr) const;
  // The step's gx_requirements hold on the BP (an empty text always does); evaluated from
  // the expression read at submission, never parsed again here (cm/grallix/cmGxFit.cpp).
  // The caller holds the step's lock.
  bool gxRequirementsSatisfied(class cmGxBP* bp);
  int QDate = -1;
  int sched_node_count = 0;
  TopDog* top_dog = nullptr;
  // The data-staging schedule window the step is planned in (set and cleared by the window).
  class SchedWindow* sched_window = nullptr;
  // 1 while the step holds a top dog's reserved start (topDogStartTime), since the end of the
  // cycle that made it.
  int top_dog_mark = 0;
  int soft_limit_reached = 0;
  // Hold times (seconds): the user holds' total so far and when the system hold began (the
  // current user hold's start is the shared step's userHoldTime).
  int64_t user_hold_total = 0;
  int64_t system_hold_time = 0;
  int64_t last_dispatch_time = 0;
  int queue_position = 0;
  // Which waiting queue queue_position counts on (StepQueues: 1 system preempted, 2 global
  // wait, 4 fast path; 0 none), and when a deferred step may be queued (seconds; 0 none).
  int queue_kind = 0;
  int64_t deferred_until = 0;
  unsigned char preempt_candidate = 0;
  unsigned char preempt_released = 0;
  // The shared step's list, which a job query sends along.
  Vector<string>& preempt_wait_list = preemptWaitList;
  unsigned char preempt_wait_ready = 1;
  int vacated = 0;
  unsigned char resources_taken = 0;
  // The preempt method of the tracker's real take in force (-1: none), and whether it took
  // the step's adapter windows: its give-back returns exactly that.
  int real_take_method = -1;
  unsigned char real_take_adapters = 0;
  unsigned char virtually_counted = 0;
  unsigned char fastpath = 0;
  int top_dog_fudge = 0;
  int completion_code_cm = 0;
  // Disk space the step needs on a machine (the machines' report unit; 0: none).
  int64_t disk_requirement = 0;

  // The fair-share inputs of SYSPRIO: the owner's and the group's allocated, used and used
  // Grallix shares (all 0 unless fair share is in effect).
  void get_fair_share_values();

  // Scale-across data (ScaleAcrossStepData.h): made for a step marked scale-across (or one
  // that brings its totals, 40123 and 40124) and freed with the step. getScaleAcross is only
  // for a step that has it; findScaleAcross answers null for one that has not.
  void initializeScaleAcrossStepData();
  ScaleAcrossStepData* getScaleAcross();
  ScaleAcrossStepData* findScaleAcross() { return scale_across_data_; }
  bool isScaleAcross() { return (stepVars().flags & StepVars::SCALE_ACROSS) != 0; }
  // The notes of the step's distribution to the local clusters (clusters unknown or down),
  // which open its query message on the main cluster. Few steps have any: the text is made
  // on the first note and goes with the step.
  const string& distributionNotes() const;
  void addDistributionNote(const string& text);
  void clearDistributionNotes();
  // The step leaves the negotiator: a thread waiting on one of its exchanges wakes and stops.
  void scaleAcrossRemoved();
  // "_scale_across_lock": the scale-across data; taken after the step's own lock.
  Semaphore scale_across_lock{1, 0, 0};

 private:
  cmGxPartition* gx_partition_ = nullptr;
  // Links the user, group and class records and takes the stanza priorities; "" when all
  // were found, else why not.
  string linkRecords();
  // Moves the step to a corrected state with the arrival's state-change trace.
  void correctState(int to);
  RareText refuse_reason;
  ScaleAcrossStepData* scale_across_data_ = nullptr;  // owned
  struct DistributionNotes {
    string text;
  };
  OnDemand<DistributionNotes> distribution_notes_;
};

// The step paths' dump: "orphanpath: <id>" for each step of the orphan path, a blank line,
// then each step of the step path, each path under its lock in turn (never both).
void write_step_paths(FILE* out);
