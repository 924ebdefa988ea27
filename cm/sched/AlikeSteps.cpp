/*
 * Turns the inputs of a step into a byte string and keeps under it what a search or a vector map
 * left on the step, so that an equal string is answered by copying. Within beginWalk and endWalk,
 * a decision starts with beginDecision, and keyOf then fills key_ and mapKey_, which the find and
 * record methods read without checking whose they are. beginSearch must precede the search,
 * because record stores differences from the values it noted. Answers last to the next decision
 * only if unchanged() confirmed the current one, while maps stay until a machine, the machine
 * count, the bit count or the domain time differs.
 */
#include "cm/sched/AlikeSteps.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <typeinfo>

#include "cm/machine/cmMachine.h"
#include "cm/model/ClassRec.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/sched/DstgSchedHelper.h"
#include "cm/sched/Scheduler.h"
#include "cm/sched/VirtualSpaces.h"
#include "lib/model/Job.h"
#include "lib/model/Node.h"
#include "lib/model/StepScheduleResult.h"
#include "lib/model/Task.h"
#include "lib/model/ZqCluster.h"
#include "zqapi/log/Debug.h"

namespace {

// Appends the raw bytes of the value. It suits scalars: padding inside a struct has unspecified
// content and could make equal values give different keys.
template <class T>
void put(std::string& k, T v) {
  k.append(reinterpret_cast<const char*>(&v), sizeof v);
}

// The length goes first so that neighbouring texts cannot run together: "ab" then "c" and "a" then
// "bc" give different bytes. Null counts as the empty text.
void putText(std::string& k, const char* s) {
  const size_t n = s ? strlen(s) : 0;
  put(k, n);
  k.append(s ? s : "", n);
}

bool empty(const string& s) { return s.length() == 0; }

// The text cut at every place it names the step, after "start step " (the only texts of a
// plain step's search that name it); false when the id stands anywhere else too, so that
// putting another id in its places could not give that step's text.
bool cut(const char* text, const char* id, std::vector<std::string>& out) {
  static const char kBefore[] = "start step ";
  // Without the terminating null this is 11.
  const size_t before = sizeof kBefore - 1;
  const size_t n = strlen(id);
  out.clear();
  // An empty id would be found at every position without moving the search forward.
  if (n == 0) return false;
  const char* from = text;
  const char* const end = text + strlen(text);
  auto next = [&](const char* p) {
    return static_cast<const char*>(memmem(p, static_cast<size_t>(end - p), id, n));
  };
  for (const char* at = next(text); at; at = next(at + n)) {
    // The distance is tested first, so that strncmp does not read in front of the text. With id
    // "a.1", the text "start step a.1 x" has its match at offset 11, which passes, and is cut into
    // "start step " and " x".
    if (static_cast<size_t>(at - text) < before || strncmp(at - before, kBefore, before) != 0) return false;
    out.emplace_back(from, static_cast<size_t>(at - from));
    from = at + n;
  }
  // The rest is added even when empty, so there is one piece more than there are names; a text
  // that does not name the step gives a single piece.
  out.emplace_back(from);
  return true;
}

// Undoes cut with another id: the id goes between the pieces, not before the first or after the
// last. The size reserved is one id more than needed.
std::string joinedWith(const std::vector<std::string>& pieces, const char* id) {
  size_t size = 0;
  const size_t n = strlen(id);
  for (const std::string& p : pieces) size += p.size() + n;
  std::string out;
  out.reserve(size);
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += id;
    out += pieces[i];
  }
  return out;
}

}  // namespace

// Copies the step's map into m. A null vector cannot be copied and gives false; m is then partly
// filled, and both callers drop it.
bool AlikeSteps::getMap(cmStep* step, MapFields& m) {
  for (BitVector* b : step->step_vector) {
    if (b == nullptr) return false;
    m.vectors.push_back(*b);
  }
  m.max_machine_tasks = step->max_machine_tasks;
  m.node_qualified = step->node_qualified;
  m.machine_usable = step->machine_usable;
  m.map_machine_number = step->map_machine_number;
  m.max_cluster_tasks = step->max_cluster_tasks;
  m.remaining_tasks = step->remaining_tasks;
  m.vector_map_time = step->vector_map_time;
  m.sched_messages = step->sched_messages;
  // The map made its static reasons the step's messages when the cluster cannot hold the
  // step's tasks.
  UiLink<Node>* link = nullptr;
  Node* node = step->getFirstNode(link);
  // The product is formed in 64 bits and capped, since two large int counts could overflow. With 4
  // instances of 8 tasks the minimum is 32, so a max_cluster_tasks of 20 sets messages. A step
  // without a node has minimum 0.
  const long long minTasks =
      std::min<long long>(node ? static_cast<long long>(node->minInstances) * node->initiatorCount(0) : 0, INT_MAX);
  m.messages = step->max_cluster_tasks < minTasks;
  return true;
}

// The step owns its vectors: the old ones are deleted and it gets copies of its own, so later
// changes to them leave the stored map as it was.
void AlikeSteps::setMap(const MapFields& m, cmStep* step) {
  std::vector<BitVector*>& vec = step->step_vector;
  for (BitVector* b : vec) delete b;
  vec.clear();
  for (const BitVector& b : m.vectors) vec.push_back(new BitVector(b));
  step->max_machine_tasks = m.max_machine_tasks;
  step->node_qualified = m.node_qualified;
  step->machine_usable = m.machine_usable;
  step->map_machine_number = m.map_machine_number;
  step->max_cluster_tasks = m.max_cluster_tasks;
  step->remaining_tasks = m.remaining_tasks;
  // The time the step's own map would carry: when it was made, unless it must be made again.
  step->vector_map_time = m.vector_map_time == 0 ? 0 : cmModel::now();
  step->sched_messages = m.sched_messages;
  step->recreate_step_vector = 0;
  if (m.messages) step->setMessages(step->sched_messages.data());
}

namespace {

// The plain numbers are compared before the long vectors. The equal sizes tested here also keep
// the index in the loop below within step_vector.
bool sameMap(const AlikeSteps::Answer& answer, cmStep* s) {
  const AlikeSteps::MapFields& a = answer.map;
  if (s->machine_usable != a.machine_usable || s->map_machine_number != a.map_machine_number ||
      s->max_cluster_tasks != a.max_cluster_tasks || s->remaining_tasks != a.remaining_tasks ||
      s->vector_map_time != a.vector_map_time || s->max_machine_tasks != a.max_machine_tasks ||
      s->node_qualified != a.node_qualified || s->step_vector.size() != a.vectors.size() ||
      strcmp(s->sched_messages.data(), a.sched_messages.data()) != 0)
    return false;
  for (size_t i = 0; i < a.vectors.size(); ++i) {
    const BitVector* v = s->step_vector[i];
    if (v == nullptr || !(*v == a.vectors[i])) return false;
  }
  return true;
}

}  // namespace

AlikeSteps& AlikeSteps::instance() {
  // Held by pointer and not deleted, so no destructor runs at program exit.
  static AlikeSteps* the = new AlikeSteps;
  return *the;
}

void AlikeSteps::beginWalk(Hard& hard) {
  invalidate();
  hard_ = &hard;
  walking_ = hard.share_alike_steps;
  intake_ = hard.intake_count;
  // When sharing is switched off, keyOf refuses every step and the machine list is not needed.
  if (!walking_) return;
  // The machines' START texts read variables of the step: their values are part of its key.
  // A machine made during the walk changes the machine count, which a map is made for.
  machines_ = Scheduler::machineTree();
  for (cmMachine* m : machines_)
    if (m->runpolicy()) inputs_.noteStart(m->runpolicy()->start_expr.data());
}

void AlikeSteps::endWalk() {
  invalidate();
  walking_ = false;
}

void AlikeSteps::invalidate() {
  answers_.clear();
  maps_.clear();
  unchanged_ = false;
}

void AlikeSteps::beginDecision(Hard& hard) {
  // Only answers go here. Maps do not depend on the time line and are tested one by one in
  // findMap.
  if (hard_ != &hard || !unchanged_ || intake_ != hard.intake_count) answers_.clear();
  // A different Hard was not announced by beginWalk, so keyOf refuses its steps until a walk
  // begins.
  if (hard_ != &hard) walking_ = false;
  intake_ = hard.intake_count;
  // The flag starts false, so a decision that ends without calling unchanged() voids the answers
  // by default.
  unchanged_ = false;
  spacesAtDecision_ = virtual_spaces()->count;
}

// The count guards against a caller that overlooks a new space: with 5 spaces at the start of the
// decision and 6 now, the flag stays false.
void AlikeSteps::unchanged() { unchanged_ = virtual_spaces()->count == spacesAtDecision_; }

// On false, key_ and mapKey_ may still hold an earlier step's bytes, so find, findMap and the
// record methods must not be called for this step.
bool AlikeSteps::keyOf(Hard& hard, cmStep* step, bool mapDue) {
  if (!walking_ || hard_ != &hard) return false;
  // The exact class is required, because a derived step could carry inputs that the key does not
  // contain.
  if (typeid(*step) != typeid(cmStep) || step->state != Step::IDLE || step->job == nullptr) return false;
  if (step->isCoscheduled() || step->assigned_count > 0 || step->adapterReqCount() > 0) return false;
  if (step->hostList.size() > 0 || step->taskGeometryCount() > 0 || step->reservationId.length() > 0) return false;
  if (step->dispatch_part.view().reject_list.count > 0) return false;
  if (step->coreRequest().kind != PCoreReq::NONE) return false;
  const StepVars& v = step->stepVars();
  if (v.blocking != 0 || (v.flags & (StepVars::SCALE_ACROSS | StepVars::DSTG_IN | StepVars::DSTG_OUT)) != 0) return false;
  if (!empty(v.rare.view().rset) || !empty(v.rare.view().mcmAffinity)) return false;
  if (step->class_rec && step->class_rec->is_data_stage) return false;
  if (DstgSchedHelper::hasStaging(step->job)) return false;
  if (hard.cluster && (hard.cluster->isScaleAcrossMain() || ZqCluster::preemptionEnabled(hard.cluster->preemption_support)))
    return false;
  UiLink<Node>* link = nullptr;
  Node* node = step->getFirstNode(link);
  if (node == nullptr || step->getNextNode(link) != nullptr) return false;
  if (nodeAsksForResources(node) || node->preferences.length() > 0) return false;

  // What the map reads, then what the search reads besides.
  mapKey_.clear();
  inputs_.appendInputs(step, *node, mapKey_);
  put(mapKey_, step->user_class_rec);
  put(mapKey_, step->job->interactive);
  put(mapKey_, v.flags);
  putText(mapKey_, v.className.data());
  put(mapKey_, node->minInstances);
  put(mapKey_, node->maxInstances);
  put(mapKey_, node->initiatorCount(0));
  ContextList<Task>::cursor_t cursor = nullptr;
  for (Task* t = node->tasks.list.next(cursor); t; t = node->tasks.list.next(cursor)) {
    put(mapKey_, t->instanceCount);
    put(mapKey_, t->type);
  }
  // The search key extends the map key. Two steps that differ only in their wall clock limit
  // therefore share a map but not an answer.
  key_ = mapKey_;
  put(key_, mapDue);
  put(key_, step->flags);
  put(key_, step->step_flags);
  put(key_, step->machineSharing);
  put(key_, static_cast<int64_t>(step->disk_requirement));
  put(key_, v.nodeUsage);
  put(key_, step->expectedWallClockRemaining());
  put(key_, step->wallClockHardLimit());
  return true;
}

bool AlikeSteps::machinesSince(int64_t t) const {
  // The rule by which a map brings a machine up to date: changed at or after the map's time.
  for (cmMachine* m : machines_)
    if (m->changed_time >= t) return true;
  return false;
}

// An entry that no longer holds is erased, so the map made next takes its place. The pointer
// returned is good only until the entry is erased, overwritten or cleared.
const AlikeSteps::Map* AlikeSteps::findMap(Hard& hard) {
  auto it = maps_.find(mapKey_);
  if (it == maps_.end()) return nullptr;
  const Map& m = it->second;
  if (m.machines != cmMachine::machineCount() || m.bits != hard.NumberOfBits ||
      m.domain != hard.domain_changed_time.load() || m.map.vector_map_time == 0 || machinesSince(m.map.vector_map_time)) {
    maps_.erase(it);
    return nullptr;
  }
  return &m;
}

void AlikeSteps::replayMap(const Map& m, cmStep* step) {
  setMap(m.map, step);
  if (m.result) {
    // The stored result is shared and constant, so each step gets its own copy, with the step
    // pointer turned from the recorded step to this one before it is handed over.
    auto* r = new StepScheduleResult(*m.result);
    r->step = step;
    StepScheduleResult::adoptScheduleResult(r);
  }
  ++mapsShared_;
}

void AlikeSteps::recordMap(Hard& hard, cmStep* step) {
  Map m;
  if (!getMap(step, m.map)) return;
  const StepScheduleResult* current = StepScheduleResult::_current_schedule_result;
  // The map phase stores no text that names the step.
  if (current && current->step == step) {
    // A text here could name the step, and the next taker would show the wrong id, so the map is
    // not kept at all.
    if (current->globalMessage.length() > 0) return;
    m.result = std::make_shared<StepScheduleResult>(*current);
  }
  m.machines = cmMachine::machineCount();
  m.bits = hard.NumberOfBits;
  m.domain = hard.domain_changed_time.load();
  maps_[mapKey_] = std::move(m);
}

const AlikeSteps::Answer* AlikeSteps::find(cmStep* step, bool mapDue) const {
  auto it = answers_.find(key_);
  if (it == answers_.end()) return nullptr;
  const Answer& a = it->second;
  // A step that keeps its map takes the answer only when its map is the one searched.
  if (!mapDue && !sameMap(a, step)) return nullptr;
  return &a;
}

// Needs an answer from find for the same key. The reasons are not added here; addReasons does
// that.
void AlikeSteps::replay(Hard& hard, const Answer& a, cmStep* step) {
  const char* id = step->id().data();
  // When no map was due, find has already made sure that the step's own map equals the stored one.
  if (a.mapDue) setMap(a.map, step);
  step->flags = a.flags;
  // The rotation is stored as a distance, not a position: a search that turned it from 7 to 10
  // stores 3, and replayed at 12 it gives 15.
  hard.fabric_rotation += a.rotation;
  hard.max_cluster_tasks_virtual = a.max_cluster_tasks_virtual;
  if (a.result) {
    auto* r = new StepScheduleResult(*a.result);
    r->step = step;
    r->globalMessage = joinedWith(a.resultGlobal, id).c_str();
    StepScheduleResult::adoptScheduleResult(r);
  }
  ++shared_;
}

void AlikeSteps::addReasons(const Answer& a, cmStep* step) {
  for (size_t i = 0; i < a.reasons.size(); ++i) {
    // Three pieces become piece, id, piece, id, piece, the same order joinedWith uses, but the
    // pieces are shared and not copied into one text.
    if (i > 0) step->addMessage(step->id().data());
    step->addSharedMessage(a.reasons[i]);
  }
}

void AlikeSteps::beginSearch(Hard& hard, cmStep* step) {
  (void)step;
  rotationBefore_ = hard.fabric_rotation;
  spacesBefore_ = virtual_spaces()->count;
}

void AlikeSteps::record(Hard& hard, cmStep* step, bool mapDue, const string& reasons) {
  ++searched_;
  // A search that entered spaces on the time line changed it: nothing it found is kept, and
  // the decision voids what is.
  if (virtual_spaces()->count != spacesBefore_) return;
  const char* id = step->id().data();
  Answer a;
  a.mapDue = mapDue;
  std::vector<std::string> pieces;
  // A text with the id in another place could not be given to a different step, so nothing is
  // stored; the step merely gets no sharing.
  if (!cut(reasons.data(), id, pieces)) return;
  for (std::string& p : pieces) a.reasons.push_back(std::make_shared<const std::string>(std::move(p)));
  const StepScheduleResult* current = StepScheduleResult::_current_schedule_result;
  if (current && current->step == step) {
    if (!cut(current->globalMessage.data(), id, a.resultGlobal)) return;
    a.result = std::make_shared<StepScheduleResult>(*current);
  }
  if (!getMap(step, a.map)) return;
  // getMap derives this from the counts alone. If the step kept an older map, this search did not
  // make the messages, so the flag is cleared.
  a.map.messages = a.map.messages && mapDue;
  a.flags = step->flags;
  a.rotation = hard.fabric_rotation - rotationBefore_;
  a.max_cluster_tasks_virtual = hard.max_cluster_tasks_virtual;
  // Stored last, once no test can fail any more, so a half-filled answer is not found under the
  // key; an earlier one is replaced.
  answers_[key_] = std::move(a);
}
