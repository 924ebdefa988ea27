// The hold-and-defer negotiation: machine by machine along the server path, the best idle
// step of the machine's run classes that fits it; parallel steps hold the machines they are
// given until they have their maximum, or their minimum once a negotiation assigns nothing
// else; then the start order goes to the step's job queue daemon.
#include <algorithm>
#include <climits>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/machine/UserExpr.h"
#include "cm/machine/cmMachine.h"
#include "cm/model/ClassRec.h"
#include "cm/model/Compare.h"
#include "cm/model/GroupRec.h"
#include "cm/model/RunClassRec.h"
#include "cm/model/UserRec.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/queues/StepAccounting.h"
#include "cm/queues/StepQueues.h"
#include "cm/queues/cmTimeDelayQueues.h"
#include "cm/sched/Machine_Allocation.h"
#include "cm/sched/NegotiationCache.h"
#include "cm/sched/Scheduler.h"
#include "cm/trans/JobStartCommand.h"
#include "cm/trans/UserCommand.h"
#include "lib/model/Node.h"
#include "lib/model/Task.h"
#include "lib/model/ZqCluster.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/Printer.h"
#include "zqapi/log/ZqError.h"
#include "zqapi/object/ContextExprContext.h"
#include "zqapi/util/TextUtil.h"

namespace {

constexpr int kRescanMark = 0x2;
constexpr uint64_t D_STEP_SCAN = D_PROC;  // the step-by-step lines of a negotiation

Node* firstNode(cmStep* s) {
  UiLink<Node>* link = nullptr;
  return s->getFirstNode(link);
}

void collect(cmStep* s, void* out, void*) { static_cast<std::vector<cmStep*>*>(out)->push_back(s); }

unsigned& limitFlags(cmStep* s) { return reinterpret_cast<unsigned&>(s->flags); }

constexpr unsigned kLimitFlags = NegotiationCache::kLimitFlags;

// The limit flag the look left (0: every limit passed), the other two cleared.
void setLimitFlag(cmStep* s, unsigned bit) {
  limitFlags(s) &= ~kLimitFlags;
  limitFlags(s) |= bit;
}

bool assignedTo(cmStep* s, cmMachine* m) {
  for (int i = 0; i < s->assigned_count && i < static_cast<int>(s->run_mach.size()); ++i)
    if (s->run_mach[static_cast<size_t>(i)] == m) return true;
  return false;
}

// One machine's look at the steps of one run class: what each step's examination reads.
struct Look {
  Machine_Allocation* alloc;
  cmMachine* m;
  const char* mname;
  RunClassRec* runclass;
  int pass;
  ZqCluster* cluster;
  bool free_memory;
  const char* start;
  UserExprCache* exprs;  // null outside a negotiation
  Scheduler* scheduler;
  bool scan, neg;  // the step-by-step and the negotiator lines are kept
};

Look lookAt(Machine_Allocation* alloc, RunClassRec* runclass, int pass, UserExprCache* exprs, Scheduler* scheduler,
            bool traced) {
  cmMachine* m = alloc->machine;
  ZqCluster* cluster = Scheduler::cluster;
  Look k{alloc, m, m->name().data(), runclass, pass, cluster,
         cluster && strcmpx(cluster->vm_image_algorithm.data(), "free_paging_space_plus_free_real_memory") == 0,
         m->runpolicy() ? m->runpolicy()->start_expr.data() : "", exprs, scheduler, false, false};
  if (traced) {
    k.scan = Printer::defaultKeeps(D_STEP_SCAN);
    k.neg = Printer::defaultKeeps(D_NEGOTIATE);
  }
  return k;
}

// The run class scanned the queue after the step last changed.
bool bypassed(const Look& k, cmStep* s) {
  if (!(k.runclass->run_stamp > s->change_stamp)) return false;
  if (k.scan)
    dprintfx(D_STEP_SCAN, "Step %s bypassed by machine %s, run_stamp=%f,step_stamp=%f.\n", s->id().data(), k.mname,
             k.runclass->run_stamp, s->change_stamp);
  return true;
}

bool rejected(const Look& k, cmStep* s) {
  if (!RejectQueue::isRejected(s, k.m)) return false;
  if (k.scan) {
    dprintfx(D_STEP_SCAN, "\tStep %s was recently rejected by machine %s", s->id().data(), k.mname);
    dprintfx(D_STEP_SCAN | D_NOHEADER, " - step skipped\n");
  }
  return true;
}

// The step waits for its job queue daemon; the negotiation goes on.
bool scheddDown(const Look& k, cmStep* s) {
  if (!(s->flags & Step::SCHEDD_DOWN)) return false;
  string text;
  dprintfToBuf(text, 3, "Schedd for step %s is not available.\n", s->id().data());
  SchedulingReasons::addReason(text);
  if (k.scan) dprintfx(D_STEP_SCAN, "\t%s", text.data());
  return true;
}

// The first of the job queue daemon's, the user's and the group's limits the step is held by
// (its flag), or 0.
unsigned limitReached(const Look& k, cmStep* s) {
  cmMachine* schedd = s->schedd_machine;
  UserRec* user = s->user_rec;
  GroupRec* group = s->group_rec;
  if (schedd && schedd->max_jobs_scheduled >= 0 && schedd->steps_scheduled.getVirtual() >= schedd->max_jobs_scheduled) {
    if (k.scan) {
      dprintfx(D_STEP_SCAN, "\tSchedd on machine %s running %d steps with maximum", schedd->name().data(),
               schedd->steps_scheduled.getVirtual());
      dprintfx(D_STEP_SCAN | D_NOHEADER, " of %d; step skipped\n", schedd->max_jobs_scheduled);
    }
    return Scheduler::SCHEDD_MAXJOBS;
  }
  if (user && user->maxjobs >= 0 && user->steps_running.getVirtual() >= user->maxjobs) {
    if (k.scan) {
      dprintfx(D_STEP_SCAN, "\tUser %s running %d real steps, %d virtual steps with maximum of %d;", user->name,
               user->steps_running.getReal(), user->steps_running.getVirtual(), user->maxjobs);
      dprintfx(D_STEP_SCAN | D_NOHEADER, " step skipped\n");
    }
    return Scheduler::USER_MAXJOBS;
  }
  if (group && group->maxjobs >= 0 && group->steps_running.getVirtual() >= group->maxjobs) {
    if (k.scan) {
      dprintfx(D_STEP_SCAN, "\tGroup %s running %d real steps, %d virtual steps with maximum of %d;", group->name,
               group->steps_running.getReal(), group->steps_running.getVirtual(), group->maxjobs);
      dprintfx(D_STEP_SCAN | D_NOHEADER, " step skipped\n");
    }
    return Scheduler::GROUP_MAXJOBS;
  }
  return 0;
}

// The rest of a step's examination, after its stamp, rejection and limit tests: START, the
// master-machine rules, adapters, consumable resources, memory, disk, REQUIREMENTS and (pass
// 1) PREFERENCES. 1 fits, 0 passed over, -1 left undecided.
int examine(const Look& k, cmStep* s) {
  cmMachine* m = k.m;
  const char* id = s->id().data();
  // A Grallix step runs on a partition of the Grallix machine, which only the backfill
  // scheduler's partition search finds: no ordinary machine runs it.
  if (s->jobType == Step::JOB_GRALLIX) {
    if (k.scan) dprintfx(D_STEP_SCAN, "\tGrallix step %s is not run on machine %s\n", id, k.mname);
    return -1;
  }
  if (k.start && *k.start) {
    int ok = 0;
    ContextExprContext sc(s), mc(m);
    const int rc = k.exprs ? k.exprs->evaluateBool(k.start, &ok, &sc, &mc) : evaluateUserBool(k.start, &ok, &sc, &mc);
    if (rc != 0 || !ok) {
      if (k.scan) dprintfx(D_STEP_SCAN, "\tStart expression could not be evaluated or evaluated to FALSE\n");
      return -1;
    }
  }
  if (s->assigned_count > 0) {
    if (m->hasFlag(cmMachine::MASTER_NODE_EXCLUSIVE)) {
      if (k.scan) dprintfx(D_STEP_SCAN, "\tSkip master only machine for step with machines assigned\n");
      return 0;
    }
    if (assignedTo(s, m)) {
      if (k.scan) {
        dprintfx(D_STEP_SCAN, "\tMachine %s already assigned to step %s;", k.mname, id);
        dprintfx(D_STEP_SCAN | D_NOHEADER, " step skipped\n");
      }
      return 0;
    }
  } else {
    if (s->jobType != 1 && s->jobType != 2 && m->hasFlag(cmMachine::MASTER_NODE_EXCLUSIVE)) {
      if (k.scan) dprintfx(D_STEP_SCAN, "\tThis machine can only be used as a parallel job master\n");
      return 0;
    }
    if (s->class_rec && (s->class_rec->class_flags & ClassRec::FIRST_NODE_SPECIAL) &&
        !m->hasFlag(cmMachine::MASTER_NODE_EXCLUSIVE)) {
      if (k.scan) dprintfx(D_STEP_SCAN, "\tThis machine is not reserved for master use only, and job requires a master\n");
      return -1;
    }
  }
  Node* node = firstNode(s);
  if (node == nullptr) return 0;
  if (s->adapterReqCount() > 0 && k.scheduler &&
      k.scheduler->check_au_for_nonstarted_job(s, node, k.alloc, ZqAdapter::NOW, 0) == 0) {
    if (k.scan) dprintfx(D_STEP_SCAN, "\tUser space step cannot be assigned, adapter not available.\n");
    return -1;
  }
  // Without a resource request the test cannot refuse the machine, and is not run for it.
  if (k.cluster && nodeAsksForResources(node)) {
    // Both the floating and the machine's resources must hold one instance of the node;
    // the test takes nothing: the start charges them.
    k.cluster->initializeResourceReqState(node, 0);
    const int floating = k.cluster->resolveResources(node, 0, nullptr, 0, 0);
    const int local = k.cluster->resolveResources(node, 0, m, 0, 0);
    k.cluster->undoResolveResources(node, m, 0);
    k.cluster->undoResolveResources(node, nullptr, 0);
    if (floating < 0 || local < 0) return -1;
  }
  string why;
  if (Scheduler::imageSizeCheck(s, m, k.free_memory, k.neg ? &why : nullptr) != 0) {
    if (k.neg) dprintfx(D_NEGOTIATE, "%s", why.data());
    return 0;
  }
  if (m->disk < s->exec_size) {
    if (k.neg)
      dprintfx(D_NEGOTIATE, "\tdisk space %lld does not meet required value %lld\n", static_cast<long long>(m->disk),
               static_cast<long long>(s->exec_size));
    return 0;
  }
  int ok = 1;
  const int req = m->checkStepRequirements(s, k.exprs, k.neg);
  if (req == Scheduler::MAP_REQ_UNDETERMINED) {
    if (k.neg) dprintfx(D_NEGOTIATE, "\tRequirements cannot yet be determined for step %s\n", id);
    return -1;
  }
  if (req != 0) ok = 0;
  if (k.pass == 1 && ok && node->preferences.length() > 0) {
    if (k.neg)
      dprintfx(D_NEGOTIATE, "preference str %s \n", userStatementText("PREFERENCES", node->preferences.data()).data());
    ContextExprContext sc(s), mc(m);
    const int rc = k.exprs ? k.exprs->evaluateBool(node->preferences, &ok, &sc, &mc)
                           : evaluateUserBool(node->preferences.data(), &ok, &sc, &mc);
    if (rc != 0) {
      if (k.neg) dprintfx(D_NEGOTIATE, "Step %s has preferences which cannot yet be determined \n", id);
      ok = 0;
    }
  }
  if (!ok) {
    if (k.scan) dprintfx(D_STEP_SCAN, "\tRequirements FALSE; step skipped\n");
    return 0;
  }
  return 1;
}

// A look's outcome for one step: the step fits (the best so far becomes the chosen one), or
// was left undecided.
void take(int r, cmStep* s, cmStep*& chosen, int& result) {
  if (r == 1) {
    if (chosen == nullptr || step_prio_compare(chosen, s) > 0) chosen = s;
    result = 1;
  } else if (r == -1) {
    result = -1;
  }
}

// negotiate_steps over alike steps: a group's first step not passed over is examined, and
// its answer stands for the group's later steps on this machine; steps that are examined
// alone go through every test. The same steps are chosen, with the same result and the same
// flags left, as by the walk step by step; only the trace lines are not written (the walk runs
// whenever they are kept). chosen_at: the chosen step's entry when this queue gave it.
int negotiateAlike(NegotiationCache& cache, const Look& k, std::vector<NegotiationCache::Entry>& queue,
                   cmStep*& chosen, size_t& chosen_at) {
  int result = 0;
  cache.beginVisit();
  // A group settled in this look stays so (its steps' flags are what its answer leaves); the
  // last one found is kept, so that a run of its steps costs one comparison each.
  int settled = -1;
  int shared = 0;
  // Nothing in the loop changes the copy itself.
  NegotiationCache::Entry* const entries = queue.data();
  const size_t count = queue.size();
  for (size_t i = 0; i < count && result != 1; ++i) {
    NegotiationCache::Entry& e = entries[i];
    // Once its group has answered, a step whose limit flags that answer would not change is
    // not looked at: it could only repeat the answer.
    if (e.step == nullptr) continue;
    if (e.group >= 0 && (e.group == settled || cache.settled(e.group))) {
      settled = e.group;
      ++shared;
      continue;
    }
    cmStep* s = e.step;
    if (k.runclass->run_stamp > s->change_stamp) continue;
    const int g = e.group = cache.groupOf(s);
    int r = 0;
    if (const NegotiationCache::Verdict* v = g < 0 ? nullptr : cache.verdict(g)) {
      ++shared;
      cache.leaveLimits(s, v->limit);
      r = v->result;
    } else {
      // A step examined alone goes through the rejection and job queue daemon tests too.
      if (g < 0 && (rejected(k, s) || scheddDown(k, s))) continue;
      const unsigned bit = limitReached(k, s);
      cache.leaveLimits(s, bit);
      if (bit == 0) r = examine(k, s);
      if (g >= 0) cache.setVerdict(g, bit, r);
    }
    cmStep* before = chosen;
    take(r, s, chosen, result);
    if (chosen != before) chosen_at = i;
  }
  cache.answered(shared);
  return result;
}

// Whether a preempted step can take its place again on one of its machines: the machine is
// up and available, has a starter free, and its run class of the step's class has room for
// the step's tasks there (its preemption gave them back). Machine lock held.
bool roomToResume(cmStep* s, cmMachine* m, bool neg) {
  const char* why = nullptr;
  RunClassRec* r = s->class_rec ? m->find_runclass(s->class_rec->name) : nullptr;
  if (!m->hasFlag(cmMachine::STARTD_UP) || m->hasFlag(cmMachine::SERVERPATH_UPDATE) || !m->check_state_avail())
    why = "is not available";
  else if (m->steps_running.getVirtual() >= m->max_starters + m->dstg_max_starters)
    why = "has no starter free";
  else if (r == nullptr)
    why = "has no run class of its class";
  else if (static_cast<int64_t>(r->steps.getVirtual()) + StepAccounting::initiatorsOn(s, m) > r->max_count)
    why = "has not enough initiators of its class free";
  if (why && neg)
    dprintfx(D_NEGOTIATE, "Preempted step %s cannot resume: machine %s %s\n", s->id().data(), m->name().data(), why);
  return why == nullptr;
}

// The steps handed back to the scheduler after a preemption (the system-preempted queue, in
// its order) resume where they hold their machines once each of those has room again; they
// come before any idle step is offered a machine. The number resumed.
int resumePreempted(cm& daemon, bool neg) {
  static const char* const fn = "int cm::resume_preempted_steps()";
  StepQueues& queues = daemon.stepQueues();
  std::vector<cmStep*> waiting;
  queues.systemPreemptedQueue().scan(
      [](cmStep* s, void* v, void*) {
        s->get_ref(fn);
        static_cast<std::vector<cmStep*>*>(v)->push_back(s);
      },
      &waiting, nullptr);
  int resumed = 0;
  for (cmStep* s : waiting) {
    Step::writeLock(s, fn, __LINE__);
    // Preempt Pending waits for its job queue daemon's word that it is suspended.
    bool room = s->state == Step::PREEMPTED && s->machines.associations.count > 0;
    Step::MachineList::cursor_t link = nullptr;
    for (ZqMachine* z = room ? s->getFirstMachine(link) : nullptr; z && room;) {
      auto* m = dynamic_cast<cmMachine*>(z);
      if (m == nullptr) {
        room = false;
        break;
      }
      m->readLock(fn);
      room = roomToResume(s, m, neg);
      m->unlock(fn);
      Step::MachineList::AttributedAssociation* next = s->machines.associations.next(link);
      z = next ? next->object : nullptr;
    }
    if (room) {
      if (neg) dprintfx(D_NEGOTIATE, "Resuming preempted step %s on its machines\n", s->id().data());
      queues.resume(s);
      ++resumed;
    }
    Step::unlock(s, fn, __LINE__);
    s->rel_ref(fn);
  }
  return resumed;
}

}  // namespace

void HoldandDefer::do_dispatching() {
  if (cm::thecm) cm::thecm->do_negotiations();
}

void cm::do_negotiations() {
  static const char* const fn = "void cm::do_negotiations()";
  std::vector<cmMachine*> loaded;
  dprintfx(D_LOCKING, " LOCK: Requested lock for serverpath in cm::do_negotiations\n");
  serverpath_lock.p();
  dprintfx(D_LOCKING, " LOCK: Acquired lock for serverpath in cm::do_negotiations\n");
  lockQueues("do_negotiations");
  const int64_t now = cmModel::now();
  const double started = cmModel::the().microStamp();
  const int interval = rescan_interval;
  // Each expression text is read once for all machines of the negotiation; alike steps are
  // examined once per machine unless the per-step lines are kept (or the tests ask for the
  // walk step by step).
  NegotiationCache cache;
  negotiation_ = &cache;
  negotiation_alike_ = !plain_negotiation && !Printer::defaultKeeps(D_STEP_SCAN | D_NEGOTIATE | D_LOCKING | D_EXPR);
  const bool neg = Printer::defaultKeeps(D_NEGOTIATE);

  for (cmMachine* m : server_path.machines()) {
    m->writeLock(fn);
    for (RunClassRec* r : m->runclassList()) {
      if (r->run_stamp == 0) continue;
      if (r->idle_stamp != 0 && now - r->idle_stamp > interval) {
        if (neg)
          dprintfx(D_NEGOTIATE, "Machine %s class %s defer time passed, will rescan all steps\n", m->name().data(),
                   r->class_rec ? r->class_rec->name : "");
        r->run_count &= ~kRescanMark;
        r->run_stamp = 0;
        r->idle_stamp = 0;
      } else if (r->class_rec && (r->class_rec->class_flags & ClassRec::NEEDS_SCAN)) {
        r->run_count |= kRescanMark;
      }
    }
    if (m->runpolicy()) cache.noteStart(m->runpolicy()->start_expr.data());
    Scheduler::consumableResourceInventoryForMachine(m);
    m->unlock(fn);
  }
  cmModel::the().classpath.scan(ClassRec::set_scan_off, nullptr, nullptr);
  Scheduler::consumableResourceInventoryForCluster();
  dprintfx(D_FULLDEBUG, "Count of available servers is %d\n", server_path.count());
  resumePreempted(*this, neg);

  const int e = negotiate_machs(&loaded, 1);
  const int f = negotiate_machs(&loaded, 0);
  if (!loaded.empty()) {
    adjust_loadavg_machs(loaded, nullptr);
    loaded.clear();
  }
  if (e + f != 0) {
    dprintfx(D_NEGOTIATE, "cm::do_negotiations requests NEGOTIATOR CYCLE\n");
    dispatch_event.lock.p();
    if (!dispatch_event.posted) dispatch_event.do_post(1);
    dispatch_event.lock.v();
  } else {
    // Nothing more to give: the steps that have their minimum start with what they hold.
    std::vector<cmStep*> waiting = stepQueues().minimumSteps();
    for (cmStep* s : waiting) {
      Step::writeLock(s, fn, __LINE__);
      stepQueues().dequeue_minimum(s);
      start_step(s);
      Step::unlock(s, fn, __LINE__);
      s->rel_ref(fn);
    }
  }
  negotiation_groups = cache.groups();
  negotiation_shared = cache.shared();
  negotiation_ = nullptr;
  serverpath_lock.v();
  dprintfx(D_LOCKING, " LOCK: Released lock for serverpath in cm::do_negotiations\n");
  cycle_requested = 0;
  unlockQueues("do_negotiations");
  const double elapsed = (cmModel::the().microStamp() - started) / 1000000.0;
  negotiation_time += elapsed;
  dprintfx(D_NEGOTIATE, "Do_negotiations time = %f seconds, cumulative = %f\n", elapsed, negotiation_time);
}

int cm::negotiate_machs(std::vector<cmMachine*>* loaded, int pass) {
  static const char* const fn = "int cm::negotiate_machs(Vector<cmMachine*>*, int)";
  int result = 0;
  const double pass_stamp = cmModel::the().microStamp();
  const int64_t now = cmModel::now();
  NegotiationCache* cache = negotiation_alike_ ? negotiation_ : nullptr;
  // Asked once per pass: a machine's lines cost nothing when nobody keeps them.
  const bool neg = cache == nullptr && Printer::defaultKeeps(D_NEGOTIATE);
  const bool locks = cache == nullptr && Printer::defaultKeeps(D_LOCKING);
  std::vector<cmStep*> queue;
  for (cmMachine* m : server_path.machines()) {
    auto* alloc = new Machine_Allocation;
    alloc->machine = m;
    alloc->get_ref(fn);
    if (locks)
      dprintfx(D_LOCKING, " LOCK: Requested lock for cm_machine for machine %s in cm::negotiate_machs\n",
               m->name().data());
    m->writeLock(fn);
    if (locks)
      dprintfx(D_LOCKING, " LOCK: Acquired lock for cm_machine for machine %s in cm::negotiate_machs\n",
               m->name().data());
    do {
      if (m->hasFlag(cmMachine::SERVERPATH_UPDATE)) {
        if (neg) dprintfx(D_NEGOTIATE, "Machine %s is no longer available.\n", m->name().data());
        break;
      }
      if (pass == 1) {
        m->clearFlag(cmMachine::STEP_ASSIGNED);
      } else if (m->hasFlag(cmMachine::STEP_ASSIGNED)) {
        break;
      }
      if (m->steps_running.getVirtual() >= m->max_starters + m->dstg_max_starters) {
        if (neg)
          dprintfx(D_NEGOTIATE,
                   "Machine %s is busy: steps_running(real, virt)=(%d, %d), max_starters=%d, dstg_max_starters=%d\n",
                   m->name().data(), m->steps_running.getReal(), m->steps_running.getVirtual(), m->max_starters,
                   m->dstg_max_starters);
        break;
      }
      if (neg) dprintfx(D_NEGOTIATE, "Looking for step to run on machine %s, pass=%d\n", m->name().data(), pass);
      // A START text that changed since the negotiation began may name variables no step
      // was asked for.
      if (cache && m->runpolicy()) cache->noteStart(m->runpolicy()->start_expr.data());
      cmStep* chosen = nullptr;
      ClassRec* chosen_class = nullptr;
      size_t chosen_at = 0;
      for (RunClassRec* r : m->runclassList()) {
        ClassRec* cls = r->class_rec;
        if (cls == nullptr) continue;
        if (cache == nullptr) {
          queue.clear();
          cls->waiting_queue.scan(collect, &queue, nullptr);
        }
        if (neg)
          dprintfx(D_NEGOTIATE, "\tChecking class %s max=%d count=%d steps=%d\n", cls->name, r->max_count,
                   r->steps.getVirtual(), static_cast<int>(queue.size()));
        if (r->steps.getVirtual() >= r->max_count) {
          if (neg)
            dprintfx(D_NEGOTIATE, "\t\tRunClass %s is busy: steps_running=%d, max=%d\n", cls->name,
                     r->steps.getVirtual(), r->max_count);
          continue;
        }
        if (cls->maxjobs >= 0 && cls->steps_running.getVirtual() >= cls->maxjobs) {
          if (neg)
            dprintfx(D_NEGOTIATE, "\t\tClass %s is busy: steps_running(real, virt)=(%d, %d), max=%d\n", cls->name,
                     cls->steps_running.getReal(), cls->steps_running.getVirtual(), cls->maxjobs);
          continue;
        }
        if (r->run_stamp != 0 && !(r->run_count & kRescanMark)) continue;
        cmStep* before = chosen;
        int h;
        if (cache) {
          const Look k = lookAt(alloc, r, pass, &cache->exprs(), scheduler, false);
          h = negotiateAlike(*cache, k, cache->queue(cls), chosen, chosen_at);
        } else {
          h = negotiate_steps(alloc, r, queue, chosen, pass);
        }
        if (chosen != before) chosen_class = cls;
        if (pass == 0 && h != 1) {
          if (r->run_stamp == 0) r->idle_stamp = 0;
          if (h == -1 && r->idle_stamp == 0) r->idle_stamp = now;
          r->run_count &= ~kRescanMark;
          r->run_stamp = pass_stamp;
          if (neg)
            dprintfx(D_NEGOTIATE, "\t\tRunClass done scanning, run_stamp=%f, defer_stamp=%d\n", r->run_stamp,
                     i64toi32(r->idle_stamp));
        }
      }
      if (chosen == nullptr) break;
      result = 1;
      Step::writeLock(chosen, fn, __LINE__);
      if (assign_step(alloc, chosen, loaded)) {
        m->unlock(fn);
        if (locks)
          dprintfx(D_LOCKING, " LOCK: Released lock for cm_machine for machine %s in cm::negotiate_machs\n",
                   m->name().data());
        const uint64_t version = chosen_class ? chosen_class->waiting_queue.version() : 0;
        start_step(chosen);
        if (cache) {
          cache->forget(chosen, chosen_at);
          if (chosen_class) cache->started(chosen_class, chosen, chosen_at, version);
        }
        if (locks)
          dprintfx(D_LOCKING, " LOCK: Requested shared lock for cm_machine for machine %s in cm::negotiate_machs\n",
                   m->name().data());
        m->readLock(fn);
        if (locks)
          dprintfx(D_LOCKING, " LOCK: Acquired shared lock for cm_machine for machine %s in cm::negotiate_machs\n",
                   m->name().data());
      } else if (cache) {
        cache->forget(chosen, chosen_at);
      }
      Step::unlock(chosen, fn, __LINE__);
    } while (false);
    alloc->rel_ref(fn);
    m->unlock(fn);
    if (locks)
      dprintfx(D_LOCKING, " LOCK: Released lock for cm_machine for machine %s in cm::negotiate_machs\n",
               m->name().data());
  }
  return result;
}

int cm::negotiate_steps(Machine_Allocation* alloc, RunClassRec* runclass, const std::vector<cmStep*>& queue,
                        cmStep*& chosen, int pass) {
  static const char* const fn = "int cm::negotiate_steps(Machine_Allocation*, RunClassRec*, BTreePath*, cmStep*&, int)";
  if (alloc == nullptr || alloc->machine == nullptr) ZQEXCEPT("mach_alloc!=__null");
  int result = 0;
  // Every machine visits every step: the categories are asked once per visit of a queue, so a
  // line nobody keeps costs neither its formatting nor the printer's reference.
  const Look k = lookAt(alloc, runclass, pass, negotiation_ ? &negotiation_->exprs() : nullptr, scheduler, true);
  const bool locks = Printer::defaultKeeps(D_LOCKING);
  for (cmStep* s : queue) {
    if (result == 1) break;
    if (locks)
      Step::writeLock(s, fn, __LINE__);
    else
      s->writeLockUntraced();
    int r = 0;
    if (!bypassed(k, s) && !rejected(k, s) && !scheddDown(k, s)) {
      const unsigned bit = limitReached(k, s);
      setLimitFlag(s, bit);
      if (bit == 0) r = examine(k, s);
    }
    if (locks)
      Step::unlock(s, fn, __LINE__);
    else
      s->unlockUntraced();
    take(r, s, chosen, result);
  }
  return result;
}

int cm::assign_step(Machine_Allocation* alloc, cmStep* step, std::vector<cmMachine*>* loaded) {
  if (alloc == nullptr || alloc->machine == nullptr) ZQEXCEPT("mach_alloc!=__null");
  cmMachine* m = alloc->machine;
  ZqCluster* cluster = Scheduler::cluster;
  const bool main = cluster && cluster->isScaleAcrossMain();
  Node* node = firstNode(step);
  if (node == nullptr) ZQEXCEPT("Step %s has no node to assign.", step->id().data());
  NodeMachineUsage* usage = node->addMachine(m);
  m->setFlag(cmMachine::STEP_ASSIGNED);
  if (static_cast<int>(step->run_mach.size()) <= step->assigned_count)
    step->run_mach.resize(static_cast<size_t>(step->assigned_count) + 1, nullptr);
  step->run_mach[static_cast<size_t>(step->assigned_count)] = m;
  if (step->assigned_count == 0) step->first_machine = m;
  step->assigned_count += 1;
  dprintfx(D_NEGOTIATE | D_FULLDEBUG, "Machine %s assigned to step %s as processor %d.\n", m->name().data(),
           step->id().data(), step->assigned_count);

  if (!main) {
    if (step->adapterReqCount() > 0) {
      ContextList<ZqAdapter>::cursor_t c = nullptr;
      for (ZqAdapter* a = m->adapters.list.next(c); a; a = m->adapters.list.next(c)) {
        ZqAdapter_Allocation* aa = alloc->getAdapterAllocation(*a);
        for (int i = 0; i < aa->satisfiedCount(); ++i) {
          AdapterReq* req = aa->satisfiedReq(i);
          ZqError* err = a->assignVirtual(*req, *usage, aa);
          if (err) {
            err->explain(D_ALWAYS);
            delete err;
          }
          dprintfx(D_NEGOTIATE, "Step %s has adapter req't; adding adapter, Not Shared %d, US %d, protocol %s, tasks %d\n",
                   step->id().data(), req->sharing == AdapterReq::NOT_SHARED ? 1 : 0,
                   req->subsystem == AdapterReq::SUBSYSTEM_US ? 1 : 0, req->protocol.data(), 1);
        }
      }
    } else if (step->jobType == 1) {
      const char* name = m->name().data();
      if (step->hostList.size() > 0 && node->hostIndex >= 0 && node->hostIndex < step->hostList.size())
        name = step->hostList[node->hostIndex].data();
      step->addIPAdapter(name, m, usage, node->initiatorCount(0), 0);
    }
    // The step on the machine, a class initiator and the consumable resources, held until the
    // step gives its machines back (the step queues' give-back).
    stepQueues().accounting().assign(step, m, node);
  }
  if (step->stepVars().flags & StepVars::SCALE_ACROSS) {
    dprintfx(D_FULLDEBUG, "SA: %s, scale across step won't be in assignedqueue.\n", step->id().data());
    return 1;
  }

  const int min = node->minInstances, max = node->maxInstances, c = step->assigned_count;
  AssignedQueue& assigned = time_delay_queues.assigned_queue;
  StepQueues& queues = stepQueues();
  auto appendAll = [&]() {
    for (int i = 0; i < c && i < static_cast<int>(step->run_mach.size()); ++i)
      if (auto* x = dynamic_cast<cmMachine*>(step->run_mach[static_cast<size_t>(i)])) loaded->push_back(x);
  };
  if (max == 1) {
    loaded->push_back(m);
    return 1;
  }
  if (c == max && min == max) {
    if (!assigned.dequeue(step)) ZQEXCEPT("Step %s not in assigned servers queue.", step->id().data());
    appendAll();
    return 1;
  }
  if (c == max) {
    if (!queues.dequeue_minimum(step)) ZQEXCEPT("Step %s not in minimum servers queue.", step->id().data());
    loaded->push_back(m);
    return 1;
  }
  if (c == min) {
    if (min != 1 && !assigned.dequeue(step)) ZQEXCEPT("Step %s not in assigned servers queue.", step->id().data());
    if (!queues.enqueue_minimum(step)) ZQEXCEPT("Step %s already in minimum servers queue.", step->id().data());
    appendAll();
    return 0;
  }
  if (c == 1) {
    if (!assigned.enqueue(step))
      dprintfx(D_ALWAYS, "ERROR %s %d: Step %s already in assigned servers queue.\n", __FILE__, __LINE__,
               step->id().data());
    return 0;
  }
  if (c > min) loaded->push_back(m);
  return 0;
}

int cm::start_step(cmStep* step) {
  const int64_t now = cmModel::now();
  dequeue_step(step);
  if (step->state != Step::PENDING) step->changeState(Step::PENDING, now);
  // The dispatch time names the dispatch to every daemon (start orders, status reports, the
  // step's cgroup): a step dispatched again within the second of its last dispatch (a vacate
  // answered at once) takes the next second, or its start is taken for the last one's.
  const int64_t stamp = std::max(now, step->last_dispatch_time + 1);
  if (!(step->stepVars().flags & StepVars::SCALE_ACROSS)) step->dispatched(stamp);
  dprintfx(D_NEGOTIATE, "step %s dispatch time is %d\n", step->id().data(), i64toi32(stamp));
  step->soft_limit_reached = 0;
  ZqLimit* limits = step->stepVars().wallClock();
  auto endOf = [](int64_t t, int limit) {
    const int64_t end = t + limit;
    return end > INT_MAX ? int64_t{INT_MAX} : end;
  };
  const int hard = limits ? i64toi32(limits->hard) : -1;
  dprintfx(D_NEGOTIATE, "Step %s hard limit is %d\n", step->id().data(), hard);
  if (hard != -1) {
    step->expected_end_time = step->hard_end_time = endOf(now, hard);
    dprintfx(D_NEGOTIATE, "step %s end time is %d\n", step->id().data(), i64toi32(step->hard_end_time));
  }
  const int64_t later = cmModel::now();
  const int soft = limits ? i64toi32(limits->soft) : -1;
  dprintfx(D_NEGOTIATE, "Step %s soft limit is %d\n", step->id().data(), soft);
  if (soft != -1) {
    step->soft_end_time = endOf(later, soft);
    dprintfx(D_NEGOTIATE, "step %s soft limit end time is %d\n", step->id().data(), i64toi32(step->soft_end_time));
  }
  step->dispatchCounter += 1;
  if (scheduler) scheduler->manage_wallclockqueue(step);
  // The step queues file a Pending step under the machines of its machine list.
  step->refreshMachineList();
  enqueue_step(step);
  step->updateOldestZQVersion();
  if (JobStartCommand::queueFor(step)) return 1;
  // The order cannot reach the job queue daemon: the step goes back to Idle at once and its
  // machines are free for the next cycle.
  dprintfx(D_ALWAYS, "Step %s cannot be started: its start order could not be queued.\n", step->id().data());
  dequeue_step(step);
  leave_admission(step);
  step->changeState(Step::IDLE, cmModel::now());
  // Given back here, whatever the idle placement decides (a step held back by an admission
  // limit keeps what it holds there).
  stepQueues().give_back_machines(step);
  stepQueues().add_to_user(step);
  if (scheduler) scheduler->manage_wallclockqueue(step);
  enqueue_step(step);
  step->dispatched(0);
  return 0;
}
