// The user, group and class admission limits: which steps the scheduler is shown (queued),
// which wait on the not-queued side (held back by a limit, or parked by their state or a
// dependency), and the release of held-back steps when a queued place frees up.
#include <ctime>
#include <vector>

#include "cm/model/ClassRec.h"
#include "cm/model/Compare.h"
#include "cm/model/GroupRec.h"
#include "cm/model/JobNotRunCommand.h"
#include "cm/queues/StepQueues.h"
#include "cm/model/SysPrio.h"
#include "cm/model/UserRec.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "zqapi/expr/Expr.h"
#include "zqapi/log/Debug.h"
#include "zqapi/object/ContextExprContext.h"

namespace {
bool ownerAtLimit(OwnerRec* o) {
  return (o->max_queued >= 0 && o->queued_count >= o->max_queued) ||
         (o->max_idle >= 0 && o->idleCount() >= o->max_idle);
}

void logUser(UserRec* u) {
  dprintfx(D_QUEUE, "test_maxqueued: user %s (%d): %d queued (%d max), %d idle, (%d max).\n", u->name,
           (u->flags & StepQueues::USER_AT_MAX) ? 1 : 0, u->queued_count, u->max_queued, u->idleCount(),
           u->max_idle);
}
void logGroup(GroupRec* g) {
  dprintfx(D_QUEUE, "test_maxqueued: group %s (%d): %d queued (%d max), %d idle (%d max).\n", g->name,
           (g->group_flags & GroupRec::AT_MAX) ? 1 : 0, g->queued_count, g->max_queued, g->idleCount(),
           g->max_idle);
}
void logCounts(const char* kind, OwnerRec* o) {
  dprintfx(D_FULLDEBUG, "%s %s queued %d & running %d steps, maximum %d queued & %d idle.\n", kind,
           o->name, o->queued_count, o->running_count, o->max_queued, o->max_idle);
  dprintfx(D_FULLDEBUG, "%d sys_preempted_steps_queued, %d user_preempted_steps_queued \n",
           o->sys_preempted_steps_queued, o->user_preempted_steps_queued);
}

// The steps of a queue in its order (the walks change the queues they walk).
std::vector<cmStep*> stepsOf(BTreeManager<cmStep, cmStep>& q) {
  std::vector<cmStep*> out;
  q.scan([](cmStep* s, void* v, void*) { static_cast<std::vector<cmStep*>*>(v)->push_back(s); }, &out,
         nullptr);
  return out;
}
std::vector<AuxClassRec*> classesOf(OwnerRec* o) {
  std::vector<AuxClassRec*> out;
  o->class_records.scan(
      [](AuxClassRec* a, void* v, void*) { static_cast<std::vector<AuxClassRec*>*>(v)->push_back(a); },
      &out, nullptr);
  return out;
}

bool onSystemQueues(cmStep* s) {
  return s->state == Step::IDLE || s->state == Step::PREEMPTED || s->state == Step::PREEMPT_PENDING;
}

// The completion codes a dependency may compare an earlier step's end with, after the job's
// and the step's own names (a step named like one of them is asked first).
const MapExprContext& completionCodeNames() {
  static const MapExprContext names = [] {
    MapExprContext m;
    m.set("CC_NOTRUN", ExprValue::Int(Step::COMPLETION_NOT_RUN));
    m.set("CC_REMOVED", ExprValue::Int(Step::COMPLETION_REMOVED));
    return m;
  }();
  return names;
}

const char* const kAddFn = "void cm::add_to_user(cmStep*)";
}  // namespace

bool StepQueues::userAtLimit(UserRec* u) { return ownerAtLimit(u); }
bool StepQueues::groupAtLimit(GroupRec* g) { return ownerAtLimit(g); }

void StepQueues::notRun(cmStep* s) {
  changeState(s, Step::NOT_RUN);
  if (s->cm_job) {
    const string attr = string("machine.") + s->name;
    s->cm_job->addAttribute(attr.data(), Element::allocate_string(""));
  }
  s->flags &= ~Step::UNRESOLVED_DEPENDENCY;
  const time_t now = static_cast<time_t>(cmModel::now());
  char when[32] = "";
  ctime_r(&now, when);
  char text[1024];
  snprintf(text, sizeof text, "%s: 2544-869 Step %s was marked \"not runnable\" at %s due to dependency.\n",
           program_name.data(), s->id().data(), when);
  s->addMessage(text);
  queue_to_schedd(s->schedd_machine, new JobNotRunCommand(s));
  dprintfx(D_FULLDEBUG, "Step %s not run; dependency FALSE\n", s->id().data());
}

// The step's dependency decides whether it is placed now. parked: it waits on the not
// queued side (undecided, or Not Run for good).
void StepQueues::dependency(cmStep* s, bool& parked) {
  parked = false;
  if (!(s->flags & Step::UNRESOLVED_DEPENDENCY)) return;
  if (s->step_flags & cmStep::COUNTED_QUEUED) ZQEXCEPT("Unresolved dependent step %s was queued.", s->id().data());
  if (s->dependency.length() == 0) {
    s->flags &= ~Step::UNRESOLVED_DEPENDENCY;
    dprintfx(D_FULLDEBUG, "Step %s to be queued; dependency TRUE\n", s->id().data());
    return;
  }
  // The user's text is read as an expression on its own: it is never spliced into the text of
  // a statement, so it can only ever be the one operand of DEPENDENCY.
  string why;
  EXPR* e = scan(s->dependency.data(), &why);
  if (e && e->name.length()) {
    free_expr(e);
    e = nullptr;
    why = "a dependency is an expression, not a statement";
  }
  dprintfx(D_FULLDEBUG, "Step %s has dependency DEPENDENCY = (%s) \n", s->id().data(), s->dependency.data());
  if (e == nullptr) {
    // A text that is no expression can never be decided.
    dprintfx(D_ALWAYS, "Step %s: the dependency \"%s\" cannot be read: %s\n", s->id().data(),
             s->dependency.data(), why.data());
    notRun(s);
    parked = true;
    return;
  }
  int result = 1;
  ContextExprContext job(s->cm_job), step(s);
  const int rc = evaluate_bool(e, &result, s->cm_job ? &job : nullptr, &step, &completionCodeNames());
  free_expr(e);
  if (rc < 0) {
    // Not yet decidable (a step it names has not ended): tried again at the next placement.
    dprintfx(D_FULLDEBUG, "Step %s not queued; dependency cannot yet be determined\n", s->id().data());
    parked = true;
    return;
  }
  if (result) {
    s->flags &= ~Step::UNRESOLVED_DEPENDENCY;
    dprintfx(D_FULLDEBUG, "Step %s to be queued; dependency TRUE\n", s->id().data());
    return;
  }
  notRun(s);
  parked = true;
}

void StepQueues::add_to_user(cmStep* s) {
  UserRec* U = s->user_rec;
  GroupRec* G = s->group_rec;
  AuxClassRec* UC = s->user_class_rec;
  AuxClassRec* GC = s->group_class_rec;
  const char* id = s->id().data();
  if (UC->queued_queue.find(s) && release(s)) ZQEXCEPT("Step %s already in user class queue.", id);
  if (UC->not_queued_queue.find(s) && release(s)) ZQEXCEPT("Step %s already in user class not queued queue.", id);
  if (U->total_count == 0) ZQEXCEPT("User %s step count zero and step %s is queued.", U->name, id);
  if (GC->queued_queue.find(s) && release(s)) ZQEXCEPT("Step %s already in group class queue.", id);
  if (GC->not_queued_queue.find(s) && release(s)) ZQEXCEPT("Step %s already in group class not queued queue.", id);
  if (G->total_count == 0) ZQEXCEPT("Group %s step count zero and step %s is queued.", G->name, id);

  auto park = [&] {
    UC->not_queued_queue.enqueue(s, nullptr);
    GC->not_queued_queue.enqueue(s, nullptr);
  };
  const int st = s->state;
  if (st == Step::HOLD || st == Step::REMOVE_PENDING || st == Step::COMPLETED || st == Step::REMOVED ||
      st == Step::CANCELED || st == Step::NOT_RUN || st == Step::DEFERRED || st == Step::NOT_QUEUED ||
      (st == Step::IDLE && (s->flags & Step::SCHEDD_DOWN))) {
    park();
    if (s->step_flags & cmStep::COUNTED_QUEUED) unqueue_step(s);
    return;
  }
  if (staging_ready && !staging_ready(s)) {
    park();
    if (s->step_flags & cmStep::COUNTED_QUEUED) unqueue_step(s);
    return;
  }
  bool parked = false;
  dependency(s, parked);
  if (parked) {
    park();
    return;
  }
  if (!(s->step_flags & cmStep::COUNTED_QUEUED)) {
    bool admit = true;
    if (st == Step::IDLE) {
      logUser(U);
      if (ownerAtLimit(U)) {
        U->flags |= USER_AT_MAX;
        admit = false;
      } else {
        logGroup(G);
        if (ownerAtLimit(G)) {
          G->group_flags |= GroupRec::AT_MAX;
          admit = false;
        } else if (!UC->test_maxqueued()) {
          admit = false;
        }
      }
    }
    if (!admit) {
      if (ownerAtLimit(U)) {
        dprintfx(D_QUEUE, "Step %s not queued; user %s at max queued.\n", id, U->name);
        s->flags |= USER_MAX;
        U->flags |= USER_AT_MAX;
        logCounts("User", U);
      }
      if (ownerAtLimit(G)) {
        dprintfx(D_QUEUE, "Step %s not queued; group %s at max queued.\n", id, G->name);
        s->flags |= GROUP_MAX;
        G->group_flags |= GroupRec::AT_MAX;
        logCounts("Group", G);
      }
      if (!UC->test_maxqueued()) {
        dprintfx(D_QUEUE, "Step %s not queued; user %s at max queued for class %s.\n", id, U->name,
                 s->class_rec->name);
        s->flags |= CLASS_MAX;
      }
      park();
      return;
    }
    s->step_flags |= cmStep::COUNTED_QUEUED;
    U->queued_count += 1;
    G->queued_count += 1;
  }
  UC->queued_queue.enqueue(s, nullptr);
  rotate(s);
  if (!GC->queued_queue.enqueue(s, nullptr)) ZQEXCEPT("Step %s already in group class queue.", id);
}

// Puts a step taken aside during the rotation back on its group's class queue and, where its
// state belongs there, on the system queues.
void StepQueues::putBack(cmStep* cur) {
  if (!cur->group_class_rec->queued_queue.enqueue(cur, nullptr))
    ZQEXCEPT("Step %s already in group class queue.", cur->id().data());
  if (onSystemQueues(cur)) enqueue_step(cur);
  Step::unlock(cur, kAddFn, __LINE__);
  cur->rel_ref(kAddFn);
}

// Within one user and class, the step the user's own order puts first carries the best system
// key: keys move along the user's order until both orders agree. The walk starts at the new
// step's place in the user's queue and goes only as far as the orders disagree.
void StepQueues::rotate(cmStep* S) {
  auto& queue = S->user_class_rec->queued_queue;
  dprintfx(D_FULLDEBUG, "New step id - %s, New StepCnt %d\n", S->id().data(), S->arrival_seq);
  auto takeAside = [&](cmStep* p) {
    p->get_ref(kAddFn);
    Step::writeLock(p, kAddFn, __LINE__);
    if (!p->group_class_rec->queued_queue.dequeue(p))
      ZQEXCEPT("Step %s not in group class queue.", p->id().data());
    if (onSystemQueues(p)) dequeue_step(p);
  };
  // Only the group class and system queues change during the walks, never this one, so a
  // path on it stays good.
  BTreeManager<cmStep, cmStep>::PathList path(0, 5);
  if (queue.do_locate(path, S) != S) return;
  cmStep* P = queue.do_prev(path);
  if (P) {
    dprintfx(D_FULLDEBUG, "Previous step id - %s, Previous StepCnt %d\n", P->id().data(), P->arrival_seq);
    if (step_prio_compare(P, S) > 0) {
      dprintfx(D_FULLDEBUG, "Reposition previous steps on system queues\n");
      cmStep* cur = S;
      for (cmStep* p = P; p && step_prio_compare(p, cur) > 0; p = queue.do_prev(path)) {
        takeAside(p);
        swap_key(cur, p);
        if (cur != S) putBack(cur);
        cur = p;
      }
      if (cur != S) putBack(cur);
    }
  }
  path.resize(0);
  if (queue.do_locate(path, S) != S) return;
  cmStep* N = queue.do_next(path);
  if (N) {
    dprintfx(D_FULLDEBUG, "Next step id - %s, Next StepCnt %d\n", N->id().data(), N->arrival_seq);
    if (step_prio_compare(N, S) < 0) {
      dprintfx(D_FULLDEBUG, "Reposition following steps on system queues\n");
      cmStep* cur = S;
      for (cmStep* n = N; n && step_prio_compare(n, cur) < 0; n = queue.do_next(path)) {
        if (n->state != Step::IDLE) continue;
        takeAside(n);
        swap_key(cur, n);
        if (cur != S) putBack(cur);
        cur = n;
      }
      if (cur != S) putBack(cur);
    }
  }
}

void StepQueues::addmax_step(cmStep* s) {
  static const char* const fn = "void cm::addmax_step(cmStep*)";
  s->get_ref(fn);
  Step::writeLock(s, fn, __LINE__);
  dprintfx(D_QUEUE, "Adding maxqueued step %s to system queues\n", s->id().data());
  dprintfx(D_QUEUE, "Queues before adding maxqueued step\n");
  show_queues(s);
  dequeue_step(s);
  if (s->state != Step::IDLE) ZQEXCEPT("Step %s at max queued and not idle.", s->id().data());
  offNotQueued(s);
  s->flags &= ~LIMIT_MARKS;
  const int64_t now = cmModel::now();
  s->queueDate = now;
  s->order_date = now;
  s->QDate = static_cast<int>(now - cmModel::the().start_time);
  int prio = 0;
  if (SysPrio::evaluate(s, prio) < 0) {
    dprintfx(D_ALWAYS, "Cannot evaluate \"SYSPRIO\" for step %s\n", s->id().data());
    prio = 0;
  } else {
    dprintfx(D_FULLDEBUG, "SYSPRIO for step %s is %d\n", s->id().data(), prio);
  }
  s->sysPrio = prio;
  if (prio != s->queueSysPrio) {
    s->prevQueueSysPrio = s->queueSysPrio;
    s->queueSysPrio = prio;
  }
  add_to_user(s);
  enqueue_step(s);
  dprintfx(D_QUEUE, "Queues after adding maxqueued step\n");
  show_queues(s);
  Step::unlock(s, fn, __LINE__);
  s->rel_ref(fn);
}

void StepQueues::check_maxqueued_group(GroupRec* g) {
  logGroup(g);
  if (ownerAtLimit(g)) {
    g->group_flags |= GroupRec::AT_MAX;
    return;
  }
  logCounts("Group", g);
  for (;;) {
    logGroup(g);
    if (ownerAtLimit(g)) {
      g->group_flags |= GroupRec::AT_MAX;
      return;
    }
    cmStep* candidate = nullptr;
    for (AuxClassRec* gc : classesOf(g)) {
      for (cmStep* s : stepsOf(gc->not_queued_queue)) {
        if (!(s->flags & LIMIT_MARKS)) continue;
        logUser(s->user_rec);
        if (ownerAtLimit(s->user_rec)) {
          s->user_rec->flags |= USER_AT_MAX;
          continue;
        }
        if (!s->user_class_rec->test_maxqueued()) continue;
        dprintfx(D_FULLDEBUG, "\tFound max queued step %s\n", s->id().data());
        if (!candidate || step_prio_compare(candidate, s) > 0) candidate = s;
        break;
      }
    }
    if (!candidate) {
      g->group_flags &= ~GroupRec::AT_MAX;
      return;
    }
    addmax_step(candidate);
  }
}

void StepQueues::check_maxqueued_user(UserRec* u) {
  logUser(u);
  if (ownerAtLimit(u)) {
    u->flags |= USER_AT_MAX;
    return;
  }
  logCounts("User", u);
  for (;;) {
    logUser(u);
    if (ownerAtLimit(u)) {
      u->flags |= USER_AT_MAX;
      return;
    }
    cmStep* candidate = nullptr;
    for (AuxClassRec* uc : classesOf(u)) {
      for (cmStep* s : stepsOf(uc->not_queued_queue)) {
        if (!(s->flags & LIMIT_MARKS)) continue;
        logGroup(s->group_rec);
        if (ownerAtLimit(s->group_rec)) {
          s->group_rec->group_flags |= GroupRec::AT_MAX;
          continue;
        }
        if (!uc->test_maxqueued()) break;
        dprintfx(D_FULLDEBUG, "\tFound max queued step %s\n", s->id().data());
        if (!candidate || step_prio_compare(candidate, s) > 0) candidate = s;
        break;
      }
    }
    if (!candidate) {
      u->flags &= ~USER_AT_MAX;
      return;
    }
    addmax_step(candidate);
  }
}

void StepQueues::check_maxqueued(AuxClassRec* uc) {
  for (;;) {
    if (!uc->test_maxqueued()) return;
    cmStep* chosen = nullptr;
    for (cmStep* s : stepsOf(uc->not_queued_queue)) {
      if (!(s->flags & LIMIT_MARKS)) continue;
      if (ownerAtLimit(s->user_rec)) {
        s->user_rec->flags |= USER_AT_MAX;
        continue;
      }
      if (ownerAtLimit(s->group_rec)) {
        s->group_rec->group_flags |= GroupRec::AT_MAX;
        continue;
      }
      chosen = s;
      break;
    }
    if (!chosen) {
      uc->at_max = 0;
      return;
    }
    addmax_step(chosen);
  }
}
