#pragma once
// What one hold-and-defer negotiation keeps while it walks the server path, so that each
// machine's look at its run classes costs little per step:
//
// - the steps sorted into groups of alike steps: steps whose scheduling inputs are identical
//   (class, user, group and job queue daemon records, job type, image size, large-page
//   setting, executable size, REQUIREMENTS and PREFERENCES texts, and the value every variable
//   of those texts and of the machines' START texts takes in the step and in its job) reach
//   the same answer on one machine, so a group is examined once per machine and its later
//   steps take that answer;
// - each group's answer on the machine under way, and how many of its steps carry which limit
//   flag (once all carry the answer's, the group's later steps need no look at all);
// - a copy of each class's idle queue, kept while the queue holds the same steps;
// - the parsed expressions, each distinct text read once.
//
// The negotiation holds "Update Queues" and "serverpath" throughout: nothing else changes the
// queued steps meanwhile; what the negotiation changes itself (a step it assigns or starts,
// and that step's job) it tells through forget and started.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cm/machine/UserExpr.h"
#include "cm/model/cmStep.h"
#include "cm/sched/Scheduler.h"

class ClassRec;
class Context;
struct ContextFieldName;
class Node;

// Whether any task of the node asks for a consumable resource.
bool nodeAsksForResources(Node* node);

class NegotiationCache {
 public:
  // A group's answer on one machine: the limit flag its steps get (0: none) and the result of
  // the examination (1 fits, 0 passed over, -1 undecided).
  struct Verdict {
    uint64_t visit = 0;
    unsigned limit = 0;
    int result = 0;
  };
  // A step of a class's idle queue and its group as the negotiation last saw it (kUnsorted:
  // not yet looked at since the copy was made or the step changed). Null where a step left.
  static constexpr int kUnsorted = -2;
  struct Entry {
    cmStep* step;
    int group;
  };
  static constexpr unsigned kLimitFlags = Scheduler::SCHEDD_MAXJOBS | Scheduler::USER_MAXJOBS | Scheduler::GROUP_MAXJOBS;

  NegotiationCache();
  NegotiationCache(const NegotiationCache&) = delete;
  NegotiationCache& operator=(const NegotiationCache&) = delete;

  UserExprCache& exprs() { return exprs_; }

  // The group of the step in this negotiation, or -1 when the step is examined alone: it
  // holds machines already, was rejected by a machine, waits for its job queue daemon, asks
  // for adapters or consumable resources, or has no node.
  int groupOf(cmStep* s) {
    if (s->negotiation_cycle != cycle_) sort(s);
    return s->negotiation_group;
  }
  // The limit flags the negotiation's look left on the step (the job queue daemon's, the
  // user's and the group's maxjobs): written, under the step's lock, only when they change.
  void leaveLimits(cmStep* s, unsigned bits) {
    if (s->negotiation_limits != bits) changeLimits(s, bits);
  }
  // The step changed (the negotiation assigned or started it): it is sorted again at its next
  // look, and so are the other steps of its job. index: the step's entry in its class's copy.
  void forget(cmStep* s, size_t index);
  // A machine's START text, before its steps are looked at: when it names a variable no step
  // was asked for yet, every step is sorted again.
  void noteStart(const char* text);

  // Appends to out the bytes by which classify tells alike steps apart: the records, job
  // type and sizes of the step, the first node's REQUIREMENTS and PREFERENCES texts and the
  // values their variables and the START texts' variables take in the step and its job. The
  // backfill cycle extends them with what its own search reads.
  void appendInputs(cmStep* s, Node& first, std::string& out);

  // One machine's look at one run class begins: the answers of the look before are void.
  void beginVisit() { ++visit_; }
  // The group's answer in this look, or null when it has none yet.
  const Verdict* verdict(int group) const {
    const Verdict& v = groups_[static_cast<size_t>(group)].verdict;
    return v.visit == visit_ ? &v : nullptr;
  }
  void setVerdict(int group, unsigned limit, int result) {
    groups_[static_cast<size_t>(group)].verdict = Verdict{visit_, limit, result};
  }
  // The group has its answer in this look and every step of it carries that answer's limit
  // flags already: a later step of the group changes nothing, whether it is looked at or not.
  bool settled(int group) const {
    const Group& g = groups_[static_cast<size_t>(group)];
    return g.verdict.visit == visit_ && g.by_limits[limitIndex(g.verdict.limit)] == g.members;
  }

  // The idle steps of the class in priority order.
  std::vector<Entry>& queue(ClassRec* cls);
  // After the start order of step (entry index of class cls), whose queue had the version
  // before: the copy is kept when the step only left the queue or came back to its place.
  void started(ClassRec* cls, cmStep* step, size_t index, uint64_t before);

  // The groups made so far, and the looks at steps that a group's answer stood for (for the
  // tests and the logs).
  int groups() const { return static_cast<int>(groups_.size()); }
  int shared() const { return shared_; }
  void answered(int looks) { shared_ += looks; }

 private:
  struct Group {
    Verdict verdict;
    int members = 0;
    int by_limits[4] = {0, 0, 0, 0};  // members by the limit flag they carry
  };
  // A variable name and what the records of one class can know of it.
  struct Name {
    std::string text;
    bool stepVariable = false;  // one of the step's own (SYSPRIO) variables
    std::vector<std::pair<const ContextFieldName*, bool>> tables;  // field table: names it
  };
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view v) const { return std::hash<std::string_view>()(v); }
  };
  struct Copy {
    bool valid = false;
    uint64_t version = 0;
    size_t holes = 0;
    std::vector<Entry> entries;
  };
  static int limitIndex(unsigned bits) {
    return bits == Scheduler::SCHEDD_MAXJOBS ? 1 : bits == Scheduler::USER_MAXJOBS ? 2 : bits ? 3 : 0;
  }
  void sort(cmStep* s);
  int classify(cmStep* s);
  int classify(cmStep* s, Node& first);
  void changeLimits(cmStep* s, unsigned bits);
  // The step leaves its group, and its entry in its class's copy (at index, when known) is
  // to be sorted again.
  void unsort(cmStep* s, const size_t* index);
  Name* name(const std::string& text);
  const std::vector<Name*>& namesOf(const char* text);
  // The record's value of the variable into the key (its absence too).
  void putLookup(std::string& key, Context* record, Name* n, bool step);
  void newCycle();

  UserExprCache exprs_;
  unsigned cycle_ = 0;
  uint64_t visit_ = 0;
  int shared_ = 0;
  std::string key_;
  std::unordered_map<std::string, int> keys_;
  std::vector<Group> groups_;
  std::unordered_map<std::string, Name> names_;
  std::unordered_map<std::string, std::vector<Name*>, TextHash, std::equal_to<>> text_names_;
  std::vector<std::string> start_texts_;
  std::vector<Name*> start_names_;
  std::unordered_map<ClassRec*, Copy> copies_;
};
