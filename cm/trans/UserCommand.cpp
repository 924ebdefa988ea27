#include "cm/trans/UserCommand.h"

#include <algorithm>
#include <vector>

#include "cm/model/ClassRec.h"
#include "cm/model/GroupRec.h"
#include "cm/queues/StepQueues.h"
#include "cm/model/UserRec.h"
#include "cm/daemon/cm.h"
#include "cm/model/cmJob.h"
#include "cm/machine/cmMachine.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/Debug.h"

namespace {

// The steps of the global step path in its order, each with a reference for the caller, so
// that they can be offered to a scanner without the path's lock held.
std::vector<cmStep*> heldSteps() {
  std::vector<cmStep*> out;
  cmModel::the().global_steppath.scan(
      [](cmStep* s, void* v, void*) {
        s->get_ref("heldSteps");
        static_cast<std::vector<cmStep*>*>(v)->push_back(s);
      },
      &out, nullptr);
  return out;
}

void releaseAll(std::vector<cmStep*>& steps) {
  for (cmStep* s : steps) s->rel_ref("heldSteps");
  steps.clear();
}

// Offers every step of steps that belongs to a queue (in) to the scanner.
template <class In>
void offerWhere(const std::vector<cmStep*>& steps, In in, Vector<cmStep*>* list,
                ScanSteps* scanner) {
  for (cmStep* s : steps)
    if (in(s)) ScanSteps::update_step_list(s, list, scanner);
}

}  // namespace

void ScanSteps::update_list(cmStep* step, void* list, void* scanner) {
  update_step_list(step, static_cast<Vector<cmStep*>*>(list), static_cast<ScanSteps*>(scanner));
}

void ScanSteps::process_step_list(Vector<cmStep*>* list) {
  for (int i = 0; i < list->size(); ++i) {
    cmStep* s = (*list)[i];
    // A step may have moved on since it was selected: it is asked again.
    if (check_step(s) && s->state != Step::TERMINATED) process_step(s);
    s->rel_ref("ScanSteps::update_step_list");
  }
  list->clear();
}

UserCommand::UserCommand(ZqStream& stream, Machine* peer) : ZqUserCommand(stream, peer) {}

UserCommand::~UserCommand() {}

int UserCommand::take_proven_user(const char* what) {
  if (initialize_for_usercommand()) return 1;
  dprintfx(D_ALWAYS, "%s from %s refused: the sender proved no user.\n", what,
           identity().host.length() ? identity().host.data() : "an unknown host");
  return 0;
}

int UserCommand::isAdministrator() {
  return user_name_.length() > 0 && is_administrator(user_name_) ? 1 : 0;
}

TappingUserCommand::~TappingUserCommand() {
  if (cm::thecm) cm::thecm->tapNegotiatorThread();
}

void UserCommand::release_refs(Vector<cmStep*>* list) {
  for (int i = 0; i < list->size(); ++i) (*list)[i]->rel_ref("ScanSteps::update_step_list");
  list->clear();
}

int is_administrator(const string& user) {
  static const char* const fn = "int is_administrator(const string&)";
  SimpleVector<string> admins;
  config_read(ZqConfig::configLock(), fn);
  if (ZqConfig::this_cluster) ZqConfig::this_cluster->get_list("ZORQ_ADMIN", admins);
  config_release(ZqConfig::configLock(), fn);
  for (int i = 0; i < admins.size(); ++i)
    if (strcmpx(admins[i].data(), user.data()) == 0) return 1;
  return 0;
}

void leave_admission(cmStep* s) {
  if (s->step_flags & cmStep::COUNTED_QUEUED) {
    if (!s->user_class_rec || !s->user_class_rec->queued_queue.dequeue(s))
      ZQEXCEPT("Step %s not in user class queue.", s->id().data());
    if (!s->group_class_rec || !s->group_class_rec->queued_queue.dequeue(s))
      ZQEXCEPT("Step %s not in group class queue.", s->id().data());
    return;
  }
  if (!s->user_class_rec || !s->user_class_rec->not_queued_queue.dequeue(s))
    ZQEXCEPT("Step %s not in user class not queued queue.", s->id().data());
  if (!s->group_class_rec || !s->group_class_rec->not_queued_queue.dequeue(s))
    ZQEXCEPT("Step %s not in group class not queued queue.", s->id().data());
  s->flags &= ~StepQueues::LIMIT_MARKS;
}

void cm::scan_steps(Vector<cmStep*>* list, ScanSteps* scanner) {
  static const char* const fn = "scan_steps - all";
  lockQueues(fn);
  StepQueues& q = stepQueues();
  // Each queue is walked once, in its own order: no look-up per step and machine.
  auto offer = [&](std::vector<cmStep*> steps) {
    for (cmStep* s : steps) {
      ScanSteps::update_step_list(s, list, scanner);
      s->rel_ref("queueSteps");
    }
  };

  lock_read(Machine::MachineSync, fn, "MachineSync");
  std::vector<cmMachine*> machines;
  for (Machine* m : Machine::machines())
    if (auto* c = dynamic_cast<cmMachine*>(m)) machines.push_back(c);
  std::sort(machines.begin(), machines.end(), [](cmMachine* a, cmMachine* b) {
    return strcmpx(a->name().data(), b->name().data()) < 0;
  });
  for (cmMachine* m : machines) {
    // A machine that left the configuration is not offered.
    if (!m->isCurrent()) continue;
    dprintfx(D_LOCKING, "%s: Requesting lock for machine %s.\n", fn, m->name().data());
    m->writeLock(fn);
    dprintfx(D_LOCKING, "%s: Acquired lock for machine %s.\n", fn, m->name().data());
    offer(q.runningSteps(m));
    offer(q.pendingSteps(m));
    m->unlock(fn);
    dprintfx(D_LOCKING, "%s: Released lock for machine %s.\n", fn, m->name().data());
  }
  lock_release(Machine::MachineSync, fn, "MachineSync");

  cmModel::the().classpath.scan(ClassRec::scan, list, scanner);
  dprintfx(D_LOCKING, " LOCK: classpath released for scan_steps - all\n");
  // The deferred steps wait on the daemon's deferred time-delay queue.
  std::vector<Context*> deferred;
  time_delay_queues.deferred_queue.scan(insert_context, &deferred, nullptr);
  for (Context* c : deferred) {
    if (auto* s = dynamic_cast<cmStep*>(c)) ScanSteps::update_step_list(s, list, scanner);
    c->rel_ref(nullptr);
  }
  dprintfx(D_LOCKING, " LOCK: deferred released for scan_steps - all\n");
  offer(q.holdSteps());
  offer(q.completedSteps());

  unlockQueues(fn);
}

void cm::scan_steps(Vector<cmStep*>* list, cmMachine* machine, ScanSteps* scanner) {
  StepQueues& q = stepQueues();
  std::vector<cmStep*> steps = heldSteps();
  offerWhere(steps, [&](cmStep* s) { return s->schedd_machine == machine && q.inScheddSteps(s); },
             list, scanner);
  releaseAll(steps);
}

void cm::scan_steps(Vector<cmStep*>* list, UserRec* user, UserCommand* command) {
  ScanSteps* scanner = command;
  std::vector<AuxClassRec*> classes;
  user->class_records.scan(
      [](AuxClassRec* a, void* v, void*) { static_cast<std::vector<AuxClassRec*>*>(v)->push_back(a); },
      &classes, nullptr);
  struct Target {
    Vector<cmStep*>* list;
    ScanSteps* scanner;
  } target{list, scanner};
  auto each = [](cmStep* s, void* t, void*) {
    Target* to = static_cast<Target*>(t);
    ScanSteps::update_step_list(s, to->list, to->scanner);
  };
  for (AuxClassRec* a : classes) {
    a->queued_queue.scan(each, &target, nullptr);
    a->not_queued_queue.scan(each, &target, nullptr);
  }
}

void cm::scan_steps(Vector<cmStep*>* list, string* job_id, UserCommand* command) {
  static const char* const fn = "void cm::scan_steps(Vector<cmStep*>*, string*, UserCommand*)";
  cmModel& model = cmModel::the();
  cmJob* job = model.jobpath.find(job_id);
  if (job == nullptr) return;
  std::vector<string> ids;
  UiLink<Step>* link = nullptr;
  for (Step* s = job->getFirstJobStep(link); s; s = job->getNextJobStep(link)) ids.push_back(s->id());
  for (string& id : ids) {
    dprintfx(D_LOCKING, "%s: Attempting to acquire read lock for global_steppath\n", fn);
    cmStep* s = model.global_steppath.find(&id);
    dprintfx(D_LOCKING, "%s: Acquired, and released read lock for global_steppath\n", fn);
    if (s == nullptr) continue;
    // The path's look-up gave a reference: an accepted step keeps it in the list.
    if (command->check(s))
      list->insert(s);
    else
      s->rel_ref(fn);
  }
  job->rel_ref(fn);
}
