/*
 * Turns a user's request into a selection of steps, checks the sender's rights on them and carries
 * the request out. A command first settles user_name_ through take_proven_user; select_steps then
 * reads the user, host, job and step lists and fills a vector in which each entry carries one
 * reference. select_and_process ties the parts together: it selects, refuses or widens to
 * coscheduled sets, processes under the queues' lock and replies. For answers that carry jobs,
 * route_joblist sends them and send_ending_integer closes the record. The cm::scan_steps overloads
 * walk the daemon's queues and records for a scanner.
 */
#include "cm/trans/UserCommand.h"

#include <arpa/inet.h>
#include <rpc/xdr.h>

#include <algorithm>
#include <cstring>
#include <functional>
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
#include "lib/model/CmdParms.h"
#include "lib/object/Element.h"
#include "lib/stream/StreamConnection.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/identity/SenderClass.h"
#include "zqapi/log/Debug.h"

// The callback only takes a reference and stores the pointer, so callers run their checks after
// the scan is over. Each result must go back through release_held, or its references stay taken.
std::vector<cmStep*> UserCommand::held_steps() {
  std::vector<cmStep*> out;
  cmModel::the().global_steppath.scan(
      [](cmStep* s, void* v, void*) {
        s->get_ref("heldSteps");
        static_cast<std::vector<cmStep*>*>(v)->push_back(s);
      },
      &out, nullptr);
  return out;
}

void UserCommand::release_held(std::vector<cmStep*>& steps) {
  for (cmStep* s : steps) s->rel_ref("heldSteps");
  steps.clear();
}

namespace {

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

// Uses up the list: each entry's reference is dropped whether or not the step was processed, and
// the list ends empty.
void ScanSteps::process_step_list(Vector<cmStep*>* list) {
  for (int i = 0; i < list->size(); ++i) {
    cmStep* s = (*list)[i];
    // A step may have moved on since it was selected: it is asked again.
    if (check_step(s) && s->state != Step::TERMINATED) process_step(s);
    s->rel_ref("ScanSteps::update_step_list");
  }
  list->clear();
}

namespace {

// Widens a selection to whole sets of steps of one job: a step that is a member brings every
// step that walk gives for its job when check takes each, none when check refuses one (the
// later ones are not asked). Other steps stay; each set stands where its first step stood.
// taken: what happens to each step added from a set. The list keeps one reference per entry.
void widenToSets(Vector<cmStep*>* list, const std::function<bool(cmStep*)>& member,
                 const std::function<std::vector<cmStep*>(Job*)>& walk,
                 const std::function<bool(cmStep*)>& check, const std::function<void(cmStep*)>& taken) {
  static const char* const label = "ScanSteps::update_step_list";
  bool any = false;
  for (int i = 0; i < list->size() && !any; ++i) any = member((*list)[i]);
  if (!any) return;
  std::vector<cmStep*> widened;
  std::vector<Job*> visited;
  for (int i = 0; i < list->size(); ++i) {
    cmStep* s = (*list)[i];
    if (!member(s) || s->job == nullptr) {
      s->get_ref(label);
      widened.push_back(s);
      continue;
    }
    // The job is marked visited before its set is checked, so further members of it are skipped
    // both when the set was added and when it was refused. With members B1 and B2 selected and a
    // walk giving B1, B2, B3, the first one brings all three and B2 adds nothing; if B2 is
    // refused, B3 is not asked and no step of the set stays.
    if (std::find(visited.begin(), visited.end(), s->job) != visited.end()) continue;
    visited.push_back(s->job);
    std::vector<cmStep*> set;
    bool all = true;
    for (cmStep* c : walk(s->job)) {
      if (!check(c)) {
        all = false;
        break;
      }
      set.push_back(c);
    }
    if (!all) continue;
    for (cmStep* c : set) {
      c->get_ref(label);
      taken(c);
      widened.push_back(c);
    }
  }
  // The new references were taken before the old ones go, so a step that is in both lists cannot
  // reach zero in between.
  for (int i = 0; i < list->size(); ++i) (*list)[i]->rel_ref(label);
  list->clear();
  for (cmStep* s : widened) list->insert(s);
}

}  // namespace

void ScanSteps::check_for_coschedule_steps(Vector<cmStep*>* list) {
  widenToSets(
      list, [](cmStep* s) { return s->isCoscheduled(); },
      [](Job* j) {
        std::vector<cmStep*> out;
        UiLink<Step>* link = nullptr;
        for (Step* c = j->getFirstCoscheduleStep(link); c; c = j->getNextCoscheduleStep(link))
          out.push_back(static_cast<cmStep*>(c));
        return out;
      },
      [this](cmStep* s) { return check_step(s) != 0; }, [](cmStep*) {});
}

void ScanSteps::check_for_recurring_steps(Vector<cmStep*>* list) {
  widenToSets(
      list, [](cmStep* s) { return s->recurring != 0; },
      [](Job* j) {
        std::vector<cmStep*> out;
        UiLink<Step>* link = nullptr;
        for (Step* c = j->getFirstJobStep(link); c; c = j->getNextJobStep(link))
          if (auto* cs = dynamic_cast<cmStep*>(c)) out.push_back(cs);
        return out;
      },
      [this](cmStep* s) { return check_step(s) != 0; }, [](cmStep* s) { s->recurring = 1; });
}

UserCommand::UserCommand(ZqStream& stream, Machine* peer) : ZqUserCommand(stream, peer) {}

UserCommand::~UserCommand() {}

int UserCommand::take_proven_user(const char* what) {
  if (initialize_for_usercommand()) return 1;
  dprintfx(D_ALWAYS, "%s from %s refused: the sender proved no user.\n", what,
           identity().host.length() ? identity().host.data() : "an unknown host");
  return 0;
}

// Runs the sender's own check first. Only a request that carries a remote part and comes from a
// daemon sender may replace user_name_; for others the name inside the request is ignored. Later
// permission checks compare user_name_, so this has to come before them.
int UserCommand::take_proven_user(const char* what, const CmdParms& request) {
  if (!take_proven_user(what)) return 0;
  if (request.remote() == nullptr || !is_daemon_sender(identity())) return 1;
  if (request.userName.length() == 0) {
    dprintfx(D_ALWAYS, "%s relayed by %s refused: it names no user.\n", what, identity().host.data());
    return 0;
  }
  user_name_ = request.userName;
  dprintfx(D_ALWAYS, "%s relayed by %s from cluster %s acts for user %s.\n", what, identity().host.data(),
           request.remote()->origCluster.data(), user_name_.data());
  return 1;
}

int UserCommand::isAdministrator() {
  return user_name_.length() > 0 && is_administrator(user_name_) ? 1 : 0;
}

// Being in the destructor, the tap comes after the command's work, also when that work returned
// early.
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
  // The list is copied under the configuration lock and compared after its release. Without a
  // current cluster it stays empty and nobody is an administrator.
  config_read(ZqConfig::configLock(), fn);
  if (ZqConfig::this_cluster) ZqConfig::this_cluster->get_list("ZORQ_ADMIN", admins);
  config_release(ZqConfig::configLock(), fn);
  for (int i = 0; i < admins.size(); ++i)
    if (strcmpx(admins[i].data(), user.data()) == 0) return 1;
  return 0;
}

// COUNTED_QUEUED says which side the step was counted on, and it must stand in both the user's and
// the group's queue of that side: a miss in either one raises ZQEXCEPT. Only a step leaving the
// not queued side loses its LIMIT_MARKS.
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
  // Held to the end, so that steps moved under this lock cannot slip from a queue not yet walked
  // to one already done.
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
  // Starts from all known steps and keeps those whose schedd_machine is this machine and that
  // inScheddSteps still reports; the references of held_steps cover the time of the checks.
  std::vector<cmStep*> steps = UserCommand::held_steps();
  offerWhere(steps, [&](cmStep* s) { return s->schedd_machine == machine && q.inScheddSteps(s); },
             list, scanner);
  UserCommand::release_held(steps);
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
  // The ids are collected and then looked up one by one, so a step that is on the job but no
  // longer on the path is skipped rather than used through the job's pointer.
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

void UserCommand::scan_cmdjoblist(Vector<cmStep*>* list) {
  if (job_list.size() == 0) {
    dprintfx(D_FULLDEBUG, "No jobs in the joblist\n");
    return;
  }
  for (int i = 0; i < job_list.size(); ++i) {
    // Cleared for each job, so a mark left by an earlier one cannot suppress the message for a job
    // that does not exist.
    examined = 0;
    cm::thecm->scan_steps(list, &job_list[i], this);
    if (!examined) dprintfx(D_ALWAYS, "Job %s does not exist\n", job_list[i].data());
  }
}

void UserCommand::scan_cmdsteplist(Vector<cmStep*>* list) {
  static const char* const fn = "void UserCommand::scan_cmdsteplist(Vector<cmStep*>*)";
  if (step_list.size() == 0) {
    dprintfx(D_FULLDEBUG, "No steps in the steplist\n");
    return;
  }
  for (int i = 0; i < step_list.size(); ++i) {
    dprintfx(D_LOCKING, "%s: Attempting to acquire read lock for global_steppath\n", fn);
    cmStep* s = cmModel::the().global_steppath.find(&step_list[i]);
    dprintfx(D_LOCKING, "%s: Acquired, and released read lock for global_steppath\n", fn);
    if (s == nullptr) {
      dprintfx(D_ALWAYS, "Step %s does not exist\n", step_list[i].data());
      continue;
    }
    // The look-up's reference stays with an accepted step, as a scan's does.
    if (check_step(s))
      list->insert(s);
    else
      s->rel_ref(fn);
  }
}

int UserCommand::send_encoded(const std::function<int(ZqStream&)>& encode,
                              unsigned route_flag) {
  // The record is encoded apart and its bytes continue the reply's record.
  std::vector<char> body;
  return stream().encodeApart(encode, route_flag, body) && stream().putApart(body) ? 1 : 0;
}

int UserCommand::send_job(Job* job, unsigned route_flag) {
  return send_encoded(
      [job](ZqStream& out) {
        static const char* const fn = "int UserCommand::send_job(Job*, unsigned)";
        Element* e = job;
        // The queues' lock spans the encoding alone and is free again before send_encoded passes
        // the bytes on, so the peer's speed does not hold up the queues.
        cm::thecm->lockQueues(fn);
        const int ok = Element::route_element(out, e);
        cm::thecm->unlockQueues(fn);
        return ok;
      },
      route_flag);
}

int UserCommand::route_joblist(Vector<cmStep*>* list) {
  std::vector<Job*> jobs;
  for (int i = 0; i < list->size(); ++i) {
    cmStep* s = (*list)[i];
    routed_step_ids.insert(s->id());
    // A job goes out once however many of its steps were selected: steps J1.0, J1.1 and J2.0 send
    // J1 and J2, with all three ids in routed_step_ids. Both ways out clear that set.
    if (s->job && std::find(jobs.begin(), jobs.end(), s->job) == jobs.end())
      jobs.push_back(s->job);
  }
  // The selection's references keep each step, and so its job, alive while it is sent.
  for (Job* j : jobs) {
    if (!send_job(j, 0x3100001F)) {
      dprintfx(D_ALWAYS, "Cannot send job %s\n", j->name.data());
      routed_step_ids.clear();
      return 0;
    }
  }
  routed_step_ids.clear();
  return 1;
}

int UserCommand::send_ending_integer() {
  ZqStream& out = stream();
  out.encode();
  // The integer is 1 for an administrator and 0 for others. The element is freed before the result
  // is tested, so a failed send does not leave it behind.
  Element* end = Element::allocate_int(isAdministrator());
  int ok = Element::route_element(out, end);
  Element::free_elem(end);
  if (!ok) {
    dprintfx(D_ALWAYS, "Cannot send ending integer indicator\n");
    return 0;
  }
  ok = out.endofrecord(1);
  dprintfx(D_STREAM, "%s, fd = %d.\n", "UserCommand::send_ending_integer", out.get_fd());
  if (!ok) dprintfx(D_ALWAYS, "Cannot send end of record\n");
  return ok;
}

void UserCommand::scan_hostlist(Vector<cmStep*>* list) {
  if (host_list.size() == 0 || host_list[0].length() == 0) {
    dprintfx(D_FULLDEBUG, "No hosts in the hostlist\n");
    return;
  }
  // An empty name ends the list: of a, an empty name and b, only a is scanned. An unknown host, or
  // a machine of another type, adds nothing.
  for (int i = 0; i < host_list.size() && host_list[i].length() > 0; ++i) {
    auto* m = dynamic_cast<cmMachine*>(Machine::find_machine(host_list[i].data()));
    if (m != nullptr) cm::thecm->scan_steps(list, m, this);
  }
}

void UserCommand::scan_userlist(Vector<cmStep*>* list) {
  if (user_list.size() == 0) {
    dprintfx(D_FULLDEBUG, "No users in the userlist\n");
    return;
  }
  std::vector<cmStep*> steps = held_steps();
  // check_step runs without the path's lock; a user named twice selects the step twice.
  for (cmStep* s : steps) {
    if (s->job == nullptr) continue;
    const string& owner = s->job->credential().userName;
    for (int i = 0; i < user_list.size(); ++i)
      if (strcmpx(user_list[i].data(), owner.data()) == 0 && check_step(s)) {
        s->get_ref("ScanSteps::update_step_list");
        list->insert(s);
      }
  }
  release_held(steps);
}

int UserCommand::select_steps(Vector<cmStep*>* list) {
  host_filter = 0;
  // Users take precedence: job and step lists are then not read at all. Hosts select only when
  // they stand alone; beside users, jobs or steps they become a filter. Hosts {h1} alone scans h1,
  // while users {u1} with hosts {h1} scans u1's steps with host_filter at 1. The filter is set
  // before the scan because check_step runs during it. Only a request with none of the lists
  // returns 0.
  if (user_list.size() > 0) {
    host_filter = host_list.size() > 0 && host_list[0].length() > 0;
    scan_userlist(list);
    return 1;
  }
  if (step_list.size() == 0 && job_list.size() == 0) {
    if (host_list.size() == 0 || host_list[0].length() == 0) return 0;
    scan_hostlist(list);
    return 1;
  }
  host_filter = host_list.size() > 0 && host_list[0].length() > 0;
  if (job_list.size() > 0) scan_cmdjoblist(list);
  if (step_list.size() > 0) scan_cmdsteplist(list);
  return 1;
}

int UserCommand::passes_host_filter(cmStep* step) {
  if (!host_filter) return 1;
  if (step->job == nullptr) return 0;
  for (int i = 0; i < host_list.size() && host_list[i].length() > 0; ++i)
    if (Machine::nameCompare(host_list[i].data(), step->job->scheddHost.data()) == 0) return 1;
  return 0;
}

int UserCommand::check_permission(cmStep* step) {
  if (user_name_.length() == 0) return 0;
  // The owner comparison comes first, so the configuration is read only when the sender is not
  // found to own the step.
  if (step->job && strcmpx(step->job->credential().userName.data(), user_name_.data()) == 0)
    return 1;
  return isAdministrator();
}

int UserCommand::check_permitted_and_live(cmStep* step, const char* what, int& permitted,
                                          const char* fn) {
  if (!check_permission(step)) {
    // Lowered here and not raised again, so one refused step marks the whole request; the caller
    // has to start it at 1.
    permitted = 0;
    dprintfx(D_ALWAYS, "User %s cannot %s step %s\n", userName().data(), what, step->id().data());
    return 0;
  }
  Step::readLock(step, fn, __LINE__);
  const int state = step->state;
  Step::unlock(step, fn, __LINE__);
  // A finished step is turned down without touching permitted, so the other steps of the request
  // still go ahead.
  if (completed_or_removed(state)) {
    dprintfx(D_ALWAYS, "Step %s is completed or removed\n", step->id().data());
    return 0;
  }
  return 1;
}

int UserCommand::decode_request(Element& parms) {
  ZqStream& s = stream();
  s.decode();
  Element* e = &parms;
  // route_decode might leave e pointing at another object; success requires that the fields went
  // into the caller's parms.
  return Element::route_decode(s, e) && e == &parms ? 1 : 0;
}

int UserCommand::reply(int answer) {
  ZqStream& s = stream();
  s.encode();
  // status reports whether the reply was sent, not what it said: a refusal of -1 that gets through
  // leaves status at 1.
  status = s.route(answer) && s.endofrecord(1);
  return status;
}

void UserCommand::select_and_process(const char* fn, const char* unknown, const int& permitted) {
  Vector<cmStep*> selection(0, 5);
  // The step checks run in here and may lower permitted, which is why it is passed by reference
  // and read only afterwards. Returning 0 means nothing was selected, so there are no references
  // to give back.
  if (!select_steps(&selection)) {
    dprintfx(D_ALWAYS, "%s", unknown);
    reply(-1);
    return;
  }
  // Another's step refuses the whole request: nothing of it is carried out.
  if (!permitted) {
    release_refs(&selection);
    reply(-1);
    return;
  }
  // Widening and processing share one hold of the queues' lock; the reply waits until it is
  // released, so a slow peer does not block the queues. A selection that came out empty still
  // answers 0.
  cm::thecm->lockQueues(fn);
  check_for_coschedule_steps(&selection);
  process_step_list(&selection);
  cm::thecm->unlockQueues(fn);
  reply(0);
}
