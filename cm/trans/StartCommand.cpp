/*
 * Handles a client's Start command, with which an external scheduler starts an idle step on
 * machines it names or resumes a preempted one. do_command reads the request, checks the sender
 * and finds the step, then holds the queue lock and the step's write lock while resume or start
 * works. start goes from the shape of the machine list to the machines' state and then the
 * adapters, and changes the step's nodes only once those checks have passed. resume takes no
 * machines from the request: it tests those the step still holds and the adapter windows it had.
 * Refusals travel back as negative return values, and do_command sends one of them, or 0, as the
 * reply.
 */
#include "cm/trans/StartCommand.h"

#include <strings.h>

#include <deque>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "cm/daemon/cm.h"
#include "cm/machine/cmMachine.h"
#include "cm/model/ClassRec.h"
#include "cm/model/RunClassRec.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/queues/StepAccounting.h"
#include "cm/queues/StepQueues.h"
#include "cm/sched/Machine_Allocation.h"
#include "cm/sched/Scheduler.h"
#include "cm/trans/StepOrders.h"
#include "lib/model/ModifyParms.h"
#include "lib/model/Node.h"
#include "lib/model/NodeMachineUsage.h"
#include "lib/model/ZqAdapter.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/ZqError.h"

namespace {

// These numbers go to the client unchanged through reply, so altering one changes the protocol.
// Some cover more than one cause: PROTOCOL_DIFFERS also answers a window that can not be taken
// again and a step that the daemon fails to start.
enum {
  OK = 0, PROTOCOL_DIFFERS = -1, NO_STEP = -5, NOT_READ = -6, NOT_ADMIN = -7, BAD_STATE = -9,
  MACHINE_BUSY = -10, NO_INITIATOR = -11, NOT_MET = -12, LIST_MISFIT = -13, INTERNAL = -14,
  OUT_OF_ORDER = -15, BAD_ADAPTER = -21, LISTS_MISFIT = -22, TWO_SUBSYSTEMS = -23,
  BAD_PROTOCOL = -24, PROTOCOL_ALONE = -25, BAD_SUBSYSTEM = -26
};

// The machines of each instance of each node, in the order of the machine list: a node's
// instance takes the node's tasks per machine of consecutive entries of one machine. 0, or
// the refusal with why logged.
int planNodes(cmStep* step, const std::vector<cmMachine*>& entries,
              std::vector<std::vector<cmMachine*>>* plan) {
  static const char* const fn = "StartCommand::verifyUsage";
  // Totals over all nodes give cheap bounds before the list is dealt out. A node with 1 to 2
  // instances of 2 tasks and a node with 1 instance of 1 task accept 3 to 5 entries on 2 to 3
  // different machines.
  int minTasks = 0, maxTasks = 0, minInst = 0, maxInst = 0;
  UiLink<Node>* link = nullptr;
  for (Node* n = step->getFirstNode(link); n; n = step->getNextNode(link)) {
    const int per = n->initiatorCount(0);
    minTasks += n->minInstances * per;
    maxTasks += n->maxInstances * per;
    minInst += n->minInstances;
    maxInst += n->maxInstances;
  }
  const int size = static_cast<int>(entries.size());
  if (size < minTasks || size > maxTasks) {
    dprintfx(D_FULLDEBUG, "%s: Min tasks=%d, Machine List Size=%d, Max tasks=%d\n", fn, minTasks, size, maxTasks);
    return LIST_MISFIT;
  }
  // A machine's entries stand together.
  std::set<cmMachine*> seen;
  // Only the first entry of a run is inserted, so a failed insert means that the machine had an
  // earlier, separate run. The list m1 m1 m2 passes; m1 m2 m1 is refused at its third entry.
  for (int i = 0; i < size; ++i) {
    if (i > 0 && entries[i] == entries[i - 1]) continue;
    if (!seen.insert(entries[i]).second) {
      dprintfx(D_FULLDEBUG, "%s: Out of order node %s (follows %s)\n", fn, entries[i]->name().data(),
               entries[i - 1]->name().data());
      return OUT_OF_ORDER;
    }
  }
  const int distinct = static_cast<int>(seen.size());
  if (distinct < minInst || distinct > maxInst) {
    dprintfx(D_FULLDEBUG, "%s: Min node instances=%d, Node list size=%d, Max node instances=%d\n", fn, minInst,
             distinct, maxInst);
    return LIST_MISFIT;
  }
  int at = 0;
  cmMachine* previous = nullptr;
  link = nullptr;
  for (Node* n = step->getFirstNode(link); n; n = step->getNextNode(link)) {
    const int per = n->initiatorCount(0);
    std::vector<cmMachine*> instances;
    // Nodes are filled in step order, each up to maxInstances before the next gets an entry. With
    // nodes of 2 tasks (1 to 2 instances) and 1 task (1 instance), the list m1 m1 m2 m2 m3 gives
    // m1 and m2 to the first node and m3 to the second.
    for (int k = 0; k < n->maxInstances && at < size; ++k) {
      cmMachine* m = entries[at];
      // previous is kept across nodes, so neither the same node nor the next one can take a second
      // instance on the machine just used. Four entries of m1 for a node of 2 tasks per instance
      // are refused here. Together with the run check above, this leaves a machine in the plan at
      // most once.
      if (m == previous) {
        dprintfx(D_FULLDEBUG, "%s: Machine %s assigned to node after  %s\n", fn, m->name().data(),
                 previous->name().data());
        return LIST_MISFIT;
      }
      for (int t = 0; t < per; ++t) {
        // The bound is tested first because the list may end in the middle of an instance.
        if (at + t >= size || entries[at + t] != m) {
          dprintfx(D_FULLDEBUG, "%s: Found Machine %s instead of %d occurances of %s\n", fn,
                   at + t < size ? entries[at + t]->name().data() : "nothing", per, m->name().data());
          return LIST_MISFIT;
        }
      }
      instances.push_back(m);
      previous = m;
      at += per;
    }
    // The totals can fit while one node still falls short, since earlier nodes may have used up
    // the list.
    if (static_cast<int>(instances.size()) < n->minInstances) {
      dprintfx(D_FULLDEBUG, "%s: Min node instances=%d, Node list size=%d, Max node instances=%d\n", fn,
               n->minInstances, static_cast<int>(instances.size()), n->maxInstances);
      return LIST_MISFIT;
    }
    // Callers that only want the verdict pass no plan. After a refusal a given plan may hold the
    // nodes done so far, so it is usable only with OK.
    if (plan) plan->push_back(std::move(instances));
  }
  return at == size ? OK : LIST_MISFIT;
}

bool dataStaging(cmStep* s) { return StepAccounting::isDataStaging(s); }

// Each task of the machine, on every adapter of it that serves it, for each requirement the
// adapter check found the adapter can meet there. The machine's lock held.
template <typename Each>
void forEachServed(cmMachine* m, Machine_Allocation& alloc, int tasks, Each each) {
  // start counts the windows it needs with this same walk that assignRequirements uses to assign,
  // so both see the same tasks, adapters and requirements. Two tasks on one adapter with two
  // satisfied requirements that it serves make four calls.
  for (int t = 0; t < tasks; ++t) {
    ContextList<ZqAdapter>::cursor_t c = nullptr;
    for (ZqAdapter* a = m->adapters.list.next(c); a; a = m->adapters.list.next(c)) {
      ZqAdapter_Allocation* aa = alloc.getAdapterAllocation(*a);
      for (int k = 0; k < aa->satisfiedCount(); ++k) {
        AdapterReq* req = aa->satisfiedReq(k);
        if (req != nullptr && a->serves(*req)) each(a, aa, req);
      }
    }
  }
}

// The user-space windows of one machine's adapters that this start gives out, by adapter.
using GivenWindows = std::map<ZqAdapter*, std::set<int>>;

// The windows of the adapter no step holds.
int freeWindowIds(ZqAdapter* a) {
  int free = 0;
  for (int w = 0; w < a->total_windows; ++w) free += a->windowsInUse.find(w) ? 0 : 1;
  return free;
}

// The lowest window of the adapter that no step holds and this start has not given out yet;
// -1 when none is left.
int nextFreeWindow(ZqAdapter* a, std::set<int>& given) {
  // The insert in the condition both tests and reserves the window. With 4 windows, 0 in use and 1
  // already given, the result is 2 and given then holds 1 and 2.
  for (int w = 0; w < a->total_windows; ++w)
    if (!a->windowsInUse.find(w) && given.insert(w).second) return w;
  return -1;
}

// Each task of the machine takes each requirement the adapter check found it can meet there,
// and every user-space usage a window of its own: the switch tables the starters load are
// made of these windows. The machine's lock held.
void assignRequirements(cmStep* step, cmMachine* m, NodeMachineUsage* usage, Machine_Allocation& alloc, int tasks,
                        GivenWindows& given) {
  forEachServed(m, alloc, tasks, [&](ZqAdapter* a, ZqAdapter_Allocation* aa, AdapterReq* req) {
    // A returned error object belongs to this code, which logs and deletes it.
    if (ZqError* err = a->assignVirtual(*req, *usage, aa)) {
      err->explain(D_ALWAYS);
      delete err;
      return;
    }
    dprintfx(D_NEGOTIATE, "Step %s has adapter req't; adding adapter, Not Shared %d, US %d, instances %d\n",
             step->id().data(), req->sharing == AdapterReq::NOT_SHARED ? 1 : 0,
             req->subsystem == AdapterReq::SUBSYSTEM_US ? 1 : 0, req->instances);
  });
  // Windows are handed out in a second pass, once the usages exist. IP usages and those that
  // already have a window are left as they are.
  ContextList<ZqAdapterUsage>::cursor_t c = nullptr;
  for (ZqAdapterUsage* u = usage->adapterUsages.list.next(c); u; u = usage->adapterUsages.list.next(c)) {
    if (u->mode != ZqAdapterUsage::MODE_US || u->window >= 0) continue;
    if (ZqAdapter* a = m->get_adapter(u->adapterName.data())) u->window = nextFreeWindow(a, given[a]);
  }
}

}  // namespace

// Tells whether the machine can take all the step's tasks meant for it; tasks must be the
// machine's total in the request, not one entry. It reserves nothing. The caller holds the
// machine's lock, since the counts read here belong together.
int StartCommand::check_mach(cmStep* step, cmMachine* m, int tasks) {
  const char* name = m->name().data();
  if (!m->hasFlag(cmMachine::STARTD_UP) || !m->check_state_avail()) {
    dprintfx(D_ALWAYS, "Machine %s not available.\n", name);
    return MACHINE_BUSY;
  }
  const char* cls = step->stepVars().className.data();
  RunClassRec* rc = m->find_runclass(cls);
  if (rc == nullptr || rc->max_count <= 0) {
    dprintfx(D_ALWAYS, "Run class %s not found on machine %s.\n", cls, name);
    return NO_INITIATOR;
  }
  // The class's initiators in use: what the steps' accounting charges there.
  const int used = rc->steps.getReal();
  // With max_count 4 and 3 in use, one task fits and two are refused.
  if (used + tasks > rc->max_count) {
    dprintfx(D_ALWAYS, "count %d max_count %d.\n", used, rc->max_count);
    dprintfx(D_ALWAYS, "Initiator for class %s not available on machine %s.\n", cls, name);
    return NO_INITIATOR;
  }
  dprintfx(D_FULLDEBUG, "machine:%s class: %s starter_inuse=%d\n", name, cls, used);
  // A step that has a host list skips the requirements check; checkStepRequirements gives 0 when
  // they are met.
  if (step->hostList.size() == 0 && m->checkStepRequirements(step) != 0) {
    dprintfx(D_ALWAYS, "Requirements not met on machine %s.\n", name);
    return NOT_MET;
  }
  // Data staging classes are summed apart from the rest, because each kind has a limit of its own
  // on the machine: staging work does not use up max_starters, nor other work dstg_max_starters. A
  // run class without a class record counts as ordinary.
  int starters = 0, dstg = 0;
  for (RunClassRec* r : m->runclassList()) {
    if (r->class_rec && r->class_rec->is_data_stage)
      dstg += r->steps.getReal();
    else
      starters += r->steps.getReal();
  }
  if (dataStaging(step)) {
    if (dstg + tasks > m->dstg_max_starters) {
      dprintfx(D_ALWAYS, "Machine %s busy: total_dstg_starters_inuse=%d dstg_max_starters=%d\n", name, dstg,
               m->dstg_max_starters);
      return MACHINE_BUSY;
    }
  } else if (starters + tasks > m->max_starters) {
    dprintfx(D_ALWAYS, "Machine %s busy: total_starters_inuse=%d max_starters=%d\n", name, starters, m->max_starters);
    return MACHINE_BUSY;
  }
  return OK;
}

// Checks the adapter usages named in the request before any is recorded. The adapter lists are
// flat, with usages elements for each machine entry. start later relies on this check when it uses
// the adapters without testing for null.
int StartCommand::verifyUsage(cmStep* step, const std::vector<cmMachine*>& entries, const StartParms& p,
                              int usages) {
  int rc = planNodes(step, entries, nullptr);
  // When no usages are named, the adapter lists are not read and only the shape of the machine
  // list counts.
  if (rc || usages == 0) {
    if (!rc) dprintfx(D_ALWAYS, "%s Node check OK.  No adapter resources being assigned.  Returning API_OK\n",
                      "StartCommand::verifyUsage");
    return rc;
  }
  dprintfx(D_FULLDEBUG, "%s: Protocols = %d, Machines = %d\n", "StartCommand::verifyUsage", p.protocols.size(),
           static_cast<int>(entries.size()));
  // The order matters: slots runs parallel to these names, and the exclusion tests at the end
  // address MPI_TRUX as 2 and PVM as 3.
  static const char* const slotNames[] = {"MPI", "TRUX", "MPI_TRUX", "PVM"};
  string slots[4];
  std::set<std::pair<std::string, int>> windowsTaken;
  for (int task = 0; task < static_cast<int>(entries.size()); ++task) {
    cmMachine* m = entries[task];
    for (int u = 0; u < usages; ++u) {
      // With 2 usages per task, usage 1 of task 3 is element 3 * 2 + 1 = 7.
      const int i = task * usages + u;
      const char* device = p.devices[i].data();
      ZqAdapter* a = m->get_adapter(device);
      if (a == nullptr || a->isType(KIND_ZqAdapterManager)) {
        if (a)
          dprintfx(D_ALWAYS,
                   "Adapter %s on machine %s is not a physical adapter.  Only physical adapters can be assigned "
                   "to a step\n",
                   device, m->name().data());
        else
          dprintfx(D_ALWAYS, "Adapter %s could not be found for machine %s\n", device, m->name().data());
        return BAD_ADAPTER;
      }
      const string& protocol = p.protocols[i];
      // Each usage is compared with the one at the same position of task 0, so all tasks must list
      // their protocols in the same order, letter case aside.
      if (task > 0 && strcasecmp(protocol.data(), p.protocols[u].data()) != 0) {
        dprintfx(D_ALWAYS, "Window %d on task %d has protocol %s but previous tasks had protocol %s.\n", u, task,
                 protocol.data(), p.protocols[u].data());
        return PROTOCOL_DIFFERS;
      }
      int slot = -1;
      for (int k = 0; k < 4; ++k)
        if (strcasecmp(protocol.data(), slotNames[k]) == 0) slot = k;
      if (slot < 0) return BAD_PROTOCOL;
      const string& subsystem = p.subsystems[i];
      // The first subsystem seen for a protocol binds its later usages. Different protocols may
      // differ: MPI over US beside TRUX over IP passes.
      if (slots[slot].length() == 0) {
        slots[slot] = subsystem;
      } else if (strcasecmp(slots[slot].data(), subsystem.data()) != 0) {
        dprintfx(D_ALWAYS, "The protocol for %s communication is specified as both IP and User\n", slotNames[slot]);
        return TWO_SUBSYSTEMS;
      }
      const bool us = strcasecmp(subsystem.data(), "US") == 0;
      if (!us && strcasecmp(subsystem.data(), "IP") != 0) {
        dprintfx(D_ALWAYS, "%s is an unrecognized protocol\n", subsystem.data());
        return BAD_SUBSYSTEM;
      }
      if (us) {
        // A user-space window the adapter has and nobody holds, named once.
        const int w = p.windows[i];
        bool held = false;
        // Windows held by steps are refused here, while windowsTaken catches a window named twice
        // within this request, which windowsInUse can not show yet. The key includes the machine
        // because adapters of different machines may share a name.
        for (int k = 0; k < a->windowsInUse.size(); ++k) held = held || a->windowsInUse[k] == w;
        const std::string key = std::string(m->name().data()) + "/" + a->name.data();
        if (w < 0 || w >= a->total_windows || held || !windowsTaken.insert({key, w}).second) {
          dprintfx(D_ALWAYS, "Non-switch adapter requested\n");
          return BAD_SUBSYSTEM;
        }
      }
    }
  }
  // A non-empty slot means that the protocol was used. MPI and TRUX may go together; MPI_TRUX and
  // PVM must each stand alone.
  const bool mpiTrux = slots[2].length() != 0;
  if (mpiTrux && (slots[0].length() || slots[1].length() || slots[3].length())) {
    dprintfx(D_ALWAYS, "MPI_TRUX cannot be specified with any other protocol\n");
    return PROTOCOL_ALONE;
  }
  if (slots[3].length() && (slots[0].length() || slots[1].length())) {
    dprintfx(D_ALWAYS, "PVM cannot be specified with any other protocol\n");
    return PROTOCOL_ALONE;
  }
  dprintfx(D_ALWAYS, "%s successful\n", "StartCommand::verifyUsage");
  return OK;
}

void StartCommand::do_command() {
  static const char* const fn = "StartCommand::do_command";
  dprintfx(D_FULLDEBUG, "Got Start command\n");
  dprintfx(D_ENTRY, "@@@ Start\n");
  StartParms parms;
  // The sender is examined only after the request has been decoded; failure of either is answered
  // with NOT_READ.
  if (!decode_request(parms) || !take_proven_user("Start")) {
    dprintfx(D_ALWAYS, "Error found processing Start command\n");
    reply(NOT_READ);
    return;
  }
  dprintfx(D_FULLDEBUG, "After route of StartParms\n");
  cm& daemon = *cm::thecm;
  if (!daemon.api_scheduler) {
    dprintfx(D_ALWAYS, "Internal scheduler on, can't start job.\n");
    reply(INTERNAL);
    return;
  }
  if (!isAdministrator()) {
    dprintfx(D_ALWAYS, "%s not an adminstrator, job start command rejected.\n", userName().data());
    reply(NOT_ADMIN);
    return;
  }
  dprintfx(D_FULLDEBUG, "Received Start Command for step %s\n", parms.stepId.data());
  dprintfx(D_LOCKING, "%s: Attempting to acquire read lock for global_steppath\n", fn);
  cmStep* step = cmModel::the().global_steppath.find(&parms.stepId);
  dprintfx(D_LOCKING, "%s: Acquired, and released read lock for global_steppath\n", fn);
  if (step == nullptr) {
    dprintfx(D_ALWAYS, "Step %s not found by Start command.\n", parms.stepId.data());
    reply(NO_STEP);
    return;
  }
  // The queue lock is taken before the step's lock and released after it. The step's state is read
  // only once both are held, since it may change between the lookup and this point.
  daemon.lockQueues(fn);
  Step::writeLock(step, fn, __LINE__);
  int rc = OK;
  if (step->jobType == Step::JOB_GRALLIX) {
    // A Grallix step runs on a partition, which only the negotiator's search chooses and its
    // start prepares: machines named from outside can not start it.
    dprintfx(D_ALWAYS, "Step %s is a Grallix step: it can not be started on machines named by the Start command.\n",
             step->id().data());
    rc = NOT_MET;
  } else if (step->state == Step::PREEMPTED) {
    // The machines and adapters named in the request are ignored for a preempted step, which goes
    // back to where it was.
    rc = resume(step);
  } else if (step->state == Step::IDLE && (step->step_flags & cmStep::COUNTED_QUEUED)) {
    rc = start(step, parms);
  } else {
    dprintfx(D_ALWAYS, "Step %s is not in a valid state to be started.\n", step->id().data());
    rc = BAD_STATE;
  }
  Step::unlock(step, fn, __LINE__);
  daemon.unlockQueues(fn);
  // This gives up the reference from the lookup, so it comes after the unlock, and the step must
  // not be touched below it. The reply waits until the locks are free, so that a slow client does
  // not hold up the queues.
  step->rel_ref(fn);
  if (!reply(rc)) dprintfx(D_ALWAYS, "Error sending ack for Start command.\n");
}

// Needs the queue lock and the step's write lock, both held by do_command. The checks that can
// refuse come before queues.resume, the last call.
int StartCommand::resume(cmStep* step) {
  static const char* const fn = "StartCommand::reassign_step";
  cm& daemon = *cm::thecm;
  StepQueues& queues = daemon.stepQueues();
  // Its machines still hold it (its charge stays through the preemption): each must be
  // there to resume on.
  Step::MachineList::cursor_t link = nullptr;
  for (ZqMachine* z = step->getFirstMachine(link); z;) {
    auto* m = dynamic_cast<cmMachine*>(z);
    // The cursor moves on before the body, so that the continue below can not repeat a machine.
    Step::MachineList::AttributedAssociation* next = step->machines.associations.next(link);
    z = next ? next->object : nullptr;
    if (m == nullptr) continue;
    m->readLock(fn);
    const bool up = m->hasFlag(cmMachine::STARTD_UP) && m->check_state_avail();
    m->unlock(fn);
    if (!up) {
      dprintfx(D_ALWAYS, "Machine %s not available.\n", m->name().data());
      return MACHINE_BUSY;
    }
  }
  // The PREEMPTED state alone is not enough: the step must also be on the system preempted queue,
  // otherwise it is answered as NO_STEP.
  if (!queues.inSystemPreempted(step)) {
    dprintfx(D_ALWAYS,
             " could not find step %s on system preempted steps queue. Request to restart step will be ignored\n",
             step->id().data());
    return NO_STEP;
  }
  if (int rc = adaptersBack(step)) return rc;
  queues.resume(step);
  return OK;
}

// A resumed step takes again the adapters it held where it was preempted: its network
// statements must still be served by the adapters of each of its machines, and each
// user-space window it held must be free again (or still kept for it) before it resumes.
int StartCommand::adaptersBack(cmStep* step) {
  static const char* const fn = "StartCommand::reassign_step";
  cm& daemon = *cm::thecm;
  StepAccounting& accounting = daemon.stepQueues().accounting();
  const bool requirements = step->adapterReqCount() > 0;
  if (!requirements) dprintfx(D_FULLDEBUG, "%s: No adapter resources need to be assigned. \n", fn);
  // Holds the windows already claimed in this pass, so that two usages of the step can not both
  // take back the same window of one adapter.
  std::set<std::tuple<cmMachine*, std::string, int>> again;
  UiLink<Node>* link = nullptr;
  for (Node* n = step->getFirstNode(link); n; n = step->getNextNode(link)) {
    Node::MachineList::cursor_t c = nullptr;
    while (auto* used = n->machines.associations.next(c)) {
      auto* m = dynamic_cast<cmMachine*>(used->object);
      NodeMachineUsage* usage = used->attribute;
      if (m == nullptr || usage == nullptr) continue;
      dprintfx(D_LOCKING, "%s: Requesting lock for machine %s.\n", fn, m->name().data());
      m->writeLock(fn);
      int rc = OK;
      if (requirements) {
        // The allocation is discarded after the check; only the count matters, because the step
        // keeps the usages and window numbers it had. Having no active scheduler counts as not
        // met.
        Machine_Allocation alloc;
        alloc.machine = m;
        if (daemon.scheduler == nullptr ||
            daemon.scheduler->check_adapter_usage(step, n, &alloc, ZqAdapter::NOW, 0) < 1) {
          dprintfx(D_ALWAYS, "%s: Adapter check returns API_REQ_NOT_MET \n", fn);
          rc = NOT_MET;
        }
      }
      ContextList<ZqAdapterUsage>::cursor_t uc = nullptr;
      for (ZqAdapterUsage* u = usage->adapterUsages.list.next(uc); u && rc == OK;
           u = usage->adapterUsages.list.next(uc)) {
        // A negative window marks a usage without a user-space window, so there is nothing to take
        // back.
        if (u->window < 0) continue;
        ZqAdapter* a = m->get_adapter(u->adapterName.data());
        // The insert stands last, so only a window that passed the other tests is recorded. A
        // window in use still passes if the accounting shows that this very step holds it.
        const bool free = a != nullptr && u->window < a->total_windows &&
                          (!a->windowsInUse.find(u->window) ||
                           accounting.holdsWindow(step, m, u->adapterName, u->window)) &&
                          again.insert({m, u->adapterName.data(), u->window}).second;
        if (!free) {
          dprintfx(D_ALWAYS, "%s: window %d of adapter %s on machine %s cannot be taken again for step %s.\n", fn,
                   u->window, u->adapterName.data(), m->name().data(), step->id().data());
          rc = PROTOCOL_DIFFERS;
        } else {
          dprintfx(D_NEGOTIATE, "StartCommand::reassign_step: step %s has adapter %s, window: %d, exclusive: %d\n",
                   step->id().data(), u->adapterName.data(), u->window, u->exclusive);
        }
      }
      // Failures above only set rc, so that every path comes through this unlock before returning.
      m->unlock(fn);
      dprintfx(D_LOCKING, "%s: Released lock for machine %s.\n", fn, m->name().data());
      if (rc) return rc;
    }
  }
  return OK;
}

// Runs under the queue lock and the step's write lock. The order matters: addMachine further down
// changes the nodes, so a new check that can refuse belongs before that loop.
int StartCommand::start(cmStep* step, const StartParms& p) {
  static const char* const fn = "StartCommand::start_step_ext";
  cm& daemon = *cm::thecm;
  UiLink<Node>* first = nullptr;
  if (step->getFirstNode(first) == nullptr) return OK;
  // A negative count means that the lists do not fit together, 0 that no adapters were named, and
  // a positive one is the number of usages for each machine entry.
  const int usages = p.usagesPerTask();
  if (usages < 0) {
    dprintfx(D_ALWAYS, "The adapter lists of the Start command for step %s do not fit its machine list.\n",
             step->id().data());
    return LISTS_MISFIT;
  }
  // Every entry names a known machine; each machine is checked once for all its entries.
  std::vector<cmMachine*> entries;
  // Entries are summed by machine so that check_mach sees the full demand. The list m1 m1 m2 gives
  // m1 with 2 and m2 with 1; tested entry by entry, m1 would pass with a single free initiator.
  std::vector<std::pair<cmMachine*, int>> wanted;
  for (int i = 0; i < p.machines.size(); ++i) {
    auto* m = dynamic_cast<cmMachine*>(Machine::find_machine(p.machines[i].data()));
    if (m == nullptr) {
      dprintfx(D_ALWAYS, "Cannot find machine %s.\n", p.machines[i].data());
      return MACHINE_BUSY;
    }
    entries.push_back(m);
    bool found = false;
    for (auto& w : wanted)
      if (w.first == m) found = (++w.second, true);
    if (!found) wanted.push_back({m, 1});
  }
  // The list's shape first: it holds whatever the machines' state.
  if (int rc = planNodes(step, entries, nullptr)) return rc;
  for (auto& [m, tasks] : wanted) {
    dprintfx(D_LOCKING, "%s: Requesting lock for machine %s.\n", fn, m->name().data());
    m->writeLock(fn);
    const int rc = check_mach(step, m, tasks);
    m->unlock(fn);
    dprintfx(D_LOCKING, "%s: Released lock for machine %s.\n", fn, m->name().data());
    if (rc) return rc;
  }
  for (int i = 0; i < p.devices.size(); ++i)
    dprintfx(D_FULLDEBUG, "Device = %s, Protocol = %s, Subsystem = %s, window = %d, Memory = %llu\n",
             p.devices[i].data(), p.protocols[i].data(), p.subsystems[i].data(), p.windows[i],
             static_cast<unsigned long long>(p.memory[i]));
  if (int rc = verifyUsage(step, entries, p, usages)) return rc;

  std::vector<std::vector<cmMachine*>> plan;
  // The same step and list have already passed, so the result is not tested; this call only fills
  // the plan.
  planNodes(step, entries, &plan);
  // Without windows named, the step's network statements go through the active scheduler's
  // adapter check on every machine of every node before anything is assigned; what each
  // check found is what that machine's adapters assign.
  std::deque<Machine_Allocation> checked;
  std::map<std::pair<cmMachine*, ZqAdapter*>, int> windowsNeeded;
  const bool byRequirements = usages == 0 && step->adapterReqCount() > 0;
  if (byRequirements) {
    UiLink<Node>* link = nullptr;
    size_t index = 0;
    for (Node* n = step->getFirstNode(link); n; n = step->getNextNode(link), ++index) {
      const int per = n->initiatorCount(0);
      for (cmMachine* m : plan[index]) {
        checked.emplace_back();
        checked.back().machine = m;
        m->writeLock(fn);
        const int served =
            daemon.scheduler ? daemon.scheduler->check_adapter_usage(step, n, &checked.back(), ZqAdapter::NOW, 0) : 0;
        // Every user-space usage the machine's tasks will take needs a window no step holds,
        // counted over all the nodes that use the machine.
        bool enough = served >= per;
        if (enough) {
          forEachServed(m, checked.back(), per, [&](ZqAdapter* a, ZqAdapter_Allocation*, AdapterReq* req) {
            if (req->subsystem == AdapterReq::SUBSYSTEM_US) ++windowsNeeded[{m, a}];
          });
          // If 2 tasks each need 2 user-space usages on an adapter with 4 windows of which 1 is
          // held, 4 are needed and 3 are free, so the start is refused.
          for (const auto& [where, count] : windowsNeeded)
            if (where.first == m && count > freeWindowIds(where.second)) {
              dprintfx(D_ALWAYS, "Adapter %s on machine %s has %d free windows; %d are needed.\n",
                       where.second->name.data(), m->name().data(), freeWindowIds(where.second), count);
              enough = false;
            }
        }
        m->unlock(fn);
        if (!enough) {
          dprintfx(D_ALWAYS, "%s: Adapter check returns API_REQ_NOT_MET \n", fn);
          return NOT_MET;
        }
      }
    }
  }

  // Everything holds: the nodes take their machines and the step starts.
  UiLink<Node>* link = nullptr;
  int entry = 0;
  size_t index = 0;
  size_t machineNumber = 0;
  // Remembers the windows chosen during this start, because windowsInUse is not updated by this
  // loop and would offer them again.
  std::map<cmMachine*, GivenWindows> given;
  for (Node* n = step->getFirstNode(link); n; n = step->getNextNode(link), ++index) {
    const int per = n->initiatorCount(0);
    for (cmMachine* m : plan[index]) {
      NodeMachineUsage* usage = n->addMachine(m);
      if (byRequirements) {
        Machine_Allocation& alloc = checked[machineNumber];
        m->writeLock(fn);
        assignRequirements(step, m, usage, alloc, per, given[m]);
        m->unlock(fn);
      } else if (usages == 0 && step->jobType == Step::JOB_PARALLEL) {
        // A parallel step without network statements talks over the machine's own interface.
        const char* ifname = m->name().data();
        // The name from the host list is used only if the node's index lies within it; otherwise
        // the machine's own name stays.
        if (step->hostList.size() > 0 && n->hostIndex >= 0 && n->hostIndex < step->hostList.size())
          ifname = step->hostList[n->hostIndex].data();
        step->addIPAdapter(ifname, m, usage, per, 0);
      }
      ++machineNumber;
      // The plan took the entries in list order, so entry points at an entry of m here, and the
      // adapter looked up below is the one verifyUsage found.
      for (int t = 0; t < per && usages > 0; ++t, ++entry) {
        for (int u = 0; u < usages; ++u) {
          const int i = entry * usages + u;
          ZqAdapter* a = m->get_adapter(p.devices[i].data());
          auto* au = new ZqAdapterUsage;
          au->adapterName = a->name;
          au->device = a->adapter_name;
          au->protocol = p.protocols[i];
          const bool us = strcasecmp(p.subsystems[i].data(), "US") == 0;
          au->mode = us ? ZqAdapterUsage::MODE_US : ZqAdapterUsage::MODE_IP;
          // An IP usage gets window -1, the value that adaptersBack later skips, and no memory,
          // whatever the request named for it.
          au->window = us ? p.windows[i] : -1;
          au->memory = us ? p.memory[i] : 0;
          au->address = a->interface_address;
          // The job queue daemon builds the switch tables from these, and a starter loads an
          // entry only on the adapter of its lid and network.
          au->lid = a->logical_id;
          au->networkId = a->network_id;
          au->instances = 1;
          usage->addAdapterUsage(au);
        }
      }
      if (usages == 0) entry += per;
      dprintfx(D_FULLDEBUG, "Machine %s assigned to step %s\n", m->name().data(), step->id().data());
    }
  }
  step->first_machine = entries.empty() ? nullptr : entries[0];
  step->refreshMachineList();
  if (!daemon.start_step(step)) {
    dprintfx(D_ALWAYS, "%s: Cannot start step %s.  rc = %d\n", fn, step->id().data(), PROTOCOL_DIFFERS);
    return PROTOCOL_DIFFERS;
  }
  dprintfx(D_FULLDEBUG, "Started step %s\n", step->id().data());
  return OK;
}
