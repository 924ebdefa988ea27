#include "cm/daemon/cm.h"

#include "lib/model/CmdParms.h"
#include "cm/grallix/cmGxManager.h"
#include "cm/grallix/cmGxPartitionManager.h"

#include <signal.h>

#include <cstring>

#include "cm/daemon/CMnotify.h"
#include "cm/reservation/ReservationBinding.h"
#include "cm/reservation/ReservationSetup.h"
#include "cm/trans/ClusterMembership.h"
#include "cm/trans/MultiCluster.h"
#include "cm/sched/DstgSchedHelper.h"
#include "cm/sched/Scheduler.h"
#include "cm/trans/ScheddTracking.h"
#include "cm/queues/StepQueues.h"
#include "cm/model/cmFairShare.h"
// cmStep before cmJob: the job's step accessors return the negotiator's steps.
#include "cm/model/cmStep.h"
#include "cm/model/cmJob.h"
#include "cm/machine/cmMachine.h"
#include "cm/model/cmModel.h"
#include "lib/model/ZqMCluster.h"
#include "lib/object/Context.h"
#include "lib/thread/Clock.h"
#include "lib/thread/Thread.h"
#include "lib/trans/MachineQueue.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/Printer.h"
#include "zqapi/object/ContextFactory.h"

cm* cm::thecm = nullptr;

namespace {
// The local socket's file name in the communication directory.
const char* const kUnixStreamFileName = "negotiator_stream_sun";

// A setting of this machine, or dflt before any configuration was read.
string localText(const char* key, const char* dflt = "") {
  return ZqConfig::local_machine ? ZqConfig::local_machine->get_text(key, dflt) : string(dflt);
}
int localInt(const char* key, int dflt) {
  return ZqConfig::local_machine ? ZqConfig::local_machine->get_int(key, dflt) : dflt;
}
int clusterPort(const char* key, int dflt) {
  return ZqConfig::this_cluster ? ZqConfig::this_cluster->get_int(key, dflt, 1, 65535) : dflt;
}

// The waiter of the stop order to the main cluster: the order releases it once (v) when it
// was delivered or given up; the shutdown waits for that on the library's clock, bounded.
class AnswerWaiter : public Semaphore {
 public:
  AnswerWaiter() : Semaphore(0, 0, 0) {}
  void v() override {
    std::lock_guard<std::mutex> g(m_);
    released_ = true;
    cv_.notify_all();
  }
  bool waitFor(int64_t ms) {
    std::unique_lock<std::mutex> lk(m_);
    return Clock::current()->wait_until(lk, cv_, Clock::deadline_in(ms),
                                        [&] { return released_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool released_ = false;
};
}  // namespace

cm::cm() : ZqNetProcess(1), start_time(0) {
  static std::once_flag registered;
  std::call_once(registered, [] { zq_register_keywords(&negotiatorKeywords()); });
  thecm = this;
  start_time = Clock::current()->wall_s();
  cycle_requested = 0;
  // The library's decoders and machine registry make the negotiator's records from now on.
  register_jobstep_records();
  register_meta_records();
  // The job queue daemons' fair-share tables (153) and the RESTORE acknowledgements.
  FairShareData::registerDefault();
  ZqMachine::register_model_kinds();
  ContextFactory& f = context_factory();
  f.add_context_allocator(KIND_Job, []() -> Context* { return allocJob(); });
  f.add_context_allocator(KIND_Step, []() -> Context* { return allocStep(); });
  f.add_context_allocator(KIND_ZqMachine, []() -> Context* { return alloccmMachine(); });
  // The job queue daemons' lists of reservations (131, 132) arrive as the library's records.
  f.add_context_allocator(KIND_Reservation, []() -> Context* { return new Reservation; });
  // A move request names the tool that waits for its answers in an envelope of its own.
  f.add_context_allocator(KIND_RemoteCmdParms, []() -> Context* { return new RemoteCmdParms; });
  Machine::_allocFcn = []() -> Machine* {
    cmMachine* m = alloccmMachine();
    // The registry's own reference: registered records live until clear_registry.
    m->Context::get_ref("registry");
    return m;
  };
  scheduler = nullptr;
  scheduler_count = 0;
  scheduler_value = 0;
  // One table for the process: it outlives any daemon object.
  static cmFairShareHashtable* const table = new cmFairShareHashtable("globalCMFairShareHashtable");
  fair_share_table = table;
  sa_cluster_states.name = "[dispatch cycle]";
  // The records of steps, jobs, classes, users and groups work with the daemon's own.
  cmModel& model = cmModel::the();
  model.start_time = start_time;
  model.fair_share_table = fair_share_table;
  model_keys_ = model.job_keys;
  model.job_keys = &job_keys;
  // The step queues: the model's records move their steps through them.
  step_queues_.reset(new StepQueues);
  // The step queues change under "Update Queues". With an interval below 1 a tap applies the
  // pending work on the tapping thread, which takes that lock again, so there the change is
  // only noted and the transaction or pass that made it taps when it ends.
  // Steps use the floating resources of this cluster.
  step_queues_->accounting().setCluster(&cluster_);
  step_queues_->request_cycle = [this] {
    cycle_requested = 1;
    dprintfx(D_NEGOTIATE, "Step queues requests NEGOTIATOR CYCLE\n");
    if (max_cycle_delay >= 1) tapNegotiatorThread();
  };
  step_queues_->useDelayQueues(&time_delay_queues);
  // Every queue move passes here, before the step is queued or after its queue lets it go.
  step_queues_->on_enqueue = [this](cmStep* s) {
    enqueue_step_reservation(s);
    countGxStep(s, true);
  };
  step_queues_->on_dequeue = [this](cmStep* s) {
    dequeue_step_reservation(s);
    countGxStep(s, false);
  };
  // A staging step waits for the steps its data-staging dependencies name.
  step_queues_->staging_ready = [](cmStep* s) {
    return !DstgSchedHelper::hasStaging(s->job) || DstgSchedHelper::instance()->evaluateDstgDependency(s) != 0;
  };
  reservation_queues.preempt_step = preemptThroughCollection;
  installBindReservations();
  time_delay_queues.env.step_queues = step_queues_.get();
  model.enqueue_step = [this](cmStep* s) { enqueue_step(s); };
  model.dequeue_step = [this](cmStep* s) { dequeue_step(s); };
  // A job queue daemon's full job list after its reset goes through the job intake.
  SendAllJobsCommand::resync.receive = [this](ZqStream& s, SimpleVector<cmJob*>& jobs,
                                              int number, cmMachine* from) {
    return receive_steps(s, &jobs, number, from);
  };
  SendAllJobsCommand::resync.process = [this](SimpleVector<cmJob*>& jobs) {
    process_received_steps(&jobs);
  };
}

void cm::enqueue_step(cmStep* step) { step_queues_->enqueue_step(step); }
void cm::dequeue_step(cmStep* step) { step_queues_->dequeue_step(step); }

void cm::countGxStep(cmStep* step, bool entering) {
  if (step->jobType != Step::JOB_GRALLIX || gx_manager_ == nullptr) return;
  // A step counts once however often it is queued again, and leaves by what it counted.
  if (entering && step->gx_counted == 0) {
    step->gx_counted = gx_manager_->incrementGxJobCounts(step->state);
  } else if (!entering && step->gx_counted != 0) {
    gx_manager_->decrementGxJobCounts(step->gx_counted);
    step->gx_counted = 0;
  }
}

cm::~cm() {
  {
    std::unique_lock<std::mutex> lk(handlers_m_);
    if (!Clock::current()->wait_until(lk, handlers_cv_, Clock::deadline_in(10000),
                                      [&] { return handlers_ == 0; }))
      ZQEXCEPT("a signal handler of %s did not end", myName());
  }
  // The thread and the timers use the members below: they end first.
  if (!stopNegotiator(NEGOTIATOR_STOP_WAIT_MS))
    ZQEXCEPT("the negotiator thread of %s did not end", myName());
  // Server-path threads read the daemon object: they end before it goes.
  if (!server_path.waitIdle(NEGOTIATOR_STOP_WAIT_MS))
    ZQEXCEPT("a server-path thread of %s did not end", myName());
  // The machine queues' threads run the daemon's orders (they reach the daemon object, its
  // locks and its steps): they end before it goes, not with the frame below it.
  MachineQueue::shutdownAll();
  // A report or a job that came just before the stop was never applied.
  dropPendingWork();
  stopTimers();
  // The cluster workers use the daemon object: they end before it goes.
  membership_.reset();
  // The time line's containers and top dogs hold steps and reach the scheduler.
  clearBackfillTimeline();
  // The reservations go with the daemon: the path holds a reference on each.
  std::vector<cmReservation*> reservations;
  global_reservation_path.scan(
      [](cmReservation* r, void* v, void*) { static_cast<std::vector<cmReservation*>*>(v)->push_back(r); },
      &reservations, nullptr);
  for (cmReservation* r : reservations) {
    string key = r->id;
    global_reservation_path.dequeue(&key);
  }
  delete scheduler;
  scheduler = nullptr;
  if (Scheduler::cluster == &cluster_) Scheduler::cluster = nullptr;
  // The clusters the configuration loaded are the daemon's.
  ZqMCluster::clear_known();
  if (cmModel::the().job_keys == &job_keys) cmModel::the().job_keys = model_keys_;
  cmModel::the().enqueue_step = [](cmStep*) {};
  cmModel::the().dequeue_step = [](cmStep*) {};
  delete gx_part_manager_;  // before the model its records point into
  if (gx_machine_) gx_machine_->rel_ref("cm::~cm");
  if (gx_query_machine_) gx_query_machine_->rel_ref("cm::~cm");
  delete gx_manager_;
  // The bridge log's stream stays open: closing it would wake the log thread into a daemon
  // object that is gone; the process's end closes it.
  if (thecm == this) thecm = nullptr;
}

void cm::releaseSteps() {
  static const char* const fn = "void cm::releaseSteps()";
  std::vector<cmStep*> steps;
  cmModel::the().global_steppath.scan(
      [](cmStep* s, void* out, void*) {
        s->get_ref(fn);
        static_cast<std::vector<cmStep*>*>(out)->push_back(s);
      },
      &steps, nullptr);
  lockQueues(fn);
  for (cmStep* s : steps) {
    Step::writeLock(s, fn, __LINE__);
    if (s->state != Step::TERMINATED) {
      dequeue_step(s);
      s->changeState(Step::TERMINATED, cmModel::now());
      enqueue_step(s);
    }
    Step::unlock(s, fn, __LINE__);
  }
  unlockQueues(fn);
  for (cmStep* s : steps) s->rel_ref(fn);
}

void cm::set_sigs() {
  registerSignal(SIGINT);
  registerSignal(SIGTERM);
  registerSignal(SIGHUP);
  Thread::origin_thread->ignore_signal(SIGPIPE);
}

void cm::handleSigint() {
  inHandler([this] {
    dprintfx(D_ALWAYS, "Killed by SIGINT\n");
    shutdown();
  });
}

void cm::handleSigterm() {
  inHandler([this] {
    dprintfx(D_ALWAYS, "Killed by SIGTERM\n");
    shutdown();
  });
}

cmJob* cm::allocJob() { return new cmJob; }
cmStep* cm::allocStep() { return new cmStep; }
cmMachine* cm::alloccmMachine() { return new cmMachine; }

void cm::incMachineIndex(cmMachine* machine) {
  if (scheduler == nullptr || machine == nullptr) return;
  scheduler->addMachine(machine->machine_index, *machine);
}

void cm::recordJobKey(cmStep* step, int key) { job_keys.recordJobKey(step, key); }
void cm::returnJobKey(cmStep* step, int key) { job_keys.returnJobKey(step, key); }

int cm::netprocessStreamPort() {
  return clusterPort("NEGOTIATOR_STREAM_PORT", DEFAULT_STREAM_PORT);
}

int cm::collectorPort() {
  return clusterPort("NEGOTIATOR_COLLECTOR_PORT", DEFAULT_COLLECTOR_PORT);
}

int cm::masterPort() { return clusterPort("MASTER_STREAM_PORT", DEFAULT_MASTER_PORT); }

const char* cm::netprocessUnixPath() {
  if (unix_path.length() == 0) {
    unix_path = commDirectory();
    unix_path += "/";
    unix_path += kUnixStreamFileName;
  }
  return unix_path.data();
}

void cm::form_logfilename(string& name) { name = localText("NEGOTIATOR_LOG"); }
string cm::get_debugflags() { return localText("NEGOTIATOR_DEBUG"); }
int cm::get_max_log_size() { return localInt("MAX_NEGOTIATOR_LOG", 0); }
int cm::get_max_logbuffer_size() { return localInt("NEGOTIATOR_LOG_BUFFER_SIZE", 0); }
int cm::get_trunc_on_open() { return localInt("TRUNC_NEGOTIATOR_LOG_ON_OPEN", 0); }

Machine* cm::init_cm() {
  // The negotiator runs on the central manager.
  Machine* self = localMachine();
  setCentralManager(self);
  return self;
}

int cm::startCollectorConnectionThread() {
  collector_listener.port = collectorPort();
  collector_listener.service = "Zorq_negotiator_collector";
  return startStreamConnectionThread(&collector_listener);
}

int cm::scaleAcrossRole() {
  ZqMCluster* mc = cluster_.getMCluster();
  if (mc == nullptr) return 0;
  const int flags = mc->flags;
  mc->rel_ref("int cm::scaleAcrossRole()");
  if (flags & ZqMCluster::MAIN_CLUSTER) return 2;
  return (flags & ZqMCluster::LOCAL_CLUSTER) ? 1 : 0;
}

void cm::startThreads() {
  static const char* const fn = "virtual void cm::startThreads()";
  // A listener that cannot start leaves the negotiator deaf on that port: stop at once.
  if (startStreamConnectionThread() < 0 || startCollectorConnectionThread() < 0 ||
      startUnixConnectionThread() < 0) {
    dprintfx(D_ALWAYS, "%s: %s: a listener could not be started.\n", myName(), fn);
    exit_status_ = 1;
    shutdown();
    return;
  }
  // The local master learns that the negotiator is up.
  if (Machine* self = localMachine()) {
    auto* notify = new CMnotifyTxOut;
    notify->get_ref(fn);
    if (!self->queueTransaction(notify, SOCKET_STREAM, masterPort()))
      dprintfx(D_ALWAYS, "%s: cannot queue transaction %d to the master.\n", myName(),
               CMnotifyTxOut::NUMBER);
    notify->rel_ref(fn);
  }
  if (dprintf_flag_is_set(D_COUNTERS)) show_thread_count.update_interval(300000);
  switch (scaleAcrossRole()) {
    case 2:
      dprintfx(D_MUSTER, "%s: this is the main cluster of a scale-across multicluster.\n",
               myName());
      requestRemoteCMContacts();
      break;
    case 1:
      dprintfx(D_MUSTER, "%s: this is a local cluster of a scale-across multicluster.\n",
               myName());
      requestMainCMContact();
      break;
  }
  if (!startNegotiatorThread()) {
    exit_status_ = 1;
    shutdown();
  }
}

int cm::startNegotiatorThread() {
  {
    std::lock_guard<std::mutex> g(negotiator_m_);
    if (negotiator_running_) return 1;
    negotiator_running_ = true;
    negotiator_stop_.store(false);
  }
  int rc = Thread::start(Thread::default_attrs, &cm::negotiateThread, this, 1, "negotiateThread");
  if (rc < 0 && rc != -99) {
    {
      std::lock_guard<std::mutex> g(negotiator_m_);
      negotiator_running_ = false;
    }
    negotiator_cv_.notify_all();
    dprintfx(D_ALWAYS, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n",
             myName(), Thread::running_count(), strerror(-rc));
    dprintfx(D_ALWAYS, "Cannot start new negotiation thread. rc = %d.\n", rc);
    return 0;
  }
  if (dprintf_flag_is_set(D_THREAD))
    dprintfx(D_ALWAYS, "%s: Allocated new thread, running thread count = %d\n", myName(),
             Thread::running_count());
  return 1;
}

void cm::negotiateThread(void* daemon) {
  cm* self = static_cast<cm*>(daemon);
  self->startNegotiations();
  // Notified under the lock: once it is released the daemon object may go.
  std::lock_guard<std::mutex> g(self->negotiator_m_);
  self->negotiator_running_ = false;
  self->negotiator_cv_.notify_all();
}

int cm::stopNegotiator(int64_t timeout_ms) {
  negotiator_stop_.store(true);
  dispatch_event.lock.p();
  if (!dispatch_event.posted) dispatch_event.do_post(1);
  dispatch_event.lock.v();
  std::unique_lock<std::mutex> lk(negotiator_m_);
  return Clock::current()->wait_until(lk, negotiator_cv_, Clock::deadline_in(timeout_ms),
                                      [&] { return !negotiator_running_; })
             ? 1
             : 0;
}

int cm::negotiatorRunning() {
  std::lock_guard<std::mutex> g(negotiator_m_);
  return negotiator_running_ ? 1 : 0;
}

int cm::queueLocalCMShutdown(ZqMCluster* main, Semaphore* waiter, const string& cluster) {
  return queueClusterCM(main, new LocalCMShutdownOutboundTransaction(cluster, waiter));
}

int cm::queueLocalCMReset(ZqMCluster* main) {
  return queueClusterCM(main, new LocalCMResetOutboundTransaction);
}

void cm::requestMainCMContact() {
  static const char* const fn = "void cm::requestMainCMContact()";
  ZqMCluster* self = cluster_.getMCluster();
  if (self == nullptr) return;
  self->rel_ref(fn);
  ZqMCluster* main = ZqCluster::getMainCluster();
  if (main == nullptr) {
    dprintfx(D_ALWAYS | D_MUSTER, "%s: this local cluster's configuration names no main cluster.\n",
             myName());
    return;
  }
  // The transaction takes the reference over.
  queueRemoteCMContact(main, new FirstRemoteCMContactOutboundTransaction(main));
}

void cm::notifyMainClusterOfShutdown(int64_t wait_ms) {
  if (scaleAcrossRole() != 1) return;
  ZqMCluster* main = ZqCluster::getMainCluster();
  if (main == nullptr) return;
  auto* waiter = new AnswerWaiter;
  if (!queueLocalCMShutdown(main, waiter, string())) {
    delete waiter;
  } else if (waiter->waitFor(wait_ms)) {
    delete waiter;
  } else {
    // The order may still release the waiter later, so it is kept to the end of the
    // process.
    static std::mutex abandoned_m;
    static auto* abandoned = new std::vector<AnswerWaiter*>;
    {
      std::lock_guard<std::mutex> g(abandoned_m);
      abandoned->push_back(waiter);
    }
    dprintfx(D_ALWAYS, "%s: no answer from the main cluster %s within %lld seconds; going on.\n",
             myName(), main->name.data(), static_cast<long long>(wait_ms / 1000));
  }
  main->rel_ref("void cm::notifyMainClusterOfShutdown(int64_t)");
}

void cm::stopTimers() {
  monitor_local_cms.stop();
  clean_gx_partitions.stop();
  rebalance.stop();
  monitor_machines.stop();
  time_delay_queues.stop();
  reservation_queues.stop();
  show_thread_count.stop();
}

void cm::shutdown() {
  if (isShutdown()) return;
  notifyMainClusterOfShutdown(MAIN_CLUSTER_ANSWER_WAIT_MS);
  if (!stopNegotiator(NEGOTIATOR_STOP_WAIT_MS))
    dprintfx(D_ALWAYS, "%s: the negotiator thread did not end its cycle in time.\n", myName());
  stopTimers();
  // The frame stops every listener, the collector listener among them, and the queues.
  ZqNetProcess::shutdown();
  if (!negotiatorRunning() && frameThreads() == 0)
    dprintfx(D_ALWAYS, "%s: the negotiator thread, the timers and the listeners have stopped.\n",
             myName());
  // Nothing more is logged.
  if (Printer* p = Printer::acquireDefPrinter()) {
    p->disablePrint();
    p->rel_ref();
  }
}

void cm::setContacted(cmMachine* machine, bool on) {
  if (on)
    machine->setFlag(cmMachine::HEARD_FROM);
  else
    machine->clearFlag(cmMachine::HEARD_FROM);
}

bool cm::contacted(cmMachine* machine) { return machine->hasFlag(cmMachine::HEARD_FROM); }

int cm::send_status(int (*callback)(cmMachine*, void*), void* arg) {
  static const char* const fn = "int cm::send_status(int (*)(cmMachine*, void*), void*)";
  // A copy of the machine set: the registry is not held while a callback runs.
  std::vector<cmMachine*> current;
  for (Machine* m : Machine::machines()) {
    auto* c = dynamic_cast<cmMachine*>(m);
    if (c != nullptr && c->isCurrent()) current.push_back(c);
  }
  int rc = 1;
  for (cmMachine* m : current) {
    dprintfx(D_LOCKING, " LOCK: Requested shared lock for cm_machine for machine %s in cm::send_status\n",
             m->name().data());
    m->readLock(fn);
    dprintfx(D_LOCKING, " LOCK: Acquired shared lock for cm_machine for machine %s in cm::send_status\n",
             m->name().data());
    if (m->hasFlag(cmMachine::HEARD_FROM)) rc = callback(m, arg);
    m->unlock(fn);
    dprintfx(D_LOCKING, " LOCK: Released shared lock for cm_machine for machine %s in cm::send_status\n",
             m->name().data());
    if (rc == 0) break;
  }
  return rc;
}

int cm::send_cluster_status(int (*callback)(cmMachine*, void*), void* arg) {
  // The cluster query's callback reads the cluster, not a machine.
  return callback(nullptr, arg);
}

void SetSyscalls() {}
