// The backfill scheduler's START_CLASS rules: a step of a class may start on a machine only
// while the machine runs fewer tasks of the classes its rule names (or of all classes,
// "avodadures", less the classes the rule leaves out) than the rule's limits; the
// "avodadures" stanza's rule holds for every class. Counts are the virtual ones over the
// window of spaces, with the planned requirement when asked, added in 64 bits.
#include <climits>
#include <cstdint>

#include "cm/machine/cmMachine.h"
#include "cm/model/ClassRec.h"
#include "cm/model/RunClassRec.h"
#include "cm/model/cmStep.h"
#include "cm/sched/Scheduler.h"
#include "lib/model/Node.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/Debug.h"
#include "zqapi/util/TextUtil.h"
#include "lib/util/Saturating.h"

namespace {

bool isAll(const char* name) { return stricmp(name, "avodadures") == 0; }

// The list drops a text it already holds, but the log line is written each time.
void refuse(const string& text) {
  SchedulingReasons::addReason(text);
  dprintfx(D_NEGOTIATE, "%s", text.data());
}

}  // namespace

// Reads the stanza again only when the configuration count has changed since the last read. The
// count is taken before the read, so a change that comes in during it makes the next call read
// again.
const StartClassRule& Hard::avodaduresRule() {
  const int count = ZqConfig::global_config_count.load();
  if (count != avodadures_config_) {
    getCMStartclass("avodadures", avodadures_rule_);
    avodadures_config_ = count;
  }
  return avodadures_rule_;
}

// Tests the step's own class rule first, then the "avodadures" stanza, and returns -1 at the first
// limit met, with the reason recorded; 0 means that no limit refused the step, or that step or
// machine is null.
int Hard::checkStartClass(cmStep* step, cmMachine* machine, bool with_requirement) {
  if (step == nullptr || machine == nullptr) return 0;
  const char* id = step->id().data();
  const char* name = machine->name().data();
  const char* cls = step->stepVars().className.data();
  string text;
  if (StartClassRec* rule = step->class_rec ? step->class_rec->start_rule : nullptr) {
    for (int i = 0; i < rule->count(); ++i) {
      const char* c = rule->class_names[static_cast<size_t>(i)].data();
      // A name without a limit at the same place gets INT_MAX, so the lookup stays inside limits.
      const int64_t limit = i < static_cast<int>(rule->limits.size()) ? rule->limits[static_cast<size_t>(i)] : INT_MAX;
      if (!isAll(c)) {
        RunClassRec* rc = machine->find_runclass(c);
        if (rc == nullptr) continue;
        const int64_t running = rc->steps.getVirtual();
        const int64_t req = with_requirement ? rc->steps.getAmountRequirement() : 0;
        // With a limit of 4 and 3 running, 3 + 0 passes; a requirement of 1 makes 4, which is not
        // below 4, and refuses.
        if (running + req < limit) continue;
        dprintfToBuf(text, 3,
                     "Step %s cannot run on machine %s because of the START_CLASS[%s] constraint of %d for class %s. "
                     "Class %s tasks running = %d, req = %d.\n",
                     id, name, cls, clampInt(limit), c, c, clampInt(running), clampInt(req));
        refuse(text);
        return -1;
      }
      // For all classes the excluded tasks come off the machine's total: 10 running, 1 required
      // and 4 excluded give 7, which passes a limit of 8; at a limit of 7 the step is refused and
      // the text shows 6 running.
      int64_t excluded = 0;
      for (const string& x : rule->excluded_class_names)
        if (RunClassRec* rc = machine->find_runclass(x.data())) excluded += rc->steps.getVirtual();
      const int64_t running = machine->tasks_running.getVirtual();
      const int64_t req = with_requirement ? machine->tasks_running.getAmountRequirement() : 0;
      if (running + req - excluded < limit) continue;
      dprintfToBuf(text, 3,
                   "Step %s cannot run on machine %s because of the START_CLASS[%s] constraint of %d for "
                   "\"avodadures\". Total tasks running = %d, req = %d.\n",
                   id, name, cls, clampInt(limit), clampInt(running - excluded), clampInt(req));
      refuse(text);
      return -1;
    }
  }
  for (const StartClassRule::Entry& e : avodaduresRule().entries) {
    const char* c = e.name.data();
    // An entry for the step's own class is passed over, so this loop refuses only on account of
    // other classes.
    if (strcmpx(c, cls) == 0) continue;
    RunClassRec* rc = machine->find_runclass(c);
    if (rc == nullptr) continue;
    const int64_t running = rc->steps.getVirtual();
    const int64_t req = with_requirement ? rc->steps.getAmountRequirement() : 0;
    if (running + req < e.limit) continue;
    dprintfToBuf(text, 3,
                 "Step %s cannot run on machine %s because of the START_CLASS[\"avodadures\"] constraint of %d for "
                 "class %s. Class %s tasks running = %d, req = %d.\n",
                 id, name, e.limit, c, c, clampInt(running), clampInt(req));
    refuse(text);
    return -1;
  }
  return 0;
}

// Checks each machine assigned to the step's nodes and stops at the first refusal; a step with no
// such machine gets 0.
int Hard::checkStartClass(cmStep* step, bool with_requirement) {
  int result = 0;
  if (step->serialNode()) return result;  // placed nowhere
  UiLink<Node>* link = nullptr;
  for (Node* n = step->getFirstNode(link); n; n = step->getNextNode(link)) {
    Node::MachineList::cursor_t each = nullptr;
    while (auto* a = n->machines.associations.next(each)) {
      auto* m = dynamic_cast<cmMachine*>(a->object);
      if (m == nullptr) continue;
      result = checkStartClass(step, m, with_requirement);
      if (result < 0) return result;
    }
  }
  return result;
}
