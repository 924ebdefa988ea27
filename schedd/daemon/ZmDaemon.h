#pragma once
// The job queue daemon object: one per process (ZmDaemon::theZmDaemon, also the frame's
// theZqNetProcess), built by main before the frame runs. It names the daemon's ports and
// local socket, fills its inbound command table (with the door's sender class of every
// number), opens its three spool stores, keeps its job, step and reservation trees, arms its
// timers, reconfigures on SIGHUP and shuts down in order on SIGTERM, SIGQUIT and SIGINT.
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <string>
#include <vector>
#include <utility>

#include "lib/frame/ListenInfo.h"
#include "lib/frame/NetProcess.h"
#include "lib/model/FairShare.h"
#include "lib/model/Reservation.h"
#include "lib/object/BTreeManager.h"
#include "lib/thread/Semaphore.h"
#include "lib/trans/Identity.h"
#include "lib/util/UiList.h"
#include "schedd/HistoryFile.h"
#include "zqapi/identity/SenderClass.h"
#include "schedd/ScheddRecords.h"
#include "schedd/daemon/ScheddTimers.h"

class CMStreamQueue;
class QueryInboundTransaction;
class FairShareQueue;
class JobQueue;
class ReservationQueue;
class ZqError;

class UserProxyProcess;

class ZmDaemon : public ZqNetProcess {
 public:
  enum { DEFAULT_STREAM_PORT = 9605, DEFAULT_STATUS_PORT = 9606, DEFAULT_SCHEDD_INTERVAL = 120 };
  // Bits of the accounting flags (ACCT: A_ON, A_RES).
  enum { JOB_ACCOUNTING = 1, RESERVATION_ACCOUNTING = 8 };
  // The daemon's availability states.
  enum { AVAIL = 0, DRAINED = 1, DRAINING = 2, FLUSHED = 3, FLUSHING = 4 };
  // How long shutdown waits for the collector to take its notice.
  static constexpr int64_t SHUTDOWN_NOTICE_WAIT_MS = 10 * 1000;
  // How long shutdown waits for each lock it needs (the configuration lock, a store's
  // database lock) and for the fan-outs in flight; what it cannot have by then it leaves, for
  // the stores are whole at every instant and the next start reads them as they are.
  static constexpr int64_t SHUTDOWN_LOCK_WAIT_MS = 20 * 1000;

  static ZmDaemon* theZmDaemon;

  explicit ZmDaemon(int kind);
  ~ZmDaemon() override;

  void startThreads() override;
  [[noreturn]] void exit(int status) override;
  void initialize(int argc, char** argv) override;
  void config() override;
  void set_sigs() override;
  const char* netprocessService() override { return "Zorq_schedd"; }
  int netprocessStreamPort() override;
  int netprocessDgramPort() override { return 0; }
  const char* netprocessUnixPath() override;
  // Every user's zqsubmit and queries come to the local socket.
  mode_t netprocessUnixMode() override { return 0777; }
  // The frame's cluster hooks start no thread here: they set and clear the cluster's up
  // flag (ZqMCluster::UP), under which status reports go to its central manager
  // (schedd/cluster/ClusterHooks.cpp).
  void startClusterUpThread(ZqMCluster* cluster) override;
  void startClusterDownThread(ZqMCluster* cluster) override;
  const char* myName() override { return "Zorq_schedd"; }
  const char* myDebugName() override { return "schedd_debug"; }
  const char* myDCEName() override { return "Zorq_schedd_DCE"; }
  void form_logfilename(string& name) override;
  string get_debugflags() override;
  int get_max_log_size() override;
  int get_max_logbuffer_size() override;
  int get_trunc_on_open() override;
  void init_spool() override;
  void init_params() override;
  void init_queues() override;
  void drainNegotiator() override;
  int switchTableIndex() override;
  void handleSigquit() override;
  void handleSigint() override;
  void handleSigterm() override;
  void handleSighup() override;
  void reset_cm_queues(Machine* cm) override;

  // Start-up, reconfiguration and shutdown.
  [[noreturn]] void shutdown();
  bool shutdownStarted();
  // Starts fn(a, b) on a thread of its own that works on steps and the stores (a fan-out, a
  // forced change, a job's termination): the shutdown waits for those in flight before the
  // stores close, and none starts once it has begun (a negative result then, as when no
  // thread can be made).
  static int startWorker(void (*fn)(void*, void*), void* a, void* b, const char* name);
  void init_wakeup_timers();
  ZqError* createReservationQueue();
  ZqError* createJobQueue();
  ZqError* createFairShareQueue();
  void readReservationQueue();
  void readJobQueue();
  int startStatusConnectionThread();
  // The central manager is told to refetch this daemon's jobs (22); 1 when queued.
  int resetCM();
  // The local machine record, refreshed and queued to the collector (19); 1 when queued.
  int updateCentralManager();
  void updateZqMachine();
  // Removes spool files whose names begin with "job" that no stored job owns: 0, or -1
  // when the spool cannot be listed.
  int removeJobFilesFromSpool();
  // Start-up: drops the jobs still marked as arriving (never confirmed), and ends as not run
  // a stored job whose executables are gone.
  void dropArrivingJobs();
  void checkSpoolFiles(Job* job);
  // Writes out again (and syncs) every spool file whose copy the journal still holds, for the
  // stored jobs; the copies of jobs no longer stored are dropped.
  void replaySpoolCopies();

  // Job numbers (JobArrival.cpp): the next job queue key or reservation number drawn from
  // its store; -1 without the store.
  int createCluster();
  int createRid();
  // Job arrival (34) on stream, sent by who.
  void jobArrivedFromSubmit(ZqStream& stream, const ProvenIdentity& who);
  // The files that follow an arriving job's record: its executables, the job command file
  // flag and file. A small file's bytes go into the journal beside the job (its kind is
  // added to copied) and its own sync is deferred; a larger one is synced now, and the spool
  // directory after it. "" when all came, else the log line.
  string receiveSubmitFiles(ZqStream& stream, Job* job, std::vector<std::string>& copied);
  // After the arrival is committed: the files of copied are synced later, in a batch with
  // those of other arrivals, and their copies dropped from the journal then
  // (spoolFlushMain). A batch is synced once SPOOL_FLUSH_JOBS jobs wait, once the first of
  // them has waited SPOOL_FLUSH_DELAY_MS, and at a stop.
  void queueSpoolFlush(int key, std::vector<std::string> copied);
  static void spoolFlushMain(void* daemon, void*);
  // Has the flush worker sync what waits now and end (the shutdown).
  void flushSpoolNow();
  static constexpr size_t SPOOL_FLUSH_JOBS = 256;
  static constexpr int64_t SPOOL_FLUSH_DELAY_MS = 5 * 1000;
  // 0 when job may enter the queue as a job of who; else -1 with the reason in why.
  int checkArrivingJob(Job& job, const ProvenIdentity& who, string& why);
  // What checkArrivingJob checks of the job's steps, executables and stanzas.
  int checkArrivingSteps(Job& job, string& why);
  // Queues tx on a central-manager stream queue: 1, or 0 (logged, tx released) without a
  // central manager. The transactions about one job (key: its name) keep one lane, so that
  // the negotiator hears of a job before its steps' reports and those in order; others take
  // lane 0.
  int queueJobUpdateToNegotiator(OutboundTransAction* tx, const string& job = string());
  // The lanes of the central-manager stream queue (one connection and proof per transaction
  // each: one lane delivered the arrivals and reports of fewer jobs a second than arrive).
  enum { CM_LANES = 8 };
  // Each lane: re-aimed at, unblocked for, drained.
  void eachCMLane(const std::function<void(CMStreamQueue*)>& f);
  void putJobOnUserHold(Job* job);
  void dontRun(Job* job, const string& text);
  // Removes the job from the store and the trees (after its history when record is 1);
  // the store's result.
  int terminateJob(Job* job, int record);
  // Appends the history record of each step of job not recorded yet (recordStep).
  void recordHistory(Job* job, const char* caller);
  // JobCheck (72): 0 when the job with that id is queued and was submitted at that second.
  int jobCheckCommand(const string& id, int64_t submitted);
  // SendAllJobs (25): writes every job of the job tree on stream; how many, or -1 when
  // writing failed.
  int sendAllJobs(ZqStream& stream);

  // The central manager's orders on steps (StepOrders.cpp). Each handler reads its order
  // from stream (sent at the peer's version) and answers on it; 1 when the answer went out.
  int jobFlagsCommand(ZqStream& stream, int version);
  int jobPrioCommand(ZqStream& stream);
  int jobRemoveCommand(ZqStream& stream);
  int jobNotrunCommand(ZqStream& stream);
  int jobTerminateCommand(ZqStream& stream);
  // Adds who ended the step to its messages (an interactive step's with the time); false,
  // with nothing added, for a batch step without a user name.
  bool recordRemover(ScheddStep* step, const string& user);
  // Vacates a step under its write lock (schedd/steps/StopSteps.h) and stores it: 1 when it ended
  // (it cannot be restarted), 0 when it goes on or is back to Idle, -1 when it cannot be
  // stored. A step on no execute machine stays where it is.
  int vacateStep(ScheddStep* step);
  // Removal of a step under its write lock: 1 when it ended at once (stepEnded follows once
  // the lock is released), 0 when it goes on or was under way, -1 when it cannot be stored.
  int doJobRemoveCommand(ScheddStep* step);
  int removeStep(ScheddStep* step);
  // Ends a step in a terminal state (under its write lock) and stores it; the central
  // manager is told unless it ordered the end. 1, or -1 with nothing changed.
  int completeStep(ScheddStep* step, int state);
  // Moves the step to state and stores it: 0, or -1 with the step as it was. ending: the
  // state ends the step, which gets its completion date and history record first.
  int changeStepState(ScheddStep* step, int state, bool ending = false);
  // Appends the step's history record (under its write lock) when job accounting is on and
  // it has none yet; a write that fails stops job accounting (logged).
  void recordStep(ScheddStep* step);
  // Appends the entries on the reservation's pending-removal list to the reservation history
  // when reservation accounting is on; a write that fails stops it (logged, mailed).
  void recordReservation(Reservation& reservation);
  // Start-up: marks as recorded the queued steps that the history file holds already.
  void reconcileHistory();
  // After a step ended (no step lock held): a job whose steps have all ended leaves the
  // queue with its history records and its spool files.
  void stepEnded(ScheddStep* step);
  // Sets the hold flags and times, taking the step out of its counters and back in.
  void requeueStepFlags(ScheddStep* step, int flags, int64_t userHoldTotal, int64_t userHoldTime,
                        int64_t systemHoldTime);
  // Reports a step's state to the central manager (10 as JobRemoved, 8 as JobCompleted).
  void tellCM(ScheddStep* step, int state);
  // Tells the central manager to forget a step this daemon does not hold (JobRemoved).
  void sendStepRemoved(const string& id);
  // Stores the job record of a step whose write lock the caller holds: 0, or -1 with errno
  // set.
  int storeStep(Step* step, const char* caller);

  // Query (31, Query.cpp): each selection sends its jobs and the ending integer.
  void queryAllCmd(ZqStream& stream, QueryInboundTransaction* t);
  void queryIdCmd(ZqStream& stream, QueryInboundTransaction* t);
  void queryCmd(ZqStream& stream, QueryInboundTransaction* t);
  // Routes the jobs (dropping the references the selection took) on stream, switched to
  // sending; a job that cannot be routed is passed over.
  void sendQueryJobs(ZqStream& stream, std::vector<ScheddJob*>& jobs);
  // Every job of the job tree in key order, each with a reference taken with fn's tag (the
  // caller drops it with dropRef).
  std::vector<ScheddJob*> collectJobs(const char* fn);
  // The ending integer (an integer element 9) and the end of the record: nonzero when sent.
  int sendEndingInteger(ZqStream& stream);

  // The trees (ScheddTrees.cpp). findJob and findStep hand out a reference the caller
  // drops (rel_ref / rel_stepRef with the same tag); getStep (the step's record, made when
  // absent) and fetchJob none.
  ScheddJob* findJob(const string& id);
  ScheddStep* findStep(const string& id, const char* tag);
  ScheddStep* getStep(Step* step, const char* tag);
  // 0 when the job and every step entered the trees; 1 (nothing entered, reason in why)
  // for no job, a duplicate job or step id, or a job queue key another queued job holds.
  int insertJob(Job* job, int fromStore, string* why = nullptr);
  // insertJob's test alone: 0 when the job could enter the trees now, else 1 (reason in
  // why). An arriving job is tested so when it comes and inserted once it is committed.
  int checkInsertJob(Job* job, string* why);
  // 1 when the store keeps a job of the job tree, or a job still arriving, under key.
  int jobQueueKeyHeld(int key);
  ScheddStep* insertStep(Step* step, int fromStore);
  void deleteJob(Job* job);
  Job* fetchJob(const string& id);
  void jobFromSpool(Job* job);
  void setStepCounts(Step* step);
  // Counts the step in its state (the step queues come with step dispatch); dequeueStep
  // takes it out of its counters again.
  void enqueueStep(ScheddStep* step);
  void dequeueStep(ScheddStep* step);
  void syncNewStep(ScheddStep* step);

  // Spool files of queued jobs (JobSpool.cpp).
  // "<spool>/job%06d.<kind>" (n < 0) or "<spool>/job%06d.<kind>.n".
  string spoolFileName(int key, const char* kind, int n = -1) const;
  // Each answers 1 when the files came, each synced. With copied given, a small file is kept
  // as a copy in the journal instead (in the caller's Batch) and named in copied (its kind,
  // "ickpt.0" or "jcf"); a file synced sets *synced.
  int receiveSubmitExecutables(ZqStream& stream, Job* job,
                               std::vector<std::string>* copied = nullptr, bool* synced = nullptr);
  int receiveSubmitUsersJCF(ZqStream& stream, Job* job, std::vector<std::string>* copied = nullptr,
                            bool* synced = nullptr);
  void clearSpoolDirectory(Job* job, int all);

  // The job's cluster files (cluster/ClusterFiles.cpp), each through a zquserproxy child
  // running as the owner; text receives the failure messages. Input copies at arrival
  // (process: a child already started and identified, else a new one), output copies when
  // the steps have ended, deletion of the copies that the staging flags say exist. 0 done,
  // -1 a file failed, -2 the child or a pipe failed (or the flags could not be stored).
  int copyLocalClusterInputFiles(Job* job, UserProxyProcess* process, string& text);
  int copyLocalClusterOutputFiles(Job* job, string& text);
  int deleteClusterFiles(Job* job, string& text);
  // Called when every step of a job has ended: its output files copied back and logged. A
  // job of another cluster returns them there (CopyOutputFilesCmd, 58), which then removes
  // the job: 1, the caller leaves the job alone; else 0.
  int copyOutputFilesAtEnd(ScheddJob* record);
  // Mail for a job's user (cluster/RemoteMail.cpp): here for a user of this cluster (no
  // cluster, or this one), else carried to the cluster's inbound job queue daemons (139);
  // the administrators' mail about a cluster that could not be reached keeps the first
  // 4095 characters of the undelivered message.
  void sendRemoteMail(string& user, string& submitHost, string& subject, string& message,
                      string* cluster) override;
  void sendLocalMailAdmin(string& cluster, string& unused1, string& unused2, string& text,
                          string& undelivered) override;
  // Writes the staging flags to the store when the job is held there: 0, or -1.
  int storeClusterFileFlags(Job* job);
  // The files of an arrival that never entered the trees: no step of it has a runtime
  // record, and nobody else knows its files.
  void clearArrivalFiles(Job* job);

  // The start-up scan of one stored job (StartupScan.cpp), and what it asks of step
  // dispatch: verify a step with its execute machines; send a job command to nodes.
  void doScanQueueJob(Job* job);
  virtual void verifyJobStatus(ScheddStep* step);
  virtual void sendHierJobCmd(const string& stepId, int command, Vector<string>& nodes,
                              int64_t dispatchTime);

  // Debug dumps of the trees (only while print_btree_info_schedd is "true").
  void print_Step(const char* path);
  void print_Reservation(const char* path);
  void displayScheddJobTree(const char* caller);
  void displayScheddStepTree(const char* caller);

  // Tree compare functions: a stored record first, the key text second.
  static int ss_compare(void* stored, void* key);
  static int sj_compare(void* stored, void* key);
  static Machine* allocateMachine();

  const string& spoolDirectory() const { return spool_dir_; }
  // What one job may claim: steps (SCHEDD_MAX_JOB_STEPS) and bytes of spool files
  // (SCHEDD_MAX_JOB_SPOOL_MB).
  static constexpr int DEFAULT_MAX_JOB_STEPS = 2048;
  static constexpr int DEFAULT_MAX_JOB_SPOOL_MB = 4096;
  int maxJobSteps() const;
  // The job numbers GetJobid handed out and to whom: a job is taken only under a number
  // handed out to its sender. claimJobNumber answers whether uid was given number, and
  // forgets it then. At most MAX_ISSUED_NUMBERS are kept; the oldest go first.
  static constexpr size_t MAX_ISSUED_NUMBERS = 65536;
  void rememberJobNumber(int number, uid_t uid);
  bool claimJobNumber(int number, uid_t uid);
  int64_t maxJobSpoolBytes() const;
  InetListenInfo& statusListenerInfo() { return statusListener; }
  JobQueueTimer& compressionTimer() { return jobQueueTimer; }
  ContextTimer& statusTimer() { return contextTimer; }
  CkptCleanupTimer& checkpointTimer() { return ckptCleanupTimer; }
  int accountingFlags() const { return accounting_flags_.load(); }
  // Sets or clears one accounting bit; the control transactions and a failed history write
  // on another thread may change the flags at once.
  void setAccounting(int bit, bool on) {
    if (on)
      accounting_flags_.fetch_or(bit);
    else
      accounting_flags_.fetch_and(~bit);
  }

  Semaphore globalScheddTreeLock;
  Semaphore globalScheddReservationTreeLock;
  Semaphore count_lock;
  Semaphore ckpt_cleanup_lock;
  BTreeManager<Reservation, string> globalScheddReservationTreePath;
  FairShareHashtable* fairShareHashtable;
  BTreeManager<ScheddStep, string> stepTree;
  BTreeManager<ScheddJob, string> jobTree;
  InetListenInfo statusListener;
  InetListenInfo sslListener;
  ContextTimer contextTimer;
  CountsTimer countsTimer;
  // countsTimer may be armed (from the first report after start-up to the shutdown), and is.
  std::atomic<bool> countsReports{false}, countsReportArmed{false};
  JobQueueTimer jobQueueTimer;
  CkptCleanupTimer ckptCleanupTimer;
  int exitStatus = 0;
  UiList<Job> storedJobs;
  // Steps of the start-up scan whose removal waited for a checkpoint (ids).
  std::vector<string> removalsAfterScan;
  // Stored machine statuses of the start-up scan still owed to the life cycle (each step with
  // a reference "doScanQueueJob"): they go through it once the scan has ended, when the
  // history file has marked the steps it already records.
  std::vector<std::pair<ScheddStep*, ZqMachine*>> statusesAfterScan;
  void startStatusesAfterScan();
  string jobQueuePath, reservationQueuePath, fairShareQueuePath;
  int ScheddState = AVAIL;
  JobHistoryFile* jobHistoryFile = nullptr;
  ReservationHistoryFile* reservationHistoryFile = nullptr;
  JobQueue* jobQueue = nullptr;
  ReservationQueue* reservationQueue = nullptr;
  FairShareQueue* fairShareQueue = nullptr;
  unsigned char sendResetCM = 0;
  // Steps by state, kept by the step store under count_lock; "held" counts the held steps of
  // the states 0, 1, 2, 3, 6 and 15 besides their state's own counter.
  enum StepCounter {
    RUNNING_STEPS, STARTING_STEPS, PENDING_STEPS, IDLE_STEPS, STATE15_STEPS, HELD_STEPS,
    REMOVED_STEPS, REMOVE_PENDING_STEPS, COMPLETED_STEPS, NOT_RUN_STEPS, PREEMPT_PENDING_STEPS,
    PREEMPTED_STEPS, RESUME_PENDING_STEPS, STEP_COUNTERS
  };
  int stepCounts[STEP_COUNTERS] = {};
  // Steps received since start-up, and reported to the central manager by their end.
  int arrivedSteps = 0, completedSteps = 0, removedSteps = 0, vacatedSteps = 0,
      rejectedSteps = 0;
  int shuttingDown = 0;
  int nextSwitchTableIndex = 0;
  Semaphore switchTableIndexLock;
  Semaphore sendResetCMLock;
  CMStreamQueue* cmStreamQueues[CM_LANES] = {};

 private:
  // Closes an open history file and, when wanted, opens it anew on path.
  template <class File>
  void reopenHistory(File*& file, int wanted, const char* path);
  template <class File>
  void closeHistory(File*& file, const char* fn);
  void adjustStepCounts(Step* step, int delta, const char* fn);
  // Empties the trees; log: say so, as a shutdown does (the destructor does not).
  void emptyTrees(bool log = true);
  void emptyReservationTree(bool log = true);
  // At shutdown: the store closed under its database lock (bounded) but kept, and the member
  // cleared, so that a thread that still reaches it is refused instead of using freed memory.
  void closeStoreAtShutdown(JobQueue*& store, const char* fn);
  template <class File>
  void closeHistoryAtShutdown(File*& file, const char* fn);
  [[noreturn]] void endShutdown(int code);
  void storeFairShare(const char* caller);
  // True when the calling thread holds the "Configuration" lock shared: a transaction's
  // thread, or the main thread during start-up.
  bool holdsConfigShared();
  // A store made by make, or the error chain explaining why not.
  template <class Store>
  ZqError* createStore(Store*& member, string& path, const char* name, const char* error,
                       const char* fn);

  string spool_dir_;
  string unix_path_;
  std::atomic<int> accounting_flags_{0};
  std::thread::id main_thread_;
  bool starting_ = false;
  std::mutex issued_m_;
  std::map<int, uid_t> issued_;  // job number -> the proven uid it went to
  std::deque<int> issued_order_;
  // Job queue keys of the jobs in the job tree, under globalScheddTreeLock (the start-up scan
  // may meet a key twice).
  std::multiset<int> queuedKeys_;
  // insertJob's duplicate test, with globalScheddTreeLock held: why the job cannot enter,
  // or "".
  string duplicateLocked(Job* job, int fromStore);
  // Spool files kept as journal copies, waiting for their own sync (job queue key -> kinds),
  // when the batch is due (a monotonic deadline), whether it is due now (a stop), and whether
  // a flush worker runs; under spool_flush_m_.
  std::mutex spool_flush_m_;
  std::condition_variable spool_flush_cv_;
  std::vector<std::pair<int, std::vector<std::string>>> spool_flush_;
  int64_t spool_flush_due_ = 0;
  bool spool_flush_now_ = false;
  bool spool_flushing_ = false;
  std::mutex shutdown_m_;
  std::condition_variable shutdown_cv_;
  int workers_ = 0;  // threads of startWorker in flight, under shutdown_m_
  static void workerMain(void* arg, void*);
};
