/*
 * Keeps the negotiator's record of a job class: limits and adapter lists from its configuration
 * stanza, start and preemption rules, and two queues of steps in priority order. The constructor
 * reads only the stanza; reconfig reads it again, rebuilds both rules and has the waiting steps
 * scanned anew when the first node option changes. scan collects from both queues the steps a
 * scanner accepts. The static functions with two untyped arguments have the shape of list
 * callbacks and raise an exception on arguments they do not expect.
 */
#include "cm/model/ClassRec.h"

#include <cstring>
#include <utility>

#include "cm/model/ClassRules.h"
#include "cm/model/Compare.h"
#include "cm/model/ScanSteps.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "zqapi/config/ZqStanza.h"
#include "zqapi/log/Debug.h"

namespace {
// The stanza of a class, else the "default" class stanza; null when neither exists.
ZqStanza* classStanza(const char* name) {
  // The callers give the stanza back with rel_ref after their last read from it, whichever of the
  // two lookups supplied it.
  ZqStanza* s = ZqConfig::find_stanza(name, ZQ_STANZA_CLASS);
  return s ? s : ZqConfig::get_stanza("default", ZQ_STANZA_CLASS);
}
}  // namespace

int class_name_compare(void* record, void* key) {
  return strcmpx(static_cast<ClassRec*>(record)->name, static_cast<const char*>(key));
}

// The reference is taken before the step enters the list, so each listed step holds one that the
// user of the list has to release. Steps the scanner rejects get none.
void ScanSteps::update_step_list(cmStep* step, Vector<cmStep*>* list, ScanSteps* scanner) {
  if (!step || !list || !scanner)
    ZQEXCEPT("Invalid entry to update_step_list (%p %p %p).", static_cast<void*>(step),
             static_cast<void*>(list), static_cast<void*>(scanner));
  if (!scanner->check(step)) return;
  step->get_ref("ScanSteps::update_step_list");
  list->insert(step);
}

// Without a stanza the constructor returns early and valid_ is not set, so the record exists but
// does not count as usable. The start and preemption rules are not read here.
ClassRec::ClassRec(const char* n)
    : name(strdupx(n)), waiting_queue(step_prio_compare), not_queued_queue(step_prio_compare) {
  ZqStanza* s = classStanza(name);
  if (s == nullptr) {
    dprintfx(D_ALWAYS, "ClassRec: Class stanza is NULL.\n");
    return;
  }
  takeLimits(s);
  if (firstNodeOption(s)) class_flags |= FIRST_NODE_SPECIAL;
  is_data_stage = stricmp(name, "data_stage") == 0 ? 1 : 0;
  dprintfx(D_FULLDEBUG, "Classrec %s, max_total_tasks = %d\n", name, max_total_tasks);
  s->rel_ref("ClassRec::ClassRec(char*)");
  valid_ = true;
}

ClassRec::~ClassRec() {
  delete preempt_rule;
  delete start_rule;
  delete[] name;
}

void ClassRec::takeLimits(ZqStanza* s) {
  maxjobs = s->get_int("maxjobs", -1);
  // The class's own max_top_dogs wins, then the cluster's MAX_TOP_DOGS, then 1. With 4 in the
  // cluster and nothing in the class stanza, the class gets 4.
  const int topDogs =
      ZqConfig::this_cluster ? ZqConfig::this_cluster->get_int("MAX_TOP_DOGS", 1) : 1;
  max_top_dogs = s->get_int("max_top_dogs", topDogs);
  max_total_tasks = s->get_int("max_total_tasks", -1);
  fastpath = s->get_bool("fastpath", 0) ? 1 : 0;
  for (auto [key, list] : {std::pair{"include_gx", &include_gx}, std::pair{"exclude_gx", &exclude_gx}}) {
    SimpleVector<string> words(0, 5);
    s->get_list(key, words);
    // Cleared first because reconfig runs this again: the new words must replace the old ones, not
    // add to them.
    list->clear();
    for (int i = 0; i < words.size(); ++i) list->push_back(words[i]);
  }
}

// Exclusion wins over inclusion, and "all" in any letter case matches every name. With "all"
// excluded nothing is usable, even a name in include_gx; with both lists empty everything is.
bool ClassRec::canUseGxClass(const string& bp) const {
  auto listed = [&bp](const std::vector<string>& l) {
    for (const string& w : l)
      if (w == bp || stricmp(w.data(), "all") == 0) return true;
    return false;
  };
  if (listed(exclude_gx)) return false;
  return include_gx.empty() || listed(include_gx);
}

int ClassRec::firstNodeOption(ZqStanza* s) { return s->get_bool("master_node_requirement", 0); }

// The old rule goes first, so a class whose rule was removed ends with a null start_rule. A rule
// that is set has at least one entry, and its names, limits and classes run in parallel by index.
void ClassRec::readStartClass() {
  StartClassRule rule;
  const int has = getCMStartclass(name, rule);
  delete start_rule;
  start_rule = nullptr;
  if (!has) return;
  StartClassRec* r = new StartClassRec;
  for (const StartClassRule::Entry& e : rule.entries) {
    r->class_names.push_back(e.name);
    r->limits.push_back(e.limit);
    // This reserved name stands for no class record, so its entry keeps name and limit with a null
    // pointer; readers of classes must allow for null.
    r->classes.push_back(stricmp(e.name.data(), "avodadures") == 0
                             ? nullptr
                             : cmModel::the().do_find_class(e.name.data()));
  }
  r->excluded_class_names = rule.excluded;
  if (r->count() > 0)
    start_rule = r;
  else
    delete r;
}

void ClassRec::readPreemptClass() {
  PreemptClassRule rule;
  const int has = getPreemptclass(name, rule);
  delete preempt_rule;
  preempt_rule = nullptr;
  if (!has) return;
  PreemptClassRec* r = new PreemptClassRec;
  for (size_t i = 0; i < rule.entries.size(); ++i) {
    const PreemptClassRule::Entry& e = rule.entries[i];
    if (strcmpx(e.name.data(), "data_stage") == 0) continue;
    r->class_names.push_back(e.name);
    r->selection_modes.push_back(e.mode);
    r->preempt_methods.push_back(e.method);
    // Keeps the position in the configured rule, which differs from the position here once a
    // data_stage entry is skipped: for a, data_stage, b the indexes are 0 and 2.
    r->rule_indexes.push_back(static_cast<int>(i));
    r->classes.push_back(strcmpx(e.name.data(), "avodadures") == 0
                             ? nullptr
                             : cmModel::the().do_get_class(e.name.data()));
  }
  if (r->count() > 0)
    preempt_rule = r;
  else
    delete r;
}

// Flags the class and gives each waiting step a new change stamp under its write lock. Steps in
// not_queued_queue are not stamped. The flag stays up until set_scan_off clears it.
void ClassRec::rescan_class() {
  static const char* const fn = "void ClassRec::rescan_class()";
  class_flags |= NEEDS_SCAN;
  waiting_queue.do_scan(
      [](cmStep* step, void*, void*) {
        Step::writeLock(step, fn, __LINE__);
        step->change_stamp = cmModel::the().microStamp();
        Step::unlock(step, fn, __LINE__);
      },
      nullptr, nullptr);
}

void ClassRec::reconfig(ClassRec* c, void* a, void* b) {
  if (!c || a || b)
    ZQEXCEPT("Invalid entry to ClassRec::reconfig (%p %p %p).", static_cast<void*>(c), a, b);
  ZqStanza* s = classStanza(c->name);
  if (s == nullptr) {
    // Nothing to refresh from: the record keeps the limits it has.
    dprintfx(D_ALWAYS, "ClassRec::reconfig: Class stanza is NULL.\n");
    return;
  }
  dprintfx(D_FULLDEBUG, "ClassRec::reconfig:: class name = %s\n", c->name);
  c->takeLimits(s);
  dprintfx(D_FULLDEBUG, "Classrec::reconfig %s, max_total_tasks = %d\n", c->name,
           c->max_total_tasks);
  c->readPreemptClass();
  c->readStartClass();
  const bool on = firstNodeOption(s) != 0;
  const bool was = (c->class_flags & FIRST_NODE_SPECIAL) != 0;
  // Only a change of the option costs a rescan. The exclusive or sets the flag correctly just
  // because the two values are known to differ here.
  if (on != was) {
    c->rescan_class();
    c->class_flags ^= FIRST_NODE_SPECIAL;
  }
  s->rel_ref("static void ClassRec::reconfig(ClassRec*, void*, void*)");
}

void ClassRec::scan(ClassRec* c, void* steps, void* scanner) {
  if (!c || !steps || !scanner)
    ZQEXCEPT("Invalid entry to ClassRec::scan (%p %p %p).", static_cast<void*>(c), steps, scanner);
  // Bundles list and scanner into one argument for the callback, which serves both queues, the
  // waiting steps first.
  struct Pair {
    Vector<cmStep*>* list;
    ScanSteps* scanner;
  } pair{static_cast<Vector<cmStep*>*>(steps), static_cast<ScanSteps*>(scanner)};
  auto each = [](cmStep* step, void* p, void*) {
    Pair* q = static_cast<Pair*>(p);
    ScanSteps::update_step_list(step, q->list, q->scanner);
  };
  c->waiting_queue.do_scan(each, &pair, nullptr);
  c->not_queued_queue.do_scan(each, &pair, nullptr);
}

void ClassRec::set_scan_off(ClassRec* c, void* a, void* b) {
  if (!c || a || b)
    ZQEXCEPT("Invalid entry to ClassRec::set_scan_off (%p %p %p).", static_cast<void*>(c), a, b);
  c->class_flags &= ~NEEDS_SCAN;
}
