/*
 * Carries out one request to change one attribute of one job step. do_command decodes the request,
 * finds the step, and locks the queues and then the step. modify then checks the request in a
 * fixed order, changes the step and answers the command. An accepted answer is a lone 0; a refusal
 * is -1 followed by the codes, entries and texts gathered by refuse. When modify sets forward_,
 * do_command builds a new record with the checked value and queues it for the step's
 * schedd_machine after the locks are released.
 */
#include "cm/trans/ModifyJob.h"

#include <strings.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>

#include "cm/daemon/cm.h"
#include "cm/model/ClassRec.h"
#include "cm/model/GroupRec.h"
#include "cm/model/UserRec.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/queues/StepQueues.h"
#include "cm/trans/MultiCluster.h"
#include "cm/trans/StepOrders.h"
#include "lib/model/GxUserList.h"
#include "lib/model/Job.h"
#include "lib/model/ModifyParms.h"
#include "lib/model/Node.h"
#include "lib/model/Task.h"
#include "lib/model/ZqAdapter.h"
#include "lib/model/ZqClass.h"
#include "zqapi/model/JobCommandFile.h"
#include "lib/model/ZqCluster.h"
#include "lib/model/ZqMCluster.h"
#include "lib/model/ZqResource.h"
#include "lib/object/Element.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/config/ZqStanza.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/ZqError.h"
#include "zqapi/util/ConsumableResource.h"
#include "zqapi/util/TextUtil.h"

namespace {

using K = ModifyJobInboundTransaction;

// Fills the program name in the messages, which are shown to the user of that command.
const char* const kProgram = "zqmodify";
// The largest signed 32-bit number. A wall clock limit at or above it counts as unlimited and is
// not extended.
const int64_t kUnlimited = 2147483647;

// Refusal codes.
enum {
  // These numbers go to the command as they are, so a number has to keep its meaning. 0 is not a
  // code: a refusal with 0 sends the entry alone.
  NOT_IDLE = -12, NOT_ADMIN = -13, NOT_OWNER = -14, NO_STEP = -15, NOT_RUNNING = -16,
  USER_CLASS = -17, GROUP_CLASS = -18, RES_OVERLAP = -19, TERMINATING = -20,
  NONPREEMPT_OVERLAP = -21, BAD_SHAPE = -22, NOT_GRALLIX = -23, BAD_SIZE = -24,
  BAD_GX_VALUE = -25, EMPTY_PARTITION = -26, PARTITION_SET = -27, RESOURCE_ERROR = -28,
  CLUSTER_ERROR = -30, SCALE_ACROSS_ATTR = -31, SCALE_ACROSS_TOP_DOG = -32,
  DATA_STAGE_CLASS = -33, DSTG_PREEMPTABLE = -34
};

// Tested before the idle and running tests, so a step on its way out is refused with TERMINATING
// rather than with NOT_IDLE or NOT_RUNNING.
bool terminating(int s) {
  return s == Step::COMPLETE_PENDING || s == Step::REMOVE_PENDING || s == Step::COMPLETED ||
         s == Step::REMOVED || s == Step::CANCELED || s == Step::TERMINATED;
}

// States in which a wall clock limit can be extended. A preempted step counts, although it is not
// executing at the moment.
bool runningLike(int s) {
  return s == Step::PENDING || s == Step::STARTING || s == Step::RUNNING || s == Step::PREEMPTED ||
         s == Step::PREEMPT_PENDING || s == Step::RESUME_PENDING;
}

// One flag is enough: staging in or staging out.
bool dataStaging(cmStep* s) {
  return (s->stepVars().flags & (StepVars::DSTG_IN | StepVars::DSTG_OUT)) != 0;
}

bool scaleAcross(cmStep* s) { return (s->stepVars().flags & StepVars::SCALE_ACROSS) != 0; }

// A formatted message: the catalogue's text when it has one, else fmt.
template <class... A>
string message(int set, int number, const char* fmt, A... args) {
  ZqError e(1, 1, nullptr, set, number, fmt, args...);
  return e.text();
}

// Takes off one newline at most. The log formats that print these texts add their own, and the
// command gets the text without it.
string chopNewline(const string& t) {
  std::string s = t.data();
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return string(s.c_str());
}

template <class F>
void forEachNode(cmStep* s, F f) {
  UiLink<Node>* link = nullptr;
  for (Node* n = s->getFirstNode(link); n; n = s->getNextNode(link)) f(n);
}

// The tasks whose requests a per-task statement sets: all but the master task of a parallel
// step.
template <class F>
void forEachWorkingTask(cmStep* s, Node* n, F f) {
  // For a step that is not parallel nothing is skipped, so its master task is changed like any
  // other task.
  const bool parallel = s->jobType == Step::JOB_PARALLEL;
  ContextList<Task>::cursor_t c = nullptr;
  while (Task* t = n->tasks.list.next(c)) {
    if (parallel && t->type == Task::MASTER) continue;
    f(t);
  }
}

// The task whose requests stand for the step's: any other than the master task of a
// parallel step, the first (the master task where there is one) of the others.
Task* representativeTask(cmStep* s) {
  // The node walk cannot be broken off, so later nodes are visited too and leave the first find
  // alone. The result is null when no task qualifies, and the caller has to test it.
  const bool parallel = s->jobType == Step::JOB_PARALLEL;
  Task* found = nullptr;
  forEachNode(s, [&](Node* n) {
    ContextList<Task>::cursor_t c = nullptr;
    while (Task* t = n->tasks.list.next(c)) {
      if (found) return;
      if (!parallel || t->type != Task::MASTER) found = t;
    }
  });
  return found;
}

// The class's settings from its stanza, else the "default" one; false when neither exists.
bool classSettings(const char* name, ZqClass& out) {
  static const char* const fn = "ModifyJob classSettings";
  // Both look-ups bring a reference, released once the settings are filled in. The settings carry
  // the name asked for even when they come from the default stanza, so a true result does not
  // prove that the class has a stanza of its own. On false, out is untouched.
  ZqStanza* st = ZqConfig::find_stanza(name, ZQ_STANZA_CLASS);
  if (st == nullptr) st = ZqConfig::get_stanza("default", ZQ_STANZA_CLASS);
  if (st == nullptr) return false;
  out.init(name, st);
  st->rel_ref(fn);
  return true;
}

// The entry "all" matches every name.
bool listed(const Vector<string>& list, const string& name) {
  for (int i = 0; i < list.size(); ++i)
    if (list[i] == name || list[i] == "all") return true;
  return false;
}

// Whether a user (group) may use the class: not excluded and, where the class names whom it
// includes, included.
bool memberAllowed(const Vector<string>& include, const Vector<string>& exclude, const string& name) {
  // Exclusion is tested first, so a name on both lists is refused. With both lists empty everyone
  // is allowed.
  if (exclude.size() && listed(exclude, name)) return false;
  return include.size() == 0 || listed(include, name);
}

// The amount a class list allows for a resource (names without case); -1: no bound.
int64_t classBound(const ZqClass& c, int list, const char* name) {
  // Names and amounts are parallel lists, and the loop ends at the shorter one, so a name without
  // an amount has no bound. An amount of 0 is a real bound, which is why -1 is used for none.
  const Vector<string>& names = c.resource_names[list];
  for (int i = 0; i < names.size() && i < c.resource_values[list].size(); ++i)
    if (strcasecmp(names[i].data(), name) == 0) return c.resource_values[list][i];
  return -1;
}

// A missing value gives 0 and leaves out at the caller's default. The callers choose defaults such
// as -1 for that reason.
int toInt(Element* v, int& out) { return v && v->to_int(out); }
// out is written only after the conversion has succeeded.
int toInt64(Element* v, int64_t& out) {
  long n = 0;
  if (!v || !v->to_int64(n)) return 0;
  out = n;
  return 1;
}
// A missing value reads as the empty string.
string toText(Element* v) {
  string t;
  if (v) v->to_string(t);
  return t;
}

// Adds without wrapping. A sum of two 64-bit numbers can overflow only in the direction of b's
// sign, so that sign picks the end to stop at: INT64_MAX + 60 stays INT64_MAX.
int64_t sum64(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) r = b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}

// Extends one limit: the soft limit's expiry first, then not specified, then unlimited.
int extendLimit(cmStep* step, int64_t seconds, int keep_queue, bool hard) {
  // Gives 1 when the limit was extended and 0 when there was nothing to extend; in that case
  // neither the limit nor a queue has been touched.
  const char* which = hard ? "Hard" : "Soft";
  const char* fn = hard ? "ModifyJobInboundTransaction::extend_hard_wall_clock_limit"
                        : "ModifyJobInboundTransaction::extend_soft_wall_clock_limit";
  const char* id = step->id().data();
  if (!hard && step->soft_limit_reached) {
    dprintfx(D_FULLDEBUG, "Soft Wall Clock Limit is already expired for step %s.\n", id);
    return 0;
  }
  ZqLimit* w = step->stepVars().wallClock();
  // A reference into the step's own limits, so the assignment further down changes the step.
  int64_t& limit = hard ? w->hard : w->soft;
  if (limit == -1) {
    dprintfx(D_FULLDEBUG, "%s Wall Clock Limit is not specified for step %s.\n", which, id);
    return 0;
  }
  if (limit >= kUnlimited) {
    dprintfx(D_FULLDEBUG, "%s Wall Clock Limit is unlimited for step %s.\n", which, id);
    return 0;
  }
  // The step has to leave its queue before its end time changes, because the queue is ordered by
  // that time; moving the key of an entry in place would break the order.
  cmTimeDelayQueues& tq = cm::thecm->time_delay_queues;
  cmTimeDelayQueue& queue = hard ? static_cast<cmTimeDelayQueue&>(tq.wallclock_hard_queue)
                                 : static_cast<cmTimeDelayQueue&>(tq.wallclock_soft_queue);
  int was_queued = 0;
  // With keep_queue set the queue is neither left nor entered again, since was_queued stays 0.
  if (!keep_queue) {
    was_queued = queue.dequeue(step);
    if (was_queued)
      dprintfx(D_FULLDEBUG, "%s: removed Step %s from wallclock%squeue\n", fn, id, hard ? "hard" : "soft");
    else
      dprintfx(D_FULLDEBUG, "Step %s is not in %s Wall Clock Limit queue.\n", id, which);
  }
  // The new limit stops at the unlimited value: 2147483640 plus 60 would be 2147483700 and becomes
  // 2147483647. Any later extension then finds an unlimited limit and does nothing.
  const int64_t old = limit;
  int64_t now = sum64(old, seconds);
  if (now >= kUnlimited) now = kUnlimited;
  limit = now;
  dprintfx(D_FULLDEBUG, "Current %s Wall Clock Limit: old:  %lld sec. new: %lld sec.\n", which,
           static_cast<long long>(old), static_cast<long long>(now));
  // The queues order a running step by its end: the end moves with the limit.
  if (hard) {
    step->adj_expected_end_time(seconds);
    if (step->hard_end_time) step->hard_end_time = sum64(step->hard_end_time, seconds);
  } else if (step->soft_end_time) {
    step->adj_soft_limit_end_time(seconds);
  }
  // Only a step that was taken out goes back, now at the place its new end time gives it. A step
  // that was not queued before does not become queued by an extension.
  if (was_queued) {
    queue.enqueue(step);
    dprintfx(D_FULLDEBUG, "%s: added Step %s with end_time of %lld to wallclock%squeue\n", fn, id,
             static_cast<long long>(hard ? step->hard_end_time : step->soft_end_time),
             hard ? "hard" : "soft");
  }
  return 1;
}

}  // namespace

// The names stand at the index of their kind, so their order must follow the numbers of the kinds.
// A new kind needs its name at its own index and a higher upper bound here. Anything outside 1 to
// 19 reads as UNKNOWN.
const char* ModifyJobInboundTransaction::keyword(int kind) {
  static const char* const names[] = {
      "UNKNOWN", "CONSUMABLE_CPUS", "CONSUMABLE_MEMORY", "WCLIMIT_ADD_MIN", "JOB_CLASS", "ACCOUNT_NO",
      "PREEMPTABLE", "SYSPRIO", "GX_SIZE", "GX_SHAPE", "GX_CONNECTION", "GX_PARTITION", "GX_ROTATE",
      "GX_REQUIREMENTS", "RESOURCES", "NODE_RESOURCES", "CLUSTER_OPTION", "DSTG_RESOURCES",
      "GX_PARTITION_TYPE", "GX_USER_LIST"};
  return kind >= 1 && kind <= 19 ? names[kind] : names[0];
}

int ModifyJobInboundTransaction::extend_hard_wall_clock_limit(cmStep* step, int64_t seconds, int keep_queue) {
  return extendLimit(step, seconds, keep_queue, true);
}

int ModifyJobInboundTransaction::extend_soft_wall_clock_limit(cmStep* step, int64_t seconds, int keep_queue) {
  return extendLimit(step, seconds, keep_queue, false);
}

int ModifyJobInboundTransaction::check_step(cmStep* step) {
  static const char* const fn = "int ModifyJobInboundTransaction::check_step(cmStep*)";
  int permitted = 1;
  return check_permitted_and_live(step, "change execution factor of", permitted, fn);
}

// 2 for an administrator, 1 for another user whom the permission check passes, 0 for anyone else.
// The administrator test comes first, so an administrator gets 2 for their own step as well.
int ModifyJobInboundTransaction::rights(cmStep* step) {
  if (isAdministrator()) return 2;
  return check_permission(step) ? 1 : 0;
}

// Only collects; send_ack_vector does the sending. A code of 0 and an empty text are left out, so
// the three lists can differ in length and must not be matched by index.
void ModifyJobInboundTransaction::refuse(int code, const string& entry, const string& text) {
  if (code) codes.push_back(code);
  entries.push_back(entry);
  if (text.length()) texts.push_back(text);
}

// A 0 in a record of its own means accepted. status becomes 0 when the answer could not be
// written.
int ModifyJobInboundTransaction::send_accepted() {
  ZqStream& s = stream();
  s.encode();
  int zero = 0;
  status = s.route(zero) && s.endofrecord(1) ? 1 : 0;
  return status;
}

// Sends -1 as its own record, which tells the command that a second record follows. That one holds
// the codes, the entries and, for newer peers, the texts, in this order.
int ModifyJobInboundTransaction::send_ack_vector() {
  ZqStream& s = stream();
  s.encode();
  int minus = -1;
  if (!(status = s.route(minus) && s.endofrecord(1) ? 1 : 0)) {
    dprintfx(D_ALWAYS, "ModifyJob: Cannot send ack(-1) to zqmodify command.\n");
    return status;
  }
  Vector<int> c(0, 5);
  for (int v : codes) c.insert(v);
  Vector<string> e(0, 5), t(0, 5);
  for (const string& v : entries) e.insert(v);
  for (const string& v : texts) t.insert(v);
  // The array element is freed whether or not it could be sent. The lambda also sets status, so a
  // caller that returns early returns the failure.
  auto send = [&](ZQ_Type kind, const GenericVector& items, const char* fail) {
    Element* a = Element::allocate_array(kind, items);
    status = Element::route_element(s, a) ? 1 : 0;
    Element::free_elem(a);
    if (!status) dprintfx(D_ALWAYS, "%s", fail);
    return status;
  };
  if (!send(KIND_Integer, c, "ModifyJob: Cannot send vector of acks to zqmodify command.\n")) return status;
  if (!send(KIND_String, e, "ModifyJob: Cannot send vector of stepids to zqmodify command.\n")) return status;
  // The texts go only to a peer of version 150 or later. An older one gets a record with just two
  // arrays.
  if (s.remoteVersion() > 149 &&
      !send(KIND_String, t, "ModifyJob: Cannot send vector of error messages to zqmodify command.\n"))
    return status;
  if (!(status = s.endofrecord(1) ? 1 : 0)) dprintfx(D_ALWAYS, "ModifyJob: Cannot send end of record\n");
  return status;
}

// Bad requests end with status 0 and no answer. From the step look-up on, every refusal is
// answered.
void ModifyJobInboundTransaction::do_command() {
  static const char* const fn = "ModifyCommand::do_command";
  dprintfx(D_ALWAYS, "Got Modify command\n");
  dprintfx(D_ENTRY, "@@@ ModifyJob\n");
  ZqModifyParms parms;
  if (!decode_request(parms) || !take_proven_user("ModifyJob", parms)) {
    dprintfx(D_ALWAYS, "Error found processing Modify command\n");
    status = 0;
    return;
  }
  // A request without a kind becomes 0, which lies below the valid range and is refused by the
  // next test.
  kind_ = parms.kinds.size() ? parms.kinds[0] : 0;
  if (kind_ < CONSUMABLE_CPUS || kind_ > GX_USER_LIST) {
    dprintfx(D_ALWAYS, "Unknown modify command type\n");
    status = 0;
    return;
  }
  // One step and one value name the change; without them there is nothing to check.
  if (parms.steps.size() == 0 || parms.values.size() == 0 || parms.values[0] == nullptr) {
    dprintfx(D_ALWAYS, "Error found processing Modify command\n");
    status = 0;
    return;
  }
  step_list = parms.steps;
  const string id = parms.steps[0];
  dprintfx(D_ALWAYS, "User %s requested to modify step %s\n", userName().data(), id.data());
  dprintfx(D_LOCKING, "%s: Attempting to acquire read lock for global_steppath\n", fn);
  // The step comes with a reference, which both exits below give back.
  cmStep* step = cmModel::the().global_steppath.find(const_cast<string*>(&id));
  dprintfx(D_LOCKING, "%s: Acquired, and released read lock for global_steppath\n", fn);
  if (step == nullptr) {
    dprintfx(D_ALWAYS, "Step %s does not exist\n", id.data());
    // No lock has been taken yet, so the answer can be sent and the method left at once.
    refuse(NO_STEP, id);
    send_ack_vector();
    return;
  }
  dprintfx(D_FULLDEBUG | D_JOB, "User %s requested to modify %s of step %s\n", userName().data(),
           keyword(kind_), id.data());
  // The queues are locked before the step, because some changes move the step in the queues while
  // both are held. Other code that takes both has to keep this order.
  cm::thecm->lockQueues(fn);
  Step::writeLock(step, fn, __LINE__);
  // Answers the command itself. forward_ is the only sign that the change has to be passed on.
  modify(step, parms);
  if (!forward_) {
    cm::thecm->unlockQueues(fn);
    Step::unlock(step, fn, __LINE__);
    step->rel_ref(fn);
    return;
  }
  cm::thecm->unlockQueues(fn);
  if (step->cm_job == nullptr) ZQEXCEPT("cm_job != __null");
  cmJob* job = step->cm_job;
  // Keeps the job in place until the order has been queued, since the step's lock is gone by then.
  job->get_ref(fn);
  // Read while the step is still locked, as is everything else the outgoing record needs.
  cmMachine* schedd = step->schedd_machine;
  // The record the job queue daemon gets holds what was checked, for the proven user.
  auto* out = new ZqModifyParms;
  out->userName = userName();
  out->cmdNumber = 35;
  out->steps.insert(id);
  // The kind and the forward flags share one word. A wall clock extension uses this to say which
  // of its two limits really moved.
  out->addChange(kind_ | forward_flags_, parms.values[0]->copy());
  // When the copy is the very same object, two records would hold one element. Emptying the
  // request's list leaves it to the outgoing record alone.
  if (out->values[0] == parms.values[0]) parms.values.resize(0);  // a record answers itself
  Step::unlock(step, fn, __LINE__);
  // The queueing happens without the step's lock. With no such machine there is nobody to tell, so
  // the record is freed and the change stays in this daemon.
  if (schedd)
    cm::thecm->stepQueues().queue_to_schedd(schedd, jobMapInPlaceOf(step, new ModifyJobOutboundTransaction(out)));
  else
    Element::free_elem(out);
  job->rel_ref(fn);
  step->rel_ref(fn);
  if (cm::thecm->cycle_requested) dprintfx(D_ALWAYS, "Tapping the negotiator thread.\n");
}

// Runs under the queue lock and the step's write lock. The general checks come first, then the
// tests of the single kind, then the change. Within a kind a refusal comes before the change is
// made, or after it has been undone, so a refused request leaves the step's attributes as they
// were.
void ModifyJobInboundTransaction::modify(cmStep* step, ZqModifyParms& parms) {
  cm& daemon = *cm::thecm;
  const string id = step->id();
  const char* sid = id.data();
  const int kind = kind_;
  Element* value = parms.values[0];
  // The entry is the step id unless the caller names something else, such as the owner or group
  // that a class refuses. Every caller returns right after it.
  auto no = [&](int code, const string& entry = string(), const string& text = string()) {
    refuse(code, entry.length() ? entry : id, text);
    send_ack_vector();
  };
  // Called once the step holds the new value. forward_ is set whether or not the answer could be
  // sent, because the change has been made and must still be passed on.
  auto yes = [&] {
    send_accepted();
    forward_ = 1;
  };

  // Checks, in order.
  if (dataStaging(step) && kind == RESOURCES) {
    no(RESOURCE_ERROR, id,
       chopNewline(message(38, 45, "%1$s: 2512-213 Cannot modify the %2$s keyword for data stage step %3$s.\n",
                           kProgram, "resources", sid)));
    return;
  }
  // The counterpart of the test above. A data staging step takes only dstg_resources and any other
  // step only resources, so just one of the two keywords can reach the common code below.
  if (!dataStaging(step) && kind == DSTG_RESOURCES) {
    no(RESOURCE_ERROR, id,
       chopNewline(message(38, 46, "%1$s: 2513-214 Cannot modify the \"dstg_resources\" keyword for step %2$s.\n",
                           kProgram, sid)));
    return;
  }
  // Applies to every kind of change, and comes before the permission check, so even an
  // administrator is refused.
  if (scaleAcross(step) && (step->top_dog || step->top_dog_mark)) {
    dprintfx(D_ALWAYS, "Can not modify scale-across top dog %s.\n", sid);
    no(SCALE_ACROSS_TOP_DOG);
    return;
  }
  const int right = rights(step);
  // These three kinds need an administrator; being the owner, with a right of 1, is not enough.
  // For all other kinds any right but 0 will do.
  const bool adminOnly = kind == WCLIMIT_ADD_MIN || kind == PREEMPTABLE || kind == SYSPRIO;
  if (adminOnly ? right != 2 : right == 0) {
    if (adminOnly)
      dprintfx(D_FULLDEBUG, "User %s is not a ZQ administrator.\n", userName().data());
    else
      dprintfx(D_FULLDEBUG, "User %s is not the step owner.\n", userName().data());
    dprintfx(D_ALWAYS, "User %s cannot change %s of step %s\n", userName().data(), keyword(kind), sid);
    no(adminOnly ? NOT_ADMIN : NOT_OWNER);
    return;
  }
  dprintfx(D_FULLDEBUG, "%s: Passed permission check.\n", "ModifyJob");
  // This test stands alone because PREEMPTABLE and SYSPRIO have no further state test: they are
  // open in every state but these.
  if (terminating(step->state)) {
    dprintfx(D_FULLDEBUG, "Step %s is in a terminating state.\n", sid);
    no(TERMINATING);
    return;
  }
  // Only the wall clock extension asks for a started step. The other kinds, apart from the two
  // exempt ones, ask for the opposite, since they change what the step will be scheduled with.
  if (kind == WCLIMIT_ADD_MIN) {
    if (!runningLike(step->state)) {
      dprintfx(D_FULLDEBUG, "Step %s is not in a running-like state.\n", sid);
      no(NOT_RUNNING);
      return;
    }
  } else if (kind != PREEMPTABLE && kind != SYSPRIO && !step->isIdleLike()) {
    dprintfx(D_FULLDEBUG, "Step %s is not in an idle-like state.\n", sid);
    no(NOT_IDLE);
    return;
  }
  // Among the kinds left open for a scale-across step are its class, its system priority and its
  // cluster option.
  if (scaleAcross(step) && (kind == CONSUMABLE_CPUS || kind == CONSUMABLE_MEMORY || kind == WCLIMIT_ADD_MIN ||
                            kind == ACCOUNT_NO || kind == PREEMPTABLE || kind == RESOURCES ||
                            kind == NODE_RESOURCES)) {
    dprintfx(D_ALWAYS, "This attribute can not be modified for scale across step %s\n", sid);
    no(SCALE_ACROSS_ATTR);
    return;
  }
  // The range test relies on the kinds from GX_SIZE to GX_REQUIREMENTS being numbered without a
  // gap. The partition type and the user list lie outside that range and are named one by one.
  const bool gxKind = (kind >= GX_SIZE && kind <= GX_REQUIREMENTS) || kind == GX_PARTITION_TYPE ||
                      kind == GX_USER_LIST;
  if (gxKind && step->jobType != Step::JOB_GRALLIX) {
    dprintfx(D_ALWAYS, "Grallix job attributes can not be modified for non grallix step %s\n", sid);
    no(NOT_GRALLIX);
    return;
  }
  dprintfx(D_FULLDEBUG, "%s: Passed step state check.\n", "ModifyJob");
  StepVars& v = step->stepVars();
  // A named partition settles these three. They can be changed again after a new size or shape has
  // been set, because that clears the partition name.
  if ((kind == GX_CONNECTION || kind == GX_ROTATE || kind == GX_REQUIREMENTS) && v.grallix.view().gxPartition.length()) {
    dprintfx(D_ALWAYS,
             "Grallix job attributes GX_CONNECTION, GX_ROTATE, or GX_REQUIREMENTS can not be modified for "
             "step %s because GX_PARTITION is set.\n",
             sid);
    no(PARTITION_SET);
    return;
  }

  // The step's queues around a change that moves it in them.
  auto requeue = [&](const std::function<void()>& change) {
    // The step leaves its queues and its admission under the old class and priority, and enters
    // them again under the new ones. Changing it while queued would leave it at a place, or
    // counted under a record, that no longer fits.
    StepQueues& q = daemon.stepQueues();
    dprintfx(D_QUEUE, "queues before changing:\n");
    q.show_queues(step);
    daemon.dequeue_step(step);
    // Remembered now, because a class change replaces the record in the step.
    AuxClassRec* former = step->user_class_rec;
    leave_admission(step);
    change();
    q.add_to_user(step);
    daemon.enqueue_step(step);
    // The record the step has left is looked at again only if the step really moved to another
    // one. A priority change keeps the record, so nothing is checked then.
    if (former && former != step->user_class_rec) q.check_maxqueued(former);
    dprintfx(D_QUEUE, "queues after changing:\n");
    q.show_queues(step);
    // The new position can alter what gets scheduled, so a cycle is asked for and the step's
    // vector is marked to be built anew.
    daemon.cycle_requested = 1;
    step->recreate_step_vector = 1;
  };

  // A Grallix request's size or shape replaces the partition named.
  auto dropPartition = [&] {
    // While a partition is named, these three hold the values set along with it and not the user's
    // wishes, so they go back to their defaults. Without a partition they may be the user's own
    // and are kept.
    if (v.grallix.view().gxPartition.length()) {
      v.grallix.make().gxConnection = 0;
      v.flags |= StepVars::GX_ROTATE;
      v.grallix.make().gxRequirements = "";
    }
    v.grallix.make().gxPartition = "";
  };

  switch (kind) {
    case CONSUMABLE_CPUS:
    case CONSUMABLE_MEMORY: {
      // Both kinds share the code: the CPUs are read as an int, the memory as a 64-bit number. An
      // amount of 0 is accepted; a negative or unreadable one is refused.
      const char* name = kind == CONSUMABLE_CPUS ? "ConsumableCpus" : "ConsumableMemory";
      int64_t amount = 0;
      int n32 = 0;
      const int ok = kind == CONSUMABLE_CPUS ? (toInt(value, n32) ? (amount = n32, 1) : 0) : toInt64(value, amount);
      dprintfx(D_FULLDEBUG | D_JOB, "Modify %s to be %lld\n", name, static_cast<long long>(amount));
      if (!ok || amount < 0) {
        no(RESOURCE_ERROR, id,
           chopNewline(message(2, 175, "%1$s: The value associated with consumable resource \"%2$s\" is not valid.\n",
                               kProgram, name)));
        return;
      }
      // Every node is tested before any task changes.
      bool nodeLevel = false;
      forEachNode(step, [&](Node* n) { nodeLevel = nodeLevel || n->resourceReqs.getResourceReq(name); });
      if (nodeLevel) {
        const string text = chopNewline(message(
            2, 213,
            "%1$s: 2512-590 Syntax error: The consumable resource \"%2$s\" is specified by both the \"resources\" "
            "and \"node_resources\" statements.\n",
            kProgram, name));
        dprintfx(D_ALWAYS, "%s\n", text.data());
        no(RESOURCE_ERROR, id, text);
        return;
      }
      // The amount is known not to be negative here, so the cast to unsigned keeps its value. The
      // master task of a parallel step keeps its own request.
      forEachNode(step, [&](Node* n) {
        forEachWorkingTask(step, n, [&](Task* t) { t->resourceReqs.add(name, static_cast<uint64_t>(amount)); });
      });
      step->recreate_step_vector = 1;
      yes();
      return;
    }
    case WCLIMIT_ADD_MIN: {
      int minutes = 0;
      if (!toInt(value, minutes) || minutes < 1) {
        // A limit only grows: less than a minute (or a negative sum) changes nothing.
        dprintfx(D_ALWAYS, "%d is not a valid wall clock limit extension for step %s\n", minutes, sid);
        // Without a code the answer is -1, an empty code list and the step id.
        no(0);
        return;
      }
      // Widened before multiplying: 40000000 minutes are 2400000000 seconds, which no longer fit
      // an int.
      const int64_t seconds = static_cast<int64_t>(minutes) * 60;
      dprintfx(D_FULLDEBUG, "Increase Wall Clock Limits by %lld minutes\n", static_cast<long long>(minutes));
      // Tested with the whole extension before either limit moves, so a refusal leaves both as
      // they were.
      if (step->overlapWithReservation(seconds)) {
        dprintfx(D_ALWAYS,
                 "RES: ModifyJobInboundTransaction::do_command: Request denied: step %s would overlap with a "
                 "reservation if its wall clock limit is extended.\n",
                 sid);
        no(RES_OVERLAP);
        return;
      }
      // With an API scheduler the time queues are left alone, and the forwarded record carries a
      // flag that says so.
      const int keep = daemon.api_scheduler ? 1 : 0;
      if (keep) forward_flags_ |= ZqModifyParms::GANG_OR_API;
      int extended = 0;
      // The two limits are extended independently. One may be unlimited or not specified while the
      // other still grows, so each sets its own flag for the receiver.
      if (extend_hard_wall_clock_limit(step, seconds, keep)) {
        forward_flags_ |= ZqModifyParms::EXTEND_HARD_WALL;
        extended = 1;
      }
      if (extend_soft_wall_clock_limit(step, seconds, keep)) {
        forward_flags_ |= ZqModifyParms::EXTEND_SOFT_WALL;
        extended = 1;
      }
      // The request is accepted even if neither limit could be extended, for example because both
      // are unlimited. Nothing is forwarded then.
      send_accepted();
      forward_ = extended;
      return;
    }
    case JOB_CLASS: {
      const string cls = toText(value);
      dprintfx(D_FULLDEBUG, "Modify JOB_CLASS to be %s\n", cls.data());
      // The job's credential names the owner; the step's own field is used only when the step has
      // no job.
      const string owner = step->job ? step->job->credential().userName : step->owner;
      const string group = v.group;
      // Refused in both directions: a step can neither leave this class nor enter it.
      if (v.className == "data_stage" || cls == "data_stage") {
        dprintfx(D_ALWAYS, "Class \"%s\" cannot be changed to \"%s\"\n", v.className.data(), cls.data());
        no(DATA_STAGE_CLASS);
        return;
      }
      ZqClass settings;
      // Without any stanza both tests below come out false, so the missing class is answered with
      // USER_CLASS. The settings may come from the default stanza, whose lists then decide.
      const bool stanza = classSettings(cls.data(), settings);
      const bool groupOk = stanza && memberAllowed(settings.include_groups, settings.exclude_groups, group);
      const bool userOk = stanza && memberAllowed(settings.include_users, settings.exclude_users, owner);
      if (!groupOk) dprintfx(D_ALWAYS, "Class \"%s\" is not valid for group \"%s\".\n", cls.data(), group.data());
      // The user is answered before the group. If both are refused, the command sees only the
      // owner's name with USER_CLASS.
      if (!userOk) {
        if (!stanza) dprintfx(D_ALWAYS, "%s: Unable to find class stanza.\n", "ModifyJob");
        dprintfx(D_ALWAYS, "Class \"%s\" is not valid for user \"%s\".\n", cls.data(), owner.data());
        no(USER_CLASS, owner);
        return;
      }
      if (!groupOk) {
        no(GROUP_CLASS, group);
        return;
      }
      requeue([&] {
        cmModel& model = cmModel::the();
        v.className = cls;
        static const char* const lk = "ModifyJob JOB_CLASS";
        // The class table is locked only for the look-up and released before the records for the
        // step's user and group are fetched.
        lock_write(model.classpath.lock(), lk, "classpath");
        ClassRec* rec = model.do_get_class(cls.data());
        lock_release(model.classpath.lock(), lk, "classpath");
        if (rec == nullptr) ZQEXCEPT("%s: Unable to find class stanza.", "ModifyJob");
        step->class_rec = rec;
        // These records belong to a pair of user and class or of group and class, so both have to
        // follow the new class. requeue then admits the step under the new one.
        if (step->user_rec) step->user_class_rec = step->user_rec->get_uclass(rec);
        if (step->group_rec) step->group_class_rec = step->group_rec->get_gclass(rec);
        // The class priority comes from the settings read above. The system priority is calculated
        // last, when the records and the class priority it can draw on are the new ones.
        step->classPrio = settings.priority;
        step->setSysprio(step->calculate_sysprio());
      });
      yes();
      return;
    }
    // The text is stored as given; an empty or missing value clears the account.
    case ACCOUNT_NO:
      v.account = toText(value);
      dprintfx(D_FULLDEBUG, "Modify ACCOUNT_NO to be %s\n", v.account.data());
      yes();
      return;
    case PREEMPTABLE: {
      // 1 makes the step preemptable and 0 takes that away; with any other number the step stays
      // as it is.
      int n = -1;
      toInt(value, n);
      if (n == 1) {
        if (dataStaging(step)) {
          dprintfx(D_ALWAYS, "Step %s cannot be made preemptable because it is data stage step\n", sid);
          no(DSTG_PREEMPTABLE);
          return;
        }
        step->preemptable = 1;
      } else if (n == 0 && step->preemptable) {
        // The 0 asks about the step with its present limits. The test is needed only if the step
        // is preemptable now; otherwise nothing would change.
        if (step->overlapWithReservation(0)) {
          dprintfx(D_ALWAYS,
                   "Step %s can not be made non preemptable because overlaps with an existing reservation\n", sid);
          no(NONPREEMPT_OVERLAP);
          return;
        }
        step->preemptable = 0;
      }
      yes();
      return;
    }
    case SYSPRIO: {
      int n = 0;
      toInt(value, n);
      dprintfx(D_FULLDEBUG, "Modify SYSPRIO to be a fixed value %d\n", n);
      // The priority decides the step's place in the queues, so it changes only while the step is
      // out of them.
      requeue([&] {
        step->setSysprio(n);
        // Marks the priority as set by hand, apart from the calculated one that a class change
        // assigns.
        step->flags |= Step::SYSPRIO_FIXED;
      });
      yes();
      return;
    }
    case GX_SIZE: {
      // The default of 0 lets a value that cannot be read fall into the refusal below.
      int n = 0;
      toInt(value, n);
      if (n <= 0) {
        dprintfx(D_ALWAYS,
                 "%s: %d is not a valid value for GX_SIZE.  GX_SIZE value must be be greater than zero.  Step %s "
                 "GX_SIZE will not be changed. \n",
                 "ModifyJob", n, sid);
        no(BAD_SIZE);
        return;
      }
      // The bound the job command file sets: the search's sizes stay in range.
      if (n > ZQ_GX_MAX_SIZE) {
        dprintfx(D_ALWAYS, "%s: %d is more c-nodes than GX_SIZE may ask for (%d).  Step %s GX_SIZE will not be changed.\n",
                 "ModifyJob", n, ZQ_GX_MAX_SIZE, sid);
        no(BAD_SIZE);
        return;
      }
      dprintfx(D_NEGOTIATE, "Modify GX_SIZE to be %d\n", n);
      // Size, shape and partition are three ways to ask for the same thing. Setting one clears the
      // other two, here the shape directly and the partition through dropPartition.
      v.grallix.make().gxSize = n;
      v.grallix.make().gxShape = "";
      dropPartition();
      yes();
      return;
    }
    case GX_SHAPE: {
      const string shape = toText(value);
      dprintfx(D_FULLDEBUG, "Modify GX_SHAPE to be %s\n", shape.data());
      // All three sides must be read, and each must lie between 1 and the largest side. A text
      // with two sides, or one with a 0 among them, is refused.
      int dims[3] = {0, 0, 0};
      if (parseDimension(shape.data(), dims, 3) != 3 || dims[0] <= 0 || dims[1] <= 0 || dims[2] <= 0 ||
          dims[0] > ZQ_GX_MAX_SIDE || dims[1] > ZQ_GX_MAX_SIDE || dims[2] > ZQ_GX_MAX_SIDE) {
        dprintfx(D_ALWAYS,
                 "%s: %s is not valid for GX_SHAPE.  SHAPE must be specified as XxYxZ where X, Y and Z are integers "
                 "greater than zero.  Step will not be changed. \n",
                 "ModifyJob", shape.data());
        no(BAD_SHAPE);
        return;
      }
      // Written anew from the numbers read, so that what is stored always has the plain form, such
      // as 2x4x8, however the request spelled it.
      v.grallix.make().gxShape = (std::to_string(dims[0]) + "x" + std::to_string(dims[1]) + "x" + std::to_string(dims[2])).c_str();
      // 0 stands for no size given; the shape takes its place.
      v.grallix.make().gxSize = 0;
      dropPartition();
      yes();
      return;
    }
    case GX_CONNECTION: {
      // The default of -1 is not among the accepted values, so an unreadable value is refused. The
      // accepted ones are not a range: 2 is refused.
      int n = -1;
      toInt(value, n);
      if (n != 0 && n != 1 && n != 3) {
        dprintfx(D_ALWAYS,
                 "%s: %d is not a valid value for GX_CONNECTION.  Valid values are %d (TORUS), %d (MESH) and %d "
                 "(PREFER_TORUS).  Step %s GX_CONNECTION will not be changed. \n",
                 "ModifyJob", n, 1, 0, 3, sid);
        no(BAD_GX_VALUE);
        return;
      }
      dprintfx(D_FULLDEBUG, "Modify GX_CONNECTION to be %d\n", n);
      v.grallix.make().gxConnection = n;
      yes();
      return;
    }
    case GX_PARTITION: {
      const string name = toText(value);
      // An empty name already means that no partition is named, so it cannot serve as a request. A
      // partition is dropped by setting a size or a shape.
      if (name.length() == 0) {
        dprintfx(D_ALWAYS,
                 "%s: Requested Grallix partition name cannot be set to an empty string.  Step %s GX_PARTITION will "
                 "not be changed. \n",
                 "ModifyJob", sid);
        no(EMPTY_PARTITION);
        return;
      }
      dprintfx(D_FULLDEBUG, "Modify GX_PARTITION to be %s\n", name.data());
      // The partition replaces every other way to describe the request. Connection, rotation and
      // requirements get the same values that dropPartition puts back later.
      v.grallix.make().gxPartition = name;
      v.grallix.make().gxSize = 0;
      v.grallix.make().gxShape = "";
      v.grallix.make().gxConnection = 0;
      v.flags |= StepVars::GX_ROTATE;
      v.grallix.make().gxRequirements = "";
      yes();
      return;
    }
    case GX_ROTATE: {
      int n = 0;
      toInt(value, n);
      dprintfx(D_FULLDEBUG, "Modify GX_ROTATE to be %s\n", n ? "True" : "False");
      // Any number but 0 turns rotation on. The setting is one bit of the step's flags, so the
      // other bits are kept.
      if (n)
        v.flags |= StepVars::GX_ROTATE;
      else
        v.flags &= ~StepVars::GX_ROTATE;
      yes();
      return;
    }
    case GX_REQUIREMENTS:
    case GX_USER_LIST: {
      const string text = toText(value);
      // An empty text is refused without a code, so it cannot be used to clear either attribute.
      if (text.length() == 0) {
        no(0);
        return;
      }
      dprintfx(D_FULLDEBUG, kind == GX_REQUIREMENTS ? "Modify GX_REQUIREMENTS to be %s\n" : "Modify GX_USER_LIST to be %s\n",
               text.data());
      if (kind == GX_REQUIREMENTS) {
        // Read once here, as at submission: an expression that does not read changes nothing.
        const string before = v.grallix.view().gxRequirements;
        // The expression is read out of the step itself, so the new text has to be stored before
        // it can be tested. The step's write lock is held during the trial.
        v.grallix.make().gxRequirements = text;
        string why;
        if (gx_requirements_expr(v, &why) == nullptr) {
          dprintfx(D_ALWAYS, "%s: GX_REQUIREMENTS \"%s\" is not a valid expression (%s).  Step %s will not be changed.\n",
                   "ModifyJob", text.data(), why.data(), sid);
          v.grallix.make().gxRequirements = before;
          // Reads the restored text again, so that the last expression read for this step is the
          // old one and not the refused one.
          gx_requirements_expr(v);
          no(BAD_GX_VALUE);
          return;
        }
      } else {
        // The job command file's bounds on the names and their number.
        int names = 0;
        bool tooLong = false;
        const std::string all = text.data();
        // Walks over words parted by blanks or tabs. For a text of two three-letter names with two
        // blanks between them, at is 0 and then 5, n is 3 both times, and at ends at 8, where the
        // search finds nothing; names is then 2.
        for (size_t at = all.find_first_not_of(" \t"); at != std::string::npos; at = all.find_first_not_of(" \t", at)) {
          const size_t e = all.find_first_of(" \t", at);
          const size_t n = (e == std::string::npos ? all.size() : e) - at;
          tooLong = tooLong || n > static_cast<size_t>(ZQ_GX_MAX_USER_NAME);
          ++names;
          at = e == std::string::npos ? all.size() : e;
        }
        if (names > ZQ_GX_MAX_USERS || tooLong) {
          dprintfx(D_ALWAYS, "%s: GX_USER_LIST names more than %d users or a name longer than %d bytes.  Step %s will not be "
                   "changed.\n", "ModifyJob", ZQ_GX_MAX_USERS, ZQ_GX_MAX_USER_NAME, sid);
          no(BAD_GX_VALUE);
          return;
        }
        set_gx_user_list(v, text);
      }
      yes();
      return;
    }
    case GX_PARTITION_TYPE: {
      int n = -1;
      toInt(value, n);
      // One comparison covers both ends: -1, also the default for an unreadable value, becomes
      // 4294967295 as unsigned and is greater than 4.
      if (static_cast<unsigned>(n) > 4) {
        dprintfx(D_ALWAYS,
                 "%s: %d is not a valid value for GX_PARTITION_TYPE.  Valid values are %d (HPC), %d (HTC_SMP) ,%d "
                 "(HTC_DUAL), %d (HTC_VN) and %d (HTC_LINUX_SMP).  Step %s GX_PARTITION_TYPE will not be changed. \n",
                 "ModifyJob", n, 0, 1, 2, 3, 4, sid);
        no(BAD_GX_VALUE);
        return;
      }
      dprintfx(D_FULLDEBUG, "Modify GX_PARTITION_TYPE to be %d\n", n);
      v.grallix.make().gxPartitionType = n;
      yes();
      return;
    }
    case RESOURCES:
    case NODE_RESOURCES:
    case DSTG_RESOURCES: {
      const string text = toText(value);
      dprintfx(D_FULLDEBUG | D_JOB, "Modify %s to be \"%s\".\n", keyword(kind), text.data());
      // parsed holds all that the text names, wanted only what will be stored. error doubles as
      // the stop sign: while it is empty the tests go on, and the first text set ends them.
      std::vector<ConsumableResourceEntry> parsed;
      std::vector<std::pair<string, uint64_t>> wanted;
      string error;
      // An empty text is not parsed but taken as an empty list. It passes the tests below and so
      // clears the requests.
      const int rc = text.length() ? ParseConsumableResourceNameCount(text.data(), parsed) : CONS_PARSE_OK;
      if (rc == CONS_PARSE_NO_MEMORY) {
        error = message(1, 9, "%1$s: 2512-010 Unable to allocate memory.\n", kProgram);
      } else if (rc != CONS_PARSE_OK) {
        error = message(2, 214,
                        "%1$s: 2512-355 The string \"%2$s\" associated with the \"%3$s\" keyword does not contain valid "
                        "consumable resources information.\n",
                        kProgram, text.data(), keyword(kind));
      }
      for (size_t i = 0; error.length() == 0 && i < parsed.size(); ++i) {
        const ConsumableResourceEntry& e = parsed[i];
        if (e.name_marks & CONS_NAME_INVALID) {
          error = message(2, 145,
                          "%1$s: The string \"%2$s\" is not a valid consumable resource name. Ignoring this resource.\n",
                          kProgram, e.name.data());
          break;
        }
        // A repeated name is only logged and left out, so it does not refuse the request; an
        // invalid name does.
        if (e.name_marks & CONS_NAME_REPEATED) {
          dprintfx(0x83, 2, 146,
                   "%1$s: The consumable resource \"%2$s\" is specified more than once. Accepting only the first "
                   "specification.\n",
                   kProgram, e.name.data());
          continue;
        }
        // Tested before the invalid mark: an amount that was too large is accepted at the value it
        // was cut to, while an invalid one refuses the whole request.
        if (e.value_marks & CONS_VALUE_CLAMPED) {
          dprintfx(0x83, 2, 147,
                   "%1$s: The value associated with consumable resource \"%2$s\" is greater than INT64_MAX. It is set "
                   "to: %3$lld.\n",
                   kProgram, e.name.data(), static_cast<long long>(e.amount));
        } else if (e.value_marks & CONS_VALUE_INVALID) {
          error = message(2, 175, "%1$s: The value associated with consumable resource \"%2$s\" is not valid.\n",
                          kProgram, e.name.data());
          break;
        }
        wanted.emplace_back(e.name, static_cast<uint64_t>(e.amount));
      }
      // Every request against the step's other statement and its class's bounds.
      ZqClass settings;
      // The bounds are those of the step's present class. Without a stanza, not even a default
      // one, no bound is applied.
      const bool bounded = classSettings(v.className.data(), settings);
      Task* rep = representativeTask(step);
      ZqCluster* cluster = const_cast<ZqCluster*>(&daemon.cluster());
      const string both = "%1$s: 2512-590 Syntax error: The consumable resource \"%2$s\" is specified by both the "
                          "\"resources\" and \"node_resources\" statements.\n";
      const string above = "%1$s: 2512-596 The amount of the \"%2$s\" resource requested exceeds the maximum allowed "
                           "for the \"%3$s\" class.\n";
      for (size_t i = 0; error.length() == 0 && i < wanted.size(); ++i) {
        const char* name = wanted[i].first.data();
        const uint64_t amount = wanted[i].second;
        if (kind == NODE_RESOURCES) {
          // A resource that the cluster knows as its own is floating and belongs to no node, so it
          // is refused before the other tests.
          if (cluster->getResource(name)) {
            error = message(2, 212,
                            "%1$s: 2512-589 Syntax error: The floating resource \"%2$s\" cannot be specified using the "
                            "\"%3$s\" keyword.\n",
                            kProgram, name, "node_resources");
          } else if (rep && rep->resourceReqs.getResourceReq(name)) {
            error = message(2, 213, both.data(), kProgram, name);
          } else if (bounded) {
            // -1 means no bound and has to be sorted out before the cast, since as unsigned it
            // would be a huge number. With a bound of 4 an amount of 4 passes and 5 is refused.
            const int64_t max = classBound(settings, ZqClass::MAX_NODE_RESOURCES, name);
            if (max >= 0 && static_cast<uint64_t>(max) < amount)
              error = message(2, 220, above.data(), kProgram, "node_resources", "max_node_resources");
          }
        } else {
          // Applied to every node, so tested against every node's statement.
          bool onNode = false;
          forEachNode(step, [&](Node* n) { onNode = onNode || n->resourceReqs.getResourceReq(name); });
          if (onNode) {
            error = message(2, 213, both.data(), kProgram, name);
          } else if (bounded) {
            const int64_t max = classBound(settings, ZqClass::MAX_RESOURCES, name);
            if (max >= 0 && static_cast<uint64_t>(max) < amount)
              error = message(2, 220, above.data(), kProgram, "dstg_resources/resources", "max_resources");
          }
        }
      }
      // Nothing has been stored up to here, so one bad resource refuses the request as a whole and
      // the old lists stay.
      if (error.length()) {
        const string t = chopNewline(error);
        dprintfx(D_ALWAYS, "%s\n", t.data());
        no(RESOURCE_ERROR, id, t);
        return;
      }
      // Each list is emptied and filled anew, so a resource that the request does not name is gone
      // afterwards. This differs from the two consumable keywords, which touch one resource and
      // leave the rest.
      forEachNode(step, [&](Node* n) {
        auto replace = [&](ResourceReqList& list) {
          list.clearList();
          for (auto& [name, amount] : wanted) list.add(name.data(), amount);
        };
        if (kind == NODE_RESOURCES)
          replace(n->resourceReqs);
        else
          forEachWorkingTask(step, n, [&](Task* t) { replace(t->resourceReqs); });
      });
      // The vector was built from the old requests.
      step->recreate_step_vector = 1;
      yes();
      return;
    }
    case CLUSTER_OPTION: {
      const string option = toText(value);
      dprintfx(D_FULLDEBUG, "Modify CLUSTER_OPTION to be %s\n", option.data());
      // Without a stored option the flag tells the present state, so a step that never had one
      // still compares as scale_across or none.
      const string current = v.rare.view().clusterOption.length() ? v.rare.view().clusterOption
                                                       : string(scaleAcross(step) ? "scale_across" : "none");
      if (strcasecmp(option.data(), current.data()) == 0) {
        dprintfx(D_FULLDEBUG,
                 "Do nothing, because the specified cluster option is the same with current setting.\n");
        // Accepted but not forwarded, since the step has not changed.
        send_accepted();
        return;
      }
      // Fetched after the early return above, so its reference is released at a single place,
      // behind all the tests.
      ZqMCluster* mc = daemon.cluster().getMCluster();
      string error;
      const bool toScale = strcasecmp(option.data(), "scale_across") == 0;
      auto unsupported = [&](const char* what) {
        return message(2, 223,
                       "%1$s: 2512-092 Scale-across scheduling is not supported on jobs when \"%2$s\" is specified.\n",
                       kProgram, what);
      };
      // The obstacles form one chain and the first that applies gives the answer, so a step with
      // several of them is told of one at a time. The class settings are looked at only if they
      // could be read.
      if (toScale) {
        ZqClass settings;
        const bool known = classSettings(v.className.data(), settings);
        StepNetwork* net = step->network.find();
        // Only the first adapter request of the network statement is examined.
        AdapterReq* first = nullptr;
        if (net) {
          ContextList<AdapterReq>::cursor_t c = nullptr;
          first = net->adapterReqs.list.next(c);
        }
        // May be null, so each test that concerns the job asks for it first.
        Job* job = step->job;
        if (mc == nullptr)
          error = message(2, 227, "%1$s: 2512-098 The current configuration does not support scale-across scheduling.\n",
                          kProgram);
        else if (!known || !settings.allow_scale_across)
          error = message(2, 226, "%1$s: 2512-097 Class %2$s does not allow jobs that require scale-across scheduling.\n",
                          kProgram, v.className.data());
        else if (step->jobType == Step::JOB_GRALLIX)
          error = message(2, 222,
                          "%1$s: 2512-091 Scale-across scheduling is not supported on jobs that require Grallix "
                          "resources.\n",
                          kProgram);
        else if (step->taskGeometry.length())
          error = unsupported("task_geometry");
        else if (v.flags & StepVars::RESTART_ON_SAME_NODES)
          error = unsupported("restart_on_same_nodes=yes");
        else if (step->hostList.size() > 0)
          error = unsupported("hostfile");
        else if (first && (first->subsystem == AdapterReq::SUBSYSTEM_US || first->name == "sn_all" || first->name == "sn_single"))
          error = message(2, 225,
                          "%1$s: 2512-094 Scale-across scheduling is not supported on the mode or type specified in "
                          "the network statement.\n",
                          kProgram);
        else if (v.checkpoint == StepVars::CKPT_YES)
          error = unsupported("checkpoint=yes");
        else if (v.flags & StepVars::RESTART_FROM_CKPT)
          error = unsupported("restart_from_ckpt=yes");
        else if (job && job->clusterFiles.view().input.list.count)
          error = unsupported("cluster_input_file");
        else if (job && job->clusterFiles.view().output.list.count)
          error = unsupported("cluster_output_file");
        else if (dataStaging(step))
          error = message(2, 228, "%1$s: 2512-106 Data staging keywords cannot be used in scale-across jobs.\n",
                          kProgram);
        else if (job && job->stepCount() >= 2)
          error = message(2, 224, "%1$s: 2512-093 Scale-across scheduling is not supported on multistep jobs.\n",
                          kProgram);
      } else if (strcasecmp(option.data(), "none") == 0) {
        // The job's first step is needed for its flag, which may be set there and not on the step
        // being changed.
        UiLink<Step>* link = nullptr;
        Step* firstStep = step->job ? step->job->getFirstJobStep(link) : nullptr;
        // Only a step that is scale-across now can be refused here. It is refused when this
        // cluster is the main one, or when the first step carries the distributing flag.
        if (scaleAcross(step) && ((mc && mc->isMain()) ||
                                  (firstStep && (firstStep->stepVars().flags & StepVars::DISTRIBUTING_COPY))))
          error = message(38, 41,
                          "%1$s: 2512-988 The cluster_option cannot be modified for a scale-across job step when the "
                          "scheduling cluster for the job step is the main cluster.\n",
                          kProgram);
      } else {
        error = message(2, 200, "%1$s: 2512-577 %2$s is not a valid value for the keyword %3$s.\n", kProgram,
                        option.data(), "CLUSTER_OPTION");
      }
      // The error texts are complete by now and do not need the cluster, so the release comes
      // before the branch on error and serves both outcomes.
      if (mc) mc->rel_ref("ModifyJob CLUSTER_OPTION");
      if (error.length()) {
        dprintfx(D_ALWAYS, "Cannot change %s of step %s \n", keyword(kind), sid);
        const string t = chopNewline(error);
        dprintfx(D_ALWAYS, "%s\n", t.data());
        no(CLUSTER_ERROR, id, t);
        return;
      }
      // The option is stored in the spelling given, and the flag is set from the comparison
      // without case. Both must change together, because the check for an unchanged option reads
      // the text first and the flag only when there is none.
      v.rare.make().clusterOption = option;
      if (toScale)
        v.flags |= StepVars::SCALE_ACROSS;
      else
        v.flags &= ~StepVars::SCALE_ACROSS;
      yes();
      return;
    }
    // Sends no answer and leaves forward_ alone. do_command lets through only kinds 1 to 19, and
    // each of these has its own case above.
    default:
      return;
  }
}
