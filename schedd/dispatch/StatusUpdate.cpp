// Status and usage reports of the execute nodes (63, 158, 60, 160).
#include "schedd/dispatch/StatusUpdate.h"

#include "lib/model/StepVars.h"
#include "schedd/cluster/ScaleAcrossSteps.h"
#include "schedd/dispatch/MpichReady.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <utility>
#include <vector>

#include "lib/model/Status.h"
#include "lib/model/Step.h"
#include "schedd/steps/StepDispatch.h"
#include "schedd/steps/StepLifeCycle.h"
#include "schedd/daemon/ZmDaemon.h"
#include "zqapi/log/Debug.h"
#include "zqapi/util/Format.h"

namespace {

// What the execute-node daemons write is read as their kind writes it.
void fromStartd(ZqStream& s) { s.setRouteFlag((s.routeFlag() & 0xFFFFFF) | 0x42000000); }

string timeText(int64_t t) {
  if (t == 0) return string("UNKNOWN");
  char buf[NLS_TIME_BUF];
  return string(NLS_Time_r(buf, t));
}

// The dispatch time as the 32-bit wire field carries it.
int64_t narrowed(int64_t t) { return t > INT_MAX ? INT_MAX : t < INT_MIN ? INT_MIN : t; }

bool reply(ZqStream& s, int value) {
  s.encode();
  return s.route(value) && s.endofrecord(1);
}

// The proven machine of the sender as a machine record of the step's kind.
ZqMachine* senderMachine(InboundTransAction& t) {
  return dynamic_cast<ZqMachine*>(t.identity().machine ? t.identity().machine : t.peer());
}

const char* nameOf(ZqMachine* m) { return m ? m->name().data() : "an unknown machine"; }

// The step's read lock for a look at its machines, released at the end of the scope.
class ReadLock {
 public:
  ReadLock(Step* s, const char* fn) : s_(s), fn_(fn) { Step::readLock(s_, fn_, __LINE__); }
  ~ReadLock() { Step::unlock(s_, fn_, __LINE__); }

 private:
  Step* s_;
  const char* fn_;
};

class WriteLock {
 public:
  WriteLock(Step* s, const char* fn) : s_(s), fn_(fn) { Step::writeLock(s_, fn_, __LINE__); }
  ~WriteLock() { release(); }
  void release() {
    if (s_) Step::unlock(s_, fn_, __LINE__);
    s_ = nullptr;
  }

 private:
  Step* s_;
  const char* fn_;
};

bool isMachineOf(ScheddStep* r, ZqMachine* m) {
  for (ZqMachine* x : r->machines)
    if (x == m) return true;
  return false;
}

// The head of a status report (63, 158): the step id and the dispatch time, widened from its
// 32-bit field. prefix starts every message. false (logged) when either cannot be read.
bool readHead(ZqStream& s, const char* prefix, const char* from, bool hier, string& id,
              int64_t& dispatched) {
  if (!s.route(id)) {
    dprintfx(D_ALWAYS, "%sError receiving step id from Startd on %s.\n", prefix, from);
    return false;
  }
  if (hier) dprintfx(D_ENTRY, "@@@ HierarchicalStatusCmd stepid %s\n", id.data());
  int wireTime = 0;
  if (!s.route(wireTime)) {
    dprintfx(D_ALWAYS, "%sError receiving dispatch_time from Startd on %s, for step %s.\n", prefix,
             from, id.data());
    return false;
  }
  dispatched = wireTime;
  return true;
}

// The end of a status report's record; false (logged) when it cannot be read.
bool readEnd(ZqStream& s, const char* prefix, const char* from, const string& id,
             const string& when) {
  if (s.skiprecord()) return true;
  dprintfx(D_ALWAYS,
           "%sError receiving endofrecord for step %s (dispatched at %s) status from Startd on %s.\n",
           prefix, id.data(), when.data(), from);
  return false;
}

}  // namespace

namespace status_update {

bool takeUsage(ScheddStep* r, ZqMachine* m, const DispatchUsage& received) {
  static const char* const fn = "void ScheddStep::initDispatchUsage(ZqMachine*, Status*)";
  Status* st = dispatch::statusOf(r, m);
  if (st == nullptr) return false;
  Step* s = r->step();
  DispatchUsage* du = st->dispatchUsage();
  if (du == nullptr) {
    du = new DispatchUsage;
    du->get_ref(fn);
    st->dispatchUsage(du);
    s->machineUsage(m->name().data())->addDispatchUsage(du);
    du->rel_ref(fn);
  }
  du->assign(received);
  if (++r->acctUpdates >= static_cast<int>(r->machines.size())) {
    s->recalcUsageTotal();
    r->acctUpdates = 0;
  }
  return true;
}

}  // namespace status_update

// ---- 63 ---------------------------------------------------------------------------------------

namespace {

// A report that ends a machine's part is kept with the step before it is answered: once the
// execute-node daemon has its answer it forgets the step, so a daemon restarted before the
// report went through the life cycle applies it again from the store (its pending flag)
// instead of finding that the machine no longer knows the step and running it again. Under
// the step's write lock. The statuses kept (their stored ones); false, with nothing changed,
// when the step could not be written.
struct KeptEnds {
  std::vector<Status*> kept;
  bool has(const Status* s) const { return std::find(kept.begin(), kept.end(), s) != kept.end(); }
};

bool keepEnds(ZmDaemon& d, ScheddStep* r, const std::vector<std::pair<Status*, const Status*>>& ends,
              KeptEnds& out, const char* caller) {
  std::vector<std::unique_ptr<Status>> before;
  for (auto& [stored, got] : ends) {
    before.push_back(std::make_unique<Status>());
    lifecycle::updateStatus(*before.back(), *stored);
    lifecycle::updateStatus(*stored, *got);
    stored->pendingUpdate = 1;
  }
  if (ends.empty() || d.storeStep(r->step(), caller) >= 0) {
    for (auto& e : ends) out.kept.push_back(e.first);
    return true;
  }
  for (size_t i = 0; i < ends.size(); ++i) {
    lifecycle::updateStatus(*ends[i].first, *before[i]);
    ends[i].first->pendingUpdate = 0;
  }
  dprintfx(D_ALWAYS, "%s: Step %s could not be written to the job queue: its end reports are refused.\n",
           caller, r->id().data());
  return false;
}


// Applies one machine's report to the status kept for its part and tells the job's life cycle,
// under the step's write lock. Null, logged, when there is none to apply it to: the machine's
// part is unknown, or it ended before this report (an end kept by this report counts).
Status* applyReport(ZmDaemon& d, ScheddStep* r, ZqMachine* m, const Status& got, const KeptEnds& kept,
                    const char* caller, const string& id, const char* fn) {
  Status* stored = dispatch::statusOf(r, m);
  if (stored == nullptr) {
    dprintfx(D_ALWAYS, "%s: %s Cannot find status object for machine %s.\n", caller, id.data(), m->name().data());
    return nullptr;
  }
  if (stored->isTerminated() && !kept.has(stored)) {
    dprintfx(D_ALWAYS, "%s: %s Status for machine %s is already terminated.\n", caller, id.data(),
             m->name().data());
    return nullptr;
  }
  if (lifecycle::updateStatus(r->step(), *stored, got)) d.storeStep(r->step(), fn);
  lifecycle::jobStatusCommand(m, r);
  return stored;
}

}  // namespace

void StatusUpdateInboundTransaction::do_command() {
  static const char* const fn = "virtual void StatusUpdateInboundTransaction::do_command()";
  static const char* const tag = "StatusUpdateInboundTx";
  ZmDaemon& d = *ZmDaemon::theZmDaemon;
  ZqStream& s = stream();
  ZqMachine* m = senderMachine(*this);
  const char* from = nameOf(m);
  fromStartd(s);
  s.decode();
  status = 0;
  string id;
  int64_t dispatched = 0;
  if (!readHead(s, "STATUS_UPDATE: ", from, false, id, dispatched)) return;
  const string when = timeText(dispatched);
  dprintfx(D_SCHEDD, "STATUS_UPDATE: Received step id %s (dispatched at %s) from Startd on %s.\n",
           id.data(), when.data(), from);
  Element* e = nullptr;
  if (!Element::route_decode(s, e) || dynamic_cast<Status*>(e) == nullptr) {
    dprintfx(D_ALWAYS, "STATUS_UPDATE: Error receiving step %s (dispatched at %s) status from Startd on %s.\n",
             id.data(), when.data(), from);
    if (e) Element::free_elem(e);
    return;
  }
  Status* got = static_cast<Status*>(e);
  got->get_ref(fn);
  struct Drop {
    Status* s;
    ~Drop() { s->rel_ref("virtual void StatusUpdateInboundTransaction::do_command()"); }
  } drop{got};
  if (!readEnd(s, "STATUS_UPDATE: ", from, id, when)) return;
  status = 1;
  ScheddStep* r = d.findStep(id, tag);
  int answer = 1;
  if (r == nullptr) {
    dprintfx(D_ALWAYS, "STATUS_UPDATE: Could not find corresponding ScheddStep for %s (dispatched at %s).\n",
             id.data(), when.data());
    answer = -1;
  } else if (r->step() == nullptr) {
    dprintfx(D_ALWAYS, "STATUS_UPDATE: Could not find corresponding Step for %s (dispatched at %s).\n",
             id.data(), when.data());
    answer = -1;
  } else {
    ReadLock lock(r->step(), fn);
    Status* stored = m ? dispatch::statusOf(r, m) : nullptr;
    const int64_t stepTime = r->step()->dispatchTime;
    if (!scaleacross::otherClusterSenderOk(r->step(), identity(), id, "STATUS_UPDATE")) {
      answer = -1;
    } else if (stored == nullptr) {
      // Only a machine of the step reports on it, and only on its own part.
      dprintfx(D_ALWAYS, "STATUS_UPDATE: %s Cannot find status object for machine %s.\n", id.data(), from);
      answer = -1;
    } else if (stored->isTerminated()) {
      dprintfx(D_ALWAYS, "STATUS_UPDATE: %s Status for machine %s is already terminated.\n", id.data(), from);
      answer = -1;
    } else if (dispatched != 0 && dispatched != narrowed(stepTime)) {
      dprintfx(D_ALWAYS,
               "STATUS_UPDATE: The transaction dispatch time (%s) does not match the step dispatch time (%s), for step %s.\n",
               when.data(), timeText(stepTime).data(), id.data());
      answer = -1;
    } else {
      dprintfx(D_SCHEDD, "STATUS_UPDATE: Found corresponding ScheddStep for %s (dispatched at %s).\n",
               id.data(), when.data());
    }
  }
  KeptEnds kept;
  if (answer == 1 && got->isTerminated()) {
    WriteLock lock(r->step(), fn);
    Status* stored = dispatch::statusOf(r, m);
    if (stored && !stored->isTerminated() && !keepEnds(d, r, {{stored, got}}, kept, "STATUS_UPDATE"))
      answer = -1;
  }
  dprintfx(D_SCHEDD, "STATUS_UPDATE: Step %s receiving status %s from Startd on machine %s.\n", id.data(),
           got->stateName(), from);
  dprintfx(D_ENTRY, "@@@ JobStatus %s stepid %s from %s\n", got->stateName(), id.data(), from);
  // Applied before it is answered: the machine sends its next report on the step only once it
  // has this answer, so the reports of a step go through its life cycle in the order sent.
  if (answer == 1) {
    WriteLock lock(r->step(), fn);
    if (Status* stored = applyReport(d, r, m, *got, kept, "STATUS_UPDATE", id, fn)) {
      if (got->state_code == Status::READY && (r->step()->stepVars().flags & StepVars::MPICH))
        mpich::tryToSendMasterPort(d, r);
      r->step()->updateSmtStatus(m->name(), stored->smtState);
    }
  }
  if (!reply(s, answer)) dprintfx(D_ALWAYS, "STATUS_UPDATE: Error sending acknowledgement for step %s.\n", id.data());
  // A job whose last step just ended leaves; its end is kept already, so the machine need
  // not wait for the job's history and spool files.
  if (answer == 1) d.stepEnded(r);
  if (r) r->rel_stepRef(tag);
}

// ---- 158 --------------------------------------------------------------------------------------

void HierarchicalStatusUpdateInboundTransaction::do_command() {
  static const char* const fn = "virtual void HierarchicalStatusUpdateInboundTransaction::do_command()";
  static const char* const tag = "HierarchicalStatusUpdateInboundTx";
  ZmDaemon& d = *ZmDaemon::theZmDaemon;
  ZqStream& s = stream();
  ZqMachine* sender = senderMachine(*this);
  const char* from = nameOf(sender);
  fromStartd(s);
  s.decode();
  status = 0;
  string id;
  int64_t dispatched = 0;
  if (!readHead(s, "H_STATUS_UPDATE: ", from, true, id, dispatched)) return;
  const string when = timeText(dispatched);
  Step::MachineList list;
  if (!list.route(s)) {
    dprintfx(D_ALWAYS, "H_STATUS_UPDATE: Error receiving step %s (dispatched at %s) status from Startd on %s.\n",
             id.data(), when.data(), from);
    return;
  }
  if (!readEnd(s, "H_STATUS_UPDATE: ", from, id, when)) return;
  status = 1;
  // Every machine named: those told to drop a step this daemon does not know.
  auto dropStep = [&](Vector<string>& names) {
    if (names.size() == 0) return;
    dispatch::sendHierJobCmd(d, id, 161, names, nullptr, dispatched);
  };
  ScheddStep* r = d.findStep(id, tag);
  int answer = 1;
  bool unknown = false;
  if (r == nullptr || r->step() == nullptr) {
    dprintfx(D_ALWAYS, r ? "H_STATUS_UPDATE: Could not find corresponding Step for %s (dispatched at %s).\n"
                         : "H_STATUS_UPDATE: Could not find corresponding ScheddStep for %s (dispatched at %s).\n",
             id.data(), when.data());
    answer = -1;
    unknown = true;
  } else {
    ReadLock lock(r->step(), fn);
    if (sender == nullptr || !isMachineOf(r, sender)) {
      // Only a machine of the step gathers its machines' statuses.
      dprintfx(D_ALWAYS, "H_STATUS_UPDATE: Step %s: the report from %s, no machine of the step, is refused.\n",
               id.data(), from);
      answer = -1;
    } else if (dispatched != 0 && dispatched != narrowed(r->step()->dispatchTime)) {
      dprintfx(D_ALWAYS,
               "H_STATUS_UPDATE: The transaction dispatch time (%s) does not match the step dispatch time (%s), for step %s.\n",
               when.data(), timeText(r->step()->dispatchTime).data(), id.data());
      answer = -1;
      unknown = true;
    } else {
      dprintfx(D_SCHEDD, "H_STATUS_UPDATE: Found corresponding ScheddStep for %s (dispatched at %s).\n",
               id.data(), when.data());
    }
  }
  KeptEnds kept;
  if (answer == 1) {
    WriteLock lock(r->step(), fn);
    std::vector<std::pair<Status*, const Status*>> ends;
    Step::MachineList::cursor_t c = nullptr;
    while (auto* a = list.associations.next(c)) {
      if (a->object == nullptr) break;
      Status* stored = dispatch::statusOf(r, a->object);
      if (stored && a->attribute && a->attribute->isTerminated() && !stored->isTerminated())
        ends.emplace_back(stored, a->attribute);
    }
    if (!keepEnds(d, r, ends, kept, "H_STATUS_UPDATE")) answer = -1;
  }
  if (unknown) {
    Vector<string> names;
    Step::MachineList::cursor_t c = nullptr;
    while (auto* a = list.associations.next(c))
      if (a->object) names.insert(a->object->name());
    dropStep(names);
  }
  // Applied before it is answered, as a machine's own report (63).
  Vector<string> strangers;
  if (answer == 1) {
    WriteLock lock(r->step(), fn);
    bool sendPort = false;
    Step::MachineList::cursor_t c = nullptr;
    while (auto* a = list.associations.next(c)) {
      ZqMachine* m = a->object;
      if (m == nullptr) break;
      if (dispatch::statusOf(r, m) == nullptr) {
        dprintfx(D_ALWAYS, "H_STATUS_UPDATE: %s Cannot find status object for machine %s.\n", id.data(),
                 m->name().data());
        strangers.insert(m->name());
        continue;
      }
      if (a->attribute == nullptr) {
        dprintfx(D_ALWAYS, "H_STATUS_UPDATE:%s Null Status is received for machine %s .\n", id.data(),
                 m->name().data());
        continue;
      }
      dprintfx(D_SCHEDD, "H_STATUS_UPDATE: Step %s receiving status %s from Startd on machine %s.\n",
               id.data(), a->attribute->stateName(), m->name().data());
      if (applyReport(d, r, m, *a->attribute, kept, "H_STATUS_UPDATE", id, fn) == nullptr) continue;
      if (a->attribute->state_code == Status::READY) {
        r->step()->updateSmtStatus(m->name(), a->attribute->smtState);
        if (r->step()->stepVars().flags & StepVars::MPICH) sendPort = true;
      }
      // The machine may have ended the step: the rest of the report changes nothing then.
      if (r->step()->state == Step::COMPLETED || r->step()->state == Step::REMOVED) break;
    }
    if (sendPort) mpich::tryToSendMasterPort(d, r);
  }
  if (!reply(s, answer)) dprintfx(D_ALWAYS, "H_STATUS_UPDATE: Error sending acknowledgement for step %s.\n", id.data());
  if (answer == 1) {
    dropStep(strangers);
    d.stepEnded(r);
  }
  if (r) r->rel_stepRef(tag);
}

// ---- 60 ---------------------------------------------------------------------------------------

void AcctUpdateInboundTransaction::do_command() {
  static const char* const fn = "virtual void AcctUpdateInboundTransaction::do_command()";
  ZmDaemon& d = *ZmDaemon::theZmDaemon;
  ZqStream& s = stream();
  ZqMachine* m = senderMachine(*this);
  const char* from = nameOf(m);
  fromStartd(s);
  s.decode();
  status = 0;
  string id;
  if (!s.route(id)) {
    dprintfx(D_ALWAYS, "ACCT_UPDATE: Cannot receive step id from Startd.\n");
    return;
  }
  dprintfx(D_ENTRY, "@@@ AcctUpdate stepid %s\n", id.data());
  Element* e = nullptr;
  const bool decoded = Element::route_decode(s, e) && dynamic_cast<Status*>(e) != nullptr;
  Status* got = decoded ? static_cast<Status*>(e) : nullptr;
  if (!decoded && e) Element::free_elem(e);
  if (got) got->get_ref(fn);
  ScheddStep* r = d.findStep(id, fn);
  if (decoded) {
    s.skiprecord();
    status = reply(s, r ? 1 : 0);
  }
  if (r == nullptr) {
    dprintfx(D_ALWAYS, "ACCT_UPDATE: Cannot find step %s in the tree.\n", id.data());
  } else {
    WriteLock lock(r->step(), fn);
    if (!scaleacross::otherClusterSenderOk(r->step(), identity(), id, "ACCT_UPDATE")) {
    } else if (m == nullptr || dispatch::statusOf(r, m) == nullptr || !isMachineOf(r, m)) {
      dprintfx(D_ALWAYS, "ACCT_UPDATE: Step %s cannot find status object for %s.\n", id.data(), from);
    } else if (!decoded) {
      dprintfx(D_ALWAYS, "ACCT_UPDATE: %s cannot receive usage from Startd for %s.\n", id.data(), from);
    } else if (got->dispatchUsage() == nullptr) {
      dprintfx(D_ALWAYS, "ACCT_UPDATE: %s cannot receive usage from Startd for %s.\n", id.data(), from);
    } else {
      status_update::takeUsage(r, m, *got->dispatchUsage());
      dprintfx(D_SCHEDD, "ACCT_UPDATE: Step %s received usage from Startd for %s.\n", id.data(), from);
    }
  }
  if (r) r->rel_stepRef(fn);
  if (got) got->rel_ref(fn);
}

// ---- 160 --------------------------------------------------------------------------------------

void HierarchicalAcctUpdateInboundTransaction::do_command() {
  static const char* const fn = "virtual void HierarchicalAcctUpdateInboundTransaction::do_command()";
  static const char* const tag = "HierarchicalAcctUpdateInboundTx";
  ZmDaemon& d = *ZmDaemon::theZmDaemon;
  ZqStream& s = stream();
  ZqMachine* sender = senderMachine(*this);
  const char* from = nameOf(sender);
  fromStartd(s);
  s.decode();
  status = 0;
  string id;
  if (!s.route(id)) {
    dprintfx(D_ALWAYS, "H_ACCT_UPDATE: Error receiving step id from Startd on %s.\n", from);
    return;
  }
  dprintfx(D_ENTRY, "@@@ HierarchicalAcctCmd stepid %s from %s\n", id.data(), from);
  Step::MachineList list;
  if (!list.route(s) || !s.skiprecord()) {
    dprintfx(D_ALWAYS, "H_ACCT_UPDATE: Error receiving step %s accounting from Startd on %s.\n", id.data(), from);
    return;
  }
  ScheddStep* r = d.findStep(id, tag);
  int answer = 1;
  if (r == nullptr) {
    dprintfx(D_ALWAYS, "H_ACCT_UPDATE: Could not find corresponding ScheddStep for %s .\n", id.data());
    answer = -1;
  } else if (r->step() == nullptr) {
    dprintfx(D_ALWAYS, "H_ACCT_UPDATE: Could not find corresponding Step for %s .\n", id.data());
    answer = -1;
  } else {
    ReadLock lock(r->step(), fn);
    if (sender == nullptr || !isMachineOf(r, sender)) {
      dprintfx(D_ALWAYS, "H_ACCT_UPDATE: Step %s: the report from %s, no machine of the step, is refused.\n",
               id.data(), from);
      answer = -1;
    } else {
      dprintfx(D_SCHEDD, "H_ACCT_UPDATE: Found corresponding ScheddStep for %s .\n", id.data());
    }
  }
  status = reply(s, answer);
  if (!status) dprintfx(D_ALWAYS, "H_ACCT_UPDATE: Error sending acknowledgement for step %s.\n", id.data());
  if (answer == 1) {
    WriteLock lock(r->step(), fn);
    Step::MachineList::cursor_t c = nullptr;
    while (auto* a = list.associations.next(c)) {
      ZqMachine* m = a->object;
      if (m == nullptr) break;
      if (dispatch::statusOf(r, m) == nullptr || !isMachineOf(r, m)) {
        dprintfx(D_ALWAYS, "H_ACCT_UPDATE: %s Cannot find status object for machine %s.\n", id.data(),
                 m->name().data());
      } else if (a->attribute == nullptr || a->attribute->dispatchUsage() == nullptr) {
        dprintfx(D_ALWAYS, "H_ACCT_UPDATE:%s Null Status is received for machine %s .\n", id.data(),
                 m->name().data());
      } else {
        status_update::takeUsage(r, m, *a->attribute->dispatchUsage());
        dprintfx(D_SCHEDD, "H_ACCT_UPDATE: Step %s received usage from Startd for %s.\n", id.data(),
                 m->name().data());
      }
    }
  }
  if (r) r->rel_stepRef(tag);
}
