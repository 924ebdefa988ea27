#pragma once
// The negotiator's machine record: the shared machine with what only the central manager
// keeps of it: its lock ("cm_machine"), its index number (its bit in machine bit vectors and
// its slot in the machine table), its daemon-state flags, the times it was last heard from
// and came up, its run policy with the run classes and initiator limits rebuilt from it, its
// MACHPRIO and load average as raised by the steps started on it, the counts the scheduler
// charges, and its three queues (orders to its job queue daemon, orders to its execute-node
// daemon, and the local queue on which its reports are applied one at a time, in arrival
// order).
//
// Lock order: "serverpath", then the machine's lock, then "classpath".
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cm/machine/MachineSummary.h"
#include "cm/machine/MachineAccounting.h"
#include "cm/machine/cmMachineAffinity.h"
#include "lib/model/ResourceAmount.h"
#include "lib/model/ZqMachine.h"
#include "lib/thread/Semaphore.h"

class ClassRec;
class cmMachineGroup;
class MachineQueue;
class OutboundTransAction;
class RunClassRec;
class cmStep;

class cmMachine : public ZqMachine {
 public:
  // Bits of the daemon-state flags word.
  enum Flags {
    CONNECTED = 0x1,              // its job queue daemon is in contact
    SCHEDD_UP = 0x2,              // its job queue daemon is up and its jobs were asked for
    STARTD_UP = 0x4,              // its execute-node daemon is available
    SERVERPATH_UPDATE = 0x8,      // a change of its place on the server path is pending
    VERIFY_ON_RETURN = 0x10,      // ask the execute-node daemon to verify its jobs on return
    SEND_ALL_ACTIVE = 0x20,       // a request for all jobs of the job queue daemon runs
    ON_SERVERPATH = 0x40,         // it is on the server path
    STEP_ASSIGNED = 0x80,         // a step has been assigned to it
    INITIATORS_UNVERIFIED = 0x100,  // kept off the server path until its starters are known
    HEARD_FROM = 0x200,           // a collector transaction came from the machine
    MASTER_NODE_EXCLUSIVE = 0x400,
    STARTD_UPDATED = 0x1000,      // the first execute-node report has been applied
    VERIFYING_JOBS = 0x2000,      // the execute-node daemon was asked to verify its jobs
    INITIATORS_MISSING = 0x4000,  // not every starter in use is accounted for
    VERIFY_JOBS_NEXT = 0x8000,    // send a job verification at the next monitoring interval
    WAS_SCHEDD = 0x10000,         // a job queue daemon ran here once (kept when it goes down)
  };

  // Takes the next index number and the machine table's slot for it.
  cmMachine();
  // Gives the slot back (the number is never reused).
  ~cmMachine() override;

  // The machine with that index, null when none (or it is gone); the count of numbers given.
  static cmMachine* byIndex(int index);
  static int machineCount();

  // The negotiator's part of the machine's initialisation at every reading of the
  // configuration (machine lock held): logs its index and adapters, takes its ConsumableCpus
  // amount and hands it to the daemon's scheduler.
  void cmInit(const string& name);

  // The machine's lock, traced as "cm_machine"; fn is the caller's signature.
  void writeLock(const char* fn);
  void readLock(const char* fn);
  void unlock(const char* fn);

  int flags() const { return flags_.load(); }
  int hasFlag(int bit) const { return (flags_.load() & bit) != 0; }
  // A machine marked in contact with its job queue daemon, or that daemon up, is marked as
  // having run one for good.
  void setFlag(int bit) {
    if (bit & (CONNECTED | SCHEDD_UP)) bit |= WAS_SCHEDD;
    flags_.fetch_or(bit);
  }
  void clearFlag(int bit) { flags_.fetch_and(~bit); }
  // Sets (nonzero) or clears the connected flag.
  void set_connected(int on) { on ? setFlag(CONNECTED) : clearFlag(CONNECTED); }

  // Times in seconds of the library's wall clock (0: never).
  int64_t lastUpdate() const { return last_update_.load(); }
  void setLastUpdate(int64_t t) { last_update_.store(t); }
  int64_t upTime() const { return up_time_.load(); }

  // The queues (made on first use, kept while the record lives). The startd and schedd
  // queues aim at the daemons' configured stream ports.
  MachineQueue* startdQueue();
  MachineQueue* scheddQueue();
  // The schedd queue that carries the start orders of step (scheddQueue() for none): one
  // step's keep their order, those of different steps go side by side.
  MachineQueue* scheddQueue(const cmStep* step);
  MachineQueue* localQueue();
  // Hands tx to the queue for this machine; the queue's answer (1 when queued).
  int queueStartd(OutboundTransAction* tx);
  int queueSchedd(OutboundTransAction* tx);
  int queueLocal(OutboundTransAction* tx);

  // Applies an execute-node daemon's report, read from stream, to the record: 1 when it
  // decoded. A machine whose daemon was not available is marked available and a dispatching
  // cycle is asked for; one that was asked to verify its jobs on return gets VerifyJobs; a
  // new configuration time stamp rebuilds the initiators; then the machine's place on the
  // server path is re-evaluated.
  int startdInfo(ZqStream& stream);
  // Applies the report that carries the machine's adapter list: 1 when it decoded.
  int adapterInfo(ZqStream& stream);
  // The execute-node daemon said it shuts down: it counts as down ("Down", not running) until
  // a later report is applied, and leaves the server path.
  void startdShutdown();
  // [machine monitoring, MachineMonitor.cpp] The machine fell silent: both its daemons count
  // as down (job queue daemon state 7, execute-node daemon "Down", off the server path).
  // Machine lock held for writing.
  void machine_down();

  // [job queue daemon tracking, ScheddTracking.cpp] schedd_up: a transaction came from the
  // machine's job queue daemon (takes the machine lock; a first contact of an available
  // daemon resets it). schedd_reset(22 local, 180 relayed): the daemon (re)started: its steps
  // are marked and its jobs, reservations and queue asked for; the caller holds "Update
  // Queues" and the machine lock. schedd_down (machine lock held, let go meanwhile): its
  // waiting steps are requeued as schedd-down. check_schedd: 1 while it is up, else the
  // send-all state is dropped. verify_steps: after a full job list, the steps it did not
  // report end Terminated. A 180 from another cluster's daemon names that cluster: the
  // orders that answer it prove this cluster there.
  void schedd_up();
  // The job queue daemon's own report (19, 23): 1 when it decoded. Only the daemon's own
  // fields are taken (takeScheddReport): the rest of the record is the execute-node daemon's.
  // A fenced daemon's report is read and dropped; one that changes the daemon's availability
  // resets it or takes it down.
  int scheddInfo(ZqStream& stream);
  // The job queue daemon's fields of a report: its state and its job counts. Machine lock held.
  void takeScheddReport(const ZqMachine& report);
  void schedd_reset(int number, const string& peer_cluster = string());
  // state: the daemon's state from now on; a daemon that reported itself drained, draining
  // or flushed stays so (only a daemon not heard from is down).
  void schedd_down(int state = SCHEDD_DOWN);
  int check_schedd();
  void verify_steps();
  // The steps whose job queue daemon this machine is, each with a reference for the caller.
  std::vector<cmStep*> scheddSteps();
  // Sets (on) or clears the verify mark of every step of scheddSteps().
  void markSteps(bool on);
  // Discards its job queue daemon's reports while set (its spool was taken over).
  std::atomic<int> fenced{0};
  // What the machine's master last reported running there (-1: not known).
  int startd_runs_here = -1, schedd_runs_here = -1;

  // [machine groups, MachineGroup.cpp] The machine's group (null: ungrouped); the machine
  // holds a reference on it. Its own summaries, built while it is compared and freed after
  // each grouping, and its resource enforcement settings.
  cmMachineGroup* getMachineGroup() const { return machine_group_; }
  void setMachineGroup(cmMachineGroup* group);
  MachineSummaries summaries{"machine"};
  MachineEnforcement enforcement;

  // A machine record named inside another record (the machines of a step that a job queue
  // daemon sends back) is the sender's copy, made when the step was dispatched: its values are
  // read and dropped. Only the machine's own reports (decodeReport) change the record.
  int decode(ZQ_Specification spec, ZqStream& stream) override;

  // The run policy (null until a report brought one): the base record's, taken over here with
  // the START text's cache emptied. The caller holds the machine lock.
  using ZqMachine::runpolicy;
  void setRunpolicy(std::unique_ptr<ZqRunpolicy> policy) override;
  // A decoded CPU list, module or core manager goes to the affinity managers; one that
  // describes the processors the machine has already leaves its accounting as it is.
  void takeProcessorManager(ZQ_Specification spec, Context* manager) override;
  // The affinity managers go out with the record (the machine query shows them).
  Context* sentProcessorManager(ZQ_Specification spec) const override;
  // 1 when one of its adapters, in list order, is adapter.
  int hasAdapter(ZqAdapter* adapter);
  // The START expression's text (cached until emptied): empty without a run policy, "(null)"
  // for a policy without one.
  string& getSTARTExpr();
  // The execute-node daemon's state makes the machine usable: "Idle", "Running", "Busy".
  bool check_state_avail();

  // Initiators. get_runclass: the machine's run class of the class, made on first use.
  // set_initiators rebuilds the run classes' maxima and max_starters / dstg_max_starters from
  // the run policy; check_initiators compares the starters in use with what the negotiator
  // counts and moves INITIATORS_UNVERIFIED, INITIATORS_MISSING, VERIFY_JOBS_NEXT and
  // VERIFYING_JOBS. All under the machine lock, with a run policy.
  RunClassRec* get_runclass(ClassRec* cls);
  RunClassRec* find_runclass(const char* name);
  int runclassCount() const { return static_cast<int>(runclasses_.size()); }
  // The run classes in the run-class tree's order (by class name).
  std::vector<RunClassRec*> runclassList() const;
  void set_initiators();
  void check_initiators();
  // A job queue daemon's steps are known anew (its full job list was filed): every machine
  // that reported starters in use the negotiator did not account for is checked again with
  // that report, and joins the server path once they are, without waiting for its next
  // report. A restarted negotiator learns of the running steps after the machines' first
  // reports. Takes "serverpath" (read) and each machine's lock in turn.
  static void recheck_initiators();
  // Every run class is scanned again at the next negotiation (rescan mark and stamps cleared).
  void rescanRunclasses();

  // The server path. check_server_avail: may it be there (initiators, START)? update_serverpath
  // (machine lock held) re-evaluates MACHPRIO and availability and starts a server-path thread
  // when its place must change; do_update_serverpath, on that thread, moves it.
  bool check_server_avail();
  void update_serverpath();
  static void start_update_serverpath(void* machine);
  void do_update_serverpath();
  int onServerpath() const { return hasFlag(ON_SERVERPATH); }
  // After a report was decoded (machine lock held): 1 when it changed the machine enough to
  // matter (changed forces it), else 0; works the load raises off.
  int update_from_context(int changed);
  // Raises the load average by n increments and re-evaluates MACHPRIO (machine lock held; the
  // caller has taken it off the server path).
  void adjust_loadavg(int n);
  // Marks the machine changed for the scheduler: the daemon's scheduler is told (which sets
  // the changed time and its own); without a scheduler the changed time is set here. The
  // caller holds the machine lock, under which the vector maps read the changed time.
  void informChanges();
  // The advance reservation a step needing the machine in virtual space `space` would
  // overlap (cm/reservation/ReservationSchedule.h); empty when none is found.
  string getOverlapReservationID(int space);
  // The advance reservations that hold the machine, by id (what its query lists): one joins,
  // leaves, or is put back in its place after its ordering fields changed. Each under the
  // machine's lock, which the caller must not hold; a null reservation is only logged.
  void addReservation(class cmReservation* r);
  void removeReservation(class cmReservation* r);
  void requeueReservation(class cmReservation* r);

  // The machine's share of the resource verbs (MachineAccounting.h) in role, on its counts,
  // its run classes and the daemon's scheduler's idle-machine count.
  void decreaseRequirementsOnResources(int role, cmStep* step, int tasks, int exclusive,
                                       cmStep* other, int dstgTasks);
  void decreaseRealResourcesByRequirements(int role);
  void increaseRealResourcesByRequirements(int role);
  void decreaseVirtualResourcesByRequirements(int role);
  void increaseVirtualResourcesByRequirements(int role);
  // steps using the machine.
  ResourceAmount<int> steps_running{1};

  // The step's REQUIREMENTS on this machine: 0 met (or none), -8 cannot be evaluated, -9 not
  // met. The caller holds the machine lock.
  // With a cache the step's parsed text is read from it (a pass over many machines).
  // trace: whether the requirement line is kept (-1: ask the printer).
  int checkStepRequirements(cmStep* step, class UserExprCache* cache = nullptr, int trace = -1);

  // Fields, in the order the scheduler's parts rely on.
  int consumable_cpus = 0;
  int last_startd_configtime = 0, last_startd_microsec_time = 0;
  float adjusted_loadavg = 0;
  int loadavg_adjust_count = 0;
  float machprio = 0;
  float new_machprio = 0;
  int down_count = 0;
  ResourceAmount<int> steps_scheduled{1};
  ResourceAmount<int> tasks_running{1};
  ResourceAmount<int> dstg_tasks_run{1};
  ResourceAmount<int> exclusive_use{1};
  int preempt_mark = 0;
  int virtually_preempted_steps = 0;
  // The top dogs that plan to use the machine (kept by the backfill scheduler).
  std::vector<class TopDog*> top_dogs;
  // The data-staging window allocations whose step is planned on the machine (kept by the
  // allocations themselves, from their recording to their removal).
  std::vector<class SchedWindowAllocation*> sched_window_allocations;
  ResourceAmount<int> reservation_count{1};
  // The job queue daemon's limit of scheduled steps; the configuration's reading sets it
  // (max_jobs_scheduled, none by default). A record made after that reading has no limit: a
  // limit of 0 would keep every step of its daemon from being scheduled (at a scale-across
  // local cluster the main cluster's daemon, which owns the copies, is such a record).
  int max_jobs_scheduled = -1;
  int preempted_initiators = 0;
  int dstg_preempted_initiators = 0;
  // The initiator limits rebuilt from the run policy. (ZqMachine::max_starters is the value
  // the daemon reports; it becomes the run policy's maximum tasks per machine.)
  int max_starters = 0;
  int dstg_max_starters = 0;
  int64_t last_swap_space = 0, last_disk = 0;
  int64_t changed_time = 0;
  const int machine_index;
  // Its processors for affinity scheduling: CPU list, multi-chip-module and core managers.
  cmMachineAffinity affinity;
  // Steps whose processors could not be charged yet: they hold machines here but the
  // execute-node daemon has not reported since the negotiator learnt of them. Each entry
  // holds a reference; changed under the machine's lock by the step accounting.
  std::vector<cmStep*> unaccounted_recovery_steps;
  // The steps of that list that the daemon's first report let us charge, with the processors
  // charged (a step reference and a usage reference each) and the core request they were
  // charged by: given back when the step leaves.
  struct RecoveredStep {
    cmStep* step;
    class CpuUsage* usage;
    PCoreReq cores;
  };
  std::vector<RecoveredStep> recovered_steps;
  // The processors the step uses here, all its nodes together (a new usage, one reference),
  // or null when it uses none. Machine lock held.
  class CpuUsage* stepCpuUsage(cmStep* step);
  // The usage's processors taken from (given back to) the CPU, module and core managers; the
  // core manager also counts the cores held whole by the step's core request. Machine lock
  // held.
  void takeProcessors(class CpuUsage* usage, const PCoreReq& cores);
  void returnProcessors(class CpuUsage* usage, const PCoreReq& cores);
  // The daemon's first report: each step of the unaccounted-recovery list is charged to the
  // CPU, module and core managers now and moves to recovered_steps. Machine lock held.
  void accountRecoveredSteps();
  // Takes the step's processors back from the managers: its entry of recovered_steps, or
  // (never charged) its entry of the unaccounted-recovery list. Machine lock held.
  void releaseRecoveredStep(cmStep* step);

 private:
  // Decodes the execute-node daemon's machine record from stream into this one (the job
  // queue daemon's state and step counts stay its own once it reports); 1 when it did.
  int decodeReport(ZqStream& stream);
  // A report without a run policy, from a daemon that never sent one, still brings the START
  // text and MAX_STARTERS.
  void takeReportedRunpolicy();
  // The affinity managers' view of the machine as reported (name, SMT state, resource-set
  // support, consumable CPUs).
  void syncAffinity();
  MachineCounts counts();
  // The load average as a 32-bit float, as the record's rules compare it.
  float reportedLoad() const { return static_cast<float>(load_average); }

  Semaphore lock_{1, 0, 0};
  std::atomic<int> flags_{INITIATORS_UNVERIFIED};
  std::atomic<int64_t> last_update_{0};
  std::atomic<int64_t> up_time_{0};
  bool policy_reported_ = false;  // set when a decode brings a run policy
  bool policy_on_wire_ = false;   // a report ever brought one
  cmMachineGroup* machine_group_ = nullptr;  // [machine groups]
  string start_text_;
  // By class name, in byte order.
  std::map<std::string, std::unique_ptr<RunClassRec>> runclasses_;
};
