#include "cm/sched/NegotiationCache.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <typeinfo>

#include "cm/model/ClassRec.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmStep.h"
#include "lib/model/Node.h"
#include "lib/model/Task.h"
#include "zqapi/expr/ExprValue.h"
#include "zqapi/object/ContextExprContext.h"

namespace {

// Negotiations are numbered across the process, so that a step's mark from an earlier one
// never passes for the current one; 0 is the mark of a step never sorted.
std::atomic<unsigned> g_cycles{0};

unsigned nextCycle() {
  unsigned c = ++g_cycles;
  if (c == 0) c = ++g_cycles;
  return c;
}

// The key is a byte string: fixed-size fields as their bytes, texts and lists with their
// lengths first, so that no two different inputs give the same bytes.
void putBytes(std::string& k, const void* p, size_t n) { k.append(static_cast<const char*>(p), n); }

template <class T>
void put(std::string& k, T v) {
  putBytes(k, &v, sizeof v);
}

void putText(std::string& k, const char* s) {
  const size_t n = s ? strlen(s) : 0;
  put(k, n);
  putBytes(k, s, n);
}

// Equal bytes mean an equal value for every operation of the language (a float by its bits).
void putValue(std::string& k, const ExprValue& v) {
  put(k, v.kind());
  switch (v.kind()) {
    case ExprValue::INT:
    case ExprValue::INT64:
    case ExprValue::BOOL: put(k, v.intValue()); break;
    case ExprValue::FLOAT: put(k, v.floatValue()); break;
    case ExprValue::STRING: putText(k, v.stringValue()); break;
    case ExprValue::LIST:
      put(k, v.itemCount());
      for (int i = 0; i < v.itemCount(); ++i) putValue(k, v.item(i));
      break;
    default: break;
  }
}

void collect(cmStep* s, void* out, void*) { static_cast<std::vector<cmStep*>*>(out)->push_back(s); }

}  // namespace

bool nodeAsksForResources(Node* node) {
  ContextList<Task>::cursor_t cursor = nullptr;
  for (Task* t = node->tasks.list.next(cursor); t; t = node->tasks.list.next(cursor))
    if (t->resourceReqs.list.count > 0) return true;
  return false;
}

NegotiationCache::NegotiationCache() : cycle_(nextCycle()) {}

void NegotiationCache::newCycle() {
  cycle_ = nextCycle();
  keys_.clear();
  groups_.clear();
  for (auto& [cls, c] : copies_)
    for (Entry& e : c.entries) e.group = kUnsorted;
}

NegotiationCache::Name* NegotiationCache::name(const std::string& text) {
  auto [it, fresh] = names_.try_emplace(text);
  if (fresh) {
    it->second.text = text;
    it->second.stepVariable = cmStep::ownVariable(text.c_str());
  }
  return &it->second;
}

const std::vector<NegotiationCache::Name*>& NegotiationCache::namesOf(const char* text) {
  static const std::vector<Name*> none;
  if (text == nullptr || *text == '\0') return none;
  auto it = text_names_.find(std::string_view(text));
  if (it != text_names_.end()) return it->second;
  std::vector<Name*> list;
  for (const std::string& n : exprs_.names(text)) list.push_back(name(n));
  return text_names_.emplace(std::string(text), std::move(list)).first->second;
}

void NegotiationCache::noteStart(const char* text) {
  if (text == nullptr || *text == '\0') return;
  for (const std::string& t : start_texts_)
    if (t == text) return;
  start_texts_.emplace_back(text);
  bool added = false;
  for (Name* n : namesOf(text)) {
    if (std::find(start_names_.begin(), start_names_.end(), n) != start_names_.end()) continue;
    start_names_.push_back(n);
    added = true;
  }
  // The steps sorted so far were not asked for the new names.
  if (added) newCycle();
}

void NegotiationCache::putLookup(std::string& key, Context* record, Name* n, bool step) {
  // Without named attributes a record finds by name only the fields of its class (and a
  // step its own variables): most names of machine expressions are none of them, and are
  // told absent without a walk of the field table per step.
  const bool plain = step ? typeid(*record) == typeid(cmStep) : typeid(*record) == typeid(cmJob);
  bool may = !plain || record->attributeCount() > 0 || (step && n->stepVariable);
  if (!may) {
    const ContextFieldName* table = record->fieldNames();
    auto known = std::find_if(n->tables.begin(), n->tables.end(), [&](const auto& e) { return e.first == table; });
    if (known == n->tables.end()) {
      bool names = false;
      for (const ContextFieldName* f = table; f && f->name; ++f)
        if (stricmp(f->name, n->text.c_str()) == 0) names = true;
      known = n->tables.insert(n->tables.end(), {table, names});
    }
    may = known->second;
  }
  ExprValue v;
  if (!may || !ContextExprContext(record).exprLookup(n->text.c_str(), v)) {
    key.push_back('\0');
    return;
  }
  key.push_back('\1');
  putValue(key, v);
}

int NegotiationCache::classify(cmStep* s) {
  if (s->assigned_count > 0 || s->dispatch_part.view().reject_list.count > 0 || s->adapterReqCount() > 0) return -1;
  if (s->flags & Step::SCHEDD_DOWN) return -1;
  if (typeid(*s) != typeid(cmStep)) return -1;
  // The first node only, looked at where it lies: a queued serial step makes no records.
  int group = -1;
  s->lookAtNodes([&](Node& node) {
    group = classify(s, node);
    return false;
  });
  return group;
}

int NegotiationCache::classify(cmStep* s, Node& first) {
  Node* node = &first;
  if (nodeAsksForResources(node)) return -1;
  key_.clear();
  appendInputs(s, *node, key_);
  auto [it, fresh] = keys_.try_emplace(key_, static_cast<int>(groups_.size()));
  if (fresh) groups_.emplace_back();
  return it->second;
}

void NegotiationCache::appendInputs(cmStep* s, Node& first, std::string& out) {
  Node* node = &first;
  const char* req = node->requirements.length() > 0 ? node->requirements.data() : "";
  const char* pref = node->preferences.length() > 0 ? node->preferences.data() : "";
  std::string& k = out;
  put(k, s->class_rec);
  put(k, s->user_rec);
  put(k, s->group_rec);
  put(k, s->schedd_machine);
  put(k, s->job != nullptr);
  put(k, s->jobType);
  put(k, static_cast<int64_t>(s->stepVars().imageSize));
  put(k, s->stepVars().largePage);
  put(k, s->exec_size);
  putText(k, req);
  putText(k, pref);
  // REQUIREMENTS read the machine, then the step, then its job; PREFERENCES and START the
  // step first: whatever a step or its job gives for their names is part of the answer.
  for (Name* n : namesOf(req)) {
    putLookup(k, s, n, true);
    if (s->job) putLookup(k, s->job, n, false);
  }
  for (Name* n : namesOf(pref)) putLookup(k, s, n, true);
  for (Name* n : start_names_) putLookup(k, s, n, true);
}

void NegotiationCache::sort(cmStep* s) {
  // Read once per negotiation under the step's lock: what a job queue daemon's report marks
  // on a step meanwhile waits for the next one.
  s->writeLockUntraced();
  s->negotiation_cycle = cycle_;
  s->negotiation_group = classify(s);
  s->negotiation_limits = static_cast<unsigned>(s->flags) & kLimitFlags;
  s->unlockUntraced();
  if (s->negotiation_group < 0) return;
  Group& g = groups_[static_cast<size_t>(s->negotiation_group)];
  ++g.members;
  ++g.by_limits[limitIndex(s->negotiation_limits)];
}

void NegotiationCache::changeLimits(cmStep* s, unsigned bits) {
  if (s->negotiation_cycle == cycle_ && s->negotiation_group >= 0) {
    Group& g = groups_[static_cast<size_t>(s->negotiation_group)];
    --g.by_limits[limitIndex(s->negotiation_limits)];
    ++g.by_limits[limitIndex(bits)];
  }
  s->writeLockUntraced();
  s->flags = static_cast<int>((static_cast<unsigned>(s->flags) & ~kLimitFlags) | bits);
  s->unlockUntraced();
  s->negotiation_limits = bits;
}

void NegotiationCache::unsort(cmStep* s, const size_t* index) {
  if (s->negotiation_cycle == cycle_ && s->negotiation_group >= 0) {
    Group& g = groups_[static_cast<size_t>(s->negotiation_group)];
    --g.members;
    --g.by_limits[limitIndex(s->negotiation_limits)];
  }
  s->negotiation_cycle = 0;
  auto it = copies_.find(s->class_rec);
  if (it == copies_.end()) return;
  std::vector<Entry>& entries = it->second.entries;
  if (index && *index < entries.size() && entries[*index].step == s) {
    entries[*index].group = kUnsorted;
    return;
  }
  for (Entry& e : entries)
    if (e.step == s) e.group = kUnsorted;
}

void NegotiationCache::forget(cmStep* s, size_t index) {
  unsort(s, &index);
  if (s->job == nullptr || s->job->stepCount() < 2) return;
  UiLink<Step>* link = nullptr;
  for (Step* x = s->job->getFirstJobStep(link); x; x = s->job->getNextJobStep(link))
    if (auto* other = dynamic_cast<cmStep*>(x); other && other != s) unsort(other, nullptr);
}

std::vector<NegotiationCache::Entry>& NegotiationCache::queue(ClassRec* cls) {
  Copy& c = copies_[cls];
  if (!c.valid || c.version != cls->waiting_queue.version()) {
    std::vector<cmStep*> steps;
    cls->waiting_queue.scan(collect, &steps, nullptr);
    c.entries.clear();
    c.entries.reserve(steps.size());
    for (cmStep* s : steps) c.entries.push_back(Entry{s, kUnsorted});
    c.version = cls->waiting_queue.version();
    c.holes = 0;
    c.valid = true;
  }
  return c.entries;
}

void NegotiationCache::started(ClassRec* cls, cmStep* step, size_t index, uint64_t before) {
  auto it = copies_.find(cls);
  if (it == copies_.end()) return;
  Copy& c = it->second;
  if (!c.valid || c.version != before) return;
  std::vector<Entry>& entries = c.entries;
  if (index >= entries.size() || entries[index].step != step) {
    c.valid = false;
    return;
  }
  // The start took the step off the queue (one change); a start order that could not be
  // queued put it back (a second one). Anything more, or the step elsewhere, reads the queue
  // again.
  auto& q = cls->waiting_queue;
  const uint64_t now = q.version();
  bool keep = false;
  q.lock().p();
  BT_Path::PathList path(0, 5);
  cmStep* at = q.do_locate(path, step);
  if (now == before + 1 && at != step) {
    entries[index] = Entry{nullptr, kUnsorted};
    ++c.holes;
    keep = true;
  } else if (now == before + 2 && at == step) {
    cmStep* prev = q.do_prev(path);
    q.do_locate(path, step);
    cmStep* next = q.do_next(path);
    cmStep* copyPrev = nullptr;
    for (size_t i = index; i-- > 0;)
      if (entries[i].step) {
        copyPrev = entries[i].step;
        break;
      }
    cmStep* copyNext = nullptr;
    for (size_t i = index + 1; i < entries.size(); ++i)
      if (entries[i].step) {
        copyNext = entries[i].step;
        break;
      }
    keep = prev == copyPrev && next == copyNext;
  }
  q.lock().v();
  if (!keep) {
    c.valid = false;
    return;
  }
  c.version = now;
  if (c.holes > 64 && c.holes * 2 > entries.size()) {
    entries.erase(std::remove_if(entries.begin(), entries.end(), [](const Entry& e) { return e.step == nullptr; }),
                  entries.end());
    c.holes = 0;
  }
}
