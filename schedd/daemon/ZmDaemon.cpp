#include "schedd/cluster/RemoteSubmit.h"
#include "schedd/daemon/ZmDaemon.h"
#include "schedd/cluster/ZmStep.h"
#include "schedd/cluster/ScaleAcrossSteps.h"
#include "schedd/cluster/JobMove.h"
#include "schedd/cluster/OwedAnswers.h"
#include "schedd/cluster/SentJobs.h"

#include <fcntl.h>
#include <glob.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_set>
#include <vector>

#include "lib/model/SharedRecords.h"
#include "lib/model/ZqCluster.h"
#include "lib/model/ZqMCluster.h"
#include "lib/thread/Clock.h"
#include "lib/thread/Thread.h"
#include "lib/trans/MachineQueue.h"
#include "schedd/checkpoint/Checkpoint.h"
#include "schedd/checkpoint/CkptFileList.h"
#include "schedd/daemon/ScheddTransactions.h"
#include "schedd/Heartbeat.h"
#include "schedd/steps/CompleteJob.h"
#include "schedd/steps/StepCompletion.h"
#include "schedd/daemon/ZmClusterAttribute.h"
#include "zqapi/config/ZorqUserid.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/DumpFile.h"
#include "zqapi/log/Printer.h"
#include "zqapi/log/ZqError.h"
#include "zqapi/net/Socket.h"
#include "zqapi/object/ContextFactory.h"
#include "zqapi/store/JobQueue.h"

ZmDaemon* ZmDaemon::theZmDaemon = nullptr;

namespace {

// The local socket's file name in the communication directory.
const char* const kUnixStreamFileName = "schedd_stream_sun";
// Spool store file names and the job store's own files, which the spool sweep keeps.
const char* const kReservationQueue = "reservation_queue";
const char* const kJobQueue = "job_queue";
const char* const kFairShareQueue = "fair_share_queue";
const char* const kJobQueueFiles[] = {"job_queue.dir", "job_queue.pag"};

// An interactive job whose API process stopped answering completes as if the process had
// asked (the heartbeat's completion).
void completeUnanswered(const string& jobId, int64_t submitTime) {
  if (ZmDaemon::theZmDaemon != nullptr)
    completejob::completeJobByDaemon(*ZmDaemon::theZmDaemon, jobId, submitTime);
}

string localText(const char* key, const char* dflt = "") {
  return ZqConfig::local_machine ? ZqConfig::local_machine->get_text(key, dflt) : string(dflt);
}
int localInt(const char* key, int dflt) {
  return ZqConfig::local_machine ? ZqConfig::local_machine->get_int(key, dflt) : dflt;
}
int clusterInt(const char* key, int dflt, int lo = INT_MIN, int hi = INT_MAX) {
  return ZqConfig::this_cluster ? ZqConfig::this_cluster->get_int(key, dflt, lo, hi) : dflt;
}

int semValue(Semaphore& s) { return s.internal()->value(); }

// The tree locks' traces (D_LOCKING): prefix is "RES: " for the reservation tree.
void treeLock(Semaphore& s, const char* fn, const char* name, bool share, const char* prefix = "") {
  dprintfx(D_LOCKING, "%s%s: Attempting to get %s%s, value = %d\n", prefix, fn,
           share ? "share of " : "", name, semValue(s));
  if (share)
    s.pr();
  else
    s.p();
  dprintfx(D_LOCKING, "%s%s: Got %s%s lock, value = %d\n", prefix, fn, share ? "share of " : "",
           name, semValue(s));
}
void treeUnlock(Semaphore& s, const char* fn, const char* name, const char* prefix = "") {
  s.v();
  dprintfx(D_LOCKING, "%s%s: Releasing %s, value = %d\n", prefix, fn, name, semValue(s));
}

// A named lock taken for write with the library's traces, released by the destructor.
class NamedWrite {
 public:
  NamedWrite(Semaphore& s, const char* fn, const char* name) : s_(s), fn_(fn), name_(name) {
    lock_write(s_, fn_, name_);
  }
  ~NamedWrite() { lock_release(s_, fn_, name_); }

 private:
  Semaphore& s_;
  const char* fn_;
  const char* name_;
};

bool dumpsWanted() {
  if (ZqConfig::this_cluster == nullptr) return false;
  string v = ZqConfig::this_cluster->get_text("print_btree_info_schedd");
  v.strip();
  return stricmp(v.data(), "true") == 0;
}

void writeAll(int fd, const string& text) {
  const char* p = text.data();
  size_t left = static_cast<size_t>(text.length());
  while (fd >= 0 && left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// The job queue key in a spool file's base name "job%06d...", or -1 when it has none.
int spoolFileKey(const char* base) {
  if (strncmp(base, "job", 3) != 0) return -1;
  const char* digits = base + 3;
  char* end = nullptr;
  errno = 0;
  long n = strtol(digits, &end, 10);
  if (end == digits || errno != 0 || n <= 0 || n > INT_MAX || (*end != '\0' && *end != '.'))
    return -1;
  return static_cast<int>(n);
}

[[noreturn]] void endProcess(int code) {
  fflush(nullptr);
  // Other threads still run: the process ends without running static destructors under them.
  _exit(code);
}

}  // namespace

ZmDaemon::ZmDaemon(int kind)
    : ZqNetProcess(kind),
      globalScheddTreeLock(1, 0, 0),
      globalScheddReservationTreeLock(1, 0, 0),
      count_lock(1, 0, 0),
      ckpt_cleanup_lock(1, 0, 0),
      globalScheddReservationTreePath(&reservation_id_compare),
      fairShareHashtable(nullptr),
      stepTree(&ZmDaemon::ss_compare),
      jobTree(&ZmDaemon::sj_compare),
      jobQueueTimer(75),
      switchTableIndexLock(1, 0, 0),
      sendResetCMLock(1, 0, 0) {
  theZmDaemon = this;
  main_thread_ = std::this_thread::get_id();
  // The library's decoders and machine registry make this daemon's records from now on.
  register_shared_records();
  ZmStep::registerKind();
  Machine::_allocFcn = &ZmDaemon::allocateMachine;
  HeartbeatTimer::setDaemonCompletion(&completeUnanswered);
  fairShareHashtable = new FairShareHashtable(FairShare::SCHEDD_TABLE_NAME);
  context_factory().add_context_allocator(KIND_ZqClusterAttribute, &ZmClusterAttribute::createNew);
  for (CMStreamQueue*& q : cmStreamQueues) q = new CMStreamQueue(nullptr, 0);
}

ZmDaemon::~ZmDaemon() {
  // A shutdown in progress ends the process itself; main must not destroy the object under it.
  {
    std::unique_lock<std::mutex> lk(shutdown_m_);
    if (shuttingDown) shutdown_cv_.wait(lk, [] { return false; });
  }
  countsReports.store(false);
  contextTimer.stop();
  countsTimer.stop();
  jobQueueTimer.stop();
  ckptCleanupTimer.stop();
  NetProcess::shutdown();
  // The flush worker and the other workers use the stores deleted below.
  flushSpoolNow();
  // The scale-across resource waits would hold their threads up to CLUSTER_TIMEOUT.
  scaleacross::endResourceWaits();
  {
    std::unique_lock<std::mutex> lk(shutdown_m_);
    Clock::current()->wait_until(lk, shutdown_cv_, Clock::deadline_in(SHUTDOWN_LOCK_WAIT_MS),
                                 [&] { return workers_ == 0; });
  }
  // The trees give back their references.
  emptyTrees(false);
  emptyReservationTree(false);
  jobQueueTimer.clearStores();
  delete jobQueue;
  delete reservationQueue;
  delete fairShareQueue;
  delete jobHistoryFile;
  delete reservationHistoryFile;
  for (CMStreamQueue* q : cmStreamQueues)
    if (q) q->rel_ref("virtual ZmDaemon::~ZmDaemon()");
  delete fairShareHashtable;
  if (theZmDaemon == this) theZmDaemon = nullptr;
}

Machine* ZmDaemon::allocateMachine() {
  auto* m = new ScheddMachine;
  // The registry's own reference: registered records live until clear_registry.
  m->Context::get_ref("registry");
  return m;
}

int ZmDaemon::ss_compare(void* stored, void* key) {
  return strcmpx(static_cast<ScheddStep*>(stored)->id().data(), static_cast<string*>(key)->data());
}

int ZmDaemon::sj_compare(void* stored, void* key) {
  return strcmpx(static_cast<ScheddJob*>(stored)->id().data(), static_cast<string*>(key)->data());
}

// ---- names, ports, log settings ------------------------------------------------------------

int ZmDaemon::netprocessStreamPort() {
  return clusterInt("SCHEDD_STREAM_PORT", DEFAULT_STREAM_PORT, 1, 65535);
}

const char* ZmDaemon::netprocessUnixPath() {
  if (unix_path_.length() == 0) {
    unix_path_ = commDirectory();
    unix_path_ += "/";
    unix_path_ += kUnixStreamFileName;
  }
  return unix_path_.data();
}

void ZmDaemon::form_logfilename(string& name) { name = localText("SCHEDD_LOG"); }
string ZmDaemon::get_debugflags() { return localText("SCHEDD_DEBUG"); }
int ZmDaemon::get_max_log_size() { return localInt("MAX_SCHEDD_LOG", 0); }
int ZmDaemon::get_max_logbuffer_size() { return localInt("SCHEDD_LOG_BUFFER", 0); }
int ZmDaemon::get_trunc_on_open() { return localInt("TRUNC_SCHEDD_LOG_ON_OPEN", 0); }

int ZmDaemon::switchTableIndex() {
  NamedWrite g(switchTableIndexLock, "virtual int ZmDaemon::switchTableIndex()",
               "switchTableIndexLock");
  return nextSwitchTableIndex++;
}

// ---- start-up --------------------------------------------------------------------------------

void ZmDaemon::init_spool() { spool_dir_ = localText("SPOOL", "/var/spool/zorq"); }

void ZmDaemon::init_params() {
  ZqNetProcess::init_params();
  if (config_failed_ || ZqConfig::this_cluster == nullptr) return;
  ZqSettings& c = *ZqConfig::this_cluster;

  // Accounting: ACCT A_ON (jobs) and A_RES (reservations).
  SimpleVector<string> acct;
  int flags = 0;
  for (int i = 0, n = c.get_list("ACCT", acct); i < n; ++i) {
    if (stricmp(acct[i].data(), "A_ON") == 0) flags |= JOB_ACCOUNTING;
    if (stricmp(acct[i].data(), "A_RES") == 0) flags |= RESERVATION_ACCOUNTING;
  }
  accounting_flags_.store(flags);
  // Fair share is on where the cluster gives it shares: ended steps' usage is then kept and
  // sent to the central manager, whose answer may turn it off again (or set the interval).
  const int shares = c.get_int("FAIR_SHARE_TOTAL_SHARES", 0, 0, INT_MAX);
  FairShare::fair_share_total_shares.store(shares);
  FairShare::fair_share_interval.store(c.get_int("FAIR_SHARE_INTERVAL", 168, 1, INT_MAX / 1200));
  FairShare::isOn.store(shares > 0);
  reopenHistory(jobHistoryFile, flags & JOB_ACCOUNTING, c.get_text("HISTORY").data());
  reopenHistory(reservationHistoryFile, flags & RESERVATION_ACCOUNTING,
                c.get_text("RESERVATION_HISTORY").data());

  // The multicluster's records, which the door and the scale-across orders read; the frame
  // keeps the rest of the door's policy.
  ZqMCluster::load();
  ZqCluster cluster;
  DoorPolicy p = doorPolicy();
  p.scaleAcrossMain = cluster.init(&c) && cluster.isScaleAcrossMain() != 0;
  setDoorPolicy(p);
}

template <class File>
void ZmDaemon::reopenHistory(File*& file, int wanted, const char* path) {
  static const char* const fn = "virtual void ZmDaemon::init_params()";
  closeHistory(file, fn);
  if (!wanted) return;
  auto* made = new File(path);
  {
    // A file that cannot be opened now is kept all the same: each record opens it afresh,
    // and one that still fails then stops accounting and tells the administrators.
    NamedWrite g(made->lock(), fn, made->lockName());
    made->open();
  }
  file = made;
}

template <class File>
void ZmDaemon::closeHistory(File*& file, const char* fn) {
  if (file == nullptr) return;
  {
    NamedWrite g(file->lock(), fn, file->lockName());
    file->close();
  }
  delete file;
  file = nullptr;
}

void ZmDaemon::config() {
  // From here to the end of startThreads the main thread holds the configuration shared.
  starting_ = true;
  ZqNetProcess::config();
  if (config_failed_) return;
  // The log first, so that the banner and a store that cannot be made are in it.
  init_printer(0);
  init_spool();
  if (FairShare::isOn) FairShare::printData("Schedd::config");
  // In this order, which is also the order the compression timer examines them in.
  const struct {
    ZqError* (ZmDaemon::*make)();
    const char* prefix;
  } stores[] = {{&ZmDaemon::createReservationQueue, "RES: "},
                {&ZmDaemon::createJobQueue, ""},
                {&ZmDaemon::createFairShareQueue, ""}};
  for (const auto& store : stores) {
    if (ZqError* e = (this->*store.make)()) {
      // One line per error of the chain, the store's failure first, then its cause.
      for (const ZqError* c = e; c; c = c->next()) {
        string text = c->text();
        text.strip();
        dprintfx(D_ALWAYS, "%s%s\n", store.prefix, text.data());
      }
      delete e;
      exit(1);
    }
  }
  dprintfx(D_ALWAYS, "************************************************\n");
  dprintfx(D_ALWAYS, "**          ZORQ_SCHEDD STARTING UP          **\n");
  dprintfx(D_ALWAYS, "************************************************\n");
  dprintfx(D_ALWAYS, "\n");
}

template <class Store>
ZqError* ZmDaemon::createStore(Store*& member, string& path, const char* name, const char* error,
                               const char* fn) {
  // The stores' modes are the documented ones whatever the umask the daemon inherited.
  mode_t old = umask(0);
  path = spool_dir_;
  path += "/";
  path += name;
  ZqError* failure = nullptr;
  try {
    member = new Store(path.data(), O_RDWR | O_CREAT, 0660);
  } catch (ZqError* e) {
    failure = new ZqError(1, 1, e, error, fn);
  } catch (...) {
    failure = new ZqError(1, 1, nullptr, error, fn);
  }
  umask(old);
  if (failure) return failure;
  if (jobQueueTimer.registerStore(member) < 0)
    dprintfx(D_ALWAYS, "%s: %s is not watched for compression.\n", fn, path.data());
  return nullptr;
}

ZqError* ZmDaemon::createReservationQueue() {
  return createStore(reservationQueue, reservationQueuePath, kReservationQueue,
                     "%s: Cannot create reservation queue.",
                     "ZqError* ZmDaemon::createReservationQueue()");
}

ZqError* ZmDaemon::createJobQueue() {
  return createStore(jobQueue, jobQueuePath, kJobQueue, "%s: Cannot create job queue.",
                     "ZqError* ZmDaemon::createJobQueue()");
}

ZqError* ZmDaemon::createFairShareQueue() {
  return createStore(fairShareQueue, fairShareQueuePath, kFairShareQueue,
                     "%s: Cannot create Fair Share queue.",
                     "ZqError* ZmDaemon::createFairShareQueue()");
}

void ZmDaemon::readReservationQueue() {
  static const char* const fn = "void ZmDaemon::readReservationQueue()";
  treeLock(globalScheddReservationTreeLock, fn, "globalScheddReservationTreeLock", false, "RES: ");
  dprintfx(D_RES_TRACE, "RES: Calling ZmDaemon::readReservationQueue\n");
  reservationQueue->scan([this](Reservation* r) {
    string id = r->id;
    if (globalScheddReservationTreePath.do_enqueue(r, &id)) {
      string text;
      dprintfx(D_RES_TRACE,
               "RES: ZmDaemon::reservationFromSpool: Reservation %s has been added to "
               "globalScheddReservationTreePath(size=%lld).\n",
               id.data(), static_cast<long long>(globalScheddReservationTreePath.count()));
      dprintfx(D_RES_TRACE, "\n%s\n", r->getHistory(text, -1).data());
    }
    r->rel_ref("ZmDaemon::reservationFromSpool");
    return 0;
  });
  dprintfx(D_RES_TRACE, "RES: %s: Reservation Queue scanned -- Data size = %lld, File size = %lld\n",
           fn, static_cast<long long>(reservationQueue->dataSize()),
           static_cast<long long>(reservationQueue->fileSize()));
  treeUnlock(globalScheddReservationTreeLock, fn, "globalScheddReservationTreeLock", "RES: ");
}

void ZmDaemon::readJobQueue() {
  static const char* const fn = "void ZmDaemon::readJobQueue()";
  dprintfx(D_ENTRY, "Reading job queue\n");
  while (Job* j = storedJobs.delete_first()) j->rel_ref(fn);
  dropArrivingJobs();
  // Before the sweep, which keeps the files of stored jobs, and the check that they are there.
  replaySpoolCopies();
  jobQueue->scan([this](Job* job) {
    jobFromSpool(job);
    return 0;
  });
  if (removeJobFilesFromSpool() != 0)
    dprintfx(D_FULLDEBUG, "%s: Error during recovery processing of jcf and executable files.\n",
             fn);
  // The checkpoint files a pass had taken out of the list when the daemon stopped.
  ckptfiles::recover(*this);
  // The runtime records keep their own references on the jobs they take.
  while (Job* j = storedJobs.delete_first()) {
    checkSpoolFiles(j);
    doScanQueueJob(j);
    j->rel_ref(fn);
  }
  reconcileHistory();
  // Each step's state is entered again: ended steps count towards their jobs, and a job
  // whose steps had all ended before a stop is terminated now.
  completion::requeueAllSteps(*this);
  checkpoint::removeRestored(*this, removalsAfterScan);
  removalsAfterScan.clear();
  startStatusesAfterScan();
  // A job that was on its way to another cluster at the stop goes again.
  remotesubmit::resendBoundJobs();
  jobmove::resendMoves(*this);
  // Records of sent jobs whose output files are waited for too long go.
  sentjobs::expire();
  if (dprintf_flag_is_set(D_SPOOL))
    dprintfx(D_SPOOL, "%s: Job Queue scanned -- Data size = %lld, File size = %lld\n", fn,
             static_cast<long long>(jobQueue->dataSize()),
             static_cast<long long>(jobQueue->fileSize()));
  // Reading the store left its buffers' memory free in the heap, tens of megabytes for a large
  // queue: it goes back to the system instead of staying with the daemon for good.
  malloc_trim(0);
  dprintfx(D_ENTRY, "Done reading job queue\n");
}

int ZmDaemon::maxJobSteps() const {
  return clusterInt("SCHEDD_MAX_JOB_STEPS", DEFAULT_MAX_JOB_STEPS, 1);
}

int64_t ZmDaemon::maxJobSpoolBytes() const {
  return int64_t(clusterInt("SCHEDD_MAX_JOB_SPOOL_MB", DEFAULT_MAX_JOB_SPOOL_MB, 1)) << 20;
}

void ZmDaemon::dropArrivingJobs() {
  static const char* const fn = "void ZmDaemon::dropArrivingJobs()";
  // Their files are not owned by a stored job any more: the sweep that follows removes them.
  for (int key : jobQueue->arrivingKeys()) {
    dprintfx(D_ALWAYS,
             "%s: The job under job queue key %d was still arriving when the daemon stopped; it "
             "was never confirmed and is removed with its files.\n",
             fn, key);
    if (jobQueue->eliminate(key) < 0 || jobQueue->clearArriving(key) != 0)
      dprintfx(D_ALWAYS, "%s: Cannot remove the arriving job under job queue key %d.\n", fn,
               key);
  }
}

void ZmDaemon::checkSpoolFiles(Job* job) {
  static const char* const fn = "void ZmDaemon::checkSpoolFiles(Job*)";
  if (job->interactive) return;
  const int key = jobQueue->keyOf(*job);
  string missing;
  for (int n = 0; n < job->executables.size() && missing.length() == 0; ++n) {
    string exe = spoolFileName(key, "ickpt", n);
    struct stat st;
    if (lstat(exe.data(), &st) != 0 || !S_ISREG(st.st_mode)) missing = exe;
  }
  if (missing.length() == 0) return;
  // A job without its executables can never run: its steps that have not run yet end as not
  // run, and the store keeps that.
  const string text = string("The executable ") + missing + " of job " + job->name +
                      " is missing from the spool directory. Job is not run.";
  dprintfx(D_ALWAYS, "%s: %s\n", fn, text.data());
  const int64_t now = Clock::current()->wall_s();
  UiLink<Step>* link = nullptr;
  for (Step* s = job->getFirstJobStep(link); s; s = job->getNextJobStep(link)) {
    if (s->state != Step::IDLE && s->state != Step::IDLE2 && s->state != Step::HOLD &&
        s->state != Step::DEFERRED)
      continue;
    s->addMessage(text.data());
    s->changeState(Step::NOT_RUN, now);
    s->completionCode = Step::COMPLETION_NOT_RUN;
  }
  if (jobQueue->update(*job) < 0)
    dprintfx(D_ALWAYS, "%s: Unable to update JobQueue with job %s.\n", fn, job->name.data());
}

int ZmDaemon::removeJobFilesFromSpool() {
  static const char* const fn = "int ZmDaemon::removeJobFilesFromSpool()";
  string pattern = spool_dir_;
  pattern += "/job*";
  glob_t g{};
  int rc = glob(pattern.data(), GLOB_NOSORT, nullptr, &g);
  if (rc == GLOB_NOMATCH) {
    dprintfx(D_MUSTER | D_FULLDEBUG, "%s: No job files were found in the %s directory.\n", fn,
             spool_dir_.data());
    globfree(&g);
    return 0;
  }
  if (rc != 0) {
    dprintfx(D_ALWAYS, "%s: glob system call failed. glob_rc=%d\n", fn, rc);
    globfree(&g);
    return -1;
  }
  std::unordered_set<int> owned;
  UiLink<Job>* link = nullptr;
  while (Job* j = storedJobs.next(link)) owned.insert(jobQueue->keyOf(*j));
  for (size_t i = 0; i < g.gl_pathc; ++i) {
    const char* path = g.gl_pathv[i];
    const char* slash = strrchr(path, '/');
    const char* base = slash ? slash + 1 : path;
    if (strcmp(base, kJobQueueFiles[0]) == 0 || strcmp(base, kJobQueueFiles[1]) == 0) continue;
    dprintfx(D_FULLDEBUG, "%s: Processing file %s \n", fn, path);
    int key = spoolFileKey(base);
    if (key > 0 && owned.count(key)) continue;
    dprintfx(D_FULLDEBUG, "%s: Found job file that isn't owned by a current job, removing file %s.\n",
             fn, path);
    if (unlink(path) != 0) {
      int err = errno;
      dprintfx(D_ALWAYS, "%s: cannot remove %s: %s.\n", fn, path, strerror(err));
    }
  }
  globfree(&g);
  return 0;
}

void ZmDaemon::init_queues() {
  ZqNetProcess::init_queues();
  const int port =
      ZqConfig::this_cluster ? clusterInt("NEGOTIATOR_STREAM_PORT", 9614, 1, 65535) : 0;
  Machine* cm = centralManager();
  eachCMLane([&](CMStreamQueue* q) {
    q->setQueueParameters("Zorq_negotiator", port, SOCKET_STREAM);
    if (cm) q->reAim(cm);
  });
}

void ZmDaemon::eachCMLane(const std::function<void(CMStreamQueue*)>& f) {
  for (CMStreamQueue* q : cmStreamQueues)
    if (q) f(q);
}

void ZmDaemon::drainNegotiator() {
  ZqNetProcess::drainNegotiator();
  eachCMLane([](CMStreamQueue* q) { q->drain(); });
}

void ZmDaemon::reset_cm_queues(Machine* cm) {
  ZqNetProcess::reset_cm_queues(cm);
  eachCMLane([cm](CMStreamQueue* q) { q->reAim(cm); });
}

int ZmDaemon::startStatusConnectionThread() {
  statusListener.port = clusterInt("SCHEDD_STATUS_PORT", DEFAULT_STATUS_PORT, 1, 65535);
  statusListener.service = "Zorq_schedd_status";
  return startStreamConnectionThread(&statusListener);
}

void ZmDaemon::startThreads() {
  static const char* const fn = "virtual void ZmDaemon::startThreads()";
  // The frame does not run init_queues; it must come before anything is queued.
  init_queues();
  // The ports take connections from the start, while the stored queues are read: a client
  // that comes meanwhile waits in the listen backlog and is served once they are whole. A
  // port that cannot be bound leaves the daemon deaf there: stop at once.
  holdListeners();
  if (startStreamConnectionThread() < 0 || startStatusConnectionThread() < 0 ||
      startUnixConnectionThread() < 0) {
    dprintfx(D_ALWAYS, "%s: %s: a listener could not be started.\n", myName(), fn);
    exit(1);
  }
  readReservationQueue();
  readJobQueue();
  dprintfx(D_FAIRSHARE, "FAIRSHARE: fairShareQueue = %p, &fairShareQueue = %p\n",
           static_cast<void*>(fairShareQueue), static_cast<void*>(&fairShareQueue));
  fairShareHashtable->writeLock(fn);
  fairShareQueue->readTable(*fairShareHashtable);
  fairShareHashtable->releaseLock(fn);
  if (serveHeldListeners() < 0) {
    dprintfx(D_ALWAYS, "%s: %s: a listener could not be started.\n", myName(), fn);
    exit(1);
  }
  init_wakeup_timers();
  Thread::synchronize();
  resetCM();
  starting_ = false;
}

void ZmDaemon::init_wakeup_timers() {
  int interval = clusterInt("SCHEDD_INTERVAL", 0);
  if (interval <= 0) {
    dprintfx(D_ALWAYS, "init_wakeup_timers: Using default SCHEDD_INTERVAL %d.\n",
             DEFAULT_SCHEDD_INTERVAL);
    interval = DEFAULT_SCHEDD_INTERVAL;
  } else {
    dprintfx(D_ALWAYS, "init_wakeup_timers: Set SCHEDD_INTERVAL to %d.\n", interval);
  }
  contextTimer.update_interval(interval > INT_MAX / 1000 ? INT_MAX : interval * 1000);
  contextTimer.wakeup();
  countsReports.store(true);

  jobQueueTimer.setThreshold(50);
  jobQueueTimer.update_interval(JobQueueTimer::BASE_INTERVAL_MS);

  int ckpt = clusterInt("CKPT_CLEANUP_INTERVAL", -1);
  if (ckpt <= 0) {
    ckptCleanupTimer.update_interval(0);
  } else {
    dprintfx(D_ALWAYS, "init_wakeup_timers: Set CKPT_CLEANUP_INTERVAL to %d.\n", ckpt);
    ckptCleanupTimer.update_interval(ckpt > INT_MAX / 1000 ? INT_MAX : ckpt * 1000);
    ckptCleanupTimer.wakeup();
  }
}

int ZmDaemon::resetCM() { return queueNegotiator(new ResetCMOutboundTransaction); }

void ZmDaemon::updateZqMachine() {
  static const char* const fn = "void ZmDaemon::updateZqMachine()";
  auto* m = dynamic_cast<ZqMachine*>(localMachine());
  if (m == nullptr) return;
  treeLock(count_lock, fn, "count_lock", false);
  m->schedd_state = ScheddState;
  // The steps by state as the central manager shows them for this machine (zqstatus: InQ is
  // every step queued here, Act the pending, starting, running and remove-pending ones).
  m->schedd_running = stepCounts[RUNNING_STEPS];
  m->schedd_starting = stepCounts[STARTING_STEPS];
  m->schedd_pending = stepCounts[PENDING_STEPS];
  m->schedd_idle = stepCounts[IDLE_STEPS];
  m->schedd_unexpanded = stepCounts[STATE15_STEPS];
  m->schedd_held = stepCounts[HELD_STEPS];
  m->schedd_removed = stepCounts[REMOVED_STEPS];
  m->schedd_removed_pending = stepCounts[REMOVE_PENDING_STEPS];
  m->schedd_completed = stepCounts[COMPLETED_STEPS];
  m->schedd_total_jobs = static_cast<int>(stepTree.count());
  treeUnlock(count_lock, fn, "count_lock");
  if (stepTree.count() > 0) {
    dprintfx(D_SCHEDD, "updateZqMachine: Total job steps in ScheddTree: %lld\n",
             static_cast<long long>(stepTree.count()));
    displayScheddStepTree("updateZqMachine");
  }
}

int ZmDaemon::updateCentralManager() {
  updateZqMachine();
  auto* m = dynamic_cast<ZqMachine*>(localMachine());
  if (m == nullptr) return 0;
  return queueCollector(new SendZqMachineOutboundTransaction(m));
}

// ---- dumps -----------------------------------------------------------------------------------

void ZmDaemon::print_Step(const char* path) {
  static const char* const fn = "void ZmDaemon::print_Step(char*)";
  if (!dumpsWanted()) return;
  treeLock(globalScheddTreeLock, fn, "globalScheddTreeLock", true);
  if (stepTree.count() > 0) {
    int fd = open_dump_file(path);
    struct Out {
      int fd;
    } out{fd};
    BT_Path::PathList walk(0, 5);  // shared lock: a path of its own
    stepTree.do_scan(walk,
        [](ScheddStep* s, void* o, void*) {
          string text;
          s->step()->to_string(text);
          text += "\n";
          writeAll(static_cast<Out*>(o)->fd, text);
        },
        &out, nullptr);
    if (fd >= 0) close(fd);
  }
  treeUnlock(globalScheddTreeLock, fn, "globalScheddTreeLock");
}

void ZmDaemon::print_Reservation(const char* path) {
  static const char* const fn = "void ZmDaemon::print_Reservation(char*)";
  if (!dumpsWanted()) return;
  treeLock(globalScheddReservationTreeLock, fn, "globalScheddReservationTreeLock", true, "RES: ");
  if (globalScheddReservationTreePath.count() > 0) {
    int fd = open_dump_file(path);
    BT_Path::PathList walk(0, 5);  // shared lock: a path of its own
    globalScheddReservationTreePath.do_scan(walk,
        [](Reservation* r, void* o, void*) {
          // The reservation's one-line text form, as its history entry has it.
          string text;
          r->getHistory(text, -1);
          text += "\n\n";
          writeAll(*static_cast<int*>(o), text);
        },
        &fd, nullptr);
    if (fd >= 0) close(fd);
  }
  treeUnlock(globalScheddReservationTreeLock, fn, "globalScheddReservationTreeLock", "RES: ");
}

void ZmDaemon::displayScheddJobTree(const char* caller) {
  treeLock(globalScheddTreeLock, caller, "globalScheddTreeLock", true);
  if (jobTree.count() > 0) {
    dprintfx(D_JOB, "%s: Display ScheddJobTree: \n", caller);
    BT_Path::PathList walk(0, 5);  // shared lock: a path of its own
    jobTree.do_scan(walk,
        [](ScheddJob* j, void*, void*) { dprintfx(D_JOB, "Job id: %s \n", j->id().data()); },
        nullptr, nullptr);
  }
  treeUnlock(globalScheddTreeLock, caller, "globalScheddTreeLock");
}

void ZmDaemon::displayScheddStepTree(const char* caller) {
  static const char* const fn = "void ZmDaemon::displayScheddStepTree(const char*)";
  treeLock(globalScheddTreeLock, caller, "globalScheddTreeLock", true);
  std::vector<ScheddStep*> steps;
  // A trace only: the steps are not held for a log that does not keep it.
  if (stepTree.count() > 0 && dprintf_flag_is_set(D_JOB)) {
    dprintfx(D_JOB, "%s: Display ScheddStepTree: \n", caller);
    BT_Path::PathList walk(0, 5);  // shared lock: a path of its own
    stepTree.do_scan(walk,
        [](ScheddStep* s, void* v, void*) {
          s->get_stepRef(fn);
          static_cast<std::vector<ScheddStep*>*>(v)->push_back(s);
        },
        &steps, nullptr);
  }
  treeUnlock(globalScheddTreeLock, caller, "globalScheddTreeLock");
  // Each state is read under its step's lock (a start order decodes into the record), taken
  // after the tree's: a thread that holds a step may be looking another one up.
  for (ScheddStep* s : steps) {
    Step* step = s->step();
    Step::readLock(step, fn, __LINE__);
    dprintfx(D_JOB, "Step id: %s, State: %s \n", s->id().data(), Step::stateName(step->state));
    Step::unlock(step, fn, __LINE__);
    s->rel_stepRef(fn);
  }
}

// ---- signals, reconfiguration, shutdown ----------------------------------------------------

void ZmDaemon::set_sigs() {
  registerSignal(SIGQUIT);
  registerSignal(SIGINT);
  registerSignal(SIGTERM);
  registerSignal(SIGHUP);
  Thread::origin_thread->ignore_signal(SIGPIPE);
}

namespace {
// A stop signal's shutdown runs on a thread of its own, so that the signal thread stays free
// to deliver a second signal, which ends the process at once.
void shutdownMain(void* d) { static_cast<ZmDaemon*>(d)->shutdown(); }

void stopOnSignal(ZmDaemon* d, const char* text) {
  dprintfx(D_SCHEDD, "%s", text);
  if (d->shutdownStarted()) d->shutdown();
  if (Thread::start(Thread::default_attrs, &shutdownMain, d, 0, "shutdown") < 0) d->shutdown();
}
}  // namespace

void ZmDaemon::handleSigquit() { stopOnSignal(this, "SIGQUIT occurred, exiting.\n"); }
void ZmDaemon::handleSigint() { stopOnSignal(this, "SIGINT occurred, exiting.\n"); }
void ZmDaemon::handleSigterm() { stopOnSignal(this, "SIGTERM occurred, exiting.\n"); }

bool ZmDaemon::shutdownStarted() {
  std::lock_guard<std::mutex> g(shutdown_m_);
  return shuttingDown != 0;
}

namespace {
struct WorkerArg {
  void (*fn)(void*, void*);
  void* a;
  void* b;
};
}  // namespace

void ZmDaemon::workerMain(void* p, void*) {
  std::unique_ptr<WorkerArg> w(static_cast<WorkerArg*>(p));
  w->fn(w->a, w->b);
  if (ZmDaemon* d = ZmDaemon::theZmDaemon) {
    {
      std::lock_guard<std::mutex> g(d->shutdown_m_);
      --d->workers_;
    }
    d->shutdown_cv_.notify_all();
  }
}

int ZmDaemon::startWorker(void (*fn)(void*, void*), void* a, void* b, const char* name) {
  ZmDaemon* d = theZmDaemon;
  if (d) {
    std::lock_guard<std::mutex> g(d->shutdown_m_);
    if (d->shuttingDown) {
      dprintfx(D_FULLDEBUG, "%s: not started, the daemon is ending.\n", name);
      return -1;
    }
    ++d->workers_;
  }
  const int rc = Thread::start(Thread::default_attrs, &workerMain, new WorkerArg{fn, a, b}, nullptr,
                               0, name);
  if (rc < 0 && d) {
    {
      std::lock_guard<std::mutex> g(d->shutdown_m_);
      --d->workers_;
    }
    d->shutdown_cv_.notify_all();
  }
  return rc;
}

void ZmDaemon::handleSighup() {
  static const char* const fn = "virtual void ZmDaemon::handleSighup()";
  dprintfx(D_SCHEDD, "SIGHUP occurred. Rereading configuration files.\n");
  if (shutdownStarted()) return;
  SemaphoreConfig& lock = ZqConfig::configLock();
  config_write(lock, fn);
  if (FairShare::isOn) storeFairShare(fn);
  init_params();
  init_printer(0);
  if (FairShare::isOn) FairShare::printData("Schedd::reconfig");
  print_Reservation("/tmp/SCHEDD.ZqReservation");
  print_Step("/tmp/SCHEDD.ZqStep");
  init_wakeup_timers();
  config_release(lock, fn);
}

void ZmDaemon::exit(int status) {
  exitStatus = status;
  shutdown();
}

bool ZmDaemon::holdsConfigShared() {
  if (current_transaction() != nullptr) return true;
  return starting_ && std::this_thread::get_id() == main_thread_;
}

void ZmDaemon::storeFairShare(const char* caller) {
  if (fairShareQueue == nullptr) return;
  fairShareHashtable->writeLock(caller);
  if (fairShareQueue->storeTable(*fairShareHashtable) != 0)
    dprintfx(D_ALWAYS, "FAIRSHARE: %s: the fair-share table could not be stored.\n", caller);
  fairShareHashtable->releaseLock(caller);
}


void ZmDaemon::emptyTrees(bool log) {
  static const char* const fn = "void ZmDaemon::shutdown()";
  treeLock(globalScheddTreeLock, fn, "globalScheddTreeLock", false);
  if (log)
    dprintfx(D_ALWAYS, "%s: schedd shutting down with %lld jobs on the queue.\n", fn,
             static_cast<long long>(jobTree.count()));
  std::vector<ScheddJob*> jobs;
  jobTree.do_scan([](ScheddJob* j, void* v, void*) { static_cast<std::vector<ScheddJob*>*>(v)->push_back(j); },
                  &jobs, nullptr);
  for (ScheddJob* j : jobs) {
    UiLink<Step>* link = nullptr;
    for (Step* s = j->job()->getFirstJobStep(link); s; s = j->job()->getNextJobStep(link)) {
      string id = s->id();
      stepTree.do_dequeue(&id);
    }
    string id = j->id();
    j->get_ref(fn);
    jobTree.do_dequeue(&id);
    j->dropRef(fn);
  }
  // Steps whose job left the tree before them.
  std::vector<string> steps;
  stepTree.do_scan([](ScheddStep* s, void* v, void*) { static_cast<std::vector<string>*>(v)->push_back(s->id()); },
                   &steps, nullptr);
  for (string& id : steps) stepTree.do_dequeue(&id);
  treeUnlock(globalScheddTreeLock, fn, "globalScheddTreeLock");
}

void ZmDaemon::emptyReservationTree(bool log) {
  static const char* const fn = "void ZmDaemon::shutdown()";
  treeLock(globalScheddReservationTreeLock, fn, "globalScheddReservationTreeLock", false, "RES: ");
  if (log)
    dprintfx(D_ALWAYS, "RES: %s: schedd shutting down with %lld reservations on the queue.\n", fn,
             static_cast<long long>(globalScheddReservationTreePath.count()));
  std::vector<string> ids;
  globalScheddReservationTreePath.do_scan(
      [](Reservation* r, void* v, void*) { static_cast<std::vector<string>*>(v)->push_back(r->id); },
      &ids, nullptr);
  for (string& id : ids) globalScheddReservationTreePath.do_dequeue(&id);
  treeUnlock(globalScheddReservationTreeLock, fn, "globalScheddReservationTreeLock", "RES: ");
}

void ZmDaemon::shutdown() {
  static const char* const fn = "void ZmDaemon::shutdown()";
  {
    std::lock_guard<std::mutex> g(shutdown_m_);
    // A second shutdown (a second signal, exit during shutdown) ends the process at once.
    if (shuttingDown) endProcess(exitStatus);
    shuttingDown = 1;
  }
  dprintfx(D_ALWAYS, "%s shutting down now.\n", myName());

  // No timer action may run on the stores once they go, nor queue a report beside the
  // notice; the one this thread runs in (an orphaned daemon exits from its report) is only
  // stopped, not waited for.
  countsReports.store(false);
  for (IntervalTimer* t : {static_cast<IntervalTimer*>(&contextTimer),
                           static_cast<IntervalTimer*>(&countsTimer),
                           static_cast<IntervalTimer*>(&jobQueueTimer),
                           static_cast<IntervalTimer*>(&ckptCleanupTimer)}) {
    if (t == ScheddTimerAction::running())
      t->update_interval(0);
    else
      t->stop();
  }
  jobQueueTimer.clearStores();

  // Users of other clusters hear what was relayed for them before the queues stop.
  owedanswers::settle(owedanswers::END_WAIT_MS);

  auto notice = std::make_shared<ShutdownNoticeLatch>();
  if (queueCollector(new ScheddShutdownOutboundTransaction(notice)))
    notice->wait(SHUTDOWN_NOTICE_WAIT_MS);

  // The frame first: it breaks off the connections being served, and those of the fan-outs
  // and other deliveries, so that the transactions holding the configuration shared end
  // before the write lock is asked for.
  const bool shared = holdsConfigShared();
  NetProcess::shutdown();
  // The threads that work on the stores (the fan-outs in flight report their failures there,
  // through forced changes) end before the stores close; no new one starts now. A fan-out's
  // connection is broken by now, so each ends soon. The spool files waiting for their sync
  // are synced now, so that the next start has none to write out again.
  flushSpoolNow();
  // The scale-across resource waits would hold their threads up to CLUSTER_TIMEOUT.
  scaleacross::endResourceWaits();
  {
    std::unique_lock<std::mutex> lk(shutdown_m_);
    if (!Clock::current()->wait_until(lk, shutdown_cv_, Clock::deadline_in(SHUTDOWN_LOCK_WAIT_MS),
                                      [&] { return workers_ == 0; }))
      dprintfx(D_ALWAYS, "%s: %d threads still at work on the stores at shutdown.\n", fn, workers_);
  }
  SemaphoreConfig& lock = ZqConfig::configLock();
  if (shared) config_release(lock, fn);
  if (!config_write_within(lock, fn, SHUTDOWN_LOCK_WAIT_MS)) {
    dprintfx(D_ALWAYS, "%s: the Configuration lock was not free within %lld seconds: the "
             "stores are left as they are.\n", fn,
             static_cast<long long>(SHUTDOWN_LOCK_WAIT_MS / 1000));
    endShutdown(exitStatus);
  }

  emptyTrees();
  closeStoreAtShutdown(jobQueue, fn);

  emptyReservationTree();
  JobQueue* r = reservationQueue;
  closeStoreAtShutdown(r, fn);
  reservationQueue = nullptr;

  if (fairShareQueue) {
    storeFairShare(fn);
    JobQueue* f = fairShareQueue;
    closeStoreAtShutdown(f, fn);
    fairShareQueue = nullptr;
  }
  closeHistoryAtShutdown(jobHistoryFile, fn);
  closeHistoryAtShutdown(reservationHistoryFile, fn);
  dprintfx(D_ALWAYS, "Shutdown completed. Exiting now.\n");
  endShutdown(exitStatus);
}

void ZmDaemon::closeStoreAtShutdown(JobQueue*& store, const char* fn) {
  if (store == nullptr) return;
  Semaphore& db = store->dbLock();
  dprintfx(D_LOCKING, "%s: Attempting to lock Job Queue Database for write, value = %d\n", fn,
           semValue(db));
  if (!db.p_until(Clock::deadline_in(SHUTDOWN_LOCK_WAIT_MS))) {
    dprintfx(D_ALWAYS, "%s: the store %s was not free within %lld seconds; it is left open.\n", fn,
             store->path(), static_cast<long long>(SHUTDOWN_LOCK_WAIT_MS / 1000));
    store = nullptr;
    return;
  }
  dprintfx(D_LOCKING, "%s: Got Job Queue Database write lock, value = %d\n", fn, semValue(db));
  store->closeHeld();
  db.v();
  store = nullptr;
}

template <class File>
void ZmDaemon::closeHistoryAtShutdown(File*& file, const char* fn) {
  if (file == nullptr) return;
  File* f = file;
  file = nullptr;
  NamedWrite g(f->lock(), fn, f->lockName());
  f->close();
}

void ZmDaemon::endShutdown(int code) {
  if (Printer* p = Printer::acquireDefPrinter()) {
    if (code != 0) p->dumpLogsToFile();
    p->disablePrint();
    p->rel_ref();
  }
  endProcess(code);
}
