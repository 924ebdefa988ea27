/*
 * Answers a class query by adding up, over the machines it is shown, how many slots each class
 * has, how many are free, and which limits hold them back. send_status hands machines to
 * add_machine, which passes them to AddMachineClasses to fill four parallel arrays. The filter
 * must be set before that walk. Afterwards do_command sends the arrays, then one settings object
 * per class in the same order, then an ending integer.
 */
#include "cm/trans/ClassQuery.h"

#include <algorithm>
#include <climits>

#include "cm/daemon/cm.h"
#include "cm/machine/cmMachine.h"
#include "cm/model/ClassRec.h"
#include "cm/model/RunClassRec.h"
#include "cm/model/cmModel.h"
#include "lib/model/QueryParms.h"
#include "lib/model/ZqClass.h"
#include "lib/model/ZqRunpolicy.h"
#include "lib/object/Element.h"
#include "zqapi/config/ZqStanza.h"
#include "zqapi/log/Debug.h"

namespace {

// A negative limit means none. As INT_MAX it drops out of the minimums and comparisons below:
// min(4, INT_MAX) is 4. Zero stays zero and leaves no slot.
int unlimited(int limit) { return limit < 0 ? INT_MAX : limit; }

}  // namespace

// Returns the class's position, appending it with zero counts when it is new. All four arrays grow
// together here, so one index fits them all.
int QueryClassesInboundTransaction::entry(const string& name) {
  for (int i = 0; i < class_names.size(); ++i)
    if (strcmpx(class_names[i].data(), name.data()) == 0) return i;
  dprintfx(D_ALWAYS, "QueryClasses: %s added to class_names\n", name.data());
  class_names.insert(name);
  maximum_slots.insert(0);
  free_slots.insert(0);
  constraints.insert(0);
  return class_names.size() - 1;
}

int QueryClassesInboundTransaction::add_machine(cmMachine* machine, void* command) {
  static_cast<QueryClassesInboundTransaction*>(command)->AddMachineClasses(machine);
  return 1;
}

void QueryClassesInboundTransaction::AddMachineClasses(cmMachine* m) {
  static const char* const fn = "void QueryClassesInboundTransaction::AddMachineClasses(ZqMachine*)";
  const char* state = m->startd_state.data();
  const ZqRunpolicy* policy = m->runpolicy();
  // A machine that is down or has no run policy adds nothing, not even a class name. A draining,
  // suspended or flushing one still counts towards the maximum, with no free slots.
  if (strcmpx(state, "Down") == 0 || policy == nullptr) return;
  const bool unavailable = strcmpx(state, "Drain") == 0 || strcmpx(state, "Suspend") == 0 ||
                           strcmpx(state, "Flush") == 0;
  const int L1 = unlimited(policy->get_max_tasks_per_machine());
  const int L2 = unlimited(policy->get_dstg_max_tasks_per_machine());
  const int M1 = m->steps_running.getReal();
  const int M2 = m->dstg_tasks_run.getReal();
  cmModel& model = cmModel::the();
  for (const ZqRunclass& rc : policy->runclasses) {
    if (filtered_) {
      bool listed = false;
      for (int i = 0; i < class_list.size() && !listed; ++i)
        listed = strcmpx(class_list[i].data(), rc.name.data()) == 0;
      if (!listed) continue;
    }
    const int S = rc.max_count;
    RunClassRec* usage = m->find_runclass(rc.name.data());
    const int R = usage ? usage->steps.getReal() : 0;
    const bool dstg = usage && usage->class_rec && usage->class_rec->is_data_stage;
    const int L = dstg ? L2 : L1;
    const int M = dstg ? M2 : M1;
    const bool full = M >= L;
    // With a machine limit of 2 and 5 slots for the class, both bits are set and the maximum is 2.
    int constraint = L < S ? HELD_BY_STARTERS | STARTERS_BELOW_SLOTS : 0;
    const int maximum = std::min(S, L);
    int free = 0;
    if ((rc.flags & 0x2) || unavailable || full) {
      // Free stays 0 on this branch. The starter bit is added only for a full machine, so draining
      // alone does not set it.
      if (full) constraint |= HELD_BY_STARTERS;
    } else {
      // With S 4, R 1, L 10 and M 8, the class has 3 slots left but the machine only 2 starters:
      // free is 2 and the starter limit is marked as the cause.
      const int f1 = std::max(S - R, 0);
      const int f2 = std::max(L - M, 0);
      if (f1 > f2 || f2 == 0) constraint |= HELD_BY_STARTERS;
      free = std::min(f1, f2);
    }
    lock_read(model.classpath.lock(), fn, "classpath");
    if (ClassRec* c = model.do_find_class(rc.name.data())) {
      const int running = c->steps_running.getReal();
      // A negative maxjobs sets no limit, and 0 closes the class outright. With maxjobs 3 and 3
      // steps running, this machine's free slots drop to 0 however much room it has.
      if (c->maxjobs == 0 || (c->maxjobs > 0 && c->maxjobs <= running)) {
        constraint |= CLASS_AT_MAX;
        free = 0;
        dprintfx(D_FULLDEBUG, "QueryClasses: class %s: steps_running: %d ; max_steps_running: %d\n",
                 rc.name.data(), running, c->maxjobs);
      }
    }
    lock_release(model.classpath.lock(), fn, "classpath");
    const int k = entry(rc.name);
    // Counts add up while the bits accumulate, so a set bit means that at least one machine met
    // that limit, not that all did.
    free_slots[k] += free;
    maximum_slots[k] += maximum;
    constraints[k] |= constraint;
  }
}

void QueryClassesInboundTransaction::do_command() {
  dprintfx(D_FULLDEBUG, "Got Query classes command\n");
  dprintfx(D_ENTRY, "@@@ QueryClasses\n");
  QueryParms parms;
  if (!decode_request(parms) || !take_proven_user("Query classes")) {
    dprintfx(D_ALWAYS, "Error found processing Query classes command\n");
    status = send_ending_integer();
    return;
  }
  class_list = parms.classes;
  filtered_ = (parms.flags & QueryParms::QUERY_CLASS) != 0;
  // The code below relies on the walk being finished when this call returns, because the arrays
  // are sent as they then stand.
  cm::thecm->send_status(add_machine, this);
  ZqStream& s = stream();
  s.encode();
  struct List {
    const char* name;
    Element* value;
  } lists[] = {{"class_names", Element::allocate_array(KIND_String, class_names)},
               {"maximum_slots", Element::allocate_array(KIND_Integer, maximum_slots)},
               {"free_slots", Element::allocate_array(KIND_Integer, free_slots)},
               {"constraints", Element::allocate_array(KIND_Integer, constraints)}};
  for (List& l : lists) {
    if (!Element::route_element(s, l.value))
      dprintfx(D_ALWAYS, "QueryClasses: failed to send %s\n", l.name);
    // Each list is freed whether or not it was sent, and a failed one does not keep the next from
    // being tried.
    Element::free_elem(l.value);
  }
  // Then each class's own settings, in the order of class_names, from this negotiator's
  // class stanzas: a tool asking another cluster must not show its own configuration.
  for (int i = 0; i < class_names.size(); ++i) {
    static const char* const fn = "void QueryClassesInboundTransaction::do_command()";
    ZqStanza* st = ZqConfig::find_stanza(class_names[i].data(), ZQ_STANZA_CLASS);
    // A class without a stanza of its own gets the default stanza's settings, still under its own
    // name.
    if (st == nullptr) st = ZqConfig::get_stanza("default", ZQ_STANZA_CLASS);
    auto* c = new ZqClass;
    c->get_ref(fn);
    string bad;
    c->init(class_names[i].data(), st, &bad);
    if (st) st->rel_ref(fn);
    if (bad.length())
      dprintfx(D_ALWAYS, "QueryClasses: class %s: values that do not read are left out: %s\n",
               class_names[i].data(), bad.data());
    Element* e = c;
    const bool sent = Element::route_element(s, e);
    c->rel_ref(fn);
    if (!sent) {
      dprintfx(D_ALWAYS, "QueryClasses: failed to send class %s\n", class_names[i].data());
      // A failed send ends the settings, but the ending integer is still attempted and decides the
      // status.
      break;
    }
  }
  status = send_ending_integer();
}
