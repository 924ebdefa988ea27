#pragma once
// The negotiator daemon object: one per process (cm::thecm), built by main before the frame
// runs. It names the negotiator's ports and local socket, fills its inbound command table,
// makes the library's decoders create the negotiator's own records, reads its settings,
// runs the negotiator thread and its interval timers, and stops them in order.
//
// Lock order: "Configuration", "serverpath", "Update Queues", then "JobStartPreemptCollection"
// or a machine's lock, then step locks. "new_jobs_list", "pending_status_update_lock",
// "queue_dirty_flags" and the reconfiguration flag's lock are taken alone and briefly.
#include <atomic>
#include <cstdio>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "cm/daemon/JobKeys.h"
#include "cm/machine/MachineGroup.h"
#include "cm/machine/MachineMonitor.h"
#include "cm/machine/ServerPath.h"
#include "cm/daemon/cmSettings.h"
#include "cm/queues/cmTimeDelayQueues.h"
#include "cm/reservation/ReservationQueues.h"
#include "cm/daemon/cmTimers.h"
#include "cm/scale/ClusterStates.h"
#include "lib/frame/ListenInfo.h"
#include "lib/frame/NetProcess.h"
#include "lib/model/Reservation.h"
#include "lib/object/BTreeManager.h"
#include "lib/model/ZqCluster.h"
#include "lib/thread/Event.h"
#include "lib/thread/Semaphore.h"
#include "lib/thread/Timer.h"
#include "lib/util/Hashtable.h"
#include "lib/util/SimpleVector.h"
#include "lib/util/UiList.h"

class ClusterAvailabilityVSpace;
class FileDesc;
class cmGxMachine;
class cmGxManager;
class cmGxPartitionManager;
class ClusterMembership;
class RemoteCMContactOutboundTransaction;
class ResourceAllocation;
class TopDog;
class cmFairShareHashtable;
class cmJob;
class cmMachine;
class cmStep;
class Machine_Allocation;
class RunClassRec;
class Scheduler;
class StepQueues;
class ScanSteps;
class UserCommand;
class UserRec;
class ZqMCluster;

class cm : public ZqNetProcess {
 public:
  // Ports when the configuration sets none.
  enum { DEFAULT_STREAM_PORT = 9614, DEFAULT_COLLECTOR_PORT = 9612, DEFAULT_MASTER_PORT = 9616 };
  // Longest wait, at shutdown, for the main cluster's answer to the local negotiator's stop.
  enum { MAIN_CLUSTER_ANSWER_WAIT_MS = 30 * 1000 };
  // Longest wait for the negotiator thread to end its cycle at shutdown.
  enum { NEGOTIATOR_STOP_WAIT_MS = 60 * 1000 };
  typedef cmJobKeys::DuplicateKey DuplicateKey;

  static cm* thecm;

  cm();
  ~cm() override;

  // The frame's operations.
  void startThreads() override;
  void initialize(int argc, char** argv) override;
  void config() override;
  void set_sigs() override;
  const char* netprocessService() override { return "Zorq_negotiator"; }
  int netprocessStreamPort() override;
  const char* netprocessUnixPath() override;
  const char* myName() override { return "Zorq_negotiator"; }
  const char* myDebugName() override { return "cm_debug"; }
  void form_logfilename(string& name) override;
  string get_debugflags() override;
  int get_max_log_size() override;
  int get_max_logbuffer_size() override;
  int get_trunc_on_open() override;
  Machine* init_cm() override;
  void init_cm_recovery() override {}
  void init_params() override;
  int transactionOrigin() override { return 3; }
  const char* myDCEName() override { return "Zorq_negotiator_DCE"; }
  void handleSigint() override;
  void handleSigterm() override;
  // Interval below 1: reconfigures at once; else marks the reconfiguration pending and wakes
  // the negotiator thread, which runs it.
  void handleSighup() override;
  virtual int default_timer_interval() { return 60; }

  // The collector listener on the collector port.
  int startCollectorConnectionThread();
  int collectorPort();
  InetListenInfo& collectorListener() { return collector_listener; }
  // The master daemon's stream port on this machine.
  int masterPort();
  // Starts the negotiator thread; 1 when it runs, else the two failure messages and 0.
  int startNegotiatorThread();

  // The factory's records of the negotiator; the caller owns them.
  static cmJob* allocJob();
  static cmStep* allocStep();
  static cmMachine* alloccmMachine();
  // A machine initialised for the negotiator; told to the scheduler (with its index number)
  // once one exists.
  void incMachineIndex(cmMachine* machine);
  // The negotiator keeps no administrator lists of its own.
  void init_admin_lists() {}

  // Job keys (the pool's own comments tell the rules).
  int createJobKey() { return job_keys.createJobKey(); }
  void recordJobKey(cmStep* step, int key);
  void returnJobKey(cmStep* step, int key);
  cmJobKeys& jobKeys() { return job_keys; }

  // Configuration. reconfig rereads everything under "Configuration" (write), "serverpath"
  // and "Update Queues"; performPendingReconfig runs a reconfiguration SIGHUP left for the
  // negotiator thread (true when it did).
  void reconfig();
  bool performPendingReconfig();
  void setReconfigFlag(bool on);
  bool needsReconfig();
  // The values of the last reading of the configuration.
  const cmSettings& settings() const { return settings_; }

  // The negotiator thread. A thread that wants a dispatching cycle sets cycle_requested,
  // logs its own "... requests NEGOTIATOR CYCLE" line and calls tapNegotiatorThread.
  static void negotiateThread(void* daemon);
  void startNegotiations();
  void tapNegotiatorThread();
  void processPendingWork();
  int pendingStatusUpdates();
  // A status report's (step, command) pair, on the fast-path pair of lists for a fast-path
  // step; the entry keeps the report's reference on the step (cm/trans/StatusUpdates.cpp).
  void pendingStatusUpdate(cmStep* step, int command);
  // Takes every queued pair (fast path first) and applies each; the number applied.
  int processPendingStatusUpdates();
  void processPendingStatusUpdate(cmStep* step, int command);
  // Lets go of the work the negotiator thread did not take before it ended: the queued
  // reports' steps and the received jobs not yet filed (their references are the lists').
  void dropPendingWork();
  // Ends the negotiator thread after its current cycle and waits for it (on the library's
  // clock, at most timeout_ms); 1 when it has ended or never ran.
  int stopNegotiator(int64_t timeout_ms);
  int negotiatorRunning();

  // The orderly stop (SIGINT, SIGTERM, a negotiator thread that cannot start): a local
  // cluster of a scale-across multicluster tells its main cluster and waits, bounded, for
  // the answer; then the negotiator thread, the timers and the frame stop and main returns.
  void shutdown();
  // After the frame has stopped: the steps still held leave as terminated ones do (off every
  // queue and path), so that they and their jobs go with the daemon.
  void releaseSteps();
  // Stops the interval timers and the time-delay queues (again: no effect).
  void stopTimers();
  void notifyMainClusterOfShutdown(int64_t wait_ms);
  // The orders to the main cluster's negotiator (the multicluster messages): that this local
  // negotiator stops (waiter, when given, is released once the order was delivered or given
  // up) or that it became a local cluster. 1 when queued.
  virtual int queueLocalCMShutdown(ZqMCluster* main, Semaphore* waiter, const string& cluster);
  virtual int queueLocalCMReset(ZqMCluster* main);
  // A local cluster's first contact with its main cluster's negotiator (at start).
  void requestMainCMContact();

  // --- Cluster membership (cm/trans/ClusterMembership.cpp). ---
  // Whether a change of the cluster's up flag is due; it then runs on the cluster's worker.
  // An up for a cluster whose contact is not known only asks for the contact.
  void startClusterUpThread(ZqMCluster* c) override;
  void startClusterDownThread(ZqMCluster* c) override;
  void startResetClusterThread(ZqMCluster* c) override;
  // The changes themselves (on the worker): the up flag, the scale-across steps and the
  // job queue daemons' orders at the main cluster, and the contact asked for again.
  void markClusterUp(ZqMCluster* c);
  void markClusterDown(ZqMCluster* c);
  // One poll of the local clusters (main cluster only).
  void pollingLocalCM();
  // The contact exchange (104) with c's central manager, through c's first inbound job
  // queue daemon; every other cluster's at once.
  void requestRemoteCMContact(ZqMCluster* c);
  void requestRemoteCMContacts();
  // Queues tx to c's first inbound job queue daemon (logged and let go when c has none).
  virtual int queueRemoteCMContact(ZqMCluster* c, RemoteCMContactOutboundTransaction* tx);
  ClusterMembership& membership();

  // Machine walks of the queries: the callback for every machine of the current
  // configuration that has contacted the negotiator, until one answers 0; the last answer
  // (1 when none ran), each under the machine's read lock. A machine has contacted the
  // negotiator once its heard-from flag is set; where only the machine list takes part
  // (MACHINE_AUTHENTICATE), reconfiguration clears the flag of machines that left it.
  // send_cluster_status calls the callback once, without a machine, for the cluster.
  int send_status(int (*callback)(cmMachine*, void*), void* arg);
  int send_cluster_status(int (*callback)(cmMachine*, void*), void* arg);
  // The machine's heard-from flag.
  void setContacted(cmMachine* machine, bool on);
  bool contacted(cmMachine* machine);

  // Every change of a step's state is bracketed by these two, with "Update Queues" held for
  // writing, the step's write lock and a reference on it (cm/queues/StepQueues.h).
  void enqueue_step(cmStep* step);
  void dequeue_step(cmStep* step);
  StepQueues& stepQueues() { return *step_queues_; }

  // --- Job intake from job queue daemons (cm/trans/JobIntake.cpp). ---
  // Reads a job sequence (brought by 7, 171, 25 or 181) into jobs, each job with a reference;
  // a job that does not name the daemon on machine from as its own is refused. 1 when the
  // sequence was read to its end, else 0 (the jobs read so far stay in jobs).
  int receive_steps(ZqStream& stream, SimpleVector<cmJob*>* jobs, int command, Machine* from);
  // Enters the jobs into the job and step paths and the step queues, reconciling the steps
  // known already; "Update Queues" held. The caller keeps the jobs' references.
  void process_received_steps(SimpleVector<cmJob*>* jobs);
  // The machine walk's callback when a cluster came back up: 116 naming the cluster to the
  // machine's job queue daemon when it is available. Always 1.
  static int sendRefetchTx(cmMachine* machine, void* cluster);
  // Reservations by id (an occurrence's id finds its reservation), filled by the
  // reservation commands; its lock is "global_reservation_path.lock".
  BTreeManager<cmReservation, string> global_reservation_path{reservation_id_compare};
  // --- end of the job intake ---

  // --- The step scans of the user commands and the rebalance (cm/trans/UserCommand.cpp). ---
  // Each offers steps to the scanner's check and appends the accepted ones, with a
  // reference, to list. All steps: takes "Update Queues" itself, then the machines' running
  // and pending steps (machines of the current configuration only), the classes' waiting and
  // held-back steps, the deferred, held and completed steps. One schedd: the steps its job
  // queue daemon owns. One user (the caller holds "Update Queues"): the user's steps class by
  // class. One job: the job's steps that the negotiator still holds.
  void scan_steps(Vector<cmStep*>* list, ScanSteps* scanner);
  void scan_steps(Vector<cmStep*>* list, cmMachine* machine, ScanSteps* scanner);
  void scan_steps(Vector<cmStep*>* list, UserRec* user, UserCommand* command);
  void scan_steps(Vector<cmStep*>* list, string* job_id, UserCommand* command);
  // "Update Queues" for writing, with its traces for fn.
  void lockQueues(const char* fn);
  void unlockQueues(const char* fn);
  // --- end of the step scans ---

  // --- The hold-and-defer negotiation (cm/sched/HoldandDefer.cpp). ---
  // One negotiation: every machine of the server path is offered the best idle step of its
  // run classes that fits it, at most one step per machine per pass, first with the steps'
  // preferences (pass 1), then without (pass 0). Takes "serverpath" and "Update Queues".
  void do_negotiations();
  // One pass; machines that a step is sure to start with are appended to loaded. 1 when any
  // machine chose a step.
  int negotiate_machs(std::vector<cmMachine*>* loaded, int pass);
  // The best step of queue (a run class's idle steps in priority order) that fits the
  // allocation's machine, into chosen unless chosen ranks before it: 1 found, -1 none but one
  // was left undecided, 0 none.
  int negotiate_steps(Machine_Allocation* alloc, RunClassRec* runclass,
                      const std::vector<cmStep*>& queue, cmStep*& chosen, int pass);
  // Binds the step to the allocation's machine: 1 when it starts now, 0 when it waits for
  // more machines. Step's write lock and the machine's lock held.
  int assign_step(Machine_Allocation* alloc, cmStep* step, std::vector<cmMachine*>* loaded);
  // The start order: the step becomes Pending with its dispatch time and wall-clock ends, and
  // its JobStart goes to its job queue daemon; an order that cannot be queued puts the step
  // back to Idle with its machines given back. 1 when the order was queued. Step's write lock
  // and "Update Queues" held.
  int start_step(cmStep* step);
  // Seconds the negotiations took so far.
  double negotiation_time = 0;
  // The negotiation under way (null outside one): its parsed expressions and its groups of
  // alike steps, and whether it examines alike steps once per machine.
  class NegotiationCache* negotiation_ = nullptr;
  bool negotiation_alike_ = false;
  // The walk step by step in every negotiation, as when its trace lines are kept (the tests
  // compare the two).
  bool plain_negotiation = false;
  // The groups of alike steps the last negotiation made, and the looks at steps that their
  // group's answer stood for.
  int negotiation_groups = 0;
  int negotiation_shared = 0;
  // --- end of the hold-and-defer negotiation ---

  // --- The backfill time line (cm/sched). Negotiator thread, "Update Queues" held. ---
  // The cycle's resource allocations (top dogs, reservations, schedule windows) in insertion
  // order; the persistent top dogs the last cycle handed over; how far ahead (seconds) the
  // top-dog search looks.
  std::vector<ResourceAllocation*> resource_allocation_list;
  std::vector<TopDog*> persistent_top_dogs;
  // The top dogs of the last cycle, which the next cycle's end compares with its own and
  // deletes unless they persist. A top dog leaves all three lists when it is deleted.
  std::vector<TopDog*> former_top_dogs;
  int64_t top_dog_interval = 0;
  // The cycle's availability space, made and built on first use (the job start collection's
  // lock held); the cycle's end deletes it. find answers the one there is, or null.
  ClusterAvailabilityVSpace* getClusterAvailabilityVSpace();
  ClusterAvailabilityVSpace* findClusterAvailabilityVSpace() const { return availability_space_; }
  void deleteClusterAvailabilityVSpace();
  // When the availability space was last made (seconds).
  int64_t availability_space_made = 0;
  // Everything of the time line goes (the daemon's end): the space, the allocations and
  // the persistent and former top dogs.
  void clearBackfillTimeline();
  // --- end of the backfill time line ---

  // This cluster's record as the last reading of the configuration left it.
  const ZqCluster& cluster() const { return cluster_; }

  // Members, in the order the negotiator's other parts rely on.
  int64_t start_time;
  int rescan_interval = 0;
  double loadavg_increment = 0;
  // Set by any transaction's thread and cleared by the one that taps the negotiator thread.
  std::atomic<int> cycle_requested{0};
  int scheduler_count = 0;
  UiList<cmMachine> machine_list;
  Scheduler* scheduler = nullptr;  // owned
  // Read by the negotiator thread while a reconfiguration may set them.
  std::atomic<int> min_cycle_delay{0};
  std::atomic<int> max_cycle_delay{0};
  int scheduler_value = 0;
  ShowThreadCount show_thread_count;
  MonitorMachines monitor_machines;
  Rebalance rebalance;
  CleanGxPartitions clean_gx_partitions;
  // --- The Grallix machine (cm/daemon/cmGrallix.cpp); all null while Grallix is off. ---
  cmGxManager* gxManager() const { return gx_manager_; }
  cmGxMachine* gxMachine() const { return gx_machine_; }
  cmGxMachine* gxQueryMachine() const { return gx_query_machine_; }
  cmGxPartitionManager* gxPartitionManager() const { return gx_part_manager_; }
  // The Grallix job counts of a step entering (or leaving) the step queues.
  void countGxStep(cmStep* step, bool entering);
  // Grallix configured and its bridge loaded.
  bool gxEnabledAndActive() const { return cluster_.grallix_enabled && cluster_.grallix_active; }
  // The Grallix part of the configuration step: the objects made once, the bridge message
  // log started, the bridge's verbosity set.
  void initGrallix();
  // The cycle's reload of the scheduling model (under "gx_machine.lock"); its return code.
  int loadGxMachine();
  static void gxBridgeLogThread(void* arg);
  void startGxBridgeLog(FileDesc* fd);
  // Gives the bridge the log's stream and its verbosity for the debug categories flags.
  void setGxBridgeVerbosity(uint64_t flags);
  MonitorLocalCMs monitor_local_cms;
  Semaphore serverpath_lock{1, 0, 0};  // "serverpath"
  // --- The server path and the load raises of started steps (cm/machine/ServerPath.cpp). ---
  // The machines that may take work, under "serverpath".
  ServerPath server_path;
  // Takes each machine off the server path, raises its load average by its count (1 each
  // without counts) and puts it back in its new place. The caller holds "serverpath".
  void adjust_loadavg_machs(const std::vector<cmMachine*>& machines, const std::vector<int>* counts);
  // Raises the load of every machine of a step just dispatched by the initiators it takes
  // there; a machine no longer on the server path is left out. The caller holds "serverpath".
  void adjust_loadavg(cmStep* step);
  // --- end of the server path ---
  SimpleVector<cmStep*> interactive_steps{0, 5};
  SimpleVector<cmJob*> new_jobs_list{0, 4096};  // grown in large steps: a sequence may bring a queue
  Semaphore new_jobs_lock{1, 0, 0};  // "new_jobs_list"
  std::atomic<unsigned char> fastpath_arrived{0};
  int max_top_dogs = 1;
  int top_dog_count = 0;
  // Status updates queued by the listeners (step, transaction number), then those of
  // fast-path steps; under "pending_status_update_lock".
  SimpleVector<cmStep*> pending_status_steps{0, 5};
  SimpleVector<int> pending_status_commands{0, 5};
  SimpleVector<cmStep*> fastpath_status_steps{0, 5};
  SimpleVector<int> fastpath_status_commands{0, 5};
  Semaphore pending_status_lock{1, 0, 0};
  // Delays of the assigned, inactive and reject queues (seconds).
  int parallel_hold_interval = 0;
  int remove_completed_interval = 0;
  int reject_defer_interval = 0;
  cmFairShareHashtable* fair_share_table = nullptr;  // kept until the process ends
  int max_steps_running_per_machine = 2147483647;
  Semaphore scale_across_lock{1, 0, 0};  // "_scale_across_lock"
  Semaphore update_queues_lock{1, 0, 0};  // "Update Queues"
  int api_scheduler = 0;
  Event dispatch_event;
  int queue_dirty_flags = 0;
  Semaphore queue_dirty_lock{1, 0, 0};  // "queue_dirty_flags"
  // Scale-across synchronisation, under "_scale_across_lock" (scale_across_lock): whether
  // this cluster is synchronised with its peer, on which step ("" for the dispatching
  // cycle), whether a local cluster still owes the main cluster its answer, the
  // dispatching cycle's exchange with its timer and event, and the exchange's time base
  // (seconds since the epoch).
  bool sa_synchronized = false;
  string sa_synchronized_step;
  bool sa_synchronize_response_owed = false;
  // The event before the timer: the timer goes first and cancelling it posts the event.
  Event sa_event;
  Timer sa_timer;
  ScaleAcrossClusterStates sa_cluster_states{&sa_event, &sa_timer, &scale_across_lock};
  int64_t sa_t_now = 0;

  // The negotiator thread's cycles so far (for the logs and the tests).
  std::atomic<int> cycles{0};

  // [time-delay queues, machine monitoring, machine groups] The six time-delay queues (their
  // delays set by the configuration), the pass the MonitorMachines timer runs, and the global
  // machine group path (machines are grouped under the backfill scheduler only).
  cmTimeDelayQueues time_delay_queues{daemonDelayQueueEnv(this)};
  // The advance reservations' life-cycle queues, the active path and the orphan steps.
  ReservationQueues reservation_queues{&time_delay_queues.env};
  MachineMonitor machine_monitor{&update_queues_lock};
  MachineGroupPath machine_groups;

 private:
  cmGxManager* gx_manager_ = nullptr;
  cmGxMachine* gx_machine_ = nullptr;
  cmGxMachine* gx_query_machine_ = nullptr;
  cmGxPartitionManager* gx_part_manager_ = nullptr;
  std::atomic<bool> gx_log_running_{false};
  FILE* gx_log_stream_ = nullptr;
  void applySettings(const cmSettings& s);
  // Every step's SYSPRIO computed again (a reconfiguration may have changed the expression);
  // "Update Queues" held.
  void resetSysprios(const char* fn);
  std::once_flag membership_once_;
  std::unique_ptr<ClusterMembership> membership_;

 public:
  // The scale-across role of this cluster now: 1 local, 2 main, 0 neither.
  int scaleAcrossRole();

 private:

  ClusterAvailabilityVSpace* availability_space_ = nullptr;
  string unix_path;
  InetListenInfo collector_listener;
  cmJobKeys job_keys;
  cmJobKeys* model_keys_ = nullptr;  // the records' pool before this object's took its place
  cmSettings settings_;
  std::unique_ptr<StepQueues> step_queues_;  // the step queues (StepQueues.h)
  ZqCluster cluster_;
  std::atomic<int> reconfig_pending{0};
  Semaphore reconfig_lock{1, 0, 0};

  // The negotiator thread's life: started once, asked to stop, ended.
  std::mutex negotiator_m_;
  std::condition_variable negotiator_cv_;
  bool negotiator_running_ = false;
  std::atomic<bool> negotiator_stop_{false};

  // Signal handlers still running. The frame's shutdown, run by a handler, wakes main
  // before it has returned, so the destructor waits for them before the object goes.
  template <class F>
  void inHandler(F body) {
    {
      std::lock_guard<std::mutex> lk(handlers_m_);
      ++handlers_;
    }
    body();
    std::lock_guard<std::mutex> lk(handlers_m_);
    --handlers_;
    handlers_cv_.notify_all();
  }
  std::mutex handlers_m_;
  std::condition_variable handlers_cv_;
  int handlers_ = 0;
};

// Kept for the library's link: the negotiator has no system calls to redirect.
void SetSyscalls();
