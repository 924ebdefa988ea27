/*
 * Keeps a step's list of clusters in step with its wire forms, and checks or fills in the step's
 * limits and resources from its class. Encoding starts with the library's step and then appends
 * one of three cluster forms, picked by the stream's route flag; decoding rebuilds the list and,
 * from the store, prunes it. The add, remove and walk methods share one lazily made list and a
 * cursor that the caller holds. Only clusters whose attribute counts as selected go to the central
 * manager or into a query answer, while the store gets the whole list.
 */
#include "schedd/cluster/ZmStep.h"

#include "schedd/cluster/ScaleAcrossSteps.h"

#include "lib/model/Job.h"
#include "lib/model/ProcessLimit.h"
#include "lib/model/StepVars.h"
#include "lib/model/Task.h"
#include "lib/model/ZqClass.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/config/ZqStanza.h"
#include "zqapi/log/Debug.h"
#include "zqapi/object/ContextFactory.h"
#include "zqapi/util/Format.h"

#include <string>
#include <unordered_map>

namespace {

// Gives an empty name when the process has no cluster stanza; addStepCluster(name) takes that as
// being in no multicluster and adds nothing.
string ownClusterName() {
  return ZqConfig::this_cluster ? ZqConfig::this_cluster->get_text("CLUSTER_NAME") : string();
}

// The class record of the step's class stanza, else of the "default" class stanza; false
// when neither is configured.
bool classOf(const string& name, ZqClass& out) {
  // An empty class name skips the first lookup and goes straight to the "default" stanza.
  ZqStanza* stanza = name.length() ? ZqConfig::find_stanza(name.data(), ZQ_STANZA_CLASS) : nullptr;
  if (stanza == nullptr) stanza = ZqConfig::find_stanza("default", ZQ_STANZA_CLASS);
  if (stanza == nullptr) return false;
  // The record is initialised under the name asked for, even when the stanza is "default". The
  // stanza's reference is dropped only afterwards, because init still reads from it.
  out.init(name.data(), stanza);
  stanza->rel_ref("ZmStep class check");
  return true;
}

// Patterns that use fewer than four strings get "" for the rest; snprintf ignores surplus
// arguments.
string formatted(const char* pattern, const char* a, const char* b, const char* c,
                 const char* d) {
  // The first pass only measures, so no sentence is cut short. For n = 60 the buffer holds 60
  // characters and the second pass is given 61, the last being the string's own terminator. A
  // formatting error (n below 0) gives an empty string.
  const int n = snprintf(nullptr, 0, pattern, a, b, c, d);
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) snprintf(out.data(), out.size() + 1, pattern, a, b, c, d);
  return string(out.c_str());
}

}  // namespace

// A step that never waited for resources has neither timer nor event, and deleting null does
// nothing. Otherwise the timer is cancelled before it and the event are deleted.
ZmStep::~ZmStep() {
  delete clusters_;
  // The wait's thread holds a reference on the runtime step, and so on this record: it ended.
  if (saTimer) saTimer->cancel();
  delete saTimer;
  delete saEvent;
}

Context* ZmStep::createZmStep() { return new ZmStep; }

// Must run before any step is decoded: a step made by another allocator is not a ZmStep, and
// ZmStep::of returns null for it.
void ZmStep::registerKind() { context_factory().add_context_allocator(KIND_Step, &createZmStep); }

int ZmStep::encode(ZqStream& stream) {
  static const char* const where = "virtual int ZmStep::encode(ZqStream&)";
  int ok = Step::encode(stream);
  // A failed base encode ends here, and so does a step without a list or without the scale-across
  // flag, so an ordinary step's stream carries nothing extra.
  if (!ok || clusters_ == nullptr || (stepVars().flags & StepVars::SCALE_ACROSS) == 0) return ok;
  if (stream.routeFlag() == SEND_ALL_ROUTE) return encodeForCM(stream);
  if (stream.routeFlag() == QUERY_ANSWER_ROUTE) return encodeForQuery(stream);
  // On any other route the receiver gets the plain step, with no sign that clusters were left out.
  if (stream.routeFlag() != Job::STORE_ROUTE) return ok;
  if (Element::trace_sdo) trace_sdo_encode(SPEC_StepClusterList);
  int number = SPEC_StepClusterList;
  // The whole list is stored, including clusters that have sent no job map yet; the pruning
  // happens in decode, when the store is read back.
  ok = stream.route(number) && clusters_->route(stream);
  trace_route(ok, SPEC_StepClusterList, where);
  return ok;
}

// Fills the caller's lists, which are expected to be empty. Both grow in the same pass, so entry i
// of attributes belongs to entry i of clusters. The caller clears them when it is done, which
// gives back the references.
void ZmStep::selectedClusters(ContextList<ZqMCluster>& clusters,
                              ContextList<ZmClusterAttribute>* attributes) {
  clusters.ownsElements = 0;
  clusters.locateElements = 1;
  clusters.holdsReferences = 1;
  if (attributes) {
    attributes->ownsElements = 0;
    attributes->holdsReferences = 1;
  }
  ContextList<ZqMCluster>::cursor_t at = nullptr;
  ContextList<ZmClusterAttribute>::cursor_t aat = nullptr;
  Cursor cursor = nullptr;
  for (ZqMCluster* c = firstStepCluster(cursor); c; c = nextStepCluster(cursor)) {
    ZmClusterAttribute* a = clusterAttribute(cursor);
    // A cluster without an attribute, or whose attribute is not selected, is left out of both
    // lists, which keeps their positions matched.
    if (a == nullptr || !a->selected()) continue;
    clusters.insert_last(c, at);
    if (attributes) attributes->insert_last(a, aat);
  }
}

// Builds throwaway attributes that hold just machines and statuses, so the step's own attributes
// stay unchanged, then sends the clusters followed by these. With no selected cluster it sends
// nothing and returns 1.
int ZmStep::encodeForQuery(ZqStream& stream) {
  static const char* const fn = "int ZmStep::encodeForQuery(ZqStream&)";
  ContextList<ZqMCluster> clusters;
  ContextList<ZmClusterAttribute> kept;
  selectedClusters(clusters, &kept);
  // Each cluster's machines as the asker lists them: the status a machine's record in the
  // cluster carries is the one of its delivery, never changed; once the step runs there, its
  // own status on the machine (which the execute-node daemons report) is what is known of it.
  std::unordered_map<const ZqMachine*, Status*> byMachine;
  // The name map is the fallback for when a cluster's attribute and the step refer to one machine
  // through two different record objects. In both maps emplace keeps the first entry for a
  // duplicate key.
  std::unordered_map<std::string, Status*> byName;
  {
    MachineList::cursor_t mc = nullptr;
    while (auto* e = machines.associations.next(mc)) {
      if (e->object == nullptr) continue;
      byMachine.emplace(e->object, e->attribute);
      byName.emplace(e->object->name().data(), e->attribute);
    }
  }
  ContextList<ZqClusterAttribute> attributes;
  attributes.ownsElements = 0;
  attributes.holdsReferences = 1;
  {
    ContextList<ZmClusterAttribute>::cursor_t kc = nullptr;
    ContextList<ZqClusterAttribute>::cursor_t ac = nullptr;
    // Each kept attribute yields one shown attribute, even with no machines; skipping an empty one
    // would shift the later ones onto the wrong cluster.
    for (ZmClusterAttribute* a = kept.list.next(kc); a; a = kept.list.next(kc)) {
      auto* shown = new ZqClusterAttribute;
      ZmClusterAttribute::MachineSet::cursor_t mc = nullptr;
      while (auto* e = a->machines.associations.next(mc)) {
        if (e->object == nullptr) continue;
        // Starts from the delivery status and replaces it if the step itself lists the machine,
        // looked up by record first and by name second. A machine the step does not use yet keeps
        // the delivery status.
        Status* status = e->attribute;
        auto found = byMachine.find(e->object);
        if (found != byMachine.end()) {
          status = found->second;
        } else if (auto named = byName.find(e->object->name().data()); named != byName.end()) {
          status = named->second;
        }
        shown->machines.associations.insert_last(
            new ZqClusterAttribute::MachineSet::AttributedAssociation(e->object, status));
      }
      attributes.insert_last(shown, ac);
    }
  }
  kept.clearList();
  int ok = 1;
  if (clusters.list.count > 0) {
    // The asker knows none of the other clusters' machines: it makes their records.
    const int locate = stream.locateMode;
    // The clusters go first because the attributes carry no cluster of their own here: the reader
    // pairs them by position. A failure on the first list stops the second from being sent.
    for (ZQ_Specification spec : {SPEC_StepScaleAcrossClusters, SPEC_StepClusterAttributes}) {
      if (!ok) break;
      if (Element::trace_sdo) trace_sdo_encode(spec);
      int number = spec;
      // Inside this loop the name machines is this flag and hides the step's member of the same
      // name.
      const bool machines = spec == SPEC_StepClusterAttributes;
      Context* list = machines ? static_cast<Context*>(&attributes) : static_cast<Context*>(&clusters);
      if (machines) stream.locateMode = 0;
      ok = stream.route(number) && list->route(stream);
      // Put back on every pass, after a failed route too, so whatever is sent next on this stream
      // uses the caller's mode.
      stream.locateMode = locate;
    }
    trace_route(ok, SPEC_StepScaleAcrossClusters, fn);
  }
  attributes.clearList();
  clusters.clearList();
  return ok;
}

// Sends the chosen clusters, then up to two totals. With no chosen cluster it returns 1 before
// counting, so the totals never travel without the clusters.
int ZmStep::encodeForCM(ZqStream& stream) {
  static const char* const fn = "int ZmStep::encodeForCM(ZqStream&)";
  ContextList<ZqMCluster> chosen;
  selectedClusters(chosen, nullptr);
  if (chosen.list.count == 0) return 1;
  if (Element::trace_sdo) trace_sdo_encode(SPEC_StepScaleAcrossClusters);
  int number = SPEC_StepScaleAcrossClusters;
  int ok = stream.route(number) && chosen.route(stream);
  // The machines the step's nodes use and the initiators they need on them.
  int machinesUsed = 0, initiators = 0;
  // Counts per node, so a machine used by two nodes counts twice. A node with initiatorCount(0) of
  // 1 on two machines with task counts 4 and 2 adds 2 machines and 6 initiators; a machine without
  // an attribute counts as a machine but adds no initiators.
  lookAtNodes([&](Node& n) {
    Node::MachineList::cursor_t mc = nullptr;
    while (auto* e = n.machines.associations.next(mc)) {
      if (e->object == nullptr) continue;
      ++machinesUsed;
      initiators += (e->attribute ? e->attribute->task_count : 0) * n.initiatorCount(0);
    }
    return true;
  });
  const struct {
    ZQ_Specification spec;
    int value;
  } totals[] = {{SPEC_StepScaleAcrossMachineCount, machinesUsed},
                {SPEC_StepScaleAcrossInitiators, initiators}};
  for (const auto& t : totals) {
    // A total of zero is not sent at all, so the receiver must read a missing field as zero.
    if (!ok || t.value <= 0) continue;
    if (Element::trace_sdo) trace_sdo_encode(t.spec);
    int spec = t.spec;
    Element* value = Element::allocate_int(t.value);
    ok = stream.route(spec) && value->route(stream);
    Element::free_elem(value);
  }
  chosen.clearList();
  trace_route(ok, SPEC_StepScaleAcrossClusters, fn);
  return ok;
}

int ZmStep::decode(ZQ_Specification spec, ZqStream& stream) {
  if (spec != SPEC_StepClusterList) return Step::decode(spec, stream);
  // The list is made before decoding, so its lookup settings already apply when the first cluster
  // is read.
  ClusterList& list = getStepClusters();
  Element* into = &list;
  // The decode has to fill this very list. If it hands back another object the step would not hold
  // the result, so that counts as a failure.
  if (!Element::route_decode(stream, into) || into != &list) return 0;
  // The attributes came without their cluster: each holds the one it is listed with.
  Cursor cursor = nullptr;
  while (ClusterList::AttributedAssociation* a = list.associations.next(cursor))
    if (a->attribute->mCluster() != a->object) a->attribute->mCluster(a->object);
  if (stream.routeFlag() == Job::STORE_ROUTE) {
    // Pruning comes first, so that noteMachineClusters sees only the clusters that remain in the
    // step.
    prepareStepClusters();
    // A running step's orders after a restart go to its machines' own clusters.
    scaleacross::noteMachineClusters(this);
  }
  return 1;
}

ZmStep::ClusterList& ZmStep::getStepClusters() {
  if (clusters_ == nullptr) {
    clusters_ = new ClusterList;
    // Clusters are the configured ones: a decoded list finds them by name, and one the
    // configuration no longer names is not part of the step (its job still decodes).
    clusters_->locateObjects = 1;
    clusters_->dropUnlocated = 1;
  }
  return *clusters_;
}

void ZmStep::addStepCluster(ZqMCluster* cluster) {
  if (cluster == nullptr) return;
  ClusterList& list = getStepClusters();
  Cursor cursor = nullptr;
  // A cluster already listed keeps its attribute, with its state and machines; adding it again
  // changes nothing.
  if (list.find(*cluster, cursor)) return;
  auto* attribute = new ZmClusterAttribute;
  // The attribute learns its cluster before it enters the list, so a walk never meets one that
  // lacks it.
  attribute->mCluster(cluster);
  list.associations.insert_last(new ClusterList::AttributedAssociation(cluster, attribute));
}

void ZmStep::addStepClusters(std::vector<ZqMCluster*>& clusters) {
  for (ZqMCluster* c : clusters) addStepCluster(c);
}

void ZmStep::addStepCluster(const string& name) {
  static const char* const fn = "void ZmStep::addStepCluster(string&)";
  const string own = ownClusterName();
  // Looking up this cluster first is the membership test: if it is not found, no name is added,
  // however well known the other cluster is.
  ZqMCluster* local = own.length() ? ZqMCluster::find(own.data()) : nullptr;
  if (local == nullptr) return;
  if (strcmpx(name.data(), own.data()) != 0) {
    if (ZqMCluster* remote = ZqMCluster::find(name.data())) {
      addStepCluster(remote);
      // The lookup's reference is given back here; by now the list's association holds its own.
      remote->rel_ref(fn);
    }
  }
  local->rel_ref(fn);
}

void ZmStep::addStepClusters(const std::vector<string>& names) {
  for (const string& n : names) addStepCluster(n);
}

void ZmStep::removeStepCluster(ZqMCluster* cluster) {
  if (clusters_ == nullptr || cluster == nullptr) return;
  Cursor cursor = nullptr;
  if (!clusters_->find(*cluster, cursor)) return;
  // The association is taken from the cursor before the unlink, because delete_elem moves the
  // cursor back to the previous link.
  ClusterList::AttributedAssociation* a = cursor->elem;
  clusters_->associations.delete_elem(a, cursor);
  delete a;
}

void ZmStep::removeStepClusters(std::vector<ZqMCluster*>& clusters) {
  if (clusters_ == nullptr) return;
  for (ZqMCluster* c : clusters) removeStepCluster(c);
}

void ZmStep::removeStepCluster(const string& name) {
  Cursor cursor = nullptr;
  // A null result also covers a step with no list, so clusters_ is set from here on.
  if (stepCluster(name, cursor) == nullptr) return;
  ClusterList::AttributedAssociation* a = cursor->elem;
  clusters_->associations.delete_elem(a, cursor);
  delete a;
}

void ZmStep::removeStepClusters(const std::vector<string>& names) {
  if (clusters_ == nullptr) return;
  for (const string& n : names) removeStepCluster(n);
}

void ZmStep::removeAllStepClusters() {
  if (clusters_ == nullptr) return;
  while (ClusterList::AttributedAssociation* a = clusters_->associations.delete_first()) delete a;
}

// With A and C selected and B not, B is unlinked and deleted and the list reads A, C. An
// association without any attribute leaves too. The log line comes before the delete because it
// reads the cluster through the association.
void ZmStep::prepareStepClusters() {
  if (clusters_ == nullptr) return;
  Cursor cursor = nullptr;
  ClusterList::AttributedAssociation* a = clusters_->associations.next(cursor);
  while (a) {
    if (a->attribute && a->attribute->selected()) {
      a = clusters_->associations.next(cursor);
      continue;
    }
    dprintfx(D_MUSTER, "SA: Step %s: cluster %s sent no job map; it leaves the step.\n",
             stepId.data(), a->object->name.data());
    // The cursor goes back to the previous link, from which next() continues.
    clusters_->associations.delete_elem(a, cursor);
    delete a;
    a = clusters_->associations.next(cursor);
  }
}

ZqMCluster* ZmStep::firstStepCluster(Cursor& cursor) {
  // Without a list the cursor is left as the caller had it, so callers start it at null.
  if (clusters_ == nullptr) return nullptr;
  cursor = nullptr;
  ClusterList::AttributedAssociation* a = clusters_->associations.next(cursor);
  return a ? a->object : nullptr;
}

ZqMCluster* ZmStep::nextStepCluster(Cursor& cursor) {
  if (clusters_ == nullptr) return nullptr;
  ClusterList::AttributedAssociation* a = clusters_->associations.next(cursor);
  return a ? a->object : nullptr;
}

ZqMCluster* ZmStep::stepCluster(const string& name, Cursor& cursor) {
  // On a match the cursor stays on that link, which is what lets callers read the attribute or
  // remove the association next.
  for (ZqMCluster* c = firstStepCluster(cursor); c; c = nextStepCluster(cursor))
    if (strcmpx(c->name.data(), name.data()) == 0) return c;
  return nullptr;
}

ZmClusterAttribute* ZmStep::clusterAttribute(Cursor& cursor) {
  if (clusters_ == nullptr || cursor == nullptr) return nullptr;
  return cursor->elem ? cursor->elem->attribute : nullptr;
}

ZmClusterAttribute* ZmStep::clusterAttribute(const string& name) {
  Cursor cursor = nullptr;
  return stepCluster(name, cursor) ? clusterAttribute(cursor) : nullptr;
}

void ZmStep::markClusterStates(int state) {
  Cursor cursor = nullptr;
  for (ZqMCluster* c = firstStepCluster(cursor); c; c = nextStepCluster(cursor))
    if (ZmClusterAttribute* a = clusterAttribute(cursor)) a->state = state;
}

int ZmStep::stepClusterCount() const { return clusters_ ? clusters_->associations.count : 0; }

std::vector<std::string> ZmStep::stepClusterNames() const {
  std::vector<std::string> out;
  if (clusters_ == nullptr) return out;
  Cursor cursor = nullptr;
  while (ClusterList::AttributedAssociation* a = clusters_->associations.next(cursor))
    out.emplace_back(a->object->name.data());
  return out;
}

// Appends to what the caller passes in and never clears it, so a caller that wants only this
// step's machines passes an empty vector. A scale-across step without a list leaves it untouched.
void ZmStep::getStartdNodes(std::vector<std::vector<std::string>>& nodes) {
  static const char* const fn = "void ZmStep::getStartdNodes(Vector<Vector<string>>&)";
  if ((stepVars().flags & StepVars::SCALE_ACROSS) == 0) {
    if (nodes.empty()) nodes.emplace_back();
    MachineList::cursor_t link = nullptr;
    while (MachineList::AttributedAssociation* a = machines.associations.next(link))
      if (a->object) nodes[0].emplace_back(a->object->name().data());
    return;
  }
  size_t k = 0;
  Cursor cursor = nullptr;
  for (ZqMCluster* c = firstStepCluster(cursor); c; c = nextStepCluster(cursor)) {
    ZmClusterAttribute* a = clusterAttribute(cursor);
    // A cluster without an attribute takes no slot. If the second of three has none, the third
    // fills slot 1, so a slot number is not always the position in the list.
    if (a == nullptr) continue;
    if (nodes.size() <= k) nodes.resize(k + 1);
    dprintfx(D_MUSTER, "%s: Step %s, cluster %s, machine count is %d.\n", fn, stepId.data(),
             c->name.data(), a->machines.associations.count);
    ZmClusterAttribute::MachineSet::cursor_t at = nullptr;
    while (ZmClusterAttribute::MachineSet::AttributedAssociation* e = a->machines.associations.next(at)) {
      dprintfx(D_MUSTER, "%s: Step %s, cluster %s, adding machine %s as element %d to vector %d.\n",
               fn, stepId.data(), c->name.data(), e->object->name().data(),
               static_cast<int>(nodes[k].size()), static_cast<int>(k));
      nodes[k].emplace_back(e->object->name().data());
    }
    ++k;
  }
}

bool ZmStep::validClass(string& message) {
  ZqClass cls;
  // A class with neither its own nor a "default" stanza is refused with the same message as one
  // that forbids scale-across.
  if (classOf(stepVars().className, cls) && cls.allow_scale_across) return true;
  message = formatted("Class %s does not allow jobs that require scale-across scheduling.\n",
                      stepVars().className.data(), "", "", "");
  return false;
}

bool ZmStep::validWallClockLimit(string& message) {
  static const char* const fn = "bool ZmStep::validWallClockLimit(string&)";
  const string& name = stepVars().className;
  ZqClass cls;
  if (!classOf(name, cls)) {
    // A job from another cluster may name any class: it is refused, the daemon goes on.
    dprintfx(D_ALWAYS, "%s: Unable to find class stanza for class %s.\n", fn, name.data());
    message = formatted("The class stanza for class %s, which step %s names, cannot be found.\n",
                        name.data(), stepId.data(), "", "");
    return false;
  }
  ZqLimit* own = stepVars().wallClock();
  string sentences;
  struct Pair {
    int64_t step, cls;
    const char* pattern;
  };
  const Pair pairs[] = {
      {own->hard, cls.hard(ZqClass::LIM_WALL_CLOCK),
       "The hard wall clock limit, %s, for step %s, exceeds the hard wall clock limit, %s, for class %s. "},
      {own->soft, cls.soft(ZqClass::LIM_WALL_CLOCK),
       "The soft wall clock limit, %s, for step %s, exceeds the soft wall clock limit, %s, for class %s. "},
  };
  for (const Pair& p : pairs) {
    // A step limit of -1 and a negative class limit are not compared, and equal limits pass. A
    // step's hard limit of 7200 against a class's 3600 adds a sentence; 3600 against 3600 does
    // not.
    if (p.step == -1 || p.cls < 0 || p.cls >= p.step) continue;
    string mine, theirs;
    FormatTimeLimit(mine, p.step);
    FormatTimeLimit(theirs, p.cls);
    sentences += formatted(p.pattern, mine.data(), stepId.data(), theirs.data(), name.data());
  }
  // The message is written only on refusal, and then replaced as a whole; if both limits are
  // exceeded it holds both sentences.
  if (sentences.length() == 0) return true;
  message = sentences;
  return false;
}

void ZmStep::applyClassDefaultResources() {
  ZqClass cls;
  // A step that names no class gets no defaults, although classOf would have found the "default"
  // stanza for it.
  if (stepVars().className.length() == 0 || !classOf(stepVars().className, cls)) return;
  const Vector<string>& nodeNames = cls.resource_names[ZqClass::NODE_RESOURCES];
  const Vector<int64_t>& nodeValues = cls.resource_values[ZqClass::NODE_RESOURCES];
  const Vector<string>& taskNames = cls.resource_names[ZqClass::RESOURCES];
  const Vector<int64_t>& taskValues = cls.resource_values[ZqClass::RESOURCES];
  if (nodeNames.size() == 0 && taskNames.size() == 0) return;
  bool ownNode = false, ownTask = false;
  UiLink<Node>* link = nullptr;
  // This pass only looks, over every node, before the next one adds anything. If just the second
  // of two nodes asks for a resource other than RDMA, neither gets the node defaults; adding while
  // looking would already have changed the first.
  for (Node* n = getFirstNode(link); n; n = getNextNode(link)) {
    ContextList<ZqResourceReq>::cursor_t at = nullptr;
    for (ZqResourceReq* r = n->resourceReqs.list.next(at); r; r = n->resourceReqs.list.next(at))
      ownNode = ownNode || strcmpx(r->name.data(), "RDMA") != 0;
    ContextList<Task>::cursor_t tc = nullptr;
    for (Task* t = n->tasks.list.next(tc); t; t = n->tasks.list.next(tc))
      ownTask = ownTask || t->resourceReqs.list.count > 0;
  }
  const bool parallel = jobType == JOB_PARALLEL;
  link = nullptr;
  // Names and values are parallel vectors, so index i must mean the same resource in both. Node
  // and task defaults are decided separately: a step may get one kind without the other.
  for (Node* n = getFirstNode(link); n; n = getNextNode(link)) {
    if (!ownNode)
      for (int i = 0; i < nodeNames.size(); ++i)
        n->resourceReqs.add(nodeNames[i].data(), static_cast<uint64_t>(nodeValues[i]));
    if (ownTask) continue;
    ContextList<Task>::cursor_t tc = nullptr;
    for (Task* t = n->tasks.list.next(tc); t; t = n->tasks.list.next(tc)) {
      // Only a parallel step's master task is passed over; in other job types every task gets the
      // defaults.
      if (parallel && t->type == Task::MASTER) continue;
      for (int i = 0; i < taskNames.size(); ++i)
        t->addResourceReq(taskNames[i].data(), static_cast<uint64_t>(taskValues[i]));
    }
  }
}
