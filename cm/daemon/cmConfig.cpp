// The negotiator's configuration: the first reading (config), every later one (reconfig, on
// SIGHUP), and the settings each reading applies (init_params).
#include <type_traits>
#include <vector>

#include "cm/model/ClassRec.h"
#include "cm/daemon/DebugDump.h"
#include "cm/model/GroupRec.h"
#include "cm/machine/MachineGroup.h"
#include "cm/sched/DstgSchedHelper.h"
#include "cm/sched/Scheduler.h"
#include "cm/trans/StartdTransactions.h"
#include "cm/queues/StepQueues.h"
#include "cm/model/UserRec.h"
#include "cm/daemon/cm.h"
#include "cm/model/cmFairShare.h"
#include "cm/machine/cmMachine.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "lib/model/ZqMCluster.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/config/ZqStanza.h"
#include "zqapi/log/Debug.h"

namespace {

void lockServerpath(Semaphore& lock, const char* where) {
  dprintfx(D_LOCKING, " LOCK: Requested lock for serverpath in %s\n", where);
  lock.p();
  dprintfx(D_LOCKING, " LOCK: Acquired lock for serverpath in %s\n", where);
}

void unlockServerpath(Semaphore& lock, const char* where) {
  lock.v();
  dprintfx(D_LOCKING, " LOCK: Released lock for serverpath in %s\n\n", where);
}

void fairShareSummary(const char* caller) {
  cmFairShare::computePerShare(caller);
  FairShare::printData(caller);
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: number_of_processors=%d, cpu_per_share=%.9g seconds\n",
           caller, cmFairShare::number_of_processors, cmFairShare::cpu_per_share);
  dprintfx(D_FAIRSHARE,
           "FAIRSHARE: %s: number_of_GX_cnodes=%d, cnode_seconds_per_share=%.9g seconds\n", caller,
           cmFairShare::number_of_GX_cnodes, cmFairShare::cnode_seconds_per_share);
}

// A user's or group's limits as its stanza (else the "default" one) gives them now: a
// fresh record read from the configuration.
template <class Rec>
void takeLimits(Rec* r, const Rec& fresh) {
  r->maxjobs = fresh.maxjobs;
  r->max_queued = fresh.max_queued;
  r->max_idle = fresh.max_idle;
  r->max_total_tasks = fresh.max_total_tasks;
  r->max_reservations = fresh.max_reservations;
  r->max_reservation_duration = fresh.max_reservation_duration;
  r->max_reservation_expiration = fresh.max_reservation_expiration;
  r->fair_shares = fresh.fair_shares;
}

// Every step an owner's class record holds is looked at again by the next cycle.
void rescanClassSteps(AuxClassRec* a, StepQueues* q) {
  auto mark = [](cmStep* s, void* queues, void*) { static_cast<StepQueues*>(queues)->markRescan(s); };
  a->queued_queue.do_scan(mark, q, nullptr);
  a->not_queued_queue.do_scan(mark, q, nullptr);
}

// A running limit that was set and now lets more steps run than run already.
bool runningLimitOpened(int old_limit, int new_limit, int running) {
  return old_limit >= 0 && new_limit != old_limit && (new_limit < 0 || new_limit > running);
}

// Users and groups take their limits afresh; queues is the daemon's step queues (null in a
// program without them).
void reconfigUser(UserRec* u, void* queues, void*) {
  auto* q = static_cast<StepQueues*>(queues);
  const int old_running = u->maxjobs;
  UserRec fresh(u->name);
  if (!fresh.valid()) {
    // Kept as they were: the configuration offers nothing to take them from.
    dprintfx(D_ALWAYS, "cm::reconfig: User stanza is NULL.\n");
    return;
  }
  takeLimits(u, fresh);
  dprintfx(D_FULLDEBUG,
           "reconfig:: UserRec %s, max_steps_queued=%d, max_steps_idle=%d, max_steps_running=%d, "
           "max_total_tasks=%d\n",
           u->name, u->max_queued, u->max_idle, u->maxjobs, u->max_total_tasks);
  dprintfx(D_RES_TRACE, "RES: cm::reconfig: UserRec %s, max_reservations = %d\n", u->name,
           u->max_reservations);
  dprintfx(D_RES_TRACE, "RES: cm::reconfig: UserRec %s, max_reservation_duration = %d\n", u->name,
           u->max_reservation_duration);
  dprintfx(D_RES_TRACE, "RES: cm::reconfig: UserRec %s, max_reservation_expiration = %lld\n",
           u->name, static_cast<long long>(u->max_reservation_expiration));
  if (FairShare::isOn.load())
    dprintfx(D_FAIRSHARE, "FAIRSHARE: cm::reconfig: UserRec %s, fair_shares = %d\n", u->name,
             u->fair_shares);
  u->class_records.do_scan(
      [](AuxClassRec* a, void* user, void*) {
        auto* owner = static_cast<UserRec*>(user);
        if (!a->initialize(owner)) {
          dprintfx(D_ALWAYS, "cm::reconfig: User substanza is NULL.\n");
          return;
        }
        dprintfx(D_FULLDEBUG,
                 "reconfig:: AuxClassRec user %s class %s, max_steps_queued=%d, "
                 "max_steps_idle=%d, max_steps_running=%d, max_total_tasks=%d\n",
                 owner->name, a->class_rec->name, a->max_queued, a->max_idle, a->maxjobs,
                 a->max_total_tasks);
      },
      u, nullptr);
  if (q == nullptr) return;
  // Steps held back by a limit that is wider now get their chance at once.
  u->class_records.do_scan(
      [](AuxClassRec* a, void* queues, void*) {
        if (a->at_max) static_cast<StepQueues*>(queues)->check_maxqueued(a);
      },
      q, nullptr);
  if (runningLimitOpened(old_running, u->maxjobs, u->running_count)) {
    dprintfx(D_NEGOTIATE, "Rescanning all steps for user %s\n", u->name);
    u->class_records.do_scan(
        [](AuxClassRec* a, void* queues, void*) { rescanClassSteps(a, static_cast<StepQueues*>(queues)); },
        q, nullptr);
  }
  if (u->flags & StepQueues::USER_AT_MAX) q->check_maxqueued_user(u);
}

void reconfigGroup(GroupRec* g, void* queues, void*) {
  auto* q = static_cast<StepQueues*>(queues);
  const int old_running = g->maxjobs;
  GroupRec fresh(g->name);
  if (!fresh.valid()) {
    dprintfx(D_ALWAYS, "cm::reconfig: Group stanza is NULL.\n");
    return;
  }
  takeLimits(g, fresh);
  dprintfx(D_FULLDEBUG,
           "reconfig:: GroupRec %s, max_steps_queued=%d, max_steps_idle=%d, max_steps_running=%d, "
           "max_total_tasks=%d\n",
           g->name, g->max_queued, g->max_idle, g->maxjobs, g->max_total_tasks);
  if (FairShare::isOn.load())
    dprintfx(D_FAIRSHARE, "FAIRSHARE: cm::reconfig: GroupRec %s, fair_shares = %d\n", g->name,
             g->fair_shares);
  if (q == nullptr) return;
  if (runningLimitOpened(old_running, g->maxjobs, g->running_count)) {
    dprintfx(D_NEGOTIATE, "Rescanning all steps for group %s\n", g->name);
    g->class_records.do_scan(
        [](AuxClassRec* a, void* queues, void*) { rescanClassSteps(a, static_cast<StepQueues*>(queues)); },
        q, nullptr);
  }
  if (g->group_flags & GroupRec::AT_MAX) q->check_maxqueued_group(g);
}

// A machine's own lock with the configuration's traces for where ("cm::config" ...).
void lockMachine(cmMachine* m, const char* where, const char* fn) {
  dprintfx(D_LOCKING, " LOCK: Requested lock for cm_machine for machine %s in %s\n",
           m->name().data(), where);
  m->writeLock(fn);
  dprintfx(D_LOCKING, " LOCK: Acquired lock for cm_machine for machine %s in %s\n",
           m->name().data(), where);
}

void unlockMachine(cmMachine* m, const char* where, const char* fn) {
  m->unlock(fn);
  dprintfx(D_LOCKING, " LOCK: Released lock for cm_machine for machine %s in %s\n",
           m->name().data(), where);
}

// body(m) for every negotiator machine of the current configuration, under the registry's
// read lock and the machine's write lock. The snapshot is taken first: the registry's walk
// takes the read lock itself.
template <class F>
void forCurrentMachines(const char* where, const char* fn, F body) {
  const std::vector<Machine*> all = Machine::machines();
  lock_read(Machine::MachineSync, fn, "MachineSync");
  for (Machine* each : all) {
    auto* m = dynamic_cast<cmMachine*>(each);
    if (m == nullptr || !m->isCurrent()) continue;
    lockMachine(m, where, fn);
    body(m);
    unlockMachine(m, where, fn);
  }
  lock_release(Machine::MachineSync, fn, "MachineSync");
}

// What the machine's stanza (else the default machine stanza) configures for it; its
// enforcement settings default to the cluster's.
struct MachineConf {
  int max_jobs_scheduled = -1;
  int master_node_exclusive = 0;
  MachineEnforcement enforcement;
};

MachineConf machineConf(const cmMachine* m, const MachineEnforcement& cluster) {
  MachineConf c;
  c.enforcement = cluster;
  if (ZqStanza* st = ZqConfig::get_stanza(m->name().data(), ZQ_STANZA_MACHINE)) {
    c.max_jobs_scheduled = st->get_int("max_jobs_scheduled", -1);
    c.master_node_exclusive = st->get_bool("master_node_exclusive", 0) ? 1 : 0;
    MachineEnforcement& e = c.enforcement;
    e.resources = st->get_bool("enforce_resources", cluster.resources) ? 1 : 0;
    e.cpu = st->get_bool("enforce_cpu", cluster.cpu) ? 1 : 0;
    e.memory = st->get_bool("enforce_memory", cluster.memory) ? 1 : 0;
    e.vmemory = st->get_bool("enforce_virtual_memory", cluster.vmemory) ? 1 : 0;
    e.large_page = st->get_bool("enforce_large_page_memory", cluster.large_page) ? 1 : 0;
    st->rel_ref();
  }
  return c;
}

// The working copies of the machine's job queue daemon limit (also the step queues' limit of
// its running steps), master-node-exclusive flag and enforcement settings take the configured
// values. A grouped machine stays in its group: membership does not weigh the configuration.
void takeMachineConf(StepQueues& queues, cmMachine* m, const MachineConf& c) {
  m->enforcement = c.enforcement;
  m->max_jobs_scheduled = c.max_jobs_scheduled;
  queues.setScheddRunningLimit(m, c.max_jobs_scheduled < 0 ? -1 : c.max_jobs_scheduled);
  if (c.master_node_exclusive)
    m->setFlag(cmMachine::MASTER_NODE_EXCLUSIVE);
  else
    m->clearFlag(cmMachine::MASTER_NODE_EXCLUSIVE);
}

}  // namespace

void cm::lockQueues(const char* fn) {
  dprintfx(D_LOCKING, " LOCK: Update Queues lock requested for %s\n", fn);
  update_queues_lock.p();
  dprintfx(D_LOCKING, " LOCK: Update Queues lock was acquired for %s\n", fn);
}

void cm::unlockQueues(const char* fn) {
  update_queues_lock.v();
  dprintfx(D_LOCKING, " LOCK: Queues lock was released for %s\n", fn);
}

void cm::config() {
  static const char* const fn = "virtual void cm::config()";
  SemaphoreConfig& lock = ZqConfig::configLock();
  config_release(lock, fn);
  config_write(lock, fn);
  lockServerpath(serverpath_lock, "cm::config");
  lockQueues("cm::config");
  init_params();
  if (!config_failed_ && FairShare::isOn.load()) fairShareSummary("cm::config");
  unlockQueues("cm::config");
  unlockServerpath(serverpath_lock, "cm::config");
  if (!config_failed_) {
    forCurrentMachines("cm::config", fn,
                       [this](cmMachine* m) {
                       takeMachineConf(stepQueues(), m, machineConf(m, settings_.enforcement));
                     });
    dprintfx(D_ALWAYS, "*************************************************\n");
    dprintfx(D_ALWAYS, "***       ZORQ_NEGOTIATOR STARTING UP        ***\n");
    dprintfx(D_ALWAYS, "*************************************************\n");
    dprintfx(D_ALWAYS, "\n");
  }
  config_release(lock, fn);
  config_read(lock, fn);
}

void cm::applySettings(const cmSettings& s) {
  settings_ = s;
  FairShare::fair_share_total_shares.store(s.fair_share_total_shares);
  FairShare::fair_share_interval.store(s.fair_share_interval);
  FairShare::isOn.store(s.fair_share_total_shares > 0);
  min_cycle_delay = s.min_cycle_delay;
  max_cycle_delay = s.max_cycle_delay;
  max_top_dogs = s.max_top_dogs;
  // Under "serverpath": no report is being worked in while they change.
  cmMachineGroup::config_enforce_resources = s.enforcement.resources;
  consumable_memory_follows_total = s.consumable_memory_follows_total;
  dprintfx(D_FULLDEBUG, "Min_CM_cycle_delay = %d\n", min_cycle_delay.load());
  dprintfx(D_FULLDEBUG, "Max_CM_cycle_delay = %d\n", max_cycle_delay.load());

  if (scheduler == nullptr) {
    if (cluster_.scheduler_type == ZqCluster::SCHED_API) {
      scheduler = new API_scheduler;
      api_scheduler = 1;
      dprintfx(D_ALWAYS, "The API scheduler will be used, the bitmap is currently %d bit long .n",
               scheduler->bitmapWidth());
    } else if (cluster_.scheduler_type == ZqCluster::SCHED_BACKFILL) {
      scheduler = new Hard;
      api_scheduler = 0;
      JobStartPreemptCollection::instance()->scheduler = scheduler;
      dprintfx(D_ALWAYS, "The BACKFILL scheduler will be used, the bitmap is currently %d bit long .\n",
               scheduler->bitmapWidth());
      scheduler->scheduler_init();
    } else {
      scheduler = new HoldandDefer;
      api_scheduler = 0;
      dprintfx(D_ALWAYS, "The Hold_and_Defer scheduler will be used.\n");
      scheduler->scheduler_init();
    }
    cmModel::the().scheduler_type = scheduler->kind();
  }
  // The checks read the cluster's floating resources and settings as this reading left them.
  Scheduler::cluster = &cluster_;

  rescan_interval = s.rescan_interval;
  dprintfx(D_FULLDEBUG, "CM Rescan Queue Interval = %d\n", rescan_interval);
  parallel_hold_interval = s.parallel_hold_interval;
  dprintfx(D_FULLDEBUG, "Negotiator Parallel Hold Interval = %d\n", parallel_hold_interval);
  remove_completed_interval = s.remove_completed_interval;
  dprintfx(D_FULLDEBUG, "CM Remove Completed Interval = %d\n", remove_completed_interval);
  reject_defer_interval = s.reject_defer_interval;
  dprintfx(D_FULLDEBUG, "CM Reject Defer Interval = %d\n", reject_defer_interval);
  time_delay_queues.assigned_queue.set_delay(parallel_hold_interval);
  time_delay_queues.inactive_queue.set_delay(remove_completed_interval);
  reservation_queues.setup_time = s.reservation_setup_time;
  reservation_queues.remove_delay = s.reservation_remove_delay;
  reservation_queues.max_reservations = s.max_reservations;
  reservation_queues.min_advance_minutes = s.reservation_min_advance;
  reservation_queues.priority_high = s.reservation_priority_high != 0;
  {
    // The reservation mails go to the administrators; they are sent under a reservation's
    // lock, where the configuration lock may not be taken.
    SimpleVector<string> admins(0, 5);
    if (ZqConfig::this_cluster) ZqConfig::this_cluster->get_list("ZORQ_ADMIN", admins);
    Reservation::setMailAdministrators(admins);
  }
  time_delay_queues.reject_queue.set_delay(reject_defer_interval);
  loadavg_increment = s.loadavg_increment;
  dprintfx(D_FULLDEBUG, "CM Loadavg Increment = %f\n", loadavg_increment);
  dprintfx(D_FULLDEBUG, "Machine Update Interval = %d\n", s.machine_update_interval);
  monitor_machines.update_interval(s.machine_update_interval * 1000);
  dprintfx(D_FULLDEBUG, "CM Recalculate sysprio Interval = %d\n", s.recalculate_sysprio_interval);
  rebalance.update_interval(s.recalculate_sysprio_interval * 1000);
  if (s.recalculate_sysprio_interval > 0) rebalance.wakeup();
  if (scaleAcrossRole() == 2) {
    dprintfx(D_FULLDEBUG, "Local CM polling Interval = %d\n", s.local_cm_polling_interval);
    monitor_local_cms.update_interval(s.local_cm_polling_interval * 1000);
  } else {
    // Only a main cluster polls: a cluster that stopped being one stops too.
    monitor_local_cms.update_interval(0);
  }
}

void cm::init_params() {
  ZqNetProcess::init_params();
  if (config_failed_ || ZqConfig::this_cluster == nullptr) return;
  const ZqSettings& conf = *ZqConfig::this_cluster;
  ZqMCluster::load();
  const int dstgBefore = cluster_.dstg_time;
  cluster_.init(&conf);
  // Windows planned just in time mean nothing once the steps are staged at submission.
  if (dstgBefore == ZqCluster::DSTG_JIT && cluster_.dstg_time == ZqCluster::DSTG_AT_SUBMIT) {
    DstgSchedHelper* dstg = DstgSchedHelper::instance();
    dprintfx(D_ALWAYS, "DSTG: JIT was changed to AT_SUBMIT upon reconfig. Current number of SchedWindows = %d\n",
             dstg->countOfSchedWindows());
    dstg->removeAllSchedWindows();
  }

  const cmSettings s = cmSettings::read(conf);
  setDebugDumps(s.debug_dumps);
  print_cmReservation("/tmp/CM.ZqReservation");
  print_cmStep("/tmp/CM.ZqStep");
  applySettings(s);

  if (!conf.is_set("MACHPRIO")) {
    dprintfx(D_ALWAYS, "\"MACHPRIO\" expression not specified in config file\n");
    cluster_.machprio = "0 - (LoadAvg)";
  }
  if (!conf.is_set("SYSPRIO")) {
    dprintfx(D_ALWAYS, "\"SYSPRIO\" expression not specified in config file\n");
    cluster_.sysprio = "0";
  }

  // Every machine of the configuration, initialised from its stanza again (registering a
  // new one takes the registry's write lock, so this comes before the walk).
  SimpleVector<string> names;
  const int n = ZqConfig::machine_list(names);
  for (int i = 0; i < n; ++i)
    if (auto* m = dynamic_cast<cmMachine*>(Machine::get_machine(names[i].data())))
      m->init(m->name());
  forCurrentMachines("cm::init_params", "virtual void cm::init_params()",
                     [](cmMachine* m) { m->cmInit(m->name()); });

  if (s.workload_manager) {
    max_steps_running_per_machine = 64;
    dprintfx(D_ALWAYS, "KDX(init_params): max_steps_running_per_machine is being set to %d.\n",
             max_steps_running_per_machine);
  }
  if (scheduler) scheduler->max_steps_running_per_machine = max_steps_running_per_machine;
  if (scheduler) scheduler->cycle_time_limit = s.cycle_time_limit;
  if (scheduler) scheduler->sysprio_threshold = s.sysprio_threshold;
  if (cluster_.grallix_enabled) initGrallix();
}

void cm::reconfig() {
  static const char* const fn = "void cm::reconfig()";
  SemaphoreConfig& lock = ZqConfig::configLock();
  config_write(lock, fn);
  lockServerpath(serverpath_lock, "cm::reconfig");
  lockQueues("cm::reconfig");
  if (FairShare::isOn.load()) fair_share_table->update_ALL(fn);

  const bool was_local = scaleAcrossRole() == 1;
  dprintfx(D_ALWAYS, "Re reading config file\n");
  init_params();

  // Tell the main cluster when this cluster stopped or started being one of its locals.
  if (scaleAcrossRole() != 2) {
    const bool now_local = scaleAcrossRole() == 1;
    if (now_local != was_local) {
      if (ZqMCluster* main = ZqCluster::getMainCluster()) {
        if (was_local)
          queueLocalCMShutdown(main, nullptr, cluster_.cluster_name);
        else
          queueLocalCMReset(main);
        main->rel_ref(fn);
      }
    }
  }
  if (scaleAcrossRole() != 0) requestRemoteCMContacts();
  if (FairShare::isOn.load()) fairShareSummary("cm::reconfig");
  unlockServerpath(serverpath_lock, "cm::reconfig");

  // Users, groups and classes take their limits afresh.
  cmModel& model = cmModel::the();
  model.userpath.scan(reconfigUser, &stepQueues(), nullptr);
  model.grouppath.scan(reconfigGroup, &stepQueues(), nullptr);
  model.classpath.scan(ClassRec::reconfig, nullptr, nullptr);

  // Machines. Where only the machine list takes part, a machine that left it no longer
  // counts as having contacted us and is taken down.
  const int authenticate =
      ZqConfig::this_cluster ? ZqConfig::this_cluster->get_bool("MACHINE_AUTHENTICATE", 0) : 0;
  std::vector<cmMachine*> mark_down, schedds;
  StepQueues& queues = stepQueues();
  const std::vector<Machine*> all = Machine::machines();
  lock_read(Machine::MachineSync, fn, "MachineSync");
  for (Machine* each : all) {
    auto* m = dynamic_cast<cmMachine*>(each);
    if (m == nullptr) continue;
    lockMachine(m, "cm::reconfig", fn);
    if (authenticate && m->hasFlag(cmMachine::HEARD_FROM) && !m->isCurrent()) {
      m->clearFlag(cmMachine::HEARD_FROM);
      mark_down.push_back(m);
    }
    if (m->schedd_runs_here == 1) schedds.push_back(m);
    const MachineConf conf = machineConf(m, settings_.enforcement);
    const int old_limit = m->max_jobs_scheduled;
    const int limit = conf.max_jobs_scheduled;
    // A higher (or no) limit may let waiting steps of the daemon run now.
    if (old_limit >= 0 && limit != old_limit && (limit < 0 || limit > queues.scheddRunning(m))) {
      dprintfx(D_NEGOTIATE, "Rescanning all steps for schedd %s\n", m->name().data());
      for (cmStep* st : m->scheddSteps()) {
        Step::writeLock(st, fn, __LINE__);
        queues.markRescan(st);
        Step::unlock(st, fn, __LINE__);
        st->rel_ref("cmMachine::scheddSteps");
      }
    }
    if (conf.master_node_exclusive != m->hasFlag(cmMachine::MASTER_NODE_EXCLUSIVE))
      m->rescanRunclasses();
    takeMachineConf(queues, m, conf);
    unlockMachine(m, "cm::reconfig", fn);
  }
  lock_release(Machine::MachineSync, fn, "MachineSync");
  for (cmMachine* m : mark_down) {
    lockMachine(m, "cm::reconfig", fn);
    m->machine_down();
    unlockMachine(m, "cm::reconfig", fn);
  }
  for (cmMachine* m : schedds) {
    lockMachine(m, "cm::reconfig", fn);
    if (m->hasFlag(cmMachine::SCHEDD_UP)) m->schedd_down();
    unlockMachine(m, "cm::reconfig", fn);
  }

  // Steps holding machines for the API scheduler are placed again in the light of the new
  // configuration.
  if (api_scheduler) {
    std::vector<cmStep*> assigned;
    time_delay_queues.assigned_queue.scan(
        [](Context* rec, void* out, void*) {
          auto* st = static_cast<cmStep*>(rec);
          st->get_ref(nullptr);
          static_cast<std::vector<cmStep*>*>(out)->push_back(st);
          return 1;
        },
        &assigned, nullptr);
    for (cmStep* st : assigned) {
      Step::writeLock(st, fn, __LINE__);
      dequeue_step(st);
      enqueue_step(st);
      queues.markRescan(st);
      Step::unlock(st, fn, __LINE__);
      st->rel_ref(nullptr);
    }
  }

  resetSysprios(fn);
  unlockQueues("cm::reconfig");
  config_release(lock, fn);
}

void cm::resetSysprios(const char* fn) {
  // The steps are taken with a reference under the path's read lock and worked on after it:
  // requeueing a waiting step can end one (a failed dependency), which leaves the path.
  std::vector<cmStep*> all;
  auto& steps = cmModel::the().global_steppath;
  std::remove_reference_t<decltype(steps)>::PathList path;
  steps.scan(
      path,
      [](cmStep* st, void* out, void*) {
        st->get_ref(nullptr);
        static_cast<std::vector<cmStep*>*>(out)->push_back(st);
      },
      &all, nullptr);
  for (cmStep* st : all) {
    switch (st->state) {
      // Waiting steps sit in queues ordered by their priority: the rebalance's requeue keeps
      // those in order.
      case Step::IDLE:
      case Step::NOT_QUEUED:
      case Step::PREEMPTED:
      case Step::PREEMPT_PENDING:
        rebalance.process_step(st);
        break;
      default:
        Step::writeLock(st, fn, __LINE__);
        st->setSysprio(st->calculate_sysprio());
        Step::unlock(st, fn, __LINE__);
    }
    st->rel_ref(nullptr);
  }
}

void cm::handleSighup() {
  inHandler([this] {
    if (max_cycle_delay < 1) {
      reconfig();
      return;
    }
    setReconfigFlag(true);
    dprintfx(D_NEGOTIATE, "cm::handleSighup() requests NEGOTIATOR CYCLE\n");
    dispatch_event.lock.p();
    if (!dispatch_event.posted) dispatch_event.do_post(1);
    dispatch_event.lock.v();
  });
}

void cm::setReconfigFlag(bool on) {
  reconfig_lock.p();
  reconfig_pending.store(on ? 1 : 0);
  reconfig_lock.v();
}

bool cm::needsReconfig() {
  reconfig_lock.pr();
  const bool on = reconfig_pending.load() != 0;
  reconfig_lock.v();
  return on;
}

bool cm::performPendingReconfig() {
  if (!needsReconfig()) return false;
  dprintfx(D_NEGOTIATE, "Reconfig is pending, perform the reconfig in the dispatch thread.\n");
  // Cleared before the reading, so a SIGHUP that arrives during it is not lost.
  setReconfigFlag(false);
  reconfig();
  return true;
}
