// Machines that died under a step, as the central manager reports them (2).
#include "schedd/steps/MachineFailure.h"

#include "lib/model/Status.h"
#include "lib/model/Step.h"
#include "lib/object/Element.h"
#include "schedd/steps/StepDispatch.h"
#include "schedd/steps/StepLifeCycle.h"
#include "schedd/daemon/ZmDaemon.h"
#include "zqapi/log/Debug.h"

namespace machinefailure {

// Works in two passes. The first only looks up the names and collects the live machines, so one
// unknown name ends the call before a state has changed; the second changes the states. The caller
// keeps saved and changed to be able to undo the marking later, and last for the life cycle.
int updateStatusObjects(ZmDaemon& d, ScheddStep* r, const SimpleVector<string>& names,
                        ZqMachine*& last, SimpleVector<int>& saved,
                        SimpleVector<ZqMachine*>& changed) {
  static const char* const fn = "int MachineFailureInboundTransaction::updateStatusObjects()";
  last = nullptr;
  for (int i = 0; i < names.size(); ++i) {
    auto* m = dynamic_cast<ZqMachine*>(Machine::find_machine(names[i].data()));
    Status* st = m ? dispatch::statusOf(r, m) : nullptr;
    if (st == nullptr) {
      dprintfx(D_ALWAYS, "MACH_FAILURE: Machine %s, is not allocated to job step %s.\n",
               names[i].data(), r->id().data());
      changed.clear();
      return -1;
    }
    // Machines that have terminated, or whose state is NONE or SKIPPED, are passed over without an
    // error. With A running and B terminated, changed holds A alone; with only B reported it stays
    // empty and the result is -2.
    if (!st->isTerminated() && st->state_code != Status::NONE && st->state_code != Status::SKIPPED) {
      changed.insert(m);
      last = m;
    }
  }
  if (changed.size() == 0) return -2;
  for (int i = 0; i < changed.size(); ++i) {
    Status* st = dispatch::statusOf(r, changed[i]);
    // saved runs parallel to changed: undo gives saved[i] back to changed[i], so the code has to
    // be taken before it is overwritten.
    saved.insert(st->state_code);
    st->savedState = st->state_code;
    st->state_code = Status::MACHINE_FAILED;
  }
  string text("The following machines failed while attempting to run the job step:\n");
  // The text lists each reported name, also those passed over above, and is put on the status of
  // one machine only.
  for (int i = 0; i < names.size(); ++i) text += string("\t") + names[i] + "\n";
  Status* lastStatus = dispatch::statusOf(r, last);
  // Stored with the flag: a daemon that stops before the life cycle has taken the failure
  // applies it after its restart.
  lastStatus->pendingUpdate = 1;
  lastStatus->setMessage(text.data(), 2);
  if (d.storeStep(r->step(), fn) < 0) {
    undo(d, r, saved, changed);
    return 0;
  }
  // Cleared in memory after the store, so the stored copy keeps the flag while this daemon goes on
  // to apply the failure itself.
  for (int i = 0; i < changed.size(); ++i) dispatch::statusOf(r, changed[i])->pendingUpdate = 0;
  return 1;
}

// Stores the step again after clearing the flag and the message, so that the stored copy has no
// failure left to apply after a restart.
void undo(ZmDaemon& d, ScheddStep* r, SimpleVector<int>& saved, SimpleVector<ZqMachine*>& changed) {
  for (int i = 0; i < changed.size() && i < saved.size(); ++i) {
    Status* st = dispatch::statusOf(r, changed[i]);
    st->state_code = saved[i];
    st->pendingUpdate = 0;
    st->message = "";
    st->messageLevel = 0;
  }
  d.storeStep(r->step(), "MachineFailureInboundTransaction::undo");
}

}  // namespace machinefailure

// Reads the step id, then the machine list, and answers with one integer. If either cannot be
// decoded it returns with status 0 and sends no answer.
void MachineFailureInboundTransaction::do_command() {
  static const char* const tag = "MachineFailureInboundTx";
  static const char* const fn = "virtual void MachineFailureInboundTransaction::do_command()";
  ZqStream& s = stream();
  status = 0;
  const char* from = identity().host.length() ? identity().host.data() : "an unknown machine";
  s.decode();
  Element* e = nullptr;
  if (!Element::route_decode(s, e) || e == nullptr) {
    dprintfx(D_ALWAYS, "MACH_FAILURE: Error receiving step id from Central Manager on %s.\n", from);
    Element::free_elem(e);
    return;
  }
  string id;
  e->to_string(id);
  Element::free_elem(e);
  dprintfx(D_ENTRY, "@@@ MACHINE_FAILURE received from CM stepid %s\n", id.data());
  dprintfx(D_SCHEDD, "MACH_FAILURE: Received step id %s from Central Manager on %s.\n", id.data(), from);
  e = nullptr;
  SimpleVector<string> names(0, 5);
  if (!Element::route_decode(s, e) || e == nullptr || !e->to_vector(names)) {
    dprintfx(D_ALWAYS, "MACH_FAILURE: Error receiving machine list from Central Manager on %s.\n", from);
    Element::free_elem(e);
    return;
  }
  Element::free_elem(e);
  s.skiprecord();
  if (dprintf_flag_is_set(D_SCHEDD)) {
    string shown;
    for (int i = 0; i < names.size(); ++i) shown += string(" ") + names[i];
    dprintfx(D_SCHEDD, "MACH_FAILURE: Received %d failed machines:%s\n", names.size(), shown.data());
  }
  ZmDaemon& d = *ZmDaemon::theZmDaemon;
  // This value is the answer when the step is not found, the same as for a machine that is not
  // allocated to it.
  int result = -1;
  ScheddStep* r = d.findStep(id, tag);
  ZqMachine* last = nullptr;
  SimpleVector<int> saved(0, 5);
  SimpleVector<ZqMachine*> changed(0, 5);
  if (r == nullptr) {
    dprintfx(D_ALWAYS, "MACH_FAILURE: Could not find corresponding ScheddStep for %s.\n", id.data());
  } else {
    dprintfx(D_SCHEDD, "MACH_FAILURE: Found corresponding ScheddStep for %s.\n", id.data());
    // Held from the marking through the answer to the life cycle or the undo, so the codes in
    // saved still fit the step when undo puts them back.
    Step::writeLock(r->step(), fn, __LINE__);
    dprintfx(D_SCHEDD, "MACH_FAILURE: Found corresponding step for %s.\n", id.data());
    result = machinefailure::updateStatusObjects(d, r, names, last, saved, changed);
  }
  s.encode();
  const bool sent = s.route(result) && s.endofrecord(1);
  if (!sent) dprintfx(D_ALWAYS, "MACH_FAILURE: Error sending acknowledgement for step %s.\n", id.data());
  if (r) {
    // Only 1 leaves something to apply or take back: after 0 the marking is already undone, and a
    // negative result changed no state.
    if (result > 0) {
      if (sent)
        lifecycle::jobStatusCommand(last, r);
      else
        machinefailure::undo(d, r, saved, changed);
    }
    Step::unlock(r->step(), fn, __LINE__);
    // Runs after the unlock but before the reference taken by findStep under the same tag is
    // released, because r is still used here.
    d.stepEnded(r);
    r->rel_stepRef(tag);
  }
  status = sent ? 1 : 0;
}
