// The preemption rules between steps: which PREEMPT_CLASS entry of the preempting step's class
// covers the other step, and how entries combine over coscheduled steps; and the step's
// preemption history and the release of its charge when it is preempted.
#include <time.h>

#include <set>
#include <string>

#include "cm/daemon/cm.h"
#include "cm/model/ClassRec.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmStep.h"
#include "cm/queues/StepQueues.h"

namespace {
// The step's alive coscheduled partners when it is coscheduled, else the step alone; empty
// for a coscheduled step whose job has none alive.
std::vector<cmStep*> partners(cmStep* s) {
  std::vector<cmStep*> out;
  if (!s->isCoscheduled()) {
    out.push_back(s);
    return out;
  }
  if (s->cm_job == nullptr) return out;
  UiLink<Step>* link = nullptr;
  for (Step* p = s->cm_job->getFirstCoscheduleStep(link); p;
       p = s->cm_job->getNextCoscheduleStep(link))
    if (cmStep* c = dynamic_cast<cmStep*>(p)) out.push_back(c);
  return out;
}

void combine(int m, int t, int& mode, int& method) {
  if (cmStep::modePrecedence(m) > cmStep::modePrecedence(mode)) mode = m;
  if (cmStep::methodPrecedence(t) > cmStep::methodPrecedence(method)) method = t;
}

bool hasRule(cmStep* s) {
  return s->class_rec && s->class_rec->preempt_rule && s->class_rec->preempt_rule->count() > 0;
}
}  // namespace

int cmStep::modePrecedence(int mode) {
  switch (mode) {
    case 0: return 1;
    case 1: return 0;
    default: return -1;
  }
}

int cmStep::methodPrecedence(int method) {
  static const int table[] = {0, 3, 4, 2, 1};
  return method >= 0 && method <= 4 ? table[method] : -1;
}

int cmStep::getPreemptRuleForSingleStep(cmStep* other, int& mode, int& method) {
  if (other == nullptr || class_rec == other->class_rec) return 0;
  PreemptClassRec* rule = class_rec ? class_rec->preempt_rule : nullptr;
  if (rule == nullptr) return 0;
  for (int i = 0; i < rule->count(); ++i) {
    const size_t k = static_cast<size_t>(i);
    const bool applies = (rule->classes[k] && rule->classes[k] == other->class_rec) ||
                         strcmpx(rule->class_names[k].data(), "avodadures") == 0;
    if (applies) {
      mode = rule->selection_modes[k];
      method = rule->preempt_methods[k];
      return 1;
    }
  }
  return 0;
}

int cmStep::getPreemptRuleForStep(cmStep* other, int& mode, int& method) {
  mode = 1;
  method = 0;
  int result = 1;
  const std::vector<cmStep*> preemptors = partners(this);
  const bool otherCo = other && other->isCoscheduled();
  const std::vector<cmStep*> victims = otherCo ? partners(other) : std::vector<cmStep*>();
  for (cmStep* p : preemptors) {
    int m = 1, t = 0;
    result = p->getPreemptRuleForSingleStep(other, m, t);
    if (result != 1) break;
    if (otherCo && !victims.empty()) {
      for (cmStep* s : victims) {
        result = p->getPreemptRuleForSingleStep(s, m, t);
        if (result != 1) break;
        combine(m, t, mode, method);
      }
      if (result != 1) break;
    } else {
      combine(m, t, mode, method);
    }
  }
  return result;
}

int cmStep::getPreemptRuleForStep(cmStep* other, int& mode) {
  int method = 0;
  return getPreemptRuleForStep(other, mode, method);
}

int cmStep::canPreemptStep(cmStep* other) {
  int mode = 1;
  return getPreemptRuleForStep(other, mode);
}

bool cmStep::canPreempt() {
  for (cmStep* p : partners(this))
    if (!hasRule(p)) return false;
  return true;
}

bool cmStep::isStepPreemptable() {
  for (cmStep* p : partners(this))
    if (p->preemptable == 0) return false;
  return true;
}

bool cmStep::sharesMachinesWithStep(cmStep* other) {
  // The machines of this step, looked up for each machine of the other: the answer of the
  // marking walk without marks left behind on shared machine records.
  std::set<ZqMachine*> mine;
  UiLink<Node>* link = nullptr;
  for (Node* n = getFirstNode(link); n; n = getNextNode(link)) {
    Node::MachineList::cursor_t each = nullptr;
    while (auto* used = n->machines.associations.next(each)) mine.insert(used->object);
  }
  if (other == nullptr) return false;
  for (Node* n = other->getFirstNode(link); n; n = other->getNextNode(link)) {
    Node::MachineList::cursor_t each = nullptr;
    while (auto* used = n->machines.associations.next(each))
      if (mine.count(used->object)) return true;
  }
  return false;
}

namespace {
// A time of the preemption record as its history shows it.
std::string recordTime(int64_t t) {
  if (t < 0) return "N/A";
  char text[64] = "";
  struct tm parts;
  const time_t when = static_cast<time_t>(t);
  if (localtime_r(&when, &parts) == nullptr || strftime(text, sizeof text, "%m/%d %H:%M:%S", &parts) == 0)
    return "N/A";
  return text;
}
}  // namespace

long cmStep::generatePreemptionLog() {
  cmStepPreemptLog& log = preempt_log.make();
  static const char* const kinds[] = {"P", "R"};
  static const char* const situations[] = {"RN", "PM", "ST", "TD"};
  const char* kind = log.preempt_log_kind >= 0 && log.preempt_log_kind <= 1 ? kinds[log.preempt_log_kind] : "N/A";
  const char* situation =
      log.preempt_log_source >= 0 && log.preempt_log_source <= 3 ? situations[log.preempt_log_source] : "N/A";
  std::string line = std::string(kind) + "#" + recordTime(log.preempt_log_time) + "#" +
                     log.preempting_steps.data() + "#" + recordTime(log.resume_log_time) + "#" + situation + "#";
  std::string history = log.preemption_history.data();
  if (log.preempt_log_kind == 1 && !history.empty()) {
    // A resumption replaces the resumption line that ends the history, the only line too.
    std::string body = history.back() == '\n' ? history.substr(0, history.size() - 1) : history;
    const size_t feed = body.rfind('\n');
    const std::string last = feed == std::string::npos ? body : body.substr(feed + 1);
    if (last.compare(0, 2, "R#") == 0) history = feed == std::string::npos ? "" : body.substr(0, feed + 1);
  }
  history += line;
  history += '\n';
  log.preemption_history = history.c_str();
  return 0;
}

void cmStep::preempt_used_resources() {
  cm* d = cm::thecm;
  if (d == nullptr) return;
  // The charge goes back (its adapter windows too, unless the cluster keeps them); the step
  // keeps its machines for its resumption, which charges anew.
  d->stepQueues().accounting().preempt_release(this);
}
