// Job commands about a started step (remove 53, verify 55, vacate or reject 56, complete 89,
// the nodes' files 17, preempt 95, resume 96, drop 161), sent to the machines of the step
// that need them through the fan-out, and what a failure report of a command does.
#include <cstring>
#include <memory>

#include "lib/model/Status.h"
#include "lib/model/Step.h"
#include "lib/thread/Thread.h"
#include "schedd/cluster/ScaleAcrossSteps.h"
#include "schedd/steps/ForcedChanges.h"
#include "schedd/steps/StepDispatch.h"
#include "schedd/steps/StepLifeCycle.h"
#include "schedd/steps/StopSteps.h"
#include "schedd/daemon/ZmDaemon.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/Debug.h"

namespace dispatch {

namespace {
using RootSends = std::vector<std::unique_ptr<HierarchicalCommunique>>;

void rootSendThread(void* arg, void*) {
  // The fan-out waits on the nodes, for up to its time-out: it must not hold the execution
  // lock meanwhile (every other sender would wait behind it with the configuration lock
  // held, and a shutdown waiting for that lock with them).
  TransAction::setDispatchControl(0);
  std::unique_ptr<RootSends> sends(static_cast<RootSends*>(arg));
  for (auto& c : *sends) {
    hierarchical::rootSend(*c, startdPort(), HIER_TIMEOUT_S);
    auto* cmd = dynamic_cast<ScheddJobCmd*>(c->data.get());
    if (cmd && cmd->command == 55 && ZmDaemon::theZmDaemon)
      verifyEnded(*ZmDaemon::theZmDaemon, cmd->stepId, c->destinations);
  }
}

bool busy(int c) { return c == 1 || c == 2 || c == 3 || c == 4 || c == 18 || c == 19 || c == 20; }

const char* commandName(int command) {
  const CommandEntry* e =
      NetProcess::theNetProcess ? NetProcess::theNetProcess->command(command) : nullptr;
  if (e && e->name.length() > 0) return e->name.data();
  switch (command) {
    case 17: return "RmStartdFiles";
    case 53: return "JobRemove";
    case 55: return "VerifyJob";
    case 56: return "JobVacate";
    case 89: return "CompleteJob";
    case 95: return "JobPreempt";
    case 96: return "JobResume";
    case 161: return "HierarchicalRemoveStep";
    default: return "unknown";
  }
}
}  // namespace

int fanout() {
  return ZqConfig::this_cluster
             ? ZqConfig::this_cluster->get_int("HIERARCHICAL_FANOUT", 2, 1, HierarchicalCommunique::MAX_FANOUT)
             : 2;
}

int startRootSend(HierarchicalCommunique* c) {
  // The root decides the tree's width for every node below it.
  c->fanout = fanout();
  // A scale-across step's machines are in several clusters: each cluster's own fan-out,
  // opened with the proof of this cluster, so that no node forwards to another cluster's
  // machines. The groups go one after the other on one thread: they share the record.
  auto* sends = new RootSends;
  const auto groups = scaleacross::groupByCluster(c->destinations);
  if (groups.size() == 1 && groups[0].first.length() == 0) {
    sends->emplace_back(c);
  } else {
    for (const auto& [cluster, machines] : groups) {
      auto* one = new HierarchicalCommunique(*c);
      one->destinations = machines;
      one->peerCluster = cluster;
      sends->emplace_back(one);
    }
    delete c;
  }
  // None starts while the daemon ends: what is not sent then is verified at its next start.
  int rc = ZmDaemon::startWorker(&rootSendThread, sends, nullptr, "HierarchicalCommunique::rootSend");
  if (rc < 0) {
    dprintfx(D_ALWAYS, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n",
             "HierarchicalCommunique::rootSend", Thread::running_count(), strerror(-rc));
    delete sends;
  }
  return rc;
}

int getDestinationNodes(int command, ScheddStep* r, ZqMachine* m, Status* s,
                        Vector<string>& destinations, Vector<string>& done) {
  static const char* const fn = "int ZmDaemon::getDestinationNodes(int, ScheddStep*, ScheddMachine*, Status*, Vector<string>&, Vector<string>&)";
  int c = s->state_code;
  const string& name = m->name();
  switch (command) {
    case 53:
      if (c == 14) s->addVacateEvent();
      if (c == 0 || c == 14) c = requeueMachine(r, m, s, Status::REMOVED);
      if (c == 13 || c == 11) {
        done.insert(name);
        return 1;
      }
      if (r->step()->flags & NO_ALLOCATE) return 1;
      if (busy(c)) {
        dprintfx(D_SCHEDD, "%s: Step %s queueing remove order to %s.\n", fn, r->id().data(), name.data());
        requeueMachine(r, m, s, Status::REMOVE_QUEUED);
        destinations.insert(name);
      }
      return 0;
    case 55: {
      size_t i = 0;
      while (i < r->machines.size() && r->machines[i] != m) ++i;
      if (i < r->machineFlags.size() && (r->machineFlags[i] & ScheddStep::VERIFY_QUEUED)) {
        dprintfx(D_SCHEDD, "%s: Step %s previous verify request still queued to %s. Not queuing new one.\n",
                 fn, r->id().data(), name.data());
        return 1;
      }
      if (c == 0 || c == 11 || c == 13) {
        done.insert(name);
      } else {
        destinations.insert(name);
        if (i < r->machineFlags.size()) r->machineFlags[i] |= ScheddStep::VERIFY_QUEUED;
      }
      return 1;
    }
    case 56:
      if (c == 11 || c == 14) {
        if (c == 14) s->addVacateEvent();
        requeueMachine(r, m, s, Status::NONE);
        done.insert(name);
        return 1;
      }
      if (c == 0) {
        done.insert(name);
        return 1;
      }
      if (busy(c)) {
        dprintfx(D_SCHEDD, "%s: Step %s queueing vacate order to %s.\n", fn, r->id().data(), name.data());
        requeueMachine(r, m, s, Status::VACATE_QUEUED);
        destinations.insert(name);
      } else if (c == 12 || c == 15) {
        done.insert(name);
      }
      return 0;
    case 89:
      if (c == 0 || c == 13) {
        requeueMachine(r, m, s, Status::COMPLETED);
        return 1;
      }
      if (c == 11) return 1;
      destinations.insert(name);
      return 0;
    default:
      return 1;
  }
}

int sendCommandsCounting(ZmDaemon& d, ScheddStep* r, int command, int& sent) {
  int result = 1;
  Vector<string> destinations, done;
  Step::MachineList::cursor_t link = nullptr;
  while (auto* a = r->step()->machines.associations.next(link))
    if (a->object && a->attribute)
      result = getDestinationNodes(command, r, a->object, a->attribute, destinations, done) && result;
  sent = destinations.size();
  if (sent > 0) sendHierJobCmd(d, r->id(), command, destinations, &done, r->step()->dispatchTime);
  return result;
}

int sendCommands(ZmDaemon& d, ScheddStep* r, int command) {
  int sent = 0;
  return sendCommandsCounting(d, r, command, sent);
}

void sendHierJobCmd(ZmDaemon& d, const string& stepId, int command, Vector<string>& destinations,
                    Vector<string>* done, int64_t dispatchTime) {
  static const char* const fn = "void ZmDaemon::sendHierJobCmd(string&, int, Vector<string>&, Vector<string>*, time_t)";
  auto* c = new HierarchicalCommunique(2, 4, 0);
  string shown;
  if (dprintf_flag_is_set(D_HIERARCHICAL))
    for (int i = 0; i < destinations.size(); ++i)
      shown += string("[") + string(i) + "] " + destinations[i] + " ";
  dprintfx(D_HIERARCHICAL, "%s: Instantiated Hierachical Communique with transaction %s for step %s. destination list = \" %s\"\n",
           fn, commandName(command), stepId.data(), shown.data());
  for (int i = 0; i < destinations.size(); ++i) c->destinations.push_back(destinations[i]);
  auto cmd = std::make_shared<ScheddJobCmd>();
  cmd->stepId = stepId;
  cmd->command = command;
  cmd->dispatchTime = dispatchTime;
  if (done)
    for (int i = 0; i < done->size(); ++i) cmd->done.push_back((*done)[i]);
  dprintfx(D_HIERARCHICAL, "H_JOBCMD: %s: Set ScheddJobCmd as data for HierarchicalCommunique for step %s.\n",
           fn, stepId.data());
  c->data = cmd;
  Machine* self = d.localMachine();
  c->originator = self ? self->name() : string();
  dprintfx(D_HIERARCHICAL, "H_JOBCMD: %s: HC originator is %s for step %s.\n", fn,
           c->originator.data(), stepId.data());
  startRootSend(c);
}

int finishRejectIfDone(ZmDaemon& d, ScheddStep* r) { return stop::resume(d, r); }

void verifyEnded(ZmDaemon& d, const string& stepId, const std::vector<string>& machines) {
  static const char* const fn = "void ZmDaemon::verifyEnded(string&)";
  ScheddStep* r = d.findStep(stepId, "verifyEnded");
  if (r == nullptr) return;
  Step::writeLock(r->step(), fn, __LINE__);
  for (size_t i = 0; i < r->machines.size() && i < r->machineFlags.size(); ++i)
    for (const string& name : machines)
      if (r->machines[i]->name() == name) r->machineFlags[i] &= ~ScheddStep::VERIFY_QUEUED;
  Step::unlock(r->step(), fn, __LINE__);
  r->rel_stepRef("verifyEnded");
}

}  // namespace dispatch

void ZmDaemon::sendHierJobCmd(const string& stepId, int command, Vector<string>& nodes,
                              int64_t dispatchTime) {
  dispatch::sendHierJobCmd(*this, stepId, command, nodes, nullptr, dispatchTime);
}

void ScheddJobCmd::reportFailure() {
  static const char* const fn = "virtual void ScheddJobCmd::reportFailure()";
  ZmDaemon& d = *ZmDaemon::theZmDaemon;
  ScheddStep* r = d.findStep(stepId, "HierarchicalJobStartFailed");
  if (r == nullptr) {
    dprintfx(D_ALWAYS, "H_FAILURE: The schedd Step is not found for the step (%s).\n", stepId.data());
    return;
  }
  Step* s = r->step();
  bool ended = false;
  for (auto& [name, e] : errors) {
    ZqMachine* m = dynamic_cast<ZqMachine*>(Machine::find_machine(name.data()));
    if (m == nullptr) {
      dprintfx(D_ALWAYS, "H_FAILURE:The Machine object for machine(%s) is NOT found.\n", name.data());
      continue;
    }
    string text;
    HierarchicalData::hicErrorString(e, text);
    dprintfx(D_ALWAYS, "H_FAILURE:The Hierarchical communication failed on node %s for step %s with error %s.Error code(%d)\n",
             name.data(), stepId.data(), text.data(), e);
    Step::writeLock(s, fn, __LINE__);
    const bool gone = (e & (HIC_NOT_APPLICABLE | HIC_UNREACHABLE)) != 0;
    const bool stale = dispatchTime != 0 && dispatchTime != s->dispatchTime;
    Status* st = dispatch::statusOf(r, m);
    // A vacate or complete the node cannot carry out stands for its own end report.
    auto endAs = [&](int code) {
      if (st == nullptr) {
        dprintfx(D_ALWAYS, "H_FAILURE: Status requested for machine %s not allocated to step %s.\n",
                 name.data(), stepId.data());
      } else if (!st->isTerminated()) {
        dispatch::dequeueMachine(r, m, st);
        st->state_code = code;
        ended = dispatch::finishRejectIfDone(d, r) > 0 || ended;
      }
    };
    switch (command) {
      case 17:
        dprintfx(D_HIERARCHICAL, "H_FAILURE: RmStartdFiles for for step %s at machine (%s).\n", stepId.data(), name.data());
        break;
      case 53:
        // A machine that cannot be reached has nothing left to remove: the removal goes on
        // without it.
        if (gone && st && !st->isTerminated()) {
          dispatch::requeueMachine(r, m, st, Status::REMOVED);
          ended = dispatch::finishRejectIfDone(d, r) > 0 || ended;
        }
        dprintfx(D_HIERARCHICAL, "H_FAILURE: Remove failed for step %s at machine (%s).\n", stepId.data(), name.data());
        break;
      case 55:
        if (stale)
          dprintfx(D_HIERARCHICAL, "H_FAILURE: Verify (dispatched at %lld) does not match the step dispatch time(%lld) for step (%s).\n",
                   static_cast<long long>(dispatchTime), static_cast<long long>(s->dispatchTime), stepId.data());
        else if ((e & HIC_NOT_APPLICABLE) && dispatch::codeAt(r, 0) == Status::COMPLETED) {
          // The step's program has ended (its first machine reported it): a machine that no
          // longer knows the step has ended its part, as after an order to complete it
          // cannot carry out. Taking the step as lost would run its program again.
          if (st && !st->isTerminated()) {
            st->state_code = Status::COMPLETED;
            lifecycle::jobStatusCommand(m, r);
            ended = true;
          }
        } else if (e & HIC_NOT_APPLICABLE)
          // The machine does not know the step: it is taken as lost there.
          for (size_t i = 0; i < r->machines.size(); ++i)
            if (r->machines[i] == m) forced::noVerification(d, r, static_cast<int>(i));
        dprintfx(D_HIERARCHICAL, "H_FAILURE: Verify (dispatched at %lld) failed for step %s at machine (%s).\n",
                 static_cast<long long>(dispatchTime), stepId.data(), name.data());
        break;
      case 56:
        if (stale)
          dprintfx(D_HIERARCHICAL, "H_FAILURE: Vacate (dispatched at %lld) does not match the step dispatch time(%lld) for step (%s).\n",
                   static_cast<long long>(dispatchTime), static_cast<long long>(s->dispatchTime), stepId.data());
        else if (gone)
          // Vacated is not kept as a code: the machine leaves the step's queues with none.
          endAs(Status::NONE);
        dprintfx(D_HIERARCHICAL, "H_FAILURE: Vacate (dispatched at %lld) failed for step %s at machine (%s).\n",
                 static_cast<long long>(dispatchTime), stepId.data(), name.data());
        break;
      case 89:
        // The node's part has ended (its own report may still be on its way, and is then
        // refused as one for a machine already ended): the step goes on as if it had
        // reported Completed, so a step waiting for that machine completes.
        if (gone && st && !st->isTerminated()) {
          st->state_code = Status::COMPLETED;
          lifecycle::jobStatusCommand(m, r);
          ended = true;
        } else if (gone) {
          endAs(Status::COMPLETED);
        }
        dprintfx(D_HIERARCHICAL, "H_FAILURE: Complete failed for step %s at machine (%s).\n", stepId.data(), name.data());
        break;
      case 95:
        dprintfx(D_HIERARCHICAL, "H_FAILURE: JobPreemptCmd for for step %s at machine (%s).\n", stepId.data(), name.data());
        break;
      case 96:
        dprintfx(D_HIERARCHICAL, "H_FAILURE: JobResumeCmd for for step %s at machine (%s).\n", stepId.data(), name.data());
        break;
      case 161:
        dprintfx(D_HIERARCHICAL, "H_FAILURE: HierarchicalRemoveStepCmd for for step %s at machine (%s).\n", stepId.data(), name.data());
        break;
      default:
        dprintfx(D_HIERARCHICAL, "H_FAILURE: received unknown command code for step %s from machine (%s).\n", stepId.data(), name.data());
        break;
    }
    Step::unlock(s, fn, __LINE__);
  }
  if (ended) d.stepEnded(r);
  r->rel_stepRef("ScheddJobCmd::reportFailure");
}
